/*
 * Checks file serving at two levels. The table tests call the pure steps (refusal, preconditions,
 * content type, range) with made-up inputs and touch no files. The fixture tests build a small
 * tree with symbolic links and send request names through ResolveInRoot into ServeFile, as a real
 * request would go. The last ones change files between or during requests, so their order of
 * writing, waiting, serving and changing is part of what they test. Table loops print the case's
 * name, path or range on failure.
 */
#include "platform/https/static_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/testsupport.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A dot counts only in the last path component, so "dir.d/noext" has no extension, and letter case
// is ignored. Detection skips leading blanks before the doctype, and JSON has no type of its own
// here: it is plain text.
TEST(HttpsHelpers, ContentTypes) {
  EXPECT_EQ(https::ContentTypeByExtension("/x/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(https::ContentTypeByExtension("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(https::ContentTypeByExtension("noext"), "");
  EXPECT_EQ(https::ContentTypeByExtension("dir.d/noext"), "");
  EXPECT_EQ(https::DetectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(https::DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(https::DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  // The length is given because the data starts with a NUL: built from the bare literal, the
  // string would be empty and the test would check something else.
  EXPECT_EQ(https::DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

// The steps of ServeFile, each by what it decides, without files.

TEST(ServeFileSteps, RefusalByWhatWasFound) {
  using S = https::FileStatus;
  // Status is looked at before the file type: the rows that were not found, allowed or opened have
  // type 0, which would otherwise give 500 as not a regular file. The directory row sets both
  // S_IFDIR and is_dir, as a real result does.
  struct {
    const char* name;
    S status;
    mode_t type;
    bool is_dir;
    int refusal;
  } cases[] = {
      {"a regular file", S::Ok, S_IFREG, false, 0}, {"not found", S::NotFound, 0, false, 404},
      {"not allowed", S::Forbidden, 0, false, 403}, {"not opened", S::Error, 0, false, 500},
      {"a directory", S::Ok, S_IFDIR, true, 403},   {"a pipe", S::Ok, S_IFIFO, false, 500},
      {"a device", S::Ok, S_IFCHR, false, 500},
  };
  for (const auto& c : cases) {
    https::ResolvedFile f;
    f.status = c.status;
    // Permission bits are added to each type, so the type has to be masked out of st_mode;
    // comparing the whole value with S_IFREG would fail.
    f.info.st_mode = c.type | 0644;
    f.is_dir = c.is_dir;
    EXPECT_EQ(https::RefusalStatus(f), c.refusal) << c.name;
  }
}

TEST(ServeFileSteps, PreconditionsByDate) {
  using P = https::Precondition;
  const time_t mtime = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT
  // HTTP dates count whole seconds, so one second to either side is the closest miss that can be
  // expressed.
  const std::string at = https::HttpDate(mtime), before = https::HttpDate(mtime - 1),
                    after = https::HttpDate(mtime + 1);
  // Equality is the edge in both directions: a file changed at 15:04:05 is "not modified" since
  // 15:04:05 and also passes If-Unmodified-Since 15:04:05, while 15:04:04 fails it. POST ignores
  // If-Modified-Since but still obeys If-Unmodified-Since. A header that is not a date counts as
  // not sent.
  struct {
    const char* name;
    std::string method;
    std::vector<std::pair<const char*, std::string>> headers;
    time_t mtime;
    P decided;
  } cases[] = {
      // clang-format off
      {"no precondition", "GET", {}, mtime, P::kNone},
      {"modified since: at the change", "GET", {{"If-Modified-Since", at}}, mtime, P::kNotModified},
      {"modified since: after it", "GET", {{"If-Modified-Since", after}}, mtime, P::kNotModified},
      {"modified since: before it", "GET", {{"If-Modified-Since", before}}, mtime, P::kNone},
      {"modified since, for HEAD", "HEAD", {{"If-Modified-Since", at}}, mtime, P::kNotModified},
      {"modified since, for POST", "POST", {{"If-Modified-Since", at}}, mtime, P::kNone},
      {"modified since with If-None-Match", "GET", {{"If-Modified-Since", at}, {"If-None-Match", "*"}}, mtime,
       P::kNone},
      {"modified since, no file date", "GET", {{"If-Modified-Since", at}}, 0, P::kNone},
      {"modified since, not a date", "GET", {{"If-Modified-Since", "yesterday"}}, mtime, P::kNone},
      {"unmodified since: before the change", "GET", {{"If-Unmodified-Since", before}}, mtime, P::kFailed},
      {"unmodified since: at it", "GET", {{"If-Unmodified-Since", at}}, mtime, P::kNone},
      {"unmodified since, for POST", "POST", {{"If-Unmodified-Since", before}}, mtime, P::kFailed},
      {"unmodified since with If-Match", "GET", {{"If-Unmodified-Since", before}, {"If-Match", "*"}}, mtime, P::kNone},
      {"unmodified since, not a date", "GET", {{"If-Unmodified-Since", "x"}}, mtime, P::kNone},
      {"both: the failure first", "GET", {{"If-Unmodified-Since", before}, {"If-Modified-Since", at}}, mtime,
       P::kFailed},
      // clang-format on
  };
  for (const auto& c : cases) {
    https::Request r;
    r.method = c.method;
    for (const auto& [name, value] : c.headers) r.headers.Set(name, value);
    EXPECT_EQ(https::CheckPreconditions(r, c.mtime), c.decided) << c.name;
  }
}

TEST(ServeFileSteps, ContentTypeByNameElseByFirstBytes) {
  struct {
    const char* path;
    std::optional<std::string> head;  // nullopt: the first bytes cannot be read
    std::optional<std::string> type;
    // Whether the callback may run at all. A known extension must settle the type without it, so
    // the first row gives a CSS name HTML bytes, and the second stays CSS although its bytes
    // cannot be read.
    bool head_read;
  } cases[] = {
      {"/r/app.css", "<html>", "text/css; charset=utf-8", false},
      {"/r/app.css", std::nullopt, "text/css; charset=utf-8", false},
      {"/r/INDEX.HTM", "", "text/html; charset=utf-8", false},
      {"/r/page.unknown", "<html><p>x</p></html>", "text/html; charset=utf-8", true},
      {"/r/noext", "plain words", "text/plain; charset=utf-8", true},
      {"/r/d.x/noext", std::string("\x00\x01\x02", 3), "application/octet-stream", true},
      {"/r/noext", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    bool read = false;
    // The callback records that it was called, which tells a type found by name from one that
    // merely agrees with the bytes.
    auto type = https::ContentTypeOf(c.path, [&] {
      read = true;
      return c.head;
    });
    EXPECT_EQ(type, c.type) << c.path;
    EXPECT_EQ(read, c.head_read) << c.path;
  }
}

TEST(ServeFileSteps, RangeOfAFile) {
  using K = https::RangePlan::Kind;
  const time_t mtime = 1136214245;
  const std::string at = https::HttpDate(mtime), other = https::HttpDate(mtime - 1);
  // Both ends of a range count, and the file has 10 bytes: "2-4" is 3 bytes from 2, "-2" starts at
  // 10 - 2 = 8, and "5-99" is cut at byte 9, leaving 5. Ranges wholly past the end are dropped
  // before counting, so "0-1,20-30" is a single part. If-Range is judged before the range is
  // parsed, which is why a malformed range with another date gives the whole file, not 416.
  struct {
    const char* name;
    std::string method, range, if_range;
    time_t mtime;
    K kind;
    // Both stay 0 unless kind is kPart.
    uint64_t start, length;
  } cases[] = {
      {"no range", "GET", "", "", mtime, K::kWhole, 0, 0},
      {"one range", "GET", "bytes=2-4", "", mtime, K::kPart, 2, 3},
      {"open end", "GET", "bytes=7-", "", mtime, K::kPart, 7, 3},
      {"suffix", "GET", "bytes=-2", "", mtime, K::kPart, 8, 2},
      {"suffix longer than the file", "GET", "bytes=-20", "", mtime, K::kPart, 0, 10},
      {"end past the file", "GET", "bytes=5-99", "", mtime, K::kPart, 5, 5},
      {"blanks and an empty piece", "GET", "bytes= 1-2 ,", "", mtime, K::kPart, 1, 2},
      {"several ranges", "GET", "bytes=0-1,5-6", "", mtime, K::kWhole, 0, 0},
      {"one of two in the file", "GET", "bytes=0-1,20-30", "", mtime, K::kPart, 0, 2},
      {"for HEAD", "HEAD", "bytes=2-4", "", mtime, K::kPart, 2, 3},
      {"for POST", "POST", "bytes=2-4", "", mtime, K::kWhole, 0, 0},
      {"start past the file", "GET", "bytes=20-", "", mtime, K::kUnsatisfiable, 0, 0},
      {"another unit", "GET", "items=1-2", "", mtime, K::kUnsatisfiable, 0, 0},
      {"end before start", "GET", "bytes=4-2", "", mtime, K::kUnsatisfiable, 0, 0},
      {"no dash", "GET", "bytes=4", "", mtime, K::kUnsatisfiable, 0, 0},
      {"empty suffix", "GET", "bytes=-0", "", mtime, K::kUnsatisfiable, 0, 0},
      {"If-Range at the file's date", "GET", "bytes=2-4", at, mtime, K::kPart, 2, 3},
      {"If-Range at another date", "GET", "bytes=2-4", other, mtime, K::kWhole, 0, 0},
      {"If-Range not a date", "GET", "bytes=2-4", "\"tag\"", mtime, K::kWhole, 0, 0},
      {"If-Range, no file date", "GET", "bytes=2-4", at, 0, K::kWhole, 0, 0},
      {"If-Range at another date, malformed range", "GET", "items=1", other, mtime, K::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    https::Request r;
    r.method = c.method;
    // An empty string in the table means the header is not sent, which differs from sending it
    // with an empty value.
    if (!c.range.empty()) r.headers.Set("Range", c.range);
    if (!c.if_range.empty()) r.headers.Set("If-Range", c.if_range);
    const https::RangePlan plan = https::PlanRange(r, c.mtime, 10);
    EXPECT_EQ(plan.kind, c.kind) << c.name;
    EXPECT_EQ(plan.start, c.start) << c.name;
    EXPECT_EQ(plan.length, c.length) << c.name;
  }
}

class StaticTest : public ::testing::Test {
 protected:
  // Lays out the root with secret.txt beside it, not in it, so that any answer holding "secret"
  // has left the root.
  void SetUp() override {
    root_ = dir_.file("root");
    fs::create_directories(root_ + "/css");
    fs::create_directories(root_ + "/d");
    testsupport::WriteFile(root_ + "/index.html", "<html><body>app</body></html>");
    testsupport::WriteFile(root_ + "/css/app.css", "body{}");
    testsupport::WriteFile(root_ + "/page.unknown", "<html><p>x</p></html>");
    testsupport::WriteFile(root_ + "/data.bin", "0123456789");
    testsupport::WriteFile(dir_.file("secret.txt"), "secret");
    fs::create_symlink(root_ + "/css/app.css", root_ + "/inside");
    fs::create_symlink(dir_.file("secret.txt"), root_ + "/outside");
    // Leads out through a directory in the middle of a path, so checking only the last component
    // for a link would miss it.
    fs::create_symlink(dir_.path(), root_ + "/up");
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory of the process.
    fs::create_symlink("css/app.css", root_ + "/relative");
  }
  // Runs one request through both stages; refusals come back as responses too, since ServeFile
  // turns the found status into an answer. The ResolvedFile is a temporary that is gone on return,
  // so a response with w.file has to keep the descriptor open by itself.
  https::Response Serve(const std::string& name, https::Headers h = {}, const std::string& method = "GET") {
    https::Request r;
    r.method = method;
    r.headers = std::move(h);
    https::Response w;
    https::ServeFile(r, w, https::ResolveInRoot(root_, name));
    return w;
  }
  testsupport::TempDir dir_{"static"};
  std::string root_;
};

TEST_F(StaticTest, ResolveStaysInsideTheRoot) {
  using S = https::FileStatus;
  // ".." is cleaned away before the disk is looked at: "/../secret.txt" becomes "/secret.txt"
  // under the root, which does not exist, hence NotFound. Forbidden is for names that do exist but
  // lead out through a link. A file used as a folder ("/index.html/x") counts as missing.
  struct {
    const char* name;
    S status;
    const char* rel;  // the real path under the root
  } cases[] = {
      {"/index.html", S::Ok, "/index.html"},
      {"/css/../index.html", S::Ok, "/index.html"},
      {"/../secret.txt", S::NotFound, ""},
      {"../../../../etc/passwd", S::NotFound, ""},
      {"/inside", S::Ok, "/css/app.css"},
      {"/relative", S::Ok, "/css/app.css"},
      {"/outside", S::Forbidden, ""},
      {"/up/secret.txt", S::Forbidden, ""},
      {"/missing/x", S::NotFound, ""},
      {"/index.html/x", S::NotFound, ""},
      {"/d", S::Ok, "/d"},
      {"/", S::Ok, ""},
  };
  // Resolved paths are real paths, and the temporary folder may itself be reached through a link,
  // so root_ as written might not be their prefix.
  std::string real_root = fs::canonical(root_).string();
  for (const auto& c : cases) {
    auto f = https::ResolveInRoot(root_, c.name);
    EXPECT_EQ(f.status, c.status) << c.name << " " << f.error;
    if (c.status == S::Ok) {
      EXPECT_EQ(f.path, real_root + c.rel) << c.name;
    }
  }
  EXPECT_TRUE(https::ResolveInRoot(root_, "/d").is_dir);
  // 13 counts the 11 characters of the name, the NUL and the "x". Passed on as a C string, the
  // name would end at the NUL and open index.html, so it must be an error instead.
  EXPECT_EQ(https::ResolveInRoot(root_, std::string("/index.html\0x", 13)).status, S::Error);
}

TEST_F(StaticTest, ServeFile) {
  auto w = Serve("/css/app.css");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(w.body, "body{}");
  // The file was written just now, so its date is not known beforehand; it is taken from the
  // answer and sent back below to get the 304.
  std::string last_modified = w.headers.Get("Last-Modified");
  EXPECT_THAT(last_modified, HasSubstr(" GMT"));

  EXPECT_EQ(Serve("/page.unknown").headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Serve("/outside").status, 403);
  EXPECT_EQ(Serve("/nope").status, 404);

  https::Headers h;
  h.Set("If-Modified-Since", last_modified);
  EXPECT_EQ(Serve("/css/app.css", h).status, 304);
  h.Set("If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(Serve("/css/app.css", h).status, 200);

  struct {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } ranges[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},   {"bytes=0-1,5-6", 200, "0123456789", ""},
      {"bytes=20-", 416, "", "bytes */10"},      {"items=1-2", 416, "", "bytes */10"},
  };
  for (const auto& r : ranges) {
    https::Headers rh;
    rh.Set("Range", r.range);
    auto a = Serve("/data.bin", rh);
    EXPECT_EQ(a.status, r.status) << r.range;
    // The body of a 416 is not compared; the empty string in those rows is only a filler.
    if (r.status != 416) {
      EXPECT_EQ(a.body, r.body) << r.range;
    }
    EXPECT_EQ(a.headers.Get("Content-Range"), r.content_range) << r.range;
  }
}

// What is served follows the files on disk however they change after being
// served (and kept for the next time).
TEST_F(StaticTest, ChangedFilesAreServedChanged) {
  // Old and new contents are both four bytes long, so a change can never be noticed by size alone.
  for (const char* name : {"same.txt", "swap.txt", "gone.txt", "a.txt"}) {
    testsupport::WriteFile(root_ + "/" + name, "old!");
  }
  testsupport::WriteFile(root_ + "/b.txt", "new!");
  fs::create_symlink(root_ + "/a.txt", root_ + "/link.txt");
  fs::create_symlink(root_ + "/a.txt", root_ + "/escape.txt");
  // Contents are kept only once they have settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The old link is removed first because create_symlink fails on a name that exists.
  auto relink = [&](const char* link, const std::string& to) {
    fs::remove(root_ + link);
    fs::create_symlink(to, root_ + link);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    int status;
  } cases[] = {
      {"/same.txt",
       [&] {
         // "r+" neither truncates nor replaces the file, so inode and size stay as they were and
         // only the file's times give the change away.
         std::FILE* f = std::fopen((root_ + "/same.txt").c_str(), "r+");  // same size, same file
         std::fputs("new!", f);
         std::fclose(f);
       },
       200},
      {"/swap.txt",
       [&] {
         // Renaming over the name puts a different inode there in one step, with the same size as
         // before.
         testsupport::WriteFile(root_ + "/swap.tmp", "new!");
         fs::rename(root_ + "/swap.tmp", root_ + "/swap.txt");
       },
       200},
      {"/gone.txt", [&] { fs::remove(root_ + "/gone.txt"); }, 404},
      {"/link.txt", [&] { relink("/link.txt", root_ + "/b.txt"); }, 200},
      {"/escape.txt", [&] { relink("/escape.txt", dir_.file("secret.txt")); }, 403},
  };
  for (const auto& c : cases) {
    // Served twice so that the second answer can come from content kept by the first; without this
    // the changes below would not test stale content.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Serve(c.name).body, "old!") << c.name;
  }
  for (const auto& c : cases) c.change();
  for (const auto& c : cases) {
    auto w = Serve(c.name);
    EXPECT_EQ(w.status, c.status) << c.name;
    // Refusal bodies start with the status and a space, such as "404 ", which is four characters
    // like "new!", so one comparison covers both outcomes.
    EXPECT_EQ(w.body.substr(0, 4), c.status == 200 ? "new!" : std::to_string(c.status) + " ") << c.name;
  }
}

// The file served is the one found and checked, whatever its name leads to
// by the time it is read.
TEST_F(StaticTest, WhatWasOpenedIsServed) {
  testsupport::WriteFile(root_ + "/flip.txt", "from inside");
  // Resolved apart from serving, unlike in Serve, so that the name can be changed between the two
  // stages.
  https::ResolvedFile f = https::ResolveInRoot(root_, "/flip.txt");
  ASSERT_EQ(f.status, https::FileStatus::Ok) << f.error;
  // Removing the name does not destroy the file while a descriptor is open on it, so its content
  // can still be read through f.
  fs::remove(root_ + "/flip.txt");
  fs::create_symlink(dir_.file("secret.txt"), root_ + "/flip.txt");
  https::Request r;
  r.method = "GET";
  https::Response w;
  https::ServeFile(r, w, f);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "from inside");
  // A new request resolves the name again, meets the link and is refused.
  EXPECT_EQ(Serve("/flip.txt").status, 403);
}

// A settled small file is answered from its kept content while its name
// leads to it; a link put in its place is found again, and refused.
TEST_F(StaticTest, KeptContentGoesWithTheFileNotTheName) {
  testsupport::WriteFile(root_ + "/kept.txt", "from inside");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // older than a file time's tick
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Serve("/kept.txt").body, "from inside");
  fs::create_symlink(dir_.file("secret.txt"), root_ + "/kept.new");
  // Renaming moves the link itself, not its target, so the name goes from file to link with no
  // moment in which it is missing.
  fs::rename(root_ + "/kept.new", root_ + "/kept.txt");
  auto w = Serve("/kept.txt");
  EXPECT_EQ(w.status, 403);
  // The target's file name contains "secret" as well, so this also checks that the refusal does
  // not reveal where the link leads.
  EXPECT_EQ(w.body.find("secret"), std::string::npos) << w.body;
  // A new file under the name is served as it is.
  fs::remove(root_ + "/kept.txt");
  // The link had to go first: writing through its name would follow it and change secret.txt
  // outside the root.
  testsupport::WriteFile(root_ + "/kept.txt", "inside again");
  EXPECT_EQ(Serve("/kept.txt").body, "inside again");
}

// A larger file is not read whole: the answer names the part of the opened
// file to send.
TEST_F(StaticTest, LargeFilesAreSentFromTheirDescriptor) {
  std::string data(size_t(1) << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide block sizes: offset 1024 holds 20,
  // not 0 again, so a read from a wrong block boundary shows up. The NUL at the start also makes
  // the detected type binary.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 251);
  testsupport::WriteFile(root_ + "/big", data);
  // Reads what a sender would send: length bytes from offset of the opened file. w.file must be
  // set, so callers assert it first. pread takes its own offset and leaves the descriptor's
  // position alone.
  auto part = [](const https::Response& w) {
    std::string out(size_t(w.file->length), '\0');
    EXPECT_EQ(pread(w.file->file->fd(), out.data(), out.size(), off_t(w.file->offset)), ssize_t(out.size()));
    return out;
  };
  auto w = Serve("/big");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  ASSERT_TRUE(w.file);
  EXPECT_EQ(part(w), data);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/octet-stream");

  https::Headers h;
  h.Set("Range", "bytes=1000-1999");
  w = Serve("/big", h);
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.headers.Get("Content-Range"), "bytes 1000-1999/1048576");
  ASSERT_TRUE(w.file);
  // Bytes 1000 to 1999 with both ends counted are 1000 bytes.
  EXPECT_EQ(part(w), data.substr(1000, 1000));

  h.Set("Range", "bytes=2000000-");
  EXPECT_EQ(Serve("/big", h).status, 416);
  https::Headers ims;
  ims.Set("If-Modified-Since", Serve("/big").headers.Get("Last-Modified"));
  w = Serve("/big", ims);
  EXPECT_EQ(w.status, 304);
  // A 304 has no content, so no file may be left in the response to be sent after the headers.
  EXPECT_FALSE(w.file);
}

}  // namespace
