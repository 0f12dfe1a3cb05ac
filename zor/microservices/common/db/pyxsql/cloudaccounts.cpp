// The cloud accounts table policy_cloudaccounts. A secret key is stored as
// exactly the caller's bytes (up to 512); protecting it is the caller's part.
#include "zor/microservices/common/db/pyxsql/cloudaccounts.h"

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/cloudaccounts_queries.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// Adds, finds, lists, changes and deletes cloud accounts. The lookups, the change and the sorting
// of insert failures are templates over the query source, so the same code runs on the pool or
// inside a caller's transaction. Writes that do not clearly succeed are followed by a lookup: a
// failed insert checks whether the name is taken, and a change or delete without the expected row
// count checks whether the ID exists. Set-up must run before a delete, which uses the statement
// prepared there.
zlog::LogFields Log(zlog::Zlogop op, gofmt::error status = nullptr) {
  return {zlog::mod::POLICY, op, std::move(status)};
}

// One row of the seven columns of the account queries; the key as bytes.
template <class R>
gofmt::error ScanAccount(R& row, zalmsg::DbCloudAccount* a) {
  // Works for a single Row and for Rows alike. The key is moved into the account even when the
  // scan failed, so callers must check the error before using any field.
  sql::Bytes key;
  gofmt::error err = row.Scan(a->ID, a->Name, a->Type, a->URI, a->Region, a->SecKeyID, key);
  a->SecKey = std::move(key.data);
  return err;
}

// The lookups, on the pool or in the caller's transaction.
template <class Q>
gofmt::Result<zalmsg::DbCloudAccount> FindByID(Q& q, zalmsg::CloudAccountIDT id) {
  zalmsg::DbCloudAccount a;
  sql::Row row = q.QueryRow(queries::kFindCloudAccountByID, {id});
  // The ErrUnknownClAccount code is what Modify and DeleteFromCloudAccountJournal test for to tell
  // a missing account from a failed query.
  if (auto err = LookupFailure(ScanAccount(row, &a), Log(zlog::op::READ), pyxerr::ErrUnknownClAccount,
                               "Queried cloud account not found in PYX",
                               gofmt::Sprintf("No rows found with cloud account ID: %d", id),
                               gofmt::Sprintf("Error occurred querying DB with cloud account ID: %d", id)))
    return {a, err};
  Log(zlog::op::READ).Debugf("Retrieved details for cloud account ID = %d (%d), Name: %s", id, a.ID, a.Name);
  return {a, nullptr};
}

// Besides serving the public lookup, this is how AddFailure learns whether a name is taken.
template <class Q>
gofmt::Result<zalmsg::DbCloudAccount> FindByName(Q& q, const std::string& name) {
  zalmsg::DbCloudAccount a;
  sql::Row row = q.QueryRow(queries::kFindCloudAccountByName, {name});
  if (auto err = LookupFailure(ScanAccount(row, &a), Log(zlog::op::READ), pyxerr::ErrUnknownClAccount,
                               "Queried cloud account not found in PYX",
                               gofmt::Sprintf("No rows found with cloud account name: %s", name),
                               gofmt::Sprintf("Error occurred querying DB with cloud account name: %s", name)))
    return {a, err};
  Log(zlog::op::READ).Debugf("Retrieved details for cloud account name = \"%s\" (\"%s\"), ID: %d", name, a.Name, a.ID);
  return {a, nullptr};
}

// After a failed insert: a stored account of the name means it is taken.
template <class Q>
gofmt::error AddFailure(Q& q, const std::string& name, const gofmt::error& insert_err) {
  // The lookup only chooses the code: a stored account gives ErrDuplicateClAccount, and a missing
  // one or a failed lookup gives ErrDBAccessFailed. The insert's error is the cause in both cases
  // and the lookup's is dropped. The stored account is not changed.
  auto [stored, ferr] = FindByName(q, name);
  if (!ferr) {
    const std::string msg =
        gofmt::Sprintf("Cloud account already added to PYX, Name: \"%s\", ID: %d", stored.Name, stored.ID);
    Log(zlog::op::CREATE, insert_err).Debugf("%s", msg);
    return pyxerr::New(pyxerr::ErrDuplicateClAccount, msg, insert_err);
  }
  const std::string msg = gofmt::Sprintf("Error adding Cloud account to PYX, Name: \"%s\"", name);
  Log(zlog::op::CREATE, insert_err).Errorf("%s", msg);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, insert_err);
}

// The order has to match the placeholders of kInsertCloudAccount. FromBytes binds the secret key
// as bytes rather than text.
sql::Args InsertArgs(const zalmsg::AddCloudAccountRequest& req) {
  return {req.Name, req.Type, req.URI, req.Region, req.SecKeyID, sql::Value::FromBytes(req.SecKey)};
}

// The insert helpers hand back the new ID as a 64-bit integer; it is converted here to the account
// ID type of the response.
gofmt::Result<zalmsg::AddCloudAccountResponse> Added(const zalmsg::AddCloudAccountRequest& req, std::int64_t id) {
  Log(zlog::op::CREATE).Debugf("Successfully added new cloud account to cloud account table, name: \"%s\"", req.Name);
  return {{static_cast<zalmsg::CloudAccountIDT>(id)}, nullptr};
}

// The change-flag update, on the pool or in the caller's transaction.
template <class Q>
gofmt::error Modify(Q& q, zalmsg::CloudAccountIDT id, const zalmsg::ModifyCloudAccountRequestT& req) {
  const zlog::LogFields log = Log(zlog::op::MODIFY);
  // Gathers the columns to write, each with its own flag. With only the name and region flags set,
  // the update covers name and region and leaves the other four columns alone. The column names
  // are fixed here, and the values travel separately through Args.
  ChangeSet set;
  set.Set(req.NameChangeRequired, "name", req.Name);
  set.Set(req.TypeChangeRequired, "type", req.Type);
  set.Set(req.URIChangeRequired, "uri", req.URI);
  set.Set(req.RegionChangeRequired, "region", req.Region);
  set.Set(req.SecKeyIDChangeRequired, "seckeyid", req.SecKeyID);
  set.Set(req.SecKeyChangeRequired, "seckey", sql::Value::FromBytes(req.SecKey));
  // With no flag set there is nothing to write, so this succeeds without touching the database; an
  // ID that does not exist goes unnoticed in that case.
  if (set.Empty()) return nullptr;
  const std::string query = set.Statement("policy_cloudaccounts");
  log.Debugf("%s", query);
  auto [res, err] = q.Exec(query, set.Args(id));
  std::int64_t n = 0;
  // Folds a failed count into the same error as a failed update, so one branch below handles both.
  // n stays 0 unless a count was read.
  if (!err) err = res.RowsAffected().Into(&n);
  if (err) {
    const std::string msg = gofmt::Sprintf("Error updating cloud account in PYX, cloud account ID: %d", id);
    Log(zlog::op::MODIFY, err).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  }
  if (n != 0) {
    log.Debugf("Successfully updated row in cloud account table for ID: %d", id);
    return nullptr;
  }
  // Zero rows does not say why, so the lookup decides. It runs on the same q, and so in a
  // transaction it also sees that transaction's own changes.
  auto [found, ferr] = FindByID(q, id);
  if (pyxerr::HasCode(ferr, pyxerr::ErrUnknownClAccount)) {
    const std::string msg = gofmt::Sprintf("Requested cloud account not found in PYX, cloud account ID: %d", id);
    log.Debugf("%s", msg);
    return pyxerr::New(pyxerr::ErrUnknownClAccount, msg);
  }
  const std::string msg = gofmt::Sprintf("Error updating cloud account in PYX, ID: %d", id);
  // The database reported no error on this path, so one is made to give the log entry and the
  // returned error a cause.
  const gofmt::error none = gofmt::NewError("No rows effected");
  Log(zlog::op::MODIFY, none).Errorf("%s, cloud-account-id: %d", msg, id);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, none);
}

}  // namespace

// The table has to exist before its triggers and before the delete statement that names it. The
// first failure skips the later steps. Only the delete is prepared here; the inserts go through
// the wrapper helpers with their query text.
gofmt::error CloudAccountJournal::initCloudAccountJournal() {
  gofmt::error err =
      SetupExec(*this, Pick(dbType(), queries::kCreateCloudAccountsMsSql, queries::kCreateCloudAccountsMySql),
                "Error creating cloud accounts table");
  if (!err) err = SetupFailure(managePolicyCloudAccountTriggers(*this), "Error creating cloud accounts triggers");
  if (!err)
    err = SetupPrepare(*this, queries::kDeleteCloudAccount,
                       "Error preparing statement for deleting from cloud account table by ID, query: %s",
                       &st_.delete_cloud_account);
  if (err) Log(zlog::op::INIT, err).Debugf("Cloud account table Initialization failed");
  return err;
}

// Drops this journal's hold on the prepared delete; initCloudAccountJournal has to run again
// before the next delete by ID.
void CloudAccountJournal::finiCloudAccountJournal() { st_ = Statements(); }

// A name already stored is reported as ErrDuplicateClAccount and nothing is updated, unlike the
// agents table, where an add refreshes the existing row.
gofmt::Result<zalmsg::AddCloudAccountResponse> CloudAccountJournal::AddToCloudAccount(
    const zalmsg::AddCloudAccountRequest& req) {
  auto [id, err] = InsertWrapperQuery(queries::kInsertCloudAccount, InsertArgs(req));
  if (err) return {{}, AddFailure(pool(), req.Name, err)};
  return Added(req, id);
}

// Leaves the transaction open on success and on failure; ending it is the caller's part.
gofmt::Result<zalmsg::AddCloudAccountResponse> CloudAccountJournal::AddToCloudAccountWithTx(
    sql::Tx& tx, const zalmsg::AddCloudAccountRequest& req) {
  auto [id, err] = InsertWrapperTx(tx, queries::kInsertCloudAccount, InsertArgs(req));
  // The lookup reads in the transaction, which may hold the row itself.
  if (err) return {{}, AddFailure(tx, req.Name, err)};
  return Added(req, id);
}

gofmt::Result<zalmsg::DbCloudAccount> CloudAccountJournal::FindByIDInCloudAccountJournal(zalmsg::CloudAccountIDT id) {
  return FindByID(pool(), id);
}

gofmt::Result<zalmsg::DbCloudAccount> CloudAccountJournal::FindByNameInCloudAccountJournal(const std::string& name) {
  return FindByName(pool(), name);
}

// Returns either the complete list or an empty one with an error. Accounts scanned before a
// failure are discarded, so a caller cannot mistake a partial list for the whole.
gofmt::Result<std::vector<zalmsg::DbCloudAccount>> CloudAccountJournal::GetAllInCloudAccountJournal() {
  auto [rows, err] = pool().Query(queries::kListCloudAccounts);
  if (err) {
    const char* msg = "Error occurred during query DB for cloud accounts";
    Log(zlog::op::READ, err).Debugf("%s", msg);
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err)};
  }
  const char* scan_msg = "Error occurred during scan rows for cloud accounts";
  std::vector<zalmsg::DbCloudAccount> list;
  while (rows.Next()) {
    zalmsg::DbCloudAccount a;
    if (auto serr = ScanAccount(rows, &a)) {
      Log(zlog::op::READ, serr).Debugf("%s", scan_msg);
      // Needed because the loop is left with rows still unread.
      rows.Close();
      return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, scan_msg, serr)};
    }
    list.push_back(std::move(a));
  }
  // Next also returns false when reading fails, so only this check separates the end of the table
  // from a broken read.
  if (auto rerr = rows.Err()) {
    Log(zlog::op::READ, rerr).Debugf("%s", scan_msg);
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, scan_msg, rerr)};
  }
  return {list, nullptr};
}

gofmt::error CloudAccountJournal::DeleteFromCloudAccountJournal(zalmsg::CloudAccountIDT id) {
  auto [res, err] = ExecStmt(st_.delete_cloud_account, {id});
  std::int64_t n = 0;
  if (!err) err = res.RowsAffected().Into(&n);
  // An ID names at most one account, so exactly one deleted row is success. A count of 0, an
  // unreadable count and a failed statement all go on to the lookup.
  if (!err && n == 1) {
    Log(zlog::op::DELETE).Debugf("Deleted cloud account from cloud account table for ID = %d", id);
    return nullptr;
  }
  auto [found, ferr] = FindByID(pool(), id);
  // An account that is absent is reported as unknown even when the delete itself failed; err is
  // then the cause, and it is null when the delete ran and matched no row. If the account is still
  // there, or the lookup fails otherwise, the result is ErrDBAccessFailed.
  if (pyxerr::HasCode(ferr, pyxerr::ErrUnknownClAccount)) {
    Log(zlog::op::DELETE, err).Debugf("Error deleting cloud account from DB, cloud account ID: %d not found in DB", id);
    return pyxerr::New(pyxerr::ErrUnknownClAccount, "Requested cloud account not found in PYX", err);
  }
  Log(zlog::op::DELETE, err).Warnf("Error deleting cloud account from DB, cloud account ID: %d", id);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for delete", err);
}

// The update and the lookup that may follow it run as separate pool calls, so another client can
// change the row between them.
gofmt::error CloudAccountJournal::ModifyInCloudAccount(zalmsg::CloudAccountIDT id,
                                                       const zalmsg::ModifyCloudAccountRequestT& req) {
  return Modify(pool(), id, req);
}

// Commits nothing: the change becomes visible to others only when the caller commits, and after an
// error the caller decides whether to roll back.
gofmt::error CloudAccountJournal::ModifyInCloudAccountWithTx(sql::Tx& tx, zalmsg::CloudAccountIDT id,
                                                             const zalmsg::ModifyCloudAccountRequestT& req) {
  return Modify(tx, id, req);
}

}  // namespace pyxsql
