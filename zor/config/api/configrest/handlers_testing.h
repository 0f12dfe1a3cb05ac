#pragma once
// Test helpers for the route handlers of this test binary: the product's
// installation under a private root (a server pair, the token keys made from
// it), the handlers of one case with a log file and stores of its own (no
// service is started for them), requests through a route's own chain,
// tokens, and fake outside programs that record how they were called. For
// test binaries only.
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
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/stores.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/common/api/rest/middleware.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zlog/capture_testing.h"

namespace configrest::testing {

// The product paths of the process under a private root holding a test
// PKI's CA and server pair, and the token key store made from that pair.
// Files and the key store only: nothing of it runs, so every case of the
// process may share it.
struct Installation {
  Installation() {
    const std::string certs = root + "/etc/opt/kestro/zor/certs";
    std::filesystem::create_directories(certs + "/rootCAs");
    pki = testsupport::MakeTestPki(dir.file("pki"));
    std::filesystem::copy_file(pki.ca_cert, certs + "/rootCAs/SSCert.pem");
    std::filesystem::copy_file(pki.server_cert, certs + "/servercert.pem");
    std::filesystem::copy_file(pki.server_key, certs + "/serverkey.pem");
    gofmt::error err =
        zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, paths::kServerCertFile, paths::kServerKeyFile);
    if (err) ADD_FAILURE() << "token keys: " << gofmt::ErrorText(err);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // First: the members after it read product paths.
  const std::string root = testsupport::PrivateProductRoot("configrest");
  testsupport::TempDir dir{"configrest"};
  testsupport::TestPki pki;
};

// The installation of the process, made on first use (the product reads its
// root once).
inline const Installation& Installed() {
  static const Installation installed;
  return installed;
}

// Makes Installed() before the first case, so that fixtures reading product
// paths find them under the private root; the handlers' test binary
// registers it (::testing::AddGlobalTestEnvironment).
class InstallationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Installed(); }
};

// The handlers of one case and what they are handed: the log the process
// writes while it lives, a key package of its own over the private root, an
// auth store, a catalog and a management store that read their database
// settings with it, a directory package over the auth store and the key
// package, and the routes over them. What runs a handler on a thread of its
// own (a server) must stop before this goes.
struct HandlerWorld {
  HandlerWorld() {
    auth.SetSettingsSource(dbconn::DBSettingsOf(keys));
    catalog.SetSettingsSource(dbconn::DBSettingsOf(keys));
    mgmt.SetSettingsSource(dbconn::DBSettingsOf(keys));
    routes = configrest::Routes(stores);
  }
  HandlerWorld(const HandlerWorld&) = delete;
  HandlerWorld& operator=(const HandlerWorld&) = delete;

  // POST path through the route's chain (token check included); the answer
  // as the server would send it, less the server's own headers.
  https::Response Call(const std::string& route, const std::string& body, const std::string& token = "") const {
    const std::string path = "/api/v1/config/" + route;
    for (const auto& r : routes) {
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

  // Runs handler on the stores as the frame does and returns its error; the
  // answer it wrote itself goes to *out.
  gofmt::error Handle(HandlerFunc::Fn handler, const std::string& body, https::Response* out) const {
    rest::Request r;
    r.method = "POST";
    r.path = r.raw_path = r.target = "/api/v1/config/x";
    r.body = body;
    rest::ResponseBuffer w(*out);
    gofmt::error err = handler(stores, w, r);
    if (!err) w.Finish();
    return err;
  }

  // The log written since this was made.
  std::string ServiceLog() const { return log.Lines(); }
  // The log written since mark (a size of ServiceLog()).
  std::string LogSince(size_t mark) const { return ServiceLog().substr(mark); }

  // First: the members after it read product paths.
  const Installation& installation = Installed();
  // Before the members that log, and gone after them.
  zlog::testing::LogCapture log;
  zcrypt::KeyPackage keys;
  adb::sqlDb auth;
  pyxsql::SqlDB catalog;
  mdb::sqlDb mgmt;
  arest::Directory directory{auth, keys};
  // Production's settings unless a test points them at its own servers.
  common::Stores stores{auth, catalog, mgmt, keys, directory};
  rest::Routes routes;
};

// A case with handlers of its own; the members of a derived fixture (its
// servers) go before them.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerWorld world_;
};

// An access token that every access-checked route takes.
inline std::string AccessToken() {
  zjwt::Claims c{{"jti", "0b6f2b1e-1111-4000-8000-00000000000a"},
                 {"type", "uauth"},
                 {"sub", "cn=admin,o=org"},
                 {"roles", "executeadmin"}};
  return zjwt::NewToken(zjwt::CertificateKeyStore, c, 300 * gotime::Second)->token;
}

using rest::testing::ErrorField;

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
