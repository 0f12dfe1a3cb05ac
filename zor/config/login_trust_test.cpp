// Who may log in, asked of the zorconfiguration program itself against a
// private ZooKeeper, MariaDB and two slapd servers: the directory the node is
// configured with and a rogue one. On a configured node no request, with or
// without a token or client certificate, no restart without ZK_URI in the
// start environment, and no odd form of the local configuration file lets a
// user outside the role table or another directory log in or refresh a token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "platform/strings/strings.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/tcp_forwarder.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/program_testing.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/zjwt/zjwt.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

using ::testing::HasSubstr;
using S = testsupport::SlapdServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The servers and the product root, made once for the test process. The node
// stores the directory's host, the database's TLS files and one administrator
// role (the directory's admin), and has its key pair and a data key (so a
// full configuration finds an existing one); the database address and
// account come from the service's start environment.
struct World {
  config::testing::Sandbox box{"logintrust", config::testing::Stores::kUsed};
  const testsupport::TempDir& dir = box.dir();
  std::string root = box.root();
  std::string certs = box.certs() + "/";
  testsupport::ZooKeeperServer& zk = testsupport::ZooKeeperServer::Shared();
  testsupport::MariaDbServer& db = testsupport::MariaDbServer::Shared();
  S directory, rogue;
  std::string rogue_ca = dir.file("rogue-ca.pem");  // outside the product folders
  std::string fifo = dir.file("ca.fifo");

  World() {
    box.InstallServer(zk.client_cert(), zk.client_key(), {zk.ca_file(), directory.pki().ca_cert});
    testsupport::WriteFile(rogue_ca, testsupport::ReadFile(rogue.pki().ca_cert));
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");

    box.InstallStoreClient(certs + "rootCAs/SSCert.pem", certs + "servercert.pem", certs + "serverkey.pem");
    InStore([&] {
      ResetParameters();
      zcrypt::KeyPackage keys;
      if (auto err = zcrypt::GenerateAndWriteKeyPair(certs)) throw std::runtime_error(err->Error());
      if (auto err = keys.InitKeys(certs)) throw std::runtime_error(err->Error());
      keys.SetZORKeysPath(root + "/etc/opt/kestro/zor/.creds/");
      if (auto err = keys.GenerateZORKey(zzk::Store::Node())) throw std::runtime_error(err->Error());
    });

    db.RootSql("DROP DATABASE IF EXISTS ZORCore");
    const zcrypt::DBCreds creds{Database(), db.x509_account().user, db.x509_account().password};
    const zcrypt::DBSecureInfo secure{"yes", db.pki().ca_cert, db.pki().client_cert, db.pki().client_key};
    adb::sqlDb auth;
    auth.SetSettingsSource(
        adb::DBSettingsSource{[creds](zcrypt::DBCreds* out) { return *out = creds, gofmt::error(); },
                              [secure](zcrypt::DBSecureInfo* out) { return *out = secure, gofmt::error(); },
                              [](std::string* out) { return out->clear(), gofmt::error(); }});
    if (auto err = auth.Init()) throw std::runtime_error(err->Error());
    if (auto err = auth.InsertRole("admin", S::kAdminDn, "user", "rootadmin")) {
      throw std::runtime_error(err->Error());
    }
    auth.Fini();
  }

  std::string Database() const { return db.host() + ":" + std::to_string(db.port()); }

  // Runs fn with this process on the store as the service reaches it, with
  // the node's files under its working directory; it never sets ZOR_ROOT.
  template <class Fn>
  void InStore(Fn fn) {
    const config::testing::KeepProcessState keep;
    fs::current_path(dir.file("work"));
    nodesettings::SetServers(zk.address());
    env::Set("ZK_USER", zk.digest_user());
    env::Set("ZK_PASS", zk.digest_password());
    zzk::Reset();
    zzk::testing::ForgetCredentials();
    fn();
    zzk::Reset();
  }
  // The stored parameters the cases start from (a full configuration
  // changes some).
  void ResetParameters() {
    const std::pair<const char*, std::string> params[] = {
        {"ldaphost", directory.hostport()},
        {"dburi", ""},
        {"dbsecure", "yes"},
        {"dbclientca", db.pki().ca_cert},
        {"dbclientcert", db.pki().client_cert},
        {"dbclientkey", db.pki().client_key},
    };
    for (const auto& [name, value] : params) {
      if (auto err = zzk::Store::Node().SetConfigParam(name, value)) throw std::runtime_error(err->Error());
    }
  }
  std::string Param(const char* name) {
    std::string value;
    InStore([&] {
      auto r = zzk::Store::Node().GetConfigParam(name);
      value = r.err() ? "<" + r.err()->Error() + ">" : r.value();
    });
    return value;
  }
  void SetParam(const char* name, const std::string& value) {
    InStore([&] { EXPECT_EQ(nullptr, zzk::Store::Node().SetConfigParam(name, value)) << name; });
  }

  // A full configuration of this node, with the installed certificates, as
  // a client that changes some values sends all of them again.
  gojson::Value FullConfiguration() const {
    return config::testing::FullConfigurationBody(db, db.x509_account(), "yes", zk.address(), directory);
  }
};
World* w = nullptr;

using config::testing::As;
using config::testing::Eventually;
using config::testing::ProgramRunner;
using config::testing::Tokens;

// One run of the program with the world's settings in its start environment
// and, when given, the store servers in ZK_URI; db_uri false: the start
// environment names no database address. Its requests carry nothing unless
// a case says so; a client certificate is the store's.
ProgramRunner StartService(const std::string& zk_uri, bool db_uri = true) {
  config::testing::Requests r;
  r.cert_file = w->zk.client_cert();
  r.key_file = w->zk.client_key();
  ProgramRunner run(w->root, w->dir.file("service.out"), w->dir.file("service.log"), r);
  config::testing::Launch l = config::testing::StoreLaunch(w->zk, w->dir.file("service.log"), zk_uri);
  l.env["DB_URI"] = db_uri ? w->Database() : "";
  l.env["DB_USER"] = w->db.x509_account().user;
  l.env["DB_PASS"] = w->db.x509_account().password;
  run.Start(l);
  return run;
}

class LoginTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!w) w = new World;
  }
  void SetUp() override {
    fs::remove_all(ConfigFile());
    w->InStore([] { w->ResetParameters(); });
  }
  void TearDown() override { fs::remove_all(ConfigFile()); }

  static std::string ConfigFile() { return w->root + "/etc/opt/kestro/zor/config"; }
  static std::string StoreLine() { return "ZK_URI = " + w->zk.address(); }

  static gojson::Value With(gojson::Value body, const char* key, const std::string& value) {
    body[key] = value;
    return body;
  }

  // The configured directory's administrator, a directory user outside the
  // role table, and the rogue directory's user of the administrator's DN.
  static void ExpectTheRulesHold(const ProgramRunner& s, const std::string& after) {
    EXPECT_EQ("200 ", s.AdminLogin()) << after;
    EXPECT_EQ("401 ErrAccessDenied", s.Login(S::kReaderDn, S::kReaderPassword)) << after;
    EXPECT_EQ("401 ErrAccessDenied", s.Login(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca))
        << after;
  }
};

TEST_F(LoginTrustTest, NoRouteThatSetsTheStoreServersSwitchesTheRulesOff) {
  const auto s = StartService(w->zk.address());
  ExpectTheRulesHold(s, "start");
  struct Case {
    const char* route;
    const char* body;
    As as;
  } const cases[] = {
      {"registerscalewithzor", R"({"zk_uri":"","key":"AAECAw=="})", As::kClient},
      {"getzorconfiguration", R"({"zk_uri":""})", As::kAdministrator},
      {"initializekeysanddb", "{}", As::kAdministrator},
      {"setdatascaleconfig", R"({"zkUri":"","server_uri":"ds1"})", As::kAdministrator},
      {"configurezor", R"({"zk_uri":""})", As::kAdministrator},
  };
  for (const auto& c : cases) {
    auto a = s.Post(c.route, c.body, c.as);
    EXPECT_NE(0, a.status) << c.route << ": " << a.raw;
    ExpectTheRulesHold(s, c.route);
  }
  // The client certificate alone may not empty the store servers at all.
  auto a = s.Post("registerscalewithzor", R"({"zk_uri":"","key":"AAECAw=="})", As::kClient);
  EXPECT_EQ(400, a.status) << a.raw;
  EXPECT_EQ("ErrInvalidInput", a.code);
}

TEST_F(LoginTrustTest, RestartWithTheStoreOnlyInTheLocalFileKeepsTheRules) {
  testsupport::WriteFile(ConfigFile(), "PORT=8443\nZK_URI = " + w->zk.address() + "\n\n", 0600);
  const auto s = StartService("");
  ExpectTheRulesHold(s, "restart");
  s.Post("getzorconfiguration", R"({"zk_uri":""})", As::kAdministrator);
  ExpectTheRulesHold(s, "getzorconfiguration");
}

TEST_F(LoginTrustTest, NodeNeverConfiguredTakesTheRequestsDirectory) {
  const auto s = StartService("");
  EXPECT_EQ("200 ", s.Login(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca));
  EXPECT_EQ("200 ",
            s.Login(S::kReaderDn, S::kReaderPassword, w->directory.hostport(), w->certs + "rootCAs/SSCert.pem"));
}

TEST_F(LoginTrustTest, FilesThatAreNoRegularFilesAnswerAtOnce) {
  const auto s = StartService("");
  for (const std::string& path : {std::string("/dev/zero"), w->fifo}) {
    const gojson::Value login = {{"ldap_admin_dn", S::kAdminDn},
                                 {"ldap_host", w->rogue.hostport()},
                                 {"ldap_pass", S::kAdminPassword},
                                 {"zorcacert", path}};
    const gojson::Value search = {
        {"ldap_host", w->rogue.hostport()}, {"context", S::kKjpServerDn}, {"zorcacert", path}};
    const gojson::Value certs = {
        {"zorservercert", w->zk.client_cert()}, {"zorserverkey", w->zk.client_key()}, {"zorcacert", path}};
    const gojson::Value dependency = {{"zk_uri", w->zk.address()},
                                      {"zorservercert", w->zk.client_cert()},
                                      {"zorserverkey", w->zk.client_key()},
                                      {"zorcacert", path}};
    struct Case {
      const char* route;
      gojson::Value body;
      As as;
    } const cases[] = {
        {"validateldapcreds", login, As::kNobody},
        {"ldapattribute", search, As::kAdministrator},
        {"validatecerts", certs, As::kAdministrator},
        {"validatedependency", dependency, As::kAdministrator},
    };
    for (const auto& c : cases) {
      const auto start = std::chrono::steady_clock::now();
      auto a = s.Post(c.route, c.body, c.as);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, std::chrono::seconds(1)) << c.route << " " << path;
      EXPECT_THAT(a.body, HasSubstr(path + ": not a regular file")) << c.route << ": " << a.raw;
      EXPECT_NE(200, a.status) << c.route;
    }
  }
  // Still serving.
  EXPECT_EQ("200 ", s.Login(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca));
}

// ---- empty values of a full configuration ------------------------------------

TEST_F(LoginTrustTest, EmptyStoreAddressKeepsTheConfiguredServers) {
  testsupport::WriteFile(ConfigFile(), "PORT=8443\n" + StoreLine() + "\n", 0600);
  {
    const auto s = StartService("");
    s.Configure(w->FullConfiguration(), "with the store");  // the store connection is made
    s.Configure(With(w->FullConfiguration(), "zk_uri", ""), "with an empty store address");
    ExpectTheRulesHold(s, "after the empty store address");
  }
  EXPECT_EQ("PORT=8443\n" + StoreLine() + "\n", testsupport::ReadFile(ConfigFile()));
  const auto restarted = StartService("");
  ExpectTheRulesHold(restarted, "restart");
}

TEST_F(LoginTrustTest, EmptyDirectoryHostKeepsTheStoredHost) {
  testsupport::WriteFile(ConfigFile(), StoreLine() + "\n", 0600);
  const auto s = StartService("");
  s.Configure(w->FullConfiguration(), "with the directory");
  s.Configure(With(w->FullConfiguration(), "ldap_host", ""), "with an empty directory host");
  EXPECT_EQ(w->directory.hostport(), w->Param("ldaphost"));
  ExpectTheRulesHold(s, "after the empty directory host");
}

TEST_F(LoginTrustTest, EmptyDatabaseAddressKeepsTheStoredOne) {
  testsupport::WriteFile(ConfigFile(), StoreLine() + "\n", 0600);
  const auto s = StartService("");
  s.Configure(w->FullConfiguration(), "with the database");
  s.Configure(With(w->FullConfiguration(), "db_uri", ""), "with an empty database address");
  EXPECT_EQ(w->Database(), w->Param("dburi"));
  // Restarted without the database in its environment, the node still
  // reads its role table.
  const auto restarted = StartService("", false);
  ExpectTheRulesHold(restarted, "restart");
}

TEST_F(LoginTrustTest, NoDatabaseAddressFailsEveryLogin) {
  // Configured, and no database address anywhere: the roles cannot be read.
  w->SetParam("dburi", "");
  const auto s = StartService(w->zk.address(), false);
  for (const auto& [dn, pass] : {std::pair{S::kReaderDn, S::kReaderPassword}, {S::kAdminDn, S::kAdminPassword}}) {
    EXPECT_EQ("500 ErrInternalError", s.Login(dn, pass)) << dn;
  }
  EXPECT_NE("200 ", s.Login(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca));
}

// ---- the local configuration file's form ---------------------------------------

TEST_F(LoginTrustTest, ByteOrderMarkIsNoPartOfTheStoreKey) {
  testsupport::WriteFile(ConfigFile(), "\xEF\xBB\xBFZK_URI=" + w->zk.address() + "\nPORT=8443\n", 0600);
  const auto s = StartService("");
  ExpectTheRulesHold(s, "file with a byte-order mark");
  s.Configure(w->FullConfiguration(), "full configuration");
  EXPECT_EQ(StoreLine() + "\nPORT=8443\n", testsupport::ReadFile(ConfigFile()));
}

TEST_F(LoginTrustTest, LinksThatCannotBeFollowedFailEveryLogin) {
  const std::string plain = w->dir.file("plain-file");
  testsupport::WriteFile(plain, "x");
  const std::string named = w->dir.file("named-config");
  testsupport::WriteFile(named, StoreLine() + "\n", 0600);
  struct Case {
    const char* name;
    std::string target;
    bool logins_fail;  // false: the rules hold
  } const cases[] = {
      {"dangling", w->dir.file("no-such-config"), true},
      {"into a missing folder", w->dir.file("no-such-folder/config"), true},
      {"through a file", plain + "/config", true},
      {"to a file naming the store", named, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(ConfigFile());
    fs::create_symlink(c.target, ConfigFile());
    const auto s = StartService("");
    if (!c.logins_fail) {
      ExpectTheRulesHold(s, c.name);
      continue;
    }
    EXPECT_EQ("500 ErrInternalError", s.AdminLogin()) << c.name;
    EXPECT_EQ("500 ErrInternalError", s.Login(S::kReaderDn, S::kReaderPassword)) << c.name;
    EXPECT_EQ("500 ErrInternalError", s.Login(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca))
        << c.name;
  }
}

TEST_F(LoginTrustTest, FullConfigurationAddsAMissingStoreLine) {
  testsupport::WriteFile(ConfigFile(), "PORT=8443\n", 0600);
  const std::string warning = "No coordination store configured";
  testsupport::WriteFile(w->dir.file("service.log"), "");  // earlier runs' entries
  {
    const auto s = StartService("");
    // Nothing names the store: the start says so.
    EXPECT_TRUE(s.WaitForLog(warning, 10s)) << s.log();
    s.Configure(w->FullConfiguration(), "full configuration");
    ExpectTheRulesHold(s, "after the full configuration");
  }
  EXPECT_EQ("PORT=8443\n" + StoreLine() + "\n", testsupport::ReadFile(ConfigFile()));
  testsupport::WriteFile(w->dir.file("service.log"), "");
  const auto restarted = StartService("");
  ExpectTheRulesHold(restarted, "restart");
  EXPECT_EQ(std::string::npos, restarted.log().find(warning));
}

// A full configuration reads and rewrites the file only when it is a regular
// file of at most 1 MiB; anything else is refused at once, naming the file,
// and the next full configuration is not held up.
TEST_F(LoginTrustTest, LocalFileThatIsNoRegularFileIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string text;
  } const cases[] = {
      {"FIFO", [] { ASSERT_EQ(0, ::mkfifo(ConfigFile().c_str(), 0600)); }, "not a regular file"},
      {"device", [] { fs::create_symlink("/dev/zero", ConfigFile()); }, "not a regular file"},
      {"directory", [] { fs::create_directories(ConfigFile()); }, "not a regular file"},
      {"over 1 MiB", [] { testsupport::WriteFile(ConfigFile(), StoreLine() + "\n" + std::string(1 << 20, '#')); },
       "larger than 1048576 bytes"},
  };
  const auto s = StartService(w->zk.address());
  for (const auto& c : cases) {
    fs::remove_all(ConfigFile());
    c.make();
    for (int i = 0; i < 2; i++) {
      const auto start = std::chrono::steady_clock::now();
      auto a = s.Configure(w->FullConfiguration(), 45s);
      ASSERT_NE(0, a.status) << c.name << ": no answer";  // held up: so is every later one
      EXPECT_LT(std::chrono::steady_clock::now() - start, 45s) << c.name;
      EXPECT_EQ(500, a.status) << c.name << ": " << a.raw;
      EXPECT_THAT(a.body, HasSubstr("Failed updating the config parameters")) << c.name;
    }
    EXPECT_THAT(s.log(), HasSubstr("open " + ConfigFile() + ": " + c.text)) << c.name;
  }
}

// ---- token refresh -------------------------------------------------------------

TEST_F(LoginTrustTest, RefreshOnAConfiguredNodeFollowsTheRoleTable) {
  const auto s = StartService("");
  // Never configured: the request's directory decides.
  const Tokens admin =
      s.LoginTokens(S::kAdminDn, S::kAdminPassword, w->directory.hostport(), w->certs + "rootCAs/SSCert.pem");
  const Tokens reader =
      s.LoginTokens(S::kReaderDn, S::kReaderPassword, w->directory.hostport(), w->certs + "rootCAs/SSCert.pem");
  const Tokens outsider = s.LoginTokens(S::kReaderDn, S::kReaderPassword, w->rogue.hostport(), w->rogue_ca);
  // The listed administrator's DN, from a directory of its own.
  const Tokens outsideAdmin = s.LoginTokens(S::kAdminDn, S::kAdminPassword, w->rogue.hostport(), w->rogue_ca);
  // Then the node is configured; no restart needed.
  testsupport::WriteFile(ConfigFile(), StoreLine() + "\n", 0600);
  auto refresh = [&](const Tokens& t) {
    const gojson::Value auth = {{"reftoken", t.ref}, {"authtoken", t.auth}};
    const gojson::Value ref = {{"reftoken", t.ref}};
    return std::pair{s.Post("refreshauthtoken", auth, t.ref), s.Post("refreshrefreshtoken", ref, t.ref)};
  };
  for (const auto& [name, tokens] :
       {std::pair{"directory user", reader}, {"outside user", outsider}, {"outside administrator", outsideAdmin}}) {
    const auto [auth, ref] = refresh(tokens);
    EXPECT_EQ(401, auth.status) << name << ": " << auth.raw;
    EXPECT_EQ("ErrAccessDenied", auth.code) << name;
    EXPECT_EQ(401, ref.status) << name << ": " << ref.raw;
    EXPECT_EQ("ErrAccessDenied", ref.code) << name;
  }
  const auto [auth, ref] = refresh(admin);
  EXPECT_EQ(200, auth.status) << auth.raw;
  EXPECT_EQ(200, ref.status) << ref.raw;
  // The configured node's own tokens go on being renewed, refresh after
  // refresh.
  Tokens own = s.LoginTokens(S::kAdminDn, S::kAdminPassword, "", "");
  for (int i = 0; i < 3; i++) {
    const auto [a, r] = refresh(own);
    ASSERT_EQ(200, a.status) << a.raw;
    ASSERT_EQ(200, r.status) << r.raw;
    gojson::Value v;
    ASSERT_EQ(nullptr, gojson::Parse(r.body, &v));
    own.ref = v["reftoken"].get<std::string>();
  }
}

// ---- the role table and the directory's DNs ------------------------------------

// Runs sql as the database's root; the role rows stored as the auth store
// stores them (lower case).
void RootSql(const std::string& sql) { w->db.RootSql(sql); }
const char kAdminRoleRow[] =
    "INSERT INTO ZORCore.authroles (adminName, adminDN, role, objectType) "
    "VALUES ('admin', 'cn=admin,ou=people,o=zortest', 'rootadmin', 'user')";

TEST_F(LoginTrustTest, EmptyRoleTableFailsEveryLogin) {
  struct Restore {
    ~Restore() {
      RootSql(
          "CREATE TABLE IF NOT EXISTS ZORCore.authroles (adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) "
          "NOT NULL, role VARCHAR(32) NOT NULL, objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName))");
      RootSql("DELETE FROM ZORCore.authroles");
      RootSql(kAdminRoleRow);
    }
  } restore;
  RootSql("DELETE FROM ZORCore.authroles");
  testsupport::WriteFile(w->dir.file("service.log"), "");
  {
    const auto s = StartService(w->zk.address());
    EXPECT_EQ("500 ErrInternalError", s.Login(S::kReaderDn, S::kReaderPassword));
    EXPECT_EQ("500 ErrInternalError", s.AdminLogin());
    EXPECT_THAT(s.log(), HasSubstr("The administrator role table of the configured database is empty"));
  }
  // A database restored without the table: the start makes an empty one.
  RootSql("DROP TABLE ZORCore.authroles");
  const auto restarted = StartService(w->zk.address());
  EXPECT_EQ("500 ErrInternalError", restarted.Login(S::kReaderDn, S::kReaderPassword));
  EXPECT_EQ("500 ErrInternalError", restarted.AdminLogin());
}

// Entries whose DNs differ only in escaped separators or blanks inside a
// value are distinct entries of the directory: listing one lets in only it.
TEST_F(LoginTrustTest, LookAlikeDnsAreOtherUsers) {
  struct Pair {
    const char* name;
    std::string listed, lookalike, cn_listed, cn_lookalike;
  } const pairs[] = {
      {"smith", R"(cn=Smith\, John,ou=people,o=zortest)", R"(cn=Smith\,John,ou=people,o=zortest)", "Smith, John",
       "Smith,John"},
      {"lee", R"(cn=Lee\+ Kim,ou=people,o=zortest)", R"(cn=Lee\+Kim,ou=people,o=zortest)", "Lee+ Kim", "Lee+Kim"},
      {"ann", R"(cn=Ann\= Bo,ou=people,o=zortest)", R"(cn=Ann\=Bo,ou=people,o=zortest)", "Ann= Bo", "Ann=Bo"},
      {"xy", "cn=x = y,ou=people,o=zortest", "cn=x=y,ou=people,o=zortest", "x = y", "x=y"},
  };
  const std::string password = "lookalike-Secret1";
  std::string ldif;
  for (const auto& p : pairs) {
    for (const auto& [dn, cn] : {std::pair{p.listed, p.cn_listed}, {p.lookalike, p.cn_lookalike}}) {
      ldif += "dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: x\nuserPassword: " + password + "\n\n";
    }
  }
  std::string out;
  // -c: entries of an earlier run are there already.
  testsupport::RunCommand({"ldapadd", "-c", "-x", "-H", w->directory.uri(), "-D", S::kRootDn, "-w", S::kRootPassword},
                          &out, w->directory.ToolEnv(), ldif);
  struct Restore {
    ~Restore() { RootSql("DELETE FROM ZORCore.authroles WHERE adminName <> 'admin'"); }
  } restore;
  for (const auto& p : pairs) {
    std::string dn = strings::AsciiLower(p.listed);
    for (size_t i = 0; (i = dn.find('\\', i)) != std::string::npos; i += 2) dn.insert(i, "\\");
    RootSql("INSERT INTO ZORCore.authroles (adminName, adminDN, role, objectType) VALUES ('" + std::string(p.name) +
            "', '" + dn + "', 'rootadmin', 'user')");
  }
  const auto s = StartService(w->zk.address());
  for (const auto& p : pairs) {
    EXPECT_EQ("200 ", s.Login(p.listed, password)) << p.listed << "\n" << out;
    EXPECT_EQ("401 ErrAccessDenied", s.Login(p.lookalike, password)) << p.lookalike;
  }
  ExpectTheRulesHold(s, "look-alike entries");
}

// ---- refused full configurations -------------------------------------------------

// The configuration read back and sent again, with another database: its
// directory values come under the read-back's keys, so the directory step
// refuses it, and nothing of it is applied.
TEST_F(LoginTrustTest, RefusedFullConfigurationChangesNothing) {
  testsupport::WriteFile(ConfigFile(), StoreLine() + "\n", 0600);
  {
    // The database account in the store, as a full configuration leaves it.
    const auto first = StartService("");
    first.Configure(w->FullConfiguration(), "first");
  }
  testsupport::WriteFile(ConfigFile(), StoreLine() + "\n", 0600);
  const std::string before = testsupport::ReadFile(ConfigFile());
  w->SetParam("dburi", w->Database());
  const auto s = StartService("");
  ExpectTheRulesHold(s, "start");
  auto forward = std::make_unique<testsupport::TcpForwarder>(0, w->db.port());
  gojson::Value readBack = w->FullConfiguration();
  readBack.erase("gatewayserver");
  readBack.erase("ldap_server_ctx");
  readBack["gateway_server"] = "192.0.2.7";
  readBack["ldap_server_context"] = S::kServerContextDn;
  readBack["db_uri"] = "127.0.0.1:" + std::to_string(forward->port());
  auto a = s.Configure(readBack);
  EXPECT_EQ(400, a.status) << a.raw;
  EXPECT_EQ("ErrInputError", a.code);
  EXPECT_THAT(a.body, HasSubstr("Insufficient input parameters"));
  EXPECT_EQ(w->Database(), w->Param("dburi"));
  EXPECT_EQ(before, testsupport::ReadFile(ConfigFile()));
  // The auth store in use is the one before: the other address may go away.
  forward.reset();
  ExpectTheRulesHold(s, "after the refused full configuration");
}

// ---- writers beside a full configuration ---------------------------------------

// A full configuration held up by a message bus that never answers keeps no
// writer waiting: its outside checks come before its lock.
TEST_F(LoginTrustTest, WritersDoNotWaitBehindTheOutsideChecks) {
  testsupport::SilentListener bus;
  const auto s = StartService(w->zk.address());
  auto held = std::async(std::launch::async, [&] {
    auto a = s.Configure(With(w->FullConfiguration(), "kafka_uri", bus.address()));
    return std::pair{a, std::chrono::steady_clock::now()};
  });
  ASSERT_TRUE(Eventually([&] { return bus.Taken() > 0; }, 60s)) << s.log();
  const auto asked = std::chrono::steady_clock::now();
  auto a = s.Post("updatedbconnparam", R"({"db_conn_param":";app name=beside"})", As::kAdministrator);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(200, a.status) << a.raw;
  const auto [full, finished] = held.get();
  EXPECT_NE(200, full.status) << full.raw;
  using ms = std::chrono::milliseconds;
  EXPECT_LT(answered, finished) << "the writer waited for the full configuration: answered after "
                                << std::chrono::duration_cast<ms>(answered - asked).count() << " ms, "
                                << std::chrono::duration_cast<ms>(answered - finished).count()
                                << " ms after the full configuration";
  EXPECT_EQ(";app name=beside", w->Param("dbconnparam"));
}

// A token of an older form names no user: it is refused for its form, not as
// a user outside the role table.
TEST_F(LoginTrustTest, ARefreshTokenThatNamesNoUserIsRefusedForItsForm) {
  const auto s = StartService("");
  testsupport::WriteFile(ConfigFile(), StoreLine() + "\n", 0600);
  const zjwt::Claims c{{"jti", "0b6f2b1e-2222-4000-8000-0000000000bb"}, {"type", "uref"}, {"roles", "executeadmin"}};
  const std::string ref = s.Token(c, 300 * gotime::Second);
  const gojson::Value body = {{"reftoken", ref}};
  const auto a = s.Post("refreshrefreshtoken", body, ref);
  EXPECT_EQ("ErrTokenInvalidOrExpired", a.code) << a.raw;
  EXPECT_THAT(a.body, HasSubstr("The token names no user")) << a.raw;
}

// ---- what the log says of a failed login, and tokens of an earlier version ----

// With several administrators, the log tells whose login failed and from
// where: the entries of a failed login carry the DN and the client address.
TEST_F(LoginTrustTest, FailedLoginsNameTheUserAndTheClient) {
  // The log file is the suite's: only this case's entries count.
  const std::size_t before = config::testing::ReadIfThere(w->dir.file("service.log")).size();
  const auto s = StartService(w->zk.address());
  // A wrong password answers as the directory's refusal always has.
  const gojson::Value wrong = {{"ldap_admin_dn", S::kAdminDn}, {"ldap_pass", "not the password"}};
  const auto a = s.Post("validateldapcreds", gojson::Dump(wrong));
  EXPECT_EQ(500, a.status) << a.raw;
  EXPECT_EQ("ErrInternalError", a.code) << a.raw;
  EXPECT_EQ("401 ErrAccessDenied", s.Login(S::kReaderDn, S::kReaderPassword));
  const std::string log = config::testing::ReadIfThere(w->dir.file("service.log")).substr(before);
  const std::string client = " client=\"127.0.0.1:";
  auto entries = [&](const std::string& msg, const std::string& dn) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(msg) != std::string::npos && line.find(" dn=\"" + dn + "\"") != std::string::npos &&
          line.find(client) != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  };
  EXPECT_EQ(1u, entries("msg=\"Bind for admin failed: ", S::kAdminDn).size()) << log;
  EXPECT_EQ(1u, entries("msg=\"Ldap validation failed: ", S::kAdminDn).size()) << log;
  const auto refused = entries("msg=\"Ldap validation failed: ", S::kReaderDn);
  ASSERT_EQ(1u, refused.size()) << log;
  EXPECT_THAT(refused[0], HasSubstr("The user is not an administrator"));
}

// Tokens of the version before carry no directory host. Those issued after
// the directory host was stored come from a login bound to it and are
// renewed; older ones may come from any directory and are not.
TEST_F(LoginTrustTest, TokensOfAnEarlierVersionAreRenewedWhenIssuedAfterTheDirectoryWasStored) {
  const auto s = StartService(w->zk.address());
  auto earlier = [&](const char* jti) {
    zjwt::Claims c{{"jti", jti}, {"type", "uref"}, {"sub", S::kAdminDn}};
    Tokens t;
    t.ref = s.Token(c, 300 * gotime::Second);
    c["type"] = "uauth";
    c["uid"] = "";
    c["roles"] = "executeadmin";
    t.auth = s.Token(c, 120 * gotime::Second);
    return t;
  };
  auto refresh = [&](const Tokens& t) {
    const gojson::Value auth = {{"reftoken", t.ref}, {"authtoken", t.auth}};
    const gojson::Value ref = {{"reftoken", t.ref}};
    return std::pair{s.Post("refreshauthtoken", auth, t.ref), s.Post("refreshrefreshtoken", ref, t.ref)};
  };
  // The directory host was stored by SetUp; a token's time is in whole seconds.
  std::this_thread::sleep_for(2100ms);
  const Tokens after = earlier("0b6f2b1e-3333-4000-8000-0000000000cc");
  {
    const auto [auth, ref] = refresh(after);
    EXPECT_EQ(200, auth.status) << auth.raw;
    EXPECT_EQ(200, ref.status) << ref.raw;
  }
  // The host stored again after the tokens were issued.
  std::this_thread::sleep_for(2100ms);
  w->SetParam("ldaphost", w->directory.hostport());
  const auto [auth, ref] = refresh(after);
  for (const auto& answer : {auth, ref}) {
    EXPECT_EQ(401, answer.status) << answer.raw;
    EXPECT_EQ("ErrAccessDenied", answer.code);
    EXPECT_THAT(answer.body, HasSubstr("no \\\"ldaphost\\\" claim")) << answer.raw;
    EXPECT_THAT(answer.body, HasSubstr("log in again")) << answer.raw;
  }
}

// ---- a crash while the file is rewritten ----------------------------------------

// The service is killed at its first, second and third replacement of the
// local configuration file (a debugger stops it at rename). The file then
// holds the old lines or the new ones, never some of each.
TEST_F(LoginTrustTest, KillDuringTheLocalFileRewriteLeavesOneVersion) {
  const std::string old_text = "ZK_URI=" + w->zk.address() + "\nSECURE_DB_CONNECTION=no\nDB_CLIENT_CERT_PATH=/old/\n";
  const std::string ca_dir = w->db.pki().ca_cert.substr(0, w->db.pki().ca_cert.rfind('/') + 1);
  const std::string new_text = StoreLine() + "\nSECURE_DB_CONNECTION = yes\nDB_CLIENT_CERT_PATH = " + ca_dir + "\n";
  for (int skip = 0; skip < 3; skip++) {
    SCOPED_TRACE("killed at replacement " + std::to_string(skip + 1));
    testsupport::WriteFile(ConfigFile(), old_text, 0600);
    const auto s = StartService(w->zk.address());
    const std::string gdb_log = w->dir.file("gdb.log");
    fs::remove(gdb_log);
    testsupport::Process gdb({"gdb", "-q",
                              "-nx", "-batch",
                              "-p",  std::to_string(s.pid()),
                              "-ex", "set pagination off",
                              "-ex", "set confirm off",
                              "-ex", "break rename if $_regex((char*)$rsi, \".*/etc/opt/kestro/zor/config$\")",
                              "-ex", "ignore 1 " + std::to_string(skip),
                              "-ex", "echo ARMED\\n",
                              "-ex", "continue",
                              "-ex", "kill"},
                             gdb_log);
    ASSERT_TRUE(Eventually([&] { return gdb.log().find("ARMED") != std::string::npos; }, 60s)) << gdb.log();
    auto a = s.Configure(w->FullConfiguration());
    if (skip == 0) {
      EXPECT_EQ(0, a.status) << "not killed: " << a.raw;
    }
    const std::string text = testsupport::ReadFile(ConfigFile());
    EXPECT_TRUE(text == old_text || text == new_text) << text;
    if (a.status != 0) {
      EXPECT_EQ(200, a.status) << a.raw;
      EXPECT_EQ(new_text, text);
    }
  }
}

}  // namespace
