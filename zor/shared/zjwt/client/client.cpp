#include "zor/shared/zjwt/client/client.h"

#include <optional>

#include "platform/gofmt/gofmt.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace zjwt::client {
namespace {

constexpr size_t kMaxFormBody = 10 << 20;          // form-encoded bodies beyond this are not read
constexpr size_t kMaxMultipartValues = 10000000;   // bytes of multipart field values kept

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "type/sub; a=b; c=\"d\"": the lower-cased type and the parameters (names
// lower-cased). False when a parameter is malformed.
bool ParseMediaType(std::string_view v, std::string* type, TextMap<std::string>* params) {
  size_t semi = v.find(';');
  *type = Lower(Trim(v.substr(0, semi)));
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
    if (v.empty()) break;
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name = Lower(Trim(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      if (i >= v.size()) return false;
      v.remove_prefix(i + 1);
      semi = v.find(';');
    } else {
      semi = v.find(';');
      value = std::string(Trim(v.substr(0, semi)));
    }
    if (name.empty()) return false;
    params->emplace(std::move(name), std::move(value));
  }
  return true;
}

// The first value of name among the non-file fields of a multipart body, or
// nullopt. A malformed body, or one whose fields are too large, gives none.
std::optional<std::string> MultipartValue(std::string_view body, const std::string& boundary,
                                          std::string_view name) {
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + boundary;
  size_t pos = 0;
  if (body.substr(0, delim.size()) != delim) {
    pos = body.find("\n" + delim);
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  std::optional<std::string> found;
  size_t kept = 0;
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return found;  // closing delimiter
    size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos || !Trim(body.substr(pos, eol - pos)).empty()) return std::nullopt;
    pos = eol + 1;
    // Part headers up to an empty line.
    std::string disposition;
    for (;;) {
      eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      if (Lower(Trim(line.substr(0, colon))) == "content-disposition") {
        disposition = std::string(Trim(line.substr(colon + 1)));
      }
    }
    size_t end = body.find("\n" + delim, pos);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view content = body.substr(pos, end - pos);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    pos = end + 1;

    std::string dtype;
    TextMap<std::string> dparams;
    if (!disposition.empty() && ParseMediaType(disposition, &dtype, &dparams) && dtype == "form-data") {
      auto n = dparams.find("name");
      bool is_file = dparams.find("filename") != dparams.end();
      if (n != dparams.end() && !n->second.empty() && !is_file) {
        kept += content.size();
        if (kept > kMaxMultipartValues) return std::nullopt;
        if (!found && n->second == name) found = std::string(content);
      }
    }
  }
}

// The first form value of name, as the form is built: the fields of a
// form-encoded body (POST, PUT, PATCH), then the query, then the fields of a
// multipart body.
std::string FormValue(const https::Request& r, std::string_view body, std::string_view name) {
  std::string type;
  TextMap<std::string> params;
  std::string ct = r.headers.Get("Content-Type");
  bool typed = !ct.empty() && ParseMediaType(ct, &type, &params);
  if (typed && type == "application/x-www-form-urlencoded" &&
      (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") && body.size() <= kMaxFormBody) {
    if (auto v = https::QueryValue(body, name)) return *v;
  }
  if (auto v = https::QueryValue(r.query, name)) return *v;
  if (typed && type == "multipart/form-data") {
    auto b = params.find("boundary");
    if (b != params.end()) {
      if (auto v = MultipartValue(body, b->second, name)) return *v;
    }
  }
  return "";
}

bool IsBearerPrefix(std::string_view v) {
  static constexpr std::string_view kBearer = "BEARER ";
  if (v.size() < kBearer.size()) return false;
  for (size_t i = 0; i < kBearer.size(); ++i) {
    char c = v[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kBearer[i]) return false;
  }
  return true;
}

}  // namespace

std::string TokenFromRequest(const https::Request& r) { return TokenFromRequest(r, r.body); }

std::string TokenFromRequest(const https::Request& r, std::string_view body) {
  std::string auth = r.headers.Get("Authorization");
  if (!auth.empty()) {
    if (IsBearerPrefix(auth)) return auth.substr(7);
    return auth;
  }
  return FormValue(r, body, "access_token");
}

gofmt::Result<Claims> ValidateToken(KeyStore kind, https::Response& /*w*/, const https::Request& r) {
  return ValidateToken(kind, r, r.body);
}

gofmt::Result<Claims> ValidateToken(KeyStore kind, const https::Request& r, std::string_view body) {
  auto refused = [](gofmt::error cause) -> gofmt::Result<Claims> {
    return pyxerr::New(pyxerr::ErrTokenInvalidOrExpired, "User provided token invalid", cause);
  };
  auto inst = Instance(kind);
  if (inst.err()) {
    if (kind == CertificateKeyStore) return refused(inst.err());
    return inst.err();
  }
  std::string token = TokenFromRequest(r, body);
  if (token.empty()) return refused(gofmt::NewError("no token found in the request"));
  // Decoding and verifying cost grows with the size: a token larger than
  // any issued one is refused without either.
  if (token.size() > kMaxTokenBytes) return refused(gofmt::NewError("token too large"));
  ParsedToken parsed;
  if (auto err = ParseToken(token, *inst.value(), &parsed)) return refused(err);
  return std::move(parsed.claims);
}

bool ValidateAuthorization(std::string_view url, const Claims& claims) {
  if (url.empty()) return false;
  if (url.back() == '/') url.remove_suffix(1);
  zlog::LogFields{zlog::mod::AUTHVAL, zlog::op::AUTHVAL, nullptr}.Debugf("The claims is %v, %v", url, claims);

  const RuleTable& rules = routeRules();
  auto rule = rules.find(url);
  if (rule == rules.end()) {
    std::string_view path = url.substr(0, url.find('?'));
    rule = rules.find(path);
    if (rule == rules.end()) {
      size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) return false;
      rule = rules.find(path.substr(0, slash));
      if (rule == rules.end() || rule->second.empty() || rule->second[0] != "t") return false;
    }
  }

  auto role = claims.find("roles");
  if (role == claims.end() || !role->second.is_string()) return false;
  const std::string& have = role->second.get_ref<const std::string&>();
  const auto& accepted = acceptedRoles();
  const auto& list = rule->second;
  for (size_t i = 1; i < list.size(); ++i) {
    auto set = accepted.find(list[i]);
    if (set != accepted.end() && set->second.contains(have)) return true;
  }
  return false;
}

std::string RequestURL(const https::Request& r) {
  if (r.query.empty()) return r.path;
  std::string url;
  url.reserve(r.path.size() + 1 + r.query.size());
  url.append(r.path).append("?").append(r.query);
  return url;
}

}  // namespace zjwt::client
