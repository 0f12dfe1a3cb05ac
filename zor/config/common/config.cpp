#include "zor/config/common/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/zk/zk.h"
#include "zor/config/common/cert.h"
#include "zor/config/common/dbcheck.h"
#include "zor/config/common/dbcreds.h"
#include "zor/config/common/dependency.h"
#include "zor/config/common/fullconfig.h"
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

using fullconfig::ApplyRun;
using fullconfig::CertFiles;
using fullconfig::DatabaseOf;
using fullconfig::DbSettings;
using fullconfig::DbSettingsOf;
using fullconfig::DirectoryFailure;
using fullconfig::DirectoryRequest;
using fullconfig::FilesOf;
using fullconfig::KeyState;
using fullconfig::ParameterNames;
using fullconfig::ParametersOf;
using fullconfig::Passwords;
using fullconfig::PlanCertificates;
using fullconfig::PlanDataKey;
using fullconfig::PlanLocalFile;
using fullconfig::Read;
using fullconfig::RoleName;
using fullconfig::RunPlan;

const zlog::LogFields kExecute{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
const zlog::LogFields kValidate{zlog::mod::ZORCONFIG, zlog::op::VALIDATE, nullptr};
const zlog::LogFields kLdap{zlog::mod::ZORCONFIG, zlog::op::LDAP, nullptr};
const zlog::LogFields kRead{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};
const zlog::LogFields kCrypt{zlog::mod::ENCRYPT, zlog::op::CRYPT, nullptr};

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

// The auth store of the run's database, opened with the run's settings
// alone: the node's own auth store and settings stay as they are until the
// run has succeeded.
gofmt::Result<std::unique_ptr<adb::sqlDb>> OpenRunAuthStore(const DbSettings& db) {
  auto auth = std::make_unique<adb::sqlDb>();
  const zcrypt::DBCreds creds{db.uri, db.user, db.pass};
  const zcrypt::DBSecureInfo secure{db.files.secure, db.files.ca, db.files.cert, db.files.key};
  const std::string connParam = db.connParam;
  auth->SetSettingsSource(adb::DBSettingsSource{[creds](zcrypt::DBCreds* out) {
                                                  *out = creds;
                                                  return gofmt::error();
                                                },
                                                [secure](zcrypt::DBSecureInfo* out) {
                                                  *out = secure;
                                                  return gofmt::error();
                                                },
                                                [connParam](std::string* out) {
                                                  *out = connParam;
                                                  return gofmt::error();
                                                }});
  if (gofmt::error err = InitADB(*auth)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Errorf("Error initializing DB: %s, err:%v", db.user,
                                                                          err);
    return err;
  }
  return auth;
}

// ---- the checks of the run, over what it read -----------------------------------

// Whether the run opens the auth store in use: it names no database or the
// one the node's settings name (else the stored "dburi" of the run's store).
bool KeepsDatabaseInUse(const Read& read, const UpdateAllRequest& r) {
  if (r.DbUri.empty()) return true;
  std::string inUse = nodesettings::Current().dbUri;
  if (inUse.empty()) inUse = read[zzk::kDbUri];
  return r.DbUri == inUse;
}

// With a directory value missing, the database must hold a directory
// configuration, and with an administrator DN that gives no role name,
// administrator roles. Only the auth store in use is taken at its word: a
// run that names another database must give what the step would otherwise
// need.
gofmt::error CheckDirectoryValues(const arest::DirectoryChange& change, bool rolesStored, bool inUse,
                                  const UpdateAllRequest& r) {
  if (change.stored) std::cout << "A configuration already exists, it will be updated" << std::endl;
  const bool valuesGiven = !r.LdapServerCtx.empty() && !r.LdapHost.empty() && !r.GatewayServer.empty();
  if (!valuesGiven && !(inUse && change.stored)) {
    kValidate.Errorf("Insufficient input parameters: ctx:%s, host:%s, gate:%s, err:%v", r.LdapServerCtx, r.LdapHost,
                     r.GatewayServer, gofmt::error());
    return pyxerr::New(pyxerr::ErrInputError, "Insufficient input parameters");
  }
  if (RoleName(r.LdapAdminDn).empty() && !(inUse && rolesStored)) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInputError, "Invalid ldap admin dn");
    kLdap.Error("Failed to update ldap configuration", err);
    return err;
  }
  return nullptr;
}

// What the run works with once its request has passed every check: the
// checks of the keys (the run's store must not hold another node's
// configuration), the required values and the stored password, the database
// with the run's settings, the directory step's values and records.
struct Checked {
  KeyState keys;
  Passwords passwords;
  DbSettings db;
  std::unique_ptr<adb::sqlDb> auth;  // the run's database
  arest::DirectoryChange directory;
  bool rolesStored = false;
};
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
  c.db = DbSettingsOf(read, r, c.passwords);
  auto [auth, authErr] = OpenRunAuthStore(c.db);
  if (authErr) return authErr;
  c.auth = std::move(auth);
  auto [stored, storedErr] = c.auth->GetLdapConfigDB();
  if (storedErr) {
    kLdap.Errorf("Failed to ldapconfig from DB %v", storedErr);
    return storedErr;
  }
  auto [change, planErr] = stores.directory.PlanDirectoryChange(stored, store, DirectoryRequest(r));
  if (planErr) return DirectoryFailure(planErr);
  c.directory = std::move(change);
  auto [roles, rolesErr] = c.auth->ListRoles();
  c.rolesStored = !rolesErr && !roles.empty();
  if (gofmt::error err = CheckDirectoryValues(c.directory, c.rolesStored, KeepsDatabaseInUse(read, r), r)) return err;
  if (gofmt::error err = RequireNodeKeyPair(c.keys)) return err;
  return c;
}

// The plan over the checked request; nothing is written.
gofmt::Result<RunPlan> PlanRun(const zzk::Store& store, const Stores& stores, const UpdateAllRequest& r,
                               const CertFiles& files, const Read& read, Checked& checked) {
  RunPlan plan;
  auto [certs, certErr] = PlanCertificates(r, files, checked.keys);
  if (certErr) return certErr;
  plan.certificates = std::move(certs);
  auto [dataKey, keyErr] = PlanDataKey(stores.keys, checked.keys, read, plan.certificates.plan);
  if (keyErr) return keyErr;
  plan.dataKey = std::move(dataKey);
  auto [params, paramsErr] = ParametersOf(r, checked.passwords, plan.dataKey);
  if (paramsErr) return paramsErr;
  plan.params = std::move(params);
  // "ldaphost" and "ldapserverctx" are among the run's own parameters, with
  // the values the directory step would write.
  plan.directory = std::move(checked.directory);
  if (!checked.rolesStored) plan.firstRole = RoleName(r.LdapAdminDn);
  auto [localFile, fileErr] = PlanLocalFile(r, store.servers());
  if (fileErr) return fileErr;
  plan.localFile = std::move(localFile);
  plan.db = checked.db;
  plan.servers = store.servers();
  return plan;
}

// A failed read of the run's parameters fails the run as their write would.
gofmt::error ReadFailure(const gofmt::error& err) {
  kExecute.Error("Error setting zookeeper param", err);
  return pyxerr::New(pyxerr::ErrInternalError, "Failed updating the config parameters", err);
}

// The steps of UpdateALL after the checks that wait for the directory, under
// g_fullConfigMu, every store operation on the run's store: the parameters
// read once, the checks, the plan, the apply.
gofmt::error UpdateALLLocked(const zzk::Store& store, const Stores& stores, const UpdateAllRequest& r,
                             const CertFiles& files, ldap::Conn& admin) {
  if (gofmt::error err = store.Connect()) return err;
  // A run that ended without being put back whole is put back first: the
  // journal holds one run's undo.
  if (gofmt::error err = fullconfig::PutBackInterrupted()) {
    kExecute.Error("Error restoring the config parameters of a refused configuration", err);
    return pyxerr::New(pyxerr::ErrInternalError, "Failed updating the config parameters", err);
  }
  // The key file the checks look for is the one in the credentials folder.
  SetKeyPackageSettings(stores.keys);
  // Each parameter is read once, a missing one left missing: the checks
  // work with these values and the one store operation writes on their
  // versions.
  auto [params_read, readErr] = store.ReadConfigParams(ParameterNames());
  if (readErr) return ReadFailure(readErr);
  const Read read{std::move(params_read)};
  auto [checked, checkErr] = CheckRequest(store, read, stores, r);
  if (checkErr) return checkErr;
  auto [plan, planErr] = PlanRun(store, stores, r, files, read, checked);
  if (planErr) return planErr;
  if (gofmt::error err = ApplyRun(store, stores, r, read, admin, *checked.auth, plan)) return err;
  zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, nullptr}.Debug("configured succesfully");
  return nullptr;
}

}  // namespace

gofmt::error UpdateALL(const Stores& stores, const UpdateAllRequest& r) {
  if (!AcceptableValues(r)) {
    kValidate.Error("Invalid input parameters");
    return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid input parameters");
  }
  // The certificate test, the outside checks, the administrator bind and
  // the directory step's checks take their time with a slow server: no
  // writer waits behind them.
  const CertFiles files = FilesOf(r);
  if (gofmt::error err = CheckCertificates(files)) return err;
  if (gofmt::error err = ValidateInfrastructure(r, files)) return err;
  const zzk::Store store(StoreServersFor(r));
  // An empty directory host is the one stored in the run's store.
  auto [admin, bindErr] = BindAdministrator(store, r);
  if (bindErr) return bindErr;
  if (gofmt::error err = stores.directory.CheckDirectoryEntries(*admin, DirectoryRequest(r))) {
    return DirectoryFailure(err);
  }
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
