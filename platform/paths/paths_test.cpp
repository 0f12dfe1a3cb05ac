#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/exec/exec.h"

namespace {

TEST(Paths, PrefixedTable) {
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {"", paths::kConfigFile, "/etc/opt/kestro/zor/config"},
      {"/", paths::kConfigFile, "/etc/opt/kestro/zor/config"},
      {"/tmp/zr", paths::kConfigFile, "/tmp/zr/etc/opt/kestro/zor/config"},
      {"/tmp/zr//", paths::kCertDir, "/tmp/zr/etc/opt/kestro/zor/certs/"},
      {"/tmp/zr", paths::kMtab, "/tmp/zr/etc/mtab"},
      // applied once: a path already under the root stays as it is ...
      {"/tmp/zr", "/tmp/zr/etc/mtab", "/tmp/zr/etc/mtab"},
      {"/tmp/zr", "/tmp/zr", "/tmp/zr"},
      // ... but a sibling that only shares the text is not under it
      {"/tmp/zr", "/tmp/zrx/etc", "/tmp/zr/tmp/zrx/etc"},
      // relative paths live under the working directory, never prefixed
      {"/tmp/zr", paths::kRelCredsDir, ".creds"},
      {"/tmp/zr", paths::kRelRootCAFile, "certs/rootCAs/SSCert.pem"},
      {"/tmp/zr", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::Prefixed(c.root, c.path), c.want) << c.root << " " << c.path;
  }
}

// Checked in this process and, with ZOR_ROOT set, in a child run of this test:
// the root is read once from the start environment.
TEST(Paths, RootFromStartEnvironment) {
  const char* root = std::getenv("ZOR_ROOT");
  if (root == nullptr) {
    EXPECT_EQ(paths::Root(), "");
    EXPECT_EQ(paths::P(paths::kConfigFile), paths::kConfigFile);
    EXPECT_EQ(paths::Under(paths::kBinDir, "activate_ha.sh"), "/opt/kestro/zor/bin/activate_ha.sh");

    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    auto r = exec::Run(exec::Cmd{
        self, {"--gtest_filter=Paths.RootFromStartEnvironment"}, std::vector<std::string>{"ZOR_ROOT=/tmp/zr/"}});
    EXPECT_TRUE(r.ok()) << r.ErrorText() << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  if (std::string(root) != "/tmp/zr/") {  // run by hand under another root
    EXPECT_EQ(paths::P(paths::kConfigFile), paths::Prefixed(root, paths::kConfigFile));
    return;
  }
  EXPECT_EQ(paths::Root(), "/tmp/zr");
  EXPECT_EQ(paths::P(paths::kConfigFile), "/tmp/zr/etc/opt/kestro/zor/config");
  EXPECT_EQ(paths::P(paths::P(paths::kConfigFile)), "/tmp/zr/etc/opt/kestro/zor/config");
  EXPECT_EQ(paths::Under(paths::kBinDir, "activate_ha.sh"), "/tmp/zr/opt/kestro/zor/bin/activate_ha.sh");
  EXPECT_EQ(paths::P(paths::kRelServerCertFile), "certs/servercert.pem");
  // Request paths: only those inside the product folders move under the root.
  const std::pair<const char*, const char*> requests[] = {
      {"/etc/opt/kestro/zor/certs/ca.pem", "/tmp/zr/etc/opt/kestro/zor/certs/ca.pem"},
      {"/opt/kestro/zor/bin/x.sh", "/tmp/zr/opt/kestro/zor/bin/x.sh"},
      {"/var/opt/kestro/log/zor/a", "/tmp/zr/var/opt/kestro/log/zor/a"},
      {"/tmp/zr/etc/opt/kestro/zor/certs/ca.pem", "/tmp/zr/etc/opt/kestro/zor/certs/ca.pem"},
      {"/home/admin/ca.pem", "/home/admin/ca.pem"},
      {"/dev/zero", "/dev/zero"},
      {"/etc/opt/kestrox/ca.pem", "/etc/opt/kestrox/ca.pem"},
      {"/etc/opt/kestro", "/etc/opt/kestro"},
      {"certs/ca.pem", "certs/ca.pem"},
      {"", ""},
  };
  for (const auto& [in, want] : requests) EXPECT_EQ(paths::FromRequest(in), want) << in;
  // Read once: a later change of the environment does not move the root.
  setenv("ZOR_ROOT", "/elsewhere", 1);
  EXPECT_EQ(paths::P(paths::kMtab), "/tmp/zr/etc/mtab");
}

}  // namespace

// Threads that outlive main, such as a store connection that reconnects
// while the process ends, still find the root (run as a child process, so
// that the sanitizer build sees any read of freed memory).
TEST(Paths, RootOutlivesMain) {
  if (std::getenv("PATHS_TEST_EXIT_CHILD") != nullptr) {
    // Registered before the root is first read, so it runs after anything
    // the root's first reading leaves to be destroyed at exit: the thread
    // keeps reading meanwhile.
    std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    std::thread([] {
      for (;;) {
        if (paths::P(paths::kConfigFile).empty()) std::abort();
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;  // the process ends with the thread running
  }
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (int i = 0; i < 5; ++i) {
    auto r = exec::Run(
        exec::Cmd{self,
                  {"--gtest_filter=Paths.RootOutlivesMain"},
                  std::vector<std::string>{"ZOR_ROOT=/tmp/a-root-longer-than-a-short-string", "PATHS_TEST_EXIT_CHILD=1",
                                           // the leak check at exit could stall a report
                                           "ASAN_OPTIONS=detect_leaks=0"}});
    ASSERT_TRUE(r.ok()) << r.ErrorText() << "\n" << r.out << r.err;
    // The child may end before a report of the thread's finishes.
    ASSERT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  }
}
