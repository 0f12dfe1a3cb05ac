#pragma once
// Records and identifiers of the catalog store: one record per table row,
// plus the change records of the change-flag updates (a value and a flag per
// changeable column, in the order of the update's assignments).
//
// None of them has JSON keys of its own: their JSON form uses the field names
// as keys, in field order, as "%+v" prints them.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gofmt/record.h"
#include "platform/gotime/gotime.h"

namespace zalmsg {

// Row identifiers that the catalog gives its rows.
using CloudAccountIDT = std::uint32_t;
using PolicyIDT = std::uint32_t;
using TierIDT = std::uint32_t;
using RunIDT = std::uint64_t;

// ---- agents (policy_agents) --------------------------------------------------

struct DbAgent {
  std::string AgentID;  // made by the caller, up to 36 characters
  std::string AgentName;
  bool AgentIsCls = false;
  std::string AgentHost;
  std::string AgentFdn;
  // Stored joined with ",".
  std::vector<std::string> AgentCapabilities;
};
GO_RECORD(DbAgent, (AgentID), (AgentName), (AgentIsCls), (AgentHost), (AgentFdn), (AgentCapabilities))

// ---- cloud accounts (policy_cloudaccounts) -----------------------------------

struct DbCloudAccount {
  CloudAccountIDT ID = 0;
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string SecKeyID;
  std::string SecKey;  // the secret key in clear; the store keeps it encrypted
};
GO_RECORD(DbCloudAccount, (ID), (Name), (Type), (URI), (Region), (SecKeyID), (SecKey))

struct AddCloudAccountRequest {
  std::string Name;
  std::string Type;
  std::string URI;
  std::string Region;
  std::string SecKeyID;
  std::string SecKey;
};
GO_RECORD(AddCloudAccountRequest, (Name), (Type), (URI), (Region), (SecKeyID), (SecKey))

struct AddCloudAccountResponse {
  CloudAccountIDT ID = 0;
};
GO_RECORD(AddCloudAccountResponse, (ID))

struct ModifyCloudAccountRequestT {
  bool NameChangeRequired = false;
  std::string Name;
  bool TypeChangeRequired = false;
  std::string Type;
  bool URIChangeRequired = false;
  std::string URI;
  bool RegionChangeRequired = false;
  std::string Region;
  bool SecKeyIDChangeRequired = false;
  std::string SecKeyID;
  bool SecKeyChangeRequired = false;
  std::string SecKey;
};
GO_RECORD(ModifyCloudAccountRequestT, (NameChangeRequired), (Name), (TypeChangeRequired), (Type), (URIChangeRequired),
          (URI), (RegionChangeRequired), (Region), (SecKeyIDChangeRequired), (SecKeyID), (SecKeyChangeRequired),
          (SecKey))

// ---- policies (policy_policies) ----------------------------------------------

struct DbPolicy {
  PolicyIDT PolicyID = 0;
  std::string PolicyName;
  std::string PolicyDesc;
  std::uint16_t Version = 0;
  std::string PolicyRules;  // JSON text, kept unchanged
  PolicyIDT MasterID = 0;   // 0: none
  std::uint8_t Status = 0;  // 1 active, 3 deleted, 0 the master policy row
};
GO_RECORD(DbPolicy, (PolicyID), (PolicyName), (PolicyDesc), (Version), (PolicyRules), (MasterID), (Status))

// ---- tiers (policy_tiers) ----------------------------------------------------

struct DbTier {
  TierIDT ID = 0;
  std::string AgentID;
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  CloudAccountIDT CloudAccountID = 0;
  std::string BucketName;
  std::string Region;
  std::uint8_t Encryption = 0;
  std::uint8_t Active = 0;
  PolicyIDT PolicyID = 0;
  std::uint8_t IsRecall = 0;
  std::string Schedule;  // JSON text of the schedule, kept unchanged
  gotime::Time NextRun;
  gotime::Time NextStopRun;
  std::string ShadowVolume;  // empty for a cloud tier
  std::string Epoch;
};
GO_RECORD(DbTier, (ID), (AgentID), (PrimaryVolume), (SecondaryVolume), (CloudAccountID), (BucketName), (Region),
          (Encryption), (Active), (PolicyID), (IsRecall), (Schedule), (NextRun), (NextStopRun), (ShadowVolume), (Epoch))

// Each value is followed by its flag.
struct ModifyTierRequestT {
  std::string SecondaryVolume;
  bool SecondaryVolumeChangeRequired = false;
  CloudAccountIDT CloudAccountID = 0;
  bool CloudAccountChangeRequired = false;
  std::string BucketName;
  bool BucketNameChangeRequired = false;
  std::string Region;
  bool RegionNameChangeRequired = false;
  std::uint8_t Encryption = 0;
  bool EncryptionChangeRequired = false;
  std::uint8_t Active = 0;
  bool ActiveChangeRequired = false;
  PolicyIDT PolicyID = 0;
  bool PolicyChangeRequired = false;
  std::uint8_t IsRecall = 0;
  bool IsRecallChangeRequired = false;
  std::string Schedule;
  bool ScheduleChangeRequired = false;
  gotime::Time NextRun;
  bool NextRunChangeRequired = false;
  gotime::Time NextStopRun;
  bool NextStopRunChangeRequired = false;
  std::string ShadowVolume;
  bool ShadowVolumeChangeRequired = false;
  std::string Epoch;
  bool EpochChangeRequired = false;
};
GO_RECORD(ModifyTierRequestT, (SecondaryVolume), (SecondaryVolumeChangeRequired), (CloudAccountID),
          (CloudAccountChangeRequired), (BucketName), (BucketNameChangeRequired), (Region), (RegionNameChangeRequired),
          (Encryption), (EncryptionChangeRequired), (Active), (ActiveChangeRequired), (PolicyID),
          (PolicyChangeRequired), (IsRecall), (IsRecallChangeRequired), (Schedule), (ScheduleChangeRequired), (NextRun),
          (NextRunChangeRequired), (NextStopRun), (NextStopRunChangeRequired), (ShadowVolume),
          (ShadowVolumeChangeRequired), (Epoch), (EpochChangeRequired))

}  // namespace zalmsg
