// The ODBC driver of the layer: unixODBC with MariaDB Connector/ODBC for
// MySQL/MariaDB and FreeTDS for SQL Server.
//
// Texts: statements and character data travel as UTF-8 (MariaDB: CHARSET
// utf8mb4; FreeTDS: ClientCharset UTF-8); string arguments for SQL Server are
// bound as UTF-16 (NVARCHAR) so that no character is lost to a code page.
#include <glob.h>
#include <sql.h>
#include <sqlext.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/sql/driver.h"
#include "platform/sql/errors.h"
#include "platform/sql/freetds_conf.h"
#include "platform/strings/strings.h"

namespace sql::driver {
namespace {

using Record = DatabaseError::Record;

// One environment serves the whole process and is not freed. A failed allocation is remembered as
// the null handle, which Open and Registered check for. The ODBC version has to be set before a
// connection is allocated from the environment.
SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV(SQL_NULL_HENV);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// "[ma-3.1.15][10.11.19-MariaDB]Duplicate entry" -> "Duplicate entry".
std::string StripPrefixes(std::string m) {
  // An opening bracket without a closing one ends the loop, and the rest stays as it is.
  while (!m.empty() && m[0] == '[') {
    size_t e = m.find(']');
    if (e == std::string::npos) break;
    m.erase(0, e + 1);
  }
  return m;
}

// The search resumes after the five inserted characters, so a secret that is itself part of
// "xxxxx" cannot make the loop run forever. An empty secret would match everywhere and is skipped.
void Redact(std::string* text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t p = text->find(secret); p != std::string::npos; p = text->find(secret, p + 5))
    text->replace(p, secret.size(), "xxxxx");
}

// Reads the diagnostic records of a handle, at most 64. They belong to the last ODBC call on that
// handle, so this has to run before the handle is used again or freed.
std::vector<Record> Diag(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<Record> out;
  for (SQLSMALLINT i = 1; i <= 64; ++i) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::vector<SQLCHAR> msg(1024);
    SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()), &len);
    if (!SQL_SUCCEEDED(rc)) break;
    // len does not count the terminating zero: a message of 1024 bytes was cut to 1023 in the
    // first buffer and is read again into 1025.
    if (len >= static_cast<SQLSMALLINT>(msg.size())) {
      msg.resize(static_cast<size_t>(len) + 1);
      rc = SQLGetDiagRec(type, h, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()), &len);
      if (!SQL_SUCCEEDED(rc)) break;
    }
    // Bounds the length the driver reported by what the buffer can hold, whatever its sign or
    // size.
    size_t n = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size() - 1);
    out.push_back(Record{std::string(reinterpret_cast<char*>(state), strnlen(reinterpret_cast<char*>(state), 5)),
                         static_cast<long>(native),
                         StripPrefixes(std::string(reinterpret_cast<char*>(msg.data()), n))});
  }
  return out;
}

// Whether the connection is lost or unusable: SQLSTATE class 08, or an error
// of the client library itself (MariaDB Connector/C 2000-2999, such as 2006
// gone away, 2013 lost, 2026 TLS failure; FreeTDS 20000-20999). Dropping a
// connection for a client error that was not fatal only costs a reconnect.
bool IsBroken(Kind kind, const std::vector<Record>& recs) {
  for (const auto& r : recs) {
    if (r.sqlstate.rfind("08", 0) == 0) return true;
    if (kind == Kind::kMySql && r.native >= 2000 && r.native < 3000) return true;
    if (kind == Kind::kMsSql && r.native >= 20000 && r.native < 21000) return true;
  }
  return false;
}

// Turns the diagnostics of a failed call into a DatabaseError that has at least one record, HY000
// when the driver gave none. The flag behind broken is only ever raised here, so one fatal error
// marks the connection for good; a null pointer means there is no connection to mark yet. Records
// are redacted before they leave the function.
gofmt::error OdbcError(Kind kind, SQLSMALLINT type, SQLHANDLE h, const char* what, bool* broken,
                       const std::string& secret = "") {
  std::vector<Record> recs = Diag(type, h);
  if (recs.empty()) recs.push_back(Record{"HY000", 0, std::string(what) + " failed"});
  for (auto& r : recs) Redact(&r.message, secret);
  if (broken && IsBroken(kind, recs)) *broken = true;
  return std::make_shared<DatabaseError>(kind, std::move(recs));
}

// ---- texts -----------------------------------------------------------------

std::u16string Utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6) {
      len = 2;
    } else if ((c >> 4) == 0xE) {
      len = 3;
    } else if ((c >> 3) == 0x1E) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= s.size();
      // The mask keeps the payload bits of the lead byte. For the euro sign, E2 82 AC, len is 3
      // and the mask 0x0F, so v starts as 2, becomes 0x82 and ends as 0x20AC.
      char32_t v = c & (0xFF >> (len + 1));
      for (size_t k = 1; ok && k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 0x2) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      // The smallest code point each length may encode. C0 80 decodes to 0, below 0x80, and is
      // refused as overlong; surrogates and values above 0x10FFFF are refused too.
      const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= min[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF))
        cp = v;
      else
        len = 1;
    }
    i += len;
    // Code points beyond the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600, which
    // gives D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// An ODBC attribute value in braces, "}" doubled, so that it cannot end early.
// (SQL Server values hold no "}" at all: ValidateSettings.)
std::string Braced(std::string_view v) {
  // For example, a}b becomes {a}}b}.
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// True when the statement's first word is INSERT or REPLACE.
bool IsInsert(std::string_view q) {
  size_t i = 0;
  while (i < q.size() && (std::isspace(static_cast<unsigned char>(q[i])) || q[i] == '(')) ++i;
  // Compares without regard to case and wants the word to end there, so "insert into t" matches
  // and "INSERTED" does not. A statement that opens with a comment matches neither word.
  auto word = [&](std::string_view w) {
    if (q.size() - i < w.size() || !strings::EqualFold(q.substr(i, w.size()), w)) return false;
    return q.size() - i == w.size() || !std::isalnum(static_cast<unsigned char>(q[i + w.size()]));
  };
  return word("INSERT") || word("REPLACE");
}

// ---- driver names ----------------------------------------------------------

bool Registered(const std::string& name) {
  // Filled once from the driver manager's list, so a driver registered later is not seen until the
  // process restarts. Without an environment the set stays empty and each lookup fails.
  static std::set<std::string> names;
  static std::once_flag once;
  std::call_once(once, [] {
    if (Env() == SQL_NULL_HENV) return;
    SQLCHAR desc[256], attrs[1024];
    SQLSMALLINT dl = 0, al = 0;
    SQLUSMALLINT dir = SQL_FETCH_FIRST;
    while (SQL_SUCCEEDED(SQLDrivers(Env(), dir, desc, sizeof desc, &dl, attrs, sizeof attrs, &al))) {
      names.insert(reinterpret_cast<char*>(desc));
      dir = SQL_FETCH_NEXT;
    }
  });
  return names.count(name) > 0;
}

// Picks the driver in this order: the one in the settings, the usual registered name, the first
// library file found in the usual folders. When nothing is found the registered name is returned
// all the same, and the connect then reports the failure.
std::string ResolveDriver(const ConnSettings& s) {
  if (!s.driver.empty()) return s.driver;
  const bool my = s.kind == Kind::kMySql;
  const std::string name = my ? "MariaDB Unicode" : "FreeTDS";
  if (Registered(name)) return name;
  const std::string lib = my ? "libmaodbc.so" : "libtdsodbc.so";
  for (const std::string& pattern : {"/usr/lib/*/odbc/" + lib, "/usr/lib/odbc/" + lib, "/usr/lib64/" + lib}) {
    glob_t g{};
    bool found = glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    // Copied out before globfree releases the list.
    std::string path = found ? g.gl_pathv[0] : "";
    globfree(&g);
    if (found) return path;
  }
  return name;
}

// Builds the SQLDriverConnect string. It holds the password in clear text, so the caller has to
// wipe it after use. A non-empty section replaces host, port and protocol version for SQL Server;
// an empty one means a connection without TLS, with those values given directly.
std::string ConnString(const ConnSettings& s, const std::string& drv, const std::string& section) {
  std::string cs = "DRIVER=" + Braced(drv);
  if (s.kind == Kind::kMySql) {
    cs += ";SERVER=" + Braced(s.host) + ";PORT=" + std::to_string(s.port ? s.port : 3306);
    cs += ";UID=" + Braced(s.user) + ";PWD=" + Braced(s.password);
    if (!s.database.empty()) cs += ";DATABASE=" + Braced(s.database);
    // TCP even for "localhost"; matched rows count as affected rows (FOUND_ROWS).
    cs += ";TCPIP=1;CHARSET=utf8mb4;OPTION=2";
    // TCP connect, greeting and TLS handshake; then every read and write.
    const std::string wait = std::to_string(StatementTimeout(s));
    cs += ";CONN_TIMEOUT=" + std::to_string(ConnectTimeout(s)) + ";READ_TIMEOUT=" + wait + ";WRITE_TIMEOUT=" + wait;
    if (s.tls.enabled) {
      cs += ";FORCETLS=1;TLSVERSION=6";  // TLS 1.2 (2) and 1.3 (4)
      if (!s.tls.ca_file.empty()) cs += ";SSLCA=" + Braced(s.tls.ca_file);
      if (!s.tls.cert_file.empty()) cs += ";SSLCERT=" + Braced(s.tls.cert_file);
      if (!s.tls.key_file.empty()) cs += ";SSLKEY=" + Braced(s.tls.key_file);
      cs += std::string(";SSLVERIFY=") + (s.tls.verify_server ? "1" : "0");
    }
  } else {
    // Only SQL Server settings with TLS enabled come with a section, because Open asks for one in
    // that case alone.
    if (section.empty())
      cs += ";SERVER=" + Braced(s.host) + ";PORT=" + std::to_string(s.port ? s.port : 1433) + ";TDS_Version=7.4";
    else
      cs += ";SERVERNAME=" + Braced(section);  // host, port and TLS from the private freetds.conf
    cs += ";UID=" + Braced(s.user) + ";PWD=" + Braced(s.password);
    if (!s.database.empty()) cs += ";DATABASE=" + Braced(s.database);
    cs += ";ClientCharset=UTF-8";
  }
  for (const auto& [k, v] : s.extra) cs += ";" + k + "=" + Braced(v);
  // FreeTDS would take the closing brace of a last braced value as part of it.
  return cs + ";";
}

// ---- arguments -------------------------------------------------------------

class Params {
 public:
  gofmt::error Bind(Kind kind, SQLHSTMT h, const Args& args, bool* broken) {
    // Drops the addresses left by an earlier execution of the same prepared statement, whose
    // buffers may be gone by now.
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    // Both vectors get their full size before the loop and do not grow in it. Short strings keep
    // their bytes inside the string object, so a reallocation would leave bound addresses
    // dangling.
    bufs_.assign(args.size(), std::string());
    ind_.assign(args.size(), 0);
    const bool ms = kind == Kind::kMsSql;
    for (size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      std::string& b = bufs_[i];
      SQLLEN& ind = ind_[i];
      SQLSMALLINT ctype = SQL_C_CHAR, stype = SQL_VARCHAR, digits = 0;
      SQLULEN size = 0;
      auto raw = [&b](const void* p, size_t n) { b.assign(static_cast<const char*>(p), n); };
      switch (v.type()) {
        case Value::Type::kNull:
          // Gives the bound address a real byte behind it; the indicator alone makes the value
          // NULL.
          b.assign(1, '\0');
          ind = SQL_NULL_DATA;
          // A typed NULL: SQL Server converts binary to most column types,
          // but refuses varchar into varbinary.
          ctype = ms ? SQL_C_BINARY : SQL_C_CHAR;
          stype = ms ? SQL_VARBINARY : SQL_VARCHAR;
          size = 1;
          break;
        case Value::Type::kInt64: {
          SQLBIGINT x = v.int64();
          raw(&x, sizeof x);
          ctype = SQL_C_SBIGINT;
          stype = SQL_BIGINT;
          // The column size is in decimal digits: the largest signed value, 9223372036854775807,
          // has 19, and the largest unsigned one, 18446744073709551615, has 20.
          size = 19;
          break;
        }
        case Value::Type::kUint64: {
          SQLUBIGINT x = v.uint64();
          raw(&x, sizeof x);
          ctype = SQL_C_UBIGINT;
          stype = SQL_BIGINT;
          size = 20;
          break;
        }
        case Value::Type::kDouble: {
          double x = v.float64();
          raw(&x, sizeof x);
          ctype = SQL_C_DOUBLE;
          stype = SQL_DOUBLE;
          size = 15;
          break;
        }
        case Value::Type::kBool: {
          unsigned char x = v.boolean() ? 1 : 0;
          raw(&x, 1);
          ctype = SQL_C_BIT;
          stype = SQL_BIT;
          size = 1;
          break;
        }
        case Value::Type::kString:
          // Text for a VARCHAR column goes as VARCHAR when it is ASCII, which
          // every code page holds alike; other text as NVARCHAR, which the
          // server converts as it converted the stored values.
          if (ms && !(v.varchar() && std::all_of(v.string().begin(), v.string().end(),
                                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; }))) {
            // Size counts UTF-16 units and the indicator counts bytes: "a" followed by the euro
            // sign gives size 2 and indicator 4. A character outside the 16-bit range counts as
            // two units towards the limit of 4000.
            std::u16string w = Utf16(v.string());
            raw(w.data(), w.size() * sizeof(char16_t));
            ctype = SQL_C_WCHAR;
            stype = w.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
            size = std::max<SQLULEN>(w.size(), 1);
          } else {
            // Taken by every MySQL/MariaDB string, as UTF-8 bytes, and by ASCII text for a VARCHAR
            // column on SQL Server.
            b = v.string();
            ctype = SQL_C_CHAR;
            stype = b.size() > (ms ? 8000u : 65535u) ? SQL_LONGVARCHAR : SQL_VARCHAR;
            // An empty string is declared with size 1 but has indicator 0, which keeps it apart
            // from NULL.
            size = std::max<SQLULEN>(b.size(), 1);
          }
          ind = static_cast<SQLLEN>(b.size());
          break;
        case Value::Type::kBytes:
          b = v.bytes();
          ctype = SQL_C_BINARY;
          stype = b.size() > (ms ? 8000u : 65535u) ? SQL_LONGVARBINARY : SQL_VARBINARY;
          size = std::max<SQLULEN>(b.size(), 1);
          ind = static_cast<SQLLEN>(b.size());
          break;
        case Value::Type::kTime: {
          const gotime::Time& t = v.time();  // UTC
          SQL_TIMESTAMP_STRUCT ts{};
          ts.year = static_cast<SQLSMALLINT>(t.Year());
          ts.month = static_cast<SQLUSMALLINT>(t.Month());
          ts.day = static_cast<SQLUSMALLINT>(t.Day());
          ts.hour = static_cast<SQLUSMALLINT>(t.Hour());
          ts.minute = static_cast<SQLUSMALLINT>(t.Minute());
          ts.second = static_cast<SQLUSMALLINT>(t.Second());
          // The precision the column types take: microseconds (MariaDB),
          // milliseconds (SQL Server DATETIME).
          const SQLUINTEGER unit = ms ? 1000000 : 1000;
          // Cuts rather than rounds, so that the fraction fits the digits declared below:
          // 123456789 ns becomes 123000000 for SQL Server and 123456000 for MariaDB.
          ts.fraction = static_cast<SQLUINTEGER>(t.Nanosecond()) / unit * unit;
          raw(&ts, sizeof ts);
          ctype = SQL_C_TYPE_TIMESTAMP;
          stype = SQL_TYPE_TIMESTAMP;
          // The length of the timestamp as text: 2024-01-02 03:04:05.678 has 23 characters, and
          // six fractional digits make it 26.
          size = ms ? 23 : 26;
          digits = ms ? 3 : 6;
          break;
        }
      }
      // Parameters are numbered from 1. The address of the indicator is kept as well, which is why
      // each argument has its own slot in ind_.
      SQLRETURN rc = SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, ctype, stype, size, digits,
                                      b.data(), static_cast<SQLLEN>(b.size()), &ind);
      if (!SQL_SUCCEEDED(rc)) return OdbcError(kind, SQL_HANDLE_STMT, h, "binding an argument", broken);
    }
    return nullptr;
  }

 private:
  std::vector<std::string> bufs_;
  std::vector<SQLLEN> ind_;
};

// ---- row sets --------------------------------------------------------------

struct Col {
  SQLSMALLINT type = 0;
  bool is_unsigned = false;
};

// Reads the results of an executed statement. Start comes first, then Next until it returns false,
// then Close. An owned handle is freed by Close, with busy null; a borrowed one belongs to an
// OdbcStmt, whose busy flag Close clears. The handle and the flags live in the statement and the
// connection, so the row set has to be closed before either is destroyed.
class OdbcRows final : public Rows {
 public:
  OdbcRows(Kind kind, SQLHSTMT h, bool owned, bool* busy, bool* broken, std::unique_ptr<Params> params)
      : kind_(kind), h_(h), owned_(owned), busy_(busy), broken_(broken), params_(std::move(params)) {}
  // An error from this Close is lost; a caller that wants it calls Close itself.
  ~OdbcRows() override { Close(); }

  // Moves to the first result that has columns (an INSERT before a SELECT in
  // one batch gives a count first).
  gofmt::error Start() {
    // The bound ends the loop even if the driver never reports the end of the results. When no
    // result has columns, cols_ stays empty and Next reports the end at once.
    for (int i = 0; i < 10000; ++i) {
      SQLSMALLINT n = 0;
      if (!SQL_SUCCEEDED(SQLNumResultCols(h_, &n))) return Fail("reading the result");
      if (n > 0) return Describe(n);
      SQLRETURN rc = SQLMoreResults(h_);
      if (rc == SQL_NO_DATA) return nullptr;
      if (!SQL_SUCCEEDED(rc)) return Fail("reading the result");
    }
    return nullptr;
  }

  const std::vector<std::string>& Columns() const override { return names_; }

  // Returns false both at the end and on failure; *err is written only on failure, so the caller
  // passes it in empty. After a failure done_ keeps further calls away from the handle.
  bool Next(std::vector<Value>* row, gofmt::error* err) override {
    if (closed_ || done_) return false;
    if (cols_.empty()) {
      done_ = true;
      return false;
    }
    SQLRETURN rc = SQLFetch(h_);
    if (rc == SQL_NO_DATA) {
      done_ = true;
      return false;
    }
    if (!SQL_SUCCEEDED(rc)) {
      *err = Fail("fetching a row");
      done_ = true;
      return false;
    }
    row->assign(cols_.size(), Value());
    // Columns are read from left to right, the order that SQLGetData accepts from every driver. If
    // one fails, the row is left partly filled.
    for (size_t i = 0; i < cols_.size(); ++i) {
      if (auto e = Get(i, &(*row)[i])) {
        *err = e;
        done_ = true;
        return false;
      }
    }
    return true;
  }

  gofmt::error Close() override {
    if (closed_) return nullptr;
    // Set before the work, so that the destructor does nothing after an explicit Close.
    closed_ = true;
    gofmt::error err;
    // Further results of the statement: a failure reported after the rows
    // (a later statement of a batch, a procedure's error) is not lost.
    for (int i = 0; i < 10000; ++i) {
      SQLRETURN rc = SQLMoreResults(h_);
      if (rc == SQL_NO_DATA || rc == SQL_INVALID_HANDLE) break;
      if (!SQL_SUCCEEDED(rc) && !err) err = Fail("reading further results");
      // An ordinary error does not stop the draining, but on a lost connection further calls would
      // bring nothing new. Only the first error is kept.
      if (!SQL_SUCCEEDED(rc) && *broken_) break;
    }
    if (owned_) {
      SQLFreeHandle(SQL_HANDLE_STMT, h_);
    } else {
      // Ends the cursor and drops unread rows but keeps the prepared statement, which can be
      // executed again once the busy flag is cleared.
      SQLFreeStmt(h_, SQL_CLOSE);
      *busy_ = false;
    }
    return err;
  }

 private:
  gofmt::error Fail(const char* what) { return OdbcError(kind_, SQL_HANDLE_STMT, h_, what, broken_); }

  gofmt::error Describe(SQLSMALLINT n) {
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLCHAR name[512];
      SQLSMALLINT nl = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(SQLDescribeCol(h_, i, name, sizeof name, &nl, &type, &size, &digits, &nullable)))
        return Fail("describing a column");
      // If the driver does not answer, the column counts as signed.
      SQLLEN uns = SQL_FALSE;
      SQLColAttribute(h_, i, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &uns);
      // nl is the full length of the name even when it was cut, so it is limited to the 511 bytes
      // the buffer can hold.
      names_.emplace_back(reinterpret_cast<char*>(name),
                          std::min<size_t>(std::max<SQLSMALLINT>(nl, 0), sizeof name - 1));
      cols_.push_back(Col{type, uns == SQL_TRUE});
    }
    return nullptr;
  }

  // Character or binary data of any length, in pieces.
  gofmt::error GetLong(SQLUSMALLINT n, SQLSMALLINT ctype, std::string* out, bool* null) {
    out->clear();
    char buf[8192];
    // Character data ends in a zero in every piece, which takes one byte of the buffer; binary
    // data has none.
    const SQLLEN cap = ctype == SQL_C_CHAR ? static_cast<SQLLEN>(sizeof buf) - 1 : static_cast<SQLLEN>(sizeof buf);
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(h_, n, ctype, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) return nullptr;
      if (!SQL_SUCCEEDED(rc)) return Fail("reading a column");
      if (ind == SQL_NULL_DATA) {
        *null = true;
        return nullptr;
      }
      // The indicator gives what was left before this call. A text of 20000 bytes reports 20000,
      // 11809 and 3618, and is appended as 8191, 8191 and 3618 bytes. A larger or unknown
      // remainder means that the buffer came back full and another piece follows.
      if (ind != SQL_NO_TOTAL && ind <= cap) {
        out->append(buf, static_cast<size_t>(ind));
        return nullptr;
      }
      out->append(buf, static_cast<size_t>(cap));
    }
  }

  // For values of a fixed size, read in one call. On failure *null and usually *x keep what the
  // caller put there, so callers initialize both.
  template <class T>
  gofmt::error GetFixed(SQLUSMALLINT n, SQLSMALLINT ctype, T* x, bool* null) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(h_, n, ctype, x, sizeof(T), &ind);
    if (!SQL_SUCCEEDED(rc)) return Fail("reading a column");
    *null = ind == SQL_NULL_DATA;
    return nullptr;
  }

  // Reads one column of the current row as the Value type that fits its SQL type. The driver
  // converts to the widest C type of each group, so a SMALLINT and a BIGINT both arrive as 64
  // bits.
  gofmt::error Get(size_t i, Value* out) {
    const SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
    const Col& c = cols_[i];
    bool null = false;
    gofmt::error err;
    switch (c.type) {
      case SQL_BIT: {
        unsigned char b = 0;
        err = GetFixed(n, SQL_C_BIT, &b, &null);
        *out = Value(b != 0);
        break;
      }
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT:
        // An unsigned BIGINT above 9223372036854775807 does not fit the signed type.
        if (c.is_unsigned) {
          SQLUBIGINT u = 0;
          err = GetFixed(n, SQL_C_UBIGINT, &u, &null);
          *out = Value(static_cast<std::uint64_t>(u));
        } else {
          SQLBIGINT s = 0;
          err = GetFixed(n, SQL_C_SBIGINT, &s, &null);
          *out = Value(static_cast<std::int64_t>(s));
        }
        break;
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE: {
        double d = 0;
        err = GetFixed(n, SQL_C_DOUBLE, &d, &null);
        *out = Value(d);
        break;
      }
      case SQL_TYPE_TIMESTAMP:
      case SQL_TIMESTAMP:
      case SQL_TYPE_DATE:
      case SQL_DATE: {
        // Dates are read as timestamps too. The fraction is in nanoseconds, and the parts are
        // taken as UTC, as Bind writes them.
        SQL_TIMESTAMP_STRUCT ts{};
        err = GetFixed(n, SQL_C_TYPE_TIMESTAMP, &ts, &null);
        *out = Value(gotime::Time::Date(ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
                                        static_cast<int>(ts.fraction), gotime::Location::UTC()));
        break;
      }
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY: {
        std::string s;
        err = GetLong(n, SQL_C_BINARY, &s, &null);
        *out = Value::FromBytes(std::move(s));
        break;
      }
      default: {  // text, decimals, GUIDs, times of day: their text
        std::string s;
        err = GetLong(n, SQL_C_CHAR, &s, &null);
        *out = Value(std::move(s));
        break;
      }
    }
    // Replaces the zero or empty value stored above, so that NULL differs from 0 and from an empty
    // string.
    if (null) *out = Value();
    return err;
  }

  Kind kind_;
  SQLHSTMT h_;
  bool owned_;
  bool* busy_;
  bool* broken_;
  // Not read here; it keeps the bound argument buffers alive as long as the row set, since the
  // driver may still run later statements of the batch.
  std::unique_ptr<Params> params_;
  std::vector<Col> cols_;
  std::vector<std::string> names_;
  bool done_ = false;
  bool closed_ = false;
};

// ---- connections and statements --------------------------------------------

class OdbcConn;

// What an executed statement reports: the last row count of its results, and
// a failure of any of them.
gofmt::error Finish(Kind kind, SQLHSTMT h, bool* broken, ExecResult* res) {
  SQLLEN last = -1;
  gofmt::error err;
  for (int i = 0; i < 10000; ++i) {
    SQLLEN n = -1;
    if (SQL_SUCCEEDED(SQLRowCount(h, &n)) && n >= 0) last = n;
    SQLRETURN rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA || rc == SQL_INVALID_HANDLE) break;
    if (!SQL_SUCCEEDED(rc)) {
      if (!err) err = OdbcError(kind, SQL_HANDLE_STMT, h, "reading further results", broken);
      if (*broken) break;
    }
  }
  res->rows_affected = last < 0 ? 0 : static_cast<std::int64_t>(last);
  res->rows_affected_known = true;
  return err;
}

// A prepared statement that owns its handle. It points back to its connection for error reports
// and the generated id, so it must not outlive it. One handle carries one cursor, hence the busy
// flag: while a row set is open, Exec and Query refuse to run.
class OdbcStmt final : public Stmt {
 public:
  OdbcStmt(OdbcConn* conn, SQLHSTMT h, std::string query, int nparams)
      : conn_(conn), h_(h), query_(std::move(query)), nparams_(nparams) {}
  ~OdbcStmt() override { SQLFreeHandle(SQL_HANDLE_STMT, h_); }

  int NumInput() const override { return nparams_; }
  gofmt::error Exec(const Args& args, ExecResult* res) override;
  gofmt::error Query(const Args& args, std::unique_ptr<Rows>* rows) override;

 private:
  OdbcConn* conn_;
  SQLHSTMT h_;
  std::string query_;
  // -1 when the driver could not tell the number of parameters.
  int nparams_;
  bool busy_ = false;  // a row set of this handle is open
};

// One database session. Its broken flag is shared by pointer with the statements and row sets made
// from it, so an error seen by any of them shows in Healthy. Statements given directly get a
// handle of their own; Prepare leaves its handle to an OdbcStmt.
class OdbcConn final : public Conn {
 public:
  OdbcConn(Kind kind, SQLHDBC dbc, int statement_timeout)
      : kind_(kind), dbc_(dbc), statement_timeout_(statement_timeout) {}
  ~OdbcConn() override {
    // A connection handle can be freed only after the disconnect.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  Kind kind() const { return kind_; }
  bool* broken() { return &broken_; }

  gofmt::error NewHandle(SQLHSTMT* h) {
    // There is no statement handle to ask yet, so the diagnostics come from the connection.
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, h)))
      return OdbcError(kind_, SQL_HANDLE_DBC, dbc_, "allocating a statement", &broken_);
    // FreeTDS bounds each wait for the server by it (and then cancels); the
    // MariaDB driver would turn it into a server-side execution limit, and
    // has its read and write time-outs from the connection string instead.
    if (kind_ == Kind::kMsSql)
      SQLSetStmtAttr(*h, SQL_ATTR_QUERY_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(statement_timeout_)), SQL_IS_UINTEGER);
    return nullptr;
  }

  gofmt::error StmtError(SQLHSTMT h, const char* what) { return OdbcError(kind_, SQL_HANDLE_STMT, h, what, &broken_); }

  // After a successful INSERT or REPLACE on MySQL/MariaDB: the generated id.
  void LastInsertId(const std::string& query, ExecResult* res) {
    // The server keeps the generated id per session, so the query has to run on this same
    // connection, after the insert's own handle was closed or freed. Failures are not reported,
    // because the insert itself succeeded; last_insert_id then stays as it was.
    if (kind_ != Kind::kMySql || !IsInsert(query)) return;
    SQLHSTMT h;
    if (NewHandle(&h)) return;
    if (SQL_SUCCEEDED(SQLExecDirect(
            h, const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>("SELECT LAST_INSERT_ID()")), SQL_NTS)) &&
        SQL_SUCCEEDED(SQLFetch(h))) {
      SQLBIGINT id = 0;
      SQLLEN ind = 0;
      if (SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_SBIGINT, &id, sizeof id, &ind)) && ind != SQL_NULL_DATA)
        res->last_insert_id = static_cast<std::int64_t>(id);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }

  gofmt::error Prepare(const std::string& query, std::unique_ptr<Stmt>* stmt) override {
    SQLHSTMT h;
    if (auto err = NewHandle(&h)) return err;
    SQLRETURN rc = SQLPrepare(h, Text(query), static_cast<SQLINTEGER>(query.size()));
    if (!SQL_SUCCEEDED(rc)) {
      // The error is read before the handle goes, since freeing it drops the diagnostics.
      gofmt::error err = StmtError(h, "preparing a statement");
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      return err;
    }
    SQLSMALLINT n = -1;
    if (!SQL_SUCCEEDED(SQLNumParams(h, &n))) n = -1;
    *stmt = std::make_unique<OdbcStmt>(this, h, query, n);
    return nullptr;
  }

  gofmt::error Exec(const std::string& query, const Args& args, ExecResult* res) override {
    SQLHSTMT h;
    if (auto err = NewHandle(&h)) return err;
    // Can live on the stack: the statement has run and its handle is freed before this goes out of
    // scope.
    Params p;
    gofmt::error err = p.Bind(kind_, h, args, &broken_);
    if (!err) {
      SQLRETURN rc = SQLExecDirect(h, Text(query), static_cast<SQLINTEGER>(query.size()));
      if (rc == SQL_NO_DATA)
        res->rows_affected = 0;  // a searched UPDATE or DELETE that matched nothing
      else if (!SQL_SUCCEEDED(rc))
        err = StmtError(h, "executing a statement");
      else
        err = Finish(kind_, h, &broken_, res);
    }
    // Freed before LastInsertId runs a statement of its own on the connection.
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    if (!err) LastInsertId(query, res);
    return err;
  }

  gofmt::error Query(const std::string& query, const Args& args, std::unique_ptr<Rows>* rows) override {
    SQLHSTMT h;
    if (auto err = NewHandle(&h)) return err;
    // On the heap, unlike in Exec, because the row set takes it over and outlives this call.
    auto p = std::make_unique<Params>();
    gofmt::error err = p->Bind(kind_, h, args, &broken_);
    SQLRETURN rc = SQL_ERROR;
    if (!err) {
      rc = SQLExecDirect(h, Text(query), static_cast<SQLINTEGER>(query.size()));
      // SQL_NO_DATA is not a failure here; Start then looks for a result with columns.
      if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) err = StmtError(h, "executing a query");
    }
    if (err) {
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      return err;
    }
    auto r = std::make_unique<OdbcRows>(kind_, h, true, nullptr, &broken_, std::move(p));
    if (auto e = r->Start()) return e;  // r frees the handle
    *rows = std::move(r);
    return nullptr;
  }

  gofmt::error SetAutocommit(bool on) {
    SQLRETURN rc = SQLSetConnectAttr(
        dbc_, SQL_ATTR_AUTOCOMMIT,
        reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
        SQL_IS_UINTEGER);
    if (!SQL_SUCCEEDED(rc)) return OdbcError(kind_, SQL_HANDLE_DBC, dbc_, "setting autocommit", &broken_);
    return nullptr;
  }

  // ODBC has no call that begins a transaction: with autocommit off, the next statement opens one,
  // and it lasts until End.
  gofmt::error Begin() override { return SetAutocommit(false); }

  // Ends the transaction and returns to autocommit, in that order. A failed commit is returned as
  // the error even when the rollback after it works. If that rollback or the switch back fails,
  // the connection is marked broken.
  gofmt::error End(SQLSMALLINT how) {
    gofmt::error err;
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, how))) {
      err = OdbcError(kind_, SQL_HANDLE_DBC, dbc_, how == SQL_COMMIT ? "commit" : "rollback", &broken_);
      // Turning autocommit on may commit what is pending: roll back first.
      if (how == SQL_COMMIT && !SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK))) broken_ = true;
    }
    if (SetAutocommit(true)) broken_ = true;  // never hand out a connection left in a transaction
    return err;
  }

  gofmt::error Commit() override { return End(SQL_COMMIT); }
  gofmt::error Rollback() override { return End(SQL_ROLLBACK); }

  gofmt::error Ping() override {
    std::unique_ptr<Rows> rows;
    if (auto err = Query("SELECT 1", {}, &rows)) return err;
    std::vector<Value> row;
    gofmt::error err;
    // Reads to the end so that a late error shows; an error from the rows goes before one from
    // Close.
    while (rows->Next(&row, &err)) {
    }
    gofmt::error cerr = rows->Close();
    return err ? err : cerr;
  }

  // Looks only at the flag and does not contact the server; Ping does.
  bool Healthy() const override { return !broken_; }

  // ODBC takes non-const text though it only reads it here. The length is passed separately by the
  // callers.
  static SQLCHAR* Text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.data())); }

 private:
  Kind kind_;
  SQLHDBC dbc_;
  int statement_timeout_;
  bool broken_ = false;
};

gofmt::error OdbcStmt::Exec(const Args& args, ExecResult* res) {
  if (busy_) return NewError("sql: the statement's previous rows are still open on this connection");
  Params p;
  if (auto err = p.Bind(conn_->kind(), h_, args, conn_->broken())) return err;
  gofmt::error err;
  SQLRETURN rc = SQLExecute(h_);
  if (rc == SQL_NO_DATA)
    res->rows_affected = 0;
  else if (!SQL_SUCCEEDED(rc))
    err = conn_->StmtError(h_, "executing a statement");
  else
    err = Finish(conn_->kind(), h_, conn_->broken(), res);
  // Closes the cursor before LastInsertId uses the connection, and drops the bound addresses
  // before p is destroyed. The prepared statement itself stays usable.
  SQLFreeStmt(h_, SQL_CLOSE);
  SQLFreeStmt(h_, SQL_RESET_PARAMS);
  if (!err) conn_->LastInsertId(query_, res);
  return err;
}

gofmt::error OdbcStmt::Query(const Args& args, std::unique_ptr<Rows>* rows) {
  if (busy_) return NewError("sql: the statement's previous rows are still open on this connection");
  auto p = std::make_unique<Params>();
  if (auto err = p->Bind(conn_->kind(), h_, args, conn_->broken())) return err;
  SQLRETURN rc = SQLExecute(h_);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    gofmt::error err = conn_->StmtError(h_, "executing a query");
    SQLFreeStmt(h_, SQL_CLOSE);
    return err;
  }
  // Set before Start, because on failure the row set's destructor clears it again.
  busy_ = true;
  auto r = std::make_unique<OdbcRows>(conn_->kind(), h_, false, &busy_, conn_->broken(), std::move(p));
  if (auto e = r->Start()) return e;  // r closes the cursor
  *rows = std::move(r);
  return nullptr;
}

// Opens connections and holds no state of its own. Open goes from the settings to a section if
// needed, then to the driver name and the connection string, connects, and for MySQL/MariaDB sets
// up the session before handing the connection out.
class OdbcDriver final : public Driver {
 public:
  gofmt::error Open(const ConnSettings& s, std::unique_ptr<Conn>* out) override {
    if (Env() == SQL_NULL_HENV) return NewError("sql: cannot set up the ODBC environment");
    std::string section;
    if (s.kind == Kind::kMsSql && s.tls.enabled)
      if (auto err = internal::FreeTdsSection(s, &section)) return err;
    std::string cs = ConnString(s, ResolveDriver(s), section);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Env(), &dbc))) {
      // The string holds the password, so it is overwritten on this path too. explicit_bzero is
      // not optimized away, as a plain memset before the end of a string's life can be.
      explicit_bzero(cs.data(), cs.size());
      return NewError("sql: cannot allocate an ODBC connection");
    }
    // FreeTDS bounds the whole login by it; MariaDB the TCP connect.
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(ConnectTimeout(s))), SQL_IS_UINTEGER);
    // Stays an error when the string is too long for the SQLSMALLINT length argument, whose
    // largest value is 32767; the connect is then not tried and the failure is reported below.
    SQLRETURN rc = SQL_ERROR;
    if (cs.size() < 32767)
      rc = SQLDriverConnect(dbc, nullptr, OdbcConn::Text(cs), static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr,
                            SQL_DRIVER_NOPROMPT);
    explicit_bzero(cs.data(), cs.size());
    if (!SQL_SUCCEEDED(rc)) {
      // The password is passed along so that a driver message quoting it is redacted. No
      // connection object exists yet, hence the null broken flag.
      gofmt::error err = OdbcError(s.kind, SQL_HANDLE_DBC, dbc, "connect", nullptr, s.password);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return err;
    }
    // From here on the object owns dbc: if the session setup below fails, its destructor
    // disconnects and frees the handle.
    auto conn = std::make_unique<OdbcConn>(s.kind, dbc, StatementTimeout(s));
    if (s.kind == Kind::kMySql) {
      // The session time zone is set to UTC to match Bind and Get, which write and read times as
      // UTC; with another zone, the server would shift TIMESTAMP columns.
      ExecResult r;
      // The modes the statements are written for, whatever the server's:
      // strict (a value longer than its column is refused with the server's
      // error instead of being cut), '...' and "..." both strings, a
      // backslash escaping in them, '' not NULL, || as OR.
      if (auto err = conn->Exec("SET time_zone = '+00:00', "
                                "sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'",
                                {}, &r))
        return err;
    }
    *out = std::move(conn);
    return nullptr;
  }
};

}  // namespace

// Created at the first call and then shared by all callers.
std::shared_ptr<Driver> Odbc() {
  static std::shared_ptr<Driver> d = std::make_shared<OdbcDriver>();
  return d;
}

}  // namespace sql::driver
