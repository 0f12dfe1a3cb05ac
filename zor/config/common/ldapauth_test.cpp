// Administrator login, token refresh and attribute search against private
// slapd, ZooKeeper and MariaDB servers.
#include "zor/config/common/ldapauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>

#include "platform/env/env.h"
#include "platform/gofmt/gofmt.h"
#include "platform/paths/paths.h"
#include "zor/config/common/dbcheck.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/auth/api/arest/directory_testenv.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zjwt/zjwt_testing.h"
#include "zor/shared/zzk/zzk.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using S = testsupport::SlapdServer;
using arest::testenv::Env;

std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }
using pyxerr::testing::Code;
using pyxerr::testing::Message;
// A failure that carries no directory result code maps to -1, so a case can also demand that an
// error did not come from the directory.
int LdapCode(const gofmt::error& err) { return arest::LdapResultCode(err).value_or(-1); }

// The clock of the key store, moved by tests.
std::atomic<std::int64_t> g_offset_ns{0};
// The real clock keeps running beneath the offset, so a time read later in a test may exceed the
// advanced amount by the time the test itself took.
std::int64_t TestNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         g_offset_ns.load();
}
// Steps add up until SetUp sets the offset back to 0: Advance(60), then Advance(62), leaves the
// clock 122 s ahead. The factor is widened first because 3 s in nanoseconds already exceeds a
// 32-bit int.
void Advance(int seconds) { g_offset_ns += std::int64_t(seconds) * 1000000000; }

// Goes through the real validation, so a token that is already expired on the test clock fails
// here; read the claims before advancing past the lifetime. It returns a value, which rules out
// ASSERT macros, so a bad token is reported and the test goes on.
zjwt::Claims ClaimsOf(const std::string& token) {
  auto v = zjwt::ValidateToken(zjwt::CertificateKeyStore, token);
  EXPECT_EQ(nullptr, v.err()) << Text(v.err());
  return v.value();
}
// Expiry minus issue time, in seconds. Both come from the token itself, so the result does not
// depend on how far the clock was moved.
double Lifetime(const zjwt::Claims& c) { return c.at("exp").get<double>() - c.at("iat").get<double>(); }

// The tests share one directory, one coordination store, one auth database and the process-wide
// kept connection. SetUp therefore rebuilds the settings, roles and clock before each test, but
// the kept connection survives from one test to the next.
class LoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Env();
    const auto& pki = Env().slapd().pki();
    // The directory server's own key pair also signs the tokens here; both halves must come from
    // the same pair.
    const std::string cert = Env().scratch("tokencert.pem"), key = Env().scratch("tokenkey.pem");
    testsupport::WriteFile(cert, testsupport::ReadFile(pki.server_cert));
    testsupport::WriteFile(key, testsupport::ReadFile(pki.server_key), 0600);
    ASSERT_EQ(nullptr, zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, cert, key));
    zjwt::testing::SetClock(TestNow);
  }
  // The clock hook is process-wide, so it is taken out again for suites that run after this one.
  static void TearDownTestSuite() { zjwt::testing::SetClock(nullptr); }
  void SetUp() override {
    g_offset_ns = 0;
    // Covers a directory left stopped by an earlier test.
    if (!Env().slapd().running()) Env().slapd().Start();
    // Has to come before the InsertRole calls below, which would otherwise be wiped again.
    Env().ClearAuthStore();
    // Open on the test database with the node's settings of now, so that a
    // login finds it current.
    ASSERT_EQ(nullptr, common::OpenADB(Env().auth()));
    // The node's servers are set before the write to the node store that follows, as a previous
    // test may have emptied them or pointed them at a dead port.
    nodesettings::SetServers(Env().zk().address());
    // An empty value means no directory host is stored, so a login may name its own host. Tests of
    // the host rule store one themselves.
    ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("ldaphost", ""));
    // With this file in place the node counts as configured, so the role rule applies from the
    // start of each test.
    Configure(Env().zk().address());
    // The node's administrators.
    ASSERT_EQ(nullptr, Env().auth().InsertRole("admin", S::kAdminDn, "user", "rootadmin"));
    // The reader is listed too, so its login succeeds by default; a test that wants it refused
    // must clear the table first.
    ASSERT_EQ(nullptr, Env().auth().InsertRole("reader", S::kReaderDn, "user", "readadmin"));
  }
  void TearDown() override {
    // remove_all because a test may have left a folder or a dangling link at this path; a link is
    // removed itself, not followed.
    std::filesystem::remove_all(paths::P(paths::kConfigFile));
    nodesettings::SetServers(Env().zk().address());
  }

  // The node's configured store, as the local configuration file names it
  // ("" leaves the node unconfigured).
  static void Configure(const std::string& servers) {
    // Clears whatever form the path has now, so that the write below makes a regular file.
    std::filesystem::remove_all(paths::P(paths::kConfigFile));
    // The setting sits between other lines and has blanks around the equals sign, so the parser is
    // exercised as well. With "" the line is still there but its value is empty, which counts as
    // not configured.
    testsupport::WriteFile(paths::P(paths::kConfigFile), "PORT=8443\nZK_URI = " + servers + "\n\nB=2\n", 0600);
  }

  // Names host and CA explicitly, so it works whether or not a directory host is stored. The CA
  // file lies under the certificate folder and so also passes the CA rule.
  static common::ValidateLdapRequest Admin() {
    return {S::kAdminDn, Env().slapd().hostport(), S::kAdminPassword, Env().ldapCa()};
  }
  // This entry has no uidnumber: its login succeeds with an empty uid.
  static common::ValidateLdapRequest Reader() {
    return {S::kReaderDn, Env().slapd().hostport(), S::kReaderPassword, Env().ldapCa()};
  }
  // A file outside the certificate folder.
  static std::string Outside(const std::string& name, const std::string& content) {
    const std::string p = Env().scratch(name);
    testsupport::WriteFile(p, content);
    return p;
  }
};

TEST_F(LoginTest, TokensOfALogin) {
  auto login = common::LoginAdmin(Env().auth(), Admin());
  ASSERT_EQ(nullptr, login.err()) << Text(login.err());
  EXPECT_EQ(S::kAdminUidNumber, login->uid);

  const auto ref = ClaimsOf(login->refToken);
  const auto auth = ClaimsOf(login->authToken);
  const std::string jti = ref.at("jti").get<std::string>();
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b, as in 1b4e28ba-2fa1-41d2-883f-0016d3cca427.
  EXPECT_TRUE(std::regex_match(jti, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << jti;
  EXPECT_EQ("uref", ref.at("type"));
  EXPECT_EQ("zor", ref.at("iss"));
  EXPECT_EQ(S::kAdminDn, ref.at("sub"));                    // the role rule of a refresh needs it
  EXPECT_EQ(Env().slapd().hostport(), ref.at("ldaphost"));  // and the directory rule
  EXPECT_EQ(360, Lifetime(ref));

  // The shared jti is what pairs the two tokens; a refresh refuses an access token whose jti
  // differs.
  EXPECT_EQ(jti, auth.at("jti"));
  EXPECT_EQ("uauth", auth.at("type"));
  EXPECT_EQ(S::kAdminUidNumber, auth.at("uid"));
  EXPECT_EQ(S::kAdminDn, auth.at("sub"));
  EXPECT_EQ("executeadmin", auth.at("roles"));  // one text, not a list
  EXPECT_EQ(120, Lifetime(auth));

  // The bound connection is the kept one; a second login replaces it.
  auto first = common::KeptLdapConn();
  ASSERT_NE(nullptr, first);
  auto reader = common::LoginAdmin(Env().auth(), Reader());
  ASSERT_EQ(nullptr, reader.err()) << Text(reader.err());
  EXPECT_EQ("", reader->uid);
  // The claim is present though empty; at() would throw if it had been left out.
  EXPECT_EQ("", ClaimsOf(reader->authToken).at("uid"));
  // The test still holds the first connection, so its address cannot be reused and the pointer
  // comparison proves a different object.
  EXPECT_NE(first, common::KeptLdapConn());
  EXPECT_NE(jti, ClaimsOf(reader->refToken).at("jti"));
}

TEST_F(LoginTest, FailedLogins) {
  // A successful login first, so there is a kept connection that the failures below could wrongly
  // replace.
  ASSERT_EQ(nullptr, common::LoginAdmin(Env().auth(), Admin()).err());
  const auto kept = common::KeptLdapConn();
  const auto& pki = Env().slapd().pki();
  // Placed in the certificate folder so that the location is acceptable and the failure comes from
  // checking the server's certificate.
  const std::string otherCa = paths::P(paths::kCertDir) + "otherca.pem";
  testsupport::WriteFile(otherCa, testsupport::ReadFile(pki.other_ca_cert));

  struct Case {
    const char* name;
    common::ValidateLdapRequest req;
    std::string code;   // coded errors
    // Compared in each case: -1 demands that the error carries no directory code. An empty code or
    // text, by contrast, skips its check.
    int ldapCode = -1;  // directory failures
    std::string text;
  };
  auto admin = Admin();
  auto wrongPass = admin, noPass = admin, noDn = admin, dead = admin, wrongCa = admin, noCa = admin, noPassword = admin;
  wrongPass.LdapPass = "wrong";
  // Must be stopped before the bind: in LDAP a simple bind with a DN and an empty password is an
  // unauthenticated bind, which a server may answer with success.
  noPass.LdapPass = "";
  noDn.LdapAdminDn = "";
  dead.LdapHost = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  wrongCa.ZorCaCert = otherCa;
  noCa.ZorCaCert = paths::P(paths::kCertDir) + "missing.pem";
  // Keeps the administrator's password, so the credentials are complete and it is the directory
  // that refuses them.
  noPassword.LdapAdminDn = S::kNoPasswordDn;
  const Case cases[] = {
      {"wrong password", wrongPass, "", ldap::kInvalidCredentials, ""},
      {"no password", noPass, pyxerr::ErrInvalidInputFormat, -1, "Incomplete ldap creds provided"},
      {"no DN", noDn, pyxerr::ErrInvalidInputFormat, -1, "Incomplete ldap creds provided"},
      {"unreachable", dead, "", ldap::kNetworkError, ""},
      {"wrong CA", wrongCa, "", ldap::kNetworkError, ""},
      {"missing CA", noCa, "", -1, "missing.pem: no such file or directory"},
      {"entry without password", noPassword, "", ldap::kInvalidCredentials, ""},
  };
  for (const auto& c : cases) {
    auto r = common::LoginAdmin(Env().auth(), c.req);
    ASSERT_NE(nullptr, r.err()) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(c.code, Code(r.err())) << c.name;
    }
    if (!c.text.empty()) {
      EXPECT_THAT(Text(r.err()), HasSubstr(c.text)) << c.name;
    }
    EXPECT_EQ(c.ldapCode, LdapCode(r.err())) << c.name << ": " << Text(r.err());
    // The value can be read beside the error and must then be empty, so a caller that overlooks
    // the error still gets no token.
    EXPECT_TRUE(r->authToken.empty() && r->refToken.empty()) << c.name;
    EXPECT_EQ(kept, common::KeptLdapConn()) << c.name;
    // Each string contains the empty one, so an empty password would make this check fail every
    // time; a byte not expected in error texts takes its place.
    EXPECT_THAT(Text(r.err()), ::testing::Not(HasSubstr(c.req.LdapPass.empty() ? "\x01" : c.req.LdapPass)));
  }
}

TEST_F(LoginTest, ConfiguredHostAndCaArePinned) {
  // Storing the host is what switches the host and CA rules on for this configured node.
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("ldaphost", Env().slapd().hostport()));
  // The stored host and the product root CA.
  common::ValidateLdapRequest bare{S::kAdminDn, "", S::kAdminPassword, ""};
  EXPECT_EQ(nullptr, common::LoginAdmin(Env().auth(), bare).err());
  EXPECT_EQ(nullptr, common::LoginAdmin(Env().auth(), Admin()).err());  // a CA under the certificate folder

  auto otherHost = Admin();
  // The directory's own port under another name: the stored host text has to match, not just the
  // place it leads to.
  otherHost.LdapHost = "localhost:" + std::to_string(Env().slapd().port());
  auto outsideCa = Admin();
  // The content is the right CA, so only its location can cause the refusal.
  outsideCa.ZorCaCert = Outside("ca.pem", testsupport::ReadFile(Env().slapd().pki().ca_cert));
  auto dotted = Admin();
  // Begins with the certificate folder as text but climbs out of it; surplus ".." steps at the
  // root stay there. Comparing prefixes without resolving the path would accept it.
  dotted.ZorCaCert = paths::P(paths::kCertDir) + "../../../../../../../../../../../.." + outsideCa.ZorCaCert;
  for (const auto& req : {otherHost, outsideCa, dotted}) {
    auto r = common::LoginAdmin(Env().auth(), req);
    EXPECT_EQ(pyxerr::ErrAccessDenied, Code(r.err())) << req.LdapHost << " " << req.ZorCaCert << ": " << Text(r.err());
  }

  // Requests point ZK_URI elsewhere for their own work: the pins hold.
  for (const std::string& uri : std::vector<std::string>{"", "127.0.0.1:" + std::to_string(testsupport::FreePort())}) {
    nodesettings::SetServers(uri);
    zzk::Reset();
    EXPECT_EQ(pyxerr::ErrAccessDenied, Code(common::LoginAdmin(Env().auth(), outsideCa).err())) << uri;
    EXPECT_EQ(pyxerr::ErrAccessDenied, Code(common::LoginAdmin(Env().auth(), otherHost).err())) << uri;
    // Succeeds without naming a host, so the stored one was read from the configured store:
    // neither an empty list nor the dead port could have supplied it.
    EXPECT_EQ(nullptr, common::LoginAdmin(Env().auth(), bare).err()) << uri;
  }
  nodesettings::SetServers(Env().zk().address());

  // With nothing configured, the request decides.
  Configure("");
  // The request refused above now passes although the directory host is still stored: the rules
  // depend on the node being configured, not on the stored value alone.
  EXPECT_EQ(nullptr, common::LoginAdmin(Env().auth(), outsideCa).err());
}

TEST_F(LoginTest, ConfiguredStateComesFromTheStartOrTheLocalFile) {
  struct Case {
    const char* name;
    std::string file;  // content; "<dir>" a folder in its place, "<none>" no file, "<dangling>" a dangling link
    // True also for a path that exists but cannot be read. Treating that as not configured would
    // let the request choose the host and CA.
    bool configured;
    std::string servers;
  } cases[] = {
      {"line with blanks", "A=1\n ZK_URI = h1:2181,h2 \n", true, "h1:2181,h2"},
      {"last line wins", "ZK_URI=a\nZK_URI=b\n", true, "b"},
      {"empty value", "ZK_URI =\n", false, ""},
      {"no line", "OLD_ZK_URI_X=1\n", false, ""},
      {"no file", "<none>", false, ""},
      {"byte-order mark", "\xEF\xBB\xBFZK_URI = h1\n", true, "h1"},
      {"dangling link", "<dangling>", true, ""},
      {"unreadable", "<dir>", true, ""},  // the last: the login below meets it
  };
  const std::string path = paths::P(paths::kConfigFile);
  for (const auto& c : cases) {
    // The previous case may have left a folder or a link here.
    std::filesystem::remove_all(path);
    if (c.file == "<dir>") {
      std::filesystem::create_directories(path);
    } else if (c.file == "<dangling>") {
      std::filesystem::create_symlink(path + ".missing", path);
    } else if (c.file != "<none>") {
      testsupport::WriteFile(path, c.file);
    }
    // The file decides only while the start environment has no ZK_URI, which would take
    // precedence. The cases also fix that blanks around key and value are dropped and that the key
    // must match whole: OLD_ZK_URI_X does not count.
    const auto got = common::ConfiguredStoreServers();
    EXPECT_EQ(c.configured, got->configured) << c.name;
    EXPECT_EQ(c.servers, got->servers) << c.name;
    EXPECT_EQ(c.file == "<dir>" || c.file == "<dangling>", got.err() != nullptr) << c.name;
  }
  // A file that cannot be read fails the login with its read error.
  auto r = common::LoginAdmin(Env().auth(), Admin());
  EXPECT_EQ(pyxerr::ErrInvalidInput, Code(r.err())) << Text(r.err());
  EXPECT_THAT(Text(r.err()), HasSubstr(path + ": not a regular file"));
  EXPECT_TRUE(r->authToken.empty());
}

TEST_F(LoginTest, OnlyListedAdministrators) {
  // No role at all: nobody.
  Env().ClearAuthStore();
  for (const auto& req : {Reader(), Admin()}) {
    auto r = common::LoginAdmin(Env().auth(), req);
    // An empty role table is reported as an internal error, distinct from the ErrAccessDenied an
    // unlisted DN gets once a role exists.
    EXPECT_EQ(pyxerr::ErrInternalError, Code(r.err())) << req.LdapAdminDn;
    EXPECT_EQ("No administrator role is stored", Message(r.err()));
    EXPECT_TRUE(r->authToken.empty());
  }
  // The same DN with other letter case and extra blanks; comparing plain strings would lock the
  // administrator out. The reader stays unlisted from here on, though its password is right.
  ASSERT_EQ(nullptr, Env().auth().InsertRole("admin", " CN=Admin, ou=people,o=zortest", "user", "rootadmin"));
  auto admin = common::LoginAdmin(Env().auth(), Admin());
  EXPECT_EQ(nullptr, admin.err()) << Text(admin.err());
  const auto kept = common::KeptLdapConn();
  // Refused after its bind: the kept connection stays the administrator's.
  auto reader = common::LoginAdmin(Env().auth(), Reader());
  EXPECT_EQ(pyxerr::ErrAccessDenied, Code(reader.err()));
  EXPECT_TRUE(reader->authToken.empty());
  EXPECT_EQ(kept, common::KeptLdapConn());
  // ZK_URI emptied by a request does not switch the rule off.
  nodesettings::SetServers("");
  zzk::Reset();
  EXPECT_EQ(pyxerr::ErrAccessDenied, Code(common::LoginAdmin(Env().auth(), Reader()).err()));
  EXPECT_EQ(kept, common::KeptLdapConn());
}

TEST_F(LoginTest, Refresh) {
  auto login = common::LoginAdmin(Env().auth(), Admin());
  ASSERT_EQ(nullptr, login.err()) << Text(login.err());
  const auto auth0 = ClaimsOf(login->authToken);

  Advance(60);
  auto fresh = common::RefUserAuthToken(Env().auth(), login->refToken, login->authToken);
  ASSERT_EQ(nullptr, fresh.err()) << Text(fresh.err());
  const auto auth1 = ClaimsOf(fresh.value());
  // The refresh copies these claims from the old access token; only the times are new.
  for (const char* k : {"jti", "sub", "uid", "roles", "type"}) EXPECT_EQ(auth0.at(k), auth1.at(k)) << k;
  // The refresh reads the role table of this configured node first: its
  // issue time may fall a second later.
  EXPECT_NEAR(auth0.at("iat").get<double>() + 60, auth1.at("iat").get<double>(), 2);
  EXPECT_EQ(120, Lifetime(auth1));

  auto ref = common::RefUserRefToken(Env().auth(), login->refToken);
  ASSERT_EQ(nullptr, ref.err()) << Text(ref.err());
  const auto ref1 = ClaimsOf(ref.value());
  EXPECT_EQ(auth0.at("jti"), ref1.at("jti"));
  EXPECT_EQ("uref", ref1.at("type"));
  // Counted from the refresh: issued at 60 s, it runs until 420 s after the login, where the
  // original ends at 360 s.
  EXPECT_EQ(360, Lifetime(ref1));
  // The refreshed refresh token still pairs with the login's access token.
  EXPECT_EQ(nullptr, common::RefUserAuthToken(Env().auth(), ref.value(), fresh.value()).err());

  // Wrong types and pairs.
  auto r = common::RefUserAuthToken(Env().auth(), login->authToken, login->authToken);
  EXPECT_EQ(pyxerr::ErrTokenInvalidOrExpired, Code(r.err()));
  EXPECT_EQ("Mismatch in refresh token type", Message(r.err()));
  EXPECT_EQ("Mismatch in refresh token type", Message(common::RefUserRefToken(Env().auth(), login->authToken).err()));
  r = common::RefUserAuthToken(Env().auth(), login->refToken, login->refToken);
  EXPECT_EQ(std::string("Mismatch between user refresh and auth token for user ") + S::kAdminDn, Message(r.err()));
  auto other = common::LoginAdmin(Env().auth(), Reader());
  ASSERT_EQ(nullptr, other.err());
  // Two valid tokens of the right types from different logins: the jti differs. The message names
  // the DN of the access token, not that of the refresh token.
  r = common::RefUserAuthToken(Env().auth(), login->refToken, other->authToken);
  EXPECT_EQ(pyxerr::ErrTokenInvalidOrExpired, Code(r.err()));
  EXPECT_EQ(std::string("Mismatch between user refresh and auth token for user ") + S::kReaderDn, Message(r.err()));

  // Expiry: the access token first, then the refresh token.
  Advance(62);  // 122 s after the login's access token, 62 s after the refreshed one
  r = common::RefUserAuthToken(Env().auth(), login->refToken, login->authToken);
  EXPECT_EQ(pyxerr::ErrTokenInvalidOrExpired, Code(r.err()));
  EXPECT_THAT(Message(r.err()), StartsWith("User Auth token validation failed <-> "));
  // Issued at 60 s, this access token is good until 180 s, and the clock stands at about 122 s.
  EXPECT_EQ(nullptr, common::RefUserAuthToken(Env().auth(), login->refToken, fresh.value()).err());
  // Now 362 s after the login, just past the 360 s of its refresh token.
  Advance(240);
  r = common::RefUserRefToken(Env().auth(), login->refToken);
  EXPECT_EQ(pyxerr::ErrTokenInvalidOrExpired, Code(r.err()));
  EXPECT_THAT(Message(r.err()), StartsWith("User Refresh token validation failed <-> "));
  // The access token has expired by now as well, yet the error is about the refresh token: that
  // one is validated first.
  r = common::RefUserAuthToken(Env().auth(), "not.a.token", fresh.value());
  EXPECT_THAT(Message(r.err()), StartsWith("User Refresh token validation failed <-> "));
  EXPECT_THAT(Text(r.err()), ::testing::Not(HasSubstr("not.a.token")));
}

// Once a directory host is stored, only tokens of that directory are renewed.
TEST_F(LoginTest, RefreshOnlyForTheConfiguredDirectory) {
  auto login = common::LoginAdmin(Env().auth(), Admin());
  ASSERT_EQ(nullptr, login.err()) << Text(login.err());
  // A refresh compares this text with the tokens' "ldaphost" claim, so no directory has to answer
  // there.
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("ldaphost", "192.0.2.1:636"));
  auto ref = common::RefUserRefToken(Env().auth(), login->refToken);
  EXPECT_EQ(pyxerr::ErrAccessDenied, Code(ref.err())) << Text(ref.err());
  auto auth = common::RefUserAuthToken(Env().auth(), login->refToken, login->authToken);
  EXPECT_EQ(pyxerr::ErrAccessDenied, Code(auth.err())) << Text(auth.err());
  EXPECT_TRUE(auth->empty());
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("ldaphost", Env().slapd().hostport()));
  // The very tokens refused above are renewed again: a refusal does not use them up.
  EXPECT_EQ(nullptr, common::RefUserRefToken(Env().auth(), login->refToken).err());
  EXPECT_EQ(nullptr, common::RefUserAuthToken(Env().auth(), login->refToken, login->authToken).err());
}

TEST_F(LoginTest, KeptConnectionLostWithTheDirectory) {
  ASSERT_EQ(nullptr, common::LoginAdmin(Env().auth(), Admin()).err());
  Env().slapd().Stop();
  // Works on the kept connection and does not bind anew, so the lost directory shows as a network
  // error.
  auto info = common::GetUserInfo(S::kAdminDn);
  // Restarted before the checks, so the directory is back whatever they find.
  Env().slapd().Start();
  EXPECT_EQ(ldap::kNetworkError, LdapCode(info.err())) << Text(info.err());
  EXPECT_THAT(Text(info.err()), HasSubstr("connection closed"));
  EXPECT_TRUE(info->authToken.empty());
}

TEST_F(LoginTest, AttributeSearch) {
  const std::string host = Env().slapd().hostport(), ca = Env().ldapCa();
  struct Case {
    std::string dn;
    bool found;
    std::string value;
  } cases[] = {
      {S::kTaggedContextDn, true, S::kTaggedValue1},
      {S::kKjpServerDn, true, S::kKjpValue},
      {S::kServerContextDn, false, ""},  // no attribute
      {S::kDeviceDn, false, ""},         // not a context entry
      {S::kHiddenContextDn, false, ""},  // not readable anonymously
  };
  for (const auto& c : cases) {
    auto r = common::SearchForZORConfigAttrInLdap(zzk::Store::Node(), host, ca, c.dn);
    EXPECT_EQ(nullptr, r.err()) << c.dn << ": " << Text(r.err());
    // An entry that exists but yields no value is a success with nullopt; only a missing entry,
    // tested below, is an error.
    EXPECT_EQ(c.found, r->has_value()) << c.dn;
    // This entry holds two values and LDAP does not fix their order, so either may come first.
    if (c.dn == S::kTaggedContextDn) {
      EXPECT_TRUE(r->value_or("") == S::kTaggedValue1 || r->value_or("") == S::kTaggedValue2) << r->value_or("");
    } else {
      EXPECT_EQ(c.value, r->value_or("")) << c.dn;
    }
  }
  auto missing = common::SearchForZORConfigAttrInLdap(zzk::Store::Node(), host, ca, S::kMissingDn);
  EXPECT_EQ(ldap::kNoSuchObject, LdapCode(missing.err()));
  EXPECT_FALSE(missing->has_value());

  // The stored host and the product root CA.
  ASSERT_EQ(nullptr, zzk::Store::Node().SetConfigParam("ldaphost", host));
  auto stored = common::SearchForZORConfigAttrInLdap(zzk::Store::Node(), "", "", S::kKjpServerDn);
  EXPECT_EQ(nullptr, stored.err()) << Text(stored.err());
  EXPECT_EQ(S::kKjpValue, stored->value_or(""));
  // A named host takes precedence over the stored one: the stored directory is reachable, but
  // there is no falling back to it.
  EXPECT_EQ(
      ldap::kNetworkError,
      LdapCode(common::SearchForZORConfigAttrInLdap(
                   zzk::Store::Node(), "127.0.0.1:" + std::to_string(testsupport::FreePort()), ca, S::kKjpServerDn)
                   .err()));
}

}  // namespace
