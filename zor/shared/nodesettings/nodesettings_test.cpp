/*
 * Checks how the node's settings are seeded from the environment, how a change reaches both the
 * held value and the process settings, when the database generation grows, and that a value with
 * NUL is refused. The settings and the environment are shared by the whole process, so the fixture
 * resets the held value around each test and sets the four variables before anything reads them.
 */
#include "zor/shared/nodesettings/nodesettings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env/env.h"
#include "zor/shared/nodesettings/nodesettings_testing.h"

namespace {

// Each test starts from the start environment it sets and leaves the value
// unseeded again.
class NodeSettingsValue : public ::testing::Test {
 protected:
  // Dropping the held value makes the next Current or Update seed it again, and that has to happen
  // after the variables below are set.
  void SetUp() override {
    nodesettings::testing::Restore(std::nullopt);
    env::Set("ZK_URI", "zk-a:2181");
    env::Set("DB_URI", "db-a:3306");
    env::Set("DB_USER", "user-a");
    env::Set("DB_PASS", "pass-a");
  }
  void TearDown() override { nodesettings::testing::Restore(std::nullopt); }
};

TEST_F(NodeSettingsValue, SeededFromTheStartEnvironmentOnFirstUse) {
  const nodesettings::Settings s = nodesettings::Current();
  EXPECT_EQ("zk-a:2181", s.servers);
  EXPECT_EQ("db-a:3306", s.dbUri);
  EXPECT_EQ("user-a", s.dbUser);
  EXPECT_EQ("pass-a", s.dbPass);
  // The seed fills just the four values that have a variable; the optional ones stay empty.
  EXPECT_FALSE(s.dbFiles);
  EXPECT_FALSE(s.dbConnParam);
  EXPECT_EQ("", s.configuredServers);
  // Later changes of the environment are not the node's settings.
  env::Set("ZK_URI", "elsewhere:2181");
  EXPECT_EQ("zk-a:2181", nodesettings::Current().servers);
}

TEST_F(NodeSettingsValue, TheWriterKeepsTheProcessSettingsInStep) {
  nodesettings::Update([](nodesettings::Settings& s) {
    s.dbUri = "db-b:3306";
    s.dbUser = "user-b";
    s.dbPass = "pass-b";
  });
  EXPECT_EQ("db-b:3306", env::Get("DB_URI"));
  EXPECT_EQ("user-b", env::Get("DB_USER"));
  EXPECT_EQ("pass-b", env::Get("DB_PASS"));
  // ZK_URI is written only when the servers differ, and this change left them alone.
  EXPECT_EQ("zk-a:2181", env::Get("ZK_URI"));
  nodesettings::SetServers("zk-b:2181");
  EXPECT_EQ("zk-b:2181", env::Get("ZK_URI"));
  EXPECT_EQ("zk-b:2181", nodesettings::Current().servers);
  // A change starts from a copy of the held settings, so the user set earlier survives an update
  // of the servers.
  EXPECT_EQ("user-b", nodesettings::Current().dbUser);
}

TEST_F(NodeSettingsValue, TheDatabaseGenerationGrowsWithEveryDatabaseChangeOnly) {
  const std::uint64_t start = nodesettings::Current().dbGeneration;
  // clang-format off
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*change)(nodesettings::Settings&);
    bool database;
  } cases[] = {
      {"servers",    [](nodesettings::Settings& s) { s.servers = "zk-c:2181"; },                 false},
      {"configured", [](nodesettings::Settings& s) { s.configuredServers = "zk-c:2181"; },       false},
      {"same user",  [](nodesettings::Settings& s) { s.dbUser = s.dbUser; },                     false},
      {"address",    [](nodesettings::Settings& s) { s.dbUri = "db-c:3306"; },                   true},
      {"password",   [](nodesettings::Settings& s) { s.dbPass = "pass-c"; },                     true},
      {"files",      [](nodesettings::Settings& s) { s.dbFiles = nodesettings::DbFiles{"yes", "", "", ""}; }, true},
      {"parameters", [](nodesettings::Settings& s) { s.dbConnParam = "x=1"; },                   true},
  };
  // clang-format on
  std::uint64_t want = start;
  for (const Case& c : cases) {
    nodesettings::Update(c.change);
    if (c.database) ++want;
    EXPECT_EQ(want, nodesettings::Current().dbGeneration) << c.name;
  }
}

TEST_F(NodeSettingsValue, AValueWithNulLeavesTheOldSettings) {
  // The explicit length keeps the part after the NUL: 9 + 1 + 9 = 19 bytes.
  nodesettings::SetServers(std::string("zk-d:2181\0zk-e:2181", 19));
  EXPECT_EQ("zk-a:2181", nodesettings::Current().servers);
  EXPECT_EQ("zk-a:2181", env::Get("ZK_URI"));
  // One bad value refuses the whole change, so the valid user-d is dropped along with the
  // password.
  nodesettings::Update([](nodesettings::Settings& s) {
    s.dbUser = "user-d";
    s.dbPass = std::string("p\0q", 3);
  });
  EXPECT_EQ("user-a", nodesettings::Current().dbUser);
  EXPECT_EQ("pass-a", env::Get("DB_PASS"));
}

}  // namespace
