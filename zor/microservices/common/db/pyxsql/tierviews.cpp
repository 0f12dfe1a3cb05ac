// The read side of the tiers: tiers with the names of their agent, cloud
// account and policy (policy_tiers_view), each tier with its latest run, the
// deactivation of a tier, the in-use tests and the epochs of gxw tiers.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/microservices/common/db/pyxsql/tiers.h"
#include "zor/microservices/common/db/pyxsql/tiers_queries.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

zlog::LogFields Log(zlog::Zlogop op, gofmt::error status = nullptr) {
  return {zlog::mod::POLICY, op, std::move(status)};
}

// Every column of the view lookups, in the record's order.
template <class R>
gofmt::error ScanView(R& row, zalmsg::DbTierView* v) {
  // The 13 targets follow the shared column list of the view queries by position; cloudaccountname
  // lands in TargetName. R is a single row for the two lookups and the row cursor for
  // GetAllInTiersView.
  return row.Scan(v->ID, v->AgentName, v->PrimaryVolume, v->SecondaryVolume, v->TargetName, v->BucketName, v->Region,
                  v->Encryption, v->Active, v->PolicyName, v->IsRecall, v->Schedule, v->ShadowVol);
}

// Lets the three view lists share ViewList while keeping their own wording. The log texts and the
// texts of the returned errors are separate fields because they differ in some lists.
struct ListTexts {
  const char* op;        // the operation, in the first debug line
  // Must contain one string verb, which receives op.
  const char* fetching;  // format of the first debug line
  const char* query_log;
  const char* query_msg;
  const char* scan_log;
  const char* scan_msg;
  // The line is written for a row that failed to scan as well, showing whatever was read of it.
  bool show_rows;  // a debug line per row
};

// A row that cannot be read is still listed; the last such failure comes
// with the list.
template <class ScanRow>
gofmt::Result<std::vector<zalmsg::DbTierView>> ViewList(sql::Pool& pool, const char* query, const ListTexts& texts,
                                                        ScanRow scan) {
  // The caller supplies the query and a matching row scanner; the loop, logging and error handling
  // live here.
  const zlog::LogFields log = Log(zlog::op::READ);
  log.Debugf(texts.fetching, texts.op);
  auto [rows, err] = pool.Query(query);
  // A failed query returns an empty list, so an error alone does not tell the caller whether there
  // are usable rows.
  if (err) {
    Log(zlog::op::READ, err).Debugf("%s", texts.query_log);
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, texts.query_msg, err)};
  }
  std::vector<zalmsg::DbTierView> list;
  gofmt::error result;
  auto failed = [&](const gofmt::error& e) {
    Log(zlog::op::READ, e).Debugf("%s", texts.scan_log);
    result = pyxerr::New(pyxerr::ErrDBAccessFailed, texts.scan_msg, e);
  };
  // A failing row does not end the loop. If the first of three rows fails, the result is three
  // entries plus that row's error, so a caller that drops the list on error loses two good rows.
  while (rows.Next()) {
    zalmsg::DbTierView v;
    if (auto serr = scan(rows, v)) failed(serr);
    if (texts.show_rows) log.Debugf("The tier view is %v", v);
    list.push_back(std::move(v));
  }
  // Distinguishes the normal end of the rows from a read that broke off; an error here takes
  // precedence over earlier scan errors.
  if (auto rerr = rows.Err()) failed(rerr);
  return {list, result};
}

// Both message arguments are formats: found takes the ID and the count, failed takes the ID alone.
gofmt::Result<bool> InUse(sql::Pool& pool, const char* query, std::uint32_t id, const char* found, const char* failed) {
  std::int64_t n = 0;
  if (auto err = pool.QueryRow(query, {id}).Scan(n)) {
    Log(zlog::op::READ, err).Warnf(failed, id);
    // The false here means unknown, not unused. Callers must look at the error first, or an
    // account or policy still in use could be taken for free. The error is passed on as it came,
    // without a pyxerr code.
    return {false, err};
  }
  Log(zlog::op::READ).Debugf(found, id, n);
  return {n != 0, nullptr};
}

}  // namespace

gofmt::Result<zalmsg::DbTierView> TiersJournal::FindByIDInTiersView(zalmsg::TierIDT id) {
  zalmsg::DbTierView v;
  // The row needs a name because ScanView takes it by non-const reference, which a temporary
  // cannot bind to.
  sql::Row row = pool().QueryRow(queries::kTierViewByID, {id});
  if (auto err = LookupFailure(ScanView(row, &v), Log(zlog::op::READ), pyxerr::ErrUnknownClTier,
                               "Queried tier not found in ZOR", gofmt::Sprintf("No rows found with tier id %d", id),
                               gofmt::Sprintf("Error occurred querying DB with tier id %d", id)))
    return {{}, err};
  Log(zlog::op::READ)
      .Debugf("Retrieved details for tier ID: %d, agent-name: %s, PRI: %s, SEC: %s", id, v.AgentName, v.PrimaryVolume,
              v.SecondaryVolume);
  return {v, nullptr};
}

// The agent is given by name here, while FindByTierInTiersJournal expects its ID. A missing tier
// comes back as ErrUnknownClTier.
gofmt::Result<zalmsg::DbTierView> TiersJournal::FindByTierNameInTiersView(const std::string& agent,
                                                                          const std::string& primary_volume) {
  zalmsg::DbTierView v;
  sql::Row row = pool().QueryRow(queries::kTierViewByName, {agent, primary_volume});
  if (auto err = LookupFailure(ScanView(row, &v), Log(zlog::op::READ), pyxerr::ErrUnknownClTier,
                               "Queried tier not found in ZOR",
                               gofmt::Sprintf("No rows found with tier %s:%s", agent, primary_volume),
                               gofmt::Sprintf("Error occurred querying DB with tier %s:%s", agent, primary_volume)))
    return {{}, err};
  Log(zlog::op::READ)
      .Debugf("Retrieved details for tier: %s:%s, TierID: %d, PRI: %s, SEC: %s", agent, primary_volume, v.ID,
              v.PrimaryVolume, v.SecondaryVolume);
  return {v, nullptr};
}

gofmt::Result<std::vector<zalmsg::DbTierView>> TiersJournal::GetAllInTiersView() {
  static const ListTexts texts{"GetAllInTiersView",
                               "%s: Going to fetch all details from tiersview",
                               "Error occurred during query DB for tiers view",
                               "Error occurred during query DB for tiers view",
                               "Error occurred during scan rows for cloud tiers view",
                               "Error occurred during scan rows for tiers view",
                               true};
  return ViewList(pool(), queries::kTierViewAll, texts,
                  [](sql::Rows& rows, zalmsg::DbTierView& v) { return ScanView(rows, &v); });
}

gofmt::Result<std::vector<zalmsg::DbTierView>> TiersJournal::GetCloudInTiersView() {
  // Static, so the texts are built once, on the first call, and reused.
  static const ListTexts texts{"GetCloudInTiersView",
                               "%s: Going to fetch cloud details from tiersview",
                               "Error occurred during query DB for cloud tiers view",
                               "Error occurred during query DB for  cloud tiers view",
                               "Error occurred during scan rows for cloud tiers view",
                               "Error occurred during scan rows for cloud tiers view",
                               false};
  // Has its own scanner because the query selects fewer columns than ScanView reads;
  // SecondaryVolume and ShadowVol keep their defaults.
  return ViewList(pool(), queries::kTierViewCloud, texts, [](sql::Rows& rows, zalmsg::DbTierView& v) {
    return rows.Scan(v.ID, v.AgentName, v.PrimaryVolume, v.TargetName, v.BucketName, v.Region, v.Encryption, v.Active,
                     v.PolicyName, v.IsRecall, v.Schedule);
  });
}

gofmt::Result<std::vector<zalmsg::DbTierView>> TiersJournal::GetGXWInTiersView() {
  static const ListTexts texts{"GetGXWInTiersView",
                               "%s: Going to fetch gxw tier details from tiersview",
                               "Error occurred during query DB for gxw tiers view",
                               "Error occurred during query DB for gxw tiers view",
                               "Error occurred during scan rows for gxw tiers view",
                               "Error occurred during scan rows for gxw tiers view",
                               false};
  // As in the cloud list, but with the shadow volume as a twelfth column; SecondaryVolume still
  // keeps its default.
  return ViewList(pool(), queries::kTierViewGXW, texts, [](sql::Rows& rows, zalmsg::DbTierView& v) {
    return rows.Scan(v.ID, v.AgentName, v.PrimaryVolume, v.TargetName, v.BucketName, v.Region, v.Encryption, v.Active,
                     v.PolicyName, v.IsRecall, v.Schedule, v.ShadowVol);
  });
}

// Reads one row per tier joined to its latest run. In contrast to ViewList, a row that scans in
// part is merely logged and does not turn into an error of the result, because this is the
// ordinary case for a tier that has not run yet.
gofmt::Result<std::vector<zalmsg::DbTierStatusView>> TiersJournal::GetAllInTiersStatusView() {
  const char* query = Pick(dbType(), queries::kTierStatusMsSql, queries::kTierStatusMySql);
  auto [rows, err] = pool().Query(query);
  if (err) {
    Log(zlog::op::READ, err).Debugf("Error occurred during query DB for tiers status view");
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB for tiers view", err)};
  }
  Log(zlog::op::READ)
      .Debugf("%s: Going to fetch all details from tiersstatusview, query: \"%s\"", "GetAllInTiersStatusView", query);
  std::vector<zalmsg::DbTierStatusView> list;
  while (rows.Next()) {
    zalmsg::DbTierStatusView v;
    // NullTime accepts the NULL times of a tier without a run; a plain time would stop the scan
    // before the counters are reached.
    NullTime next, stop, start, end, last;
    // A tier without runs has NULL counters: the scan stops there, leaving
    // them and what follows at zero, and the row still counts.
    if (auto serr = rows.Scan(v.ID, v.AgentName, v.PrimaryVolume, v.Active, next, stop, v.LastRunID, v.LastRunStatus,
                              v.LastErrorDetails, start, end, last, v.FilesMigrated, v.DataSize, v.FilesDeleted,
                              v.DataSizeDeleted, v.EstimatedSpace, v.EstimateForRecall))
      Log(zlog::op::READ, serr).Debugf("Tier status of tier %d read in part", v.ID);
    // Done after the scan whether or not it completed. For a tier without runs the two schedule
    // times were read before the scan stopped, so they still reach the record.
    v.NextRun = ReadTime(next);
    v.NextStopRun = ReadTime(stop);
    v.StartTime = ReadTime(start);
    v.EndTime = ReadTime(end);
    v.LastUpdateTime = ReadTime(last);
    list.push_back(std::move(v));
  }
  // The rows read so far are returned along with the error.
  if (auto rerr = rows.Err()) {
    Log(zlog::op::READ, rerr).Debugf("Error occurred during query DB for tiers status view");
    return {list, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB for tiers view", rerr)};
  }
  return {list, nullptr};
}

// Clears the active flag on the pool, outside a caller's transaction, and checks for the tier's
// existence only if no row was affected.
gofmt::error TiersJournal::MarkTierDeactive(zalmsg::TierIDT id) {
  auto [stmt, perr] = pool().Prepare(queries::kDeactivateTier);
  if (perr)
    return pyxerr::New(pyxerr::ErrDBAccessFailed,
                       gofmt::Sprintf("Error preparing statement for updating to cloud tier table, query: %s",
                                      queries::kDeactivateTier),
                       perr);
  auto [res, err] = stmt->Exec({id});
  std::int64_t n = 0;
  if (!err) err = res.RowsAffected().Into(&n);
  // Closed before the error is examined, so the failure and success paths below both leave no open
  // statement behind.
  stmt->Close();
  if (err) {
    const std::string msg =
        gofmt::Sprintf("Error updating cloud tier in ZOR, cloud tier ID: %d with error %v", id, err);
    Log(zlog::op::MODIFY, err).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  }
  if (n > 0) {
    Log(zlog::op::MODIFY).Debugf("Successfully marked cloud tier as deactive for tier: %d", id);
    return nullptr;
  }
  // Zero affected rows leaves the reason open. For a tier 7 that does not exist the lookup reports
  // ErrUnknownClTier, which is passed on with a message of its own; if the row is there, or the
  // lookup fails otherwise, the result is ErrDBAccessFailed.
  auto [tier, ferr] = FindByIDInTiersJournal(id);
  if (pyxerr::HasCode(ferr, pyxerr::ErrUnknownClTier)) {
    const std::string msg = gofmt::Sprintf("Requested cloud tier not found in ZOR, cloud tier ID: %d", id);
    Log(zlog::op::MODIFY).Debugf("%s", msg);
    return pyxerr::New(pyxerr::ErrUnknownClTier, msg);
  }
  const std::string msg = gofmt::Sprintf("Error updating cloud tier in ZOR, ID: %d", id);
  const gofmt::error none = gofmt::NewError("No rows effected");
  Log(zlog::op::MODIFY, none).Errorf("%s, TierID: %d", msg, id);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, none);
}

// An ID that matches no account simply counts zero tiers and gives false without an error.
gofmt::Result<bool> TiersJournal::IsCloudAccountUsedByTiers(zalmsg::CloudAccountIDT id) {
  return InUse(pool(), queries::kCountTiersOfAccount, id, "Cloud account ID: %d, tier use-count: %d",
               "Unknown error occurred while querying tier count for cloud account: %d");
}

gofmt::Result<bool> TiersJournal::IsPolicyUsedByTiers(zalmsg::PolicyIDT id) {
  return InUse(pool(), queries::kCountTiersOfPolicy, id, "Policy ID: %d, tier use-count: %d",
               "Unknown error occurred while querying tier count for policy: %d");
}

// A query error is returned as it came, without a pyxerr code, so HasCode checks used with the
// other lookups do not apply to it.
gofmt::Result<std::vector<zalmsg::PingEpochsDBResp>> TiersJournal::GetAllEpochs() {
  auto [rows, err] = pool().Query(queries::kTierEpochs, {""});
  if (err) {
    Log(zlog::op::READ, err).Warnf("Unknown error occurred while querying for epoch ");
    return {{}, err};
  }
  std::vector<zalmsg::PingEpochsDBResp> list;
  while (rows.Next()) {
    zalmsg::PingEpochsDBResp p;
    // A row that fails to scan is logged and still listed with what was read; the caller gets no
    // error for it.
    if (auto serr = rows.Scan(p.AgentID, p.AgentName, p.AgentHost, p.VolumeName, p.Epoch))
      Log(zlog::op::READ, serr).Debugf("Epoch of agent %s read in part", p.AgentID);
    list.push_back(std::move(p));
  }
  // A read that breaks off returns the entries gathered up to then together with the error.
  if (auto rerr = rows.Err()) return {list, rerr};
  return {list, nullptr};
}

}  // namespace pyxsql
