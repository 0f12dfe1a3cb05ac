#pragma once
// Records of the management store (package mdb) with their JSON form: volume
// collections and the tiers of their volumes, the settings, volumes.
//
// Every key is always written. An empty list is written as null (a list the
// store left unfilled), and so is an absent collection name.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gofmt/record.h"

namespace types {

// A named group of volumes with one tiering policy.
struct Collection {
  std::uint64_t ID = 0;
  // Absent and empty differ: a modify request renames only when it is present.
  std::optional<std::string> Name;
  std::vector<std::string> Volumes;
  // -1 until a policy is set.
  std::int64_t PolicyId = 0;
  // Modify requests only.
  std::vector<std::string> VolumesToBeAdded;
  std::vector<std::string> VolumesToBeRemoved;
};
GO_RECORD(Collection, (ID, "id"), (Name, "name"), (Volumes, "volumes"), (PolicyId, "policyid"),
          (VolumesToBeAdded, "volumestobeadded"), (VolumesToBeRemoved, "volumestoberemoved"))

// A tier's schedule as the catalog stores it (JSON text); the type is not
// checked here.
struct Schedule {
  std::string Type;
  std::string StartDate;
  std::string StartTime;
  std::string Duration;
};
GO_RECORD(Schedule, (Type, "type"), (StartDate, "startdate"), (StartTime, "starttime"), (Duration, "duration"))

// One catalog tier whose primary volume belongs to a collection.
struct TierView {
  std::uint64_t ID = 0;
  std::string AgentName;
  // The agent name, separator and primary volume joined: the text that matched
  // a volume name of the collection.
  std::string PrimaryVolume;
  std::string SecondaryVolume;
  std::string CloudAccountName;
  std::string BucketName;
  std::uint8_t Encryption = 0;
  std::uint8_t Active = 0;
  std::string PolicyName;
  ::types::Schedule Schedule;
  std::string ShadowVolume;
};
GO_RECORD(TierView, (ID, "id"), (AgentName, "agentName"), (PrimaryVolume, "primaryVolume"),
          (SecondaryVolume, "secondaryVolume"), (CloudAccountName, "cloudAccountName"), (BucketName, "bucketName"),
          (Encryption, "encryption"), (Active, "active"), (PolicyName, "policyName"), (Schedule, "schedule"),
          (ShadowVolume, "shadowvolume"))

// The product settings; the stub suffix is the only one.
struct Settings {
  std::string StubSuffix;
};
GO_RECORD(Settings, (StubSuffix, "stubsuffix"))

struct VolumeInfo {
  std::string VolumeName;
  std::string CollectionID;
  std::int64_t TierState = 0;
  std::string ShadowVolume;
};
GO_RECORD(VolumeInfo, (VolumeName, "volumename"), (CollectionID, "collectionid"), (TierState, "tierstate"),
          (ShadowVolume, "shadowvolume"))

}  // namespace types
