/*
 * Runs the zk client library against real ZooKeeper servers started by testsupport, from address
 * parsing and node operations to watches, TLS checks and session recovery. Tests take a connection
 * from Connect or UserConn and create their nodes under paths from Unique, so they can share one
 * server without meeting each other's data. Some tests stop or pause a shared server, so they must
 * have it to themselves meanwhile and have it running again before a failed assertion can end
 * them. A zk::Error is true when it holds a failure, which is why ASSERT_FALSE surrounds calls
 * that should succeed.
 */
#include "platform/zk/zk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testsupport/zookeeper_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ZooKeeperServer;
using zk::Code;

// Hands out a reference, so a Stop or Start in one test acts on the very server that the other
// tests use.
ZooKeeperServer& Zk() { return ZooKeeperServer::Shared(); }

// The certificates belong to the server passed in. A connection to a second server needs that
// server's options, unless both were set up from the same PKI.
zk::Options Opts(const ZooKeeperServer& s) {
  zk::Options o;
  o.tls = zk::TlsFromFiles(s.ca_file(), s.client_cert(), s.client_key());
  return o;
}

// Uses EXPECT because a gtest ASSERT cannot return from a function that has a result; after a
// failure the null pointer still goes back to the caller. Success does not mean that a server was
// reached: with dead servers or bad certificates the tests below still get a connection, and see
// NoServer from their first request.
std::shared_ptr<zk::Conn> Connect(const std::vector<std::string>& servers, zk::Options o) {
  zk::Error err;
  auto c = zk::Conn::Connect(servers, std::move(o), &err);
  EXPECT_TRUE(c) << err.text();
  return c;
}

// A connection to the shared server, authenticated as its digest user.
std::shared_ptr<zk::Conn> UserConn() {
  auto c = Connect({Zk().address()}, Opts(Zk()));
  // Digest credentials travel as user:password in clear text, unlike the hashed identity that
  // DigestAcl puts into an ACL.
  if (auto err = c->AddAuth("digest", Zk().digest_user() + ":" + Zk().digest_password())) ADD_FAILURE() << err.text();
  return c;
}

// Names the same user that UserConn logs in as, so nodes created with it are readable there and
// closed to a connection without those credentials.
std::vector<zk::Acl> UserAcl() { return zk::DigestAcl(Zk().digest_user(), Zk().digest_password()); }

// The process id keeps apart test processes that share a server, and the counter keeps apart calls
// within one process. In process 4711, the first call with "crud" gives "/crud-4711-1".
std::string Unique(const std::string& name) {
  static std::atomic<int> n{0};
  return "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Polls the condition about every 20 ms until it holds or the limit is over. The limit is checked
// between calls only, so a slow condition can overrun it.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep;
  // with a limit of zero it is the only look.
  return pred();
}

// A port left out becomes 2181, and a port given must lie between 1 and 65535, so 0 and 65536 are
// refused. An IPv6 address needs brackets only when a port follows: "::1" is all host, while
// "[::1]:5" splits into "::1" and 5.
TEST(ZkServers, ParsesEntries) {
  // The host and port columns count only where ok is true; in refused rows they are fillers that
  // nothing compares.
  struct Case {
    std::string entry;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"a", true, "a", 2181},     {"b:2182", true, "b", 2182},  {"[::1]:5", true, "::1", 5},
      {"::1", true, "::1", 2181}, {"[::1]", true, "::1", 2181}, {"", true, "", 2181},
      {"h:", false, "", 0},       {"h:x", false, "", 0},        {"h:0", false, "", 0},
      {"h:65536", false, "", 0},  {"[::1", false, "", 0},       {"[::1]x", false, "", 0},
  };
  for (const auto& c : cases) {
    zk::Server s;
    zk::Error err = zk::ParseServer(c.entry, &s);
    EXPECT_EQ(c.ok, err.ok()) << c.entry;
    if (c.ok) {
      EXPECT_EQ(c.host, s.host) << c.entry;
      EXPECT_EQ(c.port, s.port) << c.entry;
    } else {
      EXPECT_EQ(Code::BadServerAddress, err.code()) << c.entry;
    }
  }
  zk::Error err;
  // One bad entry fails the whole list, although the entry before it is well formed.
  EXPECT_FALSE(zk::Conn::Connect({"127.0.0.1:2181", "h:x"}, Opts(Zk()), &err));
  EXPECT_EQ(Code::BadServerAddress, err.code());
  // This failure comes from a later step than the bad port above: the entry gets through the
  // parser, but its host cannot be resolved.
  EXPECT_FALSE(zk::Conn::Connect({"127.0.0.1:2181", ""}, Opts(Zk()), &err));
  EXPECT_EQ(Code::ResolveFailed, err.code());
}

TEST(ZkAcl, DigestIdentity) {
  // The user name stays readable, and the password goes in only as part of a hash. The server
  // compares this text with its own result, so the form must match ZooKeeper's exactly.
  EXPECT_EQ("user:tpUq/4Pn5A64fVZyQ0gOJ8ZWqkY=", zk::DigestId("user", "password"));
  auto acl = zk::DigestAcl("user", "password");
  ASSERT_EQ(1u, acl.size());
  // 31 is 1+2+4+8+16, all five ZooKeeper permission bits: read, write, create, delete and admin.
  EXPECT_EQ(31, acl[0].perms);
  EXPECT_EQ("digest", acl[0].scheme);
}

// Follows one node's data version through its life: 0 after Create, 1 after the first Set, 2 after
// the unconditional one, and then deletion at version 2. Refused writes and the creation of a
// child leave the version alone.
TEST(ZkConn, CreateExistsGetSetDeleteWithVersions) {
  auto c = UserConn();
  std::string p = Unique("crud");
  std::string created;
  ASSERT_FALSE(c->Create(p, "v1", UserAcl(), zk::CreateMode::Persistent, &created));
  EXPECT_EQ(p, created);
  EXPECT_EQ(Code::NodeExists, c->Create(p, "again", UserAcl()).code());
  EXPECT_EQ("zk: node already exists", c->Create(p, "again", UserAcl()).text());
  // Parents are not created on the way, so a missing one is reported as NoNode.
  EXPECT_EQ(Code::NoNode, c->Create(p + "/missing/child", "", UserAcl()).code());

  bool exists = false;
  zk::Stat st;
  ASSERT_FALSE(c->Exists(p, &exists, &st));
  EXPECT_TRUE(exists);
  EXPECT_EQ(0, st.version);
  EXPECT_EQ(2, st.data_length);
  // For Exists a missing node is an answer and not an error: the call succeeds and only the flag
  // turns false.
  ASSERT_FALSE(c->Exists(p + "-none", &exists));
  EXPECT_FALSE(exists);

  std::string data;
  ASSERT_FALSE(c->Get(p, &data, &st));
  EXPECT_EQ("v1", data);
  zk::Error missing = c->Get(p + "-none", &data);
  EXPECT_EQ(Code::NoNode, missing.code());
  EXPECT_EQ("zk: node does not exist", missing.text());

  // Writes are conditional on the version read.
  ASSERT_FALSE(c->Set(p, "v2", st.version, &st));
  // Set refreshes the Stat it is given, so a caller can go on to the next conditional write
  // without another Get.
  EXPECT_EQ(1, st.version);
  // Version 0 was right before the write above and is stale now; the Get that follows shows "v2"
  // untouched.
  zk::Error conflict = c->Set(p, "v3", 0);
  EXPECT_EQ(Code::BadVersion, conflict.code());
  EXPECT_EQ("zk: version conflict", conflict.text());
  ASSERT_FALSE(c->Get(p, &data, &st));
  EXPECT_EQ("v2", data);
  // Skips the version check but still counts as a write, taking the node to version 2, which the
  // Delete further down relies on.
  EXPECT_FALSE(c->Set(p, "v4", zk::kAnyVersion));

  std::string seq;
  // The server appends a ten-digit counter kept by the parent. This is the first child, so "s-"
  // becomes "s-0000000000", and only the returned path tells the caller the real name.
  ASSERT_FALSE(c->Create(p + "/s-", "", UserAcl(), zk::CreateMode::PersistentSequential, &seq));
  EXPECT_EQ(p + "/s-0000000000", seq);
  // A node with children cannot be deleted, even with kAnyVersion, so the child has to go first.
  EXPECT_EQ(Code::NotEmpty, c->Delete(p, zk::kAnyVersion).code());
  EXPECT_FALSE(c->Delete(seq, 0));
  EXPECT_EQ(Code::BadVersion, c->Delete(p, 0).code());
  EXPECT_FALSE(c->Delete(p, 2));
  ASSERT_FALSE(c->Exists(p, &exists));
  EXPECT_FALSE(exists);

  // In turn: empty, no leading slash, trailing slash, empty segment, and the relative segments "."
  // and "..", which ZooKeeper does not allow in paths.
  for (const char* bad : {"", "x", "/a/", "/a//b", "/a/./b", "/.."})
    EXPECT_EQ(Code::InvalidPath, c->Get(bad, &data).code()) << bad;
}

// Writes of one multi are applied together, or none when one of them is
// refused.
TEST(ZkConn, MultiAppliesEveryWriteOrNone) {
  auto c = UserConn();
  const std::string a = Unique("multi-a"), b = Unique("multi-b");
  ASSERT_FALSE(c->Create(a, "a0", UserAcl()));
  ASSERT_FALSE(c->Create(b, "b0", UserAcl()));
  // Compares the version as well as the data, so a write that happened to store the same text
  // would still be noticed. The ASSERT inside leaves only this lambda, not the test.
  auto expect = [&](const std::string& path, const std::string& data, int32_t version) {
    std::string got;
    zk::Stat st;
    ASSERT_FALSE(c->Get(path, &got, &st)) << path;
    EXPECT_EQ(data, got) << path;
    EXPECT_EQ(version, st.version) << path;
  };

  // The length is given because the text holds a zero byte, at which the plain constructor would
  // stop. The literal is split after \xff because in "\xff1" the 1 would be read as part of the
  // hex escape. The four bytes are b, 0, 0xff and 1.
  const std::string bytes(
      "b\0\xff"
      "1",
      4);
  std::vector<zk::Error> results;
  // Both nodes are new and so at version 0. The results come back one per write, in the order of
  // the writes.
  ASSERT_FALSE(c->Multi({{a, "a1", 0}, {b, bytes, 0}}, &results));
  ASSERT_EQ(2u, results.size());
  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  expect(a, "a1", 1);
  expect(b, bytes, 1);

  // One version that no longer matches: neither is written.
  struct Refusal {
    // Both nodes stand at version 1 here. In the first row a matches and b does not, so a's result
    // is Ok although nothing is written. In the second row a fails first, and b, which would have
    // matched, is reported as RuntimeInconsistency because the transaction was already lost.
    std::vector<zk::SetOp> ops;
    Code first, second;  // as the server reports them
  };
  for (const Refusal& r : std::vector<Refusal>{
           {{{a, "a2", 1}, {b, "b2", 0}}, Code::Ok, Code::BadVersion},
           {{{a, "a2", 0}, {b, "b2", 1}}, Code::BadVersion, Code::RuntimeInconsistency},
       }) {
    // The overall error is the refusal that caused the failure, in the second row too, and not the
    // RuntimeInconsistency of the write that followed it.
    zk::Error err = c->Multi(r.ops, &results);
    EXPECT_EQ(Code::BadVersion, err.code()) << err.text();
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ(r.first, results[0].code());
    EXPECT_EQ(r.second, results[1].code());
    expect(a, "a1", 1);
    expect(b, bytes, 1);
  }
  // A missing node alike.
  EXPECT_EQ(Code::NoNode, c->Multi({{a, "a3", 1}, {b + "-none", "x", zk::kAnyVersion}}).code());
  expect(a, "a1", 1);
  // A malformed path fails the whole call too, even though the first write is valid.
  EXPECT_EQ(Code::InvalidPath, c->Multi({{a, "a3", 1}, {"bad", "x", 0}}).code());
  // No writes at all is an empty transaction.
  EXPECT_FALSE(c->Multi({}, &results));
  // The vector still held two entries from the refused calls, so Multi has to clear what it is
  // given.
  EXPECT_TRUE(results.empty());
  // That b still accepts version 1 confirms that the refused calls left no write behind; both
  // nodes then reach version 2.
  ASSERT_FALSE(c->Multi({{a, "a4", zk::kAnyVersion}, {b, "b4", 1}}));
  expect(a, "a4", 2);
  expect(b, "b4", 2);
}

// Sends every byte value, an empty value and one of 512 KiB, which fits under ZooKeeper's default
// packet limit of about 1 MB. A client that treated values as C strings would cut the first one
// off at its leading zero byte.
TEST(ZkConn, ValuesRoundTripByteForByte) {
  auto c = UserConn();
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string big(512 * 1024, '\0');
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 0, 131, 6, 137
  // and so on. A block lost or moved by an amount that is no multiple of 256 would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) & 0xff);
  for (const std::string& value : {all, std::string(), big}) {
    std::string p = Unique("bytes");
    ASSERT_FALSE(c->Create(p, value, UserAcl()));
    // Preset so that the empty value passes only if Get really overwrites the string.
    std::string back = "not empty";
    ASSERT_FALSE(c->Get(p, &back));
    EXPECT_EQ(value, back);
    // Makes the second value up to three bytes longer than the first, so a length left over from
    // the first would be seen. Version 0 fits because the node is new.
    ASSERT_FALSE(c->Set(p, value + value.substr(0, 3), 0));
    ASSERT_FALSE(c->Get(p, &back));
    EXPECT_EQ(value + value.substr(0, 3), back);
  }
}

// Watching and writing use separate connections, so each event has to travel through the server to
// another session.
TEST(ZkConn, WatchesFireOnceForTheirNode) {
  auto watcher = UserConn();
  auto writer = UserConn();
  std::string p = Unique("watch");
  ASSERT_FALSE(writer->Create(p, "a", UserAcl()));

  std::string data;
  zk::Watch w;
  ASSERT_FALSE(watcher->GetW(p, &data, nullptr, &w));
  ASSERT_TRUE(w.valid());
  // Nothing has changed yet, so the watch must still be pending; setting it must not fire it.
  EXPECT_EQ(std::future_status::timeout, w.wait_for(100ms));
  ASSERT_FALSE(writer->Set(p, "b", 0));
  ASSERT_EQ(std::future_status::ready, w.wait_for(10s));
  zk::Event ev = w.get();
  EXPECT_EQ(zk::EventType::NodeDataChanged, ev.type);
  EXPECT_EQ(p, ev.path);
  EXPECT_TRUE(ev.err.ok());

  // A new watch sees only what comes after it: the deletion.
  zk::Watch w2;
  ASSERT_FALSE(watcher->GetW(p, &data, nullptr, &w2));
  EXPECT_EQ("b", data);
  // The Set above took the node to version 1.
  ASSERT_FALSE(writer->Delete(p, 1));
  ASSERT_EQ(std::future_status::ready, w2.wait_for(10s));
  EXPECT_EQ(zk::EventType::NodeDeleted, w2.get().type);

  // An exists watch on a missing node fires on its creation.
  bool exists = true;
  zk::Watch w3;
  // Unlike GetW, ExistsW leaves a watch on a node that is not there, which is how a caller can
  // wait for its creation.
  ASSERT_FALSE(watcher->ExistsW(p, &exists, nullptr, &w3));
  EXPECT_FALSE(exists);
  ASSERT_FALSE(writer->Create(p, "c", UserAcl()));
  ASSERT_EQ(std::future_status::ready, w3.wait_for(10s));
  EXPECT_EQ(zk::EventType::NodeCreated, w3.get().type);

  // A failed GetW leaves no watch.
  zk::Watch none;
  EXPECT_EQ(Code::NoNode, watcher->GetW(p + "-none", &data, nullptr, &none).code());
  EXPECT_FALSE(none.valid());
}

TEST(ZkConn, AclsAndAuthentication) {
  auto owner = UserConn();
  std::string p = Unique("acl");
  ASSERT_FALSE(owner->Create(p, "secret", UserAcl()));
  std::string data;

  // Only the client certificate identity: the digest ACL keeps it out.
  auto anon = Connect({Zk().address()}, Opts(Zk()));
  zk::Error denied = anon->Get(p, &data);
  EXPECT_EQ(Code::NoAuth, denied.code());
  EXPECT_EQ("zk: not authenticated", denied.text());
  EXPECT_EQ(Code::NoAuth, anon->Set(p, "x", zk::kAnyVersion).code());
  bool exists = false;
  // ZooKeeper answers an existence check without looking at the node's ACL, so this works where
  // Get and Set are refused.
  EXPECT_FALSE(anon->Exists(p, &exists));
  EXPECT_TRUE(exists);

  // A wrong password is accepted as credentials but matches no entry.
  auto wrong = Connect({Zk().address()}, Opts(Zk()));
  EXPECT_FALSE(wrong->AddAuth("digest", Zk().digest_user() + ":not-the-password"));
  EXPECT_EQ(Code::NoAuth, wrong->Get(p, &data).code());

  auto super = Connect({Zk().address()}, Opts(Zk()));
  // The super user passes every ACL, so it reads the node although UserAcl does not name it.
  ASSERT_FALSE(super->AddAuth("digest", Zk().super_user() + ":" + Zk().super_password()));
  ASSERT_FALSE(super->Get(p, &data));
  EXPECT_EQ("secret", data);

  // An unknown scheme is refused; the server drops the connection and the
  // session goes on over a new one.
  zk::Error refused = anon->AddAuth("nosuchscheme", "x");
  EXPECT_EQ(Code::AuthFailed, refused.code());
  // NoAuth is a server's verdict on the node and not a connection error, so it also shows that the
  // session has a working connection again.
  EXPECT_EQ(Code::NoAuth, anon->Get(p, &data).code());
}

TEST(ZkConn, ServerCertificateAndNameAreChecked) {
  const auto& pki = Zk().pki();
  // Each row is one TLS set-up that must not reach the server; detail is a piece of text that the
  // resulting error has to contain.
  struct Case {
    const char* what;
    zk::TlsSetup tls;
    const char* detail;
  } cases[] = {
      {"server from another CA", zk::TlsFromFiles(pki.other_ca_cert, pki.client_cert, pki.client_key),
       "certificate verify failed"},
      {"no client certificate", zk::TlsFromFiles(pki.ca_cert, "", ""), ""},
      {"client certificate from another CA", zk::TlsFromFiles(pki.ca_cert, pki.other_server_cert, pki.other_server_key),
       ""},
      {"unreadable CA file", zk::TlsFromFiles(pki.dir + "/missing.pem", pki.client_cert, pki.client_key), "TLS set-up"},
  };
  for (auto& c : cases) {
    zk::Options o;
    o.tls = c.tls;
    // Connect succeeds even with these set-ups, because the certificates come into play only when
    // a server is dialed. The failure therefore shows in the first request.
    auto conn = Connect({Zk().address()}, o);
    bool exists;
    zk::Error err = conn->Exists("/", &exists);
    EXPECT_EQ(Code::NoServer, err.code()) << c.what << ": " << err.text();
    EXPECT_NE(err.text().find(c.detail), std::string::npos) << c.what << ": " << err.text();
    // Position 0 means that the text starts with this phrase, with the particular cause after it.
    EXPECT_EQ(0, err.text().find("zk: could not connect to a server")) << err.text();
  }

  // The name checked is the host as written: this server's certificate names
  // only localhost, so its address does not pass.
  ZooKeeperServer& local = ZooKeeperServer::SharedLocalhostOnly();
  bool exists;
  auto by_ip = Connect({"127.0.0.1:" + std::to_string(local.port())}, Opts(local));
  zk::Error err = by_ip->Exists("/", &exists);
  EXPECT_EQ(Code::NoServer, err.code());
  EXPECT_NE(err.text().find("mismatch"), std::string::npos) << err.text();
  // Same server and same certificates, with only the host text changed, so the failure above can
  // come only from the name.
  auto by_name = Connect({"localhost:" + std::to_string(local.port())}, Opts(local));
  EXPECT_FALSE(by_name->Exists("/", &exists));
}

TEST(ZkConn, UnreachableServersFailWithinTheirTimeOuts) {
  // A port nobody listens on, and a listener that never answers.
  int closed_port = testsupport::FreePort();
  testsupport::SilentListener silent;
  const std::string silent_addr = silent.address();

  zk::Options o = Opts(Zk());
  // Bounds the wait on the silent listener, which accepts the connection and would otherwise hold
  // up the attempt.
  o.handshake_timeout = 300ms;
  auto c = Connect({"127.0.0.1:" + std::to_string(closed_port), silent_addr}, o);
  auto start = std::chrono::steady_clock::now();
  bool exists;
  zk::Error err = c->Exists("/", &exists);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Code::NoServer, err.code()) << err.text();
  // Far more than the 300 ms handshake limit, to allow for a slow machine, yet short enough to
  // catch a request that hangs.
  EXPECT_LT(took, 5s);
  // Only the request has failed; the connection goes on looking for a server.
  EXPECT_EQ(zk::State::Connecting, c->state());
  c.reset();

  // With a live server in the list, the dead entries are passed over. The
  // live server's handshake gets the time a loaded machine may need.
  o.handshake_timeout = 5s;
  auto mixed = Connect({"127.0.0.1:" + std::to_string(closed_port), silent_addr, Zk().address()}, o);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(mixed->Exists("/", &exists));
}

// Eight threads send requests over one connection, each to its own child node, so what a thread
// reads is fully predictable. A reply handed to the wrong thread would show as wrong data or a
// wrong version.
TEST(ZkConn, ConcurrentRequestsShareOneSession) {
  auto c = UserConn();
  std::string base = Unique("conc");
  ASSERT_FALSE(c->Create(base, "", UserAcl()));
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Keeps the text of the first failure only; the counter decides which one that is. Its
      // callers return its void result, which ends their thread.
      auto fail = [&](const std::string& what) {
        if (failures++ == 0) {
          std::lock_guard<std::mutex> l(mu);
          first_failure = what;
        }
      };
      std::string p = base + "/t" + std::to_string(t);
      if (auto e = c->Create(p, "0", UserAcl())) return fail(e.text());
      for (int i = 0; i < kRounds; ++i) {
        std::string data;
        zk::Stat st;
        if (auto e = c->Get(p, &data, &st)) return fail(e.text());
        // Round i must find the text i at version i: round 0 reads "0" at version 0 and writes
        // "1", which round 1 finds at version 1.
        if (data != std::to_string(i) || st.version != i) return fail("read " + data);
        if (auto e = c->Set(p, std::to_string(i + 1), st.version)) return fail(e.text());
      }
    });
  }
  // After the joins nobody else writes first_failure, so it can be read without the lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load()) << first_failure;
  zk::Stat st;
  ASSERT_FALSE(c->Exists(base, nullptr, &st));
  EXPECT_EQ(kThreads, st.num_children);
}

TEST(ZkConn, CloseEndsRequestsAndWatches) {
  auto c = UserConn();
  std::string p = Unique("close");
  ASSERT_FALSE(c->Create(p, "", UserAcl()));
  zk::Watch w;
  ASSERT_FALSE(c->GetW(p, nullptr, nullptr, &w));
  c->Close();
  EXPECT_EQ(zk::State::Closed, c->state());
  ASSERT_EQ(std::future_status::ready, w.wait_for(1s));
  zk::Event ev = w.get();
  // NotWatching tells the holder that the watch ended without a change to the node; the error
  // gives the reason.
  EXPECT_EQ(zk::EventType::NotWatching, ev.type);
  EXPECT_EQ(Code::Closing, ev.err.code());
  EXPECT_EQ(Code::Closing, c->Get(p, nullptr).code());
  c->Close();  // twice is harmless
}

// A restarted server takes the session back: credentials are sent again and
// watches are restored.
TEST(ZkConn, ReconnectKeepsSessionCredentialsAndWatches) {
  zk::Options o = Opts(Zk());
  // Long enough for the session to outlive the restart; otherwise the server could expire it, and
  // the same session id could not come back.
  o.session_timeout = 20s;
  auto c = Connect({Zk().address()}, o);
  ASSERT_FALSE(c->AddAuth("digest", Zk().digest_user() + ":" + Zk().digest_password()));
  std::string p = Unique("reconnect");
  ASSERT_FALSE(c->Create(p, "1", UserAcl()));
  zk::Watch w;
  ASSERT_FALSE(c->GetW(p, nullptr, nullptr, &w));
  int64_t session = c->session_id();

  Zk().Stop();
  bool exists;
  zk::Error down = c->Exists(p, &exists);
  // Which code appears depends on whether the request met the old connection breaking or a failed
  // new dial. This is an EXPECT so that the server is started again even if the check fails.
  EXPECT_TRUE(down == Code::ConnectionLoss || down == Code::NoServer) << down.text();
  Zk().Start();

  ASSERT_TRUE(c->WaitConnected(20s));
  EXPECT_EQ(session, c->session_id());
  std::string data;
  // The ACL admits only the digest user, so a successful read shows that the credentials were sent
  // again.
  ASSERT_FALSE(c->Get(p, &data));
  EXPECT_EQ("1", data);
  // The restart alone must not fire the watch; only the write below may.
  EXPECT_EQ(std::future_status::timeout, w.wait_for(0ms));
  auto other = UserConn();
  ASSERT_FALSE(other->Set(p, "2", zk::kAnyVersion));
  ASSERT_EQ(std::future_status::ready, w.wait_for(10s));
  EXPECT_EQ(zk::EventType::NodeDataChanged, w.get().type);
}

// A server that has seen less than the session is refused by it and skipped;
// the session goes on once a server that is up to date is back.
TEST(ZkConn, ServerBehindTheSessionIsSkipped) {
  // A fresh server of the same PKI: it has seen far fewer changes.
  static testsupport::TempDir home("zkbehind");
  // Declared after home and therefore destroyed before it, so the directory is still there while
  // the server shuts down. Sharing the PKI lets one set of client certificates work for both
  // servers.
  static ZooKeeperServer behind([] {
    testsupport::ZooKeeperOptions o;
    o.home.dir = home.file("server");
    o.home.pki = Zk().pki();
    return o;
  }());
  // Down during set-up, so the session has to start on the other server.
  behind.Stop();
  zk::Options o = Opts(Zk());
  o.session_timeout = 20s;
  auto c = Connect({behind.address(), Zk().address()}, o);
  ASSERT_FALSE(c->AddAuth("digest", Zk().digest_user() + ":" + Zk().digest_password()));
  std::string p = Unique("behind");
  ASSERT_FALSE(c->Create(p, "0", UserAcl()));
  // Each write moves on the last transaction id the session has seen, well beyond what the fresh
  // server has. The final value is "19".
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(c->Set(p, std::to_string(i), zk::kAnyVersion));
  EXPECT_EQ(Zk().address(), c->server());
  const int64_t session = c->session_id();

  // The stale server comes up before the current one goes down, so the client soon has only the
  // stale one to try.
  behind.Start();
  Zk().Stop();
  // The log line proves that the client really tried this server; without it, the state check
  // below could pass merely because nothing had been dialed yet. As an EXPECT it cannot keep the
  // shared server from being started again.
  EXPECT_TRUE(Eventually([&] { return behind.log().find("Refusing session request") != std::string::npos; }, 10s))
      << behind.log();
  EXPECT_NE(zk::State::Connected, c->state()) << c->server();
  Zk().Start();
  ASSERT_TRUE(c->WaitConnected(20s));
  EXPECT_EQ(session, c->session_id());
  EXPECT_EQ(Zk().address(), c->server());
  std::string data;
  ASSERT_FALSE(c->Get(p, &data));
  EXPECT_EQ("19", data);
  behind.Stop();
}

// A server that takes the connection and then stops answering is named in
// the failure of the requests it leaves waiting.
TEST(ZkConn, AServerThatStopsAnsweringIsNamed) {
  ZooKeeperServer& local = ZooKeeperServer::SharedLocalhostOnly();
  zk::Options o = Opts(local);
  o.session_timeout = 4000ms;
  const std::string server = "localhost:" + std::to_string(local.port());
  auto c = Connect({server}, o);
  ASSERT_TRUE(c->WaitConnected(20s));
  local.Pause();
  std::string data;
  const zk::Error err = c->Get("/", &data);
  // Resumed before any check, so a failure cannot leave the shared server frozen for later tests.
  local.Resume();
  EXPECT_EQ(Code::ConnectionLoss, err.code()) << err.text();
  EXPECT_THAT(err.text(), ::testing::HasSubstr("no answer from " + server + " for ")) << err.text();
}

// A session the server expires is reported, ends its watches, and a new session
// (with the credentials sent again) takes its place.
TEST(ZkConn, ExpiredSessionIsNoticedAndReplaced) {
  ZooKeeperServer& local = ZooKeeperServer::SharedLocalhostOnly();
  // mu guards hold and states, which the callbacks use as well. All of these are declared before
  // the connection and so outlive it, since its callbacks refer to them.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<zk::State> states;

  zk::Options o = Opts(local);
  o.session_timeout = 1000ms;
  // Copied before o.tls is replaced, because the replacement still needs the file-based set-up to
  // do the real work.
  zk::TlsSetup files = o.tls;
  // Holding the dial keeps the client away while the server expires the session.
  o.tls = [&, files](const zk::DialTarget& t, std::string* name, std::string* err) {
    std::unique_lock<std::mutex> l(mu);
    // The 30 s limit lets the dial go on even if the test ends early with hold still set.
    cv.wait_for(l, 30s, [&] { return !hold; });
    l.unlock();
    return files(t, name, err);
  };
  o.on_state = [&](zk::State s) {
    std::lock_guard<std::mutex> l(mu);
    states.push_back(s);
  };
  auto c = Connect({"localhost:" + std::to_string(local.port())}, o);
  ASSERT_FALSE(c->AddAuth("digest", local.digest_user() + ":" + local.digest_password()));
  std::string p = Unique("expire");
  ASSERT_FALSE(c->Create(p, "x", zk::DigestAcl(local.digest_user(), local.digest_password())));
  zk::Watch w;
  ASSERT_FALSE(c->GetW(p, nullptr, nullptr, &w));
  int64_t session = c->session_id();
  char hex[32];
  // Written the way ZooKeeper logs session ids, in lower-case hex after 0x, so that the log search
  // below can match it.
  snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(session));

  {
    std::lock_guard<std::mutex> l(mu);
    // Set before the server is paused, so that no reconnect can slip through and keep the session
    // alive.
    hold = true;
  }
  local.Pause();
  // The outcome is kept and asserted only after Resume, so the server runs again whatever
  // happened.
  bool lost = Eventually([&] { return c->state() == zk::State::Disconnected; }, 10s);
  local.Resume();
  ASSERT_TRUE(lost);
  // A paused server cannot expire anything. Only after Resume does its clock catch up with the
  // session, while the held dial keeps the client from renewing it.
  ASSERT_TRUE(
      Eventually([&] { return local.log().find(std::string("Expiring session ") + hex) != std::string::npos; }, 20s))
      << local.log();
  {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
  }
  cv.notify_all();

  ASSERT_EQ(std::future_status::ready, w.wait_for(20s));
  zk::Event ev = w.get();
  EXPECT_EQ(zk::EventType::NotWatching, ev.type);
  EXPECT_EQ(Code::SessionExpired, ev.err.code());
  EXPECT_EQ("zk: session has been expired by the server", ev.err.text());
  ASSERT_TRUE(c->WaitConnected(20s));
  EXPECT_NE(session, c->session_id());
  std::string data;
  // The new session can read the node only because the credentials were sent again for it.
  ASSERT_FALSE(c->Get(p, &data));
  EXPECT_EQ("x", data);
  // Declared after the connection, so the lock is released before the connection is destroyed and
  // a late on_state call cannot block on it.
  std::lock_guard<std::mutex> l(mu);
  auto seen = [&](zk::State s) { return std::find(states.begin(), states.end(), s) != states.end(); };
  EXPECT_TRUE(seen(zk::State::Disconnected));
  EXPECT_TRUE(seen(zk::State::Expired));
  EXPECT_EQ(zk::State::Connected, states.back());
}

}  // namespace
