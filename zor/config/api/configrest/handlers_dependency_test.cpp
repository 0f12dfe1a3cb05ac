// The dependency routes through their route chains: "configdependency" with a
// fake dependency script and a fake `java`, "validatedependency" against the
// TLS ZooKeeper server, librdkafka's mock cluster, MariaDB and an HTTPS
// search-index node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env/env.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "testsupport/depservers/depservers.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/config/api/configrest/configrest.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

using configrest::testing::ErrorField;
using configrest::testing::FakeProgram;
using configrest::testing::TestPath;
using ::testing::HasSubstr;
using ::testing::Not;

// The routes' own handlers, called with an access token.
class DependencyTest : public configrest::testing::HandlerTest {
 protected:
  // Adds the access token to each call, so a refusal seen in these tests comes from the handler
  // and not from a missing login.
  https::Response Call(const std::string& route, const std::string& body) const {
    return world_.Call(route, body, configrest::testing::AccessToken());
  }
};

// ---- configdependency ------------------------------------------------------

// The dependency script under the service's root and `java` on a PATH of
// their own, so the host's runtime is not found.
class ConfigureDependencyTest : public DependencyTest {
 protected:
  // Clears the record of script runs, so that a test counts only its own.
  void SetUp() override { script_.ForgetCalls(); }
  void Java(const std::string& version) {
    // Prints to standard error as the real java does, which the handler's merged capture has to
    // pick up.
    java_.Script("printf 'openjdk version \"" + version + "\" 2022-07-19\\n' >&2");
  }

  // Must be declared before path_ and java_, which take their paths from it: members are
  // initialised in the order of declaration.
  testsupport::TempDir bin_{"dependency-bin"};
  TestPath path_{bin_.path(), true};
  FakeProgram script_{paths::P(paths::kDependencyConfigScript), "echo configured"};
  FakeProgram java_{bin_.file("java")};
};

// Runs one request per case and compares the script's full argument list, written as one bracketed
// text per run. An empty argument therefore shows as "[]". The cases also cover a key in capitals,
// missing fields, and a password with quotes and shell characters that must arrive unchanged.
TEST_F(ConfigureDependencyTest, RunsTheScriptWithTheArgumentsOfItsType) {
  struct Case {
    std::string java;  // "" = none on the PATH
    gojson::Value body;
    std::string call;
  } cases[] = {
      {"", {{"dependency_type", "es"}, {"is_secure", "yes"}, {"password", "pw-es"}}, "[-type][es][-is_secure][yes]"},
      {"", {{"dependency_type", "zk"}, {"is_secure", "yes"}}, "[-type][zk]"},
      {"17.0.4",
       {{"dependency_type", "kafka"}, {"is_secure", "no"}, {"port", "9093"}, {"zk_uri", "10.0.0.5:2181,10.0.0.6:2181"}},
       "[-type][kafka][-is_secure][no][-port][9093][-server_ip][10.0.0.5][-fresh][true]"},
      {"11.0.2",
       {{"dependency_type", "kafka"}, {"zk_uri", "zkhost"}},
       "[-type][kafka][-is_secure][][-port][][-server_ip][zkhost][-fresh][false]"},
      {"",
       {{"dependency_type", "kafka"}, {"password", "pw-kafka"}},
       "[-type][kafka][-is_secure][][-port][][-server_ip][][-fresh][false]"},
      {"",
       {{"dependency_type", "database"}, {"password", "pw a\"c;d'$(x)"}},
       "[-type][database][-pwd][pw a\"c;d'$(x)]"},
      {"", {{"DEPENDENCY_TYPE", "firewall"}, {"password", "pw-fw"}}, "[-type][firewall]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(gojson::Dump(c.body));
    // Removes the java of the case before. Otherwise its version would decide the -fresh value of
    // a case that wants none.
    java_.Remove();
    if (!c.java.empty()) Java(c.java);
    // The log's length before the call, so that the checks below see only what this request wrote.
    const size_t mark = world_.ServiceLog().size();
    https::Response a = Call("configdependency", gojson::Dump(c.body));
    EXPECT_EQ(200, a.status) << a.body;
    EXPECT_EQ("", a.body);
    // The whole list is compared, so a second run of the script would fail the case too.
    EXPECT_EQ(std::vector<std::string>{c.call}, script_.Calls());
    script_.ForgetCalls();
    // The type starts at index 8. In "[-type][es][-is_secure][yes]" the next "]" is at index 10,
    // so two characters are taken: "es".
    const std::string type = c.call.substr(8, c.call.find(']', 8) - 8);  // after "[-type]["
    EXPECT_THAT(world_.LogSince(mark), HasSubstr("msg=\"The request type is : " + type + "\""));
    // The passwords in the table all begin with "pw" and the other logged values do not contain
    // it, so this one search covers every case.
    EXPECT_THAT(world_.LogSince(mark), Not(HasSubstr("pw")));
  }
}

// Covers unknown types, undecodable bodies and unfit arguments, then a script that fails and a
// script that is absent. In the table cases the script must not have run at all.
TEST_F(ConfigureDependencyTest, Refusals) {
  struct Case {
    std::string body;
    int status;
    std::string code, detail;
  } cases[] = {
      {R"({"dependency_type":"ES"})", 400, "ErrInputError", "Invalid dependency type "},
      {R"({"dependency_type":""})", 400, "ErrInputError", "Invalid dependency type "},
      {"{", 500, "ErrInternalError", ""},
      {R"({"dependency_type":5})", 500, "ErrInternalError", ""},
      {R"({"dependency_type":"database","password":"-type"})", 400, "ErrInvalidInput", "Invalid dependency parameters"},
      {R"({"dependency_type":"kafka","zk_uri":"-h:1"})", 400, "ErrInvalidInput", "Invalid dependency parameters"},
      {R"({"dependency_type":"es","is_secure":"yes\u0000"})", 400, "ErrInvalidInput", "Invalid dependency parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    https::Response a = Call("configdependency", c.body);
    EXPECT_EQ(c.status, a.status) << a.body;
    EXPECT_EQ(c.code, ErrorField(a, "code"));
    EXPECT_EQ(c.detail, ErrorField(a, "detail"));
    EXPECT_TRUE(script_.Calls().empty()) << "the script ran";
  }

  // The script's error output reaches the client.
  script_.Script("printf 'no space left\\n' >&2; exit 3");
  // The firewall type takes no values from the request, so the script's exit status is the only
  // thing that can fail here.
  https::Response failed = Call("configdependency", R"({"dependency_type":"firewall"})");
  EXPECT_EQ(500, failed.status);
  EXPECT_EQ("ErrInternalError", ErrorField(failed, "code"));
  EXPECT_THAT(ErrorField(failed, "detail"), HasSubstr("no space left"));

  // Without the script the request is not even read (else "{}" gives 400).
  script_.Remove();
  // "{}" decodes to an empty type, which would be refused with 400 if the script were there. The
  // 500 therefore proves that the script is looked for first.
  const size_t mark = world_.ServiceLog().size();
  https::Response missing = Call("configdependency", "{}");
  EXPECT_EQ(500, missing.status);
  EXPECT_EQ("ErrInternalError", ErrorField(missing, "code"));
  EXPECT_THAT(world_.LogSince(mark),
              HasSubstr("Dependency script not found: stat " + script_.path() + ": no such file or directory"));
}

// ---- validatedependency ----------------------------------------------------

// The node's root CAs, in a working folder of the case, are the store's CA:
// the store check authenticates.
class ValidateDependencyTest : public DependencyTest {
 protected:
  // Prepares what a complete store check needs: the store's login in the environment and its CA
  // under the working folder. The folder has to be changed before the last line, which writes to a
  // relative path.
  void SetUp() override {
    auto& zk = testsupport::ZooKeeperServer::Shared();
    env::Set("ZK_USER", zk.digest_user());
    env::Set("ZK_PASS", zk.digest_password());
    // Called after the new values are set, so that credentials remembered from an earlier test are
    // not used in their place.
    zzk::testing::ForgetCredentials();
    std::filesystem::create_directories(work_.file("certs/rootCAs"));
    std::filesystem::current_path(work_.path());
    testsupport::WriteFile("certs/rootCAs/SSCert.pem", testsupport::ReadFile(zk.ca_file()));
  }

  // Every check passes with these values.
  gojson::Value Body() {
    // A fresh body on each call, which a test may alter without affecting the next. Kafka and the
    // database are used without TLS, so no db_client_ fields are given, while the store and the
    // search index share one set of certificates.
    auto& zk = testsupport::ZooKeeperServer::Shared();
    auto& db = testsupport::MariaDbServer::Shared();
    return {{"zk_uri", zk.address()},
            {"kafka_uri", kafka_.bootstraps()},
            {"kafka_secure_mode", "no"},
            {"es_uri", es_.address()},
            {"es_secure_mode", "yes"},
            {"db_user", db.plain_account().user},
            {"db_pass", db.plain_account().password},
            {"db_uri", db.host() + ":" + std::to_string(db.port())},
            {"db_secure", "no"},
            {"zorcacert", zk.ca_file()},
            {"zorservercert", zk.client_cert()},
            {"zorserverkey", zk.client_key()}};
  }
  // A local port that was free a moment ago, so a connection to it should be refused at once
  // instead of timing out.
  static std::string Dead() { return "127.0.0.1:" + std::to_string(testsupport::FreePort()); }

  // The store credentials come back after the case.
  const zzk::testing::KeepStoreSettings keep_;
  const testsupport::KeepWorkingFolder folder_;
  testsupport::TempDir work_{"validatedependency-work"};
  depservers::MockCluster kafka_;
  const testsupport::TestPki& pki_ = testsupport::ZooKeeperServer::Shared().pki();
  // Answers with status 200, over TLS with the store fixture's certificates. It must stay below
  // pki_, whose paths it is built from.
  depservers::EsNode es_{{200}, pki_.ca_cert, pki_.server_cert, pki_.server_key};
};

// The empty body matters as much as the 200: an incomplete store check would also answer 200, but
// with a JSON list of the steps it left out.
TEST_F(ValidateDependencyTest, AllFourChecksPass) {
  https::Response a = Call("validatedependency", gojson::Dump(Body()));
  EXPECT_EQ(200, a.status) << a.body;
  EXPECT_EQ("", a.body);
  EXPECT_EQ(1u, es_.requests().size());
}

// Spoils one service at a time in an otherwise good body and checks the code of the answer. The
// order of the checks is shown through the good search node, which must not have been asked by the
// end of the loop.
TEST_F(ValidateDependencyTest, TheFirstFailureIsAnsweredAndLaterChecksDoNotRun) {
  // A search node that answers 503. Its case lists the address twice, so that both nodes in the
  // list fail.
  depservers::EsNode busy({503}, pki_.ca_cert, pki_.server_cert, pki_.server_key);
  struct Case {
    const char* key;
    std::string value;
    std::string code;
  } cases[] = {
      {"zk_uri", Dead(), "ErrInternalError"},
      {"kafka_uri", Dead(), "ErrInternalError"},
      {"db_uri", Dead(), "ErrInternalError"},
      {"es_uri", "", "ErrInternalError"},                                    // empty: not skipped
      {"es_uri", busy.address() + "," + busy.address(), "ErrESInitFailed"},  // a coded failure keeps its code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Built anew for each case, so that only the field under test is bad.
    gojson::Value body = Body();
    body[c.key] = c.value;
    https::Response a = Call("validatedependency", gojson::Dump(body));
    EXPECT_EQ(500, a.status);
    EXPECT_EQ(c.code, ErrorField(a, "code")) << a.body;
  }
  // The first three cases stop before the search index, and the last two name another address or
  // none, so a request counted here would mean that a check ran after a failure.
  EXPECT_EQ(0u, es_.requests().size());  // the search index is asked only after the other three pass

  // Valid JSON but an array, so it is the decoding into the request record that fails.
  https::Response undecodable = Call("validatedependency", "[]");
  EXPECT_EQ(500, undecodable.status);
  EXPECT_EQ("ErrInternalError", ErrorField(undecodable, "code"));
}

}  // namespace
