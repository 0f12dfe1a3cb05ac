// Runs the zorconfiguration program against a temporary product root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "testsupport/testsupport.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string Program() {
  const char* dir = std::getenv("ZOR_TEST_BINARY_DIR");
  std::string p = std::string(dir ? dir : ".") + "/zor/config/zorconfiguration";
  return p;
}

class ZorConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(Program())) << Program() << " not built";
    pki_ = testsupport::MakeTestPki(dir_.file("pki"));
    root_ = dir_.file("root");
    std::string certs = root_ + "/etc/opt/kestro/zor/certs";
    fs::create_directories(certs + "/rootCAs");
    fs::copy_file(pki_.ca_cert, certs + "/rootCAs/SSCert.pem");
    fs::copy_file(pki_.server_cert, certs + "/servercert.pem");
    fs::copy_file(pki_.server_key, certs + "/serverkey.pem");
    app_ = root_ + "/opt/kestro/zor/config/manageapp";
    fs::create_directories(app_ + "/js");
    testsupport::WriteFile(app_ + "/index.html", "<html>index</html>");
    testsupport::WriteFile(app_ + "/js/app.js", "var a = 1;");
  }

  // Starts the program with ZOR_ROOT set; returns its pid.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env = {"ZOR_ROOT=" + root_};
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("ZOR_ROOT=", 0) != 0) env.push_back(*e);
    }
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_.file("out.log");
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static int Wait(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string Curl(int port, const std::string& path, std::string* out_headers = nullptr) {
    std::string out;
    testsupport::RunCommand({"curl", "-sS", "-i", "--max-time", "20", "--cacert", pki_.ca_cert,
                             "https://localhost:" + std::to_string(port) + path},
                            &out);
    auto split = out.find("\r\n\r\n");
    if (out_headers) *out_headers = out.substr(0, split);
    return split == std::string::npos ? "" : out.substr(split + 4);
  }

  testsupport::TempDir dir_{"zorconfig"};
  testsupport::TestPki pki_;
  std::string root_, app_;
};

TEST_F(ZorConfigurationTest, ServesTheWebApplicationAndEndsOnSignal) {
  int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port), "--readheadertimeout=3"});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20))) << testsupport::ReadFile(dir_.file("out.log"));

  std::string headers;
  EXPECT_EQ(Curl(port, "/", &headers), "<html>index</html>");
  EXPECT_THAT(headers, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(headers, HasSubstr("X-Frame-Options: SAMEORIGIN"));
  EXPECT_EQ(Curl(port, "/js/app.js", &headers), "var a = 1;");
  EXPECT_THAT(headers, HasSubstr("Content-Type: text/javascript; charset=utf-8"));
  // Paths that name nothing get the index page.
  EXPECT_EQ(Curl(port, "/api/v1/config/validatecerts", &headers), "<html>index</html>");
  EXPECT_THAT(headers, HasSubstr("Content-Type: text/html; charset=utf-8"));
  // A directory gets its index, a file path with a slash is sent to the file.
  Curl(port, "/js", &headers);
  EXPECT_THAT(headers, HasSubstr("Location: js/"));
  Curl(port, "/nowhere/", &headers);
  EXPECT_THAT(headers, HasSubstr("Location: ../nowhere"));

  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
}

TEST_F(ZorConfigurationTest, StartFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    int status;
    const char* says;
  } cases[] = {
      {"unknown flag", {"-nope"}, [] {}, 2, "Usage of"},
      {"bad integer", {"-readheadertimeout", "2s"}, [] {}, 2, "invalid value"},
      {"port that is no port", {"-port", "notaport"}, [] {}, 1, "unknown port"},
      {"empty root CA folder", {"-port", "0"},
       [this] { fs::remove(root_ + "/etc/opt/kestro/zor/certs/rootCAs/SSCert.pem"); }, 1,
       "No root CA files in rootdir -  "},
      {"no root CA folder", {"-port", "0"},
       [this] { fs::remove_all(root_ + "/etc/opt/kestro/zor/certs/rootCAs"); }, 1,
       "Failed to read rootCAs from directory"},
  };
  for (const auto& c : cases) {
    c.prepare();
    fs::remove(dir_.file("out.log"));
    EXPECT_EQ(Wait(Start(c.args)), c.status) << c.name;
    EXPECT_THAT(testsupport::ReadFile(dir_.file("out.log")), HasSubstr(c.says)) << c.name;
  }
}

}  // namespace
