// The token checks.
#include <functional>
#include <string>
#include <string_view>

#include "zor/microservices/common/api/rest/middleware.h"
#include "zor/shared/zjwt/client/client.h"
#include "zor/shared/zlog/zlog.h"

namespace rest {
namespace {

constexpr std::string_view kUserRefreshPaths[] = {
    "mgmt/refreshrefreshtoken",   "mgmt/refreshauthtoken",   "/auth/user/",
    "config/refreshrefreshtoken", "config/refreshauthtoken",
};
constexpr std::string_view kServerRefreshPath = "/auth/srv/";

// Logs the check and validates the request's token: its claims, or the
// refusal of a token that does not validate.
gofmt::Result<zjwt::Claims> ValidatedClaims(zjwt::KeyStore kind, Request& r, const std::string& logged_url) {
  zlog::LogFields{zlog::mod::AREST, zlog::op::JWTTOKEN, nullptr}.Debug(logged_url);
  // The same form the frame reads, so that both see the same fields.
  gofmt::Result<zjwt::Claims> v = zjwt::client::ValidateToken(kind, r, ReadForm(r));
  if (!v.ok()) return pyxerr::New(pyxerr::ErrTokenInvalidOrExpired, "Token validataion failed", v.err());
  return v;
}

gofmt::error InvalidType() { return pyxerr::New(pyxerr::ErrTokenInvalidOrExpired, "Invalid token type"); }

// What a check decides about a validated token: none to go on, else the refusal.
using Decide = std::function<gofmt::error(Request& r, const std::string& url, const zjwt::Claims& claims)>;

// A check that validates the request's token and lets decide judge its
// claims; a refusal of either is logged as an error. url, as logged and as
// matched against the rules, leaves the access token argument out; it has no
// part in the match.
Check TokenCheck(zjwt::KeyStore kind, Decide decide) {
  return [kind, decide = std::move(decide)](Request& r) -> gofmt::error {
    const std::string url = RedactedURL(r);
    gofmt::Result<zjwt::Claims> claims = ValidatedClaims(kind, r, url);
    gofmt::error refusal = claims.ok() ? decide(r, url, *claims) : claims.err();
    if (refusal) zlog::LogFields{zlog::mod::AREST, zlog::op::JWTTOKEN, refusal}.Error(url);
    return refusal;
  };
}

}  // namespace

Check ValidateAuthenticationToken(zjwt::KeyStore kind) {
  return TokenCheck(kind, [](Request& r, const std::string& url, const zjwt::Claims& claims) -> gofmt::error {
    const auto type = zjwt::TextClaim(claims, "type");
    if (!type || (*type != "uauth" && *type != "sauth")) return InvalidType();
    if (!zjwt::client::ValidateAuthorization(url, claims)) {
      return pyxerr::New(pyxerr::ErrAccessDenied, "Permission denied");
    }
    const auto sub = zjwt::TextClaim(claims, "sub");
    const auto role = zjwt::TextClaim(claims, "roles");  // a text: the rules accepted it
    if (!sub || !role) {
      return pyxerr::New(pyxerr::ErrTokenInvalidOrExpired, "Invalid token subject");
    }
    gofmt::Result<ContextPtr> ctx = GetContext(r);
    if (!ctx.ok()) return ctx.err();
    r.ctx = Context::WithValue(Context::WithValue(*std::move(ctx), keystr("user"), std::string(*sub)), keystr("role"),
                               std::string(*role));
    return nullptr;
  });
}

Check ValidateRefreshToken(zjwt::KeyStore kind) {
  return TokenCheck(kind, [](Request& r, const std::string&, const zjwt::Claims& claims) -> gofmt::error {
    // The kind of path decides which refresh type fits; the query has no say.
    const auto type = zjwt::TextClaim(claims, "type");
    bool user_path = false;
    for (std::string_view p : kUserRefreshPaths) user_path = user_path || r.path.find(p) != std::string::npos;
    bool server_path = r.path.find(kServerRefreshPath) != std::string::npos;
    if (type && ((user_path && *type == "uref") || (server_path && *type == "sref"))) return nullptr;
    return InvalidType();
  });
}

}  // namespace rest
