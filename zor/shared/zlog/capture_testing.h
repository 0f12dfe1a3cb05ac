#pragma once
// Catching what the process-wide log writes, for test binaries only.
//
//   class MyTest : public ::testing::Test {
//    protected:
//     zlog::testing::LogCapture log_;  // debug level
//   };
//   EXPECT_THAT(log_.Lines(), HasSubstr("level=error"));
#include <stdexcept>
#include <string>

#include "platform/gofmt/error.h"
#include "testsupport/testsupport.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zlog/zlog_testing.h"

namespace zlog::testing {

// While it lives, the process-wide log writes its entries (file mode, at the
// given level, no level source) to a fresh file of its own. It starts and ends
// with the facade as at process start (Reset), so that no case's level or file
// reaches the next. One at a time: a second one takes the log over. Throws
// std::runtime_error when the file cannot be opened.
class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "debug") : dir_("zorlog") {
    Reset();
    gofmt::error err;
    auto file = LogFile::Open(path(), &err);
    if (!file) throw std::runtime_error(gofmt::ErrorText(err));
    ZlogInit(Logger{file, level, ""});
  }
  ~LogCapture() { Reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The log file.
  std::string path() const { return dir_.file("log"); }
  // Everything written so far.
  std::string Lines() const { return testsupport::ReadFile(path()); }

 private:
  testsupport::TempDir dir_;
};

}  // namespace zlog::testing
