#pragma once
// Helpers shared by the files of the management store.
#include <memory>
#include <string>
#include <utility>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/sql/sql.h"
#include "zor/microservices/mgmt/mdb/mdb.h"
#include "zor/shared/zlog/zlog.h"

namespace mdb::detail {

// The text of the store's dialect.
inline const char* Pick(DatastoreType t, const char* mssql, const char* mysql) {
  return t == DatastoreType::kMsSql ? mssql : mysql;
}

inline zlog::LogFields Log(zlog::mname module, zlog::Zlogop op, gofmt::error status = nullptr) {
  return zlog::LogFields{module, op, std::move(status)};
}

// The plain cause of the failures where a statement changed no row.
inline gofmt::error NoRowsAffected() { return gofmt::NewError("No rows affected."); }

// Statements and the pool before Init made them fail as closed handles do.
inline gofmt::Result<sql::Result> Exec(const sqlDb::StmtPtr& st, const sql::Args& args) {
  if (!st) return {sql::Result(), sql::ErrStmtClosed};
  return st->Exec(args);
}
inline gofmt::Result<sql::Rows> Query(const sqlDb::StmtPtr& st, const sql::Args& args) {
  if (!st) return {sql::Rows(), sql::ErrStmtClosed};
  return st->Query(args);
}
template <class... T>
gofmt::error QueryRow(const sqlDb::StmtPtr& st, const sql::Args& args, T&... dst) {
  if (!st) return sql::ErrStmtClosed;
  return st->QueryRow(args).Scan(dst...);
}
inline gofmt::Result<sql::Result> Exec(const std::shared_ptr<sql::Pool>& db, std::string_view query,
                                       const sql::Args& args) {
  if (!db) return {sql::Result(), sql::ErrPoolClosed};
  return db->Exec(query, args);
}
inline gofmt::Result<sql::Rows> Query(const std::shared_ptr<sql::Pool>& db, std::string_view query,
                                      const sql::Args& args) {
  if (!db) return {sql::Rows(), sql::ErrPoolClosed};
  return db->Query(query, args);
}
template <class... T>
gofmt::error QueryRow(const std::shared_ptr<sql::Pool>& db, std::string_view query, const sql::Args& args, T&... dst) {
  if (!db) return sql::ErrPoolClosed;
  return db->QueryRow(query, args).Scan(dst...);
}

// Whether a statement changed (on MySQL/MariaDB: matched) at least one row.
inline bool ChangedRows(const gofmt::Result<sql::Result>& r) {
  if (r.err()) return false;
  auto [n, err] = r.value().RowsAffected();
  return !err && n > 0;
}

}  // namespace mdb::detail
