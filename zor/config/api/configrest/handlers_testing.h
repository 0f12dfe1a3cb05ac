#pragma once
// Test helpers for the route handlers of this test binary: the handlers'
// own set-up (a private product root with a server pair, the token keys
// made from it, the log file and stores of their own; no service is started
// for them), requests through a route's own chain, tokens, and fake outside
// programs that record how they were called. For test binaries only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "platform/https/https.h"
#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/configrest.h"
#include "zor/config/common/stores.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/common/api/rest/middleware.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest::testing {

// What the handler tests of this binary share, made on first use: the
// product paths under a private root holding a test PKI's CA and server pair
// (the token key store is made from that pair), the log file the process
// writes, the routes, and what they are handed: a key package of their own
// over the private root, an auth store, a catalog and a management store
// that read their database settings with it, and a directory package over
// the auth store and the key package.
struct HandlerWorld {
  HandlerWorld() {
    const std::string certs = root + "/etc/opt/kestro/zor/certs";
    std::filesystem::create_directories(certs + "/rootCAs");
    pki = testsupport::MakeTestPki(dir.file("pki"));
    std::filesystem::copy_file(pki.ca_cert, certs + "/rootCAs/SSCert.pem");
    std::filesystem::copy_file(pki.server_cert, certs + "/servercert.pem");
    std::filesystem::copy_file(pki.server_key, certs + "/serverkey.pem");
    gofmt::error err =
        zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, paths::kServerCertFile, paths::kServerKeyFile);
    if (err) ADD_FAILURE() << "token keys: " << gofmt::ErrorText(err);
    log_path = dir.file("service.log");
    auto file = zlog::LogFile::Open(log_path, &err);
    if (!file) ADD_FAILURE() << "log file: " << gofmt::ErrorText(err);
    zlog::ZlogInit({file, "debug", "ZOR-CONFIGURATION"});
    auth.SetSettingsSource(dbconn::DBSettingsOf(keys));
    catalog.SetSettingsSource(dbconn::DBSettingsOf(keys));
    mgmt.SetSettingsSource(dbconn::DBSettingsOf(keys));
    routes = configrest::Routes(stores);
  }
  HandlerWorld(const HandlerWorld&) = delete;
  HandlerWorld& operator=(const HandlerWorld&) = delete;

  // First: the members after it read product paths.
  const std::string root = testsupport::PrivateProductRoot("configrest");
  testsupport::TempDir dir{"configrest"};
  testsupport::TestPki pki;
  std::string log_path;
  adb::sqlDb auth;
  pyxsql::SqlDB catalog;
  mdb::sqlDb mgmt;
  zcrypt::KeyPackage keys;
  arest::Directory directory{auth, keys};
  // Production's settings unless a test points them at its own servers.
  common::Stores stores{auth, catalog, mgmt, keys, directory};
  rest::Routes routes;
};

// The one set-up of the process (never destroyed: the log stays open for
// threads still writing).
inline HandlerWorld& World() {
  static HandlerWorld* const world = new HandlerWorld;
  return *world;
}

// Makes World() before the first case, so that fixtures reading product
// paths find them under the private root; the handlers' test binary
// registers it (::testing::AddGlobalTestEnvironment).
class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { World(); }
};

// POST path through the route's chain (token check included); the answer as
// the server would send it, less the server's own headers.
inline https::Response Call(const std::string& route, const std::string& body, const std::string& token = "") {
  const std::string path = "/api/v1/config/" + route;
  for (const auto& r : World().routes) {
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
  zjwt::Claims c{{"jti", "0b6f2b1e-1111-4000-8000-00000000000a"},
                 {"type", "uauth"},
                 {"sub", "cn=admin,o=org"},
                 {"roles", "executeadmin"}};
  return zjwt::NewToken(zjwt::CertificateKeyStore, c, 300 * gotime::Second)->token;
}

using rest::testing::ErrorField;

// The log of the process.
inline std::string ServiceLog() { return testsupport::ReadFile(World().log_path); }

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
    testsupport::WriteFile(path_, "#!/bin/sh\n{ printf '[%s]' \"$@\"; echo; } >> '" + path_ + ".calls'\n" + body + "\n",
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
