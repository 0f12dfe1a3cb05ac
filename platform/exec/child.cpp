#include "platform/exec/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/env/env.h"
#include "platform/strings/strings.h"

namespace exec {
namespace {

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

std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) dir = ".";
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path.append(file);
  if (path.rfind("./", 0) == 0) path.erase(0, 2);
  return path;
}

// The first "PATH=" entry of env, as the lookup of the process sees it.
std::string_view PathOf(const std::vector<std::string>& env) {
  for (const auto& kv : env) {
    if (kv.rfind("PATH=", 0) == 0) return std::string_view(kv).substr(5);
  }
  return {};
}

// Looks file up in the PATH list: the first executable found, "" when none.
std::string LookPath(const std::string& file, std::string_view path_list) {
  size_t pos = 0;
  while (!path_list.empty()) {
    size_t colon = path_list.find(':', pos);
    std::string_view dir = path_list.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    std::string candidate = JoinPath(dir, file);
    if (CheckExecutable(candidate) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return {};
}

Result Failure(Outcome outcome, std::string program, int err) {
  Result r;
  r.outcome = outcome;
  r.program = std::move(program);
  r.start_errno = err;
  return r;
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

thread_local Faults t_faults;

// The posix_spawn settings that prepare the child, owned: stdin from
// /dev/null, stdout and stderr into the pipe ends of capture (or /dev/null),
// nothing else open, an empty signal mask, default dispositions.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (actions_made_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_made_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the errno of the first setting that failed: a child started
  // without one of them could hold our descriptors or write to our output.
  int Make(Capture capture, int out_fd, int err_fd, bool own_group) {
    if (int e = Set([&] { return posix_spawn_file_actions_init(&actions_); })) return e;
    actions_made_ = true;
    if (int e = Set([&] { return posix_spawnattr_init(&attr_); })) return e;
    attr_made_ = true;
    if (int e = Set([&] { return posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0); })) {
      return e;
    }
    // stdout from its pipe end or /dev/null; stderr from its own end, or
    // where stdout goes.
    if (int e = capture == Capture::kDiscard
                    ? Set([&] { return posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0); })
                    : Set([&] { return posix_spawn_file_actions_adddup2(&actions_, out_fd, 1); })) {
      return e;
    }
    const int err_from = capture == Capture::kSeparate ? err_fd : capture == Capture::kMerged ? out_fd : 1;
    if (int e = Set([&] { return posix_spawn_file_actions_adddup2(&actions_, err_from, 2); })) return e;
    // Whatever another thread opened without close-on-exec stays with us.
    if (int e = Set([&] { return posix_spawn_file_actions_addclosefrom_np(&actions_, 3); })) return e;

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
    if (int e = Set([&] { return posix_spawnattr_setsigmask(&attr_, &empty); })) return e;
    if (int e = Set([&] { return posix_spawnattr_setsigdefault(&attr_, &all); })) return e;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      if (int e = Set([&] { return posix_spawnattr_setpgroup(&attr_, 0); })) return e;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return Set([&] { return posix_spawnattr_setflags(&attr_, flags); });
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  // One setting's return code, or the fault a test put in its place.
  template <class Setting>
  int Set(Setting setting) {
    if (++settings_ == t_faults.setting) return t_faults.setting_errno;
    return setting();
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_made_ = false, attr_made_ = false;
  int settings_ = 0;
};

int Poll(pollfd* fds, nfds_t n, int wait_ms) {
  if (t_faults.poll_errno != 0) {
    errno = t_faults.poll_errno;
    return -1;
  }
  return poll(fds, n, wait_ms);
}

}  // namespace

std::optional<Result> Resolve(const Cmd& cmd, Program* program) {
  if (cmd.path.empty()) return Failure(Outcome::kStartFailed, "", 0);
  program->envp = cmd.env ? *cmd.env : env::ChildEnvironment();
  program->path = cmd.path;
  if (cmd.path.find('/') == std::string::npos) {
    std::string found = LookPath(cmd.path, PathOf(program->envp));
    // A hit through an empty or relative PATH entry is refused: a program
    // of the working directory must not stand in for a system one.
    if (found.empty() || found.front() != '/') {
      Result r = Failure(Outcome::kNotFound, cmd.path, 0);
      r.relative_hit = !found.empty();
      return r;
    }
    program->path = std::move(found);
  }

  // A NUL would silently cut an argument short; refuse instead.
  bool nul = strings::HasNul(program->path);
  for (const auto& a : cmd.args) nul = nul || strings::HasNul(a);
  for (const auto& e : program->envp) nul = nul || strings::HasNul(e);
  if (nul) return Failure(Outcome::kStartFailed, program->path, EINVAL);

  program->argv.clear();
  program->argv.reserve(cmd.args.size() + 1);
  program->argv.push_back(cmd.path);
  program->argv.insert(program->argv.end(), cmd.args.begin(), cmd.args.end());
  return std::nullopt;
}

int MakePipe(Pipe* pipe) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return errno;
  safefile::FdCloser ends[2] = {safefile::FdCloser(raw[0]), safefile::FdCloser(raw[1])};
  for (safefile::FdCloser& end : ends) {
    if (end.fd() >= 3) continue;
    int moved = fcntl(end.fd(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;  // both ends close on the way out
    end = safefile::FdCloser(moved);
  }
  pipe->read = std::move(ends[0]);
  pipe->write = std::move(ends[1]);
  return 0;
}

int Spawn(const Program& program, Capture capture, bool own_group, Child* child) {
  Pipe out, err;
  if (capture != Capture::kDiscard) {
    if (int e = MakePipe(&out)) return e;
  }
  if (capture == Capture::kSeparate) {
    if (int e = MakePipe(&err)) return e;
  }
  std::vector<char*> argv = CStrings(program.argv);
  std::vector<char*> envp = CStrings(program.envp);
  SpawnSetup setup;
  if (int e = setup.Make(capture, out.write.fd(), err.write.fd(), own_group)) return e;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return rc;
  child->pid = pid;
  child->own_group = own_group;
  child->out = std::move(out.read);
  child->err = std::move(err.read);
  return 0;  // the write ends close here: the child holds its own
}

Drained Drain(safefile::FdCloser out_fd, safefile::FdCloser err_fd, std::string* out, std::string* err,
              std::optional<Clock::time_point> deadline, int* failure) {
  char buf[65536];
  while (out_fd.fd() >= 0 || err_fd.fd() >= 0) {
    pollfd p[2];
    int n = 0;
    if (out_fd.fd() >= 0) p[n++] = {out_fd.fd(), POLLIN, 0};
    if (err_fd.fd() >= 0) p[n++] = {err_fd.fd(), POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Drained::kDeadline;
      wait_ms = int(std::min<long long>(left, 60'000));
    }
    int ready = Poll(p, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *failure = errno;
      return Drained::kFailed;
    }
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      bool is_out = p[i].fd == out_fd.fd();
      std::string* into = is_out ? out : err;
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        const size_t room = kMaxOutput - into->size();
        into->append(buf, std::min(room, static_cast<size_t>(got)));
        if (static_cast<size_t>(got) > room) return Drained::kTooLarge;
      } else if (got == 0) {
        (is_out ? out_fd : err_fd).reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        *failure = errno;
        return Drained::kFailed;
      }
    }
  }
  return Drained::kComplete;
}

Waited Wait(pid_t pid, std::optional<Clock::time_point> deadline, int* status, int* err,
            std::chrono::microseconds* processor) {
  for (useconds_t pause = 1000;;) {
    rusage used{};
    pid_t got = wait4(pid, status, deadline ? WNOHANG : 0, &used);
    if (got == pid) {
      if (processor != nullptr) {
        for (const timeval& t : {used.ru_utime, used.ru_stime}) {
          *processor += std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
        }
      }
      return Waited::kEnded;
    }
    if (got < 0 && errno != EINTR) {
      // The child was reaped elsewhere (or SIGCHLD is ignored): its outcome
      // is unknown, which is a failure, never a success.
      *err = errno;
      return Waited::kFailed;
    }
    if (!deadline) continue;  // interrupted
    if (Clock::now() >= *deadline) return Waited::kDeadline;
    usleep(pause);
    pause = std::min<useconds_t>(pause * 2, 50'000);
  }
}

void Kill(const Child& child) { kill(child.own_group ? -child.pid : child.pid, SIGKILL); }

void SetEnding(int status, Result* result) {
  if (WIFEXITED(status)) {
    result->outcome = Outcome::kExited;
    result->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->outcome = Outcome::kSignaled;
    result->signal = WTERMSIG(status);
    result->core_dumped = WCOREDUMP(status);
  }
}

ScopedFaults::ScopedFaults(const Faults& faults) : previous_(t_faults) { t_faults = faults; }
ScopedFaults::~ScopedFaults() { t_faults = previous_; }

}  // namespace exec
