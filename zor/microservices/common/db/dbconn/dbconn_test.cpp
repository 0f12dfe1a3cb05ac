// What the stores share to reach their database: the dialect, the connection
// settings of both address forms, the settings source, the TLS profile
// "custom" and the opening steps, the last two against the private MariaDB
// server over TLS with a client certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/testsupport.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/microservices/common/db/dbconn/open.h"
#include "zor/microservices/common/db/dbconn/tlsprofile.h"
#include "zor/shared/zlog/capture_testing.h"

namespace {

using dbconn::Dialect;
using dbconn::OpenStep;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Checks the path from a configured address to an opened pool. The first tests need no server:
// requests made by Req, or lookups given as lambdas, go in, and the resulting settings, errors and
// texts are compared. The later ones share one MariaDB server through Db(): Level and Plain build
// settings for two of its accounts, and OpenConn and OpenStore run against it. The TLS profile
// "custom" and the database dbconn_test outlast a single call, so a profile is passed explicitly
// or the database dropped where leftovers could change a result.
std::string Text(const gofmt::error& err) { return gofmt::ErrorText(err); }

// ---- dialect -----------------------------------------------------------------------

TEST(Dialect, FollowsTheAddress) {
  // The colon alone decides: the brackets of "[::1]:3306" play no part, and the empty address,
  // which holds no colon, comes out as kMsSql.
  const struct {
    const char* address;
    Dialect want;
    const char* driver;
  } cases[] = {
      {"server=db;port=1433", Dialect::kMsSql, "mssql"},
      {"db:3306", Dialect::kMySql, "mysql"},
      {"[::1]:3306", Dialect::kMySql, "mysql"},
      // A SQL Server address written with ":" is taken for MySQL.
      {"server=db:1433", Dialect::kMySql, "mysql"},
      {"", Dialect::kMsSql, "mssql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.want, dbconn::DialectOf(c.address));
    EXPECT_EQ(c.driver, dbconn::getDriverName(dbconn::DialectOf(c.address)));
  }
  // The numbers the system gives the two.
  EXPECT_EQ(1, static_cast<int>(Dialect::kMsSql));
  EXPECT_EQ(0, static_cast<int>(Dialect::kMySql));
}

// ---- connection settings -----------------------------------------------------------

dbconn::ConnRequest Req(Dialect type, std::string address, bool secure = false, std::string database = "",
                        std::string connparam = "", bool dial = false) {
  // User and password are fixed so that a row can tell what was joined to them: a password of
  // "pport=1" is "p" with "port=1" run on. The CA file stays empty; a test that needs one sets it
  // on the returned request.
  dbconn::ConnRequest r;
  r.type = type;
  r.address = std::move(address);
  r.user = "u";
  r.password = "p";
  r.secure = secure;
  r.database = std::move(database);
  r.connparam = std::move(connparam);
  r.dial_timeout = dial;
  return r;
}

TEST(MsSqlConnString, AddressesAndParameters) {
  // A row with a non-empty err expects a failure, and its host, port and tls are then not looked
  // at. Port 0 in a successful row means that the address named none.
  struct Case {
    const char* name;
    dbconn::ConnRequest req;
    std::string host;
    int port;
    bool tls;
    std::string err;
  };
  // The extra parameters are joined on as they stand, so their leading ";" matters. Without it
  // "port=1" runs into the password and the port stays 0. With a dial timeout the value they run
  // into is the timeout instead, and "x" makes it unreadable. TLS comes on through either the
  // secure flag or an encrypt pair.
  const Case cases[] = {
      {"plain", Req(Dialect::kMsSql, "server=h1;port=1433"), "h1", 1433, false, ""},
      {"comma port and encrypt pair", Req(Dialect::kMsSql, "Server=h2,1500", false, "", ";encrypt=true"), "h2", 1500,
       true, ""},
      {"the flag as only switch", Req(Dialect::kMsSql, "server=h3", true), "h3", 0, true, ""},
      {"parameter without \";\" continues the password",
       Req(Dialect::kMsSql, "server=h4", false, "", "port=1;database=d"), "h4", 0, false, ""},
      {"parameter without \";\" continues the dial timeout",
       Req(Dialect::kMsSql, "server=h4", false, "ZORCore", "x", true), "", 0, false, "invalid dial timeout"},
      {"bad port", Req(Dialect::kMsSql, "server=h5;port=x"), "", 0, false, "invalid port"},
      {"mysql", Req(Dialect::kMySql, "h6:3307", true, "", ";port=1"), "h6", 3307, false, ""},
      {"mysql ipv6", Req(Dialect::kMySql, "[::1]:3308"), "::1", 3308, false, ""},
      {"mysql two colons", Req(Dialect::kMySql, "a:b:c"), "", 0, false, "invalid database address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cs, err] = dbconn::BuildConnString(c.req);
    // Only part of the error text is compared here; the full texts are checked in
    // RefusedAddressesAndValues. The settings of a failed build are not examined.
    if (!c.err.empty()) {
      EXPECT_THAT(Text(err), HasSubstr(c.err));
      continue;
    }
    ASSERT_EQ(nullptr, err) << Text(err);
    EXPECT_EQ(c.host, cs.settings.host);
    EXPECT_EQ(c.port, cs.settings.port);
    EXPECT_EQ(c.tls, cs.settings.tls.enabled);
    // For MySQL the secure flag shows up in tls_custom and not in settings.tls, which is why the
    // secure row expects tls false. Its ";port=1" must not replace the 3307 of the address.
    if (c.req.type == Dialect::kMySql) {
      EXPECT_EQ(c.req.secure, cs.tls_custom);  // "?tls=custom"
      EXPECT_TRUE(cs.settings.extra.empty());  // never the extra parameters
    }
  }
  // Follows the joined parameter to where it ends up, which the table does not show: "p" and
  // "port=1" give the password "pport=1", then the ";" ends that value and "database=d" is read as
  // a pair of its own.
  auto glued = dbconn::BuildConnString(Req(Dialect::kMsSql, "server=h", false, "", "port=1;database=d"));
  EXPECT_EQ("pport=1", glued.value().settings.password);
  EXPECT_EQ("d", glued.value().settings.database);
  EXPECT_EQ("mssql", dbconn::getDriverName(dbconn::DialectOf("server=h;port=1")));
  EXPECT_EQ("mysql", dbconn::getDriverName(dbconn::DialectOf("server=h:1")));
}

// Every field of the settings each form gives, where the table above looks at
// the address alone.
TEST(ConnString, BothLevelsOfBothForms) {
  // want is a whole ConnSettings, so a field that a row does not set is expected to keep its
  // default value.
  struct Case {
    const char* name;
    dbconn::ConnRequest req;
    sql::ConnSettings want;
    bool tls_custom;
  };
  // Leaves the connect timeout, TLS and the extra settings at their defaults; rows that expect
  // something else there add it through with.
  auto settings = [](sql::Kind kind, std::string host, int port, std::string user, std::string password,
                     std::string database = "") {
    sql::ConnSettings s;
    s.kind = kind;
    s.host = std::move(host);
    s.port = port;
    s.user = std::move(user);
    s.password = std::move(password);
    s.database = std::move(database);
    return s;
  };
  // Takes the settings by value and returns the changed copy, so that a row can be written as one
  // expression inside the const table.
  auto with = [](sql::ConnSettings s, auto change) {
    change(s);
    return s;
  };
  // A lambda because Req has no argument for the CA file. The last argument asks for the dial
  // timeout, which the row expects back as 30 seconds.
  auto secure_mssql = [&] {
    dbconn::ConnRequest r = Req(Dialect::kMsSql, "server=h;port=1433", true, "ZORCore", "", true);
    r.ca_file = "/certs/dbca.pem";
    return r;
  };
  // The account holds the characters that separate pairs. If "a;user=b" were read as text, the ";"
  // would end the user and a second user pair would follow; both values have to come back exactly
  // as given.
  auto odd_account = [&](Dialect type, std::string address) {
    dbconn::ConnRequest r = Req(type, std::move(address));
    r.user = "a;user=b";
    r.password = "p@ss;word=x}";
    return r;
  };
  // The secure MySQL row also asks for a dial timeout and passes ";port=1"; neither may show in
  // its settings. Keys of extra settings come back in lower case, "Packet Size" as "packet size".
  // The encrypt row gives Strict, no and YES in that order and ends with TLS on, so a "no" in
  // between does not settle it.
  const Case cases[] = {
      {"mysql server level", Req(Dialect::kMySql, "db:3306"), settings(sql::Kind::kMySql, "db", 3306, "u", "p"), false},
      {"mysql database level with TLS: the profile, not the settings, carries it",
       Req(Dialect::kMySql, "db:3306", true, "ZORCore", ";port=1", true),
       settings(sql::Kind::kMySql, "db", 3306, "u", "p", "ZORCore"), true},
      {"mysql user and password are never parsed", odd_account(Dialect::kMySql, "db:1"),
       settings(sql::Kind::kMySql, "db", 1, "a;user=b", "p@ss;word=x}"), false},
      {"mssql user and password are never parsed", odd_account(Dialect::kMsSql, "server=h"),
       settings(sql::Kind::kMsSql, "h", 0, "a;user=b", "p@ss;word=x}"), false},
      {"mssql: the configured account outranks one in the address",
       Req(Dialect::kMsSql, "server=h;uid=other;pwd=other"), settings(sql::Kind::kMsSql, "h", 0, "u", "p"), false},
      {"mssql database level, encrypted and verified against the CA file", secure_mssql(),
       with(settings(sql::Kind::kMsSql, "h", 1433, "u", "p", "ZORCore"),
            [](sql::ConnSettings& s) {
              s.connect_timeout_seconds = 30;
              s.tls.enabled = true;
              s.tls.ca_file = "/certs/dbca.pem";
              s.tls.verify_server = true;
            }),
       false},
      {"mssql other keys are extra settings, in order",
       Req(Dialect::kMsSql, "data source=h,1500", false, "", ";app name=zor;Packet Size=4096"),
       with(settings(sql::Kind::kMsSql, "h", 1500, "u", "p"),
            [](sql::ConnSettings& s) {
              s.extra = {{"app name", "zor"}, {"packet size", "4096"}};
            }),
       false},
      {"mssql encrypt values", Req(Dialect::kMsSql, "server=h;encrypt=Strict", false, "", ";Encrypt=no;encrypt=YES"),
       with(settings(sql::Kind::kMsSql, "h", 0, "u", "p"), [](sql::ConnSettings& s) { s.tls.enabled = true; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cs, err] = dbconn::BuildConnString(c.req);
    ASSERT_EQ(nullptr, err) << Text(err);
    const sql::ConnSettings& got = cs.settings;
    EXPECT_EQ(c.want.kind, got.kind);
    EXPECT_EQ(c.want.host, got.host);
    EXPECT_EQ(c.want.port, got.port);
    EXPECT_EQ(c.want.user, got.user);
    EXPECT_EQ(c.want.password, got.password);
    EXPECT_EQ(c.want.database, got.database);
    EXPECT_EQ(c.want.connect_timeout_seconds, got.connect_timeout_seconds);
    EXPECT_EQ(c.want.tls.enabled, got.tls.enabled);
    // The CA file and verification are compared only where TLS is expected. Verification has to be
    // on however TLS was asked for: the encrypt row sets no secure flag and names no CA file, yet
    // expects verify_server.
    if (c.want.tls.enabled) {
      EXPECT_EQ(c.want.tls.ca_file, got.tls.ca_file);
      EXPECT_TRUE(got.tls.verify_server);
    }
    EXPECT_EQ("", got.tls.cert_file);  // a client certificate only ever comes from the profile
    EXPECT_EQ(c.want.extra, got.extra);
    EXPECT_EQ(c.tls_custom, cs.tls_custom);
  }
}

TEST(ConnString, RefusedAddressesAndValues) {
  // Here want is the complete error text, including the quoted value. "db:" has a colon and so
  // fails on its empty port, while "db" has none and fails as an address. "[::1]3306" holds colons
  // too, but none after the bracket, so the whole address is refused. "33a6" shows that leading
  // digits are not enough.
  const struct {
    const char* name;
    dbconn::ConnRequest req;
    const char* want;
  } cases[] = {
      {"mysql without port", Req(Dialect::kMySql, "db:"), "invalid port \"\" in the database address"},
      {"mysql port too large", Req(Dialect::kMySql, "db:65536"), "invalid port \"65536\" in the database address"},
      {"mysql port not a number", Req(Dialect::kMySql, "db:33a6"), "invalid port \"33a6\" in the database address"},
      {"mysql address without a colon", Req(Dialect::kMySql, "db"), "invalid database address \"db\""},
      {"mysql bracket without port", Req(Dialect::kMySql, "[::1]3306"), "invalid database address \"[::1]3306\""},
      {"mssql comma port", Req(Dialect::kMsSql, "server=h,99999"), "invalid port \"99999\" in the database address"},
      {"mssql encrypt value", Req(Dialect::kMsSql, "server=h;encrypt=maybe"), "invalid encrypt value \"maybe\""},
      {"mssql dial timeout", Req(Dialect::kMsSql, "server=h;dial timeout=1234567"), "invalid dial timeout \"1234567\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Text(dbconn::BuildConnString(c.req).err()));
  }
  // The upper bound from the accepted side: 65535 passes where 65536 in the table is refused.
  auto port = dbconn::BuildConnString(Req(Dialect::kMySql, "db:65535"));
  ASSERT_EQ(nullptr, port.err());
  EXPECT_EQ(65535, port.value().settings.port);
}

// ---- settings source ---------------------------------------------------------------

TEST(SettingsSource, CallsItsLookupsAndFailsWhereOneIsMissing) {
  // All three functions are empty. Calling an empty std::function throws, so this also shows that
  // the source tests each one first and returns an error.
  dbconn::DBSettingsSource empty;
  zcrypt::DBCreds creds;
  zcrypt::DBSecureInfo secure;
  std::string connparam;
  EXPECT_EQ("database settings lookup unavailable", Text(empty.Creds(&creds)));
  EXPECT_EQ("database settings lookup unavailable", Text(empty.Secure(&secure)));
  EXPECT_EQ("database settings lookup unavailable", Text(empty.ConnParam(&connparam)));

  // Kept in a variable so that the error that comes back can be compared with this very one, not
  // just with its text.
  const gofmt::error failed = gofmt::NewError("store unreachable");
  dbconn::DBSettingsSource src{[](zcrypt::DBCreds* out) {
                                 // The comma operator makes the assignment first and then yields
                                 // the null error as the return value. The other two lookups are
                                 // written the same way.
                                 return *out = {"db:1", "u", "p"}, gofmt::error();
                               },
                               [](zcrypt::DBSecureInfo* out) {
                                 return *out = {"yes", "ca", "c", "k"}, gofmt::error();
                               },
                               [&](std::string* out) { return *out = ";x=1", failed; }};
  EXPECT_EQ(nullptr, src.Creds(&creds));
  EXPECT_EQ("db:1", creds.URI);
  EXPECT_EQ(nullptr, src.Secure(&secure));
  EXPECT_EQ("k", secure.Key);
  EXPECT_EQ(failed, src.ConnParam(&connparam));  // the lookup's own error, unchanged

  // Only looks at whether the three lookups are set. None is called, so no stored settings are
  // needed here.
  const dbconn::DBSettingsSource key_package = dbconn::DefaultDBSettings();
  EXPECT_TRUE(key_package.GetDBCreds && key_package.GetDBSecureInfo && key_package.GetDBConnParam);
}

// ---- the stores' texts of failed steps ---------------------------------------------

TEST(StepText, TheRowOfTheStepOrNone) {
  // kOpen has two rows on purpose: the lookup goes from the top and stops at the first match, so
  // the later row must not be returned.
  constexpr dbconn::StepText table[] = {
      {OpenStep::kOpen, "open %v"},
      {OpenStep::kPing, "ping %v"},
      {OpenStep::kOpen, "never reached"},
  };
  EXPECT_STREQ("open %v", dbconn::TextOf(table, OpenStep::kOpen));
  EXPECT_STREQ("ping %v", dbconn::TextOf(table, OpenStep::kPing));
  // A step without a row and a table without rows both give null, which a caller has to test
  // before using the text as a format.
  EXPECT_EQ(nullptr, dbconn::TextOf(table, OpenStep::kProfile));
  EXPECT_EQ(nullptr, dbconn::TextOf({}, OpenStep::kPing));
}

// ---- against the server ------------------------------------------------------------

testsupport::MariaDbServer& Db() { return testsupport::MariaDbServer::Shared(); }

TEST(TlsProfile, RegistersAPairThatLoadsAndLogsEachRefusal) {
  const testsupport::TestPki& pki = Db().pki();
  testsupport::TempDir dir;
  // This file can be read but holds no PEM block, which separates "cannot be read" from "holds no
  // certificate" for both the CA and the client certificate.
  const std::string empty = dir.file("empty.pem");
  testsupport::WriteFile(empty, "no certificate here\n");
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string want;    // the error's text
    std::string logged;  // what the log line says
  };
  // Each row spoils one file and keeps the others good, so the expected text can come from that
  // file alone. The server's key is a valid key, but it does not belong to the client's
  // certificate.
  const Case cases[] = {
      {"unreadable CA file", dir.file("missing.pem"), pki.client_cert, pki.client_key,
       "open " + dir.file("missing.pem") + ": no such file or directory",
       "level=error msg=\"Unable to read Database CA cert - err:open " + dir.file("missing.pem")},
      {"CA file without a certificate", empty, pki.client_cert, pki.client_key, "Failed to Append certs from pem",
       "level=error msg=\"Failed to Append certs from pem\""},
      {"key of another certificate", pki.ca_cert, pki.client_cert, pki.server_key,
       "tls: private key does not match public key",
       "level=error msg=\"Unable to Load DB client cert and client key - err:tls: private key does not match"},
      {"certificate file without a certificate", pki.ca_cert, empty, pki.client_key,
       "tls: failed to find any PEM data in certificate input",
       "level=error msg=\"Unable to Load DB client cert and client key - err:tls: failed to find any PEM data"},
      {"missing key file", pki.ca_cert, pki.client_cert, dir.file("missing.key"),
       "open " + dir.file("missing.key") + ": no such file or directory",
       "level=error msg=\"Unable to Load DB client cert and client key - err:open " + dir.file("missing.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so that a line logged for an earlier row cannot satisfy the check
    // of this one.
    zlog::testing::LogCapture log;
    auto [profile, err] = dbconn::RegisterCustomTLS(c.ca, c.cert, c.key);
    EXPECT_EQ(c.want, Text(err));
    EXPECT_FALSE(profile.enabled);
    EXPECT_THAT(log.Lines(), HasSubstr(c.logged));
  }

  // The profile holds the paths it was given, and verification is on without being asked for.
  auto [profile, err] = dbconn::RegisterCustomTLS(pki.ca_cert, pki.client_cert, pki.client_key);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_TRUE(profile.enabled);
  EXPECT_TRUE(profile.verify_server);
  EXPECT_EQ(pki.ca_cert, profile.ca_file);
  EXPECT_EQ(pki.client_cert, profile.cert_file);
  EXPECT_EQ(pki.client_key, profile.key_file);
  EXPECT_EQ(pki.ca_cert, dbconn::CustomTLS().ca_file);
  // A refused registration leaves the last one in place.
  ASSERT_NE(nullptr, dbconn::RegisterCustomTLS(empty, pki.client_cert, pki.client_key).err());
  EXPECT_EQ(pki.client_cert, dbconn::CustomTLS().cert_file);
}

// The settings of the private server at one level, over TLS with the profile
// "custom" (MySQL form).
dbconn::ConnString Level(const std::string& database, const std::string& password) {
  // The address is put together as HOST:PORT and goes through BuildConnString, so these tests use
  // the same reading of it as a store does. An empty database gives the server level.
  dbconn::ConnRequest req;
  req.type = Dialect::kMySql;
  req.address = Db().host() + ":" + std::to_string(Db().port());
  req.user = Db().x509_account().user;
  req.password = password;
  req.secure = true;
  req.database = database;
  auto [cs, err] = dbconn::BuildConnString(req);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. After a failure the caller still gets cs.
  EXPECT_EQ(nullptr, err) << Text(err);
  return cs;
}

// The same without TLS, for the account that does not need it.
dbconn::ConnString Plain(const std::string& database) {
  // secure stays false, so tls_custom is false too and the string can be opened when no profile
  // was registered.
  dbconn::ConnRequest req;
  req.type = Dialect::kMySql;
  req.address = Db().host() + ":" + std::to_string(Db().port());
  req.user = Db().plain_account().user;
  req.password = Db().plain_account().password;
  req.database = database;
  auto [cs, err] = dbconn::BuildConnString(req);
  EXPECT_EQ(nullptr, err) << Text(err);
  return cs;
}

TEST(OpenConn, AProfileThatIsNotOnRefusesACustomString) {
  // Default settings, with TLS not enabled, stand for a missing profile. Passing them explicitly
  // keeps the result independent of what an earlier test registered.
  const sql::TlsSettings off;
  dbconn::ConnString cs = Level("", Db().x509_account().password);
  EXPECT_EQ("tls: TLS profile \"custom\" is not registered", Text(dbconn::OpenConn(cs, &off).err()));
  // A string without "custom" takes its own settings.
  cs.tls_custom = false;
  // The open succeeds although this account cannot log in without its certificate; the refusal
  // appears at the ping. That is why OpenStore treats kOpen and kPing as separate steps.
  auto [pool, err] = dbconn::OpenConn(cs, &off);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_NE(nullptr, pool->Ping());  // the account needs a client certificate
  pool->Close();
}

// Each step of the opening, the first failure ending them: which step failed,
// what the caller holds then, and how far the steps got.
TEST(OpenStore, StepsInOrderUntilTheFirstFailure) {
  const testsupport::TestPki& pki = Db().pki();
  const std::string good = Db().x509_account().password;
  const zcrypt::DBSecureInfo secure{"yes", pki.ca_cert, pki.client_cert, pki.client_key};
  // A CA path that cannot be read makes the registration fail. The SQL Server row uses it as well
  // and still succeeds, which shows that its files are not loaded.
  const zcrypt::DBSecureInfo no_ca{"yes", "/nonexistent/ca.pem", pki.client_cert, pki.client_key};
  dbconn::ConnString refused = Level("dbconn_test", good);
  // The string is built with a length because the literal "\0" would be taken as empty and add
  // nothing to the host.
  refused.settings.host += std::string(1, '\0');  // the layer refuses it before any connection

  // kNone is a null pointer, kOpen a pool that answers, and kClosed a pool that is still handed
  // back but has been closed.
  enum class Pool { kNone, kOpen, kClosed };
  // The fields up to settings are the input to OpenStore; those from failed on are what has to be
  // seen afterwards.
  struct Case {
    const char* name;
    Dialect type;
    zcrypt::DBSecureInfo secure;
    std::optional<dbconn::ConnString> server;
    std::string create;
    bool keep_server;
    gofmt::Result<dbconn::ConnString> settings;
    OpenStep failed;
    bool reached_pool;
    Pool pool;
    bool settings_built;
    bool database_made;
  };
  const gofmt::error no_settings = gofmt::NewError("no settings");
  const std::string create = "CREATE DATABASE IF NOT EXISTS dbconn_test";
  // Steps already done are not undone: when the settings, the open or the ping fails, the database
  // stays. A failed open counts as having reached the pool although pool is null. The SQL Server
  // row connects to MariaDB with MySQL settings, since type decides only about the profile here.
  // "CREATE DATABASE" without a name is a syntax error, so that row fails at the statement.
  const Case cases[] = {
      // clang-format off
      {"all steps", Dialect::kMySql, secure, Level("", good), create, false,
       {Level("dbconn_test", good), nullptr}, OpenStep::kNone, true, Pool::kOpen, true, true},
      {"no server level: nothing is created", Dialect::kMySql, secure, std::nullopt, create, false,
       {Level("mysql", good), nullptr}, OpenStep::kNone, true, Pool::kOpen, true, false},
      {"the profile does not load", Dialect::kMySql, no_ca, Level("", good), create, false,
       {Level("dbconn_test", good), nullptr}, OpenStep::kProfile, false, Pool::kNone, false, false},
      {"a SQL Server store registers no profile", Dialect::kMsSql, no_ca, std::nullopt, create, false,
       {Plain("mysql"), nullptr}, OpenStep::kNone, true, Pool::kOpen, true, false},
      {"the server level does not open", Dialect::kMySql, secure, refused, create, false,
       {Level("dbconn_test", good), nullptr}, OpenStep::kServerOpen, false, Pool::kNone, false, false},
      {"the database is not created", Dialect::kMySql, secure, Level("", good), "CREATE DATABASE", false,
       {Level("dbconn_test", good), nullptr}, OpenStep::kCreateDatabase, false, Pool::kNone, false, false},
      {"the database-level settings fail", Dialect::kMySql, secure, Level("", good), create, false,
       {dbconn::ConnString{}, no_settings}, OpenStep::kSettings, false, Pool::kNone, true, true},
      {"the pool does not open", Dialect::kMySql, secure, Level("", good), create, false,
       {refused, nullptr}, OpenStep::kOpen, true, Pool::kNone, true, true},
      {"the pool does not answer", Dialect::kMySql, secure, Level("", good), create, false,
       {Level("dbconn_test", "not-the-password"), nullptr}, OpenStep::kPing, true, Pool::kClosed, true, true},
      {"the server level kept open after a later failure", Dialect::kMySql, secure, Level("", good), create, true,
       {Level("dbconn_test", "not-the-password"), nullptr}, OpenStep::kPing, true, Pool::kClosed, true, true},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that create the database leave it behind, and the check below would then find it for a
    // row that must not create one.
    Db().RootSql("DROP DATABASE IF EXISTS dbconn_test");
    dbconn::OpenSteps steps;
    steps.type = c.type;
    steps.secure = c.secure;
    steps.server = c.server;
    steps.create_database = c.create;
    steps.keep_server = c.keep_server;
    // Set inside the callback, so it tells whether OpenStore asked for the settings at all. The
    // callback refers to locals of this round, which outlive the call.
    bool built = false;
    steps.settings = [&] {
      built = true;
      return c.settings;
    };
    dbconn::Opened opened = dbconn::OpenStore(steps);

    EXPECT_EQ(static_cast<int>(c.failed), static_cast<int>(opened.failed)) << Text(opened.err);
    EXPECT_EQ(c.failed != OpenStep::kNone, opened.err != nullptr);
    EXPECT_EQ(c.reached_pool, opened.ReachedPool());
    EXPECT_EQ(c.settings_built, built);
    // Asks the server itself through the root account, so the answer does not rest on what
    // OpenStore reports. A missing database gives empty output.
    EXPECT_EQ(c.database_made ? "dbconn_test\n" : "",
              Db().RootSql("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'dbconn_test'"));
    switch (c.pool) {
      case Pool::kNone:
        EXPECT_EQ(nullptr, opened.pool);
        break;
      case Pool::kOpen:
        ASSERT_NE(nullptr, opened.pool);
        EXPECT_EQ(nullptr, opened.pool->Ping());
        EXPECT_EQ(dbconn::kMaxOpenConns, opened.pool->Stats().max_open);
        opened.pool->Close();
        break;
      case Pool::kClosed:
        ASSERT_NE(nullptr, opened.pool);
        // The error has to be the one of a closed pool, not a login failure, which proves that
        // OpenStore closed it after the ping.
        EXPECT_EQ(sql::ErrPoolClosed, opened.pool->Ping());
        break;
    }
    if (c.keep_server) {
      ASSERT_NE(nullptr, opened.server);
      EXPECT_EQ(nullptr, opened.server->Ping());  // the caller closes it
      opened.server->Close();
    } else {
      EXPECT_EQ(nullptr, opened.server);
    }
  }
  // The last row creates the database again, and the server is shared with other tests.
  Db().RootSql("DROP DATABASE IF EXISTS dbconn_test");
}

}  // namespace
