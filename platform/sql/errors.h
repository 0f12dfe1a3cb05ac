#pragma once
// Errors of the SQL layer. They travel as gofmt::error:
//   - sentinels, compared by identity: `if (err == sql::ErrNoRows)`;
//   - DatabaseError: what the database or its driver reported, with the native
//     code (1062 duplicate key on MySQL/MariaDB, 2627 on SQL Server, ...) and
//     the SQLSTATE; `sql::ErrorCode(err) == 1062`;
//   - plain errors for misuse (wrong argument count, a NULL scanned into a
//     plain value, ...).
// No error text ever holds a password or a connection string.
#include <memory>
#include <string>
#include <vector>

#include "platform/gofmt/error.h"

namespace sql {

// "sql: no rows in result set": QueryRow found no row.
extern const gofmt::error ErrNoRows;
// "sql: transaction has already been committed or rolled back".
extern const gofmt::error ErrTxDone;
// "sql: database is closed": the pool was closed.
extern const gofmt::error ErrPoolClosed;
// "sql: statement is closed".
extern const gofmt::error ErrStmtClosed;

// The database family: MySQL/MariaDB (MariaDB Connector/ODBC) or Microsoft
// SQL Server (FreeTDS ODBC).
enum class Kind { kMySql, kMsSql };

// What the database or its driver reported (pyxerr::DriverError is the
// service layer's kind for other drivers and the OS).
class DatabaseError final : public gofmt::ErrorIface {
 public:
  // One diagnostic record of the driver.
  struct Record {
    std::string sqlstate;  // five characters, "23000"
    long native = 0;       // the database's own error number
    std::string message;   // without the driver's "[vendor][component]" prefixes
  };

  DatabaseError(Kind kind, std::vector<Record> records);

  // The first record that is not a warning (or the first of all).
  long code() const { return main_.native; }
  const std::string& sqlstate() const { return main_.sqlstate; }
  const std::string& message() const { return main_.message; }
  const std::vector<Record>& records() const { return records_; }
  Kind kind() const { return kind_; }

  // MySQL/MariaDB: "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'";
  // SQL Server: "mssql: Violation of PRIMARY KEY constraint ...".
  std::string Error() const override;

 private:
  Kind kind_;
  std::vector<Record> records_;
  Record main_;
};

// err as a driver error, or null.
std::shared_ptr<const DatabaseError> AsDatabaseError(const gofmt::error& err);
// The native code of a driver error; 0 for any other error or none.
long ErrorCode(const gofmt::error& err);

// A plain error of the layer ("sql: ..."), for misuse and conversions.
gofmt::error NewError(std::string text);

}  // namespace sql
