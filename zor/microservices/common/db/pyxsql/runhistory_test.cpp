// The run history and the tier views against the private MariaDB server; the
// SQL Server texts through the recording driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/enckeys_queries.h"
#include "zor/microservices/common/db/pyxsql/runhistory_queries.h"
#include "zor/microservices/common/db/pyxsql/schema_queries.h"
#include "zor/microservices/common/db/pyxsql/test_fixture.h"

namespace pyxsql {
namespace {

using testing::CodeMsg;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::RootSql;
using testing::Text;
using ::testing::UnorderedElementsAre;

// Keeps the order of the runs, so a page test can check the sequence as well as the members.
std::vector<zalmsg::RunIDT> Ids(const std::vector<zalmsg::DbRunHistory>& runs) {
  std::vector<zalmsg::RunIDT> out;
  for (const auto& r : runs) out.push_back(r.ID);
  return out;
}

// Two tiers of agent a1: 1 a cloud tier (vol1), 2 a gxw tier (vol2).
class RunHistoryTest : public testing::CatalogTest {
 protected:
  // The base set-up and the parent rows come first, because the tier rows inserted here name
  // agent-1, cloud account 1 and policy 1.
  void SetUp() override {
    CatalogTest::SetUp();
    AddTierParents();
    // The ids are not given. The tests count on a fresh catalog numbering these rows 1 and 2 in
    // the order of the insert. Both tiers start with policy 1 and account 1, and only tier 2 has a
    // shadow volume and an epoch.
    RootSql(
        "INSERT INTO ZORCore.policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, "
        "region, encryption, active, policyid, schedule, nextrun, shadowvolume, epoch, createtime) VALUES "
        "('agent-1', 'vol1', 'sec1', 1, 'b1', 'r1', 1, 1, 1, 's1', '2026-01-01 00:00:00', '', '', "
        "'2020-01-01 00:00:00'), "
        "('agent-1', 'vol2', 'sec2', 1, 'b2', 'r2', 0, 1, 1, 's2', '2026-01-01 00:00:00', 'shadow2', 'e2', "
        "'2021-01-01 00:00:00')");
  }

  // Builds a record without storing it. The start time is 12:00:00.9 at two hours ahead of UTC, so
  // one value exercises both the conversion to UTC and the cut to seconds. EndTime stays zero, as
  // for a run that has not ended. The counters 3, 300, 1 and 100 are the base of the sums expected
  // in the tests.
  zalmsg::DbRunHistory Run(zalmsg::TierIDT tier, const std::string& status) {
    zalmsg::DbRunHistory r;
    r.Instance = 1;
    r.ClTierID = tier;
    r.StartTime = gotime::Time::Date(2024, 5, 6, 12, 0, 0, 900000000, gotime::Location::Fixed("X", 2 * 3600));
    r.Status = status;
    r.ErrorDetails = "";
    r.TriggerSource = "schedule";
    r.StopSource = "";
    r.FilesMigrated = 3;
    r.DataSize = 300;
    r.FilesDeleted = 1;
    r.DataSizeDeleted = 100;
    r.PolicyID = 1;
    return r;
  }

  // Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. Ids
  // follow the order of the calls from 1, and several tests name runs by that number.
  zalmsg::RunIDT Add(zalmsg::TierIDT tier, const std::string& status) {
    auto [r, err] = s.AddToRunHistoryJournal(Run(tier, status));
    EXPECT_EQ(nullptr, err) << Text(err);
    return r.ID;
  }

  // Reads as root, past the code under test. The answer has a tab between columns and a newline
  // after the row, so the expected strings carry both.
  std::string Row(zalmsg::RunIDT id, const std::string& columns) {
    return RootSql("SELECT " + columns + " FROM ZORCore.policy_runhistory WHERE id = " + std::to_string(id));
  }
};

TEST_F(RunHistoryTest, AddAndFindWithTimesCutToSeconds) {
  const zalmsg::DbRunHistory run = Run(1, "running");
  auto [added, err] = s.AddToRunHistoryJournal(run);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(1u, added.ID);
  EXPECT_EQ(run.StartTime, added.StartTime);  // the caller's time, uncut
  // 12:00:00.9 at +02:00 becomes 10:00:00 UTC; rounding would have given 10:00:01. The last update
  // starts out equal to the start, and the zero end time is stored as year 1, not as NULL.
  EXPECT_EQ("2024-05-06 10:00:00\t2024-05-06 10:00:00\t0001-01-01 00:00:00\t1\n",
            Row(1, "starttime, lastupdatedtime, endtime, policyid"));

  auto [found, ferr] = s.FindByRunIDInRunHistory(1);
  ASSERT_EQ(nullptr, ferr) << Text(ferr);
  EXPECT_TRUE(found.StartTime.Equal(gotime::Time::Date(2024, 5, 6, 10, 0, 0, 0)));
  // The time comes back in the local zone, so the checks compare instants with Equal and not the
  // printed fields.
  EXPECT_TRUE(found.StartTime.Loc().IsLocal());
  EXPECT_TRUE(found.LastUpdateTime.Equal(found.StartTime));
  EXPECT_TRUE(found.EndTime.IsZero());
  EXPECT_EQ("schedule", found.TriggerSource);
  EXPECT_EQ(300u, found.DataSize);
  EXPECT_EQ(0u, found.PolicyID);  // not read

  // Into stores the value in the existing variable and hands back the error, which lets one
  // variable serve several calls.
  ferr = s.FindByRunIDInRunHistory(9).Into(&found);
  EXPECT_EQ("ErrUnknownRunInfo: Queried run details not found in PYX, No rows found with run ID: 9", Text(ferr));
  // No tier 7 exists, so the foreign key to policy_tiers refuses the row. The returned record then
  // has ID 0, and the count below shows that only the first run was stored.
  zalmsg::DbRunHistory orphan = Run(7, "running");
  err = s.AddToRunHistoryJournal(orphan).Into(&added);
  EXPECT_EQ("ErrDBAccessFailed: Error adding new run details to PYX, cloud-tier: 7", CodeMsg(err));
  EXPECT_THAT(Text(err), HasSubstr("foreign key"));
  EXPECT_EQ(0u, added.ID);
  EXPECT_EQ(1, s.GetCountInRHist().value());
}

TEST_F(RunHistoryTest, ChangeFlagUpdateAndTheConvenienceUpdates) {
  const zalmsg::RunIDT id = Add(1, "running");
  EXPECT_EQ(nullptr, s.ModifyInRunHistory(id, {}));  // nothing to do
  // Each counter has a flag beside its delta, and the request is built to change just these two.
  zalmsg::ModifyRunInfoRequestT m;
  m.MigratedFileCountChangeRequired = true;
  m.MigratedFileCountDelta = 2;
  m.MigratedDataSizeChangeRequired = true;
  m.DataSizeDelta = 50;
  ASSERT_EQ(nullptr, s.ModifyInRunHistory(id, m));
  // The same request again shows that deltas are added and not assigned: 3 + 2 + 2 = 7 files and
  // 300 + 50 + 50 = 400 bytes of data size.
  ASSERT_EQ(nullptr, s.ModifyInRunHistory(id, m));
  EXPECT_EQ("7\t400\n", Row(id, "filesmigrated, datasize"));
  EXPECT_EQ(nullptr, s.ModifyInRunHistory(99, m));  // no such run: no failure

  // In the caller's transaction, estimates included; left for the caller.
  {
    auto [tx, err] = s.Begin();
    ASSERT_EQ(nullptr, err);
    zalmsg::ModifyRunInfoRequestT e;
    e.EstimatedSpaceChangeRequired = true;
    e.EstimatedSpace = 1234;
    ASSERT_EQ(nullptr, s.ModifyInRunHistorywithTx(tx, id, e));
    // The update must neither commit nor roll back, since the caller may have more to do in the
    // same transaction.
    EXPECT_TRUE(tx.active());
    ASSERT_EQ(nullptr, tx.Commit());
  }
  EXPECT_EQ("1234\n", Row(id, "estimatedspace"));

  const gotime::Time t = gotime::Time::Date(2024, 6, 1, 8, 30, 15, 700000000);
  // A status of running moves the last update but leaves the end time at its zero value. The 0.7
  // seconds are cut, so 08:30:15 is stored.
  ASSERT_EQ(nullptr, s.UpdateJobStatusInRunHistory(id, "running", "", t, ""));
  EXPECT_EQ("running\t0001-01-01 00:00:00\t2024-06-01 08:30:15\t\n",
            Row(id, "status, endtime, DATE_FORMAT(lastupdatedtime, '%Y-%m-%d %H:%i:%s'), stopsource"));
  // A stopped run does get an end time, the same instant as its last update.
  ASSERT_EQ(nullptr, s.UpdateJobStatusInRunHistory(id, "stopped", "by user", t, "ui"));
  EXPECT_EQ("stopped\tby user\t1\tui\n", Row(id, "status, errordetails, endtime = lastupdatedtime, stopsource"));
  // An empty stop source means no change, so the earlier "ui" stays.
  ASSERT_EQ(nullptr, s.UpdateJobStatusInRunHistory(id, "stopped", "again", t, ""));
  EXPECT_EQ("ui\n", Row(id, "stopsource"));

  // Reporting a failure sets the last update one minute later, to 08:31:15, but leaves the end
  // time of the earlier stop at 08:30:15.
  ASSERT_EQ(nullptr, s.UpdateJobFailureInRunHistory(id, "failed", "disk", t.Add(gotime::Second * 60)));
  EXPECT_EQ("failed\tdisk\t2024-06-01 08:31:15\t2024-06-01 08:30:15\n",
            Row(id, "status, errordetails, lastupdatedtime, DATE_FORMAT(endtime, '%Y-%m-%d %H:%i:%s')"));

  ASSERT_EQ(nullptr, s.IncrementInstanceInRunHistory(id));
  // The last argument picks the counters. With false the amounts go to the deleted ones, 1 + 4 = 5
  // and 100 + 40 = 140, while the migrated ones stay at 7 and 400. No time is passed to these
  // calls, yet the last update ends up after 2025, so it comes from the current clock and not from
  // t.
  ASSERT_EQ(nullptr, s.UpdateFileCountDataSizeInRunHistory(id, 0, 0, true));
  ASSERT_EQ(nullptr, s.UpdateFileCountDataSizeInRunHistory(id, 4, 40, false));
  EXPECT_EQ("2\t7\t400\t5\t140\t1\n", Row(id,
                                          "instance, filesmigrated, datasize, filesdeleted, datasizedeleted, "
                                          "lastupdatedtime > '2025-01-01'"));

  // Zero estimates do not overwrite: the 1234 set in the transaction above survives completion.
  // The next call passes 99 and 1, and both replace the stored values.
  ASSERT_EQ(nullptr, s.CompleteJobInRunHistory(id, t, 0, 0));
  EXPECT_EQ("completed\t1234\t0\n", Row(id, "status, estimatedspace, estimateforrecall"));
  ASSERT_EQ(nullptr, s.CompleteJobInRunHistory(id, t, 99, 1));
  EXPECT_EQ("99\t1\n", Row(id, "estimatedspace, estimateforrecall"));
}

TEST_F(RunHistoryTest, FindsOfATiersRuns) {
  EXPECT_EQ("ErrNoRunningJobs: No running jobs found for cloud tier, No running jobs found for cloud tier ID: 1",
            Text(s.FindRunningJobInRunHistory(1).err()));
  EXPECT_EQ("ErrNoRunningJobs: No stopped jobs found for tier, No stopped jobs found for tier ID: 1",
            Text(s.FindStoppedJobInRunHistory(1).err()));
  // Unlike the running and stopped lookups, finding no completed run is not an error here. The
  // caller has to test for ID 0.
  auto [none, nerr] = s.FindLastCompletedJobInRunHistory(1);
  EXPECT_EQ(nullptr, nerr);
  EXPECT_EQ(0u, none.ID);

  Add(1, "completed");  // 1
  Add(1, "completed");  // 2, an estimate
  // Run 2 becomes an estimate, so the search for the last completed run must pass over it and
  // answer run 1, although 2 is newer.
  RootSql("UPDATE ZORCore.policy_runhistory SET estimateforrecall = 1 WHERE id = 2");
  Add(1, "failed");   // 3
  Add(1, "running");  // 4
  Add(2, "stopped");  // 5
  Add(2, "running");  // 6
  auto [last, lerr] = s.FindLastCompletedJobInRunHistory(1);
  ASSERT_EQ(nullptr, lerr) << Text(lerr);
  EXPECT_EQ(1u, last.ID);
  auto [running, rerr] = s.FindRunningJobInRunHistory(1);
  ASSERT_EQ(nullptr, rerr) << Text(rerr);
  EXPECT_EQ(4u, running.ID);
  // The row was stored with policy 1, so a zero here shows that this lookup doesn't fill PolicyID.
  // A caller can't take the zero as the stored value.
  EXPECT_EQ(0u, running.EstimatedSpace + running.EstimateForRecall + running.PolicyID);
  EXPECT_EQ(5u, s.FindStoppedJobInRunHistory(2).value().ID);

  // After a crash every running run has failed.
  ASSERT_EQ(nullptr, s.FailAllRunningJobsInRunHistory());
  // Runs 4 and 6 belong to different tiers. DISTINCT folds them into one line only if both have
  // the same status and the same error text.
  EXPECT_EQ("failed\tFailed due to PYX crash/stop\n",
            RootSql("SELECT DISTINCT status, errordetails FROM ZORCore.policy_runhistory WHERE id IN (4, 6)"));
  // Finished runs must keep their status, as the update is limited to running ones.
  EXPECT_EQ("completed\n", Row(1, "status"));
  ASSERT_EQ(nullptr, s.FailAllRunningJobsInRunHistory());  // none left
}

TEST_F(RunHistoryTest, PagesCountsAndTierDetails) {
  for (int i = 0; i < 5; ++i) Add(1, "completed");
  // Tier 0 stands for all tiers. Run 0 starts at the first run in the chosen direction; another
  // run id is a position, and that run itself is left out. For example, tier 1 after run 3 going
  // forward with a count of 2 gives 4 and 5.
  struct Case {
    zalmsg::TierIDT tier;
    zalmsg::RunIDT run;
    // True walks to higher ids and false to lower ones, and the page is in the order of the walk:
    // backward from run 3 gives 2, then 1.
    bool forward;
    std::uint16_t count;
    std::vector<zalmsg::RunIDT> want;
    // True when no run lies beyond the page in that direction. It doesn't depend on the page
    // having rows: a count of 0 gives false for tier 1, whose five runs are still to come, and
    // true for tier 2, which has none.
    bool end;
  } cases[] = {
      {1, 0, true, 2, {1, 2}, false}, {1, 3, true, 2, {4, 5}, true}, {1, 3, false, 5, {2, 1}, true},
      {1, 0, true, 0, {}, false},     {0, 4, true, 9, {5}, true},    {0, 0, false, 2, {5, 4}, false},
      {2, 0, true, 0, {}, true},
  };
  for (const Case& c : cases) {
    auto [page, err] = s.GetPartlyFromRunHistory(c.tier, c.run, c.forward, c.count);
    ASSERT_EQ(nullptr, err) << Text(err);
    // The inputs are printed on failure because the loop would otherwise not tell which case
    // broke.
    EXPECT_EQ(c.want, Ids(page.Runs)) << c.tier << " " << c.run << " " << c.forward << " " << c.count;
    EXPECT_EQ(c.end, page.End) << c.tier << " " << c.run << " " << c.forward << " " << c.count;
  }
  // Paged rows go through the same check of the time as a single lookup: 10:00:00 UTC, without the
  // fraction.
  auto [first, err] = s.GetPartlyFromRunHistory(1, 0, true, 1);
  const std::vector<zalmsg::DbRunHistory>& page = first.Runs;
  ASSERT_EQ(1u, page.size());
  EXPECT_TRUE(page[0].StartTime.Equal(gotime::Time::Date(2024, 5, 6, 10, 0, 0, 0)));

  EXPECT_EQ(5, s.GetCountInRHist().value());
  EXPECT_TRUE(s.CheckForPolicyIDInRHist(1).value());
  EXPECT_FALSE(s.CheckForPolicyIDInRHist(2).value());

  // True only when the tier's last run migrated files.
  EXPECT_FALSE(s.IsRunHistoryExistsForTierAndFilesMigrated(2).value());
  EXPECT_TRUE(s.IsRunHistoryExistsForTierAndFilesMigrated(1).value());
  // The runs still exist but have migrated nothing, so the answer turns false without an error. A
  // false therefore does not mean that the tier has no history.
  RootSql("UPDATE ZORCore.policy_runhistory SET filesmigrated = 0");
  auto [exists, xerr] = s.IsRunHistoryExistsForTierAndFilesMigrated(1);
  EXPECT_EQ(nullptr, xerr);
  EXPECT_FALSE(exists);

  // Goes from the run to its tier and on to the tier's account and bucket: run 3 belongs to tier
  // 1, which has account 1, bucket b1 and encryption on.
  auto [details, derr] = s.GetSourceAndTargetDetails(3);
  ASSERT_EQ(nullptr, derr) << Text(derr);
  EXPECT_EQ(1u, details.TierID);
  EXPECT_EQ(1u, details.CloudAccountID);
  EXPECT_EQ("b1", details.Bucket);
  EXPECT_TRUE(details.Encryption);
  EXPECT_EQ("ErrUnknownRunInfo: No rows found with runid: 8 while querying for source and target",
            Text(s.GetSourceAndTargetDetails(8).err()));

  // Deleting in the caller's transaction, which it leaves open.
  auto [tx, berr] = s.Begin();
  ASSERT_EQ(nullptr, berr);
  // Tier 2 has no runs, and deleting nothing must not fail. The second delete then works in the
  // same transaction, which would not be possible had the first one ended it.
  ASSERT_EQ(nullptr, s.DeletefromRunHistoryForTierIDwithTx(tx, 2));  // no runs: fine
  ASSERT_EQ(nullptr, s.DeletefromRunHistoryForTierIDwithTx(tx, 1));
  ASSERT_TRUE(tx.active());
  ASSERT_EQ(nullptr, tx.Commit());
  EXPECT_EQ(0, s.GetCountInRHist().value());
}

TEST_F(RunHistoryTest, LatestRunsByStatus) {
  // The new tier gets id 3, after the two from SetUp, and is the only one of agent a2.
  RootSql(
      "INSERT INTO ZORCore.policy_agents (id, name, iscluster, host, fdn) VALUES ('agent-2', 'a2', 0, 'h2', 'f');"
      "INSERT INTO ZORCore.policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, "
      "region, policyid, nextrun) VALUES ('agent-2', 'vol3', 's', 1, 'b', 'r', 1, '2026-01-01 00:00:00')");
  Add(1, "running");    // 1, not the latest of tier 1
  Add(1, "stopped");    // 2
  Add(2, "completed");  // 3
  // The apostrophe would end a string literal if the status were pasted into the SQL as it stands,
  // so finding this run shows that statuses reach the query as values.
  Add(3, "it's");       // 4, agent a2
  auto [tiers, err] = s.GetCloudTiersListWithStatus({"running", "stopped", "it's"});
  ASSERT_EQ(nullptr, err) << Text(err);
  std::vector<std::string> got;
  for (const auto& t : tiers)
    got.push_back(
        gofmt::Sprintf("%d %s %d %d %s", t.TierID, t.AgentName, t.RunInfo.ID, t.RunInfo.Instance, t.RunInfo.Status));
  // The status is matched against the latest run of a tier only. Tier 1 is listed with run 2 and
  // not with the running run 1, and tier 2 is absent because its latest run is completed. The
  // order is left open.
  EXPECT_THAT(got, UnorderedElementsAre("1 a1 2 1 stopped", "3 a2 4 1 it's"));

  // Narrowed to one agent, the answer is pairs of run and tier: 2:1 and 3:2. Run 4 of agent a2
  // stays out.
  auto [pairs, perr] = s.GetCloudTiersListForAgentWithStatus("a1", {"running", "stopped", "completed"});
  ASSERT_EQ(nullptr, perr) << Text(perr);
  std::vector<std::string> ids;
  for (const auto& p : pairs) ids.push_back(gofmt::Sprintf("%d:%d", p.RunID, p.TierID));
  EXPECT_THAT(ids, UnorderedElementsAre("2:1", "3:2"));
  EXPECT_TRUE(s.GetCloudTiersListForAgentWithStatus("a2", {"running"}).value().empty());

  // An empty list of statuses is an error in both methods, not an empty answer, so callers must
  // pass at least one.
  EXPECT_EQ("ErrDBAccessFailed: Error occurred during query DB for cloud tier list for agent with specific status",
            CodeMsg(s.GetCloudTiersListWithStatus({}).err()));
  EXPECT_EQ("ErrDBAccessFailed: Error occurred during query DB for cloud tier list for agent with specific status",
            CodeMsg(s.GetCloudTiersListForAgentWithStatus("a1", {}).err()));
}

// ---- tier views -----------------------------------------------------------------------------

using TierViewsTest = RunHistoryTest;

TEST_F(TierViewsTest, LookupsAndLists) {
  auto [v, err] = s.FindByIDInTiersView(2);
  ASSERT_EQ(nullptr, err) << Text(err);
  // The fields print in the order of the struct. The account and the policy appear by name, acc
  // and pol, not by the ids held in policy_tiers.
  EXPECT_EQ("{2 a1 vol2 sec2 acc b2 r2 0 1 pol 0 s2 shadow2}", gofmt::Sprintf("%v", v));
  auto [named, nerr] = s.FindByTierNameInTiersView("a1", "vol2");
  ASSERT_EQ(nullptr, nerr) << Text(nerr);
  // Lookup by agent and volume names must give the same record as lookup by id.
  EXPECT_EQ(gofmt::Sprintf("%v", v), gofmt::Sprintf("%v", named));
  EXPECT_EQ("ErrUnknownClTier: Queried tier not found in ZOR, No rows found with tier id 9",
            Text(s.FindByIDInTiersView(9).err()));
  EXPECT_EQ("ErrUnknownClTier: Queried tier not found in ZOR, No rows found with tier a1:vol9",
            Text(s.FindByTierNameInTiersView("a1", "vol9").err()));

  auto [all, aerr] = s.GetAllInTiersView();
  ASSERT_EQ(nullptr, aerr);
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(2u, all[0].ID);  // newest first
  EXPECT_EQ("sec1", all[1].SecondaryVolume);
  auto [cloud, cerr] = s.GetCloudInTiersView();
  ASSERT_EQ(nullptr, cerr);
  ASSERT_EQ(1u, cloud.size());
  // The two spaces after vol1 are an empty secondary volume: this list and the gxw one leave it
  // unfilled, whereas the full list gives sec1. The space before the closing brace is tier 1's
  // empty shadow volume.
  EXPECT_EQ("{1 a1 vol1  acc b1 r1 1 1 pol 0 s1 }", gofmt::Sprintf("%v", cloud[0]));
  auto [gxw, gerr] = s.GetGXWInTiersView();
  ASSERT_EQ(nullptr, gerr);
  ASSERT_EQ(1u, gxw.size());
  EXPECT_EQ("{2 a1 vol2  acc b2 r2 0 1 pol 0 s2 shadow2}", gofmt::Sprintf("%v", gxw[0]));

  // A row that cannot be read is listed, and the failure comes along.
  RootSql("UPDATE ZORCore.policy_tiers SET schedule = NULL WHERE id = 1");
  // The value and the error are both meaningful here. A caller that drops the list on error would
  // lose the readable row of tier 2 as well.
  aerr = s.GetAllInTiersView().Into(&all);
  EXPECT_EQ(2u, all.size());
  EXPECT_EQ("ErrDBAccessFailed: Error occurred during scan rows for tiers view", CodeMsg(aerr));

  auto [epochs, eerr] = s.GetAllEpochs();
  ASSERT_EQ(nullptr, eerr);
  ASSERT_EQ(1u, epochs.size());
  // Tier 1 has an empty epoch and is left out. The entry holds the agent's id, name and host, then
  // the shadow volume and the epoch.
  EXPECT_EQ("{agent-1 a1 h shadow2 e2}", gofmt::Sprintf("%v", epochs[0]));

  RootSql("DELETE FROM ZORCore.policy_tiers");
  // Member pointers let one loop check that the three lists treat an empty table as success with
  // no rows.
  for (auto list : {&SqlDB::GetAllInTiersView, &SqlDB::GetCloudInTiersView, &SqlDB::GetGXWInTiersView}) {
    auto [empty, err] = (s.*list)();
    EXPECT_EQ(nullptr, err);
    EXPECT_TRUE(empty.empty());
  }
  EXPECT_TRUE(s.GetAllEpochs().value().empty());
}

TEST_F(TierViewsTest, StatusWithTheLatestRun) {
  Add(1, "running");
  const zalmsg::RunIDT latest = Add(1, "completed");
  // These columns are set directly so that the view has an end time and an estimate to show for
  // the latest run.
  RootSql(
      "UPDATE ZORCore.policy_runhistory SET endtime = '2024-05-06 11:00:00', estimatedspace = 5, "
      "estimateforrecall = 0 WHERE id = " +
      std::to_string(latest));
  auto [list, err] = s.GetAllInTiersStatusView();
  ASSERT_EQ(nullptr, err) << Text(err);
  ASSERT_EQ(2u, list.size());
  // The rows are told apart by id, so the test does not depend on the order of the list.
  const auto& done = list[0].ID == 1 ? list[0] : list[1];
  const auto& fresh = list[0].ID == 1 ? list[1] : list[0];
  EXPECT_EQ(latest, done.LastRunID);
  EXPECT_EQ("completed", done.LastRunStatus);
  // The latest run's own empty error text is kept. "None" is used only for a tier without runs, as
  // the checks on the other row show.
  EXPECT_EQ("", done.LastErrorDetails);
  EXPECT_TRUE(done.EndTime.Equal(gotime::Time::Date(2024, 5, 6, 11, 0, 0, 0)));
  // The next run comes from the tier row, while the counters below come from its latest run.
  EXPECT_TRUE(done.NextRun.Equal(gotime::Time::Date(2026, 1, 1, 0, 0, 0, 0)));
  EXPECT_EQ(3u, done.FilesMigrated);
  EXPECT_EQ(100u, done.DataSizeDeleted);
  EXPECT_EQ(5u, done.EstimatedSpace);
  EXPECT_EQ("", done.ShadowVolume);
  // No runs: the defaults, zero times and counters.
  EXPECT_EQ("a1", fresh.AgentName);
  EXPECT_EQ(0u, fresh.LastRunID);
  EXPECT_EQ("Yet to Start", fresh.LastRunStatus);
  EXPECT_EQ("None", fresh.LastErrorDetails);
  EXPECT_TRUE(fresh.StartTime.IsZero() && fresh.EndTime.IsZero() && fresh.LastUpdateTime.IsZero());
  EXPECT_EQ(0u, fresh.FilesMigrated + fresh.DataSize + fresh.EstimatedSpace);
}

TEST_F(TierViewsTest, DeactivateAndInUse) {
  ASSERT_EQ(nullptr, s.MarkTierDeactive(1));
  EXPECT_EQ("0\n", RootSql("SELECT active FROM ZORCore.policy_tiers WHERE id = 1"));
  // The second call changes no value but still matches the row, so it succeeds. Counting changed
  // rows instead would report an unknown tier.
  EXPECT_EQ(nullptr, s.MarkTierDeactive(1));  // matched rows count
  EXPECT_EQ("ErrUnknownClTier: Requested cloud tier not found in ZOR, cloud tier ID: 9", Text(s.MarkTierDeactive(9)));

  EXPECT_TRUE(s.IsCloudAccountUsedByTiers(1).value());
  EXPECT_FALSE(s.IsCloudAccountUsedByTiers(2).value());
  EXPECT_TRUE(s.IsPolicyUsedByTiers(1).value());
  // The new policy becomes id 2, next to the one that both tiers use.
  RootSql(
      "INSERT INTO ZORCore.policy_policies (name, description, version, rules, masterid, status) "
      "VALUES ('pol2', '', 1, '{}', 0, 1)");
  auto [tx, err] = s.Begin();
  ASSERT_EQ(nullptr, err);
  // The first argument is the old policy, not a tier: both tiers had policy 1, and none uses it
  // afterwards. Had only tier 1 moved, tier 2 would still hold policy 1 and the check below would
  // fail.
  ASSERT_EQ(nullptr, s.UpdatePolicyIDinTier(1, 2, tx));
  ASSERT_EQ(nullptr, tx.Commit());
  auto [used, uerr] = s.IsPolicyUsedByTiers(1);
  EXPECT_EQ(nullptr, uerr);
  EXPECT_FALSE(used);
}

// ---- set-up ---------------------------------------------------------------------------------

TEST(RunHistorySetUp, OlderTableUpgradedOnceAndForAll) {
  // Starts without a catalog, so the first Init creates everything and gives the reference for the
  // keys and the index.
  testing::DropCatalog();
  SqlDB s;
  testing::UseSettings(s, testing::MariaDbSettings());
  ASSERT_EQ(nullptr, s.Init());
  s.Fini();
  const std::string keys =
      "SELECT COLUMN_NAME, REFERENCED_TABLE_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = "
      "'ZORCore' AND TABLE_NAME = 'policy_runhistory' ORDER BY 1, 2";
  // The primary key shows as id with NULL, because it refers to no table; the other two are
  // foreign keys.
  EXPECT_EQ("cloudtierid\tpolicy_tiers\nid\tNULL\npolicyid\tpolicy_policies\n", RootSql(keys));
  EXPECT_EQ("ic_cloudtierid\n", RootSql("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE "
                                        "TABLE_SCHEMA = 'ZORCore' AND COLUMN_NAME = 'cloudtierid'"));

  // A table from before the estimates and the policy, with a row.
  RootSql(
      "USE ZORCore; DROP VIEW policy_runinfo_latest; DROP TABLE policy_runhistory;"
      "CREATE TABLE policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, instance INT UNSIGNED NULL, "
      "cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, endtime DATETIME NULL, "
      "lastupdatedtime DATETIME NOT NULL, status VARCHAR(32) NULL, errordetails VARCHAR(100) NULL, "
      "triggersource VARCHAR(32) NULL, stopsource VARCHAR(32) NULL, filesmigrated BIGINT UNSIGNED NULL, "
      "datasize BIGINT UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED NULL, datasizedeleted BIGINT UNSIGNED "
      "NULL, PRIMARY KEY (id), FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
      "INDEX ic_cloudtierid (cloudtierid));"
      "INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('agent-1', 'a1', 0, 'h', 'f');"
      "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES ('c', 's3', 'u', "
      "'r', 'k', 'x');"
      "INSERT INTO policy_policies (name, description, version, rules) VALUES ('p', '', 1, '{}');"
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
      "policyid, nextrun) VALUES ('agent-1', 'v', 's', 1, 'b', 'r', 1, NOW());"
      "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, lastupdatedtime, status, errordetails, "
      "triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted) VALUES (1, 1, NOW(), "
      "NOW(), 'running', '', '', '', 0, 0, 0, 0)");
  // The first round upgrades the old table and the second meets a table already upgraded. Both
  // must leave the same result, and a foreign key added twice would show up as an extra line.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(nullptr, s.Init());
    EXPECT_EQ("cloudtierid\tpolicy_tiers\nid\tNULL\npolicyid\tpolicy_policies\n", RootSql(keys));
    // The old table was made with varchar(100), so this shows that the column is widened in place.
    EXPECT_EQ("varchar(200)\n",
              RootSql("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'ZORCore' AND "
                      "TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME = 'errordetails'"));
    // The old row was written before the estimate columns existed and must still be readable, with
    // both as zero.
    auto [run, err] = s.FindByRunIDInRunHistory(1);
    ASSERT_EQ(nullptr, err) << Text(err);
    EXPECT_EQ(0u, run.EstimatedSpace + run.EstimateForRecall);
    s.Fini();
  }
  // The three added columns follow the old ones, and each is there once after two rounds.
  EXPECT_EQ(
      "id,instance,cloudtierid,starttime,endtime,lastupdatedtime,status,errordetails,triggersource,"
      "stopsource,filesmigrated,datasize,filesdeleted,datasizedeleted,estimatedspace,estimateforrecall,"
      "policyid\n",
      RootSql("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
              "WHERE TABLE_SCHEMA = 'ZORCore' AND TABLE_NAME = 'policy_runhistory'"));
}

// ---- SQL Server -------------------------------------------------------------------------------

TEST(RunHistoryMsSql, SetUpTextsAndStatements) {
  // Recording has to start before Init, since the set-up statements are what this test compares.
  testing::Recorded rec(sql::Kind::kMsSql);
  SqlDB s;
  testing::UseSettings(s, testing::MsSqlSettings());
  ASSERT_EQ(nullptr, s.Init());
  std::vector<std::string> sent = rec.Sent();
  // The run history part is cut out between its own CREATE and that of the next table. Both ends
  // must be found before the slice is made, or the range would be wrong.
  auto from = std::find(sent.begin(), sent.end(), queries::kCreateRunHistoryMsSql);
  auto to = std::find(sent.begin(), sent.end(), queries::kCreateEncryptJournalMsSql);
  ASSERT_NE(sent.end(), from);
  ASSERT_NE(sent.end(), to);
  using testing::Prep;
  // The order matters as well as the texts: the table is created and altered before its view is
  // dropped and made again, and the statements are prepared last.
  EXPECT_THAT(std::vector<std::string>(from, to),
              ElementsAreArray(std::vector<std::string>{
                  queries::kCreateRunHistoryMsSql,
                  queries::kAlterRunHistoryMsSql,
                  "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_runinfo_latest') BEGIN DROP VIEW "
                  "policy_runinfo_latest END",
                  queries::kCreateRunInfoViewMsSql,
                  Prep("INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, "
                       "status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
                       "datasizedeleted, estimatedspace, estimateforrecall, policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?); select SCOPE_IDENTITY()"),
                  Prep("SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, "
                       "triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, "
                       "estimatedspace, estimateforrecall FROM policy_runhistory WHERE id = ?"),
                  Prep(queries::kFindRunningRunOfTier),
                  Prep(queries::kFindStoppedRunOfTier),
                  Prep("UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? "),
              }));

  // The insert answers with its identity; a zero end time is NULL here.
  rec.fake->OnQuery("SCOPE_IDENTITY()", {""}, {{sql::Value(std::int64_t{17})}});
  // Forgets the calls made by Init, so the indexes below count from the insert.
  rec.fake->ClearCalls();
  zalmsg::DbRunHistory run;
  run.ClTierID = 3;
  run.StartTime = gotime::Time::Date(2024, 1, 2, 3, 4, 5, 600000000);
  auto [added, err] = s.AddToRunHistoryJournal(run);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(17u, added.ID);
  zalmsg::ModifyRunInfoRequestT m;
  m.InstanceChangeRequired = true;
  m.InstanceDelta = 1;
  // EndTime itself is left zero, so this asks for the end time to be cleared.
  m.EndTimeChangeRequired = true;
  m.StatusChangeRequired = true;
  m.Status = "done";
  ASSERT_EQ(nullptr, s.ModifyInRunHistory(17, m));
  // Only the text sent matters here. The fake has no rows set up for these two queries, so their
  // results are ignored.
  std::ignore = s.GetSourceAndTargetDetails(17);
  std::ignore = s.GetAllInTiersStatusView();
  auto calls = rec.fake->Calls();
  ASSERT_EQ(4u, calls.size());
  EXPECT_TRUE(calls[0].prepared);
  // One argument for each of the 16 placeholders of the insert; index 2 is the start time, cut to
  // the second, and index 3 the end time.
  ASSERT_EQ(16u, calls[0].args.size());
  EXPECT_EQ(sql::Value(gotime::Time::Date(2024, 1, 2, 3, 4, 5, 0)), calls[0].args[2]);
  // SQL Server gets NULL for a zero end time, where the MariaDB test above finds year 1 in the
  // column.
  EXPECT_TRUE(calls[0].args[3].is_null());
  // Only the flagged columns appear. The instance is a delta added to the stored value, while the
  // end time and the status are assigned.
  EXPECT_EQ("UPDATE policy_runhistory SET instance = instance + ?, endtime = ?, status = ? WHERE id = ?",
            calls[1].query);
  EXPECT_TRUE(calls[1].args[1].is_null());
  EXPECT_EQ(queries::kRunSourceTargetMsSql, calls[2].query);
  EXPECT_THAT(calls[3].query, HasSubstr("ISNULL(policy_runinfo_latest.status, 'Yet to Start')"));
  s.Fini();
}

}  // namespace
}  // namespace pyxsql
