#include "zor/microservices/common/zalmsg/zalmsg.h"

#include <gtest/gtest.h>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"

namespace {

// The records carry no keys of their own: JSON uses the field names, in order.
TEST(Zalmsg, JsonKeysAreTheFieldNames) {
  zalmsg::DbPolicy p{7, "p<1>", "d", 2, "{}", 3, 1};
  auto [text, err] = gojson::Marshal(p);
  ASSERT_FALSE(err);
  EXPECT_EQ(R"({"PolicyID":7,"PolicyName":"p\u003c1\u003e","PolicyDesc":"d","Version":2,"PolicyRules":"{}",)"
            R"("MasterID":3,"Status":1})",
            text);

  zalmsg::DbAgent a{"id1", "agent", true, "host", "fdn", {"a", "b"}};
  EXPECT_EQ(R"({"AgentID":"id1","AgentName":"agent","AgentIsCls":true,"AgentHost":"host","AgentFdn":"fdn",)"
            R"("AgentCapabilities":["a","b"]})",
            gojson::Marshal(a).value());

  zalmsg::DbCloudAccount back;
  ASSERT_FALSE(gojson::Unmarshal(R"({"id":4,"name":"n","seckey":"k"})", &back));
  EXPECT_EQ(4u, back.ID);
  EXPECT_EQ("n", back.Name);
  EXPECT_EQ("k", back.SecKey);
}

// Change records print as their fields in order (the tier update's failure
// line shows them); 8-bit fields print as numbers.
TEST(Zalmsg, ChangeRecordPrintsFieldsInOrder) {
  zalmsg::ModifyTierRequestT m;
  m.BucketName = "b";
  m.BucketNameChangeRequired = true;
  m.Active = 1;
  m.ActiveChangeRequired = true;
  EXPECT_EQ(
      "{ false 0 false b true  false 0 false 1 true 0 false 0 false  false "
      "0001-01-01 00:00:00 +0000 UTC false 0001-01-01 00:00:00 +0000 UTC false  false  false}",
      gofmt::Sprintf("%v", m));
}

}  // namespace
