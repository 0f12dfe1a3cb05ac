#pragma once
// A private MariaDB server for tests: its own data folder, socket and loopback
// port, TLS with certificates of a fresh test PKI.
//
//   auto& db = testsupport::MariaDbServer::Shared();  // one per test process
//   connect to db.host():db.port() as db.user()/db.password(), trusting
//   db.pki().ca_cert; clean up with db.RootSql("DROP DATABASE IF EXISTS x").
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"

namespace testsupport {

class MariaDbServer {
 public:
  struct Account {
    std::string user;
    std::string password;
  };

  // Creates the data folder and starts the server; returns once it accepts
  // connections. Throws std::runtime_error carrying the server's log when it
  // does not come up.
  MariaDbServer();
  // A server that keeps its data and passwords in home.dir (made on the first
  // start, reused by later ones) and presents home.pki's server certificate.
  explicit MariaDbServer(const ServerHome& home);
  // Stops the server and removes its folder.
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // One server per process, started on first use and stopped at exit.
  static MariaDbServer& Shared();

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }

  // The main test account: any host-side password login must use TLS
  // (REQUIRE SSL); all privileges on all databases, without GRANT OPTION.
  const std::string& user() const { return tls_.user; }
  const std::string& password() const { return tls_.password; }
  const Account& tls_account() const { return tls_; }
  // The same rights, but the login also needs a client certificate issued by
  // the test CA (REQUIRE X509), such as pki().client_cert.
  const Account& x509_account() const { return x509_; }
  // The same rights, no TLS requirement (for plain-connection paths).
  const Account& plain_account() const { return plain_; }

  // Server certificate (CN localhost, SANs localhost and 127.0.0.1), the test
  // CA that issued it, a client certificate and an unrelated CA.
  const TestPki& pki() const { return pki_; }

  // Root access over the private socket. The option file holds socket, user
  // and password for the `mariadb` tool (--defaults-file=...).
  const std::string& socket_path() const { return socket_; }
  const std::string& root_option_file() const { return root_cnf_; }
  // Runs statements as root over the socket (batch mode, no column names) and
  // returns the output. Throws std::runtime_error with the output on failure.
  std::string RootSql(const std::string& sql) const;

  // The server's global sql_mode set to mode for the scope, the earlier one
  // put back when the scope ends; sessions opened inside start with it.
  //
  //   const testsupport::MariaDbServer::GlobalSqlMode lax(db, "");
  class GlobalSqlMode {
   public:
    GlobalSqlMode(const MariaDbServer& server, const std::string& mode);
    ~GlobalSqlMode();
    GlobalSqlMode(const GlobalSqlMode&) = delete;
    GlobalSqlMode& operator=(const GlobalSqlMode&) = delete;

   private:
    const MariaDbServer& server_;
    std::string earlier_;
  };

  // What the server has logged so far.
  std::string log() const;

  // Stop ends the server (its data stays; clients see their connections
  // closed); Start brings it back on the same port and returns once it
  // accepts connections; Restart does both. The server process always belongs
  // to the keeper thread, whichever thread asks.
  void Stop();
  void Start();
  void Restart();
  bool running();
  // Freezes and thaws the server (SIGSTOP / SIGCONT): clients see a server
  // that accepts TCP connections but answers nothing.
  void Pause();
  void Resume();

 private:
  enum class Command { kNone, kStop, kStart };
  void StartKeeper();
  void Keep(std::promise<void>* started);
  void Init();
  void Launch(bool restart);
  void Run(Command c);

  ServerHome home_;  // empty dir: a temporary server
  TempDir dir_;
  TestPki pki_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  Account tls_, x509_, plain_;
  std::string root_password_;
  std::string datadir_, socket_, root_cnf_, log_path_;

  std::string tmpdir_;
  int launches_ = 0;  // each launch logs to a file of its own
  std::vector<std::string> prefix_;

  std::mutex mu_;  // guards the fields below; proc_ changes only on the keeper
  std::condition_variable cv_;
  std::unique_ptr<Process> proc_;
  bool stop_ = false;
  Command command_ = Command::kNone;
  std::uint64_t commands_done_ = 0;
  std::exception_ptr command_error_;
  // Starts the server and keeps running until the destructor: the server dies
  // with this thread if the test process dies.
  std::thread keeper_;
};

}  // namespace testsupport
