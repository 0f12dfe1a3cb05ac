#pragma once
// The configuration back-end's work on the SQL database as a whole: opening
// the auth store, and checking that database values a client sends let a
// connection be opened.
#include <string>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/zzk/zzk.h"

namespace common {

// Runs Init of the auth store. On failure writes "Failed in init auth DB" to
// standard output and returns the error unchanged.
gofmt::error InitADB(adb::sqlDb& auth);

// Runs Init of the auth store, noting the node's settings it opens with.
gofmt::error OpenADB(adb::sqlDb& auth);
// Whether the auth store is open with the node's database settings of now.
bool ADBCurrent(const adb::sqlDb& auth);
// Opens the auth store anew when it is open with database settings the node
// no longer has; a store that is not open stays so.
gofmt::error ReopenADBIfStale(adb::sqlDb& auth);

struct DBInfo {
  std::string driver;  // "mssql" (an address without ":") or "mysql"
  adb::ConnString conn;
};
// The server-level connection of the caller's values (no database named, no
// extra parameters); TLS when secure is exactly "yes": the profile "custom"
// for MySQL, encryption verified against ca_file for SQL Server.
gofmt::Result<DBInfo> getDBInfo(const std::string& address, const std::string& user, const std::string& password,
                                const std::string& secure, const std::string& ca_file);

// Opens a connection with the values and pings the server; none means the
// server answered. An empty password means the stored one, used only when
// address and user are the ones stored in store (decrypted by keys, into which the
// node key pair is loaded for it). Nothing is stored, apart from the
// process-wide TLS profile "custom" (MySQL with TLS).
gofmt::error ValidateDBCred(const zzk::Store& store, zcrypt::KeyPackage& keys, const std::string& address,
                            const std::string& user, const std::string& password, const std::string& secure,
                            const std::string& ca_file, const std::string& cert_file, const std::string& key_file);

}  // namespace common
