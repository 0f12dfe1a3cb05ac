/*
 * Checks the settings of a database connection, bounds its time limits, describes it for logs and
 * splits parameter text into pairs. Open runs ValidateSettings first and makes a pool only when it
 * passes. The time limits are not validated: ConnectTimeout and StatementTimeout bring them within
 * bounds each time they are asked. ParsePairs judges nothing, so its pairs still need
 * ValidateSettings once they are placed in the extra settings.
 */
#include "platform/sql/settings.h"

#include <algorithm>

#include "platform/strings/strings.h"

namespace sql {
namespace {

bool HasControl(const std::string& s) {
  // The cast matters where char is signed: the bytes of UTF-8 text from 0x80 up would be negative
  // there and count as below 0x20.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Keys that the layer sets itself, or that would load code, read other
// configuration, run statements or write files (driver manager and drivers).
bool Reserved(const std::string& key) {
  static const char* const kReserved[] = {
      "driver",         "dsn",        "filedsn",    "savefile",      "dmenvattr",   "dmconnattr", "dmstmtattr",
      "server",         "servername", "address",    "port",          "uid",         "user",       "pwd",
      "password",       "database",   "db",         "socket",        "tcpip",       "charset",    "option",
      "options",        "initstmt",   "plugin_dir", "use_mycnf",     "sslca",       "sslcapath",  "sslcert",
      "sslkey",         "sslverify",  "sslcipher",  "tlsversion",    "forcetls",    "tlspeerfp",  "tlspeerfplist",
      "tlskeypwd",      "trace",      "tracefile",  "clientcharset", "tds_version", "encryption", "dumpfile",
      "dumpfileappend", "debugflags"};
  // The list is compared in lower case, so "DumpFile" is found as "dumpfile", and a new entry must
  // be written in lower case to match at all.
  const std::string k = strings::AsciiLower(key);
  return std::find(std::begin(kReserved), std::end(kReserved), k) != std::end(kReserved);
}

}  // namespace

std::string ConnSettings::Describe() const {
  std::string out = kind == Kind::kMsSql ? "sqlserver://" : "mysql://";
  out += user + "@" + host;
  // Port 0 stands for the default of the server kind and is left out of the text.
  if (port) out += ":" + std::to_string(port);
  out += "/" + database;
  if (!tls.enabled)
    out += " tls=off";
  else
    out += tls.verify_server ? " tls=verify" : " tls=noverify";
  return out;
}

namespace {
// Zero, negative and too large values all give the bound: with a bound of 10, 5 stays 5, while 0,
// -1 and 30 become 10.
int Bounded(int seconds, int bound) { return seconds > 0 && seconds < bound ? seconds : bound; }
}  // namespace

int ConnectTimeout(const ConnSettings& s) { return Bounded(s.connect_timeout_seconds, kConnectTimeoutSeconds); }

int StatementTimeout(const ConnSettings& s) { return Bounded(s.statement_timeout_seconds, kStatementTimeoutSeconds); }

gofmt::error ValidateSettings(const ConnSettings& s) {
  for (const std::string* v :
       {&s.host, &s.database, &s.user, &s.password, &s.tls.ca_file, &s.tls.cert_file, &s.tls.key_file, &s.driver})
    if (strings::HasNul(*v)) return NewError("sql: a connection setting holds a NUL character");
  for (const auto& [k, v] : s.extra) {
    if (strings::HasNul(k) || strings::HasNul(v)) return NewError("sql: a connection setting holds a NUL character");
    if (k.empty() || HasControl(k) || k.find_first_of(";={}") != std::string::npos || k.front() == ' ' ||
        k.back() == ' ')
      return NewError("sql: invalid connection parameter name");
    // Reserved compares whole names, so this comes after the check that refuses spaces at the ends
    // and control characters; a padded name would not match the list.
    if (Reserved(k)) return NewError("sql: connection parameter " + k + " is not allowed");
  }
  if (s.kind == Kind::kMsSql) {
    // FreeTDS ends a braced value at the first "};" and does not undo "}}".
    for (const std::string* v : {&s.host, &s.database, &s.user, &s.password, &s.driver})
      if (v->find('}') != std::string::npos) return NewError("sql: a SQL Server connection setting cannot hold \"}\"");
    // Only the values need a look here, as "}" in a key was refused above for both kinds of
    // server.
    for (const auto& kv : s.extra)
      if (kv.second.find('}') != std::string::npos)
        return NewError("sql: a SQL Server connection setting cannot hold \"}\"");
  }
  // These may end up in a line of the FreeTDS configuration file.
  for (const std::string* v : {&s.host, &s.database, &s.tls.ca_file, &s.tls.cert_file, &s.tls.key_file})
    if (HasControl(*v)) return NewError("sql: a connection setting holds a control character");
  if (s.host.empty()) return NewError("sql: no database host given");
  if (s.port < 0 || s.port > 65535) return NewError("sql: invalid database port");
  if (s.tls.ca_file != strings::Trim(s.tls.ca_file, strings::kBlanks)) {
    return NewError("sql: the CA file name has blanks at its ends");
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // For "A = 1;;b" the pieces are "A = 1", an empty one that is skipped, and "b", giving ("a",
  // "1") and ("b", ""). The last piece ends at text.size(), so pos then goes one past it and the
  // loop stops. Repeated keys are kept, in the order of the text.
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    if (strings::Trim(piece, strings::kBlanks).empty()) continue;
    size_t eq = piece.find('=');
    std::string key = strings::AsciiLower(strings::Trim(piece.substr(0, eq), strings::kBlanks));
    // Later "=" signs stay in the value: "k=a=b" gives "a=b". A piece such as "=x" gives an empty
    // key, which ValidateSettings refuses.
    std::string value(eq == std::string_view::npos ? "" : strings::Trim(piece.substr(eq + 1), strings::kBlanks));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace sql
