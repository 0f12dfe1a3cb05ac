#include "zor/config/common/config.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/env/env.h"
#include "platform/paths/paths.h"
#include "zor/config/common/cert.h"
#include "zor/config/common/dbcheck.h"
#include "zor/config/common/dbcreds.h"
#include "zor/config/common/dependency.h"
#include "zor/config/common/ldapauth.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace common {

namespace {

const zlog::LogFields kExecute{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
const zlog::LogFields kValidate{zlog::mod::ZORCONFIG, zlog::op::VALIDATE, nullptr};
const zlog::LogFields kLdap{zlog::mod::ZORCONFIG, zlog::op::LDAP, nullptr};
const zlog::LogFields kRead{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};

// Full configurations run one at a time.
std::mutex g_fullConfigMu;

bool Has(std::string_view v, std::string_view chars) { return v.find_first_of(chars) != v.npos; }
constexpr std::string_view kNul("\0", 1);
constexpr std::string_view kLineBreakOrNul("\r\n\0", 3);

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

// Writes each parameter; a failure is logged and remembered.
void SetParams(std::initializer_list<std::pair<const char*, const std::string&>> params, bool* failed) {
  for (const auto& [name, value] : params) {
    if (gofmt::error err = zzk::SetConfigParam(name, value)) {
      kExecute.Error("Error setting zookeeper param", name, err);
      *failed = true;
    }
  }
}

// Applies the directory configuration on conn and stores the first role.
gofmt::error ApplyDirectory(ldap::Conn& conn, const std::string& zorcacert, const std::string& ldap_host,
                            const std::string& ldap_admin_dn, const std::string& ldap_server_ctx,
                            const std::string& gatewayserver) {
  adb::sqlDb& store = adb::Instance();
  auto [stored, err] = store.GetLdapConfigDB();
  if (err) {
    kLdap.Errorf("Failed to ldapconfig from DB %v", err);
    return err;
  }
  if (stored) {
    std::cout << "A configuration already exists, it will be updated" << std::endl;
  } else if (ldap_server_ctx.empty() || ldap_host.empty() || gatewayserver.empty()) {
    kValidate.Errorf("Insufficient input parameters: ctx:%s, host:%s, gate:%s, err:%v", ldap_server_ctx, ldap_host,
                     gatewayserver, gofmt::error());
    return pyxerr::New(pyxerr::ErrInputError, "Insufficient input parameters");
  }
  arest::SetCAcertTLS(zorcacert);

  adb::LDAPConfig cfg;
  cfg.Host = ldap_host;
  cfg.ServerContext = ldap_server_ctx;
  cfg.ConfigServer = gatewayserver;
  err = arest::UpdateLdapConfig(conn, cfg);
  if (!err) {
    auto [roles, listErr] = store.ListRoles();
    if (listErr) roles.clear();
    if (roles.empty()) {
      const std::string name = RoleName(ldap_admin_dn);
      if (name.empty()) {
        err = pyxerr::New(pyxerr::ErrInputError, "Invalid ldap admin dn");
      } else {
        err = store.InsertRole(name, ldap_admin_dn, "user", "rootadmin");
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

gofmt::error UpdateALLLocked(const std::string& zorcacert, const std::string& zorservercert,
                             const std::string& zorserverkey, const std::string& zk_uri, const std::string& es_uri,
                             const std::string& es_secure_mode, const std::string& kafka_uri,
                             const std::string& kafka_secure_mode, const std::string& ldap_host,
                             const std::string& ldap_admin_dn, const std::string& ldap_pass,
                             const std::string& ldap_server_ctx, const std::string& db_uri,
                             const std::string& db_user, const std::string& db_pass, const std::string& db_secure,
                             const std::string& db_client_ca, const std::string& db_client_cert,
                             const std::string& db_client_key, const std::string& db_conn_string,
                             const std::string& cluster_enabled, const std::string& gatewayserver,
                             const std::string& domain_names, const std::string& host_address) {
  // 1-2: the process settings and the key package's settings.
  env::Set("ZK_URI", zk_uri);
  env::Set("DB_URI", db_uri);
  env::Set("DB_USER", db_user);
  env::Set("DB_PASS", db_pass);
  zcrypt::SetZORKeysPath(paths::kCredsDir);
  zcrypt::SetInZORConfig();

  // 3: the certificate triple must make a TLS identity.
  const std::string ca = paths::FromRequest(zorcacert), cert = paths::FromRequest(zorservercert),
                    key = paths::FromRequest(zorserverkey);
  if (gofmt::error err = initTLS(ca, cert, key).err) {
    kExecute.Error("Init TLS failed", err);
    return err;
  }

  // 4: the infrastructure named.
  if (!zk_uri.empty()) {
    if (gofmt::error err = ValidateZKURI(zk_uri, ca, cert, key)) {
      kValidate.Errorf("Error validating ZooKeeper URI: %s, err:%v", zk_uri, err);
      return err;
    }
  }
  if (!kafka_uri.empty()) {
    if (gofmt::error err = ValidateKafkaURI(kafka_uri, kafka_secure_mode, ca, cert, key)) {
      kValidate.Errorf("Error validating Kafka URI: %s, err:%v", kafka_uri, err);
      return err;
    }
  }
  if (!es_uri.empty()) {
    if (gofmt::error err = ValidateESURI(es_uri, es_secure_mode, ca, cert, key)) {
      kValidate.Errorf("Error validating Elastic Search URI: %s, err:%v", es_uri, err);
      return err;
    }
  }

  // 5: the administrator bind; its connection applies the directory
  // configuration below, whatever a login does to the kept one meanwhile.
  std::shared_ptr<ldap::Conn> conn;
  if (gofmt::error err = ValidateLDAPCred(ldap_host, ldap_admin_dn, ldap_pass, zorcacert, &conn)) {
    kValidate.Errorf("Validation of LDAP Credential failed:%v", err);
    return err;
  }

  // 6: the first copy only prepares a re-wrap when a certificate changes.
  if (ca != paths::P(paths::kRootCAFile) || cert != paths::P(paths::kServerCertFile) ||
      key != paths::P(paths::kServerKeyFile)) {
    if (gofmt::error err = copyCerts(zorcacert, zorservercert, zorserverkey)) {
      kExecute.Errorf("Error copying server certificates %v", err);
      return err;
    }
  }

  // 7: a configuration is new while no wrapped data key exists.
  gofmt::error keyPairErr = zcrypt::InitKeys(paths::kCertDir);
  bool isNew = false;
  if (zcrypt::HasZOREncKey()) {
    kExecute.Error("ZOR Already configured.");
    if (gofmt::error err = zcrypt::InitZORKeys()) return err;
    keyPairErr = nullptr;
  } else {
    kExecute.Error("It is a new configuration.");
    isNew = true;
  }

  // 8: required values, and the stored password.
  std::string password = db_pass, storedPassword;
  if (isNew) {
    for (const std::string* v : {&db_pass, &db_uri, &db_user, &db_secure, &db_client_ca, &db_client_cert,
                                 &db_client_key, &es_uri, &kafka_uri, &ldap_host, &ldap_admin_dn, &ldap_pass,
                                 &ldap_server_ctx, &cluster_enabled}) {
      if (!v->empty()) continue;
      kExecute.Error("One or more input parameters are missing");
      const char* text = "One or more input parameters are missing, check the environment variables";
      return keyPairErr ? gofmt::error(pyxerr::New(pyxerr::ErrInputError, text, keyPairErr))
                        : gofmt::error(pyxerr::New(pyxerr::ErrInputError, text));
    }
  } else {
    auto stored = zcrypt::GetEncryptedFromZK("DB_CRED");
    if (!stored.err) storedPassword = std::move(stored.bytes);
    if (password.empty()) {
      if (storedPassword.empty()) return pyxerr::New(pyxerr::ErrInputError, "No DB password");
      env::Set("DB_PASS", storedPassword);
      password = storedPassword;
    }
  }

  // 9: a new password is saved only when the database takes it.
  const bool savePassword = !password.empty() && password != storedPassword &&
                            !ValidateDBCred(db_uri, db_user, password, db_secure, db_client_ca, db_client_cert,
                                            db_client_key);

  // 10
  if (isNew && keyPairErr) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::CREATE, nullptr}.Errorf("Failed to set DB cred: %v", keyPairErr);
    return keyPairErr;
  }

  // 11: the second copy wraps the data key anew and installs changed files.
  if (gofmt::error err = copyCerts(zorcacert, zorservercert, zorserverkey)) {
    kValidate.Errorf("Failed copying cert files %v", err);
    return err;
  }

  // 12: the data key.
  if (isNew) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::GET, nullptr}.Debug("New Configuration");
    if (gofmt::error err = zcrypt::GenerateZORKey()) {
      zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::GET, nullptr}.Error("Failed to generate ZOR Key", err);
      return err;
    }
  } else if (gofmt::error err = zcrypt::UpdateZORKey()) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::GET, nullptr}.Error("Failed to update ZORKey", err);
    return err;
  }

  // 13: a new password is stored; an unchanged one is written again into a
  // credentials file that lacks it (one an earlier call failed to write).
  if (savePassword || (!password.empty() && password == storedPassword)) {
    gofmt::error err = savePassword ? zcrypt::SetCredInConf("DB_CRED", password) : nullptr;
    if (!err) err = KeepDbCredFiles(paths::kCredsDir);
    if (err) {
      zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, nullptr}.Error("Failed to save DB pass", err);
      return err;
    }
  }

  // 14
  bool failed = false;
  SetParams({{"dbuser", db_user},
             {"dburi", db_uri},
             {"dbsecure", db_secure},
             {"dbclientca", db_client_ca},
             {"dbclientcert", db_client_cert},
             {"dbclientkey", db_client_key},
             {"dbconnparam", db_conn_string}},
            &failed);

  // 15
  if (gofmt::error err = InitADB()) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Errorf("Error initializing DB: %s, err:%v", db_user,
                                                                           err);
    return err;
  }

  // 16
  if (gofmt::error err = ApplyDirectory(*conn, zorcacert, ldap_host, ldap_admin_dn, ldap_server_ctx, gatewayserver)) {
    return err;
  }
  conn.reset();

  // 17: the local configuration file.
  if (gofmt::error err = updatezkuri(zk_uri)) {
    kExecute.Error("Error updating ZK URI in config file:", err);
    failed = true;
  }
  if (gofmt::error err = updateZorConfigFile("SECURE_DB_CONNECTION", db_secure)) {
    kExecute.Error("Error updating DB secure flag in config file:", err);
    failed = true;
  }
  if (gofmt::error err = updateZorConfigFile("DB_CLIENT_CERT_PATH", DirOf(db_client_ca))) {
    kExecute.Error("Error updating DB Client CA in config file:", err);
    failed = true;
  }

  // 18
  SetParams({{"esuri", es_uri},
             {"essecuremode", es_secure_mode},
             {"kafkauri", kafka_uri},
             {"kafkasecuremode", kafka_secure_mode},
             {"clusterenabled", cluster_enabled},
             {"ldapadmin", ldap_admin_dn},
             {"ldaphost", ldap_host},
             {"ldapserverctx", ldap_server_ctx},
             {"domainnames", domain_names},
             {"hostaddress", host_address}},
            &failed);

  // 19
  if (failed) return gofmt::NewError("Failed updating the config parameters");
  zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, nullptr}.Debug("configured succesfully");
  return nullptr;
}

}  // namespace

gofmt::error UpdateALL(const std::string& zorcacert, const std::string& zorservercert,
                       const std::string& zorserverkey, const std::string& zk_uri, const std::string& es_uri,
                       const std::string& es_secure_mode, const std::string& kafka_uri,
                       const std::string& kafka_secure_mode, const std::string& ldap_host,
                       const std::string& ldap_admin_dn, const std::string& ldap_pass,
                       const std::string& ldap_server_ctx, const std::string& db_uri, const std::string& db_user,
                       const std::string& db_pass, const std::string& db_secure, const std::string& db_client_ca,
                       const std::string& db_client_cert, const std::string& db_client_key,
                       const std::string& db_conn_string, const std::string& cluster_enabled,
                       const std::string& gatewayserver, const std::string& domain_names,
                       const std::string& host_address) {
  // Values reach paths, connections, store nodes and the configuration file.
  bool bad = false;
  for (const std::string* v :
       {&zorcacert, &zorservercert, &zorserverkey, &zk_uri, &es_uri, &es_secure_mode, &kafka_uri,
        &kafka_secure_mode, &ldap_host, &ldap_admin_dn, &ldap_pass, &ldap_server_ctx, &db_uri, &db_user, &db_pass,
        &db_secure, &db_client_ca, &db_client_cert, &db_client_key, &db_conn_string, &cluster_enabled,
        &gatewayserver, &domain_names, &host_address}) {
    bad = bad || Has(*v, kNul);
  }
  for (const std::string* v : {&zk_uri, &db_secure, &db_client_ca}) bad = bad || Has(*v, kLineBreakOrNul);
  if (bad) {
    kValidate.Error("Invalid input parameters");
    return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid input parameters");
  }
  std::lock_guard lock(g_fullConfigMu);
  return UpdateALLLocked(zorcacert, zorservercert, zorserverkey, zk_uri, es_uri, es_secure_mode, kafka_uri,
                         kafka_secure_mode, ldap_host, ldap_admin_dn, ldap_pass, ldap_server_ctx, db_uri, db_user,
                         db_pass, db_secure, db_client_ca, db_client_cert, db_client_key, db_conn_string,
                         cluster_enabled, gatewayserver, domain_names, host_address);
}

gofmt::error UpdateALL(const UpdateAllRequest& r) {
  return UpdateALL(r.ZorCaCert, r.ZorServerCert, r.ZorServerKey, r.ZkUri, r.EsUri, r.EsSecureMode, r.KafkaUri,
                   r.KafkaSecureMode, r.LdapHost, r.LdapAdminDn, r.LdapPass, r.LdapServerCtx, r.DbUri, r.DbUser,
                   r.DbPass, r.DbSecure, r.DbClientCA, r.DbClientCert, r.DbClientKey, r.DbConnString,
                   r.ClusterEnabled, r.GatewayServer, r.DomainNames, r.HostAddress);
}

std::pair<ConfigParams, gofmt::error> ObtainALL(const std::string& servers) {
  env::Set("ZK_URI", servers);
  ConfigParams p;
  gofmt::error latest;
  auto read = [&](const char* name, std::string* field, const char* text) {
    auto r = zzk::GetConfigParam(name);
    if (r.err) {
      kRead.Errorf(text, r.err);
      latest = r.err;
      return;
    }
    *field = std::move(r.value);
  };
  read("dbuser", &p.DbUser, "Error obtaining Db user: %v");
  read("dburi", &p.DbUri, "Error obtaining Db uri: %v");
  read("dbsecure", &p.DbSecure, "Error obtaining Db secure flag: %v");
  read("dbclientca", &p.DbClientCA, "Error obtaining Db client CA: %v");
  read("dbclientcert", &p.DbClientCert, "Error obtaining Db client cert: %v");
  read("dbclientkey", &p.DbClientKey, "Error obtaining Db client key: %v");
  read("esuri", &p.EsUri, "Error obtaining Es uri: %v");
  read("essecuremode", &p.EsSecureMode, "Error obtaining Es secure mode: %v");
  read("kafkauri", &p.KafkaUri, "Error obtaining Kafka uri: %v");
  read("kafkasecuremode", &p.KafkaSecureMode, "Error obtaining Kafka secure mode: %v");
  read("clusterenabled", &p.ClusterEnabled, "Error obtaining cluster enabled info: %v");
  auto agent = zzk::GetDefaultAgtInfo();
  if (agent.err) {
    kRead.Errorf("Error obtaining gateway server: %v", agent.err);
    latest = agent.err;
  } else if (!agent.info.GatewayServers.empty()) {
    p.GatewayServer = agent.info.GatewayServers.front();
  }
  read("ldapadmin", &p.LdapAdminDn, "Error obtaining ldapadmin dn: %v");
  read("ldaphost", &p.LdapHost, "Error obtaining ldap host: %v");
  read("ldapserverctx", &p.LdapServerContext, "Error obtaining ldap server context: %v");
  read("domainnames", &p.DomainNames, "Error obtaining Domain names: %v");
  read("hostaddress", &p.HostAddress, "Error obtaining host address: %v");
  zzk::Reset();
  return {p, latest};
}

}  // namespace common
