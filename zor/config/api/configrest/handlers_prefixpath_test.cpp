// The prefix-path routes: the copy script under the service's root, the
// owner lookup on a stand-alone server and on a cluster node (fake command
// files), and the store entries in the TLS ZooKeeper fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "platform/base/thread_annotations.h"
#include "platform/paths/paths.h"
#include "zor/config/api/configrest/handlers_testing.h"
#include "zor/config/api/configrest/prefixpath.h"
#include "zor/config/api/configrest/store_testing.h"
#include "zor/shared/manage/manage_testing.h"

namespace {

using configrest::testing::AccessToken;
using configrest::testing::ErrorField;
using configrest::testing::FakeProgram;
using manage::testing::FakeCmdFile;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Trimming the prefix path, and the copy script's route with handlers of its own.
class PrefixPath : public configrest::testing::HandlerTest {};

TEST_F(PrefixPath, TrimsOneTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/", "/a/b"}, {"/a/b//", "/a/b/"}, {"/a", "/a"}, {"/", "/"}, {"", ""}, {"//", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, configrest::trimPrefix(in)) << in;
}

TEST_F(PrefixPath, CopiesTheConfiguration) {
  const FakeProgram script(paths::P(paths::kCp2PrefixPathScript), "printf 'copied with a warning' >&2");
  testsupport::TempDir target("prefix");
  auto ok =
      world_.Call("updateprefixpath", R"({"prefixpath":")" + target.path() + R"(/","iscluster":true})", AccessToken());
  EXPECT_EQ(200, ok.status) << ok.body;
  EXPECT_EQ("", ok.body);
  EXPECT_EQ(std::vector<std::string>{"[" + target.path() + "]"}, script.Calls());

  script.ForgetCalls();
  struct Case {
    const char* name;
    std::string body, script;
    int status;
    std::string code, detail;
  } cases[] = {
      {"missing path", R"({"prefixpath":")" + target.file("none") + R"("})", "exit 0", 500, "ErrInternalError",
       "stat " + target.file("none") + ": no such file or directory"},  // in the message
      {"copy fails", R"({"prefixpath":")" + target.path() + R"("})", "printf 'disk full' >&2; exit 2", 500,
       "ErrInternalError", "disk full, exit status 2"},
      {"option-like path", R"({"prefixpath":"-r"})", "exit 0", 400, "ErrInvalidInput", "Invalid prefix path"},
      {"NUL in path", R"({"prefixpath":"/tmp\u0000x"})", "exit 0", 400, "ErrInvalidInput", "Invalid prefix path"},
      {"not JSON", "[", "exit 0", 500, "ErrInternalError", "Error while decoding the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.Script(c.script);
    script.ForgetCalls();
    auto a = world_.Call("updateprefixpath", c.body, AccessToken());
    EXPECT_EQ(c.status, a.status) << a.body;
    EXPECT_EQ(c.code, ErrorField(a, "code"));
    EXPECT_THAT(ErrorField(a, "message") + ErrorField(a, "detail"), HasSubstr(c.detail));
    if (c.name != std::string("copy fails")) {
      EXPECT_TRUE(script.Calls().empty());
    }
  }
  script.Remove();
}

// The host's files and command files under the service's root.
class PrefixPathStoreTest : public configrest::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* f : {paths::kClusterManageCmd, paths::kClusterConfigCmd, paths::kStorageManageCmd,
                          paths::kDirectoryServerConfigFile, paths::kMtab}) {
      fs::create_directories(fs::path(paths::P(f)).parent_path());
      fs::remove(paths::P(f));
    }
    testsupport::WriteFile(paths::P(paths::kDirectoryServerConfigFile), "server-name=srv1\n");
  }
  void TearDown() override {
    cluster_.clear();
    for (const char* f : {paths::kDirectoryServerConfigFile, paths::kMtab}) fs::remove(paths::P(f));
    StoreTest::TearDown();
  }

  // Stored path and server name after a request with prefixpath.
  std::pair<std::string, std::string> Store(const std::string& prefixpath) {
    auto a = world_.Call("updateprefixpathinzk", R"({"prefixpath":")" + prefixpath + R"(","iscluster":false})",
                         AccessToken());
    EXPECT_EQ(200, a.status) << a.body;
    return {Node(zzk::kMediaPathNode), Node(zzk::kMediaServerNode)};
  }

  // A cluster node: running pool resources res1 (pool P1) and res2 (pool
  // P2) on this server, res3 on another one; volumes per pool as given.
  void BecomeClusterNode() {
    auto resource = [](const char* name, const char* cn, const char* pool) {
      return std::string("<resourceInfo><name>") + name +
             "</name><resourceType>pool</resourceType>"
             "<distinguishedName>cn=" +
             cn + ",o=org</distinguishedName><poolName>" + pool + "</poolName></resourceInfo>\n";
    };
    auto managed = [](const char* name, const char* location) {
      return std::string("<resourceInfo><name>") + name +
             "</name><resourceType>pool</resourceType>"
             "<state>Running</state><location>" +
             location + "</location></resourceInfo>\n";
    };
    const std::string config = "<jmtReply><clusterConfig><listClusterResources>\n" + resource("res1", "R1", "P1") +
                               resource("res2", "R2", "P2") + resource("res3", "R3", "P3") +
                               "<result value=\"0\"/></listClusterResources></clusterConfig></jmtReply>";
    const std::string manage = "<jmtReply><clusterManage><listClusterResources>\n" + managed("res1", "srv1") +
                               managed("res2", "srv1") + managed("res3", "srv2") +
                               "<result value=\"0\"/></listClusterResources></clusterManage></jmtReply>";
    cluster_.push_back(std::make_unique<FakeCmdFile>(paths::P(paths::kClusterConfigCmd),
                                                     [config](const std::string&) { return config; }));
    cluster_.push_back(std::make_unique<FakeCmdFile>(paths::P(paths::kClusterManageCmd),
                                                     [manage](const std::string&) { return manage; }));
    cluster_.push_back(
        std::make_unique<FakeCmdFile>(paths::P(paths::kStorageManageCmd), [this](const std::string& req) {
          std::string volumes;
          base::MutexLock lock(pools_mu_);
          for (const auto& [pool, names] : pools_) {
            if (req.find("<poolName>" + pool + "</poolName>") == std::string::npos) continue;
            for (const auto& n : names) volumes += "<volumeName>" + n + "</volumeName>";
          }
          return "<qvrReply><pool><getPoolInfo><volumeInfo>" + volumes +
                 "</volumeInfo></getPoolInfo><result value=\"0\"/></pool></qvrReply>";
        }));
    testsupport::WriteFile(paths::P(paths::kMtab),
                           "v1 /share/v1 qvrvol rw 0 0\nv2 /share/v2 qvrvol rw 0 0\nv3 /share/v3 qvrvol rw 0 0\n"
                           "v9 /share/v9 qvrvol rw 0 0\n");
  }

  // The volumes of each pool. The storage command's responder reads them on
  // the fake file's thread, and a case changes them between requests: only
  // the pseudo-terminal orders the two, which the thread checker cannot see.
  base::Mutex pools_mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> pools_ ZOR_GUARDED_BY(pools_mu_) = {
      {"P1", {"v1"}}, {"P2", {"v2", "v3"}}, {"P3", {"v9"}}};
  std::vector<std::unique_ptr<FakeCmdFile>> cluster_;
};

TEST_F(PrefixPathStoreTest, StandAloneServerOwnsThePath) {
  EXPECT_FALSE(configrest::IsCluster());
  EXPECT_EQ(std::make_pair(std::string("/share/a/"), std::string("srv1")), Store("/share/a//"));
  EXPECT_EQ(std::make_pair(std::string("/"), std::string("")), Store("/"));
  EXPECT_EQ(std::make_pair(std::string(""), std::string("srv1")), Store(""));
  // Stored, never handed to a program: a leading "-" is just a name.
  EXPECT_EQ(std::make_pair(std::string("-r"), std::string("srv1")), Store("-r"));

  auto bad = world_.Call("updateprefixpathinzk", "{", AccessToken());
  EXPECT_EQ(500, bad.status);
  EXPECT_THAT(ErrorField(bad, "detail"), HasSubstr("Error while decoding the request"));
  // The store's failure is the answer.
  UseStore("127.0.0.1:" + std::to_string(testsupport::FreePort()));
  auto down = world_.Call("updateprefixpathinzk", R"({"prefixpath":"/x"})", AccessToken());
  EXPECT_EQ(500, down.status) << down.body;
}

TEST_F(PrefixPathStoreTest, ClusterResourceOwnsThePath) {
  BecomeClusterNode();
  ASSERT_TRUE(configrest::IsCluster());
  const std::pair<std::string, std::string> cases[] = {
      {"/share/v1/config", "R1"}, {"/share/v1", "R1"}, {"/share/v3/", "R2"},  // the second volume of res2's pool
      {"/share/v1x", ""},                                                     // a sibling of the mount path
      {"/share/v9/config", ""},                                               // res3 runs elsewhere
      {"/elsewhere", ""},
  };
  for (const auto& [path, owner] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(std::make_pair(configrest::trimPrefix(path), owner), Store(path));
  }
  gofmt::Result<configrest::ClusterOwner> found = configrest::GetServerNameCluster("/share/v3/x");
  EXPECT_EQ("R2", found->name);
  EXPECT_EQ("P2", found->pool);
  EXPECT_EQ("/share/v3", found->mount);
  EXPECT_EQ(nullptr, found.err());

  // A volume without a mount path ends the walk; what was found is stored.
  {
    base::MutexLock lock(pools_mu_);
    pools_[1].second.insert(pools_[1].second.begin(), "vgone");
  }
  found = configrest::GetServerNameCluster("/share/v1/config");
  EXPECT_EQ("R1", found->name);
  EXPECT_THAT(gofmt::ErrorText(found.err()), HasSubstr("\"vgone\" is not a valid QVR volume"));
  EXPECT_EQ(std::make_pair(std::string("/share/v1/config"), std::string("R1")), Store("/share/v1/config"));
}

}  // namespace
