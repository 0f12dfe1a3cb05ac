// An idle service uses no processor: after a burst of requests that went
// through handler threads or were answered on the I/O threads, the program's
// threads sleep until the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/shared/zjwt/zjwt.h"

namespace {

using rest::testing::RequestText;

class IdleTest : public config::testing::ProgramTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      EXPECT_EQ(Wait(pid_), 0) << testsupport::ReadFile(dir_.file("out.log"));
    }
  }

  pid_t pid_ = -1;
};

// n requests on one kept-alive connection, sent at once; the number of 200
// answers that came back before the server closed after the last one.
int PipelinedOk(int port, const std::string& one, const std::string& last, int n) {
  rest::testing::TlsConn c(port, {});
  if (!c.connected()) return 0;
  std::string text;
  for (int i = 1; i < n; ++i) text += one;
  text += last;
  c.Send(text);
  const std::string answers = c.ReadAll();
  int ok = 0;
  for (size_t p = answers.find("HTTP/1.1 200 "); p != std::string::npos; p = answers.find("HTTP/1.1 200 ", p + 1)) ++ok;
  return ok;
}

TEST_F(IdleTest, HandlerThreadsSleepOnceTheBurstIsOver) {
  ASSERT_EQ(zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, pki_.server_cert, pki_.server_key), nullptr);
  auto issued =
      zjwt::NewToken(zjwt::CertificateKeyStore, {{"type", "uauth"}, {"sub", "cn=admin"}, {"roles", "executeadmin"}},
                     600 * gotime::Second);
  ASSERT_FALSE(issued->token.empty());
  const int port = testsupport::FreePort();
  pid_ = Start({"-port", std::to_string(port), "-loglvl", "info"});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));

  // 2,000 token-checked requests on 16 connections at once: half of them
  // handled on handler threads (the status update), half on the I/O threads
  // while the watchdog looks at them (the path lookup).
  testsupport::WriteFile(root_ + "/etc/opt/kestro/zor/configurationStatus.json", "{}");
  const std::string body = R"({"isPath":"/tmp"})";
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + issued->token},
                                                                    {"Content-Type", "application/json"}};
  std::string ones[2], lasts[2];
  const char* routes[2] = {"/api/v1/config/zorconfigupdate", "/api/v1/config/doespathexist"};
  for (int k = 0; k < 2; ++k) {
    ones[k] = RequestText("POST", routes[k], headers, body);
    lasts[k] = ones[k];
    ones[k].replace(ones[k].find("Connection: close"), 17, "Connection: keep-alive");
  }
  constexpr int kConns = 16, kEach = 125;
  std::vector<int> ok(kConns);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&, i] { ok[size_t(i)] = PipelinedOk(port, ones[i % 2], lasts[i % 2], kEach); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kConns; ++i) ASSERT_EQ(ok[size_t(i)], kEach) << "connection " << i;

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = testsupport::ProcessCpuSeconds(pid_);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double used = testsupport::ProcessCpuSeconds(pid_) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(before, 0);
  EXPECT_LT(used / wall, 0.02) << used << " s of processor time in " << wall << " s without a request";
}

}  // namespace
