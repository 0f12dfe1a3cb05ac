#include "platform/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/env/env.h"
#include "platform/strings/strings.h"

namespace exec {
namespace {

constexpr const char* kSignalNames[] = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

constexpr const char kNotFoundText[] = "executable file not found in $PATH";
constexpr const char kDotText[] = "cannot run executable found relative to current directory";

// A text quoted as the system quotes program names in its messages.
std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Whether path names an executable regular file; 0 or the errno why not.
int CheckExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (eaccess(path.c_str(), X_OK) == 0) return 0;
  int e = errno;
  if (e != ENOSYS && e != EPERM) return e;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

std::string JoinPath(std::string dir, std::string_view file) {
  if (dir.empty()) dir = ".";
  if (dir.back() != '/') dir += '/';
  dir.append(file);
  if (dir.rfind("./", 0) == 0) dir.erase(0, 2);
  return dir;
}

// The first "PATH=" entry of env, as the lookup of the process sees it.
std::string_view PathOf(const std::vector<std::string>& env) {
  for (const auto& kv : env) {
    if (kv.rfind("PATH=", 0) == 0) return std::string_view(kv).substr(5);
  }
  return {};
}

// Looks file up in the PATH list. Returns the path found; *why is empty on
// success, else the reason text.
std::string LookPath(const std::string& file, std::string_view path_list, std::string* why) {
  size_t pos = 0;
  while (!path_list.empty()) {
    size_t colon = path_list.find(':', pos);
    std::string_view dir = path_list.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    std::string candidate = JoinPath(std::string(dir), file);
    if (CheckExecutable(candidate) == 0) {
      // A hit through an empty or relative PATH entry is refused: a program
      // of the working directory must not stand in for a system one.
      if (candidate.front() != '/') {
        *why = kDotText;
      } else {
        why->clear();
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  *why = kNotFoundText;
  return {};
}

// A pipe whose two ends are close-on-exec and above the standard descriptors,
// so that the child's dup2 onto 0..2 never meets an end already there.
bool MakePipe(int fds[2]) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (raw[i] < 3) {
      int moved = fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
      int saved = errno;
      close(raw[i]);
      if (moved < 0) {
        if (i == 0)
          close(raw[1]);
        else
          close(fds[0]);
        errno = saved;
        return false;
      }
      raw[i] = moved;
    }
    fds[i] = raw[i];
  }
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

using Clock = std::chrono::steady_clock;

// Reads both pipes until both are closed; a full pipe never blocks the child.
// False when the deadline (if any) passed first.
bool Drain(int out_fd, int err_fd, std::string* out, std::string* err, std::optional<Clock::time_point> deadline) {
  char buf[65536];
  bool in_time = true;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd p[2];
    int n = 0;
    if (out_fd >= 0) p[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) p[n++] = {err_fd, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        in_time = false;
        break;
      }
      wait_ms = int(std::min<long long>(left, 60'000));
    }
    int ready = poll(p, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      bool is_out = p[i].fd == out_fd;
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        (is_out ? out : err)->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(is_out ? out_fd : err_fd);
      }
    }
  }
  CloseFd(out_fd);
  CloseFd(err_fd);
  return in_time;
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Result StartFailure(std::string program, int err) {
  Result r;
  r.outcome = Outcome::kStartFailed;
  r.program = std::move(program);
  r.start_errno = err;
  return r;
}

}  // namespace

std::string SignalName(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalNames))) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  if (d == nullptr) return "errno " + std::to_string(err);
  std::string s(d);
  // Lower-case the first letter of a sentence, not of an acronym ("RFS ...").
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string Result::ErrorText() const {
  switch (outcome) {
    case Outcome::kExited:
      return exit_code == 0 ? std::string() : "exit status " + std::to_string(exit_code);
    case Outcome::kSignaled:
      return "signal: " + SignalName(signal) + (core_dumped ? " (core dumped)" : "");
    case Outcome::kNotFound:
      return "exec: " + Quote(program) + ": " + (relative_hit ? kDotText : kNotFoundText);
    case Outcome::kStartFailed:
      if (program.empty()) return "exec: no command";
      return "fork/exec " + program + ": " + ErrnoText(start_errno);
    case Outcome::kWaitFailed:
      return "wait: " + ErrnoText(start_errno);
  }
  return "unknown exit status";
}

Result Run(const std::string& path, const std::vector<std::string>& args, Capture capture) {
  return Run(Cmd{path, args, std::nullopt, capture});
}

Result Run(const Cmd& cmd) {
  if (cmd.path.empty()) return StartFailure("", 0);
  std::vector<std::string> envv = cmd.env ? *cmd.env : env::ChildEnvironment();

  std::string program = cmd.path;
  if (cmd.path.find('/') == std::string::npos) {
    std::string why;
    std::string found = LookPath(cmd.path, PathOf(envv), &why);
    if (!why.empty()) {
      Result r;
      r.outcome = Outcome::kNotFound;
      r.program = cmd.path;
      r.relative_hit = why == kDotText;
      return r;
    }
    program = std::move(found);
  }

  // A NUL would silently cut an argument short; refuse instead.
  bool nul = strings::HasNul(program);
  for (const auto& a : cmd.args) nul = nul || strings::HasNul(a);
  for (const auto& e : envv) nul = nul || strings::HasNul(e);
  if (nul) return StartFailure(program, EINVAL);

  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  argv_s.push_back(cmd.path);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(envv);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (cmd.capture != Capture::kDiscard && !MakePipe(out_pipe)) {
    return StartFailure(program, errno);
  }
  if (cmd.capture == Capture::kSeparate && !MakePipe(err_pipe)) {
    int e = errno;
    CloseFd(out_pipe[0]);
    CloseFd(out_pipe[1]);
    return StartFailure(program, e);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  switch (cmd.capture) {
    case Capture::kSeparate:
      posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
      posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
      break;
    case Capture::kMerged:
      posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
      posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
      break;
    case Capture::kDiscard:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      break;
  }
  // Whatever another thread opened without close-on-exec stays with us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // sigfillset leaves out the C library's two internal signals (32, 33), and
  // posix_spawn then leaves them ignored in the child, which exec keeps; put
  // them in the default set by hand so the program starts with none ignored.
  for (int sig = 32; sig <= 33; ++sig) {
    constexpr int kBits = 8 * sizeof(all.__val[0]);
    all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A program with a time limit leads a process group of its own, so that
  // what it started is killed with it and lets go of the output pipes.
  const bool limited = cmd.time_limit.count() > 0;
  if (limited) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::optional<Clock::time_point> deadline;
  if (limited) deadline = Clock::now() + cmd.time_limit;

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (rc != 0) {
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    return StartFailure(program, rc);
  }

  Result r;
  r.program = program;
  bool in_time = Drain(out_pipe[0], err_pipe[0], &r.out, &r.err, deadline);

  int status = 0;
  bool reaped = false;
  if (in_time && deadline) {
    // The output closed in time; the program may still run.
    for (useconds_t pause = 1000;;) {
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        reaped = true;
        break;
      }
      if (got < 0 && errno != EINTR) break;  // reported by the wait below
      if (Clock::now() >= *deadline) {
        in_time = false;
        break;
      }
      usleep(pause);
      pause = std::min<useconds_t>(pause * 2, 50'000);
    }
  }
  if (!in_time) kill(-pid, SIGKILL);
  while (!reaped && waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // The child was reaped elsewhere (or SIGCHLD is ignored): its outcome
      // is unknown, which is a failure, never a success.
      r.outcome = Outcome::kWaitFailed;
      r.start_errno = errno;
      return r;
    }
  }
  if (!in_time) {
    // Killed for its time, whatever it had come to: never a success.
    r.timed_out = true;
    r.outcome = Outcome::kSignaled;
    r.signal = SIGKILL;
  } else if (WIFEXITED(status)) {
    r.outcome = Outcome::kExited;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.outcome = Outcome::kSignaled;
    r.signal = WTERMSIG(status);
    r.core_dumped = WCOREDUMP(status);
  }
  return r;
}

}  // namespace exec
