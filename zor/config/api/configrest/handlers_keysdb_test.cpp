// The key-pair, database initialisation and credential update routes through
// their own chains, for what the frame answers; the work behind them is
// tested in zor/config/common against the store and database servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env/env.h"
#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/handlers_testing.h"

namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

using configrest::testing::ErrorField;

// The routes' own handlers, called with an access token.
class KeysDbRoutes : public configrest::testing::HandlerTest {
 protected:
  https::Response Post(const std::string& route, const std::string& body) const {
    return world_.Call(route, body, configrest::testing::AccessToken());
  }
};

TEST_F(KeysDbRoutes, RequestsRefusedBeforeAnythingChanges) {
  const std::string creds = R"("db_user":"u","db_pass":"p","db_uri":"127.0.0.1:1")";
  struct Case {
    const char* route;
    std::string body;
    int status;
    const char* code;
    const char* detail;  // its beginning
  } cases[] = {
      {"initializekeysanddb", "", 400, "ErrInvalidInputFormat", "JSON Unmarshalling failed, "},
      {"initializekeysanddb", R"(["127.0.0.1:2181"])", 400, "ErrInvalidInputFormat",
       "JSON Unmarshalling failed, json: cannot unmarshal array into Go value of type common.ZkURI"},
      // The texts of Go's decoder: input ending inside a token, a key given
      // twice, nesting past its limit.
      {"initializekeysanddb", "tru", 400, "ErrInvalidInputFormat",
       "JSON Unmarshalling failed, invalid character ' ' in literal true (expecting 'e')"},
      {"initializekeysanddb", R"({"zk_uri":"\)", 400, "ErrInvalidInputFormat",
       "JSON Unmarshalling failed, invalid character ' ' in string escape code"},
      {"initializekeysanddb", R"({"zk_uri":1,"zk_uri":"127.0.0.1:2181"})", 400, "ErrInvalidInputFormat",
       "JSON Unmarshalling failed, json: cannot unmarshal number into Go struct field ZkURI.zk_uri of type string"},
      {"initializekeysanddb", std::string(10001, '['), 400, "ErrInvalidInputFormat",
       "JSON Unmarshalling failed, invalid character '[' exceeded max depth"},
      {"initializekeysanddb", R"({"zk_uri":"127.0.0.1:2181"} {})", 400, "ErrInvalidInputFormat",
       "JSON Unmarshalling failed, "},
      {"updatedbcreds", "", 500, "ErrInternalError", "Error while decoding the request, EOF"},
      {"updatedbcreds", "{" + creds + R"(,"zk_uri":"127.0.0.1:2181"})", 400, "ErrInputError",
       "One or more input parameters are missing"},
      {"updatedbcreds", R"({"db_user":"u","db_pass":"","db_uri":"127.0.0.1:1","zkUri":"127.0.0.1:2181"})", 400,
       "ErrInputError", "One or more input parameters are missing"},
  };
  const std::string before = env::Get("ZK_URI");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    auto a = Post(c.route, c.body);
    EXPECT_EQ(c.status, a.status) << a.body;
    EXPECT_EQ(c.code, ErrorField(a, "code"));
    EXPECT_THAT(ErrorField(a, "detail"), StartsWith(c.detail));
    EXPECT_EQ(before, env::Get("ZK_URI"));
  }
}

TEST_F(KeysDbRoutes, KeyPairWrittenOnceAndKept) {
  const std::string priv = paths::P(paths::kNodePrivateKeyFile), pub = paths::P(paths::kNodePublicKeyFile);
  fs::remove(priv);
  fs::remove(pub);
  auto a = Post("createchaincerts", "");
  EXPECT_EQ(200, a.status) << a.body;
  EXPECT_EQ("", a.body);
  ASSERT_TRUE(fs::exists(priv));
  ASSERT_TRUE(fs::exists(pub));
  const std::string key = testsupport::ReadFile(priv), public_key = testsupport::ReadFile(pub);
  // The key is kept; a missing public half is derived from it again.
  fs::remove(pub);
  a = Post("createchaincerts", "");
  EXPECT_EQ(200, a.status) << a.body;
  EXPECT_EQ(key, testsupport::ReadFile(priv));
  EXPECT_EQ(public_key, testsupport::ReadFile(pub));
}

}  // namespace
