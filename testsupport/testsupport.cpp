/*
 * Gives test programs what they need around a server: temporary folders, loopback ports,
 * certificates, child processes and settings that are put back afterwards. Things with a lifetime
 * belong to objects whose destructors release them, while free functions do one-off work and
 * report failure by throwing or by a return value. Certificates are either self-signed roots or
 * signed by a CA read back from its PEM files. Background processes and run-to-completion commands
 * start through the same spawning code, which puts each child in its own process group.
 */
#include "testsupport/testsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/env/env.h"
#include "platform/tls/tls.h"

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer that ends in a null byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  path_ = buf.data();
}

TempDir::TempDir(Kept kept) : path_(std::move(kept.path)), keep_(true) { fs::create_directories(path_); }

TempDir::~TempDir() {
  if (keep_) return;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& rel) const { return path_ + "/" + rel; }

SilentListener::SilentListener() {
  // SOCK_NONBLOCK is what lets Taken return: once the queue is empty, accept4 fails instead of
  // waiting.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A long queue, so that many clients at once still find their connect done.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 1024) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, because close may change errno.
    const std::string reason = strerror(errno);
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("silent listener: " + reason);
  }
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  for (int fd : taken_) close(fd);
  close(fd_);
}

std::string SilentListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Empties the kernel's queue into taken_ and returns the running total: after three connects it
// gives 3, after two more 5. The descriptors are kept because closing one would show the client an
// end of file.
size_t SilentListener::Taken() {
  for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(c);
  return taken_.size();
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The name in parentheses may hold blanks; the fields after it don't.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so the first word read is the state: for "7 (a
  // b) S 1" the stream starts at "S".
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // state is field 3 of the file; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 200 user and 50 system ticks give
  // 2.5.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  // Binding to port 0 made the kernel pick a number, which has to be read back before the socket
  // is closed. Nothing holds the port after that, so the caller should bind it soon.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Tries to connect about every 100 ms until the deadline. With a timeout of zero it returns false
// without trying.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, since the state of one whose connect failed is unspecified.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << content;
  f.close();
  // Creation is subject to the umask and leaves the mode of an existing file alone; chmod sets the
  // exact mode in both cases.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // For an empty file this sets failbit on s, but str() still returns the empty string.
  s << f.rdbuf();
  return s.str();
}

std::string KeptSecret(const std::string& file, size_t hex_chars) {
  // An existing secret is returned as it stands; hex_chars counts only for a new one.
  if (fs::exists(file)) return ReadFile(file);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  while (s.size() < hex_chars) {
    unsigned char b;
    if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("RAND_bytes failed");
    // The low four bits pick the digit, so 0xa7 gives '7'. Each digit stands for 16 of the 256
    // byte values, which keeps the choice even.
    s += kHex[b & 15];
  }
  // Made at 0600 from the start: never readable by others, not even briefly.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes the open fail if the file has appeared since the check above, so a secret made by
  // another process is not overwritten.
  if (fd < 0) throw std::runtime_error("cannot create " + file + ": " + strerror(errno));
  bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  close(fd);
  if (!ok) throw std::runtime_error("cannot write " + file);
  return s;
}

// ---- test PKI ----
namespace {

[[noreturn]] void SslFail(const std::string& what) { throw std::runtime_error(what + ": " + tls::OpenSslErrors()); }

struct KeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDel {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDel>;
using CertPtr = std::unique_ptr<X509, CertDel>;

KeyPtr NewKey() {
  KeyPtr k(EVP_RSA_gen(2048));
  if (!k) SslFail("EVP_RSA_gen");
  return k;
}

void WriteKey(EVP_PKEY* k, const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  // No cipher is given, so the key is stored unencrypted. The result is judged only after fclose,
  // so that a failure doesn't leak the stream.
  bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  fclose(f);
  chmod(path.c_str(), 0600);
  if (!ok) SslFail("PEM_write_PrivateKey");
}

void WriteCert(X509* c, const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  bool ok = PEM_write_X509(f, c) == 1;
  fclose(f);
  if (!ok) SslFail("PEM_write_X509");
}

KeyPtr ReadKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  KeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  if (!k) SslFail("PEM_read_PrivateKey " + path);
  return k;
}

CertPtr ReadCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + path);
  CertPtr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  if (!c) SslFail("PEM_read_X509 " + path);
  return c;
}

// Builds an extension from OpenSSL's configuration syntax. The context names issuer and subject
// because values such as "hash" and "keyid:always" are computed from those certificates.
// X509_add_ext adds a copy, so ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) SslFail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes and signs a certificate for key. A null issuer and issuer_key give a self-signed one. With
// ca set, sans and client have no effect.
CertPtr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                 const std::vector<std::string>& sans, bool client) {
  CertPtr c(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, for example 0xf3 becomes 0x73, so the positive number needs no leading
  // zero byte and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Starting an hour back keeps the certificate valid for a peer whose clock is a little behind.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zortest"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  // The subject key identifier must come before the authority one: in a self-signed certificate
  // iss is c itself, and "keyid:always" reads the identifier set here. The public key has to be in
  // place already, as "hash" is taken from it.
  AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
  AddExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // A certificate made with client false can serve on both sides of a connection; one made with
    // client true can't act as a server.
    AddExt(c.get(), iss, NID_ext_key_usage, client ? "clientAuth" : "serverAuth,clientAuth");
    if (!sans.empty()) {
      std::string s;
      for (const auto& x : sans) s += (s.empty() ? "" : ",") + x;
      AddExt(c.get(), iss, NID_subject_alt_name, s);
    }
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  if (!X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256())) SslFail("X509_sign");
  return c;
}

}  // namespace

namespace {

// Makes a new key and has the CA sign its certificate. Both files are written only after that has
// worked, so an unreadable CA leaves no output behind.
void Issue(const std::string& ca_cert, const std::string& ca_key, const std::string& cn, bool ca_out,
           const std::vector<std::string>& sans, bool client, const std::string& cert_out, const std::string& key_out) {
  CertPtr ca = ReadCert(ca_cert);
  KeyPtr cak = ReadKey(ca_key);
  KeyPtr k = NewKey();
  CertPtr c = MakeCert(k.get(), cn, ca.get(), cak.get(), ca_out, sans, client);
  WriteKey(k.get(), key_out);
  WriteCert(c.get(), cert_out);
}

}  // namespace

void IssueCert(const std::string& ca_cert, const std::string& ca_key, const std::string& cn,
               const std::vector<std::string>& sans, bool client, const std::string& cert_out,
               const std::string& key_out) {
  Issue(ca_cert, ca_key, cn, false, sans, client, cert_out, key_out);
}

void IssueCaCert(const std::string& ca_cert, const std::string& ca_key, const std::string& cn,
                 const std::string& cert_out, const std::string& key_out) {
  Issue(ca_cert, ca_key, cn, true, {}, false, cert_out, key_out);
}

TestPki MakeTestPki(const std::string& dir) {
  fs::create_directories(dir);
  TestPki p;
  p.dir = dir;
  p.ca_cert = dir + "/ca.pem";
  p.ca_key = dir + "/ca.key";
  p.server_cert = dir + "/server.pem";
  p.server_key = dir + "/server.key";
  p.client_cert = dir + "/client.pem";
  p.client_key = dir + "/client.key";
  p.other_ca_cert = dir + "/other-ca.pem";
  p.other_ca_key = dir + "/other-ca.key";
  p.other_server_cert = dir + "/other-server.pem";
  p.other_server_key = dir + "/other-server.key";
  // The two roots come first, because IssueCert reads the CA files back from disk.
  for (auto [cert, key, cn] : {std::tuple{p.ca_cert, p.ca_key, "zortest CA"},
                               std::tuple{p.other_ca_cert, p.other_ca_key, "zortest other CA"}}) {
    KeyPtr k = NewKey();
    CertPtr c = MakeCert(k.get(), cn, nullptr, nullptr, true, {}, false);
    WriteKey(k.get(), key);
    WriteCert(c.get(), cert);
  }
  const std::vector<std::string> sans = {"DNS:localhost", "IP:127.0.0.1"};
  IssueCert(p.ca_cert, p.ca_key, "localhost", sans, false, p.server_cert, p.server_key);
  IssueCert(p.ca_cert, p.ca_key, "zortest-client", {}, true, p.client_cert, p.client_key);
  // Has the same name and SANs as the first server certificate, so only the issuer tells them
  // apart.
  IssueCert(p.other_ca_cert, p.other_ca_key, "localhost", sans, false, p.other_server_cert, p.other_server_key);
  return p;
}

// ---- processes ----
namespace {

// Drops an inherited entry that extra overrides instead of adding a second one, since a lookup
// would usually find the first. With PATH in extra, the child sees just that PATH.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
    out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// Starts argv[0], looked up in PATH, with in_fd as stdin and out_fd as both stdout and stderr.
// argv must not be empty. The caller keeps both descriptors and has to reap the returned pid.
int Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env, int in_fd,
          int out_fd) {
  // av and ev only point into argv and envs, so those strings must stay unchanged until the spawn
  // call returns.
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  std::vector<std::string> envs = MergedEnv(extra_env);
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 stay open across exec, while the originals, opened with O_CLOEXEC by
  // the callers, close there.
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited through exec. Without this reset, a test that blocks
  // SIGTERM would start servers that don't react to Stop.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  // Own process group, so that Stop reaches the server's children too.
  posix_spawnattr_setpgroup(&at, 0);
  // Group 0 above means a new group whose id is the child's pid, which is why Process can signal
  // -pid_. Each attribute takes effect only if its flag is set here.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, av[0], &fa, &at, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
  return pid;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& log_path,
                 const std::map<std::string, std::string>& extra_env)
    : log_path_(log_path) {
  // O_APPEND keeps the text of an earlier process that used the same log, so log() returns that as
  // well.
  int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + log_path);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    pid_ = Spawn(argv, extra_env, in, out);
  } catch (...) {
    close(out);
    close(in);
    throw;
  }
  close(out);
  close(in);
}

Process::~Process() { Stop(); }

// The source is left with pid_ -1, so its destructor doesn't stop the process that has moved here.
Process::Process(Process&& o) noexcept : pid_(o.pid_), log_path_(std::move(o.log_path_)) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The process held so far is stopped first, which can take the whole grace period.
    Stop();
    pid_ = o.pid_;
    log_path_ = std::move(o.log_path_);
    o.pid_ = -1;
  }
  return *this;
}

// More than a query: it reaps a process that has ended and clears pid_, because the kernel may
// give the number to another process afterwards.
bool Process::running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Pause() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGSTOP);
  // The signal takes effect a moment later: return once the process is stopped.
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  // Waits for at most 200 rounds of 10 ms, about 2 seconds, then returns whatever the state.
  for (int i = 0; i < 200; ++i) {
    std::string text;
    try {
      text = ReadFile(stat);
    } catch (...) {
      return;
    }
    size_t close = text.rfind(')');
    // The state letter follows the parenthesis and a blank: in "7 (srv) T" the parenthesis is at
    // index 6 and the letter at 8.
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::Resume() {
  if (pid_ > 0) kill(-pid_, SIGCONT);
}

// Asks the group to end, polls every 50 ms and kills it once grace has run out. A grace of zero
// goes straight from SIGTERM to SIGKILL. Calling it again does nothing, as pid_ is then -1.
void Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  kill(-pid_, SIGCONT);  // a frozen process acts on SIGTERM only once thawed
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // leftovers of the group
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid_, SIGKILL);
  // SIGKILL can't be caught or ignored, so this wait needs no time limit.
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::string Process::log() const {
  try {
    return ReadFile(log_path_);
  } catch (...) {
    return "";
  }
}

// Input and output go through files, not pipes, so a command with much output can't block on a
// reader that is itself waiting for it to end.
int RunCommand(const std::vector<std::string>& argv, std::string* out,
               const std::map<std::string, std::string>& extra_env, const std::string& stdin_text) {
  TempDir tmp("zorrun");
  std::string in_path = tmp.file("in"), out_path = tmp.file("out");
  WriteFile(in_path, stdin_text);
  int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid;
  try {
    pid = Spawn(argv, extra_env, in, o);
  } catch (...) {
    close(in);
    close(o);
    if (out) *out = "";
    // The caller gets the same -1 for a program that can't be started as for one ended by a
    // signal.
    return -1;
  }
  close(in);
  close(o);
  int st = 0;
  // Waits again when a signal handler interrupted the call.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = ReadFile(out_path);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string FindFirstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (fs::exists(c)) return c;
  return "";
}

std::string PrivateProductRoot(const std::string& prefix, GivenRoot given) {
  // Being static, the folder lasts until the process exits normally and is then removed with its
  // contents. It stays empty when a given root is kept.
  static std::optional<TempDir> own;
  // The initializer runs once, even with several threads calling, so prefix and given count only
  // in the first call. If it throws, the next call tries again.
  static const std::string root = [&] {
    const char* set = std::getenv("ZOR_ROOT");
    if (given == GivenRoot::kKeep && set && *set) return std::string(set);
    own.emplace(prefix);
    if (::setenv("ZOR_ROOT", own->path().c_str(), 1) != 0) throw std::runtime_error("cannot set ZOR_ROOT");
    return own->path();
  }();
  return root;
}

KeepWorkingFolder::~KeepWorkingFolder() {
  std::error_code ec;
  // With the error_code a folder that has since been removed doesn't make the destructor throw.
  fs::current_path(dir_, ec);
}

KeepSettings::KeepSettings(const std::vector<std::string>& keys) {
  // The value is an empty optional where a key has no setting, which differs from one set to an
  // empty string. A key named twice is saved twice with the same value.
  for (const auto& k : keys) saved_.emplace_back(k, env::Lookup(k));
}

KeepSettings::~KeepSettings() {
  for (const auto& [k, v] : saved_) {
    if (v) {
      env::Set(k, *v);
    } else {
      env::Unset(k);
    }
  }
}

}  // namespace testsupport
