#pragma once
// Helpers shared by the table files of the catalog store.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/gotime/gotime.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/db/pyxsql/pyxsql.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {

// The text of the store's dialect.
inline const char* Pick(DatastoreType t, const char* mssql, const char* mysql) {
  return t == DatastoreType::kMsSql ? mssql : mysql;
}

// An argument compared with a VARCHAR (or CHAR) column: the ids of objects,
// chunks, files, nodes and agents, and checksums. Bound so on SQL Server,
// where NVARCHAR text would make every lookup of such a column a scan.
inline sql::Value Key(const std::string& text) { return sql::Value::Varchar(text); }
inline sql::Value Key(const zalmsg::UUID& id) { return sql::Value::Varchar(id.String()); }

// A time argument: sent as its UTC calendar time. A zero time bound for a
// nullable column becomes NULL on SQL Server, whose DATETIME cannot hold year 1.
sql::Value TimeArg(DatastoreType t, const gotime::Time& time, bool nullable);

// A read time as the caller receives it: the same instant in local time, the
// zero time when the column was NULL.
gotime::Time ReadTime(const NullTime& t);

// Runs a table group's statement; one that is not prepared (no set-up, or
// after Fini) fails with ErrStmtClosed.
gofmt::Result<sql::Result> ExecStmt(const std::shared_ptr<sql::Stmt>& stmt, const sql::Args& args);

// The batch size of a removal in batches: below 1 a batch removes nothing (or,
// on MySQL, everything at once), so it is refused with "ErrInvalidInput".
gofmt::error CheckBatchLimit(std::int64_t limit);

// ---- set-up steps: a failure is "ErrInitDBFailed" with message, wrapping the
// driver's error ----

// Runs a create or upgrade statement.
gofmt::error SetupExec(Core& s, const char* query, const char* message);
// Prepares a table group's statement; message is a format for the query text.
gofmt::error SetupPrepare(Core& s, const char* query, const char* message, std::shared_ptr<sql::Stmt>* out);
// A helper's failure as a set-up failure.
gofmt::error SetupFailure(const gofmt::error& err, const char* message);

// The failure of a one-row lookup, or none when err is none: no row gives
// code and message wrapping the plain error no_rows (a debug line too); any
// other failure "ErrDBAccessFailed" "Error occurred during query DB" wrapping
// err, with the debug line failed.
gofmt::error LookupFailure(const gofmt::error& err, const zlog::LogFields& log, const char* code, const char* message,
                           const std::string& no_rows, const std::string& failed);

// The change-flag update: one "column = ?" (or "column = column + ?") for each
// set flag, in the order added, then " WHERE id = ?".
class ChangeSet {
 public:
  void Set(bool flag, std::string_view column, sql::Value value);
  void Count(bool flag, std::string_view column, sql::Value value);

  bool Empty() const { return items_.empty(); }
  // Whether every assignment is to one of these columns.
  bool OnlyColumns(const std::vector<std::string_view>& columns) const;
  // "UPDATE <table> SET a = ?, b = b + ?<tail> WHERE id = ?".
  std::string Statement(std::string_view table, std::string_view tail = "") const;
  // The values in order, then the row's id.
  sql::Args Args(sql::Value id) const;

 private:
  struct Item {
    std::string column;
    bool counter;
    sql::Value value;
  };
  std::vector<Item> items_;
};

// Schema helpers of the set-ups (triggers and indexes on SQL Server only).
gofmt::error managePolicyCloudAccountTriggers(Core& s);
gofmt::error managePolicyAgentTriggers(Core& s);
gofmt::error managePoliciesTriggers(Core& s);
gofmt::error managePolicyTierTriggers(Core& s);
gofmt::error manageCoreChunkTriggers(Core& s);
gofmt::error manageCoreMetadataJournalTriggers(Core& s);
gofmt::error managePolicyTierView(Core& s);
gofmt::error managePolicyRunHistoryView(Core& s);
gofmt::error manageObjectIndexes(Core& s);
gofmt::error manageFileIndexes(Core& s);

}  // namespace pyxsql
