#pragma once
// A fixture that runs the built zorconfiguration program against a temporary
// product root (test PKI, web application, log folder). For test binaries only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gotime/gotime.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zzk/zzk_testing.h"

extern char** environ;

namespace config::testing {

inline std::string Program() { return ZORCONFIGURATION_BIN; }

// An access token of the test directory's administrator for 300 s, signed
// with the certificate key store as installed; jti tells the suites apart.
inline std::string AdministratorToken(const std::string& jti) {
  zjwt::Claims c{
      {"jti", jti}, {"type", "uauth"}, {"sub", testsupport::SlapdServer::kAdminDn}, {"roles", "executeadmin"}};
  return zjwt::NewToken(zjwt::CertificateKeyStore, c, 300 * gotime::Second)->token;
}

// For a case or fixture that works on a store from this process as the
// service would: when it ends, the working folder and the store settings are
// as before, and the key package's paths and keys made meanwhile are gone.
class KeepProcessState {
 public:
  KeepProcessState() = default;
  ~KeepProcessState() { zcrypt::testing::Reset(zcrypt::ProcessKeys()); }
  KeepProcessState(const KeepProcessState&) = delete;
  KeepProcessState& operator=(const KeepProcessState&) = delete;

 private:
  testsupport::KeepWorkingFolder folder_;
  zzk::testing::KeepStoreSettings store_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    ASSERT_TRUE(fs::exists(Program())) << Program() << " not built";
    pki_ = testsupport::MakeTestPki(dir_.file("pki"));
    root_ = dir_.file("root");
    certs_ = root_ + "/etc/opt/kestro/zor/certs";
    fs::create_directories(certs_ + "/rootCAs");
    fs::copy_file(pki_.ca_cert, certs_ + "/rootCAs/SSCert.pem");
    fs::copy_file(pki_.server_cert, certs_ + "/servercert.pem");
    fs::copy_file(pki_.server_key, certs_ + "/serverkey.pem");
    fs::create_directories(root_ + "/opt/kestro/zor/config/manageapp");
    testsupport::WriteFile(root_ + "/opt/kestro/zor/config/manageapp/index.html", "<html>index</html>");
    fs::create_directories(root_ + "/var/opt/kestro/log/zor");
  }

  // Starts the program with ZOR_ROOT set; standard output and error go to out.log.
  // A non-empty shell_prefix_ runs first in a shell that then becomes the
  // program (limits set with ulimit, say).
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Program()};
    if (!shell_prefix_.empty()) argv = {"/bin/sh", "-c", shell_prefix_ + " && exec \"$0\" \"$@\"", Program()};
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
    std::string out = dir_.file("out.log");
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // The exit status, or -1 when the program ended otherwise (a signal).
  static int Wait(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string DefaultLog() const { return root_ + "/var/opt/kestro/log/zor/zorconfiguration.log"; }

  testsupport::TempDir dir_{"zorconfig"};
  testsupport::TestPki pki_;
  std::string root_, certs_;
  std::string shell_prefix_;
};

}  // namespace config::testing
