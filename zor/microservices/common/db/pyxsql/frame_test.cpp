// The store frame: Init on an empty and on a set-up server, upgrades of older
// tables, failures, and the SQL Server dialect through the recording driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/env/env.h"
#include "platform/gofmt/gofmt.h"
#include "platform/sql/fake_driver.h"
#include "testsupport/testsupport.h"
#include "zor/microservices/common/db/pyxsql/agents_queries.h"
#include "zor/microservices/common/db/pyxsql/cloudaccounts_queries.h"
#include "zor/microservices/common/db/pyxsql/policies_queries.h"
#include "zor/microservices/common/db/pyxsql/schema_queries.h"
#include "zor/microservices/common/db/pyxsql/test_fixture.h"
#include "zor/microservices/common/db/pyxsql/tiers_queries.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"
#include "zor/shared/zzk/zzk.h"

namespace pyxsql {
namespace {

using pyxerr::testing::CodeOrText;
using testing::DropCatalog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::MariaDbSettings;
using testing::RootSql;
using testing::Text;
using testing::UseSettings;

// What a second set-up could change: tables, views, columns, keys.
std::string Schema() {
  // The ORDER BY in each query is what makes two snapshots comparable, since the server promises
  // no row order otherwise. SEQ_IN_INDEX keeps the columns of a composite index in key order, so a
  // reordered index shows up as a difference.
  std::string out = RootSql(
      "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ZORCore' ORDER BY 1;"
      "SELECT TABLE_NAME, CONSTRAINT_NAME, CONSTRAINT_TYPE FROM information_schema.TABLE_CONSTRAINTS "
      "WHERE CONSTRAINT_SCHEMA = 'ZORCore' ORDER BY 1, 2;"
      "SELECT TABLE_NAME, INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = 'ZORCore' ORDER BY 1, 2, SEQ_IN_INDEX;"
      "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = 'ZORCore' ORDER BY TABLE_NAME, ORDINAL_POSITION");
  // SHOW CREATE TABLE adds what the queries above leave out, such as foreign key targets and ON
  // UPDATE clauses. Its text can also hold the next AUTO_INCREMENT value, so an insert between two
  // snapshots can make them differ although the schema is the same. Only base tables are listed;
  // the two views appear through the information_schema queries alone.
  for (const char* t :
       {"policy_cloudaccounts", "policy_agents", "policy_policies", "policy_tiers", "core_object_journal",
        "core_chunk_journal", "core_file_journal", "file_status_monitor", "core_metadata_journal", "policy_runhistory",
        "core_encrypt_journal", "encrypt_pool", "encrypt_policy"})
    out += RootSql(std::string("SHOW CREATE TABLE ZORCore.") + t);
  // The result is one long text meant only for comparison with another snapshot; nothing parses
  // it.
  return out;
}

// The same SqlDB object goes through Init, Fini and Init again, first with no catalog and then
// with the one it made. The second round must find everything in place: it may neither change the
// schema nor lose a row, and the object itself must be usable again after Fini.
TEST(Frame, InitOnEmptyServerThenAgainKeepsRowsAndSchema) {
  DropCatalog();
  SqlDB s;
  UseSettings(s, MariaDbSettings());
  ASSERT_EQ(nullptr, s.Init());
  EXPECT_EQ(DatastoreType::kMySql, s.dbType());
  // The full catalog is compared as text, one tab-separated row per line, so a surplus table fails
  // as well as an absent one. A new table has to be entered here and in the list inside Schema().
  EXPECT_EQ(
      "core_chunk_journal\tBASE TABLE\ncore_encrypt_journal\tBASE TABLE\ncore_file_journal\tBASE TABLE\n"
      "core_metadata_journal\tBASE TABLE\ncore_object_journal\tBASE TABLE\nencrypt_policy\tBASE TABLE\n"
      "encrypt_pool\tBASE TABLE\nfile_status_monitor\tBASE TABLE\n"
      "policy_agents\tBASE TABLE\npolicy_cloudaccounts\tBASE TABLE\npolicy_policies\tBASE TABLE\n"
      "policy_runhistory\tBASE TABLE\npolicy_runinfo_latest\tVIEW\n"
      "policy_tiers\tBASE TABLE\npolicy_tiers_view\tVIEW\n",
      RootSql("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ZORCore' "
              "ORDER BY 1"));
  // These rows are written before the snapshot, both to have data that the second Init could lose
  // and because the policy insert may move the AUTO_INCREMENT value that Schema() picks up.
  ASSERT_EQ(nullptr, s.AddToAgentsListJournal({"id-1", "agent", true, "host", "fdn", {"a"}}).err());
  ASSERT_EQ(nullptr, s.InitGlobalFilesPolicy());
  const std::string before = Schema();
  s.Fini();

  ASSERT_EQ(nullptr, s.Init());
  EXPECT_EQ(before, Schema());
  // Finding the agent again proves that the second Init kept the table's rows; an equal schema
  // alone would also result from dropping and recreating the table.
  auto [agent, err] = s.FindByAgentIDInAgentsListJournal("id-1");
  EXPECT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ("agent", agent.AgentName);
  // Each database initialisation adds one more master row.
  ASSERT_EQ(nullptr, s.InitGlobalFilesPolicy());
  // One row comes from before Fini and one from the call just above. A count of 1 would mean that
  // the first row was lost in the restart.
  EXPECT_EQ(2, s.GetPolicyCount().value());
  s.Fini();
  s.Fini();  // a second close is harmless
}

// The four policy tables are built by hand in an older shape, each holding one row, and Init then
// has to bring them up to date. The rows matter: a column added by the upgrade needs a usable
// value in rows that exist already, and the checks read those values through the ordinary lookups.
TEST(Frame, InitUpgradesOlderTables) {
  DropCatalog();
  // Order counts here: policy_tiers has foreign keys to the other three tables, so it is created
  // and filled last. Its row refers to account 1 and policy 1, which relies on AUTO_INCREMENT
  // starting at 1 in the new tables. The old shape has no capabilities column for agents, no
  // masterid or status for policies, and still makes policy names unique.
  RootSql(
      "CREATE DATABASE ZORCore; USE ZORCore;"
      "CREATE TABLE policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, "
      "type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, seckeyid VARCHAR(256) NOT "
      "NULL, seckey VARBINARY(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime "
      "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT "
      "uc_name UNIQUE (name));"
      "CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, iscluster TINYINT NULL, "
      "host VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
      "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name));"
      "CREATE TABLE policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, "
      "description VARCHAR(512) NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime "
      "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, version SMALLINT UNSIGNED NOT "
      "NULL, rules VARCHAR(4096) NOT NULL, PRIMARY KEY (id), CONSTRAINT u_policy_name UNIQUE (name));"
      "CREATE TABLE policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT NULL, "
      "primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED NOT "
      "NULL, bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL "
      "DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, policyid INT UNSIGNED NOT NULL, schedule VARCHAR(256) NULL, "
      "nextrun DATETIME NOT NULL, nextstoprun DATETIME NULL, shadowvolume VARCHAR(256) NULL, epoch VARCHAR(256) "
      "NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, "
      "primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), FOREIGN KEY (cloudaccountid) REFERENCES "
      "policy_cloudaccounts(id), FOREIGN KEY (policyid) REFERENCES policy_policies(id));"
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('agent-1', 'a1', 1, 'h', 'f');"
      "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES ('acc', 's3', 'u', 'r', "
      "'k', 'x');"
      "INSERT INTO policy_policies (name, description, version, rules) VALUES ('pol', 'd', 2, '{}');"
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
      "policyid, schedule, nextrun, shadowvolume, epoch) VALUES ('agent-1', 'v1', 'v2', 1, 'b', 'r', 1, '', "
      "'2021-03-04 05:06:07', '', '')");
  SqlDB s;
  UseSettings(s, MariaDbSettings());
  ASSERT_EQ(nullptr, s.Init());

  auto [agent, aerr] = s.FindByAgentIDInAgentsListJournal("agent-1");
  ASSERT_EQ(nullptr, aerr) << Text(aerr);
  // An agent from before the upgrade comes back with a list of one empty string, not with an empty
  // list, so code that looks only at the list's size sees 1.
  EXPECT_THAT(agent.AgentCapabilities, ElementsAre(""));
  auto [policy, perr] = s.FindByPolicyIDInPoliciesJournal(1);
  ASSERT_EQ(nullptr, perr) << Text(perr);
  // The old policy gets master id 0 and status 1. The status is important, because the query that
  // lists policies filters on status = 1, and any other value would hide upgraded policies from
  // it.
  EXPECT_EQ(0u, policy.MasterID);
  EXPECT_EQ(1, policy.Status);
  // An empty answer means that u_policy_name is gone. The primary key does not disturb the check,
  // as it has a constraint type of its own.
  EXPECT_EQ("", RootSql("SELECT CONSTRAINT_NAME FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA "
                        "= 'ZORCore' AND TABLE_NAME = 'policy_policies' AND CONSTRAINT_TYPE = 'UNIQUE'"));
  // Names are no longer unique.
  ASSERT_EQ(nullptr, s.AddToPoliciesJournal({0, "pol", "again", 1, "{}", 0, 1}).err());
  auto [tier, terr] = s.FindByIDInTiersJournal(1);
  ASSERT_EQ(nullptr, terr) << Text(terr);
  EXPECT_EQ(0, tier.IsRecall);
  // The stored DATETIME has no zone and is taken as UTC. Equal compares the instant, so the check
  // holds whatever local zone the test machine uses for the value it reads back.
  EXPECT_TRUE(tier.NextRun.Equal(gotime::Time::Date(2021, 3, 4, 5, 6, 7, 0)));
  // The view resolves the tier's three references to names. Exactly one row is expected although
  // two policies are now called pol, so the second policy must not multiply the tier.
  EXPECT_EQ("1\ta1\tacc\tpol\n",
            RootSql("SELECT id, agentname, cloudaccountname, policyname FROM ZORCore.policy_tiers_view"));

  // The snapshot includes the results of the upgrade. Running Init once more on tables that have
  // been altered already must succeed and leave them as they are, since each start repeats the
  // same steps.
  const std::string upgraded = Schema();
  s.Fini();
  ASSERT_EQ(nullptr, s.Init());
  EXPECT_EQ(upgraded, Schema());
  s.Fini();
}

// The failures are provoked in the order in which a connection is prepared: reading the settings,
// looking up the credentials, loading the certificates, logging in. Each case repairs what the one
// before it broke, so that Init gets as far as the step under test.
TEST(Frame, InitFailuresAreReturnedAndLeaveNoPoolBehind) {
  SqlDB s;
  testsupport::TempDir dir;

  // By default the key package looks the database up: with no store
  // configured, the secure settings cannot be read.
  s.SetSettingsSource(DefaultDBSettings());
  const testsupport::KeepSettings keep({"ZK_URI"});
  nodesettings::SetServers("");
  EXPECT_TRUE(pyxerr::HasCode(s.Init(), pyxerr::ErrConfigReadFailed));

  // The credential lookup's error comes back unchanged.
  DBSettingsSource failing;
  // The error is kept in a variable so that the result of Init can be compared with the error
  // itself. Wrapping it in another code or message on the way up would make that comparison fail.
  const gofmt::error creds_err = pyxerr::New(pyxerr::ErrInitDBFailed, "Failed to get DB details");
  failing.GetDBCreds = [&](DBCreds*) { return creds_err; };
  s.SetSettingsSource(failing);
  EXPECT_EQ(creds_err, s.Init());

  // Secure MySQL: the CA file is checked before any connection.
  auto settings = MariaDbSettings();
  // The error text in want must match in full, while logged is only a part of the captured output,
  // because a log line carries further fields around the message.
  struct Case {
    std::string ca;
    std::string want;
    std::string logged;
  } cases[] = {
      {dir.path() + "/missing.pem", "open " + dir.path() + "/missing.pem: no such file or directory",
       "level=error msg=\"Unable to read Database CA cert - err:open " + dir.path() + "/missing.pem"},
      {dir.path() + "/empty.pem", "Failed to Append certs from pem",
       "level=error msg=\"Failed to Append certs from pem\""},
  };
  // The second case needs a file that can be opened and read but holds no PEM block, which
  // separates a failure to parse from a failure to read. The path in the first case is
  // deliberately never created.
  testsupport::WriteFile(dir.path() + "/empty.pem", "no certificate here\n");
  for (const Case& c : cases) {
    settings.secure.CA = c.ca;
    SqlDB fresh;  // no pool yet
    UseSettings(fresh, settings);
    // The capture has to exist before Init runs, or the line logged during the certificate check
    // would be missed.
    testing::LogCapture log;
    EXPECT_EQ(c.want, Text(fresh.Init()));
    // A null db() shows that the certificate check ended Init before the pool was created, which
    // is different from a pool that was opened and then closed.
    EXPECT_EQ(nullptr, fresh.db());
    EXPECT_THAT(log.Lines(), HasSubstr(c.logged));
  }
  // Starting from fresh settings removes the bad CA path left by the loop. With it still set, Init
  // would stop at the CA file and never reach the client key.
  settings = MariaDbSettings();
  settings.secure.Key = dir.path() + "/missing-key.pem";
  UseSettings(s, settings);
  {
    testing::LogCapture log;
    // Only the end of the text is checked, as the message may name the full path of the temporary
    // directory.
    EXPECT_THAT(Text(s.Init()), HasSubstr("missing-key.pem: no such file or directory"));
    EXPECT_THAT(log.Lines(), HasSubstr("level=error msg=\"Unable to Load DB client cert and client key - err:"));
  }

  // A refused login fails the database creation step with the driver's error.
  settings = MariaDbSettings();
  // The certificates are good again at this point, so the connection reaches the server and it is
  // the login that fails.
  settings.creds.Password = "wrong";
  UseSettings(s, settings);
  gofmt::error err = s.Init();
  // 1045 is the MySQL code for access denied. That it can still be read from the returned error
  // matters to callers that tell a wrong password from an unreachable server.
  EXPECT_EQ(1045, sql::ErrorCode(err)) << Text(err);
}

// The failure is placed in the middle of set-up, after the pool has been opened. Two things follow
// from it: later tables must not be created, and the pool must be closed, not left open for use on
// a half-built catalog.
TEST(Frame, FailedTableSetUpStopsTheOrderAndClosesThePool) {
  DropCatalog();
  // A view where the agents table belongs: its upgrade cannot alter it.
  RootSql(
      "CREATE DATABASE ZORCore; USE ZORCore; CREATE TABLE other (id INT);"
      "CREATE VIEW policy_agents AS SELECT id FROM other");
  SqlDB s;
  UseSettings(s, MariaDbSettings());
  gofmt::error err = s.Init();
  EXPECT_TRUE(pyxerr::HasCode(err, pyxerr::ErrInitDBFailed)) << Text(err);
  EXPECT_THAT(Text(err), HasSubstr("Error altering policy_agents table"));
  // The policies table comes after the agents table in the set-up order, so a count of 0 shows
  // that Init stopped at the first failure.
  EXPECT_EQ("0\n", RootSql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ZORCore' AND "
                           "TABLE_NAME = 'policy_policies'"));
  // Here db() is not null: the pool exists but is closed, so calls on it answer with
  // ErrPoolClosed. Failures before the pool is opened leave a null pointer instead.
  EXPECT_EQ(sql::ErrPoolClosed, s.db()->Ping());
  auto [tx, berr] = s.Begin();
  EXPECT_TRUE(pyxerr::HasCode(berr, pyxerr::ErrDBAccessFailed));
  // The full text shows how a wrapped error is put together: the code, the message, then the
  // driver's error as the cause.
  EXPECT_EQ("ErrDBAccessFailed: Creating a transaction failed, sql: database is closed", Text(berr));
  s.Fini();  // after a partial Init
}

// Before a pool exists (no Init, or one that failed before opening it),
// every operation fails as after Fini: nothing may crash.
TEST(Frame, OperationsBeforeAnyPoolFailAsOnAClosedOne) {
  // The wrong password makes Init fail while it creates the database, which is before the pool is
  // opened. That puts the object in the state this test needs, as the null db() below confirms.
  auto settings = MariaDbSettings();
  settings.creds.Password = "wrong";
  SqlDB s;
  UseSettings(s, settings);
  ASSERT_NE(nullptr, s.Init());
  ASSERT_EQ(nullptr, s.db());

  // The value of the id has no influence on the outcome, since no operation here gets as far as a
  // database.
  const zalmsg::UUID id = zalmsg::UUID::Parse("00000000-0000-4000-8000-000000000001").value();
  const std::string access = "ErrDBAccessFailed";
  const std::string closed = "sql: database is closed";
  sql::Tx tx;  // no transaction: the operations that take one fail on it
  // Each operation is wrapped so that the table can hold them all with one signature: those that
  // return a Result hand over its err(), the others return their error directly. A new store
  // operation that uses the pool or a prepared statement belongs in this table.
  struct Case {
    const char* name;
    std::function<gofmt::error()> op;
    std::string want;  // the code, or the text of a driver error passed up
  } cases[] = {
      {"Begin", [&] { return s.Begin().err(); }, access},
      {"AddToAgentsListJournal",
       [&] {
         return s.AddToAgentsListJournal({"i", "n", false, "h", "f", {}}).err();
       },
       access},
      {"GetAllInAgentsListJournal", [&] { return s.GetAllInAgentsListJournal().err(); }, access},
      {"AddToCloudAccount",
       [&] {
         return s.AddToCloudAccount({"n", "t", "u", "r", "k", "s"}).err();
       },
       access},
      {"FindByIDInCloudAccountJournal", [&] { return s.FindByIDInCloudAccountJournal(1).err(); }, access},
      {"DeleteFromCloudAccountJournal", [&] { return s.DeleteFromCloudAccountJournal(1); }, access},
      {"ModifyInCloudAccount",
       [&] {
         zalmsg::ModifyCloudAccountRequestT m;
         // One flag is set so that the request really asks for a change and has a reason to go to
         // the database.
         m.NameChangeRequired = true;
         return s.ModifyInCloudAccount(1, m);
       },
       access},
      {"InitGlobalFilesPolicy", [&] { return s.InitGlobalFilesPolicy(); }, "sql: statement is closed"},
      {"GetAllFromPoliciesJournal", [&] { return s.GetAllFromPoliciesJournal().err(); }, access},
      {"GetPolicyCount", [&] { return s.GetPolicyCount().err(); }, closed},
      {"GetMinimalTiersJournalInfo", [&] { return s.GetMinimalTiersJournalInfo().err(); }, access},
      {"FindByIDInTiersJournal", [&] { return s.FindByIDInTiersJournal(1).err(); }, access},
      {"FindByIDInTiersView", [&] { return s.FindByIDInTiersView(1).err(); }, access},
      {"GetAllInTiersView", [&] { return s.GetAllInTiersView().err(); }, access},
      {"GetAllInTiersStatusView", [&] { return s.GetAllInTiersStatusView().err(); }, access},
      {"MarkTierDeactive", [&] { return s.MarkTierDeactive(1); }, access},
      {"IsCloudAccountUsedByTiers", [&] { return s.IsCloudAccountUsedByTiers(1).err(); }, closed},
      {"GetAllEpochs", [&] { return s.GetAllEpochs().err(); }, closed},
      {"AddToRunHistoryJournal", [&] { return s.AddToRunHistoryJournal({}).err(); }, access},
      {"FindByRunIDInRunHistory", [&] { return s.FindByRunIDInRunHistory(1).err(); }, access},
      {"GetCloudTiersListWithStatus", [&] { return s.GetCloudTiersListWithStatus({"running"}).err(); }, access},
      {"FailAllRunningJobsInRunHistory", [&] { return s.FailAllRunningJobsInRunHistory(); }, access},
      {"GetKeyfromEncryptPool", [&] { return s.GetKeyfromEncryptPool(1).err(); }, "ErrInternalError"},
      {"GetEncryptPolicy", [&] { return s.GetEncryptPolicy().err(); }, access},
      {"UpdateEncryptPolicy", [&] { return s.UpdateEncryptPolicy({}); }, closed},
      {"GetObjectsByTierID", [&] { return s.GetObjectsByTierID(1).err(); }, access},
      {"ForceDeleteFromObjectJournal", [&] { return s.ForceDeleteFromObjectJournal(1); }, access},
      {"IsCloudAccountInUseByData", [&] { return s.IsCloudAccountInUseByData(1).err(); }, access},
      {"GetChunksAndObjectsByTierID", [&] { return s.GetChunksAndObjectsByTierID(1).err(); }, access},
      {"GetObjectIdForChunkId", [&] { return s.GetObjectIdForChunkId("c").err(); }, closed},
      {"DeletefromChunkJournal", [&] { return s.DeletefromChunkJournal({{"c"}}); }, closed},
      {"GetUnUsedChunksfromJournal", [&] { return s.GetUnUsedChunksfromJournal().err(); }, access},
      {"RetrieveObjectInfoByCheckSum", [&] { return s.RetrieveObjectInfoByCheckSum(1, 1, "b", "h").err(); }, access},
      {"AddtoObjectandChunkJournal", [&] { return s.AddtoObjectandChunkJournal(id, id, 1, 1, "b", 1, "h", 1); },
       closed},
      {"UpdateUsageCountOnObject", [&] { return s.UpdateUsageCountOnObject(id, 1); }, closed},
      {"AddtoFileJournal one chunk",
       [&] {
         return s.AddtoFileJournal(id, {{"c", 0}});
       },
       closed},
      {"AddtoFileJournal two chunks",
       [&] {
         // A list of several chunks is tried as well as a single one, and both must end in the
         // same driver error.
         return s.AddtoFileJournal(id, {{"c", 0}, {"d", 1}});
       },
       closed},
      {"RetrievefromFileJournal", [&] { return s.RetrievefromFileJournal("f").err(); }, "sql: statement is closed"},
      {"RetrieveFileDetails", [&] { return s.RetrieveFileDetails("f").err(); }, access},
      {"GetDanglingFilesFromFileJournal", [&] { return s.GetDanglingFilesFromFileJournal("c").err(); }, access},
      {"GetCountFromFileJournal", [&] { return s.GetCountFromFileJournal().err(); }, closed},
      {"WatchFileForModify", [&] { return s.WatchFileForModify("f", gotime::Time::Now()); }, access},
      {"UnWatchFileForModify", [&] { return s.UnWatchFileForModify("f"); }, access},
      {"DeletefromFileStatusMonitor", [&] { return s.DeletefromFileStatusMonitor(10, 1); }, closed},
      {"GetAllFilesForStatusCheck", [&] { return s.GetAllFilesForStatusCheck(0).err(); }, access},
      {"GetChunkInfoForFile", [&] { return s.GetChunkInfoForFile("f").err(); }, access},
      {"IsSourceInUse", [&] { return s.IsSourceInUse(1).err(); }, access},
      {"GetFileInfo", [&] { return s.GetFileInfo("f").err(); }, access},
      {"GetVolFromFileID", [&] { return s.GetVolFromFileID("f").err(); }, access},
      {"GetFileIDsFromMetaDataJournalByTierID", [&] { return s.GetFileIDsFromMetaDataJournalByTierID(1).err(); },
       access},
      {"UpdateMetadataDst", [&] { return s.UpdateMetadataDst("f", "p", "n"); }, access},
      {"DeletefromAllJournals", [&] { return s.DeletefromAllJournals("f", {}, true); }, closed},
      {"ForceDeleteFromAllJournals", [&] { return s.ForceDeleteFromAllJournals(1); }, access},
      {"DeletefromMetadataJournalwithTx", [&] { return s.DeletefromMetadataJournalwithTx("f", tx); }, access},
  };
  // CodeOrText gives the error's code if it has one and otherwise its text, which is why want
  // mixes both. Errors wrapped by the store compare as ErrDBAccessFailed, driver errors passed up
  // compare by their text. EXPECT lets the loop go on, so one run lists all operations that
  // differ, by name.
  for (const Case& c : cases) EXPECT_EQ(c.want, CodeOrText(c.op())) << c.name;
  s.UpdateBackupTables("core_encrypt_journal");  // reports nothing, and must not crash either
  // Fini has to accept an object without a pool too, because a caller may clean up after any
  // failed Init.
  s.Fini();
}

using testing::MsSqlSettings;
using testing::Prep;
using testing::Recorded;

// No SQL Server is needed: the recording driver takes the statements and the test compares them,
// in order, with the exact texts. Any change to a set-up statement or to its position has to be
// repeated here.
TEST(FrameMsSql, SetUpOrderAndTexts) {
  // The recorder is declared before the store, so it is destroyed after it and still there when
  // the store goes away. It must also be in place before Init opens its first connection.
  Recorded rec(sql::Kind::kMsSql);
  SqlDB s;
  UseSettings(s, MsSqlSettings());
  ASSERT_EQ(nullptr, s.Init());
  EXPECT_EQ(DatastoreType::kMsSql, s.dbType());

  // Server level first, then the pool on ZORCore; TLS verified against the
  // database CA, no client certificate, the extra parameters as given.
  auto opened = rec.fake->Opened();
  // A lower bound is enough, as a pool may open more connections later. ASSERT is used because the
  // loop below indexes the first two entries.
  ASSERT_GE(opened.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const sql::ConnSettings& c = opened[i];
    EXPECT_EQ(sql::Kind::kMsSql, c.kind);
    EXPECT_EQ("sqlhost", c.host);
    EXPECT_EQ(1433, c.port);
    EXPECT_EQ("sa", c.user);
    EXPECT_EQ("secret", c.password);
    EXPECT_TRUE(c.tls.enabled && c.tls.verify_server);
    EXPECT_EQ("/certs/dbca.pem", c.tls.ca_file);
    EXPECT_EQ("", c.tls.cert_file);
    using P = std::pair<std::string, std::string>;
    // The parameters must arrive as separate pairs and in the order given, with the spaces inside
    // their names kept.
    EXPECT_THAT(c.extra, ElementsAre(P{"app name", "zor"}, P{"packet size", "4096"}));
  }
  // The first connection names no database because ZORCore may not exist yet; creating it is the
  // first statement sent. Only then can the second connection, which becomes the pool, select it.
  EXPECT_EQ("", opened[0].database);
  EXPECT_EQ(0, opened[0].connect_timeout_seconds);
  EXPECT_EQ("ZORCore", opened[1].database);
  EXPECT_EQ(30, opened[1].connect_timeout_seconds);

  // Up to the tiers table; the tables after it are checked with their own.
  std::vector<std::string> sent = rec.Sent();
  // The entry found is kept and everything after it is cut off. If it is not found, nothing is
  // cut, and the comparison below fails with the whole list printed.
  auto tiers_end = std::find(sent.begin(), sent.end(), Prep("DELETE FROM policy_tiers WHERE id = ?"));
  if (tiers_end != sent.end()) sent.erase(tiers_end + 1, sent.end());
  // Each table follows one pattern: create, alter where an upgrade exists, drop and recreate the
  // trigger, then prepare statements. The trigger does on SQL Server what ON UPDATE
  // CURRENT_TIMESTAMP does on MySQL. It is dropped first because creating an existing trigger
  // fails, which would break the second start, and CREATE TRIGGER is sent on its own because it
  // must come first in its batch. The same goes for the view, which also needs all four tables to
  // exist.
  EXPECT_THAT(
      sent,
      ElementsAreArray(std::vector<std::string>{
          "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'ZORCore') BEGIN CREATE DATABASE [ZORCore] END",
          queries::kCreateCloudAccountsMsSql,
          "IF EXISTS (SELECT * FROM sys.triggers WHERE name='cloudaccounts_modifytime_trigger') BEGIN DROP TRIGGER "
          "cloudaccounts_modifytime_trigger END",
          "CREATE TRIGGER cloudaccounts_modifytime_trigger ON policy_cloudaccounts AFTER UPDATE AS UPDATE t set "
          "modifytime=GETDATE() FROM policy_cloudaccounts AS t INNER JOIN INSERTED AS i on t.id = i.id",
          Prep("DELETE FROM policy_cloudaccounts WHERE id = ?"),
          queries::kCreateAgentsMsSql,
          queries::kAlterAgentsMsSql,
          "IF EXISTS (SELECT * FROM sys.triggers WHERE name='agents_modifytime_trigger') BEGIN DROP TRIGGER "
          "agents_modifytime_trigger END",
          "CREATE TRIGGER agents_modifytime_trigger ON policy_agents AFTER UPDATE AS UPDATE t set "
          "modifytime=GETDATE() FROM policy_agents AS t INNER JOIN INSERTED AS i on t.id = i.id",
          Prep(queries::kInsertAgent),
          Prep(queries::kDeleteAgent),
          queries::kCreatePoliciesMsSql,
          queries::kAlterPoliciesMsSql,
          "IF EXISTS (SELECT * FROM sys.triggers WHERE name='policies_modifytime_trigger') BEGIN DROP TRIGGER "
          "policies_modifytime_trigger END",
          "CREATE TRIGGER policies_modifytime_trigger ON policy_policies AFTER UPDATE AS UPDATE t set "
          "modifytime=GETDATE() FROM policy_policies AS t INNER JOIN INSERTED AS i on t.id = i.id",
          Prep("INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, "
               "?, ?); select SCOPE_IDENTITY()"),
          Prep(queries::kSoftDeletePolicy),
          Prep(queries::kUpdatePolicy),
          queries::kCreateTiersMsSql,
          queries::kAlterTiersMsSql,
          "IF EXISTS (SELECT * FROM sys.triggers WHERE name='policytier_modifytime_trigger') BEGIN DROP TRIGGER "
          "policytier_modifytime_trigger END",
          "CREATE TRIGGER policytier_modifytime_trigger ON policy_tiers AFTER UPDATE AS UPDATE t set "
          "modifytime=GETDATE() FROM policy_tiers AS t INNER JOIN INSERTED AS i on t.id = i.id",
          "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_tiers_view') BEGIN DROP VIEW policy_tiers_view END",
          queries::kCreateTiersViewMsSql,
          Prep("DELETE FROM policy_tiers WHERE id = ?"),
      }));
  s.Fini();
}

// The setting is compared as it stands, with no change of case and no trimming: "YES" and "yes "
// count as not secure, just like an empty value. Init still succeeds with them and connects
// without TLS.
TEST(FrameMsSql, OnlyExactlyYesIsSecure) {
  for (const char* flag : {"YES", "yes ", ""}) {
    // A new recorder for each flag keeps the connections of one round out of the checks of the
    // next.
    Recorded rec(sql::Kind::kMsSql);
    auto settings = MsSqlSettings();
    settings.secure.Secure = flag;
    SqlDB s;
    UseSettings(s, settings);
    ASSERT_EQ(nullptr, s.Init());
    for (const auto& c : rec.fake->Opened()) EXPECT_FALSE(c.tls.enabled) << flag;
    s.Fini();
  }
}

// Two set-ups meet the same driver error at different triggers. On the policies table the failure
// is passed over and Init succeeds; on the agents table it ends set-up. The inner block closes the
// first recorder before the second is made.
TEST(FrameMsSql, TriggerFailureStopsSetUpButPolicyTriggerDoesNot) {
  {
    Recorded rec(sql::Kind::kMsSql);
    // The rule matches on a part of the statement. The DROP TRIGGER statement does not contain
    // this text, so it still runs and only the creation fails.
    rec.fake->FailOn("exec", "CREATE TRIGGER policies_modifytime_trigger",
                     sql::FakeDriver::DriverErr(sql::Kind::kMsSql, 2714, "42S01", "exists"));
    SqlDB s;
    UseSettings(s, MsSqlSettings());
    EXPECT_EQ(nullptr, s.Init());
    s.Fini();
  }
  Recorded rec(sql::Kind::kMsSql);
  rec.fake->FailOn("exec", "CREATE TRIGGER agents_modifytime_trigger",
                   sql::FakeDriver::DriverErr(sql::Kind::kMsSql, 2714, "42S01", "exists"));
  SqlDB s;
  UseSettings(s, MsSqlSettings());
  gofmt::error err = s.Init();
  EXPECT_THAT(Text(err), HasSubstr("ErrInitDBFailed: Error creating policy agent triggers"));
  // Policies are set up after agents, so not one statement about them may have been sent. This
  // includes prepared statements, which name the table as well.
  for (const std::string& q : rec.Sent()) EXPECT_THAT(q, ::testing::Not(HasSubstr("policy_policies")));
  s.Fini();
}

// SCOPE_IDENTITY() sees only inserts of its own batch, and a pool might run a second statement on
// another connection. The select therefore has to travel with the insert, whether that is sent
// directly, prepared or run in a transaction.
TEST(FrameMsSql, InsertsReadTheIdentityInTheSameBatch) {
  Recorded rec(sql::Kind::kMsSql);
  SqlDB s;
  UseSettings(s, MsSqlSettings());
  ASSERT_EQ(nullptr, s.Init());
  // The rule answers whatever query contains SCOPE_IDENTITY(), so the account, the policy and the
  // tier further down all get id 41.
  rec.fake->OnQuery("SCOPE_IDENTITY()", {""}, {{sql::Value(std::int64_t{41})}});
  // Dropping the calls made by Init lets the test count exactly the two queries that follow.
  rec.fake->ClearCalls();

  auto [added, err] = s.AddToCloudAccount({"acc", "s3", "uri", "region", "keyid", "secret"});
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(41u, added.ID);
  auto [policy, perr] = s.AddToPoliciesJournal({0, "p", "d", 3, "{}", 0, 1});
  ASSERT_EQ(nullptr, perr) << Text(perr);
  EXPECT_EQ(41u, policy.PolicyID);

  auto calls = rec.fake->Calls();
  // On SQL Server an insert must run as a query, since the new id comes back as a row. One sent as
  // an exec would not be collected here, and the count would fall short of 2.
  std::vector<sql::FakeDriver::Call> queries;
  for (const auto& c : calls)
    if (c.op == "query") queries.push_back(c);
  ASSERT_EQ(2u, queries.size());
  // The account insert is sent unprepared and gets the identity select appended at run time. The
  // policy insert was prepared during Init, so its text has to contain the select from the start.
  EXPECT_EQ(std::string(queries::kInsertCloudAccount) + "; select SCOPE_IDENTITY()", queries[0].query);
  EXPECT_FALSE(queries[0].prepared);
  ASSERT_EQ(6u, queries[0].args.size());
  // The secret key is bound as bytes, not as text, which suits a binary column.
  EXPECT_EQ(sql::Value::FromBytes("secret"), queries[0].args[5]);
  EXPECT_EQ(queries::kInsertPolicyMsSql, queries[1].query);
  EXPECT_TRUE(queries[1].prepared);

  // A zero time in a nullable column is NULL here; DATETIME starts in 1753.
  rec.fake->ClearCalls();
  sql::Tx tx;
  err = s.Begin().Into(&tx);
  ASSERT_EQ(nullptr, err);
  zalmsg::DbTier tier;
  // The time is given in a zone one hour ahead of UTC, 3600 seconds, so 03:04:05 there is 02:04:05
  // UTC. That is the value expected among the arguments below. The stop time is left unset to test
  // the NULL case.
  tier.NextRun = gotime::Time::Date(2022, 1, 2, 3, 4, 5, 0, gotime::Location::Fixed("", 3600));
  auto [t, terr] = s.AddToTiersWithTx(tx, tier);
  ASSERT_EQ(nullptr, terr) << Text(terr);
  EXPECT_EQ(41u, t.ID);
  EXPECT_EQ(tier.NextRun, t.NextRun);  // the caller's time, unconverted
  ASSERT_EQ(nullptr, tx.Commit());
  // The transaction's begin and commit are recorded too and are skipped. That an insert was among
  // the calls is already shown by the id 41 above.
  for (const auto& c : rec.fake->Calls()) {
    if (c.op != "query") continue;
    ASSERT_EQ(15u, c.args.size());
    EXPECT_EQ(sql::Value(gotime::Time::Date(2022, 1, 2, 2, 4, 5, 0)), c.args[11]);
    // Argument 12 is the nullable time that was left at zero. TimeArg turns such a value into NULL
    // for SQL Server only.
    EXPECT_TRUE(c.args[12].is_null());
  }
  s.Fini();
}

// With the flag set to exactly "yes", the host name is resolved and the connection is made to the
// address. "Yes" and an empty value leave the name as it was configured.
TEST(FrameMySqlFake, ConnectByAddressOnlyWhenAskedExactly) {
  const testsupport::KeepSettings keep({"CONNECT_DB_USING_IP"});
  for (const char* flag : {"yes", "Yes", ""}) {
    Recorded rec(sql::Kind::kMySql);
    auto settings = MariaDbSettings();
    // Host and port come in one string and must reach the driver separately, as "localhost" and
    // 3306.
    settings.creds.URI = "localhost:3306";
    settings.secure.Secure = "no";
    settings.connparam = "app name=zor";  // for SQL Server only
    SqlDB s;
    UseSettings(s, settings);
    // The flag has to be set before Init, which is when the connections are opened.
    env::Set("CONNECT_DB_USING_IP", flag);
    ASSERT_EQ(nullptr, s.Init());
    auto opened = rec.fake->Opened();
    ASSERT_GE(opened.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(3306, opened[i].port);
      EXPECT_FALSE(opened[i].tls.enabled);
      EXPECT_TRUE(opened[i].extra.empty());
      // Whether localhost resolves to the IPv4 or the IPv6 loopback address depends on the
      // machine, so either one passes.
      if (std::string(flag) == "yes")
        EXPECT_THAT(opened[i].host, ::testing::AnyOf("127.0.0.1", "::1"));
      else
        EXPECT_EQ("localhost", opened[i].host);
    }
    s.Fini();
  }
}

// The driver delivers a row and reports the lost connection only when the cursor moves on. A
// reader that checks errors row by row but not after the loop would take such a cut-off list for a
// complete one. Four list operations are tested for this.
TEST(FrameMySqlFake, CursorFailureAfterTheRowsIsReported) {
  Recorded rec(sql::Kind::kMySql);
  SqlDB s;
  UseSettings(s, MariaDbSettings());
  ASSERT_EQ(nullptr, s.Init());
  const gofmt::error lost = sql::FakeDriver::DriverErr(sql::Kind::kMySql, 2013, "HY000", "Lost connection");
  // This helper registers a query rule whose answer has one row followed by the error. The text in
  // contains must be specific enough to pick out the intended query.
  auto answer = [&](const char* contains, std::vector<std::string> cols, std::vector<sql::Value> row) {
    sql::FakeDriver::Response r;
    r.columns = std::move(cols);
    r.rows = {std::move(row)};
    r.final_err = lost;
    rec.fake->AddRule({"query", contains, -1, r});
  };
  answer("FROM policy_agents", {"id", "name", "iscluster", "host", "fdn", "capabilities"},
         {"i", "n", 1, "h", "f", "c"});
  answer("FROM policy_policies where status = 1", {"id", "name", "description", "version", "rules"},
         {1, "p", "d", 1, "{}"});
  answer("FROM policy_cloudaccounts ORDER BY", {"id", "name", "type", "uri", "region", "seckeyid", "seckey"},
         {1, "n", "t", "u", "r", "k", sql::Value::FromBytes("x")});
  // The leading space is part of the query text being matched, so tidying the query would stop
  // this rule from applying.
  answer(" SELECT id, cloudaccountid", {"id", "cloudaccountid", "bucketname", "encryption"}, {1, 2, "b", 0});

  auto [agents, aerr] = s.GetAllInAgentsListJournal();
  // The row read before the failure is returned together with the error, so callers have to look
  // at the error before they use the list as complete.
  EXPECT_EQ(1u, agents.size());
  EXPECT_THAT(Text(aerr), HasSubstr("ErrDBAccessFailed: Error occurred during DB access for listing"));
  EXPECT_THAT(Text(aerr), HasSubstr("Lost connection"));
  auto [policies, perr] = s.GetAllFromPoliciesJournal();
  EXPECT_THAT(Text(perr), HasSubstr("Error occurred during scan rows for policies"));
  auto [accounts, cerr] = s.GetAllInCloudAccountJournal();
  EXPECT_THAT(Text(cerr), HasSubstr("Error occurred during scan rows for cloud accounts"));
  auto [tiers, terr] = s.GetMinimalTiersJournalInfo();
  // Tiers behave like agents: one row and an error. For policies and cloud accounts only the error
  // is checked.
  EXPECT_EQ(1u, tiers.size());
  EXPECT_THAT(Text(terr), HasSubstr("Error occurred during scan rows for tiers view"));
  s.Fini();
}

}  // namespace
}  // namespace pyxsql
