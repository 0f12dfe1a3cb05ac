#pragma once
// The MySQL TLS profile "custom": one process-wide registration, as a driver
// keeps named TLS configurations. Each store's set-up and the database
// connection check register it anew just before they open connections with
// it.
//
//   auto [profile, err] = dbconn::RegisterCustomTLS(secure.CA, secure.Cert, secure.Key);
//   auto [pool, err] = dbconn::OpenConn(conn, &profile);
#include <memory>
#include <string>

#include "platform/gofmt/result.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/db/dbconn/connstring.h"

namespace dbconn {

// Builds the profile from the CA file (every certificate in it trusted) and
// the client certificate and key, checks that the pair loads, and registers it
// as "custom", replacing the earlier one. Returns the registered profile: a
// caller's opens use exactly what it registered, whatever others register
// later. Failures are logged (module ENCRYPT, operation CRYPT): an unreadable
// CA file (its read error), "Failed to Append certs from pem", a pair that
// does not load (its error).
gofmt::Result<sql::TlsSettings> RegisterCustomTLS(const std::string& ca_file, const std::string& cert_file,
                                                  const std::string& key_file);
// The profile registered last (TLS off when none was).
sql::TlsSettings CustomTLS();

// A pool for the connection string; a string naming "custom" uses profile
// when given, else the current registration.
gofmt::Result<std::shared_ptr<sql::Pool>> OpenConn(const ConnString& cs, const sql::TlsSettings* profile = nullptr);

}  // namespace dbconn
