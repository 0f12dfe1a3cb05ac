// Runs the zorconfiguration program against a temporary product root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/gofmt/gofmt.h"
#include "testsupport/testsupport.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Runs the real program as a child process on a throwaway product root and judges it from outside:
// by its exit status, by standard error caught in out.log, by its log file and by the answers on
// its port. A typical run prepares files under the root, calls Start, waits for the port, sends a
// request, ends the program with a signal, calls Wait and then reads both outputs. Tests with a
// table run its cases in order on one root, so a case may see files that earlier ones changed.
// Outputs are removed between cases, so that an old line cannot satisfy a new check.
class ZorConfigurationTest : public config::testing::ProgramTest {
 protected:
  // Waits for a program that is to end by itself; one still running after
  // limit is killed (-1).
  static int WaitAtMost(pid_t pid, std::chrono::seconds limit) {
    // The steady clock does not jump when the system time is set, so the limit holds on a machine
    // whose clock is being corrected.
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    // With WNOHANG waitpid returns 0 while the child still runs; the loop then looks at the limit
    // and sleeps 50 ms before it asks again.
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be blocked, so this wait without WNOHANG comes back soon. It reaps the
        // child, which would otherwise stay a zombie and might still write to the test's folder.
        waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // An end by a signal gives -1 as well, so a test that expects status 1 fails for a crash just
    // as for a program that had to be killed.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

TEST_F(ZorConfigurationTest, ServesUntilATerminationSignal) {
  // Both rounds log to this same file. A program that truncated its log at start would lose this
  // line, and the StartsWith below would fail.
  testsupport::WriteFile(DefaultLog(), "earlier entry\n", 0640);
  for (int sig : {SIGTERM, SIGINT}) {
    int port = testsupport::FreePort();
    // The two flags cover two of the forms ParseFlags takes: one dash with the value as the next
    // argument, and two dashes with the value after "=".
    pid_t pid = Start({"-port", std::to_string(port), "--readheadertimeout=3"});
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)))
        << testsupport::ReadFile(dir_.file("out.log"));
    auto a = rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/ips"));
    EXPECT_EQ(a.status, 401) << a.raw;
    EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("GET", "/")).body, "<html>index</html>");
    // The signal may come before the wait has begun: it is not lost.
    kill(pid, sig);
    // Status 0 is that of main's last Exit, reached once sigwait has taken the signal. With the
    // default action the signal would end the process without that status.
    EXPECT_EQ(Wait(pid), 0) << sig;
  }
  std::string log = testsupport::ReadFile(DefaultLog());
  EXPECT_THAT(log, StartsWith("earlier entry\n"));  // appended
  // No -loglvl is given, so the default "Debug" lets this entry through. The square brackets come
  // with the logger's plain calls such as Debug; text from Infof or Errorf stands without them, as
  // "Shutting down on SIGTERM" does.
  EXPECT_THAT(log, HasSubstr("msg=\"[Waiting for Shutdown signal]\""));
  EXPECT_THAT(log, HasSubstr("msg=\"http status=401(Unauthorized)\\n\""));
}

TEST_F(ZorConfigurationTest, NewLogFileIsCreatedWithMode0666LessUmask) {
  int port = testsupport::FreePort();
  std::string path = dir_.file("fresh.log");
  pid_t pid = Start({"-port", std::to_string(port), "-logpath", path, "-loglvl", "info"});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  // The mask can be read only by setting one, so it is set to 0 and put back at once. The program
  // is taken to run under the mask of this process: with 022 the file is expected to have 0666 &
  // ~022 = 0644.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // At level info the debug entries stay out.
  EXPECT_THAT(testsupport::ReadFile(path), ::testing::Not(HasSubstr("Waiting for Shutdown signal")));
}

TEST_F(ZorConfigurationTest, EmptyLevelWithoutAStoreStillServes) {
  // The level would come from the coordination store. None is configured:
  // the start says so once, and the entries go to the log file at the debug
  // level.
  int port = testsupport::FreePort();
  // The "=" with nothing after it gives ParseFlags an empty value that is present, so it does not
  // take a following argument as the level. InitLog treats the empty name as a wish to read the
  // level from the store.
  pid_t pid = Start({"-port", std::to_string(port), "-loglvl="});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));
  EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/ips")).status, 401);
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  const std::string log = testsupport::ReadFile(DefaultLog());
  EXPECT_THAT(log, HasSubstr("msg=\"http status=401(Unauthorized)\\n\""));
  // With no servers in the start environment the lookup fails, and InitLog sets the logger up a
  // second time at "debug". The warning is written after that, which is why it is found in the log
  // file.
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"The log level could not be read from the coordination store: "
                             "ErrConfigReadFailed: Invalid ZK details; the level is debug and does not follow the "
                             "store\""));
  // InitLog sends the same text through StderrLine, so someone who starts the service by hand sees
  // it without opening the log.
  EXPECT_THAT(testsupport::ReadFile(dir_.file("out.log")),
              HasSubstr("The log level could not be read from the coordination store: "));
}

// Whether line begins with the local date and time as standard-error lines do.
bool Stamped(const std::string& line) {
  // Only the shape is checked, not whether the numbers make a real date. The dot after the last
  // blank asks for at least one character of text, so a stamp alone does not match. The static
  // expression is compiled once.
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .)");
  return std::regex_search(line, stamp);
}

using config::testing::LinesWith;

// The order of the cases matters, as each prepare leaves its change behind. The port cases need
// the installed pair intact, so they come before the key is swapped, removed and replaced by a
// folder; then the key is put right and the certificate spoilt, removed and restored; the root CAs
// go last. A new case has to fit the state that the one before leaves.
TEST_F(ZorConfigurationTest, StartFailures) {
  const std::string log = dir_.file("svc.log");
  const std::string kListener = "Error while starting secure Confguration Service listener";
  const std::string kListenerEntry = "level=fatal msg=\"" + kListener + "\"";
  // Holds a port, as another program would.
  const int busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Owns the descriptor and closes it when the test ends, also when a failed ASSERT leaves the
  // test early, since busy exists before the bind and listen are checked.
  struct Busy {
    int fd;
    int port() const {
      sockaddr_in a{};
      socklen_t n = sizeof a;
      // The socket is bound to port 0, so the number is known only to the system until it is asked
      // for. It comes in network byte order, hence ntohs.
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
      return ntohs(a.sin_port);
    }
    ~Busy() { ::close(fd); }
  } busy{busy_fd};
  {
    sockaddr_in a{};
    // The address is otherwise zero: port 0 lets the system choose a free port, and the zero
    // address takes it on all interfaces. The program's own bind to that port then has to fail.
    a.sin_family = AF_INET;
    ASSERT_EQ(0, ::bind(busy_fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(busy_fd, 1));
  }
  const std::string rootcas = certs_ + "/rootCAs";
  // Status 2 is main's answer when ParseFlags refuses the arguments, status 1 the end of a start
  // that fails later. For "2s" ParseInt takes the 2, gives the letter s the value 99, finds it not
  // below base 10 and returns "parse error", which ParseFlags puts into its message.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    int status;
    std::string output;  // on standard error ("" = not checked)
    std::string logged;  // in the log file ("" = not checked)
  } cases[] = {
      // clang-format off
      {"unknown flag", {"-nope"}, [] {}, 2, "flag provided but not defined: -nope", ""},
      {"bad integer", {"-readheadertimeout", "2s"}, [] {},
       2, "invalid value \"2s\" for flag -readheadertimeout: parse error", ""},
      {"value missing", {"--port"}, [] {}, 2, "flag needs an argument: -port", ""},
      {"help", {"-help"}, [] {}, 2, "(default \"" + root_ + "/var/opt/kestro/log/zor/zorconfiguration.log\")", ""},
      {"log file that cannot be opened", {"-logpath", dir_.file("no/such/dir/x.log")}, [] {},
       1, "Error while initializing zlog open ", ""},
      // A listener that does not start: one stamped line on standard error,
      // one entry with the reason in its field "error".
      {"port that is no port", {"-port", "notaport", "-logpath", log}, [] {},
       1, kListener + ": listen tcp :notaport: ", kListenerEntry + " error=\"listen tcp :notaport: "},
      {"port out of range", {"-port", "99999", "-logpath", log}, [] {},
       1, kListener + ": listen tcp :99999: ", kListenerEntry + " error=\"listen tcp :99999: "},
      {"port in use", {"-port", std::to_string(busy.port()), "-logpath", log}, [] {},
       1, kListener + ": listen tcp :" + std::to_string(busy.port()) + ": ",
       kListenerEntry + " error=\"listen tcp :" + std::to_string(busy.port()) + ": "},
      // A certificate and a key of two pairs, as a crash between their
      // installation leaves them: the start names the file at fault.
      {"certificate and key of two pairs", {"-port", "0", "-logpath", log},
       [this] { fs::copy_file(pki_.client_key, certs_ + "/serverkey.pem", fs::copy_options::overwrite_existing); },
       1, kListener + ": server certificate " + certs_ + "/servercert.pem does not belong to the private key " +
              certs_ + "/serverkey.pem",
       kListenerEntry + " error=\"server certificate " + certs_ +
           "/servercert.pem does not belong to the private key "},
      // What ends the start is said on standard error too, naming the file.
      {"server key missing", {"-port", "0", "-logpath", log}, [this] { fs::remove(certs_ + "/serverkey.pem"); },
       1, "Error while starting configuration service: ErrConfigWriteFailed: Failed to read private key, open " +
              certs_ + "/serverkey.pem: no such file or directory",
       "msg=\"Failed to read certificates "},
      {"server key unreadable", {"-port", "0", "-logpath", log},
       [this] { fs::create_directory(certs_ + "/serverkey.pem"); },
       1, "Error while starting configuration service: ErrConfigWriteFailed: Failed to read private key, open " +
              certs_ + "/serverkey.pem: is a directory",
       "msg=\"Failed to read certificates "},
      {"server certificate not PEM", {"-port", "0", "-logpath", log},
       [this] {
         // At this point serverkey.pem is the empty folder that the case before made. fs::remove
         // takes an empty folder as well as a file, and the copy below has no overwrite option, so
         // it would throw if the name were still taken.
         fs::remove(certs_ + "/serverkey.pem");
         fs::copy_file(pki_.server_key, certs_ + "/serverkey.pem");
         // With the right key back in place the certificate is the one fault left, so the message
         // has to name servercert.pem.
         testsupport::WriteFile(certs_ + "/servercert.pem", "not a certificate\n");
       },
       1, "Error while starting configuration service: ErrConfigReadFailed: Error while parsing the certificate from " +
              certs_ + "/servercert.pem, no PEM block found",
       "msg=\"Failed to read certificates "},
      {"server certificate missing", {"-port", "0", "-logpath", log},
       [this] { fs::remove(certs_ + "/servercert.pem"); },
       1, "Error while starting configuration service: ErrConfigWriteFailed: Failed to read public key, open " +
              certs_ + "/servercert.pem: no such file or directory",
       "msg=\"Failed to read certificates "},
      {"empty root CA folder", {"-port", "0", "-logpath", log},
       [&] { fs::copy_file(pki_.server_cert, certs_ + "/servercert.pem"); fs::remove(rootcas + "/SSCert.pem"); },
       1, "No root CA files in rootdir -  " + rootcas + "/\n", "level=fatal msg=\"No root CA files in rootdir -  "},
      {"no root CA folder", {"-port", "0", "-logpath", log}, [&] { fs::remove_all(rootcas); },
       1, "Error while starting configuration service: open " + rootcas + "/: no such file or directory",
       "msg=\"Error while starting configuration service: open "},
      // clang-format on
  };
  for (const auto& c : cases) {
    c.prepare();
    fs::remove(dir_.file("out.log"));
    // Removing a file that is not there is no error, which matters here: the cases with bad
    // arguments end before any log file is opened.
    fs::remove(log);
    EXPECT_EQ(Wait(Start(c.args)), c.status) << c.name;
    std::string out = testsupport::ReadFile(dir_.file("out.log"));
    EXPECT_THAT(out, HasSubstr(c.output)) << c.name;
    // Usage is printed after every refusal by ParseFlags, and this flag is the last one listed.
    // For -help there is no message before it, so the usage text is all that the case can check.
    if (c.status == 2) {
      EXPECT_THAT(out, HasSubstr("  -readheadertimeout int\n")) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(testsupport::ReadFile(log), HasSubstr(c.logged)) << c.name;
    }
    // rfind from position 0 is a test for "begins with", so this picks the cases in which the
    // listener itself fails. The exact counts below make sure that such a fault is told once on
    // standard error and once in the log, not again by a caller further up.
    if (c.output.rfind(kListener, 0) == 0) {
      const auto lines = LinesWith(out, kListener);
      ASSERT_EQ(1u, lines.size()) << c.name << "\n" << out;
      EXPECT_TRUE(Stamped(lines[0])) << lines[0];
      EXPECT_EQ(1u, LinesWith(testsupport::ReadFile(log), kListener).size()) << c.name;
    }
  }
}

// RootFault runs before the log is opened, because the default log file lies under the very root
// that is at fault. Without -logpath the fault can therefore be told on standard error only; with
// it, main opens that file just to log the entry and then ends with status 1.
TEST_F(ZorConfigurationTest, ARootThatIsNoFolderIsNamed) {
  const std::string missing = dir_.file("no-such-root");
  const std::string file = dir_.file("a-file");
  testsupport::WriteFile(file, "");
  struct Case {
    std::string root;
    std::string output;
  } cases[] = {
      {missing, "ZOR_ROOT names a folder that does not exist: stat " + missing + ": no such file or directory\n"},
      {file, "ZOR_ROOT names " + file + ", which is not a folder\n"},
  };
  for (const auto& c : cases) {
    // Start takes the root from this member at each call, so setting it here is enough to run the
    // program on the bad one.
    root_ = c.root;
    fs::remove(dir_.file("out.log"));
    EXPECT_EQ(Wait(Start({"-port", "0"})), 1) << c.root;
    EXPECT_THAT(testsupport::ReadFile(dir_.file("out.log")), HasSubstr(c.output));
    // With a log file of its own, the fault is logged there too.
    const std::string log = dir_.file("own.log");
    fs::remove(log);
    EXPECT_EQ(Wait(Start({"-port", "0", "-logpath", log})), 1) << c.root;
    const std::string logged = testsupport::ReadFile(log);
    // The expected output ends with a line break, while the log entry ends with a closing quote.
    // Dropping the last character lets one text serve for both checks, and the quote shows that
    // nothing follows the fault.
    EXPECT_THAT(logged, HasSubstr("level=error msg=\"" + c.output.substr(0, c.output.size() - 1) + "\""));
    EXPECT_EQ(1u, LinesWith(logged, "ZOR_ROOT names").size()) << logged;
  }
}

// The server certificate issued again by the test CA, ending `seconds` from now.
void ReissueServerCert(const testsupport::TestPki& pki, long seconds, const std::string& out) {
  // The validity begins three days back, 259200 seconds, so that an end in the past still lies
  // after the beginning: with -86400 the certificate ran for two days and expired one day ago.
  config::testing::ReissueServerCert(pki, -3L * 24 * 3600, seconds, out);
}

// The cases build on each other: the second puts right the key's mode and the cipher list that the
// first spoilt, and the third relies on that and only changes the certificate. An end in 10 days
// has to be warned of and one in 40 days not, so the program's limit must stay between the two.
TEST_F(ZorConfigurationTest, WarnsAtStartOfWhatClientsWouldOnlyMeetLater) {
  const std::string cert = certs_ + "/servercert.pem";
  const std::string key = certs_ + "/serverkey.pem";
  const std::string ciphers = root_ + "/etc/opt/kestro/zor/cipher.config";
  const std::string expired = "Server certificate " + cert + " expired on ";
  const std::string ending = "Server certificate " + cert + " expires on ";
  const std::string open_key = "Server key " + key + " is readable or writable by group or others (mode 0640)";
  const std::string no_suite =
      "No cipher suite named in " + ciphers + " is known: the platform's default suites are used";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // The port that was listened on is announced when the system chose it, and the last case
    // checks that nothing is announced for a port given by number.
    bool any_port;                  // -port 0
    // These are beginnings of lines: the date of the end, for instance, differs from run to run
    // and follows the text, so the log check below leaves out the closing quote.
    std::vector<std::string> said;  // on standard error and as warnings in the log
    std::vector<std::string> not_said;
  } cases[] = {
      // clang-format off
      {"expired certificate, open key, no known suite",
       [&] {
         ReissueServerCert(pki_, -24L * 3600, cert);
         chmod(key.c_str(), 0640);
         // Neither name is accepted from this file, although both look like suites: the second is
         // the lower-case spelling of the one that the next case uses with success. A list in
         // which nothing is known must lead to the default suites and a warning, not to a failed
         // start.
         testsupport::WriteFile(ciphers, "TLS_AES_128_GCM_SHA256\ntls_ecdhe_rsa_with_aes_128_gcm_sha256\n");
       },
       true, {expired, open_key, no_suite}, {ending}},
      {"certificate ending in 10 days",
       [&] {
         // The extra hour, 867600 seconds in all, keeps the remaining time above ten full days
         // while the program starts.
         ReissueServerCert(pki_, 10L * 24 * 3600 + 3600, cert);
         chmod(key.c_str(), 0600);
         testsupport::WriteFile(ciphers, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n");
       },
       false, {ending}, {expired, "Server key ", no_suite}},
      {"certificate ending in 40 days", [&] { ReissueServerCert(pki_, 40L * 24 * 3600, cert); },
       false, {}, {"Server certificate ", "Server key ", no_suite, "Listening on port"}},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    fs::remove(dir_.file("out.log"));
    fs::remove(DefaultLog());
    const int fixed = testsupport::FreePort();
    pid_t pid = Start({"-port", c.any_port ? "0" : std::to_string(fixed), "-loglvl", "info"});
    int port = fixed;
    if (c.any_port) {
      // The port the system chose is said once the server listens.
      const std::string marker = "Listening on port ";
      std::string out;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The loop waits for the line break as well as the marker. A read in the middle of a write
      // could otherwise see "Listening on port 41" of port 41234 and go on with the wrong number.
      // The second search runs only when the marker has been found.
      while ((out = testsupport::ReadFile(dir_.file("out.log"))).find(marker + "") == std::string::npos ||
             out.find('\n', out.find(marker)) == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << out;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // From the end of the marker to the line break there is just the number: "Listening on port
      // 41234" gives "41234" for stoi.
      const auto at = out.find(marker) + marker.size();
      port = std::stoi(out.substr(at, out.find('\n', at) - at));
      EXPECT_THAT(testsupport::ReadFile(DefaultLog()),
                  HasSubstr("level=info msg=\"Listening on port " + std::to_string(port) + "\""));
    }
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)))
        << testsupport::ReadFile(dir_.file("out.log"));
    // It serves all the same.
    EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("GET", "/")).body, "<html>index</html>");
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    const std::string out = testsupport::ReadFile(dir_.file("out.log"));
    const std::string log = testsupport::ReadFile(DefaultLog());
    for (const std::string& text : c.said) {
      EXPECT_THAT(out, HasSubstr(text));
      EXPECT_THAT(log, HasSubstr("level=warning msg=\"" + text));
    }
    for (const std::string& text : c.not_said) {
      EXPECT_THAT(out, ::testing::Not(HasSubstr(text)));
    }
  }
}

TEST_F(ZorConfigurationTest, StoreCredentialsAreCheckedAtStartAndTheServiceServesAnyway) {
  const std::string creds = root_ + "/etc/opt/kestro/zor/zkcreds";
  // The path is part of the message, so an operator learns which file to mend. Each case adds its
  // reason after the colon, and the closing quote in the check below shows that the reason ends
  // the entry.
  const std::string prefix =
      "level=error msg=\"The coordination store cannot be used: ErrConfigReadFailed: "
      "Invalid ZK credentials, " +
      creds + ": ";
  struct Case {
    const char* name;
    const char* content;  // null: no file
    int mode;
    unsigned owner;      // 0: the test's user
    std::string logged;  // after the prefix; "" = nothing logged
  } cases[] = {
      {"file readable by others", "ZK_PASS=secret1\n", 0644, 0, "readable or writable by group or others"},
      {"file without ZK_PASS", "ZK_USER=zoruser\n", 0600, 0, "no ZK_PASS"},
      {"no file, no ZK_PASS in the environment", nullptr, 0, 0, "no such file, and ZK_PASS is not set"},
      {"file of another user", "ZK_PASS=secret1\n", 0600, 4242, "not owned by root or the running user"},
      {"a good file", "ZK_PASS=secret1\n", 0600, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this one case, not the test: without root the chown below would fail, while the
    // other cases need no special rights.
    if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a file away
    // Makes way for a new file with its own owner and mode; writing into the old one would keep
    // those of the case before. It also sets up the case that has no file.
    fs::remove(creds);
    if (c.content) {
      testsupport::WriteFile(creds, c.content, c.mode);
      // A mode given when a file is created is cut by the umask: under 077 a file asked for with
      // 0644 would come out as 0600, and the case would hold a good file. chmod sets the mode
      // exactly.
      chmod(creds.c_str(), static_cast<mode_t>(c.mode));
      if (c.owner != 0) {
        ASSERT_EQ(chown(creds.c_str(), c.owner, c.owner), 0);
      }
    }
    fs::remove(DefaultLog());
    fs::remove(dir_.file("out.log"));
    const int port = testsupport::FreePort();
    pid_t pid = Start({"-port", std::to_string(port)});
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)))
        << testsupport::ReadFile(dir_.file("out.log"));
    // Logged before the first request, which finds the service serving.
    const std::string log = testsupport::ReadFile(DefaultLog());
    EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("GET", "/")).body, "<html>index</html>");
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    if (c.logged.empty()) {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("The coordination store cannot be used")));
    } else {
      EXPECT_THAT(log, HasSubstr(prefix + c.logged + "\""));
      EXPECT_THAT(testsupport::ReadFile(dir_.file("out.log")), HasSubstr(creds + ": " + c.logged + "\n"));
    }
    // The password must not reach the log in any case, neither when the file is refused nor when
    // it is read.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("secret1")));
  }
}

TEST_F(ZorConfigurationTest, TemporaryFilesLeftByACrashAreRemovedAtStartAndNeverRead) {
  // A write cut short left a copy of the root CA as a temporary file, and the
  // root CA itself is gone: the folder holds no root CA file.
  const std::string rootcas = certs_ + "/rootCAs/";
  // The rename creates both conditions at once: the only copy of the root CA now has a temporary
  // name. If the program read that file as a root CA it would find one and start, so the failure
  // expected below shows that it does not.
  fs::rename(rootcas + "SSCert.pem", rootcas + ".SSCert.pem.Ab12Cd.tmp");
  const std::string conf = root_ + "/etc/opt/kestro/zor/";
  testsupport::WriteFile(conf + ".configurationStatus.json.x9Y8z7.tmp", "{}");
  // This name has the leading dot of a temporary file but not the ending with random characters
  // and ".tmp". It has to survive, as the clean-up must not take hidden files that belong to
  // someone else.
  testsupport::WriteFile(conf + ".hidden", "not ours");
  const std::string log = dir_.file("svc.log");
  // A program that wrongly starts here would serve on without end. The limit turns that into -1
  // and a failed check instead of a test that hangs.
  EXPECT_EQ(WaitAtMost(Start({"-port", "0", "-logpath", log}), std::chrono::seconds(30)), 1);
  const std::string logged = testsupport::ReadFile(log);
  EXPECT_THAT(logged, HasSubstr("level=fatal msg=\"No root CA files in rootdir -  "));
  // The log is already open when main removes the leftovers, and configrest::Start comes after
  // that, so the removal and the fatal entry are found in the same file.
  EXPECT_THAT(logged, HasSubstr("msg=\"Removed " + rootcas + ".SSCert.pem.Ab12Cd.tmp, left by an interrupted write\""));
  EXPECT_FALSE(fs::exists(rootcas + ".SSCert.pem.Ab12Cd.tmp"));
  EXPECT_FALSE(fs::exists(conf + ".configurationStatus.json.x9Y8z7.tmp"));
  EXPECT_TRUE(fs::exists(conf + ".hidden"));
}

// A kill between the key's rename and the certificate's left the new key
// beside the old certificate, and the old pair kept beside them: the start
// puts the kept pair back and serves it.
TEST_F(ZorConfigurationTest, AStartAfterAReplacementCutShortServesTheKeptPair) {
  const std::string oldCert = testsupport::ReadFile(certs_ + "/servercert.pem");
  const std::string oldKey = testsupport::ReadFile(certs_ + "/serverkey.pem");
  testsupport::WriteFile(certs_ + "/.servercert.pem.kept", oldCert, 0600);
  testsupport::WriteFile(certs_ + "/.serverkey.pem.kept", oldKey, 0600);
  // The client key plays the new key here: it does not belong to the server certificate. Without
  // the kept pair the program refuses this state, as the case of two pairs in StartFailures shows,
  // so main has to restore the pair before it starts the service.
  fs::copy_file(pki_.client_key, certs_ + "/serverkey.pem", fs::copy_options::overwrite_existing);

  const std::string log = dir_.file("svc.log");
  const int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port), "-logpath", log});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20))) << testsupport::ReadFile(dir_.file("out.log"));
  auto a = rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/zorconfigstatus"));
  // Any status will do: what counts is that a request gets through on the pair that was put back.
  EXPECT_NE(0, a.status) << a.raw;
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(oldCert, testsupport::ReadFile(certs_ + "/servercert.pem"));
  EXPECT_EQ(oldKey, testsupport::ReadFile(certs_ + "/serverkey.pem"));
  // The kept copies must be gone after the restore. Left in place, they could be put back again at
  // a later start, over a pair installed in the meantime.
  EXPECT_FALSE(fs::exists(certs_ + "/.servercert.pem.kept"));
  EXPECT_FALSE(fs::exists(certs_ + "/.serverkey.pem.kept"));
  EXPECT_THAT(testsupport::ReadFile(log),
              HasSubstr("level=warning msg=\"Put back the server certificate and key kept from before an interrupted "
                        "replacement (server certificate " +
                        certs_ + "/servercert.pem does not belong to the private key "));
}

TEST_F(ZorConfigurationTest, UserSignalsAreIgnoredAndTheEndingSignalIsLogged) {
  const int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port), "-loglvl", "info"});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20))) << testsupport::ReadFile(dir_.file("out.log"));
  // The default action of both signals ends a process, so the answer after each one shows that
  // main ignores them.
  for (int sig : {SIGUSR1, SIGUSR2}) {
    kill(pid, sig);
    // Still serving afterwards.
    EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("GET", "/")).body, "<html>index</html>") << sig;
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  const std::string log = testsupport::ReadFile(DefaultLog());
  EXPECT_EQ(1u, LinesWith(log, "msg=\"Shutting down on SIGTERM\"").size()) << log;
  // Every entry carries a level, so the last of these lines is the last entry of the log: nothing
  // may be logged after the ending signal has been named.
  EXPECT_THAT(LinesWith(log, "level=").back(), HasSubstr("level=info msg=\"Shutting down on SIGTERM\""));
}

// A core of the service would hold its secrets: none is written unless the
// start environment asks for one.
TEST_F(ZorConfigurationTest, LeavesNoCoreUnlessAskedTo) {
  const std::string cores = dir_.file("cores");
  fs::create_directories(cores);
  // Set in the shell that starts the program, which inherits both: a core size without limit, and
  // the working directory in which the system puts a core when its file name pattern is relative.
  shell_prefix_ = "ulimit -c unlimited && cd '" + cores + "'";
  // Whether a core was written when the program was ended by SIGQUIT.
  auto dumped = [&](bool allow) {
    if (allow) setenv("ZOR_ALLOW_CORE_DUMPS", "1", 1);
    const int port = testsupport::FreePort();
    pid_t pid = Start({"-port", std::to_string(port), "-loglvl", "info"});
    // The program got its environment when it was started, so the variable can go at once. Left
    // set, it would also allow a core in the second run, which has to be refused one.
    unsetenv("ZOR_ALLOW_CORE_DUMPS");
    EXPECT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));
    // The default action of SIGQUIT ends the process with a core, and main neither blocks nor
    // ignores this signal, so it shows what the setting of KeepMemoryPrivate does.
    kill(pid, SIGQUIT);
    int st = 0;
    // The raw status is needed here, as it tells the signal and whether a core was dumped; an exit
    // code would hold neither.
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGQUIT) << st;
    const bool any = !fs::is_empty(cores);
    fs::remove_all(cores);
    fs::create_directories(cores);
    // Either sign is enough. Where the system pipes cores to a program no file appears in the
    // folder, but the status still says that a core was dumped.
    return WCOREDUMP(st) || any;
  };
  // The run that allows a core comes first, to show that this machine writes any at all. Without
  // that, the second check would pass whatever the program does.
  if (!dumped(true)) GTEST_SKIP() << "this machine writes no core files (see /proc/sys/kernel/core_pattern)";
  EXPECT_FALSE(dumped(false));
}

TEST_F(ZorConfigurationTest, TheFirstEntryNamesTheBuildAndALevelThatIsNoneIsNamed) {
  const std::string ciphers = root_ + "/etc/opt/kestro/zor/cipher.config";
  // The first case needs the cipher list to be absent, and the second puts a folder in its place,
  // which stays for the third; that one checks nothing about ciphers. The order of the first two
  // therefore has to stay.
  struct Case {
    const char* name;
    std::string level;
    std::function<void()> prepare;
    std::vector<std::string> logged, not_logged;
    std::string said;  // on standard error ("" = nothing checked)
  } cases[] = {
      // No cipher list is the platform's defaults, said with the path.
      {"no cipher list",
       "info",
       [] {},
       {"level=info msg=\"Starting zorconfiguration ",
        "level=info msg=\"No cipher list " + ciphers + ": the platform's default suites are used\""},
       {"Error while getting cipher suit"},
       ""},
      {"a cipher list that cannot be read",
       "info",
       [&] { fs::create_directories(ciphers); },
       {"level=error msg=\"Error while getting cipher suit\" error=\"read " + ciphers + ": is a directory\""},
       {},
       ""},
      {"a level that is none",
       "verbose",
       [] {},
       {"level=error msg=\"[Set to default log level Error]\"",
        "level=error msg=\"-loglvl \\\"verbose\\\" is no log level (panic, fatal, error, warn, warning, info, debug or "
        "trace): the level is error\""},
       {},
       "-loglvl \"verbose\" is no log level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    fs::remove(DefaultLog());
    fs::remove(dir_.file("out.log"));
    const int port = testsupport::FreePort();
    pid_t pid = Start({"-port", std::to_string(port), "-loglvl", c.level});
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    const std::string log = testsupport::ReadFile(DefaultLog());
    for (const auto& text : c.logged) EXPECT_THAT(log, HasSubstr(text));
    for (const auto& text : c.not_logged) EXPECT_THAT(log, ::testing::Not(HasSubstr(text)));
    // For an unknown level name the level becomes error, and the start entry, written at info, is
    // left out, so there is no such first line to check. MatchesRegex has to match the whole
    // string, hence the ".*" for what stands before the level.
    if (c.level == "info") {
      // The first entry says which build runs.
      EXPECT_THAT(
          log.substr(0, log.find('\n')),
          ::testing::MatchesRegex(".* level=info msg=\"Starting zorconfiguration [0-9.]+ \\(commit [0-9a-z]+\\) "
                                  "\\(pid [0-9]+\\)\""));
    }
    if (!c.said.empty()) {
      const auto lines = LinesWith(testsupport::ReadFile(dir_.file("out.log")), c.said);
      // One line exactly: the logger's own entry about the default level goes to the log, and the
      // text from InitLog, which names the flag and its value, is said once here.
      ASSERT_EQ(1u, lines.size());
      EXPECT_TRUE(Stamped(lines[0])) << lines[0];
    }
  }
}

// The server certificate again with the extended key usage serverAuth only.
void ReissueWithoutClientAuth(const testsupport::TestPki& pki, const std::string& out) {
  BIO* b = BIO_new_file(pki.server_cert.c_str(), "r");
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_file(pki.ca_key.c_str(), "r");
  EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // A failed ASSERT leaves this function only, not the test that called it; the failure is
  // recorded all the same.
  ASSERT_TRUE(cert && ca_key);
  // The search begins after position -1, which is the start of the list, and gives -1 when the
  // extension is not there. The index is then used to delete it.
  const int at = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1);
  ASSERT_GE(at, 0);
  // X509_delete_ext only takes the extension out of the certificate and hands it to the caller,
  // who has to free it.
  X509_EXTENSION_free(X509_delete_ext(cert, at));
  X509_EXTENSION* eku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "serverAuth");
  ASSERT_TRUE(eku);
  // The certificate gets a copy, at the end of its list because of the -1, so eku is still this
  // function's to free.
  X509_add_ext(cert, eku, -1);
  X509_EXTENSION_free(eku);
  // The signature covers the extensions, so signing has to come after the change. With the CA's
  // own key the chain stays valid, and the public key is untouched, so the missing usage is the
  // only thing wrong. X509_sign returns the signature's length, 0 on failure.
  ASSERT_GT(X509_sign(cert, ca_key, EVP_sha256()), 0);
  b = BIO_new_file(out.c_str(), "w");
  PEM_write_bio_X509(b, cert);
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(ca_key);
}

// What would only show as a handshake error at every login of a configured
// node is named at start, with the file, and the service starts.
TEST_F(ZorConfigurationTest, CertificatesAreCheckedAtStartForWhatTheyMustDo) {
  const std::string cert = certs_ + "/servercert.pem";
  const std::string key = certs_ + "/serverkey.pem";
  const std::string rootcas = certs_ + "/rootCAs/";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string said;   // on standard error, one stamped line
    std::string entry;  // in the log
  } cases[] = {
      {"no client-auth usage", [&] { ReissueWithoutClientAuth(pki_, cert); },
       "Server certificate " + cert + " does not carry the client-auth usage",
       "level=warning msg=\"Server certificate " + cert + " does not carry the client-auth usage"},
      {"issued by another CA",
       [&] {
         fs::copy_file(pki_.other_server_cert, cert, fs::copy_options::overwrite_existing);
         // Certificate and key are swapped together: a certificate alone would not belong to the
         // installed key, and the program would end at start instead of warning about the issuer.
         fs::copy_file(pki_.other_server_key, key, fs::copy_options::overwrite_existing);
       },
       "Server certificate " + cert + " was not issued by a root CA of " + rootcas + ": ",
       "level=warning msg=\"Server certificate " + cert + " was not issued by a root CA of " + rootcas},
      {"a root CA file without a certificate", [&] { testsupport::WriteFile(rootcas + "notes.pem", "no PEM here\n"); },
       "Root CA file " + rootcas + "notes.pem holds no certificate",
       "level=warning msg=\"Root CA file " + rootcas + "notes.pem holds no certificate\""},
      {"a root CA file that cannot be read", [&] { fs::create_symlink(dir_.file("gone.pem"), rootcas + "gone.pem"); },
       "Error while reading ca certificate from certs/rootCAs/gone.pem: open " + rootcas +
           "gone.pem: No such file or directory",
       "level=error msg=\"Error while reading ca certificate from certs/rootCAs/gone.pem\" error=\"open " + rootcas +
           "gone.pem: No such file or directory\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on the installed test pair and root CA.
    fs::copy_file(pki_.server_cert, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(pki_.server_key, key, fs::copy_options::overwrite_existing);
    for (const auto& e : fs::directory_iterator(rootcas)) {
      // Removes the notes and the dangling link of earlier cases; fs::remove takes the link itself
      // and does not need its target.
      if (e.path().filename() != "SSCert.pem") fs::remove(e.path());
    }
    // Comes after the reset above, so a case holds its own fault and nothing from the one before.
    // The order of these cases is therefore free.
    c.prepare();
    fs::remove(DefaultLog());
    fs::remove(dir_.file("out.log"));
    const int port = testsupport::FreePort();
    pid_t pid = Start({"-port", std::to_string(port), "-loglvl", "info"});
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)))
        << testsupport::ReadFile(dir_.file("out.log"));
    EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("GET", "/")).body, "<html>index</html>");
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    const auto lines = LinesWith(testsupport::ReadFile(dir_.file("out.log")), c.said);
    ASSERT_EQ(1u, lines.size()) << testsupport::ReadFile(dir_.file("out.log"));
    EXPECT_TRUE(Stamped(lines[0])) << lines[0];
    EXPECT_THAT(testsupport::ReadFile(DefaultLog()), HasSubstr(c.entry));
  }
  // The installed pair says nothing of the kind.
  for (const auto& e : fs::directory_iterator(rootcas)) {
    if (e.path().filename() != "SSCert.pem") fs::remove(e.path());
  }
  fs::copy_file(pki_.server_cert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(pki_.server_key, key, fs::copy_options::overwrite_existing);
  fs::remove(dir_.file("out.log"));
  const int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port), "-loglvl", "info"});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  const std::string out = testsupport::ReadFile(dir_.file("out.log"));
  // The counterpart of the cases above: with the good pair and root CA none of these beginnings
  // may appear. Otherwise a program that warned at every start would pass.
  for (const char* text : {"Server certificate", "Root CA file", "Error while reading ca certificate"}) {
    EXPECT_THAT(out, ::testing::Not(HasSubstr(text)));
  }
}

// Whether line is one that a logfmt reader of the common kind (go-logfmt's
// rules: bare keys; bare values without blanks, quotes or "="; quoted values
// with the escapes of JSON strings only, no raw control bytes) takes whole.
bool ParsesAsLogfmt(const std::string& line, std::string* why) {
  std::size_t i = 0;
  // Returns false so that a caller can write "return fail(...)". It holds i by reference and thus
  // reports the place that the parser has reached at that moment.
  auto fail = [&](const std::string& what) {
    *why = what + " at byte " + std::to_string(i);
    return false;
  };
  const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // The encoding is checked over the whole line first, so the parser below can go byte by byte. On
  // a bad sequence k is copied to i, since fail reports i.
  for (std::size_t k = 0; k < line.size();) {
    const auto [r, n] = gofmt::DecodeRune(line, k);
    if (r < 0) {
      i = k;
      return fail("invalid UTF-8");
    }
    k += n;
  }
  // Each turn takes one pair with the blanks before it. In level=info msg="a b" the first turn
  // stops at the blank at byte 10; the second reads the key msg from byte 11, opens the quote at
  // 15 and ends at 20, the length of the line. An empty line passes.
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t key = i;
    while (i < line.size() && line[i] > ' ' && line[i] != '=' && line[i] != '"') ++i;
    // Also catches blanks at the end of a line: the loop is entered for them, skips them and finds
    // no key.
    if (i == key) return fail("no key");
    if (i == line.size() || line[i] != '=') return fail("no =");
    ++i;
    // A line that ends right after "=" goes to the branch for bare values, whose loop does
    // nothing, so an empty value is accepted.
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return fail("unterminated value");
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '"') break;
        // Inside quotes a tab or line break has to be written as an escape; the raw byte is
        // refused.
        if (c < 0x20) return fail("raw control byte");
        if (c == '\\') {
          if (i + 1 >= line.size()) return fail("lone backslash");
          const char e = line[i + 1];
          if (e == 'u') {
            if (i + 6 > line.size() || !is_hex(line[i + 2]) || !is_hex(line[i + 3]) || !is_hex(line[i + 4]) ||
                !is_hex(line[i + 5])) {
              return fail("bad \\u escape");
            }
            i += 6;
            continue;
          }
          if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
            return fail("escape \\" + std::string(1, e));
          // Steps over the backslash and the character together, so that an escaped quote is not
          // taken for the end of the value.
          i += 2;
          continue;
        }
        ++i;
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') {
        if (line[i] == '"' || line[i] == '=' || static_cast<unsigned char>(line[i]) < 0x20)
          return fail("bad bare value");
        ++i;
      }
    }
    // A bare value stops at a blank or at the end, so this applies to quoted ones: in a="b"c the
    // letter after the closing quote is refused.
    if (i < line.size() && line[i] != ' ') return fail("no blank after a value");
  }
  return true;
}

// Bytes a client sends that are not UTF-8 still make lines that every logfmt
// reader parses.
TEST_F(ZorConfigurationTest, EveryLineParsesWhateverAClientSends) {
  const int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port)});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));
  // A mix of broken and well-formed text: bytes that UTF-8 does not use, a sequence cut short as
  // in "caf\xc3", control characters, and valid characters of several bytes. The valid ones must
  // not break a line either.
  const std::vector<std::string> hostile = {"\xff\xfe",           "caf\xc3",        "\xed\xa0\x80 surrogate",
                                            "\xc0\xaf overlong",  "tab\there \x7f", "\xe2\x80\xae reversed",
                                            "ok \xf0\x9f\x98\x80"};
  for (const auto& value : hostile) {
    auto a = rest::testing::Exchange(
        port,
        rest::testing::RequestText("POST", "/api/v1/config/ips", {{"X-Client-Note", value}, {"User-Agent", value}}));
    // Bytes a header may not hold at all are answered 400.
    EXPECT_THAT(a.status, ::testing::AnyOf(401, 400)) << a.raw;
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  const std::string log = testsupport::ReadFile(DefaultLog());
  // The escape of the replacement character shows that broken bytes did reach the log. If the
  // headers were not logged, the parse of each line below would prove nothing about them.
  EXPECT_THAT(log, HasSubstr("\\ufffd"));  // the requests' headers are in it
  std::istringstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::string why;
    EXPECT_TRUE(ParsesAsLogfmt(line, &why)) << why << ": " << line;
  }
  // Seven requests were sent, so a log with no more lines than that is missing entries. The count
  // also keeps an empty log from passing, as the loop would then check nothing.
  EXPECT_GT(lines, 7);
}

// A credentials file that is no regular file is refused without being
// waited on, and the service serves.
TEST_F(ZorConfigurationTest, AStoreCredentialsFileThatIsAFifoDoesNotHoldTheStart) {
  const std::string creds = root_ + "/etc/opt/kestro/zor/zkcreds";
  const std::string fifo = dir_.file("creds.fifo");
  // Opening a FIFO to read normally waits until someone opens it to write, and here nobody does.
  // Mode 0600 leaves the kind of file as the one reason to refuse it.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(creds.c_str(), 0600)); }},
      {"a link to a FIFO", [&] { fs::create_symlink(fifo, creds); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(creds);
    c.prepare();
    fs::remove(DefaultLog());
    fs::remove(dir_.file("out.log"));
    const int port = testsupport::FreePort();
    pid_t pid = Start({"-port", std::to_string(port)});
    // Kept rather than asserted at once: a failed ASSERT would leave the test while the program
    // still runs.
    const bool up = testsupport::WaitForPort(port, std::chrono::seconds(20));
    kill(pid, SIGTERM);
    // main blocks SIGTERM early and takes it only in sigwait. A program held at the credentials
    // file would not get that far, and the Wait below would hang without SIGKILL.
    if (!up) kill(pid, SIGKILL);
    Wait(pid);
    ASSERT_TRUE(up) << testsupport::ReadFile(dir_.file("out.log"));
    const std::string said = "The coordination store cannot be used: ErrConfigReadFailed: Invalid ZK credentials, " +
                             creds + ": not a regular file";
    const auto lines = LinesWith(testsupport::ReadFile(dir_.file("out.log")), said);
    ASSERT_EQ(1u, lines.size()) << testsupport::ReadFile(dir_.file("out.log"));
    EXPECT_TRUE(Stamped(lines[0]));
    EXPECT_THAT(testsupport::ReadFile(DefaultLog()), HasSubstr("level=error msg=\"" + said + "\""));
  }
}

// A store that takes the connection and never answers: the level is looked
// up once, at start; the service then serves at once, logging to its file.
TEST_F(ZorConfigurationTest, TheLevelIsLookedUpOnceFromAStoreThatDoesNotAnswer) {
  testsupport::SilentListener store;
  // A good credentials file, so that the lookup gets as far as the store and fails because the
  // store is silent, not because of the password file.
  testsupport::WriteFile(root_ + "/etc/opt/kestro/zor/zkcreds", "ZK_PASS=secret1\n", 0600);
  setenv("ZK_URI", store.address().c_str(), 1);
  const int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port), "-loglvl="});
  // The program has its copy of the environment by now; the variable must not reach the programs
  // that later tests start.
  unsetenv("ZK_URI");
  // Longer than the 20 seconds elsewhere, because here the start itself waits until the one lookup
  // has given up.
  const bool up = testsupport::WaitForPort(port, std::chrono::seconds(90));
  if (!up) kill(pid, SIGKILL);
  ASSERT_TRUE(up) << testsupport::ReadFile(dir_.file("out.log"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(401, rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/ips")).status);
  // Not another lookup (up to 6 s each) for its entries.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  const std::string log = testsupport::ReadFile(DefaultLog());
  const std::string said = "The log level could not be read from the coordination store: ";
  // One warning means one lookup: once it has failed, InitLog sets the level to debug by name, and
  // later entries no longer ask the store.
  EXPECT_EQ(1u, LinesWith(log, said).size()) << log;
  EXPECT_EQ(1u, LinesWith(testsupport::ReadFile(dir_.file("out.log")), said).size());
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"" + said));
  // The entries stay in the log file, at the debug level.
  EXPECT_THAT(log, HasSubstr("msg=\"http status=401(Unauthorized)\\n\""));
  EXPECT_THAT(log, HasSubstr("msg=\"[Waiting for Shutdown signal]\""));
}

}  // namespace
