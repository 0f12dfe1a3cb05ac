// Runs the built sandbox_servers program twice on one folder: a configured
// node names the addresses of the first run, so the second must answer there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;

// The KEY='value' lines of servers.env once a run has written it.
std::map<std::string, std::string> WaitForSettings(testsupport::Process& p, const std::string& file) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!fs::exists(file)) {
    if (!p.running() || std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "the sandbox's servers did not start:\n" << p.log();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::map<std::string, std::string> out;
  std::istringstream in(testsupport::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.size() < eq + 3) continue;
    out[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return out;
}

// Whether a broker answers a metadata request at the bootstrap address.
std::string BrokerAnswers(const std::string& bootstrap) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), errstr, sizeof errstr);
  rd_kafka_conf_set_log_cb(conf, nullptr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) return errstr;
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t r = rd_kafka_metadata(rk, 0, nullptr, &md, 20000);
  if (md != nullptr) rd_kafka_metadata_destroy(md);
  rd_kafka_destroy(rk);
  return r == RD_KAFKA_RESP_ERR_NO_ERROR ? "" : rd_kafka_err2str(r);
}

TEST(SandboxServersTest, ASecondRunAnswersAtTheAddressesOfTheFirst) {
  testsupport::TempDir dir("sandbox");
  const testsupport::TestPki pki = testsupport::MakeTestPki(dir.file("pki"));
  const std::string folder = dir.file("servers");
  const std::string env = folder + "/servers.env";
  const std::vector<std::string> argv = {SANDBOX_SERVERS_BIN, folder,          pki.ca_cert,
                                         pki.ca_key,          pki.server_cert, pki.server_key};
  std::map<std::string, std::string> first;
  {
    testsupport::Process run(argv, dir.file("first.log"));
    first = WaitForSettings(run, env);
    ASSERT_FALSE(first.empty());
    run.Stop(std::chrono::seconds(60));
  }
  fs::remove(env);  // gone already unless the first run had to be killed
  testsupport::Process run(argv, dir.file("second.log"));
  std::map<std::string, std::string> second = WaitForSettings(run, env);
  ASSERT_FALSE(second.empty());
  for (const char* key : {"ZK_ADDRESS", "DB_ADDRESS", "LDAP_URI", "KAFKA_ADDRESS", "ES_ADDRESS"}) {
    EXPECT_EQ(first[key], second[key]) << key;
  }
  EXPECT_EQ("", BrokerAnswers(second["KAFKA_ADDRESS"]));
  EXPECT_TRUE(testsupport::WaitForPort(std::stoi(second["ES_PORT"]), std::chrono::seconds(10)));
  run.Stop(std::chrono::seconds(60));
}

}  // namespace
