// The route "updatedbconnparam" against the TLS ZooKeeper fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "platform/env/env.h"
#include "platform/https/https.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/config/api/configrest/store_testing.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

using testsupport::ZooKeeperServer;

// The store's TLS files lie under the working directory, changed for the
// test and restored after it.
class DbConnParamRouteTest : public configrest::testing::StoreTest {};

// The value has a leading semicolon, an equals sign and a space, which trimming or parsing would
// alter. It is read back from the store by its key and not through a route, so the comparison is
// with what was really written.
TEST_F(DbConnParamRouteTest, StoresTheValueByteForByte) {
  https::Response out;
  ASSERT_EQ(nullptr,
            world_.Handle(configrest::UpdateDBConnParam, R"({"db_conn_param":";port=1433;app name=x"})", &out));
  EXPECT_EQ(200, out.status);
  EXPECT_EQ("", out.body);
  EXPECT_EQ(";port=1433;app name=x", zzk::Store::Node().GetConfigParam("dbconnparam").value());
}

// Bodies that are undecodable, empty in the one field, without it, or with a NUL in it are refused
// with a code. The final part sends a good value to a store that cannot be reached.
TEST_F(DbConnParamRouteTest, RefusesWhatCannotBeStored) {
  struct Case {
    const char* body;
    const char* text;
    int status;
  };
  const Case cases[] = {
      {"", "ErrInternalError: Error while decoding the request, EOF", 500},
      {R"({"db_conn_param":5})", "ErrInternalError: Error while decoding the request, json: cannot unmarshal", 500},
      {R"({"db_conn_param":""})", "ErrInputError: One or more input parameters are missing", 400},
      {R"({"other":"x"})", "ErrInputError: One or more input parameters are missing", 400},
      {R"({"db_conn_param":"a\u0000b"})", "ErrInvalidInput: Invalid db_conn_param", 400},
  };
  // Stored before the loop, so that a refused body which was written all the same would replace it
  // and fail the check after the loop.
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("dbconnparam", "kept"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    https::Response out;
    gofmt::error err = world_.Handle(configrest::UpdateDBConnParam, c.body, &out);
    // Compared by its beginning, because the decoder's own message goes on after "cannot
    // unmarshal".
    EXPECT_THAT(gofmt::ErrorText(err), ::testing::StartsWith(c.text));
    auto coded = pyxerr::AsError(err);
    ASSERT_TRUE(coded);
    EXPECT_EQ(c.status, coded->Code().GetHTTPError());
  }
  EXPECT_EQ("kept", zzk::Store::Node().GetConfigParam("dbconnparam").value());

  // The store's own failure comes back unchanged.
  UseStore("127.0.0.1:" + std::to_string(testsupport::FreePort()));
  // The value passes the handler's checks, so the failure can only come from the store operation
  // after them. Such an error has no code, unlike the refusals above.
  https::Response out;
  gofmt::error err = world_.Handle(configrest::UpdateDBConnParam, R"({"db_conn_param":";port=1"})", &out);
  ASSERT_NE(nullptr, err);
  EXPECT_FALSE(pyxerr::AsError(err)) << gofmt::ErrorText(err);
}

}  // namespace
