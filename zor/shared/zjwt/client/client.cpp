/*
 * Takes a token from a request, has it checked against a key store, and decides from the resulting
 * claims whether a role may call a URL. Both ValidateToken overloads end in ValidateTokenText and
 * differ only in who builds the form. ValidateAuthorization is a separate second step that
 * believes the claims it is given, so pass it only claims that ValidateToken returned without an
 * error.
 */
#include "zor/shared/zjwt/client/client.h"

#include <optional>

#include "platform/gofmt/gofmt.h"
#include "platform/strings/strings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace zjwt::client {
namespace {

bool IsBearerPrefix(std::string_view v) {
  static constexpr std::string_view kBearer = "BEARER ";
  return v.size() >= kBearer.size() && strings::EqualFold(v.substr(0, kBearer.size()), kBearer);
}

// The "Authorization" value's token, or nullopt when the header is empty
// (the form is then looked at).
std::optional<std::string> HeaderToken(const https::Request& r) {
  std::string auth = r.headers.Get("Authorization");
  if (auth.empty()) return std::nullopt;
  // 7 is the length of "BEARER ". A header of just "Bearer " yields an empty string, not nullopt,
  // so the form is not consulted and the token is refused later.
  if (IsBearerPrefix(auth)) return auth.substr(7);
  return auth;
}

// The form of a request that no frame has read.
https::Form FormOf(const https::Request& r) {
  return https::ParseForm(r, https::TakesFormBody(r) ? r.body : std::string());
}

// The store is looked up before the token, so a missing store is reported even when the request
// carries no token.
gofmt::Result<Claims> ValidateTokenText(KeyStore kind, const std::string& token) {
  auto refused = [](gofmt::error cause) -> gofmt::Result<Claims> {
    return pyxerr::New(pyxerr::ErrTokenInvalidOrExpired, "User provided token invalid", cause);
  };
  auto inst = Instance(kind);
  if (inst.err()) {
    if (kind == CertificateKeyStore) return refused(inst.err());
    return inst.err();
  }
  if (token.empty()) return refused(gofmt::NewError("no token found in the request"));
  // Decoding and verifying cost grows with the size: a token larger than
  // any issued one is refused without either.
  if (token.size() > kMaxTokenBytes) return refused(gofmt::NewError("token too large"));
  ParsedToken parsed;
  if (auto err = ParseToken(token, *inst.value(), &parsed)) return refused(err);
  return std::move(parsed.claims);
}

}  // namespace

std::string TokenFromRequest(const https::Request& r) {
  if (auto t = HeaderToken(r)) return *t;
  return FormOf(r).Value("access_token");
}

std::string TokenFromRequest(const https::Request& r, const https::Form& form) {
  if (auto t = HeaderToken(r)) return *t;
  return form.Value("access_token");
}

gofmt::Result<Claims> ValidateToken(KeyStore kind, https::Response& /*w*/, const https::Request& r) {
  return ValidateTokenText(kind, TokenFromRequest(r));
}

gofmt::Result<Claims> ValidateToken(KeyStore kind, const https::Request& r, const https::Form& form) {
  return ValidateTokenText(kind, TokenFromRequest(r, form));
}

bool ValidateAuthorization(std::string_view url, const Claims& claims) {
  if (url.empty()) return false;
  // "/" alone becomes empty here, matches no row and has no slash left, so it ends as false.
  if (url.back() == '/') url.remove_suffix(1);
  zlog::LogFields{zlog::mod::AUTHVAL, zlog::op::AUTHVAL, nullptr}.Debugf("The claims is %v, %v", url, claims);

  const RuleTable& rules = routeRules();
  auto rule = rules.find(url);
  if (rule == rules.end()) {
    // The slash before a query stays: "/a/?x=1" becomes "/a/", which can then match only through a
    // "t" rule on "/a".
    std::string_view path = url.substr(0, url.find('?'));
    rule = rules.find(path);
    if (rule == rules.end()) {
      size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) return false;
      // Goes up one level only: "/a/b/c" tries "/a/b" and never "/a".
      rule = rules.find(path.substr(0, slash));
      if (rule == rules.end() || rule->second.empty() || rule->second[0] != "t") return false;
    }
  }

  auto role = claims.find("roles");
  if (role == claims.end() || !role->second.is_string()) return false;
  const std::string& have = role->second.get_ref<const std::string&>();
  const auto& accepted = acceptedRoles();
  const auto& list = rule->second;
  // Starts at 1 because element 0 is the flag; a rule without roles therefore admits nobody.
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
