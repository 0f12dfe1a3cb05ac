// The directory configuration: one row of authconfig holding the record as
// JSON, the encrypted proxy password in a column of its own, and the time of
// the last change.
#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/adb/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace adb {

namespace {

// Reads, writes and clears the directory configuration in authconfig, choosing the SQL text by
// dialect where MySQL and SQL Server differ. A write turns the record into JSON for one column and
// sends the proxy password as raw bytes to proxycred; a read parses the JSON first and then
// overwrites ProxyCred from that column. The methods take the pool from current() and report
// sql::ErrPoolClosed when there is none. The table has no key, so UpdateLdapConfigDB looks for a
// row before it chooses between UPDATE and INSERT.
const char* getUpdateLdapConfigInAuthConfig(DatastoreType t) {
  return t == DatastoreType::kMsSql ? "UPDATE TOP(1) authconfig SET ldapconfig=?, modifytime=GETDATE()"
                                    : "UPDATE authconfig SET ldapconfig=? limit 1";
}
const char* getInsertLdapConfigInAuthConfig(DatastoreType t) {
  return t == DatastoreType::kMsSql ? "insert into authconfig (ldapconfig, modifytime) values(?, GETDATE())"
                                    : "insert into authconfig (ldapconfig) values(?)";
}
// SQL Server needs modifytime set by hand here, while the MySQL column refreshes itself through ON
// UPDATE CURRENT_TIMESTAMP.
const char* getUpdateProxyCredInAuthConfig(DatastoreType t) {
  return t == DatastoreType::kMsSql ? "UPDATE authconfig SET proxycred=?, modifytime=GETDATE()"
                                    : "UPDATE authconfig SET proxycred=?";
}
// Both forms yield UTC, which GetConfigModTime relies on when it appends "Z". On SQL Server the
// server's own offset is added: at UTC+2, GETDATE() to GETUTCDATE() is -7200 seconds, so a stored
// 14:00 reads as 12:00.
const char* getSelectModifyTimeFromConfig(DatastoreType t) {
  return t == DatastoreType::kMsSql
             ? "select DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), CAST(modifytime as datetime)) "
               "from authconfig"
             : "SELECT CONVERT_TZ(`modifytime`, @@session.time_zone, '+00:00') FROM authconfig";
}

gofmt::error SetFailed(zlog::Zlogop op, const gofmt::error& err) {
  detail::AuthLog(op, err).Errorf("Failed to set LdapConfig database:%v\n", err);
  return pyxerr::New(pyxerr::ErrInternalError, "Failed to set LdapConfig database", err);
}

}  // namespace

gofmt::Result<std::optional<LDAPConfig>> sqlDb::GetLdapConfigDB() {
  auto pool = current().pool;
  auto readFailed = [](const gofmt::error& err) {
    return pyxerr::New(pyxerr::ErrInternalError, "failed to read ldapconfig from database", err);
  };
  if (!pool) return {std::nullopt, readFailed(sql::ErrPoolClosed)};
  auto [rows, err] = pool->Query("select ldapConfig, proxycred from authconfig");
  if (err) return {std::nullopt, readFailed(err)};
  // Next() is false both for an empty table and for a failed read, and only Err() tells them
  // apart. An empty table is no error: the caller gets nullopt with a null error.
  if (!rows.Next()) {
    gofmt::error rerr = rows.Err();
    rows.Close();
    if (rerr) return {std::nullopt, readFailed(rerr)};
    return {std::nullopt, nullptr};
  }
  std::string json;
  // The column is nullable: a row inserted without a credential holds NULL, which becomes an empty
  // ProxyCred below.
  std::optional<sql::Bytes> cred;
  if (auto serr = rows.Scan(json, cred)) return {std::nullopt, readFailed(serr)};
  LDAPConfig config;
  gofmt::error uerr = gojson::Unmarshal(json, &config);
  if (uerr) {
    return {std::nullopt, pyxerr::New(pyxerr::ErrInternalError, "Failed to unmarshal ldapconfig from database", uerr)};
  }
  if (rows.Next()) {
    detail::AuthLog(zlog::op::GET)
        .Errorf("Found multiple LDAP configurtion entries found in DB. It should only be one: %v", uerr);
  }
  // The column, not the JSON, holds the credential exactly.
  config.ProxyCred = cred ? cred->data : "";
  rows.Close();
  return {std::move(config), nullptr};
}

gofmt::error sqlDb::UpdateLdapConfigDB(const LDAPConfig& config) {
  Snapshot s = current();
  if (!s.pool) return SetFailed(zlog::op::MODIFY, sql::ErrPoolClosed);
  // The row set stays open until the row is written.
  auto [rows, err] = s.pool->Query("select ldapConfig from authconfig");
  if (err) return SetFailed(zlog::op::MODIFY, err);
  // Decides between UPDATE and INSERT. Err() has to be checked next, or a failed read would pass
  // for an empty table and add a second row.
  const bool exists = rows.Next();
  if (auto rerr = rows.Err()) return SetFailed(zlog::op::MODIFY, rerr);

  auto [json, jerr] = gojson::Marshal(config);
  if (jerr) return SetFailed(zlog::op::MODIFY, jerr);
  detail::AuthLog(zlog::op::MODIFY).Debugf("output: ldapconfig:%v", json);

  const char* query = exists ? getUpdateLdapConfigInAuthConfig(s.type) : getInsertLdapConfigInAuthConfig(s.type);
  if (auto werr = s.pool->Exec(query, {json}).err()) return SetFailed(zlog::op::MODIFY, werr);
  // An empty credential leaves the stored one as it is.
  if (!config.ProxyCred.empty()) {
    if (auto cerr = s.pool->Exec(getUpdateProxyCredInAuthConfig(s.type), {sql::Bytes{config.ProxyCred}}).err())
      return SetFailed(zlog::op::MODIFY, cerr);
  }
  rows.Close();
  return nullptr;
}

// Inserts JSON and credential in one statement and does not look for an existing row, so it
// expects an empty table; UpdateLdapConfigDB is the call that copes with either state.
gofmt::error sqlDb::AddLdapConfigDB(const LDAPConfig& config) {
  auto pool = current().pool;
  auto [json, jerr] = gojson::Marshal(config);
  if (jerr) return SetFailed(zlog::op::INIT, jerr);
  detail::AuthLog(zlog::op::INIT).Debugf("output: ldapconfig:%v", json);
  if (!pool) return SetFailed(zlog::op::INIT, sql::ErrPoolClosed);
  if (auto err =
          pool->Exec("insert into authconfig (ldapconfig, proxycred) values(?,?)", {json, sql::Bytes{config.ProxyCred}})
              .err())
    return SetFailed(zlog::op::INIT, err);
  return nullptr;
}

// Clears the whole table, credential included. Deleting from an already empty table succeeds.
gofmt::error sqlDb::RemoveLdapConfigDB() {
  auto pool = current().pool;
  gofmt::error err = sql::ErrPoolClosed;
  if (pool) err = pool->Exec("DELETE FROM authconfig").err();
  if (!err) return nullptr;
  return pyxerr::New(pyxerr::ErrInternalError, "Failed to remove LdapConfig database", err);
}

gofmt::Result<gotime::Time> sqlDb::GetConfigModTime() {
  Snapshot s = current();
  if (!s.pool) return {gotime::Time(), sql::ErrPoolClosed};
  std::string text;
  if (auto err = s.pool->QueryRow(getSelectModifyTimeFromConfig(s.type)).Scan(text)) return {gotime::Time(), err};
  std::string stamp = text;
  // Turns the SQL form into RFC 3339: "YYYY-MM-DD hh:mm:ss" becomes "YYYY-MM-DDThh:mm:ssZ". Only
  // the first blank is replaced, and text that already has a "T" passes through with just the "Z"
  // added.
  if (size_t blank = stamp.find(' '); blank != std::string::npos) stamp[blank] = 'T';
  stamp += "Z";
  gotime::Time t;
  gofmt::error perr = gotime::ParseRFC3339(stamp, &t);
  // Drops whatever a failed parse may have left, so an error comes with a zero time.
  if (perr) t = gotime::Time();
  detail::AuthLog(zlog::op::GET).Debugf("ldap config modifyTime gave datestring:%v, time:%v, err:%v\n", text, t, perr);
  return {t, perr};
}

}  // namespace adb
