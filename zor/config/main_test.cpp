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

class ZorConfigurationTest : public config::testing::ProgramTest {
 protected:
  // Waits for a program that is to end by itself; one still running after
  // limit is killed (-1).
  static int WaitAtMost(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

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
    std::string output;  // on standard error ("" = not checked)
    std::string logged;  // in the log file ("" = not checked)
  } cases[] = {
      {"unknown flag", {"-nope"}, [] {}, 2, "flag provided but not defined: -nope", ""},
      {"bad integer", {"-readheadertimeout", "2s"}, [] {}, 2,
       "invalid value \"2s\" for flag -readheadertimeout: parse error", ""},
      {"value missing", {"--port"}, [] {}, 2, "flag needs an argument: -port", ""},
      {"help", {"-help"}, [] {}, 2, "Usage of", ""},
      {"log file that cannot be opened", {"-logpath", dir_.file("no/such/dir/x.log")}, [] {}, 1,
       "Error while initializing zlog open ", ""},
      {"port that is no port", {"-port", "notaport", "-logpath", log}, [] {}, 1,
       "Error while starting secure Confguration Service listener\nlisten tcp :notaport: ",
       "msg=\"Error while starting secure Confguration Service listener\\nlisten tcp :notaport: "},
      // A certificate and a key of two pairs, as a crash between their
      // installation leaves them: the start names the file at fault.
      {"certificate and key of two pairs", {"-port", "0", "-logpath", log},
       [this] { fs::copy_file(pki_.client_key, certs_ + "/serverkey.pem", fs::copy_options::overwrite_existing); }, 1,
       "Error while starting secure Confguration Service listener\nserver certificate " + certs_ +
           "/servercert.pem does not belong to the private key " + certs_ + "/serverkey.pem",
       "msg=\"Error while starting secure Confguration Service listener\\nserver certificate " + certs_ +
           "/servercert.pem does not belong to the private key "},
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
    if (!c.logged.empty()) {
      EXPECT_THAT(testsupport::ReadFile(log), HasSubstr(c.logged)) << c.name;
    }
  }
}

TEST_F(ZorConfigurationTest, TemporaryFilesLeftByACrashAreRemovedAtStartAndNeverRead) {
  // A write cut short left a copy of the root CA as a temporary file, and the
  // root CA itself is gone: the folder holds no root CA file.
  const std::string rootcas = certs_ + "/rootCAs/";
  fs::rename(rootcas + "SSCert.pem", rootcas + ".SSCert.pem.Ab12Cd.tmp");
  const std::string conf = root_ + "/etc/opt/kestro/zor/";
  testsupport::WriteFile(conf + ".configurationStatus.json.x9Y8z7.tmp", "{}");
  testsupport::WriteFile(conf + ".hidden", "not ours");
  const std::string log = dir_.file("svc.log");
  EXPECT_EQ(WaitAtMost(Start({"-port", "0", "-logpath", log}), std::chrono::seconds(30)), 1);
  const std::string logged = testsupport::ReadFile(log);
  EXPECT_THAT(logged, HasSubstr("level=fatal msg=\"No root CA files in rootdir -  "));
  EXPECT_THAT(logged, HasSubstr("msg=\"Removed " + rootcas + ".SSCert.pem.Ab12Cd.tmp, left by an interrupted write\""));
  EXPECT_FALSE(fs::exists(rootcas + ".SSCert.pem.Ab12Cd.tmp"));
  EXPECT_FALSE(fs::exists(conf + ".configurationStatus.json.x9Y8z7.tmp"));
  EXPECT_TRUE(fs::exists(conf + ".hidden"));
}

// A kill between the key's rename and the certificate's left the new key
// beside the old certificate, and the old pair kept beside them: the start
// puts the kept pair back and serves it.
TEST_F(ZorConfigurationTest, AStartAfterAReplacementCutShortServesTheKeptPair) {
  const std::string oldCert = testsupport::ReadFile(certs_ + "/servercert.pem");
  const std::string oldKey = testsupport::ReadFile(certs_ + "/serverkey.pem");
  testsupport::WriteFile(certs_ + "/.servercert.pem.kept", oldCert, 0600);
  testsupport::WriteFile(certs_ + "/.serverkey.pem.kept", oldKey, 0600);
  fs::copy_file(pki_.client_key, certs_ + "/serverkey.pem", fs::copy_options::overwrite_existing);

  const std::string log = dir_.file("svc.log");
  const int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port), "-logpath", log});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20))) << testsupport::ReadFile(dir_.file("out.log"));
  auto a = rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/zorconfigstatus"));
  EXPECT_NE(0, a.status) << a.raw;
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(oldCert, testsupport::ReadFile(certs_ + "/servercert.pem"));
  EXPECT_EQ(oldKey, testsupport::ReadFile(certs_ + "/serverkey.pem"));
  EXPECT_FALSE(fs::exists(certs_ + "/.servercert.pem.kept"));
  EXPECT_FALSE(fs::exists(certs_ + "/.serverkey.pem.kept"));
  EXPECT_THAT(testsupport::ReadFile(log),
              HasSubstr("level=warning msg=\"Put back the server certificate and key kept from before an interrupted "
                        "replacement (server certificate " +
                        certs_ + "/servercert.pem does not belong to the private key "));
}

}  // namespace
