#pragma once
// Running an outside program with an argument list, never through a command
// string. The child gets stdin from /dev/null, no descriptor of ours but its
// stdout and stderr, an empty signal mask and default signal dispositions.
// Run waits until the program has ended and both output streams are closed,
// or, when the command has a time limit, until that passes: then the program
// and what it started in its process group are killed; so is a program whose
// output cannot be read, or goes beyond kMaxOutput. Failure texts are those the system has always reported:
// "exit status 3", "signal: killed", "exec: \"x\": executable file not found
// in $PATH", "fork/exec /path: permission denied". Run takes the steps of
// child.h (resolve, spawn, drain, wait, kill).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace exec {

// What Run keeps of each captured stream. The programs run print a state, a
// version or a node list, some KiB; a program that prints more than this is
// astray, and its output would only take the service's memory.
inline constexpr size_t kMaxOutput = size_t(8) << 20;

enum class Capture {
  kSeparate,  // stdout into Result::out, stderr into Result::err
  kMerged,    // both into Result::out through one pipe, in the order written
  kDiscard,   // both to /dev/null
};

struct Cmd {
  // The program. A name without "/" is looked up in the PATH of env.
  std::string path;
  // The arguments after the program name; argv[0] is path as given.
  std::vector<std::string> args;
  // The child's environment as "K=V" entries; nullopt means
  // env::ChildEnvironment() (the process settings without DB_PASS).
  std::optional<std::vector<std::string>> env;
  Capture capture = Capture::kSeparate;
  // How long the program may run; zero = no limit. Beyond it the program's
  // process group is killed (SIGKILL) and Run reports "signal: killed".
  std::chrono::milliseconds time_limit{0};
};

enum class Outcome {
  kExited,          // ran and exited; exit_code holds the status (0 is success)
  kSignaled,        // ended by signal `signal`
  kNotFound,        // no executable of that name in PATH (or only through a
                    // relative PATH entry, see relative_hit); nothing was started
  kStartFailed,     // the program could not be started; start_errno says why
  kWaitFailed,      // started, but its end could not be collected (start_errno)
  kReadFailed,      // started, but its output could not be read (start_errno); killed
  kOutputTooLarge,  // started, but a captured stream went beyond kMaxOutput; killed
};

struct Result {
  Outcome outcome = Outcome::kStartFailed;
  std::string out;     // captured stdout (merged: stdout and stderr)
  std::string err;     // captured stderr (empty when merged or discarded)
  int exit_code = -1;  // exit status when kExited, else -1
  int signal = 0;      // the ending signal when kSignaled
  bool core_dumped = false;
  int start_errno = 0;  // kStartFailed, kWaitFailed, kReadFailed: the errno of the failure
  std::string program;  // the path that was (or would have been) started
  // kNotFound: the name was found only through an empty or relative PATH
  // entry, which is refused so that the working directory cannot supply it.
  bool relative_hit = false;
  // The program was killed because it ran beyond the command's time limit.
  bool timed_out = false;
  // Its processor time, user and system, with that of the programs it
  // waited for, as the system counted it at its end (zero when it was not
  // collected).
  std::chrono::microseconds processor{0};

  // True when the program ran and exited with status 0.
  bool ok() const { return outcome == Outcome::kExited && exit_code == 0; }
  // "" when ok(), else the failure text: "exit status 3",
  // "signal: terminated", "signal: segmentation fault (core dumped)",
  // "exec: \"x\": executable file not found in $PATH",
  // "fork/exec /x: no such file or directory", "wait: no child processes",
  // "read output: bad file descriptor", "read output: more than 8388608 bytes".
  std::string ErrorText() const;
};

Result Run(const Cmd& cmd);

// The processor time (Result::processor) of every program Run ran on the
// calling thread, in total: what a piece of work has cost in programs is the
// difference over it.
std::chrono::microseconds ThreadProgramsProcessor();

// Shorthand for Run(Cmd{path, args, std::nullopt, capture}).
Result Run(const std::string& path, const std::vector<std::string>& args, Capture capture = Capture::kSeparate);

// The signal's name as the system prints it ("killed", "terminated",
// "segmentation fault", ...; "signal 40" for one without a name).
std::string SignalName(int sig);

// The errno text as the system prints it, lower-case ("no such file or
// directory", "permission denied", ...).
std::string ErrnoText(int err);

}  // namespace exec
