// The package's state, CA loading, directory connections and error mapping.
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "platform/gofmt/gofmt.h"
#include "platform/paths/paths.h"
#include "platform/tls/tls.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/auth/api/arest/arest_internal.h"
#include "zor/shared/zlog/zlog.h"

namespace arest {
namespace {

// The name a directory's certificate must carry: the host text before its
// first ":".
std::string ServerName(const std::string& host) { return host.substr(0, host.find(':')); }

// TLS settings trusting pool (the default store when there is none).
ldap::ConnectOptions SettingsFor(const std::optional<std::string>& pool) {
  ldap::ConnectOptions o;
  o.ca_pem = pool;
  return o;
}

}  // namespace

gofmt::error LdapError(const ldap::Status& st) {
  if (st.ok()) return nullptr;
  return pyxerr::NewDriverError(kLdapErrorSource, st.code, st.ToString());
}

std::optional<int> LdapResultCode(const gofmt::error& err) {
  auto d = pyxerr::AsDriverError(err);
  if (!d || d->Source() != kLdapErrorSource) return std::nullopt;
  return static_cast<int>(d->NativeCode());
}

Directory::Directory(adb::sqlDb& auth, zcrypt::KeyPackage& keys) : auth_(auth), keys_(keys) {}

gofmt::error Directory::SetCAcertTLS(const std::string& caPath) {
  const std::string path = paths::FromRequest(caPath);
  std::string pem;
  if (gofmt::error err = pyxerr::ReadNamedFile(path, &pem)) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::MODIFY, nullptr}.Errorf("Failed to read CA certificate %s, err : %v",
                                                                       caPath, err);
    return err;
  }
  std::string pool;
  for (const auto& cert : tls::ParseCertificatesPem(pem)) pool += tls::CertificateToPem(cert.get());
  std::unique_lock lock(mu_);
  caPool_ = std::move(pool);
  return nullptr;
}

gofmt::Result<std::unique_ptr<ldap::Conn>> Directory::dial(const std::string& host) {
  ldap::Status st;
  std::unique_ptr<ldap::Conn> conn;
  if (!host.empty()) {
    ldap::ConnectOptions opts;
    {
      std::unique_lock lock(mu_);
      tls_ = SettingsFor(caPool_);
      serverName_ = ServerName(host);
      opts = tls_;
    }
    conn = ldap::Conn::Dial(host, opts, &st);
  } else {
    // The host and its settings are taken together, so that they match; the
    // connect itself runs without the lock, and a writer never waits for it.
    std::string configured;
    ldap::ConnectOptions opts;
    {
      std::shared_lock lock(mu_);
      configured = conf_.Host;
      opts = tls_;
    }
    conn = ldap::Conn::Dial(configured, opts, &st);
  }
  const zlog::LogFields lf{zlog::mod::AUTH, zlog::op::LDAPCONNECTION, nullptr};
  if (!conn) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Failed to connect to ldap server", LdapError(st));
    lf.Debug(err);
    return {nullptr, err};
  }
  lf.Debug("LDAP connection succeeded");
  return {std::move(conn), nullptr};
}

pyxerr::ErrorCodeT mapLdapErrCode(const gofmt::error& err) {
  auto d = pyxerr::AsDriverError(err);
  if (!d || d->Source() != kLdapErrorSource) return pyxerr::ErrInternalError;
  switch (d->NativeCode()) {
    case ldap::kNetworkError:
      if (d->Error().find("connection closed") != std::string::npos) return pyxerr::ErrReloginRequired;
      return pyxerr::ErrInternalError;
    case ldap::kNoSuchObject:
      return pyxerr::ErrInvalidDN;
    case ldap::kInsufficientAccessRights:
      return pyxerr::ErrAccessDenied;
    default:
      return pyxerr::ErrInternalError;
  }
}

gofmt::error checkForValidDN(ldap::Conn& conn, const std::string& dn) {
  std::vector<ldap::Entry> entries;
  gofmt::error fail = LdapError(conn.Search(dn, "(objectclass=*)", {"dn"}, &entries));
  if (!fail) return nullptr;
  gofmt::error err = pyxerr::New(mapLdapErrCode(fail), gofmt::Sprintf("Failed to validate DN:%v", dn), fail);
  zlog::LogFields{zlog::mod::AUTH, zlog::op::USERROLES, nullptr}.Error(err);
  return err;
}

namespace testing {

State Snapshot(const Directory& directory) {
  std::shared_lock lock(directory.mu_);
  return State{directory.caPool_, directory.tls_.ca_pem, directory.serverName_, directory.conf_};
}

}  // namespace testing

// Lives here with the state it replaces.
gofmt::error Directory::updateGlobAuthConf(const adb::LDAPConfig* cfg) {
  const zlog::LogFields lf{zlog::mod::AUTH, zlog::op::MODIFY, nullptr};
  std::optional<adb::LDAPConfig> stored;
  if (cfg == nullptr) {
    auto [rec, err] = auth_.GetLdapConfigDB();
    if (err || !rec) {
      lf.Errorf("read LDAPConfig failed, err : %v", err);
      return err;
    }
    stored = std::move(rec);
    cfg = &*stored;
  }
  adb::LDAPConfig copy = *cfg;
  // The clear proxy password has no reader in this service, so it is never
  // held here; only its encrypted form is stored, in the auth store.
  if (copy.ProxyCred.empty()) lf.Info("No proxy cred configured");
  copy.ProxyCred.clear();
  lf.Debugf("glob conf : %v", copy);
  std::unique_lock lock(mu_);
  conf_ = std::move(copy);
  tls_ = SettingsFor(caPool_);
  serverName_ = ServerName(conf_.Host);
  return nullptr;
}

}  // namespace arest
