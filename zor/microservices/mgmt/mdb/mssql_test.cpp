// The Microsoft SQL Server dialect through the recording driver: connection
// settings, the set-up order and texts, and the statements that differ.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/fake_driver.h"
#include "zor/microservices/mgmt/mdb/queries.h"
#include "zor/microservices/mgmt/mdb/test_fixture.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace mdb {
namespace {

using testing::DbSettings;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Text;
using testing::Use;

// Puts a recording driver in place of a SQL Server, so the tests can compare the exact settings,
// statement texts and bound values the store sends. A Recorded has to exist before Init runs,
// because its override decides which driver the store's pool reaches; the fake is declared ahead
// of the override that takes it. The first tests run Init themselves and look at its order, its
// connection settings and its failures. The fixture further down runs Init for each test and then
// clears the record, so a test there sees only the calls of its own operation.
struct Recorded {
  explicit Recorded() : fake(std::make_shared<sql::FakeDriver>()), use(sql::Kind::kMsSql, fake) {}
  std::shared_ptr<sql::FakeDriver> fake;
  sql::driver::ScopedOverride use;

  // "op: text" of every call but opening and closing connections.
  std::vector<std::string> Sent() const {
    // The word "prepared" sets running a statement apart from sending text directly: seeding the
    // settings gives "prepare: MERGE..." and later "exec prepared: MERGE...". A ping has no text
    // and reads "ping: ".
    std::vector<std::string> out;
    for (const auto& c : fake->Calls())
      if (c.op != "open" && c.op != "close") out.push_back(c.op + (c.prepared ? " prepared" : "") + ": " + c.query);
    return out;
  }
};

// The address holds no ":", which is what makes Init choose the SQL Server dialect. The password
// contains ";", "=" and a space, so it would come out changed if it were ever joined into a
// connection string and split again.
DbSettings MsSql() {
  DbSettings d;
  d.creds = {"server=sql.example;port=1444", "sa", "p;w=d x"};
  d.secure = {"no", "/etc/ca.pem", "/nonexistent/cert.pem", "/nonexistent/key.pem"};
  return d;
}

// The order matters: tables come before the statements that name them, and the seed runs once the
// four settings statements are prepared, ahead of the other thirteen.
TEST(MsSql, InitSetsUpInOrderWithTheDialectTexts) {
  Recorded rec;
  sqlDb s;
  Use(s, MsSql());
  ASSERT_EQ(nullptr, s.Init("ZORCore"));
  EXPECT_EQ(DatastoreType::kMsSql, s.dbType);
  EXPECT_EQ("mssql", getDriverName(s.dbType));
  EXPECT_EQ("mysql", getDriverName(DatastoreType::kMySql));

  const std::string p = "prepare: ";
  // The whole list is compared, so an added, dropped or moved statement fails here. A change to
  // the set-up needs the same change in this list.
  EXPECT_THAT(rec.Sent(),
              ElementsAreArray(std::vector<std::string>{
                  "ping: ",
                  std::string("exec: ") + queries::kCreateCollectionsMsSql,
                  std::string("exec: ") + queries::kCreateVolumesMsSql,
                  std::string("exec: ") + queries::kCreateSettingsMsSql,
                  p + queries::kInsertSettingsMsSql,
                  p + "SELECT * from settings",
                  p + "UPDATE settings SET value=? WHERE name=?",
                  p + "SELECT name,value from settings where name=?",
                  std::string("exec prepared: ") + queries::kInsertSettingsMsSql,
                  p + "INSERT INTO collections (collectionname) VALUES (?); select SCOPE_IDENTITY()",
                  p + "SELECT collectionname,collectionid FROM collections WHERE collectionname=?",
                  p + "SELECT collectionname,collectionid FROM collections WHERE collectionid=?",
                  p + "DELETE FROM collections WHERE collectionid=?",
                  p + "UPDATE volumes SET collectionid=? WHERE volumename=?",
                  p + "SELECT * FROM volumes WHERE volumename=?",
                  p + "SELECT * FROM volumes WHERE volumename IN (?)",
                  p + "SELECT volumename FROM volumes WHERE collectionid=?",
                  p + "SELECT volumename FROM volumes WHERE collectionid=? AND tierstate=?",
                  p + "UPDATE volumes SET tierstate=? WHERE volumename=?",
                  p + "SELECT collectionid,collectionname FROM collections WHERE collectionid=?",
                  p + "SELECT id, agentname, CONCAT(agentname, '\\\\', primaryvolume) AS PV, secondaryvolume, "
                      "cloudaccountname, bucketname, encryption, active, policyname, schedule, shadowvolume FROM "
                      "policy_tiers_view WHERE CONCAT(agentname, '\\\\', primaryvolume) IN ( SELECT volumename FROM "
                      "volumes WHERE collectionid = ? )",
                  p + "UPDATE collections SET policyid=? WHERE collectionid=?",
              }));
  EXPECT_EQ(1, static_cast<int>(rec.fake->Opened().size())) << "one connection serves the whole set-up";
  // The list above compares texts only. The seed is the one prepared statement Init executes, so
  // its bound name and value are checked separately.
  for (const auto& c : rec.fake->Calls())
    if (c.op == "exec" && c.prepared) {
      EXPECT_THAT(c.args, ElementsAre(sql::Value("stubsuffix"), sql::Value("_CBV")));
    }

  // The address "server=sql.example;port=1444" is split into host and port. With Secure "no", TLS
  // stays off although a CA file is named, and 30 seconds is the timeout when no parameter sets
  // one.
  const sql::ConnSettings cs = rec.fake->Opened().at(0);
  EXPECT_EQ(sql::Kind::kMsSql, cs.kind);
  EXPECT_EQ("sql.example", cs.host);
  EXPECT_EQ(1444, cs.port);
  EXPECT_EQ("sa", cs.user);
  EXPECT_EQ("p;w=d x", cs.password) << "never parsed";
  EXPECT_EQ("ZORCore", cs.database);
  EXPECT_EQ(30, cs.connect_timeout_seconds);
  EXPECT_FALSE(cs.tls.enabled);
  EXPECT_THAT(cs.extra, IsEmpty());
  s.ShutDown();
}

TEST(MsSql, SecureConnectionAndExtraParameters) {
  struct Case {
    const char* secure;
    const char* connparam;
    bool tls;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  // Only the exact text "yes" turns TLS on; "YES" leaves it off. Extra parameters are cut at ";"
  // and "=", so ";app name=zor;packet size=4096" gives two pairs, while "dial timeout" sets the
  // timeout and does not appear among the extras.
  for (const Case& c : std::vector<Case>{
           {"yes", "", true, {}},
           {"YES", "", false, {}},
           {"yes", ";app name=zor;packet size=4096", true, {{"app name", "zor"}, {"packet size", "4096"}}},
           {"no", ";dial timeout=5", false, {}},
       }) {
    SCOPED_TRACE(std::string(c.secure) + " " + c.connparam);
    Recorded rec;
    DbSettings d = MsSql();
    d.secure.Secure = c.secure;
    d.connparam = c.connparam;
    sqlDb s;
    Use(s, d);
    // The client certificate files do not exist: SQL Server does not use them.
    ASSERT_EQ(nullptr, s.Init("ZORCore"));
    const sql::ConnSettings cs = rec.fake->Opened().at(0);
    EXPECT_EQ(c.tls, cs.tls.enabled);
    if (c.tls) {
      EXPECT_TRUE(cs.tls.verify_server);
      EXPECT_EQ("/etc/ca.pem", cs.tls.ca_file);
    }
    // The settings do name a certificate file, but it is not passed on, with TLS on or off.
    EXPECT_EQ("", cs.tls.cert_file);
    EXPECT_EQ(c.extra, cs.extra);
    // The expected timeout follows from the case's own text: 5 where it sets the dial timeout, the
    // default 30 elsewhere.
    EXPECT_EQ(std::string(c.connparam).find("dial timeout=5") != std::string::npos ? 5 : 30,
              cs.connect_timeout_seconds);
    s.ShutDown();
  }
}

// The parameters are appended directly after the default timeout, so "30" and "app name=zor"
// become the value "30app name=zor", which is no number. Parsing fails before a connection is
// tried: the pool stays null and the driver records nothing. The cause shows up twice, inside the
// message and again as the wrapped error.
TEST(MsSql, ParameterWithoutLeadingSemicolonIsGluedToTheDialTimeout) {
  Recorded rec;
  DbSettings d = MsSql();
  d.connparam = "app name=zor";
  sqlDb s;
  Use(s, d);
  EXPECT_EQ(
      "ErrInitDBFailed: Error opening database ZORCore. invalid dial timeout \"30app name=zor\"\n, invalid dial "
      "timeout \"30app name=zor\"",
      Text(s.Init("ZORCore")));
  EXPECT_EQ(nullptr, s.db);
  EXPECT_THAT(rec.fake->Calls(), IsEmpty());
  s.ShutDown();
}

TEST(MsSql, FailedStepsByCode) {
  struct Case {
    const char* op;
    const char* contains;
    std::string want;  // prefix of the error text
  };
  const gofmt::error boom = sql::FakeDriver::DriverErr(sql::Kind::kMsSql, 208, "42S02", "Invalid object name");
  // Some steps wrap the driver's error in ErrInitDBFailed with their own message; creating a
  // table, seeding the settings and preparing the collection delete hand it back as it is. The
  // MERGE case fails on "exec", so preparing that same text still succeeds.
  for (const Case& c : std::vector<Case>{
           {"ping", "", "ErrInitDBFailed: Error opening database [ZORCore]. mssql: Invalid object name\n, "},
           {"exec", "CREATE TABLE volumes", "mssql: Invalid object name"},
           {"exec", "MERGE INTO settings", "mssql: Invalid object name"},
           {"prepare", "DELETE FROM collections", "mssql: Invalid object name"},
           {"prepare", "UPDATE volumes SET collectionid",
            "ErrInitDBFailed: Error preparing statement for updating volumes to collection table, query: UPDATE "
            "volumes SET collectionid=? WHERE volumename=?, mssql: "},
           {"prepare", "policy_tiers_view",
            std::string("ErrInitDBFailed: Error preparing statement for getting collection tier details ") +
                queries::kSelectTiersByCollectionMsSql + ", mssql: "},
       }) {
    SCOPED_TRACE(std::string(c.op) + " " + c.contains);
    Recorded rec;
    rec.fake->FailOn(c.op, c.contains, boom);
    sqlDb s;
    Use(s, MsSql());
    gofmt::error err = s.Init("ZORCore");
    EXPECT_THAT(Text(err), ::testing::StartsWith(c.want));
    // Nothing runs after the failing step.
    const auto sent = rec.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(std::string::npos, sent.back().find(c.contains)) << sent.back();
    // By now Init may have left a pool and some statements set, and ShutDown has to cope with any
    // such part.
    s.ShutDown();
  }
}

class MsSqlOps : public ::testing::Test {
 protected:
  void SetUp() override {
    Use(s, MsSql());
    ASSERT_EQ(nullptr, s.Init("ZORCore"));
    // Drops the calls of the set-up, so index 0 is the first call of the operation under test.
    rec.fake->ClearCalls();
  }
  void TearDown() override { s.ShutDown(); }

  // Declared before the store, so the driver override is in place when the store is made and
  // outlives it.
  Recorded rec;
  sqlDb s;
};

TEST_F(MsSqlOps, NewCollectionReadsItsIdentityInTheInsertAndPlacesVolumesWithMerge) {
  // One row with one unnamed column, as SCOPE_IDENTITY() returns it; 41 becomes the new
  // collection's id.
  rec.fake->OnQuery("SCOPE_IDENTITY()", {""}, {{sql::Value(std::int64_t{41})}});
  rec.fake->OnExec("MERGE INTO volumes", 1);
  types::Collection c;
  c.Name = "c";
  // Two backslash characters, the same separator the SQL Server text of the tier query puts
  // between agent and volume.
  c.Volumes = {"ag\\\\v"};
  ASSERT_EQ(nullptr, s.AddToCollectionJournal(c));
  auto calls = rec.fake->Calls();
  // The name lookup finds no row, so the insert follows, then one merge for the single volume.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("SELECT collectionname,collectionid FROM collections WHERE collectionname=?", calls[0].query);
  // Insert and identity go out as one query, because SCOPE_IDENTITY() sees only identities made in
  // its own scope; a separate call would not get the new id.
  EXPECT_EQ("query", calls[1].op);
  EXPECT_TRUE(calls[1].prepared);
  EXPECT_EQ("INSERT INTO collections (collectionname) VALUES (?); select SCOPE_IDENTITY()", calls[1].query);
  EXPECT_EQ("exec", calls[2].op);
  EXPECT_EQ(queries::kUpsertVolumeMsSql, calls[2].query);
  // Bound in the order name, collection id, tier state; the id is the 41 just read, and 2 is
  // kTierStatePlaced.
  EXPECT_THAT(calls[2].args, ElementsAre(sql::Value("ag\\\\v"), sql::Value(std::uint64_t{41}), sql::Value(2)));
}

TEST_F(MsSqlOps, SettingsMergeOverwritesAndTheSameValueRunsNoStatement) {
  // A failed lookup while the row exists: the merge overwrites it.
  rec.fake->FailOn("query", "SELECT name,value from settings",
                   sql::FakeDriver::DriverErr(sql::Kind::kMsSql, 1205, "40001", "deadlock victim"), 1);
  rec.fake->OnExec("MERGE INTO settings", 1);
  EXPECT_EQ(nullptr, s.PostSettings({"_Y"}));
  auto calls = rec.fake->Calls();
  // The failed lookup does not end the operation: the write is still tried, and its success is the
  // result.
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(queries::kInsertSettingsMsSql, calls[1].query);
  EXPECT_THAT(calls[1].args, ElementsAre(sql::Value("stubsuffix"), sql::Value("_Y")));

  rec.fake->OnQuery("SELECT name,value from settings", {"name", "value"},
                    {{sql::Value("stubsuffix"), sql::Value("_X")}});
  rec.fake->ClearCalls();
  // The stored value equals the given one, so the lookup is the only call and no write follows.
  EXPECT_EQ(nullptr, s.PostSettings({"_X"}));
  EXPECT_THAT(rec.Sent(), ElementsAre("query prepared: SELECT name,value from settings where name=?"));
}

TEST_F(MsSqlOps, VolumeListQueryBindsEveryName) {
  // Two rows for two names: the operation succeeds because the number of rows equals the number of
  // names.
  rec.fake->OnQuery("IN (", {"volumename"}, {{sql::Value("a")}, {sql::Value("b")}});
  EXPECT_EQ(nullptr, s.FindByVolumeNamesInVolumeJournal({"a", "b"}));
  auto calls = rec.fake->Calls();
  ASSERT_EQ(1u, calls.size());
  // The text gets one placeholder per name, so it is built for each call; the statement prepared
  // by Init has room for a single name.
  EXPECT_EQ("SELECT volumename from volumes WHERE volumename IN (?, ?)", calls[0].query);
  EXPECT_THAT(calls[0].args, ElementsAre(sql::Value("a"), sql::Value("b")));
}

}  // namespace
}  // namespace mdb
