#include "zor/config/common/config.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/paths/paths.h"
#include "zor/config/common/cert.h"
#include "zor/config/common/dbcheck.h"
#include "zor/config/common/dbcreds.h"
#include "zor/config/common/dependency.h"
#include "zor/config/common/ldapauth.h"
#include "zor/config/common/localconfig.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace common {

namespace {

const zlog::LogFields kExecute{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
const zlog::LogFields kValidate{zlog::mod::ZORCONFIG, zlog::op::VALIDATE, nullptr};
const zlog::LogFields kLdap{zlog::mod::ZORCONFIG, zlog::op::LDAP, nullptr};
const zlog::LogFields kRead{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};

// Full configurations run one at a time, and the credential and parameter
// routes wait for them (LockFullConfiguration).
std::mutex g_fullConfigMu;

bool Has(std::string_view v, std::string_view chars) { return v.find_first_of(chars) != v.npos; }
constexpr std::string_view kNul("\0", 1);
constexpr std::string_view kLineBreakOrNul("\r\n\0", 3);

// Values reach paths, connections, store nodes and the configuration file.
bool AcceptableValues(const UpdateAllRequest& r) {
  bool bad = false;
  gofmt::ForEachField<UpdateAllRequest>([&](const auto& field) { bad = bad || Has(r.*field.ptr, kNul); });
  for (const std::string* v : {&r.ZkUri, &r.DbSecure, &r.DbClientCA}) bad = bad || Has(*v, kLineBreakOrNul);
  return !bad;
}

// The name of the first administrator role: the second "="-piece of the DN's
// first component ("cn=admin,o=acme" gives "admin").
std::string RoleName(const std::string& dn) {
  const std::string first = dn.substr(0, dn.find(','));
  const size_t eq = first.find('=');
  if (eq == first.npos) return "";
  const size_t next = first.find('=', eq + 1);
  return first.substr(eq + 1, next == first.npos ? first.npos : next - eq - 1);
}

// The folder of a file path, with its trailing "/"; "" for a bare name.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == path.npos ? "" : path.substr(0, slash + 1);
}

// The request's certificate, key and root CA as files of this host; the
// checks read these, the copies take the request's own paths.
struct CertFiles {
  std::string ca, cert, key;
};
CertFiles FilesOf(const UpdateAllRequest& r) {
  return {paths::FromRequest(r.ZorCaCert), paths::FromRequest(r.ZorServerCert), paths::FromRequest(r.ZorServerKey)};
}

// The parameters of the run's store as read once, before its checks: their
// values (a missing one's default) and the versions its one store
// operation writes on.
struct Read {
  std::vector<zzk::ReadParam> params;
  // The value read; "" for a name not read.
  const std::string& operator[](std::string_view name) const {
    static const std::string kNone;
    for (const zzk::ReadParam& p : params) {
      if (p.name == name) return p.value;
    }
    return kNone;
  }
  // Takes the parameters read again in place of the earlier reads.
  void Replace(std::vector<zzk::ReadParam> again) {
    for (zzk::ReadParam& p : params) {
      for (zzk::ReadParam& q : again) {
        if (p.name == q.name) p = std::move(q);
      }
    }
  }
};

// What the keys say about this run.
struct KeyState {
  bool isNew = false;       // no wrapped data key exists yet
  gofmt::error keyPairErr;  // the node key pair's load failure, kept for a new configuration only
  zcrypt::Secret dataKey;   // the run's store's, unwrapped with the node key; empty when new
};

// The password this run works with, and the one stored before it.
struct Passwords {
  std::string current;  // the request's, or the stored one when the request gives none
  std::string stored;   // "" when none is stored or it cannot be read
};

// The store servers of this run: the request's, else the servers in use, so
// that no request empties the ZK_URI line that makes the node configured.
// The configured servers come first: a ZK_URI that another request set for
// its own work is not the node's.
std::string StoreServersFor(const UpdateAllRequest& r) {
  if (!r.ZkUri.empty()) return r.ZkUri;
  const std::string configured = ConfiguredStoreServers().value().servers;
  return configured.empty() ? nodesettings::Current().servers : configured;
}

// Key and credential files go to the credentials folder, and the
// database-settings lookup prefers the process settings, for the rest of the
// process.
void SetKeyPackageSettings(zcrypt::KeyPackage& keypkg) {
  keypkg.SetZORKeysPath(paths::kCredsDir);
  keypkg.SetInZORConfig();
}

// The certificate triple must make a TLS identity.
gofmt::error CheckCertificates(const CertFiles& files) {
  if (gofmt::error err = initTLS(files.ca, files.cert, files.key).err()) {
    kExecute.Error("Init TLS failed", err);
    return err;
  }
  return nullptr;
}

// The store, the message bus and the search index, each when named.
gofmt::error ValidateInfrastructure(const UpdateAllRequest& r, const CertFiles& files) {
  if (!r.ZkUri.empty()) {
    if (gofmt::error err = ValidateZKURI(r.ZkUri, files.ca, files.cert, files.key)) {
      kValidate.Errorf("Error validating ZooKeeper URI: %s, err:%v", r.ZkUri, err);
      return err;
    }
  }
  if (!r.KafkaUri.empty()) {
    if (gofmt::error err = ValidateKafkaURI(r.KafkaUri, r.KafkaSecureMode, files.ca, files.cert, files.key)) {
      kValidate.Errorf("Error validating Kafka URI: %s, err:%v", r.KafkaUri, err);
      return err;
    }
  }
  if (!r.EsUri.empty()) {
    if (gofmt::error err = ValidateESURI(r.EsUri, r.EsSecureMode, files.ca, files.cert, files.key, kESRetryWait)) {
      kValidate.Errorf("Error validating Elastic Search URI: %s, err:%v", r.EsUri, err);
      return err;
    }
  }
  return nullptr;
}

// The administrator bind. Its connection (also the kept one from now on) is
// the one that applies the directory configuration later, whatever a login
// does to the kept one meanwhile.
gofmt::Result<std::shared_ptr<ldap::Conn>> BindAdministrator(const zzk::Store& store, const UpdateAllRequest& r) {
  std::shared_ptr<ldap::Conn> conn;
  if (gofmt::error err = ValidateLDAPCred(store, r.LdapHost, r.LdapAdminDn, r.LdapPass, r.ZorCaCert, &conn)) {
    kValidate.Errorf("Validation of LDAP Credential failed:%v", err);
    return err;
  }
  return conn;
}

// The first copy installs what needs no key work; a certificate that
// replaces a different one while a wrapped data key exists waits in the plan
// for the data key to be wrapped anew. A request that names the installed
// files has nothing to copy.
gofmt::Result<CertPlan> CopyCertificates(const zzk::Store& store, zcrypt::KeyPackage& keypkg, const UpdateAllRequest& r,
                                         const CertFiles& files, const Read& read) {
  if (files.ca == paths::P(paths::kRootCAFile) && files.cert == paths::P(paths::kServerCertFile) &&
      files.key == paths::P(paths::kServerKeyFile)) {
    return CertPlan{};
  }
  auto [plan, err] = copyCerts(store, keypkg, r.ZorCaCert, r.ZorServerCert, r.ZorServerKey, &read[zzk::kZorKey]);
  if (err) {
    kExecute.Errorf("Error copying server certificates %v", err);
    return err;
  }
  return std::move(plan);
}

// Whether err says that a wrapped data key is not one for this node's key.
bool NotThisNodesKey(const gofmt::error& err) {
  const pyxerr::Error coded = pyxerr::AsError(err);
  return coded && coded->Message() == "Failed to decrypt zorKey";
}

// Loads the node key pair and, when the run's store (or the key file) holds a
// wrapped data key, unwraps that one, whatever key a login left in memory; a
// configuration is new while none exists. A key that this node's key does
// not unwrap is another node's: the store holds another node's configuration,
// and the run is refused before anything is written.
gofmt::Result<KeyState> LoadKeys(const zzk::Store& store, zcrypt::KeyPackage& keypkg, const Read& read) {
  KeyState keys{false, keypkg.InitKeys(paths::kCertDir), {}};
  if (keypkg.HasZOREncKey(read[zzk::kZorKey])) {
    kExecute.Error("ZOR Already configured.");
    auto key = keypkg.StoredDataKey(store, read[zzk::kZorKey]);
    if (NotThisNodesKey(key.err())) {
      gofmt::error err = pyxerr::New(pyxerr::ErrInputError,
                                     "The coordination store holds another node's configuration: its data key is not "
                                     "wrapped for this node's key",
                                     key.err());
      kValidate.Error(err);
      return err;
    }
    if (key.err()) return gofmt::error(pyxerr::New(pyxerr::ErrInternalError, "Failed to get the zorKey", key.err()));
    keys.dataKey = std::move(*key);
    keys.keyPairErr = nullptr;
  } else {
    kExecute.Error("It is a new configuration.");
    keys.isNew = true;
  }
  return keys;
}

// A new configuration needs every required value. One already configured
// reads the stored password, and works with it when the request gives none.
gofmt::Result<Passwords> CheckValuesAndChoosePassword(const Read& read, const UpdateAllRequest& r,
                                                      const KeyState& keys) {
  Passwords pw{r.DbPass, ""};
  if (keys.isNew) {
    for (const std::string* v :
         {&r.DbPass, &r.DbUri, &r.DbUser, &r.DbSecure, &r.DbClientCA, &r.DbClientCert, &r.DbClientKey, &r.EsUri,
          &r.KafkaUri, &r.LdapHost, &r.LdapAdminDn, &r.LdapPass, &r.LdapServerCtx, &r.ClusterEnabled}) {
      if (!v->empty()) continue;
      kExecute.Error("One or more input parameters are missing");
      const char* text = "One or more input parameters are missing, check the environment variables";
      return keys.keyPairErr ? gofmt::error(pyxerr::New(pyxerr::ErrInputError, text, keys.keyPairErr))
                             : gofmt::error(pyxerr::New(pyxerr::ErrInputError, text));
    }
    return pw;
  }
  // The store's password, under the store's own data key.
  if (const std::string& value = read[zzk::kDbCred]; !value.empty()) {
    auto stored = zcrypt::DecryptGCM(value, keys.dataKey.view());
    if (stored.ok()) pw.stored = std::move(*stored);
  }
  if (pw.current.empty()) {
    if (pw.stored.empty()) return gofmt::error(pyxerr::New(pyxerr::ErrInputError, "No DB password"));
    pw.current = pw.stored;
  }
  return pw;
}

// The database the run configures: the request's, else the one stored in
// the run's store.
std::string DatabaseOf(const Read& read, const UpdateAllRequest& r) {
  return r.DbUri.empty() ? read[zzk::kDbUri] : r.DbUri;
}

// The database the run configures (an empty address keeps the stored one)
// must take the run's settings: a node whose database refuses them would
// refuse every login.
gofmt::error CheckDatabase(const zzk::Store& store, const Read& read, zcrypt::KeyPackage& keypkg,
                           const UpdateAllRequest& r, const Passwords& pw) {
  if (gofmt::error err = ValidateDBCred(store, keypkg, DatabaseOf(read, r), r.DbUser, pw.current, r.DbSecure,
                                        r.DbClientCA, r.DbClientCert, r.DbClientKey)) {
    kValidate.Errorf("Validation of the database settings failed:%v", err);
    return pyxerr::New(pyxerr::ErrInputError, "Validating the database settings failed", err);
  }
  return nullptr;
}

// A new configuration cannot go on without the node key pair.
gofmt::error RequireNodeKeyPair(const KeyState& keys) {
  if (!keys.isNew || !keys.keyPairErr) return nullptr;
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::CREATE, nullptr}.Errorf("Failed to set DB cred: %v", keys.keyPairErr);
  return keys.keyPairErr;
}

// The second copy wraps the data key anew when the plan says so and installs
// the files that waited for it.
gofmt::error InstallPlannedCertificates(const zzk::Store& store, zcrypt::KeyPackage& keypkg, const CertPlan& plan) {
  if (gofmt::error err = ApplyCertPlan(store, keypkg, plan)) {
    kValidate.Errorf("Failed copying cert files %v", err);
    return err;
  }
  return nullptr;
}

// The data key the run stores the password with, and what its stored
// copies need. A new configuration gets a new one, stored with the
// parameters; an existing one keeps the run's store's key and has its
// copies reconciled: an empty "zorkey" takes the key file's in the same
// store operation, and a key file that differs from the store's copy takes
// that once the run has succeeded.
struct DataKey {
  zcrypt::KeyPackage::NewKey key;
  zcrypt::KeyPackage::KeyRepair repair;
};
gofmt::Result<DataKey> EnsureDataKey(zcrypt::KeyPackage& keypkg, const KeyState& keys, const Read& read) {
  if (keys.isNew) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::GET, nullptr}.Debug("New Configuration");
    auto [fresh, err] = keypkg.NewDataKey();
    if (err) {
      zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::GET, nullptr}.Error("Failed to generate ZOR Key", err);
      return err;
    }
    return DataKey{std::move(fresh), {}};
  }
  return DataKey{{keys.dataKey, ""}, keypkg.PlanZORKeyRepair(read[zzk::kZorKey])};
}

// The credentials files hold the stored password, one an earlier run failed
// to write included.
gofmt::error KeepPasswordFiles(const zzk::Store& store) {
  if (gofmt::error err = KeepDbCredFiles(store, paths::kCredsDir)) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, nullptr}.Error("Failed to save DB pass", err);
    return err;
  }
  return nullptr;
}

// The stored parameters. The database address and the directory host decide
// whom the login trusts: an empty one keeps the stored value.
enum class Empty { kWritten, kKeepsStored };
struct StoredParam {
  const zzk::ConfParamT& name;
  std::string UpdateAllRequest::*value;
  Empty empty = Empty::kWritten;
};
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

// Parameter names and values the run stores, owned.
using Params = std::vector<std::pair<std::string, std::string>>;

// Every parameter with the request's values, also empty ones, a new
// password encrypted with the run's data key, and a new data key wrapped.
gofmt::Result<Params> ParametersOf(const UpdateAllRequest& r, const Passwords& pw, const DataKey& dataKey) {
  const zcrypt::KeyPackage::NewKey& key = dataKey.key;
  Params params;
  for (const StoredParam& p : kStoredParams) {
    if (p.empty == Empty::kKeepsStored && (r.*p.value).empty()) continue;
    params.emplace_back(p.name, r.*p.value);
  }
  if (pw.current != pw.stored) {
    auto value = zcrypt::EncryptCredential(pw.current, key.key);
    if (value.err()) {
      zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, nullptr}.Error("Failed to save DB pass", value.err());
      return value.err();
    }
    params.emplace_back(zzk::kDbCred, std::move(*value));
  }
  if (!key.wrapped.empty()) {
    params.emplace_back(zzk::kZorKey, key.wrapped);
    params.emplace_back(zzk::kRsa, "");
  } else if (!dataKey.repair.store.empty()) {
    params.emplace_back(zzk::kZorKey, dataKey.repair.store);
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
  Params out;
  for (const auto& [name, value] : params) out.emplace_back(name, read[name]);
  return out;
}

gofmt::error SetParams(const zzk::Store& store, const Params& params, const std::vector<zzk::ReadParam>& read) {
  std::vector<zzk::ParamValue> values;
  for (const auto& [name, value] : params) values.push_back({name, value});
  return store.SetConfigParams(values, read);
}

// Writes the parameters in one store operation: a run cut short leaves the
// old values or the new ones, never a new account beside an old TLS flag.
gofmt::error WriteParameters(const zzk::Store& store, const Params& params, const Read& read) {
  if (gofmt::error err = SetParams(store, params, read.params)) {
    kExecute.Error("Error setting zookeeper param", err);
    return pyxerr::New(pyxerr::ErrInternalError, "Failed updating the config parameters", err);
  }
  return nullptr;
}

// What a run refused after its parameters were stored puts back: the
// values read before, in one store operation (a node the run created keeps
// the value a reader of the missing node got, its default), the database
// settings of the node and the data key in memory. It writes on the versions
// the nodes have then, since the directory step writes two of them itself;
// no other writer of this process comes in between. A store that cannot take
// them back is logged.
struct Undo {
  const zzk::Store& store;
  zcrypt::KeyPackage& keypkg;
  Params stored;
  nodesettings::Settings settings;
  bool newKey;

  void operator()() const {
    std::vector<zzk::ParamValue> values;
    for (const auto& [name, value] : stored) values.push_back({name, value});
    if (gofmt::error err = store.SetConfigParams(values)) {
      kExecute.Error("Error restoring the config parameters of a refused configuration", err);
    }
    nodesettings::Update([&](nodesettings::Settings& s) {
      s.dbUri = settings.dbUri;
      s.dbUser = settings.dbUser;
      s.dbPass = settings.dbPass;
      s.dbFiles = settings.dbFiles;
      s.dbConnParam = settings.dbConnParam;
    });
    if (newKey) keypkg.ForgetDataKey();
  }
};

// Opens the auth store with the request's database settings, which become
// the node's: address (an empty one: the one stored in the run's store),
// user, the password of this run, and the TLS files and extra parameters as
// just stored. A run that stops before this step leaves the stores' settings
// as they were.
gofmt::error OpenAuthStore(const Read& read, adb::sqlDb& auth, const UpdateAllRequest& r, const Passwords& pw) {
  const std::string address = DatabaseOf(read, r);
  nodesettings::Update([&](nodesettings::Settings& s) {
    s.dbUri = address;
    s.dbUser = r.DbUser;
    s.dbPass = pw.current;
    s.dbFiles = nodesettings::DbFiles{r.DbSecure, r.DbClientCA, r.DbClientCert, r.DbClientKey};
    s.dbConnParam = r.DbConnString;
  });
  if (gofmt::error err = InitADB(auth)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Errorf("Error initializing DB: %s, err:%v", r.DbUser,
                                                                          err);
    return err;
  }
  return nullptr;
}

// Whether the run opens the auth store in use: it names no database or the
// one the node's settings name (else the stored "dburi" of the run's store).
bool KeepsDatabaseInUse(const Read& read, const UpdateAllRequest& r) {
  if (r.DbUri.empty()) return true;
  std::string inUse = nodesettings::Current().dbUri;
  if (inUse.empty()) inUse = read[zzk::kDbUri];
  return r.DbUri == inUse;
}

// The refusals of the directory step, made before anything is written: with
// a directory value missing, the database the run opens must hold a
// directory configuration, and with an administrator DN that gives no role
// name, administrator roles. What a database holds is known only for the
// auth store in use; a run that names another database, or finds no auth
// store open, must give what the step would otherwise need.
gofmt::error CheckDirectoryValues(const Read& read, adb::sqlDb& store, const UpdateAllRequest& r) {
  const bool valuesGiven = !r.LdapServerCtx.empty() && !r.LdapHost.empty() && !r.GatewayServer.empty();
  const bool roleNamed = !RoleName(r.LdapAdminDn).empty();
  if (valuesGiven && roleNamed) return nullptr;
  const bool known = store.pool() != nullptr && KeepsDatabaseInUse(read, r);
  if (!valuesGiven) {
    std::optional<adb::LDAPConfig> stored;
    if (known) {
      auto [cfg, err] = store.GetLdapConfigDB();
      if (err) {
        kLdap.Errorf("Failed to ldapconfig from DB %v", err);
        return err;
      }
      stored = std::move(cfg);
    }
    if (!stored) {
      kValidate.Errorf("Insufficient input parameters: ctx:%s, host:%s, gate:%s, err:%v", r.LdapServerCtx, r.LdapHost,
                       r.GatewayServer, gofmt::error());
      return pyxerr::New(pyxerr::ErrInputError, "Insufficient input parameters");
    }
  }
  if (!roleNamed && (!known || store.ListRoles().value().empty())) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInputError, "Invalid ldap admin dn");
    kLdap.Error("Failed to update ldap configuration", err);
    return err;
  }
  return nullptr;
}

// Applies the directory configuration on conn and stores the first role.
// Later directory connections trust the request's root CA.
gofmt::error ApplyDirectory(const zzk::Store& zk, adb::sqlDb& store, arest::Directory& directory, ldap::Conn& conn,
                            const UpdateAllRequest& r) {
  auto [stored, err] = store.GetLdapConfigDB();
  if (err) {
    kLdap.Errorf("Failed to ldapconfig from DB %v", err);
    return err;
  }
  if (stored) {
    std::cout << "A configuration already exists, it will be updated" << std::endl;
  } else if (r.LdapServerCtx.empty() || r.LdapHost.empty() || r.GatewayServer.empty()) {
    kValidate.Errorf("Insufficient input parameters: ctx:%s, host:%s, gate:%s, err:%v", r.LdapServerCtx, r.LdapHost,
                     r.GatewayServer, gofmt::error());
    return pyxerr::New(pyxerr::ErrInputError, "Insufficient input parameters");
  }
  directory.SetCAcertTLS(r.ZorCaCert);

  adb::LDAPConfig cfg;
  cfg.Host = r.LdapHost;
  cfg.ServerContext = r.LdapServerCtx;
  cfg.ConfigServer = r.GatewayServer;
  err = directory.UpdateLdapConfig(zk, conn, cfg);
  if (!err) {
    auto [roles, listErr] = store.ListRoles();
    if (listErr) roles.clear();
    if (roles.empty()) {
      const std::string name = RoleName(r.LdapAdminDn);
      if (name.empty()) {
        err = pyxerr::New(pyxerr::ErrInputError, "Invalid ldap admin dn");
      } else {
        err = store.InsertRole(name, r.LdapAdminDn, "user", "rootadmin");
      }
    }
  }
  if (err) {
    kLdap.Error("Failed to update ldap configuration", err);
    return err;
  }
  kLdap.Debug("ldap config update succeeded");
  return nullptr;
}

// The store servers, the database's TLS flag and its CA folder in the local
// configuration file, in one replacement, so that a crash leaves the old
// lines or the new ones. The ZK_URI line is added when missing: a
// configured node must count as configured after a restart. A failure is
// logged for each line and added to *failed.
void UpdateLocalFile(const UpdateAllRequest& r, const std::string& servers, std::vector<gofmt::error>* failed) {
  std::vector<ConfigLine> lines = {{"SECURE_DB_CONNECTION", r.DbSecure}, {"DB_CLIENT_CERT_PATH", DirOf(r.DbClientCA)}};
  if (!servers.empty()) lines.insert(lines.begin(), {"ZK_URI", servers, true});
  gofmt::error err = updateZorConfigFileLines(lines);
  if (!err) {
    // The login trusts what this store holds from now on, as it will after a
    // restart.
    if (!servers.empty()) nodesettings::Update([&](nodesettings::Settings& s) { s.configuredServers = servers; });
    return;
  }
  if (!servers.empty()) kExecute.Error("Error updating ZK URI in config file:", err);
  kExecute.Error("Error updating DB secure flag in config file:", err);
  kExecute.Error("Error updating DB Client CA in config file:", err);
  failed->push_back(err);
}

// The run's outcome once every write was tried. The writes that failed are
// named in the answer's detail (a full disk, a store gone away), each cause
// once.
gofmt::error Finish(const std::vector<gofmt::error>& failed) {
  if (!failed.empty()) {
    std::vector<std::string> seen;
    std::string causes;
    for (const gofmt::error& err : failed) {
      std::string text = gofmt::ErrorText(err);
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      causes += (causes.empty() ? "" : "; ") + text;
      seen.push_back(std::move(text));
    }
    return pyxerr::New(pyxerr::ErrInternalError, "Failed updating the config parameters", gofmt::NewError(causes));
  }
  zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, nullptr}.Debug("configured succesfully");
  return nullptr;
}

// What the run works with once its request has passed every check.
struct Checked {
  KeyState keys;
  Passwords passwords;
};

// Every check that can refuse the request, before anything is written: the
// keys (the run's store must not hold another node's configuration), the
// required values and the stored password, the database with the run's
// settings, and the directory step's values.
gofmt::Result<Checked> CheckRequest(const zzk::Store& store, const Read& read, const Stores& stores,
                                    const UpdateAllRequest& r) {
  Checked c;
  auto [keys, keysErr] = LoadKeys(store, stores.keys, read);
  if (keysErr) return keysErr;
  c.keys = std::move(keys);
  auto [passwords, valuesErr] = CheckValuesAndChoosePassword(read, r, c.keys);
  if (valuesErr) return valuesErr;
  c.passwords = std::move(passwords);
  if (gofmt::error err = CheckDatabase(store, read, stores.keys, r, c.passwords)) return err;
  if (gofmt::error err = CheckDirectoryValues(read, stores.auth, r)) return err;
  if (gofmt::error err = RequireNodeKeyPair(c.keys)) return err;
  return c;
}

// The steps of UpdateALL after the checks that wait for other servers, in
// their fixed order, under g_fullConfigMu, every store operation on the
// run's store. The node moves to its servers only when every step succeeded.
// A failed read of the run's parameters fails the run as their write would.
gofmt::error ReadFailure(const gofmt::error& err) {
  kExecute.Error("Error setting zookeeper param", err);
  return pyxerr::New(pyxerr::ErrInternalError, "Failed updating the config parameters", err);
}

gofmt::error UpdateALLLocked(const zzk::Store& store, const Stores& stores, const UpdateAllRequest& r,
                             const CertFiles& files, ldap::Conn& admin) {
  if (gofmt::error err = store.Connect()) return err;
  // The key file the checks look for is the one in the credentials folder.
  SetKeyPackageSettings(stores.keys);
  // Each parameter is read once, a missing one left missing: the checks
  // work with these values and the one store operation writes on their
  // versions.
  auto [params_read, readErr] = store.ReadConfigParams(ParameterNames());
  if (readErr) return ReadFailure(readErr);
  Read read{std::move(params_read)};
  auto [checked, checkErr] = CheckRequest(store, read, stores, r);
  if (checkErr) return checkErr;
  const KeyState& keys = checked.keys;
  const Passwords& passwords = checked.passwords;

  // The data key in memory is the one of the store the node moves to.
  if (!keys.isNew) stores.keys.UseDataKey(keys.dataKey);
  auto [certPlan, copyErr] = CopyCertificates(store, stores.keys, r, files, read);
  if (copyErr) return copyErr;
  if (gofmt::error err = InstallPlannedCertificates(store, stores.keys, certPlan)) return err;
  if (certPlan.rewrap()) {
    // The data key was wrapped anew for the new certificates: the store
    // operation writes on the versions that left.
    auto [again, againErr] = store.ReadConfigParams({zzk::kZorKey, zzk::kRsa});
    if (againErr) return ReadFailure(againErr);
    read.Replace(std::move(again));
  }
  auto [dataKey, keyErr] = EnsureDataKey(stores.keys, keys, read);
  if (keyErr) return keyErr;
  auto [params, paramsErr] = ParametersOf(r, passwords, dataKey);
  if (paramsErr) return paramsErr;
  const Undo undo{store, stores.keys, ValuesOf(read, params), nodesettings::Current(), keys.isNew};
  if (gofmt::error err = WriteParameters(store, params, read)) {
    // The stored data key's repair goes with the parameters, and fails with them.
    if (!dataKey.repair.store.empty()) {
      zlog::LogFields{zlog::mod::AUTH, zlog::op::GET, nullptr}.Error("Failed to update ZORKey", err);
    }
    return err;
  }
  if (keys.isNew) stores.keys.UseDataKey(dataKey.key.key);

  if (gofmt::error err = KeepPasswordFiles(store)) return err;

  // The auth store opens with the request's database, password, TLS files
  // and connection parameters, as just stored; a refusal of it or of the
  // directory step puts the stored parameters back.
  gofmt::error err = OpenAuthStore(read, stores.auth, r, passwords);
  if (!err) err = ApplyDirectory(store, stores.auth, stores.directory, admin, r);
  if (err) {
    undo();
    return err;
  }
  std::vector<gofmt::error> failed;  // remembered; the run goes on
  UpdateLocalFile(r, store.servers(), &failed);
  if (gofmt::error err = Finish(failed)) return err;
  // The store's copy of the data key is in place; the key file follows it.
  if (keys.isNew) {
    stores.keys.WriteKeyFile(dataKey.key.wrapped);
  } else if (!dataKey.repair.file.empty()) {
    stores.keys.WriteKeyFile(dataKey.repair.file);
  }
  nodesettings::SetServers(store.servers());
  return nullptr;
}

}  // namespace

gofmt::error UpdateALL(const Stores& stores, const UpdateAllRequest& r) {
  if (!AcceptableValues(r)) {
    kValidate.Error("Invalid input parameters");
    return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid input parameters");
  }
  // The certificate test, the outside checks and the administrator bind take
  // their time with a slow server: no writer waits behind them.
  const CertFiles files = FilesOf(r);
  if (gofmt::error err = CheckCertificates(files)) return err;
  if (gofmt::error err = ValidateInfrastructure(r, files)) return err;
  const zzk::Store store(StoreServersFor(r));
  // An empty directory host is the one stored in the run's store.
  auto [admin, bindErr] = BindAdministrator(store, r);
  if (bindErr) return bindErr;
  const std::unique_lock lock = LockFullConfiguration();
  return UpdateALLLocked(store, stores, r, files, *admin);
}

std::unique_lock<std::mutex> LockFullConfiguration() { return std::unique_lock(g_fullConfigMu); }

gofmt::Result<ConfigParams> ObtainALL(const std::string& servers) {
  // Named servers serve this request alone; none are the configured ones.
  const zzk::Store store(RequestStoreServers(servers));
  ConfigParams p;
  gofmt::error latest;
  auto read = [&](const zzk::ConfParamT& name, std::string* field, const char* text) {
    auto r = store.GetConfigParam(name);
    if (r.err()) {
      kRead.Errorf(text, r.err());
      latest = r.err();
      return;
    }
    *field = std::move(r.value());
  };
  read(zzk::kDbUser, &p.DbUser, "Error obtaining Db user: %v");
  read(zzk::kDbUri, &p.DbUri, "Error obtaining Db uri: %v");
  read(zzk::kDbSecure, &p.DbSecure, "Error obtaining Db secure flag: %v");
  read(zzk::kDbClientCA, &p.DbClientCA, "Error obtaining Db client CA: %v");
  read(zzk::kDbClientCert, &p.DbClientCert, "Error obtaining Db client cert: %v");
  read(zzk::kDbClientKey, &p.DbClientKey, "Error obtaining Db client key: %v");
  read(zzk::kEsUri, &p.EsUri, "Error obtaining Es uri: %v");
  read(zzk::kEsSecureMode, &p.EsSecureMode, "Error obtaining Es secure mode: %v");
  read(zzk::kKafkaUri, &p.KafkaUri, "Error obtaining Kafka uri: %v");
  read(zzk::kKafkaSecureMode, &p.KafkaSecureMode, "Error obtaining Kafka secure mode: %v");
  read(zzk::kClusterEnabled, &p.ClusterEnabled, "Error obtaining cluster enabled info: %v");
  auto agent = store.GetDefaultAgtInfo();
  if (agent.err()) {
    kRead.Errorf("Error obtaining gateway server: %v", agent.err());
    latest = agent.err();
  } else if (!agent->info.GatewayServers.empty()) {
    p.GatewayServer = agent->info.GatewayServers.front();
  }
  read(zzk::kLdapAdmin, &p.LdapAdminDn, "Error obtaining ldapadmin dn: %v");
  read(zzk::kLdapHost, &p.LdapHost, "Error obtaining ldap host: %v");
  read(zzk::kLdapServerCtx, &p.LdapServerContext, "Error obtaining ldap server context: %v");
  read(zzk::kDomainNames, &p.DomainNames, "Error obtaining Domain names: %v");
  read(zzk::kHostAddress, &p.HostAddress, "Error obtaining host address: %v");
  zzk::Reset();
  return {p, latest};
}

}  // namespace common
