/*
 * Checks the LDAP layer against one test directory that the tests of this process share, from
 * address and DN parsing up to time-outs and use from several threads. Most tests get their
 * connection from small helpers that build on each other: options with the test CA, then a dialled
 * connection, then a bound one. Changes made over one connection are read back over a separate
 * anonymous one, so the checks see what the directory stored. Because the directory is shared, a
 * test that alters its data, stops it or pauses it has to put it back for the tests that follow.
 */
#include "platform/ldap/ldap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "testsupport/slapd_server.h"

namespace {

using ::testing::HasSubstr;
using testsupport::SlapdServer;
using S = testsupport::SlapdServer;

// Built on the first call and kept until the process exits, so the tests share one instance and a
// run of the SameDN test alone creates none.
SlapdServer& Server() {
  static SlapdServer s;
  return s;
}

// Everything but the CA file keeps its default, that is 60 s to connect and 20 s per operation.
// The options are returned by value, so a test may shorten a time-out without affecting the
// others.
ldap::ConnectOptions TestCa() {
  ldap::ConnectOptions o;
  o.ca_file = Server().pki().ca_cert;
  return o;
}

// Records a failure and goes on, as the ASSERT macros cannot be used in a function that returns a
// value. The caller may therefore get null and has to check before using the connection. A
// connection from here is not bound yet, so its requests are anonymous.
std::unique_ptr<ldap::Conn> MustDial() {
  ldap::Status st;
  auto c = ldap::Conn::Dial(Server().hostport(), TestCa(), &st);
  EXPECT_TRUE(c) << st.ToString() << "\n" << Server().log();
  return c;
}

// A refused bind is recorded as a failure, but the connection is still returned: a caller's null
// check covers the connect only.
std::unique_ptr<ldap::Conn> BoundAs(const std::string& dn, const std::string& pw) {
  auto c = MustDial();
  if (c) {
    ldap::Status st = c->Bind(dn, pw);
    EXPECT_TRUE(st.ok()) << dn << ": " << st.ToString();
  }
  return c;
}

// The values of attr of dn as an anonymous client sees them.
std::vector<std::string> ValuesOf(const std::string& dn, const std::string& attr) {
  auto c = MustDial();
  std::vector<ldap::Entry> es;
  ldap::Status st = c->Search(dn, "", {attr}, &es);
  EXPECT_TRUE(st.ok()) << st.ToString();
  // Anything but exactly one entry that has the attribute gives an empty list. The Modify test
  // relies on this to see that an attribute is gone.
  if (es.size() != 1 || !es[0].Values(attr)) return {};
  return *es[0].Values(attr);
}

TEST(HostPort, AcceptsOnlyHostAndPort) {
  for (std::string ok : {"127.0.0.1:636", "ldap.example.com:389", "a_b-c:1", "h:65535", "[::1]:636", "[fe80::1]:10636"})
    EXPECT_TRUE(ldap::ValidHostPort(ok)) << ok;
  for (std::string bad : {"",
                          "127.0.0.1",
                          ":636",
                          "h:",
                          "h:0",
                          "h:65536",
                          "h:123456",
                          "h:63a",
                          "h:+63",
                          "h :636",
                          " h:636",
                          "h,g:636",
                          "h/x:636",
                          "user@h:636",
                          "h:636/",
                          "h:636 h2:389",
                          "h:636,h2:389",
                          "ldaps://h:636",
                          "h%41:636",
                          "h?x:636",
                          "h#:636",
                          "h:636:1",
                          "::1:636",
                          "[::1]",
                          "[::1]x:636",
                          "[::1:636",
                          "[zz::1]:636",
                          "[]:636",
                          "[127.0.0.1]:636"})
    EXPECT_FALSE(ldap::ValidHostPort(bad)) << bad;
  // The explicit lengths keep the NUL in the text. Without them the first would end at "h" and the
  // second would be the valid "h:636".
  EXPECT_FALSE(ldap::ValidHostPort(std::string("h\0x:636", 7)));
  EXPECT_FALSE(ldap::ValidHostPort(std::string("h:636\0", 6)));

  std::string err;
  EXPECT_FALSE(ldap::ValidHostPort("192.0.2.10", &err));
  EXPECT_EQ("missing port in address", err);
  ldap::Status st;
  // The refusal by the address check reaches a caller of Dial as a network error that carries the
  // check's own message.
  EXPECT_FALSE(ldap::Conn::Dial("192.0.2.10", TestCa(), &st));
  EXPECT_EQ(ldap::kNetworkError, st.code);
  EXPECT_THAT(st.text, HasSubstr("missing port"));
}

// Two DNs match only when a directory takes them for one entry.
TEST(SameDN, ComparesAsTheDirectoryDoes) {
  // In the matching rows only case, spacing around separators, the escaping style or the order
  // within an RDN differs. A space inside a value counts, so "Smith, John" is not "Smith,John". An
  // escaped plus belongs to the value, while in "cn=a+b" it starts a second pair that has no "=",
  // so that text does not parse. Texts that do not parse fail to match even themselves, as the
  // rows with "" and "not a dn" show.
  struct Case {
    const char *a, *b;
    bool same;
  } const cases[] = {
      {"cn=admin,ou=people,o=zortest", "cn=admin,ou=people,o=zortest", true},
      {"CN=Admin,OU=People,O=ZorTest", "cn=admin,ou=people,o=zortest", true},
      {"cn = admin , ou=people,  o=zortest", "cn=admin,ou=people,o=zortest", true},
      {R"(cn=Smith\, John,o=x)", R"(cn=smith\2c john,o=x)", true},
      {R"(cn=Smith\, John,o=x)", R"(cn="Smith, John",o=x)", true},
      {"cn=a+sn=b,o=x", "sn=b+cn=a,o=x", true},
      {"cn=admin;o=x", "cn=admin,o=x", true},
      {R"(cn=Smith\, John,o=x)", R"(cn=Smith\,John,o=x)", false},
      {R"(cn=a\+b,o=x)", "cn=a+b,o=x", false},
      {R"(cn=a \+ b,o=x)", R"(cn=a\+b,o=x)", false},
      {R"(cn=a\=b,o=x)", R"(cn=a \= b,o=x)", false},
      {"cn=a = b,o=x", "cn=a=b,o=x", false},
      {"cn=a b,o=x", "cn=ab,o=x", false},
      {"cn=admin,ou=people,o=zortest", "cn=admin,ou=people", false},
      {"cn=admin,o=x", "uid=admin,o=x", false},
      {"cn=admin,o=x", "cn=admin2,o=x", false},
      {"cn=a+sn=b,o=x", "cn=a,sn=b,o=x", false},
      {"", "", false},
      {"not a dn", "not a dn", false},
      {"cn=admin,o=x", "cn=admin,o=x,", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.same, ldap::SameDN(c.a, c.b)) << c.a << " | " << c.b;
    // Swapped as well: a comparison that only looked up the pairs of one side in the other would
    // miss extra pairs in one of the two directions.
    EXPECT_EQ(c.same, ldap::SameDN(c.b, c.a)) << c.b << " | " << c.a;
  }
  // The length of 10 keeps the NUL and the rest of the text. The value "a", NUL, "b" must not be
  // cut down to "a" and then match.
  EXPECT_FALSE(ldap::SameDN(std::string("cn=a\0b,o=x", 10), "cn=a,o=x"));
}

TEST(Dial, TrustsOnlyTheConfiguredCa) {
  auto& s = Server();
  ldap::Status st;
  // The same options object is changed step by step below, so each check depends on what the
  // earlier ones left set.
  ldap::ConnectOptions o = TestCa();
  EXPECT_TRUE(ldap::Conn::Dial(s.hostport(), o, &st)) << st.ToString();
  EXPECT_TRUE(st.ok());

  o.ca_file = s.pki().other_ca_cert;
  EXPECT_FALSE(ldap::Conn::Dial(s.hostport(), o, &st));
  EXPECT_EQ(ldap::kNetworkError, st.code) << st.ToString();
  EXPECT_THAT(st.text, HasSubstr("TLS handshake failed"));

  // The same CAs given as PEM text; an empty text trusts nothing.
  o.ca_pem = testsupport::ReadFile(s.pki().ca_cert);
  // ca_file still names the other CA at this point, so the success shows that ca_pem takes
  // precedence over it.
  EXPECT_TRUE(ldap::Conn::Dial(s.hostport(), o, &st)) << st.ToString();
  o.ca_pem = "";
  // An empty text is still a set optional: it counts as a CA source without certificates, not as
  // no choice made.
  EXPECT_FALSE(ldap::Conn::Dial(s.hostport(), o, &st));
  EXPECT_EQ(ldap::kNetworkError, st.code) << st.ToString();
  // The host's default trust store does not know the test CA.
  EXPECT_FALSE(ldap::Conn::Dial(s.hostport(), ldap::ConnectOptions{}, &st));
  EXPECT_EQ(ldap::kNetworkError, st.code) << st.ToString();

  // Unsets the PEM text so that ca_file is the source again. A file that cannot be loaded has to
  // be named in the status text.
  o.ca_pem.reset();
  o.ca_file = s.pki().dir + "/missing.pem";
  EXPECT_FALSE(ldap::Conn::Dial(s.hostport(), o, &st));
  EXPECT_THAT(st.text, HasSubstr("missing.pem"));
}

TEST(Dial, UnreachableServerIsANetworkFailure) {
  ldap::Status st;
  int closed_port = testsupport::FreePort();
  EXPECT_FALSE(ldap::Conn::Dial("127.0.0.1:" + std::to_string(closed_port), TestCa(), &st));
  EXPECT_EQ(ldap::kNetworkError, st.code) << st.ToString();
  EXPECT_THAT(st.text, HasSubstr("cannot contact the server"));

  // A peer that takes the TCP connection but never answers the handshake:
  // the time-out ends the attempt.
  testsupport::SilentListener listener;
  ldap::ConnectOptions o = TestCa();
  o.timeout = std::chrono::milliseconds(500);
  // Dial runs in a thread of its own so that the wait below can report one that does not return;
  // 60 s is far above the 500 ms it is allowed.
  auto silent = std::async(std::launch::async, [&] {
    ldap::Status s2;
    auto c = ldap::Conn::Dial(listener.address(), o, &s2);
    return std::make_pair(c != nullptr, s2);
  });
  ASSERT_EQ(std::future_status::ready, silent.wait_for(std::chrono::seconds(60))) << "connect hangs";
  auto [connected, s2] = silent.get();
  EXPECT_FALSE(connected);
  EXPECT_EQ(ldap::kNetworkError, s2.code) << s2.ToString();
  EXPECT_THAT(s2.text, HasSubstr("no TLS connection within 500 ms"));
}

TEST(Bind, ResultCodes) {
  struct Case {
    std::string dn, password;
    int code;
  };
  const Case cases[] = {
      {S::kAdminDn, S::kAdminPassword, ldap::kSuccess},
      {S::kReaderDn, S::kReaderPassword, ldap::kSuccess},
      {S::kAdminDn, "wrong", ldap::kInvalidCredentials},
      {S::kNoPasswordDn, "anything", ldap::kInvalidCredentials},
      {"cn=nobody,ou=people,o=zortest", "anything", ldap::kInvalidCredentials},
      // Refused before anything is sent: servers take these as anonymous binds.
      {S::kAdminDn, "", ldap::kInvalidCredentials},
      {"", S::kAdminPassword, ldap::kInvalidCredentials},
      {std::string(S::kAdminDn) + std::string("\0x", 2), S::kAdminPassword, ldap::kInvalidCredentials},
  };
  auto c = MustDial();
  ASSERT_TRUE(c);
  // All rows use one connection, so a refused bind must leave it usable, or the rows after it
  // would report a network error. The last row is the administrator's DN followed by a NUL and
  // "x": cut at the NUL, it would bind successfully with the right password.
  for (const auto& k : cases) {
    ldap::Status st = c->Bind(k.dn, k.password);
    EXPECT_EQ(k.code, st.code) << k.dn << ": " << st.ToString();
  }
  ldap::Status st = c->Bind(S::kAdminDn, "wrong");
  // The exact text also shows that an empty diagnostic message adds no trailing ": ".
  EXPECT_EQ("LDAP result code 49 (Invalid credentials)", st.ToString());
}

TEST(Search, BaseObjectWithAndWithoutAttributes) {
  auto c = BoundAs(S::kAdminDn, S::kAdminPassword);
  ASSERT_TRUE(c);
  std::vector<ldap::Entry> es;
  ldap::Status st = c->Search(S::kAdminDn, "(objectclass=*)", {"GUID", "cn", "uidnumber", "securityEquals"}, &es);
  ASSERT_TRUE(st.ok()) << st.ToString();
  ASSERT_EQ(1u, es.size());
  EXPECT_EQ(S::kAdminDn, es[0].dn);
  EXPECT_EQ(S::kAdminUidNumber, es[0].First("uidnumber"));
  // Lookups ignore case: "CN" finds the attribute requested as "cn".
  EXPECT_EQ("admin", es[0].First("CN"));
  // Asking for an attribute that does not come back is no error; the search succeeds and the
  // lookup gives null.
  EXPECT_EQ(nullptr, es[0].Values("GUID"));
  EXPECT_EQ(nullptr, es[0].Values("sn"));  // not asked for

  // No attribute list: every user attribute; the DN as the server spells it.
  es.clear();
  st = c->Search("CN=Reader, OU=People, O=zortest", "", {}, &es);
  ASSERT_TRUE(st.ok()) << st.ToString();
  ASSERT_EQ(1u, es.size());
  EXPECT_EQ(S::kReaderDn, es[0].dn);
  EXPECT_EQ("reader", es[0].First("sn"));
  EXPECT_EQ("", es[0].First("uidNumber"));
  ASSERT_NE(nullptr, es[0].Values("objectClass"));

  // Several values, in the stored order.
  EXPECT_EQ((std::vector<std::string>{S::kTaggedValue1, S::kTaggedValue2}), ValuesOf(S::kTaggedContextDn, S::kAttr));

  // A filter that the entry does not match: success without entries.
  const std::string filter = "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=KJPServer))";
  // Search appends, so without this the reader's entry from above would still be in the list and
  // break the check for an empty one.
  es.clear();
  EXPECT_TRUE(c->Search(S::kDeviceDn, filter, {S::kAttr}, &es).ok());
  EXPECT_TRUE(es.empty());
  EXPECT_TRUE(c->Search(S::kKjpServerDn, filter, {S::kAttr}, &es).ok());
  ASSERT_EQ(1u, es.size());
  EXPECT_EQ(S::kKjpValue, es[0].First(S::kAttr));

  // Anonymous: the hidden value is left out of the entry.
  auto anon = MustDial();
  es.clear();
  // Access rules that hide a value do not fail the search: the entry arrives without the
  // attribute, just as if it had never been set.
  EXPECT_TRUE(anon->Search(S::kHiddenContextDn, filter, {S::kAttr}, &es).ok());
  ASSERT_EQ(1u, es.size());
  EXPECT_EQ(nullptr, es[0].Values(S::kAttr));

  es.clear();
  st = c->Search(S::kMissingDn, "", {"dn"}, &es);
  EXPECT_EQ(ldap::kNoSuchObject, st.code) << st.ToString();
  EXPECT_TRUE(es.empty());
  // A filter that cannot be parsed is a local failure, so it reports kOther and not a network
  // error.
  EXPECT_EQ(ldap::kOther, c->Search(S::kBaseDn, "(((", {}, &es).code);
}

TEST(Modify, AddReplaceDeleteAndRefusals) {
  // The resets here and at the end keep these writes away from other tests: Search and
  // SharedBetweenThreads expect two values at kTaggedContextDn, which are deleted below.
  Server().Reset();
  auto admin = BoundAs(S::kAdminDn, S::kAdminPassword);
  ASSERT_TRUE(admin);
  const std::string v1 = "{\"ConfigServers\":[\"192.0.2.20:8343\"]}";
  const std::string v2 = "{\"ConfigServers\":[\"192.0.2.20:9000\"]}";

  EXPECT_TRUE(admin->Modify(S::kServerContextDn, ldap::ModOp::kAdd, S::kAttr, {v1}).ok());
  EXPECT_EQ(std::vector<std::string>{v1}, ValuesOf(S::kServerContextDn, S::kAttr));
  EXPECT_EQ(20, admin->Modify(S::kServerContextDn, ldap::ModOp::kAdd, S::kAttr, {v1}).code);  // value exists
  EXPECT_TRUE(admin->Modify(S::kServerContextDn, ldap::ModOp::kReplace, S::kAttr, {v2}).ok());
  // Exactly one value is expected, so the replace must have removed v1 and not merely added v2.
  EXPECT_EQ(std::vector<std::string>{v2}, ValuesOf(S::kServerContextDn, S::kAttr));
  EXPECT_TRUE(admin->Modify(S::kTaggedContextDn, ldap::ModOp::kDelete, S::kAttr, {}).ok());
  EXPECT_TRUE(ValuesOf(S::kTaggedContextDn, S::kAttr).empty());

  // The pointer is borrowed: admin and reader own the connections and must live until the loop
  // ends.
  struct Refusal {
    ldap::Conn* conn;
    std::string dn;
    int code;
  };
  auto reader = BoundAs(S::kReaderDn, S::kReaderPassword);
  ASSERT_TRUE(reader);
  for (const auto& r : {Refusal{admin.get(), S::kLockedDn, ldap::kInsufficientAccessRights},
                        Refusal{reader.get(), S::kServerContextDn, ldap::kInsufficientAccessRights},
                        Refusal{admin.get(), S::kMissingDn, ldap::kNoSuchObject}}) {
    ldap::Status st = r.conn->Modify(r.dn, ldap::ModOp::kReplace, S::kAttr, {v1});
    EXPECT_EQ(r.code, st.code) << r.dn << ": " << st.ToString();
  }
  // The refused replace must also have left the stored value alone.
  EXPECT_EQ(std::vector<std::string>{S::kLockedValue}, ValuesOf(S::kLockedDn, S::kAttr));

  // The administrator sets the proxy's password, the proxy changes its own.
  EXPECT_TRUE(admin->Modify(S::kProxyDn, ldap::ModOp::kReplace, "userpassword", {"Gen=pass1"}).ok());
  auto proxy = BoundAs(S::kProxyDn, "Gen=pass1");
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->Modify(S::kProxyDn, ldap::ModOp::kReplace, "userpassword", {"Gen=pass2"}).ok());
  // The proxy's connection was bound with the password it has just replaced and keeps its rights;
  // only new binds need the new one.
  EXPECT_TRUE(proxy->Modify(S::kMovedContextDn, ldap::ModOp::kReplace, S::kAttr, {v1}).ok());
  auto check = MustDial();
  // Both earlier passwords must fail, as replace leaves only the newest value. One connection
  // serves all three attempts because a refused bind does not lose it.
  EXPECT_EQ(ldap::kInvalidCredentials, check->Bind(S::kProxyDn, S::kProxyPassword).code);
  EXPECT_EQ(ldap::kInvalidCredentials, check->Bind(S::kProxyDn, "Gen=pass1").code);
  EXPECT_TRUE(check->Bind(S::kProxyDn, "Gen=pass2").ok());
  // Nobody else's password.
  EXPECT_EQ(ldap::kInsufficientAccessRights,
            proxy->Modify(S::kAdminDn, ldap::ModOp::kReplace, "userpassword", {"x"}).code);
  Server().Reset();
}

TEST(Conn, LostConnectionStaysLost) {
  auto& s = Server();
  auto c = BoundAs(S::kAdminDn, S::kAdminPassword);
  ASSERT_TRUE(c);
  std::vector<ldap::Entry> es;
  s.Stop();
  // The first request after the stop is the one that finds the connection gone and marks it lost.
  ldap::Status st = c->Search(S::kBaseDn, "", {}, &es);
  EXPECT_EQ(ldap::kNetworkError, st.code) << st.ToString();
  EXPECT_EQ("connection closed", st.text);
  s.Start();
  // No silent, unbound reconnect once the server is back.
  EXPECT_EQ("connection closed", c->Modify(S::kServerContextDn, ldap::ModOp::kReplace, S::kAttr, {"x"}).text);
  // Even a bind, which would set the identity anew, does not revive a lost connection; the way
  // back is a new Dial.
  EXPECT_EQ(ldap::kNetworkError, c->Bind(S::kAdminDn, S::kAdminPassword).code);
  auto fresh = BoundAs(S::kAdminDn, S::kAdminPassword);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Search(S::kBaseDn, "", {}, &es).ok());

  fresh->Close();
  fresh->Close();
  st = fresh->Search(S::kBaseDn, "", {}, &es);
  EXPECT_EQ(ldap::kNetworkError, st.code);
  EXPECT_EQ("connection closed", st.text);
}

// A directory that stops answering: each of bind, search and modify gives up
// after the operation time-out, the connection is lost from then on, and a
// request queued behind the waiting one fails at once instead of waiting too.
TEST(Conn, OperationsGiveUpOnASilentDirectoryAndQueueNoLonger) {
  auto& s = Server();
  // Resumes the directory when an ASSERT leaves the test early, since a paused one would stall the
  // tests after it. On the normal path Resume has already run in the loop, so a second call has to
  // be harmless.
  struct Resumer {
    SlapdServer& s;
    ~Resumer() { s.Resume(); }
  } resume{s};
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const std::vector<std::pair<const char*, std::function<ldap::Status(ldap::Conn&)>>> ops = {
      {"bind", [](ldap::Conn& c) { return c.Bind(S::kAdminDn, S::kAdminPassword); }},
      {"search",
       [](ldap::Conn& c) {
         std::vector<ldap::Entry> es;
         return c.Search(S::kBaseDn, "", {}, &es);
       }},
      {"modify", [](ldap::Conn& c) { return c.Modify(S::kServerContextDn, ldap::ModOp::kReplace, S::kAttr, {"x"}); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    ldap::ConnectOptions o = TestCa();
    o.operation_timeout = milliseconds(700);
    ldap::Status st;
    std::shared_ptr<ldap::Conn> c = ldap::Conn::Dial(s.hostport(), o, &st);
    ASSERT_TRUE(c) << st.ToString();
    // Dial and bind need answers, so they come before the pause; only the operation under test
    // meets the silence.
    ASSERT_TRUE(c->Bind(S::kAdminDn, S::kAdminPassword).ok());
    s.Pause();
    const auto t0 = Clock::now();
    auto first = std::async(std::launch::async, [&] { return op(*c); });
    // Gives the first request time to take the connection's mutex, so that the second queues
    // behind it. In the other order the two expected texts below would be swapped.
    std::this_thread::sleep_for(milliseconds(100));
    auto second = std::async(std::launch::async, [&] {
      std::vector<ldap::Entry> es;
      return c->Search(S::kBaseDn, "", {}, &es);
    });
    ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(10))) << "the operation hangs";
    ASSERT_EQ(std::future_status::ready, second.wait_for(std::chrono::seconds(10))) << "the queued one hangs";
    const auto took = Clock::now() - t0;
    st = first.get();
    EXPECT_EQ(ldap::kNetworkError, st.code) << st.ToString();
    EXPECT_EQ("no answer within 700 ms, connection closed", st.text);
    // Without "no answer within 700 ms", the text shows that the queued request found the
    // connection already lost once it got the mutex and did not start a wait of its own.
    EXPECT_EQ("connection closed", second.get().text);
    // The lower bound shows that the time-out was not cut short; the upper one leaves 1800 ms for
    // slow scheduling.
    EXPECT_GE(took, milliseconds(700));
    EXPECT_LT(took, milliseconds(2500));
    s.Resume();
    EXPECT_EQ(ldap::kNetworkError, op(*c).code);           // lost for good
    EXPECT_TRUE(BoundAs(S::kAdminDn, S::kAdminPassword));  // a new connection works
  }
  // Checks the default of 20 s by its value, as waiting it out would slow the run.
  EXPECT_EQ(std::chrono::milliseconds(20000), ldap::ConnectOptions{}.operation_timeout);
}

TEST(Conn, SharedBetweenThreads) {
  auto c = BoundAs(S::kReaderDn, S::kReaderPassword);
  ASSERT_TRUE(c);
  // The threads only count failures, and the total is checked after they are joined. Together they
  // make 4 x 25 = 100 searches on one connection.
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::vector<ldap::Entry> es;
        ldap::Status st = c->Search(S::kTaggedContextDn, "", {S::kAttr}, &es);
        // The order of the conditions matters: es[0] is read only once the list is known to hold
        // one entry. An answer handed to the wrong request would show up as a wrong number of
        // entries or values.
        if (!st.ok() || es.size() != 1 || es[0].Values(S::kAttr)->size() != 2) ++failures;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
