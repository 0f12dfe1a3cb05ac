// The plan of a full configuration: every write of the run, decided by
// functions that write nothing.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/paths/paths.h"
#include "zor/config/common/fullconfig.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace common::fullconfig {

namespace {

const zlog::LogFields kExecute{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
const zlog::LogFields kLdap{zlog::mod::ZORCONFIG, zlog::op::LDAP, nullptr};
const zlog::LogFields kCrypt{zlog::mod::ENCRYPT, zlog::op::CRYPT, nullptr};

// The stored parameters. The database address and the directory host decide
// whom the login trusts: an empty one keeps the stored value.
enum class Empty { kWritten, kKeepsStored };
// Ties a stored parameter's name to the request field that supplies it, through a pointer to
// member, so that one loop can serve the whole table.
struct StoredParam {
  const zzk::ConfParamT& name;
  std::string UpdateAllRequest::*value;
  Empty empty = Empty::kWritten;
};
// ParametersOf and ParameterNames both walk this table, so a row added here is written and also
// appears among the names to read. A row without a third value stores an empty request field as
// empty, replacing what was stored.
constexpr StoredParam kStoredParams[] = {
    {zzk::kDbUser, &UpdateAllRequest::DbUser},
    {zzk::kDbUri, &UpdateAllRequest::DbUri, Empty::kKeepsStored},
    {zzk::kDbSecure, &UpdateAllRequest::DbSecure},
    {zzk::kDbClientCA, &UpdateAllRequest::DbClientCA},
    {zzk::kDbClientCert, &UpdateAllRequest::DbClientCert},
    {zzk::kDbClientKey, &UpdateAllRequest::DbClientKey},
    {zzk::kDbConnParam, &UpdateAllRequest::DbConnString},
    {zzk::kEsUri, &UpdateAllRequest::EsUri},
    {zzk::kEsSecureMode, &UpdateAllRequest::EsSecureMode},
    {zzk::kKafkaUri, &UpdateAllRequest::KafkaUri},
    {zzk::kKafkaSecureMode, &UpdateAllRequest::KafkaSecureMode},
    {zzk::kClusterEnabled, &UpdateAllRequest::ClusterEnabled},
    {zzk::kLdapAdmin, &UpdateAllRequest::LdapAdminDn},
    {zzk::kLdapHost, &UpdateAllRequest::LdapHost, Empty::kKeepsStored},
    {zzk::kLdapServerCtx, &UpdateAllRequest::LdapServerCtx},
    {zzk::kDomainNames, &UpdateAllRequest::DomainNames},
    {zzk::kHostAddress, &UpdateAllRequest::HostAddress},
};

}  // namespace

CertFiles FilesOf(const UpdateAllRequest& r) {
  return {paths::FromRequest(r.ZorCaCert), paths::FromRequest(r.ZorServerCert), paths::FromRequest(r.ZorServerKey)};
}

// Takes the value of the first component of a distinguished name: "cn=admin,ou=x" gives "admin".
// The value ends at a second equals sign, so "cn=a=b,ou=x" gives "a". Without an equals sign
// before the first comma the result is empty.
std::string RoleName(const std::string& dn) {
  const std::string first = dn.substr(0, dn.find(','));
  const size_t eq = first.find('=');
  if (eq == first.npos) return "";
  const size_t next = first.find('=', eq + 1);
  return first.substr(eq + 1, next == first.npos ? first.npos : next - eq - 1);
}

// Keeps the final slash: "/etc/x/ca.pem" gives "/etc/x/", while a bare "ca.pem" gives an empty
// string.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == path.npos ? "" : path.substr(0, slash + 1);
}

// Follows the same rule as Empty::kKeepsStored in the table, so the address used for the database
// settings is the one that remains stored after the run.
std::string DatabaseOf(const Read& read, const UpdateAllRequest& r) {
  return r.DbUri.empty() ? read[zzk::kDbUri] : r.DbUri;
}

// Chooses one of three outcomes: a fresh key for a new configuration, the existing key wrapped
// again when the certificate plan asks for it, or the existing key with whatever repair its stored
// copies need. The new configuration is tested first because there the key comes from NewDataKey,
// not from the key state.
gofmt::Result<DataKey> PlanDataKey(zcrypt::KeyPackage& keypkg, const KeyState& keys, const Read& read,
                                   const CertPlan& certs) {
  if (keys.isNew) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::GET, nullptr}.Debug("New Configuration");
    auto [fresh, err] = keypkg.NewDataKey();
    if (err) {
      zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::GET, nullptr}.Error("Failed to generate ZOR Key", err);
      return err;
    }
    // Copied out because the wrapped text is used twice below, once for the store and once as the
    // last member.
    std::string wrapped = fresh.wrapped;
    return DataKey{std::move(fresh.key), wrapped, "", wrapped};
  }
  if (certs.rewrap()) {
    auto wrapped = keypkg.WrapZORKey(keys.dataKey.view());
    if (wrapped.err()) {
      kCrypt.Errorf("incoming cert diff from old content: %s", wrapped.err(), certs.waiting.front().source);
      return wrapped.err();
    }
    // The data key itself stays the same and only its wrapping changes, so values already
    // encrypted with it remain readable.
    return DataKey{keys.dataKey, *wrapped, "", *wrapped};
  }
  // The wrapped member stays empty here, which tells ParametersOf not to touch the second key
  // parameter; the repair's store value may itself be empty, and then no key is written.
  const zcrypt::KeyPackage::KeyRepair repair = keypkg.PlanZORKeyRepair(read[zzk::kZorKey]);
  return DataKey{keys.dataKey, "", repair.store, repair.file};
}

gofmt::Result<Params> ParametersOf(const UpdateAllRequest& r, const Passwords& pw, const DataKey& key) {
  Params params;
  for (const StoredParam& p : kStoredParams) {
    // Leaving the parameter out, rather than storing an empty value, is what keeps the stored one.
    if (p.empty == Empty::kKeepsStored && (r.*p.value).empty()) continue;
    params.emplace_back(p.name, r.*p.value);
  }
  // An unchanged password is not encrypted or written again. With current "new" and stored "pw" it
  // is encrypted under this run's data key, which for a new configuration is the key just
  // generated.
  if (pw.current != pw.stored) {
    auto value = zcrypt::EncryptCredential(pw.current, key.key);
    if (value.err()) {
      zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, nullptr}.Error("Failed to save DB pass", value.err());
      return value.err();
    }
    params.emplace_back(zzk::kDbCred, std::move(*value));
  }
  // A newly wrapped key also empties kRsa, whereas a repair writes the key alone. With wrapped "W"
  // the result holds the key "W" and an empty kRsa; with only keyStore "F" it holds the key "F"
  // and no kRsa entry.
  if (!key.wrapped.empty()) {
    params.emplace_back(zzk::kZorKey, key.wrapped);
    params.emplace_back(zzk::kRsa, "");
  } else if (!key.keyStore.empty()) {
    params.emplace_back(zzk::kZorKey, key.keyStore);
  }
  return params;
}

// Every parameter a run may store: those of the request, the password and
// the data key's two.
std::vector<std::string_view> ParameterNames() {
  std::vector<std::string_view> names;
  for (const StoredParam& p : kStoredParams) names.push_back(p.name);
  for (const zzk::ConfParamT& p : {zzk::kDbCred, zzk::kZorKey, zzk::kRsa}) names.push_back(p);
  return names;
}

// The values read of the named parameters.
Params ValuesOf(const Read& read, const Params& params) {
  // Pairs the same names, in the same order, with the values read earlier; given the parameters
  // about to be written, it yields what they replace.
  Params out;
  for (const auto& [name, value] : params) out.emplace_back(name, read[name]);
  return out;
}

gofmt::Result<Certificates> PlanCertificates(const UpdateAllRequest& r, const CertFiles& files, const KeyState& keys) {
  // When all three paths are already the installed files there is nothing to copy, and an empty
  // plan is returned without reading them. If even one differs, all three are read.
  if (files.ca == paths::P(paths::kRootCAFile) && files.cert == paths::P(paths::kServerCertFile) &&
      files.key == paths::P(paths::kServerKeyFile)) {
    return Certificates{};
  }
  auto [found, err] = ReadCertFiles(r.ZorCaCert, r.ZorServerCert, r.ZorServerKey);
  if (err) {
    kExecute.Errorf("Error copying server certificates %v", err);
    return err;
  }
  CertPlan plan = PlanCertCopy(found, !keys.isNew);
  return Certificates{std::move(found), std::move(plan)};
}

adb::LDAPConfig DirectoryRequest(const UpdateAllRequest& r) {
  adb::LDAPConfig cfg;
  cfg.Host = r.LdapHost;
  cfg.ServerContext = r.LdapServerCtx;
  cfg.ConfigServer = r.GatewayServer;
  return cfg;
}

gofmt::error DirectoryFailure(gofmt::error err) {
  err = arest::Directory::Outcome(std::move(err));
  kLdap.Error("Failed to update ldap configuration", err);
  return err;
}

DbSettings DbSettingsOf(const Read& read, const UpdateAllRequest& r, const Passwords& pw) {
  return {DatabaseOf(read, r), r.DbUser, pw.current,
          nodesettings::DbFiles{r.DbSecure, r.DbClientCA, r.DbClientCert, r.DbClientKey}, r.DbConnString};
}

std::vector<ConfigLine> LocalFileLines(const UpdateAllRequest& r, const std::string& servers) {
  std::vector<ConfigLine> lines = {{"SECURE_DB_CONNECTION", r.DbSecure}, {"DB_CLIENT_CERT_PATH", DirOf(r.DbClientCA)}};
  // ZK_URI goes in front, and only when servers are given; an empty list leaves that setting out
  // of the change instead of blanking it.
  if (!servers.empty()) lines.insert(lines.begin(), {"ZK_URI", servers, true});
  return lines;
}

gofmt::Result<ZorConfigFileChange> PlanLocalFile(const UpdateAllRequest& r, const std::string& servers) {
  auto [change, err] = PlanZorConfigFileLines(LocalFileLines(r, servers));
  // The lines are planned in one call, so a single failure concerns them all and is logged once
  // per setting; the ZK URI message appears only if that line was part of the change.
  if (err) {
    if (!servers.empty()) kExecute.Error("Error updating ZK URI in config file:", err);
    kExecute.Error("Error updating DB secure flag in config file:", err);
    kExecute.Error("Error updating DB Client CA in config file:", err);
    return gofmt::error(pyxerr::New(pyxerr::ErrInternalError, "Failed updating the config parameters", err));
  }
  return change;
}

}  // namespace common::fullconfig
