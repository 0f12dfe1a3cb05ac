#pragma once
// Administration of the directory: the trusted CA certificates and TLS
// settings of the package's own directory connections, its copy of the
// directory configuration, and applying a new directory configuration
// (server-context attribute "zorhost-info", proxy password, login contexts,
// coordination-store records and the auth-store row).
//
//   arest::SetCAcertTLS(caPath);                     // later connections trust that CA
//   if (auto err = arest::UpdateLdapConfig(store, *conn, cfg)) ...  // store: a zzk::Store
//
// Directory failures travel as pyxerr::DriverError with source "ldap", the
// LDAP result code as native code (200 for a network failure) and the text
// "LDAP result code 32 (No such object): ...".
//
// Thread safety: the CA pool, the TLS settings and the configuration copy sit
// under one reader/writer lock. UpdateLdapConfig itself must not run twice at
// the same time (its caller serialises full configurations).
#include <optional>
#include <string>

#include "platform/gofmt/error.h"
#include "platform/ldap/ldap.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zzk/zzk.h"

namespace arest {

// The source name of directory failures.
inline constexpr const char kLdapErrorSource[] = "ldap";

// A failed directory operation as an error (none for a success).
gofmt::error LdapError(const ldap::Status& st);
// The LDAP result code of a directory failure; nullopt for any other error.
std::optional<int> LdapResultCode(const gofmt::error& err);

// Loads every certificate of the PEM file caPath (a path of the product, put
// under the test root) as the package's CA pool; blocks that are not
// certificates are skipped, a file without one gives an empty pool. A file
// that cannot be read: its read error, and the pool stays as it was.
gofmt::error SetCAcertTLS(const std::string& caPath);

// Applies cfg over the stored directory configuration: tests a new host,
// records a new configuration server, marks the server context, gives the
// proxy user a new password, checks login contexts, then writes "ldaphost",
// "ldapserverctx" (the records and parameters into store), the auth-store row and the package's copy. conn must be
// bound with rights to modify the server-context entries and the proxy user.
// Nothing is rolled back after a failure; a new proxy password is saved in
// the auth store as soon as the directory has taken it.
gofmt::error UpdateLdapConfig(const zzk::Store& store, ldap::Conn& conn, const adb::LDAPConfig& cfg);

}  // namespace arest
