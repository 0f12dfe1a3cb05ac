#pragma once
// What the table groups of the catalog store share: the dialect and the pool
// on "ZORCore", which the store's Init sets, with the transactions and the
// inserts that return a new row's id. Each group is a base of SqlDB built on
// the one Core they share (a virtual base), so that the store offers the
// groups' operations as its own:
//
//   class AgentsListJournal : public virtual Core {
//    public:
//     gofmt::error initAgentsListJournal();   // pool(), dbType()
//     ...
//   };
//   class SqlDB : public AgentsListJournal, public CloudAccountJournal, ... {};
//
// A group's statements are prepared by its set-up on the pool in place then
// and are let go by its close and at its end; each closes with its last
// holder.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/gofmt/result.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/db/dbconn/connstring.h"

namespace pyxsql {

// The SQL dialect of the store, the one every store shares (dbconn).
using DatastoreType = dbconn::Dialect;

class SqlDB;

class Core {
 public:
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A transaction on the pool ("ErrDBAccessFailed" when none can start).
  gofmt::Result<sql::Tx> Begin();

  // ---- inserts that return the new row's id ----
  // The prepared statement carries the SQL Server identity query already.
  gofmt::Result<std::int64_t> InsertWrapperStmt(sql::Stmt& stmt, const sql::Args& args);
  gofmt::Result<std::int64_t> InsertWrapperQuery(std::string_view query, const sql::Args& args);
  gofmt::Result<std::int64_t> InsertWrapperTx(sql::Tx& tx, std::string_view query, const sql::Args& args);

  // The dialect, set by Init.
  DatastoreType dbType() const { return dbType_; }
  // The pool on "ZORCore"; null until Init opens one. Fini closes it and
  // keeps it.
  const std::shared_ptr<sql::Pool>& db() const { return db_; }
  // The pool the operations run on: db(), or while there is none a closed
  // stand-in, so that an operation before any pool fails as after Fini.
  sql::Pool& pool() const;

 protected:
  ~Core() = default;

 private:
  friend class SqlDB;  // its Init and Fini set and close them

  DatastoreType dbType_ = DatastoreType::kMySql;
  std::shared_ptr<sql::Pool> db_;
};

}  // namespace pyxsql
