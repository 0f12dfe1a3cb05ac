// The configuration status and health routes through their chains, with the
// status file, the health checker and its report under the service's root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/handlers_testing.h"

namespace {

using configrest::testing::AccessToken;
using configrest::testing::ErrorField;
using configrest::testing::FakeProgram;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The tests put files under the service's root, call a route by name through world_ and compare
// status, body, log and the arguments the fake checker received. The detailed status, update and
// autofix routes need the access token and answer 401 without it; the summary and health check are
// called without one. Each test begins with no status file, report or checker, since TearDown
// removes all three, so whatever a test needs it must create itself.
class StatusRouteTest : public configrest::testing::HandlerTest {
 protected:
  // The tests write the status file straight into this folder. Creating it again for a later test
  // is harmless.
  void SetUp() override { fs::create_directories(paths::P(paths::kConfigDir)); }
  void TearDown() override {
    // Removing a file that is not there is no error, so tests need not create both. For a symbolic
    // link only the link goes, not its target.
    fs::remove(status_);
    fs::remove(report_);
    health_.Remove();
  }
  const std::string status_ = paths::P(paths::kConfigStatusFile);
  const std::string report_ = paths::P(paths::kHealthFile);
  // Writes the report on "-web"; more behaviour after it.
  FakeProgram health_{paths::P(paths::kZorHealth)};
  // The report is written before more runs, so a script ending in "exit 1" still leaves one
  // behind. A run with "-autofix" writes none.
  void HealthChecker(const std::string& more) {
    health_.Script("if [ \"$1\" = -web ]; then printf '{\"health\":\"ok\"}' > '" + report_ + "'; fi\n" + more);
  }
};

// One file content per case, read through both routes: the summary may reject it, the detailed
// answer may not. The cases cover an unknown key, keys in another order and letter case, a null
// document, values of the wrong type and trailing data.
TEST_F(StatusRouteTest, SummaryOfTheStatusFile) {
  struct Case {
    std::string file;
    std::string summary;  // "" when the summary fails
  } const cases[] = {
      {R"({"zorConfigSuccess":true,"configType":"full","other":{"x":1}})",
       R"({"zorConfigSuccess":true,"configType":"full"})"},
      {R"({"zorserver":"s","gatewayAddress":"g","CONFIGTYPE":"t","zorConfigSuccess":true})",
       R"({"zorConfigSuccess":true,"configType":"t","gatewayAddress":"g","zorserver":"s"})"},
      {"{}", R"({"zorConfigSuccess":false,"configType":""})"},
      {"null", R"({"zorConfigSuccess":false,"configType":""})"},
      {R"({"zorConfigSuccess":"true"})", ""},
      {R"({"configType":1})", ""},
      {"[]", ""},
      {"{} {}", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::WriteFile(status_, c.file);
    auto a = world_.Call("zorconfigstatus", "");
    // An empty expected summary marks a file that must fail; a working summary is never empty, as
    // even {} yields two keys.
    if (c.summary.empty()) {
      EXPECT_EQ(500, a.status);
      EXPECT_EQ("ErrInternalError", ErrorField(a, "code"));
    } else {
      EXPECT_EQ(200, a.status) << a.body;
      // The summary route ends its body with a newline; the detailed one below adds nothing to the
      // file.
      EXPECT_EQ(c.summary + "\n", a.body);
      EXPECT_EQ("application/json; charset=UTF-8", a.headers.Get("Content-Type"));
    }
    // The detailed answer is the file as it stands, JSON or not.
    auto d = world_.Call("zordetailedconfigstatus", "", AccessToken());
    EXPECT_EQ(200, d.status);
    EXPECT_EQ(c.file, d.body);
    EXPECT_EQ("application/json; charset=UTF-8", d.headers.Get("Content-Type"));
  }
  EXPECT_EQ(401, world_.Call("zordetailedconfigstatus", "").status);

  fs::remove(status_);
  // Taken here so that the log check below sees only the calls made without a status file.
  const size_t mark = world_.ServiceLog().size();
  for (const char* route : {"zorconfigstatus", "zordetailedconfigstatus"}) {
    auto a = world_.Call(route, "", AccessToken());
    EXPECT_EQ(500, a.status);
    // Both routes read through ReadStatusFile, hence one message for the two.
    EXPECT_EQ("open " + status_ + ": no such file or directory", ErrorField(a, "message"));
  }
  EXPECT_THAT(world_.LogSince(mark), HasSubstr("ZOR Config file not found, err: open "));
}

TEST_F(StatusRouteTest, UpdateReplacesOnlyAnExistingFileAndKeepsItsMode) {
  // There is no status file yet, so the update must stop at its stat and create nothing.
  auto a = world_.Call("zorconfigupdate", R"({"zorConfigSuccess":true})", AccessToken());
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("stat " + status_ + ": no such file or directory", ErrorField(a, "message"));
  EXPECT_FALSE(fs::exists(status_));

  // 0640 is chosen to differ from the 0644 the handler passes; with equal modes the check further
  // down would prove nothing.
  testsupport::WriteFile(status_, R"({"zorConfigSuccess":false,"configType":"old"})", 0640);
  EXPECT_EQ(401, world_.Call("zorconfigupdate", "{}").status);
  // Stored as received, even when the summary cannot read it.
  a = world_.Call("zorconfigupdate", "not json", AccessToken());
  EXPECT_EQ(200, a.status) << a.body;
  EXPECT_EQ("not json", testsupport::ReadFile(status_));
  EXPECT_EQ(500, world_.Call("zorconfigstatus", "").status);
  ASSERT_EQ(200,
            world_.Call("zorconfigupdate", R"({"zorConfigSuccess":true,"configType":"new"})", AccessToken()).status);
  EXPECT_EQ(R"({"zorConfigSuccess":true,"configType":"new"})"
            "\n",
            world_.Call("zorconfigstatus", "").body);
  struct stat st {};
  ASSERT_EQ(0, stat(status_.c_str(), &st));
  // The mask keeps the permission bits and drops the file type. Two updates have replaced the file
  // by now, and the mode has survived both.
  EXPECT_EQ(0640u, st.st_mode & 0777);
  // An empty body is accepted and empties the file.
  ASSERT_EQ(200, world_.Call("zorconfigupdate", "", AccessToken()).status);
  EXPECT_EQ("", testsupport::ReadFile(status_));
}

TEST_F(StatusRouteTest, UpdateWritesThroughALinkedStatusFile) {
  // The status file kept elsewhere, linked into the configuration folder.
  testsupport::TempDir elsewhere{"status-target"};
  const std::string target = elsewhere.file("configurationStatus.json");
  testsupport::WriteFile(target, "{}", 0640);
  fs::create_symlink(target, status_);
  auto a = world_.Call("zorconfigupdate", R"({"zorConfigSuccess":true})", AccessToken());
  EXPECT_EQ(200, a.status) << a.body;
  // The update must replace the file behind the link: the link stays a link, and the target gets
  // the new content and keeps its mode.
  EXPECT_TRUE(fs::is_symlink(status_));
  EXPECT_EQ(R"({"zorConfigSuccess":true})", testsupport::ReadFile(target));
  struct stat st {};
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  // Exactly one entry means that the write left no temporary file beside the target.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()));
}

TEST_F(StatusRouteTest, HealthCheckRunsTheCheckerAndAnswersItsReport) {
  // No checker is installed yet, so the request ends at the look for the program.
  auto a = world_.Call("healthcheck", "");
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("stat " + health_.path() + ": no such file or directory", ErrorField(a, "message"));

  HealthChecker("");
  a = world_.Call("healthcheck", "");
  EXPECT_EQ(200, a.status) << a.body;
  EXPECT_EQ(R"({"health":"ok"})", a.body);
  // The report is passed on without a declared type, unlike the status answers.
  EXPECT_FALSE(a.headers.Has("Content-Type"));
  // Each run is recorded as its arguments in brackets.
  EXPECT_THAT(health_.Calls(), ElementsAre("[-web]"));

  // Autofix repairs first, then asks for a new report.
  health_.ForgetCalls();
  // This relies on the report left by the health check above: autofix looks for one between its
  // two runs and would fail without it.
  a = world_.Call("autofix", "", AccessToken());
  EXPECT_EQ(200, a.status) << a.body;
  EXPECT_EQ(R"({"health":"ok"})", a.body);
  EXPECT_THAT(health_.Calls(), ElementsAre("[-autofix]", "[-web]"));
  EXPECT_EQ(401, world_.Call("autofix", "").status);
}

TEST_F(StatusRouteTest, HealthFailures) {
  // A checker that complains and fails: its error output leads the detail.
  HealthChecker("echo 'disk check broke' >&2; exit 1");
  size_t mark = world_.ServiceLog().size();
  auto a = world_.Call("healthcheck", "");
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("ErrInternalError", ErrorField(a, "code"));
  // The newline is the one echo printed; the exit status follows the checker's own text.
  EXPECT_EQ("disk check broke\n, exit status 1", ErrorField(a, "detail"));
  EXPECT_THAT(world_.LogSince(mark), HasSubstr("Getting Health Status failed : ErrInternalError: disk check broke"));
  // The script fails for any argument, so autofix already stops at its repair run, as its log text
  // below shows.
  a = world_.Call("autofix", "", AccessToken());
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("disk check broke\n, exit status 1", ErrorField(a, "detail"));
  EXPECT_THAT(world_.LogSince(mark), HasSubstr("Autofixing ZOR Server failed : "));

  // Error output of a successful run is no failure here.
  HealthChecker("echo 'just a warning' >&2; exit 0");
  // The same checker with exit 0: its warning is ignored and the report is answered.
  EXPECT_EQ(200, world_.Call("healthcheck", "").status);

  // A checker that writes no report.
  fs::remove(report_);
  health_.Script("exit 0");
  health_.ForgetCalls();
  // The run itself succeeds; the failure comes from the look for the report afterwards.
  a = world_.Call("healthcheck", "");
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("stat " + report_ + ": no such file or directory", ErrorField(a, "message"));
  // Autofix looks for the report before it asks for one.
  a = world_.Call("autofix", "", AccessToken());
  EXPECT_EQ(500, a.status);
  // "[-web]" belongs to the health check before. Autofix adds only its repair run, because the
  // missing report ends it before the second one.
  EXPECT_THAT(health_.Calls(), ElementsAre("[-web]", "[-autofix]"));

  // A report that cannot be read.
  fs::create_directories(report_);
  // A directory in the report's place passes the presence check, so this reaches the failure of
  // the read itself.
  a = world_.Call("healthcheck", "");
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("read " + report_ + ": is a directory", ErrorField(a, "message"));
  fs::remove(report_);
}

}  // namespace
