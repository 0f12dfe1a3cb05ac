/*
 * Drives the log facade through its public calls and compares the exact lines that arrive in a
 * file, on standard output or in a pipe. The fixture resets the process-wide facade around each
 * test, and its InitFile gives the facade a fresh file whose lines are read back with the varying
 * time pair cut off. The first tests fix the format, the order of fields, the cutting of long
 * values and the levels, including levels that come from a source. The later ones run threads or a
 * child process against one output, to check that lines stay whole, keep their thread's order and
 * survive a fatal end.
 */
#include "zor/shared/zlog/zlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "platform/gotime/gotime.h"
#include "testsupport/testsupport.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/group.h"
#include "zor/shared/zlog/zlog_testing.h"

namespace zlog {
namespace {

// Splits at line feeds. A last line without its line feed is returned like the others, so a test
// that cares about a cut end has to look at the raw text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file-mode lines of path with their leading time pair checked and cut off.
std::vector<std::string> FileLines(const std::string& path) {
  // The pattern takes in the blank after the time pair, so what remains of a line starts at
  // "level=". The zone is either Z or an offset such as +01:00.
  static const std::regex kTime(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
  std::vector<std::string> out;
  for (const auto& line : Lines(testsupport::ReadFile(path))) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
    // A line without a time pair is kept whole, so the caller's comparison shows it as well.
    out.push_back(m.empty() ? line : m.suffix().str());
  }
  return out;
}

// Gives each test its own directory and a facade without state from the test before. Within
// namespace zlog the name testing finds the facade's own test helpers first, which is why gtest's
// names are written with a leading "::".
class ZlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Reset();
    path_ = dir_.file("zor.log");
  }
  // Runs before dir_ is destroyed, so the facade has let go of the log file when its directory
  // goes.
  void TearDown() override { testing::Reset(); }

  // Initialises the facade on a fresh log file with the given level.
  void InitFile(const std::string& level) {
    // LogFile::Open appends, so a second InitFile in one test would otherwise find the earlier
    // lines. A holder of the old file keeps writing to the unlinked one, not to the new.
    std::remove(path_.c_str());
    gofmt::error err;
    auto file = LogFile::Open(path_, &err);
    // A failed ASSERT leaves this function only; the test that called it goes on.
    ASSERT_TRUE(file) << err->Error();
    // ZlogInit reports no error even for an unknown level or a failing level source, so this holds
    // for those tests too. Once this function returns, the facade is what keeps the file open.
    EXPECT_EQ(ZlogInit(Logger{file, level, "ZOR-TEST"}), nullptr);
  }
  std::vector<std::string> Logged() { return FileLines(path_); }

  testsupport::TempDir dir_;
  std::string path_;
};

// Captures what the process writes on standard output.
class StdoutCapture {
 public:
  // Redirects the descriptor and not the stdio stream, because the facade writes by system call.
  // The flush comes first so that text already buffered in stdout still goes to the old target.
  explicit StdoutCapture(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // May be called again: the first call restores standard output and sets saved_ to -1, later ones
  // just read the file.
  std::string Stop() {
    if (saved_ >= 0) {
      // Must precede the dup2, or text buffered during the capture would come out on the restored
      // output.
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return testsupport::ReadFile(path_);
  }
  // Restores standard output when a failed ASSERT leaves the test before its own Stop.
  ~StdoutCapture() { Stop(); }

 private:
  std::string path_;
  int saved_ = -1;
};

// The status is set on purpose: a call without WithStatus that wrote it into its entry would break
// the exact comparisons below.
const LogFields kFields{mod::CONFIG, op::READ, gofmt::NewError("status-text")};

// Each case logs to a fresh file at its own level, and its whole output is compared, so an entry
// too many fails as surely as a wrong one.
TEST_F(ZlogTest, FileModeLines) {
  struct Case {
    const char* name;
    const char* level;
    std::function<void()> call;
    std::vector<std::string> want;  // after the time pair
  };
  const gofmt::error x = gofmt::NewError("x");
  const Case cases[] = {
      {"bare message", "info", [] { kFields.Infof("hello"); }, {"level=info msg=hello"}},
      {"bare characters", "info", [] { kFields.Infof("a-b.c_d/e@f^g+h09"); }, {"level=info msg=a-b.c_d/e@f^g+h09"}},
      {"blank", "info", [] { kFields.Infof("a b"); }, {R"(level=info msg="a b")"}},
      {"quote and backslash",
       "info",
       [] { kFields.Infof(R"(say "hi" \ok)"); },
       {R"(level=info msg="say \"hi\" \\ok")"}},
      {"line feed and tab", "info", [] { kFields.Infof("a\tb\n"); }, {R"(level=info msg="a\tb\n")"}},
      {"non-ASCII kept", "info", [] { kFields.Infof("größe 日本"); }, {R"(level=info msg="größe 日本")"}},
      // Written as JSON strings are, which every logfmt reader takes.
      {"control and invalid UTF-8",
       "info",
       [] { kFields.Infof("a\x01\xff\a\v\x7f\x1b[0m"); },
       {R"(level=info msg="a\u0001\ufffd\u0007\u000b\u007f\u001b[0m")"}},
      {"non-printable characters",
       "info",
       [] { kFields.Infof("\u00ad\U000e0001\xe2\x80"); },
       {R"(level=info msg="\u00ad\udb40\udc01\ufffd\ufffd")"}},
      {"reason in a field",
       "info",
       [x] {
         LogFields{kFields.Mname, kFields.Op, x}.ErrorfWithStatus("failed");
       },
       {R"(level=error msg=failed error=x)"}},
      {"no reason, no field",
       "info",
       [] {
         LogFields{kFields.Mname, kFields.Op, nullptr}.WarnfWithStatus("w %d", 1);
       },
       {R"(level=warning msg="w 1")"}},
      {"colon needs quotes", "info", [] { kFields.Infof("k:v"); }, {R"(level=info msg="k:v")"}},
      {"empty format, no msg", "info", [] { kFields.Errorf(""); }, {"level=error"}},
      {"no values", "info", [] { kFields.Error(); }, {R"(level=error msg="[]")"}},
      {"values as one list",
       "info",
       [x] { kFields.Error("Error while reading", x); },
       {R"(level=error msg="[Error while reading x]")"}},
      {"one value in brackets",
       "info",
       [] { kFields.Info("Waiting for Shutdown signal"); },
       {R"(level=info msg="[Waiting for Shutdown signal]")"}},
      {"formatted values",
       "info",
       [x] { kFields.Errorf("%s=%d %v %t", "n", 3, x, true); },
       {R"(level=error msg="n=3 x true")"}},
      {"nil inside a list",
       "info",
       [] { kFields.Errorf("%s %d", std::vector<gofmt::error>{nullptr}, std::vector<std::nullptr_t>{nullptr}); },
       {R"(level=error msg="[<nil>] [<nil>]")"}},
      {"time texts with bytes escaped",
       "info",
       [] {
         gotime::Duration d;
         // Escaped twice: the error's text already shows the two bytes as \xc3\xa9 between quotes,
         // and quoting the message then puts a backslash before each of those backslashes and
         // quotes.
         kFields.Errorf("%v", gotime::ParseDuration("1\xc3\xa9", &d));
       },
       {R"(level=error msg="time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\"")"}},
      {"warning", "warning", [] { kFields.Warnf("w"); }, {"level=warning msg=w"}},
      {"gates at info",
       "info",
       [] {
         // Debug is 5 and info admits up to 4, so these two leave no line; warning is 3 and
         // passes.
         kFields.Debugf("no");
         kFields.Debug("no");
         kFields.Warnf("yes");
       },
       {"level=warning msg=yes"}},
      {"gates at error",
       "error",
       [] {
         kFields.Warnf("no");
         kFields.Info("no");
         kFields.Errorf("yes");
       },
       {"level=error msg=yes"}},
      {"trace: debug without source", "trace", [] { kFields.Debugf("d"); }, {"level=debug msg=d"}},
      {"package-level calls",
       "info",
       [] {
         zlog::Info("i", 1);
         zlog::Errorf("e%d", 2);
         zlog::Error();
         zlog::Debugf("no");
         zlog::Debug("no");
       },
       {R"(level=info msg="[i 1]")", "level=error msg=e2", R"(level=error msg="[]")"}},
  };
  for (const auto& c : cases) {
    InitFile(c.level);
    c.call();
    EXPECT_EQ(Logged(), c.want) << c.name;
  }
}

// Format characters, unassigned code points and non-characters never reach
// the log raw; letters, marks, numbers, punctuation and symbols do.
TEST_F(ZlogTest, NonPrintableCharactersAreEscaped) {
  InitFile("info");
  kFields.Infof("a\u0378b\u0600c\u061Cd\u0890e\uFDD0f\U000E0001g");
  // Nothing here is escaped, yet the value is quoted, since only a few ASCII characters may stand
  // bare.
  kFields.Infof("\u00E9\u0301\u0660\u060C\u20AC");
  EXPECT_EQ(Logged(), (std::vector<std::string>{R"(level=info msg="a\u0378b\u0600c\u061cd\u0890e\ufdd0f\udb40\udc01g")",
                                                "level=info msg=\"\u00E9\u0301\u0660\u060C\u20AC\""}));
}

// The time pair is the local time of each call, also after the second changes.
TEST_F(ZlogTest, TimeIsTheSecondOfTheCall) {
  // Takes samples in two different seconds, so a time text kept from the first call would fail on
  // the second.
  InitFile("info");
  std::vector<std::int64_t> seconds;
  for (int tries = 0; tries < 5 && seconds.size() < 2; ++tries) {
    if (!seconds.empty()) {  // wait for the next second
      while (gotime::Time::Now().Unix() == seconds.back()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::int64_t before = gotime::Time::Now().Unix();
    kFields.Infof("t");
    // When the second turns between the two clock readings, either value could be in the entry, so
    // the sample is dropped. Its line stays in the file, which does no harm because only the last
    // line is looked at. Five tries leave room for this.
    if (gotime::Time::Now().Unix() != before) continue;  // the second turned during the call
    const std::string line = Lines(testsupport::ReadFile(path_)).back();
    EXPECT_TRUE(line.starts_with("time=\"" + gotime::Time::Unix(before).FormatRFC3339() + "\" ")) << line;
    seconds.push_back(before);
  }
  EXPECT_EQ(seconds.size(), 2u);
}

// Logs from a function of its own, to show that "source" names the function holding the call. The
// stored number is that of the line right below the assignment, so the two must stay adjacent.
void LogFromHelper(int* line) {
  *line = __LINE__ + 1;
  kFields.Debugf("d");
}

TEST_F(ZlogTest, SourceOnlyAtDebug) {
  InitFile("debug");
  int helper_line = 0;
  LogFromHelper(&helper_line);
  // Must stay directly above the call it counts for; a line put between them makes the expected
  // number wrong.
  const int here = __LINE__ + 1;
  zlog::Info("i");
  // At level debug the info entry carries "source" too: the level in force decides, not that of
  // the entry. The spelling {anonymous} is how GCC names an unnamed namespace in
  // std::source_location.
  EXPECT_EQ(Logged(),
            (std::vector<std::string>{
                gofmt::Sprintf(R"(level=debug msg=d source="zlog_test.cpp:zlog::{anonymous}::LogFromHelper:%d")",
                               helper_line),
                gofmt::Sprintf(R"(level=info msg="[i]" source="zlog_test.cpp:zlog::{anonymous}::)"
                               R"(ZlogTest_SourceOnlyAtDebug_Test::TestBody:%d")",
                               here),
            }));
}

// A group's entries wait for its end, which writes them, whole and in order,
// before it returns; an entry above the level is not written at all.
TEST_F(ZlogTest, AGroupWritesItsEntriesAtItsEnd) {
  InitFile("info");
  {
    Group together;
    zlog::Info("a");
    {
      // The end of a nested group writes nothing by itself; its entry joins those of the outer
      // group, between "a" and "c".
      Group inner;
      kFields.Infof("b %d", 2);
      kFields.Debugf("not at info");
    }
    EXPECT_EQ(Logged().size(), 0u);  // the outer group is still open
    kFields.Infof("c");
  }
  EXPECT_EQ(Logged(),
            (std::vector<std::string>{"level=info msg=\"[a]\"", "level=info msg=\"b 2\"", "level=info msg=c"}));
  // With no group open, an entry is again in the file when its call returns: three from the group
  // and this one make four.
  zlog::Info("after");
  EXPECT_EQ(Logged().size(), 4u);
}

TEST_F(ZlogTest, ConsoleModeQuotesEveryValue) {
  // Has to be in place before the first entry, since without a file the facade writes to standard
  // output.
  StdoutCapture capture(dir_.file("stdout"));
  ZlogInit(Logger{nullptr, "info", ""});
  kFields.Infof("hello");
  kFields.Errorf("");
  kFields.Infof("a \"b\"");
  // Stop runs while the arguments are evaluated, so gtest's report of a failure goes to the real
  // output and not into the capture.
  EXPECT_EQ(Lines(capture.Stop()), (std::vector<std::string>{
                                       R"(level="info" msg="hello")",
                                       R"(level="error")",
                                       R"(level="info" msg="a \"b\"")",
                                   }));
}

TEST_F(ZlogTest, FieldsOfTheRecordAreNotWritten) {
  InitFile("debug");
  // The three texts searched for do not occur in the test's name, which "source" writes at this
  // level, so a hit can come only from the record.
  LogFields{mod::REPORT_AGGREGATOR, op::DATASCALECONFIG, gofmt::NewError("secret-status")}.Errorf("m");
  const std::string text = testsupport::ReadFile(path_);
  EXPECT_EQ(text.find("REPORT-AGGREGATOR"), std::string::npos) << text;
  EXPECT_EQ(text.find("DATASCALECONFIG"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-status"), std::string::npos) << text;
}

TEST_F(ZlogTest, EntryFieldsGoOnEveryEntryOfTheirThreadWhileTheyLive) {
  InitFile("info");
  {
    // The value holds a blank, "," and "=", so it must come out quoted, while "bind" below is
    // written bare.
    EntryFields outer({{"dn", "cn=a b,o=x"}});
    LogFields{mod::CONFIG, op::READ, gofmt::NewError("why")}.ErrorfWithStatus("first");
    {
      const EntryFields inner({{"step", "bind"}});
      // Added to the outer scope, from the next entry on.
      outer.Add("client", "127.0.0.1:5");
      Info("second");
    }
    // Another thread's entries carry none of them.
    std::thread([] { Info("other thread"); }).join();
    // The inner scope has ended, so "step" is gone; "client" stays, because it was added to the
    // outer scope although the inner one was open then.
    Info("third");
  }
  Info("after");
  const auto lines = Logged();
  // Stops the test here when the count is wrong, as the checks below index the lines.
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ(R"(level=error msg=first dn="cn=a b,o=x" error=why)", lines[0]);
  EXPECT_EQ(R"(level=info msg="[second]" client="127.0.0.1:5" dn="cn=a b,o=x" step=bind)", lines[1]);
  EXPECT_EQ(R"(level=info msg="[other thread]")", lines[2]);
  EXPECT_EQ(R"(level=info msg="[third]" client="127.0.0.1:5" dn="cn=a b,o=x")", lines[3]);
  EXPECT_EQ(R"(level=info msg="[after]")", lines[4]);
}

// After "msg" every field stands in the order of its key, "error" and
// "source" among the scopes' fields; of two with one key the outer comes
// first.
TEST_F(ZlogTest, FieldsAfterTheMessageStandInTheOrderOfTheirKeys) {
  InitFile("debug");
  // The keys are given out of order on purpose. Sorted they run a, client, dn, dn, error, sort,
  // source, zone; "sort" precedes "source" because t comes before u in the fourth place, and the
  // outer d comes before the inner d2.
  const EntryFields outer({{"zone", "z1"}, {"dn", "d"}, {"client", "c"}});
  const EntryFields inner({{"sort", "s"}, {"dn", "d2"}, {"a", "1"}});
  // The call must remain on the very next line, as its number is expected in "source".
  const int here = __LINE__ + 1;
  LogFields{mod::CONFIG, op::READ, gofmt::NewError("why")}.ErrorfWithStatus("m");
  EXPECT_EQ(Logged(), std::vector<std::string>{gofmt::Sprintf(
                          R"(level=error msg=m a=1 client=c dn=d dn=d2 error=why sort=s source="zlog_test.cpp:)"
                          R"(zlog::{anonymous}::ZlogTest_FieldsAfterTheMessageStandInTheOrderOfTheirKeys_Test::)"
                          R"(TestBody:%d" zone=z1)",
                          here)});
}

// Each value of an entry is cut on its own, whichever call made it; the
// format's texts and the short values between stay whole.
TEST_F(ZlogTest, EveryValueOfAnEntryIsCutToTheBoundWithAMark) {
  InitFile("info");
  const std::string url(64 * 1024, 'u'), dn(1 << 20, 'd'), why(5000, 'w');
  // Builds the expected form of a long value: its first 2048 bytes, then the mark with the full
  // length. For url that is 2048 times u and "...[cut, 65536 bytes]".
  auto cut = [](char c, std::size_t length) {
    return std::string(kMaxValueBytes, c) + "...[cut, " + std::to_string(length) + " bytes]";
  };
  {
    const EntryFields who({{"dn", dn}});
    // These three calls reach the cutting by different ways: %s with a status, %v beside %q, and a
    // list. The dn scope is open for all of them, so its cut value appears in each entry.
    LogFields{mod::CONFIG, op::READ, gofmt::NewError(why)}.ErrorfWithStatus("URL %s of %s", url, "me");
    LogFields{mod::CONFIG, op::READ, nullptr}.Infof("URL %v and %q", url, "me");
    Info(url, "me");
  }
  // The quotes come from the mark, whose brackets, comma and blanks may not stand bare.
  const std::string in_dn = " dn=\"" + cut('d', dn.size()) + "\"";
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "level=error msg=\"URL " + cut('u', url.size()) + " of me\"" + in_dn + " error=\"" +
                              cut('w', why.size()) + "\"",
                          "level=info msg=\"URL " + cut('u', url.size()) + " and \\\"me\\\"\"" + in_dn,
                          "level=info msg=\"[" + cut('u', url.size()) + " me]\"" + in_dn,
                      }));
}

TEST_F(ZlogTest, SetLogLevelNames) {
  for (const char* name : {"WARN", "Warning", "warning", "warn"}) {
    // Starts from info, which admits the Infof below, so its absence shows that the level really
    // changed.
    InitFile("info");
    EXPECT_EQ(SetLogLevel(name), nullptr) << name;
    kFields.Infof("no");
    kFields.Warnf("yes");
    EXPECT_EQ(Logged(), std::vector<std::string>{"level=warning msg=yes"}) << name;
  }
  for (const char* name : {"foo", "", "warnings"}) {
    // Starts from debug, where entries carry "source". The expected line has none, so the level
    // must already be error when the facade writes its own entry.
    InitFile("debug");
    const gofmt::error err = SetLogLevel(name);
    ASSERT_NE(err, nullptr) << name;
    EXPECT_EQ(err->Error(), gofmt::Sprintf("not a valid log level: %q", name));
    kFields.Warnf("no");
    EXPECT_EQ(Logged(), std::vector<std::string>{R"(level=error msg="[Set to default log level Error]")"}) << name;
  }
}

TEST_F(ZlogTest, InvalidLevelWhileInitialisingDoesNotHang) {
  // The unknown name makes the facade log while it is still initialising. That entry must neither
  // wait for the initialisation nor start another, and it already goes to the given file.
  InitFile("foo");
  kFields.Errorf("after");
  EXPECT_EQ(Logged(), (std::vector<std::string>{R"(level=error msg="[Set to default log level Error]")",
                                                "level=error msg=after"}));
}

TEST_F(ZlogTest, LevelFromTheSourceAndFollowed) {
  NextLevel next;
  // The logging inside the source is the point: the facade is calling it from ZlogInit at that
  // moment. The entry is expected without "source", so the level then admits info but is not
  // debug.
  SetLevelSource([&](std::string* current, NextLevel n) -> gofmt::error {
    kFields.Infof("source logs while it is read");  // must neither hang nor re-enter
    *current = "info";
    next = std::move(n);
    return nullptr;
  });
  InitFile("");
  // Calling an empty std::function would throw, so the test stops here if the source was not
  // asked.
  ASSERT_TRUE(next);
  kFields.Debugf("no");
  kFields.Infof("yes");
  next("bogus");  // the follower applies it: level error and the entry
  std::vector<std::string> lines;
  // next only hands the value over and another thread applies it, so the file is polled until the
  // third line is there, for 500 times 10 ms, about five seconds, at most.
  for (int i = 0; i < 500 && lines.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = Logged();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"level=info msg=\"source logs while it is read\"", "level=info msg=yes",
                                             R"(level=error msg="[Set to default log level Error]")"}));
  kFields.Warnf("no");
  EXPECT_EQ(Logged().size(), 3u);
}

TEST_F(ZlogTest, InvalidLevelFromTheSourceDoesNotHang) {
  // As with an unknown name given to ZlogInit, the facade logs its own entry during
  // initialisation, here with a name that the source delivered.
  SetLevelSource([](std::string* current, NextLevel) -> gofmt::error {
    *current = "nonsense";
    return nullptr;
  });
  InitFile("");
  kFields.Warnf("no");
  EXPECT_EQ(Logged(), std::vector<std::string>{R"(level=error msg="[Set to default log level Error]")"});
}

TEST_F(ZlogTest, UninitialisedCallsInitialiseFromTheSource) {
  int reads = 0;
  SetLevelSource([&](std::string* current, NextLevel) -> gofmt::error {
    ++reads;
    *current = "warning";
    return nullptr;
  });
  // No ZlogInit is called in this test; the first log call initialises with an empty Logger, which
  // writes to standard output.
  StdoutCapture capture(dir_.file("stdout"));
  kFields.Infof("first call initialises, then is not admitted");
  kFields.Warnf("w");
  EXPECT_EQ(Lines(capture.Stop()), std::vector<std::string>{R"(level="warning" msg="w")"});
  // One read for two calls: the first completed the initialisation although its own entry was not
  // admitted.
  EXPECT_EQ(reads, 1);
}

TEST_F(ZlogTest, FailedSourceReadLeavesDebugAndRetries) {
  int reads = 0;
  SetLevelSource([&](std::string*, NextLevel) -> gofmt::error {
    ++reads;
    return gofmt::NewError("store down");
  });
  StdoutCapture capture(dir_.file("stdout"));
  // The failed read leaves the facade uninitialised, so each Debugf initialises again with an
  // empty Logger and its entry goes to standard output. Hence one read here and two below make
  // three, and the file stays empty.
  InitFile("");  // the file is given, but each later call initialises again
  kFields.Debugf("d");
  kFields.Debugf("d");
  const auto lines = Lines(capture.Stop());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"(level="debug" msg="d" source="zlog_test.cpp:)")) << lines[0];
  EXPECT_EQ(reads, 3);
  EXPECT_TRUE(Logged().empty());
}

TEST_F(ZlogTest, ConcurrentWritersNeverInterleave) {
  InitFile("info");
  constexpr int kThreads = 8, kEntries = 400;
  // Long entries through the format's own text, which is never cut.
  const std::string format = "t%d-%d-" + std::string(3000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) kFields.Infof(format, t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Logged();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  const std::regex kLine("^level=info msg=t(\\d)-(\\d+)-p{3000}$");
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    // Each thread's numbers must run from 0 without a gap. With 3200 lines in all and at most 400
    // from each of 8 threads, that also proves that no entry is lost or doubled.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // one thread's entries stay in order
  }
}

// A pipe keeps only writes up to PIPE_BUF whole; longer entries from many
// threads must still arrive whole.
TEST_F(ZlogTest, ConcurrentWritersToAPipeNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string got;
  // Has to read while the others write: a pipe holds a bounded amount, and a full one would block
  // the writers. The loop ends when read returns 0, which happens once the write end is closed.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
  });
  // The LogFile takes over fds[1] and the facade is its only lasting holder, so the Reset below
  // closes the write end.
  ZlogInit(Logger{std::make_shared<LogFile>(fds[1]), "info", ""});
  constexpr int kThreads = 8, kEntries = 100;
  // Twice PIPE_BUF, so the kernel may split such a write among those of other writers; the order
  // must come from the facade.
  const std::string payload(2 * PIPE_BUF, 'p');
  const std::string format = "t%d-%d-" + payload;  // the format's text is never cut
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) kFields.Infof(format, t, i);
    });
  }
  for (auto& th : threads) th.join();
  testing::Reset();  // the last holder of the write end lets it go
  // Would wait for ever if the write end were still open. After it, got is complete and no other
  // thread touches it.
  reader.join();
  const std::regex kHead(R"re(^time="[^"]+" level=info msg=t(\d)-(\d+))re");
  std::vector<int> next(kThreads, 0);
  const auto lines = Lines(got);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  for (const auto& line : lines) {
    // The payload has no dash, so the last one ends the head. Dashes in the time pair and after
    // the thread number come earlier.
    const std::size_t dash = line.rfind('-');
    ASSERT_NE(dash, std::string::npos) << line.substr(0, 80);
    EXPECT_EQ(line.substr(dash + 1), payload) << line.substr(0, 80);
    const std::string head = line.substr(0, dash);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(head, m, kHead)) << head;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // one thread's entries stay in order
  }
}

TEST_F(ZlogTest, FileStaysOpenAfterTheOpenerLetsGo) {
  gofmt::error err;
  auto file = LogFile::Open(path_, &err);
  ASSERT_TRUE(file);
  ZlogInit(Logger{file, "info", ""});
  // From here on the facade's share alone keeps the descriptor open.
  file.reset();  // what the program does at shutdown
  kFields.Infof("still written");
  EXPECT_EQ(Logged(), std::vector<std::string>{"level=info msg=\"still written\""});
}

TEST_F(ZlogTest, OpenFailure) {
  gofmt::error err;
  // Opening creates a missing file but not a missing directory, so this fails whatever the rights
  // of the user.
  EXPECT_FALSE(LogFile::Open(dir_.file("missing/zor.log"), &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "open " + dir_.file("missing/zor.log") + ": no such file or directory");
}

// Death tests run first, before any follower thread exists.
using ZlogDeathTest = ZlogTest;

// The alias gives these tests a suite name ending in DeathTest, which gtest runs ahead of other
// suites, with the same fixture.
TEST_F(ZlogDeathTest, FatalfEndsTheProcessExceptAtPanic) {
  InitFile("error");
  // EXPECT_EXIT runs the call in a child process. The child writes to the same file, so the parent
  // can read the entry afterwards.
  EXPECT_EXIT(kFields.Fatalf("bye %d", 1), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Logged(), std::vector<std::string>{R"(level=fatal msg="bye 1")"});

  InitFile("panic");
  // Fatal is 1 and level panic admits only 0, so the call returns before it would write or end the
  // process.
  kFields.Fatalf("not written");  // returns
  EXPECT_TRUE(Logged().empty());
}

// Other threads go on logging long entries while the fatal entry is written:
// the file then holds every earlier entry of the fatal thread and the fatal
// entry, and only whole lines.
TEST_F(ZlogDeathTest, FatalEntryIsWrittenWhileOtherThreadsLog) {
  const std::string busy(32 * 1024, 'b');
  // What goes wrong here depends on timing, so the race is run three times, each on a fresh file.
  for (int run = 0; run < 3; ++run) {
    InitFile("info");
    EXPECT_EXIT(
        {
          std::atomic<bool> stop{false};
          std::vector<std::thread> threads;
          for (int t = 0; t < 4; ++t) {
            // These threads are not joined, since Fatalf ends the child under them. Should it
            // return, destroying the joinable threads would call std::terminate, and the exit
            // status would not be 1.
            threads.emplace_back([&] {
              while (!stop.load()) kFields.Infof(busy);  // a format's text is never cut
            });
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          for (int i = 0; i < 200; ++i) kFields.Infof("main %d", i);
          kFields.Fatalf("bye");
        },
        ::testing::ExitedWithCode(1), "");
    // The raw text is needed to see the final line feed, which Lines drops.
    const std::string text = testsupport::ReadFile(path_);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line is cut short";
    // The b's stand bare, while "main N" is quoted for its blank. A torn or merged line matches
    // neither form.
    const std::regex kWhole("^level=(info msg=(b{32768}|\"main \\d+\")|fatal msg=bye)$");
    std::vector<std::string> main_lines;
    int fatal = 0;
    for (const auto& line : Logged()) {
      EXPECT_TRUE(std::regex_match(line, kWhole)) << line.size() << " bytes: " << line.substr(0, 60);
      if (line.starts_with("level=info msg=\"main ")) main_lines.push_back(line);
      if (line == "level=fatal msg=bye") ++fatal;
    }
    EXPECT_EQ(fatal, 1);
    ASSERT_EQ(main_lines.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(main_lines[i], gofmt::Sprintf("level=info msg=\"main %d\"", i));
  }
}

// A caller that writes for others does not go on without bound while they
// keep logging. The output is a pipe read slowly, so that writing is the
// bottleneck and there is always more to write: every thread must still get
// its calls done while the others go on logging.
TEST_F(ZlogTest, NoCallWritesForOthersWithoutBound) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Takes at most 64 KiB and then sleeps a millisecond, which keeps the pipe full and the writers
  // waiting.
  std::thread reader([&] {
    char buf[65536];
    while (::read(fds[0], buf, sizeof buf) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(fds[0]);
  });
  ZlogInit(Logger{std::make_shared<LogFile>(fds[1]), "info", ""});
  constexpr int kThreads = 4, kCalls = 200;
  const std::string payload(4096, 'p');
  std::atomic<int> done{0};
  std::atomic<bool> gave_up{false};
  // Without a limit a failure would hang: a call kept writing for others never returns, done stays
  // below 4, and the others go on feeding it. After 30 seconds they stop, the call can end and the
  // joins succeed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each goes on until every thread is through, to keep the others under load.
      for (int i = 0; i < kCalls || done.load() < kThreads; ++i) {
        if (std::chrono::steady_clock::now() > give_up) {
          gave_up = true;
          return;
        }
        kFields.Infof(payload);  // a format's text is never cut
        // Counts each thread once, at its 200th call; after that it logs only to keep up the load
        // until all four are counted.
        if (i == kCalls - 1) done.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(gave_up) << done.load() << " of " << kThreads << " threads got their calls done";
  testing::Reset();  // the last holder of the write end lets it go
  reader.join();
}

TEST_F(ZlogTest, PanicfWritesThenThrows) {
  InitFile("panic");
  // Level panic is the lowest and still admits panic entries, so the entry is in the file by the
  // time the exception arrives here.
  EXPECT_THROW(kFields.Panicf("p%s", "-1"), Panic);
  EXPECT_EQ(Logged(), std::vector<std::string>{"level=panic msg=p-1"});
}

}  // namespace
}  // namespace zlog
