#pragma once
// The management store: volume collections, their volumes with tier state,
// and the product settings, in the product database next to the catalog.
//
//   mdb::sqlDb s;
//   s.SetSettingsSource(settings);       // else the key package's lookup
//   if (auto err = s.Init("ZORCore")) { s.ShutDown(); ... }
//   auto [c, err] = s.GetCollection(3);
//   s.ShutDown();
//
// The store creates no database, and some of its statements read catalog
// tables and views (policy_tiers_view, policy_agents): the catalog store's
// Init runs first. The dialect follows the database address: one with ":"
// (host:port) is MySQL/MariaDB, any other ("server=host;port=1433")
// Microsoft SQL Server.
//
// Thread safety: Init and ShutDown run on one thread at a time and never
// while operations run; between them the operations share the pool and the
// prepared statements from any number of threads. Nothing here takes a lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/microservices/common/db/dbconn/connstring.h"
#include "zor/microservices/mgmt/types/types.h"

namespace mdb {

// The SQL dialect, the one every store shares (dbconn).
using DatastoreType = dbconn::Dialect;

// Tier states of volumes: every placement writes kTierStatePlaced; a volume
// in kTierStateInTier is part of a tier and keeps its collection.
inline constexpr std::int64_t kTierStatePlaced = 2;
inline constexpr std::int64_t kTierStateInTier = 3;

// "mssql" for kMsSql, "mysql" otherwise.
using dbconn::getDriverName;

// Where Init finds the database: the store's settings source, as every
// store has one (dbconn).
using dbconn::DBSettingsSource;
using dbconn::DefaultDBSettings;

class sqlDb {
 public:
  sqlDb() = default;
  sqlDb(const sqlDb&) = delete;
  sqlDb& operator=(const sqlDb&) = delete;

  // Looks the database up, opens and pings a new pool on the database `name`
  // (lifetime 300 s, 10 idle, 150 open), creates the three tables when
  // missing, seeds the stub suffix and prepares the seventeen statements.
  // What a failed Init made stays set; ShutDown releases it.
  gofmt::error Init(const std::string& name);
  // Closes every statement that is set, then the pool. Safe after a failed or
  // partial Init and on a store that was never set up.
  void ShutDown();
  // Replaces where Init finds the database (at first the key package's
  // lookup); the next Init reads it. Called as Init is, never beside it.
  void SetSettingsSource(DBSettingsSource source);
  const DBSettingsSource& settings_source() const { return source_; }

  // ---- collections ----
  // Every collection with id, name, policy id and its volumes.
  gofmt::Result<std::vector<types::Collection>> GetAllFromCollections();
  // Id, name and volumes (policy id not read). A failed volume listing comes
  // back, unwrapped, with the collection.
  gofmt::Result<types::Collection> GetCollection(std::uint64_t id);
  // Name and id only. "ErrUnknownCollection" when there is no such row.
  gofmt::Result<types::Collection> FindByCollectionIDInCollectionJournal(std::uint64_t id);
  gofmt::Result<types::Collection> FindByCollectionNameInCollectionJournal(const std::string& name);
  // A new collection of the request's name, with the request's volumes placed
  // in it. ID, PolicyId and the modify lists are not used.
  gofmt::error AddToCollectionJournal(const types::Collection& req);
  // Places VolumesToBeAdded in the collection, takes VolumesToBeRemoved out
  // (collection id 0), renames it when Name is present.
  gofmt::error ModifyCollectionJournal(const types::Collection& req);
  gofmt::error UpdateCollectionWithCollectionName(const std::string& name, std::uint64_t id);
  gofmt::error UpdateCollectionPolicy(std::uint64_t id, std::uint64_t policy_id);
  // Refused with "ErrCollectionTierInUse" while a member volume is part of a
  // tier. The member volumes keep their rows and the deleted id.
  gofmt::error DeleteFromCollectionJournal(std::uint64_t id);
  // The catalog tiers whose joined agent name and primary volume is a volume
  // name of the collection.
  gofmt::Result<std::vector<types::TierView>> ListCollectionTiersById(std::uint64_t id);
  // The id of the catalog agent of that name.
  gofmt::Result<std::string> GetAgentID(const std::string& name);

  // ---- settings ----
  gofmt::Result<types::Settings> GetSettings();
  // Writes the stub suffix unless it already has that value.
  gofmt::error PostSettings(const types::Settings& settings);
  // Error first, then whether the stored stub suffix equals the given one. A
  // missing row is a plain error "Settings not present in the DB".
  std::pair<gofmt::error, bool> FindSettingsInSettingsJournal(const types::Settings& settings);

  // ---- volumes ----
  // Places each volume in the collection with tier state 2, adding rows for
  // new names; stops at the first that fails.
  gofmt::error AddVolumesWithCollectionID(const std::vector<std::string>& names, std::uint64_t collection_id);
  gofmt::error UpdateVolumeWithCollectionID(const std::string& name, std::uint64_t collection_id);
  // Update first, lookup when nothing changed.
  gofmt::error UpdateVolumeWithTierState(std::int64_t tier_state, const std::string& name);
  // Lookup first, then the update.
  gofmt::error UpdateVolumesWithTierState(std::int64_t tier_state, const std::string& name);
  // Whether the volume has a row ("ErrUnknownVolume" when not).
  gofmt::error FindByVolumeNameInVolumeJournal(const std::string& name);
  // Whether every name has a row; a name given twice counts once.
  gofmt::error FindByVolumeNamesInVolumeJournal(const std::vector<std::string>& names);
  gofmt::Result<std::vector<std::string>> GetVolumesByCollectionID(std::uint64_t collection_id);
  gofmt::Result<std::vector<std::string>> GetVolumesByType(std::uint64_t collection_id, std::int64_t tier_state);

  // ---- state, set by Init ----
  // Init and ShutDown write them; operations only read them. A handle that a
  // failed step did not produce stays null.
  DatastoreType dbType = DatastoreType::kMySql;
  std::shared_ptr<sql::Pool> db;

  using StmtPtr = std::shared_ptr<sql::Stmt>;
  StmtPtr inColPrSt;
  StmtPtr queryByCollectionNameSt;
  StmtPtr updateVolSt;
  StmtPtr findVolumeByVolumeNameSt;
  StmtPtr findVolumeByVolumeNamesSt;  // prepared with the others, run by no operation
  StmtPtr selectVolumeByCollectionIDSt;
  StmtPtr getVolumeByTypes;
  StmtPtr updateVolumeWithTierStateSt;
  StmtPtr getCollectionByCollectionIDSt;
  StmtPtr queryByCollectionIdSt;
  StmtPtr delColByIDSt;
  StmtPtr selectTiersByCollectionId;
  StmtPtr updateCollectionPolicyIdSt;
  StmtPtr inSettingsPrSt;
  StmtPtr getSettingsPrSt;
  StmtPtr updateSettingsPrSt;
  StmtPtr findSettingsPrSt;

 private:
  DBSettingsSource source_ = DefaultDBSettings();

  gofmt::error prepareSettings();
  gofmt::error prepareCollections();
  gofmt::Result<sql::Result> executeVolumeInsert(const char* query, const std::string& name,
                                                 std::uint64_t collection_id, std::int64_t tier_state);
};

}  // namespace mdb
