// The store object: settings, dialect, connection, database creation, the
// order of table set-up and close, transactions.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/no_destructor.h"
#include "platform/env/env.h"
#include "platform/gofmt/gofmt.h"
#include "platform/strings/strings.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/microservices/common/db/dbconn/open.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/microservices/common/db/pyxsql/schema_queries.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {

namespace {

// Opens the store, sets up its tables and closes it again. Init reads credentials and secure
// settings from the settings source, derives the dialect from the address, and has
// dbconn::OpenStore run the opening steps, from the server connection to the ZORCore pool. The
// engine tables are then set up before the content tables, and the first failure ends Init with
// the pool closed. The table code reads dbType_ and db_ through the base object, so both are set
// before that. SetSettingsSource has to come before Init.
const zlog::LogFields kInitLog{zlog::mod::DATABASE, zlog::op::INIT, nullptr};

// The log lines of the failed opening steps. The profile's failures are
// logged where it is built.
constexpr dbconn::StepText kOpenFailures[] = {
    {dbconn::OpenStep::kServerOpen, "Failed to open a database connection. %v\n"},
    {dbconn::OpenStep::kCreateDatabase, "Unable to create Database ZORCore, %v\n"},
    {dbconn::OpenStep::kSettings, "Error while getting database connection string : %s"},
    {dbconn::OpenStep::kOpen, "Error opening DB, %v\n"},
    {dbconn::OpenStep::kPing, "Error opening DB, %v\n"},
};

// Takes the fields by value, so adding a status to the shared constant kInitLog changes only the
// copy.
zlog::LogFields WithStatus(zlog::LogFields f, gofmt::error err) {
  f.Status = std::move(err);
  return f;
}

// The text after the first "=" of a "key=value" piece; false without "=".
bool PairValue(std::string_view piece, std::string* value) {
  size_t eq = piece.find('=');
  // Tells a piece without "=" apart from one with an empty value: "port" gives false, "port="
  // gives true and an empty string.
  if (eq == std::string_view::npos) return false;
  *value = std::string(piece.substr(eq + 1));
  return true;
}

// The first address the system resolver gives for host.
gofmt::error Resolve(const std::string& host, std::string* addr, bool* v6) {
  addrinfo hints{};
  // Accepts IPv4 and IPv6 alike; the family of the first result decides how the address is read
  // below and whether v6 is set.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    // EAI_SYSTEM means the real reason is in errno; other codes have their own text from
    // gai_strerror.
    std::string why = rc == EAI_SYSTEM ? std::string(strerror(errno)) : std::string(gai_strerror(rc));
    if (res) freeaddrinfo(res);
    return gofmt::Errorf("lookup %s: %s", host, why);
  }
  // INET6_ADDRSTRLEN is the longer of the two text sizes, so the buffer fits either family.
  char buf[INET6_ADDRSTRLEN] = {};
  const void* src = res->ai_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
  *v6 = res->ai_family == AF_INET6;
  inet_ntop(res->ai_family, src, buf, sizeof buf);
  // src points into this list, so it may be freed only after inet_ntop has written the text to
  // buf.
  freeaddrinfo(res);
  *addr = buf;
  return nullptr;
}

// Connects by the resolved address instead of the host name. An address not
// of the expected form, or a host that does not resolve, is left as it is.
std::string switchHostNameWithIp(const std::string& address, DatastoreType t) {
  std::string host, port;
  // MsSql addresses look like "server=db1;port=1433" and are read by position, not by key: the
  // first value is the host, the second the port. Other addresses look like "db1:3306".
  if (t == DatastoreType::kMsSql) {
    auto pieces = strings::Split(address, ';');
    if (pieces.size() < 2 || !PairValue(pieces[0], &host) || !PairValue(pieces[1], &port)) return address;
  } else {
    auto parts = strings::Split(address, ':');
    if (parts.size() < 2) return address;
    host = parts[0];
    port = parts[1];
  }
  std::string ip;
  bool v6 = false;
  if (auto err = Resolve(host, &ip, &v6)) {
    WithStatus(kInitLog, err).Errorf("Error resolving database address %s, connecting by name: %v", address, err);
    return address;
  }
  // No brackets are needed in this form, since host and port sit under separate keys and the
  // colons of an IPv6 address cannot be mistaken for the port separator.
  if (t == DatastoreType::kMsSql) return "server=" + ip + ";port=" + port;
  return (v6 ? "[" + ip + "]" : ip) + ":" + port;  // brackets keep the port apart
}

// The settings of one level: no database selected (server) or "ZORCore", in
// the connection-string forms the stores share. The address may first be
// switched to the host's resolved address.
gofmt::Result<dbconn::ConnString> connectionString(const DBSettingsSource& src, DatastoreType t, const DBCreds& creds,
                                                   const DBSecureInfo& secure, const std::string& database) {
  // Fetched from the source on every call, so the server-level and database-level strings each ask
  // for it anew.
  std::string connparam;
  if (auto err = src.ConnParam(&connparam)) {
    WithStatus({zlog::mod::MGMT, zlog::op::INIT, nullptr}, err)
        .Errorf("Error while getting database conn param: %s", err);
    return {{}, err};
  }
  dbconn::ConnRequest req;
  req.type = t;
  req.address = creds.URI;
  // Only the exact value "yes" turns this on; unset or any other text keeps the host name.
  if (env::Get("CONNECT_DB_USING_IP") == "yes") req.address = switchHostNameWithIp(req.address, t);
  req.user = creds.User;
  req.password = creds.Password;
  // Also an exact match with "yes"; any other value, the empty one included, requests a connection
  // that is not secure.
  req.secure = secure.Secure == "yes";
  req.ca_file = secure.CA;
  req.database = database;
  req.connparam = connparam;
  // Depends on the level: the server string, with database "", leaves it false, and the string for
  // ZORCore sets it true.
  req.dial_timeout = !database.empty();
  return dbconn::BuildConnString(req);
}

// The empty name selects no database, which lets the server be reached before ZORCore exists.
gofmt::Result<dbconn::ConnString> getConnectionString(const DBSettingsSource& src, DatastoreType t,
                                                      const DBCreds& creds, const DBSecureInfo& secure) {
  return connectionString(src, t, creds, secure, "");
}

gofmt::Result<dbconn::ConnString> getDBConnectionString(const DBSettingsSource& src, DatastoreType t,
                                                        const DBCreds& creds, const DBSecureInfo& secure,
                                                        const std::string& database) {
  return connectionString(src, t, creds, secure, database);
}

// The name is formatted into the text because SQL does not accept a database name as a bound
// parameter. The MsSql text uses it twice, the MySql text once, so the argument counts must follow
// the query constants.
std::string getCreateDBQuery(DatastoreType t, const std::string& name) {
  if (t == DatastoreType::kMsSql) return gofmt::Sprintf(queries::kCreateDBMsSql, name, name);
  return gofmt::Sprintf(queries::kCreateDBMySql, name);
}

struct DBInfo {
  DatastoreType type = DatastoreType::kMySql;
  DBCreds creds;
};

// The dialect is not a setting of its own; DialectOf works it out from the credentials' URI. On
// error the returned info still has the default kMySql and empty credentials, so callers must
// check the error first.
gofmt::Result<DBInfo> getDBInfo(const DBSettingsSource& src) {
  DBInfo info;
  DBCreds creds;
  if (auto err = src.Creds(&creds)) return {info, err};
  info.type = dbconn::DialectOf(creds.URI);
  info.creds = std::move(creds);
  return {info, nullptr};
}

// One table's set-up in the fixed order, with its log lines.
struct SetupStep {
  gofmt::error (SqlDB::*init)();
  const char* done;
  const char* failed;
  bool policy_log;  // module POLICY, failure line without the error
};

// With policy_log set, the error travels only in the log's status field, because those failure
// texts have no %v to take it. The other steps put it in both the status and the text.
void LogSetup(const SetupStep& step, const gofmt::error& err) {
  if (step.policy_log) {
    zlog::LogFields log{zlog::mod::POLICY, zlog::op::INIT, err};
    if (err)
      log.Errorf(step.failed);
    else
      log.Debugf(step.done);
    return;
  }
  zlog::LogFields log{zlog::mod::DATABASE, zlog::op::INIT, err};
  if (err)
    log.Errorf(step.failed, err);
  else
    log.Debugf(step.done);
}

// Runs the steps strictly in list order and logs each result. The first error is returned at once
// and later steps do not run; nothing is undone here, as closing the pool is left to Init.
gofmt::error RunSteps(SqlDB& s, std::initializer_list<SetupStep> steps) {
  for (const SetupStep& step : steps) {
    gofmt::error err = (s.*step.init)();
    LogSetup(step, err);
    if (err) return err;
  }
  return nullptr;
}

}  // namespace

// The list order is the set-up order. The first three steps log under POLICY, the last three under
// DATABASE.
gofmt::error SqlDB::initEngineJournals() {
  return RunSteps(*this, {
                             {&SqlDB::initCloudAccountJournal, "Cloud account table initialization succeeded",
                              "Cloud account table initialization failed", true},
                             {&SqlDB::initAgentsListJournal, "Agent table initialization succeeded",
                              "Agent table initialization failed", true},
                             {&SqlDB::initPolicyJournal, "Policy table initialization succeeded",
                              "Policy table initialization failed", true},
                             {&SqlDB::initTiersJournal, "Init jobs list journal succeeded\n",
                              "Init jobs list journal failed, %v\n", false},
                             // policy_runhistory, policy_runinfo_latest
                             {&SqlDB::initRunHistoryJournal, "Init run history journal succeeded\n",
                              "Init run history journal failed, %v\n", false},
                             // core_encrypt_journal, encrypt_pool, encrypt_policy
                             {&SqlDB::initEncryptJournal, "Init Encrypt journal succeeded\n",
                              "Init Encrypt journal failed, %v\n", false},
                         });
}

gofmt::error SqlDB::initCoreJournals() {
  return RunSteps(
      *this,
      {
          // core_object_journal
          {&SqlDB::initObjectJournal, "Init Object journal succeeded\n", "Init Object journal failed, %v\n", false},
          // core_chunk_journal
          {&SqlDB::initChunkJournal, "Init Chunk journal succeeded\n", "Init Chunk journal failed, %v\n", false},
          // core_file_journal, file_status_monitor
          {&SqlDB::initFileJournal, "Init File journal succeeded\n", "Init File journal failed, %v\n", false},
          // core_metadata_journal
          {&SqlDB::initMetadataJournal, "Init Metadata journal succeeded\n", "Init Metadata journal failed, %v\n",
           false},
      });
}

// The content tables close first, then the engine tables.
void SqlDB::finiCoreJournals() {
  // These run in the same order as their set-up. None returns a status, so one cannot hold up the
  // next.
  finiObjectJournal();
  finiChunkJournal();
  finiFileJournal();
  finiMetadataJournal();
}

// The exact reverse of the order in initEngineJournals; a table added there belongs at the
// mirrored place here.
void SqlDB::finiEngineJournals() {
  finiEncryptJournal();
  finiRunHistoryJournal();
  finiCloudTiersJournal();
  finiPolicyJournal();
  finiAgentsListJournal();
  finiCloudAccountJournal();
}

// Only stores the source. A pool that is already open keeps its settings until Init runs again.
void SqlDB::SetSettingsSource(DBSettingsSource source) { source_ = std::move(source); }

gofmt::error SqlDB::Init() {
  // Working on a copy means that one source serves the whole of Init, including the settings
  // callback below, which refers to it.
  const DBSettingsSource src = source_;
  auto [info, err] = getDBInfo(src);
  if (err) {
    WithStatus(kInitLog, err).Errorf("Error while getting datastore config, exiting, err: %v\n", err);
    return err;
  }
  DBSecureInfo secure;
  if ((err = src.Secure(&secure))) {
    WithStatus(kInitLog, err).Errorf("Error while getting database secure config: %s", err);
    return err;
  }
  // Must be set before the table set-up, which picks its MsSql or MySql query text by it.
  dbType_ = info.type;

  auto [server, serr] = getConnectionString(src, dbType_, info.creds, secure);
  if (serr) {
    WithStatus(kInitLog, serr).Errorf(dbconn::TextOf(kOpenFailures, dbconn::OpenStep::kSettings), serr);
    return serr;
  }
  dbconn::OpenSteps steps;
  steps.type = dbType_;
  steps.secure = secure;
  steps.server = server;
  steps.create_database = getCreateDBQuery(dbType_, queries::kDatabaseName);
  // A callback, so the ZORCore string is built when OpenStore asks for it and not up front. It
  // captures Init's locals by reference and must not be called after Init returns. creds is named
  // explicitly because info is a structured binding, which older C++ standards do not let a lambda
  // capture directly.
  steps.settings = [&, &creds = info.creds] {
    return getDBConnectionString(src, dbType_, creds, secure, queries::kDatabaseName);
  };
  dbconn::Opened opened = dbconn::OpenStore(steps);
  // Stored before the failure check, so a step that fails once the pool exists still leaves db_
  // set, and a later Fini can close it.
  if (opened.ReachedPool()) db_ = opened.pool;
  if (opened.failed != dbconn::OpenStep::kNone) {
    // TextOf gives null for a step without an entry in kOpenFailures; the error is then returned
    // without a second log line.
    if (const char* text = dbconn::TextOf(kOpenFailures, opened.failed))
      WithStatus(kInitLog, opened.err).Errorf(text, opened.err);
    return opened.err;
  }
  kInitLog.Debugf("Successfully opened SQL package\n");

  // On failure the pool is closed but db_ is not reset, so pool() keeps returning the closed pool
  // rather than the fallback one.
  if (auto jerr = initEngineJournals()) {
    WithStatus(kInitLog, jerr).Errorf("Init policy journals failed, %v\n", jerr);
    db_->Close();
    return jerr;
  }
  if (auto jerr = initCoreJournals()) {
    WithStatus(kInitLog, jerr).Errorf("Init Core journals failed, %v\n", jerr);
    db_->Close();
    return jerr;
  }
  kInitLog.Infof("Init Core journals succeeded\n");
  return nullptr;
}

// Tables are released while the pool is still open. Those steps also run when Init failed early or
// was never called; only the Close depends on db_.
void SqlDB::Fini() {
  kInitLog.Debugf("Closing out DB\n");
  finiCoreJournals();
  finiEngineJournals();
  if (db_) db_->Close();
}

namespace {

// A pool that never connects: closed before anyone can use it.
std::shared_ptr<sql::Pool> ClosedPool() {
  sql::ConnSettings nowhere;
  nowhere.host = "127.0.0.1";
  auto [p, err] = sql::Open(nowhere);
  if (err) std::abort();  // these settings always pass the checks
  p->Close();
  return p;
}

}  // namespace

sql::Pool& Core::pool() const {
  if (db_) return *db_;
  // Built on first use and shared by all objects without a pool; C++ makes this initialisation
  // thread-safe. NoDestructor keeps it alive through process exit, so the returned reference stays
  // valid.
  static const base::NoDestructor<std::shared_ptr<sql::Pool>> closed(ClosedPool());
  return **closed;
}

// Before Init this reaches the closed pool and returns an error with an empty Tx. On success the
// transaction is moved to the caller, who must commit it or roll it back, for example after
// passing it to the delete methods that take a Tx.
gofmt::Result<sql::Tx> Core::Begin() {
  auto [tx, err] = pool().Begin();
  if (err) return {sql::Tx(), pyxerr::New(pyxerr::ErrDBAccessFailed, "Creating a transaction failed", err)};
  return {std::move(tx), nullptr};
}

}  // namespace pyxsql
