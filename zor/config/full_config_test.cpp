// The full configuration as one transaction, asked of the zorconfiguration
// program itself against a private ZooKeeper with TLS, MariaDB and slapd: a
// run killed at any of its file steps leaves, once the program has started
// again, the whole old configuration or the whole new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/gojson/gojson.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/zzk/zzk.h"

namespace {

using namespace std::chrono_literals;
using config::testing::Answer;
using config::testing::As;
using config::testing::ProgramRunner;
using config::testing::WithFaults;

// The servers and the product root, made once for the test process: the
// store holds the node's data key, as an installed node has it.
struct World {
  config::testing::Sandbox box{"fullconfig", config::testing::Stores::kUsed};
  const testsupport::TempDir& dir = box.dir();
  std::string root = box.root();
  std::string etc = root + "/etc/opt/kestro/zor/";
  std::string certs = etc + "certs/";
  testsupport::ZooKeeperServer& a = testsupport::ZooKeeperServer::Shared();
  testsupport::MariaDbServer& db = testsupport::MariaDbServer::Shared();
  testsupport::SlapdServer directory;

  World() {
    box.InstallServer(a.client_cert(), a.client_key(), {a.ca_file(), directory.pki().ca_cert});
    box.InstallStoreClient(certs + "rootCAs/SSCert.pem", certs + "servercert.pem", certs + "serverkey.pem");
    if (auto err = zcrypt::GenerateAndWriteKeyPair(certs)) throw std::runtime_error(err->Error());
    config::testing::InStoreAs(a, dir.file("work"), a.address(), [&] {
      zcrypt::KeyPackage keys;
      if (auto err = keys.InitKeys(certs)) throw std::runtime_error(err->Error());
      keys.SetZORKeysPath(etc + ".creds/");
      if (auto err = keys.GenerateZORKey(zzk::Store::Node())) throw std::runtime_error(err->Error());
    });
    db.RootSql("DROP DATABASE IF EXISTS ZORCore");
    testsupport::WriteFile(etc + "config",
                           "ZK_URI = " + a.address() + "\nSECURE_DB_CONNECTION = no\nDB_CLIENT_CERT_PATH = \n", 0600);
  }

  std::string Param(const char* name) { return config::testing::StoredParam(a, dir.file("work"), a.address(), name); }

  // A full configuration with a database account, its TLS flag, the
  // domain names and the host address.
  gojson::Value FullConfiguration(const testsupport::MariaDbServer::Account& account, const std::string& secure,
                                  const std::string& domains, const std::string& host) const {
    gojson::Value v = config::testing::FullConfigurationBody(db, account, secure, a.address(), directory);
    v["es_uri"] = "";
    v["kafka_uri"] = "";
    v["domain_names"] = domains;
    v["host_address"] = host;
    return v;
  }

  // What a run changes, as the next start reads it: stored values and the
  // local file's TLS flag, which must agree with the stored one.
  std::map<std::string, std::string> State() {
    std::map<std::string, std::string> out;
    for (const char* name : {"dbuser", "dbsecure", "domainnames", "hostaddress", "ldaphost"}) {
      out[std::string("store ") + name] = Param(name);
    }
    std::istringstream lines(config::testing::ReadIfThere(etc + "config", "<none>"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("SECURE_DB_CONNECTION", 0) == 0) out["file config"] = line;
    }
    return out;
  }
  bool JournalLeft() const { return !config::testing::ReadIfThere(etc + ".fullconfig.undo", "").empty(); }
};
World* w = nullptr;

std::string Show(const std::map<std::string, std::string>& state) {
  std::string out;
  for (const auto& [k, v] : state) out += "  " + k + " = " + v + "\n";
  return out;
}

// One run of the program with the store servers of its local file; extra
// goes into its start environment.
ProgramRunner StartService(const std::map<std::string, std::string>& extra = {}) {
  config::testing::Requests r;
  r.as = As::kAdministrator;
  r.wait = r.configure_wait = 150s;
  ProgramRunner run(w->root, w->dir.file("service.out"), w->dir.file("service.log"), r);
  config::testing::Launch l = config::testing::StoreLaunch(w->a, w->dir.file("service.log"));
  for (const auto& [k, v] : extra) l.env[k] = v;
  l.die_with_test = true;
  run.Start(l);
  return run;
}

class FullConfigKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!w) w = new World;
  }
};

// A full configuration that changes the database account and its TLS flag,
// the domain names and the host address, killed before each of its file
// steps: the next start finds one whole configuration, old or new, its
// local file agreeing with the store, and no undo left behind.
TEST_F(FullConfigKillTest, AKillAtAnyFileStepLeavesOneWholeConfigurationAtTheNextStart) {
  const gojson::Value to_old = w->FullConfiguration(w->db.plain_account(), "no", "old.example", "192.0.2.7");
  const gojson::Value to_new = w->FullConfiguration(w->db.tls_account(), "yes", "new.example", "192.0.2.8");
  auto with_faults = [&](const std::string& log, int kill_at) { return WithFaults({}, w->etc, log, kill_at); };
  {
    const auto s = StartService();
    s.Configure(to_old, "with the old values");
  }
  const auto old_state = w->State();
  testsupport::TempDir logs("fullconfig-kills");
  const std::string counted = logs.file("steps.log");
  {
    const auto s = StartService(with_faults(counted, 0));
    s.Configure(to_new, "counting its steps");
  }
  const auto new_state = w->State();
  ASSERT_NE(old_state, new_state);
  const std::string steps = config::testing::ReadIfThere(counted, "");
  const int n = static_cast<int>(std::count(steps.begin(), steps.end(), '\n'));
  ASSERT_GT(n, 0) << steps;
  std::cout << "[ steps    ] " << n << " file steps:\n" << steps;

  for (int at = 1; at <= n; ++at) {
    SCOPED_TRACE("killed before step " + std::to_string(at) + " of\n" + steps);
    {
      const auto s = StartService();
      s.Configure(to_old, "back to the old values");
    }
    {
      const auto s = StartService(with_faults(logs.file("kill" + std::to_string(at)), at));
      const Answer a = s.Post("configurezor", to_new);
      EXPECT_EQ(0, a.status) << "not killed: " << a.body;
    }
    const auto restarted = StartService();
    for (int i = 0; i < 300 && w->JournalLeft(); i++) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(w->JournalLeft()) << restarted.log();
    EXPECT_EQ("200 ", restarted.AdminLogin()) << restarted.log();
    const auto state = w->State();
    EXPECT_TRUE(state == old_state || state == new_state) << "found:\n"
                                                          << Show(state) << "old:\n"
                                                          << Show(old_state) << "new:\n"
                                                          << Show(new_state);
    if (HasFailure()) break;
  }
}

}  // namespace
