// The volumes table: the collection each volume was last placed in, and its
// tier state.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/mgmt/mdb/internal.h"
#include "zor/microservices/mgmt/mdb/queries.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace mdb {

using detail::Log;

namespace {

zlog::LogFields ModifyLog(const gofmt::error& status) { return Log(zlog::mod::COLLECTION, zlog::op::MODIFY, status); }

// The names of a volume list query, in the order returned.
gofmt::Result<std::vector<std::string>> ReadNames(gofmt::Result<sql::Rows> q) {
  auto& [rows, err] = q;
  // The query's own failure is handled here, so callers can pass the result of detail::Query
  // straight in.
  if (err) return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB for collection", err)};
  std::vector<std::string> names;
  while (rows.Next()) {
    std::string name;
    if (auto serr = rows.Scan(name)) {
      // An early exit drops the names read so far: the caller gets a full list or an empty one
      // with an error.
      rows.Close();
      return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during scan rows for volumes", serr)};
    }
    names.push_back(std::move(name));
  }
  if (auto rerr = rows.Err())
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during scan rows for volumes", rerr)};
  // No matching row gives an empty list and a null error, so an unknown collection id looks the
  // same as a collection without volumes.
  return {names, nullptr};
}

}  // namespace

// The query has to be the upsert text of the dialect in dbType, because the number of bound values
// depends on it. For name v, collection 2 and state 1, SQL Server gets (v, 2, 1), which its MERGE
// reuses through source; MySQL gets (v, 2, 1, 2, 1), since its update branch has placeholders of
// its own.
gofmt::Result<sql::Result> sqlDb::executeVolumeInsert(const char* query, const std::string& name,
                                                      std::uint64_t collection_id, std::int64_t tier_state) {
  if (dbType == DatastoreType::kMsSql) return detail::Exec(db, query, {name, collection_id, tier_state});
  return detail::Exec(db, query, {name, collection_id, tier_state, collection_id, tier_state});
}

// Places each volume with one upsert: a new name gets a row, and a known one moves to this
// collection with its tier state set back to kTierStatePlaced. An empty list succeeds without
// touching the database.
gofmt::error sqlDb::AddVolumesWithCollectionID(const std::vector<std::string>& names, std::uint64_t collection_id) {
  const char* upsert = detail::Pick(dbType, queries::kUpsertVolumeMsSql, queries::kUpsertVolumeMySql);
  for (const std::string& name : names) {
    auto r = executeVolumeInsert(upsert, name, collection_id, kTierStatePlaced);
    // The first failure ends the loop. No transaction is opened here, so names handled earlier are
    // not undone by this method. The cause is logged, but the returned error does not carry it.
    if (!detail::ChangedRows(r)) {
      ModifyLog(r.err()).Debugf("No rows affected.");
      return pyxerr::New(pyxerr::ErrDBUpdateFailed, "Error occured while updating volumes table");
    }
  }
  return nullptr;
}

// Changes an existing row and adds none, unlike AddVolumesWithCollectionID. The update runs first,
// and the lookup is made only when no change is reported, to find out why.
gofmt::error sqlDb::UpdateVolumeWithCollectionID(const std::string& name, std::uint64_t collection_id) {
  auto r = detail::Exec(updateVolSt, {collection_id, name});
  if (detail::ChangedRows(r)) return nullptr;
  // Only a definite "no such row" becomes ErrUnknownVolume. If the row exists, or the lookup
  // itself fails, control falls through to ErrDBAccessFailed.
  if (auto ferr = FindByVolumeNameInVolumeJournal(name); pyxerr::HasCode(ferr, pyxerr::ErrUnknownVolume)) {
    std::string msg = gofmt::Sprintf("Requested volume not found in ZOR, Volume Name: %s", name);
    ModifyLog(ferr).Debugf("%s", msg);
    return pyxerr::New(pyxerr::ErrUnknownVolume, msg, ferr);
  }
  std::string msg = gofmt::Sprintf("Error updating volume in ZOR, Volume Name: %s", name);
  ModifyLog(r.err()).Errorf("%s", msg);
  // The returned cause is NoRowsAffected even when the statement itself failed; the statement's
  // error is found only in the log.
  return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, detail::NoRowsAffected());
}

// Works like UpdateVolumeWithCollectionID: update first, look up only on failure. The values are
// bound in the order of the placeholders, state before name.
gofmt::error sqlDb::UpdateVolumeWithTierState(std::int64_t tier_state, const std::string& name) {
  auto r = detail::Exec(updateVolumeWithTierStateSt, {tier_state, name});
  if (detail::ChangedRows(r)) return nullptr;
  if (auto ferr = FindByVolumeNameInVolumeJournal(name); pyxerr::HasCode(ferr, pyxerr::ErrUnknownVolume)) {
    ModifyLog(ferr).Debugf("Requested volume not found in ZOR");
    return pyxerr::New(pyxerr::ErrUnknownVolume, "Requested volume not found in ZOR", ferr);
  }
  ModifyLog(r.err()).Errorf("Error updating volume with tier state in ZOR");
  return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error updating volume with tier state in ZOR",
                     detail::NoRowsAffected());
}

// Differs from UpdateVolumeWithTierState in the order of steps: the lookup comes first, so an
// unknown name never reaches the update, at the price of an extra query on each call.
gofmt::error sqlDb::UpdateVolumesWithTierState(std::int64_t tier_state, const std::string& name) {
  // Another failure of the lookup leaves the answer to the update.
  if (auto ferr = FindByVolumeNameInVolumeJournal(name); pyxerr::HasCode(ferr, pyxerr::ErrUnknownVolume)) {
    ModifyLog(ferr).Debugf("Requested volume not found in ZOR");
    return pyxerr::New(pyxerr::ErrUnknownVolume, "Requested volume not found in ZOR", ferr);
  }
  auto r = detail::Exec(updateVolumeWithTierStateSt, {tier_state, name});
  if (detail::ChangedRows(r)) return nullptr;
  ModifyLog(r.err()).Errorf("Error updating volumes with tier state in ZOR");
  return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error updating volumes with tier state in ZOR",
                     detail::NoRowsAffected());
}

// A null error means the volume exists. The update methods branch on ErrUnknownVolume, so that
// code has to stay reserved for a missing row and apart from ErrDBAccessFailed.
gofmt::error sqlDb::FindByVolumeNameInVolumeJournal(const std::string& name) {
  const auto log = [](const gofmt::error& status) { return Log(zlog::mod::COLLECTION, zlog::op::READ, status); };
  types::VolumeInfo v;  // read whole, then dropped: only the presence counts
  // SELECT * returns volumename, collectionid and tierstate in the order the table was created
  // with, and the targets follow it. A column added to the table would need a target here.
  auto err = detail::QueryRow(findVolumeByVolumeNameSt, {name}, v.VolumeName, v.CollectionID, v.TierState);
  if (err == sql::ErrNoRows) {
    log(err).Debugf("No rows found with volume name: %s", name);
    return pyxerr::New(pyxerr::ErrUnknownVolume, "Queried volume not found in ZOR", err);
  }
  if (err) {
    log(err).Debugf("Error occurred querying DB with volume name: %s ", name);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB", err);
  }
  log(nullptr).Debugf("Retrieved details for volume name = %s ", name);
  return nullptr;
}

// Compares the number of rows found with the number of names. The volume name is the primary key,
// so a name matches at most one row and the list must hold distinct names: {"a", "a"} finds one
// row for two names and ends in ErrUnknownVolume.
gofmt::error sqlDb::FindByVolumeNamesInVolumeJournal(const std::vector<std::string>& names) {
  const auto log = [](const gofmt::error& status) { return Log(zlog::mod::COLLECTION, zlog::op::DATABASE, status); };
  const char query_failed[] = "Error occured while querying volumes from table ";
  const char not_all[] = "Could not find all volumes in the volume table ";
  // Only placeholders go into the text; the names are bound.
  std::string placeholders;
  // Three names give "?, ?, ?". The text depends on the length of the list, so it is sent with the
  // call and not prepared once.
  for (size_t i = 0; i < names.size(); ++i) placeholders += i ? ", ?" : "?";
  auto [rows, err] =
      detail::Query(db, gofmt::Sprintf(queries::kVolumesByNames, placeholders), sql::Args(names.begin(), names.end()));
  size_t found = 0;
  if (!err) {
    while (rows.Next()) ++found;
    // Storing the iteration error in err lets the one check below cover both a failed query and a
    // read that broke off.
    err = rows.Err();
  }
  if (err) {
    log(err).Errorf(query_failed);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, query_failed, gofmt::NewError(query_failed));
  }
  if (found == 0) {
    log(nullptr).Errorf(query_failed);
    return pyxerr::New(pyxerr::ErrUnknownVolume, query_failed, gofmt::NewError(query_failed));
  }
  // A partial match has the same code as no match at all; only the message differs, and it does
  // not say which names are missing.
  if (found != names.size()) {
    log(nullptr).Errorf(not_all);
    return pyxerr::New(pyxerr::ErrUnknownVolume, not_all, gofmt::NewError(not_all));
  }
  return nullptr;
}

// Volumes of the collection in any tier state; GetVolumesByType narrows the list to one state.
gofmt::Result<std::vector<std::string>> sqlDb::GetVolumesByCollectionID(std::uint64_t collection_id) {
  return ReadNames(detail::Query(selectVolumeByCollectionIDSt, {collection_id}));
}

gofmt::Result<std::vector<std::string>> sqlDb::GetVolumesByType(std::uint64_t collection_id, std::int64_t tier_state) {
  return ReadNames(detail::Query(getVolumeByTypes, {collection_id, tier_state}));
}

}  // namespace mdb
