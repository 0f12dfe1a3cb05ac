#pragma once
// Records of the run history (policy_runhistory): one run of a tier, the
// change of a run, and what the latest-run queries return.
#include <cstdint>
#include <string>

#include "platform/gofmt/record.h"
#include "platform/gotime/gotime.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace zalmsg {

// One run (job) of a tier.
struct DbRunHistory {
  RunIDT ID = 0;
  std::uint32_t Instance = 0;
  TierIDT ClTierID = 0;
  gotime::Time StartTime;
  gotime::Time EndTime;
  std::string Status;  // "running", "stopped", "completed", "failed", ...
  std::string ErrorDetails;
  std::string TriggerSource;
  std::string StopSource;
  std::uint64_t FilesMigrated = 0;
  std::uint64_t DataSize = 0;
  std::uint64_t FilesDeleted = 0;
  std::uint64_t DataSizeDeleted = 0;
  gotime::Time LastUpdateTime;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;  // not 0: the run estimates a recall
  PolicyIDT PolicyID = 0;
};
GO_RECORD(DbRunHistory, (ID), (Instance), (ClTierID), (StartTime), (EndTime), (Status), (ErrorDetails), (TriggerSource),
          (StopSource), (FilesMigrated), (DataSize), (FilesDeleted), (DataSizeDeleted), (LastUpdateTime),
          (EstimatedSpace), (EstimateForRecall), (PolicyID))

// A change of one run. The deltas are added to the stored counters; in the
// last two pairs the value comes before its flag.
struct ModifyRunInfoRequestT {
  bool InstanceChangeRequired = false;
  std::uint32_t InstanceDelta = 0;
  bool EndTimeChangeRequired = false;
  gotime::Time EndTime;
  bool LastUpdatedTimeChangeRequired = false;
  gotime::Time LastUpdatedTime;
  bool StatusChangeRequired = false;
  std::string Status;
  bool ErrorDetailsChangeRequired = false;
  std::string ErrorDetails;
  bool MigratedFileCountChangeRequired = false;
  std::uint64_t MigratedFileCountDelta = 0;
  bool MigratedDataSizeChangeRequired = false;
  std::uint64_t DataSizeDelta = 0;
  bool DeletedFileCountChangeRequired = false;
  std::uint64_t DeletedFileCountDelta = 0;
  bool DeletedDataSizeChangeRequired = false;
  std::uint64_t DeletedDataSizeDelta = 0;
  bool StopSourceChangeRequired = false;
  std::string StopSource;
  std::uint64_t EstimatedSpace = 0;
  bool EstimatedSpaceChangeRequired = false;
  std::uint8_t EstimateForRecall = 0;
  bool EstimateForRecallChangeRequired = false;
};
GO_RECORD(ModifyRunInfoRequestT, (InstanceChangeRequired), (InstanceDelta), (EndTimeChangeRequired), (EndTime),
          (LastUpdatedTimeChangeRequired), (LastUpdatedTime), (StatusChangeRequired), (Status),
          (ErrorDetailsChangeRequired), (ErrorDetails), (MigratedFileCountChangeRequired), (MigratedFileCountDelta),
          (MigratedDataSizeChangeRequired), (DataSizeDelta), (DeletedFileCountChangeRequired), (DeletedFileCountDelta),
          (DeletedDataSizeChangeRequired), (DeletedDataSizeDelta), (StopSourceChangeRequired), (StopSource),
          (EstimatedSpace), (EstimatedSpaceChangeRequired), (EstimateForRecall), (EstimateForRecallChangeRequired))

struct DbRunIDTierIDPair {
  RunIDT RunID = 0;
  std::uint32_t TierID = 0;
};
GO_RECORD(DbRunIDTierIDPair, (RunID), (TierID))

// The latest run of a tier.
struct LatestRunInfoT {
  RunIDT ID = 0;
  std::uint32_t Instance = 0;
  std::string Status;
};
GO_RECORD(LatestRunInfoT, (ID), (Instance), (Status))

struct TierInfoWithLatestRunDetailT {
  std::uint32_t TierID = 0;
  std::string AgentName;
  LatestRunInfoT RunInfo;
};
GO_RECORD(TierInfoWithLatestRunDetailT, (TierID), (AgentName), (RunInfo))

}  // namespace zalmsg
