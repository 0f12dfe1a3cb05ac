// The routes "configurezor" and "getzorconfiguration": refused bodies, and
// the read-back answer against the TLS ZooKeeper fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "platform/https/https.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/config/api/configrest/store_testing.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

using testsupport::ZooKeeperServer;

using pyxerr::testing::Code;

class ConfigureRouteTest : public configrest::testing::StoreTest {};

// Puts known values into the store directly, reads them back through getZorConfiguration, and
// checks the answer's headers, escaping, key order and values. The last checks show that the
// request left the process's own store settings alone.
TEST_F(ConfigureRouteTest, ReadBackAnswer) {
  const std::string zk = ZooKeeperServer::Shared().address();
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("dbuser", "zor"));
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("domainnames", "a&b<c>"));
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("hostaddress", ""));
  zzk::AgtSpecInfo agent;
  ASSERT_EQ(nullptr, zzk::Store::Node().SetDefaultAgtInfo(agent));  // no gateway servers

  // Asked with the store's servers in another text: the values come from
  // them, for this request only.
  const std::string other = zk + "," + zk;
  // The request names the same server twice, as "host:port,host:port", which is a different text
  // for the same store. The current setting is kept here to compare with at the end.
  const std::string before = env::Get("ZK_URI");
  https::Response out;
  gofmt::error err = world_.Handle(configrest::getZorConfiguration, R"({"zk_uri":")" + other + R"("})", &out);
  ASSERT_EQ(nullptr, err) << gofmt::ErrorText(err);
  EXPECT_EQ(200, out.status);
  EXPECT_EQ("application/json", out.headers.Get("Content-Type"));
  // Must stop the test, since back() on an empty string is undefined.
  ASSERT_FALSE(out.body.empty());
  EXPECT_EQ('\n', out.body.back());
  EXPECT_THAT(out.body, ::testing::HasSubstr(R"("domain_names":"a\u0026b\u003cc\u003e")"));
  gojson::Value v;
  ASSERT_EQ(nullptr, gojson::Parse(out.body, &v));
  // Comparing vectors pins the order of the keys as well as their names. The order is not
  // alphabetical: db_user comes before db_uri.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ((std::vector<std::string>{"db_user", "db_uri", "db_secure", "db_client_ca", "db_client_cert",
                                      "db_client_key", "es_uri", "es_secure_mode", "kafka_uri", "kafka_secure_mode",
                                      "cluster_enabled", "gateway_server", "ldap_admin_dn", "ldap_host",
                                      "ldap_server_context", "domain_names", "host_address"}),
            keys);
  EXPECT_EQ("zor", v["db_user"]);
  // The agent information stored above has no gateway servers, and the answer still has the key,
  // with an empty value. The same holds for the empty host address.
  EXPECT_EQ("", v["gateway_server"]);
  EXPECT_EQ("", v["host_address"]);
  EXPECT_EQ(before, env::Get("ZK_URI"));
  EXPECT_EQ(nullptr, zzk::testing::Connection());
}

// Gives both handlers bodies they must refuse and checks that the configured store servers
// survive. The NUL case decodes well and is refused later, with a code, while the others fail in
// decoding and have none.
TEST_F(ConfigureRouteTest, RefusedBodies) {
  struct Case {
    configrest::HandlerFunc::Fn handler;
    const char* body;
    std::string code;  // "" for an uncoded decode failure
  };
  const Case cases[] = {
      {configrest::configurezor, "{", ""},
      {configrest::configurezor, R"({"zk_uri":5})", ""},
      {configrest::configurezor, R"({"zk_uri":"a\u0000b"})", pyxerr::ErrInvalidInput},
      {configrest::getZorConfiguration, "[", ""},
  };
  for (const auto& c : cases) {
    // A marker set anew for each case. It can be read back through ZK_URI, so a handler that took
    // over servers from a refused body would show in the last check of the loop.
    nodesettings::SetServers("unchanged");
    https::Response out;
    gofmt::error err = world_.Handle(c.handler, c.body, &out);
    ASSERT_NE(nullptr, err) << c.body;
    if (c.code.empty()) {
      EXPECT_EQ(nullptr, pyxerr::AsError(err)) << c.body;
    } else {
      EXPECT_EQ(c.code, Code(err)) << c.body;
    }
    EXPECT_EQ("unchanged", env::Get("ZK_URI")) << c.body;
  }
}

}  // namespace
