// Handlers of administrator login and token refresh.
#include <optional>
#include <string>

#include "platform/gojson/gojson.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/api/configrest/slots.h"
#include "zor/config/common/ldapauth.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

namespace {

// Anyone may start a login, and one waits on the directory it names for up
// to the connect time-out: beyond this many at once a login is refused at
// once, so that logins cannot take the handler threads the other routes need.
constexpr int kMaxLoginsInFlight = 32;

struct LoginKind;
using LoginSlot = InFlightSlot<LoginKind, kMaxLoginsInFlight>;

}  // namespace

gofmt::error validateldapcreds(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  const zlog::LogFields lf{zlog::mod::ZORCONFIG, zlog::op::VALIDATE, nullptr};
  common::ValidateLdapRequest req;
  if (gofmt::error err = gojson::Decode(r.body, &req)) {
    lf.Errorf("Error decoding the request: %v", err);
    return err;
  }
  // Every entry of the login from here to the request's end names whose it
  // is and where it came from, so that a failed one can be told apart from
  // another administrator's.
  std::optional<zlog::EntryFields> own;
  zlog::EntryFields& who = r.log_fields != nullptr ? *r.log_fields : own.emplace();
  who.Add("dn", req.LdapAdminDn);
  who.Add("client", r.remote_addr);
  LoginSlot slot;
  if (!slot.taken()) {
    // The directory is not asked: to the client, the authentication service
    // cannot be reached now.
    gofmt::error err = pyxerr::New(pyxerr::ErrContactingAuthService, "Too many logins in progress, try again later");
    lf.Errorf("Ldap validation failed: %v", err);
    return err;
  }
  gofmt::Result<common::UserInfo> login = common::LoginAdmin(stores.auth, req);
  if (login.err()) {
    lf.Errorf("Ldap validation failed: %v", login.err());
    return login.err();
  }
  auto out = gojson::Marshal(common::ValidateLdapResponse{login->uid, login->refToken, login->authToken});
  if (out.err()) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Error while encoding user tokens", out.err());
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::JWTUTOKEN, nullptr}.Errorf("Error in encoding user tokens %s",
                                                                               req.LdapAdminDn);
    return err;
  }
  w.Write(out.value() + "\n");
  w.WriteHeader(200);
  return nullptr;
}

namespace {

// The refresh answer: {"reftoken":...,"authtoken":...} as JSON.
gofmt::error WriteTokens(rest::ResponseWriter& w, const common::RefTokens& tokens, const char* encodeFailure) {
  auto out = gojson::Marshal(tokens);
  if (out.err()) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, encodeFailure, out.err());
    zlog::LogFields{zlog::mod::AREST, zlog::op::JWTUTOKEN, err}.Error();
    return err;
  }
  w.Header().Set("Content-Type", "application/json");
  w.Write(out.value() + "\n");
  return nullptr;
}

gofmt::error DecodeTokens(const rest::Request& r, common::RefTokens* tokens, const char* decodeFailure) {
  if (gofmt::error cause = gojson::Decode(r.body, tokens)) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInvalidInputFormat, decodeFailure, cause);
    zlog::LogFields{zlog::mod::AREST, zlog::op::JWTUTOKEN, err}.Error();
    return err;
  }
  return nullptr;
}

}  // namespace

gofmt::error RefUserAuthToken(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  common::RefTokens tokens;
  if (auto err = DecodeTokens(r, &tokens, "Error while decoding the user's request to refresh auth token")) return err;
  gofmt::Result<std::string> fresh = common::RefUserAuthToken(stores.auth, tokens.RefToken, tokens.AuthToken);
  if (fresh.err()) {
    zlog::LogFields{zlog::mod::AREST, zlog::op::JWTUTOKEN, fresh.err()}.Error("Error while refresh user's auth token");
    return fresh.err();
  }
  return WriteTokens(w, common::RefTokens{"", *fresh}, "Error while encoding user's auth refresh token");
}

gofmt::error RefUserRefToken(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  common::RefTokens tokens;
  if (auto err = DecodeTokens(r, &tokens, "Error while decoding the user's request to refresh refresh token")) {
    return err;
  }
  gofmt::Result<std::string> fresh = common::RefUserRefToken(stores.auth, tokens.RefToken);
  if (fresh.err()) {
    zlog::LogFields{zlog::mod::AREST, zlog::op::JWTUTOKEN, fresh.err()}.Error(
        "Error while refresh user's refresh token");
    return fresh.err();
  }
  return WriteTokens(w, common::RefTokens{*fresh, ""}, "Error while encoding user's refesh refresh token");
}

}  // namespace configrest
