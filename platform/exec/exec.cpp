#include "platform/exec/exec.h"

#include <signal.h>

#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/exec/child.h"

namespace exec {
namespace {

thread_local std::chrono::microseconds t_programs_processor{0};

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
    case Outcome::kReadFailed:
      return "read output: " + ErrnoText(start_errno);
    case Outcome::kOutputTooLarge:
      return "read output: more than " + std::to_string(kMaxOutput) + " bytes";
  }
  return "unknown exit status";
}

Result Run(const std::string& path, const std::vector<std::string>& args, Capture capture) {
  return Run(Cmd{path, args, std::nullopt, capture});
}

std::chrono::microseconds ThreadProgramsProcessor() { return t_programs_processor; }

Result Run(const Cmd& cmd) {
  Program program;
  if (std::optional<Result> failed = Resolve(cmd, &program)) return *failed;
  // A program with a time limit leads a process group of its own, so that
  // what it started is killed with it and lets go of the output pipes.
  const bool limited = cmd.time_limit.count() > 0;
  std::optional<Clock::time_point> deadline;
  if (limited) deadline = Clock::now() + cmd.time_limit;

  Result r;  // kStartFailed until the program has ended
  r.program = program.path;
  Child child;
  if (int err = Spawn(program, cmd.capture, limited, &child)) {
    r.start_errno = err;
    return r;
  }
  // The output may close in time while the program runs on.
  int drain_errno = 0;
  const Drained drained = Drain(std::move(child.out), std::move(child.err), &r.out, &r.err, deadline, &drain_errno);
  int status = 0;
  Waited waited = drained == Drained::kComplete ? Wait(child.pid, deadline, &status, &r.start_errno, &r.processor)
                                                : Waited::kDeadline;
  // Past its time, or with output left unread that it may block on: it is
  // stopped and collected.
  const bool stopped = waited == Waited::kDeadline;
  if (stopped) {
    Kill(child);
    waited = Wait(child.pid, std::nullopt, &status, &r.start_errno, &r.processor);
  }
  t_programs_processor += r.processor;
  // Output cut short is never a success, whatever the program came to.
  if (drained == Drained::kFailed) {
    r.outcome = Outcome::kReadFailed;
    r.start_errno = drain_errno;
    return r;
  }
  if (drained == Drained::kTooLarge) {
    r.outcome = Outcome::kOutputTooLarge;
    r.start_errno = 0;
    return r;
  }
  if (waited == Waited::kFailed) {
    r.outcome = Outcome::kWaitFailed;
    return r;
  }
  if (stopped) {
    // Killed for its time, whatever it had come to: never a success.
    r.timed_out = true;
    r.outcome = Outcome::kSignaled;
    r.signal = SIGKILL;
  } else {
    SetEnding(status, &r);
  }
  return r;
}

}  // namespace exec
