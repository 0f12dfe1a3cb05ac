/*
 * Checks the UUID text conversions against fixed samples and the JSON written for the content
 * records.
 */
#include "zor/microservices/common/zalmsg/content.h"

#include <gtest/gtest.h>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"

namespace {

TEST(UUID, ParseAndCanonicalText) {
  auto [u, err] = zalmsg::UUID::Parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  ASSERT_FALSE(err);
  EXPECT_EQ("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", u.String());
  EXPECT_EQ("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", gofmt::Sprintf("%v", u));
  // Only the sample ending in "g" has 36 characters and so reaches uuid_parse; the others fail on
  // length, such as 38 for the braced form.
  for (const char* bad : {"", "root", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",
                          "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"}) {
    auto [v, perr] = zalmsg::UUID::Parse(bad);
    EXPECT_TRUE(perr) << bad;
    EXPECT_TRUE(v.IsNil()) << bad;
  }
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", zalmsg::UUID().String());
  EXPECT_NE(zalmsg::UUID::New(), zalmsg::UUID::New());
}

TEST(ContentRecords, JsonKeys) {
  EXPECT_EQ(R"({"chunkid":"c","offset":-4,"hash":"h"})", gojson::Marshal(zalmsg::ChunkInfo{"c", -4, "h"}).value());
  zalmsg::MetadataInfo m{"f", 0, "root", "n", true, {}};
  // Source 0 is left out because of OmitEmpty, while the empty Metadata map is still written as
  // {}.
  EXPECT_EQ(R"({"fileid":"f","parentid":"root","name":"n","isfile":true,"metadata":{}})", gojson::Marshal(m).value());
  m.Source = 3;
  m.Metadata["size"] = 5;
  EXPECT_EQ(R"({"fileid":"f","source":3,"parentid":"root","name":"n","isfile":true,"metadata":{"size":5}})",
            gojson::Marshal(m).value());
}

}  // namespace
