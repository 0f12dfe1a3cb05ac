#pragma once
// A private ZooKeeper 3.8 server for tests: one JVM on 127.0.0.1, reachable
// only through TLS on its secure client port, with client certificates required
// and digest authentication available.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace testsupport {

struct ZooKeeperOptions {
  // Session time-outs that clients ask for are bounded to [min, max]. The
  // product asks for 1 s; the default minimum grants 6 s instead, so that a
  // client's reads (which give up after two thirds of the session) and its
  // pings survive a machine loaded several times over. A test that wants to
  // see a session expire lowers it.
  int tick_ms = 500;
  int min_session_timeout_ms = 6000;
  int max_session_timeout_ms = 60000;
  // Subject alternative names of the server certificate ("DNS:x", "IP:x");
  // empty: the test PKI's server certificate (localhost, 127.0.0.1).
  std::vector<std::string> server_sans;
  std::chrono::seconds start_timeout{30};
  // Logs every client request the server processes (Requests reads them).
  bool log_requests = false;
  // Empty dir: a temporary folder and a fresh test PKI. Otherwise the server
  // keeps its data and passwords in home.dir and presents home.pki's server
  // certificate; its start-up probe presents home.pki's client pair.
  ServerHome home;
};

class ZooKeeperServer {
 public:
  // Starts the server and waits until it grants a session over TLS. Throws
  // std::runtime_error with the server log when it does not come up.
  explicit ZooKeeperServer(ZooKeeperOptions opts = {});
  ~ZooKeeperServer();
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  // One server per test binary, started on first use (from the main thread) and
  // stopped at exit.
  static ZooKeeperServer& Shared();
  // A second one, likewise: quick session expiry, and a server certificate
  // that names only "localhost" (not 127.0.0.1).
  static ZooKeeperServer& SharedLocalhostOnly();

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }                 // secure client port
  std::string address() const;                       // "127.0.0.1:<port>"

  // The test PKI: ca_cert signs the server and client certificates;
  // other_ca_cert is unrelated to the server.
  const TestPki& pki() const { return pki_; }
  const std::string& ca_file() const { return pki_.ca_cert; }
  const std::string& client_cert() const { return pki_.client_cert; }
  const std::string& client_key() const { return pki_.client_key; }
  // The certificate the server presents (the PKI's or the one made for server_sans).
  const std::string& server_cert() const { return server_cert_; }

  // Digest credentials for tests to authenticate and build ACLs with. The
  // password is random per server.
  const std::string& digest_user() const { return digest_user_; }
  const std::string& digest_password() const { return digest_password_; }
  // The superuser, whom no ACL stops.
  const std::string& super_user() const { return super_user_; }
  const std::string& super_password() const { return super_password_; }

  // Stop ends the JVM (its data stays); Start brings it back on the same port
  // and returns once it grants sessions again; Restart does both.
  void Stop();
  void Start();
  void Restart();
  bool running();
  // Ends the JVM at once (SIGKILL), as a crash would; Start brings it back.
  void Kill();
  // Freezes and thaws the JVM (SIGSTOP / SIGCONT): clients see a server that
  // accepts TCP connections but answers nothing.
  void Pause();
  void Resume();
  // Stops the server, removes all its data and starts it again. Clients made
  // before must be dropped first.
  void Wipe();

  std::string log() const;

  // One client request the server processed (log_requests): its kind as the
  // server names it ("exists", "getData", "create", "setData", "multi",
  // "ping", ...) and the node it names ("" for none).
  struct Request {
    std::string type;
    std::string path;
  };
  // The requests processed so far, in order, from the start of this run of
  // the server (pings included).
  std::vector<Request> Requests() const;

  // The processor time (user and system) the running server has used since
  // it started; zero when it is not running.
  std::chrono::milliseconds ProcessorTime() const;

  // A member of an ensemble: "leader" or "follower" once it serves in that
  // role, else "" (its last logged role change tells). A single server:
  // "standalone".
  std::string ServerState() const;

  // Connects over TLS (blocking, bounded by timeout) and asks for a session.
  // True when the server granted one; otherwise err tells why. An empty
  // cert_file presents no client certificate. The server's certificate must
  // name verify_name ("" = host, an IPv4 address).
  static bool Probe(const std::string& host, int port, const std::string& ca_file, const std::string& cert_file,
                    const std::string& key_file, std::string* err,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                    const std::string& verify_name = "");

 private:
  friend class ZooKeeperEnsemble;
  struct Member {
    int id = 0;
    std::string servers;  // the server.N lines of every member
    int port = 0;
    TestPki pki;
    std::string digest_password, super_password;
  };
  ZooKeeperServer(ZooKeeperOptions opts, const Member& m);
  void WriteConfig();
  void Launch();
  // Launches without waiting: a member grants sessions only once a quorum runs.
  void LaunchMember();

  ZooKeeperOptions opts_;
  std::unique_ptr<TempDir> dir_;
  TestPki pki_;
  std::string server_cert_, server_key_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::string digest_user_ = "zoruser";
  std::string digest_password_;
  std::string super_user_ = "super";
  std::string super_password_;
  std::unique_ptr<Process> proc_;
  bool started_ = false;  // once up, the port is ours and is kept
  int member_id_ = 0;     // 0: standalone
  std::string servers_;
};

// Three (or size) servers forming one ensemble on loopback: each client port is
// TLS only with client certificates, as the single server's; quorum traffic is
// plain on loopback. All share one PKI and the digest users.
class ZooKeeperEnsemble {
 public:
  // like: a server whose PKI and digest users the members share, so that
  // clients set up for it reach the ensemble as well; null: their own.
  explicit ZooKeeperEnsemble(ZooKeeperOptions opts = {}, int size = 3, const ZooKeeperServer* like = nullptr);
  ZooKeeperEnsemble(const ZooKeeperEnsemble&) = delete;
  ZooKeeperEnsemble& operator=(const ZooKeeperEnsemble&) = delete;

  // One ensemble per test binary, started on first use and stopped at exit.
  static ZooKeeperEnsemble& Shared();

  int size() const { return static_cast<int>(servers_.size()); }
  ZooKeeperServer& server(int i) { return *servers_.at(static_cast<size_t>(i)); }
  // Every member's address, joined by ",", in member order.
  std::string connect_string() const;
  // The member listening on address ("127.0.0.1:<port>"), or -1.
  int IndexOf(const std::string& address) const;
  // The member that leads now, or -1 (no quorum, or an election under way).
  int Leader() const;
  // Starts every stopped member and waits until each one grants sessions and
  // one of them leads.
  void Heal();

  const TestPki& pki() const { return servers_[0]->pki(); }
  const std::string& digest_user() const { return servers_[0]->digest_user(); }
  const std::string& digest_password() const { return servers_[0]->digest_password(); }
  const std::string& super_user() const { return servers_[0]->super_user(); }
  const std::string& super_password() const { return servers_[0]->super_password(); }

 private:
  ZooKeeperOptions opts_;
  std::unique_ptr<TempDir> dir_;
  std::vector<std::unique_ptr<ZooKeeperServer>> servers_;
};

}  // namespace testsupport
