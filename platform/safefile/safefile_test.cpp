/*
 * Checks file replacement, folder listing, clean-up and bounded reading on real files. The file
 * tests each work in a testsupport::TempDir and compare what the calls report with what the folder
 * then holds: content, mode bits and number of entries. Replacement is tried whole through
 * WriteFile and split into Prepare and Commit, because the state between the two is where the
 * temporary file can be seen. The FdCloser test follows one descriptor from holder to holder and
 * asks the kernel whether it is still open.
 */
#include "platform/safefile/safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "testsupport/testsupport.h"

namespace {

// Masks off the file type, so a regular file's 0100640 compares as plain 0640. stat follows
// symbolic links, so for a link this is the mode of the file it ends at.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Counts hidden names too, so a leftover temporary shows up as one entry too many; ListFolder
// would skip it. The folder must exist.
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
  // The explicit length keeps the NUL and the "b" after it; a bare literal would end at "a".
  ASSERT_TRUE(safefile::WriteFile(p, std::string("a\0b", 3), 0600));
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(testsupport::ReadFile(p), std::string("a\0b", 3));

  // 0640 differs from the 0600 passed to the writes below, so a mode that was reset instead of
  // kept would show.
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
  // The parent folder does not exist, so the failure comes at the first step, creating the
  // temporary file.
  EXPECT_FALSE(safefile::WriteFile(dir.file("missing/k"), "x", 0600, &f));
  EXPECT_EQ(f.op, "open");
  EXPECT_EQ(f.errnum, ENOENT);

  std::string p = dir.file("k");
  testsupport::WriteFile(p, "old", 0600);
  {
    safefile::PendingFile pending;
    ASSERT_TRUE(pending.Prepare(p, "new", 0600));
    // Two entries: the old target, still untouched, and the temporary file beside it.
    EXPECT_EQ(EntriesIn(dir.path()), 2);
  }  // never committed
  EXPECT_EQ(testsupport::ReadFile(p), "old");
  EXPECT_EQ(EntriesIn(dir.path()), 1);
}

TEST(SafeFile, TemporaryFilesAreHiddenFromFolderReaders) {
  testsupport::TempDir dir;
  std::string p = dir.file("SSCert.pem");
  // Declared after dir and so destroyed before it: if an assertion returns early, the temporary
  // file is removed while its folder still exists.
  safefile::PendingFile pending;
  ASSERT_TRUE(pending.Prepare(p, "new", 0644));
  ASSERT_TRUE(pending.pending());
  // Read with plain readdir, since ListFolder would leave out the very name looked for here.
  std::vector<std::string> all;
  DIR* d = ::opendir(dir.path().c_str());
  while (dirent* e = ::readdir(d)) all.push_back(e->d_name);
  ::closedir(d);
  // A dotted name with a suffix of its own: neither "*.pem" nor a reader of
  // visible files takes it.
  std::string temp;
  for (const auto& n : all) {
    if (n != "." && n != "..") temp = n;
  }
  EXPECT_THAT(temp, ::testing::MatchesRegex("\\.SSCert\\.pem\\.[A-Za-z0-9]{6}\\.tmp"));
  EXPECT_TRUE(safefile::IsTemporaryName(temp));
  // Starts with an entry, so the check for an empty list also shows that ListFolder replaces the
  // content and does not append.
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(safefile::ListFolder(dir.path(), &names));
  EXPECT_TRUE(names.empty());
  ASSERT_TRUE(pending.Commit());
  ASSERT_TRUE(safefile::ListFolder(dir.path(), &names));
  EXPECT_EQ(names, std::vector<std::string>{"SSCert.pem"});

  safefile::Failure fail;
  // names still holds "SSCert.pem" from the call before, so finding it empty below proves that a
  // failure clears it.
  EXPECT_FALSE(safefile::ListFolder(dir.file("none"), &names, &fail));
  EXPECT_EQ(fail.errnum, ENOENT);
  EXPECT_EQ(fail.op, "open");
  EXPECT_EQ(fail.path, dir.file("none"));
  EXPECT_TRUE(names.empty());
}

TEST(SafeFile, OnlyTemporariesOfItsOwnFormAreRemoved) {
  // The near misses each break one part of the form: no leading dot, five random characters, a
  // further suffix, a "-" among the six, or nothing left as the target's name ("..a1B2c3.tmp"). A
  // target that itself starts with a dot gives two dots and is still accepted.
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".k.a1B2c3.tmp", true},
      {"..encZORCreds.Zz09yY.tmp", true},
      {"k", false},
      {".k", false},
      {"k.a1B2c3.tmp", false},
      {".k.a1B2c.tmp", false},
      {".k.a1B2c3.tmp.pem", false},
      {".k.a1-2c3.tmp", false},
      {"..a1B2c3.tmp", false},
      {"SSCert.pem.tmp-a1B2c3", false},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(safefile::IsTemporaryName(c.name), c.temporary) << c.name;
    testsupport::WriteFile(dir.file(c.name), "x");
  }
  std::filesystem::create_directory(dir.file(".sub.a1B2c3.tmp"));  // not a file of ours
  std::vector<std::string> removed = safefile::RemoveTemporaries(dir.path());
  // The order is part of the check: "." sorts before "k", so the double-dotted name comes first.
  // The folder .sub.a1B2c3.tmp has a matching name and is spared only for its type.
  EXPECT_EQ(removed, (std::vector<std::string>{dir.file("..encZORCreds.Zz09yY.tmp"), dir.file(".k.a1B2c3.tmp")}));
  for (const auto& c : cases) EXPECT_EQ(::access(dir.file(c.name).c_str(), F_OK) == 0, !c.temporary) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file(".sub.a1B2c3.tmp")));
}

TEST(SafeFile, SymbolicLinksAreWrittenThroughToTheirTarget) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("real"));
  std::filesystem::create_directories(dir.file("conf"));
  const std::string target = dir.file("real/status.json");
  testsupport::WriteFile(target, "old", 0640);
  // The rows depend on their order: chain.json points to abs.json, which the first row creates.
  struct Case {
    const char* name;
    std::string link;  // under conf/
    std::string points_to;
  } cases[] = {
      {"absolute link", "abs.json", target},
      {"relative link", "rel.json", "../real/status.json"},
      {"link to a link", "chain.json", "abs.json"},
  };
  for (const auto& c : cases) {
    const std::string link = dir.file("conf/" + c.link);
    ASSERT_EQ(::symlink(c.points_to.c_str(), link.c_str()), 0) << c.name;
    ASSERT_TRUE(safefile::WriteFile(link, std::string("via ") + c.name, 0600)) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
    // Each row writes its own text, so a write that landed elsewhere would leave the text of the
    // row before and fail here.
    EXPECT_EQ(testsupport::ReadFile(target), std::string("via ") + c.name);
    EXPECT_EQ(ModeOf(target), 0640u) << c.name;
  }
  EXPECT_EQ(EntriesIn(dir.file("real")), 1);  // no temporary left beside the target

  // A link to a file not there yet: the file is made where the link points.
  const std::string dangling = dir.file("conf/new.json");
  // The relative path counts from conf/, where the link lies, not from the working directory.
  ASSERT_EQ(::symlink("../real/new.json", dangling.c_str()), 0);
  ASSERT_TRUE(safefile::WriteFile(dangling, "fresh", 0600));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(testsupport::ReadFile(dir.file("real/new.json")), "fresh");
  EXPECT_EQ(ModeOf(dir.file("real/new.json")), 0600u);

  // A loop of links is refused, nothing written.
  const std::string loop = dir.file("conf/loop");
  // The link names itself, so following it never ends at a file.
  ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
  safefile::Failure f;
  EXPECT_FALSE(safefile::WriteFile(loop, "x", 0600, &f));
  EXPECT_EQ(f.errnum, ELOOP);
}

TEST(FdCloser, ClosesOnceByItsLastHolderOrWhenReset) {
  auto open_one = [] { return safefile::FdCloser(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };
  // F_GETFD changes nothing and fails on a closed descriptor, which makes it a harmless probe.
  auto is_open = [](int fd) { return fcntl(fd, F_GETFD) >= 0; };
  int fd = -1;
  {
    safefile::FdCloser first = open_one();
    fd = first.fd();
    ASSERT_GE(fd, 0);
    safefile::FdCloser second(std::move(first));
    EXPECT_EQ(first.fd(), -1);
    EXPECT_EQ(second.fd(), fd);
    safefile::FdCloser third;
    third = std::move(second);
    EXPECT_TRUE(is_open(fd));
    // Taking another descriptor closes the one held before.
    safefile::FdCloser other = open_one();
    // Opened while fd is still open, so the two numbers differ and the check that fd was closed is
    // not misled by a reused number.
    const int other_fd = other.fd();
    third = std::move(other);
    EXPECT_FALSE(is_open(fd));
    fd = other_fd;
    third.reset();
    EXPECT_EQ(third.fd(), -1);
    EXPECT_FALSE(is_open(fd));
    fd = open_one().fd();  // closed at the end of the statement
    EXPECT_FALSE(is_open(fd));
  }
}

TEST(SafeFile, ReadFileReportsErrno) {
  testsupport::TempDir dir;
  // Not empty at the start, so the check below shows that a failed read clears it.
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
  // With the limit of 64 used below, 64 bytes are accepted and 65 refused: the limit itself is
  // allowed.
  testsupport::WriteFile(dir.file("big"), std::string(65, 'x'));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(::symlink(dir.file("small").c_str(), dir.file("link").c_str()), 0);
  using R = safefile::ReadRefusal;
  // errnum is set only where a system call failed, so the missing file has kNone with ENOENT and
  // the refusals have 0. /dev/zero never ends and /dev/null reads as empty, so their refusal must
  // come from the type, not from the size.
  struct Case {
    std::string path;
    bool ok;
    R refusal;
    int errnum;
  } cases[] = {
      {dir.file("small"), true, R::kNone, 0},       {dir.file("link"), true, R::kNone, 0},
      {dir.file("limit"), true, R::kNone, 0},       {dir.file("big"), false, R::kTooLarge, 0},
      {dir.file("fifo"), false, R::kNotRegular, 0}, {dir.path(), false, R::kNotRegular, 0},
      {"/dev/zero", false, R::kNotRegular, 0},      {"/dev/null", false, R::kNotRegular, 0},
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
  // The number in the text comes from the second argument, 1 << 20 = 1048576; the failure itself
  // carries no size.
  safefile::ReadFailure f{R::kTooLarge, 0};
  EXPECT_EQ(safefile::RefusalText(f, 1 << 20), "larger than 1048576 bytes");
  f.refusal = R::kNotRegular;
  EXPECT_EQ(safefile::RefusalText(f, 1 << 20), "not a regular file");
}

}  // namespace
