// Who may log in, asked of the zorconfiguration program itself against a
// private ZooKeeper, MariaDB and two slapd servers: the directory the node is
// configured with and a rogue one. On a configured node no request, with or
// without a token or client certificate, and no restart without ZK_URI in the
// start environment, lets a user outside the role table or another directory
// log in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

using ::testing::HasSubstr;
using S = testsupport::SlapdServer;
namespace fs = std::filesystem;

// The servers and the product root, made once for the test process. The node
// stores the directory's host, the database's TLS files and one administrator
// role (the directory's admin); the database address and account come from
// the service's start environment.
struct World {
  testsupport::TempDir dir{"logintrust"};
  std::string root = dir.file("root");
  std::string certs = root + "/etc/opt/kestro/zor/certs/";
  testsupport::ZooKeeperServer& zk = testsupport::ZooKeeperServer::Shared();
  testsupport::MariaDbServer& db = testsupport::MariaDbServer::Shared();
  S directory, rogue;
  std::string rogue_ca = dir.file("rogue-ca.pem");  // outside the product folders
  std::string fifo = dir.file("ca.fifo");

  World() {
    fs::create_directories(certs + "rootCAs");
    fs::create_directories(root + "/opt/kestro/zor/config/manageapp");
    fs::create_directories(root + "/var/opt/kestro/log/zor");
    testsupport::WriteFile(root + "/opt/kestro/zor/config/manageapp/index.html", "<html></html>");
    testsupport::WriteFile(certs + "rootCAs/SSCert.pem", testsupport::ReadFile(zk.ca_file()) +
                                                             testsupport::ReadFile(directory.pki().ca_cert));
    testsupport::WriteFile(certs + "servercert.pem", testsupport::ReadFile(zk.client_cert()));
    testsupport::WriteFile(certs + "serverkey.pem", testsupport::ReadFile(zk.client_key()), 0600);
    testsupport::WriteFile(rogue_ca, testsupport::ReadFile(rogue.pki().ca_cert));
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");

    // This process reaches the store with the node's files under its working
    // directory, as the service finds them; it never sets ZOR_ROOT itself.
    {
      const config::testing::KeepProcessState keep;
      fs::create_directories(dir.file("work/certs/rootCAs"));
      fs::copy_file(certs + "rootCAs/SSCert.pem", dir.file("work/certs/rootCAs/SSCert.pem"));
      fs::copy_file(certs + "servercert.pem", dir.file("work/certs/servercert.pem"));
      fs::copy_file(certs + "serverkey.pem", dir.file("work/certs/serverkey.pem"));
      fs::current_path(dir.file("work"));
      env::Set("ZK_URI", zk.address());
      env::Set("ZK_USER", zk.digest_user());
      env::Set("ZK_PASS", zk.digest_password());
      zzk::testing::ForgetCredentials();
      const std::pair<const char*, std::string> params[] = {
          {"ldaphost", directory.hostport()},   {"dburi", ""},
          {"dbsecure", "yes"},                  {"dbclientca", db.pki().ca_cert},
          {"dbclientcert", db.pki().client_cert}, {"dbclientkey", db.pki().client_key},
      };
      for (const auto& [name, value] : params) {
        if (auto err = zzk::SetConfigParam(name, value)) throw std::runtime_error(err->Error());
      }
    }

    db.RootSql("DROP DATABASE IF EXISTS ZORCore");
    const zcrypt::DBCreds creds{Database(), db.x509_account().user, db.x509_account().password};
    const zcrypt::DBSecureInfo secure{"yes", db.pki().ca_cert, db.pki().client_cert, db.pki().client_key};
    adb::Instance().SetSettingsSource(adb::DBSettingsSource{
        [creds](zcrypt::DBCreds* out) { return *out = creds, gofmt::error(); },
        [secure](zcrypt::DBSecureInfo* out) { return *out = secure, gofmt::error(); },
        [](std::string* out) { return out->clear(), gofmt::error(); }});
    if (auto err = adb::Instance().Init()) throw std::runtime_error(err->Error());
    if (auto err = adb::Instance().InsertRole("admin", S::kAdminDn, "user", "rootadmin")) {
      throw std::runtime_error(err->Error());
    }
    adb::Instance().Fini();
    adb::Instance().SetSettingsSource(adb::DefaultDBSettings());
  }

  std::string Database() const { return db.host() + ":" + std::to_string(db.port()); }
};
World* w = nullptr;

// One run of the program with the world's settings in its start environment
// and, when given, the store servers in ZK_URI.
class Service {
 public:
  explicit Service(const std::string& zk_uri) : port_(testsupport::FreePort()) {
    std::map<std::string, std::string> env = {
        {"ZOR_ROOT", w->root},
        {"ZK_USER", w->zk.digest_user()},
        {"ZK_PASS", w->zk.digest_password()},
        {"DB_URI", w->Database()},
        {"DB_USER", w->db.x509_account().user},
        {"DB_PASS", w->db.x509_account().password},
    };
    if (!zk_uri.empty()) env["ZK_URI"] = zk_uri;
    proc_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{config::testing::Program(), "-port", std::to_string(port_), "-logpath", w->dir.file("service.log")},
        w->dir.file("service.out"), env);
    if (!testsupport::WaitForPort(port_, std::chrono::seconds(20))) ADD_FAILURE() << proc_->log();
  }

  rest::testing::Answer Post(const std::string& route, const std::string& body, bool token = false,
                             bool client_cert = false) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (token) headers.emplace_back("Authorization", "Bearer " + AccessToken());
    rest::testing::ClientOptions o;
    if (client_cert) {
      o.cert_file = w->zk.client_cert();
      o.key_file = w->zk.client_key();
    }
    return rest::testing::Exchange(port_, rest::testing::RequestText("POST", "/api/v1/config/" + route, headers, body),
                                   o);
  }

  // status and error code of a login ("" for none).
  std::string Login(const std::string& dn, const std::string& pass, const std::string& host = "",
                    const std::string& ca = "") const {
    const gojson::Value v = {{"ldap_admin_dn", dn}, {"ldap_host", host}, {"ldap_pass", pass}, {"zorcacert", ca}};
    auto a = Post("validateldapcreds", gojson::Dump(v));
    return std::to_string(a.status) + " " + Code(a);
  }

  static std::string Code(const rest::testing::Answer& a) {
    gojson::Value v;
    if (gojson::Parse(a.body, &v) || !v.contains("error")) return "";
    return v["error"]["code"].get<std::string>();
  }

 private:
  static std::string AccessToken() {
    zjwt::Claims c{{"jti", "0b6f2b1e-1111-4000-8000-0000000000aa"}, {"type", "uauth"}, {"sub", S::kAdminDn},
                   {"roles", "executeadmin"}};
    return zjwt::NewToken(zjwt::CertificateKeyStore, c, 300 * gotime::Second)->token;
  }

  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

class LoginTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!w) w = new World;
  }
  void SetUp() override {
    fs::remove(ConfigFile());
    // Tokens the service takes: its own key pair (other suites of this
    // process install theirs).
    ASSERT_EQ(nullptr, zjwt::InitializeByKeyPair(zjwt::CertificateKeyStore, w->certs + "servercert.pem",
                                                 w->certs + "serverkey.pem"));
  }
  void TearDown() override { fs::remove(ConfigFile()); }

  static std::string ConfigFile() { return w->root + "/etc/opt/kestro/zor/config"; }

  // The configured directory's administrator, a directory user outside the
  // role table, and the rogue directory's user of the administrator's DN.
  static void ExpectTheRulesHold(const Service& s, const std::string& after) {
    EXPECT_EQ("200 ", s.Login(S::kAdminDn, S::kAdminPassword)) << after;
    EXPECT_EQ("401 ErrAccessDenied", s.Login(S::kReaderDn, S::kReaderPassword)) << after;
    EXPECT_EQ("401 ErrAccessDenied", s.Login(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca))
        << after;
  }
};

TEST_F(LoginTrustTest, NoRouteThatSetsTheStoreServersSwitchesTheRulesOff) {
  const Service s(w->zk.address());
  ExpectTheRulesHold(s, "start");
  struct Case {
    const char* route;
    const char* body;
    bool token, client_cert;
  } const cases[] = {
      {"registerscalewithzor", R"({"zk_uri":"","key":"AAECAw=="})", false, true},
      {"getzorconfiguration", R"({"zk_uri":""})", true, false},
      {"initializekeysanddb", "{}", true, false},
      {"setdatascaleconfig", R"({"zkUri":"","server_uri":"ds1"})", true, false},
      {"configurezor", R"({"zk_uri":""})", true, false},
  };
  for (const auto& c : cases) {
    auto a = s.Post(c.route, c.body, c.token, c.client_cert);
    EXPECT_NE(0, a.status) << c.route << ": " << a.raw;
    ExpectTheRulesHold(s, c.route);
  }
  // The client certificate alone may not empty the store servers at all.
  auto a = s.Post("registerscalewithzor", R"({"zk_uri":"","key":"AAECAw=="})", false, true);
  EXPECT_EQ(400, a.status) << a.raw;
  EXPECT_EQ("ErrInvalidInput", Service::Code(a));
}

TEST_F(LoginTrustTest, RestartWithTheStoreOnlyInTheLocalFileKeepsTheRules) {
  testsupport::WriteFile(ConfigFile(), "PORT=8443\nZK_URI = " + w->zk.address() + "\n\n", 0600);
  const Service s("");
  ExpectTheRulesHold(s, "restart");
  s.Post("getzorconfiguration", R"({"zk_uri":""})", true);
  ExpectTheRulesHold(s, "getzorconfiguration");
}

TEST_F(LoginTrustTest, NodeNeverConfiguredTakesTheRequestsDirectory) {
  const Service s("");
  EXPECT_EQ("200 ", s.Login(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca));
  EXPECT_EQ("200 ", s.Login(S::kReaderDn, S::kReaderPassword, w->directory.hostport(), w->certs + "rootCAs/SSCert.pem"));
}

TEST_F(LoginTrustTest, FilesThatAreNoRegularFilesAnswerAtOnce) {
  const Service s("");
  for (const std::string& path : {std::string("/dev/zero"), w->fifo}) {
    const gojson::Value login = {{"ldap_admin_dn", S::kAdminDn}, {"ldap_host", w->rogue.hostport()},
                                 {"ldap_pass", S::kAdminPassword}, {"zorcacert", path}};
    const gojson::Value search = {{"ldap_host", w->rogue.hostport()}, {"context", S::kKjpServerDn}, {"zorcacert", path}};
    const gojson::Value certs = {{"zorservercert", w->zk.client_cert()}, {"zorserverkey", w->zk.client_key()},
                                 {"zorcacert", path}};
    const gojson::Value dependency = {{"zk_uri", w->zk.address()}, {"zorservercert", w->zk.client_cert()},
                                      {"zorserverkey", w->zk.client_key()}, {"zorcacert", path}};
    struct Case {
      const char* route;
      gojson::Value body;
      bool token;
    } const cases[] = {
        {"validateldapcreds", login, false},
        {"ldapattribute", search, true},
        {"validatecerts", certs, true},
        {"validatedependency", dependency, true},
    };
    for (const auto& c : cases) {
      const auto start = std::chrono::steady_clock::now();
      auto a = s.Post(c.route, gojson::Dump(c.body), c.token);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, std::chrono::seconds(1)) << c.route << " " << path;
      EXPECT_THAT(a.body, HasSubstr(path + ": not a regular file")) << c.route << ": " << a.raw;
      EXPECT_NE(200, a.status) << c.route;
    }
  }
  // Still serving.
  EXPECT_EQ("200 ", s.Login(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca));
}

}  // namespace
