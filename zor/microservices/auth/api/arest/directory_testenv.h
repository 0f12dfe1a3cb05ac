#pragma once
// A product sandbox for directory tests, one per test process: ZOR_ROOT set to
// a temporary folder holding the product certificates, a private ZooKeeper
// (ZK_URI, digest user), a private MariaDB serving the auth store, a private
// slapd, and a key package of its own with a data key in memory. The
// sandbox's auth store always reads the test database's settings; a test that
// needs the store to read them through a key package builds its own.
//
// The product root CA file holds both the store's and the directory's test
// CA; the directory's CA is also installed alone as certs/ldapca.pem.
//
// Call Env() from the thread that runs the tests. The sandbox lies under
// ZOR_ROOT when the test process set it already, else under a folder of its
// own, which must then be set before anything reads a product path.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/env/env.h"
#include "platform/paths/paths.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/zzk/zzk.h"

namespace arest::testenv {

inline constexpr const char kDataKey[] = "0123456789abcdef0123456789abcdef";

class Sandbox {
 public:
  Sandbox() {
    auto& zk = testsupport::ZooKeeperServer::Shared();
    auto& db = testsupport::MariaDbServer::Shared();
    const std::string certs = paths::P(paths::kCertDir);
    testsupport::RunCommand({"mkdir", "-p", certs + "rootCAs", root_ + "/scratch"});
    ldapCa_ = certs + "ldapca.pem";
    const std::string slapdCa = testsupport::ReadFile(slapd_.pki().ca_cert);
    testsupport::WriteFile(ldapCa_, slapdCa);
    testsupport::WriteFile(paths::P(paths::kRootCAFile), testsupport::ReadFile(zk.ca_file()) + slapdCa);
    testsupport::WriteFile(paths::P(paths::kServerCertFile), testsupport::ReadFile(zk.client_cert()));
    testsupport::WriteFile(paths::P(paths::kServerKeyFile), testsupport::ReadFile(zk.client_key()), 0600);

    nodesettings::SetServers(zk.address());
    env::Set("ZK_USER", zk.digest_user());
    env::Set("ZK_PASS", zk.digest_password());

    db.RootSql("DROP DATABASE IF EXISTS ZORCore");
    const auto& pki = db.pki();
    zcrypt::DBCreds creds{db.host() + ":" + std::to_string(db.port()), db.x509_account().user,
                          db.x509_account().password};
    zcrypt::DBSecureInfo secure{"yes", pki.ca_cert, pki.client_cert, pki.client_key};
    own_source_ = adb::DBSettingsSource{[creds](zcrypt::DBCreds* out) {
                                          *out = creds;
                                          return gofmt::error();
                                        },
                                        [secure](zcrypt::DBSecureInfo* out) {
                                          *out = secure;
                                          return gofmt::error();
                                        },
                                        [](std::string* out) {
                                          out->clear();
                                          return gofmt::error();
                                        }};
    auth_.SetSettingsSource(own_source_);
    if (auto err = auth_.Init()) throw std::runtime_error("auth store: " + err->Error());
    zcrypt::testing::SetDataKey(keys_, kDataKey);
  }

  testsupport::SlapdServer& slapd() { return slapd_; }
  testsupport::MariaDbServer& db() { return testsupport::MariaDbServer::Shared(); }
  testsupport::ZooKeeperServer& zk() { return testsupport::ZooKeeperServer::Shared(); }
  // The auth store on the test database, and the key package holding kDataKey.
  adb::sqlDb& auth() { return auth_; }
  zcrypt::KeyPackage& keys() { return keys_; }
  // The directory's CA alone, under the product certificate folder.
  const std::string& ldapCa() const { return ldapCa_; }
  // A file in a folder of the sandbox outside the product folders.
  std::string scratch(const std::string& name) const { return root_ + "/scratch/" + name; }

  // Empties the auth store's directory configuration and role tables. When a
  // test that ran before dropped the product database or closed the store,
  // the store is set up again first.
  void ClearAuthStore() {
    const std::string tables = db().RootSql(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'ZORCore' "
        "AND table_name IN ('authjwt', 'authconfig', 'authroles')");
    const auto pool = auth_.pool();
    if (tables != "3\n" || !pool || pool->Ping()) {
      if (auto err = auth_.Init()) throw std::runtime_error("auth store: " + err->Error());
    }
    db().RootSql("DELETE FROM ZORCore.authconfig; DELETE FROM ZORCore.authroles;");
  }

 private:
  static std::string SetUpRoot() {
    testsupport::PrivateProductRoot("zorsandbox", testsupport::GivenRoot::kKeep);
    if (paths::Root().empty()) {
      throw std::runtime_error("product paths were read before the sandbox was set up");
    }
    return paths::Root();
  }

  // First: the members after it read product paths.
  const std::string root_ = SetUpRoot();
  testsupport::SlapdServer slapd_;
  std::string ldapCa_;
  adb::DBSettingsSource own_source_;
  zcrypt::KeyPackage keys_;
  adb::sqlDb auth_;
};

inline Sandbox& Env() {
  static Sandbox s;
  return s;
}

}  // namespace arest::testenv
