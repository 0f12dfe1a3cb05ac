// The object journal core_object_journal: objects stored in cloud buckets.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/content.h"
#include "zor/microservices/common/db/pyxsql/content_queries.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// Creates the core_object_journal table and inserts, looks up, counts and deletes its rows, mostly
// turning failures into a log line and a coded error. GetObjectfromJournal reads through the
// statement that initObjectJournal prepares into objects_ and finiObjectJournal drops, so it works
// only between those two; the other queries go straight to the pool or to a transaction. Methods
// that take a transaction leave commit and rollback to the caller, while
// ForceDeleteFromObjectJournal opens and ends its own.
zlog::LogFields Log(zlog::mname mod, zlog::Zlogop op, gofmt::error status = nullptr) {
  return {mod, op, std::move(status)};
}

}  // namespace

gofmt::error ContentJournals::initObjectJournal() {
  // Shared ending for the steps whose message is fixed: line is a format with one verb for err,
  // message goes to the caller as it stands. The prepare step below builds its own, because its
  // message includes the error text.
  const auto fail = [](const gofmt::error& err, const char* line, const char* message) {
    Log(zlog::mod::POLICY, zlog::op::INIT, err).Debugf(line, err);
    return pyxerr::New(pyxerr::ErrInitDBFailed, message, err);
  };
  // The table has to exist before the steps that follow can alter it, index it or prepare a query
  // on it, so a failure here ends the set-up.
  if (auto [r, err] =
          pool().Exec(Pick(dbType(), queries::kCreateObjectJournalMsSql, queries::kCreateObjectJournalMySql));
      err)
    return fail(err, "Init Object journal failed, %v\n", "Init Object journal failed");
  // Runs at each set-up on MySQL, also when the table was there before. As a failure fails the
  // whole set-up, the statement must succeed on a table that already has the change.
  if (dbType() != DatastoreType::kMsSql)
    if (auto [r, err] = pool().Exec(queries::kAlterObjectUseCountMySql); err)
      return fail(err, "Alter Object journal failed, %v\n", "Alter Object journal failed");
  if (auto err = manageObjectIndexes(*this))
    return fail(err, "Init Object journal failed, %v\n", "Init Object journal failed");
  auto [st, err] = pool().Prepare(queries::kObjectLocation);
  if (err) {
    Log(zlog::mod::POLICY, zlog::op::INIT, err)
        .Debugf("Prepared statement for querying from object journal failed %v\n", err);
    return pyxerr::New(pyxerr::ErrInitDBFailed,
                       gofmt::Sprintf("Prepared statement for querying from object journal failed %v", err), err);
  }
  // Stored only after the earlier steps have passed; a set-up that fails leaves objects_ as it
  // was.
  objects_.object_location = st;
  return nullptr;
}

// Lets go of the prepared statement. A later GetObjectfromJournal finds it null and answers with
// an error instead of using it.
void ContentJournals::finiObjectJournal() { objects_ = ObjectStatements(); }

gofmt::error ContentJournals::AddtoObjectJournalwithTx(sql::Tx& tx, const zalmsg::UUID& object, zalmsg::TierIDT tier,
                                                       zalmsg::CloudAccountIDT account, const std::string& bucket,
                                                       std::int64_t size, const std::string& hash,
                                                       std::int64_t enckey) {
  // The values go by position and must stay in the order of the placeholders in kInsertObject. The
  // object id and the hash go through Key so that they are sent as VARCHAR; bucket is sent as
  // ordinary text.
  auto [r, err] = tx.Exec(queries::kInsertObject, {Key(object), tier, account, bucket, size, Key(hash), enckey, 1});
  if (err) {
    Log(zlog::mod::POLICY, zlog::op::CREATE, err)
        .Errorf("Inserting an entry with objectid: %s to object journal failed, %v\n", object, err);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Inserting an entry to object journal failed", err);
  }
  return nullptr;
}

gofmt::Result<ObjectLocation> ContentJournals::GetObjectfromJournal(const zalmsg::UUID& object) {
  zalmsg::CloudAccountIDT target = 0;
  std::string bucket;
  // A null statement is turned into ErrStmtClosed here, so that it takes the same error path as a
  // failed query. An error of the query itself comes out of Scan.
  gofmt::error err = objects_.object_location ? objects_.object_location->QueryRow({Key(object)}).Scan(target, bucket)
                                              : gofmt::error(sql::ErrStmtClosed);
  // An object without a row ends here too, under the same code as a database failure; only the
  // wrapped error tells the two apart.
  if (err) {
    Log(zlog::mod::DATA, zlog::op::READ, err)
        .Debugf("%s: Getting target and bucket detials from core_object_journal failed %v", "GetObjectfromJournel",
                err);
    return {ObjectLocation{}, pyxerr::New(pyxerr::ErrDBAccessFailed,
                                          "Getting target and bucket detials from core_object_journal failed", err)};
  }
  return {ObjectLocation{target, bucket}, nullptr};
}

gofmt::Result<sql::Rows> ContentJournals::GetObjectsByTierID(zalmsg::TierIDT tier) {
  auto [rows, err] = pool().Query(queries::kObjectsByTier, {tier});
  if (err) {
    Log(zlog::mod::DATA, zlog::op::READ, err)
        .Debugf("%s: Error occurred while querying for objects per tier", "GetObjectsByTierID");
    // The driver's error goes only into the log entry; the returned error has just the code and
    // the message.
    return {sql::Rows(), pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred while querying for objects per tier")};
  }
  // The rows are still open and can only be moved. The caller owns them now and has to read them
  // to the end or close them.
  return {std::move(rows), nullptr};
}

gofmt::error ContentJournals::DeletefromObjectJournalwithTx(sql::Tx& tx, const zalmsg::UUID& object) {
  return deleteObjectWithTx(tx, object.String());
}

gofmt::error ContentJournals::deleteObjectWithTx(sql::Tx& tx, const std::string& object) {
  // Prepared on the transaction, so the delete is part of it and is undone if the caller rolls
  // back.
  auto [st, perr] = tx.Prepare(queries::kDeleteObject);
  if (perr) {
    Log(zlog::mod::POLICY, zlog::op::DELETE, perr).Errorf("Creating a prepared statement failed, %v\n", perr);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Creating a prepared statement failed");
  }
  auto [r, err] = st->Exec({Key(object)});
  // Closed before err is looked at, so that the statement is released on success and on failure
  // alike.
  st->Close();
  if (err) {
    Log(zlog::mod::POLICY, zlog::op::DELETE, err)
        .Errorf("Deleting an entry with objectid: %s from object journal failed, %v\n", object, err);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Deleting an entry from Object journal failed");
  }
  return nullptr;
}

gofmt::error ContentJournals::ForceDeletefromObjectJournalwithTxandLimit(sql::Tx& tx, zalmsg::TierIDT tier,
                                                                         std::int64_t limit) {
  // Tested before the loop, because the loop takes an empty batch as its end: a limit of 0 could
  // pass for finished work.
  if (auto err = CheckBatchLimit(limit)) return err;
  const bool mssql = dbType() == DatastoreType::kMsSql;
  // Deletes batch by batch until one batch finds nothing. With 45000 rows and a limit of 20000 the
  // rounds remove 20000, 20000, 5000 and 0 rows, and the fourth ends the loop. The batches share
  // the caller's transaction, so none of them lasts before its commit.
  for (;;) {
    // The two dialects place the limit differently: it is the first placeholder on SQL Server and
    // the last on MySQL, so the arguments swap with the query.
    auto [res, err] = mssql ? tx.Exec(queries::kDeleteObjectsOfTierMsSql, {limit, tier})
                            : tx.Exec(queries::kDeleteObjectsOfTierMySql, {tier, limit});
    if (err) return err;
    auto [n, cerr] = res.RowsAffected();
    if (cerr) return cerr;
    Log(zlog::mod::POLICY, zlog::op::UPLOAD)
        .Infof(mssql ? "Deleted %d rows in core_object_journal for forcedelete"
                     : "Deleted %d rows in core_object_journal for force delete",
               n);
    if (n == 0) return nullptr;
  }
}

gofmt::error ContentJournals::ForceDeleteFromObjectJournal(zalmsg::TierIDT tier) {
  auto [tx, berr] = Begin();
  if (berr) {
    Log(zlog::mod::DATA, zlog::op::INIT, berr).Errorf("Creating a transaction failed, %v\n", berr);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Failed to create transaction.", berr);
  }
  // Rolled back by the transaction's destructor unless committed.
  if (auto err = ForceDeletefromObjectJournalwithTxandLimit(tx, tier, 20000)) {
    Log(zlog::mod::DATA, zlog::op::INIT, err)
        .Errorf("Deleting all marked deleted from object journal failed, %v\n", err);
    // Brings back the batches already deleted: if the third one fails, the 40000 rows of the first
    // two are restored.
    tx.Rollback();
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Deleting all marked deleted from object journal failed", err);
  }
  if (auto err = tx.Commit()) {
    Log(zlog::mod::DATA, zlog::op::INIT, err)
        .Errorf("Commiting a transaction for deleting objects failed, Err: %v\n", err);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Failed to commit transaction.", err);
  }
  return nullptr;
}

gofmt::Result<bool> ContentJournals::IsCloudAccountInUseByData(zalmsg::CloudAccountIDT account) {
  std::int64_t n = 0;
  // An account without objects gives a count of 0, which is an ordinary answer and no error.
  if (auto err = pool().QueryRow(queries::kCountObjectsOfAccount, {account}).Scan(n)) {
    Log(zlog::mod::DATA, zlog::op::READ, err)
        .Warnf("Unknown error occurred while querying target in object table, ID: %d", account);
    // The false here is only a filler. Callers must test the error first, since false without an
    // error means that the account is not in use.
    return {false, pyxerr::New(pyxerr::ErrDBAccessFailed, "Unknown error accessing DB")};
  }
  return {n != 0, nullptr};
}

gofmt::Result<sql::Rows> ContentJournals::GetChunksAndObjectsByTierID(zalmsg::TierIDT tier) {
  // As in GetObjectsByTierID, success hands open rows to the caller, and a failure gives empty
  // rows with an error that does not wrap the cause.
  auto [rows, err] = pool().Query(queries::kChunksAndObjectsByTier, {tier});
  if (err) {
    Log(zlog::mod::DATA, zlog::op::READ, err)
        .Debugf("%s: Error occurred while querying for chunks by tier id", "GetChunksAndObjectsByTierID");
    return {sql::Rows(), pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred while querying for chunks by tier id")};
  }
  return {std::move(rows), nullptr};
}

}  // namespace pyxsql
