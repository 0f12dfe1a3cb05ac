#include "zor/shared/zzk/zzk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/base/no_destructor.h"
#include "platform/env/env.h"
#include "platform/paths/paths.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zlog/zlog_testing.h"
#include "zor/shared/zzk/zzk_internal.h"
#include "zor/shared/zzk/zzk_testing.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ZooKeeperServer;

ZooKeeperServer& Zk() { return ZooKeeperServer::Shared(); }

// A server of the same test PKI and digest user as Zk(): another ensemble
// that the node's certificates reach as well.
ZooKeeperServer& OtherZk() {
  static testsupport::TempDir home("zzkother");
  static ZooKeeperServer server([] {
    testsupport::WriteFile(home.file("digest-password"), Zk().digest_password(), 0600);
    testsupport::ZooKeeperOptions o;
    o.home = {home.path(), Zk().pki(), 0};
    return o;
  }());
  return server;
}

// The working directory of the whole test binary: the store's TLS files are
// looked up under it as certs/...
const testsupport::TempDir& WorkDir() {
  struct Entered {
    testsupport::TempDir dir{"zzktest"};
    Entered() {
      std::filesystem::create_directories(dir.file("certs/rootCAs"));
      if (chdir(dir.path().c_str()) != 0) throw std::runtime_error("chdir");
    }
  };
  static const base::NoDestructor<Entered> work;
  return work->dir;
}

void InstallCerts(const std::string& ca, const std::string& cert, const std::string& key) {
  WorkDir();
  testsupport::WriteFile("certs/rootCAs/SSCert.pem", testsupport::ReadFile(ca));
  testsupport::WriteFile("certs/servercert.pem", testsupport::ReadFile(cert));
  testsupport::WriteFile("certs/serverkey.pem", testsupport::ReadFile(key), 0600);
}

// Points the store at server (dialled as host) with its PKI and digest user,
// after dropping the present connection.
void UseServer(ZooKeeperServer& server, const std::string& host = "127.0.0.1") {
  zzk::Reset();
  InstallCerts(server.ca_file(), server.client_cert(), server.client_key());
  nodesettings::SetServers(host + ":" + std::to_string(server.port()));
  env::Set("ZK_USER", server.digest_user());
  env::Set("ZK_PASS", server.digest_password());
  zzk::testing::ForgetCredentials();
}

// A direct client of server: as the digest user, as the superuser or with the
// client certificate only.
enum class As { User, Super, Anonymous, WrongPassword };
std::shared_ptr<zk::Conn> Direct(ZooKeeperServer& server, As as = As::User, const std::string& host = "127.0.0.1") {
  zk::Options o;
  o.tls = zk::TlsFromFiles(server.ca_file(), server.client_cert(), server.client_key());
  zk::Error err;
  auto c = zk::Conn::Connect({host + ":" + std::to_string(server.port())}, o, &err);
  if (!c) throw std::runtime_error(err.text());
  switch (as) {
    case As::User:
      err = c->AddAuth("digest", server.digest_user() + ":" + server.digest_password());
      break;
    case As::Super:
      err = c->AddAuth("digest", server.super_user() + ":" + server.super_password());
      break;
    case As::WrongPassword:
      err = c->AddAuth("digest", server.digest_user() + ":wrong");
      break;
    case As::Anonymous:
      break;
  }
  if (err) throw std::runtime_error(err.text());
  return c;
}

std::string Data(zk::Conn& c, const std::string& path, zk::Stat* stat = nullptr) {
  std::string data;
  zk::Error e = c.Get(path, &data, stat);
  EXPECT_FALSE(e) << path << ": " << e.text();
  return data;
}

bool Exists(zk::Conn& c, const std::string& path) {
  bool exists = false;
  EXPECT_FALSE(c.Exists(path, &exists)) << path;
  return exists;
}

std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Ends the log-level watch tasks started since there were tasks: the node is
// deleted, which ends them, and made again as the store makes it.
void EndLevelWatch(zk::Conn& direct, const ZooKeeperServer& server, int tasks) {
  ASSERT_FALSE(direct.Delete(zzk::kLogLevelNode, zk::kAnyVersion));
  EXPECT_TRUE(Eventually([&] { return zzk::testing::WatchTasks() == tasks; }));
  ASSERT_FALSE(
      direct.Create(zzk::kLogLevelNode, "error", zk::DigestAcl(server.digest_user(), server.digest_password())));
}

// Starts from an empty server when a node that the test needs missing exists.
void FreshServerWithout(const std::string& path) {
  zzk::Reset();
  if (Exists(*Direct(Zk()), path)) Zk().Wipe();
}

std::string AllBytes() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  return all;
}

const std::string kBaseNodes[] = {zzk::kRootNode,      zzk::kZorNode,        zzk::kConfigNode,
                                  zzk::kLogLevelNode,  zzk::kRecoveryNode,   zzk::kMediaVolumeNode,
                                  zzk::kMediaPathNode, zzk::kMediaServerNode};

// ---- connection and node tree ------------------------------------------------

TEST(ZzkTree, CreatedInOrderWithDigestAclAndFoundOnTheNextConnection) {
  FreshServerWithout(zzk::kRootNode);
  UseServer(Zk());
  const int connects = zzk::testing::Connects();
  ASSERT_FALSE(zzk::Store::Node().Connect()) << Text(zzk::Store::Node().Connect());
  EXPECT_EQ(connects + 1, zzk::testing::Connects());
  EXPECT_FALSE(zzk::Store::Node().Connect());  // connected already
  EXPECT_EQ(connects + 1, zzk::testing::Connects());

  auto user = Direct(Zk());
  auto anon = Direct(Zk(), As::Anonymous);
  auto wrong = Direct(Zk(), As::WrongPassword);
  int64_t last_czxid = 0;
  for (const std::string& path : kBaseNodes) {
    zk::Stat st;
    EXPECT_EQ(path == zzk::kLogLevelNode ? "error" : "", Data(*user, path, &st)) << path;
    EXPECT_EQ(0, st.ephemeral_owner) << path;
    EXPECT_GT(st.czxid, last_czxid) << path << " created out of order";
    last_czxid = st.czxid;
    std::string data;
    EXPECT_EQ(zk::Code::NoAuth, anon->Get(path, &data).code()) << path;
    EXPECT_EQ(zk::Code::NoAuth, wrong->Get(path, &data).code()) << path;
  }
  // The record trees come with their first records, not with the connection.
  EXPECT_FALSE(Exists(*user, zzk::kAgentConfigNode));
  EXPECT_FALSE(Exists(*user, zzk::kDataScaleNode));

  // A new connection finds the tree: contents stay, a missing node comes back.
  ASSERT_FALSE(user->Set(zzk::kLogLevelNode, "info", zk::kAnyVersion));
  ASSERT_FALSE(user->Delete(zzk::kRecoveryNode, zk::kAnyVersion));
  zk::Stat before;
  Data(*user, zzk::kMediaPathNode, &before);
  zzk::Reset();
  ASSERT_FALSE(zzk::Store::Node().Connect());
  EXPECT_EQ("info", Data(*user, zzk::kLogLevelNode));
  zk::Stat after;
  Data(*user, zzk::kMediaPathNode, &after);
  EXPECT_EQ(before.czxid, after.czxid);
  EXPECT_TRUE(Exists(*user, zzk::kRecoveryNode));
  ASSERT_FALSE(user->Set(zzk::kLogLevelNode, "error", zk::kAnyVersion));
}

TEST(ZzkConnection, ResetDropsTheHandleAndTheNextOperationConnectsAnew) {
  UseServer(Zk());
  ASSERT_FALSE(zzk::Store::Node().Connect());
  std::weak_ptr<zk::Conn> unused = zzk::testing::Connection();
  zzk::Reset();
  EXPECT_EQ(nullptr, zzk::testing::Connection());
  EXPECT_TRUE(unused.expired()) << "an unused old session must be closed";

  // A caller that still holds the connection keeps using it.
  ASSERT_FALSE(zzk::Store::Node().Connect());
  std::shared_ptr<zk::Conn> held = zzk::testing::Connection();
  zzk::Reset();
  bool exists = false;
  EXPECT_FALSE(held->Exists(zzk::kConfigNode, &exists));
  EXPECT_TRUE(exists);
  held.reset();

  // Changed servers are reached from the next operation on: the connection
  // to the old ones is dropped at once.
  ASSERT_FALSE(zzk::Store::Node().GetConfigParam("loglevel").err());
  nodesettings::SetServers("127.0.0.1:" + std::to_string(testsupport::FreePort()));
  EXPECT_EQ(nullptr, zzk::testing::Connection());
  EXPECT_EQ(zk::Code::NoServer, zzk::StoreErrorCode(zzk::Store::Node().GetConfigParam("loglevel").err()));
  EXPECT_EQ(nullptr, zzk::testing::Connection());

  // Tasks that find no connection wait for the one being made.
  UseServer(Zk(), "localhost");
  const int connects = zzk::testing::Connects();
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      if (zzk::Store::Node().GetConfigParam("cbvprefix").value() != "_CBV") ++failures;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(connects + 1, zzk::testing::Connects());
}

// Every handle reaches the servers it names: the node's handle the servers in
// force, a changed list gets a connection of its own, a request's handle
// keeps to its servers while the servers in force change, and callers naming
// one list share one connection.
TEST(ZzkConnection, ServersInForceAreTheServersReached) {
  UseServer(Zk());
  ZooKeeperServer& other = OtherZk();
  const std::string esuri = std::string(zzk::kConfigNode) + "/esuri";
  const std::string kafkauri = std::string(zzk::kConfigNode) + "/kafkauri";
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("esuri", "in-a"));
  std::weak_ptr<zk::Conn> to_a = zzk::testing::Connection();
  nodesettings::SetServers(other.address());
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("esuri", "in-b"));
  EXPECT_EQ("in-a", Data(*Direct(Zk()), esuri));
  EXPECT_EQ("in-b", Data(*Direct(other), esuri));
  EXPECT_TRUE(Eventually([&] { return to_a.expired(); })) << "the connection nobody holds is closed";

  // A request's handle keeps to its servers.
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  std::thread request([&] {
    const zzk::Store store(other.address());
    EXPECT_EQ("in-b", store.GetConfigParam("esuri").value());
    std::unique_lock lk(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return step == 2; });
    lk.unlock();
    EXPECT_FALSE(store.SetConfigParam("kafkauri", "request-b"));
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return step == 1; });
  }
  nodesettings::SetServers(Zk().address());
  EXPECT_EQ("in-a", zzk::Store::Node().GetConfigParam("esuri").value());
  {
    std::lock_guard lk(mu);
    step = 2;
    cv.notify_all();
  }
  request.join();
  EXPECT_EQ("request-b", Data(*Direct(other), kafkauri));
  std::string in_a;
  const bool missing_in_a = static_cast<bool>(Direct(Zk())->Get(kafkauri, &in_a));
  EXPECT_TRUE(missing_in_a || in_a != "request-b") << in_a;

  // Callers naming one list share one connection; one that names another
  // list gets its own.
  zzk::Reset();
  const int connects = zzk::testing::Connects();
  std::vector<std::thread> tasks;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      const zzk::Store store = i == 0 ? zzk::Store(other.address()) : zzk::Store::Node();
      if (store.GetConfigParam("esuri").value() != (i == 0 ? "in-b" : "in-a")) ++wrong;
    });
    if (i == 0) tasks.back().join();
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(connects + 2, zzk::testing::Connects());
}

// A connect to servers that cannot be reached fails only those who named
// them: a request naming good servers meanwhile connects at once.
TEST(ZzkConnection, AFailedConnectFailsOnlyItsOwnServerList) {
  UseServer(Zk());
  std::atomic<bool> connecting{false};
  gofmt::error bad_err;
  std::thread bad([&] {
    const zzk::Store store("127.0.0.1:notaport");
    connecting = true;
    bad_err = store.GetConfigParam("dbuser").err();
  });
  ASSERT_TRUE(Eventually([&] { return connecting.load(); }));
  std::this_thread::sleep_for(1s);  // into its attempts, which take 9 s
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, zzk::Store(Zk().address()).GetConfigParam("dbuser").err());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  bad.join();
  EXPECT_NE(nullptr, bad_err);
  EXPECT_EQ(nullptr, zzk::Store::Node().GetConfigParam("dbuser").err()) << "the good servers stay in force";
}

TEST(ZzkConnection, RefusedBeforeConnecting) {
  UseServer(Zk());
  nodesettings::SetServers("");
  gofmt::error err = zzk::Store::Node().Connect();
  EXPECT_TRUE(pyxerr::HasCode(err, pyxerr::ErrConfigReadFailed));
  EXPECT_EQ("ErrConfigReadFailed: Invalid ZK details", Text(err));
  // A name outside the table is reported only once a connection exists.
  EXPECT_EQ("ErrConfigReadFailed: Invalid ZK details", Text(zzk::Store::Node().GetConfigParam("db-uri").err()));

  UseServer(Zk());
  env::Unset("ZK_PASS");
  zzk::testing::ForgetCredentials();
  err = zzk::Store::Node().Connect();
  EXPECT_EQ("ErrConfigReadFailed: Invalid ZK credentials, " + paths::P(paths::kZkCredsFile) +
                ": no such file, and ZK_PASS is not set",
            Text(err));
  EXPECT_EQ(nullptr, zzk::testing::Connection());
}

TEST(ZzkConnection, WrongCaAndHostNameMismatchAreRefused) {
  UseServer(Zk());
  InstallCerts(Zk().pki().other_ca_cert, Zk().client_cert(), Zk().client_key());
  gofmt::error err = zzk::Store::Node().Connect();
  EXPECT_EQ(zk::Code::NoServer, zzk::StoreErrorCode(err)) << Text(err);
  EXPECT_NE(std::string::npos, Text(err).find("certificate verify failed")) << Text(err);
  EXPECT_EQ(nullptr, zzk::testing::Connection());

  // That server's certificate names only localhost: its address does not pass.
  UseServer(ZooKeeperServer::SharedLocalhostOnly(), "127.0.0.1");
  err = zzk::Store::Node().Connect();
  EXPECT_EQ(zk::Code::NoServer, zzk::StoreErrorCode(err)) << Text(err);
  EXPECT_NE(std::string::npos, Text(err).find("mismatch")) << Text(err);
  UseServer(ZooKeeperServer::SharedLocalhostOnly(), "localhost");
  EXPECT_FALSE(zzk::Store::Node().Connect()) << Text(zzk::Store::Node().Connect());
  zzk::Reset();
}

TEST(ZzkConnection, UnreachableServersFailWithinTheirTimeOuts) {
  UseServer(Zk());
  // A closed port and a listener that never answers: one pass, no retries.
  testsupport::SilentListener silent;
  nodesettings::SetServers("127.0.0.1:" + std::to_string(testsupport::FreePort()) + "," + silent.address());
  auto start = std::chrono::steady_clock::now();
  gofmt::error err = zzk::Store::Node().Connect();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(zk::Code::NoServer, zzk::StoreErrorCode(err)) << Text(err);
  EXPECT_LT(took, 9s);
  EXPECT_EQ(nullptr, zzk::testing::Connection());

  // A server that does not resolve (the empty item after the comma) fails
  // every one of the three attempts, 3 s apart.
  nodesettings::SetServers(Zk().address() + ",");
  start = std::chrono::steady_clock::now();
  err = zzk::Store::Node().Connect();
  took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(zk::Code::ResolveFailed, zzk::StoreErrorCode(err)) << Text(err);
  EXPECT_GE(took, 9s);
  EXPECT_EQ(nullptr, zzk::testing::Connection());
}

// A paused server takes connections and never answers. Within one request's
// handle the first failure to reach it ends the waiting: the other reads fail
// at once with the same error. Tasks waiting for a connect that fails get its
// failure instead of trying in turn.
TEST(ZzkConnection, ARequestWaitsForAStoreThatDoesNotAnswerOnce) {
  UseServer(Zk());
  ASSERT_EQ(nullptr, zzk::Store::Node().GetConfigParam("dbuser").err());
  struct Resumer {
    ~Resumer() { Zk().Resume(); }
  } resume;
  const char* kReads[] = {"dbuser",       "dburi",           "dbsecure",       "dbclientca",
                          "dbclientcert", "dbclientkey",     "esuri",          "essecuremode",
                          "kafkauri",     "kafkasecuremode", "clusterenabled", "ldapadmin",
                          "ldaphost",     "ldapserverctx",   "domainnames",    "hostaddress"};
  Zk().Pause();
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "open connection" : "no connection");
    if (!connected) zzk::Reset();
    const zzk::Store store = zzk::Store::Node();
    auto start = std::chrono::steady_clock::now();
    gofmt::error first = store.GetConfigParam(kReads[0]).err();
    ASSERT_NE(nullptr, first);
    EXPECT_NE(zk::Code::Ok, zzk::StoreErrorCode(first)) << Text(first);
    for (const char* name : kReads) EXPECT_EQ(Text(first), Text(store.GetConfigParam(name).err())) << name;
    EXPECT_NE(nullptr, store.GetDefaultAgtInfo().err());
    EXPECT_EQ(Text(first), Text(store.SetConfigParam("dbuser", "x")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(Text(first), Text(store.failure()));
  }
  // Eight requests at once with no connection: one connect, one wait.
  zzk::Reset();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> requests;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    requests.emplace_back([&] {
      const zzk::Store store = zzk::Store::Node();
      for (const char* name : kReads)
        if (store.GetConfigParam(name).err()) ++failed;
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(8 * 16, failed.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);

  // Resumed, the next request succeeds: its handle keeps nothing of theirs.
  Zk().Resume();
  const zzk::Store store = zzk::Store::Node();
  EXPECT_EQ(nullptr, store.GetConfigParam("dbuser").err());
  EXPECT_EQ(nullptr, store.failure());
}

// The server expires the session while the client is kept away; the
// connection takes a new session, authenticates again and the log-level watch
// goes on through it.
TEST(ZzkConnection, SessionExpiryIsNoticedAndFollowedThrough) {
  ZooKeeperServer& local = ZooKeeperServer::SharedLocalhostOnly();
  UseServer(local, "localhost");
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "error"));
  const int tasks = zzk::testing::WatchTasks();

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::string> seen;
  std::string level;
  ASSERT_FALSE(zzk::Store::Node().GetLogLevelW(&level, [&](std::string v) {
    std::lock_guard l(mu);
    seen.push_back(std::move(v));
  }));
  EXPECT_EQ("error", level);
  zzk::testing::SetDialHook([&] {
    std::unique_lock l(mu);
    cv.wait_for(l, 30s, [&] { return !hold; });
  });

  std::shared_ptr<zk::Conn> conn = zzk::testing::Connection();
  const int64_t session = conn->session_id();
  char hex[32];
  snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(session));
  {
    std::lock_guard l(mu);
    hold = true;
  }
  local.Pause();
  bool lost = Eventually([&] { return conn->state() == zk::State::Disconnected; });
  local.Resume();
  ASSERT_TRUE(lost);
  ASSERT_TRUE(Eventually([&] { return local.log().find(std::string("Expiring session ") + hex) != std::string::npos; }))
      << local.log();
  {
    std::lock_guard l(mu);
    hold = false;
  }
  cv.notify_all();

  // The ended watch is followed by a new read through the same connection.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !seen.empty();
  }));
  zzk::testing::SetDialHook(nullptr);
  EXPECT_NE(session, conn->session_id());
  EXPECT_EQ(conn, zzk::testing::Connection());
  EXPECT_EQ("error", zzk::Store::Node().GetConfigParam("loglevel").value());
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "info"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return seen.back() == "info";
  }));
  conn.reset();
  EndLevelWatch(*Direct(local, As::User, "localhost"), local, tasks);
}

// ---- server lists --------------------------------------------------------------

// Two lists name the same servers when they hold the same ones in any order
// and spelling; a port, a host or an entry more is another list.
TEST(ZzkServerLists, SameServersInAnyOrderAndSpelling) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  // clang-format off
  const Row rows[] = {
      {"zk1:2181,zk2:2182",    "zk2:2182,zk1:2181",     true},   // order
      {"ZK1.Example:2181",     "zk1.example:2181",      true},   // host case
      {"zk1",                  "zk1:2181",              true},   // default port
      {"zk1:2181,zk1",         "zk1:2181",              true},   // repeats
      {"[::1]:2181",           "[::1]",                 true},   // IPv6 in brackets
      {"zk1:2181",             "zk1:2182",              false},  // another port
      {"zk1:2181",             "zk1:2181,zk2:2181",     false},  // one more
      {"zk1:2181",             "zk10:2181",             false},
      {"::1",                  "::1:2181",              false},  // no brackets: no port
      {"zk1:2181,",            "zk1:2181",              false},  // an empty entry counts
  };
  // clang-format on
  for (const Row& row : rows) {
    EXPECT_EQ(row.same, zzk::SameStoreServers(row.a, row.b)) << row.a << " / " << row.b;
    EXPECT_EQ(row.same, zzk::SameStoreServers(row.b, row.a)) << row.b << " / " << row.a;
  }
  EXPECT_EQ(std::vector<std::string>({"[::1]:2181", "zk1:2181", "zk2:9"}), zzk::CanonicalServers("ZK2:9,zk1,[::1]"));
}

// ---- parameters ----------------------------------------------------------------

// The node names and defaults are the stored format: each constant pinned
// to its text, in the table's order (the order of the name lookup).
TEST(ZzkParams, EachConstantIsItsNodeInTheTable) {
  struct Row {
    const zzk::ConfParamT& param;
    std::string_view node;
    std::string_view def;
  };
  // clang-format off
  const Row rows[] = {
      {zzk::kLogLevel,          "loglevel",          "error"},
      {zzk::kThrottleEnabled,   "throttleenabled",   "false"},
      {zzk::kThrottleDuration,  "throttleduration",  "60"},
      {zzk::kThrottleFileLimit, "throttlefilelimit", "100"},
      {zzk::kDbUser,            "dbuser",            ""},
      {zzk::kDbUri,             "dburi",             ""},
      {zzk::kDbSecure,          "dbsecure",          "no"},
      {zzk::kDbClientCA,        "dbclientca",        ""},
      {zzk::kDbClientCert,      "dbclientcert",      ""},
      {zzk::kDbClientKey,       "dbclientkey",       ""},
      {zzk::kDbConnParam,       "dbconnparam",       ""},
      {zzk::kEsUri,             "esuri",             ""},
      {zzk::kEsSecureMode,      "essecuremode",      "yes"},
      {zzk::kZkUri,             "zkuri",             ""},
      {zzk::kKafkaUri,          "kafkauri",          ""},
      {zzk::kKafkaSecureMode,   "kafkasecuremode",   "yes"},
      {zzk::kClusterEnabled,    "clusterenabled",    "no"},
      {zzk::kCbvPrefix,         "cbvprefix",         "_CBV"},
      {zzk::kZorKey,            "zorkey",            ""},
      {zzk::kLdapAdmin,         "ldapadmin",         ""},
      {zzk::kLdapServerCtx,     "ldapserverctx",     ""},
      {zzk::kLdapHost,          "ldaphost",          ""},
      {zzk::kDbCred,            "db_cred",           ""},
      {zzk::kDomainNames,       "domainnames",       ""},
      {zzk::kHostAddress,       "hostaddress",       ""},
      {zzk::kRsa,               "rsa",               ""},
  };
  // clang-format on
  ASSERT_EQ(std::size(rows), std::size(zzk::kConfParams));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(row.node, row.param.name);
    EXPECT_EQ(row.def, row.param.defVal) << row.node;
    EXPECT_EQ(row.node, zzk::kConfParams[i].name) << i;
    EXPECT_EQ(row.def, zzk::kConfParams[i].defVal) << row.node;
    EXPECT_EQ(row.node, std::string_view(row.param)) << row.node;
  }
  EXPECT_EQ(std::string(zzk::kConfigNode) + "/" + std::string(zzk::kLogLevel.name), zzk::kLogLevelNode);
}

TEST(ZzkParams, NamesMatchInAnyCase) {
  EXPECT_EQ(26u, std::size(zzk::kConfParams));
  struct Case {
    const char* name;
    bool found;
    const char* table;
    const char* def;
  } cases[] = {
      {"dburi", true, "dburi", ""},
      {"DBURI", true, "dburi", ""},
      {"DbUri", true, "dburi", ""},
      {"DB_CRED", true, "db_cred", ""},
      {"cbvprefix", true, "cbvprefix", "_CBV"},
      {"LOGLEVEL", true, "loglevel", "error"},
      {"rsa", true, "rsa", ""},
      {"db-uri", false, "", ""},
      {"", false, "", ""},
      {" dburi", false, "", ""},
  };
  for (const auto& c : cases) {
    zzk::ParamName p = zzk::IsValidParamName(c.name);
    EXPECT_EQ(c.found, p.found) << c.name;
    EXPECT_EQ(c.table, p.name) << c.name;
    EXPECT_EQ(c.def, p.defVal) << c.name;
  }
}

TEST(ZzkParams, ReadWithDefaultsAndWrittenByteForByte) {
  UseServer(Zk());
  auto user = Direct(Zk());
  const std::string config = zzk::kConfigNode;
  for (const char* name : {"cbvprefix", "dbuser", "throttleduration", "zorkey"}) {
    user->Delete(config + "/" + name, zk::kAnyVersion);  // missing or not
  }
  // A missing node is created with its default; the read returns it.
  EXPECT_EQ("_CBV", zzk::Store::Node().GetConfigParam("CBVPrefix").value());
  gofmt::Result<std::string> dbuser = zzk::Store::Node().GetConfigParam("dbuser");
  EXPECT_FALSE(dbuser.err());
  EXPECT_EQ("", dbuser.value());
  EXPECT_EQ("_CBV", Data(*user, config + "/cbvprefix"));
  EXPECT_TRUE(Exists(*user, config + "/dbuser"));

  // A write to a missing parameter creates it with its default first.
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("THROTTLEDURATION", "90"));
  zk::Stat st;
  EXPECT_EQ("90", Data(*user, config + "/throttleduration", &st));
  EXPECT_EQ(1, st.version);

  // Values are raw bytes: zero bytes and bytes that are not UTF-8 come back.
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("zorkey", AllBytes()));
  EXPECT_EQ(AllBytes(), zzk::Store::Node().GetConfigParam("ZORKEY").value());
  EXPECT_EQ(AllBytes(), Data(*user, config + "/zorkey"));

  // A name outside the table: a plain error, not a coded one.
  gofmt::error bad = zzk::Store::Node().GetConfigParam("db-uri").err();
  EXPECT_EQ("Invalid config parameter", Text(bad));
  EXPECT_EQ(nullptr, pyxerr::AsError(bad));
  EXPECT_EQ("Invalid config parameter", Text(zzk::Store::Node().SetConfigParam("nosuch", "x")));
}

TEST(ZzkParams, ConditionalWriteLosesToAConcurrentChange) {
  UseServer(Zk());
  auto other = Direct(Zk());
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("esuri", "mine-1"));
  zzk::testing::SetBeforeWriteHook(
      [&](const std::string& path) { ASSERT_FALSE(other->Set(path, "theirs", zk::kAnyVersion)); });
  gofmt::error err = zzk::Store::Node().SetConfigParam("esuri", "mine-2");
  zzk::testing::SetBeforeWriteHook(nullptr);
  EXPECT_EQ(zk::Code::BadVersion, zzk::StoreErrorCode(err));
  EXPECT_EQ("zk: version conflict", Text(err));
  EXPECT_EQ("theirs", zzk::Store::Node().GetConfigParam("esuri").value());
}

// Parameters read once and written in one store operation on what was
// read: a missing node is read as missing (its default, not created) and is
// created by the write; a node created or changed since the read fails the
// write whole.
TEST(ZzkParams, ReadOnceThenWrittenInOneStepOnTheVersionsRead) {
  UseServer(Zk());
  auto other = Direct(Zk());
  const std::string config = zzk::kConfigNode;
  const zzk::Store store = zzk::Store::Node();
  ASSERT_FALSE(store.Connect());
  for (const char* name : {"cbvprefix", "domainnames", "hostaddress"}) {
    (void)other->Delete(config + "/" + name, zk::kAnyVersion);
  }
  ASSERT_FALSE(store.SetConfigParam("esuri", "es-1"));
  zk::Stat esuri;
  Data(*other, config + "/esuri", &esuri);

  auto [read, err] = store.ReadConfigParams({"ESURI", "cbvprefix", "domainnames"});
  ASSERT_FALSE(err) << Text(err);
  ASSERT_EQ(3u, read.size());
  EXPECT_EQ("esuri", read[0].name);
  EXPECT_EQ("es-1", read[0].value);
  EXPECT_TRUE(read[0].found);
  EXPECT_EQ(esuri.version, read[0].version);
  EXPECT_EQ("_CBV", read[1].value);  // the default of a missing node
  EXPECT_FALSE(read[1].found);
  EXPECT_FALSE(Exists(*other, config + "/cbvprefix")) << "a read created the node";
  EXPECT_EQ("Invalid config parameter", Text(store.ReadConfigParams({"esuri", "db-uri"}).err()));

  // Written on those versions, the missing nodes created with their values.
  ASSERT_FALSE(store.SetConfigParams({{"esuri", "es-2"}, {"cbvprefix", "_X"}, {"domainnames", "a.example"}}, read));
  EXPECT_EQ("es-2", Data(*other, config + "/esuri"));
  EXPECT_EQ("_X", Data(*other, config + "/cbvprefix"));
  EXPECT_EQ("a.example", Data(*other, config + "/domainnames"));

  // A change since the read, or a node created since it, fails the whole
  // write: nothing of it is stored.
  auto [again, againErr] = store.ReadConfigParams({"esuri", "hostaddress"});
  ASSERT_FALSE(againErr);
  ASSERT_FALSE(other->Set(config + "/esuri", "theirs", zk::kAnyVersion));
  EXPECT_EQ(zk::Code::BadVersion,
            zzk::StoreErrorCode(store.SetConfigParams({{"esuri", "es-3"}, {"hostaddress", "h"}}, again)));
  EXPECT_FALSE(Exists(*other, config + "/hostaddress"));
  auto [third, thirdErr] = store.ReadConfigParams({"esuri", "hostaddress"});
  ASSERT_FALSE(thirdErr);
  ASSERT_FALSE(
      other->Create(config + "/hostaddress", "theirs", zk::DigestAcl(Zk().digest_user(), Zk().digest_password())));
  EXPECT_EQ(zk::Code::NodeExists,
            zzk::StoreErrorCode(store.SetConfigParams({{"esuri", "es-3"}, {"hostaddress", "h"}}, third)));
  EXPECT_EQ("theirs", Data(*other, config + "/esuri"));
  EXPECT_EQ("theirs", Data(*other, config + "/hostaddress"));
  // Every parameter written must have been read.
  EXPECT_TRUE(store.SetConfigParams({{"dburi", "x"}}, third));
}

// Record nodes go into the parameters' one store operation on the versions
// read (a missing one created), fail it whole when changed since, and are
// put back as read: a record that was missing is removed again.
TEST(ZzkParams, RecordsGoIntoTheOneStepAndArePutBackAsRead) {
  UseServer(Zk());
  auto other = Direct(Zk());
  const std::string esuri = std::string(zzk::kConfigNode) + "/esuri";
  const zzk::Store store = zzk::Store::Node();
  ASSERT_FALSE(store.SetConfigParam("esuri", "es-1"));
  ASSERT_FALSE(store.SetZorServerIp("192.0.2.1:8343"));
  (void)other->Delete(zzk::kDefaultScanNode, zk::kAnyVersion);

  auto [params, err] = store.ReadConfigParams({"esuri"});
  ASSERT_FALSE(err) << Text(err);
  std::vector<zzk::NodeRead> nodes;
  for (const char* path : {zzk::kZorServerNode, zzk::kDefaultScanNode}) {
    auto read = store.ReadRecordNode(path);
    ASSERT_FALSE(read.err()) << Text(read.err());
    nodes.push_back(*read);
  }
  EXPECT_TRUE(nodes[0].found);
  EXPECT_EQ("\"192.0.2.1:8343\"", nodes[0].value);
  EXPECT_FALSE(nodes[1].found);
  EXPECT_FALSE(Exists(*other, zzk::kDefaultScanNode)) << "a read created the node";

  // A record changed since the read fails the whole operation.
  ASSERT_FALSE(other->Set(zzk::kZorServerNode, "\"theirs\"", zk::kAnyVersion));
  EXPECT_EQ(zk::Code::BadVersion, zzk::StoreErrorCode(store.SetConfigParams(
                                      {{"esuri", "es-2"}}, params,
                                      {{zzk::kZorServerNode, "\"mine\""}, {zzk::kDefaultScanNode, "{}"}}, nodes)));
  EXPECT_EQ("es-1", Data(*other, esuri));
  EXPECT_FALSE(Exists(*other, zzk::kDefaultScanNode));

  nodes[0] = store.ReadRecordNode(zzk::kZorServerNode).value();
  ASSERT_FALSE(store.SetConfigParams({{"esuri", "es-2"}}, params,
                                     {{zzk::kZorServerNode, "\"mine\""}, {zzk::kDefaultScanNode, "{}"}}, nodes));
  EXPECT_EQ("es-2", Data(*other, esuri));
  EXPECT_EQ("\"mine\"", Data(*other, zzk::kZorServerNode));
  EXPECT_EQ("{}", Data(*other, zzk::kDefaultScanNode));
  // Every record written must have been read.
  EXPECT_TRUE(store.SetConfigParams({}, params, {{zzk::kDefaultAgentNode, "{}"}}, nodes));

  ASSERT_FALSE(store.RestoreRecordNodes(nodes));
  EXPECT_EQ("\"theirs\"", Data(*other, zzk::kZorServerNode));
  EXPECT_FALSE(Exists(*other, zzk::kDefaultScanNode));
}

TEST(ZzkParams, MediaVolumeWritesBothNodes) {
  UseServer(Zk());
  ASSERT_FALSE(zzk::Store::Node().SetMediaVolume("/share/media", "srv-1"));
  auto user = Direct(Zk());
  EXPECT_EQ("/share/media", Data(*user, zzk::kMediaPathNode));
  EXPECT_EQ("srv-1", Data(*user, zzk::kMediaServerNode));

  // A failed second write leaves the new path in place.
  zzk::testing::SetBeforeWriteHook([&](const std::string& path) {
    if (path == zzk::kMediaServerNode) {
      ASSERT_FALSE(user->Set(path, "srv-x", zk::kAnyVersion));
    }
  });
  gofmt::error err = zzk::Store::Node().SetMediaVolume("/share/other", "srv-2");
  zzk::testing::SetBeforeWriteHook(nullptr);
  EXPECT_EQ(zk::Code::BadVersion, zzk::StoreErrorCode(err));
  EXPECT_EQ("/share/other", Data(*user, zzk::kMediaPathNode));
  EXPECT_EQ("srv-x", Data(*user, zzk::kMediaServerNode));
}

// ---- log level -----------------------------------------------------------------

TEST(ZzkLogLevel, WatchFeedsTheLoggingFacadeAcrossReset) {
  UseServer(Zk());
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "error"));
  const int tasks = zzk::testing::WatchTasks();
  auto level = [] { return zlog::detail::g_level.load(); };

  zlog::testing::Reset();
  zlog::SetLevelSource([](std::string* current, zlog::NextLevel next) {
    return zzk::Store::Node().GetLogLevelW(current, std::move(next));
  });
  zlog::ZlogInit(zlog::Logger{});
  EXPECT_EQ(static_cast<int>(zlog::Level::Error), level());
  EXPECT_EQ(tasks + 1, zzk::testing::WatchTasks());

  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "debug"));
  EXPECT_TRUE(Eventually([&] { return level() == static_cast<int>(zlog::Level::Debug); }));

  // After Reset the watch keeps the old connection; the next change moves it
  // to the connection of that moment and the old session is closed.
  std::weak_ptr<zk::Conn> old = zzk::testing::Connection();
  zzk::Reset();
  EXPECT_FALSE(old.expired());
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "INFO"));  // connects anew
  EXPECT_TRUE(Eventually([&] { return level() == static_cast<int>(zlog::Level::Info); }));
  EXPECT_TRUE(Eventually([&] { return old.expired(); }));

  // With no connection at the next change (a read-back drops it) the level
  // still follows the node, through the old connection.
  old = zzk::testing::Connection();
  zzk::Reset();
  ASSERT_FALSE(Direct(Zk())->Set(zzk::kLogLevelNode, "trace", zk::kAnyVersion));
  EXPECT_TRUE(Eventually([&] { return level() == static_cast<int>(zlog::Level::Trace); }));
  EXPECT_FALSE(old.expired());
  // A new connection is taken up without waiting for a change.
  ASSERT_FALSE(zzk::Store::Node().Connect());
  EXPECT_TRUE(Eventually([&] { return old.expired(); }));
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "warning"));
  EXPECT_TRUE(Eventually([&] { return level() == static_cast<int>(zlog::Level::Warning); }));
  EXPECT_EQ(tasks + 1, zzk::testing::WatchTasks());

  // Deleting the node ends the following; the level stays.
  ASSERT_FALSE(Direct(Zk())->Delete(zzk::kLogLevelNode, zk::kAnyVersion));
  EXPECT_TRUE(Eventually([&] { return zzk::testing::WatchTasks() == tasks; }));
  EXPECT_EQ(static_cast<int>(zlog::Level::Warning), level());
  zlog::testing::Reset();
  zzk::Reset();
  ASSERT_FALSE(zzk::Store::Node().Connect());  // brings the node back
  EXPECT_EQ("error", zzk::Store::Node().GetConfigParam("loglevel").value());
}

// ---- credentials and TLS files --------------------------------------------------

TEST(ZzkCredentials, FileWhenPresentElseTheEnvironment) {
  testsupport::TempDir dir;
  const std::string file = dir.file("zkcreds");
  struct Case {
    const char* what;
    const char* content;  // null: no file
    int mode;
    const char* env_user;  // null: unset
    const char* env_pass;
    const char* user;  // null: refused
    const char* password;
  } cases[] = {
      {"environment, default user", nullptr, 0, nullptr, "envpass", "zoruser", "envpass"},
      {"environment", nullptr, 0, "envuser", "envpass", "envuser", "envpass"},
      {"no password", nullptr, 0, "envuser", nullptr, nullptr, nullptr},
      {"empty password", nullptr, 0, nullptr, "", nullptr, nullptr},
      {"file wins", "# store\nZK_USER = fileuser\nZK_PASS=filepass\n", 0600, "envuser", "envpass", "fileuser",
       "filepass"},
      {"file, default user", "ZK_PASS=filepass\n", 0600, "envuser", "envpass", "zoruser", "filepass"},
      {"file readable by others", "ZK_PASS=filepass\n", 0644, nullptr, "envpass", nullptr, nullptr},
      {"file without password", "ZK_USER=fileuser\n", 0600, nullptr, "envpass", nullptr, nullptr},
      {"malformed file", "ZK_PASS filepass\n", 0600, nullptr, "envpass", nullptr, nullptr},
      {"user with colon", "ZK_USER=a:b\nZK_PASS=filepass\n", 0600, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.content) {
      testsupport::WriteFile(file, c.content, c.mode);
      chmod(file.c_str(), c.mode);
    }
    c.env_user ? (void)env::Set("ZK_USER", c.env_user) : env::Unset("ZK_USER");
    c.env_pass ? (void)env::Set("ZK_PASS", c.env_pass) : env::Unset("ZK_PASS");
    gofmt::Result<zzk::StoreCredentials> r = zzk::LoadCredentials(file);
    if (c.user) {
      EXPECT_FALSE(r.err()) << c.what << ": " << Text(r.err());
      EXPECT_EQ(c.user, r.value().user) << c.what;
      EXPECT_EQ(c.password, r.value().password) << c.what;
    } else {
      EXPECT_TRUE(pyxerr::HasCode(r.err(), pyxerr::ErrConfigReadFailed)) << c.what;
      EXPECT_EQ(0u, Text(r.err()).find("ErrConfigReadFailed: Invalid ZK credentials, ")) << Text(r.err());
      EXPECT_EQ(std::string::npos, Text(r.err()).find("filepass")) << c.what << ": " << Text(r.err());
      EXPECT_EQ(std::string::npos, Text(r.err()).find("envpass")) << c.what << ": " << Text(r.err());
    }
  }

  // Once read, the password leaves the settings, so child programs never see it.
  env::Set("ZK_PASS", "envpass");
  zzk::testing::ForgetCredentials();
  gofmt::Result<zzk::StoreCredentials> kept = zzk::GetStoreCredentials();
  ASSERT_FALSE(kept.err()) << Text(kept.err());
  EXPECT_EQ("envpass", kept.value().password);
  EXPECT_FALSE(env::Lookup("ZK_PASS").has_value());
  EXPECT_EQ("envpass", zzk::GetStoreCredentials().value().password);
}

TEST(ZzkTls, FilesFromTheWorkingDirectoryUnlessMissingThere) {
  testsupport::TempDir dir;
  const std::string present = dir.file("present.pem"), fallback = dir.file("fallback.pem");
  const std::string unreadable = dir.file("unreadable.pem");
  testsupport::WriteFile(present, "x");
  testsupport::WriteFile(fallback, "y");
  testsupport::WriteFile(unreadable, "z", 0000);
  struct Case {
    std::string rel, fallback, want;
  } cases[] = {
      {present, fallback, present},
      {dir.file("missing.pem"), fallback, fallback},
      {dir.file("missing.pem"), dir.file("also-missing.pem"), dir.file("missing.pem")},
      {unreadable, fallback, unreadable},
      {present + "/below-a-file.pem", fallback, present + "/below-a-file.pem"},  // not "missing"
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, zzk::ChooseTlsFile(c.rel, c.fallback)) << c.rel;
}

// ---- agent and scanner records ---------------------------------------------------

zzk::AgtSpecInfo SampleAgent() {
  zzk::AgtSpecInfo a;
  a.Version = 2;
  a.GatewayServers = {"zor.example:8343"};
  a.AgentsIsEnabled = "yes";
  a.AgtPort = "8000";
  a.LogLvl = "Error";
  a.Throttleenabled = "no";
  a.Throttleduration = 60;
  a.Throttlefilelimit = 60;
  a.IsOfflineModeActive = "no";
  return a;
}

TEST(ZzkAgentRecords, WrittenWithTheirKeysAndReadBack) {
  UseServer(Zk());
  auto user = Direct(Zk());
  const std::string agents = zzk::kAgentConfigNode;

  gofmt::Result<zzk::Stored<zzk::AgtSpecInfo>> none = zzk::Store::Node().GetAgtInfobyName("never-written");
  EXPECT_FALSE(none.err());
  EXPECT_FALSE(none->found);
  EXPECT_EQ("", none->info.AgtPort);
  EXPECT_TRUE(Exists(*user, agents));  // made on first use

  ASSERT_FALSE(zzk::Store::Node().SetDefaultAgtInfo(SampleAgent()));
  EXPECT_EQ(R"({"version":2,"fdn":"","id":"","gatewayservers":["zor.example:8343"],"dataservers":null,)"
            R"("agentisenabled":"yes","agtport":"8000","rcagtport":"","scanport":"","loglvl":"Error",)"
            R"("throttleenabled":"no","throttleduration":60,"Throttlefilelimit":60,"IsOfflineModeActive":"no"})",
            Data(*user, agents + "/agtdefaultinfo"));
  gofmt::Result<zzk::Stored<zzk::AgtSpecInfo>> def = zzk::Store::Node().GetDefaultAgtInfo();
  ASSERT_FALSE(def.err());
  EXPECT_TRUE(def->found);
  EXPECT_EQ(gojson::Marshal(SampleAgent()).value(), gojson::Marshal(def->info).value());

  // Writing again replaces the content of the one node.
  zzk::AgtSpecInfo changed = SampleAgent();
  changed.AgentsIsEnabled = "no";
  ASSERT_FALSE(zzk::Store::Node().SetAgtInfobyName("agtdefaultinfo", changed));
  EXPECT_EQ("no", zzk::Store::Node().GetDefaultAgtInfo()->info.AgentsIsEnabled);

  // Keys are matched without regard to case; unknown keys are ignored.
  user->Delete(agents + "/legacy", zk::kAnyVersion);
  ASSERT_FALSE(user->Create(agents + "/legacy", R"({"VERSION":3,"throttlefilelimit":7,"isoffline":"yes"})",
                            zk::DigestAcl(Zk().digest_user(), Zk().digest_password())));
  gofmt::Result<zzk::Stored<zzk::AgtSpecInfo>> legacy = zzk::Store::Node().GetAgtInfobyName("legacy");
  ASSERT_FALSE(legacy.err());
  EXPECT_EQ(3, legacy->info.Version);
  EXPECT_EQ(7, legacy->info.Throttlefilelimit);
  EXPECT_EQ("", legacy->info.IsOfflineModeActive);
  ASSERT_FALSE(user->Set(agents + "/legacy", R"({"version":"three"})", zk::kAnyVersion));
  EXPECT_EQ("ErrConfigReadFailed: Error while unmarshaling object legacy",
            Text(zzk::Store::Node().GetAgtInfobyName("legacy").err()));

  // The global record.
  user->Delete(agents + "/agtglobalinfo", zk::kAnyVersion);
  gofmt::Result<zzk::Stored<zzk::AgtGlobalInfo>> global = zzk::Store::Node().GetAgtGlobalInfo();
  EXPECT_FALSE(global.err());
  EXPECT_FALSE(global->found);
  ASSERT_FALSE(zzk::Store::Node().SetAgtGlobalInfo(2, "", "no"));
  EXPECT_EQ(R"({"version":2,"fdn":"","useinsecure":"no"})", Data(*user, agents + "/agtglobalinfo"));
  global = zzk::Store::Node().GetAgtGlobalInfo();
  EXPECT_TRUE(global->found);
  EXPECT_EQ("no", global->info.AllowDataInSecure);

  // Two writers: the later one fails on the version it read.
  zzk::testing::SetBeforeWriteHook(
      [&](const std::string& path) { ASSERT_FALSE(user->Set(path, R"({"version":9})", zk::kAnyVersion)); });
  gofmt::error err = zzk::Store::Node().SetAgtGlobalInfo(3, "", "yes");
  zzk::testing::SetBeforeWriteHook(nullptr);
  EXPECT_EQ("ErrConfigWriteFailed: Error while writing object agtglobalinfo, zk: version conflict", Text(err));
  EXPECT_EQ(9, zzk::Store::Node().GetAgtGlobalInfo()->info.Version);
}

TEST(ZzkAgentRecords, ScanConfigGoesUnderTheAgentOrIntoTheDefault) {
  const std::string agents = zzk::kAgentConfigNode;
  const std::string agent = "agent-" + std::to_string(getpid());
  FreshServerWithout(agents + "/" + agent);  // an earlier run in this process made it
  UseServer(Zk());
  auto user = Direct(Zk());
  zzk::AgtScanInfo scan;
  scan.Version = 1;
  scan.IncrementalScan = "no";
  scan.Schedule.Type = "none";
  const std::string json =
      R"({"version":1,"fdn":"","is_incremental":"no","schedule":{"type":"none","startdate":"","starttime":"","duration":""}})";

  user->Delete(agents + "/scnrdefaultinfo", zk::kAnyVersion);
  ASSERT_FALSE(zzk::Store::Node().SetDefaultScanInfo(scan));
  EXPECT_EQ(json, Data(*user, agents + "/scnrdefaultinfo"));
  EXPECT_FALSE(Exists(*user, agents + "/scnrdefaultinfo/scnrconfig"));

  ASSERT_FALSE(zzk::internal::zzkSetScanConfig(zzk::Store::Node(), agent, scan));
  EXPECT_EQ("", Data(*user, agents + "/" + agent));
  EXPECT_EQ(json, Data(*user, agents + "/" + agent + "/scnrconfig"));
  scan.Fdn = "x";
  ASSERT_FALSE(zzk::internal::zzkSetScanConfig(zzk::Store::Node(), agent, scan));  // both nodes exist now
  zk::Stat st;
  EXPECT_NE(std::string::npos, Data(*user, agents + "/" + agent + "/scnrconfig", &st).find(R"("fdn":"x")"));
  EXPECT_EQ(1, st.version);
}

TEST(ZzkRecords, NamesThatAreNoNodeSegmentAreRefused) {
  UseServer(Zk());
  const std::string names[] = {"", ".", "..", "a/b", "/", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    const char* want = "ErrInvalidInput: Invalid object name";
    EXPECT_EQ(want, Text(zzk::Store::Node().SetAgtInfobyName(name, {}))) << name;
    EXPECT_EQ(want, Text(zzk::Store::Node().GetAgtInfobyName(name).err())) << name;
    EXPECT_EQ(want, Text(zzk::internal::zzkSetScanConfig(zzk::Store::Node(), name, {}))) << name;
    EXPECT_EQ(want, Text(zzk::Store::Node().SetDataScaleInfoByDataServer(name, "u", "", "", {}))) << name;
    EXPECT_EQ(want, Text(zzk::Store::Node().SetServerKeyConfig(name, "k"))) << name;
    EXPECT_EQ(want, Text(zzk::Store::Node().GetServerKeyConfig(name).err())) << name;
    if (!name.empty()) {
      EXPECT_EQ(want, Text(zzk::Store::Node().SetDataScaleInfoByGateway(name, "d", "", "", {}))) << name;
    }
  }
}

// ---- data-scale records ------------------------------------------------------------

TEST(ZzkDataScale, FirstWriteCreatesEveryContainer) {
  FreshServerWithout(zzk::kDataScaleNode);
  UseServer(Zk());
  ASSERT_FALSE(zzk::Store::Node().SetZorServerIp("10.1.2.3:8343"));
  auto user = Direct(Zk());
  for (const char* node : {zzk::kDataScaleNode, zzk::kDataServersNode, zzk::kDataGatewaysNode, zzk::kServerKeyNode}) {
    EXPECT_EQ("", Data(*user, node)) << node;
  }
  const std::string zorserver = std::string(zzk::kDataScaleNode) + "/zorserver";
  EXPECT_EQ(R"("10.1.2.3:8343")", Data(*user, zorserver));
  ASSERT_FALSE(zzk::Store::Node().SetZorServerIp("<a&b>"));
  EXPECT_EQ(R"("\u003ca\u0026b\u003e")", Data(*user, zorserver));
}

TEST(ZzkDataScale, GatewayListsAndDataServerRecords) {
  UseServer(Zk());
  auto user = Direct(Zk());
  const std::string gateways = zzk::kDataGatewaysNode, servers = zzk::kDataServersNode;
  const std::string gw = "gw-" + std::to_string(getpid());
  user->Delete(gateways + "/" + gw, zk::kAnyVersion);
  user->Delete(gateways + "/" + gw + "-blank", zk::kAnyVersion);

  ASSERT_FALSE(zzk::Store::Node().SetDataScaleInfoByGateway(gw, "d1 \t d2", "ok", gw, {"a"}));
  EXPECT_EQ(R"(["d1","d2"])", Data(*user, gateways + "/" + gw));
  ASSERT_FALSE(zzk::Store::Node().SetDataScaleInfoByGateway(gw, "d3", "", "", {}));
  ASSERT_FALSE(zzk::Store::Node().SetDataScaleInfoByGateway(gw, "d3", "", "", {}));
  EXPECT_EQ(R"(["d1","d2","d3","d3"])", Data(*user, gateways + "/" + gw));
  ASSERT_FALSE(zzk::Store::Node().SetDataScaleInfoByGateway(gw + "-blank", "  ", "", "", {}));
  EXPECT_EQ("[]", Data(*user, gateways + "/" + gw + "-blank"));

  ASSERT_FALSE(user->Set(gateways + "/" + gw, "{", zk::kAnyVersion));
  EXPECT_EQ("ErrConfigReadFailed: Error while unmarshaling object " + gw,
            Text(zzk::Store::Node().SetDataScaleInfoByGateway(gw, "d4", "", "", {})));

  ASSERT_FALSE(zzk::Store::Node().SetDataScaleInfoByDataServer("10.0.0.5:8000", "10.0.0.5:8000", "healthy", "", {}));
  EXPECT_EQ(R"({"server_uri":"10.0.0.5:8000","health":"healthy","gateway_uri":"","agents":null})",
            Data(*user, servers + "/10.0.0.5:8000"));
  ASSERT_FALSE(
      zzk::Store::Node().SetDataScaleInfoByDataServer("10.0.0.5:8000", "10.0.0.5:8000", "down", "g", {"a1", "a2"}));
  EXPECT_EQ(R"({"server_uri":"10.0.0.5:8000","health":"down","gateway_uri":"g","agents":["a1","a2"]})",
            Data(*user, servers + "/10.0.0.5:8000"));

  // An empty gateway name touches nothing, not even the connection.
  zzk::Reset();
  nodesettings::SetServers("");
  EXPECT_FALSE(zzk::Store::Node().SetDataScaleInfoByGateway("", "d1", "", "", {}));
  EXPECT_EQ(nullptr, zzk::testing::Connection());
}

TEST(ZzkDataScale, WrappedKeysRoundTripWithEveryByteValue) {
  UseServer(Zk());
  const std::string id = "5f0c6a1e-0000-4000-8000-" + std::to_string(100000000000 + getpid());
  gofmt::Result<zzk::ServerKey> missing = zzk::Store::Node().GetServerKeyConfig(id);
  EXPECT_FALSE(missing.err());
  EXPECT_FALSE(missing->found);
  EXPECT_EQ("", missing->key);

  ASSERT_FALSE(zzk::Store::Node().SetServerKeyConfig(id, AllBytes()));
  gofmt::Result<zzk::ServerKey> got = zzk::Store::Node().GetServerKeyConfig(id);
  ASSERT_FALSE(got.err());
  EXPECT_TRUE(got->found);
  EXPECT_EQ(AllBytes(), got->key);
  EXPECT_EQ(256, got->stat.data_length);
  EXPECT_EQ(0, got->stat.version);

  const std::string all = AllBytes();
  const std::string reversed(all.rbegin(), all.rend());
  ASSERT_FALSE(zzk::Store::Node().SetServerKeyConfig(id, reversed));
  got = zzk::Store::Node().GetServerKeyConfig(id);
  EXPECT_EQ(reversed, got->key);
  EXPECT_EQ(1, got->stat.version);
}

// ---- an ensemble of three ---------------------------------------------------------

// Quick elections; the default session time-out outlasts one on a loaded
// machine, so an election does not end sessions on its own.
testsupport::ZooKeeperEnsemble& Ensemble() {
  static testsupport::ZooKeeperEnsemble ensemble([] {
    testsupport::ZooKeeperOptions o;
    o.tick_ms = 250;
    return o;
  }());
  return ensemble;
}

// Every member running, the store pointed at all of them in the given order.
void UseEnsemble(std::vector<int> order = {2, 0, 1}) {
  testsupport::ZooKeeperEnsemble& ens = Ensemble();
  zzk::Reset();
  ens.Heal();
  InstallCerts(ens.pki().ca_cert, ens.pki().client_cert, ens.pki().client_key);
  std::string uri;
  for (int i : order) uri += (uri.empty() ? "" : ",") + ens.server(i).address();
  nodesettings::SetServers(uri);
  env::Set("ZK_USER", ens.digest_user());
  env::Set("ZK_PASS", ens.digest_password());
  zzk::testing::ForgetCredentials();
}

// The member the store connection is on, or -1.
int ConnectedMember() {
  std::shared_ptr<zk::Conn> c = zzk::testing::Connection();
  return c ? Ensemble().IndexOf(c->server()) : -1;
}

std::string Hex(int64_t v) {
  char hex[32];
  snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(v));
  return hex;
}

// Drops the store connection and ends the watch task of the test through a
// client of its own.
void EndLevelWatch(std::shared_ptr<zk::Conn>& conn, int tasks) {
  conn.reset();
  zzk::Reset();
  testsupport::ZooKeeperEnsemble& ens = Ensemble();
  zk::Options o;
  o.session_timeout = 4000ms;
  o.tls = zk::TlsFromFiles(ens.pki().ca_cert, ens.pki().client_cert, ens.pki().client_key);
  zk::Error err;
  std::vector<std::string> all;
  for (int i = 0; i < ens.size(); ++i)
    if (ens.server(i).running()) all.push_back(ens.server(i).address());
  auto c = zk::Conn::Connect(all, o, &err);
  ASSERT_TRUE(c) << err.text();
  ASSERT_FALSE(c->AddAuth("digest", ens.digest_user() + ":" + ens.digest_password()));
  EndLevelWatch(*c, ens.server(0), tasks);
}

TEST(ZzkEnsemble, ConnectionsSpreadOverTheListedServers) {
  UseEnsemble();
  std::set<int> seen;
  for (int i = 0; i < 12 && seen.size() < 2; ++i) {
    zzk::Reset();
    ASSERT_FALSE(zzk::Store::Node().Connect());
    ASSERT_TRUE(zzk::testing::Connection()->WaitConnected(5s));
    seen.insert(ConnectedMember());
  }
  EXPECT_EQ(2u, seen.size() - seen.count(-1));
}

// The connected member dies: the same session goes on through another member,
// the log-level watch fires on the next change, and a conditional write
// applies exactly once.
TEST(ZzkEnsemble, KilledServerHandsTheSessionOn) {
  UseEnsemble();
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "error"));
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("throttlefilelimit", "1"));
  const int tasks = zzk::testing::WatchTasks();
  std::mutex mu;
  std::vector<std::string> seen;
  std::string level;
  ASSERT_FALSE(zzk::Store::Node().GetLogLevelW(&level, [&](std::string v) {
    std::lock_guard l(mu);
    seen.push_back(std::move(v));
  }));
  std::shared_ptr<zk::Conn> conn = zzk::testing::Connection();
  const int64_t session = conn->session_id();
  const std::string param = "/quillstone/zor/config/throttlefilelimit";
  zk::Stat before;
  std::string data;
  ASSERT_FALSE(conn->Get(param, &data, &before));
  const int victim = ConnectedMember();
  ASSERT_GE(victim, 0);
  const bool was_leader = Ensemble().Leader() == victim;

  auto t0 = std::chrono::steady_clock::now();
  Ensemble().server(victim).Kill();
  gofmt::Result<std::string> r;
  auto deadline = t0 + 30s;
  do {
    r = zzk::Store::Node().GetConfigParam("throttlefilelimit");
  } while (r.err() && std::chrono::steady_clock::now() < deadline);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_FALSE(r.err()) << Text(r.err());
  EXPECT_EQ("1", r.value());
  std::printf("[ figure   ] killed %s member; next store call after %lld ms (session time-out %lld ms)\n",
              was_leader ? "leading" : "following", static_cast<long long>(took.count()),
              static_cast<long long>(conn->negotiated_timeout().count()));
  EXPECT_EQ(session, conn->session_id()) << "the session did not survive the move";
  EXPECT_NE(victim, ConnectedMember());
  EXPECT_EQ(conn, zzk::testing::Connection());

  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("throttlefilelimit", "2"));
  zk::Stat after;
  ASSERT_FALSE(conn->Get(param, &data, &after));
  EXPECT_EQ("2", data);
  EXPECT_EQ(before.version + 1, after.version);
  // A write made on the version of before the move loses.
  EXPECT_EQ(zk::Code::BadVersion, conn->Set(param, "3", before.version).code());

  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "info"));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !seen.empty() && seen.back() == "info";
  }));
  EndLevelWatch(conn, tasks);
  Ensemble().Heal();
}

// Two of three down: store calls fail with the client's code within their
// bound, and work again once a second member is back.
TEST(ZzkEnsemble, WithoutQuorumCallsFailInTimeAndRecover) {
  UseEnsemble({0, 1, 2});
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("throttlefilelimit", "5"));
  const int on = ConnectedMember();
  ASSERT_GE(on, 0);
  const int a = (on + 1) % 3, b = (on + 2) % 3;
  Ensemble().server(a).Kill();
  Ensemble().server(b).Kill();
  // The remaining member gives up its clients once it sees no quorum.
  gofmt::Result<std::string> r;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    r = zzk::Store::Node().GetConfigParam("throttlefilelimit");
    auto took = std::chrono::steady_clock::now() - t0;
    if (r.err()) {
      std::printf("[ figure   ] without a quorum the store call failed after %lld ms: %s\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                  Text(r.err()).c_str());
      EXPECT_NE(zk::Code::Ok, zzk::StoreErrorCode(r.err())) << Text(r.err());
      EXPECT_LT(took, 15s);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the store kept answering without a quorum";
    std::this_thread::sleep_for(100ms);
  }
  Ensemble().server(a).Start();
  ASSERT_TRUE(Eventually([&] { return !zzk::Store::Node().GetConfigParam("throttlefilelimit").err(); }, 30s));
  EXPECT_EQ("5", zzk::Store::Node().GetConfigParam("throttlefilelimit").value());
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("throttlefilelimit", "6"));
  Ensemble().Heal();
}

// Cut off from every member until the ensemble expires the session: a new
// session follows, with the credentials sent again and the watch read anew.
TEST(ZzkEnsemble, SessionExpiredWhileCutOffIsReplaced) {
  UseEnsemble();
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "error"));
  const int tasks = zzk::testing::WatchTasks();
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::string> seen;
  std::string level;
  ASSERT_FALSE(zzk::Store::Node().GetLogLevelW(&level, [&](std::string v) {
    std::lock_guard l(mu);
    seen.push_back(std::move(v));
  }));
  zzk::testing::SetDialHook([&] {
    std::unique_lock l(mu);
    cv.wait_for(l, 60s, [&] { return !hold; });
  });
  std::shared_ptr<zk::Conn> conn = zzk::testing::Connection();
  const int64_t session = conn->session_id();
  {
    std::lock_guard l(mu);
    hold = true;
  }
  const int victim = ConnectedMember();
  ASSERT_GE(victim, 0);
  Ensemble().server(victim).Kill();
  const std::string expiring = "Expiring session " + Hex(session);
  bool expired = Eventually(
      [&] {
        for (int i = 0; i < 3; ++i)
          if (i != victim && Ensemble().server(i).log().find(expiring) != std::string::npos) return true;
        return false;
      },
      40s);
  {
    std::lock_guard l(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(expired);

  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !seen.empty();
  }));
  zzk::testing::SetDialHook(nullptr);
  EXPECT_TRUE(conn->WaitConnected(10s));
  EXPECT_NE(session, conn->session_id());
  // The digest ACL lets only the authenticated user write.
  ASSERT_FALSE(zzk::Store::Node().SetConfigParam("loglevel", "info"));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !seen.empty() && seen.back() == "info";
  }));
  EndLevelWatch(conn, tasks);
  Ensemble().Heal();
}

}  // namespace
