// The content tables (objects, chunks, files, watched files, file tree) and
// the removals across them, against the private MariaDB server; the SQL
// Server texts through the recording driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/agents_queries.h"
#include "zor/microservices/common/db/pyxsql/content_queries.h"
#include "zor/microservices/common/db/pyxsql/schema_queries.h"
#include "zor/microservices/common/db/pyxsql/test_fixture.h"
#include "zor/shared/pyxerr/pyxerr_testing.h"

namespace pyxsql {
namespace {

using pyxerr::testing::CodeOrText;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::RootSql;
using testing::Text;
using zalmsg::UUID;

UUID U(int n) { return UUID::Parse(gofmt::Sprintf("00000000-0000-4000-8000-%012d", n)).value(); }
std::string T(int n) { return U(n).String(); }
const std::string kHash(64, 'h');

std::string Count(const std::string& from_where) { return RootSql("SELECT COUNT(*) FROM ZORCore." + from_where); }

class ContentTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    AddTierParents();
    RootSql(
        "INSERT INTO ZORCore.policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, "
        "region, policyid, nextrun) VALUES ('agent-1', 'vol1', 's', 1, 'b', 'r', 1, '2026-01-01 00:00:00'), "
        "('agent-1', 'vol2', 's', 1, 'b', 'r', 1, '2026-01-01 00:00:00')");
  }
  // Object n of the tier with its chunk n (checksum: hash).
  void AddObject(int n, zalmsg::TierIDT tier = 1, const std::string& hash = kHash) {
    ASSERT_EQ(nullptr, s.AddtoObjectandChunkJournal(U(n), U(n), tier, 1, "b", 10 * n, hash, n));
  }
  // Fails the deletes of one file's rows from now on.
  void FailFileDeletes(const std::string& file) {
    RootSql(
        "DELIMITER //\nCREATE TRIGGER ZORCore.no_delete BEFORE DELETE ON ZORCore.core_file_journal FOR EACH ROW "
        "IF OLD.fileid = '" +
        file +
        "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF//\n"
        "DELIMITER ;");
  }
};

TEST_F(ContentTest, ObjectsChunksAndDeDuplication) {
  AddObject(1);
  auto [obj, err] = s.RetrieveObjectfromChunk(U(1));
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(U(1), obj.ObjectID);
  EXPECT_EQ(1u, obj.Target);
  EXPECT_EQ("b", obj.Bucket);
  EXPECT_EQ(1, obj.EncKey);
  EXPECT_EQ(1, obj.UseCount);  // always 1 when stored
  EXPECT_EQ(10u, obj.Size);
  auto [location, gerr] = s.GetObjectfromJournal(U(1));
  EXPECT_EQ(nullptr, gerr);
  EXPECT_EQ(1u, location.Target);
  EXPECT_EQ("b", location.Bucket);
  EXPECT_EQ(T(1), s.GetObjectIdForChunkId(T(1)).value());
  EXPECT_EQ(sql::ErrNoRows, s.GetObjectIdForChunkId(T(9)).err());
  // Misses are access failures, not not-found codes.
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.GetObjectfromJournal(U(9)).err()));
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.RetrieveObjectfromChunk(U(9)).err()));
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.RetrieveObjectfromChunkWithTimestamp(U(9)).err()));

  // A chunk that exists already: the new object is rolled back with it.
  EXPECT_EQ("ErrAddingChunkFailed", CodeOrText(s.AddtoObjectandChunkJournal(U(1), U(2), 1, 1, "b", 1, kHash, 0)));
  EXPECT_EQ("0\n", Count("core_object_journal WHERE objectid = '" + T(2) + "'"));

  // De-duplication: found by checksum, a second chunk row on the object.
  auto [found, cerr] = s.RetrieveObjectInfoByCheckSum(1, 1, "b", kHash);
  EXPECT_EQ(nullptr, cerr);
  EXPECT_FALSE(found.NotFound);
  EXPECT_EQ(U(1), found.ObjectID);
  EXPECT_EQ(1, found.UseCount);
  EXPECT_TRUE(s.RetrieveObjectInfoByCheckSum(2, 1, "b", kHash).value().NotFound);
  ASSERT_EQ(nullptr, s.UpdateObjectAndChunkJournalOnDeDup(U(1), U(2), 2));
  EXPECT_EQ(2, s.RetrieveObjectfromChunk(U(2)).value().UseCount);
  // A failed chunk step keeps the former count; an unknown object leaves nothing.
  EXPECT_EQ("ErrAddingChunkFailed", CodeOrText(s.UpdateObjectAndChunkJournalOnDeDup(U(1), U(2), 5)));
  EXPECT_EQ("ErrAddingChunkFailed", CodeOrText(s.UpdateObjectAndChunkJournalOnDeDup(U(8), U(3), 5)));
  EXPECT_EQ("2\n", RootSql("SELECT usecount FROM ZORCore.core_object_journal"));
  EXPECT_EQ("2\n", Count("core_chunk_journal"));
  EXPECT_EQ(nullptr, s.UpdateUsageCountOnObject(U(8), 3));  // no row: no change

  // Released: listed as unused at exactly 0, gone for the timestamp lookup.
  auto [with_time, terr] = s.RetrieveObjectfromChunkWithTimestamp(U(1));
  EXPECT_EQ(nullptr, terr);
  EXPECT_THAT(with_time.Time, ::testing::MatchesRegex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9:]{8}"));
  ASSERT_EQ(nullptr, s.DeletefromChunkJournal({{T(1)}, {T(2)}, {T(9)}}));
  auto [unused, uerr] = s.GetUnUsedChunksfromJournal();
  ASSERT_EQ(nullptr, uerr);
  std::vector<std::string> listed;
  for (std::string chunk, object; unused.Next();) {
    ASSERT_EQ(nullptr, unused.Scan(chunk, object));
    listed.push_back(chunk + "/" + object);
  }
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre(T(1) + "/" + T(1), T(2) + "/" + T(1)));
  EXPECT_EQ(0, s.RetrieveObjectfromChunk(U(1)).value().UseCount);
  EXPECT_EQ("ErrNoSuchEntry: Deleted Chunk", Text(s.RetrieveObjectfromChunkWithTimestamp(U(1)).err()).substr(0, 29));
  {
    auto [tx, berr] = s.Begin();
    ASSERT_EQ(nullptr, s.DecreaseUseCountinChunkJournalwithTx({{T(1), 0}}, tx));
    ASSERT_EQ(nullptr, tx.Commit());
  }
  EXPECT_EQ("-1\n", RootSql("SELECT usecount FROM ZORCore.core_object_journal"));
  EXPECT_FALSE(s.GetUnUsedChunksfromJournal().value().Next());

  EXPECT_TRUE(s.IsCloudAccountInUseByData(1).value());
  EXPECT_FALSE(s.IsCloudAccountInUseByData(2).value());
  // The object goes with every chunk row naming it, whatever chunk is named.
  ASSERT_EQ(nullptr, s.DeletefromObjectandChunkJournal(U(7), U(1)));
  EXPECT_EQ("0\n", Count("core_chunk_journal"));
  EXPECT_EQ(nullptr, s.DeletefromObjectandChunkJournal(U(7), U(1)));
}

TEST_F(ContentTest, FileJournalAndMonitor) {
  for (int n = 1; n <= 7; ++n) AddObject(n);
  const auto chunks = [](std::initializer_list<int> ns) {
    std::vector<zalmsg::FileChunkInfo> out;
    for (int n : ns) out.push_back({T(n), 100 - n});
    return out;
  };
  // One row alone, a few in one transaction, many through one prepared insert.
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(11), chunks({1})));
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(12), chunks({1, 3, 2})));
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(13), chunks({1, 2, 3, 4, 5, 6, 7})));
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(14), {}));
  // An unknown chunk: nothing of the call remains.
  for (auto list : {chunks({9}), chunks({1, 9}), chunks({1, 2, 3, 4, 5, 9})}) {
    EXPECT_NE(nullptr, s.AddtoFileJournal(U(15), list)) << list.size();
    EXPECT_EQ("0\n", Count("core_file_journal WHERE fileid = '" + T(15) + "'")) << list.size();
  }
  EXPECT_EQ(11u, s.GetCountFromFileJournal().value());

  auto [list, lerr] = s.RetrievefromFileJournal(T(12));
  EXPECT_EQ(nullptr, lerr);
  EXPECT_EQ(3u, list.size());
  EXPECT_TRUE(s.RetrievefromFileJournal(T(99)).value().empty());
  auto [info, ierr] = s.GetChunkInfoForFile(T(12));
  EXPECT_EQ(nullptr, ierr);
  ASSERT_EQ(3u, info.size());
  EXPECT_EQ(T(3), info[0].ChunkID);  // by offset: 97, 98, 99
  EXPECT_EQ(97, info[0].Offset);
  EXPECT_EQ(kHash, info[0].Hash);
  EXPECT_EQ(T(1), info[2].ChunkID);
  EXPECT_TRUE(s.GetChunkInfoForFile(T(99)).value().empty());
  auto [time, terr] = s.RetrieveFileTimestamp(T(11));
  EXPECT_EQ(nullptr, terr);
  EXPECT_THAT(time, ::testing::MatchesRegex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9:]{8}"));
  EXPECT_EQ("", s.RetrieveFileTimestamp(T(99)).value());
  EXPECT_EQ(3, s.RetrieveFileDetails(T(12)).value().Rows);

  // A chunk that a file lists keeps its object.
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.DeletefromObjectandChunkJournal(U(1), U(1))));
  EXPECT_EQ("1\n", Count("core_object_journal WHERE objectid = '" + T(1) + "'"));
  {
    auto [tx, berr] = s.Begin();
    ASSERT_EQ(nullptr, s.DeletefromFileJournalwithTx(T(13), tx));
    ASSERT_EQ(nullptr, s.DeletefromFileJournalwithTx(T(99), tx));
    tx.Rollback();
  }
  EXPECT_EQ(11u, s.GetCountFromFileJournal().value());

  // Watched files: a past time is due, a future one and the current minute not.
  const gotime::Time now = gotime::Time::Now();
  ASSERT_EQ(nullptr, s.WatchFileForModify(T(11), now.Add(-2 * gotime::Hour)));
  ASSERT_EQ(nullptr, s.WatchFileForModify(T(12), now.Add(-3 * gotime::Hour)));
  ASSERT_EQ(nullptr, s.WatchFileForModify(T(13), now.Add(gotime::Hour)));
  ASSERT_EQ(nullptr, s.WatchFileForModify(T(14), now.Add(-10 * gotime::Second)));
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.WatchFileForModify(T(11), now)));
  auto [due, derr] = s.GetAllFilesForStatusCheck(0);
  EXPECT_EQ(nullptr, derr);
  ASSERT_EQ(2u, due.size());
  EXPECT_EQ(T(12), due[0].FileId);  // oldest first
  EXPECT_EQ(now.Add(-3 * gotime::Hour).Unix(), due[0].Ttl.Unix());
  EXPECT_EQ(T(11), s.GetAllFilesForStatusCheck(1).value().at(0).FileId);
  EXPECT_TRUE(s.GetAllFilesForStatusCheck(2).value().empty());
  ASSERT_EQ(nullptr, s.UnWatchFileForModify(T(11)));
  EXPECT_EQ(nullptr, s.UnWatchFileForModify(T(11)));
  EXPECT_EQ("3\n", Count("file_status_monitor"));
}

TEST_F(ContentTest, FileTree) {
  struct Node {
    int id;
    std::string parent;
    const char* name;
    bool file;
  } nodes[] = {{21, "root", "d1", false}, {22, T(21), "d2", false}, {23, T(22), "d3", false},
               {24, T(23), "f", true},    {25, T(21), "g", true},   {26, "Root", "x", true}};
  for (const Node& n : nodes)
    ASSERT_EQ(nullptr, s.AddtoMetadataJournal(T(n.id), 1, n.parent, n.name, n.file, R"({"size":5})"));
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.AddtoMetadataJournal(T(21), 1, "root", "dup", false, "{}")));

  struct Case {
    int id;
    const char* top;
    const char* own;
    std::vector<std::string> between;
  } cases[] = {{24, "d1", "f", {"d2", "d3", ""}}, {25, "d1", "g", {""}}, {21, "d1", "d1", {""}}};
  for (const Case& c : cases) {
    auto [info, err] = s.GetFileInfo(T(c.id));
    EXPECT_EQ(nullptr, err) << c.id;
    EXPECT_EQ(c.top, info.Top) << c.id;
    EXPECT_EQ(c.own, info.Name) << c.id;
    EXPECT_EQ(c.between, info.Between) << c.id;
  }
  // "Root" is no top: its node is missing. A cycle ends too.
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.GetFileInfo(T(26)).err()));
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.GetFileInfo(T(99)).err()));
  RootSql(
      "INSERT INTO ZORCore.core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES "
      "('c1', 1, 'c2', 'a', 1, '{}'), ('c2', 1, 'c1', 'b', 0, '{}')");
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.GetFileInfo("c1").err()));

  zalmsg::MetadataInfo m;
  m.FileID = T(24);
  ASSERT_EQ(nullptr, s.RetrievefromMetadataJournal(&m));
  EXPECT_EQ(1u, m.Source);
  EXPECT_EQ(T(23), m.ParentID);
  EXPECT_TRUE(m.Isfile);
  EXPECT_EQ(5, m.Metadata.at("size"));
  ASSERT_EQ(nullptr, s.UpdateMetadataJournal(T(24), 2, "root", "f2", true, ""));
  zalmsg::MetadataInfo empty;
  empty.FileID = T(24);
  gofmt::error err = s.RetrievefromMetadataJournal(&empty);
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(err));
  EXPECT_THAT(Text(err), HasSubstr("json unmarshalling error"));
  zalmsg::MetadataInfo none;
  none.FileID = T(99);
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.RetrievefromMetadataJournal(&none)));
  EXPECT_EQ(nullptr, s.UpdateMetadataJournal(T(99), 1, "root", "n", true, "{}"));
  EXPECT_EQ(nullptr, s.UpdateMetadataDst(T(99), "root", "n"));
  ASSERT_EQ(nullptr, s.UpdateMetadataDst(T(25), "root", "g2"));
  EXPECT_EQ("root\tg2\n",
            RootSql("SELECT parentid, name FROM ZORCore.core_metadata_journal WHERE fileid = '" + T(25) + "'"));
  EXPECT_EQ(nullptr, s.CheckFileIDfromMetadataJournal(T(21)));
  EXPECT_THAT(Text(s.CheckFileIDfromMetadataJournal(T(99))), HasSubstr("Fileid " + T(99) + " not found"));
  EXPECT_EQ("vol2", s.GetVolFromFileID(T(24)).value());
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.GetVolFromFileID(T(99)).err()));

  // Tier 2 holds the one file f2 now; a folder alone does not count.
  EXPECT_TRUE(s.IsSourceInUse(2).value());
  ASSERT_EQ(nullptr, s.UpdateMetadataJournal(T(24), 2, "root", "f2", false, "{}"));
  auto [used, uerr] = s.IsSourceInUse(2);
  EXPECT_FALSE(used);
  EXPECT_EQ(nullptr, uerr);

  // The file nodes' watch entries of a tier, a few at a time.
  ASSERT_EQ(nullptr, s.WatchFileForModify(T(25), gotime::Time::Now()));
  ASSERT_EQ(nullptr, s.WatchFileForModify(T(26), gotime::Time::Now()));
  ASSERT_EQ(nullptr, s.WatchFileForModify(T(21), gotime::Time::Now()));  // a folder
  ASSERT_EQ(nullptr, s.DeletefromFileStatusMonitor(1, 1));
  EXPECT_EQ("1\n", Count("file_status_monitor"));

  auto [tx, berr] = s.Begin();
  ASSERT_EQ(nullptr, s.DeletefromMetadataJournalForTierIDwithTxandLimit(tx, 2, 1));
  EXPECT_EQ(nullptr, s.DeletefromMetadataJournalwithTx(T(24), tx));
  ASSERT_EQ(nullptr, tx.Commit());
  EXPECT_EQ("0\n", Count("core_metadata_journal"));
}

TEST_F(ContentTest, ObjectPurgeOfATier) {
  for (int n = 1; n <= 3; ++n) AddObject(n);
  AddObject(4, 2);
  {
    auto [tx, err] = s.Begin();
    ASSERT_EQ(nullptr, s.ForceDeletefromObjectJournalwithTxandLimit(tx, 1, 1));
    std::int64_t left = -1;
    ASSERT_EQ(nullptr, tx.QueryRow("SELECT COUNT(*) FROM core_object_journal").Scan(left));
    EXPECT_EQ(1, left);
    tx.Rollback();
    EXPECT_EQ("4\n", Count("core_object_journal"));
  }
  // A file listing one chunk fails the purge, earlier batches included.
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(11), {{T(3), 0}}));
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.ForceDeleteFromObjectJournal(1)));
  EXPECT_EQ("3\n", Count("core_object_journal WHERE source = 1"));
  RootSql("DELETE FROM ZORCore.core_file_journal");
  ASSERT_EQ(nullptr, s.ForceDeleteFromObjectJournal(1));
  EXPECT_EQ("1\n", Count("core_object_journal"));
  EXPECT_EQ("1\n", Count("core_chunk_journal"));
  EXPECT_EQ(nullptr, s.ForceDeleteFromObjectJournal(1));
}

TEST_F(ContentTest, DeleteOneFileFromAllJournals) {
  AddObject(1);
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(11), {{T(1), 0}, {T(1), 1}, {T(1), 2}}));
  ASSERT_EQ(nullptr, s.AddtoMetadataJournal(T(11), 1, "root", "f", true, "{}"));
  ASSERT_EQ(nullptr, s.WatchFileForModify(T(11), gotime::Time::Now()));
  EXPECT_EQ(nullptr, s.DeletefromAllJournals(T(11), {}, false));
  EXPECT_EQ("3\n", Count("core_file_journal"));

  // The rows' removal fails: the node comes back, the watch entry stays gone.
  FailFileDeletes(T(11));
  EXPECT_NE(nullptr, s.DeletefromAllJournals(T(11), {{T(1), 0}}, true));
  EXPECT_EQ("1\n", Count("core_metadata_journal"));
  EXPECT_EQ("0\n", Count("file_status_monitor"));
  EXPECT_EQ("3\n", Count("core_file_journal"));
  RootSql("DROP TRIGGER ZORCore.no_delete");

  // One listed chunk removes all three rows; not watched is fine.
  ASSERT_EQ(nullptr, s.DeletefromAllJournals(T(11), {{T(1), 0}}, true));
  EXPECT_EQ("0\n", Count("core_metadata_journal"));
  EXPECT_EQ("0\n", Count("core_file_journal"));
}

TEST_F(ContentTest, TierPurgeOneFileAtATime) {
  EXPECT_EQ(nullptr, s.ForceDeleteFromAllJournals(1));  // nothing there
  AddObject(1);
  AddObject(2);
  {  // an object of the tier without a chunk row
    auto [tx, err] = s.Begin();
    ASSERT_EQ(nullptr, s.AddtoObjectJournalwithTx(tx, U(3), 1, 1, "b", 1, kHash, 0));
    ASSERT_EQ(nullptr, tx.Commit());
  }
  AddObject(4, 2);
  for (int f : {11, 12}) {
    ASSERT_EQ(nullptr, s.AddtoMetadataJournal(T(f), 1, "root", "f", true, "{}"));
    ASSERT_EQ(nullptr, s.WatchFileForModify(T(f), gotime::Time::Now()));
  }
  ASSERT_EQ(nullptr, s.AddtoMetadataJournal(T(10), 1, "root", "d", false, "{}"));
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(11), {{T(1), 0}, {T(2), 1}}));
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(12), {{T(2), 0}}));
  // A file of the other tier that uses one of this tier's chunks, and its own.
  ASSERT_EQ(nullptr, s.AddtoMetadataJournal(T(31), 2, "root", "o", true, "{}"));
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(31), {{T(1), 0}, {T(4), 1}}));

  // The second file's rows cannot go: the nodes before it stay removed, it
  // keeps node and rows, not its watch entry.
  FailFileDeletes(T(12));
  EXPECT_EQ("ErrDBAccessFailed", CodeOrText(s.ForceDeleteFromMetaDataAndFileJournals(1)));
  EXPECT_EQ("1\n", Count("core_metadata_journal WHERE fileid = '" + T(12) + "'"));
  EXPECT_EQ("1\n", Count("core_file_journal WHERE fileid = '" + T(12) + "'"));
  RootSql("DROP TRIGGER ZORCore.no_delete");

  ASSERT_EQ(nullptr, s.ForceDeleteFromAllJournals(1));
  EXPECT_EQ("0\n", Count("core_metadata_journal WHERE source = 1"));
  EXPECT_EQ("0\n", Count("file_status_monitor"));
  // Every row of the other tier's file went, with the shared chunk.
  EXPECT_EQ("0\n", Count("core_file_journal"));
  EXPECT_EQ(T(3) + "\n" + T(4) + "\n", RootSql("SELECT objectid FROM ZORCore.core_object_journal ORDER BY 1"));
  EXPECT_EQ(T(4) + "\n", RootSql("SELECT chunkid FROM ZORCore.core_chunk_journal"));
  EXPECT_EQ(nullptr, s.ForceDeleteFromAllJournals(1));
}

TEST_F(ContentTest, TierPurgeReportsAFailedFirstStep) {
  AddObject(1);
  ASSERT_EQ(nullptr, s.AddtoMetadataJournal(T(11), 1, "root", "f", true, "{}"));
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(11), {{T(1), 0}}));
  RootSql(
      "CREATE TRIGGER ZORCore.no_node_delete BEFORE DELETE ON ZORCore.core_metadata_journal FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  gofmt::error err = s.ForceDeleteFromAllJournals(1);
  EXPECT_THAT(testing::CodeMsg(err),
              ::testing::StartsWith("ErrDBAccessFailed: Deleting from metadata journal failed for file id " + T(11)));
  EXPECT_THAT(Text(err), HasSubstr("refused"));
  EXPECT_EQ("1\n", Count("core_metadata_journal"));
  // The second step ran all the same.
  EXPECT_EQ("0\n", Count("core_object_journal"));
  EXPECT_EQ("0\n", Count("core_file_journal"));
}

// An object that cannot be removed does not end the walk, and the purge
// reports it: never a success while rows of the tier remain.
TEST_F(ContentTest, TierPurgeReportsObjectsThatStay) {
  for (int n = 1; n <= 3; ++n) AddObject(n);
  RootSql(
      "DELIMITER //\nCREATE TRIGGER ZORCore.no_object_delete BEFORE DELETE ON ZORCore.core_object_journal FOR EACH "
      "ROW IF OLD.objectid = '" +
      T(2) + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF//\nDELIMITER ;");
  const std::string stayed = "ErrDBAccessFailed: Deleting an entry from Object journal failed";
  EXPECT_EQ(stayed, testing::CodeMsg(s.ForceDeleteFromAllJournals(1)));
  EXPECT_EQ(T(2) + "\n", RootSql("SELECT objectid FROM ZORCore.core_object_journal"));
  EXPECT_EQ(stayed, testing::CodeMsg(s.DeleteDanglingFiles(1)));

  // Every object refused: all stay, and the purge says so.
  RootSql("DROP TRIGGER ZORCore.no_object_delete");
  for (int n = 4; n <= 6; ++n) AddObject(n);
  RootSql(
      "CREATE TRIGGER ZORCore.no_object_delete BEFORE DELETE ON ZORCore.core_object_journal FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  EXPECT_EQ(stayed, testing::CodeMsg(s.ForceDeleteFromAllJournals(1)));
  EXPECT_EQ("4\n", Count("core_object_journal"));
  RootSql("DROP TRIGGER ZORCore.no_object_delete");
  EXPECT_EQ(nullptr, s.ForceDeleteFromAllJournals(1));
  EXPECT_EQ("0\n", Count("core_object_journal"));
}

// Ids another writer left that are not canonical UUIDs name their rows all
// the same: the purge removes object, chunk and the file rows that use it.
TEST_F(ContentTest, TierPurgeRemovesObjectsWhoseIdsAreNotCanonicalUuids) {
  AddObject(1);
  RootSql(
      "INSERT INTO ZORCore.core_object_journal (objectid, source, target, bucket, size, hash, usecount) VALUES "
      "('object-a', 1, 1, 'b', 1, '" +
      kHash + "', 1), ('" + T(2) + "', 1, 1, 'b', 1, '" + kHash +
      "', 1);"
      "INSERT INTO ZORCore.core_chunk_journal (chunkid, objectid) VALUES ('chunk-a', 'object-a'), "
      "('chunk-b', '" +
      T(2) +
      "');"
      "INSERT INTO ZORCore.core_file_journal (fileid, chunkid, chunkoffset) VALUES ('file-a', 'chunk-a', 0)");
  EXPECT_EQ(nullptr, s.ForceDeleteFromAllJournals(1));
  EXPECT_EQ("0\n", Count("core_object_journal"));
  EXPECT_EQ("0\n", Count("core_chunk_journal"));
  EXPECT_EQ("0\n", Count("core_file_journal"));
}

// A batch of no rows would leave every row while reporting success, and a
// negative one removes everything at once on MariaDB.
TEST_F(ContentTest, BatchedRemovalsRefuseALimitBelowOne) {
  AddObject(1);
  AddObject(2);
  for (int f : {11, 12}) {
    ASSERT_EQ(nullptr, s.AddtoMetadataJournal(T(f), 1, "root", "f", true, "{}"));
    ASSERT_EQ(nullptr, s.WatchFileForModify(T(f), gotime::Time::Now()));
  }
  for (std::int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    auto [tx, err] = s.Begin();
    ASSERT_EQ(nullptr, err);
    EXPECT_EQ("ErrInvalidInput", CodeOrText(s.ForceDeletefromObjectJournalwithTxandLimit(tx, 1, limit)));
    EXPECT_EQ("ErrInvalidInput", CodeOrText(s.DeletefromMetadataJournalForTierIDwithTxandLimit(tx, limit, 1)));
    ASSERT_EQ(nullptr, tx.Commit());
    EXPECT_EQ("ErrInvalidInput", CodeOrText(s.DeletefromFileStatusMonitor(limit, 1)));
    EXPECT_EQ("2\n", Count("core_object_journal"));
    EXPECT_EQ("2\n", Count("core_metadata_journal"));
    EXPECT_EQ("2\n", Count("file_status_monitor"));
  }
  // A batch of one works through them all.
  EXPECT_EQ(nullptr, s.DeletefromFileStatusMonitor(1, 1));
  EXPECT_EQ("0\n", Count("file_status_monitor"));
}

// Each purge uses three connections at a time; two of them on a pool of four
// must not each hold two while waiting for a third.
TEST_F(ContentTest, TwoPurgesOnAPoolOfFourDoNotWaitForEachOther) {
  for (zalmsg::TierIDT tier : {1u, 2u}) {
    for (int n = 0; n < 40; ++n) {
      const int id = static_cast<int>(tier) * 1000 + n;
      AddObject(id, tier);
      ASSERT_EQ(nullptr, s.AddtoMetadataJournal(T(id), tier, "root", "f", true, "{}"));
      ASSERT_EQ(nullptr, s.WatchFileForModify(T(id), gotime::Time::Now()));
      ASSERT_EQ(nullptr, s.AddtoFileJournal(U(id), {{T(id), 0}}));
    }
  }
  s.pool().SetMaxOpenConns(4);
  auto one = std::async(std::launch::async, [&] { return s.ForceDeleteFromAllJournals(1); });
  auto two = std::async(std::launch::async, [&] { return s.ForceDeleteFromAllJournals(2); });
  // Far beyond what the purges need; on failure the pool is widened so that
  // the purges can end.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const bool ended =
      one.wait_until(limit) == std::future_status::ready && two.wait_until(limit) == std::future_status::ready;
  if (!ended) s.pool().SetMaxOpenConns(0);
  EXPECT_TRUE(ended) << "the purges waited for each other's connections";
  EXPECT_EQ(nullptr, one.get());
  EXPECT_EQ(nullptr, two.get());
  EXPECT_EQ("0\n", Count("core_object_journal"));
  EXPECT_EQ("0\n", Count("core_metadata_journal"));
}

// Tables of an earlier schema: one chunk row per object, a file key that
// cascades, the column offset. Set-up brings them up to date, once.
TEST_F(ContentTest, SetUpUpgradesEarlierContentTables) {
  s.Fini();
  RootSql(
      "USE ZORCore; DROP TABLE core_file_journal; DROP TABLE core_chunk_journal;"
      "ALTER TABLE core_object_journal MODIFY usecount INT UNSIGNED;"
      "CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, time TIMESTAMP "
      "NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (chunkid), FOREIGN KEY (objectid) "
      "REFERENCES core_object_journal(objectid) ON DELETE CASCADE, UNIQUE (objectid));"
      "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, `offset` INT NOT "
      "NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (chunkid) REFERENCES "
      "core_chunk_journal(chunkid) ON DELETE CASCADE, INDEX ic_file (chunkid), INDEX if_file (fileid))");
  ASSERT_EQ(nullptr, s.Init());
  const auto schema = [] {
    return RootSql(
        "SHOW CREATE TABLE ZORCore.core_chunk_journal; SHOW CREATE TABLE ZORCore.core_file_journal;"
        "SHOW CREATE TABLE ZORCore.core_object_journal");
  };
  const std::string upgraded = schema();
  EXPECT_THAT(upgraded, ::testing::Not(HasSubstr("UNIQUE")));
  EXPECT_THAT(upgraded, ::testing::Not(HasSubstr("`chunkid`) ON DELETE CASCADE")));
  EXPECT_THAT(upgraded, HasSubstr("`chunkoffset` int(11)"));
  EXPECT_THAT(upgraded, HasSubstr("`usecount` int(11) DEFAULT NULL"));
  s.Fini();
  ASSERT_EQ(nullptr, s.Init());
  EXPECT_EQ(upgraded, schema());

  AddObject(1);
  ASSERT_EQ(nullptr, s.UpdateObjectAndChunkJournalOnDeDup(U(1), U(2), 2));
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(11), {{T(2), 0}}));
  EXPECT_NE(nullptr, s.DeletefromObjectandChunkJournal(U(2), U(1)));
}

// Failures carry exactly the causes their texts promise.
TEST_F(ContentTest, FailureTextsAndCauses) {
  AddObject(1);
  ASSERT_EQ(nullptr, s.AddtoMetadataJournal(T(11), 1, "root", "f", true, "{}"));
  RootSql(
      "CREATE TRIGGER ZORCore.no_object_delete BEFORE DELETE ON ZORCore.core_object_journal FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
  {
    auto [tx, err] = s.Begin();
    ASSERT_EQ(nullptr, err);
    EXPECT_EQ("ErrDBAccessFailed: Deleting an entry from Object journal failed",
              Text(s.DeletefromObjectJournalwithTx(tx, U(1))));
  }
  EXPECT_EQ("ErrDBAccessFailed: Deleting an entry from Object journal failed",
            Text(s.DeletefromObjectandChunkJournal(U(1), U(1))));

  // The tables the queries read are away.
  RootSql(
      "RENAME TABLE ZORCore.core_object_journal TO ZORCore.away_objects, ZORCore.core_metadata_journal TO "
      "ZORCore.away_nodes");
  const std::string missing = "Error 1146 (42S02): Table 'ZORCore.core_";
  struct Case {
    const char* name;
    gofmt::error err;
    std::string want;  // the whole text; with a cause, how it starts
    bool cause;
  } cases[] = {
      {"objects of a tier", s.GetObjectsByTierID(1).err(),
       "ErrDBAccessFailed: Error occurred while querying for objects per tier", false},
      {"chunks of a tier", s.GetChunksAndObjectsByTierID(1).err(),
       "ErrDBAccessFailed: Error occurred while querying for chunks by tier id", false},
      {"unused chunks", s.GetUnUsedChunksfromJournal().err(),
       "ErrDBAccessFailed: Error occurred while querying for deleted chunks", false},
      {"source in use", s.IsSourceInUse(1).err(), "ErrDBAccessFailed: Unknown error accessing DB, " + missing, true},
      {"file info", s.GetFileInfo(T(11)).err(), "ErrDBAccessFailed: Unknown error accessing DB, " + missing, true},
  };
  for (const Case& c : cases) {
    if (c.cause)
      EXPECT_THAT(Text(c.err), ::testing::StartsWith(c.want)) << c.name;
    else
      EXPECT_EQ(c.want, Text(c.err)) << c.name;
  }
}

// A file row whose time does not convert (a zero date another writer left).
TEST_F(ContentTest, FileDetailsOfARowThatDoesNotRead) {
  AddObject(1);
  ASSERT_EQ(nullptr, s.AddtoFileJournal(U(11), {{T(1), 0}}));
  RootSql("SET SESSION sql_mode = ''; UPDATE ZORCore.core_file_journal SET time = '0000-00-00 00:00:00'");
  auto [details, err] = s.RetrieveFileDetails(T(11));
  EXPECT_THAT(Text(err), ::testing::StartsWith("ErrDBAccessFailed: File retrieval error "));
  EXPECT_EQ("", details.Time);
  // The timestamp lookup passes the row's failure up as the driver gave it.
  auto [stamp, serr] = s.RetrieveFileTimestamp(T(11));
  EXPECT_EQ(nullptr, pyxerr::AsError(serr));
  EXPECT_NE(nullptr, serr);
}

TEST_F(ContentTest, ChunkTableCreateFailureIsLoggedWithItsCause) {
  s.Fini();
  // An object journal whose key the chunk table's foreign key cannot name.
  RootSql(
      "USE ZORCore; DROP TABLE core_file_journal, core_chunk_journal, core_object_journal;"
      "CREATE TABLE core_object_journal (objectid INT NOT NULL, source INT UNSIGNED NOT NULL, target INT "
      "UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, enckey BIGINT, "
      "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT, PRIMARY KEY (objectid))");
  testing::LogCapture log;
  gofmt::error err = s.Init();
  EXPECT_THAT(Text(err), ::testing::StartsWith("ErrInitDBFailed: Init Chunk journal failed, Error 1005"));
  EXPECT_THAT(log.Lines(), HasSubstr("level=error msg=\"Init Chunk journal failed, Error 1005"));
}

// The file journal of another database on the server, whose key cascades,
// is not this store's: set-up neither fails on it nor touches this
// database's key because of it, at every set-up.
TEST_F(ContentTest, FileKeyUpgradeLooksOnlyAtThisDatabase) {
  const auto keys = [](const char* db) {
    return RootSql(std::string("SELECT CONSTRAINT_NAME, DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS "
                               "WHERE CONSTRAINT_SCHEMA = '") +
                   db + "' AND TABLE_NAME = 'core_file_journal'");
  };
  const std::string own = keys("ZORCore");
  ASSERT_THAT(own, ::testing::EndsWith("\tRESTRICT\n"));
  // A name of its own makes a drop and re-add of this database's key show.
  RootSql("ALTER TABLE ZORCore.core_file_journal DROP FOREIGN KEY " + own.substr(0, own.find('\t')) +
          ", ADD CONSTRAINT fk_same FOREIGN KEY (chunkid) REFERENCES ZORCore.core_chunk_journal (chunkid)");
  for (const char* name : {"fk_other", "fk_same"}) {
    SCOPED_TRACE(name);
    RootSql(std::string("DROP DATABASE IF EXISTS zor_other; CREATE DATABASE zor_other;"
                        "CREATE TABLE zor_other.core_chunk_journal (chunkid VARCHAR(36) NOT NULL PRIMARY KEY);"
                        "CREATE TABLE zor_other.core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) "
                        "NOT NULL, CONSTRAINT ") +
            name + " FOREIGN KEY (chunkid) REFERENCES zor_other.core_chunk_journal (chunkid) ON DELETE CASCADE)");
    for (int round = 0; round < 2; ++round) {
      s.Fini();
      gofmt::error err = s.Init();
      ASSERT_EQ(nullptr, err) << Text(err);
      EXPECT_EQ("fk_same\tRESTRICT\n", keys("ZORCore"));
      EXPECT_EQ(std::string(name) + "\tCASCADE\n", keys("zor_other"));
    }
  }
  RootSql("DROP DATABASE zor_other");
}

// The file journal of an earlier schema, its key to the chunk journal given
// by key ("" for none), with the rows given by insert (checks off, so that
// a row may name a chunk that is gone).
void EarlierFileJournal(const std::string& key, const std::string& insert) {
  RootSql(
      "USE ZORCore; DROP TABLE core_file_journal; CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, "
      "chunkid VARCHAR(36) NOT NULL, chunkoffset INT NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "INDEX ic_file (chunkid), INDEX if_file (fileid)" +
      key + "); SET foreign_key_checks = 0; " + insert);
}

constexpr char kCascadingKey[] = ", FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid) ON DELETE CASCADE";

// The delete rules of the file journal's keys, one a line.
std::string FileKeyRules() {
  return RootSql(
      "SELECT DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = 'ZORCore' AND "
      "TABLE_NAME = 'core_file_journal' AND REFERENCED_TABLE_NAME = 'core_chunk_journal'");
}

// The key's change killed while its add checks 200,000 rows: the table keeps
// a key, and the next set-up makes it the plain one.
TEST_F(ContentTest, FileKeyChangeCutAtItsAddIsTakenUpByTheNextSetUp) {
  AddObject(1);
  s.Fini();
  EarlierFileJournal(kCascadingKey,
                     "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) SELECT LPAD(seq, 36, "
                     "'0'), '" +
                         T(1) + "', seq FROM seq_1_to_200000");
  ASSERT_EQ("CASCADE\n", FileKeyRules());
  std::atomic<bool> ended{false};
  std::string killed;
  std::thread killer([&] {
    const std::string running =
        "SELECT id FROM information_schema.processlist WHERE user = '" + testsupport::MariaDbServer::Shared().user() +
        "' AND info LIKE 'ALTER TABLE core_file_journal%ADD FOREIGN KEY%' AND state LIKE 'copy%'";
    while (!ended && killed.empty()) {
      const std::string id = RootSql(running);
      try {
        if (!id.empty()) RootSql("KILL " + id);
        killed = id;
      } catch (const std::runtime_error&) {  // it ended first
      }
    }
  });
  gofmt::error cut = s.Init();
  ended = true;
  killer.join();
  ASSERT_FALSE(killed.empty()) << "the add ended before it was cut: " << Text(cut);
  EXPECT_NE(nullptr, cut);
  EXPECT_EQ("CASCADE\n", FileKeyRules());
  s.Fini();
  gofmt::error err = s.Init();
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ("RESTRICT\n", FileKeyRules());
  EXPECT_EQ("200000\n", Count("core_file_journal"));
}

// A file row whose chunk is gone stops the key: every set-up fails naming the
// rows and leaves the key it found, until they go.
TEST_F(ContentTest, FileKeyStoppedByRowsWhoseChunkIsGone) {
  AddObject(1);
  const std::string orphans = "2 file journal rows name a chunk that is gone: fileid " + T(12) + " chunkid " + T(9) +
                              ", fileid " + T(13) + " chunkid " + T(8);
  struct Case {
    const char* name;
    const char* key;
    std::string rules;  // before and after the failed set-ups
  } cases[] = {
      {"cascading key", kCascadingKey, "CASCADE\n"},
      {"no key", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Fini();
    EarlierFileJournal(c.key, "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('" + T(11) +
                                  "', '" + T(1) + "', 0), ('" + T(12) + "', '" + T(9) + "', 0), ('" + T(13) + "', '" +
                                  T(8) + "', 0)");
    for (int round = 0; round < 2; ++round) {
      gofmt::error err = s.Init();
      EXPECT_THAT(Text(err), HasSubstr(orphans)) << "round " << round;
      EXPECT_THAT(Text(err), HasSubstr("Error 1452")) << "round " << round;
      EXPECT_EQ(c.rules, FileKeyRules()) << "round " << round;
      s.Fini();
    }
    RootSql("DELETE FROM ZORCore.core_file_journal WHERE fileid != '" + T(11) + "'");
    gofmt::error err = s.Init();
    ASSERT_EQ(nullptr, err) << Text(err);
    EXPECT_EQ("RESTRICT\n", FileKeyRules());
  }
}

TEST(ContentMsSql, SetUpTextsAndBatchedStatements) {
  testing::Recorded rec(sql::Kind::kMsSql);
  SqlDB s;
  testing::UseSettings(s, testing::MsSqlSettings());
  rec.fake->OnQuery("sys.indexes", {}, {});
  rec.fake->OnQuery("sys.foreign_keys", {"name"}, {{"FK__core_file__chunk"}});
  ASSERT_EQ(nullptr, s.Init());
  std::vector<std::string> sent = rec.Sent();
  auto from = std::find(sent.begin(), sent.end(), queries::kCreateObjectJournalMsSql);
  ASSERT_NE(sent.end(), from);
  const auto index = [](const char* name, const char* table, const char* column) {
    return gofmt::Sprintf(queries::kCreateIndexMsSql, name, name, table, column);
  };
  using testing::Prep;
  EXPECT_THAT(std::vector<std::string>(from, sent.end()),
              ElementsAreArray(std::vector<std::string>{
                  queries::kCreateObjectJournalMsSql,
                  index("iu_object", "core_object_journal", "usecount"),
                  index("ih_object", "core_object_journal", "hash"),
                  index("it_object", "core_object_journal", "target"),
                  index("ib_object", "core_object_journal", "bucket"),
                  index("ie_object", "core_object_journal", "enckey"),
                  Prep(queries::kObjectLocation),
                  queries::kCreateChunkJournalMsSql,
                  queries::kAlterChunkUniqueMsSql,
                  "IF EXISTS (SELECT * FROM sys.triggers WHERE name='chunkjournal_time_trigger') BEGIN DROP TRIGGER "
                  "chunkjournal_time_trigger END",
                  "CREATE TRIGGER chunkjournal_time_trigger ON core_chunk_journal AFTER UPDATE AS UPDATE t set "
                  "time=GETDATE() FROM core_chunk_journal AS t INNER JOIN INSERTED AS i on t.chunkid = i.chunkid",
                  Prep(queries::kChunkObject),
                  Prep(queries::kChunkObjectUtcMsSql),
                  queries::kCreateFileJournalMsSql,
                  queries::kFileCascadeConstraintMsSql,
                  queries::kFileKeyMsSql,
                  queries::kAlterFileOffsetMsSql,
                  index("ic_file", "core_file_journal", "chunkid"),
                  index("if_file", "core_file_journal", "fileid"),
                  queries::kCreateFileMonitorMsSql,
                  Prep(queries::kFileChunks),
                  Prep("SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?"),
                  queries::kCreateMetadataJournalMsSql,
                  "IF EXISTS (SELECT * FROM sys.triggers WHERE name='metajournal_time_trigger') BEGIN DROP TRIGGER "
                  "metajournal_time_trigger END",
                  "CREATE TRIGGER metajournal_time_trigger ON core_metadata_journal AFTER UPDATE AS UPDATE t set "
                  "time=GETDATE() FROM core_metadata_journal AS t INNER JOIN INSERTED AS i on t.fileid = i.fileid",
                  Prep(queries::kInsertNode),
                  Prep(queries::kReadNode),
                  Prep(queries::kUpdateNode),
                  Prep(queries::kNodeName),
              }));

  // Batches: (limit, tier), until one removes nothing.
  sql::FakeDriver::Rule full;
  full.op = "exec";
  full.contains = "DELETE TOP(?) FROM core_object_journal";
  full.times = 1;
  full.response.rows_affected = 20000;
  rec.fake->AddRule(full);
  rec.fake->ClearCalls();
  ASSERT_EQ(nullptr, s.ForceDeleteFromObjectJournal(7));
  ASSERT_EQ(nullptr, s.DeletefromFileStatusMonitor(50, 7));
  ASSERT_EQ(nullptr, s.GetAllFilesForStatusCheck(100).err());
  EXPECT_FALSE(s.IsSourceInUse(7).value());
  std::vector<std::string> ops;
  for (const auto& c : rec.fake->Calls())
    if (c.op == "exec" || c.op == "query" || c.op == "begin" || c.op == "commit") {
      std::string line = c.op + " " + c.query;
      for (const sql::Value& v : c.args) line += " " + v.DebugString();
      ops.push_back(line);
    }
  EXPECT_THAT(ops, ElementsAre("begin ", "exec DELETE TOP(?) FROM core_object_journal WHERE source = ? 20000 7",
                               "exec DELETE TOP(?) FROM core_object_journal WHERE source = ? 20000 7", "commit ",
                               std::string("exec ") + queries::kUnwatchTierMsSql + " 50 7",
                               // The ttl is written in UTC, so it is compared with UTC.
                               "query SELECT fileid, ttl FROM file_status_monitor WHERE DATEDIFF(minute, "
                               "GETUTCDATE(), ttl) < 0 ORDER by ttl ASC OFFSET ? ROWS FETCH NEXT 50 ROWS ONLY 100",
                               std::string("query ") + queries::kTierHasFileMsSql + " 7"));
  s.Fini();
}

// A row of the tier's objects that does not read leaves its object: the walk
// goes on and the purge reports it.
TEST(ContentMySqlFake, TierPurgeReportsARowThatDoesNotRead) {
  testing::Recorded rec(sql::Kind::kMySql);
  SqlDB s;
  testing::UseSettings(s, testing::MariaDbSettings());
  ASSERT_EQ(nullptr, s.Init());
  rec.fake->OnQuery("WHERE core_object_journal.source = ?", {"chunkid", "objectid"},
                    {{sql::Value(), "object-a"}, {"chunk-b", "object-b"}});
  rec.fake->ClearCalls();
  EXPECT_THAT(Text(s.DeleteDanglingFiles(1)),
              ::testing::StartsWith("ErrDBAccessFailed: Error deleting chunks with use count 1 from database, sql: "
                                    "Scan error on column index 0"));
  std::vector<std::string> removed;
  for (const auto& c : rec.fake->Calls())
    if (c.query == queries::kDeleteObject && c.op == "exec") removed.push_back(c.args.at(0).DebugString());
  EXPECT_THAT(removed, ElementsAre("varchar'object-b'"));
  s.Fini();
}

// The ids rows are looked up by (objectid, chunkid, fileid, parentid,
// policy_agents.id) and the checksum are VARCHAR or CHAR columns on SQL
// Server: bound as VARCHAR, so that their indexes are sought; other text
// (a bucket, a name) stays NVARCHAR.
TEST(ContentMsSql, KeysAreBoundAsVarchar) {
  testing::Recorded rec(sql::Kind::kMsSql);
  rec.fake->OnQuery("sys.indexes", {}, {});
  rec.fake->OnQuery("sys.foreign_keys", {"name"}, {{"FK__core_file__chunk"}});
  SqlDB s;
  testing::UseSettings(s, testing::MsSqlSettings());
  ASSERT_EQ(nullptr, s.Init());
  rec.fake->ClearCalls();
  (void)s.RetrieveObjectfromChunk(U(1));
  (void)s.GetObjectIdForChunkId(T(2));
  (void)s.RetrievefromFileJournal(T(3));
  s.AddtoFileJournal(U(4), {{T(5), 0}});
  s.DeletefromObjectandChunkJournal(U(6), U(7));
  (void)s.RetrieveObjectInfoByCheckSum(1, 2, "bucket", "hash");
  s.UpdateMetadataDst(T(8), T(9), "name");
  (void)s.FindByAgentIDInAgentsListJournal("agent-1");
  std::vector<std::string> sent;
  for (const auto& c : rec.fake->Calls()) {
    if (c.op != "exec" && c.op != "query") continue;
    std::string line = c.query + " <-";
    for (const sql::Value& v : c.args) line += " " + v.DebugString();
    sent.push_back(line);
  }
  const auto V = [](int n) { return "varchar'" + T(n) + "'"; };
  EXPECT_THAT(sent, ElementsAre(std::string(queries::kChunkObject) + " <- " + V(1),
                                std::string(queries::kObjectIdOfChunk) + " <- " + V(2),
                                std::string(queries::kFileChunks) + " <- " + V(3),
                                std::string(queries::kInsertFileChunk) + " <- " + V(4) + " " + V(5) + " 0",
                                std::string(queries::kDeleteObject) + " <- " + V(7),
                                std::string(queries::kObjectByCheckSum) + " <- 1 2 'bucket' varchar'hash'",
                                std::string(queries::kMoveNode) + " <- " + V(9) + " 'name' " + V(8),
                                std::string(queries::kFindAgentByID) + " <- varchar'agent-1'"));
  s.Fini();
}

// The key's change on SQL Server: drop and add in one transaction, rolled
// back when the add fails, and the rows that stop it named; a table without
// a key gets it.
TEST(ContentMsSql, FileKeyChangeIsOneTransaction) {
  const gofmt::error conflict =
      sql::FakeDriver::DriverErr(sql::Kind::kMsSql, 547, "23000", "The ALTER TABLE statement conflicted");
  const std::string drop = "ALTER TABLE core_file_journal DROP CONSTRAINT FK__old";
  const std::string add = queries::kAlterFileAddKey;
  struct Case {
    const char* name;
    bool cascading, plain, add_fails;
    std::vector<std::string> ops;  // from the key's lookup to the offset's rename
    std::string failure;           // "" for none
  } cases[] = {
      {"cascading key", true, false, false, {queries::kFileCascadeConstraintMsSql, "begin", drop, add, "commit"}, ""},
      {"cascading key, rows stop the add",
       true,
       false,
       true,
       {queries::kFileCascadeConstraintMsSql, "begin", drop, add, "rollback", queries::kCountOrphanFileRows,
        queries::kOrphanFileRowsMsSql},
       "ErrInitDBFailed: The file journal's key to the chunk journal cannot be added, 2 file journal rows name a "
       "chunk that is gone: fileid f1 chunkid c1, fileid f2 chunkid c2, mssql: The ALTER TABLE statement conflicted"},
      {"plain key", false, true, false, {queries::kFileCascadeConstraintMsSql, queries::kFileKeyMsSql}, ""},
      {"no key", false, false, false, {queries::kFileCascadeConstraintMsSql, queries::kFileKeyMsSql, add}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Recorded rec(sql::Kind::kMsSql);
    rec.fake->OnQuery("sys.indexes", {}, {});
    if (c.cascading) rec.fake->OnQuery("DELETE_RULE = 'CASCADE'", {"CONSTRAINT_NAME"}, {{"FK__old"}});
    if (c.plain) rec.fake->OnQuery("sys.foreign_keys", {"name"}, {{"FK__plain"}});
    if (c.add_fails) {
      rec.fake->FailOn("exec", "ADD FOREIGN KEY", conflict);
      rec.fake->OnQuery("SELECT COUNT(*) FROM core_file_journal LEFT JOIN", {""}, {{2}});
      rec.fake->OnQuery("SELECT TOP(10) core_file_journal.fileid", {"fileid", "chunkid"}, {{"f1", "c1"}, {"f2", "c2"}});
    }
    SqlDB s;
    testing::UseSettings(s, testing::MsSqlSettings());
    gofmt::error err = s.Init();
    EXPECT_EQ(c.failure.empty() ? "<nil>" : c.failure, Text(err));
    std::vector<std::string> ops;
    for (const auto& call : rec.fake->Calls())
      if (call.op == "begin" || call.op == "commit" || call.op == "rollback")
        ops.push_back(call.op);
      else if ((call.op == "exec" || call.op == "query") && !call.prepared)
        ops.push_back(call.query);
    auto from = std::find(ops.begin(), ops.end(), queries::kFileCascadeConstraintMsSql);
    auto to = std::find(from, ops.end(), queries::kAlterFileOffsetMsSql);
    EXPECT_THAT(std::vector<std::string>(from, to), ElementsAreArray(c.ops));
    EXPECT_EQ(c.failure.empty(), to != ops.end());
    s.Fini();
  }
}

}  // namespace
}  // namespace pyxsql
