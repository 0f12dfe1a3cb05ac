// Connection settings of the stores: the dialect, the two forms of the
// configured address read into settings, and the settings lookup.
#include "zor/microservices/common/db/dbconn/connstring.h"

#include <optional>

#include "platform/gofmt/gofmt.h"
#include "platform/paths/paths.h"
#include "platform/strings/strings.h"

namespace dbconn {

namespace {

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
  // Setting values ("encrypt") are lowered as the directory lowers names.
  std::string l = strings::UnicodeLower(v);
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

}  // namespace

// ---- dialect and settings ------------------------------------------------------

Dialect DialectOf(std::string_view address) {
  return address.find(':') == std::string_view::npos ? Dialect::kMsSql : Dialect::kMySql;
}

std::string getDriverName(Dialect t) { return t == Dialect::kMsSql ? "mssql" : "mysql"; }

gofmt::Result<ConnString> BuildConnString(const ConnRequest& req) {
  ConnString cs;
  sql::ConnSettings& s = cs.settings;
  if (req.type != Dialect::kMsSql) {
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

// ---- lookup of the database ---------------------------------------------------------

namespace {

template <class T>
gofmt::error Lookup(const std::function<gofmt::error(T*)>& fn, T* out) {
  return fn ? fn(out) : gofmt::NewError("database settings lookup unavailable");
}

}  // namespace

gofmt::error DBSettingsSource::Creds(zcrypt::DBCreds* out) const { return Lookup(GetDBCreds, out); }
gofmt::error DBSettingsSource::Secure(zcrypt::DBSecureInfo* out) const { return Lookup(GetDBSecureInfo, out); }
gofmt::error DBSettingsSource::ConnParam(std::string* out) const { return Lookup(GetDBConnParam, out); }

namespace {

// The key package's lookups: the node's store of the moment, or the one
// they were bound to.
struct KeyLookup {
  zcrypt::KeyPackage* keys;
  std::optional<zzk::Store> store;
  zzk::Store Reached() const { return store ? *store : zzk::Store::Node(); }
};
struct CredsLookup : KeyLookup {
  gofmt::error operator()(zcrypt::DBCreds* out) const { return zcrypt::GetDBCreds(Reached(), *keys, out); }
};
struct SecureLookup : KeyLookup {
  gofmt::error operator()(zcrypt::DBSecureInfo* out) const { return zcrypt::GetDBSecureInfo(Reached(), out); }
};
struct ConnParamLookup : KeyLookup {
  gofmt::error operator()(std::string* out) const { return zcrypt::GetDBConnParam(Reached(), out); }
};

template <class Lookup, class Fn>
void Bind(Fn* fn, const zzk::Store& store) {
  if (const Lookup* lookup = fn->template target<Lookup>()) {
    Lookup bound = *lookup;
    bound.store = store;
    *fn = bound;
  }
}

}  // namespace

DBSettingsSource DBSettingsOf(zcrypt::KeyPackage& keys) {
  return DBSettingsSource{CredsLookup{{&keys, std::nullopt}}, SecureLookup{{&keys, std::nullopt}},
                          ConnParamLookup{{&keys, std::nullopt}}};
}

DBSettingsSource DBSettingsSource::ReachingStore(const zzk::Store& store) const {
  DBSettingsSource out = *this;
  Bind<CredsLookup>(&out.GetDBCreds, store);
  Bind<SecureLookup>(&out.GetDBSecureInfo, store);
  Bind<ConnParamLookup>(&out.GetDBConnParam, store);
  return out;
}

DBSettingsSource DefaultDBSettings() { return DBSettingsOf(zcrypt::ProcessKeys()); }

}  // namespace dbconn
