/*
 * Runs the settings map against the real process environment and the settings-file reader against
 * files in a temporary directory. The map is shared by the whole process, so the tests that change
 * it unset their keys, or put PATH back, before they end.
 */
#include "platform/env/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "testsupport/testsupport.h"

namespace {

TEST(Env, SeededFromProcessEnvironmentAndNeverWritesIt) {
  const char* path = std::getenv("PATH");
  // Must stop the test on null: the next line would compare a std::string with a null pointer.
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(env::Get("PATH"), path);

  ASSERT_TRUE(env::Set("ZK_URI", "a:2181,b"));
  EXPECT_EQ(env::Get("ZK_URI"), "a:2181,b");
  EXPECT_EQ(std::getenv("ZK_URI"), nullptr);  // the C environment is left alone
  EXPECT_EQ(env::Initial("ZK_URI"), "");      // nor does the start value move
  env::Unset("PATH");
  EXPECT_EQ(env::Initial("PATH"), path);
  env::Set("PATH", path);
  env::Unset("ZK_URI");
}

TEST(Env, SetLookupUnset) {
  EXPECT_EQ(env::Lookup("ZOR_ENV_TEST"), std::nullopt);
  EXPECT_EQ(env::Get("ZOR_ENV_TEST"), "");
  ASSERT_TRUE(env::Set("ZOR_ENV_TEST", ""));
  EXPECT_EQ(env::Lookup("ZOR_ENV_TEST"), std::optional<std::string>(""));  // set but empty
  ASSERT_TRUE(env::Set("ZOR_ENV_TEST", "x=y"));
  EXPECT_EQ(env::Get("ZOR_ENV_TEST"), "x=y");
  env::Unset("ZOR_ENV_TEST");
  env::Unset("ZOR_ENV_TEST");
  EXPECT_EQ(env::Lookup("ZOR_ENV_TEST"), std::nullopt);

  // The explicit length 3 keeps the NUL inside the string; from the bare literal the key would be
  // "A", which Set accepts.
  struct Bad {
    std::string key, value;
  } bad[] = {{"", "v"}, {"A=B", "v"}, {std::string("A\0B", 3), "v"}, {"OK_KEY", std::string("v\0w", 3)}};
  for (const auto& b : bad) {
    EXPECT_FALSE(env::Set(b.key, b.value)) << b.key;
  }
  EXPECT_EQ(env::Lookup("OK_KEY"), std::nullopt);
  EXPECT_EQ(env::Lookup("A"), std::nullopt);
}

TEST(Env, ChildEnvironmentLeavesOutThePasswords) {
  ASSERT_TRUE(env::Set("DB_PASS", "s3cret"));
  ASSERT_TRUE(env::Set("ZK_PASS", "s3cret"));
  ASSERT_TRUE(env::Set("DB_USER", "zor"));
  auto child = env::ChildEnvironment();
  EXPECT_NE(std::find(child.begin(), child.end(), "DB_USER=zor"), child.end());
  for (const auto& kv : child) {
    // rfind from position 0 can match only at the start, so 0 would mean the entry has this key.
    EXPECT_NE(kv.rfind("DB_PASS=", 0), 0u);
    EXPECT_NE(kv.rfind("ZK_PASS=", 0), 0u);
    EXPECT_EQ(kv.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(env::Get("DB_PASS"), "s3cret");  // still there for the process itself
  env::Unset("DB_PASS");
  env::Unset("ZK_PASS");
  env::Unset("DB_USER");
}

TEST(Env, SettingsFileRootOnly) {
  testsupport::TempDir dir;
  const std::string f = dir.file("settings");
  // The later ZK_USER replaces zor, and ZK_PASS splits at its first "=", so "p=w \r" is trimmed to
  // p=w.
  testsupport::WriteFile(f, "# digest user\n\nZK_USER = zor\nZK_PASS=p=w \r\n  ZK_USER=again\n", 0600);
  std::map<std::string, std::string> got;
  std::string err;
  ASSERT_TRUE(env::ReadSettingsFile(f, &got, &err)) << err;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"ZK_USER", "again"}, {"ZK_PASS", "p=w"}}));

  struct Case {
    std::string content;
    int mode;
    std::string error_part;
  } cases[] = {
      {"ZK_PASS=hidden\n", 0640, "readable or writable by group or others"},
      {"ZK_PASS=hidden\n", 0602, "readable or writable by group or others"},
      {"ZK_PASS=hidden\nhiddenline\n", 0600, "line 2 is not KEY=value"},
      {"=hidden\n", 0600, "line 1 is not KEY=value"},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(f, c.content, c.mode);
    // Sets the exact bits, whatever the umask or the previous case's file left.
    ASSERT_EQ(chmod(f.c_str(), static_cast<mode_t>(c.mode)), 0);
    got.clear();
    EXPECT_FALSE(env::ReadSettingsFile(f, &got, &err)) << c.content;
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    EXPECT_EQ(err.find("hidden"), std::string::npos) << err;  // no value in the text
    EXPECT_TRUE(got.empty());
  }
  EXPECT_FALSE(env::ReadSettingsFile(dir.file("missing"), &got, &err));
  EXPECT_EQ(err, dir.file("missing") + ": No such file or directory");
  // A directory opens for reading without error, so it is the regular-file check that refuses it.
  EXPECT_FALSE(env::ReadSettingsFile(dir.path(), &got, &err));
}

}  // namespace
