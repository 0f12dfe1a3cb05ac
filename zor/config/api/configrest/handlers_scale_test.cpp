// Scale-node registration end to end: a scale node's route and a
// configuration server's route, each on an HTTPS server of its own in this
// process, the peer call over real TLS with the node's client certificate,
// and the wrapped data key in the TLS ZooKeeper fixture. Also the scale
// configuration routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>

#include "platform/gojson/gojson.h"
#include "platform/https/https.h"
#include "platform/paths/paths.h"
#include "platform/tls/tls.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/config/api/configrest/store_testing.h"
#include "zor/config/common/scale.h"
#include "zor/microservices/common/api/rest/rest_testing.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/zzk/zzk.h"

namespace {

using configrest::testing::AccessToken;
using configrest::testing::ErrorField;
using configrest::testing::FakeProgram;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const rest::Route& RouteOf(const rest::Routes& routes, const std::string& name) {
  for (const auto& r : routes) {
    if (r.Pattern == "/api/v1/config/" + name) return r;
  }
  throw std::runtime_error("no route " + name);
}

// An HTTPS server on 127.0.0.1 with the fixture's localhost certificate.
std::unique_ptr<https::Server> Serve(tls::ServerConfig cfg, https::Handler handler) {
  const auto& pki = testsupport::ZooKeeperServer::Shared().pki();
  https::ServerOptions o;
  o.host = "127.0.0.1";
  o.port = "0";
  o.tls = std::move(cfg);
  o.tls.cert_file = pki.server_cert;
  o.tls.key_file = pki.server_key;
  // A connection closed without an answer names its cause in the test's output.
  o.error_log = [](const std::string& line) { std::fprintf(stderr, "test server: %s\n", line.c_str()); };
  auto s = std::make_unique<https::Server>(std::move(o), std::move(handler));
  if (gofmt::error err = s->Start()) throw std::runtime_error(gofmt::ErrorText(err));
  return s;
}

// The configuration server: the registration route's own chain behind TLS
// that asks for a client certificate of the fixture's CA; a test may answer
// in its place.
struct ConfigServer {
  tls::CertPool client_cas;
  std::mutex mu;
  std::function<void(https::Response&)> answer;  // null: the route answers
  std::vector<std::string> peers;                // subject of each caller's certificate, "none" without
  std::unique_ptr<https::Server> server;

  explicit ConfigServer(const rest::Route& registration) {
    client_cas = *tls::CertPool::FromFile(testsupport::ZooKeeperServer::Shared().ca_file());
    tls::ServerConfig cfg;
    cfg.client_cas = &client_cas;
    cfg.client_auth = tls::ClientAuth::VerifyIfGiven;
    https::Handler route = rest::ToServerHandler(registration.handler);
    server = Serve(cfg, [this, route](https::Request& req, https::Response& resp) {
      std::function<void(https::Response&)> a;
      {
        std::lock_guard lock(mu);
        peers.push_back(req.peer_certificate ? tls::SubjectText(req.peer_certificate.get()) : "none");
        a = answer;
      }
      if (a) return a(resp);
      route(req, resp);
    });
  }
  void Answer(std::function<void(https::Response&)> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  std::vector<std::string> Peers() {
    std::lock_guard lock(mu);
    return peers;
  }
};

class ScaleTest : public configrest::testing::StoreTest {
 protected:
  // Both servers serve the case's own routes.
  void SetUp() override {
    StoreTest::SetUp();
    // The configuration server is configured with the fixture's store.
    nodesettings::Update([](nodesettings::Settings& s) { s.configuredServers = Zk().address(); });
    zcrypt::testing::SetDataKey(world_.keys, kDataKey);
    config_ = std::make_unique<ConfigServer>(RouteOf(world_.routes, "registerscalewithzor"));
    node_ = Serve({}, rest::ToServerHandler(RouteOf(world_.routes, "getservercertsfromzor").handler));
    Peer() = {Zk().ca_file(), config_->server->port()};
    for (const char* f : {paths::kNodePrivateKeyFile, paths::kNodePublicKeyFile}) fs::remove(paths::P(f));
    script_.Script("echo configured; echo noted >&2");
  }
  void TearDown() override {
    script_.Remove();
    // The servers first: their handler threads use the case's handlers.
    node_.reset();
    config_.reset();
    for (const char* f : {paths::kNodePrivateKeyFile, paths::kNodePublicKeyFile}) fs::remove(paths::P(f));
    StoreTest::TearDown();
  }

  // Where the case's registration reaches the configuration server.
  common::ScalePeerRoute& Peer() { return world_.stores.scale_peer; }

  // POST to the scale node's route over TLS with an access token.
  rest::testing::Answer Register(const std::string& zorserver) const {
    const std::string body = R"({"zk_uri":")" + Zk().address() + R"(","zorserver":")" + zorserver + R"(","cn":"x"})";
    rest::testing::ClientOptions o;
    o.ca_file = Zk().ca_file();
    return rest::testing::Exchange(node_->port(),
                                   rest::testing::RequestText("POST", "/api/v1/config/getservercertsfromzor",
                                                              {{"Authorization", "Bearer " + AccessToken()}}, body),
                                   o);
  }

  // The identifier each script run was given.
  std::vector<std::string> ScriptUuids() const {
    std::vector<std::string> ids;
    static const std::regex call(R"(\[-type\]\[config\]\[-uuid\]\[([^\]]*)\])");
    for (const std::string& c : script_.Calls()) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(c, m, call)) << c;
      ids.push_back(m.size() > 1 ? m[1].str() : "");
    }
    return ids;
  }

  static inline const std::string kDataKey = std::string(32, '\x5a');
  std::unique_ptr<ConfigServer> config_;
  std::unique_ptr<https::Server> node_;
  const FakeProgram script_{paths::P(paths::kScaleConfigScript)};
};

std::string Field(const rest::testing::Answer& a, const char* field) {
  https::Response r;
  r.body = a.body;
  return ErrorField(r, field);
}

TEST_F(ScaleTest, RegistersANodeEndToEnd) {
  // The configuration server stores into the store it is configured with,
  // which the request names, and changes no setting of its own.
  nodesettings::SetServers("");
  zzk::Reset();
  auto first = Register("localhost");
  ASSERT_EQ(200, first.status) << first.raw;
  EXPECT_EQ("", first.body);
  EXPECT_TRUE(fs::exists(paths::P(paths::kNodePrivateKeyFile)));  // the node's key pair was made
  EXPECT_EQ("", env::Get("ZK_URI"));
  nodesettings::SetServers(Zk().address());
  auto second = Register("127.0.0.1");
  ASSERT_EQ(200, second.status) << second.raw;

  // The node presented its certificate, which the server verified.
  EXPECT_THAT(config_->Peers(), ::testing::ElementsAre(HasSubstr("CN=zortest-client"), HasSubstr("CN=zortest-client")));
  std::vector<std::string> ids = ScriptUuids();
  ASSERT_EQ(2u, ids.size());
  EXPECT_NE(ids[0], ids[1]);
  std::vector<std::string> wrapped;
  for (const std::string& id : ids) {
    EXPECT_TRUE(common::IsCanonicalUUID(id)) << id;
    gofmt::Result<zzk::ServerKey> stored = zzk::Store::Node().GetServerKeyConfig(id);
    ASSERT_EQ(nullptr, stored.err());
    ASSERT_TRUE(stored->found) << id;
    EXPECT_EQ(256u, stored->key.size());
    wrapped.push_back(stored->key);
  }
  EXPECT_NE(wrapped[0], wrapped[1]);  // RSA-OAEP is randomised
  // Both hold the data key for the node's own private key.
  zcrypt::KeyPackage fresh;
  for (const std::string& w : wrapped) {
    gofmt::Result<zcrypt::Secret> plain = fresh.UnwrapZORKey(w);
    ASSERT_EQ(nullptr, plain.err());
    EXPECT_EQ(kDataKey, std::string(plain.value().view()));
  }
}

TEST_F(ScaleTest, ConfigurationServerServesOnlyVerifiedNodes) {
  // A caller without a certificate, on a connection of its own.
  rest::testing::ClientOptions o;
  o.ca_file = Zk().ca_file();
  const std::string body = R"({"zk_uri":")" + Zk().address() + R"(","key":"AAAA","configured":false})";
  auto refused = rest::testing::Exchange(
      config_->server->port(), rest::testing::RequestText("POST", "/api/v1/config/registerscalewithzor", {}, body), o);
  EXPECT_EQ(401, refused.status) << refused.raw;
  EXPECT_EQ("ErrAccessDenied", Field(refused, "code"));
  EXPECT_EQ(std::vector<std::string>{"none"}, config_->Peers());

  // The route's own answers to a verified caller.
  ASSERT_EQ(nullptr, zcrypt::GenerateAndWriteKeyPair(paths::kCertDir));
  auto cert = tls::ParseCertificatePem(testsupport::ReadFile(Zk().client_cert()));
  ASSERT_TRUE(cert);
  constexpr int kTaken = -1;
  struct Case {
    std::string body;
    int status;
    std::string detail;  // a part of it; "" for no body at all
  } cases[] = {
      {R"({"zk_uri":"elsewhere:1","configured":true})", 200, ""},
      {R"({"zk_uri":"x","key":"not base64!"})", 500, "Error while decoding the certificate info request"},
      // Go's offsets; the Kelvin sign folds to k.
      {R"({"zk_uri":"x","key":"AQ"})", 500, "request, illegal base64 data at input byte 0"},
      {R"({"zk_uri":"x","key":"AQ="})", 500, "request, illegal base64 data at input byte 3"},
      {"{\"zk_uri\":\"x\",\"\u212aey\":\"AQIDBA\"}", 500, "request, illegal base64 data at input byte 4"},
      {"", 500, "Error while decoding the certificate info request, EOF"},
      // Servers other than the configured ones are refused before anything
      // is dialled; another spelling of them is taken.
      {R"({"zk_uri":")" + Zk().address() + R"(,","key":"AAECAw=="})", 400, "not configured with"},
      {R"({"zk_uri":"zk1:2181, zk2:2181","key":"AAECAw=="})", 400, "not configured with"},
      {R"({"zk_uri":"zk_1.example:2181","key":"AAECAw=="})", 400, "not configured with"},
      {R"({"zk_uri":"a b:2181","key":"AAECAw=="})", 400, "not configured with"},
      {R"({"zk_uri":")" + Zk().address() + "," + Zk().address() + R"(","key":"AAECAw=="})", kTaken, ""},
      {R"({"zk_uri":")" + Zk().address() + R"(","key":"AAECAw=="})", 500, "Failed to parse public key"},
      // Store servers that name no store, or that the settings cannot hold,
      // change nothing.
      {R"({"zk_uri":"","key":"AAECAw=="})", 400, "Invalid ZK details"},
      {R"({"zk_uri":"zk1:2181\u0000zk2:2181","key":"AAECAw=="})", 400, "Invalid ZK details"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    rest::Request req;
    req.method = "POST";
    req.target = req.raw_path = req.path = "/api/v1/config/registerscalewithzor";
    req.body = c.body;
    req.peer_certificate = std::shared_ptr<X509>(tls::UpRef(cert.get()).release(), X509_free);
    https::Response out;
    rest::ResponseBuffer w(out);
    RouteOf(world_.routes, "registerscalewithzor").handler(w, req);
    w.Finish();
    if (c.status == kTaken) {
      EXPECT_NE(400, out.status) << out.body;
      EXPECT_THAT(out.body, Not(HasSubstr("Invalid ZK details")));
      gojson::Value v;
      ASSERT_EQ(nullptr, gojson::Parse(c.body, &v));
      EXPECT_EQ(Zk().address(), env::Get("ZK_URI"));
      continue;
    }
    EXPECT_EQ(c.status, out.status);
    if (c.detail.empty()) {
      EXPECT_EQ("", out.body);
    } else {
      EXPECT_THAT(ErrorField(out, "detail"), HasSubstr(c.detail));
    }
  }
  EXPECT_EQ(Zk().address(), env::Get("ZK_URI"));  // neither "configured" nor a refusal changed it
}

TEST_F(ScaleTest, NodeRefusesWhatIsNoRegistration) {
  struct Case {
    const char* name;
    std::string zorserver;
    std::function<void()> arrange;
    std::string code, detail;
    bool reaches_server;
  } cases[] = {
      {"error answer", "localhost",
       [this] {
         config_->Answer([](https::Response& r) {
           r.status = 500;
           r.body = R"({"error":{"code":"ErrInternalError"}})";
         });
       },
       "ErrContactingPolicyFailed", "the configuration server answered status 500: {\"error\"", true},
      {"no identifier", "localhost",
       [this] { config_->Answer([](https::Response& r) { r.body = R"({"uuid":"-x"})"; }); }, "ErrInternalError",
       "Error while decoding the certificate response, the answer holds no valid node identifier", true},
      {"not JSON", "localhost", [this] { config_->Answer([](https::Response& r) { r.body = "<html>"; }); },
       "ErrInternalError", "Error while decoding the certificate response, invalid character", true},
      {"untrusted server", "localhost",
       [this] {
         Peer() = {Zk().pki().other_ca_cert, config_->server->port()};
       },
       "ErrContactingPolicyFailed",
       "Unable to fetch values from service, Post \"https://localhost:8105/api/v1/config/registerscalewithzor\"",
       false},
      {"wrong name", "zor.invalid", [] {}, "ErrContactingPolicyFailed", "Unable to fetch values from service", false},
      {"nobody listening", "127.0.0.1",
       [this] {
         Peer() = {Zk().ca_file(), testsupport::FreePort()};
       },
       "ErrContactingPolicyFailed", "Unable to fetch values from service", false},
      {"port in the name", "localhost:8105", [] {}, "ErrUnableToCreateNewRequest",
       "Unable to create client request, the configuration server must be named by a plain host name or address",
       false},
      {"path in the name", "localhost/x", [] {}, "ErrUnableToCreateNewRequest", "Unable to create client request",
       false},
      {"option-like name", "-localhost", [] {}, "ErrUnableToCreateNewRequest", "Unable to create client request",
       false},
      {"no name", "", [] {}, "ErrUnableToCreateNewRequest", "Unable to create client request", false},
  };
  size_t seen = config_->Peers().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer() = {Zk().ca_file(), config_->server->port()};
    config_->Answer(nullptr);
    c.arrange();
    auto a = Register(c.zorserver);
    EXPECT_EQ(500, a.status) << a.raw;
    EXPECT_EQ(c.code, Field(a, "code"));
    EXPECT_THAT(Field(a, "detail"), HasSubstr(c.detail));
    EXPECT_EQ(c.reaches_server ? seen + 1 : seen, config_->Peers().size());
    seen = config_->Peers().size();
  }
  EXPECT_TRUE(script_.Calls().empty());
}

TEST_F(ScaleTest, NodeKeyFiles) {
  // A public key file without a PEM block: nothing is sent.
  const std::string priv = paths::P(paths::kNodePrivateKeyFile), pub = paths::P(paths::kNodePublicKeyFile);
  fs::create_directories(fs::path(priv).parent_path());
  testsupport::WriteFile(priv, "kept\n", 0600);
  testsupport::WriteFile(pub, "no key here\n");
  auto a = Register("localhost");
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("ErrInternalError", Field(a, "code"));
  EXPECT_EQ("Failed to decode the public key", Field(a, "message"));
  EXPECT_TRUE(config_->Peers().empty());
  EXPECT_EQ("kept\n", testsupport::ReadFile(priv));  // an existing private key file is never replaced
}

// ---- scale configuration -------------------------------------------------------

class ScaleConfigTest : public configrest::testing::StoreTest {
 protected:
  void TearDown() override {
    script_.Remove();
    StoreTest::TearDown();
  }
  const FakeProgram script_{paths::P(paths::kScaleConfigScript)};
};

TEST_F(ScaleConfigTest, RunsTheScriptWithTheValues) {
  script_.Script("echo written; printf 'only a warning' >&2");
  auto ok = world_.Call("updatescaleconfig",
                        R"({"zorserver":"zor1","zkUri":"zk1:2181,zk2:2181","gw_server":"gw",)"
                        R"("data_ext":"de","data_server":"ds","server_ip":"10.1.1.1","other":1})",
                        AccessToken());
  EXPECT_EQ(200, ok.status) << ok.body;
  EXPECT_EQ("", ok.body);
  EXPECT_EQ(std::vector<std::string>{"[-type][config][-zk_uri][zk1:2181,zk2:2181][-zor_server][zor1]"
                                     "[-gw_external][][-gw_server][gw][-data_external][de][-data_server][ds]"},
            script_.Calls());

  script_.ForgetCalls();
  struct Case {
    const char* name;
    std::string script;  // "" for none
    std::string body;
    int status;
    std::string code, detail;
  } cases[] = {
      {"script fails", "printf 'no space left' >&2; exit 3", R"({"zorserver":"z"})", 500, "ErrInternalError",
       "no space left, exit status 3"},
      {"no script", "", R"({"zorserver":"z"})", 500, "ErrInternalError",
       "stat " + script_.path() + ": no such file or directory"},  // in the message
      {"option as value", "exit 0", R"({"zorserver":"z","data_server":"--help"})", 400, "ErrInvalidInput",
       "Invalid value of data_server"},
      {"NUL in value", "exit 0", R"({"zkUri":"a\u0000b"})", 400, "ErrInvalidInput", "Invalid value of zkUri"},
      {"not JSON", "exit 0", "{", 500, "ErrInternalError", "Error while decoding the certificate request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script.empty()) {
      script_.Remove();
    } else {
      script_.Script(c.script);
    }
    auto a = world_.Call("updatescaleconfig", c.body, AccessToken());
    EXPECT_EQ(c.status, a.status) << a.body;
    EXPECT_EQ(c.code, ErrorField(a, "code"));
    EXPECT_THAT(ErrorField(a, "message") + ErrorField(a, "detail"), HasSubstr(c.detail));
    if (c.status == 400) {
      EXPECT_TRUE(script_.Calls().empty());
    }
  }
}

TEST_F(ScaleConfigTest, RecordsDataServers) {
  const std::string zk = Zk().address();
  for (const char* node : {"/gw-a", "/ds-b"}) {
    RemoveNode(zzk::kDataGatewaysNode + std::string(node));
    RemoveNode(zzk::kDataServersNode + std::string(node));
  }
  auto Set = [&](const std::string& fields) {
    return world_.Call("setdatascaleconfig", "{" + fields + R"(,"zkUri":")" + zk + R"("})", AccessToken());
  };
  // Behind a gateway: only the gateway's list grows, duplicates included.
  for (int i = 0; i < 2; ++i) {
    auto a = Set(R"("server_uri":"ds-a","health":"ok","gateway_uri":"gw-a","agents":["ag1"])");
    ASSERT_EQ(200, a.status) << a.body;
    EXPECT_EQ("", a.body);
  }
  ASSERT_EQ(nullptr, zzk::Store::Node().Connect());  // the request held its store connection for itself
  EXPECT_EQ(R"(["ds-a","ds-a"])", Node(std::string(zzk::kDataGatewaysNode) + "/gw-a"));
  EXPECT_EQ("<missing>", Node(std::string(zzk::kDataServersNode) + "/ds-a"));

  // Without one: a record of its own.
  nodesettings::SetServers("");
  zzk::Reset();
  ASSERT_EQ(200, Set(R"("server_uri":"ds-b","health":"degraded","agents":["ag1","ag2"])").status);
  EXPECT_EQ("", env::Get("ZK_URI"));  // the named servers served that request alone
  nodesettings::SetServers(zk);
  ASSERT_EQ(nullptr, zzk::Store::Node().Connect());
  EXPECT_EQ(R"({"server_uri":"ds-b","health":"degraded","gateway_uri":"","agents":["ag1","ag2"]})",
            Node(std::string(zzk::kDataServersNode) + "/ds-b"));

  auto bad = world_.Call("setdatascaleconfig", "not json", AccessToken());
  EXPECT_EQ(400, bad.status);
  EXPECT_EQ("ErrInvalidInputFormat", ErrorField(bad, "code"));
  EXPECT_THAT(ErrorField(bad, "detail"), HasSubstr("Error while decoding the datascale configuration informations"));
  for (const char* name : {"a/b", ""}) {
    auto refused = Set(R"("server_uri":")" + std::string(name) + R"(")");
    EXPECT_EQ(400, refused.status) << name;
    EXPECT_EQ("ErrInvalidInput", ErrorField(refused, "code")) << name;
  }
}

}  // namespace
