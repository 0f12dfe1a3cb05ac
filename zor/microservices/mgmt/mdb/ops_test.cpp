// Collections, settings and volumes against MariaDB: main paths, missing
// rows, duplicates and writes that change nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/errors.h"
#include "zor/microservices/mgmt/mdb/test_fixture.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"

namespace mdb {
namespace {

using pyxerr::testing::CodeOrText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RootSql;
using testing::Text;
using ::testing::UnorderedElementsAre;

using Names = std::vector<std::string>;

// Runs the store's operations on a real MariaDB database and checks the outcome twice: by the
// returned value or error text, and by reading the tables with separate SQL that does not go
// through the store. That SQL also sets up states the operations do not produce, such as NULL
// columns or catalog rows. Expected rows are written as tab-separated columns with a newline after
// each row. Many checks compare whole tables, so a test counts on starting without collections or
// volumes and with the seeded stub suffix.
types::Collection Named(std::string name, Names volumes = {}) {
  types::Collection c;
  c.Name = std::move(name);
  c.Volumes = std::move(volumes);
  return c;
}

// Gives one line per volume, for example "v1", "4" and "2" with tabs between them. Sorting by name
// keeps the text stable, and a NULL id stays distinct from 0, the id of a volume taken out of its
// collection.
std::string Volumes() {
  return RootSql(
      "SELECT volumename, IFNULL(collectionid, 'NULL'), IFNULL(tierstate, 'NULL') FROM ZORCore.volumes "
      "ORDER BY volumename");
}

class Collections : public testing::StoreTest {
 protected:
  // Adding returns only an error, so the id is read back by name. The server assigns the ids,
  // which is why the tests build expected texts from this result and not from fixed numbers.
  std::uint64_t Add(const std::string& name, Names volumes = {}) {
    EXPECT_EQ(nullptr, s.AddToCollectionJournal(Named(name, volumes)));
    auto [c, err] = s.FindByCollectionNameInCollectionJournal(name);
    EXPECT_EQ(nullptr, err) << Text(err);
    return c.ID;
  }
  // Tiers of agent ag1 on volumes p1, p2 and p3 (p2's schedule does not
  // read, p3 has no shadow volume).
  static void AddTiers() {
    // Tiers refer to agents, accounts and policies, so they are deleted first and inserted last.
    // The schedule of p3 is valid JSON, which leaves the NULL shadow volume as the only reason its
    // read can fail.
    RootSql(
        "DELETE FROM ZORCore.policy_tiers; DELETE FROM ZORCore.policy_agents; DELETE FROM ZORCore.policy_cloudaccounts;"
        "DELETE FROM ZORCore.policy_policies;"
        "INSERT INTO ZORCore.policy_agents (id, name, iscluster, host, fdn) VALUES ('agent-1', 'ag1', 0, 'h', 'f');"
        "INSERT INTO ZORCore.policy_cloudaccounts (id, name, type, uri, region, seckeyid, seckey) "
        "VALUES (5, 'acc', 's3', 'u', 'r', 'k', 'x');"
        "INSERT INTO ZORCore.policy_policies (id, name, description, version, rules, masterid, status) "
        "VALUES (6, 'pol', 'd', 1, '{}', 0, 1);"
        "INSERT INTO ZORCore.policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, "
        "region, encryption, active, policyid, schedule, nextrun, shadowvolume) VALUES "
        "(11, 'agent-1', 'p1', 's1', 5, 'bk', 'r', 1, 1, 6, "
        "'{\"type\":\"daily\",\"startdate\":\"2021-03-04\",\"starttime\":\"05:06\",\"duration\":\"2h\"}', NOW(), "
        "'sh1'),"
        "(12, 'agent-1', 'p2', 's2', 5, 'bk', 'r', 0, 0, 6, '', NOW(), 'sh2'),"
        "(13, 'agent-1', 'p3', 's3', 5, 'bk', 'r', 0, 0, 6, '{}', NOW(), NULL)");
  }
};

TEST_F(Collections, AddPlacesVolumesAndRefusesNoNameAndDuplicates) {
  // The name is optional: leaving it out and giving an empty one are separate inputs with the same
  // refusal.
  types::Collection absent;
  absent.Volumes = {"v0"};
  EXPECT_EQ("ErrInputError: Specify a name for the collection", Text(s.AddToCollectionJournal(absent)));
  EXPECT_EQ("ErrInputError: Specify a name for the collection", Text(s.AddToCollectionJournal(Named("", {"v0"}))));
  // Both tables are still empty, so the refusal comes before v0 is written.
  EXPECT_EQ("", RootSql("SELECT * FROM ZORCore.collections; SELECT * FROM ZORCore.volumes"));

  const std::uint64_t first = Add("first", {"v1", "v2"});
  // The columns are name, id and policy id; a collection that was given no policy has -1.
  EXPECT_EQ("first\t" + std::to_string(first) + "\t-1\n", RootSql("SELECT * FROM ZORCore.collections"));
  const std::string id = std::to_string(first);
  EXPECT_EQ("v1\t" + id + "\t2\nv2\t" + id + "\t2\n", Volumes());

  // The message carries the id of the collection that already has the name. Volume v3 gets no row,
  // because the name is checked before any volume is placed.
  EXPECT_EQ("ErrDuplicateCollection: Collection already added to ZOR, Collection Name: \"first\", ID: " + id,
            Text(s.AddToCollectionJournal(Named("first", {"v3"}))));
  EXPECT_EQ("v1\t" + id + "\t2\nv2\t" + id + "\t2\n", Volumes());

  // Volumes that have rows move into the new collection, whatever their state.
  RootSql("UPDATE ZORCore.volumes SET tierstate = 3 WHERE volumename = 'v2'");
  const std::string second = std::to_string(Add("second", {"v2", "v9"}));
  // v2 leaves the first collection and its state goes from 3 back to 2, since placing writes both
  // columns. v9 had no row and gets one.
  EXPECT_EQ("v1\t" + id + "\t2\nv2\t" + second + "\t2\nv9\t" + second + "\t2\n", Volumes());
}

TEST_F(Collections, LookupsAndListing) {
  auto [none, nerr] = s.GetAllFromCollections();
  EXPECT_EQ(nullptr, nerr);
  EXPECT_THAT(none, IsEmpty());

  const std::uint64_t a = Add("a", {"va1", "va2"});
  const std::uint64_t b = Add("b");
  ASSERT_EQ(nullptr, s.UpdateCollectionPolicy(a, 17));

  // Only the listing reads the policy id.
  auto [got, gerr] = s.GetCollection(a);
  ASSERT_EQ(nullptr, gerr) << Text(gerr);
  EXPECT_EQ(a, got.ID);
  EXPECT_EQ("a", got.Name.value_or("<absent>"));
  EXPECT_THAT(got.Volumes, UnorderedElementsAre("va1", "va2"));
  // The stored policy id is 17; 0 here only means the field was not filled.
  EXPECT_EQ(0, got.PolicyId);
  // Both lookups read the name and id alone, so the volume list is empty although the collection
  // has two members.
  for (auto [c, err] : {s.FindByCollectionIDInCollectionJournal(a), s.FindByCollectionNameInCollectionJournal("a")}) {
    ASSERT_EQ(nullptr, err) << Text(err);
    EXPECT_EQ(a, c.ID);
    EXPECT_EQ("a", c.Name.value_or("<absent>"));
    EXPECT_THAT(c.Volumes, IsEmpty());
    EXPECT_EQ(0, c.PolicyId);
  }

  auto [all, aerr] = s.GetAllFromCollections();
  ASSERT_EQ(nullptr, aerr) << Text(aerr);
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(a, all[0].ID);
  EXPECT_EQ(17, all[0].PolicyId);
  EXPECT_THAT(all[0].Volumes, UnorderedElementsAre("va1", "va2"));
  EXPECT_EQ(b, all[1].ID);
  EXPECT_EQ("b", all[1].Name.value_or("<absent>"));
  // Unlike the 0 above, this value was read from the row: -1 stands for no policy.
  EXPECT_EQ(-1, all[1].PolicyId);
  EXPECT_THAT(all[1].Volumes, IsEmpty());

  // All three lookups report a missing row with the same code and text, followed by the cause from
  // the SQL layer.
  const std::string not_found = "ErrUnknownCollection: Queried collection not found in ZOR, " + Text(sql::ErrNoRows);
  EXPECT_EQ(not_found, Text(s.GetCollection(999).err()));
  EXPECT_EQ(not_found, Text(s.FindByCollectionIDInCollectionJournal(999).err()));
  EXPECT_EQ(not_found, Text(s.FindByCollectionNameInCollectionJournal("zz").err()));
}

TEST_F(Collections, ModifyAddsRemovesAndRenames) {
  const std::uint64_t a = Add("a", {"v1"});
  const std::uint64_t b = Add("b", {"v5"});
  const std::string ida = std::to_string(a), idb = std::to_string(b);

  // A volume already in the collection with state 2 is matched, so placing it
  // again succeeds and the rename goes on.
  types::Collection m;
  m.ID = a;
  m.VolumesToBeAdded = {"v1", "v2"};
  m.VolumesToBeRemoved = {"v5", "vnew"};
  m.Name = "renamed";
  ASSERT_EQ(nullptr, s.ModifyCollectionJournal(m));
  // Removal goes by name and not by membership: v5 belonged to the other collection and still ends
  // up with id 0, and vnew, which had no row, gets one with id 0. Both are written with state 2,
  // like any placement.
  EXPECT_EQ("v1\t" + ida + "\t2\nv2\t" + ida + "\t2\nv5\t0\t2\nvnew\t0\t2\n", Volumes());
  EXPECT_EQ("renamed\nb\n", RootSql("SELECT collectionname FROM ZORCore.collections ORDER BY collectionid"));

  // Absent name: kept; present and empty: renamed to "".
  types::Collection keep;
  keep.ID = a;
  ASSERT_EQ(nullptr, s.ModifyCollectionJournal(keep));
  EXPECT_EQ("renamed\n", RootSql("SELECT collectionname FROM ZORCore.collections WHERE collectionid = " + ida));
  keep.Name = "";
  ASSERT_EQ(nullptr, s.ModifyCollectionJournal(keep));
  // One newline is one row with an empty name; no row at all would give an empty text.
  EXPECT_EQ("\n", RootSql("SELECT collectionname FROM ZORCore.collections WHERE collectionid = " + ida));

  // The same name again is a matched row: success.
  EXPECT_EQ(nullptr, s.UpdateCollectionWithCollectionName("b", b));
  // A rename does not look for the name first. The server's unique key rejects it, and error 1062
  // is turned into the duplicate code, with the server's text kept as the cause.
  gofmt::error dup = s.UpdateCollectionWithCollectionName("b", a);
  EXPECT_EQ("ErrDuplicateCollection", CodeOrText(dup));
  EXPECT_THAT(Text(dup), ::testing::StartsWith("ErrDuplicateCollection: Error updating collection in ZOR, Collection "
                                               "Name: b, Error 1062 (23000): Duplicate entry 'b'"));
  // The request lists no volumes, so only the rename runs. It changes no row, the lookup that
  // follows finds no collection, and the code therefore appears twice, once from each step.
  types::Collection missing;
  missing.ID = 999;
  missing.Name = "x";
  EXPECT_EQ(
      "ErrUnknownCollection: Requested collection not found in ZOR, Collection Name: x, ErrUnknownCollection: "
      "Queried collection not found in ZOR, " +
          Text(sql::ErrNoRows),
      Text(s.ModifyCollectionJournal(missing)));
}

TEST_F(Collections, PolicyUpdate) {
  const std::uint64_t a = Add("a");
  ASSERT_EQ(nullptr, s.UpdateCollectionPolicy(a, 4));
  EXPECT_EQ(nullptr, s.UpdateCollectionPolicy(a, 4)) << "the same value is a matched row";
  EXPECT_EQ("4\n", RootSql("SELECT policyid FROM ZORCore.collections"));
  // The next id has no row, as only one collection was made. This operation reports that as a
  // failed database access and not as an unknown collection, with the same message as its cause.
  EXPECT_EQ("ErrDBAccessFailed: Error updating policy id in collection, Error updating policy id in collection",
            Text(s.UpdateCollectionPolicy(a + 1, 4)));
}

TEST_F(Collections, DeleteRefusesTiersInUseAndMissingIds) {
  const std::uint64_t a = Add("a", {"v1", "v2"});
  const std::string ida = std::to_string(a);
  // One member in state 3 is enough to block the delete; v1 stays in state 2.
  RootSql("UPDATE ZORCore.volumes SET tierstate = 3 WHERE volumename = 'v2'");
  const char in_use[] = "ErrCollectionTierInUse: Error occured during delete collection : Collection Tier in use.";
  EXPECT_EQ(in_use, Text(s.DeleteFromCollectionJournal(a)));
  EXPECT_EQ("1\n", RootSql("SELECT COUNT(*) FROM ZORCore.collections"));

  RootSql("UPDATE ZORCore.volumes SET tierstate = 2");
  ASSERT_EQ(nullptr, s.DeleteFromCollectionJournal(a));
  EXPECT_EQ("0\n", RootSql("SELECT COUNT(*) FROM ZORCore.collections"));
  // The former members keep their rows and the deleted id.
  auto [left, lerr] = s.GetVolumesByCollectionID(a);
  EXPECT_EQ(nullptr, lerr);
  EXPECT_THAT(left, UnorderedElementsAre("v1", "v2"));

  // The leftover volumes are in state 2 and do not block, so the delete runs, matches no row and
  // reports the missing collection.
  EXPECT_EQ("ErrUnknownCollection: Requested collection not found in ZOR", Text(s.DeleteFromCollectionJournal(a)));
  RootSql("UPDATE ZORCore.volumes SET tierstate = 3 WHERE volumename = 'v1'");
  // The member volumes are checked before the collection itself: v1 still carries the deleted id,
  // so the answer is "in use" although the collection is gone.
  EXPECT_EQ(in_use, Text(s.DeleteFromCollectionJournal(a)));
  RootSql("UPDATE ZORCore.volumes SET tierstate = NULL WHERE volumename = 'v1'");
  // A NULL state cannot be read as a number, so the check of the members fails and the delete is
  // not reached.
  gofmt::error null_state = s.DeleteFromCollectionJournal(a);
  EXPECT_THAT(Text(null_state),
              ::testing::StartsWith("ErrDBAccessFailed: Error occurred during DB access for delete, "));
}

TEST_F(Collections, TiersOfACollection) {
  AddTiers();
  // The tier matches through the joined name only. The bare "p1" names no agent and adds nothing,
  // which is why one tier is expected.
  const std::uint64_t a = Add("a", {"ag1\\p1", "p1"});
  auto [tiers, err] = s.ListCollectionTiersById(a);
  ASSERT_EQ(nullptr, err) << Text(err);
  ASSERT_EQ(1u, tiers.size());
  const types::TierView& t = tiers[0];
  EXPECT_EQ(11u, t.ID);
  EXPECT_EQ("ag1", t.AgentName);
  EXPECT_EQ("ag1\\p1", t.PrimaryVolume);  // the joined text that matched
  EXPECT_EQ("s1", t.SecondaryVolume);
  EXPECT_EQ("acc", t.CloudAccountName);
  EXPECT_EQ("bk", t.BucketName);
  EXPECT_EQ(1, t.Encryption);
  EXPECT_EQ(1, t.Active);
  EXPECT_EQ("pol", t.PolicyName);
  // The schedule is stored as JSON text in one column and decoded into these fields.
  EXPECT_EQ("daily", t.Schedule.Type);
  EXPECT_EQ("2021-03-04", t.Schedule.StartDate);
  EXPECT_EQ("05:06", t.Schedule.StartTime);
  EXPECT_EQ("2h", t.Schedule.Duration);
  EXPECT_EQ("sh1", t.ShadowVolume);

  // A collection whose volumes match no tier gives an empty list and no error.
  const std::uint64_t none = Add("none", {"ag1\\zz"});
  auto [empty, eerr] = s.ListCollectionTiersById(none);
  EXPECT_EQ(nullptr, eerr);
  EXPECT_THAT(empty, IsEmpty());

  // The schedule of p2 is an empty text, which is no JSON document. The gap after "from" in the
  // message is that empty text.
  const std::uint64_t bad = Add("bad", {"ag1\\p2"});
  EXPECT_EQ("ErrDBCorrupted: Error decoding schedule from , unexpected end of JSON input",
            Text(s.ListCollectionTiersById(bad).err()));
  // A tier without shadow volume cannot be read into the record.
  const std::uint64_t noshadow = Add("noshadow", {"ag1\\p3"});
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.ListCollectionTiersById(noshadow).err()));
}

// The volume names join agent and volume with one backslash; sessions that
// begin under each of these server modes read the text that joins them so.
TEST_F(Collections, TiersOfACollectionWhateverTheServersModes) {
  AddTiers();
  const std::uint64_t a = Add("a", {"ag1\\p1"});
  // Under NO_BACKSLASH_ESCAPES a backslash in a literal stands for itself, so a doubled one is two
  // characters and would no longer match "ag1\p1". ANSI_QUOTES, which ANSI includes, makes double
  // quotes mark identifiers instead of strings.
  for (const char* mode : {"NO_BACKSLASH_ESCAPES", "ANSI", "ANSI_QUOTES"}) {
    SCOPED_TRACE(mode);
    // A global mode applies to sessions that begin after it is set. The fixture's store is already
    // connected, so each mode needs a new store, opened while the mode is in force.
    const testsupport::MariaDbServer::GlobalSqlMode serverMode(testsupport::MariaDbServer::Shared(), mode);
    sqlDb store;
    testing::Use(store, testing::MariaDb());
    gofmt::error err = store.Init("ZORCore");
    ASSERT_EQ(nullptr, err) << Text(err);
    auto [tiers, lerr] = store.ListCollectionTiersById(a);
    EXPECT_EQ(nullptr, lerr) << Text(lerr);
    ASSERT_EQ(1u, tiers.size());
    EXPECT_EQ(11u, tiers[0].ID);
    EXPECT_EQ("ag1\\p1", tiers[0].PrimaryVolume);
    store.ShutDown();
  }
}

TEST_F(Collections, AgentIdByName) {
  // Tiers refer to agents, so they are deleted first.
  RootSql(
      "DELETE FROM ZORCore.policy_tiers; DELETE FROM ZORCore.policy_agents;"
      "INSERT INTO ZORCore.policy_agents (id, name, iscluster, host, fdn) VALUES ('agent-7', 'host7', 0, 'h', 'f')");
  auto [id, err] = s.GetAgentID("host7");
  EXPECT_EQ(nullptr, err);
  EXPECT_EQ("agent-7", id);
  // An unknown name gives an empty id together with the error, so a caller has to look at the
  // error.
  auto [none, nerr] = s.GetAgentID("other");
  EXPECT_EQ("", none);
  EXPECT_EQ("ErrUnknownAgent: Queried agent not found in ZOR, " + Text(sql::ErrNoRows), Text(nerr));
}

// ---- settings ----

using Settings = testing::StoreTest;

TEST_F(Settings, ReadFindAndWriteTheStubSuffix) {
  auto [seeded, err] = s.GetSettings();
  ASSERT_EQ(nullptr, err);
  EXPECT_EQ("_CBV", seeded.StubSuffix);
  // The error comes first in this pair. A different value is no failure: the error stays null and
  // only the flag is false.
  EXPECT_EQ(std::make_pair(gofmt::error(), true), s.FindSettingsInSettingsJournal({"_CBV"}));
  EXPECT_EQ(std::make_pair(gofmt::error(), false), s.FindSettingsInSettingsJournal({"_cbv"}));

  EXPECT_EQ("ErrInputError: Specify a stub suffix", Text(s.PostSettings({""})));
  // Writing the value already stored counts as success.
  EXPECT_EQ(nullptr, s.PostSettings({"_CBV"}));
  EXPECT_EQ(nullptr, s.PostSettings({"_cbv"}));  // the comparison is exact
  EXPECT_EQ("_cbv", s.GetSettings().value().StubSuffix);

  // Without the row: empty answers, and the write inserts it.
  RootSql("DELETE FROM ZORCore.settings");
  // A missing row is no error for the reader, while the find below does report it.
  auto [empty, eerr] = s.GetSettings();
  EXPECT_EQ(nullptr, eerr);
  EXPECT_EQ("", empty.StubSuffix);
  auto [ferr, same] = s.FindSettingsInSettingsJournal({"_X"});
  EXPECT_EQ("Settings not present in the DB", Text(ferr));
  // The error carries no product code, so a caller that looks for one gets null.
  EXPECT_EQ(nullptr, pyxerr::AsError(ferr));
  EXPECT_FALSE(same);
  // The missing row does not stop the write; the lookup's error leads to an insert.
  ASSERT_EQ(nullptr, s.PostSettings({"_X"}));
  EXPECT_EQ("stubsuffix\t_X\n", RootSql("SELECT * FROM ZORCore.settings"));

  // Other rows are passed over.
  RootSql("INSERT INTO ZORCore.settings VALUES ('other', 'o')");
  // The reader picks the row by its name, so the added row does not change the answer.
  EXPECT_EQ("_X", s.GetSettings().value().StubSuffix);
}

// ---- volumes ----

using VolumesTest = testing::StoreTest;

TEST_F(VolumesTest, PlacementAndUpdates) {
  // An empty list is a success that writes nothing.
  EXPECT_EQ(nullptr, s.AddVolumesWithCollectionID({}, 4));
  ASSERT_EQ(nullptr, s.AddVolumesWithCollectionID({"v1", "v2"}, 4));
  // Placing again with the same values matches the rows: all are written.
  ASSERT_EQ(nullptr, s.AddVolumesWithCollectionID({"v3", "v2", "v4"}, 4));
  // v4 comes after the unchanged v2 in its list. Placing stops at the first failure, so its row
  // shows that v2 was not taken for one.
  EXPECT_EQ("v1\t4\t2\nv2\t4\t2\nv3\t4\t2\nv4\t4\t2\n", Volumes());

  // Changes the collection alone; the tier state of v1 stays 2 until the next update sets it.
  ASSERT_EQ(nullptr, s.UpdateVolumeWithCollectionID("v1", 5));
  EXPECT_EQ(nullptr, s.UpdateVolumeWithCollectionID("v1", 5));
  ASSERT_EQ(nullptr, s.UpdateVolumeWithTierState(3, "v1"));
  EXPECT_EQ(nullptr, s.UpdateVolumeWithTierState(3, "v1"));
  // This variant looks the volume up before it updates, the one above only after an update that
  // changed nothing. Both accept a value that is already there.
  ASSERT_EQ(nullptr, s.UpdateVolumesWithTierState(0, "v2"));
  EXPECT_EQ(nullptr, s.UpdateVolumesWithTierState(0, "v2"));
  EXPECT_EQ("v1\t5\t3\nv2\t4\t0\nv3\t4\t2\nv4\t4\t2\n", Volumes());

  // The cause shared by the three errors below: whichever order an operation uses, it is the
  // lookup that reports the missing volume.
  const std::string unknown = "ErrUnknownVolume: Queried volume not found in ZOR, " + Text(sql::ErrNoRows);
  EXPECT_EQ("ErrUnknownVolume: Requested volume not found in ZOR, Volume Name: nov, " + unknown,
            Text(s.UpdateVolumeWithCollectionID("nov", 5)));
  EXPECT_EQ("ErrUnknownVolume: Requested volume not found in ZOR, " + unknown,
            Text(s.UpdateVolumeWithTierState(3, "nov")));
  EXPECT_EQ("ErrUnknownVolume: Requested volume not found in ZOR, " + unknown,
            Text(s.UpdateVolumesWithTierState(3, "nov")));
  // Unlike placing, these updates do not create a row for an unknown name.
  EXPECT_EQ("", RootSql("SELECT * FROM ZORCore.volumes WHERE volumename = 'nov'"));
}

TEST_F(VolumesTest, LookupsAndLists) {
  ASSERT_EQ(nullptr, s.AddVolumesWithCollectionID({"v1", "v2", "v3"}, 4));
  ASSERT_EQ(nullptr, s.UpdateVolumeWithTierState(3, "v3"));

  EXPECT_EQ(nullptr, s.FindByVolumeNameInVolumeJournal("v1"));
  EXPECT_EQ("ErrUnknownVolume: Queried volume not found in ZOR, " + Text(sql::ErrNoRows),
            Text(s.FindByVolumeNameInVolumeJournal("nov")));
  RootSql("INSERT INTO ZORCore.volumes (volumename) VALUES ('nullcol')");
  // The row exists, but its NULL columns cannot be read into plain values, so this is a failed
  // access and not an unknown volume.
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.FindByVolumeNameInVolumeJournal("nullcol")));

  EXPECT_EQ(nullptr, s.FindByVolumeNamesInVolumeJournal({"v1", "v3"}));
  struct Case {
    Names names;
    std::string want;
  };
  const std::string query_failed = "Error occured while querying volumes from table ";
  const std::string not_all = "Could not find all volumes in the volume table ";
  // The number of rows found is compared with the number of names given, so "v1" twice finds 1 of
  // 2 and fails. No row at all has its own message, and an empty list fails with a different code.
  // In the last case the quoted text matches no volume, so only v2 is found, again 1 of 2.
  for (const Case& c : std::vector<Case>{
           {{"v1", "v1"}, "ErrUnknownVolume: " + not_all + ", " + not_all},
           {{"v1", "nov"}, "ErrUnknownVolume: " + not_all + ", " + not_all},
           {{"nov"}, "ErrUnknownVolume: " + query_failed + ", " + query_failed},
           {{}, "ErrDBAccessFailed: " + query_failed + ", " + query_failed},
           // Names are bound, never spliced into the text.
           {{"v1') OR ('1'='1", "v2"}, "ErrUnknownVolume: " + not_all + ", " + not_all},
       }) {
    EXPECT_EQ(c.want, Text(s.FindByVolumeNamesInVolumeJournal(c.names))) << ::testing::PrintToString(c.names);
  }

  auto [all, aerr] = s.GetVolumesByCollectionID(4);
  EXPECT_EQ(nullptr, aerr);
  // The row added above has a NULL collection id and is therefore not listed.
  EXPECT_THAT(all, UnorderedElementsAre("v1", "v2", "v3"));
  auto [tiered, terr] = s.GetVolumesByType(4, 3);
  EXPECT_EQ(nullptr, terr);
  EXPECT_THAT(tiered, ElementsAre("v3"));
  auto [none, nerr] = s.GetVolumesByType(4, 7);
  EXPECT_EQ(nullptr, nerr);
  EXPECT_THAT(none, IsEmpty());
  // The list does not check that the collection exists: an unknown id gives an empty list, the
  // same as a collection without volumes.
  EXPECT_THAT(s.GetVolumesByCollectionID(99).value(), IsEmpty());
}

}  // namespace
}  // namespace mdb
