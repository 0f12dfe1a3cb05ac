#pragma once
// The run history policy_runhistory with its view policy_runinfo_latest.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/gotime/gotime.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/db/pyxsql/core.h"
#include "zor/microservices/common/zalmsg/content.h"
#include "zor/microservices/common/zalmsg/runhistory.h"
#include "zor/microservices/common/zalmsg/tierviews.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace pyxsql {

// What GetSourceAndTargetDetails reads of a run's tier.
struct SourceAndTarget {
  std::uint32_t TierID = 0;
  std::uint32_t CloudAccountID = 0;
  std::string Bucket;
  bool Encryption = false;
};

// A page of runs; End: no further run follows.
struct RunHistoryPage {
  std::vector<zalmsg::DbRunHistory> Runs;
  bool End = false;
};

class RunHistoryJournal : public virtual Core {
 public:
  RunHistoryJournal() = default;
  RunHistoryJournal(const RunHistoryJournal&) = delete;
  RunHistoryJournal& operator=(const RunHistoryJournal&) = delete;

  // run history (policy_runhistory, view policy_runinfo_latest)
  gofmt::error initRunHistoryJournal();
  void finiRunHistoryJournal();
  // The record back with its new ID; start and end are stored cut to whole
  // seconds, and the start time is the run's first last-update time.
  gofmt::Result<zalmsg::DbRunHistory> AddToRunHistoryJournal(const zalmsg::DbRunHistory& run);
  // The change-flag update; times are written as given. An id that names no
  // run is no failure.
  gofmt::error ModifyInRunHistory(zalmsg::RunIDT id, const zalmsg::ModifyRunInfoRequestT& req);
  gofmt::error ModifyInRunHistorywithTx(sql::Tx& tx, zalmsg::RunIDT id, const zalmsg::ModifyRunInfoRequestT& req);
  // PolicyID stays 0.
  gofmt::Result<zalmsg::DbRunHistory> FindByRunIDInRunHistory(zalmsg::RunIDT id);
  // The first such run the database gives; "ErrNoRunningJobs" when none.
  gofmt::Result<zalmsg::DbRunHistory> FindRunningJobInRunHistory(zalmsg::TierIDT tier);
  gofmt::Result<zalmsg::DbRunHistory> FindStoppedJobInRunHistory(zalmsg::TierIDT tier);
  // Only ID: the tier's highest completed run that is no recall estimate, 0
  // when there is none.
  gofmt::Result<zalmsg::DbRunHistory> FindLastCompletedJobInRunHistory(zalmsg::TierIDT tier);
  gofmt::Result<bool> CheckForPolicyIDInRHist(zalmsg::PolicyIDT policy);
  gofmt::Result<std::int64_t> GetCountInRHist();
  // Whether the tier has runs and the last of them, in the database's order,
  // migrated files.
  gofmt::Result<bool> IsRunHistoryExistsForTierAndFilesMigrated(zalmsg::TierIDT tier);
  // Tier id, cloud account id, bucket and encryption of the run's tier.
  gofmt::Result<SourceAndTarget> GetSourceAndTargetDetails(zalmsg::RunIDT id);
  // Up to count runs after (forward) or before the run id, of the tier; 0
  // for either means any. End reached: no further run follows.
  gofmt::Result<RunHistoryPage> GetPartlyFromRunHistory(zalmsg::TierIDT tier, zalmsg::RunIDT run, bool forward,
                                                        std::uint16_t count);
  // Tiers whose latest run has one of the statuses (at least one needed).
  gofmt::Result<std::vector<zalmsg::TierInfoWithLatestRunDetailT>> GetCloudTiersListWithStatus(
      const std::vector<std::string>& statuses);
  gofmt::Result<std::vector<zalmsg::DbRunIDTierIDPair>> GetCloudTiersListForAgentWithStatus(
      const std::string& agent, const std::vector<std::string>& statuses);
  gofmt::error CompleteJobInRunHistory(zalmsg::RunIDT id, const gotime::Time& end, std::uint64_t estimated_space,
                                       std::uint8_t estimate_for_recall);
  gofmt::error UpdateJobStatusInRunHistory(zalmsg::RunIDT id, const std::string& status,
                                           const std::string& error_details, const gotime::Time& time,
                                           const std::string& stop_source);
  gofmt::error UpdateJobFailureInRunHistory(zalmsg::RunIDT id, const std::string& status,
                                            const std::string& error_details, const gotime::Time& time);
  gofmt::error IncrementInstanceInRunHistory(zalmsg::RunIDT id);
  gofmt::error UpdateFileCountDataSizeInRunHistory(zalmsg::RunIDT id, std::uint64_t files, std::uint64_t bytes,
                                                   bool migrated);
  // Every running run becomes failed (after a crash or stop).
  gofmt::error FailAllRunningJobsInRunHistory();
  gofmt::error DeletefromRunHistoryForTierIDwithTx(sql::Tx& tx, zalmsg::TierIDT tier);

 private:
  // Prepared by the set-up; let go (and so closed) by the close and at the end.
  struct Statements {
    std::shared_ptr<sql::Stmt> insert_run;
    std::shared_ptr<sql::Stmt> find_run;
    std::shared_ptr<sql::Stmt> running_run;
    std::shared_ptr<sql::Stmt> stopped_run;
    std::shared_ptr<sql::Stmt> update_status;
  };

  Statements st_;
};

}  // namespace pyxsql
