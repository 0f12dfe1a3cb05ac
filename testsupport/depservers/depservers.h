#pragma once
// Servers for tests of the dependency checks: a mock message-bus cluster and
// a search-index node over HTTPS. For test binaries and the local sandbox only.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/https/https.h"
#include "platform/tls/tls.h"
#include "testsupport/tcp_forwarder.h"

namespace depservers {

// One mock broker on loopback, speaking plain Kafka.
class MockCluster {
 public:
  // The broker picks its own port each time.
  MockCluster() { Make(); }
  // The bootstrap address is 127.0.0.1:port (0, or a port in use: a free
  // one), relayed to the broker, so that a later cluster can be reached where
  // an earlier one was. The broker still names its own port in metadata.
  explicit MockCluster(int port) {
    Make();
    const std::string b = rd_kafka_mock_cluster_bootstraps(mc_);
    forwarder_ = std::make_unique<testsupport::TcpForwarder>(port, std::stoi(b.substr(b.rfind(':') + 1)));
  }
  ~MockCluster() {
    forwarder_.reset();
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "127.0.0.1:<port>"
  std::string bootstraps() const {
    if (forwarder_) return "127.0.0.1:" + std::to_string(forwarder_->port());
    return rd_kafka_mock_cluster_bootstraps(mc_);
  }
  int port() const {
    const std::string b = bootstraps();
    return std::stoi(b.substr(b.rfind(':') + 1));
  }

 private:
  void Make() {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, nullptr);
    char errstr[256];
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (!rk_) throw std::runtime_error(errstr);
    mc_ = rd_kafka_mock_cluster_new(rk_, 1);
    if (!mc_) throw std::runtime_error("no mock cluster");
  }

  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
  std::unique_ptr<testsupport::TcpForwarder> forwarder_;
};

// An HTTPS node on 127.0.0.1 that answers its scripted statuses in turn (the
// last one again once they run out) and requires a client certificate issued
// by ca_file. It listens on port, or on a free port when port is 0 or in use.
class EsNode {
 public:
  EsNode(std::vector<int> statuses, const std::string& ca_file, const std::string& cert_file,
         const std::string& key_file, int port = 0)
      : script_(statuses.begin(), statuses.end()) {
    cas_.AppendFromFile(ca_file);
    https::ServerOptions o;
    o.host = "127.0.0.1";
    o.tls = {cert_file, key_file, "", &cas_, tls::ClientAuth::Require};
    auto answer = [this](const https::Request& req, https::Response& resp) {
      std::lock_guard lk(mu_);
      requests_.push_back(req.method + " " + req.target);
      resp.status = script_.front();
      if (script_.size() > 1) script_.pop_front();
    };
    gofmt::error err;
    for (int p : {port, 0}) {
      o.port = std::to_string(p);
      server_ = std::make_unique<https::Server>(o, answer);
      err = server_->Start();
      if (!err || p == 0) break;
    }
    if (err) throw std::runtime_error(gofmt::ErrorText(err));
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  int port() const { return server_->port(); }
  // "GET /" for each request so far.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  tls::CertPool cas_;
  std::mutex mu_;
  std::deque<int> script_;
  std::vector<std::string> requests_;
  std::unique_ptr<https::Server> server_;
};

}  // namespace depservers
