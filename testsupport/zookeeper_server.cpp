/*
 * Runs ZooKeeper JVMs as child processes and decides that one is ready by speaking its wire
 * protocol over TLS. A single server prepares its keys and passwords, writes a config, launches
 * the JVM and probes until a session is granted. An ensemble prepares all its members first,
 * launches them together and then waits for sessions and a leader. Requests, roles and port
 * clashes are learned from the JVM's log file, so those parts depend on the wording of the
 * server's log lines.
 */
#include "testsupport/zookeeper_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tls/tls.h"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// Draws random bytes in blocks of 64 until n letters are found. The alphabet has 57 characters, so
// bytes below 228 (4 * 57) are used and each character has exactly four byte values; 228 to 255
// are dropped.
std::string RandomPassword(size_t n) {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("RAND_bytes failed");
    for (unsigned char b : buf) {
      // Rejection sampling keeps the letters evenly likely.
      if (b < 255 - 255 % (sizeof kAlphabet - 1) && out.size() < n) out += kAlphabet[b % (sizeof kAlphabet - 1)];
    }
  }
  return out;
}

std::string Base64(const unsigned char* data, size_t n) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends but does not count. For a 20-byte
  // SHA-1 value the buffer is 4 * 7 + 1 = 29 bytes and the result 28.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// user:base64(sha1(user:password)), the form the server keeps for digest users.
std::string DigestOf(const std::string& user, const std::string& password) {
  std::string in = user + ":" + password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  return user + ":" + Base64(md, len);
}

// Throws when the jar is missing, so Launch fails with a clear message before a JVM exists.
std::string Jar(const std::string& name) {
  std::string p = FindFirstExisting({"/usr/share/java/" + name});
  if (p.empty())
    throw std::runtime_error("ZooKeeperServer: /usr/share/java/" + name +
                             " is missing (Debian packages zookeeper and libnetty-java)");
  return p;
}

std::string SslError() {
  std::string t = tls::OpenSslErrors();
  return t.empty() ? "unknown TLS error" : t;
}

// Appends big-endian, the byte order of ZooKeeper's protocol: 4000 becomes 00 00 0f a0.
void PutInt(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
}
void PutLong(std::string& b, uint64_t v) {
  PutInt(b, static_cast<uint32_t>(v >> 32));
  PutInt(b, static_cast<uint32_t>(v));
}
uint32_t GetInt(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Closes the socket on every return path of Probe. Declared there before the TLS objects, it is
// destroyed after them, and SSL_set_fd leaves closing the descriptor to its owner.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};
struct CtxDel {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDel {
  void operator()(SSL* s) const { SSL_free(s); }
};

// On a blocking socket without partial-write mode, SSL_write returns the full count or fails, so
// no loop is needed.
bool SslWriteAll(SSL* ssl, const std::string& b, std::string* err) {
  if (SSL_write(ssl, b.data(), static_cast<int>(b.size())) != static_cast<int>(b.size())) {
    *err = "TLS write failed: " + SslError();
    return false;
  }
  return true;
}

// SSL_read may hand over fewer bytes than asked for, hence the loop. On failure out may be partly
// filled.
bool SslReadFull(SSL* ssl, unsigned char* out, size_t n, std::string* err) {
  size_t got = 0;
  while (got < n) {
    int r = SSL_read(ssl, out + got, static_cast<int>(n - got));
    if (r <= 0) {
      int e = SSL_get_error(ssl, r);
      *err = e == SSL_ERROR_ZERO_RETURN ? "connection closed by the server"
                                        : "TLS read failed: " + SslError() + " (errno " + strerror(errno) + ")";
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// Returns only with a server that has granted a session. A kept home supplies the folder and the
// PKI; otherwise both are new and temporary.
ZooKeeperServer::ZooKeeperServer(ZooKeeperOptions opts) : opts_(std::move(opts)) {
  const bool kept = !opts_.home.dir.empty();
  if (kept) {
    dir_ = std::make_unique<TempDir>(TempDir::Kept{opts_.home.dir});
    pki_ = opts_.home.pki;
  } else {
    dir_ = std::make_unique<TempDir>("zorzk");
    pki_ = MakeTestPki(dir_->file("pki"));
  }
  if (opts_.server_sans.empty()) {
    server_cert_ = pki_.server_cert;
    server_key_ = pki_.server_key;
  } else {
    server_cert_ = dir_->file("pki/zk-server.pem");
    server_key_ = dir_->file("pki/zk-server.key");
    // Signed by the same CA, so clients that trust ca_file accept this certificate too.
    IssueCert(pki_.ca_cert, pki_.ca_key, "localhost", opts_.server_sans, false, server_cert_, server_key_);
  }
  // The server reads its key and certificate from one PEM file.
  WriteFile(dir_->file("keystore.pem"), ReadFile(server_key_) + ReadFile(server_cert_), 0600);
  digest_password_ = kept ? KeptSecret(dir_->file("digest-password"), 16) : RandomPassword(8);
  super_password_ = kept ? KeptSecret(dir_->file("super-password")) : RandomPassword(16);
  fs::create_directories(dir_->file("data"));

  // A free port can be taken by another process before the JVM binds it; try
  // a few.
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Only the first attempt uses the port set in home; later ones move to a free port.
    port_ = attempt == 0 && opts_.home.port > 0 ? opts_.home.port : FreePort();
    try {
      Start();
      return;
    } catch (const std::exception& e) {
      last = e.what();
      // Start puts the whole log into its exception, which is how the bind error can be recognised
      // here. A failure without that text is thrown on at once.
      if (last.find("Address already in use") == std::string::npos) throw;
    }
  }
  throw std::runtime_error(last);
}

// Prepares a member's files but launches nothing; the ensemble does that in Heal, once all members
// exist.
ZooKeeperServer::ZooKeeperServer(ZooKeeperOptions opts, const Member& m) : opts_(std::move(opts)) {
  dir_ = std::make_unique<TempDir>("zorzk" + std::to_string(m.id) + "-");
  pki_ = m.pki;
  server_cert_ = pki_.server_cert;
  server_key_ = pki_.server_key;
  WriteFile(dir_->file("keystore.pem"), ReadFile(server_key_) + ReadFile(server_cert_), 0600);
  digest_password_ = m.digest_password;
  super_password_ = m.super_password;
  port_ = m.port;
  // A nonzero id makes WriteConfig add the quorum settings and Launch choose the quorum main
  // class.
  member_id_ = m.id;
  servers_ = m.servers;
  fs::create_directories(dir_->file("data"));
  // ZooKeeper reads its own number from this file and looks up the server.N line with the same N.
  WriteFile(dir_->file("data/myid"), std::to_string(m.id) + "\n");
}

ZooKeeperServer::~ZooKeeperServer() { Stop(); }

ZooKeeperServer& ZooKeeperServer::Shared() {
  // If the constructor throws, the static stays unset and the next call tries again. The
  // parent-death signal set in Launch follows the thread that started the JVM, which is why first
  // use belongs on the main thread.
  static ZooKeeperServer server;
  return server;
}

ZooKeeperServer& ZooKeeperServer::SharedLocalhostOnly() {
  static ZooKeeperServer server([] {
    ZooKeeperOptions o;
    o.tick_ms = 100;
    o.min_session_timeout_ms = 3000;  // expires soon once the client is kept away, not while it works
    o.server_sans = {"DNS:localhost"};
    return o;
  }());
  return server;
}

std::string ZooKeeperServer::address() const { return host_ + ":" + std::to_string(port_); }

// Runs before each launch, so the file carries the current port_ when the constructor moves to
// another one.
void ZooKeeperServer::WriteConfig() {
  std::string cfg;
  cfg += "tickTime=" + std::to_string(opts_.tick_ms) + "\n";
  cfg += "minSessionTimeout=" + std::to_string(opts_.min_session_timeout_ms) + "\n";
  cfg += "maxSessionTimeout=" + std::to_string(opts_.max_session_timeout_ms) + "\n";
  cfg += "dataDir=" + dir_->file("data") + "\n";
  // Skips the disk sync of the transaction log. Tests run faster, and writes handed to the kernel
  // still survive a killed JVM, though not a machine crash.
  cfg += "forceSync=no\n";
  // No plain client port: everything goes through TLS.
  cfg += "secureClientPort=" + std::to_string(port_) + "\n";
  cfg += "secureClientPortAddress=" + host_ + "\n";
  // ZooKeeper serves TLS clients through Netty, so the secure port needs this factory.
  cfg += "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n";
  cfg += "ssl.keyStore.location=" + dir_->file("keystore.pem") + "\n";
  cfg += "ssl.keyStore.type=PEM\n";
  cfg += "ssl.trustStore.location=" + pki_.ca_cert + "\n";
  cfg += "ssl.trustStore.type=PEM\n";
  cfg += "ssl.protocol=TLSv1.3\n";
  cfg += "ssl.enabledProtocols=TLSv1.3,TLSv1.2\n";
  cfg += "ssl.clientAuth=need\n";
  // Client certificates are checked against the CA; their names are not
  // matched against the client's address.
  cfg += "ssl.hostnameVerification=false\n";
  // Both limits count ticks: at the default 500 ms they are 5 s and 2.5 s. servers_ ends in a
  // newline, so the next setting starts on its own line.
  if (member_id_ != 0) cfg += "initLimit=10\nsyncLimit=5\n" + servers_;
  cfg += "admin.enableServer=false\n";
  cfg += "4lw.commands.whitelist=\n";
  // Zero lifts the limit on connections per client address; on loopback all clients of a test
  // share one address.
  cfg += "maxClientCnxns=0\n";
  WriteFile(dir_->file("zoo.cfg"), cfg);
}

void ZooKeeperServer::Launch() {
  std::string cp = Jar("zookeeper.jar");  // its manifest lists most dependencies
  for (const char* j : {"netty-codec.jar", "netty-resolver.jar", "slf4j-simple.jar"}) cp += ":" + Jar(j);
  std::vector<std::string> argv;
  // The JVM dies with the test binary even when that one is killed.
  if (!FindFirstExisting({"/usr/bin/setpriv"}).empty())
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--pdeathsig", "KILL"});
  // setpriv replaces itself with java instead of starting it as a child, so signals sent to the
  // process reach the JVM itself. The debug level for FinalRequestProcessor produces the lines
  // that Requests parses.
  argv.insert(
      argv.end(),
      {"java", "-Xmx256m", "-Xms32m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-Xss512k",
       "-Djava.awt.headless=true", "-Dzookeeper.admin.enableServer=false", "-Dzookeeper.4lw.commands.whitelist=",
       "-Dzookeeper.DigestAuthenticationProvider.superDigest=" + DigestOf(super_user_, super_password_),
       "-Dorg.slf4j.simpleLogger.showDateTime=true", "-Dorg.slf4j.simpleLogger.dateTimeFormat=HH:mm:ss.SSS",
       std::string("-Dorg.slf4j.simpleLogger.log.org.apache.zookeeper.server.FinalRequestProcessor=") +
           (opts_.log_requests ? "debug" : "info"),
       "-cp", cp,
       member_id_ != 0 ? "org.apache.zookeeper.server.quorum.QuorumPeerMain"
                       : "org.apache.zookeeper.server.ZooKeeperServerMain",
       dir_->file("zoo.cfg")});
  proc_ = std::make_unique<Process>(argv, dir_->file("zookeeper.log"));
}

// Does nothing while the JVM runs. Otherwise it launches and probes until a session is granted,
// with one deadline shared by all launches.
void ZooKeeperServer::Start() {
  if (proc_ && proc_->running()) return;
  WriteConfig();
  auto deadline = std::chrono::steady_clock::now() + opts_.start_timeout;
  // A restart may find the port still held for a moment.
  for (int launch = 0;; ++launch) {
    // Marks where this launch's output begins, so that a bind error logged by an earlier run is
    // not taken for a new one.
    size_t log_start = log().size();
    Launch();
    std::string why;
    // A certificate made for server_sans is checked against its first name.
    std::string name;
    // "DNS:localhost" gives "localhost". Without a colon, find returns npos, npos + 1 wraps to 0
    // and the whole string is used. An empty name makes Probe check the host address.
    if (!opts_.server_sans.empty()) name = opts_.server_sans[0].substr(opts_.server_sans[0].find(':') + 1);
    while (std::chrono::steady_clock::now() < deadline) {
      // A JVM that has exited cannot come up any more, so the wait ends before the deadline.
      if (!proc_->running()) break;
      if (Probe(host_, port_, pki_.ca_cert, pki_.client_cert, pki_.client_key, &why, std::chrono::milliseconds(3000),
                name)) {
        started_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Must be taken before the reset below, which drops the process.
    bool exited = !proc_->running();
    std::string text = log();
    proc_.reset();
    bool in_use = text.find("Address already in use", log_start) != std::string::npos;
    // Relaunches on the same port only if the server has been up before, because clients already
    // know its address. A first start throws instead and lets the constructor pick another port.
    // At most 20 relaunches follow the first launch.
    if (exited && in_use && started_ && launch < 20 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    throw std::runtime_error("ZooKeeper did not come up on " + address() + " (" +
                             (exited ? "the JVM exited" : "last probe: " + why) + "); log:\n" + text);
  }
}

void ZooKeeperServer::Stop() {
  if (!proc_) return;
  // A frozen JVM could not act on an ordinary termination signal, so it is thawed first.
  Resume();
  proc_->Stop(std::chrono::milliseconds(5000));
  proc_.reset();
}

void ZooKeeperServer::LaunchMember() {
  if (proc_ && proc_->running()) return;
  WriteConfig();
  Launch();
}

void ZooKeeperServer::Kill() {
  if (!proc_) return;
  // The check matters because kill with 0 would signal the test's own process group, and with -1
  // nearly every process the user may signal. SIGKILL also ends a frozen JVM, so no Resume is
  // needed.
  if (proc_->pid() > 0) kill(proc_->pid(), SIGKILL);
  proc_->Stop(std::chrono::milliseconds(0));
  proc_.reset();
}

// False as well when the JVM ended by itself and proc_ is still set.
bool ZooKeeperServer::running() { return proc_ && proc_->running(); }

void ZooKeeperServer::Restart() {
  Stop();
  Start();
}

void ZooKeeperServer::Pause() {
  if (proc_) proc_->Pause();
}

void ZooKeeperServer::Resume() {
  if (proc_) proc_->Resume();
}

// Only the data folder goes: port, certificates and passwords stay, so new clients can use the
// same settings. The JVM must be down first, or it would go on writing into the removed folder.
void ZooKeeperServer::Wipe() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_->file("data"), ec);
  fs::create_directories(dir_->file("data"));
  Start();
}

std::vector<ZooKeeperServer::Request> ZooKeeperServer::Requests() const {
  // "... Processing request:: sessionid:0x1 type:exists cxid:0x2 zxid:0x... txntype:unknown reqpath:/a"
  std::vector<Request> out;
  const std::string text = log();
  static constexpr std::string_view kMark = "Processing request:: ";
  for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + kMark.size())) {
    // The log may end in an unfinished line while the JVM is writing; find then returns npos and
    // the text's end is used.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    // Returns the text after key up to the next space, or "" if the key is absent. The leading
    // space in the keys matters: " type:" matches "type:exists" but not "txntype:unknown".
    auto field = [&](std::string_view key) {
      const size_t k = line.find(key);
      if (k == std::string::npos) return std::string();
      const size_t from = k + key.size();
      return line.substr(from, line.find(' ', from) - from);
    };
    Request r{field(" type:"), field(" reqpath:")};
    // The server writes "n/a" for a request that names no node.
    if (r.path == "n/a") r.path.clear();
    out.push_back(std::move(r));
  }
  return out;
}

std::chrono::milliseconds ZooKeeperServer::ProcessorTime() const {
  if (!proc_) return {};
  // The process can vanish before its stat file is read; that counts as zero, like a server that
  // is not running.
  std::string stat;
  try {
    stat = ReadFile("/proc/" + std::to_string(proc_->pid()) + "/stat");
  } catch (...) {
    return {};
  }
  // After "(comm)": state is field 3, utime and stime fields 14 and 15.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  // Parsing starts after the last ')', since the command name may itself contain spaces or
  // parentheses. The first word read is therefore field 3.
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // Converts clock ticks to milliseconds, multiplying first to keep fractions of a second: at 100
  // ticks per second, 25 + 5 ticks give 300 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A log that cannot be read counts as empty, which lets Start measure it before the first launch.
std::string ZooKeeperServer::log() const {
  try {
    return ReadFile(dir_->file("zookeeper.log"));
  } catch (...) {
    return "";
  }
}

std::string ZooKeeperServer::ServerState() const {
  if (member_id_ == 0) return "standalone";
  // The log outlives the process, so without this check a stopped member would keep its last role.
  if (!proc_) return "";
  // Members log each change of their role; only one that serves counts.
  std::string text = log();
  const std::string mark = "Peer state changed: ";
  // The last change is the one that counts. "following - broadcast" gives "follower"; a phase
  // before broadcast, such as discovery, gives "".
  size_t k = text.rfind(mark);
  if (k == std::string::npos) return "";
  std::string line = text.substr(k + mark.size(), text.find('\n', k) - k - mark.size());
  if (line == "leading - broadcast") return "leader";
  if (line == "following - broadcast") return "follower";
  return "";
}

ZooKeeperEnsemble::ZooKeeperEnsemble(ZooKeeperOptions opts, int size, const ZooKeeperServer* like)
    : opts_(std::move(opts)) {
  dir_ = std::make_unique<TempDir>("zorzkens");
  ZooKeeperServer::Member base;
  // With like, the members use certificate files belonging to that server, so those files must
  // exist as long as the ensemble runs.
  base.pki = like ? like->pki() : MakeTestPki(dir_->file("pki"));
  base.digest_password = like ? like->digest_password() : RandomPassword(8);
  base.super_password = like ? like->super_password() : RandomPassword(16);
  std::vector<int> ports;
  // FreePort may return the same number twice, because nothing binds the ports yet. Each member
  // needs three, so an ensemble of three remembers nine distinct ones.
  auto fresh = [&] {
    for (;;) {
      int p = FreePort();
      if (std::find(ports.begin(), ports.end(), p) == ports.end()) {
        ports.push_back(p);
        return p;
      }
    }
  };
  std::vector<ZooKeeperServer::Member> members(static_cast<size_t>(size), base);
  std::string lines;
  // Two passes are needed: each member's config lists all members, so no server is built until
  // every port is chosen.
  for (int i = 0; i < size; ++i) {
    auto& m = members[static_cast<size_t>(i)];
    m.id = i + 1;
    m.port = fresh();
    int quorum = fresh(), election = fresh();
    lines += "server." + std::to_string(m.id) + "=127.0.0.1:" + std::to_string(quorum) + ":" +
             std::to_string(election) + "\n";
  }
  for (auto& m : members) {
    m.servers = lines;
    // The member constructor is private and open to this class as a friend; make_unique could not
    // call it.
    servers_.push_back(std::unique_ptr<ZooKeeperServer>(new ZooKeeperServer(opts_, m)));
  }
  Heal();
}

ZooKeeperEnsemble& ZooKeeperEnsemble::Shared() {
  static ZooKeeperEnsemble ensemble;
  return ensemble;
}

std::string ZooKeeperEnsemble::connect_string() const {
  std::string out;
  for (const auto& s : servers_) out += (out.empty() ? "" : ",") + s->address();
  return out;
}

int ZooKeeperEnsemble::IndexOf(const std::string& address) const {
  for (size_t i = 0; i < servers_.size(); ++i)
    if (servers_[i]->address() == address) return static_cast<int>(i);
  return -1;
}

int ZooKeeperEnsemble::Leader() const {
  for (size_t i = 0; i < servers_.size(); ++i)
    if (servers_[i]->proc_ && servers_[i]->ServerState() == "leader") return static_cast<int>(i);
  return -1;
}

// Launches every member before waiting for one, since none grants sessions until a majority runs.
// Resume comes first because LaunchMember leaves a frozen but living JVM alone.
void ZooKeeperEnsemble::Heal() {
  for (auto& s : servers_) {
    s->Resume();
    s->LaunchMember();
  }
  // One deadline covers all members and the election: 60 s with the default start_timeout.
  auto deadline = std::chrono::steady_clock::now() + opts_.start_timeout + std::chrono::seconds(30);
  for (auto& s : servers_) {
    std::string why;
    for (;;) {
      if (!s->proc_->running())
        throw std::runtime_error("ZooKeeper member " + s->address() + " exited; log:\n" + s->log());
      if (ZooKeeperServer::Probe(s->host_, s->port_, s->pki_.ca_cert, s->pki_.client_cert, s->pki_.client_key, &why,
                                 std::chrono::milliseconds(3000))) {
        s->started_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("ZooKeeper member " + s->address() + " did not come up (" + why + "); log:\n" +
                                 s->log());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The role is read from the log, which may show it a little later than the probes succeed.
  while (Leader() < 0) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the ensemble has no leader");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Goes through TCP connect, TLS handshake and ZooKeeper's session handshake, and succeeds only if
// the last one yields a session. An open port alone would not show that the server is serving.
bool ZooKeeperServer::Probe(const std::string& host, int port, const std::string& ca_file, const std::string& cert_file,
                            const std::string& key_file, std::string* err, std::chrono::milliseconds timeout,
                            const std::string& verify_name) {
  std::string dummy;
  if (!err) err = &dummy;
  Fd s;
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) {
    *err = std::string("socket: ") + strerror(errno);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    *err = "not an IPv4 address: " + host;
    return false;
  }
  // Bounded connect, then blocking I/O with socket time-outs.
  int fl = fcntl(s.fd, F_GETFL);
  // A blocking connect could wait far longer than timeout, so the wait is done by poll.
  fcntl(s.fd, F_SETFL, fl | O_NONBLOCK);
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      *err = std::string("connect: ") + strerror(errno);
      return false;
    }
    pollfd p{s.fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
      *err = "connect timed out";
      return false;
    }
    // A failed connect makes the socket writable too, so SO_ERROR has to tell success from
    // failure.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      *err = std::string("connect: ") + strerror(soerr);
      return false;
    }
  }
  fcntl(s.fd, F_SETFL, fl & ~O_NONBLOCK);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limit holds
  // for each single wait on the socket, not for the whole probe.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // Errors left in this thread's queue by earlier OpenSSL calls would otherwise show up in the
  // messages below.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxDel> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *err = SslError();
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    *err = "CA file " + ca_file + ": " + SslError();
    return false;
  }
  if (!cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      *err = "client certificate: " + SslError();
      return false;
    }
  }
  std::unique_ptr<SSL, SslDel> ssl(SSL_new(ctx.get()));
  X509_VERIFY_PARAM* vp = SSL_get0_param(ssl.get());
  const std::string& name = verify_name.empty() ? host : verify_name;
  // Succeeds only if name parses as an IP address, which is then matched against the certificate's
  // IP entries. A name such as "localhost" fails to parse and is checked as a host name.
  if (X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str()) != 1) X509_VERIFY_PARAM_set1_host(vp, name.c_str(), 0);
  SSL_set_fd(ssl.get(), s.fd);
  if (SSL_connect(ssl.get()) != 1) {
    // The verify result gives the reason for a rejected certificate, such as a name mismatch,
    // beyond the general handshake error.
    long vr = SSL_get_verify_result(ssl.get());
    *err = "TLS handshake failed: " + SslError();
    if (vr != X509_V_OK) *err += " (" + std::string(X509_verify_cert_error_string(vr)) + ")";
    return false;
  }

  // ConnectRequest: protocol version, last zxid seen, time-out, session id,
  // password (16 zero bytes), read-only flag.
  std::string body;
  PutInt(body, 0);
  PutLong(body, 0);
  // The server bounds this request of 4000 ms to its configured range, so the default options
  // grant 6000.
  PutInt(body, 4000);
  PutLong(body, 0);
  PutInt(body, 16);
  body.append(16, '\0');
  body += '\0';
  std::string frame;
  // The length prefix does not count itself: 4 + 8 + 4 + 8 + 4 + 16 + 1 = 45 bytes of body make a
  // frame of 49.
  PutInt(frame, static_cast<uint32_t>(body.size()));
  frame += body;
  if (!SslWriteAll(ssl.get(), frame, err)) return false;
  unsigned char hdr[4];
  // In TLS 1.3 SSL_connect can return before the server has judged the client certificate, so a
  // refusal may first appear here.
  if (!SslReadFull(ssl.get(), hdr, 4, err)) return false;
  uint32_t len = GetInt(hdr);
  // The fields read below end at byte 16, so a shorter reply cannot be parsed. The upper bound
  // keeps a stray length from causing a huge allocation.
  if (len < 16 || len > 4096) {
    *err = "unexpected connect response length " + std::to_string(len);
    return false;
  }
  std::string resp(len, '\0');
  if (!SslReadFull(ssl.get(), reinterpret_cast<unsigned char*>(resp.data()), len, err)) return false;
  auto* r = reinterpret_cast<const unsigned char*>(resp.data());
  int32_t session_timeout = static_cast<int32_t>(GetInt(r + 4));
  // The reply holds the protocol version at 0, the granted time-out at 4 and the session id at 8,
  // high half first.
  uint64_t session = (uint64_t{GetInt(r + 8)} << 32) | GetInt(r + 12);
  if (session_timeout <= 0 || session == 0) {
    *err = "the server granted no session";
    return false;
  }
  // Close the session again rather than leave it to expire.
  std::string close_req;
  // Length 8 covers the two integers after it: request id 1 and type -11, ZooKeeper's
  // closeSession.
  PutInt(close_req, 8);
  PutInt(close_req, 1);
  PutInt(close_req, static_cast<uint32_t>(-11));
  if (SslWriteAll(ssl.get(), close_req, err)) {
    unsigned char ignored[64];
    // Waiting for the start of the reply gives the server time to handle the close before the
    // socket goes away. A failure is ignored and err cleared, since the session was already
    // granted.
    SslReadFull(ssl.get(), ignored, 4, err);
  }
  SSL_shutdown(ssl.get());
  err->clear();
  return true;
}

}  // namespace testsupport
