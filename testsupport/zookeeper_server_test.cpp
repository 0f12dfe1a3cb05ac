#include "testsupport/zookeeper_server.h"

#include <gtest/gtest.h>

namespace {

using testsupport::ZooKeeperServer;

// One server for the whole case: starting a JVM is the slow part.
TEST(ZooKeeperServer, GrantsSessionsOnlyToTlsClientsOfItsCa) {
  ZooKeeperServer zk;
  const auto& p = zk.pki();
  std::string err;
  EXPECT_TRUE(ZooKeeperServer::Probe(zk.host(), zk.port(), p.ca_cert, p.client_cert, p.client_key, &err)) << err;

  // The server's certificate does not verify against an unrelated CA.
  EXPECT_FALSE(ZooKeeperServer::Probe(zk.host(), zk.port(), p.other_ca_cert, p.client_cert, p.client_key, &err));
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;

  // A client without a certificate, or with one from another CA, is refused.
  EXPECT_FALSE(ZooKeeperServer::Probe(zk.host(), zk.port(), p.ca_cert, "", "", &err));
  EXPECT_FALSE(ZooKeeperServer::Probe(zk.host(), zk.port(), p.ca_cert, p.other_server_cert, p.other_server_key, &err));

  // Stop and Start keep the port.
  int port = zk.port();
  zk.Stop();
  EXPECT_FALSE(zk.running());
  EXPECT_FALSE(ZooKeeperServer::Probe(zk.host(), port, p.ca_cert, p.client_cert, p.client_key, &err,
                                      std::chrono::milliseconds(1000)));
  zk.Start();
  EXPECT_EQ(port, zk.port());
  EXPECT_TRUE(ZooKeeperServer::Probe(zk.host(), zk.port(), p.ca_cert, p.client_cert, p.client_key, &err)) << err;
  // Paused, it takes the connection and never answers; resumed, it serves again.
  zk.Pause();
  EXPECT_FALSE(ZooKeeperServer::Probe(zk.host(), zk.port(), p.ca_cert, p.client_cert, p.client_key, &err,
                                      std::chrono::milliseconds(1000)));
  EXPECT_NE(err.find("TLS handshake failed"), std::string::npos) << err;
  zk.Resume();
  EXPECT_TRUE(ZooKeeperServer::Probe(zk.host(), zk.port(), p.ca_cert, p.client_cert, p.client_key, &err)) << err;
  zk.Restart();
  EXPECT_TRUE(ZooKeeperServer::Probe(zk.host(), zk.port(), p.ca_cert, p.client_cert, p.client_key, &err)) << err;
  EXPECT_EQ(8u, zk.digest_password().size());
  EXPECT_NE(zk.log().find("Authenticated Id 'CN=zortest-client"), std::string::npos) << zk.log();
}

// With log_requests the server lists what it processed, each request with
// its kind; without, nothing (the shared servers' logs stay small).
TEST(ZooKeeperServer, ListsTheRequestsItProcessedWhenAsked) {
  testsupport::ZooKeeperOptions o;
  o.log_requests = true;
  ZooKeeperServer zk(o);
  const auto& p = zk.pki();
  const size_t before = zk.Requests().size();
  std::string err;
  ASSERT_TRUE(ZooKeeperServer::Probe(zk.host(), zk.port(), p.ca_cert, p.client_cert, p.client_key, &err)) << err;
  const auto requests = zk.Requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ("createSession", requests[before].type);
  EXPECT_GT(zk.ProcessorTime().count(), 0);

  ZooKeeperServer quiet;
  ASSERT_TRUE(ZooKeeperServer::Probe(quiet.host(), quiet.port(), quiet.pki().ca_cert, quiet.pki().client_cert,
                                     quiet.pki().client_key, &err))
      << err;
  EXPECT_TRUE(quiet.Requests().empty());
}

}  // namespace
