// The tiers table policy_tiers and its view policy_tiers_view.
#include "zor/microservices/common/db/pyxsql/tiers.h"

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/microservices/common/db/pyxsql/tiers_queries.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// A call without a status gives plain fields for progress lines; failure paths pass the error so
// that it travels with the log line. Modify keeps one plain set for its progress lines and builds
// a second one when it has an error to attach.
zlog::LogFields Log(zlog::Zlogop op, gofmt::error status = nullptr) {
  return {zlog::mod::POLICY, op, std::move(status)};
}

// Q is either the pool or a transaction. Inside a transaction the lookup must go through that same
// transaction, or it would not see the caller's uncommitted changes. Modify and
// DeleteFromTiersWithTx depend on the ErrUnknownClTier code from here to tell a missing row from a
// failed query.
template <class Q>
gofmt::Result<zalmsg::DbTier> FindByID(Q& q, zalmsg::TierIDT id) {
  // The scan is positional: its 16 targets follow the 16 columns of kFindTierByID, so a column
  // added to one must be added at the same place in the other. The two times go through NullTime,
  // because nextstoprun may be NULL.
  zalmsg::DbTier t;
  NullTime next, stop;
  if (auto err = LookupFailure(
          q.QueryRow(queries::kFindTierByID, {id})
              .Scan(t.ID, t.AgentID, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID, t.BucketName, t.Region,
                    t.Encryption, t.Active, t.PolicyID, t.IsRecall, t.Schedule, next, stop, t.ShadowVolume, t.Epoch),
          Log(zlog::op::READ), pyxerr::ErrUnknownClTier, "Queried tier not found in ZOR",
          gofmt::Sprintf("No rows found with tier ID: %d", id),
          gofmt::Sprintf("Error occurred querying DB with cloud tier ID: %d", id)))
    return {{}, err};
  t.NextRun = ReadTime(next);
  t.NextStopRun = ReadTime(stop);
  // Validity decides just the wording of the log line; the record already holds the converted
  // time.
  if (next.Valid)
    Log(zlog::op::READ).Debugf("TierID: %d, NextRun: %s", id, t.NextRun);
  else
    Log(zlog::op::READ).Debugf("TierID: %d, NextRun: default", id);
  Log(zlog::op::READ)
      .Debugf("Retrieved details for tier ID = %d, Agent: %q, PRI: %s, SEC: %s", id, t.AgentID, t.PrimaryVolume,
              t.SecondaryVolume);
  return {t, nullptr};
}

// Reads the row of an agent's volume.
gofmt::Result<zalmsg::DbTier> ReadByAgentVolume(sql::Row row, const std::string& agent_id, const std::string& volume) {
  // Takes a row that is already queried, so that a transaction (AddToTiersWithTx) and a prepared
  // statement (FindByTierInTiersJournal) can share it. The agent and volume arguments serve the
  // messages alone and do not filter anything. The 14 targets match kFindTierByAgentVolume, which
  // has no run times, so NextRun and NextStopRun keep their defaults.
  zalmsg::DbTier t;
  if (auto err = LookupFailure(
          row.Scan(t.ID, t.AgentID, t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID, t.BucketName, t.Region,
                   t.Encryption, t.Active, t.PolicyID, t.IsRecall, t.Schedule, t.ShadowVolume, t.Epoch),
          Log(zlog::op::READ), pyxerr::ErrUnknownClTier, "Queried tier not found in ZOR",
          gofmt::Sprintf("No rows found with tier %s:%s", agent_id, volume),
          gofmt::Sprintf("Error occurred querying DB with tier %s:%s", agent_id, volume)))
    return {{}, err};
  Log(zlog::op::READ)
      .Debugf("Retrieved details for tier: %s:%s, TierID: %d, PRI: %s, SEC: %s", agent_id, volume, t.ID,
              t.PrimaryVolume, t.SecondaryVolume);
  return {t, nullptr};
}

// Both lists read every row; a row that cannot be converted still counts,
// and the last such failure becomes the result's error.
template <class ScanRow>
gofmt::Result<std::vector<zalmsg::DbTier>> List(sql::Pool& pool, const char* query, const sql::Args& args,
                                                ScanRow scan) {
  // A query that fails outright gives an empty list with the error, unlike a failing row below,
  // which leaves the list usable.
  auto [rows, err] = pool.Query(query, args);
  if (err) {
    Log(zlog::op::READ, err).Debugf("Error occurred during query DB for tiers view");
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB for tiers", err)};
  }
  std::vector<zalmsg::DbTier> list;
  gofmt::error result;
  // Overwrites the previous failure. With four rows of which the second and third fail to scan,
  // the caller gets four entries and the error of the third.
  auto failed = [&](const gofmt::error& e) {
    Log(zlog::op::READ, e).Debugf("Error occurred during scan rows for cloud tiers view");
    result = pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during scan rows for tiers view", e);
  };
  while (rows.Next()) {
    zalmsg::DbTier t;
    if (auto serr = scan(rows, t)) failed(serr);
    list.push_back(std::move(t));
  }
  // Next ends the loop both at the last row and on a broken read, so the iteration error has to be
  // asked for separately. It replaces an earlier scan error.
  if (auto rerr = rows.Err()) failed(rerr);
  return {list, result};
}

// Turns the flagged fields of the request into one UPDATE, runs it on the pool or transaction
// given, and does a lookup only if no row was affected. The agent and primary volume cannot be
// changed here, so a modification cannot collide with the unique pair uc_src_pri.
template <class Q>
gofmt::error Modify(DatastoreType dialect, Q& q, zalmsg::TierIDT id, const zalmsg::ModifyTierRequestT& r) {
  ChangeSet set;
  set.Set(r.SecondaryVolumeChangeRequired, "secondaryvolume", r.SecondaryVolume);
  set.Set(r.CloudAccountChangeRequired, "cloudaccountid", r.CloudAccountID);
  set.Set(r.BucketNameChangeRequired, "bucketname", r.BucketName);
  set.Set(r.RegionNameChangeRequired, "region", r.Region);
  set.Set(r.EncryptionChangeRequired, "encryption", r.Encryption);
  set.Set(r.ActiveChangeRequired, "active", r.Active);
  set.Set(r.PolicyChangeRequired, "policyid", r.PolicyID);
  set.Set(r.IsRecallChangeRequired, "isrecall", r.IsRecall);
  set.Set(r.ScheduleChangeRequired, "schedule", r.Schedule);
  // The flag passed to TimeArg follows the column: false for nextrun, which is NOT NULL, true for
  // nextstoprun, which may be NULL. AddToTiersWithTx passes the same pair.
  set.Set(r.NextRunChangeRequired, "nextrun", TimeArg(dialect, r.NextRun, false));
  set.Set(r.NextStopRunChangeRequired, "nextstoprun", TimeArg(dialect, r.NextStopRun, true));
  set.Set(r.ShadowVolumeChangeRequired, "shadowvolume", r.ShadowVolume);
  set.Set(r.EpochChangeRequired, "epoch", r.Epoch);
  const zlog::LogFields log = Log(zlog::op::MODIFY);
  // An empty request succeeds without touching the database, so an unknown tier ID goes unreported
  // in this case.
  if (set.Empty()) {
    log.Debugf("Tier modification requested with zero items, tier ID: %d", id);
    return nullptr;
  }
  // Rescheduling alone is no modification: an explicit self-assignment keeps
  // the MySQL ON UPDATE rule of modifytime from firing.
  const char* tail = set.OnlyColumns({"nextrun", "nextstoprun"}) ? ", modifytime = modifytime" : "";
  // The text and its values come from the same set, which keeps placeholders and arguments in
  // step. A request with NextRun alone gets the modifytime tail; NextRun together with Active gets
  // an empty tail, and modifytime moves as usual.
  const std::string query = set.Statement("policy_tiers", tail);
  const sql::Args args = set.Args(id);
  log.Debugf("Tier modification, query: %q", query);
  std::vector<std::string> shown;
  for (const sql::Value& v : args) shown.push_back(v.DebugString());
  log.Debugf("Tier modification, values: %v", shown);

  auto [res, err] = q.Exec(query, args);
  std::int64_t n = 0;
  // The count is read only after a successful Exec; either failure then lands in the one branch
  // below.
  if (!err) err = res.RowsAffected().Into(&n);
  if (err) {
    const std::string msg = gofmt::Sprintf("Error updating tier in ZOR, tier ID %d with error %v", id, err);
    Log(zlog::op::MODIFY, err).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  }
  if (n > 0) {
    log.Debugf("Successfully updated row in tier table for ID: %d", id);
    return nullptr;
  }
  // Zero affected rows does not say why, so the row is looked up through the same q. A missing row
  // becomes ErrUnknownClTier; a row that is there, or a lookup that fails for another reason, ends
  // as ErrDBAccessFailed below.
  auto [found, ferr] = FindByID(q, id);
  if (pyxerr::HasCode(ferr, pyxerr::ErrUnknownClTier)) {
    const std::string msg = gofmt::Sprintf("Requested tier not found in ZOR, tier ID: %d", id);
    log.Debugf("%s", msg);
    return pyxerr::New(pyxerr::ErrUnknownClTier, msg);
  }
  const std::string msg = gofmt::Sprintf("Error updating tier in ZOR, ID: %d", id);
  const gofmt::error none = gofmt::NewError("No rows effected");
  Log(zlog::op::MODIFY, none).Errorf("%s, Tier: %v", msg, r);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, none);
}

}  // namespace

// The steps run in order and stop at the first error. The three tables named in the foreign keys
// must exist before this is called.
gofmt::error TiersJournal::initTiersJournal() {
  gofmt::error err = SetupExec(*this, Pick(dbType(), queries::kCreateTiersMsSql, queries::kCreateTiersMySql),
                               "Error creating tier table");
  // Needed for a table that was there before: the create statement leaves it untouched, so a new
  // column reaches it only through this step. It precedes the view, whose queries read isrecall.
  if (!err)
    err = SetupExec(*this, Pick(dbType(), queries::kAlterTiersMsSql, queries::kAlterTiersMySql),
                    "Error altering tier table");
  if (!err) {
    managePolicyTierTriggers(*this);  // a missing trigger only leaves modifytime unchanged
    err = SetupFailure(managePolicyTierView(*this), "Error creating tiers view table");
  }
  if (!err)
    err =
        SetupPrepare(*this, queries::kDeleteTier,
                     "Error preparing statement for deleting from cloud tier table by ID, query: %s", &st_.delete_tier);
  if (err) Log(zlog::op::INIT, err).Debugf("Cloud tier table Initialization failed");
  return err;
}

// Assigning an empty set drops this object's reference to the prepared delete; calling it again,
// or without a set-up, does no harm.
void TiersJournal::finiCloudTiersJournal() { st_ = Statements(); }

// Inserts first and looks for the reason only on failure, leaving the uniqueness decision to the
// database instead of a check that a concurrent insert could overtake. On success the result is a
// copy of t with the generated ID.
gofmt::Result<zalmsg::DbTier> TiersJournal::AddToTiersWithTx(sql::Tx& tx, const zalmsg::DbTier& t) {
  auto [id, err] =
      InsertWrapperTx(tx, queries::kInsertTier,
                      {Key(t.AgentID), t.PrimaryVolume, t.SecondaryVolume, t.CloudAccountID, t.BucketName, t.Region,
                       t.Encryption, t.Active, t.PolicyID, t.IsRecall, t.Schedule, TimeArg(dbType(), t.NextRun, false),
                       TimeArg(dbType(), t.NextStopRun, true), t.ShadowVolume, t.Epoch});
  if (!err) {
    zalmsg::DbTier out = t;
    out.ID = static_cast<zalmsg::TierIDT>(id);
    Log(zlog::op::CREATE)
        .Debugf("Successfully added new tier: %d to ZOR, Agent: %q, PRI: %s, SEC: %s", out.ID, t.AgentID,
                t.PrimaryVolume, t.SecondaryVolume);
    return {out, nullptr};
  }
  // The lookup reads in the transaction, which may hold the row itself.
  auto [found, ferr] = ReadByAgentVolume(
      tx.QueryRow(queries::kFindTierByAgentVolume, {Key(t.AgentID), t.PrimaryVolume}), t.AgentID, t.PrimaryVolume);
  // If the pair can be read, the insert failure is reported as a duplicate: adding agent-1 with
  // volume v1 twice gives ErrDuplicateClTier the second time. Otherwise it is ErrDBAccessFailed.
  // Both carry the insert's error as the cause, not the lookup's.
  std::string msg;
  pyxerr::ErrorCodeT code;
  if (!ferr) {
    code = pyxerr::ErrDuplicateClTier;
    msg = gofmt::Sprintf("Tier exists with same agent:volume pair, Agent: %q, PRI: %s", t.AgentID, t.PrimaryVolume);
  } else {
    code = pyxerr::ErrDBAccessFailed;
    msg = gofmt::Sprintf("Error adding tier to ZOR, Agent: %q, PRI: %s, SEC: %s", t.AgentID, t.PrimaryVolume,
                         t.SecondaryVolume);
  }
  Log(zlog::op::CREATE, err).Debugf("%s", msg);
  return {{}, pyxerr::New(code, msg, err)};
}

gofmt::Result<std::vector<zalmsg::DbTier>> TiersJournal::GetMinimalTiersJournalInfo() {
  return List(pool(), queries::kMinimalTiers, {}, [](sql::Rows& rows, zalmsg::DbTier& t) {
    return rows.Scan(t.ID, t.CloudAccountID, t.BucketName, t.Encryption);
  });
}

gofmt::Result<zalmsg::DbTier> TiersJournal::FindByIDInTiersJournal(zalmsg::TierIDT id) { return FindByID(pool(), id); }

// An account without tiers gives an empty list and no error. Two tiers on the same bucket give two
// equal entries, as nothing removes duplicates.
gofmt::Result<std::vector<zalmsg::DbTier>> TiersJournal::FindByCloudIDInTiersJournal(zalmsg::CloudAccountIDT id) {
  return List(pool(), queries::kTiersByCloudID, {id},
              [](sql::Rows& rows, zalmsg::DbTier& t) { return rows.Scan(t.BucketName, t.Region); });
}

gofmt::Result<zalmsg::DbTier> TiersJournal::FindByTierInTiersJournal(const std::string& agent_id,
                                                                     const std::string& primary_volume) {
  auto [stmt, err] = pool().Prepare(queries::kFindTierByAgentVolume);
  if (err)
    return {{},
            pyxerr::New(pyxerr::ErrInitDBFailed,
                        gofmt::Sprintf("Error preparing statement for querying by ID from tier table, query: %s",
                                       queries::kFindTierByAgentVolume),
                        err)};
  auto found = ReadByAgentVolume(stmt->QueryRow({Key(agent_id), primary_volume}), agent_id, primary_volume);
  // The row has been scanned inside ReadByAgentVolume by now, so closing the statement cannot cut
  // the read short.
  stmt->Close();
  return found;
}

gofmt::error TiersJournal::DeleteFromTiersWithTx(sql::Tx& tx, zalmsg::TierIDT id) {
  auto [res, err] = tx.Exec(queries::kDeleteTier, {id});
  std::int64_t n = 0;
  if (!err) err = res.RowsAffected().Into(&n);
  // id is the primary key, so a successful delete affects one row or none.
  if (!err && n == 1) {
    Log(zlog::op::DELETE).Debugf("Deleted cloud tier from tier table for ID = %d", id);
    return nullptr;
  }
  // The lookup reads in the transaction, which holds the row if it deleted it.
  auto [found, ferr] = FindByID(tx, id);
  // Reached with a null err when the delete ran but matched nothing; the returned error then has
  // no cause.
  if (pyxerr::HasCode(ferr, pyxerr::ErrUnknownClTier)) {
    Log(zlog::op::DELETE, err).Debugf("Error deleting cloud tier from DB, ID: %d not found in DB", id);
    return pyxerr::New(pyxerr::ErrUnknownClTier, "Requested cloud tier not found in ZOR", err);
  }
  Log(zlog::op::DELETE, err).Warnf("Error deleting cloud tier from DB, ID: %d", id);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for delete", err);
}

// Commit and rollback stay with the caller.
gofmt::error TiersJournal::ModifyInTiersWithTx(sql::Tx& tx, zalmsg::TierIDT id, const zalmsg::ModifyTierRequestT& req) {
  return Modify(dbType(), tx, id, req);
}

gofmt::error TiersJournal::ModifyInTiersJournal(zalmsg::TierIDT id, const zalmsg::ModifyTierRequestT& req) {
  return Modify(dbType(), pool(), id, req);
}

// The number of moved tiers is not examined, so a policy without tiers is a success. The foreign
// key requires the new policy to exist already.
gofmt::error TiersJournal::UpdatePolicyIDinTier(zalmsg::PolicyIDT old_id, zalmsg::PolicyIDT new_id, sql::Tx& tx) {
  // The new ID is bound first because SET precedes WHERE: moving tiers from policy 4 to 9 binds 9,
  // then 4.
  if (auto err = tx.Exec(queries::kRepointTiers, {new_id, old_id}).err()) {
    const std::string msg =
        gofmt::Sprintf("Error updating tier from old policyID %d to new PolicyID %d in PYX", old_id, new_id);
    Log(zlog::op::MODIFY, err).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  }
  return nullptr;
}

}  // namespace pyxsql
