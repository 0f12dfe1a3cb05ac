// Runs the real signhalvchain binary against the scripted libzurbapi.so
// stand-in and checks its messages, exit status, output files and the calls
// the library received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zurbapi/zurbapi_control.h"
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using zurbapi::Call;
using zurbapi::ToHex;

// The build passes the path in as a macro. The tool is started under this same path, so it is also
// the name the tool prints in its usage text.
const std::string kBin = SIGNHALVCHAIN_BIN;

// Built from kBin, so it must stay below it: constants of one file are initialized in the order
// they are written.
const std::string kUsage = "Usage: " + kBin +
                           " <host> <kjp_port> <tree_name> <admin_tvk_dn> <admin_password> <chainca_csr_pem_file>"
                           " <chainca_der_file> <halvca_der_file>\n";

// The calls of a successful run, in order.
const std::vector<std::string> kAllCalls = {
    "ZURBCreateContext",    "ZURBSetTreeName",          "ZURBConnectToIPAddress",
    "ZURBDSLogin",          "ZURBFindOrganizationalCA", "ZURBGetHostServerDN",
    "ZURBGetServerUTCTime", "ZURBGetServerInfo",        "ZURBGenerateCertificateFromCSR",
    "ZURBCertInfo",         "ZURBFindOrganizationalCA", "ZURBGetCACertificates",
    "ZURBDSLogout",         "ZURBFreeContext",
};
// Position of ZURBDSLogin in kAllCalls. It marks where a session begins, so it has to move with
// the list if calls are added before the login.
constexpr size_t kLoginIndex = 3;

// The calls of a run whose last library call of interest is kAllCalls[last]:
// that call failed, or (last_failed false) the tool failed right after it.
std::vector<std::string> CallsEndingAt(size_t last, bool last_failed = true) {
  // The end iterator is exclusive, hence the + 1: last = 7 copies the eight calls up to and
  // including ZURBGetServerInfo.
  std::vector<std::string> calls(kAllCalls.begin(), kAllCalls.begin() + last + 1);
  // When creating the context fails there is nothing to free, so the run ends on that call.
  if (last == 0 && last_failed) return calls;
  // A failed login leaves a context but no session, so the context is freed without a logout. A
  // login that succeeded, with the tool failing afterwards, takes the other branch.
  if (last < kLoginIndex || (last == kLoginIndex && last_failed)) {
    calls.push_back("ZURBFreeContext");
  } else {
    calls.push_back("ZURBDSLogout");
    calls.push_back("ZURBFreeContext");
  }
  return calls;
}

// The hex form in which the record shows a converted name: low byte first, with a two-byte zero at
// the end. "ab" gives 610062000000 and "" gives 0000.
std::string Utf16(const std::string& ascii) {
  std::string out;
  // The braces make a string of two characters, c and a zero. Parentheses would mean c copies of
  // the zero byte instead.
  for (char c : ascii) out += std::string{c, '\0'};
  return ToHex(out + std::string(2, '\0'));
}

// What the system keeps of an exit code. The cast to unsigned wraps negative codes modulo 256, so
// -669 gives 99, while 512 gives 0.
int LowByte(int32_t code) { return static_cast<int>(static_cast<uint32_t>(code) & 0xff); }

struct RunResult {
  // Not a value a process can exit with, so a result that was never filled in cannot pass for a
  // run.
  int status = -1;
  std::string out, err;
  std::vector<Call> calls;

  std::vector<std::string> Functions() const {
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.function);
    return names;
  }
  // The n-th (1-based) recorded call of function.
  const Call& Nth(const std::string& function, int n = 1) const {
    // The count goes down only on a matching name, because && skips --n otherwise. With n = 2 the
    // first match is passed over and the second returned.
    for (const auto& c : calls)
      if (c.function == function && --n == 0) return c;
    // Static, because the function returns a reference that must outlive it. ADD_FAILURE does not
    // stop the test, so the caller goes on with this empty call.
    static const Call none;
    ADD_FAILURE() << "no call " << function;
    return none;
  }
};

class SignhalvchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    csr_path_ = dir_.file("chainca.csr.pem");
    chain_path_ = dir_.file("chainca.der");
    ca_path_ = dir_.file("halvca.der");
    // The tool forwards the request bytes without parsing them, so the body need not be a real
    // request.
    testsupport::WriteFile(csr_path_, kCsr);
    // Element i becomes argv[i + 1] of the tool. Tests rely on these positions: 1 port, 2 tree
    // name, 3 admin DN, 4 password, 5 request, 6 chain-CA file, 7 CA file.
    args_ = {"10.1.2.3", "524", "ACME-TREE", "cn=admin,o=acme", "s3cret", csr_path_, chain_path_, ca_path_};
    // Bytes that a text-mode or truncating write would change.
    script_.certificate = std::string("\x30\x82\x00\x0a\r\n\x1a\xff", 9) + "chain";
    // The length is given because the bytes contain zeros, where a plain C string would end. The
    // result is 7 bytes and then "root", 11 in all.
    script_.ca_certificate = std::string("\x30\x82\x00\x00\n\n\x00", 7) + "root";
  }

  RunResult Run(const std::vector<std::string>& args, const std::string& stdin_text = "", bool stdin_is_pipe = false) {
    // Written anew on every run, so a change to script_ between two runs of one test takes effect.
    testsupport::WriteFile(dir_.file("control"), zurbapi::FormatScript(script_));
    // A run that stops before its first library call may leave no record. Without this the calls
    // of the previous run would be read as its own.
    fs::remove(dir_.file("record"));
    fs::remove(dir_.file("stderr"));
    // stderr apart from stdout, so that each is checked on its own.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", stdin_is_pipe ? "cat | \"$@\" 2>\"$SIGN_STDERR\"" : "exec \"$@\" 2>\"$SIGN_STDERR\"", "sh",
        kBin};
    // After -c and the command, "sh" becomes $0 and the binary $1, so "$@" is the tool with its
    // arguments, kept whole even when empty. With exec the tool replaces the shell and its status
    // is returned directly; in the piped form the shell returns the status of the last command,
    // which is again the tool.
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r;
    r.status = testsupport::RunCommand(argv, &r.out,
                                       {{zurbapi::kControlEnv, dir_.file("control")},
                                        {zurbapi::kRecordEnv, dir_.file("record")},
                                        {"LD_LIBRARY_PATH", ZURBAPI_LIB_DIR},
                                        {"SIGN_STDERR", dir_.file("stderr")}},
                                       stdin_text);
    r.err = Slurp(dir_.file("stderr"));
    r.calls = zurbapi::ParseRecord(Slurp(dir_.file("record")));
    return r;
  }

  RunResult Run() { return Run(args_); }

  // A missing file reads as empty text, so tests that must tell a missing file from an empty one
  // ask fs::exists.
  static std::string Slurp(const std::string& path) { return fs::exists(path) ? testsupport::ReadFile(path) : ""; }

  static constexpr const char* kCsr =
      "-----BEGIN CERTIFICATE REQUEST-----\nMIIBfake\n-----END CERTIFICATE REQUEST-----\n";

  testsupport::TempDir dir_{"signhalvchain"};
  std::string csr_path_, chain_path_, ca_path_;
  std::vector<std::string> args_;
  // Unless a test changes it, the library calls succeed and the CA is operational.
  zurbapi::Script script_;
};

TEST_F(SignhalvchainTest, WrongArgumentCountPrintsUsageOnly) {
  // No arguments, one too few and one too many; the tool wants eight.
  for (size_t n : {0, 7, 9}) {
    SCOPED_TRACE(n);
    std::vector<std::string> args = args_;
    // Makes nine arguments, the largest n, so that resize only cuts and never pads with empty
    // strings.
    args.push_back("extra");
    args.resize(n);
    RunResult r = Run(args);
    // The usage result -1 has the low byte 255. This path returns before the tool's closing "Could
    // not create" line, so the usage text stands alone.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.calls, IsEmpty());
  }
}

TEST_F(SignhalvchainTest, SuccessfulRunPassesValuesAndWritesBothFiles) {
  testsupport::WriteFile(chain_path_, std::string(100, 'x'));  // emptied, not overwritten in place
  RunResult r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  ASSERT_THAT(r.Functions(), ElementsAreArray(kAllCalls));
  EXPECT_EQ(Slurp(chain_path_), script_.certificate);
  EXPECT_EQ(Slurp(ca_path_), script_.ca_certificate);

  const std::string ctx = r.Nth("ZURBCreateContext").Get("context");
  // A .preset value is what the variable held when the call was made. The tool sets the context to
  // all ones before it is created.
  EXPECT_EQ(r.Nth("ZURBCreateContext").Get("context.preset"), "0xffffffffffffffff");
  for (const Call& c : r.calls) {
    EXPECT_EQ(c.Get("context"), ctx) << c.function;
    for (const auto& [key, value] : c.args) {
      if (key.rfind("reserved", 0) == 0 || key == "flags") {
        EXPECT_TRUE(value == "0" || value == "0x0") << c.function << " " << key;
      }
    }
  }
  EXPECT_EQ(r.Nth("ZURBSetTreeName").Get("tree_name"), Utf16("ACME-TREE"));
  const Call& connect = r.Nth("ZURBConnectToIPAddress");
  EXPECT_EQ(connect.Get("port"), "524");
  EXPECT_EQ(connect.Get("address"), ToHex("10.1.2.3"));
  const Call& login = r.Nth("ZURBDSLogin");
  EXPECT_EQ(login.Get("dn"), Utf16("cn=admin,o=acme"));
  EXPECT_EQ(login.Get("password"), ToHex("s3cret"));

  // Names are preset to 0 and handed back as the library gave them.
  for (int n : {1, 2}) EXPECT_EQ(r.Nth("ZURBFindOrganizationalCA", n).Get("ca_name.preset"), "0x0");
  const std::string ca = r.Nth("ZURBFindOrganizationalCA").Get("ca_name");
  EXPECT_EQ(r.Nth("ZURBGetHostServerDN").Get("ca_name"), ca);
  EXPECT_EQ(r.Nth("ZURBGetHostServerDN").Get("server_name.preset"), "0x0");
  EXPECT_EQ(r.Nth("ZURBGetCACertificates").Get("ca_name"), ca);
  const std::string server = r.Nth("ZURBGetHostServerDN").Get("server_name");
  for (const char* fn : {"ZURBGetServerUTCTime", "ZURBGetServerInfo", "ZURBGenerateCertificateFromCSR"})
    EXPECT_EQ(r.Nth(fn).Get("server_name"), server) << fn;

  const Call& info = r.Nth("ZURBGetServerInfo");
  EXPECT_EQ(info.Get("kind"), "2");
  for (const char* v : {"info_first", "validity_start", "validity_end", "ca_state"})
    EXPECT_EQ(info.Get(std::string(v) + ".preset"), "0") << v;

  const Call& issue = r.Nth("ZURBGenerateCertificateFromCSR");
  EXPECT_EQ(issue.Get("csr"), ToHex(kCsr));
  EXPECT_EQ(issue.Get("csr_length"), std::to_string(std::string(kCsr).size()));
  EXPECT_EQ(issue.Get("subject_flags"), "0");
  EXPECT_EQ(issue.Get("key_type"), "8");
  EXPECT_EQ(issue.Get("key_flags"), "0");
  EXPECT_EQ(issue.Get("first.value"), "0");
  EXPECT_EQ(issue.Get("first.length"), "2");
  EXPECT_EQ(issue.Get("first.data"), "a400");
  EXPECT_EQ(issue.Get("second.value"), "256");
  EXPECT_EQ(issue.Get("second.length"), "4");
  EXPECT_EQ(issue.Get("second.data"), "02000000");
  EXPECT_EQ(r.Nth("ZURBGetCACertificates").Get("format"), "16");

  // The password is gone from memory once the login has had it.
  EXPECT_EQ(r.Nth("ZURBDSLogout").Get("password.now"), ToHex(std::string(6, '\0')));
}

// The tool uses strtol in base 10, which skips leading blanks, takes a sign and stops at the first
// other character, and then keeps 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535.
TEST_F(SignhalvchainTest, PortIsTheDecimalPrefixLow16Bits) {
  const std::pair<const char*, const char*> cases[] = {
      {"8080abc", "8080"}, {"abc", "0"}, {"70000", "4464"}, {"  +443", "443"}, {"-1", "65535"}};
  for (const auto& [arg, port] : cases) {
    SCOPED_TRACE(arg);
    args_[1] = arg;
    RunResult r = Run(args_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Nth("ZURBConnectToIPAddress").Get("port"), port);
  }
}

TEST_F(SignhalvchainTest, NamesAreSentAsZeroTerminatedUtf16le) {
  const std::string longest(255, 'x');
  // The longest name has 255 characters; with its terminating zero it fills the 256 units of the
  // buffer exactly. The non-ASCII literal is split because "cd" would otherwise be read as more
  // digits of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {longest, Utf16(longest)},
      {"", "0000"},
      {"ab\xc3\xa9"
       "cd",
       Utf16("ab")},  // conversion stops at the first non-ASCII byte
  };
  for (const auto& [name, hex] : cases) {
    SCOPED_TRACE(name);
    args_[2] = name;
    args_[3] = name;
    RunResult r = Run(args_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.Nth("ZURBSetTreeName").Get("tree_name"), hex);
    EXPECT_EQ(r.Nth("ZURBDSLogin").Get("dn"), hex);
  }
  // Checks the expectation itself: 256 units are 512 bytes, at two hex digits a byte.
  EXPECT_EQ(Utf16(longest).size(), 2u * 512);
}

TEST_F(SignhalvchainTest, NameOf256CharactersIsRefusedBeforeAnyCall) {
  // The first number is the position in args_ that gets the long name. 256 characters and a zero
  // would need 257 units, one more than the buffer has.
  const std::pair<size_t, const char*> cases[] = {{2, "Tree name"}, {3, "Admin DN"}};
  for (const auto& [index, what] : cases) {
    SCOPED_TRACE(what);
    std::vector<std::string> args = args_;
    args[index] = std::string(256, 'x');
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, std::string(what) + " is longer than 255 characters\nCould not create user certificate: -2\n");
    EXPECT_THAT(r.calls, IsEmpty());
    EXPECT_FALSE(fs::exists(chain_path_));
    EXPECT_FALSE(fs::exists(ca_path_));
  }
}

TEST_F(SignhalvchainTest, EachLibraryFailureEndsTheRunWithItsCode) {
  struct Case {
    size_t index;  // into kAllCalls
    int32_t code;
    std::string line;
  };
  const Case cases[] = {
      {0, -601, "ZURBCreateContext failed (-601)\n"},
      {1, -602, "ZURBSetTreeName failed (-602)\n"},
      {2, -603, "ZURBConnectToIPAddress failed (-603)\n"},
      {3, -669, "ZURBDSLogin failed (-669)\n"},
      {3, 512, "ZURBDSLogin failed (512)\n"},  // low 8 bits 0: still a failing status
      {4, -605, "ZURBFindOrganizationalCA failed (-605)\n"},
      {5, -606, "ZURBGetHostServerDN failed (-606)\n"},
      {6, -607, "ZURBGetServerUTCTime failed (-607)\n"},
      {7, -608, "ZURBGetServerInfo of signing server failed (-608)\n"},
      {8, -609, "ZURBGenerateCertificateFromCSR failed (-609)\n"},
      {9, 7, "ZURBCertInfo failed (7)\n"},
      {10, -611, "ZURBFindOrganizationalCA failed (-611)\n"},
      {11, -612, "ZURBGetCACertificates failed (-612)\n"},
  };
  for (const Case& c : cases) {
    const std::string& fn = kAllCalls[c.index];
    SCOPED_TRACE(fn + " " + std::to_string(c.code));
    // Drops the failure set for the previous case, which would otherwise end this run too early.
    script_ = zurbapi::Script{};
    // ZURBFindOrganizationalCA is called twice, first for the issue (index 4) and again for the CA
    // export (index 10). Failing the second call alone reaches the export.
    int nth = c.index == 10 ? 2 : 1;
    script_.nth_results[{fn, nth}] = c.code;
    fs::remove(chain_path_);
    fs::remove(ca_path_);
    RunResult r = Run();
    EXPECT_EQ(r.err, c.line + "Could not create user certificate: " + std::to_string(c.code) + "\n");
    EXPECT_EQ(r.status, LowByte(c.code) != 0 ? LowByte(c.code) : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.Functions(), ElementsAreArray(CallsEndingAt(c.index)));
    // Only a failed CA export leaves the chain-CA file behind; the CA file never.
    EXPECT_EQ(fs::exists(chain_path_), c.index >= 10);
    EXPECT_FALSE(fs::exists(ca_path_));
    // The library is first given the password at the login, so earlier failures have no password
    // memory to look at. A failed login counts too, as the tool wipes before it frees the context.
    if (c.index >= kLoginIndex) {
      EXPECT_EQ(r.Nth("ZURBFreeContext").Get("password.now"), ToHex(std::string(6, '\0')));
    }
  }
}

TEST_F(SignhalvchainTest, CaNotOperationalIssuesNothing) {
  for (uint32_t state : {0u, 2u}) {
    SCOPED_TRACE(state);
    script_.ca_state = state;
    RunResult r = Run();
    // -1260 + 5 * 256 = 20.
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.err, "CA is not operational\nCould not create user certificate: -1260\n");
    EXPECT_THAT(r.Functions(), ElementsAreArray(CallsEndingAt(7, false)));
    EXPECT_FALSE(fs::exists(chain_path_));
    EXPECT_FALSE(fs::exists(ca_path_));
  }
}

// The start is the later of the CA's start and the server's time, the end the earlier of the CA's
// end and 730 days from the server's time. The limit counts from now, not from the start: a CA
// that starts 500 seconds later gives a certificate 500 seconds shorter than 730 days.
TEST_F(SignhalvchainTest, ValidityWindowIsClampedToTheCaAnd730Days) {
  constexpr uint32_t now = 1700000000, max = 63072000;
  struct Case {
    const char* what;
    uint32_t ca_start, ca_end, start, end;
  };
  const Case cases[] = {
      {"CA wider than both", 0, 0xffffffffu, now, now + max},
      {"CA ends within 730 days", 0, now + 1000, now, now + 1000},
      {"CA starts after now", now + 500, 0xffffffffu, now + 500, now + max},
      {"CA bounds exactly at the limits", now, now + max, now, now + max},
      {"CA ends one second after the limit", now - 1, now + max + 1, now, now + max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.server_time = now;
    script_.validity_start = c.ca_start;
    script_.validity_end = c.ca_end;
    // An odd value in the first result, to show that it does not influence the window.
    script_.info_first = 0xdead;
    RunResult r = Run();
    EXPECT_EQ(r.status, 0);
    const Call& issue = r.Nth("ZURBGenerateCertificateFromCSR");
    EXPECT_EQ(issue.Get("validity_start"), std::to_string(c.start));
    EXPECT_EQ(issue.Get("validity_end"), std::to_string(c.end));
  }
}

TEST_F(SignhalvchainTest, MissingRequestFileEndsTheSession) {
  args_[5] = dir_.file("no-such.pem");
  RunResult r = Run();
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(r.err, "Could not open " + args_[5] + "\nCould not create user certificate: -3\n");
  // The request is read after the login, so the run holds a session that must be logged out even
  // though no CA call was made.
  EXPECT_THAT(r.Functions(), ElementsAreArray(CallsEndingAt(kLoginIndex, false)));
  EXPECT_FALSE(fs::exists(chain_path_));
  EXPECT_FALSE(fs::exists(ca_path_));
}

TEST_F(SignhalvchainTest, ShortReadOfTheRequestStopsTheRun) {
  // A sysfs attribute claims a size of a page and reads back far less.
  const std::string path = "/sys/devices/system/cpu/online";
  struct stat st;
  // The test needs a file that reports more bytes than it delivers; where the system offers none,
  // it is skipped rather than failed.
  if (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) <= testsupport::ReadFile(path).size())
    GTEST_SKIP() << "no file here whose size exceeds what it reads";
  args_[5] = path;
  RunResult r = Run();
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.err, "Could not read " + path + "\nCould not create user certificate: -4\n");
  EXPECT_THAT(r.Functions(), ElementsAreArray(CallsEndingAt(kLoginIndex, false)));
  EXPECT_FALSE(fs::exists(chain_path_));
}

TEST_F(SignhalvchainTest, RequestOfUnknownSizeIsSentEmpty) {
  // A pipe cannot be sought, so the tool finds no size and takes it as 0. Run puts cat in front to
  // make sure that standard input really is a pipe.
  args_[5] = "/dev/stdin";
  RunResult r = Run(args_, "piped request bytes", /*stdin_is_pipe=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.Nth("ZURBGenerateCertificateFromCSR").Get("csr_length"), "0");
  EXPECT_EQ(Slurp(ca_path_), script_.ca_certificate);
}

TEST_F(SignhalvchainTest, UnwritableOutputIsReportedAndFails) {
  const std::string nowhere = dir_.file("missing-dir/out.der");
  for (size_t index : {6, 7}) {
    SCOPED_TRACE(index);
    std::vector<std::string> args = args_;
    args[index] = nowhere;
    // Otherwise a file left by the first round could satisfy the check of the second.
    fs::remove(chain_path_);
    fs::remove(ca_path_);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(r.err, "Could not write " + nowhere + "\nCould not create user certificate: -5\n");
    // A failed chain-CA write is only remembered while the export goes on, and the CA file is
    // written after its last library call, so both cases make the full set of calls.
    EXPECT_THAT(r.Functions(), ElementsAreArray(kAllCalls));
    // The other file is still written whole.
    if (index == 6) {
      EXPECT_EQ(Slurp(ca_path_), script_.ca_certificate);
    } else {
      EXPECT_EQ(Slurp(chain_path_), script_.certificate);
    }
  }
}

TEST_F(SignhalvchainTest, PasswordDashIsReadFromStandardInput) {
  const std::pair<const char*, std::string> cases[] = {
      {"pass word\nsecond line\n", "pass word"},
      {"crlf\r\n", "crlf"},
      {"no line end", "no line end"},
      {"", ""},
  };
  for (const auto& [input, password] : cases) {
    SCOPED_TRACE(input);
    args_[4] = "-";
    RunResult r = Run(args_, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.Nth("ZURBDSLogin").Get("password"), ToHex(password));
    EXPECT_EQ(r.Nth("ZURBFreeContext").Get("password.now"), ToHex(std::string(password.size(), '\0')));
  }
  args_[4] = "-";
  // The buffer takes 1023 characters and a zero, so the 1024th character without a line end makes
  // the tool give up. That happens before the context is created, hence no calls.
  RunResult r = Run(args_, std::string(2000, 'p'));
  EXPECT_EQ(r.status, 250);
  EXPECT_EQ(r.err,
            "Could not read the password from standard input\n"
            "Could not create user certificate: -6\n");
  EXPECT_THAT(r.calls, IsEmpty());
}

TEST(SignhalvchainLink, ImportsCarryTheLibrarySymbolVersion) {
  std::string dump;
  // objdump -T lists the dynamic symbols: *UND* marks those the binary imports, and the version
  // they are bound to stands in parentheses before the name.
  ASSERT_EQ(testsupport::RunCommand({"objdump", "-T", kBin}, &dump), 0) << dump;
  std::istringstream lines(dump);
  std::vector<std::string> imported;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ZURB") == std::string::npos) continue;
    EXPECT_NE(line.find("*UND*"), std::string::npos) << line;
    EXPECT_NE(line.find("(ZURBAPI_VERSION_2.5.2)"), std::string::npos) << line;
    // The symbol name is the last word of the line.
    imported.push_back(line.substr(line.rfind(' ') + 1));
  }
  std::sort(imported.begin(), imported.end());
  std::vector<std::string> expected(kAllCalls.begin(), kAllCalls.end());
  std::sort(expected.begin(), expected.end());
  // std::unique drops only neighbouring duplicates, so the list is sorted first.
  // ZURBFindOrganizationalCA occurs twice among the 14 calls, which leaves 13 names.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(expected.size(), 13u);
  // Comparing whole lists also catches a library function that is imported but not among the calls
  // of a successful run.
  EXPECT_EQ(imported, expected);
}

}  // namespace
