// Hostile request values against the running program: each is refused with
// its coded answer, and the service goes on serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/shared/zjwt/jws.h"
#include "zor/shared/zjwt/zjwt.h"

namespace {

using rest::testing::Exchange;
using rest::testing::RequestText;
using ::testing::HasSubstr;

// Each test gets a service process of its own. pid_ is above zero only while there is a child left
// to end and reap, and TearDown relies on that.
class ParseAttackTest : public config::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    port_ = testsupport::FreePort();
    pid_ = Start({"-port", std::to_string(port_), "-loglvl", "info"});
    // Start returns once the process is spawned, so requests must wait for the port. A failure
    // here skips the test body, but TearDown still runs and ends the child.
    ASSERT_TRUE(testsupport::WaitForPort(port_, std::chrono::seconds(20)))
        << testsupport::ReadFile(dir_.file("out.log"));
  }

  void TearDown() override {
    // pid_ is -1 when the spawn failed or Serving has already reaped the child; kill with -1 would
    // signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    EXPECT_EQ(Wait(pid_), 0) << "the service did not end by its signal: "
                             << testsupport::ReadFile(dir_.file("out.log"));
  }

  rest::testing::Answer Post(const std::string& route, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Exchange(port_, RequestText("POST", "/api/v1/config/" + route, headers, body));
  }

  // Whether the process is still there and answers a plain request.
  bool Serving(const std::string& after) {
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. Any other result means it was reaped
    // here or cannot be waited for, so pid_ is cleared.
    if (waitpid(pid_, &st, WNOHANG) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "the service ended after " << after << " (signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0)
                    << ")";
      return false;
    }
    // A request without a token must get 401, so this probe needs no login and still shows that
    // requests are handled.
    return Post("ips", "").status == 401;
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ParseAttackTest, OverDeepTokenIsRefusedAsInvalid) {
  // The claims come to 300,006 bytes, about 400,000 characters in Base64, so this token travels in
  // a form body.
  const int depth = 150000;
  const std::string claims = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const std::string token = zjwt::detail::Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                            zjwt::detail::Base64UrlEncode(claims) + ".AAAA";
  // Here the nesting sits in the header and the claims are a plain empty object, so the header's
  // parsing is tried on its own.
  const std::string deep_header =
      zjwt::detail::Base64UrlEncode(R"({"alg":)" + std::string(depth, '[') + std::string(depth, ']') + "}") + "." +
      zjwt::detail::Base64UrlEncode("{}") + ".AAAA";
  const std::string shallower = zjwt::detail::Base64UrlEncode(R"({"alg":"RS256"})") + "." +
                                zjwt::detail::Base64UrlEncode(std::string(20000, '[') + std::string(20000, ']')) +
                                ".AAAA";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  } const cases[] = {
      {"claims in a form body", "access_token=" + token, {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {"header in a form body", "access_token=" + deep_header, {{"Content-Type", "application/x-www-form-urlencoded"}}},
      // Deep enough for the JSON layer's limit, short enough for one header field.
      {"claims as a bearer token", "", {{"Authorization", "Bearer " + shallower}}},
  };
  for (const auto& c : cases) {
    auto a = Post("ips", c.body, c.headers);
    EXPECT_EQ(a.status, 401) << c.name << ": " << a.raw.substr(0, 300);
    EXPECT_THAT(a.body, HasSubstr(R"("code":"ErrTokenInvalidOrExpired")")) << c.name;
    // Stops at the first case that ends the service, since later ones would have nothing to talk
    // to.
    ASSERT_TRUE(Serving(c.name));
  }
}

TEST_F(ParseAttackTest, LongUnitNamesAreRefusedBeforeAnythingRuns) {
  // This is the pair SetUp installed for the service. It is loaded before the token is made, so
  // that both processes work with the same keys.
  ASSERT_EQ(zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, pki_.server_cert, pki_.server_key), nullptr);
  const std::string token = configrest::testing::AccessToken();
  // Both names have 30,000 characters: the second is 29,992 plus the 8 of ".service", so the
  // suffix is tried at equal length.
  for (const std::string& unit : {std::string(30000, 'a'), std::string(29992, 'a') + ".service"}) {
    const std::string body = R"({"service":")" + unit + R"(","action":"restart"})";
    for (const char* route : {"checkservicestatus", "restartservice", "enabledisableservice"}) {
      auto a = Post(route, body, {{"Authorization", "Bearer " + token}});
      // A 400 instead of 401 shows that the token was accepted and the name itself refused.
      EXPECT_EQ(a.status, 400) << route << ": " << a.raw.substr(0, 300);
      EXPECT_THAT(a.body, HasSubstr(R"("code":"ErrInvalidInput")")) << route;
      ASSERT_TRUE(Serving(std::string(route) + " with " + std::to_string(unit.size()) + " characters"));
    }
  }
}

}  // namespace
