// The JSON form the management service answers and reads.
#include "zor/microservices/mgmt/types/types.h"

#include <gtest/gtest.h>

#include "platform/gojson/gojson.h"

namespace types {
namespace {

// Checks the same record twice, first with name and lists unfilled, then with some of them set, so
// that a key dropped for an empty value would show up.
TEST(Types, CollectionWritesEveryKeyAndNullForUnfilled) {
  Collection c;
  c.ID = 7;
  c.PolicyId = -1;
  EXPECT_EQ(R"({"id":7,"name":null,"volumes":null,"policyid":-1,"volumestobeadded":null,"volumestoberemoved":null})",
            gojson::Marshal(c).value());
  // Assigning "" makes the optional present, so the key changes from null to an empty string. The
  // two lists left alone stay null.
  c.Name = "";
  c.Volumes = {"a\\v1"};
  EXPECT_EQ(R"({"id":7,"name":"","volumes":["a\\v1"],"policyid":-1,"volumestobeadded":null,)"
            R"("volumestoberemoved":null})",
            gojson::Marshal(c).value());
}

// The keys here differ in case from the declared "id" and "volumestobeadded", so the test also
// pins that reading ignores case.
TEST(Types, ModifyRequestTellsAbsentNameFromEmpty) {
  Collection absent, empty;
  ASSERT_EQ(nullptr, gojson::Unmarshal(R"({"ID":3,"volumesToBeAdded":["v1","v2"]})", &absent));
  EXPECT_EQ(3u, absent.ID);
  EXPECT_FALSE(absent.Name.has_value());
  EXPECT_EQ((std::vector<std::string>{"v1", "v2"}), absent.VolumesToBeAdded);
  ASSERT_EQ(nullptr, gojson::Unmarshal(R"({"name":""})", &empty));
  ASSERT_TRUE(empty.Name.has_value());
  EXPECT_EQ("", *empty.Name);
}

// Pins the mixed key spelling, "agentName" beside "shadowvolume", and that the one-byte Encryption
// and Active are written as numbers, not characters.
TEST(Types, TierViewKeysAndNestedSchedule) {
  TierView t;
  t.ID = 1;
  t.AgentName = "ag";
  t.PrimaryVolume = "ag\\p";
  t.Encryption = 1;
  t.Schedule.Type = "daily";
  EXPECT_EQ(R"({"id":1,"agentName":"ag","primaryVolume":"ag\\p","secondaryVolume":"","cloudAccountName":"",)"
            R"("bucketName":"","encryption":1,"active":0,"policyName":"","schedule":{"type":"daily",)"
            R"("startdate":"","starttime":"","duration":""},"shadowvolume":""})",
            gojson::Marshal(t).value());
  EXPECT_EQ(R"({"stubsuffix":"_CBV"})", gojson::Marshal(Settings{"_CBV"}).value());
  // The values are given by position, so reordering the fields of VolumeInfo breaks this line. The
  // collection id is text and appears quoted, unlike the tier state.
  EXPECT_EQ(R"({"volumename":"v","collectionid":"2","tierstate":3,"shadowvolume":""})",
            gojson::Marshal(VolumeInfo{"v", "2", 3, ""}).value());
}

}  // namespace
}  // namespace types
