// What an operator reads of the zorconfiguration program at its start and
// beside its load balancer: every fault names its file and what to do, and
// nothing that is no fault is printed as one.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

using config::testing::LinesWith;
using OperatorTest = config::testing::ProgramTest;

// A connection on the service's port.
int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  return fd;
}

// A load balancer's check opens the port and closes it without a byte; a
// client that sends plain HTTP did try and fail a handshake.
TEST_F(OperatorTest, AConnectionClosedBeforeItsFirstByteIsNoHandshakeError) {
  RunServing({"-loglvl", "info"}, [](int port) {
    for (int i = 0; i < 5; i++) ::close(Dial(port));
    // A reset instead of a close, as some checks end theirs.
    const int fd = Dial(port);
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    const int plain = Dial(port);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_GT(::write(plain, get.data(), get.size()), 0);
    char buf[256];
    while (::read(plain, buf, sizeof buf) > 0) {
    }
    ::close(plain);
    // The service still answers.
    EXPECT_EQ("<html>index</html>", rest::testing::Exchange(port, rest::testing::RequestText("GET", "/")).body);
  });
  EXPECT_EQ(1u, LinesWith(Out(), "TLS handshake error").size()) << Out();
}

TEST_F(OperatorTest, AnUnreadableCipherListSaysTheDefaultSuitesAreUsed) {
  const std::string ciphers = root_ + "/etc/opt/kestro/zor/cipher.config";
  fs::create_directories(ciphers);
  RunServing({"-loglvl", "info"}, [](int) {});
  const std::string said = "The cipher list " + ciphers + " cannot be read (read " + ciphers +
                           ": is a directory): the platform's default suites are used";
  EXPECT_EQ(1u, LinesWith(Out(), said).size()) << Out();
  EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"" + said + "\""));
  EXPECT_THAT(Log(), HasSubstr("level=error msg=\"Error while getting cipher suit\""));
}

// The key store names a public and a private key; the start names the file
// at fault and what to do about it.
TEST_F(OperatorTest, AMissingServerCertificateOrKeyIsNamedWithTheFix) {
  const std::string cert = certs_ + "/servercert.pem";
  const std::string key = certs_ + "/serverkey.pem";
  struct Case {
    const char* name;
    std::string remove;
    std::string said;
  } const cases[] = {
      {"certificate", cert,
       "The server certificate " + cert + " cannot be used (ErrConfigWriteFailed: Failed to read public key, open " +
           cert +
           ": no such file or directory): put the node's certificate (PEM, issued by a root CA of "
           "certs/rootCAs/) there and start the service again"},
      {"key", key,
       "The server key " + key + " cannot be used (ErrConfigWriteFailed: Failed to read private key, open " + key +
           ": no such file or directory): put the private key of " + cert +
           " there (PEM, mode 0600) and start the service again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(pki_.server_cert, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(pki_.server_key, key, fs::copy_options::overwrite_existing);
    fs::remove(c.remove);
    fs::remove(dir_.file("out.log"));
    fs::remove(DefaultLog());
    EXPECT_EQ(1, Wait(Start({"-port", "0"})));
    EXPECT_EQ(1u, LinesWith(Out(), c.said).size()) << Out();
    EXPECT_THAT(Log(), HasSubstr("level=error msg=\"" + c.said + "\""));
    // The entry the start has always made stays.
    EXPECT_THAT(Log(), HasSubstr("msg=\"Failed to read certificates " + cert + "\""));
  }
}

TEST_F(OperatorTest, ACertificateNotValidYetIsNamedAsSuchWithItsStart) {
  const std::string cert = certs_ + "/servercert.pem";
  // Valid from two days from now, for a year.
  config::testing::ReissueServerCert(pki_, 2L * 24 * 3600, 367L * 24 * 3600, cert);
  RunServing({"-loglvl", "info"}, [](int) {});
  const std::string said = "Server certificate " + cert + " is not valid yet: valid from 20";
  const auto lines = LinesWith(Out(), said);
  ASSERT_EQ(1u, lines.size()) << Out();
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(".* valid from [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC$"));
  EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"" + said));
  EXPECT_THAT(Out(), Not(HasSubstr("not issued by a root CA")));
}

// The level follows the store of ZK_URI in the start environment only: without
// it the start says so, and names the store of the local file when it has one.
TEST_F(OperatorTest, AnEmptyLevelWithoutZkUriNamesWhatIsMissing) {
  const std::string file = root_ + "/etc/opt/kestro/zor/config";
  struct Case {
    const char* name;
    std::string text;  // of the local file; "" for none
    std::string said;
  } const cases[] = {
      {"no local file", "",
       "ZK_URI is not set in the start environment, so no store names the level: start the service with "
       "ZK_URI=<the store servers> in its environment"},
      {"a local file naming a store", "ZK_URI = 127.0.0.1:1\n",
       "ZK_URI is not set in the start environment, so no store names the level; " + file +
           " names the store 127.0.0.1:1: start the service with ZK_URI=127.0.0.1:1 in its environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (!c.text.empty()) testsupport::WriteFile(file, c.text, 0600);
    fs::remove(dir_.file("out.log"));
    fs::remove(DefaultLog());
    RunServing({"-loglvl="}, [](int) {});
    EXPECT_EQ(1u, LinesWith(Out(), c.said).size()) << Out();
    EXPECT_THAT(Log(), HasSubstr("level=warning msg=\"" + c.said + "\""));
  }
}

}  // namespace
