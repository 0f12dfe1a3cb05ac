// Inserts that return the new id, NullTime and the change-flag update.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/microservices/common/db/pyxsql/schema_queries.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {

// ---- NullTime ---------------------------------------------------------------------

gofmt::error NullTime::Scan(const sql::Value& v) {
  // Valid is cleared first, so a NULL or a failure leaves it false even when the object is reused
  // for several rows. On NULL, Time keeps its old content, so readers must look at Valid first.
  Valid = false;
  switch (v.type()) {
    case sql::Value::Type::kNull:
      return nullptr;
    case sql::Value::Type::kBytes: {
      gotime::Time t;
      // A driver may deliver a DATETIME as text such as "2021-03-04 05:06:07". It has no zone and
      // is taken as UTC.
      if (auto err = gotime::Parse(gotime::DateTime, v.bytes(), &t)) {
        Time = gotime::Time();
        return err;
      }
      Time = t.UTC();
      Valid = true;
      return nullptr;
    }
    case sql::Value::Type::kTime:
      Time = v.time();
      Valid = true;
      return nullptr;
    default:
      return gofmt::NewError("Unsupported datatime format from DB");
  }
}

// A zero time becomes NULL only for a nullable column on SQL Server. On MySQL, or in a column that
// is not nullable, it is sent as it is.
sql::Value TimeArg(DatastoreType t, const gotime::Time& time, bool nullable) {
  if (nullable && t == DatastoreType::kMsSql && time.IsZero()) return sql::Value();
  return sql::Value(time);
}

gotime::Time ReadTime(const NullTime& t) {
  // NULL and zero both give a plain zero time, returned before Local() so that IsZero() tests by
  // callers keep working.
  if (!t.Valid || t.Time.IsZero()) return gotime::Time();
  return t.Time.Local();
}

gofmt::Result<sql::Result> ExecStmt(const std::shared_ptr<sql::Stmt>& stmt, const sql::Args& args) {
  // A statement that was never prepared gives the same error as a closed one, so a store without a
  // pool fails instead of crashing.
  if (!stmt) return {sql::Result(), sql::ErrStmtClosed};
  return stmt->Exec(args);
}

// ---- set-up steps and lookups ------------------------------------------------------

gofmt::error SetupExec(Core& s, const char* query, const char* message) {
  // SetupFailure passes a null error through, so success needs no branch here.
  return SetupFailure(s.pool().Exec(query).err(), message);
}

gofmt::error SetupPrepare(Core& s, const char* query, const char* message, std::shared_ptr<sql::Stmt>* out) {
  auto [st, err] = s.pool().Prepare(query);
  // The message is a format that receives the query. On failure *out is not touched.
  if (err) return pyxerr::New(pyxerr::ErrInitDBFailed, gofmt::Sprintf(message, query), err);
  *out = st;
  return nullptr;
}

gofmt::error SetupFailure(const gofmt::error& err, const char* message) {
  if (!err) return nullptr;
  return pyxerr::New(pyxerr::ErrInitDBFailed, message, err);
}

gofmt::error CheckBatchLimit(std::int64_t limit) {
  if (limit >= 1) return nullptr;
  return pyxerr::New(pyxerr::ErrInvalidInput, gofmt::Sprintf("Invalid batch size %d, it must be at least 1", limit));
}

gofmt::error LookupFailure(const gofmt::error& err, const zlog::LogFields& log, const char* code, const char* message,
                           const std::string& no_rows, const std::string& failed) {
  if (!err) return nullptr;
  // The copy is needed because log is const and the status belongs to this failure only.
  zlog::LogFields with = log;
  with.Status = err;
  // Only an empty result gets the caller's code; any other failure becomes ErrDBAccessFailed with
  // the driver's error as cause.
  if (err == sql::ErrNoRows) {
    with.Debugf("%s", no_rows);
    return pyxerr::New(code, message, gofmt::NewError(no_rows));
  }
  with.Debugf("%s", failed);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB", err);
}

// ---- change-flag update ---------------------------------------------------------------

void ChangeSet::Set(bool flag, std::string_view column, sql::Value value) {
  // The order of the calls fixes the order of the placeholders and their arguments.
  if (flag) items_.push_back({std::string(column), false, std::move(value)});
}

void ChangeSet::Count(bool flag, std::string_view column, sql::Value value) {
  if (flag) items_.push_back({std::string(column), true, std::move(value)});
}

// An empty set gives true, as it has no column outside the list.
bool ChangeSet::OnlyColumns(const std::vector<std::string_view>& columns) const {
  for (const Item& it : items_) {
    bool found = false;
    for (std::string_view c : columns) found = found || it.column == c;
    if (!found) return false;
  }
  return true;
}

// Set on a and Count on n for table t give "UPDATE t SET a = ?, n = n + ? WHERE id = ?". Names and
// tail enter the text unescaped, so they must be constants. At least one item is needed, or SET
// has nothing to assign.
std::string ChangeSet::Statement(std::string_view table, std::string_view tail) const {
  std::string q = "UPDATE ";
  q += table;
  q += " SET ";
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) q += ", ";
    q += items_[i].column;
    q += " = ";
    if (items_[i].counter) {
      q += items_[i].column;
      q += " + ";
    }
    q += "?";
  }
  q += tail;
  q += " WHERE id = ?";
  return q;
}

// The values follow the items and the id comes last, matching Statement. The tail gets no
// argument, so it must not contain a placeholder.
sql::Args ChangeSet::Args(sql::Value id) const {
  sql::Args args;
  for (const Item& it : items_) args.push_back(it.value);
  args.push_back(std::move(id));
  return args;
}

// ---- inserts with a new id ----------------------------------------------------------------

namespace {

const zlog::LogFields kInsertLog{zlog::mod::POLICY, zlog::op::INIT, nullptr};

// SQL Server: the insert answers with one row, the identity it made.
gofmt::Result<std::int64_t> ReadIdentity(sql::Row row) {
  std::int64_t id = 0;
  // QueryRow returns no error of its own, so a failed insert also surfaces here.
  if (auto err = row.Scan(id)) {
    kInsertLog.Errorf("Error while inserting data in mssql and getting the last insert id");
    return {0, err};
  }
  return {id, nullptr};
}

gofmt::Result<std::int64_t> LastInsertId(const gofmt::Result<sql::Result>& r, bool log) {
  if (r.err()) {
    if (log) kInsertLog.Errorf("Error while inserting data");
    return {0, r.err()};
  }
  auto [id, err] = r.value().LastInsertId();
  if (err) return {0, err};
  return {id, nullptr};
}

}  // namespace

gofmt::Result<std::int64_t> Core::InsertWrapperStmt(sql::Stmt& stmt, const sql::Args& args) {
  // Nothing can be appended to a prepared statement, so on SQL Server its text must already end
  // with the identity select.
  if (dbType_ == DatastoreType::kMsSql) return ReadIdentity(stmt.QueryRow(args));
  return LastInsertId(stmt.Exec(args), false);
}

gofmt::Result<std::int64_t> Core::InsertWrapperQuery(std::string_view query, const sql::Args& args) {
  if (dbType_ == DatastoreType::kMsSql)
    return ReadIdentity(pool().QueryRow(std::string(query) + queries::kIdentitySuffixMsSql, args));
  return LastInsertId(pool().Exec(query, args), true);
}

gofmt::Result<std::int64_t> Core::InsertWrapperTx(sql::Tx& tx, std::string_view query, const sql::Args& args) {
  if (dbType_ == DatastoreType::kMsSql)
    return ReadIdentity(tx.QueryRow(std::string(query) + queries::kIdentitySuffixMsSql, args));
  // The insert runs on tx, so a rollback removes the row whose id was returned.
  return LastInsertId(tx.Exec(query, args), true);
}

}  // namespace pyxsql
