// Administrator login, token refresh and the directory attribute search.
#include "zor/config/common/ldapauth.h"

#include <uuid/uuid.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/env/env.h"
#include "platform/gofmt/gofmt.h"
#include "platform/gotime/gotime.h"
#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "platform/tls/tls.h"
#include "zor/config/common/dbcheck.h"
#include "zor/config/common/localconfig.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace common {
namespace {

constexpr gotime::Duration kRefreshLifetime = 360 * gotime::Second;
constexpr gotime::Duration kAccessLifetime = 120 * gotime::Second;

struct Kept {
  std::mutex mu;
  std::shared_ptr<ldap::Conn> conn;
};
Kept& KeptState() {
  static base::NoDestructor<Kept> k;
  return *k;
}

const zlog::LogFields kExecute{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The stored "ldaphost" when host is empty; a failed read leaves it empty.
std::string HostOrStored(const zzk::Store& store, const std::string& host) {
  if (!host.empty()) return host;
  return store.GetConfigParam(zzk::kLdapHost).value();
}

// A TLS connection to host trusting the certificates of caPath (empty: the
// product root CA).
gofmt::Result<std::unique_ptr<ldap::Conn>> DialWithCa(const std::string& host, const std::string& caPath) {
  const std::string path = caPath.empty() ? paths::P(paths::kRootCAFile) : paths::FromRequest(caPath);
  std::string pem;
  if (gofmt::error err = pyxerr::ReadNamedFile(path, &pem)) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::MODIFY, nullptr}.Errorf("Failed to read CA certificate %s, err : %v",
                                                                       path, err);
    return {nullptr, err};
  }
  ldap::ConnectOptions opts;
  opts.ca_pem.emplace();
  for (const auto& cert : tls::ParseCertificatesPem(pem)) *opts.ca_pem += tls::CertificateToPem(cert.get());
  ldap::Status st;
  auto conn = ldap::Conn::Dial(host, opts, &st);
  if (!conn) {
    gofmt::error err = arest::LdapError(st);
    kExecute.Errorf("Failed to contact the specified server :%v", err);
    return {nullptr, err};
  }
  return {std::move(conn), nullptr};
}

// ---- the login's host, CA and role rules -----------------------------------------

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whether path names an existing file inside the product certificate folder.
bool UnderCertDir(const std::string& path) {
  auto dir = RealPath(paths::P(paths::kCertDir));
  auto file = RealPath(paths::FromRequest(path));
  return dir && file && file->size() > dir->size() + 1 && file->compare(0, dir->size(), *dir) == 0 &&
         (*file)[dir->size()] == '/';
}

gofmt::error Refused(const std::string& what) { return pyxerr::New(pyxerr::ErrAccessDenied, what); }

// The store the node is configured with. Servers in force that name none
// become these, as at the start (the node may have been configured by its
// local file since): the stores' database lookups reach them too.
zzk::Store ConfiguredNodeStore(const std::string& servers) {
  if (nodesettings::Current().servers.empty()) nodesettings::SetServers(servers);
  return zzk::Store(servers);
}

// The host and CA a login may use on a configured node, read from its
// configured store. Nothing is pinned while no directory host is
// stored.
gofmt::error LoginTarget(const zzk::Store& store, const ValidateLdapRequest& req, std::string* host,
                         std::string* caPath) {
  *host = req.LdapHost;
  *caPath = req.ZorCaCert;
  auto stored = store.GetConfigParam(zzk::kLdapHost);
  if (stored.err()) {
    return pyxerr::New(pyxerr::ErrConfigReadFailed, "Failed to read the configured directory host", stored.err());
  }
  if (stored.value().empty()) return nullptr;
  if (!req.LdapHost.empty() && !strings::EqualFold(req.LdapHost, stored.value())) {
    return Refused("Login is only allowed against the configured directory host");
  }
  *host = stored.value();
  if (!req.ZorCaCert.empty() && !UnderCertDir(req.ZorCaCert)) {
    return Refused("The directory CA certificate must lie in the product certificate folder");
  }
  return nullptr;
}

// Opens the auth store unless it is open with the node's database settings
// of now, with the database of the start environment or of store. DB_URI as a
// request set it does not count, and a configured node without a database
// address has no role table to read.
gofmt::error OpenAuthStore(const zzk::Store& store, adb::sqlDb& auth) {
  if (ADBCurrent(auth)) return nullptr;
  std::string uri = env::Initial("DB_URI");
  if (uri.empty()) {
    auto stored = store.GetConfigParam(zzk::kDbUri);
    if (stored.err()) return stored.err();
    uri = stored.value();
  }
  if (uri.empty()) return pyxerr::New(pyxerr::ErrConfigReadFailed, "No database address is configured");
  return OpenADB(auth);
}

// Only a DN listed in the administrator roles logs in. For a configured node
// only: the roles must be readable, and a table without a row (a database
// restored without it, or one no full configuration has seeded) lets nobody
// in, since its first row is stored before any login needs it.
gofmt::error CheckRole(const zzk::Store& store, adb::sqlDb& auth, const std::string& requestDN,
                       const std::string& entryDN) {
  if (auto err = OpenAuthStore(store, auth)) {
    return pyxerr::New(pyxerr::ErrInternalError, "Failed to read the administrator roles", err);
  }
  auto [roles, err] = auth.ListRoles();
  if (err) return pyxerr::New(pyxerr::ErrInternalError, "Failed to read the administrator roles", err);
  if (roles.empty()) {
    gofmt::error e = pyxerr::New(pyxerr::ErrInternalError, "No administrator role is stored");
    zlog::LogFields{zlog::mod::AUTH, zlog::op::READ, e}.Errorf(
        "The administrator role table of the configured database is empty: every login is refused");
    return e;
  }
  for (const auto& role : roles) {
    if (ldap::SameDN(role.AdminDN, requestDN) || ldap::SameDN(role.AdminDN, entryDN)) return nullptr;
  }
  return Refused("The user is not an administrator");
}

// A directory bind of adminDN on host, on a connection of its own.
gofmt::Result<std::unique_ptr<ldap::Conn>> Bind(const std::string& host, const std::string& adminDN,
                                                const std::string& password, const std::string& caPath) {
  auto d = DialWithCa(host, caPath);
  if (!d.ok()) return d;
  if (gofmt::error err = arest::LdapError((*d)->Bind(adminDN, password))) {
    kExecute.Errorf("Bind for admin failed: %v", err);
    (*d)->Close();
    return err;
  }
  kExecute.Debug("ldap admin bind succeeded");
  return d;
}

void Keep(std::shared_ptr<ldap::Conn> conn) {
  auto& k = KeptState();
  std::lock_guard lock(k.mu);
  k.conn = std::move(conn);
}

// ---- tokens ------------------------------------------------------------------------

gofmt::Result<ldap::Entry> ReadEntry(ldap::Conn& conn, const std::string& dn) {
  std::vector<ldap::Entry> entries;
  if (gofmt::error err = arest::LdapError(
          conn.Search(dn, "(objectclass=*)", {"GUID", "cn", "uidnumber", "securityEquals"}, &entries))) {
    return {{}, err};
  }
  if (entries.empty()) return {{}, pyxerr::New(pyxerr::ErrInvalidUser, "No directory entry found for the user")};
  return {std::move(entries.front()), nullptr};
}

// The directory host a token's user bound to; a refresh on a configured
// node renews only tokens of its configured directory.
constexpr const char kDirectoryClaim[] = "ldaphost";

gofmt::Result<UserInfo> IssueTokens(const ldap::Entry& entry, const std::string& host) {
  zjwt::Claims claims;
  claims["jti"] = NewUUID();
  claims["type"] = "uref";
  // The refresh token names its user and directory too: a refresh on a
  // configured node applies the login's rules to them.
  claims["sub"] = entry.dn;
  claims[kDirectoryClaim] = host;
  auto ref = zjwt::NewToken(zjwt::CertificateKeyStore, claims, kRefreshLifetime);
  if (!ref.ok()) return ref.err();
  const std::string uid = entry.First("uidnumber");
  claims["uid"] = uid;
  claims["type"] = "uauth";
  claims["roles"] = "executeadmin";
  auto auth = zjwt::NewToken(zjwt::CertificateKeyStore, claims, kAccessLifetime);
  if (!auth.ok()) return auth.err();
  return UserInfo{uid, std::move(auth->token), std::move(ref->token)};
}

// Tokens of an earlier version name no directory host. A login of that
// version on a node with a stored directory host bound only to that host, so
// such a token issued after the host was stored (a later second, by the
// store's clock) is one of the configured directory; one issued before may
// come from any directory a request named.
bool IssuedSince(const zjwt::Claims& claims, std::int64_t storedAtMs, const std::string& storedHost) {
  if (storedHost.empty() || storedAtMs <= 0) return false;
  const auto it = claims.find("iat");
  if (it == claims.end() || !it->second.is_number()) return false;
  const double iat = it->second.get<double>();
  return iat * 1000 >= static_cast<double>(storedAtMs) + 1000;
}

// On a configured node only a token a login there would have issued is
// refreshed: one of the configured directory host, for a listed
// administrator. Other tokens stay good until they expire, but are not
// renewed.
gofmt::error CheckSubject(adb::sqlDb& auth, const zjwt::Claims& claims) {
  const auto [cfg, cfgErr] = ConfiguredStoreServers();
  if (cfgErr) return cfgErr;
  if (!cfg.configured) return nullptr;
  const auto subject = zjwt::TextClaim(claims, "sub");
  // A token of another form (an older version's, say) names no user to check.
  if (!subject || subject->empty()) {
    return pyxerr::New(pyxerr::ErrTokenInvalidOrExpired, "The token names no user: it has no \"sub\" claim");
  }
  const zzk::Store store = ConfiguredNodeStore(cfg.servers);
  if (gofmt::error err = store.Connect()) {
    return pyxerr::New(pyxerr::ErrConfigReadFailed, "Failed to reach the configured coordination store", err);
  }
  std::int64_t storedAt = 0;
  auto stored = store.GetConfigParam(zzk::kLdapHost, &storedAt);
  if (stored.err()) {
    return pyxerr::New(pyxerr::ErrConfigReadFailed, "Failed to read the configured directory host", stored.err());
  }
  const auto host = zjwt::TextClaim(claims, kDirectoryClaim);
  if (!host && !IssuedSince(claims, storedAt, stored.value())) {
    return Refused(
        "The token names no directory (it has no \"ldaphost\" claim) and was not issued after the directory host "
        "was stored: log in again");
  }
  if (host && !stored.value().empty() && !strings::EqualFold(*host, stored.value())) {
    return Refused("The token was not issued by the configured directory");
  }
  const std::string dn(*subject);
  return CheckRole(store, auth, dn, dn);
}

gofmt::error RefreshTokenClaims(const std::string& refToken, zjwt::Claims* claims) {
  auto v = zjwt::ValidateToken(zjwt::CertificateKeyStore, refToken);
  if (!v.ok()) return pyxerr::AppendMsgInError(v.err(), "User Refresh token validation failed");
  if (zjwt::TextClaim(*v, "type") != "uref") {
    return pyxerr::New(pyxerr::ErrTokenInvalidOrExpired, "Mismatch in refresh token type");
  }
  *claims = std::move(*v);
  return nullptr;
}

}  // namespace

std::shared_ptr<ldap::Conn> KeptLdapConn() {
  auto& k = KeptState();
  std::lock_guard lock(k.mu);
  return k.conn;
}

gofmt::error ValidateLDAPCred(const zzk::Store& store, const std::string& hostArg, const std::string& adminDN,
                              const std::string& password, const std::string& caPath,
                              std::shared_ptr<ldap::Conn>* bound) {
  const std::string host = HostOrStored(store, hostArg);
  if (adminDN.empty() || password.empty()) {
    return pyxerr::New(pyxerr::ErrInvalidInputFormat, "Incomplete ldap creds provided");
  }
  auto d = Bind(host, adminDN, password, caPath);
  if (!d.ok()) return d.err();
  std::shared_ptr<ldap::Conn> conn = std::move(*d);
  Keep(conn);
  if (bound) *bound = std::move(conn);
  return nullptr;
}

gofmt::Result<ConfiguredStore> ConfiguredStoreServers() {
  ConfiguredStore out;
  // A full configuration of this process names the store that holds the
  // node's configuration now; else the start environment or the local file.
  out.servers = nodesettings::Current().configuredServers;
  if (out.servers.empty()) out.servers = env::Initial("ZK_URI");
  if (!out.servers.empty()) {
    out.configured = true;
    return out;
  }
  auto [servers, err] = ReadZorConfigFileValue("ZK_URI");
  if (err) {
    out.configured = true;
    return {out, err};
  }
  out.servers = std::move(servers);
  out.configured = !out.servers.empty();
  return out;
}

std::string RequestStoreServers(const std::string& named) {
  if (!named.empty()) return named;
  return ConfiguredStoreServers().value().servers;
}

bool IsNodeStore(const std::string& servers) {
  const auto [cfg, err] = ConfiguredStoreServers();
  if (err) return false;
  return !cfg.configured || SameStoreServers(servers, cfg.servers);
}

gofmt::Result<UserInfo> GetUserInfo(const std::string& dn) {
  auto conn = KeptLdapConn();
  if (!conn) return arest::LdapError(ldap::Status{ldap::kNetworkError, "connection closed"});
  return GetUserInfo(*conn, dn);
}

gofmt::Result<UserInfo> GetUserInfo(ldap::Conn& conn, const std::string& dn) {
  auto e = ReadEntry(conn, dn);
  if (!e.ok()) return e.err();
  return IssueTokens(*e, conn.hostport());
}

gofmt::Result<UserInfo> LoginAdmin(adb::sqlDb& auth, const ValidateLdapRequest& req) {
  if (req.LdapAdminDn.empty() || req.LdapPass.empty()) {
    return pyxerr::New(pyxerr::ErrInvalidInputFormat, "Incomplete ldap creds provided");
  }
  const auto [cfg, cfg_err] = ConfiguredStoreServers();
  if (cfg_err) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::READ, cfg_err}.Errorf("Failed to read the local configuration file: %v",
                                                                     cfg_err);
    return cfg_err;
  }
  // On a configured node every store read of this login goes to the store the
  // node is configured with, whatever ZK_URI holds now.
  const zzk::Store store = cfg.configured ? ConfiguredNodeStore(cfg.servers) : zzk::Store::Node();
  std::string host = req.LdapHost, caPath = req.ZorCaCert;
  if (cfg.configured) {
    if (gofmt::error err = store.Connect()) {
      return pyxerr::New(pyxerr::ErrConfigReadFailed, "Failed to reach the configured coordination store", err);
    }
    if (gofmt::error err = LoginTarget(store, req, &host, &caPath)) return err;
  } else {
    host = HostOrStored(store, host);
  }
  auto d = Bind(host, req.LdapAdminDn, req.LdapPass, caPath);
  if (!d.ok()) return d.err();
  std::shared_ptr<ldap::Conn> conn = std::move(*d);
  auto e = ReadEntry(*conn, req.LdapAdminDn);
  if (!e.ok()) return e.err();
  if (cfg.configured) {
    if (gofmt::error err = CheckRole(store, auth, req.LdapAdminDn, e->dn)) return err;
  }
  gofmt::Result<UserInfo> out = IssueTokens(*e, host);
  // Only a login that succeeded replaces the kept connection.
  if (out.ok()) Keep(std::move(conn));
  return out;
}

gofmt::Result<std::string> RefUserAuthToken(adb::sqlDb& authStore, const std::string& refToken,
                                            const std::string& authToken) {
  zjwt::Claims ref;
  if (gofmt::error err = RefreshTokenClaims(refToken, &ref)) return err;
  auto auth = zjwt::ValidateToken(zjwt::CertificateKeyStore, authToken);
  if (!auth.ok()) return pyxerr::AppendMsgInError(auth.err(), "User Auth token validation failed");
  const auto jti = zjwt::TextClaim(*auth, "jti");
  if (!jti || jti != zjwt::TextClaim(ref, "jti") || zjwt::TextClaim(*auth, "type") != "uauth") {
    // These tokens carry no "Name"; the DN names the user instead.
    const std::string name(zjwt::TextClaim(*auth, "Name").value_or(zjwt::TextClaim(*auth, "sub").value_or("")));
    return pyxerr::New(pyxerr::ErrTokenInvalidOrExpired,
                       gofmt::Sprintf("Mismatch between user refresh and auth token for user %s", name));
  }
  if (gofmt::error err = CheckSubject(authStore, *auth)) return err;
  auto fresh = zjwt::NewToken(zjwt::CertificateKeyStore, *auth, kAccessLifetime);
  return {std::move(fresh->token), std::move(fresh).err()};
}

gofmt::Result<std::string> RefUserRefToken(adb::sqlDb& auth, const std::string& refToken) {
  zjwt::Claims claims;
  if (gofmt::error err = RefreshTokenClaims(refToken, &claims)) return err;
  if (gofmt::error err = CheckSubject(auth, claims)) return err;
  auto fresh = zjwt::NewToken(zjwt::CertificateKeyStore, claims, kRefreshLifetime);
  if (!fresh.ok()) {
    return pyxerr::AppendMsgInError(fresh.err(), "Error while creating new refresh user refresh token");
  }
  return std::move(fresh->token);
}

gofmt::Result<std::optional<std::string>> SearchForZORConfigAttrInLdap(const zzk::Store& store,
                                                                       const std::string& hostArg,
                                                                       const std::string& caPath,
                                                                       const std::string& contextDN) {
  auto d = DialWithCa(HostOrStored(store, hostArg), caPath);
  if (!d.ok()) return d.err();
  std::vector<ldap::Entry> entries;
  gofmt::error err = arest::LdapError(
      (*d)->Search(contextDN, "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=KJPServer))",
                   {"zorhost-info"}, &entries));
  (*d)->Close();
  if (err) return err;
  if (!entries.empty() && !entries.front().attributes.empty() && !entries.front().attributes.front().values.empty()) {
    return std::optional<std::string>(entries.front().attributes.front().values.front());
  }
  return std::optional<std::string>();
}

}  // namespace common
