#pragma once
// The request side of the token check: the bearer token of an HTTP request
// validated against a token key store, and the route-to-role rules that say
// which token role may call which path.
//
//   auto v = zjwt::client::ValidateToken(zjwt::CertificateKeyStore, resp, req);
//   if (v.ok() && zjwt::client::ValidateAuthorization(zjwt::client::RequestURL(req), *v)) ...
//
// The rule tables are built once, before serving, and only read afterwards.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/https/https.h"
#include "zor/shared/zjwt/zjwt.h"

namespace zjwt::client {

// Transparent hashing, so that lookups by string_view allocate nothing.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Path (matched exactly) to its rule: element 0 is the flag ("t": the rule
// also covers every path whose part before its last "/" is this path; "f":
// this path only), the others the required roles, any one of which suffices.
using RuleTable = TextMap<std::vector<std::string>>;
const RuleTable& routeRules();

// Required role to the token roles that satisfy it. A required role that is
// not listed is satisfied by no token.
const TextMap<TextSet>& acceptedRoles();

// The token of a request: the first "Authorization" value when not empty
// (after a "Bearer " prefix in any case, when there is one; a value with any
// other scheme is taken whole and then fails), else the first "access_token"
// form value (form-encoded body, query, multipart body, in the order the
// form is built). Empty when there is none.
std::string TokenFromRequest(const https::Request& r);
// The same with the request's form as already read (a frame that has taken
// the body off the request keeps its form).
std::string TokenFromRequest(const https::Request& r, const https::Form& form);

// The largest token looked at: issued tokens (a few claims, a DN and an RSA
// signature) stay far below it. A larger one is refused before it is decoded.
inline constexpr size_t kMaxTokenBytes = 16 * 1024;

// Validates the request's token with the store of the kind (0 the
// certificate store, any other kind the RSA pair store) and returns its
// claims. Failures: ErrTokenInvalidOrExpired "User provided token invalid"
// wrapping the cause; for a kind other than 0 a missing store is reported
// as Instance's ErrInitFailed unchanged. The response is not used.
gofmt::Result<Claims> ValidateToken(KeyStore kind, https::Response& w, const https::Request& r);
// The same with the request's form as already read.
gofmt::Result<Claims> ValidateToken(KeyStore kind, const https::Request& r, const https::Form& form);

// Whether the token role in claims["roles"] (a text) may call url, by the
// rules above. url is the path, followed by "?" and the query when there is
// one (RequestURL).
bool ValidateAuthorization(std::string_view url, const Claims& claims);

// The URL text of a request as the checks see it: Request::path, the same
// decoded path that the router matches, and "?" and the query when the
// request has one.
std::string RequestURL(const https::Request& r);

}  // namespace zjwt::client
