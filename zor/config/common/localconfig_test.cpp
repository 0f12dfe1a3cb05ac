// The local configuration file: its texts without files, then the reader
// and the writer on the file under the test's product root.
#include "zor/config/common/localconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"

namespace {

namespace fs = std::filesystem;

// The product paths lie under a private root for this process (unless the
// binary was given one).
const std::string kPrivateRoot = testsupport::PrivateProductRoot("localconfig-root", testsupport::GivenRoot::kKeep);

// Gives the failure messages and the substring checks a printable form of an error.
std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }
// Permission bits with set-user, set-group and sticky bits, following links; -1 when stat fails,
// which equals no expected mode.
int ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Runs the reader on texts alone. In the second row the key part " \tZK_URI \t" trims to ZK_URI
// and the value part " h1:2181,h2 \r" to "h1:2181,h2", so spaces, tabs and CR go from both sides.
TEST(LocalConfigText, ValueOfTheLastLineOfTheKey) {
  struct Case {
    const char* name;
    std::string text, key, value;
  } cases[] = {
      {"one line", "ZK_URI=h1:2181\n", "ZK_URI", "h1:2181"},
      {"blanks, tabs and CR around both", "A=1\n \tZK_URI \t= h1:2181,h2 \r\n", "ZK_URI", "h1:2181,h2"},
      {"the last line wins", "ZK_URI=a\nZK_URI=b\n", "ZK_URI", "b"},
      {"a later empty value wins", "ZK_URI=a\nZK_URI =\n", "ZK_URI", ""},
      {"no final line break", "B=2\nZK_URI=c", "ZK_URI", "c"},
      {"\"=\" in the value", "DB_CLIENT_CERT_PATH=/a=b/\n", "DB_CLIENT_CERT_PATH", "/a=b/"},
      {"a longer name, a comment, no \"=\"", "OLD_ZK_URI_X=1\n#ZK_URI=2\nZK_URI\n", "ZK_URI", ""},
      {"byte-order mark before the first key", "\xEF\xBB\xBFZK_URI = h1\n", "ZK_URI", "h1"},
      {"a byte-order mark elsewhere is part of the key", "A=1\n\xEF\xBB\xBFZK_URI = h1\n", "ZK_URI", ""},
      {"empty text", "", "ZK_URI", ""},
  };
  // The row's name is printed on a mismatch, since the rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(c.value, common::ZorConfigFileValue(c.text, c.key)) << c.name;
}

// Checks the rewritten text byte for byte, so changes to untouched lines show up as well. A row
// that gives only key and value leaves addWhenMissing false: {"B", "2"} against "A=1\n" adds
// nothing.
TEST(LocalConfigText, RewriteByKey) {
  using L = std::vector<common::ConfigLine>;
  struct Case {
    const char* name;
    std::string before;
    L lines;
    std::string after;
  } cases[] = {
      {"nothing to set", "A=1\n", {}, "A=1\n"},
      {"a line without \"=\" is kept", "ZK_URI\nZK_URI=a\n", {{"ZK_URI", "b"}}, "ZK_URI\nZK_URI = b\n"},
      {"added after a last line without a break", "A=1", {{"ZK_URI", "h", true}}, "A=1\nZK_URI = h\n"},
      {"added to an empty text", "", {{"ZK_URI", "h", true}}, "ZK_URI = h\n"},
      {"not added with an empty value", "A=1\n", {{"ZK_URI", "", true}}, "A=1\n"},
      {"replaced, not added again", "ZK_URI=a\n", {{"ZK_URI", "b", true}}, "ZK_URI = b\n"},
      {"two keys, each its own line", "B=1\nA=1\n", {{"A", "2"}, {"B", "3"}}, "B = 3\nA = 2\n"},
      {"the first of two entries for a key", "A=1\n", {{"A", "2"}, {"A", "3"}}, "A = 2\n"},
      {"a byte-order mark alone is dropped",
       "\xEF\xBB\xBF"
       "A=1\n",
       {{"B", "2"}},
       "A=1\n"},
      {"CRLF lines keep their CR unless rewritten", "A=1\r\nB=2\r\n", {{"A", "3"}}, "A = 3\nB=2\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.after, common::RewriteZorConfigFile(c.before, c.lines)) << c.name;
}

// The local configuration file of each test is its own.
class LocalConfigTest : public ::testing::Test {
 protected:
  // Makes only the parent folder; the configuration file itself starts out missing.
  void SetUp() override { fs::create_directories(fs::path(File()).parent_path()); }
  void TearDown() override {
    // remove_all copes with each shape a test may leave here: a file, a folder or a link. A link
    // is removed itself, not what it points to, so the target needs its own removal.
    fs::remove_all(File());
    fs::remove(File() + ".target");
  }
  static std::string File() { return paths::P(paths::kConfigFile); }
};

// Puts the different shapes a path can have in place of the file and checks value and error
// together. A missing file and a dangling link both fail to open with the same errno; the rows
// hold the reader to telling them apart, no error for the first and an error for the second.
TEST_F(LocalConfigTest, ReadsTheFileOnlyWhenItCanBeRead) {
  struct Case {
    const char* name;
    std::string file;  // content; "<none>" no file, "<dir>" a folder, "<dangling>" a dangling link,
                       // "<link>" a link to a file holding "ZK_URI=h2"
    std::string value;
    bool failed;
  } cases[] = {
      {"a regular file", "A=1\nZK_URI = h1\n", "h1", false},
      {"no line", "A=1\n", "", false},
      {"no file", "<none>", "", false},
      {"a folder", "<dir>", "", true},
      {"a dangling link", "<dangling>", "", true},
      {"a link to a regular file", "<link>", "h2", false},
  };
  for (const auto& c : cases) {
    // Clears the shape left by the row before; a leftover folder or link would spoil the next
    // setup.
    fs::remove_all(File());
    if (c.file == "<dir>") {
      fs::create_directories(File());
    } else if (c.file == "<dangling>") {
      // Nothing creates the ".missing" path, so the link dangles.
      fs::create_symlink(File() + ".missing", File());
    } else if (c.file == "<link>") {
      testsupport::WriteFile(File() + ".target", "ZK_URI=h2\n");
      fs::create_symlink(File() + ".target", File());
    } else if (c.file != "<none>") {
      // Any text other than the four markers is written as the file's content.
      testsupport::WriteFile(File(), c.file);
    }
    auto [value, err] = common::ReadZorConfigFileValue("ZK_URI");
    // Failing rows expect "" here, so an error must not come with a partial value.
    EXPECT_EQ(c.value, value) << c.name;
    EXPECT_EQ(c.failed, err != nullptr) << c.name << ": " << Text(err);
  }
  // The table only checks that a folder fails; this pins the reason given in the error text.
  fs::remove_all(File());
  fs::create_directories(File());
  EXPECT_THAT(Text(common::ReadZorConfigFileValue("ZK_URI").err()), ::testing::HasSubstr(": not a regular file"));
}

// Takes the same kind of rewriting through the real file: read, replace, read back. An empty value
// is written too, giving "ZK_URI = " with its trailing blank, and a key that no line holds is no
// error.
TEST_F(LocalConfigTest, ConfigFileLinesByKey) {
  const std::string file = paths::P(paths::kConfigFile);
  struct Case {
    const char* name;
    std::string before, key, value, after;
  };
  const Case cases[] = {
      {"replaced, nothing added", "PORT=1\nZK_URI=a\nB=2\n", "ZK_URI", "c", "PORT=1\nZK_URI = c\nB=2\n"},
      {"rewritten line again", "PORT=1\nZK_URI = c\nB=2", "ZK_URI", "d", "PORT=1\nZK_URI = d\nB=2"},
      {"blanks around the key", " \tZK_URI \t= a\n", "ZK_URI", "b", "ZK_URI = b\n"},
      {"every matching line", "ZK_URI=a\nZK_URI=b\n", "ZK_URI", "", "ZK_URI = \nZK_URI = \n"},
      {"longer name and comment kept", "MY_ZK_URI=a\n#ZK_URI=b\nZK_URIX=c\nZK_URI\n", "ZK_URI", "d",
       "MY_ZK_URI=a\n#ZK_URI=b\nZK_URIX=c\nZK_URI\n"},
      {"missing key not added", "PORT=1\n", "DB_CLIENT_CERT_PATH", "/x/", "PORT=1\n"},
      {"value with =", "SECURE_DB_CONNECTION=no\n", "SECURE_DB_CONNECTION", "a=b", "SECURE_DB_CONNECTION = a=b\n"},
      {"byte-order mark dropped", "\xEF\xBB\xBFZK_URI=a\nB=2\n", "ZK_URI", "b", "ZK_URI = b\nB=2\n"},
  };
  for (const auto& c : cases) {
    // Mode 0640 differs from the 0600 that the writer passes, so the mode check below shows that
    // an existing file keeps its own.
    testsupport::WriteFile(file, c.before, 0640);
    EXPECT_EQ(nullptr, common::updateZorConfigFile(c.key, c.value)) << c.name;
    EXPECT_EQ(c.after, testsupport::ReadFile(file)) << c.name;
    EXPECT_EQ(0640, ModeOf(file)) << c.name;
  }

  // Several keys in one replacement; only a line that asks for it is added.
  testsupport::WriteFile(file, "PORT=1\nSECURE_DB_CONNECTION=no", 0640);
  // One line of each kind: ZK_URI is missing and asks to be added, SECURE_DB_CONNECTION is present
  // and replaced, DB_CLIENT_CERT_PATH is missing and does not ask, so it is left out.
  ASSERT_EQ(nullptr,
            common::updateZorConfigFileLines(
                {{"ZK_URI", "h:2181", true}, {"SECURE_DB_CONNECTION", "yes"}, {"DB_CLIENT_CERT_PATH", "/x/"}}));
  // ZK_URI comes first in the request but last in the file, because additions follow the existing
  // lines. The old last line had no break, so one is put in before it.
  EXPECT_EQ("PORT=1\nSECURE_DB_CONNECTION = yes\nZK_URI = h:2181\n", testsupport::ReadFile(file));

  testsupport::WriteFile(file, "ZK_URI=a\n", 0600);
  ASSERT_EQ(nullptr, common::updatezkuri("127.0.0.1:2181,127.0.0.2"));
  EXPECT_EQ("ZK_URI = 127.0.0.1:2181,127.0.0.2\n", testsupport::ReadFile(file));

  // A value that would add lines is refused; the file stays as it was.
  for (const std::string& bad : std::vector<std::string>{"a\nPORT=2", "a\r", std::string("a\0b", 3)}) {
    // The three values carry LF, CR and NUL in turn. The last is built with its length, as a plain
    // literal would end at "a" and be accepted.
    gofmt::error err = common::updatezkuri(bad);
    EXPECT_EQ(pyxerr::ErrInvalidInput, pyxerr::testing::Code(err)) << Text(err);
    // Still the text of the successful update above, so the refusal came before any write.
    EXPECT_EQ("ZK_URI = 127.0.0.1:2181,127.0.0.2\n", testsupport::ReadFile(file));
  }

  // A file that cannot be read is not created.
  fs::remove(file);
  // Unlike the lookup, which answers "" for a missing file, an update passes the read error on and
  // stops before its write step.
  gofmt::error err = common::updatezkuri("x");
  EXPECT_THAT(Text(err), ::testing::HasSubstr("no such file or directory"));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
