/*
 * Builds the errors of the SQL layer: plain texts, and driver reports that pick one main record
 * out of several when constructed.
 */
#include "platform/sql/errors.h"

#include <memory>

namespace sql {
namespace {

class PlainError final : public gofmt::ErrorIface {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// Passes over warnings, whose SQLSTATE starts with 01: given 01000 and then 23000, it returns the
// 23000 record. If all are warnings the first stands for the error; an empty list gives HY000 with
// code 0.
DatabaseError::Record MainRecord(const std::vector<DatabaseError::Record>& records) {
  for (const auto& r : records)
    if (r.sqlstate.rfind("01", 0) != 0) return r;
  return records.empty() ? DatabaseError::Record{"HY000", 0, "unknown driver error"} : records.front();
}

}  // namespace

const gofmt::error ErrNoRows = NewError("sql: no rows in result set");
const gofmt::error ErrTxDone = NewError("sql: transaction has already been committed or rolled back");
const gofmt::error ErrPoolClosed = NewError("sql: database is closed");
const gofmt::error ErrStmtClosed = NewError("sql: statement is closed");

gofmt::error NewError(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

// main_ is picked from the member records_, as the parameter is already moved from; records_ must
// stay declared before main_.
DatabaseError::DatabaseError(Kind kind, std::vector<Record> records)
    : kind_(kind), records_(std::move(records)), main_(MainRecord(records_)) {}

std::string DatabaseError::Error() const {
  if (kind_ == Kind::kMsSql) return "mssql: " + main_.message;
  return "Error " + std::to_string(main_.native) + " (" + main_.sqlstate + "): " + main_.message;
}

std::shared_ptr<const DatabaseError> AsDatabaseError(const gofmt::error& err) {
  return std::dynamic_pointer_cast<const DatabaseError>(err);
}

long ErrorCode(const gofmt::error& err) {
  std::shared_ptr<const DatabaseError> d = AsDatabaseError(err);
  return d ? d->code() : 0;
}

}  // namespace sql
