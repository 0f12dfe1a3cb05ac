// zorconfiguration: the configuration service. Serves its REST routes and the
// web configuration application over HTTPS until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "build_version.h"
#include "platform/env/env.h"
#include "platform/paths/paths.h"
#include "platform/zk/zk.h"
#include "zor/config/api/configrest/configrest.h"
#include "zor/config/common/cert.h"
#include "zor/config/common/config.h"
#include "zor/config/common/dbcreds.h"
#include "zor/config/common/ldapauth.h"
#include "zor/config/common/localconfig.h"
#include "zor/config/common/tempfiles.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace {

struct Flags {
  std::string loglvl = "Debug";
  std::optional<std::string> logpath;  // unset: the product's log file
  std::string port = "8105";
  std::int64_t readheadertimeout = 2;
};

void Usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -loglvl string\n"
               "    \tUsed for setting the log level (default \"Debug\")\n"
               "  -logpath string\n"
               "    \tUsed for setting the log path (default \"%s\")\n"
               "  -port string\n"
               "    \tUsed for configuring config server port (default \"8105\")\n"
               "  -readheadertimeout int\n"
               "    \tUsed for configuring http header read timeout (default 2)\n",
               prog, paths::P(paths::kLogFile).c_str());
}

// A signed integer as the flag syntax takes it: decimal, 0x hexadecimal,
// 0b binary, 0o or a leading 0 octal. Returns the failure text, or "".
std::string ParseInt(const std::string& text, std::int64_t* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty() && base != 8) return "parse error";
  std::uint64_t v = 0;
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  bool too_big = false;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return "parse error";
    if (v > (limit - std::uint64_t(d)) / std::uint64_t(base)) too_big = true;
    if (!too_big) v = v * std::uint64_t(base) + std::uint64_t(d);
  }
  if (too_big) return "value out of range";
  *out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return "";
}

// Flags with one or two dashes, the value after "=" or as the next argument;
// parsing stops at the first argument that is not a flag, or after "--".
bool ParseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", a.c_str());
      return false;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "loglvl" && name != "logpath" && name != "port" && name != "readheadertimeout") {
      if (name != "h" && name != "help") std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      return false;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        return false;
      }
      value = argv[++i];
    }
    if (name == "loglvl") {
      f->loglvl = *value;
    } else if (name == "logpath") {
      f->logpath = *value;
    } else if (name == "port") {
      f->port = *value;
    } else if (std::string why = ParseInt(*value, &f->readheadertimeout); !why.empty()) {
      std::fprintf(stderr, "invalid value \"%s\" for flag -%s: %s\n", value->c_str(), name.c_str(), why.c_str());
      return false;
    }
  }
  return true;
}

// Each open connection holds a descriptor: the soft limit (often 1024) is
// raised to the hard one, so that only the server's own connection cap
// decides how many clients are served at once.
void RaiseFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A node that names no store counts as never configured: any directory user
// that a request names can log in.
void WarnWhenNeverConfigured() {
  const auto cfg = common::ConfiguredStoreServers();
  if (cfg.err() || cfg->configured) return;
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Warnf(
      "No coordination store configured: ZK_URI is neither in the start environment nor in %s; until a full "
      "configuration, a login is checked against the directory that the request names",
      paths::P(paths::kConfigFile));
}

// Ends the process now: no destructors run while request threads may still
// be at work.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Every product path lies under ZOR_ROOT: a root that is no folder would only
// show later as a log file or certificate folder that cannot be opened.
// Why the root cannot be used, or "".
std::string RootFault() {
  const std::string& root = paths::Root();
  if (root.empty()) return "";
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return "ZOR_ROOT names a folder that does not exist: " + gofmt::ErrorText(pyxerr::NewOsError("stat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return "ZOR_ROOT names " + root + ", which is not a folder";
  return "";
}

// A core file or a memory read by another process of the user would hold the
// passwords and keys the service keeps; cores are for debugging only, when
// the start environment asks for them.
void KeepMemoryPrivate() {
  const char* allow = std::getenv("ZOR_ALLOW_CORE_DUMPS");
  if (allow != nullptr && std::string_view(allow) == "1") return;
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

// The level's store is the one of ZK_URI in the start environment only. When
// that is not set, what is missing and the servers of the local file (the
// node's store after a full configuration) are named, or "" when it is set.
std::string MissingLevelStore() {
  if (!env::Initial("ZK_URI").empty()) return "";
  std::string msg = "ZK_URI is not set in the start environment, so no store names the level";
  const std::string file = paths::P(paths::kConfigFile);
  const gofmt::Result<std::string> servers = common::ReadZorConfigFileValue("ZK_URI");
  if (!servers.err() && !servers.value().empty()) {
    msg += "; " + file + " names the store " + servers.value() + ": start the service with ZK_URI=" + servers.value() +
           " in its environment";
  } else {
    msg += ": start the service with ZK_URI=<the store servers> in its environment";
  }
  return msg;
}

// The level from the store is looked up once: a store that is away or does
// not answer would otherwise hold every later entry for another round of
// attempts. On failure the level is debug, the entries stay in the log file
// and the level does not follow the store.
void InitLog(const std::shared_ptr<zlog::LogFile>& file, const std::string& level) {
  auto failure = std::make_shared<gofmt::error>();
  zlog::SetLevelSource([failure](std::string* current, zlog::NextLevel next) {
    // Only the start environment names the level's store: the servers in
    // force may already be the local file's, which an operator may not mean
    // to follow (no servers fail the lookup).
    *failure = zzk::Store(env::Initial("ZK_URI")).GetLogLevelW(current, std::move(next));
    return *failure;
  });
  zlog::ZlogInit({file, level, "ZOR-CONFIGURATION"});
  if (level.empty() && *failure) zlog::ZlogInit({file, "debug", "ZOR-CONFIGURATION"});
  zlog::SetCompName("ZOR_CONFIGURATION");
  // The first entry says which build runs.
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Infof("Starting zorconfiguration %s (pid %d)",
                                                                       ZORCONFIGURATION_VERSION, getpid());
  if (level.empty() && *failure) {
    const std::string msg =
        "The log level could not be read from the coordination store: " + gofmt::ErrorText(*failure) +
        "; the level is debug and does not follow the store";
    configrest::StderrLine(msg);
    zlog::LogFields{zlog::mod::ZLOG, zlog::op::SETLOGLEVEL, nullptr}.Warnf("%s", msg);
    if (const std::string missing = MissingLevelStore(); !missing.empty()) {
      configrest::StderrLine(missing);
      zlog::LogFields{zlog::mod::ZLOG, zlog::op::SETLOGLEVEL, nullptr}.Warnf("%s", missing);
    }
  } else if (!level.empty() && !zlog::IsLevelName(level)) {
    const std::string msg = "-loglvl \"" + level +
                            "\" is no log level (panic, fatal, error, warn, warning, info, debug or trace): "
                            "the level is error";
    configrest::StderrLine(msg);
    zlog::LogFields{zlog::mod::ZLOG, zlog::op::SETLOGLEVEL, nullptr}.Errorf("%s", msg);
  }
}

// The store servers in force are the ones the node is configured with, also
// when only the local configuration file names them: a request that names
// none works on them.
void UseConfiguredStore() {
  const auto cfg = common::ConfiguredStoreServers();
  if (cfg.err() || !cfg->configured || !nodesettings::Current().servers.empty()) return;
  nodesettings::SetServers(cfg->servers);
}

// The store takes any digest identity at connect and refuses only what it
// guards: a wrong password shows first as a refused read. One read at start
// names the user and where the password came from.
void CheckStoreLogin() {
  const auto cfg = common::ConfiguredStoreServers();
  if (cfg.err() || !cfg->configured) return;
  const gofmt::Result<zzk::StoreCredentials> creds = zzk::GetStoreCredentials();
  if (creds.err()) return;  // said at start
  const zzk::Store store(cfg->servers);
  if (store.Connect()) return;  // said by the credentials-file check that follows
  const gofmt::error err = store.GetConfigParam(zzk::kLogLevel).err();
  if (zzk::StoreErrorCode(err) != zk::Code::NoAuth) return;
  const std::string file = paths::P(paths::kZkCredsFile);
  struct stat st {};
  const std::string from = ::lstat(file.c_str(), &st) == 0 ? file : "the start environment (no " + file + ")";
  const std::string msg = "The coordination store refuses the digest user \"" + creds->user + "\" of " + from + ": " +
                          gofmt::ErrorText(err) +
                          "; correct its ZK_PASS and restart the service (the credentials are read once)";
  configrest::StderrLine(msg);
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Errorf("%s", msg);
}

// The store credentials are read now rather than at the first store call, so
// that a fault shows at start; the service serves anyway (the routes that need
// the store fail until the file is mended, and it is read again at each try).
void CheckStoreCredentials() {
  gofmt::Result<zzk::StoreCredentials> creds = zzk::GetStoreCredentials();
  if (!creds.err()) return;
  const std::string msg = "The coordination store cannot be used: " + gofmt::ErrorText(creds.err());
  configrest::StderrLine(msg);
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, creds.err()}.Errorf("%s", msg);
}

}  // namespace

int main(int argc, char** argv) {
  KeepMemoryPrivate();
  // The termination signals are taken by sigwait below. Blocked before any
  // thread starts, they stay blocked in every thread, so none is interrupted.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that goes away is an error of that write only
  // Nothing here uses them, and their default would end the service unlogged.
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
  RaiseFileLimit();

  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) {
    Usage(argv[0]);
    Exit(2);
  }

  if (const std::string fault = RootFault(); !fault.empty()) {
    configrest::StderrLine(fault);
    // A log path of its own can still be opened: the fault is logged there too.
    if (flags.logpath) {
      if (auto file = zlog::LogFile::Open(*flags.logpath, nullptr)) {
        zlog::ZlogInit({file, flags.loglvl.empty() ? "debug" : flags.loglvl, "ZOR-CONFIGURATION"});
        zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Errorf("%s", fault);
      }
    }
    Exit(1);
  }
  const std::string logpath = flags.logpath ? *flags.logpath : paths::P(paths::kLogFile);
  gofmt::error err;
  std::shared_ptr<zlog::LogFile> file = zlog::LogFile::Open(logpath, &err);
  if (!file) {
    configrest::StderrLine("Error while initializing zlog " + gofmt::ErrorText(err));
    Exit(1);
  }
  // An empty level name takes the level from the coordination store and follows it.
  InitLog(file, flags.loglvl);
  CheckStoreCredentials();
  // A full configuration stopped midway is put back before anything reads
  // the node's files and settings, the servers in force among them: the
  // start waits for the store then (only then), within its limits.
  common::FinishInterruptedConfiguration();
  UseConfiguredStore();

  common::RemoveStaleTemporaries();
  WarnWhenNeverConfigured();
  common::RestoreKeptServerPair();
  // Kept until the process ends.
  const gofmt::Result<std::unique_ptr<configrest::Service>> service =
      configrest::Start(flags.port, flags.readheadertimeout);
  if (const gofmt::error& start_err = service.err()) {
    configrest::StderrLine("Error while starting configuration service: " + gofmt::ErrorText(start_err));
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, start_err}.Errorf(
        "Error while starting configuration service: %v", start_err);
    Exit(1);
  }

  // The store may be slow to answer or away: the start does not wait for it.
  std::thread([] {
    CheckStoreLogin();
    common::MendDbCredFiles();
  }).detach();

  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Debug("Waiting for Shutdown signal");
  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Infof("Shutting down on %s", SignalName(sig));
  // The facade keeps the log file open for threads still writing; the
  // process ends without waiting for requests in flight.
  file.reset();
  Exit(0);
}
