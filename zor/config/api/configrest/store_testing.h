#pragma once
// A test fixture for handlers that reach the coordination store: the case's
// own handlers, the TLS ZooKeeper fixture's CA, client certificate and key as
// the node's files under a private working directory, and the store
// settings, all restored after each test. For test binaries only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "platform/env/env.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace configrest::testing {

class StoreTest : public HandlerTest {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    old_cwd_ = cwd;
    std::filesystem::create_directories(work_.file("certs/rootCAs"));
    ASSERT_EQ(0, chdir(work_.path().c_str()));
    auto& zk = Zk();
    testsupport::WriteFile("certs/rootCAs/SSCert.pem", testsupport::ReadFile(zk.ca_file()));
    testsupport::WriteFile("certs/servercert.pem", testsupport::ReadFile(zk.client_cert()));
    testsupport::WriteFile("certs/serverkey.pem", testsupport::ReadFile(zk.client_key()), 0600);
    UseStore(zk.address());
  }
  // The store settings come back with keep_.
  void TearDown() override {
    zzk::Reset();
    ASSERT_EQ(0, chdir(old_cwd_.c_str()));
  }

  static testsupport::ZooKeeperServer& Zk() { return testsupport::ZooKeeperServer::Shared(); }

  // A new store connection to address is made by the next store operation.
  static void UseStore(const std::string& address) {
    zzk::Reset();
    nodesettings::SetServers(address);
    env::Set("ZK_USER", Zk().digest_user());
    env::Set("ZK_PASS", Zk().digest_password());
    zzk::testing::ForgetCredentials();
  }

  // Deletes a store node that has no children, when it exists: the server
  // serves every case of the process, so a case that counts what it wrote
  // removes what an earlier run left.
  static void RemoveNode(const std::string& path) {
    auto& zk = Zk();
    zk::Options o;
    o.tls = zk::TlsFromFiles(zk.ca_file(), zk.client_cert(), zk.client_key());
    zk::Error err;
    auto conn = zk::Conn::Connect({zk.address()}, o, &err);
    ASSERT_TRUE(conn) << err.text();
    ASSERT_FALSE(conn->AddAuth("digest", zk.digest_user() + ":" + zk.digest_password()));
    err = conn->Delete(path, zk::kAnyVersion);
    ASSERT_TRUE(!err || err.code() == zk::Code::NoNode) << path << ": " << err.text();
  }

  // The bytes of a store node ("<missing>" when it cannot be read).
  static std::string Node(const std::string& path) {
    auto conn = zzk::testing::Connection();
    std::string data;
    if (!conn || conn->Get(path, &data)) return "<missing>";
    return data;
  }

  testsupport::TempDir work_{"configrest-store"};
  std::string old_cwd_;
  const zzk::testing::KeepStoreSettings keep_;
};

}  // namespace configrest::testing
