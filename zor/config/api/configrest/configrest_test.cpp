// The configuration service as Start sets it up, in this process, over real
// TLS: the route table, TLS versions and protocols, time-outs and limits.
#include "zor/config/api/configrest/configrest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <thread>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "testsupport/testsupport.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zlog/capture_testing.h"

namespace {

// The service in this process writes to clients that may have gone away; as
// the program does, a broken pipe is an error of that write only.
const bool kPipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using rest::testing::ErrorField;
using rest::testing::Exchange;
using rest::testing::RequestText;

// The product's installation, for every case of this binary.
const auto* const kInstallation = ::testing::AddGlobalTestEnvironment(new configrest::testing::InstallationEnvironment);

// The service as Start makes it, started for each case on the installation
// (its root and server pair) with a log of the case's own.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& root = configrest::testing::Installed().root;
    // Unreadable as a file: logged, skipped.
    fs::create_directories(root + "/etc/opt/kestro/zor/certs/rootCAs/subfolder");
    testsupport::WriteFile(root + "/etc/opt/kestro/zor/cipher.config", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n");
    fs::create_directories(root + "/opt/kestro/zor/config/manageapp");
    testsupport::WriteFile(root + "/opt/kestro/zor/config/manageapp/index.html", "<html>index</html>");

    port_ = testsupport::FreePort();
    gofmt::Result<std::unique_ptr<configrest::Service>> started = configrest::Start(std::to_string(port_), 1);
    ASSERT_EQ(started.err(), nullptr);
    service_ = std::move(started).value();
    ASSERT_TRUE(testsupport::WaitForPort(port_, std::chrono::seconds(20)));
  }
  // The server first: its loops and handler threads write to the log and
  // use the service's stores. The process's key package and the files of
  // the installation are then as a new process finds them.
  void TearDown() override {
    service_.reset();
    zcrypt::testing::Reset(zcrypt::ProcessKeys());
    const std::string& root = configrest::testing::Installed().root;
    fs::remove_all(root + "/etc/opt/kestro/zor/certs/rootCAs/subfolder");
    fs::remove(root + "/etc/opt/kestro/zor/cipher.config");
    fs::remove_all(root + "/opt/kestro/zor/config/manageapp");
  }

  rest::testing::Answer Post(const std::string& path, const std::string& token = "") const {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return Exchange(port_, RequestText("POST", path, h, "{}"));
  }

  // The first msg of the log after mark.
  std::string FirstMessageSince(size_t mark) const {
    std::string log = log_.Lines().substr(mark);
    size_t m = log.find(" msg=\"");
    if (m == std::string::npos) return "";
    return log.substr(m + 6, log.find('"', m + 6) - m - 6);
  }

  zlog::testing::LogCapture log_;
  int port_ = 0;
  std::unique_ptr<configrest::Service> service_;
};
class RouteTable : public ServiceTest {};
class Server : public ServiceTest {};

std::string Token(const std::string& type, const std::string& role = "executeadmin") {
  zjwt::Claims c{
      {"jti", "0b6f2b1e-1111-4000-8000-000000000002"}, {"type", type}, {"sub", "cn=admin,o=org"}, {"roles", role}};
  return zjwt::NewToken(zjwt::CertificateKeyStore, c, 120 * gotime::Second)->token;
}

// Whether the answer is a refusal of a token check (and not of a handler).
bool RefusedByTokenCheck(const rest::testing::Answer& a) {
  std::string detail = ErrorField(a, "detail");
  return a.status == 401 && (detail.rfind("Token validataion failed, ", 0) == 0 || detail == "Invalid token type" ||
                             detail == "Permission denied");
}

// The service's routes, in the order they are added to the router: name,
// path under /api/v1/config/, whether request logging runs outside the
// request context, and the token check.
enum class Check { kNone, kAccess, kRefresh };
struct RouteRow {
  const char* name;
  const char* path;
  bool log_first;
  Check check;
};
constexpr bool kLogFirst = true;
constexpr bool kContextFirst = false;
constexpr Check kNone = Check::kNone, kAccess = Check::kAccess, kRefresh = Check::kRefresh;
const RouteRow kRouteTable[] = {
    {"ConfigureDependency", "configdependency", kLogFirst, kAccess},
    {"ValidateCerts", "validatecerts", kLogFirst, kAccess},
    {"ValidateDependency", "validatedependency", kLogFirst, kAccess},
    {"ValidateLdapCreds", "validateldapcreds", kLogFirst, kNone},
    {"ConfigureZOR", "configurezor", kLogFirst, kAccess},
    {"LoadDockerImages", "loaddockerimages", kLogFirst, kAccess},
    {"StartZorServices", "startzorservices", kLogFirst, kAccess},
    {"GetLocalIp", "getlocalip", kLogFirst, kAccess},
    {"getZorConfiguration", "getzorconfiguration", kLogFirst, kAccess},
    {"CreateChainCerts", "createchaincerts", kLogFirst, kAccess},
    {"RegisterScaleWithZOR", "createservercerts", kLogFirst, kAccess},
    {"RegisterScaleWithZOR", "registerscalewithzor", kLogFirst, kNone},
    {"RestartService", "restartservice", kLogFirst, kAccess},
    {"EnableDisableService", "enabledisableservice", kLogFirst, kAccess},
    {"CheckServiceStatus", "checkservicestatus", kLogFirst, kNone},
    {"ReadZORConfigStatus", "zorconfigstatus", kContextFirst, kNone},
    {"ReadDetailedZORConfigStatus", "zordetailedconfigstatus", kContextFirst, kAccess},
    {"UpdateConfigStatus", "zorconfigupdate", kContextFirst, kAccess},
    {"InitializeKeysAndDB", "initializekeysanddb", kContextFirst, kAccess},
    {"GetServerCertsFromZOR", "getservercertsfromzor", kContextFirst, kAccess},
    {"UpdateConfigurationFileOnScale", "updatescaleconfig", kContextFirst, kAccess},
    {"SetDataScaleConfigOnZK", "setdatascaleconfig", kContextFirst, kAccess},
    {"RunActivateScript", "runactivatescript", kContextFirst, kAccess},
    {"RunHAActivateScript", "runactivatehascript", kContextFirst, kAccess},
    {"HealthCheck", "healthcheck", kContextFirst, kNone},
    // Repairs the installation: only for a signed-in administrator.
    {"Autofix", "autofix", kContextFirst, kAccess},
    {"CheckZORLdapAttribute", "ldapattribute", kContextFirst, kAccess},
    {"UpdateDbCreds", "updatedbcreds", kContextFirst, kAccess},
    {"UpdateDBConnParam", "updatedbconnparam", kContextFirst, kAccess},
    {"CheckInfraNodes", "checkinfranodes", kContextFirst, kNone},
    {"ListIpAddresses", "ips", kContextFirst, kAccess},
    {"UpdatePrefixPath", "updateprefixpath", kContextFirst, kAccess},
    {"UpdatePrefixPathZK", "updateprefixpathinzk", kContextFirst, kAccess},
    {"RefUserAuthToken", "refreshauthtoken", kContextFirst, kRefresh},
    {"RefUserRefToken", "refreshrefreshtoken", kContextFirst, kRefresh},
    {"DoesPathExist", "doespathexist", kContextFirst, kAccess},
};

TEST_F(RouteTable, EveryRouteWithItsTokenCheckAndChainOrder) {
  const rest::Routes routes = configrest::Routes(service_->stores);
  ASSERT_EQ(routes.size(), 36u);
  ASSERT_EQ(routes.size(), std::size(kRouteTable));
  // Handlers that run programs (systemctl, docker, ...) must find none of the host's.
  testsupport::TempDir no_programs("nopath");
  const std::string old_path = env::Get("PATH");
  env::Set("PATH", no_programs.path());
  struct RestorePath {
    std::string p;
    ~RestorePath() { env::Set("PATH", p); }
  } restore{old_path};
  const std::string access = Token("uauth"), readonly = Token("uauth", "readadmin"), uref = Token("uref");
  int n_tokenless = 0, n_refresh = 0, n_access = 0;
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& route = routes[i];
    const RouteRow& row = kRouteTable[i];
    SCOPED_TRACE(row.path);
    EXPECT_EQ(route.Name, row.name);
    EXPECT_EQ(route.Method, "POST");
    ASSERT_THAT(route.Pattern, StartsWith("/api/v1/config/"));
    const std::string pattern = std::string("/api/v1/config/") + row.path;
    EXPECT_EQ(route.Pattern, pattern);

    size_t mark = log_.Lines().size();
    auto bare = Post(pattern);
    EXPECT_THAT(FirstMessageSince(mark), StartsWith(row.log_first ? "ServeHTTP: Start" : "WithContext: r=0x"));

    if (row.check == kNone) {
      ++n_tokenless;
      EXPECT_FALSE(RefusedByTokenCheck(bare)) << bare.raw;
      continue;
    }
    EXPECT_TRUE(RefusedByTokenCheck(bare)) << bare.raw;
    EXPECT_EQ(ErrorField(bare, "code"), "ErrTokenInvalidOrExpired");
    if (row.check == kRefresh) {
      ++n_refresh;
      EXPECT_EQ(ErrorField(Post(pattern, access), "detail"), "Invalid token type");
      EXPECT_FALSE(RefusedByTokenCheck(Post(pattern, uref)));
      continue;
    }
    ++n_access;
    EXPECT_EQ(ErrorField(Post(pattern, uref), "detail"), "Invalid token type");
    auto denied = Post(pattern, readonly);
    EXPECT_EQ(denied.status, 401);
    EXPECT_EQ(ErrorField(denied, "code"), "ErrAccessDenied");
    auto passed = Post(pattern, access);
    EXPECT_FALSE(RefusedByTokenCheck(passed)) << passed.raw;
  }
  EXPECT_EQ(n_tokenless, 6);
  EXPECT_EQ(n_refresh, 2);
  EXPECT_EQ(n_access, 28);
}

TEST_F(RouteTable, SharedNameAndTheNoopRoute) {
  // createservercerts has nothing to do.
  auto a = Post("/api/v1/config/createservercerts", Token("uauth"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  // Both routes named RegisterScaleWithZOR are served by their own handlers,
  // not by the web application.
  a = Post("/api/v1/config/registerscalewithzor");
  EXPECT_NE(a.body, "<html>index</html>");
  EXPECT_EQ(a.headers.Get("Content-Type").rfind("text/html", 0), std::string::npos);
}

TEST_F(Server, XFrameOptionsOnEveryKindOfAnswer) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"error", RequestText("POST", "/api/v1/config/ips"), 401},
      {"static file", RequestText("GET", "/"), 200},
      {"preflight",
       RequestText("OPTIONS", "/api/v1/config/ips",
                   {{"Origin", "https://ui"}, {"Access-Control-Request-Method", "POST"}}),
       200},
      {"redirect", RequestText("POST", "/api/v1/config/ips/"), 301},
  };
  for (const auto& c : cases) {
    auto a = Exchange(port_, c.request);
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.raw;
    EXPECT_EQ(a.headers.Get("X-Frame-Options"), "SAMEORIGIN") << c.name;
  }
}

TEST_F(Server, TlsVersionsAndProtocols) {
  {
    rest::testing::ClientOptions o;
    o.min_version = TLS1_VERSION;
    o.max_version = TLS1_1_VERSION;
    o.legacy = true;
    rest::testing::TlsConn old(port_, o);
    EXPECT_FALSE(old.connected()) << old.version();
  }
  rest::testing::ClientOptions o;
  o.ca_file = configrest::testing::Installed().pki.ca_cert;
  o.alpn = {"h2", "http/1.1"};
  rest::testing::TlsConn c(port_, o);
  ASSERT_TRUE(c.connected()) << c.error();
  EXPECT_NE(c.alpn(), "h2");
  EXPECT_THAT(c.version(), StartsWith("TLSv1."));
  c.Send(RequestText("GET", "/"));
  auto a = rest::testing::ParseAnswer(c.ReadAll());
  EXPECT_THAT(a.raw, StartsWith("HTTP/1.1 200"));
  // TLS 1.2 with the configured suite.
  o.alpn.clear();
  o.max_version = TLS1_2_VERSION;
  rest::testing::TlsConn tls12(port_, o);
  EXPECT_TRUE(tls12.connected()) << tls12.error();
}

TEST_F(Server, BadInputIsRefusedOrCut) {
  // A header block that never ends is cut after the header time-out (1 s here).
  {
    rest::testing::ClientOptions o;
    rest::testing::TlsConn slow(port_, o);
    ASSERT_TRUE(slow.connected());
    slow.Send("POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nX-Slow: 1\r\n");
    bool closed = false;
    std::string got = slow.ReadAll(&closed);
    EXPECT_TRUE(closed) << "the connection stayed open";
    EXPECT_EQ(got, "");
  }
  // A body over 16 MiB is refused before it is read.
  {
    rest::testing::TlsConn big(port_, {});
    ASSERT_TRUE(big.connected());
    big.Send("POST /api/v1/config/ips HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
             std::to_string((16 << 20) + 1) + "\r\n\r\n");
    EXPECT_EQ(rest::testing::ParseAnswer(big.ReadAll()).status, 413);
  }
  // A header block over 1 MiB.
  auto a = Exchange(port_, RequestText("GET", "/", {{"X-Big", std::string((1 << 20) + 10, 'a')}}));
  EXPECT_EQ(a.status, 431);
  // A body of exactly 16 MiB still gets to the route.
  a = Exchange(port_, RequestText("POST", "/api/v1/config/createservercerts",
                                  {{"Authorization", "Bearer " + Token("uauth")}}, std::string(16 << 20, ' ')));
  EXPECT_EQ(a.status, 200);
  // The service still answers.
  EXPECT_EQ(Exchange(port_, RequestText("GET", "/")).status, 200);
}

TEST_F(Server, StartLogsItsSetUp) {
  std::string log = log_.Lines();
  EXPECT_THAT(log, HasSubstr("msg=\"[Initializing Configuration Service via HTTPs listener]\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Error while reading ca certificate from certs/rootCAs/subfolder\""));
  EXPECT_THAT(log, HasSubstr("msg=\"CipherSuit from config file [49199]\""));
  EXPECT_THAT(log, HasSubstr("msg=\"[Starting starting secure listener]\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Initializing Configuration service routes\\n\""));
}

}  // namespace
