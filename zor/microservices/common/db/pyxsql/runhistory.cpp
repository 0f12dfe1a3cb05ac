// The run history policy_runhistory with its view policy_runinfo_latest: the
// table, adding and changing runs, and the queries and updates of the data
// services on it.
#include "zor/microservices/common/db/pyxsql/runhistory.h"

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/microservices/common/db/pyxsql/runhistory_queries.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

zlog::LogFields Log(zlog::Zlogop op, gofmt::error status = nullptr) {
  return {zlog::mod::POLICY, op, std::move(status)};
}

// Fills out only when the database accepted the text, so after a failure the caller's pointer
// keeps its former value. The message names the failed step in the error that SetupFailure makes.
gofmt::error Prepare(Core& s, const char* query, const char* message, std::shared_ptr<sql::Stmt>* out) {
  auto [st, err] = s.pool().Prepare(query);
  if (err) return SetupFailure(err, message);
  *out = st;
  return nullptr;
}

// A run of the columns id to datasizedeleted, and with estimates also
// estimatedspace and estimateforrecall; times in local time.
template <class R>
gofmt::error ScanRun(R& row, bool estimates, zalmsg::DbRunHistory* r) {
  // The times go through NullTime because endtime may be NULL in the table. The targets stand in
  // the exact order of PYXSQL_RUN_COLUMNS, so a column added there must be added at the same place
  // in both branches here.
  NullTime start, end, last;
  gofmt::error err = estimates ? row.Scan(r->ID, r->Instance, r->ClTierID, start, end, last, r->Status, r->ErrorDetails,
                                          r->TriggerSource, r->StopSource, r->FilesMigrated, r->DataSize,
                                          r->FilesDeleted, r->DataSizeDeleted, r->EstimatedSpace, r->EstimateForRecall)
                               : row.Scan(r->ID, r->Instance, r->ClTierID, start, end, last, r->Status, r->ErrorDetails,
                                          r->TriggerSource, r->StopSource, r->FilesMigrated, r->DataSize,
                                          r->FilesDeleted, r->DataSizeDeleted);
  // This runs after a failed scan too, so callers must look at the returned error before they use
  // r.
  r->StartTime = ReadTime(start);
  r->EndTime = ReadTime(end);
  r->LastUpdateTime = ReadTime(last);
  return err;
}

// A tier's running or stopped run.
gofmt::Result<zalmsg::DbRunHistory> FindJob(const std::shared_ptr<sql::Stmt>& stmt, zalmsg::TierIDT tier,
                                            const char* none_message, const std::string& none) {
  zalmsg::DbRunHistory r;
  // Starts as a failure, so that a statement never prepared, or let go by finiRunHistoryJournal,
  // ends as ErrDBAccessFailed and not as an empty run.
  gofmt::error err = sql::ErrStmtClosed;
  if (stmt) {
    sql::Row row = stmt->QueryRow({tier});
    err = ScanRun(row, false, &r);
  }
  if (!err) return {r, nullptr};
  // Having no such run is an ordinary answer with its own code, logged at debug level, so callers
  // can tell it from a database failure. The search for stopped runs shares the code; only the
  // texts differ.
  if (err == sql::ErrNoRows) {
    Log(zlog::op::READ, err).Debugf("%s", none);
    return {{}, pyxerr::New(pyxerr::ErrNoRunningJobs, none_message, gofmt::NewError(none))};
  }
  Log(zlog::op::READ, err).Debugf("Error occurred querying DB for run information for tier ID: %d", tier);
  return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB")};
}

// Builds one UPDATE from the columns whose change flag is set and runs it on q, which is the pool
// or an open transaction. Set replaces a column's value, Count adds a delta to it. A status flag
// together with a migrated file delta of 5, for example, sets status, raises filesmigrated by 5
// and leaves the other columns alone.
template <class Q>
gofmt::error Modify(DatastoreType dialect, Q& q, zalmsg::RunIDT id, const zalmsg::ModifyRunInfoRequestT& r) {
  ChangeSet set;
  set.Count(r.InstanceChangeRequired, "instance", r.InstanceDelta);
  // Passes true for endtime alone, the one time column that the table lets be NULL;
  // AddToRunHistoryJournal makes the same distinction.
  set.Set(r.EndTimeChangeRequired, "endtime", TimeArg(dialect, r.EndTime, true));
  set.Set(r.LastUpdatedTimeChangeRequired, "lastupdatedtime", TimeArg(dialect, r.LastUpdatedTime, false));
  set.Set(r.StatusChangeRequired, "status", r.Status);
  set.Set(r.ErrorDetailsChangeRequired, "errordetails", r.ErrorDetails);
  set.Count(r.MigratedFileCountChangeRequired, "filesmigrated", r.MigratedFileCountDelta);
  set.Count(r.MigratedDataSizeChangeRequired, "datasize", r.DataSizeDelta);
  set.Count(r.DeletedFileCountChangeRequired, "filesdeleted", r.DeletedFileCountDelta);
  set.Count(r.DeletedDataSizeChangeRequired, "datasizedeleted", r.DeletedDataSizeDelta);
  set.Set(r.StopSourceChangeRequired, "stopsource", r.StopSource);
  set.Set(r.EstimatedSpaceChangeRequired, "estimatedspace", r.EstimatedSpace);
  set.Set(r.EstimateForRecallChangeRequired, "estimateforrecall", r.EstimateForRecall);
  // A request without a flag is a success and sends nothing, since an UPDATE needs at least one
  // column to set.
  if (set.Empty()) return nullptr;
  const std::string query = set.Statement("policy_runhistory");
  Log(zlog::op::MODIFY).Debugf("Modify runinfo query: \"%s\"", query);
  // Counters are added in the statement, so concurrent changes all count.
  if (auto err = q.Exec(query, set.Args(id)).err()) {
    const std::string msg = gofmt::Sprintf("Error updating run history table in PYX, runID: %d", id);
    Log(zlog::op::MODIFY, err).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  }
  return nullptr;
}

// "(?, ?, ?)" for n values.
std::string Placeholders(size_t n) {
  // The first value gets no comma: for n = 2 the loop adds "?" and then ", ?", which gives "(?,
  // ?)". For n = 0 the result would be "()", which is no valid IN list, so both callers turn away
  // an empty status list first.
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out + ")";
}

// The statuses of the latest-run lists, without which there is no query.
const gofmt::error kNoStatus = gofmt::NewError("no status given");

gofmt::error LatestQueryFailure(const gofmt::error& err) {
  Log(zlog::op::READ, err).Errorf("Query to get cloud tier list for agent with specific status failed");
  return pyxerr::New(pyxerr::ErrDBAccessFailed,
                     "Error occurred during query DB for cloud tier list for agent with specific status", err);
}

}  // namespace

// ---- table ----------------------------------------------------------------------

gofmt::error RunHistoryJournal::initRunHistoryJournal() {
  // The steps form a chain in which the first failure skips the rest. Their order matters: the
  // table must exist before it is altered, and statements prepared below name estimatedspace,
  // estimateforrecall and policyid, which an older table gets only from the ALTER step.
  gofmt::error err = SetupExec(*this, Pick(dbType(), queries::kCreateRunHistoryMsSql, queries::kCreateRunHistoryMySql),
                               "Error creating run-history table");
  if (!err)
    err = SetupExec(*this, Pick(dbType(), queries::kAlterRunHistoryMsSql, queries::kAlterRunHistoryMySql),
                    "Error altering run-history table");
  if (!err) err = SetupFailure(managePolicyRunHistoryView(*this), "Error creating view for run information for latest");
  if (!err)
    err = Prepare(*this, Pick(dbType(), queries::kInsertRunMsSql, queries::kInsertRun),
                  "Error preparing statement for inserting to run-history table", &st_.insert_run);
  if (!err)
    err = Prepare(*this, queries::kFindRunByID, "Error preparing statement for query by ID run-history table",
                  &st_.find_run);
  if (!err)
    err = Prepare(*this, queries::kFindRunningRunOfTier,
                  "Error preparing statement for query by tier(running) from run-history table", &st_.running_run);
  if (!err)
    err = Prepare(*this, queries::kFindStoppedRunOfTier,
                  "Error preparing statement for query by tier(stopped) from run-history table", &st_.stopped_run);
  if (!err)
    err = Prepare(*this, queries::kUpdateRunStatusByStatus,
                  "Error preparing statement for updating status for all running jobs in run-history table",
                  &st_.update_status);
  if (err) Log(zlog::op::INIT, err).Errorf("Run history table Initialization failed");
  return err;
}

// Replacing the whole struct drops all the statements at once. Methods that query through pool()
// do not depend on st_ and are not affected.
void RunHistoryJournal::finiRunHistoryJournal() { st_ = Statements(); }

gofmt::Result<zalmsg::DbRunHistory> RunHistoryJournal::AddToRunHistoryJournal(const zalmsg::DbRunHistory& run) {
  // A time of 10:15:30.8 is bound as 10:15:30, so the stored value does not hinge on how a
  // database's DATETIME treats fractions.
  const gotime::Time start = run.StartTime.Truncate(gotime::Second).UTC();
  const gotime::Time end = run.EndTime.Truncate(gotime::Second).UTC();
  // A new run was last updated when it started.
  const sql::Args args{run.Instance,
                       run.ClTierID,
                       TimeArg(dbType(), start, false),
                       TimeArg(dbType(), end, true),
                       TimeArg(dbType(), start, false),
                       run.Status,
                       run.ErrorDetails,
                       run.TriggerSource,
                       run.StopSource,
                       run.FilesMigrated,
                       run.DataSize,
                       run.FilesDeleted,
                       run.DataSizeDeleted,
                       run.EstimatedSpace,
                       run.EstimateForRecall,
                       run.PolicyID};
  // The arguments above match the insert's sixteen columns one for one, so a new column has to go
  // in at the same place in both. A missing statement becomes ErrStmtClosed instead of being
  // dereferenced.
  auto [id, err] =
      st_.insert_run ? InsertWrapperStmt(*st_.insert_run, args) : gofmt::Result<std::int64_t>{0, sql::ErrStmtClosed};
  if (err) {
    const std::string msg = gofmt::Sprintf("Error adding new run details to PYX, cloud-tier: %d", run.ClTierID);
    Log(zlog::op::CREATE, err).Debugf("%s", msg);
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err)};
  }
  // This copies the caller's record, so its times come back uncut and LastUpdateTime is whatever
  // the caller had, not the start time that was stored.
  zalmsg::DbRunHistory out = run;
  out.ID = static_cast<zalmsg::RunIDT>(id);
  return {out, nullptr};
}

gofmt::error RunHistoryJournal::ModifyInRunHistory(zalmsg::RunIDT id, const zalmsg::ModifyRunInfoRequestT& req) {
  return Modify(dbType(), pool(), id, req);
}

// Runs the same update inside the caller's transaction, so it takes effect or vanishes with it;
// committing is left to the caller.
gofmt::error RunHistoryJournal::ModifyInRunHistorywithTx(sql::Tx& tx, zalmsg::RunIDT id,
                                                         const zalmsg::ModifyRunInfoRequestT& req) {
  return Modify(dbType(), tx, id, req);
}

// ---- finds ------------------------------------------------------------------------

gofmt::Result<zalmsg::DbRunHistory> RunHistoryJournal::FindByRunIDInRunHistory(zalmsg::RunIDT id) {
  zalmsg::DbRunHistory r;
  gofmt::error err = sql::ErrStmtClosed;
  if (st_.find_run) {
    sql::Row row = st_.find_run->QueryRow({id});
    err = ScanRun(row, true, &r);
  }
  // LookupFailure gets one text for a missing row, under ErrUnknownRunInfo, and another for a
  // failed query. When it hands back no error, r has been filled.
  if (auto failed =
          LookupFailure(err, Log(zlog::op::READ), pyxerr::ErrUnknownRunInfo, "Queried run details not found in PYX",
                        gofmt::Sprintf("No rows found with run ID: %d", id),
                        gofmt::Sprintf("Error occurred querying DB with run ID: %d", id)))
    return {{}, failed};
  Log(zlog::op::READ).Debugf("Retrieved run information for run: %d, cloud tier ID: %d", r.ID, r.ClTierID);
  return {r, nullptr};
}

gofmt::Result<zalmsg::DbRunHistory> RunHistoryJournal::FindRunningJobInRunHistory(zalmsg::TierIDT tier) {
  auto found = FindJob(st_.running_run, tier, "No running jobs found for cloud tier",
                       gofmt::Sprintf("No running jobs found for cloud tier ID: %d", tier));
  if (!found.err())
    Log(zlog::op::READ).Debugf("Retrieved runing job information for tier: %d, run ID: %d", tier, found.value().ID);
  return found;
}

gofmt::Result<zalmsg::DbRunHistory> RunHistoryJournal::FindStoppedJobInRunHistory(zalmsg::TierIDT tier) {
  return FindJob(st_.stopped_run, tier, "No stopped jobs found for tier",
                 gofmt::Sprintf("No stopped jobs found for tier ID: %d", tier));
}

// Finds the highest ID by reading all matching rows: the query sorts by id ascending and each row
// overwrites last.ID, so ids 3, 8 and 12 leave 12. With no rows the loop body never runs, and ID
// stays 0 without an error.
gofmt::Result<zalmsg::DbRunHistory> RunHistoryJournal::FindLastCompletedJobInRunHistory(zalmsg::TierIDT tier) {
  auto [rows, err] = pool().Query(queries::kLastCompletedRuns, {tier});
  if (err) {
    Log(zlog::op::READ, err).Warnf("Error quering completed jobs for tier id %v", tier);
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for querying ", err)};
  }
  // The capture names rows anew because a structured binding cannot be captured like an ordinary
  // variable before C++20. The rows are closed here because a failed scan stops the reading early.
  auto failed = [&, &rows = rows](const gofmt::error& e) {
    Log(zlog::op::READ, e).Warnf("Error scanning run history details");
    rows.Close();
    return gofmt::Result<zalmsg::DbRunHistory>{
        {}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for run history ", e)};
  };
  zalmsg::DbRunHistory last;
  while (rows.Next())
    if (auto serr = rows.Scan(last.ID)) return failed(serr);
  // Next also ends the loop when reading breaks off. Without this check an incomplete read could
  // pass a lower ID off as the last one.
  if (auto rerr = rows.Err()) return failed(rerr);
  return {last, nullptr};
}

// ---- counts and tests -------------------------------------------------------------------

gofmt::Result<bool> RunHistoryJournal::CheckForPolicyIDInRHist(zalmsg::PolicyIDT policy) {
  // A COUNT query yields one row even when nothing matches, so an unused policy gives 0 and false,
  // not a missing-row error. Errors go back as Scan gave them, without a pyxerr code or a log
  // entry.
  std::int64_t n = 0;
  if (auto err = pool().QueryRow(queries::kCountRunsOfPolicy, {policy}).Scan(n)) return {false, err};
  return {n != 0, nullptr};
}

gofmt::Result<std::int64_t> RunHistoryJournal::GetCountInRHist() {
  std::int64_t n = 0;
  if (auto err = pool().QueryRow(queries::kCountRuns).Scan(n)) return {0, err};
  return {n, nullptr};
}

gofmt::Result<bool> RunHistoryJournal::IsRunHistoryExistsForTierAndFilesMigrated(zalmsg::TierIDT tier) {
  std::int64_t n = 0;
  if (auto err = pool().QueryRow(queries::kCountRunsOfTier, {tier}).Scan(n)) {
    Log(zlog::op::READ, err).Warnf("Unknown error occurred while querying runinfo for tier: %d", tier);
    return {false, err};
  }
  if (n == 0) return {false, nullptr};
  auto [rows, err] = pool().Query(queries::kFilesMigratedOfTier, {tier});
  if (err) {
    Log(zlog::op::READ, err).Errorf("Query to get run history for cloud tier failed");
    return {false, err};
  }
  // No order is asked for: the last row the database gives decides.
  std::uint64_t files = 0;
  // Each row is scanned into the same variable until the first error. Rows with 7 and then 0 files
  // leave 0, so the answer is false even though an earlier row had files.
  gofmt::error rerr;
  while (!rerr && rows.Next()) rerr = rows.Scan(files);
  if (!rerr) rerr = rows.Err();
  if (rerr) {
    Log(zlog::op::READ, rerr).Errorf("Error reading migrated file counts of cloud tier: %d", tier);
    rows.Close();
    return {false, rerr};
  }
  return {files != 0, nullptr};
}

gofmt::Result<SourceAndTarget> RunHistoryJournal::GetSourceAndTargetDetails(zalmsg::RunIDT id) {
  std::uint32_t tier = 0, account = 0;
  std::string bucket;
  std::uint8_t encryption = 0;
  gofmt::error err = pool()
                         .QueryRow(Pick(dbType(), queries::kRunSourceTargetMsSql, queries::kRunSourceTargetMySql), {id})
                         .Scan(tier, account, bucket, encryption);
  // Since cloudtierid is NOT NULL and references policy_tiers, the join finds a tier for each
  // stored run. An empty result therefore means that the run id itself is unknown.
  if (err == sql::ErrNoRows) {
    const std::string msg = gofmt::Sprintf("No rows found with runid: %d while querying for source and target", id);
    Log(zlog::op::READ).Debugf("%s", msg);
    return {SourceAndTarget{}, pyxerr::New(pyxerr::ErrUnknownRunInfo, msg)};
  }
  if (err) {
    const std::string msg =
        gofmt::Sprintf("Error accessing run information for runid: %d while querying for source and target", id);
    Log(zlog::op::READ, err).Errorf("%s", msg);
    return {SourceAndTarget{}, pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err)};
  }
  return {SourceAndTarget{tier, account, bucket, encryption != 0}, nullptr};
}

// ---- lists ---------------------------------------------------------------------------------

gofmt::Result<RunHistoryPage> RunHistoryJournal::GetPartlyFromRunHistory(zalmsg::TierIDT tier, zalmsg::RunIDT run,
                                                                         bool forward, std::uint16_t count) {
  // Adds up to two conditions and pushes each argument together with its placeholder, so both stay
  // in the same order. Tier 4, run 10 and forward give "WHERE cloudtierid = ? AND id > ? ORDER BY
  // id ASC" with 4 and 10; run 10 alone and backward gives "WHERE id < ? ORDER BY id DESC" with
  // 10.
  std::string query = queries::kRunPage;
  sql::Args args;
  if (tier) {
    query += " WHERE cloudtierid = ?";
    args.push_back(tier);
  }
  if (run) {
    query += tier ? " AND " : " WHERE ";
    query += forward ? "id > ?" : "id < ?";
    args.push_back(run);
  }
  // Puts the runs nearest to the given id first, which the loop below needs because it simply
  // stops after count rows. Backward pages therefore list higher ids first.
  query += forward ? " ORDER BY id ASC" : " ORDER BY id DESC";

  auto access_failed = [&](const gofmt::error& e) {
    const std::string msg = gofmt::Sprintf("Error accessing run history table in PYX, cloud tier ID: %d", tier);
    Log(zlog::op::READ, e).Errorf("%s", msg);
    return gofmt::Result<RunHistoryPage>{RunHistoryPage{}, pyxerr::New(pyxerr::ErrDBAccessFailed, msg, e)};
  };
  auto [rows, err] = pool().Query(query, args);
  if (err) return access_failed(err);
  std::vector<zalmsg::DbRunHistory> list;
  // The statement has no row limit, so the loop ends the page itself and learns from one extra
  // Next whether more follows. With count 2 and three rows, the third Next succeeds on a full list
  // and End is false; with exactly two rows it fails and End is true. With count 0 no run is
  // returned, and End only tells whether none matched.
  while (true) {
    if (!rows.Next()) {
      if (auto rerr = rows.Err()) return access_failed(rerr);
      return {RunHistoryPage{list, true}, nullptr};
    }
    // One row more than asked for: the end is not reached.
    if (list.size() == count) {
      rows.Close();
      return {RunHistoryPage{list, false}, nullptr};
    }
    zalmsg::DbRunHistory r;
    if (auto serr = ScanRun(rows, true, &r)) {
      Log(zlog::op::READ, serr).Errorf("Run history retrieval error, err: %s", serr);
      rows.Close();
      return {RunHistoryPage{},
              pyxerr::New(pyxerr::ErrDBAccessFailed, "Error retrieving information from run history", serr)};
    }
    list.push_back(std::move(r));
  }
}

gofmt::Result<std::vector<zalmsg::TierInfoWithLatestRunDetailT>> RunHistoryJournal::GetCloudTiersListWithStatus(
    const std::vector<std::string>& statuses) {
  if (statuses.empty()) return {{}, LatestQueryFailure(kNoStatus)};
  const std::string query = queries::kLatestRunsOfTiers + Placeholders(statuses.size());
  Log(zlog::op::READ).Debugf("%s: selectQuery: %s", "GetCloudTiersListWithStatus", query);
  auto [rows, err] = pool().Query(query, sql::Args(statuses.begin(), statuses.end()));
  if (err) return {{}, LatestQueryFailure(err)};
  std::vector<zalmsg::TierInfoWithLatestRunDetailT> list;
  // A failure while reading hands back the tiers read so far together with the error, unlike
  // GetPartlyFromRunHistory, which returns an empty page. The list must not be taken as complete
  // when an error is set.
  auto failed = [&, &rows = rows](const gofmt::error& e) {
    const std::string msg = gofmt::Sprintf("Error occurred during scan rows for tiers with status: %v", statuses);
    Log(zlog::op::READ, e).Errorf("%s", msg);
    rows.Close();
    return gofmt::Result{list, gofmt::error(pyxerr::New(pyxerr::ErrDBAccessFailed, msg, e))};
  };
  while (rows.Next()) {
    zalmsg::TierInfoWithLatestRunDetailT t;
    // The targets follow the select list of kLatestRunsOfTiers. Of RunInfo only ID, Instance and
    // Status are filled here.
    if (auto serr = rows.Scan(t.TierID, t.AgentName, t.RunInfo.ID, t.RunInfo.Instance, t.RunInfo.Status))
      return failed(serr);
    Log(zlog::op::READ)
        .Debugf("runID: %d, cloudTierID: %d, status: %s, agent name: %s\n", t.RunInfo.ID, t.TierID, t.RunInfo.Status,
                t.AgentName);
    list.push_back(std::move(t));
  }
  if (auto rerr = rows.Err()) return failed(rerr);
  return {list, nullptr};
}

gofmt::Result<std::vector<zalmsg::DbRunIDTierIDPair>> RunHistoryJournal::GetCloudTiersListForAgentWithStatus(
    const std::string& agent, const std::vector<std::string>& statuses) {
  if (statuses.empty()) return {{}, LatestQueryFailure(kNoStatus)};
  const std::string query = queries::kLatestRunsOfAgent + Placeholders(statuses.size());
  Log(zlog::op::READ).Debugf("%s: selectQuery: %s", "GetCloudTiersListForAgentWithStatus", query);
  // The agent goes first because its placeholder stands before the status list in
  // kLatestRunsOfAgent; an agent with two statuses makes three arguments.
  sql::Args args{agent};
  args.insert(args.end(), statuses.begin(), statuses.end());
  auto [rows, err] = pool().Query(query, args);
  if (err) return {{}, LatestQueryFailure(err)};
  std::vector<zalmsg::DbRunIDTierIDPair> list;
  auto failed = [&, &rows = rows](const gofmt::error& e) {
    const std::string msg =
        gofmt::Sprintf("Error occurred during scan rows for tiers with agentName: %s and status: %v", agent, statuses);
    Log(zlog::op::READ, e).Errorf("%s", msg);
    rows.Close();
    return gofmt::Result{list, gofmt::error(pyxerr::New(pyxerr::ErrDBAccessFailed, msg, e))};
  };
  while (rows.Next()) {
    zalmsg::DbRunIDTierIDPair p;
    // These two are read only for the debug entry: the query selects four columns and each needs a
    // target, but the pair takes just the two ids.
    std::string status, name;
    if (auto serr = rows.Scan(p.RunID, p.TierID, status, name)) return failed(serr);
    Log(zlog::op::READ)
        .Debugf("runID: %d, cloudTierID: %d, status: %s, agent name: %s\n", p.RunID, p.TierID, status, name);
    list.push_back(p);
  }
  if (auto rerr = rows.Err()) return failed(rerr);
  return {list, nullptr};
}

// ---- convenience updates -----------------------------------------------------------------

gofmt::error RunHistoryJournal::CompleteJobInRunHistory(zalmsg::RunIDT id, const gotime::Time& end,
                                                        std::uint64_t estimated_space,
                                                        std::uint8_t estimate_for_recall) {
  zalmsg::ModifyRunInfoRequestT m;
  m.StatusChangeRequired = true;
  m.Status = "completed";
  m.EndTimeChangeRequired = true;
  m.EndTime = end.UTC();
  m.LastUpdatedTimeChangeRequired = true;
  m.LastUpdatedTime = end.UTC();
  // An estimate of 0 leaves the stored value alone, so this call cannot set one back to 0. A
  // nonzero estimate_for_recall also keeps the run out of kLastCompletedRuns, which asks for 0
  // there.
  m.EstimatedSpaceChangeRequired = estimated_space != 0;
  m.EstimatedSpace = estimated_space;
  m.EstimateForRecallChangeRequired = estimate_for_recall != 0;
  m.EstimateForRecall = estimate_for_recall;
  gofmt::error err = ModifyInRunHistory(id, m);
  if (err) Log(zlog::op::MODIFY, err).Errorf("Error changing the status to completed for runID: %d", id);
  return err;
}

gofmt::error RunHistoryJournal::UpdateJobStatusInRunHistory(zalmsg::RunIDT id, const std::string& status,
                                                            const std::string& error_details, const gotime::Time& time,
                                                            const std::string& stop_source) {
  zalmsg::ModifyRunInfoRequestT m;
  m.StatusChangeRequired = true;
  m.Status = status;
  // The details are written each time, so an empty text wipes those of an earlier failure.
  m.ErrorDetailsChangeRequired = true;
  m.ErrorDetails = error_details;
  m.LastUpdatedTimeChangeRequired = true;
  m.LastUpdatedTime = time.UTC();
  // A run that has not ended keeps its end time.
  m.EndTimeChangeRequired = status != "Yet to Start" && status != "running";
  // Filled in regardless, since the flag alone decides whether it is written. The comparison is
  // exact, and other statuses count as ended: "running" leaves endtime alone, while "stopped"
  // stores the time as both end and last update.
  m.EndTime = time.UTC();
  m.StopSourceChangeRequired = !stop_source.empty();
  m.StopSource = stop_source;
  gofmt::error err = ModifyInRunHistory(id, m);
  if (err) {
    Log(zlog::op::MODIFY, err).Errorf("Error changing the status to \"%s\" for runID: %d", status, id);
    return err;
  }
  Log(zlog::op::MODIFY).Debugf("Updated status in run history for run: %d, status: %s", id, status);
  return nullptr;
}

gofmt::error RunHistoryJournal::UpdateJobFailureInRunHistory(zalmsg::RunIDT id, const std::string& status,
                                                             const std::string& error_details,
                                                             const gotime::Time& time) {
  // Unlike UpdateJobStatusInRunHistory, this leaves endtime and stopsource untouched whatever the
  // status is.
  zalmsg::ModifyRunInfoRequestT m;
  m.StatusChangeRequired = true;
  m.Status = status;
  m.ErrorDetailsChangeRequired = true;
  m.ErrorDetails = error_details;
  m.LastUpdatedTimeChangeRequired = true;
  m.LastUpdatedTime = time.Truncate(gotime::Second).UTC();
  gofmt::error err = ModifyInRunHistory(id, m);
  if (err) {
    Log(zlog::op::MODIFY, err).Errorf("Error changing the status to \"%s\" for runID: %d", status, id);
    return err;
  }
  Log(zlog::op::MODIFY)
      .Debugf("Updated status in run history for run: %d, status: %s, errordetails: %s", id, status, error_details);
  return nullptr;
}

gofmt::error RunHistoryJournal::IncrementInstanceInRunHistory(zalmsg::RunIDT id) {
  zalmsg::ModifyRunInfoRequestT m;
  m.InstanceChangeRequired = true;
  m.InstanceDelta = 1;
  m.LastUpdatedTimeChangeRequired = true;
  m.LastUpdatedTime = gotime::Time::Now().UTC();
  gofmt::error err = ModifyInRunHistory(id, m);
  if (err) {
    Log(zlog::op::MODIFY, err).Errorf("Error updating the instance number by %d for runID: %d", 1, id);
    return err;
  }
  Log(zlog::op::MODIFY).Debugf("updated instance number in run history for run: %d", id);
  return nullptr;
}

gofmt::error RunHistoryJournal::UpdateFileCountDataSizeInRunHistory(zalmsg::RunIDT id, std::uint64_t files,
                                                                    std::uint64_t bytes, bool migrated) {
  zalmsg::ModifyRunInfoRequestT m;
  // Set even when both numbers are 0, so each call at least refreshes lastupdatedtime.
  m.LastUpdatedTimeChangeRequired = true;
  m.LastUpdatedTime = gotime::Time::Now().Truncate(gotime::Second).UTC();
  // Selects which pair of counters grows. The numbers are deltas, not totals: 3 files and 4096
  // bytes on a run that stands at 10 and 8192 leave 13 and 12288. A 0 leaves its column out of the
  // statement.
  if (migrated) {
    m.MigratedFileCountChangeRequired = files != 0;
    m.MigratedFileCountDelta = files;
    m.MigratedDataSizeChangeRequired = bytes != 0;
    m.DataSizeDelta = bytes;
  } else {
    m.DeletedFileCountChangeRequired = files != 0;
    m.DeletedFileCountDelta = files;
    m.DeletedDataSizeChangeRequired = bytes != 0;
    m.DeletedDataSizeDelta = bytes;
  }
  gofmt::error err = ModifyInRunHistory(id, m);
  if (err) {
    const zlog::LogFields log = Log(zlog::op::MODIFY, err);
    log.Errorf("Error updating filecount: %d or datasize: %d for runID: %d", files, bytes, id);
    log.Errorf("Error is %v", err);
    return err;
  }
  Log(zlog::op::MODIFY).Debugf("Updated filecount: %d or datasize: %d in run history for run: %d", files, bytes, id);
  return nullptr;
}

gofmt::error RunHistoryJournal::FailAllRunningJobsInRunHistory() {
  // The arguments are the new status, the new details and the status to match, in the order of the
  // placeholders. The update covers the runs of all tiers, so a run still at work would be marked
  // failed too; endtime and lastupdatedtime stay as they were.
  auto [res, err] = ExecStmt(st_.update_status, {"failed", "Failed due to PYX crash/stop", "running"});
  std::int64_t n = 0;
  // Folds a failure to get the row count into err, so it is reported like a failed update although
  // the statement itself went through.
  if (!err) err = res.RowsAffected().Into(&n);
  if (err) {
    const char* msg = "Run history update error for updating job-status from \"running\" to \"failed\"";
    Log(zlog::op::MODIFY, err).Debugf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  }
  if (n > 0)
    Log(zlog::op::MODIFY)
        .Infof("Run history successfully updated with job-status from \"running\" to \"failed\" for %d jobs", n);
  return nullptr;
}

gofmt::error RunHistoryJournal::DeletefromRunHistoryForTierIDwithTx(sql::Tx& tx, zalmsg::TierIDT tier) {
  // Prepared on the transaction so that the delete belongs to it. Because cloudtierid references
  // policy_tiers, a tier's runs have to go before the tier's own row can be deleted, and one
  // transaction can hold both steps.
  auto [stmt, err] = tx.Prepare(queries::kDeleteRunsOfTier);
  if (err) {
    const std::string msg = gofmt::Sprintf("Creating a prepared statement for Deleting from run history, %v", err);
    zlog::LogFields{zlog::mod::DATA, zlog::op::MODIFY, err}.Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  }
  auto [res, xerr] = stmt->Exec({tier});
  // Closed before the result is looked at, so that the failure and the success path both let the
  // statement go. The number of deleted rows is not checked, so a tier without runs is no failure.
  stmt->Close();
  if (xerr) {
    const std::string msg = gofmt::Sprintf("Error deleting run history of cloud tier ID: %d", tier);
    zlog::LogFields{zlog::mod::DATA, zlog::op::MODIFY, xerr}.Debugf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, xerr);
  }
  return nullptr;
}

}  // namespace pyxsql
