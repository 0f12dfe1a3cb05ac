#pragma once
// Helpers shared by the test binaries: temporary folders, free loopback ports,
// a test PKI and background server processes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A folder under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  // A folder that outlives the process (the local sandbox's servers).
  struct Kept {
    std::string path;
  };

  explicit TempDir(const std::string& prefix = "zortest");
  // Names kept.path, creating it when missing; it is never removed.
  explicit TempDir(Kept kept);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string file(const std::string& rel) const;

 private:
  std::string path_;
  bool keep_ = false;
};

// A TCP port on 127.0.0.1 that was free when asked.
int FreePort();

// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// A server that takes every TCP connection on 127.0.0.1 and never says a
// word, as a frozen one does: the kernel completes each connect, nothing is
// read or written. Throws std::runtime_error when it cannot listen.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // How many connections have come so far; those taken stay open, unanswered,
  // until the listener goes. Never waits.
  size_t Taken();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

// The processor time (user and system) that a running process has used so
// far, all its threads together, also those that have ended; -1 when it is
// not there.
double ProcessCpuSeconds(pid_t pid);

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);

// PEM files of a test PKI, made by MakeTestPki.
struct TestPki {
  std::string dir;
  std::string ca_cert, ca_key;                      // test CA
  std::string server_cert, server_key;              // CN localhost, SANs localhost and 127.0.0.1
  std::string client_cert, client_key;              // CN zortest-client, client auth
  std::string other_ca_cert, other_ca_key;          // an unrelated CA
  std::string other_server_cert, other_server_key;  // issued by the unrelated CA
};

// Creates a fresh test PKI in dir (2048-bit RSA keys, PKCS #8 PEM; valid from an
// hour ago for ten years). Throws std::runtime_error on failure.
TestPki MakeTestPki(const std::string& dir);

// Where a long-lived server keeps its state instead of a temporary folder:
// the folder (reused by the next start, with the data and secrets it holds),
// the certificates of a CA made elsewhere (ca_cert, server_cert, server_key;
// client_cert and client_key where the server is probed with one) and the port
// it had before (0: a free one).
struct ServerHome {
  std::string dir;
  TestPki pki;
  int port = 0;
};

// A random secret kept in file: read when the file exists, otherwise made
// (hex_chars hexadecimal digits) and written at mode 0600.
std::string KeptSecret(const std::string& file, size_t hex_chars = 32);

// Issues a certificate from the given CA. sans are "DNS:x" or "IP:x" entries.
// client selects the clientAuth key usage, otherwise serverAuth.
void IssueCert(const std::string& ca_cert, const std::string& ca_key, const std::string& cn,
               const std::vector<std::string>& sans, bool client, const std::string& cert_out,
               const std::string& key_out);

// Issues a CA certificate (an intermediate) from the given CA.
void IssueCaCert(const std::string& ca_cert, const std::string& ca_key, const std::string& cn,
                 const std::string& cert_out, const std::string& key_out);

// A program started in the background; stdout and stderr go to log_path.
// The destructor sends SIGTERM, then SIGKILL after a grace period, and reaps it.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& log_path,
          const std::map<std::string, std::string>& extra_env = {});
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool running();
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // Freezes and thaws the whole process group (SIGSTOP / SIGCONT). A frozen
  // server keeps its listening socket: the kernel still completes TCP
  // connects, but nothing is ever answered. Pause returns once the process
  // is stopped. Stop thaws it first.
  void Pause();
  void Resume();
  std::string log() const;

 private:
  int pid_ = -1;
  std::string log_path_;
};

// Runs a program to completion; returns its exit status (or -1) and fills out
// with stdout and stderr merged.
int RunCommand(const std::vector<std::string>& argv, std::string* out = nullptr,
               const std::map<std::string, std::string>& extra_env = {}, const std::string& stdin_text = "");

// The first of the candidates that exists, or "".
std::string FindFirstExisting(const std::vector<std::string>& candidates);

// What PrivateProductRoot does with a ZOR_ROOT the test process was given.
enum class GivenRoot { kReplace, kKeep };

// Puts every product path of this test process under a private folder: the
// first call makes a folder under $TMPDIR named after prefix and sets ZOR_ROOT
// to it (with kKeep, a ZOR_ROOT already set stays and no folder is made);
// later calls change nothing. Returns the folder ZOR_ROOT names. A folder made
// here is removed when the process ends. The product reads ZOR_ROOT once, so
// call this before anything reads a product path.
std::string PrivateProductRoot(const std::string& prefix, GivenRoot given = GivenRoot::kReplace);

// Puts the test process back in the folder it was in when this was made.
class KeepWorkingFolder {
 public:
  KeepWorkingFolder() : dir_(std::filesystem::current_path()) {}
  ~KeepWorkingFolder();
  KeepWorkingFolder(const KeepWorkingFolder&) = delete;
  KeepWorkingFolder& operator=(const KeepWorkingFolder&) = delete;

 private:
  std::filesystem::path dir_;
};

// Puts the named process settings (env::Get, env::Set) back as they were when
// this was made: the value, or no setting at all.
class KeepSettings {
 public:
  explicit KeepSettings(const std::vector<std::string>& keys);
  ~KeepSettings();
  KeepSettings(const KeepSettings&) = delete;
  KeepSettings& operator=(const KeepSettings&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
