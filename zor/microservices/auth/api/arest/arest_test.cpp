// Directory administration against private slapd, ZooKeeper and MariaDB servers.
#include "zor/microservices/auth/api/arest/arest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "platform/gofmt/gofmt.h"
#include "platform/gotime/gotime.h"
#include "zor/microservices/auth/api/arest/arest_internal.h"
#include "zor/microservices/auth/api/arest/directory_testenv.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"
#include "zor/shared/zzk/zzk.h"

namespace {

using ::testing::HasSubstr;
using S = testsupport::SlapdServer;
using arest::testenv::Env;

// Runs the directory package against the live servers that Env() supplies and reads each result
// back by its own route: fresh directory connections for entry values, the coordination store for
// parameters and agent records, the auth store for the saved row. The helpers come first, then the
// table tests of the pure functions, which need no server. The DirectoryTest cases follow; their
// SetUp resets the directory and the auth store and builds a new package, so no CA pool or
// configuration copy passes between them. Cases that stop slapd start it again, because the server
// is shared by the whole suite.
std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }
using pyxerr::testing::Code;
using pyxerr::testing::Message;

// The tests' own connections trust the test CA from its file and do not go through the package's
// pool. A check through them therefore still works in a case that leaves the package without a
// usable pool.
ldap::ConnectOptions TestCa() {
  ldap::ConnectOptions o;
  o.ca_file = Env().slapd().pki().ca_cert;
  return o;
}

// An empty dn leaves the connection unbound. A failed dial is recorded and returns null, so
// callers assert the result before they dereference it; a failed bind is recorded too but still
// returns the connection.
std::unique_ptr<ldap::Conn> BoundAs(const std::string& dn, const std::string& pw) {
  ldap::Status st;
  auto c = ldap::Conn::Dial(Env().slapd().hostport(), TestCa(), &st);
  EXPECT_TRUE(c) << st.ToString();
  if (c && !dn.empty()) {
    st = c->Bind(dn, pw);
    EXPECT_TRUE(st.ok()) << dn << ": " << st.ToString();
  }
  return c;
}

// The values of attr of dn as the directory's root sees them.
std::vector<std::string> ValuesOf(const std::string& dn, const std::string& attr) {
  // Binding as root keeps access rules out of the answer: an empty result cannot come from a
  // reader who may not see the attribute.
  auto c = BoundAs(S::kRootDn, S::kRootPassword);
  std::vector<ldap::Entry> es;
  ldap::Status st = c->Search(dn, "", {attr}, &es);
  // A failed search, a missing entry and an entry without the attribute all give an empty list.
  // Tests that expect emptiness therefore name entries they have used successfully before.
  if (!st.ok() || es.size() != 1 || !es[0].Values(attr)) return {};
  return *es[0].Values(attr);
}

// False means either that the server was not reached or that it refused the password, so a
// negative check is paired with a positive one for the new password.
bool Binds(const std::string& dn, const std::string& pw) {
  ldap::Status st;
  auto c = ldap::Conn::Dial(Env().slapd().hostport(), TestCa(), &st);
  return c && c->Bind(dn, pw).ok();
}

// Reads from the same Store::Node() that the cases hand to UpdateLdapConfig, so it sees what that
// call wrote.
std::string Param(const std::string& name) {
  auto r = zzk::Store::Node().GetConfigParam(name);
  EXPECT_EQ(nullptr, r.err()) << Text(r.err());
  return r.value();
}

adb::LDAPConfig StoredConfig() {
  auto [rec, err] = Env().auth().GetLdapConfigDB();
  // A missing row is recorded as a failure and an empty record comes back, so the caller's
  // comparisons go on without dereferencing nothing.
  EXPECT_EQ(nullptr, err) << Text(err);
  EXPECT_TRUE(rec.has_value());
  return rec.value_or(adb::LDAPConfig{});
}

// The stored proxy password in clear.
std::string StoredProxyPassword() {
  // The row holds the credential encrypted. Decrypting it with the test data key gives text that
  // can be tried in a real bind, which proves that the row and the directory agree.
  auto plain = zcrypt::DecryptGCM(StoredConfig().ProxyCred, arest::testenv::kDataKey);
  EXPECT_EQ(nullptr, plain.err()) << Text(plain.err());
  return plain.value();
}

gofmt::error LdapFailure(int code, const std::string& text) { return arest::LdapError(ldap::Status{code, text}); }

TEST(MapLdapErrCode, Table) {
  // The first two rows share one native code and differ only in text: "connection closed" asks for
  // a new login, while any other network failure is internal. The last three show that the "ldap"
  // source is required too, whatever the number, the text or an existing code says.
  struct Case {
    gofmt::error err;
    std::string code;
  } cases[] = {
      {LdapFailure(ldap::kNetworkError, "connection closed"), pyxerr::ErrReloginRequired},
      {LdapFailure(ldap::kNetworkError, "cannot contact the server"), pyxerr::ErrInternalError},
      {LdapFailure(ldap::kNoSuchObject, ""), pyxerr::ErrInvalidDN},
      {LdapFailure(ldap::kInsufficientAccessRights, "no write access"), pyxerr::ErrAccessDenied},
      {LdapFailure(ldap::kInvalidCredentials, ""), pyxerr::ErrInternalError},
      // The code alone does not make a directory failure.
      {pyxerr::NewDriverError("sql", ldap::kNoSuchObject, "x"), pyxerr::ErrInternalError},
      {gofmt::NewError("connection closed"), pyxerr::ErrInternalError},
      {pyxerr::New(pyxerr::ErrAccessDenied, "coded"), pyxerr::ErrInternalError},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, arest::mapLdapErrCode(c.err).String()) << Text(c.err);
  EXPECT_EQ(ldap::kNoSuchObject, arest::LdapResultCode(LdapFailure(ldap::kNoSuchObject, "")));
  EXPECT_EQ(std::nullopt, arest::LdapResultCode(gofmt::NewError("x")));
  // A success status must turn into no error, since callers decide by testing the returned error
  // alone.
  EXPECT_EQ(nullptr, arest::LdapError(ldap::Status{}));
}

// What a run plans from the request and the stored record, before it
// touches the directory or the stores.
TEST(PlanOf, Table) {
  using W = arest::ContextWrite;
  // The columns up to stored are inputs, the ones after it are the expected plan. An empty string
  // stands for a value that the request does not name.
  struct Case {
    const char* name;
    // The request's values ("" = not named) and the stored context.
    const char *host, *context, *server, *proxy, *login, *stored;
    W write;
    bool writeHost, writeServerContext, save;
  };
  const Case cases[] = {
      {"nothing named: only the check, nothing saved", "", "", "", "", "", "o=old", W::kCheck, false, false, false},
      {"nothing named, nothing stored", "", "", "", "", "", "", W::kCheck, false, false, false},
      {"only a host: the stored context checked, ldaphost written", "127.0.0.1:636", "", "", "", "", "o=old", W::kCheck,
       true, false, true},
      {"another context: moved", "", "o=new", "", "", "", "o=old", W::kMove, false, true, true},
      {"the stored context again: set", "", "o=old", "", "", "", "o=old", W::kSet, false, true, true},
      {"a first context: set", "", "o=new", "", "", "", "", W::kSet, false, true, true},
      {"only a configuration server: set on the stored context", "", "", "192.0.2.20", "", "", "o=old", W::kSet, false,
       false, true},
      {"only a proxy DN", "", "", "", "cn=proxy,o=org", "", "o=old", W::kCheck, false, false, true},
      {"only a login context", "", "", "", "", "o=org", "o=old", W::kCheck, false, false, true},
      {"the full configuration's record", "127.0.0.1:636", "o=old", "192.0.2.20", "", "", "o=old", W::kSet, true, true,
       true},
  };
  for (const auto& c : cases) {
    adb::LDAPConfig cfg, stored;
    cfg.Host = c.host;
    cfg.ServerContext = c.context;
    cfg.ConfigServer = c.server;
    cfg.ProxyDN = c.proxy;
    // The first character of an empty string is the terminator, so such a row leaves the login
    // context list empty instead of adding one blank entry.
    if (*c.login) cfg.LoginContext = {c.login};
    stored.ServerContext = c.stored;
    const arest::Plan plan = arest::PlanOf(cfg, stored);
    EXPECT_EQ(plan.context, c.write) << c.name;
    EXPECT_EQ(plan.writeHost, c.writeHost) << c.name;
    EXPECT_EQ(plan.writeServerContext, c.writeServerContext) << c.name;
    EXPECT_EQ(plan.save, c.save) << c.name;
  }
}

TEST(GenNewPass, LengthClassesAndAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+=.?/';:";
  std::set<size_t> lengths;
  std::set<char> seen;
  // 3000 passwords of at least 8 characters give 24000 or more draws. With 71 distinct characters
  // to meet, one that never comes up points to a fault in the draw and not to bad luck.
  for (int i = 0; i < 3000; i++) {
    zcrypt::Secret p = arest::genNewPass();
    const std::string s(p.view());
    // The lower bound is the shortest draw, 8 characters; anything above 15 can only come from
    // classes appended after the draw.
    ASSERT_GE(s.size(), 8u);
    ASSERT_LE(s.size(), 19u);
    EXPECT_NE(std::string::npos, s.find_first_of("abcdefghijklmnopqrstuvwxyz")) << s;
    EXPECT_NE(std::string::npos, s.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ")) << s;
    EXPECT_NE(std::string::npos, s.find_first_of("_+=.?/';:")) << s;
    EXPECT_NE(std::string::npos, s.find_first_of("0123456789")) << s;
    EXPECT_EQ(std::string::npos, s.find_first_not_of(alphabet)) << s;
    lengths.insert(s.size());
    seen.insert(s.begin(), s.end());
  }
  // Every drawn length, and every character, comes up.
  for (size_t n = 8; n <= 15; n++) EXPECT_TRUE(lengths.count(n)) << n;
  // Together with the check that no foreign character occurs, equal sizes mean that the characters
  // seen are exactly the alphabet.
  EXPECT_EQ(alphabet.size(), seen.size());
}

class DirectoryTest : public ::testing::Test {
 protected:
  // Calling Env() here brings the shared environment up before the first case, so its start-up is
  // not part of any single test.
  static void SetUpTestSuite() { Env(); }
  void SetUp() override {
    // Entries that an earlier case marked and a proxy password it changed would otherwise decide
    // the outcome of the next one.
    Env().slapd().Reset();
    Env().ClearAuthStore();
    // emplace destroys the previous Directory and builds another, so the pool, TLS settings and
    // configuration copy start out empty.
    dir_.emplace(Env().auth(), Env().keys());
    // The host test inside UpdateLdapConfig dials with the package's own pool, so without this CA
    // any case that names a live host would fail.
    ASSERT_EQ(nullptr, dir_->SetCAcertTLS(Env().ldapCa()));
  }

  // The case's directory package, over the sandbox's auth store and keys.
  std::optional<arest::Directory> dir_;
};

TEST_F(DirectoryTest, CaPoolAndDial) {
  // SetUp has already loaded the CA, so the package is built again to get back to the state with
  // no pool.
  dir_.emplace(Env().auth(), Env().keys());
  const std::string host = Env().slapd().hostport();
  // No pool loaded: the host's default store, which does not know the test CA.
  auto d = dir_->dial(host);
  EXPECT_EQ(nullptr, d.value());
  EXPECT_EQ(pyxerr::ErrInternalError, Code(d.err()));
  EXPECT_EQ("Failed to connect to ldap server", Message(d.err()));
  EXPECT_EQ(std::nullopt, arest::testing::Snapshot(*dir_).tlsCaPem);

  // A file of a key block and the CA: only the certificate is taken.
  const std::string mixed = Env().scratch("mixed.pem");
  // The key block comes first, so the loader has to skip it and carry on to reach the certificate
  // behind it.
  testsupport::WriteFile(mixed, testsupport::ReadFile(Env().slapd().pki().other_ca_key) +
                                    testsupport::ReadFile(Env().slapd().pki().ca_cert));
  ASSERT_EQ(nullptr, dir_->SetCAcertTLS(mixed));
  auto snap = arest::testing::Snapshot(*dir_);
  ASSERT_TRUE(snap.caPoolPem);
  EXPECT_EQ(1u, tls::ParseCertificatesPem(*snap.caPoolPem).size());
  EXPECT_EQ(std::string::npos, snap.caPoolPem->find("PRIVATE KEY"));
  d = dir_->dial(host);
  ASSERT_NE(nullptr, d.value()) << Text(d.err());
  // The server name is the host without its port, as the certificate check needs it.
  EXPECT_EQ("127.0.0.1", arest::testing::Snapshot(*dir_).tlsServerName);

  // An unreadable file keeps the pool in force.
  gofmt::error err = dir_->SetCAcertTLS(Env().scratch("missing.pem"));
  EXPECT_THAT(Text(err), HasSubstr("missing.pem: no such file or directory"));
  // Dialling again shows that the old pool is still in use, not merely that the failed load
  // returned an error.
  EXPECT_NE(nullptr, dir_->dial(host).value());

  // A file without certificates trusts nothing.
  const std::string none = Env().scratch("none.pem");
  testsupport::WriteFile(none, "no certificates here\n");
  ASSERT_EQ(nullptr, dir_->SetCAcertTLS(none));
  // An empty pool differs from no pool: it does not fall back to the host's default store, so no
  // server certificate is accepted.
  EXPECT_EQ(nullptr, dir_->dial(host).value());

  // A host without a port is refused before anything is sent.
  ASSERT_EQ(nullptr, dir_->SetCAcertTLS(Env().ldapCa()));
  d = dir_->dial("127.0.0.1");
  EXPECT_EQ("Failed to connect to ldap server", Message(d.err()));
  EXPECT_THAT(Text(d.err()), HasSubstr("invalid address"));

  // Without a host: the configuration copy's host.
  adb::LDAPConfig cfg;
  cfg.Host = host;
  // A credential is put in on purpose, to show that the configuration copy drops it.
  cfg.ProxyCred = "secret bytes";
  ASSERT_EQ(nullptr, dir_->updateGlobAuthConf(&cfg));
  EXPECT_EQ("", arest::testing::Snapshot(*dir_).conf.ProxyCred);
  // The empty host makes dial take the host from the copy just set, with the TLS settings made for
  // it.
  EXPECT_NE(nullptr, dir_->dial("").value());
}

TEST_F(DirectoryTest, ChecksAndWritesMapResultCodes) {
  auto admin = BoundAs(S::kAdminDn, S::kAdminPassword);
  ASSERT_TRUE(admin);
  EXPECT_EQ(nullptr, arest::checkForValidDN(*admin, S::kServerContextDn));
  gofmt::error err = arest::checkForValidDN(*admin, S::kMissingDn);
  EXPECT_EQ(pyxerr::ErrInvalidDN, Code(err));
  EXPECT_EQ(std::string("Failed to validate DN:") + S::kMissingDn, Message(err));

  // The same value is added twice. The first add succeeds; the second is the answer
  // CheckServerContext gets when a context already carries the attribute, and the reason it passes
  // over failures other than missing rights.
  EXPECT_EQ(nullptr, arest::WriteToHalvContext(arest::kHalvAdd, S::kServerContextDn, S::kAttr, "v1", *admin));
  // Adding a value the attribute already holds fails, but not for lack of rights.
  err = arest::WriteToHalvContext(arest::kHalvAdd, S::kServerContextDn, S::kAttr, "v1", *admin);
  EXPECT_EQ(pyxerr::ErrInternalError, Code(err));
  EXPECT_EQ(nullptr, arest::WriteToHalvContext(arest::kHalvReplace, S::kServerContextDn, S::kAttr, "v2", *admin));
  EXPECT_EQ(std::vector<std::string>{"v2"}, ValuesOf(S::kServerContextDn, S::kAttr));
  // The value argument is left empty because a delete removes the whole attribute and does not
  // look at it.
  EXPECT_EQ(nullptr, arest::WriteToHalvContext(arest::kHalvDelete, S::kServerContextDn, S::kAttr, "", *admin));
  EXPECT_TRUE(ValuesOf(S::kServerContextDn, S::kAttr).empty());

  // The same admin connection that could write the server context is refused here, so the result
  // comes from the entry's access rules and not from the login.
  err = arest::WriteToHalvContext(arest::kHalvReplace, S::kLockedDn, S::kAttr, "x", *admin);
  EXPECT_EQ(pyxerr::ErrAccessDenied, Code(err));
  EXPECT_EQ(std::string("Failed to update ") + S::kLockedDn + " ", Message(err));
  err = arest::WriteToHalvContext(arest::kHalvDelete, S::kMissingDn, S::kAttr, "", *admin);
  EXPECT_EQ(pyxerr::ErrInvalidDN, Code(err));

  // The directory goes away under a bound connection.
  Env().slapd().Stop();
  // The connection was bound before the stop, so the failure is a lost connection, which maps to a
  // new login, and not a failed dial.
  err = arest::WriteToHalvContext(arest::kHalvReplace, S::kServerContextDn, S::kAttr, "x", *admin);
  EXPECT_EQ(pyxerr::ErrReloginRequired, Code(err)) << Text(err);
  EXPECT_THAT(Text(err), HasSubstr("connection closed"));
  EXPECT_EQ(pyxerr::ErrReloginRequired, Code(arest::checkForValidDN(*admin, S::kServerContextDn)));
  // Later cases use the same server, so it must be running again when this one ends.
  Env().slapd().Start();
}

TEST_F(DirectoryTest, FirstConfigurationAndMove) {
  auto admin = BoundAs(S::kAdminDn, S::kAdminPassword);
  ASSERT_TRUE(admin);
  adb::LDAPConfig cfg;
  cfg.Host = Env().slapd().hostport();
  cfg.ServerContext = S::kServerContextDn;
  // Given without a port, so ":8343" is expected in each place the server is recorded: the
  // attribute value, the gateway list and the auth-store row.
  cfg.ConfigServer = "192.0.2.20";
  ASSERT_EQ(nullptr, dir_->UpdateLdapConfig(zzk::Store::Node(), *admin, cfg));

  const std::string value = R"({"ConfigServers":["192.0.2.20:8343"]})";
  EXPECT_EQ(std::vector<std::string>{value}, ValuesOf(S::kServerContextDn, S::kAttr));
  EXPECT_EQ(cfg.Host, Param("ldaphost"));
  EXPECT_EQ(S::kServerContextDn, Param("ldapserverctx"));
  auto agent = zzk::Store::Node().GetDefaultAgtInfo();
  ASSERT_TRUE(agent->found) << Text(agent.err());
  EXPECT_EQ(std::vector<std::string>{"192.0.2.20:8343"}, agent->info.GatewayServers);
  EXPECT_EQ("8000", agent->info.AgtPort);
  EXPECT_EQ(2, agent->info.Version);
  auto global = zzk::Store::Node().GetAgtGlobalInfo();
  EXPECT_TRUE(global->found);

  adb::LDAPConfig stored = StoredConfig();
  EXPECT_EQ(cfg.Host, stored.Host);
  EXPECT_EQ(S::kServerContextDn, stored.ServerContext);
  EXPECT_EQ("192.0.2.20:8343", stored.ConfigServer);
  // No proxy DN was named, so no password was made and the credential stays empty.
  EXPECT_EQ("", stored.ProxyCred);
  EXPECT_EQ(cfg.Host, arest::testing::Snapshot(*dir_).conf.Host);

  // The context moves; a server given with its port keeps it, and the
  // agents' enabled flag stored before stays.
  agent->info.AgentsIsEnabled = "no";
  ASSERT_EQ(nullptr, zzk::Store::Node().SetDefaultAgtInfo(agent->info));
  // No host is named, so the stored one must survive; the comparison with cfg.Host further down
  // checks that.
  adb::LDAPConfig move;
  move.ServerContext = S::kMovedContextDn;
  move.ConfigServer = "192.0.2.21:9000";
  ASSERT_EQ(nullptr, dir_->UpdateLdapConfig(zzk::Store::Node(), *admin, move));
  EXPECT_EQ(std::vector<std::string>{R"({"ConfigServers":["192.0.2.21:9000"]})"},
            ValuesOf(S::kMovedContextDn, S::kAttr));
  // A move removes the attribute from the old context, so two entries never both name a
  // configuration server afterwards.
  EXPECT_TRUE(ValuesOf(S::kServerContextDn, S::kAttr).empty());
  EXPECT_EQ(S::kMovedContextDn, Param("ldapserverctx"));
  EXPECT_EQ("no", zzk::Store::Node().GetDefaultAgtInfo()->info.AgentsIsEnabled);
  stored = StoredConfig();
  EXPECT_EQ(S::kMovedContextDn, stored.ServerContext);
  EXPECT_EQ(cfg.Host, stored.Host);

  // Nothing asked: only the check that the context carries the attribute.
  ASSERT_EQ(nullptr, dir_->UpdateLdapConfig(zzk::Store::Node(), *admin, adb::LDAPConfig{}));
  // The value is already there, so the add is refused and the call still succeeds, with one value
  // left on the entry.
  EXPECT_EQ(1u, ValuesOf(S::kMovedContextDn, S::kAttr).size());
}

TEST_F(DirectoryTest, ProxyPasswordIsKeptEvenWhenALaterStepFails) {
  auto admin = BoundAs(S::kAdminDn, S::kAdminPassword);
  ASSERT_TRUE(admin);
  adb::LDAPConfig cfg;
  cfg.ProxyDN = S::kProxyDn;
  // Taken before the call, so the stored change time is at least 30 days after it; the upper bound
  // allows an hour for the run itself.
  const auto before = gotime::Time::Now();
  ASSERT_EQ(nullptr, dir_->UpdateLdapConfig(zzk::Store::Node(), *admin, cfg));
  EXPECT_FALSE(Binds(S::kProxyDn, S::kProxyPassword));
  const std::string first = StoredProxyPassword();
  EXPECT_TRUE(Binds(S::kProxyDn, first));
  const gotime::Duration ahead = StoredConfig().ProxyPassCh.Sub(before);
  EXPECT_GE(ahead, 30 * 24 * gotime::Hour);
  EXPECT_LT(ahead, 30 * 24 * gotime::Hour + gotime::Hour);
  EXPECT_EQ("", arest::testing::Snapshot(*dir_).conf.ProxyCred);

  // A login context that does not exist fails the call after the password
  // changed: the new password is stored all the same.
  cfg.LoginContext = {S::kServerContextDn, S::kMissingDn};
  gofmt::error err = dir_->UpdateLdapConfig(zzk::Store::Node(), *admin, cfg);
  EXPECT_EQ(pyxerr::ErrInvalidDN, Code(err));
  EXPECT_EQ(std::string("Failed to validate DN:") + S::kMissingDn, Message(err));
  const std::string second = StoredProxyPassword();
  // The unchanged proxy DN in the request is enough to make a new password, so a repeated call
  // changes it again.
  EXPECT_NE(first, second);
  EXPECT_TRUE(Binds(S::kProxyDn, second));
  // The early save is built from the record as read before the run, so the login contexts of the
  // failed request are not in it.
  EXPECT_TRUE(StoredConfig().LoginContext.empty());
}

// The full configuration's steps: the checks refuse a missing context as its
// write would, and what the marks wrote is put back as it was, a move's two
// entries included.
TEST_F(DirectoryTest, StepsCheckFirstAndPutBackTheirMarks) {
  auto admin = BoundAs(S::kAdminDn, S::kAdminPassword);
  ASSERT_TRUE(admin);
  adb::LDAPConfig missing;
  missing.ServerContext = S::kMissingDn;
  gofmt::error err = dir_->CheckDirectoryEntries(*admin, missing);
  EXPECT_EQ(pyxerr::ErrInvalidDN, Code(err));
  EXPECT_EQ(std::string("Failed to update ") + S::kMissingDn + " ", Message(err));

  // A known value on the entry makes the first case restore by replacing; an entry that held
  // nothing is restored by deleting the attribute.
  ASSERT_EQ(nullptr, arest::WriteToHalvContext(arest::kHalvReplace, S::kServerContextDn, S::kAttr, "before", *admin));
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the stored record's server context
    std::string context;                // the request's
  };
  const Case cases[] = {
      {"first configuration", std::nullopt, S::kServerContextDn},
      {"the context moves", std::string(S::kServerContextDn), S::kMovedContextDn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each row, so the comparison after the undo is with the state that row started
    // from.
    const auto before = ValuesOf(S::kServerContextDn, S::kAttr), moved = ValuesOf(S::kMovedContextDn, S::kAttr);
    std::optional<adb::LDAPConfig> stored;
    // The record is passed straight to the planner and never stored, so these steps run without
    // touching the auth store.
    if (c.stored) stored = adb::LDAPConfig{"", "", "", {}, *c.stored, "192.0.2.1:8343", {}};
    adb::LDAPConfig cfg;
    cfg.ServerContext = c.context;
    ASSERT_EQ(nullptr, dir_->CheckDirectoryEntries(*admin, cfg));
    auto [change, planErr] = dir_->PlanDirectoryChange(stored, zzk::Store::Node(), cfg);
    ASSERT_EQ(nullptr, planErr) << Text(planErr);
    ASSERT_EQ(nullptr, dir_->MarkServerContexts(*admin, change));
    // The single value shows that the write replaced what was there and did not add to it.
    EXPECT_EQ(std::vector<std::string>{change.contextValue}, ValuesOf(c.context, S::kAttr));
    dir_->UnmarkServerContexts(*admin, change);
    EXPECT_EQ(before, ValuesOf(S::kServerContextDn, S::kAttr));
    EXPECT_EQ(moved, ValuesOf(S::kMovedContextDn, S::kAttr));
  }
}

TEST_F(DirectoryTest, Refusals) {
  // The directory refuses the reader's write: access denied, in its own words.
  auto reader = BoundAs(S::kReaderDn, S::kReaderPassword);
  ASSERT_TRUE(reader);
  adb::LDAPConfig cfg;
  cfg.ServerContext = S::kServerContextDn;
  gofmt::error err = dir_->UpdateLdapConfig(zzk::Store::Node(), *reader, cfg);
  EXPECT_EQ(pyxerr::ErrAccessDenied, Code(err));
  // Outcome replaces the message that names the entry by this general one; the code stays the
  // same.
  EXPECT_EQ("Failed to configure, user doesn't have sufficient rights", Message(err));
  EXPECT_EQ(pyxerr::ErrorCodeT(pyxerr::ErrAccessDenied).GetHTTPError(), 401);

  // A host that does not answer.
  auto admin = BoundAs(S::kAdminDn, S::kAdminPassword);
  ASSERT_TRUE(admin);
  adb::LDAPConfig dead;
  // The port was free a moment ago, so the dial is refused at once.
  dead.Host = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  err = dir_->UpdateLdapConfig(zzk::Store::Node(), *admin, dead);
  // The host came from the request, so the failure counts as wrong input and not as an internal
  // error.
  EXPECT_EQ(pyxerr::ErrInputError, Code(err));
  EXPECT_EQ("Couldn't connect to specified ldap host:" + dead.Host, Message(err));

  // The directory stops under the bound connection.
  Env().slapd().Stop();
  // cfg names no host, so nothing is dialled and the first directory operation is the context
  // write on the lost connection.
  err = dir_->UpdateLdapConfig(zzk::Store::Node(), *admin, cfg);
  // Restarted before the checks, so the server is back whatever they find.
  Env().slapd().Start();
  EXPECT_EQ(pyxerr::ErrReloginRequired, Code(err)) << Text(err);
  // Outcome rewrites only access-denied failures among the coded ones, so here the message with
  // the entry's name is kept.
  EXPECT_EQ(std::string("Failed to update ") + S::kServerContextDn + " ", Message(err));
}

}  // namespace
