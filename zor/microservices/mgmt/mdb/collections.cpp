// The collections table: named groups of volumes with one tiering policy.
#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "zor/microservices/mgmt/mdb/internal.h"
#include "zor/microservices/mgmt/mdb/queries.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace mdb {

using detail::Log;

namespace {

// Also passed to Debugf as the format text, so it must stay free of percent signs.
const char kNotFound[] = "Queried collection not found in ZOR";
const char kDeleteFailed[] = "Error occurred during DB access for delete";

// The failure of a one-collection lookup; failed is the debug line of a
// failure other than a missing row.
gofmt::error LookupFailure(const gofmt::error& err, const std::string& failed) {
  // A missing row gets its own code because the rename and the delete below branch on
  // ErrUnknownCollection; anything else becomes ErrDBAccessFailed. Both wrap the cause.
  if (err == sql::ErrNoRows) {
    Log(zlog::mod::COLLECTION, zlog::op::READ, err).Debugf(kNotFound);
    return pyxerr::New(pyxerr::ErrUnknownCollection, kNotFound, err);
  }
  Log(zlog::mod::COLLECTION, zlog::op::READ, err).Debugf("%s", failed);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB", err);
}

// Name must be set before the call, since it is dereferenced without a check.
void LogFound(const types::Collection& c) {
  const std::string& name = *c.Name;
  Log(zlog::mod::COLLECTION, zlog::op::READ)
      .Debugf("Retrieved details for collection name = \"%s\"(\"%s\"), ID: %d", name, name, c.ID);
}

}  // namespace

// Reads just the name and the id; the volumes and the policy are not filled in.
gofmt::Result<types::Collection> sqlDb::FindByCollectionIDInCollectionJournal(std::uint64_t id) {
  types::Collection c;
  std::string name;
  // The targets follow the statement's column order, name before id here but id before name in
  // GetCollection, so the two statements are not interchangeable.
  if (auto err = detail::QueryRow(queryByCollectionIdSt, {id}, name, c.ID))
    return {types::Collection{},
            LookupFailure(err, gofmt::Sprintf("Error occurred querying DB with collection id: %s", id))};
  c.Name = std::move(name);
  LogFound(c);
  return {c, nullptr};
}

// Gives the name as stored rather than as asked, which can differ where the database compares
// names without regard to case.
gofmt::Result<types::Collection> sqlDb::FindByCollectionNameInCollectionJournal(const std::string& name) {
  types::Collection c;
  std::string stored;
  if (auto err = detail::QueryRow(queryByCollectionNameSt, {name}, stored, c.ID))
    return {types::Collection{},
            LookupFailure(err, gofmt::Sprintf("Error occurred querying DB with collection name: %s", name))};
  c.Name = std::move(stored);
  LogFound(c);
  return {c, nullptr};
}

// Looks up the row first, then the volumes by the id just read. A failed volume lookup returns its
// error unchanged along with the id and name already found, unlike a failed row lookup, which
// returns an empty collection.
gofmt::Result<types::Collection> sqlDb::GetCollection(std::uint64_t id) {
  types::Collection c;
  std::string name;
  if (auto err = detail::QueryRow(getCollectionByCollectionIDSt, {id}, c.ID, name))
    return {types::Collection{},
            LookupFailure(err, gofmt::Sprintf("Error occurred querying DB with collection id: %d", id))};
  c.Name = std::move(name);
  auto [volumes, err] = GetVolumesByCollectionID(c.ID);
  c.Volumes = std::move(volumes);
  LogFound(c);
  return {c, err};
}

// Works in two passes, so ten collections cost one query for the rows and then ten volume lookups.
// A failure in either pass discards the whole listing instead of returning part of it.
gofmt::Result<std::vector<types::Collection>> sqlDb::GetAllFromCollections() {
  auto [rows, err] = detail::Query(db, queries::kAllCollections, {});
  if (err) return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB for collections", err)};
  // The collection rows are read to the end before the volume lists are
  // asked for, so that a listing holds one connection at a time.
  std::vector<types::Collection> out;
  while (rows.Next()) {
    types::Collection c;
    std::string name;
    if (auto serr = rows.Scan(c.ID, name, c.PolicyId)) {
      rows.Close();
      return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during scan rows for collections", serr)};
    }
    c.Name = std::move(name);
    out.push_back(std::move(c));
  }
  // Next also stops on a read failure, so without this check a cut-off listing would pass for a
  // complete one.
  if (auto rerr = rows.Err())
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during scan rows for collections", rerr)};
  for (types::Collection& c : out) {
    auto [volumes, verr] = GetVolumesByCollectionID(c.ID);
    if (verr) return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during scan rows for volumes", verr)};
    c.Volumes = std::move(volumes);
  }
  return {out, nullptr};
}

// Refuses a missing name, then a known one, then inserts the row, and attaches the volumes last
// because they need the new id.
gofmt::error sqlDb::AddToCollectionJournal(const types::Collection& req) {
  if (!req.Name || req.Name->empty()) return pyxerr::New(pyxerr::ErrInputError, "Specify a name for the collection");
  const std::string& name = *req.Name;
  const auto log = [](const gofmt::error& status) { return Log(zlog::mod::COLLECTION, zlog::op::CREATE, status); };

  // The unique name constraint decides between two adds that overlap here.
  if (auto [found, ferr] = FindByCollectionNameInCollectionJournal(name); !ferr) {
    // Reached when the lookup succeeded, so the name is taken. A lookup error of any kind, not
    // just a missing row, goes on to the insert.
    std::string msg = gofmt::Sprintf("Collection already added to ZOR, Collection Name: \"%s\", ID: %d",
                                     found.Name.value_or(""), found.ID);
    log(nullptr).Debugf("%s", msg);
    return pyxerr::New(pyxerr::ErrDuplicateCollection, msg);
  }

  const std::string insert_failed = gofmt::Sprintf("Error adding collction to ZOR, Collection Name: \"%s\"", name);
  const std::string no_id =
      gofmt::Sprintf("Error fetching last inserted Collection ID for Collection Name: \"%s\"", name);
  std::int64_t id = 0;
  // The statement is used directly below, so a null one is turned into ErrStmtClosed here rather
  // than dereferenced.
  if (!inColPrSt) {
    log(sql::ErrStmtClosed).Errorf("%s", insert_failed);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, insert_failed, sql::ErrStmtClosed);
  }
  if (dbType == DatastoreType::kMsSql) {
    // The insert reads the new row's identity back in the same batch.
    sql::Row row = inColPrSt->QueryRow({name});
    // Err tells a failed insert from a failed read of the id, which Scan reports, so that each
    // gets its own message.
    if (auto err = row.Err()) {
      log(err).Errorf("%s", insert_failed);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, insert_failed, err);
    }
    if (auto err = row.Scan(id)) {
      log(err).Errorf("%s", no_id);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, no_id, err);
    }
  } else {
    // Here the new id comes from the exec result, a second step that can fail on its own after the
    // insert has succeeded.
    auto [res, err] = inColPrSt->Exec({name});
    if (err) {
      log(err).Errorf("%s", insert_failed);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, insert_failed, err);
    }
    auto [last, lerr] = res.LastInsertId();
    if (lerr) {
      log(lerr).Errorf("%s", no_id);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, no_id, lerr);
    }
    id = last;
  }
  log(nullptr).Debugf("Successfully added new collection to collection table, collection name: \"%s\"", name);

  if (!req.Volumes.empty()) {
    // The volume failure is passed on as it is, without a new code or message.
    if (auto err = AddVolumesWithCollectionID(req.Volumes, static_cast<std::uint64_t>(id))) {
      log(err).Errorf("Error updating volumes with collection id for collection : \"%s\"", id);
      return err;
    }
  }
  return nullptr;
}

// Applies the additions, then the removals, then the rename, and stops at the first failure; steps
// already done are not undone here. A volume named in both lists is handled as a removal last.
gofmt::error sqlDb::ModifyCollectionJournal(const types::Collection& req) {
  const auto fail = [&req](gofmt::error err) {
    Log(zlog::mod::COLLECTION, zlog::op::MODIFY, err)
        .Debugf("Error modifying collection  for CollectionID: %d ", req.ID);
    return err;
  };
  if (!req.VolumesToBeAdded.empty())
    if (auto err = AddVolumesWithCollectionID(req.VolumesToBeAdded, req.ID)) return fail(err);
  // A removed volume leaves whatever collection holds it.
  if (!req.VolumesToBeRemoved.empty())
    if (auto err = AddVolumesWithCollectionID(req.VolumesToBeRemoved, 0)) return fail(err);
  if (req.Name)
    if (auto err = UpdateCollectionWithCollectionName(*req.Name, req.ID)) return fail(err);
  return nullptr;
}

// Looks the id up first, so that an unknown collection gets ErrUnknownCollection instead of
// failing later as an update that touched no row. Other lookup errors do not stop the rename.
gofmt::error sqlDb::UpdateCollectionWithCollectionName(const std::string& name, std::uint64_t id) {
  const auto log = [](const gofmt::error& status) { return Log(zlog::mod::COLLECTION, zlog::op::MODIFY, status); };
  if (auto [c, ferr] = FindByCollectionIDInCollectionJournal(id); pyxerr::HasCode(ferr, pyxerr::ErrUnknownCollection)) {
    std::string msg = gofmt::Sprintf("Requested collection not found in ZOR, Collection Name: %s", name);
    log(ferr).Debugf("%s", msg);
    return pyxerr::New(pyxerr::ErrUnknownCollection, msg, ferr);
  }
  const std::string msg = gofmt::Sprintf("Error updating collection in ZOR, Collection Name: %s", name);
  auto [res, err] = detail::Exec(db, queries::kRenameCollection, {name, id});
  if (err) {
    // Mostly the unique name of another collection.
    log(err).Errorf("%s", msg);
    // Keeps the text of the cause but not the error object, so callers cannot match the original
    // by identity.
    return pyxerr::New(pyxerr::ErrDuplicateCollection, msg, gofmt::NewError(err->Error()));
  }
  // An update that raised no error but touched no row still counts as a failure, with
  // NoRowsAffected as its cause.
  if (auto [n, nerr] = res.RowsAffected(); n == 0) {
    log(nerr).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, detail::NoRowsAffected());
  }
  return nullptr;
}

// The driver's error goes only to the log; the returned error wraps the fixed message instead.
gofmt::error sqlDb::UpdateCollectionPolicy(std::uint64_t id, std::uint64_t policy_id) {
  const char msg[] = "Error updating policy id in collection";
  // Arguments go by position, policy id before collection id, the reverse of this method's own
  // parameters.
  auto r = detail::Exec(updateCollectionPolicyIdSt, {policy_id, id});
  if (detail::ChangedRows(r)) return nullptr;
  Log(zlog::mod::COLLECTION, zlog::op::MODIFY, r.err()).Errorf(msg);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, gofmt::NewError(msg));
}

// Looks at the tier state of the collection's volumes before anything else, so one volume in a
// tier blocks the delete. Whether the collection exists is asked only after that.
gofmt::error sqlDb::DeleteFromCollectionJournal(std::uint64_t id) {
  const auto log = [](const gofmt::error& status) { return Log(zlog::mod::COLLECTION, zlog::op::DELETE, status); };
  auto [volumes, verr] = GetVolumesByCollectionID(id);
  if (verr) {
    log(verr).Debugf("Error getting volumes for CollectionID: %d ", id);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, kDeleteFailed, verr);
  }
  for (const std::string& volume : volumes) {
    std::int64_t state = 0;
    // A volume without a row fails here too: it is reported as ErrDBAccessFailed and nothing is
    // deleted.
    if (auto err = detail::QueryRow(db, queries::kVolumeTierState, {volume}, state)) {
      log(err).Debugf("Error getting tierstate for volume : %s ", volume);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, kDeleteFailed, err);
    }
    if (state == kTierStateInTier) {
      log(nullptr).Debugf("Cannot delete the collection since it is already part of tier");
      return pyxerr::New(pyxerr::ErrCollectionTierInUse,
                         "Error occured during delete collection : Collection Tier in use.");
    }
  }
  if (auto [c, ferr] = FindByCollectionIDInCollectionJournal(id); pyxerr::HasCode(ferr, pyxerr::ErrUnknownCollection)) {
    log(ferr).Debugf("Error deleting collection from DB, CollectionID: %d not found in DB", id);
    return pyxerr::New(pyxerr::ErrUnknownCollection, "Requested collection not found in ZOR");
  }
  auto [res, err] = detail::Exec(delColByIDSt, {id});
  if (err) {
    log(err).Debugf("Error deleting collection from DB, CollectionID: %d", id);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, kDeleteFailed, err);
  }
  // A delete that raised no error but removed no row, as when the row went away after the lookup,
  // falls through to the failure below.
  if (auto [n, nerr] = res.RowsAffected(); n >= 1 && !nerr) {
    log(nullptr).Debugf("Deleted collection from collection table for collection name = %s", id);
    return nullptr;
  }
  log(nullptr).Debugf("Error deleting collection from DB, CollectionID: %d", id);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, kDeleteFailed);
}

// Turns each row into a tier view, decoding the schedule column from its JSON text. One bad row
// fails the listing, and the rows read before it are dropped.
gofmt::Result<std::vector<types::TierView>> sqlDb::ListCollectionTiersById(std::uint64_t id) {
  auto [rows, err] = detail::Query(selectTiersByCollectionId, {id});
  if (err)
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB for collection tiers", err)};
  const char read_failed[] = "Error occurred during scan rows for collection tiers";
  std::vector<types::TierView> out;
  while (rows.Next()) {
    types::TierView t;
    std::string schedule;
    // The targets must keep the order of the statement's columns; the schedule goes to a local
    // text because it still needs decoding.
    if (auto serr = rows.Scan(t.ID, t.AgentName, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountName, t.BucketName,
                              t.Encryption, t.Active, t.PolicyName, schedule, t.ShadowVolume)) {
      rows.Close();
      return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, read_failed, serr)};
    }
    // Undecodable schedule text is a fault in the stored data, not in the access, hence
    // ErrDBCorrupted.
    if (auto jerr = gojson::Unmarshal(schedule, &t.Schedule)) {
      rows.Close();
      return {{}, pyxerr::New(pyxerr::ErrDBCorrupted, "Error decoding schedule from ", jerr)};
    }
    out.push_back(std::move(t));
  }
  if (auto rerr = rows.Err()) return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, read_failed, rerr)};
  return {out, nullptr};
}

// Splits failures as LookupFailure does, but a missing row becomes ErrUnknownAgent, so that helper
// cannot serve here.
gofmt::Result<std::string> sqlDb::GetAgentID(const std::string& name) {
  std::string id;
  auto err = detail::QueryRow(db, queries::kAgentIDByName, {name}, id);
  if (!err) return {id, nullptr};
  if (err == sql::ErrNoRows) {
    Log(zlog::mod::COLLECTION, zlog::op::READ, err).Debugf("Queried agent not found in ZOR");
    return {"", pyxerr::New(pyxerr::ErrUnknownAgent, "Queried agent not found in ZOR", err)};
  }
  Log(zlog::mod::COLLECTION, zlog::op::READ, err).Debugf("Error occurred querying agent id with host name: %s", name);
  return {"", pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB", err)};
}

}  // namespace mdb
