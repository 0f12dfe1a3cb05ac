/*
 * Checks the steps behind exec::Run one at a time: finding the program, making pipes, spawning,
 * draining, waiting, killing and reading the wait status. A Child filled by Spawn carries the
 * state between them: its read ends are moved into Drain, its pid goes to Wait, and SetEnding
 * turns the collected status into a Result. Real programs and pipes are used, and ScopedFaults
 * makes single spawn settings fail. Leaks show as a changed count of the process's open
 * descriptors, so nothing else may open or close one while a test counts.
 */
#include "platform/exec/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testsupport/testsupport.h"

namespace {

using exec::Capture;
using exec::Child;
using exec::Clock;
using exec::Cmd;
using exec::Drained;
using exec::Outcome;
using exec::Program;
using exec::Waited;

// F_GETFD fails on a number that is not open and changes nothing on one that is. Ask soon after
// the close: a later open may be given the same number.
bool IsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

// The iterator's own descriptor on the directory is counted too, in each call alike, so only the
// difference between two counts means anything.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ExecResolve, FindsTheProgramWithoutStartingIt) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("zorprog"), "#!/bin/sh\n", 0755);
  const std::vector<std::string> env{"PATH=/nonexistent:" + dir.path(), "A=1"};
  struct Case {
    const char* name;
    Cmd cmd;
    std::string failure;  // "" = resolved
    std::string path;
  } const cases[] = {
      {"a bare name through PATH", {"zorprog", {"x", "-y"}, env}, "", dir.file("zorprog")},
      // A path is taken as it stands; starting it is what fails.
      {"a path, not looked at", {"/nonexistent/prog", {}, env}, "", "/nonexistent/prog"},
      {"no program", {"", {}, env}, "exec: no command", ""},
      {"not in PATH",
       {"zor-no-such-prog", {}, env},
       "exec: \"zor-no-such-prog\": executable file not found in $PATH",
       ""},
      {"a NUL in an argument",
       {"zorprog", {std::string("a\0b", 3)}, env},
       "fork/exec " + dir.file("zorprog") + ": invalid argument",
       ""},
      {"a NUL in the environment",
       {"/bin/true", {}, std::vector<std::string>{std::string("A=\0", 3)}},
       "fork/exec /bin/true: invalid argument",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program;
    std::optional<exec::Result> failed = exec::Resolve(c.cmd, &program);
    EXPECT_EQ(failed ? failed->ErrorText() : "", c.failure);
    if (failed) continue;
    EXPECT_EQ(program.path, c.path);
    std::vector<std::string> argv{c.cmd.path};
    argv.insert(argv.end(), c.cmd.args.begin(), c.cmd.args.end());
    EXPECT_EQ(program.argv, argv);  // argv[0] as the command gave it
    // Each case gives an env, so the optional holds a value here; a case that left it at nullopt
    // could not be compared this way.
    EXPECT_EQ(program.envp, *c.cmd.env);
  }
}

TEST(ExecPipe, EndsCloseOnExecAboveTheStandardDescriptorsAndCloseWithThePipe) {
  // With descriptor 0 free, a plain pipe would take it.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(close(0), 0);
  // Plain numbers outside the block, so that they can still be asked about once the pipe is
  // destroyed.
  int read_fd = -1, write_fd = -1;
  {
    exec::Pipe pipe;
    const int err = exec::MakePipe(&pipe);
    read_fd = pipe.read.fd();
    write_fd = pipe.write.fd();
    // Descriptor 0 is put back before err is asserted: a failing ASSERT returns from the test and
    // would leave the process without it.
    ASSERT_EQ(dup2(saved, 0), 0);
    ASSERT_EQ(err, 0);
    EXPECT_GE(read_fd, 3);
    EXPECT_GE(write_fd, 3);
    EXPECT_EQ(fcntl(read_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(write_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  close(saved);
  EXPECT_FALSE(IsOpen(read_fd));
  EXPECT_FALSE(IsOpen(write_fd));
}

// Drain alone, over pipes that no child writes.
TEST(ExecDrain, ReadsBothToTheirEndOrStopsAtTheDeadline) {
  exec::Pipe a, b;
  ASSERT_EQ(exec::MakePipe(&a), 0);
  ASSERT_EQ(exec::MakePipe(&b), 0);
  // Three bytes fit in the pipe's buffer, so the write returns although nobody is reading yet.
  ASSERT_EQ(write(a.write.fd(), "out", 3), 3);
  ASSERT_EQ(write(b.write.fd(), "err", 3), 3);
  // A read reports the end only when the last write end is closed; with these open the drain would
  // run to its 30 s deadline.
  a.write.reset();
  b.write.reset();
  std::string out, err;
  int failure = 0;
  EXPECT_EQ(
      exec::Drain(std::move(a.read), std::move(b.read), &out, &err, Clock::now() + std::chrono::seconds(30), &failure),
      Drained::kComplete);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");

  // One writer keeps its end open: the deadline ends the drain, which still
  // closes what it was given.
  exec::Pipe held;
  ASSERT_EQ(exec::MakePipe(&held), 0);
  ASSERT_EQ(write(held.write.fd(), "part", 4), 4);
  // Noted before the move, after which held.read no longer owns the descriptor.
  const int read_fd = held.read.fd();
  // Emptied so that "part" can only have come from the second drain. It also shows that bytes read
  // before the deadline are kept.
  out.clear();
  EXPECT_EQ(exec::Drain(std::move(held.read), safefile::FdCloser(), &out, &err,
                        Clock::now() + std::chrono::milliseconds(100), &failure),
            Drained::kDeadline);
  EXPECT_EQ(out, "part");
  EXPECT_FALSE(IsOpen(read_fd));
}

TEST(ExecDrain, AFailedPollIsTheDrainsFailureWithItsErrno) {
  exec::Pipe a, b;
  ASSERT_EQ(exec::MakePipe(&a), 0);
  ASSERT_EQ(exec::MakePipe(&b), 0);
  ASSERT_EQ(write(a.write.fd(), "out", 3), 3);
  const int read_fd = a.read.fd();
  // Two descriptors asked for with a limit of one: poll fails (EINVAL). The
  // writers stay open, so only the failure ends the drain before the deadline.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered, so the old value can be set again without privilege.
  // Descriptors already open stay usable.
  low.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string out, err;
  int failure = 0;
  const Drained drained =
      exec::Drain(std::move(a.read), std::move(b.read), &out, &err, Clock::now() + std::chrono::seconds(30), &failure);
  // The limit holds for the whole process, so it goes back before the checks; whatever opened a
  // descriptor under it would fail.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(drained, Drained::kFailed);
  EXPECT_EQ(failure, EINVAL);
  EXPECT_FALSE(IsOpen(read_fd));
}

TEST(ExecSpawn, StartsTheChildPreparedAndHoldsOnlyItsReadEnds) {
  const size_t before = OpenDescriptors();
  for (bool own_group : {false, true}) {
    SCOPED_TRACE(own_group ? "own group" : "our group");
    // The shell prints its pid and field 5 of its stat line, the process group, then the number of
    // descriptors that ls sees in itself. With pid 4321 in its own group the output is "4321
    // 4321", then "4". The "e" on stderr shows that the streams are kept apart.
    Program program{"/bin/sh",
                    {"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat); ls /proc/self/fd | wc -l; echo e >&2"},
                    {"PATH=/usr/bin:/bin"}};
    Child child;
    ASSERT_EQ(exec::Spawn(program, Capture::kSeparate, own_group, &child), 0);
    EXPECT_EQ(child.own_group, own_group);
    EXPECT_EQ(OpenDescriptors(), before + 2);  // the read ends; the write ends went with the child
    std::string out, err;
    int failure = 0;
    // No deadline: the drain ends when the shell and the programs it started have closed both
    // streams. The shell may still be about to exit then, which the Wait below covers.
    EXPECT_EQ(exec::Drain(std::move(child.out), std::move(child.err), &out, &err, std::nullopt, &failure),
              Drained::kComplete);
    int status = 0, wait_errno = 0;
    ASSERT_EQ(exec::Wait(child.pid, std::nullopt, &status, &wait_errno), Waited::kEnded);
    exec::Result r;
    exec::SetEnding(status, &r);
    EXPECT_TRUE(r.ok()) << r.ErrorText();
    // A group leader's group id is its own pid; otherwise the child stays in the group of the test
    // process.
    const std::string group = std::to_string(own_group ? child.pid : getpgrp());
    // ls's own listing descriptor is the fourth.
    EXPECT_EQ(out, std::to_string(child.pid) + " " + group + "\n4\n");
    EXPECT_EQ(err, "e\n");
  }
  Child child;
  // The failed exec comes back as Spawn's own return value, so the caller has no pid to wait for
  // and no pipe left to close.
  EXPECT_EQ(exec::Spawn(Program{"/nonexistent/prog", {"prog"}, {}}, Capture::kMerged, false, &child), ENOENT);
  EXPECT_EQ(child.pid, -1);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ExecSpawn, AFailedSettingStartsNothingAndIsTheSpawnsFailure) {
  const size_t before = OpenDescriptors();
  for (Capture capture : {Capture::kSeparate, Capture::kMerged, Capture::kDiscard}) {
    for (bool own_group : {false, true}) {
      SCOPED_TRACE(testing::Message() << "capture " << int(capture) << (own_group ? ", own group" : ""));
      // Each setting in turn fails, until there is none left to fail and the
      // program starts. Without its settings a child could keep our
      // descriptors or write to our own output.
      int setting = 1;
      // Setting number `setting` fails in each round. With six settings, rounds 1 to 6 return
      // ENOMEM and round 7 starts the program, leaving 7, the least that the check after the loop
      // accepts.
      for (;; ++setting) {
        ASSERT_LT(setting, 100);
        Child child;
        int e = 0;
        {
          // The faults cover Spawn alone; Drain and Wait below run without them.
          exec::ScopedFaults faults({.setting = setting, .setting_errno = ENOMEM});
          e = exec::Spawn(Program{"/bin/sh", {"sh", "-c", "echo ran"}, {}}, capture, own_group, &child);
        }
        if (e == 0) {
          std::string out, err;
          int status = 0, failure = 0;
          exec::Drain(std::move(child.out), std::move(child.err), &out, &err, std::nullopt, &failure);
          ASSERT_EQ(exec::Wait(child.pid, std::nullopt, &status, &failure), Waited::kEnded);
          EXPECT_EQ(out, capture == Capture::kDiscard ? "" : "ran\n");
          break;
        }
        EXPECT_EQ(e, ENOMEM) << "setting " << setting;
        EXPECT_EQ(child.pid, -1) << "setting " << setting;
        EXPECT_EQ(OpenDescriptors(), before) << "setting " << setting;
      }
      // Standard descriptors, the others closed, the signals: all set first.
      EXPECT_GT(setting, 6);
    }
  }
}

TEST(ExecWait, UntilTheDeadlineThenKillAndCollect) {
  Child child;
  ASSERT_EQ(exec::Spawn(Program{"/bin/sleep", {"sleep", "30"}, {}}, Capture::kDiscard, true, &child), 0);
  int status = 0, err = 0;
  EXPECT_EQ(exec::Wait(child.pid, Clock::now() + std::chrono::milliseconds(100), &status, &err), Waited::kDeadline);
  // Kill does not collect the child; it stays a zombie until the next Wait takes its status.
  exec::Kill(child);
  // If the signal missed it, sleep would end by itself with status 0 or outlast this deadline, and
  // neither gives "signal: killed".
  ASSERT_EQ(exec::Wait(child.pid, Clock::now() + std::chrono::seconds(30), &status, &err), Waited::kEnded);
  exec::Result r;
  exec::SetEnding(status, &r);
  EXPECT_EQ(r.ErrorText(), "signal: killed");
  // Collected once: another wait has nothing to collect.
  EXPECT_EQ(exec::Wait(child.pid, std::nullopt, &status, &err), Waited::kFailed);
  EXPECT_EQ(err, ECHILD);
}

// The statuses are built by hand, so no process is needed. W_EXITCODE puts the exit code in the
// second byte and the signal in the low bits: exit 3 is 0x300, and SIGSEGV (11) with the core flag
// 0x80 is 0x8b.
TEST(ExecSetEnding, FromTheWaitStatus) {
  struct Case {
    int status;
    Outcome outcome;
    int exit_code;
    std::string text;
  } const cases[] = {
      {W_EXITCODE(0, 0), Outcome::kExited, 0, ""},
      {W_EXITCODE(3, 0), Outcome::kExited, 3, "exit status 3"},
      {W_EXITCODE(0, SIGKILL), Outcome::kSignaled, -1, "signal: killed"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, Outcome::kSignaled, -1, "signal: segmentation fault (core dumped)"},
  };
  for (const Case& c : cases) {
    exec::Result r;
    // A new Result starts as kStartFailed with exit code -1, so the outcome has to be written
    // here, while a signal ending leaves the code at -1.
    exec::SetEnding(c.status, &r);
    EXPECT_EQ(r.outcome, c.outcome) << c.text;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.text;
    EXPECT_EQ(r.ErrorText(), c.text);
  }
}

}  // namespace
