#pragma once
// The steps of running a program, as Run takes them: Resolve the command into
// the program to start, Spawn it as a child prepared as exec.h says, Drain its
// output, Wait for its end until a deadline, and Kill it when that passed.
// Each step is usable, and tested, on its own.
//
//   exec::Program program;
//   if (std::optional<exec::Result> failed = exec::Resolve(cmd, &program)) return *failed;
//   exec::Child child;
//   if (int err = exec::Spawn(program, exec::Capture::kSeparate, false, &child)) ...;  // errno
//   int drain_errno = 0;
//   exec::Drain(std::move(child.out), std::move(child.err), &out, &err, std::nullopt, &drain_errno);
//   int status = 0, wait_errno = 0;
//   exec::Wait(child.pid, std::nullopt, &status, &wait_errno);
//
// The calls are safe from any thread; a Child belongs to the thread using it.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/exec/exec.h"
#include "platform/safefile/safefile.h"

namespace exec {

using Clock = std::chrono::steady_clock;

// A program ready to start: its path, found in PATH for a bare name, and its
// argument and environment lists, none holding NUL.
struct Program {
  std::string path;
  std::vector<std::string> argv;  // argv[0] is the name as the command gave it
  std::vector<std::string> envp;  // "K=V"
};

// Fills *program from cmd (its environment, or the process settings without
// DB_PASS). nullopt when it can start, else the failure as Run reports it:
// kNotFound, or kStartFailed for an empty path or a NUL (EINVAL).
std::optional<Result> Resolve(const Cmd& cmd, Program* program);

// A pipe whose two ends are close-on-exec and above the standard descriptors,
// so that a child's dup2 onto 0..2 never meets an end already there.
struct Pipe {
  safefile::FdCloser read, write;
};
// 0, or the errno why no pipe was made (then *pipe holds none).
int MakePipe(Pipe* pipe);

// A started program: its process id, and the read ends of the pipes of its
// output as the capture asked for (kMerged: both in out; kDiscard: none).
struct Child {
  pid_t pid = -1;
  bool own_group = false;  // it leads a process group of its own
  safefile::FdCloser out, err;
};

// Starts program with stdin from /dev/null, its output as capture says, no
// descriptor of ours but those, an empty signal mask, every signal at its
// default disposition, and with own_group a process group of its own (so
// that what it starts can be killed with it). 0, or the errno of the failure,
// of a pipe, of a setting of the child or of the start (nothing runs then).
int Spawn(const Program& program, Capture capture, bool own_group, Child* child);

enum class Drained {
  kComplete,  // both descriptors closed by the writers, everything read
  kDeadline,  // the deadline passed first
  kFailed,    // a poll or read failed: *failure holds its errno
  kTooLarge,  // out or err would have grown beyond kMaxOutput: it holds that much
};
// Reads both descriptors (either may hold none) until both are closed, so a
// full pipe never blocks the writer, then closes them. Anything but kComplete
// leaves the writer with output unread: a child should be killed then.
Drained Drain(safefile::FdCloser out_fd, safefile::FdCloser err_fd, std::string* out, std::string* err,
              std::optional<Clock::time_point> deadline, int* failure);

enum class Waited {
  kEnded,     // *status holds the wait status
  kDeadline,  // still running when the deadline passed
  kFailed,    // its end cannot be collected (reaped elsewhere): *err holds errno
};
// Waits for child pid to end, without a deadline until it does. With
// processor, an ended child's processor time (Result::processor) is added
// to it.
Waited Wait(pid_t pid, std::optional<Clock::time_point> deadline, int* status, int* err,
            std::chrono::microseconds* processor = nullptr);

// Kills the child with SIGKILL, and its process group with it when it leads
// one. Wait then collects it.
void Kill(const Child& child);

// Result's outcome, exit code and signal from a wait status.
void SetEnding(int status, Result* result);

// Failures of the C library that no input can bring about, put in the way of
// the calling thread's steps by a test: each Spawn's setting-th posix_spawn
// setting (1 is the first) fails with setting_errno, every poll of Drain with
// poll_errno. Zero is none.
struct Faults {
  int setting = 0;
  int setting_errno = 0;
  int poll_errno = 0;
};
// Puts faults in place on the calling thread for the scope's life.
class ScopedFaults {
 public:
  explicit ScopedFaults(const Faults& faults);
  ~ScopedFaults();
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;

 private:
  Faults previous_;
};

}  // namespace exec
