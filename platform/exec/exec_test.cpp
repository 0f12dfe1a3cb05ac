/*
 * Runs real programs through exec::Run and checks the Result a caller sees: outcome, failure text,
 * captured output and processor time. The cases cover endings, time limits, output bounds, PATH
 * lookup and the state a child inherits. Several tests change state of the whole process or
 * thread, such as signal handling, the working directory, the settings or open descriptors, and
 * undo it at their end; a test added between such a change and its undoing would run under it.
 * Time checks compare with sleeps of 30 s, so a program that was not killed shows as a slow run.
 */
#include "platform/exec/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/env/env.h"
#include "platform/exec/child.h"
#include "testsupport/testsupport.h"

namespace {

using exec::Capture;
using exec::Cmd;
using exec::Outcome;

// getline drops the newline and gives no empty last entry: "a\nb\n" becomes {"a", "b"}, and an
// empty string gives no lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Exec, ExitStatusAndSignalEndings) {
  struct Case {
    std::string script;
    Outcome outcome;
    int code;
    std::string text;
  } cases[] = {
      {"exit 0", Outcome::kExited, 0, ""},
      {"exit 3", Outcome::kExited, 3, "exit status 3"},
      {"exit 255", Outcome::kExited, 255, "exit status 255"},
      {"kill -KILL $$", Outcome::kSignaled, -1, "signal: killed"},
      {"kill -TERM $$", Outcome::kSignaled, -1, "signal: terminated"},
      {"kill -HUP $$", Outcome::kSignaled, -1, "signal: hangup"},
  };
  // The shell signals itself through $$, so the signal ends the very process that Run collects,
  // not a child of it.
  for (const auto& c : cases) {
    auto r = exec::Run("/bin/sh", {"-c", c.script});
    EXPECT_EQ(r.outcome, c.outcome) << c.script;
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_EQ(r.ErrorText(), c.text) << c.script;
    // An empty text and ok() must agree: ErrorText is empty just for kExited with code 0.
    EXPECT_EQ(r.ok(), c.text.empty()) << c.script;
  }
}

// The limit is met at two places in Run. Output still open at the deadline ends Drain, as in the
// second and third cases; in the fourth both pipes close early, Drain completes and Wait meets the
// deadline. In the third the shell itself has exited with 0, yet Run reports the kill.
TEST(Exec, ATimeLimitKillsTheProgramAndWhatItStarted) {
  struct Case {
    const char* name;
    std::string script;
    bool killed;
  } const cases[] = {
      {"ends in time", "echo done", false},
      {"runs on", "echo started; exec sleep 30", true},
      // A child left behind holds the output open after the program ends.
      {"leaves a child holding the output", "sleep 30 & echo started", true},
      {"closes its output and runs on", "exec >/dev/null 2>&1; sleep 30", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd{"/bin/sh", {"-c", c.script}, std::nullopt, Capture::kSeparate};
    // Long enough for a loaded machine to start the shell and print; the
    // killed cases sleep ten times as long.
    cmd.time_limit = std::chrono::seconds(3);
    auto t0 = std::chrono::steady_clock::now();
    auto r = exec::Run(cmd);
    auto took = std::chrono::steady_clock::now() - t0;
    // Well above the 3 s limit and below the 30 s sleep, so passing means that Run did not wait
    // for the sleep to end.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(r.timed_out, c.killed);
    EXPECT_EQ(r.ok(), !c.killed);
    EXPECT_EQ(r.ErrorText(), c.killed ? "signal: killed" : "");
    // The first letter of the name picks out "closes its output and runs on", which prints
    // nothing. Renaming a case, or adding one that begins with c, changes what is checked here.
    if (c.killed && c.name[0] != 'c') {
      EXPECT_EQ(r.out, "started\n");
    }
  }
}

TEST(Exec, AProgramsProcessorCountsWhatItWaitedForAndAddsToItsThread) {
  using std::chrono::microseconds;
  // The loop runs in a subshell, which the shell waits for.
  const std::string busy = "( i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done )";
  // The total is kept per thread and never reset, so earlier tests on this thread have added to
  // it; only the difference counts.
  const microseconds before = exec::ThreadProgramsProcessor();
  auto r = exec::Run("/bin/sh", {"-c", busy});
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  // A hundred thousand rounds of the shell take tens of milliseconds.
  EXPECT_GT(r.processor, microseconds(10'000));
  // Exact equality holds because Run adds the very value it returns in Result::processor, once for
  // each run.
  EXPECT_EQ(exec::ThreadProgramsProcessor() - before, r.processor);
  // Killed for its time: what it ran until then.
  Cmd cmd{"/bin/sh", {"-c", "while :; do :; done"}, std::nullopt, Capture::kDiscard};
  // The loop never ends by itself, so the limit must stop it. The time is taken by the Wait after
  // the kill, so killed runs are counted too.
  cmd.time_limit = std::chrono::milliseconds(300);
  auto killed = exec::Run(cmd);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_GT(killed.processor, microseconds(0));
  EXPECT_EQ(exec::ThreadProgramsProcessor() - before, r.processor + killed.processor);
  // Another thread's total is its own.
  microseconds other_total{-1}, other_run{0};
  // A new thread's total starts at zero, so after one run it equals that run's time. The starting
  // values -1 and 0 differ, so the comparison cannot pass on them.
  std::thread other([&] {
    other_run = exec::Run("/bin/sh", {"-c", busy}).processor;
    other_total = exec::ThreadProgramsProcessor();
  });
  // The join comes before the two results are read; until then the other thread may still be
  // writing them.
  other.join();
  EXPECT_EQ(other_total, other_run);
  // Same sum as before the thread ran: its program added nothing to this thread's total.
  EXPECT_EQ(exec::ThreadProgramsProcessor() - before, r.processor + killed.processor);
}

TEST(Exec, WaitFailureIsAFailure) {
  // With SIGCHLD ignored the kernel reaps the child itself.
  struct sigaction ign {
  }, old{};
  // Ignoring SIGCHLD leaves no status to collect, so the wait fails with ECHILD. The output is
  // still drained to its end first, which is why it is complete in a failed Result.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
  auto r = exec::Run("/bin/sh", {"-c", "echo out"});
  // The disposition belongs to the whole process, so it is put back before the checks; left
  // ignored, later runs could not collect their children either.
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.ErrorText(), "wait: no child processes");
}

TEST(Exec, SignalTextsAsPrinted) {
  struct Case {
    int sig;
    bool core;
    std::string text;
  } cases[] = {
      {SIGSEGV, true, "signal: segmentation fault (core dumped)"},
      {SIGABRT, false, "signal: aborted"},
      {SIGINT, false, "signal: interrupt"},
      {SIGPIPE, false, "signal: broken pipe"},
      {SIGUSR1, false, "signal: user defined signal 1"},
      {SIGSYS, false, "signal: bad system call"},
      {40, false, "signal: signal 40"},
  };
  // The Results are filled by hand and no program runs. Signal 40 lies beyond the name table,
  // which ends at 31, so SignalName returns "signal 40" and the prefix makes it "signal: signal
  // 40".
  for (const auto& c : cases) {
    exec::Result r;
    r.outcome = Outcome::kSignaled;
    r.signal = c.sig;
    r.core_dumped = c.core;
    EXPECT_EQ(r.ErrorText(), c.text);
  }
}

TEST(Exec, StartFailureTexts) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("plain"), "#!/bin/sh\necho hi\n", 0644);
  // The file may be executed, but it begins with neither "#!" nor the ELF mark, so the kernel
  // refuses it with ENOEXEC rather than EACCES.
  testsupport::WriteFile(dir.file("garbage"), "\x7f\x01\x02 not a program\n", 0755);
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/nonexistent/zor-prog", "fork/exec /nonexistent/zor-prog: no such file or directory"},
      {dir.file("plain"), "fork/exec " + dir.file("plain") + ": permission denied"},
      {dir.file("garbage"), "fork/exec " + dir.file("garbage") + ": exec format error"},
      {dir.path(), "fork/exec " + dir.path() + ": permission denied"},
      {"", "exec: no command"},
  };
  // Paths with a slash skip the PATH lookup, so these errors come from the attempt to start them.
  // The empty path fails earlier, in Resolve, and has a text of its own because there is no
  // program to name.
  for (const auto& c : cases) {
    auto r = exec::Run(c.path, {});
    EXPECT_EQ(r.outcome, Outcome::kStartFailed) << c.path;
    EXPECT_EQ(r.ErrorText(), c.text);
    EXPECT_FALSE(r.ok());
  }
  // A NUL would cut the argument short; it is refused before anything runs.
  auto r = exec::Run("/bin/echo", {std::string("a\0b", 3)});
  // The length passed with the literal keeps the bytes after the NUL; built from the literal
  // alone, the string would be just "a" and would run.
  EXPECT_EQ(r.ErrorText(), "fork/exec /bin/echo: invalid argument");
}

TEST(Exec, LookupThroughPathOfTheEnvironment) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("zorprog"), "#!/bin/sh\necho found \"$@\"\n", 0755);
  testsupport::WriteFile(dir.file("noexec"), "#!/bin/sh\necho no\n", 0644);
  std::vector<std::string> env{"PATH=/nonexistent:" + dir.path()};

  // /nonexistent comes first in PATH, so the lookup must go on past an entry that yields nothing.
  auto r = exec::Run(Cmd{"zorprog", {"a b", "-c"}, env});
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  EXPECT_EQ(r.out, "found a b -c\n");
  EXPECT_EQ(r.program, dir.file("zorprog"));
  // argv[0] is the name as given, not the path found.
  auto sh = exec::Run(Cmd{"sh", {"-c", "echo $0"}, std::vector<std::string>{"PATH=/bin"}});
  EXPECT_EQ(sh.out, "sh\n");

  // An empty or relative PATH entry means the working directory: refused.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory now holds zorprog, so an empty or "." entry really would find it.
  // Without this the last two cases would end as plain misses.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string text;
  } cases[] = {
      {"noexec", env, "exec: \"noexec\": executable file not found in $PATH"},
      {"zor-no-such-prog", env, "exec: \"zor-no-such-prog\": executable file not found in $PATH"},
      {"zorprog", {"A=1"}, "exec: \"zorprog\": executable file not found in $PATH"},
      {"sh", {}, "exec: \"sh\": executable file not found in $PATH"},
      {"zorprog", {"PATH=:/bin"}, "exec: \"zorprog\": cannot run executable found relative to current directory"},
      {"zorprog", {"PATH=.:/bin"}, "exec: \"zorprog\": cannot run executable found relative to current directory"},
  };
  for (const auto& c : cases) {
    // The vector fills the optional even when it is empty: {} means an environment with no
    // variables, hence no PATH, and not the default that nullopt stands for.
    auto res = exec::Run(Cmd{c.name, {}, c.env});
    EXPECT_EQ(res.outcome, Outcome::kNotFound) << c.name;
    EXPECT_EQ(res.ErrorText(), c.text);
  }
  // Back to the old directory before dir is destroyed at the end of the test; later tests would
  // otherwise start in a directory of this one.
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(Exec, DefaultEnvironmentIsTheSettingsMapWithoutPassword) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("zorprog2"), "#!/bin/sh\necho ok\n", 0755);
  std::string old_path = env::Get("PATH");
  // The system directories stay in PATH after the test's own, since "env" is looked up by name
  // further down.
  env::Set("PATH", dir.path() + ":/usr/bin:/bin");
  env::Set("DB_PASS", "s3cret");
  env::Set("ZOR_EXEC_TEST", "v 1");

  auto found = exec::Run("zorprog2", {});  // looked up in the map's PATH
  EXPECT_EQ(found.out, "ok\n") << found.ErrorText();

  auto r = exec::Run("env", {});
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  auto lines = Lines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ZOR_EXEC_TEST=v 1"), lines.end());
  // Name and value are searched for separately, so the value passed on under another name would be
  // noticed too.
  EXPECT_EQ(r.out.find("DB_PASS"), std::string::npos);
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);

  // A given environment replaces the default entirely, and nothing is added to it: the output is
  // exactly these two entries. "B=" shows that an empty value is passed on as it is.
  auto only = exec::Run(Cmd{"/usr/bin/env", {}, std::vector<std::string>{"A=1", "B="}});
  EXPECT_EQ(only.out, "A=1\nB=\n");

  // The settings outlive the test and feed the default environment of later runs, so they are
  // undone here.
  env::Unset("DB_PASS");
  env::Unset("ZOR_EXEC_TEST");
  env::Set("PATH", old_path);
}

TEST(Exec, SeparateMergedAndDiscardedOutput) {
  const std::string script = "echo a; echo b >&2; echo c; exit 4";
  // Two pipes keep no order between the streams: "b" was written between "a" and "c", but only the
  // merged run below can show that. Exit status 4 also shows that a failed program's output is
  // kept.
  auto sep = exec::Run("/bin/sh", {"-c", script}, Capture::kSeparate);
  EXPECT_EQ(sep.out, "a\nc\n");
  EXPECT_EQ(sep.err, "b\n");
  EXPECT_EQ(sep.ErrorText(), "exit status 4");

  auto merged = exec::Run("/bin/sh", {"-c", script}, Capture::kMerged);
  EXPECT_EQ(merged.out, "a\nb\nc\n");
  EXPECT_EQ(merged.err, "");

  auto none = exec::Run("/bin/sh", {"-c", script}, Capture::kDiscard);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  // Discarding affects the output alone; the exit status is collected as usual.
  EXPECT_EQ(none.exit_code, 4);
}

TEST(Exec, LargeOutputOnBothStreams) {
  // stdout is written first and stays open until the end: reading it alone
  // to its end would leave the child blocked on a full stderr pipe.
  auto r = exec::Run("/bin/sh", {"-c",
                                 "head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; "
                                 "head -c 3000000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  // Both totals stay below kMaxOutput, 8388608 bytes, so the bound plays no part. The 6000000 on
  // stderr are its two parts of 3000000, written before and after stdout's.
  EXPECT_EQ(r.out.size(), 5000000u);
  EXPECT_EQ(r.err.size(), 6000000u);
}

TEST(Exec, OutputBeyondTheBoundKillsTheProgramAndFailsTheRun) {
  const std::string max = std::to_string(exec::kMaxOutput), over = std::to_string(exec::kMaxOutput + 1);
  // Half the bound plus one is 4194305 bytes. Each stream alone stays below the bound, but
  // together they reach 8388610, two beyond it, so the merged case fails only if both count
  // towards one stream.
  const std::string half_over = std::to_string(exec::kMaxOutput / 2 + 1);
  const std::string too_large = "read output: more than " + max + " bytes";
  struct Case {
    const char* name;
    std::string script;
    Capture capture;
    std::string text;
  } const cases[] = {
      {"stdout at the bound", "head -c " + max + " /dev/zero; head -c " + max + " /dev/zero >&2", Capture::kSeparate,
       ""},
      {"stdout beyond it", "head -c " + over + " /dev/zero; exec sleep 30", Capture::kSeparate, too_large},
      {"stderr beyond it", "head -c " + over + " /dev/zero >&2; exec sleep 30", Capture::kSeparate, too_large},
      {"both into one beyond it", "head -c " + half_over + " /dev/zero; head -c " + half_over + " /dev/zero >&2",
       Capture::kMerged, too_large},
      {"discarded, beyond it", "head -c " + over + " /dev/zero; head -c " + over + " /dev/zero >&2", Capture::kDiscard,
       ""},
  };
  // `exec sleep 30` turns the shell into the sleep, so the process Run has to kill is the one that
  // would linger. No time limit is set, so the program has no process group of its own here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    auto r = exec::Run("/bin/sh", {"-c", c.script}, c.capture);
    // Killed at once, not after its sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(r.ErrorText(), c.text);
    EXPECT_EQ(r.ok(), c.text.empty());
    // What is kept stays within the bound even when the run fails for exceeding it.
    EXPECT_LE(r.out.size(), exec::kMaxOutput);
    EXPECT_LE(r.err.size(), exec::kMaxOutput);
  }
}

TEST(Exec, FailuresOfTheRunnersOwnCallsFailTheRun) {
  struct Case {
    const char* name;
    exec::Faults faults;
    std::string text;
  } const cases[] = {
      // The output is cut short, and the program ends well.
      {"a failed poll", {.poll_errno = ENOMEM}, "read output: cannot allocate memory"},
      {"a failed spawn setting", {.setting = 4, .setting_errno = EBADF}, "fork/exec /bin/sh: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block, so that the faults are lifted before the checks while the Result
    // remains.
    exec::Result r;
    auto t0 = std::chrono::steady_clock::now();
    {
      exec::ScopedFaults faults(c.faults);
      // After a failed poll Run does not wait for the program's own end; it kills it and reports
      // kReadFailed, although the script would exit with 0. The failed setting returns from Run
      // before there is a child.
      r = exec::Run("/bin/sh", {"-c", "echo out; sleep 1; exit 0"});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.ErrorText(), c.text);
  }
}

TEST(Exec, ChildGetsOnlyStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec, on purpose
  ASSERT_GE(leaked, 0);
  // A second copy far above the first, so that closing only the lowest few descriptors would not
  // be enough. dup2 leaves close-on-exec off on the copy, so it too would pass through an exec.
  int high = dup2(leaked, 77);
  ASSERT_EQ(high, 77);

  // ls opens the listed directory itself, as descriptor 3.
  auto r = exec::Run("/bin/ls", {"/proc/self/fd"});
  ASSERT_TRUE(r.ok()) << r.ErrorText() << r.err;
  // ls sorts the names, so the order is fixed. Either of the two open descriptors would add an
  // entry.
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"0", "1", "2", "3"}));

  // /proc/self is resolved by readlink, so this is the child's descriptor 0 and not the test's.
  auto in = exec::Run("/bin/readlink", {"/proc/self/fd/0"});
  EXPECT_EQ(in.out, "/dev/null\n");
  close(leaked);
  close(high);
}

TEST(Exec, CleanSignalMaskAndDispositions) {
  // A blocked mask and ignored signals both pass through fork and exec, so without a reset the
  // child would start with what is set here.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, old_int{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);

  auto status = exec::Run("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  // Signal n is bit n-1 of these masks. Had the child inherited them, SigBlk would show 4200 at
  // its end, for SIGTERM (15) and SIGUSR1 (10), and SigIgn would show 2 for SIGINT (2).
  EXPECT_EQ(status.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // With SIGTERM still blocked the signal would stay pending, and the shell would sleep 5 s and
  // exit with 0.
  auto term = exec::Run("/bin/sh", {"-c", "kill -TERM $$; sleep 5"});
  EXPECT_EQ(term.ErrorText(), "signal: terminated");

  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
