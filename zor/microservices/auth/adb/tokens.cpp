// Token records: one row of authjwt per issued pair of refresh and access
// tokens, keyed by their shared "jti".
#include <ctime>

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/adb/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace adb {

namespace {

// A statement that must change a row: its failure, or no row changed, is
// code + message (the failure wrapped).
gofmt::error ExecOneRow(const std::shared_ptr<sql::Pool>& pool, std::string_view query, const sql::Args& args,
                        const char* code, const std::string& message) {
  // A missing pool gets the caller's code and message like any other failure, so the callers need
  // no check of their own.
  if (!pool) return pyxerr::New(code, message, sql::ErrPoolClosed);
  auto [res, err] = pool->Exec(query, args);
  if (err) return pyxerr::New(code, message, err);
  auto [n, nerr] = res.RowsAffected();
  // The statement itself succeeded here, so the error carries only code and message. This is what
  // makes an update or delete of an unknown jti a failure.
  if (nerr || n == 0) return pyxerr::New(code, message);
  return nullptr;
}

}  // namespace

// The jti is the primary key, so inserting one that is already stored fails with
// ErrDBUpdateFailed.
gofmt::error sqlDb::InsertJWT(const std::string& jti, std::int64_t refiat, std::int64_t authiat, std::int64_t refeat,
                              std::int64_t tokentype) {
  return ExecOneRow(current().pool,
                    "INSERT INTO authjwt (jti, refiat, authiat, refeat, tokentype) VALUES(?, ?, ?, ?, ?)",
                    {detail::Varchar(jti), refiat, authiat, refeat, tokentype}, pyxerr::ErrDBUpdateFailed,
                    gofmt::Sprintf("Token insertion into db failed %v", jti));
}

// Moves refiat and refeat together in one statement and leaves authiat alone. The arguments follow
// the order of the placeholders, so jti comes last.
gofmt::error sqlDb::UpdateJWTriat(const std::string& jti, std::int64_t refiat, std::int64_t refeat) {
  return ExecOneRow(current().pool, "UPDATE authjwt SET refiat=?, refeat=? WHERE jti=?",
                    {refiat, refeat, detail::Varchar(jti)}, pyxerr::ErrDBUpdateFailed,
                    gofmt::Sprintf("Updating riat into db failed for token jti %v", jti));
}

// The counterpart of UpdateJWTriat: it touches authiat only.
gofmt::error sqlDb::UpdateJWTaiat(const std::string& jti, std::int64_t authiat) {
  return ExecOneRow(current().pool, "UPDATE authjwt SET authiat=? WHERE jti=?", {authiat, detail::Varchar(jti)},
                    pyxerr::ErrDBUpdateFailed, gofmt::Sprintf("Updating aiat into db failed for token jti %v", jti));
}

// Fills an Iat with refiat and authiat. An unknown jti is an error here, wrapped as
// ErrDBAccessFailed, whereas HasRemovedJWT treats it as an answer.
gofmt::Result<sqlDb::Iat> sqlDb::GetiatWithJti(const std::string& jti) {
  Iat out;
  auto pool = current().pool;
  gofmt::error err = sql::ErrPoolClosed;
  if (pool) {
    std::string id;
    // Placeholders for columns the caller does not get: SELECT * returns five values and the scan
    // needs a target for each, in table order.
    std::int64_t refeat = 0, tokentype = 0;
    err = pool->QueryRow("SELECT * from authjwt where jti=?", {detail::Varchar(jti)})
              .Scan(id, out.refiat, out.authiat, refeat, tokentype);
  }
  if (err) {
    return {out, pyxerr::New(pyxerr::ErrDBAccessFailed,
                             gofmt::Sprintf("Error while getting token info from db for jti %v", jti), err)};
  }
  return out;
}

// Deleting a jti that is not stored returns an error, so a second delete of the same token fails.
gofmt::error sqlDb::DeleteJWT(const std::string& jti) {
  return ExecOneRow(current().pool, "DELETE from authjwt WHERE jti=?", {detail::Varchar(jti)},
                    pyxerr::ErrDBAccessFailed,
                    gofmt::Sprintf("Error while deleting token info from db for jti %v", jti));
}

// True only when the query ran and found no row. A closed pool or any other database failure is
// logged as a warning and answered with false, so false does not prove that the row exists.
bool sqlDb::HasRemovedJWT(const std::string& jti) {
  auto pool = current().pool;
  gofmt::error err = sql::ErrPoolClosed;
  if (pool) {
    std::string id;
    err = pool->QueryRow("SELECT jti from authjwt where jti=?", {detail::Varchar(jti)}).Scan(id);
  }
  if (!err) return false;
  if (err == sql::ErrNoRows) return true;
  detail::AuthLog(zlog::op::LDAPCONNECTION, err).Warnf("Error while getting token info from db for jti %v", jti);
  return false;
}

// Deletes the records whose refeat has passed, reading the whole table and removing rows one by
// one through DeleteJWT.
gofmt::error sqlDb::CleanupTokens() {
  // Taken once, so every row is judged against the same moment, in seconds since the epoch.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto pool = current().pool;
  if (!pool) {
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error while getting tokens from db to cleanup", sql::ErrPoolClosed);
  }
  auto [rows, err] = pool->Query("SELECT * from authjwt");
  if (err) return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error while getting tokens from db to cleanup", err);
  // The deletes run on other connections while these rows are open.
  while (rows.Next()) {
    std::string jti;
    std::int64_t refiat = 0, authiat = 0, refeat = 0, tokentype = 0;
    // An unreadable row is skipped and the pass goes on, unlike in ListRoles, where it ends the
    // scan.
    if (rows.Scan(jti, refiat, authiat, refeat, tokentype)) continue;
    // Strictly less: with now at 1000, a refeat of 999 is deleted and 1000 is kept until a later
    // run. The result of the delete is not checked, so one failure does not stop the rest and the
    // row is met again next time.
    if (refeat < now) DeleteJWT(jti);
  }
  // Next() also returns false when reading breaks off midway. Deletes made up to that point stand,
  // and the caller gets the error.
  gofmt::error rerr = rows.Err();
  rows.Close();
  if (rerr) return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error while cleanup the left over tokens", rerr);
  return nullptr;
}

}  // namespace adb
