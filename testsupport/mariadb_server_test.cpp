/*
 * Checks a private MariaDB server from the outside by running the mariadb command line tool
 * against it and reading exit statuses and output. Client turns an account and a set of TLS
 * options into one such run. The first test goes through accounts and certificates and probes the
 * port after the server object is gone; the second freezes, stops and restarts one server and
 * checks that port and data survive.
 */
#include "testsupport/mariadb_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using testsupport::MariaDbServer;

// The mariadb tool as a TLS client of the server; returns its exit status.
int Client(const MariaDbServer& db, const MariaDbServer::Account& acc, std::vector<std::string> tls_args,
           std::string* out) {
  // The tool honours --no-defaults only as the first option; with it, option files on the machine
  // cannot change the login or TLS settings.
  std::vector<std::string> argv = {"mariadb",
                                   "--no-defaults",
                                   "--protocol=TCP",
                                   "--host=" + db.host(),
                                   "--port=" + std::to_string(db.port()),
                                   "--user=" + acc.user,
                                   "--batch",
                                   "--skip-column-names"};
  argv.insert(argv.end(), tls_args.begin(), tls_args.end());
  argv.push_back(
      "--execute=SELECT CURRENT_USER(), VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
      "WHERE VARIABLE_NAME = 'SSL_VERSION'");
  return testsupport::RunCommand(argv, out, {{"MYSQL_PWD", acc.password}});
}

TEST(MariaDbServer, AcceptsVerifiedTlsClientsOnlyAndStopsCleanly) {
  // Declared outside the block so that the port can still be probed after db is destroyed.
  int port = 0;
  {
    MariaDbServer db;
    port = db.port();
    const auto& pki = db.pki();
    std::string out;
    std::vector<std::string> verified = {"--ssl-ca=" + pki.ca_cert, "--ssl-verify-server-cert"};

    ASSERT_EQ(0, Client(db, db.tls_account(), verified, &out)) << out << db.log();
    EXPECT_NE(out.find("zortest@127.0.0.1\tTLSv1."), std::string::npos) << out;

    // A client that trusts another CA refuses the server.
    EXPECT_NE(0, Client(db, db.tls_account(), {"--ssl-ca=" + pki.other_ca_cert, "--ssl-verify-server-cert"}, &out));
    // A nonzero status would also fit an unreachable server; the message ties the failure to the
    // certificate check.
    EXPECT_NE(out.find("certificate"), std::string::npos) << out;

    // The TLS account refuses a plain connection; the plain account takes it.
    EXPECT_NE(0, Client(db, db.tls_account(), {"--skip-ssl"}, &out));
    EXPECT_NE(out.find("Access denied"), std::string::npos) << out;
    EXPECT_EQ(0, Client(db, db.plain_account(), {"--skip-ssl"}, &out)) << out;

    // The X509 account needs the client certificate.
    EXPECT_NE(0, Client(db, db.x509_account(), verified, &out));
    // A copy, because the logins further down still need the list without a client certificate.
    auto with_cert = verified;
    with_cert.push_back("--ssl-cert=" + pki.client_cert);
    with_cert.push_back("--ssl-key=" + pki.client_key);
    EXPECT_EQ(0, Client(db, db.x509_account(), with_cert, &out)) << out;

    // No anonymous login, no root over TCP; root works over the socket.
    EXPECT_NE(0, Client(db, {"", ""}, verified, &out));
    EXPECT_NE(0, Client(db, {"root", ""}, verified, &out));
    EXPECT_EQ("root@localhost\n", db.RootSql("SELECT CURRENT_USER()"));
    EXPECT_EQ("utf8mb4\n", db.RootSql("SELECT @@character_set_server"));
    EXPECT_THROW(db.RootSql("SELECT * FROM no_such_db.t"), std::runtime_error);
  }
  EXPECT_FALSE(testsupport::WaitForPort(port, std::chrono::milliseconds(200)));
}

TEST(MariaDbServer, PausesResumesAndRestartsOnTheSamePortWithItsData) {
  MariaDbServer db;
  // The timeout bounds the attempt on the paused server, which would otherwise wait for a greeting
  // that does not come.
  std::vector<std::string> verified = {"--ssl-ca=" + db.pki().ca_cert, "--ssl-verify-server-cert",
                                       "--connect-timeout=2"};
  std::string out;
  db.RootSql("CREATE DATABASE kept");

  db.Pause();
  // The kernel completes TCP connections for a listening socket even while its process is frozen.
  EXPECT_TRUE(testsupport::WaitForPort(db.port(), std::chrono::milliseconds(500)));  // the port stays open
  EXPECT_NE(0, Client(db, db.tls_account(), verified, &out));
  db.Resume();
  EXPECT_EQ(0, Client(db, db.tls_account(), verified, &out)) << out;

  const int port = db.port();
  db.Stop();
  EXPECT_FALSE(db.running());
  EXPECT_NE(0, Client(db, db.tls_account(), verified, &out));
  db.Start();
  EXPECT_TRUE(db.running());
  EXPECT_EQ(port, db.port());
  db.Restart();
  EXPECT_EQ(0, Client(db, db.tls_account(), verified, &out)) << out << db.log();
  // The database was created before the pause, so it has come through two stops and two starts.
  EXPECT_EQ("kept\n", db.RootSql("SHOW DATABASES LIKE 'kept'"));
}

}  // namespace
