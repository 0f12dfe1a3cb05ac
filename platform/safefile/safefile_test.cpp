#include "platform/safefile/safefile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "testsupport/testsupport.h"

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

int EntriesIn(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  }
  ::closedir(d);
  return n;
}

TEST(SafeFile, NewFileGetsModeExistingKeepsItsMode) {
  testsupport::TempDir dir;
  std::string p = dir.file("k");
  ASSERT_TRUE(safefile::WriteFile(p, std::string("a\0b", 3), 0600));
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(testsupport::ReadFile(p), std::string("a\0b", 3));

  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(safefile::WriteFile(p, "longer content", 0600));
  EXPECT_EQ(ModeOf(p), 0640u);
  ASSERT_TRUE(safefile::WriteFile(p, "x", 0600));
  EXPECT_EQ(testsupport::ReadFile(p), "x");  // replaced whole, no old tail
  EXPECT_EQ(EntriesIn(dir.path()), 1);       // no temporary file left
}

TEST(SafeFile, FailuresLeaveTheTargetAndNoTemporary) {
  testsupport::TempDir dir;
  safefile::Failure f;
  EXPECT_FALSE(safefile::WriteFile(dir.file("missing/k"), "x", 0600, &f));
  EXPECT_EQ(f.op, "open");
  EXPECT_EQ(f.errnum, ENOENT);

  std::string p = dir.file("k");
  testsupport::WriteFile(p, "old", 0600);
  {
    safefile::PendingFile pending;
    ASSERT_TRUE(pending.Prepare(p, "new", 0600));
    EXPECT_EQ(EntriesIn(dir.path()), 2);
  }  // never committed
  EXPECT_EQ(testsupport::ReadFile(p), "old");
  EXPECT_EQ(EntriesIn(dir.path()), 1);
}

TEST(SafeFile, ReadFileReportsErrno) {
  testsupport::TempDir dir;
  std::string out = "stale";
  int e = 0;
  EXPECT_FALSE(safefile::ReadFile(dir.file("none"), &out, &e));
  EXPECT_EQ(e, ENOENT);
  EXPECT_TRUE(out.empty());
  testsupport::WriteFile(dir.file("f"), std::string(40000, 'z'));
  ASSERT_TRUE(safefile::ReadFile(dir.file("f"), &out, &e));
  EXPECT_EQ(out.size(), 40000u);
}

TEST(SafeFile, ReadRegularFileTakesOnlyBoundedRegularFiles) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("small"), "pem");
  testsupport::WriteFile(dir.file("limit"), std::string(64, 'x'));
  testsupport::WriteFile(dir.file("big"), std::string(65, 'x'));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(::symlink(dir.file("small").c_str(), dir.file("link").c_str()), 0);
  using R = safefile::ReadRefusal;
  struct Case {
    std::string path;
    bool ok;
    R refusal;
    int errnum;
  } cases[] = {
      {dir.file("small"), true, R::kNone, 0},
      {dir.file("link"), true, R::kNone, 0},
      {dir.file("limit"), true, R::kNone, 0},
      {dir.file("big"), false, R::kTooLarge, 0},
      {dir.file("fifo"), false, R::kNotRegular, 0},
      {dir.path(), false, R::kNotRegular, 0},
      {"/dev/zero", false, R::kNotRegular, 0},
      {"/dev/null", false, R::kNotRegular, 0},
      {dir.file("none"), false, R::kNone, ENOENT},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    safefile::ReadFailure f;
    EXPECT_EQ(safefile::ReadRegularFile(c.path, 64, &out, &f), c.ok) << c.path;
    EXPECT_EQ(f.refusal, c.refusal) << c.path;
    EXPECT_EQ(f.errnum, c.errnum) << c.path;
    if (!c.ok) {
      EXPECT_EQ(out, "") << c.path;
    }
  }
  safefile::ReadFailure f{R::kTooLarge, 0};
  EXPECT_EQ(safefile::RefusalText(f, 1 << 20), "larger than 1048576 bytes");
  f.refusal = R::kNotRegular;
  EXPECT_EQ(safefile::RefusalText(f, 1 << 20), "not a regular file");
}

}  // namespace
