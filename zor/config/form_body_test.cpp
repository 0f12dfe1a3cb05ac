// Multipart bodies against the running program: the frame (which reads the
// "timeout" field for the request's deadline) and the token check (which
// reads "access_token") see the same fields of one body, or none of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/shared/zjwt/zjwt.h"

namespace {

using rest::testing::Exchange;
using rest::testing::RequestText;

class FormBodyTest : public config::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    port_ = testsupport::FreePort();
    // The default level, debug, logs each request's context.
    pid_ = Start({"-port", std::to_string(port_)});
    ASSERT_TRUE(testsupport::WaitForPort(port_, std::chrono::seconds(20)))
        << testsupport::ReadFile(dir_.file("out.log"));
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    EXPECT_EQ(Wait(pid_), 0) << testsupport::ReadFile(dir_.file("out.log"));
  }

  // The context entries of the log so far.
  std::vector<std::string> ContextEntries() const {
    std::vector<std::string> out;
    std::string log = testsupport::ReadFile(DefaultLog());
    for (size_t at = log.find("WithContext: "); at != std::string::npos; at = log.find("WithContext: ", at + 1)) {
      out.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return out;
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(FormBodyTest, FrameAndTokenCheckReadTheSameMultipartFields) {
  ASSERT_EQ(zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, pki_.server_cert, pki_.server_key), nullptr);
  const std::string token = configrest::testing::AccessToken();
  auto part = [](const std::string& disposition, const std::string& value) {
    return "--b\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
  };
  const std::string fields =
      part("form-data; name=\"timeout\"", "5m") + part("form-data; name=\"access_token\"", token);
  struct Case {
    const char* name;
    std::string body;
    bool read;  // whether the body's fields count
  } const cases[] = {
      {"well formed", fields + "--b--\r\n", true},
      {"bare line feeds",
       "--b\nContent-Disposition: form-data; name=timeout\n\n5m\n--b\n"
       "Content-Disposition: form-data; name=access_token\n\n" +
           token + "\n--b--\n",
       true},
      {"preamble and text after the closing delimiter", "preamble\r\n" + fields + "--b--\r\nepilogue\r\n", true},
      {"an 11 MB field before them", part("form-data; name=\"big\"", std::string(11 << 20, 'x')) + fields + "--b--\r\n",
       true},
      {"a part header line without a colon",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nno colon\r\n\r\nv\r\n" + fields + "--b--\r\n", false},
      {"text after a delimiter",
       part("form-data; name=\"a\"", "v") + "--b trailing text\r\n" + fields.substr(5) + "--b--\r\n", false},
      {"unterminated quoted names",
       part("form-data; name=\"timeout", "5m") + part("form-data; name=\"access_token", token) + "--b--\r\n", false},
      {"no closing delimiter", fields, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t seen = ContextEntries().size();
    auto a = Exchange(port_, RequestText("POST", "/api/v1/config/ips",
                                         {{"Content-Type", "multipart/form-data; boundary=b"}}, c.body));
    // The context entry is written before the token check runs; give the
    // log a moment on a loaded machine all the same.
    std::vector<std::string> entries = ContextEntries();
    for (int i = 0; i < 100 && entries.size() <= seen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      entries = ContextEntries();
    }
    ASSERT_EQ(entries.size(), seen + 1) << a.raw.substr(0, 300);
    const bool frame_read = entries.back().find("WithDeadline(") != std::string::npos;
    const bool token_read = a.status == 200;
    EXPECT_EQ(frame_read, token_read) << "status " << a.status << ", " << entries.back();
    EXPECT_EQ(token_read, c.read) << a.raw.substr(0, 300);
  }
}

}  // namespace
