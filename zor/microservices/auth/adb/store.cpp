// The auth store object: where the database is, database and table set-up.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/adb/internal.h"
#include "zor/microservices/common/db/dbconn/open.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace adb {

namespace {

// Holds the store's connection state and brings the database up: it creates the database and three
// tables if absent and publishes the pool that the other methods use. Init gathers settings from
// the source, builds a server-level connection string, hands the steps to dbconn::OpenStore,
// stores dialect and pool together under the mutex, and then creates the tables. Methods take both
// back through current(), so Init has to run before they can reach the database. Fini closes the
// pool.
constexpr const char kCreateDBMsSql[] =
    "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE [%s] END";
constexpr const char kCreateDBMySql[] = "CREATE DATABASE IF NOT EXISTS %s";

// Column order matters beyond this text: GetiatWithJti and CleanupTokens use SELECT * and scan by
// position. An existing table is left untouched, so an edit here has no effect on a database
// already set up.
constexpr const char kAuthJwtMySql[] =
    "CREATE TABLE IF NOT EXISTS authjwt (jti VARCHAR(36) NOT NULL, refiat BIGINT UNSIGNED, "
    "authiat BIGINT UNSIGNED, refeat BIGINT UNSIGNED, tokentype BIGINT UNSIGNED, PRIMARY KEY (jti))";
// SQL Server has no unsigned BIGINT, so the columns are signed here.
constexpr const char kAuthJwtMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authjwt' AND xtype='U') BEGIN CREATE TABLE authjwt ("
    "jti VARCHAR(36) NOT NULL, refiat BIGINT, authiat BIGINT, refeat BIGINT, tokentype BIGINT, "
    "PRIMARY KEY (jti)) END";
// There is no primary key, so the table itself does not enforce a single row. The JSON text is
// limited to 4096 characters and the credential to 512 bytes.
constexpr const char kAuthConfigMySql[] =
    "CREATE TABLE IF NOT EXISTS authconfig (ldapConfig VARCHAR(4096) NOT NULL, proxycred VARBINARY(512), "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)";
// DATETIME here does not refresh on UPDATE, which is why the SQL Server statements in
// ldapconfig.cpp set modifytime themselves.
constexpr const char kAuthConfigMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authconfig' AND xtype='U') BEGIN CREATE TABLE authconfig "
    "(ldapConfig VARCHAR(4096) NOT NULL, proxycred VARBINARY(512), modifytime DATETIME NOT NULL DEFAULT GETDATE()) "
    "END";
// Keyed by adminName alone, so one name can hold one row and one role, be it a user or a group.
constexpr const char kAuthRolesMySql[] =
    "CREATE TABLE IF NOT EXISTS authroles (adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) NOT NULL, "
    "role VARCHAR(32) NOT NULL, objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName))";
constexpr const char kAuthRolesMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authroles' AND xtype='U') BEGIN CREATE TABLE authroles ("
    "adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) NOT NULL, role VARCHAR(32) NOT NULL, "
    "objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName)) END";

std::string getCreateDBQuery(DatastoreType t) {
  // The name is needed twice: once as a string literal for the lookup and once as a bracketed
  // identifier.
  if (t == DatastoreType::kMsSql) return gofmt::Sprintf(kCreateDBMsSql, kDatabaseName, kDatabaseName);
  return gofmt::Sprintf(kCreateDBMySql, kDatabaseName);
}
const char* getAuthJwtTableQuery(DatastoreType t) { return t == DatastoreType::kMsSql ? kAuthJwtMsSql : kAuthJwtMySql; }
const char* getAuthConfigTableQuery(DatastoreType t) {
  return t == DatastoreType::kMsSql ? kAuthConfigMsSql : kAuthConfigMySql;
}
const char* getAuthRolesTableQuery(DatastoreType t) {
  return t == DatastoreType::kMsSql ? kAuthRolesMsSql : kAuthRolesMySql;
}

// The log lines of the failed opening steps. The profile's failures are
// logged where it is built.
constexpr dbconn::StepText kOpenFailures[] = {
    {dbconn::OpenStep::kServerOpen, "Failed to open a database connection. %v"},
    {dbconn::OpenStep::kCreateDatabase, "Unable to create Database ZORCore, %v"},
    {dbconn::OpenStep::kSettings, "Error while getting database connection string : %s"},
    {dbconn::OpenStep::kOpen, "Error opening database [ZORCore]. %v\n"},
    {dbconn::OpenStep::kPing, "Error opening database [ZORCore]. %v\n"},
};

}  // namespace

// ---- the store ---------------------------------------------------------------------

sqlDb::Snapshot sqlDb::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Snapshot{dbType_, db_};
}

// Returns a copy, so Init calls the source's functions without holding the mutex.
DBSettingsSource sqlDb::source() const {
  std::lock_guard<std::mutex> lock(mu_);
  return source_;
}

void sqlDb::SetSettingsSource(DBSettingsSource source) {
  std::lock_guard<std::mutex> lock(mu_);
  source_ = std::move(source);
}

DatastoreType sqlDb::dbType() const { return current().type; }
std::shared_ptr<sql::Pool> sqlDb::pool() const { return current().pool; }

gofmt::error sqlDb::Init() {
  // Logs the error and hands the same one back, so each failing step can be a single return.
  auto fail = [](const char* format, const gofmt::error& err) {
    detail::AuthLog(zlog::op::INIT, err).Errorf(format, err);
    return err;
  };
  const DBSettingsSource src = source();

  // Settings and dialect.
  zcrypt::DBCreds creds;
  gofmt::error err = src.Creds(&creds);
  if (err) return fail("Error while getting database config: %s", err);
  zcrypt::DBSecureInfo secure;
  err = src.Secure(&secure);
  if (err) return fail("Error while getting database secure config: %s", err);
  // The dialect follows from the URI and must be known before the connection string and the CREATE
  // statements are chosen.
  const DatastoreType type = DialectOf(creds.URI);

  // The extra parameters are read once for both levels.
  std::string connparam;
  err = src.ConnParam(&connparam);
  if (err) {
    zlog::LogFields{zlog::mod::MGMT, zlog::op::INIT, err}.Errorf("Error while getting database conn param: %s", err);
    return fail(dbconn::TextOf(kOpenFailures, dbconn::OpenStep::kSettings), err);
  }
  // One request serves both levels: the server string is built from it first, and the settings
  // callback then adds the database name and dial timeout. Only the exact text "yes" turns the
  // secure option on.
  ConnRequest req{type, creds.URI, creds.User, creds.Password, secure.Secure == "yes", secure.CA, "", connparam, false};
  auto [server, serr] = BuildConnString(req);
  if (serr) return fail(dbconn::TextOf(kOpenFailures, dbconn::OpenStep::kSettings), serr);

  dbconn::OpenSteps steps;
  steps.type = type;
  steps.secure = secure;
  steps.server = server;
  steps.create_database = getCreateDBQuery(type);
  steps.keep_server = true;  // closed when Init returns
  // Captures req by reference, which holds because OpenStore is called while req is still in
  // scope. Running it changes req, so the server string has to be built beforehand.
  steps.settings = [&req] {
    req.database = kDatabaseName;
    req.dial_timeout = true;
    return BuildConnString(req);
  };
  dbconn::Opened opened = dbconn::OpenStore(steps);
  // Closes the server-level pool on every way out of Init, the early returns included; the pointer
  // may be empty if that pool was never opened.
  struct Closer {
    std::shared_ptr<sql::Pool> p;
    ~Closer() {
      if (p) p->Close();
    }
  } closer{opened.server};
  // A failure before this stage leaves the previous dialect and pool in place.
  if (opened.ReachedPool()) {
    std::lock_guard<std::mutex> lock(mu_);
    dbType_ = type;
    db_ = opened.pool;  // none when the open failed
  }
  if (opened.failed != dbconn::OpenStep::kNone) {
    const char* text = dbconn::TextOf(kOpenFailures, opened.failed);
    // A step with no entry in kOpenFailures gives a null text; its error is returned without a
    // second log line.
    return text ? fail(text, opened.err) : opened.err;
  }
  const std::shared_ptr<sql::Pool>& pool = opened.pool;

  const std::pair<const char*, const char*> tables[] = {
      {getAuthJwtTableQuery(type), "Error creating Auth JWT Table. %v\n"},
      {getAuthConfigTableQuery(type), "Error creating Auth Config Table. %v\n"},
      {getAuthRolesTableQuery(type), "Error creating Auth Roles Table. %v\n"},
  };
  // Stops at the first table that fails and closes the pool. Tables made before it stay, and the
  // IF NOT EXISTS forms let a later Init run over them.
  for (const auto& [query, message] : tables) {
    if (auto [res, terr] = pool->Exec(query); terr) {
      pool->Close();
      return fail(message, terr);
    }
  }
  return nullptr;
}

void sqlDb::Fini() {
  Snapshot s = current();
  // No pool means there is nothing to close.
  if (!s.pool) return;
  if (auto err = s.pool->Close()) {
    detail::AuthLog(zlog::op::DATABASE, err).Errorf("Error while trying to close DB connection");
    return;
  }
  detail::AuthLog(zlog::op::DATABASE).Debugf("Collector DB Connection has gone down");
}

}  // namespace adb
