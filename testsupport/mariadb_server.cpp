/*
 * Runs a private mariadbd process on loopback for tests, with its own data folder, certificates
 * and accounts. A keeper thread prepares the folder, launches the server and ends it; Stop and
 * Start only hand it a command through Run and wait for the answer. The mutex guards the process
 * pointer and the command slot, and the condition variable wakes both sides. The keeper does slow
 * work without the mutex, so state queries aren't held up by a start or a shutdown. Construction
 * returns only once the server accepts connections, or throws what went wrong.
 */
#include "testsupport/mariadb_server.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace testsupport {
namespace {

// Gives 32 hex digits for 16 random bytes, which need no escaping inside the quoted SQL strings
// that Init builds.
std::string RandomSecret() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

}  // namespace

MariaDbServer::MariaDbServer() : dir_("zormariadb") { StartKeeper(); }

MariaDbServer::MariaDbServer(const ServerHome& home) : home_(home), dir_(TempDir::Kept{home.dir}) { StartKeeper(); }

void MariaDbServer::StartKeeper() {
  std::promise<void> started;
  std::future<void> done = started.get_future();
  // The server has to be launched from a thread that lives as long as this object: the
  // parent-death signal set up in Init follows the launching thread, so a server started by a
  // short-lived test thread would die with it.
  keeper_ = std::thread([this, &started] { Keep(&started); });
  try {
    done.get();
  } catch (...) {
    // The destructor doesn't run when a constructor throws, and destroying a thread that is still
    // joinable would terminate the program, so it is joined here first.
    keeper_.join();
    throw;
  }
}

MariaDbServer::~MariaDbServer() {
  {
    // Set under the mutex so that the keeper can't check its condition, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

// The first call starts the server and later calls share it until the process exits. If that start
// throws, the next call tries again.
MariaDbServer& MariaDbServer::Shared() {
  static MariaDbServer server;
  return server;
}

void MariaDbServer::Keep(std::promise<void>* started) {
  try {
    Init();
    Launch(false);
  } catch (...) {
    // A server that was launched but never became ready is taken out here and ended when this
    // block is left. StartKeeper joins the thread before it rethrows, so the process is gone by
    // the time the caller sees the error.
    std::unique_ptr<Process> gone;
    {
      std::lock_guard<std::mutex> lk(mu_);
      gone = std::move(proc_);
    }
    started->set_exception(std::current_exception());
    return;
  }
  started->set_value();  // the promise is gone after this
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || command_ != Command::kNone; });
    if (stop_) break;
    const Command c = command_;
    // Start on a server that is already up does nothing and counts as success. One that has died
    // by itself counts as down and is launched again.
    const bool up = proc_ && proc_->running();
    std::unique_ptr<Process> gone;
    if (c == Command::kStop) gone = std::move(proc_);
    // Launch locks mu_ itself, so holding it here would deadlock. command_ stays set meanwhile,
    // which keeps other callers of Run waiting for the slot.
    lk.unlock();
    std::exception_ptr err;
    try {
      gone.reset();  // SIGTERM, then SIGKILL after the grace period
      if (c == Command::kStart && !up) Launch(true);
    } catch (...) {
      err = std::current_exception();
    }
    lk.lock();
    command_ = Command::kNone;
    command_error_ = err;
    ++commands_done_;
    cv_.notify_all();
  }
  // Moved out so that the shutdown at the end of this function happens without the mutex.
  std::unique_ptr<Process> gone = std::move(proc_);
  lk.unlock();
}

// Callers from several threads queue for the single command slot, and each blocks until the keeper
// has finished a command. An error from the launch is rethrown in the waiting thread. It must not
// be called from the keeper itself, which would wait for its own answer.
void MariaDbServer::Run(Command c) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return command_ == Command::kNone; });
  command_ = c;
  // The counter shows completion where command_ can't: another caller may fill the slot again
  // before this one wakes. If seq is 4, the wait ends once the count reaches 5, whatever the slot
  // then holds.
  const std::uint64_t seq = commands_done_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return commands_done_ > seq; });
  if (command_error_) std::rethrow_exception(command_error_);
}

void MariaDbServer::Stop() { Run(Command::kStop); }

void MariaDbServer::Start() { Run(Command::kStart); }

// These are two separate commands, so a command from another thread can run between them.
void MariaDbServer::Restart() {
  Stop();
  Start();
}

bool MariaDbServer::running() {
  std::lock_guard<std::mutex> lk(mu_);
  return proc_ && proc_->running();
}

void MariaDbServer::Pause() {
  // The lock keeps the keeper from taking the process away during the call. With no process, this
  // does nothing.
  std::lock_guard<std::mutex> lk(mu_);
  if (proc_) proc_->Pause();
}

void MariaDbServer::Resume() {
  std::lock_guard<std::mutex> lk(mu_);
  if (proc_) proc_->Resume();
}

void MariaDbServer::Init() {
  namespace fs = std::filesystem;
  const bool as_root = geteuid() == 0;
  const bool kept = !home_.dir.empty();
  pki_ = kept ? home_.pki : MakeTestPki(dir_.file("pki"));
  datadir_ = dir_.file("data");
  socket_ = dir_.file("mysqld.sock");
  // A kept server made its accounts on its first start; later starts reuse them.
  const bool reuse = kept && fs::exists(datadir_ + "/mysql");
  // A kept server ties each password to a file in its folder, because the accounts in a reused
  // data folder still expect the earlier ones. A temporary server gets fresh passwords.
  auto secret = [&](const char* name) { return kept ? KeptSecret(dir_.file(name)) : RandomSecret(); };
  tls_ = {"zortest", secret("zortest.password")};
  x509_ = {"zortest_x509", secret("zortest_x509.password")};
  plain_ = {"zortest_plain", secret("zortest_plain.password")};
  root_password_ = secret("root.password");

  // Runs at bootstrap, before the server first listens. FLUSH PRIVILEGES turns
  // the grant tables on, which bootstrap starts without.
  std::string init =
      "FLUSH PRIVILEGES;\n"
      "DELETE FROM mysql.global_priv WHERE User='' OR (User='root' AND Host<>'localhost');\n"
      "DELETE FROM mysql.proxies_priv WHERE Host<>'localhost';\n"
      "FLUSH PRIVILEGES;\n"
      "ALTER USER 'root'@'localhost' IDENTIFIED BY '" +
      root_password_ + "';\n";
  for (const auto& [acc, req] : {std::pair{&tls_, "SSL"}, std::pair{&x509_, "X509"}, std::pair{&plain_, "NONE"}}) {
    init += "CREATE USER '" + acc->user + "'@'127.0.0.1' IDENTIFIED BY '" + acc->password + "' REQUIRE " + req + ";\n";
    init += "GRANT ALL PRIVILEGES ON *.* TO '" + acc->user + "'@'127.0.0.1';\n";
  }
  const std::string init_path = dir_.file("init.sql");
  WriteFile(init_path, init, 0600);
  root_cnf_ = dir_.file("root.cnf");
  // RootSql passes this file to the client, which keeps the root password off the command line. It
  // names the socket because root is left with its localhost account only.
  WriteFile(root_cnf_, "[client]\nsocket=" + socket_ + "\nuser=root\npassword=" + root_password_ + "\n", 0600);

  // A private temporary folder: parallel servers must not share /tmp for their internal temporary tables.
  tmpdir_ = dir_.file("tmp");
  fs::create_directories(tmpdir_);
  std::vector<std::string> install = {"mariadb-install-db",
                                      "--no-defaults",
                                      "--datadir=" + datadir_,
                                      "--tmpdir=" + tmpdir_,
                                      "--auth-root-authentication-method=normal",
                                      "--skip-test-db",
                                      "--skip-name-resolve",
                                      "--extra-file=" + init_path,
                                      "--innodb-log-file-size=8M",
                                      "--innodb-buffer-pool-size=32M"};
  // Running as root has to be requested by name; mariadbd refuses to start as root otherwise.
  if (as_root) install.push_back("--user=root");
  std::string out;
  if (!reuse && RunCommand(install, &out) != 0) throw std::runtime_error("mariadb-install-db failed:\n" + out);
  // The bootstrap SQL holds the passwords in plain text and has no use after the installation.
  fs::remove(init_path);

  // The server gets SIGKILL when the keeper thread (and so the test) dies.
  if (fs::exists("/usr/bin/setpriv")) prefix_ = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"};
}

// A first start picks a free port; a restart keeps the port, which the old
// server may hold for a moment after it ended.
void MariaDbServer::Launch(bool restart) {
  std::string logs;
  // A restart can't change its port, so it tries up to 40 times with 250 ms between tries, about
  // 10 s of waiting in addition to the start-up times. A first start just moves to another port,
  // and five tries do.
  for (int attempt = 1; attempt <= (restart ? 40 : 5); ++attempt) {
    // A port asked for in home_ is tried once; if it is taken, the following attempts use free
    // ports.
    if (!restart) port_ = attempt == 1 && home_.port > 0 ? home_.port : FreePort();
    // Each launch gets its own log, since readiness is read from the log text and a "ready for
    // connections" left by an earlier launch would be taken for this one.
    log_path_ = dir_.file("mariadbd." + std::to_string(++launches_) + ".log");
    std::filesystem::remove(log_path_);  // a kept folder holds the log of the last run
    std::vector<std::string> argv = prefix_;
    // --no-defaults is accepted only as the first option. The redo log size equals the one given
    // to mariadb-install-db. With flush-log-at-trx-commit=2 a commit reaches the operating system
    // but isn't synced at once, so it survives a killed server though not a machine crash.
    for (std::string a : {std::string("mariadbd"),
                          std::string("--no-defaults"),
                          "--datadir=" + datadir_,
                          "--socket=" + socket_,
                          "--pid-file=" + dir_.file("mariadbd.pid"),
                          "--tmpdir=" + tmpdir_,
                          "--port=" + std::to_string(port_),
                          std::string("--bind-address=127.0.0.1"),
                          "--ssl-ca=" + pki_.ca_cert,
                          "--ssl-cert=" + pki_.server_cert,
                          "--ssl-key=" + pki_.server_key,
                          std::string("--tls-version=TLSv1.2,TLSv1.3"),
                          std::string("--character-set-server=utf8mb4"),
                          std::string("--collation-server=utf8mb4_general_ci"),
                          std::string("--skip-name-resolve"),
                          std::string("--skip-log-bin"),
                          std::string("--performance-schema=OFF"),
                          std::string("--innodb-buffer-pool-size=32M"),
                          std::string("--innodb-log-file-size=8M"),
                          std::string("--innodb-flush-log-at-trx-commit=2"),
                          std::string("--innodb-doublewrite=0"),
                          std::string("--innodb-use-native-aio=0"),
                          std::string("--max-connections=400"),
                          std::string("--max-allowed-packet=64M")})
      argv.push_back(a);
    if (geteuid() == 0) argv.push_back("--user=root");
    auto proc = std::make_unique<Process>(argv, log_path_);
    // This pointer stays valid after the move below, because proc_ is replaced or taken out only
    // by the keeper thread, which is the one running here.
    Process* p = proc.get();
    {
      std::lock_guard<std::mutex> lk(mu_);
      proc_ = std::move(proc);
    }
    // The 90 s count anew for each attempt.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool in_use = false;
    while (true) {
      std::string log = p->log();
      if (Contains(log, "ready for connections")) return;
      if (!p->running()) {
        // Logs of failed attempts are collected so that the final error shows them all, not just
        // the last.
        logs += log;
        if (Contains(log, "Address already in use")) {
          in_use = true;  // lost the port to another process, or the old server still has it
          break;
        }
        throw std::runtime_error("mariadbd exited during start-up:\n" + logs);
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("mariadbd did not come up within 90 s:\n" + logs + log);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (in_use && restart) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  throw std::runtime_error("mariadbd found no free port:\n" + logs);
}

// The batch options make the client print bare rows, one per line with tabs between columns and no
// heading, so callers can use the output directly. Any non-zero exit throws with the client's
// output in the message.
std::string MariaDbServer::RootSql(const std::string& sql) const {
  std::string out;
  int rc = RunCommand({"mariadb", "--defaults-file=" + root_cnf_, "--batch", "--skip-column-names", "-e", sql}, &out);
  if (rc != 0) throw std::runtime_error("mariadb as root failed (" + std::to_string(rc) + "): " + out);
  return out;
}

// Saves the global mode and sets another until this object is destroyed, so the server must
// outlive it. Sessions copy the global value when they connect; connections already open keep
// their mode.
MariaDbServer::GlobalSqlMode::GlobalSqlMode(const MariaDbServer& server, const std::string& mode) : server_(server) {
  const std::string earlier = server_.RootSql("SELECT @@GLOBAL.sql_mode");
  // The client ends the row with a line break, which must not get into the quoted value when the
  // mode is restored.
  earlier_ = earlier.substr(0, earlier.find('\n'));
  server_.RootSql("SET GLOBAL sql_mode = '" + mode + "'");
}

MariaDbServer::GlobalSqlMode::~GlobalSqlMode() { server_.RootSql("SET GLOBAL sql_mode = '" + earlier_ + "'"); }

// Covers the latest launch only, and is empty when that log can't be read.
std::string MariaDbServer::log() const {
  try {
    return ReadFile(log_path_);
  } catch (...) {
    return "";
  }
}

}  // namespace testsupport
