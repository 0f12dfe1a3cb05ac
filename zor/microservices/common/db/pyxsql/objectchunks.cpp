// Objects and their chunks changed together, each operation in a transaction
// of its own: written or removed together, or not at all.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/content.h"
#include "zor/microservices/common/db/pyxsql/content_queries.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// Runs changes to the object and chunk journals as units that are committed whole or rolled back.
// An operation hands its steps as a lambda to InTransaction, which begins the transaction, runs
// the steps and commits. The first step that fails ends the lambda, and its error reaches the
// caller unchanged after the rollback. UpdateUsageCountOnObjectWithTx stands apart: it works in a
// transaction it is given and leaves the commit to the owner.
zlog::LogFields Log(gofmt::error status = nullptr) { return {zlog::mod::DATA, zlog::op::INIT, std::move(status)}; }

// Runs body in a new transaction on the pool and commits; a failure of body
// or of the commit rolls back (the transaction's destructor does so also
// while an exception passes). commit_line: the format of the commit failure.
template <class Body>
gofmt::error InTransaction(sql::Pool& pool, const char* commit_line, Body body) {
  // When Begin fails, body is not called and there is nothing to roll back.
  auto [tx, err] = pool.Begin();
  if (err) {
    Log(err).Errorf("Creating a transaction failed, %v\n", err);
    return err;
  }
  // The body works on tx by reference and reports only through its error; it must not commit or
  // roll back itself, since both are done here. What Rollback returns is not looked at, so the
  // caller gets the error that caused it.
  if ((err = body(tx))) {
    tx.Rollback();
    return err;
  }
  // Until this succeeds none of the body's changes last. commit_line needs exactly one verb, as
  // err is its only argument.
  if ((err = tx.Commit())) {
    Log(err).Errorf(commit_line, err);
    return err;
  }
  return nullptr;
}

}  // namespace

gofmt::error ContentJournals::AddtoObjectandChunkJournal(const zalmsg::UUID& chunk, const zalmsg::UUID& object,
                                                         zalmsg::TierIDT tier, zalmsg::CloudAccountIDT account,
                                                         const std::string& bucket, std::int64_t size,
                                                         const std::string& hash, std::int64_t enckey) {
  return InTransaction(
      pool(), "Commiting a transaction for adding into object and chunk journal failed, Err: %v\n", [&](sql::Tx& tx) {
        // The object's row goes in before the chunk's row that names it. If the second insert
        // fails, the rollback takes the first one back too, so no object entry is left without its
        // chunk.
        if (auto err = AddtoObjectJournalwithTx(tx, object, tier, account, bucket, size, hash, enckey)) {
          Log(err).Errorf("Adding an entry with objectid: %v to object journal failed, Err: %v\n", object, err);
          return err;
        }
        if (auto err = AddtoChunkJournalwithTx(tx, chunk, object)) {
          Log(err).Errorf("Adding an entry with chunkid: %v to chunk journal failed, Err: %v\n", chunk, err);
          return err;
        }
        return gofmt::error();
      });
}

gofmt::error ContentJournals::UpdateObjectAndChunkJournalOnDeDup(const zalmsg::UUID& object, const zalmsg::UUID& chunk,
                                                                 std::int64_t usecount) {
  return InTransaction(
      pool(), "Commiting a transaction for adding into object and chunk journal failed, Err: %v\n", [&](sql::Tx& tx) {
        // No object row is inserted here: the existing one gets its use count updated, and the new
        // chunk entry points at that same object.
        if (auto err = UpdateUsageCountOnObjectWithTx(tx, object, usecount)) {
          Log(err).Errorf("Updating usecount for objectid: %v in object journal failed, Err: %v\n", object, err);
          return err;
        }
        if (auto err = AddtoChunkJournalwithTx(tx, chunk, object)) {
          Log(err).Errorf("Adding an entry with chunkid: %v to chunk journal failed, Err: %v\n", chunk, err);
          return err;
        }
        return gofmt::error();
      });
}

gofmt::error ContentJournals::UpdateUsageCountOnObject(const zalmsg::UUID& object, std::int64_t usecount) {
  return InTransaction(pool(), "Commiting a transaction for updating usecount failed, Err: %v\n", [&](sql::Tx& tx) {
    if (auto err = UpdateUsageCountOnObjectWithTx(tx, object, usecount)) {
      Log(err).Errorf("Updating usecount for objectid: %v in object journal failed, Err: %v\n", object, err);
      return err;
    }
    return gofmt::error();
  });
}

gofmt::error ContentJournals::UpdateUsageCountOnObjectWithTx(sql::Tx& tx, const zalmsg::UUID& object,
                                                             std::int64_t usecount) {
  // The values go by position, the count before the id. A result without error means that the
  // statement ran, not that a row had this id.
  return tx.Exec(queries::kUpdateObjectUseCount, {usecount, Key(object)}).err();
}

gofmt::error ContentJournals::DeletefromObjectandChunkJournal(const zalmsg::UUID& chunk, const zalmsg::UUID& object) {
  // The ids are passed on as text, and deleteObjectWithTx later binds the object's text through
  // Key.
  return deleteObjectAndChunks(chunk.String(), object.String());
}

gofmt::error ContentJournals::deleteObjectAndChunks(const std::string& chunk, const std::string& object) {
  return InTransaction(
      pool(), "Commiting a transaction for deleting from object and chunk journal failed, Err: %v\n", [&](sql::Tx& tx) {
        if (auto err = deleteObjectWithTx(tx, object)) {
          Log(err).Errorf(
              "Deleting an entry with objectid: %v from object journal and %v from chunk journal failed, "
              "Err: %v\n",
              object, chunk, err);
          return err;
        }
        return gofmt::error();
      });
}

}  // namespace pyxsql
