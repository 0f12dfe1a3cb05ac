/*
 * Checks how a cipher suite file becomes a list of ids, by writing real files under a private root
 * and calling GetCipherSuit on them. The fixture makes the folders and removes both list files
 * before each test, so a test sees only the files it writes itself. The captured log shows which
 * names were reported, and one test sends standard output to a file to read what is printed there.
 * The failure tests rely on the exact texts of the system's errors.
 */
#include "zor/shared/tlscipher/tlscipher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "zor/shared/zlog/capture_testing.h"

namespace tlscipher {
namespace {

class TlsCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here ends SetUp and keeps the test body from running, so nothing below is
    // created or removed outside the private root.
    ASSERT_EQ(paths::Root(), testsupport::PrivateProductRoot("tlscipher"));
    // Parents come before their children because mkdir makes one level only. Its result is
    // ignored, since the folders exist already from the second test on.
    for (const char* dir : {"/etc", "/etc/opt", "/etc/opt/kestro", "/etc/opt/kestro/zor", "/etc/opt/kestro/nodeling"}) {
      ::mkdir(paths::P(dir).c_str(), 0755);
    }
    std::remove(paths::P(paths::kServerCipherFile).c_str());
    std::remove(paths::P(paths::kOtherCipherFile).c_str());
  }

  zlog::testing::LogCapture log_{"info"};
};

// Four of the ten lines give an id: the first (its "\r" is trimmed), the third (spaces and tab
// trimmed), the eighth, which repeats the first and is kept as a duplicate, and the last, which
// has no line feed. Lower case, a longer name, a "#" in front and a TLS 1.3 name all miss the
// table, since the whole trimmed line must be equal.
TEST_F(TlsCipherTest, NamesInFileOrder) {
  testsupport::WriteFile(paths::P(paths::kServerCipherFile),
                         "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\r\n"
                         "\n"
                         "  TLS_RSA_WITH_AES_128_CBC_SHA\t\n"
                         "tls_rsa_with_aes_128_cbc_sha\n"
                         "TLS_RSA_WITH_AES_128_CBC_SHA_X\n"
                         "# TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
                         "TLS_AES_128_GCM_SHA256\n"
                         "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
                         "   \n"
                         "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");
  const auto [suites, err] = GetCipherSuit("server");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(suites, (std::vector<std::uint16_t>{0xC030, 0x002F, 0xC030, 0xCCA9}));
  // Unknown names are skipped without a log entry; only refused ones give a warning.
  EXPECT_EQ(log_.Lines(), "");
}

// The ids are written out again here, so a wrong number or a lost row in the code's own table
// makes the lists differ.
TEST_F(TlsCipherTest, EveryUsableNameOfTheTable) {
  const std::vector<std::pair<std::string, std::uint16_t>> table = {
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
  };
  std::string content;
  std::vector<std::uint16_t> want;
  for (const auto& [name, id] : table) {
    content += name + "\n";
    want.push_back(id);
  }
  testsupport::WriteFile(paths::P(paths::kServerCipherFile), content);
  EXPECT_EQ(GetCipherSuit("server").value(), want);
}

// Five refused names surround one usable name, so the result must be 0x0035 alone and the log must
// name each of the five.
TEST_F(TlsCipherTest, RefusedSuitesAreLeftOutWithAWarning) {
  testsupport::WriteFile(paths::P(paths::kServerCipherFile),
                         "TLS_RSA_WITH_RC4_128_SHA\nTLS_RSA_WITH_AES_256_CBC_SHA\nTLS_RSA_WITH_3DES_EDE_CBC_SHA\n"
                         "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA\nTLS_ECDHE_RSA_WITH_RC4_128_SHA\n"
                         "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA\n");
  const auto [suites, err] = GetCipherSuit("server");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(suites, std::vector<std::uint16_t>{0x0035});
  const std::string log = log_.Lines();
  for (const char* name :
       {"TLS_RSA_WITH_RC4_128_SHA", "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
        "TLS_ECDHE_RSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"}) {
    EXPECT_NE(log.find(std::string("level=warning msg=\"Cipher suite ") + name + " is not supported and is left out\""),
              std::string::npos)
        << log;
  }
}

// The third line is the OpenSSL spelling of a suite, which the table doesn't know.
TEST_F(TlsCipherTest, NoKnownNameIsAnEmptyListWithoutError) {
  testsupport::WriteFile(paths::P(paths::kServerCipherFile), "\n\nECDHE-RSA-AES128-GCM-SHA256\n");
  const auto [suites, err] = GetCipherSuit("server");
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(suites.empty());
}

TEST_F(TlsCipherTest, KindChoosesTheFile) {
  testsupport::WriteFile(paths::P(paths::kServerCipherFile), "TLS_RSA_WITH_AES_128_CBC_SHA\n");
  testsupport::WriteFile(paths::P(paths::kOtherCipherFile), "TLS_RSA_WITH_AES_256_CBC_SHA\n");
  EXPECT_EQ(GetCipherSuit("server").value(), std::vector<std::uint16_t>{0x002F});
  // The kind is compared exactly, so a capital letter or an empty kind leads to the other file.
  for (const char* kind : {"Server", "agent", ""}) {
    EXPECT_EQ(GetCipherSuit(kind).value(), std::vector<std::uint16_t>{0x0035}) << kind;
  }
}

TEST_F(TlsCipherTest, MissingFilePrintsAndFails) {
  const testsupport::TempDir out;
  const std::string out_path = out.file("stdout");
  // Flushed before the switch, so text that stdio still holds goes to the real output and not into
  // the file compared below.
  std::fflush(stdout);
  // Keeps the real output open under a second descriptor, so that it can be put back after the
  // call.
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  const auto [suites, err] = GetCipherSuit("server");
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  const std::string path = paths::P(paths::kServerCipherFile);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(suites.empty());
  EXPECT_EQ(testsupport::ReadFile(out_path),
            "Error reading config file open " + path + ": no such file or directory\n");
}

// Opening a folder read-only succeeds and the first read fails, which reaches the error path
// inside the read loop. The folder is removed before the checks, so a failed ASSERT doesn't leave
// it behind.
TEST_F(TlsCipherTest, UnreadableFileFails) {
  ::mkdir(paths::P(paths::kServerCipherFile).c_str(), 0755);  // a folder in its place
  const auto [suites, err] = GetCipherSuit("server");
  ::rmdir(paths::P(paths::kServerCipherFile).c_str());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "read " + paths::P(paths::kServerCipherFile) + ": is a directory");
}

}  // namespace
}  // namespace tlscipher
