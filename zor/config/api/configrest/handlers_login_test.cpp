// Administrator login, token refresh and the attribute search through the
// service's own route chains, against a private slapd. The service of this
// test binary has no coordination store configured, so the request's
// directory host and CA are used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/configrest.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/microservices/common/api/rest/middleware.h"
#include "zor/shared/zjwt/zjwt.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using S = testsupport::SlapdServer;

// Logs in as an administrator through world_.Call, then uses the returned tokens on the search and
// refresh routes, and separately runs a table of refused requests. Both tests share one slapd, a
// function-local static that is built on first use and kept until the process ends. Request bodies
// carry its host and port with the CA copy made by LdapCa. The order inside the first test
// matters, because the tokens from the login feed the later calls, while Failures mints a refresh
// token of its own and needs no login.
S& Slapd() {
  static S s;
  return s;
}

// The directory's CA, inside the service's root.
std::string LdapCa() {
  // The request carries this path as zorcacert. The copy is written again on each call, so a body
  // can be built at any point in a test.
  const std::string p = paths::P("/ldapca.pem");
  testsupport::WriteFile(p, testsupport::ReadFile(Slapd().pki().ca_cert));
  return p;
}

using configrest::testing::ErrorField;

// A parse failure is only recorded here, since a fatal ASSERT cannot be used in a function that
// returns a value. The caller goes on with whatever v holds.
gojson::Value Json(const std::string& text) {
  gojson::Value v;
  EXPECT_EQ(nullptr, gojson::Parse(text, &v)) << text;
  return v;
}

// The routes' own handlers, against the private slapd.
class LoginRoutes : public configrest::testing::HandlerTest {};

// Building a body already starts slapd and writes the CA file, so the table in Failures does both
// while it is being initialised.
std::string LoginBody(const std::string& dn, const std::string& pass) {
  gojson::Value v = {
      {"ldap_admin_dn", dn}, {"ldap_host", Slapd().hostport()}, {"ldap_pass", pass}, {"zorcacert", LdapCa()}};
  return gojson::Dump(v);
}

TEST_F(LoginRoutes, LoginRefreshAndUseTheAccessToken) {
  auto login = world_.Call("validateldapcreds", LoginBody(S::kAdminDn, S::kAdminPassword));
  ASSERT_EQ(200, login.status) << login.body;
  // The login answer carries no Content-Type, unlike the two refresh answers checked further down.
  EXPECT_FALSE(login.headers.Has("Content-Type"));
  ASSERT_EQ('\n', login.body.back());
  gojson::Value v = Json(login.body);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Comparing vectors pins the order of the keys as well as their names. Sorted keys would start
  // with authtoken, so iteration has to keep the order of the answer's text.
  EXPECT_EQ((std::vector<std::string>{"uid", "reftoken", "authtoken"}), keys);
  EXPECT_EQ(S::kAdminUidNumber, v["uid"]);
  const std::string ref = v["reftoken"], auth = v["authtoken"];

  // The access token opens a token-checked route.
  gojson::Value search = {{"ldap_host", Slapd().hostport()}, {"context", S::kKjpServerDn}, {"zorcacert", LdapCa()}};
  auto found = world_.Call("ldapattribute", gojson::Dump(search), auth);
  EXPECT_EQ(200, found.status) << found.body;
  EXPECT_EQ(S::kKjpValue, found.body);
  // The same request object is reused with only the context changed, so a different answer comes
  // from the entry searched and not from the connection details.
  search["context"] = S::kServerContextDn;
  EXPECT_EQ(R"({"ConfigServers":[]})", world_.Call("ldapattribute", gojson::Dump(search), auth).body);
  // Without the token argument the same request is refused with 401.
  EXPECT_EQ(401, world_.Call("ldapattribute", gojson::Dump(search)).status);
  search["context"] = S::kMissingDn;
  auto missing = world_.Call("ldapattribute", gojson::Dump(search), auth);
  EXPECT_EQ(500, missing.status);
  EXPECT_EQ("ErrInternalError", ErrorField(missing, "code"));
  // The valid token gets this request past the token check, so the 500 comes from decoding the
  // body.
  auto undecodable = world_.Call("ldapattribute", "{", auth);
  EXPECT_EQ(500, undecodable.status);
  EXPECT_THAT(ErrorField(undecodable, "detail"), StartsWith("Error while decoding the request"));

  // Refresh both tokens; the route itself checks the header's refresh token.
  gojson::Value pair = {{"reftoken", ref}, {"authtoken", auth}};
  // The refresh token travels twice, in the body and as the call's token argument.
  auto fresh = world_.Call("refreshauthtoken", gojson::Dump(pair), ref);
  ASSERT_EQ(200, fresh.status) << fresh.body;
  EXPECT_EQ("application/json", fresh.headers.Get("Content-Type"));
  gojson::Value f = Json(fresh.body);
  // Each refresh route renews one token and leaves the other field empty: here reftoken, below
  // authtoken.
  EXPECT_EQ("", f["reftoken"]);
  auto claims = zjwt::ValidateToken(zjwt::CertificateKeyStore, f["authtoken"].get<std::string>());
  ASSERT_EQ(nullptr, claims.err());
  EXPECT_EQ("uauth", claims.value()["type"]);
  EXPECT_EQ(S::kAdminDn, claims.value()["sub"]);

  auto fresher = world_.Call("refreshrefreshtoken", gojson::Dump(pair), ref);
  ASSERT_EQ(200, fresher.status) << fresher.body;
  EXPECT_EQ("application/json", fresher.headers.Get("Content-Type"));
  gojson::Value g = Json(fresher.body);
  EXPECT_EQ("", g["authtoken"]);
  EXPECT_EQ("uref", zjwt::ValidateToken(zjwt::CertificateKeyStore, g["reftoken"].get<std::string>()).value()["type"]);

  // The access token in place of the refresh token.
  gojson::Value swapped = {{"reftoken", auth}, {"authtoken", auth}};
  // The header still holds the good refresh token, so the 401 is caused by the body, whose
  // reftoken has type "uauth" where "uref" is needed.
  auto refused = world_.Call("refreshauthtoken", gojson::Dump(swapped), ref);
  EXPECT_EQ(401, refused.status);
  EXPECT_EQ("ErrTokenInvalidOrExpired", ErrorField(refused, "code"));
  EXPECT_EQ("Mismatch in refresh token type", ErrorField(refused, "detail"));
}

TEST_F(LoginRoutes, Failures) {
  struct Case {
    const char* route;
    std::string body;
    int status;
    std::string code;
    std::string text;  // a part of the message or the detail
  } cases[] = {
      {"validateldapcreds", "", 500, "ErrInternalError", "EOF"},
      {"validateldapcreds", LoginBody(S::kAdminDn, ""), 400, "ErrInvalidInputFormat", "Incomplete ldap creds provided"},
      {"validateldapcreds", LoginBody(S::kAdminDn, "wrong"), 500, "ErrInternalError", "Invalid credentials"},
      {"refreshauthtoken", "", 400, "ErrInvalidInputFormat",
       "Error while decoding the user's request to refresh auth token"},
      {"refreshrefreshtoken", "", 400, "ErrInvalidInputFormat",
       "Error while decoding the user's request to refresh refresh token"},
      {"refreshrefreshtoken", R"({"reftoken":"x.y.z"})", 401, "ErrTokenInvalidOrExpired",
       "User Refresh token validation failed <-> "},
  };
  // A refresh token of the key store for the routes' own check.
  const std::string header =
      zjwt::NewToken(zjwt::CertificateKeyStore, {{"jti", "j"}, {"type", "uref"}}, 360 * gotime::Second)->token;
  // Every case sends the same valid header token, so the refresh cases fail on their bodies alone.
  for (const auto& c : cases) {
    auto a = world_.Call(c.route, c.body, header);
    EXPECT_EQ(c.status, a.status) << c.route << " " << c.body << ": " << a.body;
    EXPECT_EQ(c.code, ErrorField(a, "code")) << c.route;
    // Message and detail are joined because the expected text may stand in either one.
    EXPECT_THAT(ErrorField(a, "message") + " | " + ErrorField(a, "detail"), HasSubstr(c.text)) << c.route;
    // "wrong" is the password of the third case; the answer must not echo it.
    EXPECT_THAT(a.body, ::testing::Not(HasSubstr("wrong"))) << c.route;
  }
}

}  // namespace
