// Runs the zorconfiguration program against a temporary product root.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "testsupport/testsupport.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class ZorConfigurationTest : public config::testing::ProgramTest {
 protected:
  // Waits for a program that is to end by itself; one still running after
  // limit is killed (-1).
  static int WaitAtMost(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

TEST_F(ZorConfigurationTest, ServesUntilATerminationSignal) {
  testsupport::WriteFile(DefaultLog(), "earlier entry\n", 0640);
  for (int sig : {SIGTERM, SIGINT}) {
    int port = testsupport::FreePort();
    pid_t pid = Start({"-port", std::to_string(port), "--readheadertimeout=3"});
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20))) << testsupport::ReadFile(dir_.file("out.log"));
    auto a = rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/ips"));
    EXPECT_EQ(a.status, 401) << a.raw;
    EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("GET", "/")).body, "<html>index</html>");
    // The signal may come before the wait has begun: it is not lost.
    kill(pid, sig);
    EXPECT_EQ(Wait(pid), 0) << sig;
  }
  std::string log = testsupport::ReadFile(DefaultLog());
  EXPECT_THAT(log, StartsWith("earlier entry\n"));  // appended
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
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // At level info the debug entries stay out.
  EXPECT_THAT(testsupport::ReadFile(path), ::testing::Not(HasSubstr("Waiting for Shutdown signal")));
}

TEST_F(ZorConfigurationTest, EmptyLevelWithoutAStoreStillServes) {
  // The level would come from the coordination store. None is configured, so
  // the facade stays uninitialised, and each entry initialises it anew with
  // its defaults: standard output at the debug level.
  int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port), "-loglvl="});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20)));
  EXPECT_EQ(rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/ips")).status, 401);
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_THAT(testsupport::ReadFile(dir_.file("out.log")), HasSubstr("msg=\"http status=401(Unauthorized)\\n\""));
}

TEST_F(ZorConfigurationTest, StartFailures) {
  const std::string log = dir_.file("svc.log");
  const std::string rootcas = certs_ + "/rootCAs";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    int status;
    std::string output;  // on standard error ("" = not checked)
    std::string logged;  // in the log file ("" = not checked)
  } cases[] = {
      {"unknown flag", {"-nope"}, [] {}, 2, "flag provided but not defined: -nope", ""},
      {"bad integer", {"-readheadertimeout", "2s"}, [] {}, 2,
       "invalid value \"2s\" for flag -readheadertimeout: parse error", ""},
      {"value missing", {"--port"}, [] {}, 2, "flag needs an argument: -port", ""},
      {"help", {"-help"}, [] {}, 2, "Usage of", ""},
      {"log file that cannot be opened", {"-logpath", dir_.file("no/such/dir/x.log")}, [] {}, 1,
       "Error while initializing zlog open ", ""},
      {"port that is no port", {"-port", "notaport", "-logpath", log}, [] {}, 1,
       "Error while starting secure Confguration Service listener\nlisten tcp :notaport: ",
       "msg=\"Error while starting secure Confguration Service listener\\nlisten tcp :notaport: "},
      // A certificate and a key of two pairs, as a crash between their
      // installation leaves them: the start names the file at fault.
      {"certificate and key of two pairs", {"-port", "0", "-logpath", log},
       [this] { fs::copy_file(pki_.client_key, certs_ + "/serverkey.pem", fs::copy_options::overwrite_existing); }, 1,
       "Error while starting secure Confguration Service listener\nserver certificate " + certs_ +
           "/servercert.pem does not belong to the private key " + certs_ + "/serverkey.pem",
       "msg=\"Error while starting secure Confguration Service listener\\nserver certificate " + certs_ +
           "/servercert.pem does not belong to the private key "},
      // What ends the start is said on standard error too, naming the file.
      {"server key missing", {"-port", "0", "-logpath", log}, [this] { fs::remove(certs_ + "/serverkey.pem"); }, 1,
       "Error while starting configuration service: ErrConfigWriteFailed: Failed to read private key, open " +
           certs_ + "/serverkey.pem: no such file or directory",
       "msg=\"Failed to read certificates "},
      {"server key unreadable", {"-port", "0", "-logpath", log},
       [this] { fs::create_directory(certs_ + "/serverkey.pem"); }, 1,
       "Error while starting configuration service: ErrConfigWriteFailed: Failed to read private key, open " +
           certs_ + "/serverkey.pem: is a directory",
       "msg=\"Failed to read certificates "},
      {"server certificate not PEM", {"-port", "0", "-logpath", log},
       [this] {
         fs::remove(certs_ + "/serverkey.pem");
         fs::copy_file(pki_.server_key, certs_ + "/serverkey.pem");
         testsupport::WriteFile(certs_ + "/servercert.pem", "not a certificate\n");
       },
       1,
       "Error while starting configuration service: ErrConfigReadFailed: Error while parsing the certificate from " +
           certs_ + "/servercert.pem, no PEM block found",
       "msg=\"Failed to read certificates "},
      {"server certificate missing", {"-port", "0", "-logpath", log}, [this] { fs::remove(certs_ + "/servercert.pem"); },
       1, "Error while starting configuration service: ErrConfigWriteFailed: Failed to read public key, open " +
           certs_ + "/servercert.pem: no such file or directory",
       "msg=\"Failed to read certificates "},
      {"empty root CA folder", {"-port", "0", "-logpath", log},
       [&] {
         fs::copy_file(pki_.server_cert, certs_ + "/servercert.pem");
         fs::remove(rootcas + "/SSCert.pem");
       },
       1, "No root CA files in rootdir -  " + rootcas + "/\n", "level=fatal msg=\"No root CA files in rootdir -  "},
      {"no root CA folder", {"-port", "0", "-logpath", log}, [&] { fs::remove_all(rootcas); }, 1,
       "Error while starting configuration service: open " + rootcas + "/: no such file or directory",
       "msg=\"Error while starting configuration service: open "},
  };
  for (const auto& c : cases) {
    c.prepare();
    fs::remove(dir_.file("out.log"));
    fs::remove(log);
    EXPECT_EQ(Wait(Start(c.args)), c.status) << c.name;
    std::string out = testsupport::ReadFile(dir_.file("out.log"));
    EXPECT_THAT(out, HasSubstr(c.output)) << c.name;
    if (c.status == 2) {
      EXPECT_THAT(out, HasSubstr("  -readheadertimeout int\n")) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(testsupport::ReadFile(log), HasSubstr(c.logged)) << c.name;
    }
  }
}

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
    root_ = c.root;
    fs::remove(dir_.file("out.log"));
    EXPECT_EQ(Wait(Start({"-port", "0"})), 1) << c.root;
    EXPECT_THAT(testsupport::ReadFile(dir_.file("out.log")), HasSubstr(c.output));
  }
}

// The server certificate issued again by the test CA, ending `seconds` from now.
void ReissueServerCert(const testsupport::TestPki& pki, long seconds, const std::string& out) {
  auto read_pem = [](const std::string& path, auto reader) {
    BIO* b = BIO_new_file(path.c_str(), "r");
    auto* x = reader(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
  };
  X509* cert = read_pem(pki.server_cert, PEM_read_bio_X509);
  EVP_PKEY* ca_key = read_pem(pki.ca_key, PEM_read_bio_PrivateKey);
  ASSERT_TRUE(cert && ca_key);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3L * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), seconds);
  ASSERT_GT(X509_sign(cert, ca_key, EVP_sha256()), 0);
  BIO* b = BIO_new_file(out.c_str(), "w");
  PEM_write_bio_X509(b, cert);
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(ca_key);
}

TEST_F(ZorConfigurationTest, WarnsAtStartOfWhatClientsWouldOnlyMeetLater) {
  const std::string cert = certs_ + "/servercert.pem";
  const std::string key = certs_ + "/serverkey.pem";
  const std::string ciphers = root_ + "/etc/opt/kestro/zor/cipher.config";
  const std::string expired = "Server certificate " + cert + " expired on ";
  const std::string ending = "Server certificate " + cert + " expires on ";
  const std::string open_key = "Server key " + key + " is readable or writable by group or others (mode 0640)";
  const std::string no_suite = "No cipher suite named in " + ciphers + " is known: the platform's default suites are used";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool any_port;  // -port 0
    std::vector<std::string> said;      // on standard error and as warnings in the log
    std::vector<std::string> not_said;
  } cases[] = {
      {"expired certificate, open key, no known suite",
       [&] {
         ReissueServerCert(pki_, -24L * 3600, cert);
         chmod(key.c_str(), 0640);
         testsupport::WriteFile(ciphers, "TLS_AES_128_GCM_SHA256\ntls_ecdhe_rsa_with_aes_128_gcm_sha256\n");
       },
       true, {expired, open_key, no_suite}, {ending}},
      {"certificate ending in 10 days",
       [&] {
         ReissueServerCert(pki_, 10L * 24 * 3600 + 3600, cert);
         chmod(key.c_str(), 0600);
         testsupport::WriteFile(ciphers, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n");
       },
       false, {ending}, {expired, "Server key ", no_suite}},
      {"certificate ending in 40 days", [&] { ReissueServerCert(pki_, 40L * 24 * 3600, cert); }, false, {},
       {"Server certificate ", "Server key ", no_suite, "Listening on port"}},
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
      while ((out = testsupport::ReadFile(dir_.file("out.log"))).find(marker + "") == std::string::npos ||
             out.find('\n', out.find(marker)) == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << out;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const auto at = out.find(marker) + marker.size();
      port = std::stoi(out.substr(at, out.find('\n', at) - at));
      EXPECT_THAT(testsupport::ReadFile(DefaultLog()), HasSubstr("level=info msg=\"Listening on port " +
                                                                   std::to_string(port) + "\""));
    }
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20))) << testsupport::ReadFile(dir_.file("out.log"));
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
  const std::string prefix = "level=error msg=\"The coordination store cannot be used: ErrConfigReadFailed: "
                             "Invalid ZK credentials, " + creds + ": ";
  struct Case {
    const char* name;
    const char* content;  // null: no file
    int mode;
    unsigned owner;       // 0: the test's user
    std::string logged;   // after the prefix; "" = nothing logged
  } cases[] = {
      {"file readable by others", "ZK_PASS=secret1\n", 0644, 0, "readable or writable by group or others"},
      {"file without ZK_PASS", "ZK_USER=zoruser\n", 0600, 0, "no ZK_PASS"},
      {"no file, no ZK_PASS in the environment", nullptr, 0, 0, "no such file, and ZK_PASS is not set"},
      {"file of another user", "ZK_PASS=secret1\n", 0600, 4242, "not owned by root or the running user"},
      {"a good file", "ZK_PASS=secret1\n", 0600, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a file away
    fs::remove(creds);
    if (c.content) {
      testsupport::WriteFile(creds, c.content, c.mode);
      chmod(creds.c_str(), static_cast<mode_t>(c.mode));
      if (c.owner != 0) {
        ASSERT_EQ(chown(creds.c_str(), c.owner, c.owner), 0);
      }
    }
    fs::remove(DefaultLog());
    fs::remove(dir_.file("out.log"));
    const int port = testsupport::FreePort();
    pid_t pid = Start({"-port", std::to_string(port)});
    ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20))) << testsupport::ReadFile(dir_.file("out.log"));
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
    EXPECT_THAT(log, ::testing::Not(HasSubstr("secret1")));
  }
}

TEST_F(ZorConfigurationTest, TemporaryFilesLeftByACrashAreRemovedAtStartAndNeverRead) {
  // A write cut short left a copy of the root CA as a temporary file, and the
  // root CA itself is gone: the folder holds no root CA file.
  const std::string rootcas = certs_ + "/rootCAs/";
  fs::rename(rootcas + "SSCert.pem", rootcas + ".SSCert.pem.Ab12Cd.tmp");
  const std::string conf = root_ + "/etc/opt/kestro/zor/";
  testsupport::WriteFile(conf + ".configurationStatus.json.x9Y8z7.tmp", "{}");
  testsupport::WriteFile(conf + ".hidden", "not ours");
  const std::string log = dir_.file("svc.log");
  EXPECT_EQ(WaitAtMost(Start({"-port", "0", "-logpath", log}), std::chrono::seconds(30)), 1);
  const std::string logged = testsupport::ReadFile(log);
  EXPECT_THAT(logged, HasSubstr("level=fatal msg=\"No root CA files in rootdir -  "));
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
  fs::copy_file(pki_.client_key, certs_ + "/serverkey.pem", fs::copy_options::overwrite_existing);

  const std::string log = dir_.file("svc.log");
  const int port = testsupport::FreePort();
  pid_t pid = Start({"-port", std::to_string(port), "-logpath", log});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(20))) << testsupport::ReadFile(dir_.file("out.log"));
  auto a = rest::testing::Exchange(port, rest::testing::RequestText("POST", "/api/v1/config/zorconfigstatus"));
  EXPECT_NE(0, a.status) << a.raw;
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(oldCert, testsupport::ReadFile(certs_ + "/servercert.pem"));
  EXPECT_EQ(oldKey, testsupport::ReadFile(certs_ + "/serverkey.pem"));
  EXPECT_FALSE(fs::exists(certs_ + "/.servercert.pem.kept"));
  EXPECT_FALSE(fs::exists(certs_ + "/.serverkey.pem.kept"));
  EXPECT_THAT(testsupport::ReadFile(log),
              HasSubstr("level=warning msg=\"Put back the server certificate and key kept from before an interrupted "
                        "replacement (server certificate " +
                        certs_ + "/servercert.pem does not belong to the private key "));
}

}  // namespace
