#pragma once
// Records of the tier views: a tier with the names of its agent, cloud
// account and policy; a tier with its latest run; the epoch of a gxw tier.
#include <cstdint>
#include <string>

#include "platform/gofmt/record.h"
#include "platform/gotime/gotime.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace zalmsg {

struct DbTierView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string TargetName;  // the cloud account's name
  std::string BucketName;
  std::string Region;
  std::uint8_t Encryption = 0;
  std::uint8_t Active = 0;
  std::string PolicyName;
  std::uint8_t IsRecall = 0;
  std::string Schedule;
  std::string ShadowVol;  // empty for a cloud tier
};
GO_RECORD(DbTierView, (ID), (AgentName), (PrimaryVolume), (SecondaryVolume), (TargetName), (BucketName), (Region),
          (Encryption), (Active), (PolicyName), (IsRecall), (Schedule), (ShadowVol))

// A tier with its latest run; a tier without runs has LastRunID 0 and the
// status "Yet to Start".
struct DbTierStatusView {
  TierIDT ID = 0;
  std::string AgentName;
  std::string PrimaryVolume;
  std::string ShadowVolume;  // not read; always empty
  std::uint8_t Active = 0;
  gotime::Time NextRun;
  gotime::Time NextStopRun;
  RunIDT LastRunID = 0;
  std::string LastRunStatus;
  std::string LastErrorDetails;
  gotime::Time StartTime;
  gotime::Time EndTime;
  gotime::Time LastUpdateTime;
  std::uint64_t FilesMigrated = 0;
  std::uint64_t DataSize = 0;
  std::uint64_t FilesDeleted = 0;
  std::uint64_t DataSizeDeleted = 0;
  std::uint64_t EstimatedSpace = 0;
  std::uint8_t EstimateForRecall = 0;
};
GO_RECORD(DbTierStatusView, (ID), (AgentName), (PrimaryVolume), (ShadowVolume), (Active), (NextRun), (NextStopRun),
          (LastRunID), (LastRunStatus), (LastErrorDetails), (StartTime), (EndTime), (LastUpdateTime), (FilesMigrated),
          (DataSize), (FilesDeleted), (DataSizeDeleted), (EstimatedSpace), (EstimateForRecall))

// The epoch of a tier's shadow volume, with its agent.
struct PingEpochsDBResp {
  std::string AgentID;
  std::string AgentName;
  std::string AgentHost;
  std::string VolumeName;
  std::string Epoch;
};
GO_RECORD(PingEpochsDBResp, (AgentID), (AgentName), (AgentHost), (VolumeName), (Epoch))

}  // namespace zalmsg
