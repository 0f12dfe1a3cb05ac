/*
 * Exercises the helpers that other tests lean on, by running real programs and sockets rather than
 * mocks. The certificates are judged by the openssl command line, the process wrapper by a
 * sleeping child, and the listener by a raw TCP client. The folder test depends on process-wide
 * state, so its first call has to come before the others.
 */
#include "testsupport/testsupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

TEST(TestPki, ServerCertificateVerifiesOnlyAgainstItsCa) {
  testsupport::TempDir d;
  auto p = testsupport::MakeTestPki(d.file("pki"));
  std::string out;
  EXPECT_EQ(0, testsupport::RunCommand({"openssl", "verify", "-CAfile", p.ca_cert, p.server_cert}, &out)) << out;
  EXPECT_EQ(0, testsupport::RunCommand(
                   {"openssl", "verify", "-CAfile", p.ca_cert, "-purpose", "sslclient", p.client_cert}, &out))
      << out;
  // The negative case shows that the two successes above depend on the CA and not on a lenient
  // verify.
  EXPECT_NE(0, testsupport::RunCommand({"openssl", "verify", "-CAfile", p.other_ca_cert, p.server_cert}, &out));
  EXPECT_EQ(
      0, testsupport::RunCommand({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", p.server_cert}, &out));
  EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
  EXPECT_NE(out.find("IP Address:127.0.0.1"), std::string::npos) << out;
}

TEST(Process, StopsAndReportsExitStatus) {
  testsupport::TempDir d;
  testsupport::Process p({"sleep", "30"}, d.file("log"));
  EXPECT_TRUE(p.running());
  p.Stop();
  EXPECT_FALSE(p.running());
  std::string out;
  EXPECT_EQ(3, testsupport::RunCommand({"sh", "-c", "echo hi; exit 3"}, &out));
  EXPECT_EQ("hi\n", out);
  EXPECT_EQ(0, testsupport::RunCommand({"cat"}, &out, {}, "input"));
  EXPECT_EQ("input", out);
}

// A client's connect completes, then nothing ever comes back.
TEST(SilentListener, TakesConnectionsAndNeverAnswers) {
  testsupport::SilentListener silent;
  EXPECT_EQ("127.0.0.1:" + std::to_string(silent.port()), silent.address());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(silent.port()));
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(5, write(fd, "hello", 5));
  // The kernel can complete connect before the listener accepts, so the count is polled, for 20
  // seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (silent.Taken() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1u, silent.Taken());
  // Data and a close would both make the socket readable, so only a time-out yields 0.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 300)) << "the listener answered or closed";
  close(fd);
}

TEST(PrivateProductRoot, OneFolderForTheWholeProcess) {
  const std::string root = testsupport::PrivateProductRoot("supportroot");
  EXPECT_TRUE(std::filesystem::is_directory(root)) << root;
  // ASSERT stops here on null, which the string comparison below could not take.
  ASSERT_NE(nullptr, std::getenv("ZOR_ROOT"));
  EXPECT_EQ(root, std::getenv("ZOR_ROOT"));
  // A different name still yields the first folder.
  EXPECT_EQ(root, testsupport::PrivateProductRoot("other", testsupport::GivenRoot::kKeep));
  EXPECT_EQ(root, testsupport::PrivateProductRoot("other"));
}

}  // namespace
