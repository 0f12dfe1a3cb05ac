#pragma once
// The one runner of the built zorconfiguration program for the process-level
// suites: a sandbox of its own (product root with test PKI, web application
// and log folder, a working folder for the store's client files), a start on
// a free port with the sandbox as ZOR_ROOT, requests over TLS with an
// answer's error code, a login, a stop that reports the exit status. For test
// binaries only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "platform/gotime/gotime.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zzk/zzk_testing.h"

extern char** environ;

namespace config::testing {

// The program under test: this build's, or the one ZOR_PROGRAM_UNDER_TEST
// names (an older build, to see a case fail there).
inline std::string Program() {
  const char* other = std::getenv("ZOR_PROGRAM_UNDER_TEST");
  return other && *other ? other : ZORCONFIGURATION_BIN;
}

// The claims of an access token of the test directory's administrator.
inline zjwt::Claims AdministratorClaims(const std::string& jti) {
  return {{"jti", jti}, {"type", "uauth"}, {"sub", testsupport::SlapdServer::kAdminDn}, {"roles", "executeadmin"}};
}

// An access token of the test directory's administrator for 300 s, signed
// with the certificate key store as installed; jti tells the suites apart.
inline std::string AdministratorToken(const std::string& jti) {
  return zjwt::NewToken(zjwt::CertificateKeyStore, AdministratorClaims(jti), 300 * gotime::Second)->token;
}

// The body of a full configuration of a node with the installed product
// certificates (named by their product paths): a database account, over TLS
// or not (secure "yes" or "no"), the store servers, the directory with its
// administrator, and 192.0.2.7 as the gateway and host address. A suite sets
// what else it sends.
inline gojson::Value FullConfigurationBody(const testsupport::MariaDbServer& db,
                                           const testsupport::MariaDbServer::Account& account,
                                           const std::string& secure, const std::string& servers,
                                           const testsupport::SlapdServer& directory) {
  using S = testsupport::SlapdServer;
  return {{"db_user", account.user},
          {"db_pass", account.password},
          {"db_uri", db.host() + ":" + std::to_string(db.port())},
          {"db_secure", secure},
          {"db_client_ca", db.pki().ca_cert},
          {"db_client_cert", db.pki().client_cert},
          {"db_client_key", db.pki().client_key},
          {"zk_uri", servers},
          {"ldap_admin_dn", S::kAdminDn},
          {"ldap_host", directory.hostport()},
          {"ldap_pass", S::kAdminPassword},
          {"ldap_server_ctx", S::kServerContextDn},
          {"cluster_enabled", "no"},
          {"zorcacert", "/etc/opt/kestro/zor/certs/rootCAs/SSCert.pem"},
          {"zorservercert", "/etc/opt/kestro/zor/certs/servercert.pem"},
          {"zorserverkey", "/etc/opt/kestro/zor/certs/serverkey.pem"},
          {"gatewayserver", "192.0.2.7"},
          {"host_address", "192.0.2.7"}};
}

// For a case or fixture that works on a store from this process as the
// service would: when it ends, the working folder and the store settings are
// as before, and the key package's paths and keys made meanwhile are gone.
class KeepProcessState {
 public:
  KeepProcessState() = default;
  ~KeepProcessState() { zcrypt::testing::Reset(zcrypt::ProcessKeys()); }
  KeepProcessState(const KeepProcessState&) = delete;
  KeepProcessState& operator=(const KeepProcessState&) = delete;

 private:
  testsupport::KeepWorkingFolder folder_;
  zzk::testing::KeepStoreSettings store_;
};

// Runs fn with this process on servers as the service in workdir reaches
// them, with the digest account of zk, and puts the process back after.
template <class Fn>
void InStoreAs(const testsupport::ZooKeeperServer& zk, const std::string& workdir, const std::string& servers, Fn fn) {
  const KeepProcessState keep;
  std::filesystem::current_path(workdir);
  env::Set("ZK_USER", zk.digest_user());
  env::Set("ZK_PASS", zk.digest_password());
  zzk::testing::ForgetCredentials();
  nodesettings::SetServers(servers);
  fn();
}

// The parameter's stored value in servers, or "<error text>".
inline std::string StoredParam(const testsupport::ZooKeeperServer& zk, const std::string& workdir,
                               const std::string& servers, const char* name) {
  std::string value;
  InStoreAs(zk, workdir, servers, [&] {
    auto r = zzk::Store::Node().GetConfigParam(name);
    value = r.err() ? "<" + r.err()->Error() + ">" : r.value();
  });
  return value;
}

using Clock = std::chrono::steady_clock;

// An answer of the service, with the code of its error body ("" for none),
// its message and detail ("message / detail", "" for none) and the time from
// connect to the answer's end. status is 0 when nothing answered (raw then
// says why).
struct Answer : rest::testing::Answer {
  std::string code;
  std::string message;
  Clock::duration took{};
};

// The code of an error body ({"error":{"code":...}}), "" for any other body.
inline std::string ErrorCode(const std::string& body) {
  gojson::Value v;
  if (gojson::Parse(body, &v) || !v.is_object() || !v.contains("error") || !v["error"].contains("code")) return "";
  return v["error"]["code"].get<std::string>();
}

// "message / detail" of an error body, "" for any other body.
inline std::string ErrorMessage(const std::string& body) {
  gojson::Value v;
  if (gojson::Parse(body, &v) || !v.is_object() || !v.contains("error") || !v["error"].is_object()) return "";
  const gojson::Value& e = v["error"];
  auto text = [&](const char* key) { return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : ""; };
  return text("message") + " / " + text("detail");
}

// The program with the fault shim loaded: the renames and fsyncs of paths
// that hold `paths` are listed in log, one a line; kill_at > 0 kills the
// program just before that one; full makes writes to such paths fail as on
// a full disk.
inline std::map<std::string, std::string> WithFaults(std::map<std::string, std::string> settings,
                                                     const std::string& paths, const std::string& log, int kill_at,
                                                     bool full = false) {
  settings["LD_PRELOAD"] = ZOR_FAULT_SHIM;
  settings["ZOR_FAULT_PATHS"] = paths;
  settings["ZOR_FAULT_LOG"] = log;
  if (kill_at > 0) settings["ZOR_FAULT_KILL_AT"] = std::to_string(kill_at);
  if (full) settings["ZOR_FAULT_ENOSPC"] = "1";
  // A sanitized program takes the shim in front of its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  return settings;
}

// The file's text, or missing when it cannot be read.
inline std::string ReadIfThere(const std::string& path, const std::string& missing = "") {
  try {
    return testsupport::ReadFile(path);
  } catch (...) {
    return missing;
  }
}

// The lines of text that hold part.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The test CA's server certificate issued again into out, valid from
// not_before to not_after (seconds from now).
inline void ReissueServerCert(const testsupport::TestPki& pki, long not_before, long not_after,
                              const std::string& out) {
  auto read_pem = [](const std::string& path, auto reader) {
    BIO* b = BIO_new_file(path.c_str(), "r");
    auto* x = reader(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
  };
  X509* cert = read_pem(pki.server_cert, PEM_read_bio_X509);
  EVP_PKEY* ca_key = read_pem(pki.ca_key, PEM_read_bio_PrivateKey);
  ASSERT_TRUE(cert && ca_key);
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  ASSERT_GT(X509_sign(cert, ca_key, EVP_sha256()), 0);
  BIO* b = BIO_new_file(out.c_str(), "w");
  PEM_write_bio_X509(b, cert);
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(ca_key);
}

// What a request carries besides its route and body.
struct Call {
  std::string bearer;                                         // Authorization: Bearer <bearer>, "" for none
  std::string cert_file, key_file;                            // a client certificate to present
  std::chrono::milliseconds wait = std::chrono::seconds(20);  // for the whole answer
};

// A call with bearer ("" for none) that waits up to wait for its answer.
inline Call WithBearer(const std::string& bearer, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  Call c;
  c.bearer = bearer;
  c.wait = wait;
  return c;
}

// Who a request of a runner is made as.
enum class As {
  kNobody,         // no token, no client certificate
  kAdministrator,  // the administrator's access token (ProgramRunner::AdminToken)
  kClient,         // the runner's client certificate (Requests), no token
};

// What the requests of a runner carry when a case names nothing else: the
// options a suite sets once. By default a request carries nothing and waits
// as a Call{} does.
struct Requests {
  As as = As::kNobody;
  std::chrono::milliseconds wait = std::chrono::seconds(20);  // for the whole answer
  // of a full configuration (Configure), which talks to every server
  std::chrono::milliseconds configure_wait = std::chrono::seconds(120);
  std::string cert_file, key_file;  // presented by a request As::kClient
};

// A request's body: its text, or a JSON value sent as its text.
struct Body {
  Body(std::string body) : text(std::move(body)) {}              // NOLINT(google-explicit-constructor)
  Body(const char* body) : text(body) {}                         // NOLINT(google-explicit-constructor)
  Body(const gojson::Value& body) : text(gojson::Dump(body)) {}  // NOLINT(google-explicit-constructor)
  std::string text;
};

// Polls until done() or the limit has passed; whether done() held.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The tokens of a login.
struct Tokens {
  std::string ref, auth;
};

// Whether a sandbox is made for a service with stores.
enum class Stores { kNone, kUsed };

// The product root and working folder of one service, in a temporary folder
// of the test. The root holds what every start needs (the certificate folder
// with its root CA folder, the web application, the log folder) and, for a
// service with stores, the credentials folder and the working folder's
// certificate folder; the certificates themselves are the suite's to install.
class Sandbox {
 public:
  explicit Sandbox(const std::string& prefix, Stores stores = Stores::kNone) : dir_(prefix) {
    namespace fs = std::filesystem;
    fs::create_directories(certs() + "/rootCAs");
    fs::create_directories(root() + "/opt/kestro/zor/config/manageapp");
    testsupport::WriteFile(root() + "/opt/kestro/zor/config/manageapp/index.html", "<html>index</html>");
    fs::create_directories(root() + "/var/opt/kestro/log/zor");
    if (stores == Stores::kUsed) {
      fs::create_directories(root() + "/etc/opt/kestro/zor/.creds");
      fs::create_directories(work() + "/certs/rootCAs");
    }
  }

  const testsupport::TempDir& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string root() const { return dir_.file("root"); }
  std::string work() const { return dir_.file("work"); }
  std::string certs() const { return root() + "/etc/opt/kestro/zor/certs"; }
  std::string DefaultLog() const { return root() + "/var/opt/kestro/log/zor/zorconfiguration.log"; }

  // The HTTPS server's pair and the product root CAs (PEM files joined).
  void InstallServer(const std::string& cert, const std::string& key, const std::vector<std::string>& cas) const {
    testsupport::WriteFile(certs() + "/servercert.pem", testsupport::ReadFile(cert));
    testsupport::WriteFile(certs() + "/serverkey.pem", testsupport::ReadFile(key), 0600);
    std::string pem;
    for (const auto& ca : cas) pem += testsupport::ReadFile(ca);
    testsupport::WriteFile(certs() + "/rootCAs/SSCert.pem", pem);
  }
  // The store's CA, client certificate and key, where the service finds
  // them from its working folder.
  void InstallStoreClient(const std::string& ca, const std::string& cert, const std::string& key) const {
    testsupport::WriteFile(work() + "/certs/rootCAs/SSCert.pem", testsupport::ReadFile(ca));
    testsupport::WriteFile(work() + "/certs/servercert.pem", testsupport::ReadFile(cert));
    testsupport::WriteFile(work() + "/certs/serverkey.pem", testsupport::ReadFile(key), 0600);
  }

 private:
  testsupport::TempDir dir_;
};

// How the program is started.
struct Launch {
  std::vector<std::string> args;           // after "-port N" (Start) or all of them (Spawn)
  std::map<std::string, std::string> env;  // over the test process's environment
  std::string root;                        // ZOR_ROOT; "" for none
  std::string chdir;                       // working folder; "" for the test's
  std::string shell_prefix;                // run first by a shell that then becomes the program
  bool die_with_test = false;              // killed when the test process ends, however it ends
};

// A start of a service on zk's stores that logs into log_file: zk's digest
// user and, when given, the store servers (ZK_URI) in its start environment.
inline Launch StoreLaunch(const testsupport::ZooKeeperServer& zk, const std::string& log_file,
                          const std::string& servers = "") {
  Launch l;
  l.args = {"-logpath", log_file};
  l.env = {{"ZK_USER", zk.digest_user()}, {"ZK_PASS", zk.digest_password()}};
  if (!servers.empty()) l.env["ZK_URI"] = servers;
  return l;
}

// Starts the program: standard output and error appended to out, standard
// input as the test's; the pid, or -1 (a failure is added).
inline pid_t SpawnProgram(const Launch& l, const std::string& out) {
  std::vector<std::string> argv = {Program()};
  if (!l.shell_prefix.empty()) argv = {"/bin/sh", "-c", l.shell_prefix + " && exec \"$0\" \"$@\"", Program()};
  if (l.die_with_test) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
  argv.insert(argv.end(), l.args.begin(), l.args.end());
  std::vector<std::string> env;
  if (!l.root.empty()) env.push_back("ZOR_ROOT=" + l.root);
  for (const auto& [k, v] : l.env) {
    if (k != "ZOR_ROOT" || l.root.empty()) env.push_back(k + "=" + v);
  }
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (key != "ZOR_ROOT" && !l.env.count(key)) env.push_back(kv);
  }
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!l.chdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, l.chdir.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(0, rc) << "cannot start " << av[0];
  return rc == 0 ? pid : -1;
}

// The exit status, or -1 when the program ended otherwise (a signal).
inline int WaitProgram(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One run of the service at a time on a free port of its own: Start, Post,
// Login, Stop (a running one is stopped with the runner). A suite varies it
// by the Requests it gives: who its requests are made as and how long they
// wait.
class ProgramRunner {
 public:
  // out is the file for the program's standard output and error; log_file
  // its log file (the -logpath given, or the sandbox's default log).
  ProgramRunner(std::string root, std::string out, std::string log_file, Requests requests = {})
      : root_(std::move(root)), out_(std::move(out)), log_file_(std::move(log_file)), requests_(std::move(requests)) {}
  explicit ProgramRunner(const Sandbox& box, Requests requests = {})
      : ProgramRunner(box.root(), box.file("out.log"), box.DefaultLog(), std::move(requests)) {}
  ~ProgramRunner() { Stop(); }
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;
  // The run goes with the runner.
  ProgramRunner(ProgramRunner&& other) noexcept
      : root_(std::move(other.root_)),
        out_(std::move(other.out_)),
        log_file_(std::move(other.log_file_)),
        requests_(std::move(other.requests_)),
        port_(other.port_),
        pid_(std::exchange(other.pid_, -1)) {}

  // Starts the program with "-port N" and l.args, and waits until it listens
  // (a failure is added when it does not within 20 s); whether it does.
  bool Start(Launch l) {
    Stop();
    port_ = testsupport::FreePort();
    l.args.insert(l.args.begin(), {"-port", std::to_string(port_)});
    if (l.root.empty()) l.root = root_;
    pid_ = SpawnProgram(l, out_);
    if (pid_ <= 0) return false;
    if (testsupport::WaitForPort(port_, std::chrono::seconds(20))) return true;
    ADD_FAILURE() << "the service does not listen on " << port_ << ":\n" << log();
    return false;
  }

  // Ends the program with SIGTERM (SIGKILL after grace); its exit status, -1
  // when a signal ended it, 0 when none ran.
  int Stop(std::chrono::seconds grace = std::chrono::seconds(60)) {
    if (pid_ <= 0) return 0;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);
    const auto end = Clock::now() + grace;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // A token of claims for lifetime, signed with the service's own key pair
  // (the HTTPS pair under its product root), which this process's
  // certificate key store holds from then on; "" (a failure is added) when
  // it cannot be read.
  std::string Token(const zjwt::Claims& claims, gotime::Duration lifetime) const {
    const std::string certs = root_ + "/etc/opt/kestro/zor/certs/";
    if (auto err =
            zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, certs + "servercert.pem", certs + "serverkey.pem")) {
      ADD_FAILURE() << "the service's key pair: " << err->Error();
      return "";
    }
    auto issued = zjwt::NewToken(zjwt::CertificateKeyStore, claims, lifetime);
    if (issued.err()) {
      ADD_FAILURE() << "a token: " << issued.err()->Error();
      return "";
    }
    return issued->token;
  }
  // The administrator's access token for 300 s, signed so.
  std::string AdminToken() const {
    return Token(AdministratorClaims("0b6f2b1e-0000-4000-8000-0000000000aa"), 300 * gotime::Second);
  }

  // A call as who, waiting the runner's wait unless wait is given.
  Call CallAs(As who, std::optional<std::chrono::milliseconds> wait = std::nullopt) const {
    Call c;
    c.wait = wait.value_or(requests_.wait);
    if (who == As::kAdministrator) c.bearer = AdminToken();
    if (who == As::kClient) {
      c.cert_file = requests_.cert_file;
      c.key_file = requests_.key_file;
    }
    return c;
  }

  // POST /api/v1/config/<route>, as the runner's requests are made.
  Answer Post(const std::string& route, const Body& body) const { return Post(route, body, CallAs(requests_.as)); }
  // As who, waiting the runner's wait unless wait is given.
  Answer Post(const std::string& route, const Body& body, As who,
              std::optional<std::chrono::milliseconds> wait = std::nullopt) const {
    return Post(route, body, CallAs(who, wait));
  }
  // With bearer as the token ("" for none), waiting the runner's wait.
  Answer Post(const std::string& route, const Body& body, const std::string& bearer) const {
    return Post(route, body, WithBearer(bearer, requests_.wait));
  }
  Answer Post(const std::string& route, const Body& body, const Call& call) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!call.bearer.empty()) headers.emplace_back("Authorization", "Bearer " + call.bearer);
    rest::testing::ClientOptions o;
    o.cert_file = call.cert_file;
    o.key_file = call.key_file;
    const auto t0 = Clock::now();
    rest::testing::TlsConn c(port_, o);
    c.SetTimeout(call.wait);
    Answer out;
    if (!c.connected()) {
      out.raw = c.error();
      return out;
    }
    c.Send(rest::testing::RequestText("POST", "/api/v1/config/" + route, headers, body.text));
    static_cast<rest::testing::Answer&>(out) = rest::testing::ParseAnswer(c.ReadAll());
    out.took = Clock::now() - t0;
    out.code = ErrorCode(out.body);
    out.message = ErrorMessage(out.body);
    return out;
  }

  // The body of a directory login.
  static std::string LoginBody(const std::string& dn, const std::string& pass, const std::string& host,
                               const std::string& ca) {
    const gojson::Value v = {{"ldap_admin_dn", dn}, {"ldap_host", host}, {"ldap_pass", pass}, {"zorcacert", ca}};
    return gojson::Dump(v);
  }
  // A login's answer; without a call, one with no token that waits the
  // runner's wait.
  Answer LoginAnswer(const std::string& dn, const std::string& pass, const std::string& host = "",
                     const std::string& ca = "") const {
    return LoginAnswer(dn, pass, host, ca, CallAs(As::kNobody));
  }
  Answer LoginAnswer(const std::string& dn, const std::string& pass, const std::string& host, const std::string& ca,
                     const Call& call) const {
    return Post("validateldapcreds", LoginBody(dn, pass, host, ca), call);
  }
  // A login's status and error code ("200 " when it succeeds).
  std::string Login(const std::string& dn, const std::string& pass, const std::string& host = "",
                    const std::string& ca = "") const {
    return Login(dn, pass, host, ca, CallAs(As::kNobody));
  }
  std::string Login(const std::string& dn, const std::string& pass, const std::string& host, const std::string& ca,
                    const Call& call) const {
    const Answer a = LoginAnswer(dn, pass, host, ca, call);
    return std::to_string(a.status) + " " + a.code;
  }
  // The test directory's administrator's login, on the directory the node
  // is configured with (Login).
  std::string AdminLogin() const {
    return Login(testsupport::SlapdServer::kAdminDn, testsupport::SlapdServer::kAdminPassword);
  }
  // The tokens of a login that must succeed (a failure is added otherwise).
  Tokens LoginTokens(const std::string& dn, const std::string& pass, const std::string& host = "",
                     const std::string& ca = "") const {
    const Answer a = LoginAnswer(dn, pass, host, ca);
    EXPECT_EQ(200, a.status) << a.raw << log();
    gojson::Value t;
    if (gojson::Parse(a.body, &t) || !t.is_object() || !t.contains("authtoken")) return {};
    return {t.value("reftoken", ""), t.value("authtoken", "")};
  }

  // A full configuration as the administrator, waiting the runner's
  // configure_wait unless wait is given.
  Answer Configure(const Body& body, std::optional<std::chrono::milliseconds> wait = std::nullopt) const {
    return Post("configurezor", body, As::kAdministrator, wait.value_or(requests_.configure_wait));
  }
  // A full configuration that must succeed (a fatal failure is added
  // otherwise, when saying when).
  void Configure(const Body& body, const std::string& when) const {
    const Answer a = Configure(body);
    ASSERT_EQ(200, a.status) << when << ": " << a.raw << log();
  }

  // Standard output and error, then the log file.
  std::string log() const { return ReadIfThere(out_) + ReadIfThere(log_file_); }
  // Waits until the output or the log holds text; whether it does within limit.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    return Eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }

 private:
  std::string root_, out_, log_file_;
  Requests requests_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A fixture of the start-up suites: a sandbox with the test PKI installed
// (its CA as the product root CA, its server pair as the HTTPS pair), whose
// cases start the program themselves and look at its exit status.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(Program())) << Program() << " not built";
    pki_ = testsupport::MakeTestPki(dir_.file("pki"));
    box_.InstallServer(pki_.server_cert, pki_.server_key, {pki_.ca_cert});
  }

  // Starts the program with ZOR_ROOT set; standard output and error go to out.log.
  // A non-empty shell_prefix_ runs first in a shell that then becomes the
  // program (limits set with ulimit, say).
  pid_t Start(const std::vector<std::string>& args) {
    Launch l;
    l.args = args;
    l.root = root_;
    l.shell_prefix = shell_prefix_;
    return SpawnProgram(l, dir_.file("out.log"));
  }

  // The exit status, or -1 when the program ended otherwise (a signal).
  static int Wait(pid_t pid) { return WaitProgram(pid); }

  // Runs the program with "-port N" and extra until it listens, lets
  // during(port) act on it, then ends it with SIGTERM: its exit status is 0.
  template <class Fn>
  void RunServing(const std::vector<std::string>& extra, Fn during) {
    ProgramRunner run(root_, dir_.file("out.log"), DefaultLog());
    Launch l;
    l.args = extra;
    l.shell_prefix = shell_prefix_;
    ASSERT_TRUE(run.Start(l));
    during(run.port());
    EXPECT_EQ(run.Stop(), 0);
  }

  std::string DefaultLog() const { return box_.DefaultLog(); }
  // Standard output and error of the program; the default log file.
  std::string Out() const { return testsupport::ReadFile(dir_.file("out.log")); }
  std::string Log() const { return testsupport::ReadFile(DefaultLog()); }

  Sandbox box_{"zorconfig"};
  const testsupport::TempDir& dir_ = box_.dir();
  testsupport::TestPki pki_;
  std::string root_ = box_.root(), certs_ = box_.certs();
  std::string shell_prefix_;
};

}  // namespace config::testing
