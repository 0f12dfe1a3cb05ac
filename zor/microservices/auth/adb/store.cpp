// The auth store object: dialect, connection settings, the MySQL TLS profile,
// database and table set-up.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cwctype>
#include <locale.h>

#include "platform/gofmt/gofmt.h"
#include "platform/paths/paths.h"
#include "platform/tls/tls.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/adb/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace adb {

namespace {

constexpr const char kCreateDBMsSql[] =
    "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE [%s] END";
constexpr const char kCreateDBMySql[] = "CREATE DATABASE IF NOT EXISTS %s";

constexpr const char kAuthJwtMySql[] =
    "CREATE TABLE IF NOT EXISTS authjwt (jti VARCHAR(36) NOT NULL, refiat BIGINT UNSIGNED, "
    "authiat BIGINT UNSIGNED, refeat BIGINT UNSIGNED, tokentype BIGINT UNSIGNED, PRIMARY KEY (jti))";
constexpr const char kAuthJwtMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authjwt' AND xtype='U') BEGIN CREATE TABLE authjwt ("
    "jti VARCHAR(36) NOT NULL, refiat BIGINT, authiat BIGINT, refeat BIGINT, tokentype BIGINT, "
    "PRIMARY KEY (jti)) END";
constexpr const char kAuthConfigMySql[] =
    "CREATE TABLE IF NOT EXISTS authconfig (ldapConfig VARCHAR(4096) NOT NULL, proxycred VARBINARY(512), "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)";
constexpr const char kAuthConfigMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authconfig' AND xtype='U') BEGIN CREATE TABLE authconfig "
    "(ldapConfig VARCHAR(4096) NOT NULL, proxycred VARBINARY(512), modifytime DATETIME NOT NULL DEFAULT GETDATE()) "
    "END";
constexpr const char kAuthRolesMySql[] =
    "CREATE TABLE IF NOT EXISTS authroles (adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) NOT NULL, "
    "role VARCHAR(32) NOT NULL, objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName))";
constexpr const char kAuthRolesMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authroles' AND xtype='U') BEGIN CREATE TABLE authroles ("
    "adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) NOT NULL, role VARCHAR(32) NOT NULL, "
    "objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName)) END";

std::string getCreateDBQuery(DatastoreType t) {
  if (t == DatastoreMSSQL) return gofmt::Sprintf(kCreateDBMsSql, kDatabaseName, kDatabaseName);
  return gofmt::Sprintf(kCreateDBMySql, kDatabaseName);
}
const char* getAuthJwtTableQuery(DatastoreType t) { return t == DatastoreMSSQL ? kAuthJwtMsSql : kAuthJwtMySql; }
const char* getAuthConfigTableQuery(DatastoreType t) {
  return t == DatastoreMSSQL ? kAuthConfigMsSql : kAuthConfigMySql;
}
const char* getAuthRolesTableQuery(DatastoreType t) {
  return t == DatastoreMSSQL ? kAuthRolesMsSql : kAuthRolesMySql;
}

const zlog::LogFields kCryptLog{zlog::mod::ENCRYPT, zlog::op::CRYPT, nullptr};

// ---- addresses and pairs ---------------------------------------------------

gofmt::error ParsePort(std::string_view text, int* port) {
  int v = 0;
  if (text.empty() || text.size() > 5) return gofmt::Errorf("invalid port %q in the database address", text);
  for (char c : text) {
    if (c < '0' || c > '9') return gofmt::Errorf("invalid port %q in the database address", text);
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return gofmt::Errorf("invalid port %q in the database address", text);
  *port = v;
  return nullptr;
}

// HOST:PORT, or [IPv6]:PORT.
gofmt::error SplitMySqlAddress(const std::string& address, sql::ConnSettings* s) {
  std::string_view port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return gofmt::Errorf("invalid database address %q", address);
    s->host = address.substr(1, close - 1);
    port = std::string_view(address).substr(close + 2);
  } else {
    size_t colon = address.find(':');
    if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos)
      return gofmt::Errorf("invalid database address %q", address);
    s->host = address.substr(0, colon);
    port = std::string_view(address).substr(colon + 1);
  }
  return ParsePort(port, &s->port);
}

bool ParseBool(const std::string& v, bool* out) {
  static const char* const kTrue[] = {"true", "yes", "1", "mandatory", "strict"};
  static const char* const kFalse[] = {"false", "no", "0", "disable", "optional"};
  std::string l = detail::ToLower(v);
  for (const char* t : kTrue) {
    if (l == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (l == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// One "key=value" pair of the SQL Server form into the settings; a later
// pair overrides an earlier one, as in the connection-string form.
gofmt::error ApplyMsSqlPair(const std::string& key, const std::string& value, sql::ConnSettings* s) {
  if (key == "server" || key == "data source" || key == "address" || key == "addr") {
    // "host,port" names the port as well.
    size_t comma = value.find(',');
    s->host = value.substr(0, comma);
    if (comma != std::string::npos) return ParsePort(value.substr(comma + 1), &s->port);
  } else if (key == "port") {
    return ParsePort(value, &s->port);
  } else if (key == "user id" || key == "uid" || key == "user") {
    s->user = value;
  } else if (key == "password" || key == "pwd") {
    s->password = value;
  } else if (key == "database" || key == "initial catalog") {
    s->database = value;
  } else if (key == "encrypt") {
    bool on = false;
    if (!ParseBool(value, &on)) return gofmt::Errorf("invalid encrypt value %q", value);
    s->tls.enabled = on;
  } else if (key == "dial timeout") {
    int seconds = 0;
    if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
      return gofmt::Errorf("invalid dial timeout %q", value);
    seconds = std::stoi(value);
    s->connect_timeout_seconds = seconds;
  } else if (key == "connection timeout") {
    // 0 sets no overall limit, which is what the layer does anyway.
  } else {
    s->extra.emplace_back(key, value);
  }
  return nullptr;
}

// ---- the profile "custom" ------------------------------------------------------

struct ProfileRegistry {
  std::mutex mu;
  sql::TlsSettings custom;
};
ProfileRegistry& Profiles() {
  static ProfileRegistry* r = new ProfileRegistry();
  return *r;
}

gofmt::error ReadPem(const std::string& path, std::string* out) { return pyxerr::ReadNamedFile(path, out); }

// Whether the certificate and key files hold a matching pair.
gofmt::error LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  std::string cert_pem, key_pem;
  if (auto err = ReadPem(cert_file, &cert_pem)) return err;
  if (auto err = ReadPem(key_file, &key_pem)) return err;
  std::vector<tls::X509Ptr> certs = tls::ParseCertificatesPem(cert_pem);
  if (certs.empty()) return gofmt::NewError("tls: failed to find any PEM data in certificate input");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                &BIO_free);
  tls::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    tls::OpenSslErrors();
    return gofmt::NewError("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    tls::OpenSslErrors();
    return gofmt::NewError("tls: private key does not match public key");
  }
  return nullptr;
}

}  // namespace

// ---- dialect and settings ------------------------------------------------------

DatastoreType DialectOf(std::string_view address) {
  return address.find(':') == std::string_view::npos ? DatastoreMSSQL : DatastoreMySQL;
}

std::string getDriverName(DatastoreType t) { return t == DatastoreMSSQL ? "mssql" : "mysql"; }

gofmt::Result<ConnString> BuildConnString(const ConnRequest& req) {
  ConnString cs;
  sql::ConnSettings& s = cs.settings;
  if (req.type != DatastoreMSSQL) {
    s.kind = sql::Kind::kMySql;
    if (auto err = SplitMySqlAddress(req.address, &s)) return {cs, err};
    s.user = req.user;
    s.password = req.password;
    s.database = req.database;
    cs.tls_custom = req.secure;
    return {cs, nullptr};
  }
  s.kind = sql::Kind::kMsSql;
  // The pairs in the order of the connection-string form, a later pair
  // overriding an earlier one: address, user id, password, database, the
  // timeouts and encryption, then the extra parameters. User and password are
  // taken as they are, never split.
  std::vector<std::pair<std::string, std::string>> pairs = sql::ParsePairs(req.address);
  pairs.emplace_back("user id", req.user);
  pairs.emplace_back("password", req.password);
  if (!req.database.empty()) {
    pairs.emplace_back("database", req.database);
    pairs.emplace_back("connection timeout", "0");
  }
  if (req.secure) pairs.emplace_back("encrypt", "true");
  if (req.dial_timeout) pairs.emplace_back("dial timeout", "30");
  // The text is appended as it stands: without a leading ";" its first piece
  // continues the last value.
  std::string_view extra = req.connparam;
  if (!extra.empty() && extra[0] != ';') {
    size_t semi = extra.find(';');
    pairs.back().second += std::string(extra.substr(0, semi));
    extra = semi == std::string_view::npos ? std::string_view() : extra.substr(semi);
  }
  for (auto& kv : sql::ParsePairs(extra)) pairs.push_back(std::move(kv));
  for (const auto& [k, v] : pairs)
    if (auto err = ApplyMsSqlPair(k, v, &s)) return {cs, err};
  // Encrypted, the server verified against the database CA file (the host's
  // trust store when there is none); SQL Server connections present no
  // client certificate.
  if (s.tls.enabled) {
    s.tls.ca_file = paths::FromRequest(req.ca_file);
    s.tls.verify_server = true;
  }
  return {cs, nullptr};
}

gofmt::Result<sql::TlsSettings> RegisterCustomTLS(const std::string& ca_arg, const std::string& cert_arg,
                                                   const std::string& key_arg) {
  const std::string ca_file = paths::FromRequest(ca_arg), cert_file = paths::FromRequest(cert_arg),
                    key_file = paths::FromRequest(key_arg);
  std::string pem;
  if (auto err = ReadPem(ca_file, &pem)) {
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Errorf("Unable to read Database CA cert - err:%v", err);
    return {{}, err};
  }
  tls::CertPool pool;
  if (!pool.AppendCertsFromPem(pem)) {
    kCryptLog.Errorf("Failed to Append certs from pem");
    return {{}, gofmt::NewError("Failed to Append certs from pem")};
  }
  if (auto err = LoadKeyPair(cert_file, key_file)) {
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Errorf(
        "Unable to Load DB client cert and client key - err:%v", err);
    return {{}, err};
  }
  sql::TlsSettings profile;
  profile.enabled = true;
  profile.ca_file = ca_file;  // its certificates alone are trusted
  profile.cert_file = cert_file;
  profile.key_file = key_file;
  profile.verify_server = true;  // the chain and the host dialled
  std::lock_guard<std::mutex> lock(Profiles().mu);
  Profiles().custom = profile;
  return {profile, nullptr};
}

sql::TlsSettings CustomTLS() {
  std::lock_guard<std::mutex> lock(Profiles().mu);
  return Profiles().custom;
}

gofmt::Result<std::shared_ptr<sql::Pool>> OpenConn(const ConnString& cs, const sql::TlsSettings* profile) {
  if (!cs.tls_custom) return sql::Open(cs.settings);
  sql::ConnSettings s = cs.settings;
  s.tls = profile ? *profile : CustomTLS();
  if (!s.tls.enabled) return {nullptr, gofmt::NewError("tls: TLS profile \"custom\" is not registered")};
  return sql::Open(s);
}

// ---- lookup of the database ---------------------------------------------------------

DBSettingsSource DefaultDBSettings() {
  return DBSettingsSource{zcrypt::GetDBCreds, zcrypt::GetDBSecureInfo, zcrypt::GetDBConnParam};
}

// ---- the store ---------------------------------------------------------------------

sqlDb& Instance() {
  static sqlDb* s = new sqlDb();  // lives as long as the process
  return *s;
}

sqlDb::Snapshot sqlDb::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Snapshot{dbType_, db_};
}

DBSettingsSource sqlDb::source() const {
  std::lock_guard<std::mutex> lock(mu_);
  return source_ ? *source_ : DefaultDBSettings();
}

void sqlDb::SetSettingsSource(DBSettingsSource source) {
  std::lock_guard<std::mutex> lock(mu_);
  source_ = std::move(source);
}

DatastoreType sqlDb::dbType() const { return current().type; }
std::shared_ptr<sql::Pool> sqlDb::pool() const { return current().pool; }

gofmt::error sqlDb::Init() {
  auto fail = [](const char* format, const gofmt::error& err) {
    detail::AuthLog(zlog::op::INIT, err).Errorf(format, err);
    return err;
  };
  const DBSettingsSource src = source();

  // Settings and dialect.
  zcrypt::DBCreds creds;
  gofmt::error err = src.GetDBCreds ? src.GetDBCreds(&creds) : gofmt::NewError("no database settings");
  if (err) return fail("Error while getting database config: %s", err);
  zcrypt::DBSecureInfo secure;
  err = src.GetDBSecureInfo ? src.GetDBSecureInfo(&secure) : gofmt::NewError("no database settings");
  if (err) return fail("Error while getting database secure config: %s", err);
  const DatastoreType type = DialectOf(creds.URI);
  const bool tls_on = secure.Secure == "yes";

  // The extra parameters are read once for both levels.
  std::string connparam;
  err = src.GetDBConnParam ? src.GetDBConnParam(&connparam) : gofmt::NewError("no database settings");
  if (err) {
    zlog::LogFields{zlog::mod::MGMT, zlog::op::INIT, err}.Errorf("Error while getting database conn param: %s", err);
    return fail("Error while getting database connection string : %s", err);
  }
  ConnRequest req{type, creds.URI, creds.User, creds.Password, tls_on, secure.CA, "", connparam, false};
  auto [server, serr] = BuildConnString(req);
  if (serr) return fail("Error while getting database connection string : %s", serr);

  sql::TlsSettings profile;
  if (tls_on && type != DatastoreMSSQL) {
    auto [p, perr] = RegisterCustomTLS(secure.CA, secure.Cert, secure.Key);
    if (perr) return perr;
    profile = p;
  }

  // The database, over a server-level handle that lives until Init returns.
  auto [handle, herr] = OpenConn(server, &profile);
  if (herr) return fail("Failed to open a database connection. %v", herr);
  struct Closer {
    std::shared_ptr<sql::Pool> p;
    ~Closer() { p->Close(); }
  } closer{handle};
  if (auto [res, cerr] = handle->Exec(getCreateDBQuery(type)); cerr)
    return fail("Unable to create Database ZORCore, %v", cerr);

  req.database = kDatabaseName;
  req.dial_timeout = true;
  auto [dbconn, derr] = BuildConnString(req);
  if (derr) return fail("Error while getting database connection string : %s", derr);
  auto [pool, perr] = OpenConn(dbconn, &profile);
  {
    std::lock_guard<std::mutex> lock(mu_);
    dbType_ = type;
    db_ = pool;  // none when the open failed
  }
  if (perr) return fail("Error opening database [ZORCore]. %v\n", perr);
  pool->SetConnMaxLifetime(std::chrono::seconds(300));
  pool->SetMaxIdleConns(10);
  pool->SetMaxOpenConns(150);
  if (auto ping = pool->Ping()) {
    pool->Close();
    return fail("Error opening database [ZORCore]. %v\n", ping);
  }

  const std::pair<const char*, const char*> tables[] = {
      {getAuthJwtTableQuery(type), "Error creating Auth JWT Table. %v\n"},
      {getAuthConfigTableQuery(type), "Error creating Auth Config Table. %v\n"},
      {getAuthRolesTableQuery(type), "Error creating Auth Roles Table. %v\n"},
  };
  for (const auto& [query, message] : tables) {
    if (auto [res, terr] = pool->Exec(query); terr) {
      pool->Close();
      return fail(message, terr);
    }
  }
  return nullptr;
}

void sqlDb::Fini() {
  Snapshot s = current();
  if (!s.pool) return;
  if (auto err = s.pool->Close()) {
    detail::AuthLog(zlog::op::DATABASE, err).Errorf("Error while trying to close DB connection");
    return;
  }
  detail::AuthLog(zlog::op::DATABASE).Debugf("Collector DB Connection has gone down");
}

namespace detail {

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (unsigned char c : s) out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return out;
  }
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = gofmt::DecodeRune(s, i);
    if (r < 0) r = 0xFFFD;
    if (utf8 && r >= 0x80) r = static_cast<std::int32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    else if (r >= 'A' && r <= 'Z') r += 32;
    gofmt::AppendRune(out, r);
    i += n;
  }
  return out;
}

}  // namespace detail

}  // namespace adb
