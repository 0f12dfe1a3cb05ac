#pragma once
// Where a store's database is and the settings that reach it: the dialect,
// the configured address read into connection settings, and the lookup the
// stores' set-ups call.
//
//   dbconn::DBSettingsSource src = dbconn::DefaultDBSettings();
//   zcrypt::DBCreds creds;
//   if (auto err = src.Creds(&creds)) ...
//   dbconn::ConnRequest req{dbconn::DialectOf(creds.URI), creds.URI, creds.User, creds.Password};
//   auto [conn, err] = dbconn::BuildConnString(req);
#include <functional>
#include <string>
#include <string_view>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/sql/settings.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/shared/zzk/zzk.h"

namespace dbconn {

// The SQL dialect of a store (each store's DatastoreType). The system
// counts it as a number: 1 is Microsoft SQL Server, 0 MySQL/MariaDB; as an
// enum no other value can arise.
enum class Dialect { kMySql = 0, kMsSql = 1 };

// kMsSql for an address without ":", else kMySql.
Dialect DialectOf(std::string_view address);
// "mssql" for kMsSql, "mysql" otherwise.
std::string getDriverName(Dialect t);

// ---- connection settings ----------------------------------------------------
// The configuration holds a Microsoft SQL Server address and the extra
// connection parameters as "key=value" pairs separated by ";" and a MySQL
// address as HOST:PORT. They are read into separate settings here; user and
// password are never parsed, so that any character in them is safe.

// A connection "string" of a store: the settings, and whether they name the
// MySQL TLS profile "custom" ("?tls=custom").
struct ConnString {
  sql::ConnSettings settings;
  bool tls_custom = false;
};

struct ConnRequest {
  Dialect type = Dialect::kMySql;
  std::string address;
  std::string user;
  std::string password;
  // TLS as the secure flag "yes" asks for; the CA file is the one a SQL
  // Server is verified with (MySQL takes its files from the profile).
  bool secure = false;
  std::string ca_file;
  // Empty: the server level (no database named).
  std::string database;
  // Appended to SQL Server settings, never to MySQL ones.
  std::string connparam;
  // The database level of SQL Server: no overall limit, 30 s to connect.
  bool dial_timeout = false;
};

// Fails when the address or the extra parameters cannot be read as settings.
gofmt::Result<ConnString> BuildConnString(const ConnRequest& req);

// ---- where a set-up finds the database -----------------------------------------

// The database settings a store's Init reads, at every Init: each store holds
// one (the key package's lookup unless it is given another) and reads all
// three lookups from it. Creds, Secure and ConnParam call the lookups; a
// function left empty fails its step with "database settings lookup
// unavailable".
struct DBSettingsSource {
  std::function<gofmt::error(zcrypt::DBCreds*)> GetDBCreds;
  std::function<gofmt::error(zcrypt::DBSecureInfo*)> GetDBSecureInfo;
  std::function<gofmt::error(std::string*)> GetDBConnParam;

  gofmt::error Creds(zcrypt::DBCreds* out) const;
  gofmt::error Secure(zcrypt::DBSecureInfo* out) const;
  gofmt::error ConnParam(std::string* out) const;

  // The same lookups, those of a key package reaching store instead of the
  // node's store; any other lookup unchanged.
  DBSettingsSource ReachingStore(const zzk::Store& store) const;
};

// The database settings lookup of keys, which must outlive what it is given
// to: the stored settings of the node's store at each lookup.
DBSettingsSource DBSettingsOf(zcrypt::KeyPackage& keys);
// The database settings lookup of the process's key package (zcrypt).
DBSettingsSource DefaultDBSettings();

}  // namespace dbconn
