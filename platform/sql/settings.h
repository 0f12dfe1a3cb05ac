#pragma once
// The settings of a database connection, as separate fields. The layer builds
// the driver's connection string from them itself, with every value
// brace-quoted, so that no value can add or change a setting.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/sql/errors.h"

namespace sql {

struct TlsSettings {
  bool enabled = false;
  // Trust anchors (PEM). Empty: the host's default trust store.
  std::string ca_file;
  // Client certificate and key (PEM), presented to MySQL/MariaDB only; SQL
  // Server connections present none.
  std::string cert_file;
  std::string key_file;
  // Verify the server's chain and that its certificate names the host dialled.
  // Always TLS 1.2 to 1.3 (with FreeTDS: TLS 1.0 is refused, the lower bound
  // above that is GnuTLS's).
  bool verify_server = true;
};

// The layer's bounds on waiting for a database server. A configuration
// request waits for at most one connection set-up and one statement in a row
// (a borrowed connection that fails its check is replaced once), and must be
// answered inside the HTTPS server's 60 s write time-out with room for its
// other steps, so the two together stay at 50 s.
//
// The whole connection set-up: TCP connect, TLS handshake, login and the
// session settings. A healthy server on the same network needs milliseconds;
// one that needs more than 10 s counts as down.
inline constexpr int kConnectTimeoutSeconds = 10;
// Each network wait of a statement (sending it, waiting for its answer and
// for each later part of it). The slowest statement of the product's own work
// is the schema set-up of a large journal (a column widened in place); 40 s is
// as long as any statement can run and still be answered within the route
// time-out.
inline constexpr int kStatementTimeoutSeconds = 40;

struct ConnSettings {
  Kind kind = Kind::kMySql;
  std::string host;
  int port = 0;          // 0: 3306 (MySQL) or 1433 (SQL Server)
  std::string database;  // empty: none selected (server level)
  std::string user;
  std::string password;  // never logged, never in an error text
  TlsSettings tls;
  // Limits of this connection in seconds: 0, or more than the layer's bound,
  // means the bound (ConnectTimeout, StatementTimeout).
  int connect_timeout_seconds = 0;
  int statement_timeout_seconds = 0;
  // Further driver settings (ODBC key, value), appended brace-quoted. Keys may
  // not hold ';', '=', '{', '}', blanks at either end or control characters,
  // nor be one the layer sets or one that loads code, reads other
  // configuration, runs statements or writes files (DRIVER, DSN, INITSTMT,
  // DumpFile, ...). SQL Server values may not hold '}' (FreeTDS would split
  // the value there).
  std::vector<std::pair<std::string, std::string>> extra;
  // The ODBC driver (name in odbcinst.ini or library path); empty: "MariaDB
  // Unicode" or "FreeTDS", falling back to the library path when the name is
  // not registered.
  std::string driver;

  // For logs: "mysql://user@host:port/db tls=verify" — never the password.
  std::string Describe() const;
};

// The limits that apply to s.
int ConnectTimeout(const ConnSettings& s);
int StatementTimeout(const ConnSettings& s);

// Checks what the layer refuses before any connection: NUL anywhere, a bad or
// reserved extra key, control characters in values that reach the FreeTDS
// configuration file, '}' in SQL Server values.
gofmt::error ValidateSettings(const ConnSettings& s);

// Splits "key=value;key2=value2" (the SQL Server address and extra-parameter
// form) into pairs: pieces split at ";", each at its first "="; keys trimmed
// of blanks and lower-cased, values trimmed; empty pieces skipped; a piece
// without "=" gives an empty value.
std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view text);

// FreeTDS takes a CA file only from its configuration file, which it finds
// through the process environment variable FREETDSCONF. The layer writes its
// own file (mode 0600) in `folder` (created 0700 when missing) or, when folder
// is empty, in a private temporary folder, and sets FREETDSCONF once. Call it
// early in main, before threads start, so that setenv never races a reader of
// the environment; otherwise the first SQL Server connection calls it with an
// empty folder. Later calls do nothing and return the first result.
gofmt::error PrepareFreeTds(const std::string& folder = "");

}  // namespace sql
