// Runs the zorconfiguration program against a temporary product root.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "testsupport/testsupport.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"


namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class ZorConfigurationTest : public config::testing::ProgramTest {};

TEST_F(ZorConfigurationTest, ServesUntilATerminationSignal) {
  testsupport::WriteFile(DefaultLog(), "earlier entry\n", 0640);
  for (int sig : {SIGTERM, SIGINT}) {
    int port = testsupport::FreePort();
    pid_t pid = Start({"-port", std::to_string(port), "--readheadertimeout=3"});
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20))) << testsupport::ReadFile(dir_.file("out.log"));
    auto a = rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/ips"));
    EXPECT_EQ(a.status, 401) << a.raw;
    EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("GET", "/")).body, "<html>index</html>");
    // The signal may come before the wait has begun: it is not lost.
    kill(pid, sig);
    EXPECT_EQ(Wait(pid), 0) << sig;
  }
  std::string log = testsupport::ReadFile(DefaultLog());
  EXPECT_THAT(log, StartsWith("earlier entry\n"));  // appended
  EXPECT_THAT(log, HasSubstr("msg=\"[Waiting for Shutdown signal]\""));
  EXPECT_THAT(log, HasSubstr("msg=\"http status=401(Unauthorized)\\n\""));
}

TEST_F(ZorConfigurationTest, NewLogFileIsCreatedWithMode0666LessUmask) {
  int port = testsupport::FreePort();
  std::string path = dir_.file("fresh.log");
  pid_t pid = Start({"-port", std::to_string(port), "-logpath", path, "-loglvl", "info"});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // At level info the debug entries stay out.
  EXPECT_THAT(testsupport::ReadFile(path), ::testing::Not(HasSubstr("Waiting for Shutdown signal")));
}

TEST_F(ZorConfigurationTest, EmptyLevelWithoutAStoreStillServes) {
  // The level would come from the coordination store. None is configured, so
  // the facade stays uninitialised, and each entry initialises it anew with
  // its defaults: standard output at the debug level.
  int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port), "-loglvl="});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));
  EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/ips")).status, 401);
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_THAT(testsupport::ReadFile(dir_.file("out.log")), HasSubstr("msg=\"http status=401(Unauthorized)\\n\""));
}

TEST_F(ZorConfigurationTest, StartFailures) {
  const std::string log = dir_.file("svc.log");
  const std::string rootcas = certs_ + "/rootCAs";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    int status;
    const char* output;  // on standard error ("" = not checked)
    const char* logged;  // in the log file ("" = not checked)
  } cases[] = {
      {"unknown flag", {"-nope"}, [] {}, 2, "flag provided but not defined: -nope", ""},
      {"bad integer", {"-readheadertimeout", "2s"}, [] {}, 2,
       "invalid value \"2s\" for flag -readheadertimeout: parse error", ""},
      {"value missing", {"--port"}, [] {}, 2, "flag needs an argument: -port", ""},
      {"help", {"-help"}, [] {}, 2, "Usage of", ""},
      {"log file that cannot be opened", {"-logpath", dir_.file("no/such/dir/x.log")}, [] {}, 1,
       "Error while initializing zlog open ", ""},
      {"port that is no port", {"-port", "notaport", "-logpath", log}, [] {}, 1, "",
       "msg=\"Error while starting secure Confguration Service listener\""},
      {"server key missing", {"-port", "0", "-logpath", log}, [this] { fs::remove(certs_ + "/serverkey.pem"); }, 1, "",
       "msg=\"Failed to read certificates "},
      {"empty root CA folder", {"-port", "0", "-logpath", log}, [&] { fs::remove(rootcas + "/SSCert.pem"); }, 1, "",
       "level=fatal msg=\"No root CA files in rootdir -  "},
      {"no root CA folder", {"-port", "0", "-logpath", log}, [&] { fs::remove_all(rootcas); }, 1, "",
       "msg=\"Error while starting configuration service: open "},
  };
  for (const auto& c : cases) {
    c.prepare();
    fs::remove(dir_.file("out.log"));
    fs::remove(log);
    EXPECT_EQ(Wait(Start(c.args)), c.status) << c.name;
    std::string out = testsupport::ReadFile(dir_.file("out.log"));
    EXPECT_THAT(out, HasSubstr(c.output)) << c.name;
    if (c.status == 2) {
      EXPECT_THAT(out, HasSubstr("  -readheadertimeout int\n")) << c.name;
    }
    if (*c.logged) {
      EXPECT_THAT(testsupport::ReadFile(log), HasSubstr(c.logged)) << c.name;
    }
  }
}

}  // namespace
