/*
 * Checks the route rules, the places a token is taken from, and the refusals. The RouteRules tests
 * need no key store: they build claims by hand and call ValidateAuthorization directly.
 * RequestTokenTest loads a real key pair into store 0 and signs a fresh token for each test, then
 * sends requests through ValidateToken. The expected counts are pinned to the rule table, so
 * adding or moving a route means updating them here.
 */
#include "zor/shared/zjwt/client/client.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <map>

#include "platform/tls/tls.h"
#include "testsupport/testsupport.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"
#include "zor/shared/zjwt/jws.h"
#include "zor/shared/zjwt/zjwt_testing.h"

namespace {

using zjwt::Claims;
using zjwt::client::ValidateAuthorization;

// Takes any JSON value, not just text, so that tests can also build claims whose role has the
// wrong type.
Claims Role(gojson::Any role) { return Claims{{"roles", std::move(role)}}; }

TEST(RouteRules, RowCountsByRole) {
  const auto& rules = zjwt::client::routeRules();
  EXPECT_EQ(rules.size(), 223u);
  std::map<std::string, int> by_role;
  int config_rows = 0;
  for (const auto& [path, rule] : rules) {
    // Must be an ASSERT: the lines below read rule[1], which a shorter rule would not have.
    ASSERT_EQ(rule.size(), 2u) << path;
    EXPECT_EQ(rule[0], "f") << path;
    ++by_role[rule[1]];
    if (path.rfind("/api/v1/config/", 0) == 0) {
      ++config_rows;
      // Rows under config/user/ may ask for a lesser role, so they count as config rows but skip
      // this check.
      if (path.rfind("/api/v1/config/user/", 0) != 0) {
        EXPECT_EQ(rule[1], "executeadmin") << path;
      }
    }
  }
  // The four counts add up to the 223 rows above, so a route moved from one role to another fails
  // here even though the total stays the same.
  EXPECT_EQ(by_role,
            (std::map<std::string, int>{{"readadmin", 92}, {"executeadmin", 74}, {"rootadmin", 19}, {"server", 38}}));
  EXPECT_EQ(config_rows, 40);
  // These paths must have no row. Since each row's flag is "f", a parent cannot cover them either,
  // and ValidateAuthorization denies them to every role.
  for (const char* p : {"/api/v1/config/validateldapcreds", "/api/v1/config/registerscalewithzor",
                        "/api/v1/config/refreshauthtoken", "/api/v1/config/refreshrefreshtoken"}) {
    EXPECT_FALSE(rules.contains(std::string_view(p))) << p;
  }
  const auto& accepted = zjwt::client::acceptedRoles();
  // A lower role is satisfied by the higher ones too: readadmin by three roles, executeadmin by
  // two. The rootadmin and server sets hold one role each.
  EXPECT_EQ(accepted.size(), 4u);
  EXPECT_EQ(accepted.at("readadmin").size(), 3u);
  EXPECT_EQ(accepted.at("executeadmin").size(), 2u);
  EXPECT_TRUE(accepted.at("executeadmin").contains(std::string_view("rootadmin")));
  EXPECT_EQ(accepted.at("rootadmin").size(), 1u);
  EXPECT_EQ(accepted.at("server").size(), 1u);
}

TEST(RouteRules, PathMatching) {
  const Claims exec = Role("executeadmin");
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"/api/v1/config/ips", true},
      {"/api/v1/config/ips/", true},         // one trailing slash is dropped
      {"/api/v1/config/ips?x=1&y=/", true},  // the query is cut off
      {"/api/v1/config/ips//", false},       // only the parent is found, and its flag is "f"
      {"/api/v1/config/ips/?x=1", false},
      {"/api/v1/config/ips/sub", false},
      {"/api/v1/config/validateldapcreds", false},  // no row
      {"/api/v1/mgmt/createrole", false},           // needs rootadmin
      {"/api/v1/config/user/getagtgconfig", true},  // readadmin is satisfied by executeadmin
      {"/API/V1/CONFIG/IPS", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateAuthorization(c.url, exec), c.ok) << c.url;
}

// Runs each row against four token roles. rootadmin passes everywhere except on server rows,
// server passes only there, and readadmin passes only on its own rows. superadmin stands for a
// role that no set lists.
TEST(RouteRules, RolesAcrossTheWholeTable) {
  for (const auto& [path, rule] : zjwt::client::routeRules()) {
    const bool server_row = rule[1] == "server";
    EXPECT_EQ(ValidateAuthorization(path, Role("rootadmin")), !server_row) << path;
    EXPECT_EQ(ValidateAuthorization(path, Role("server")), server_row) << path;
    EXPECT_EQ(ValidateAuthorization(path, Role("readadmin")), rule[1] == "readadmin") << path;
    EXPECT_FALSE(ValidateAuthorization(path, Role("superadmin"))) << path;
  }
}

// Only a string under the exact key "roles" counts. An array is refused even when its one element
// would be accepted, and so is a good role stored under "role".
TEST(RouteRules, RolesOfTheWrongType) {
  const std::string ips = "/api/v1/config/ips";
  EXPECT_FALSE(ValidateAuthorization(ips, Role(gojson::Any::array({"executeadmin"}))));
  EXPECT_FALSE(ValidateAuthorization(ips, Role(3.0)));
  EXPECT_FALSE(ValidateAuthorization(ips, Role(nullptr)));
  EXPECT_FALSE(ValidateAuthorization(ips, Claims{{"role", "executeadmin"}}));
  EXPECT_FALSE(ValidateAuthorization(ips, Claims{}));
}

// The key files are made once for the suite and shared, while the loaded stores and good_ are set
// up anew for each test.
class RequestTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("zjwtclient");
    pki_ = new testsupport::TestPki(testsupport::MakeTestPki(dir_->path()));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the pki's files live in the directory, so the directory goes
    // last.
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    // Stores outlive a test because they are not part of the fixture. Clearing them first keeps a
    // key loaded by an earlier test from deciding this one's result.
    zjwt::testing::ResetSlots();
    ASSERT_EQ(zjwt::InitializeByKeyPair(0, pki_->server_cert, pki_->server_key), nullptr);
    good_ = zjwt::NewToken(0, Role("executeadmin"), 120 * gotime::Second)->token;
    ASSERT_FALSE(good_.empty());
  }

  static https::Request Req(std::string method = "POST") {
    https::Request r;
    r.method = std::move(method);
    r.path = "/api/v1/config/ips";
    return r;
  }
  // Goes through the overload that parses the form itself, so the body and query cases exercise
  // FormOf as well. Kind 0 is the certificate store that SetUp loads.
  gofmt::Result<zjwt::Claims> Check(const https::Request& r, zjwt::KeyStore kind = 0) {
    https::Response w;
    return zjwt::client::ValidateToken(kind, w, r);
  }

  static testsupport::TempDir* dir_;
  static testsupport::TestPki* pki_;
  std::string good_;
};
testsupport::TempDir* RequestTokenTest::dir_ = nullptr;
testsupport::TestPki* RequestTokenTest::pki_ = nullptr;

// Looks at the value as well as the error: a refused token must leave no claims behind for a
// caller that forgets to check err().
void ExpectRefused(const gofmt::Result<zjwt::Claims>& v, const char* label) {
  EXPECT_THAT(v.err(), pyxerr::testing::IsCoded(pyxerr::ErrTokenInvalidOrExpired, "User provided token invalid"))
      << label;
  EXPECT_TRUE(v->empty()) << label;
}

TEST_F(RequestTokenTest, WhereTheTokenIsTaken) {
  const std::string form_ct = "application/x-www-form-urlencoded";
  const std::string mp_ct = "multipart/form-data; boundary=\"XyZ\"";
  // Puts another field ahead of the one under test, so the token has to be found by name, not by
  // position. The disposition is inserted as given, which lets cases vary the quoting and add a
  // filename.
  auto multipart = [](const std::string& disposition, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nv\r\n"
           "--XyZ\r\nContent-Disposition: " +
           disposition + "\r\nContent-Type: text/plain\r\n\r\n" + value + "\r\n--XyZ--\r\n";
  };
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query, body, method;
    bool ok;
  } cases[] = {
      {"bearer upper", {{"Authorization", "BEARER " + good_}}, "", "", "POST", true},
      {"bearer mixed", {{"Authorization", "bEaReR " + good_}}, "", "", "POST", true},
      {"bare token", {{"Authorization", good_}}, "", "", "POST", true},
      {"first header value counts",
       {{"Authorization", "Bearer " + good_}, {"Authorization", "x"}},
       "",
       "",
       "POST",
       true},
      {"basic scheme wins over a good query",
       {{"Authorization", "Basic YWRtaW46eA=="}},
       "access_token=" + good_,
       "",
       "POST",
       false},
      {"bearer without token", {{"Authorization", "Bearer "}}, "", "", "POST", false},
      {"query", {}, "a=1&access_token=" + good_, "", "POST", true},
      {"no token", {}, "a=1", "", "POST", false},
      {"form body", {{"Content-Type", form_ct}}, "", "access_token=" + good_, "POST", true},
      {"form body before the query",
       {{"Content-Type", form_ct}},
       "access_token=bad",
       "access_token=" + good_,
       "POST",
       true},
      {"form body of a GET is not read", {{"Content-Type", form_ct}}, "", "access_token=" + good_, "GET", false},
      {"multipart field",
       {{"Content-Type", mp_ct}},
       "",
       multipart("form-data; name=\"access_token\"", good_),
       "POST",
       true},
      {"multipart after the query",
       {{"Content-Type", mp_ct}},
       "access_token=bad",
       multipart("form-data; name=access_token", good_),
       "POST",
       false},
      {"multipart file part is no field",
       {{"Content-Type", mp_ct}},
       "",
       multipart("form-data; name=\"access_token\"; filename=\"t.txt\"", good_),
       "POST",
       false},
  };
  for (const auto& c : cases) {
    auto r = Req(c.method);
    // Add, not Set, so that the case with two Authorization values really sends both.
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    r.query = c.query;
    r.body = c.body;
    auto v = Check(r);
    if (c.ok) {
      EXPECT_EQ(v.err(), nullptr) << c.label << ": " << gofmt::ErrorText(v.err());
      EXPECT_EQ(v->count("roles"), 1u) << c.label;
    } else {
      ExpectRefused(v, c.label);
    }
  }
}

TEST_F(RequestTokenTest, BadTokensAndMissingStores) {
  // HS256 signed with the public certificate as the secret.
  std::string pem = testsupport::ReadFile(pki_->server_cert);
  // The parser knows the name HS256, so the token passes the method check. It is refused at the
  // key lookup or, at the latest, because RsaPkcs1Digest has no digest for that method; the HMAC
  // is never compared.
  std::string input = zjwt::detail::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      zjwt::detail::Base64UrlEncode(R"({"roles":"rootadmin"})");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), pem.data(), int(pem.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  std::string hs = input + "." + zjwt::detail::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));

  auto r = Req();
  r.headers.Set("Authorization", "Bearer " + hs);
  ExpectRefused(Check(r), "HS256");

  // A token of another store's key.
  zjwt::testing::ResetSlots();
  // good_ was signed in SetUp with the first pair's key, so it must not pass once store 0 holds a
  // different pair.
  ASSERT_EQ(zjwt::InitializeByKeyPair(0, pki_->other_server_cert, pki_->other_server_key), nullptr);
  r.headers.Set("Authorization", "Bearer " + good_);
  ExpectRefused(Check(r), "other key");

  // Now nothing is loaded, while r still carries good_. For kind 0 the Instance error is wrapped
  // as the cause, so its text appears inside the token error.
  zjwt::testing::ResetSlots();
  auto v = Check(r);
  ExpectRefused(v, "no store");
  EXPECT_EQ(gofmt::ErrorText(v.err()),
            "ErrTokenInvalidOrExpired: User provided token invalid, ErrInitFailed: keystore not initialized, "
            "keystore not initialized");
  // Without an RSA pair store the Instance error comes back as it is.
  auto v1 = Check(r, 1);
  EXPECT_EQ(pyxerr::testing::Code(v1.err()), pyxerr::ErrInitFailed);
}

// The "?" appears only together with a query; an empty one leaves the bare path, which the exact
// lookup in the rules can match directly.
TEST(RequestURL, PathAndQuery) {
  https::Request r;
  r.path = "/api/v1/config/ips";
  EXPECT_EQ(zjwt::client::RequestURL(r), "/api/v1/config/ips");
  r.query = "a=b";
  EXPECT_EQ(zjwt::client::RequestURL(r), "/api/v1/config/ips?a=b");
}

}  // namespace
