#pragma once
// Test helpers for the route handlers of this test binary (whose service
// configrest_test.cpp starts, with ZOR_ROOT and the log file set): requests
// through a route's own chain, tokens, and fake outside programs that record
// how they were called. For test binaries only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "platform/https/https.h"
#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/configrest.h"
#include "zor/microservices/common/api/rest/middleware.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/shared/zjwt/zjwt.h"

namespace configrest::testing {

// POST path through the route's chain (token check included); the answer as
// the server would send it, less the server's own headers.
inline https::Response Call(const std::string& route, const std::string& body, const std::string& token = "") {
  const std::string path = "/api/v1/config/" + route;
  for (const auto& r : configrest::routes()) {
    if (r.Pattern != path) continue;
    rest::Request req;
    req.method = "POST";
    req.target = req.raw_path = req.path = path;
    req.body = body;
    req.remote_addr = "127.0.0.1:1";
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    https::Response out;
    rest::ResponseBuffer w(out);
    r.handler(w, req);
    w.Finish();
    return out;
  }
  ADD_FAILURE() << "no route " << path;
  return {};
}

// An access token that every access-checked route takes.
inline std::string AccessToken() {
  zjwt::Claims c{{"jti", "0b6f2b1e-1111-4000-8000-00000000000a"}, {"type", "uauth"}, {"sub", "cn=admin,o=org"},
                 {"roles", "executeadmin"}};
  return zjwt::NewToken(zjwt::CertificateKeyStore, c, 300 * gotime::Second)->token;
}

using rest::testing::ErrorField;

// The service's log file, found among the open descriptors of the process.
inline std::string ServiceLog() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.filename() == "service.log") return testsupport::ReadFile(target.string());
  }
  ADD_FAILURE() << "service log not open";
  return "";
}

// The log written since mark (a size of ServiceLog()).
inline std::string LogSince(size_t mark) { return ServiceLog().substr(mark); }

// A fake outside program: a shell script at path that appends one line per
// call to path + ".calls", each argument in square brackets, then runs body.
class FakeProgram {
 public:
  // A program not written yet (Script writes it).
  explicit FakeProgram(std::string path) : path_(std::move(path)) {}
  FakeProgram(std::string path, const std::string& body) : path_(std::move(path)) { Script(body); }
  void Script(const std::string& body) const {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    testsupport::WriteFile(path_,
                           "#!/bin/sh\n{ printf '[%s]' \"$@\"; echo; } >> '" + path_ + ".calls'\n" + body + "\n",
                           0755);
  }
  // One entry per call, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(path_ + ".calls", ec)) return out;
    std::string text = testsupport::ReadFile(path_ + ".calls");
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }
  void ForgetCalls() const { std::filesystem::remove(path_ + ".calls"); }
  void Remove() const {
    std::filesystem::remove(path_);
    ForgetCalls();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Puts dir first on the PATH of the process settings (children look programs
// up there), before the system folders unless only_dir, and restores the old
// PATH when it goes.
class TestPath {
 public:
  explicit TestPath(const std::string& dir, bool only_dir = false) : old_(env::Get("PATH")) {
    env::Set("PATH", only_dir ? dir : dir + ":/usr/bin:/bin");
  }
  ~TestPath() { env::Set("PATH", old_); }
  TestPath(const TestPath&) = delete;
  TestPath& operator=(const TestPath&) = delete;

 private:
  std::string old_;
};

}  // namespace configrest::testing
