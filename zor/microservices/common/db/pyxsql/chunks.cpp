// The chunk journal core_chunk_journal: chunks mapped onto the objects that
// hold their content, and the objects' use counts through their chunks.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/content.h"
#include "zor/microservices/common/db/pyxsql/content_queries.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// Links chunks to their objects, reads an object's location, key and size through a chunk, and
// lowers use counts. A chunk read has two steps: ReadChunkObject scans the row with the object ID
// as text, then ParseObject turns that text into a UUID. Both chunk reads use statements prepared
// by initChunkJournal, so set-up has to run first. Decreases share PrepareDecrease and
// RunDecrease, once inside the caller's transaction and once inside a transaction opened here.
zlog::LogFields Log(zlog::Zlogop op, gofmt::error status = nullptr) { return {zlog::mod::DATA, op, std::move(status)}; }

// A coded failure, logged at error level with its message.
gofmt::error Failed(zlog::Zlogop op, const char* code, const std::string& message, const gofmt::error& cause) {
  Log(op, cause).Errorf("%s", message);
  return pyxerr::New(code, message, cause);
}

// with_time must match the statement passed in: the timed form scans one more column, Time,
// between UseCount and Size. The object ID is returned as text and out->ObjectID is left for
// ParseObject to set. A null statement, as before set-up or after the close, gives ErrStmtClosed
// instead of a crash.
gofmt::Result<std::string> ReadChunkObject(const std::shared_ptr<sql::Stmt>& st, const zalmsg::UUID& chunk,
                                           bool with_time, ChunkObject* out) {
  std::string object;
  gofmt::error err;
  if (!st)
    err = sql::ErrStmtClosed;
  else if (with_time)
    err = st->QueryRow({Key(chunk)})
              .Scan(object, out->Target, out->Bucket, out->EncKey, out->UseCount, out->Time, out->Size);
  else
    err = st->QueryRow({Key(chunk)}).Scan(object, out->Target, out->Bucket, out->EncKey, out->UseCount, out->Size);
  // A chunk without a row lands here too and gets the same ErrDBAccessFailed code as a real
  // database failure; only the cause tells them apart.
  if (err)
    return {"",
            Failed(zlog::op::READ, pyxerr::ErrDBAccessFailed, gofmt::Sprintf("chunk retrieval error %v", err), err)};
  return {object, nullptr};
}

// ObjectID is set only when the text parses. The other fields were filled by the scan and stay as
// they are on failure.
gofmt::error ParseObject(const std::string& text, ChunkObject* out) {
  auto [id, err] = zalmsg::UUID::Parse(text);
  if (err) return pyxerr::New(pyxerr::ErrUnmarshallingFailed, "json unmarshalling error", err);
  out->ObjectID = id;
  return nullptr;
}

// Prepared on the transaction so that the decreases commit or roll back with it. *out is set only
// on success, and the caller then has to close it.
gofmt::error PrepareDecrease(DatastoreType t, sql::Tx& tx, std::shared_ptr<sql::Stmt>* out) {
  auto [st, err] = tx.Prepare(Pick(t, queries::kDecreaseUseCountMsSql, queries::kDecreaseUseCountMySql));
  if (err)
    return Failed(zlog::op::MODIFY, pyxerr::ErrDBAccessFailed,
                  gofmt::Sprintf("Creating a prepared statement for Decreasing use count in chunk failed, %v", err),
                  err);
  *out = st;
  return nullptr;
}

// Runs once for one chunk and does not look at the affected row count, so a chunk ID that matches
// no row is no error. A chunk listed twice by the caller is run twice.
gofmt::error RunDecrease(sql::Stmt& st, const std::string& chunk) {
  if (auto [r, err] = st.Exec({Key(chunk)}); err)
    return Failed(zlog::op::MODIFY, pyxerr::ErrDBAccessFailed,
                  gofmt::Sprintf("Decreasing usecount for chunkid : %s in chunk journal failed, %v\n", chunk, err),
                  err);
  return nullptr;
}

}  // namespace

// Creates the table first, since the alteration, the triggers and the prepared queries all build
// on it.
gofmt::error ContentJournals::initChunkJournal() {
  if (auto [r, err] = pool().Exec(Pick(dbType(), queries::kCreateChunkJournalMsSql, queries::kCreateChunkJournalMySql));
      err) {
    Log(zlog::op::INIT, err).Errorf("Init Chunk journal failed, %v\n", err);
    return pyxerr::New(pyxerr::ErrInitDBFailed, "Init Chunk journal failed", err);
  }
  // Tables of an earlier schema allowed one chunk row per object.
  if (auto [r, err] = pool().Exec(Pick(dbType(), queries::kAlterChunkUniqueMsSql, queries::kAlterChunkUniqueMySql));
      err)
    return Failed(zlog::op::INIT, pyxerr::ErrInitDBFailed, "Alter Chunk journal failed", err);
  manageCoreChunkTriggers(*this);
  // Pairs each query with the member that receives its statement. The member is assigned only
  // after its prepare succeeds, so a failure on the second query leaves the first statement set
  // until finiChunkJournal clears both.
  for (auto [query, out] : {std::pair{queries::kChunkObject, &chunks_.chunk_object},
                            std::pair{Pick(dbType(), queries::kChunkObjectUtcMsSql, queries::kChunkObjectUtcMySql),
                                      &chunks_.chunk_object_utc}}) {
    auto [st, err] = pool().Prepare(query);
    if (err)
      return Failed(zlog::op::INIT, pyxerr::ErrInitDBFailed,
                    gofmt::Sprintf(" Prepared statement for querying from chunk and object journal failed, %v", err),
                    err);
    *out = st;
  }
  return nullptr;
}

// Leaves both statements null, which later chunk reads report as ErrStmtClosed.
void ContentJournals::finiChunkJournal() { chunks_ = ChunkStatements(); }

// Neither commits nor rolls back: the caller owns the transaction and has to end it, also after an
// error.
gofmt::error ContentJournals::AddtoChunkJournalwithTx(sql::Tx& tx, const zalmsg::UUID& chunk,
                                                      const zalmsg::UUID& object) {
  if (auto [r, err] = tx.Exec(queries::kInsertChunk, {Key(chunk), Key(object)}); err)
    return Failed(zlog::op::CREATE, pyxerr::ErrAddingChunkFailed,
                  gofmt::Sprintf("Inserting an entry with chunkid: %s to chunk journal failed, %v", chunk, err), err);
  Log(zlog::op::CREATE).Debugf("Inserting an entry with chunkid: %s to chunk journal succeeded\n", chunk);
  return nullptr;
}

gofmt::Result<ChunkObject> ContentJournals::RetrieveObjectfromChunk(const zalmsg::UUID& chunk) {
  ChunkObject out;
  auto [object, err] = ReadChunkObject(chunks_.chunk_object, chunk, false, &out);
  if (err) return {out, err};
  // A use count below 1 is only logged here and the object is still returned, unlike in
  // RetrieveObjectfromChunkWithTimestamp, which refuses such a chunk.
  if (out.UseCount < 1)
    Log(zlog::op::READ).Debugf("Use count is 0. Should be only when doing a admin recall. %s", chunk);
  err = ParseObject(object, &out);
  return {out, err};
}

gofmt::Result<ChunkObject> ContentJournals::RetrieveObjectfromChunkWithTimestamp(const zalmsg::UUID& chunk) {
  ChunkObject out;
  auto [object, err] = ReadChunkObject(chunks_.chunk_object_utc, chunk, true, &out);
  if (err) return {out, err};
  // Checked before the ID is parsed, so a chunk with count 0 is reported as ErrNoSuchEntry even if
  // its object ID is malformed. The scanned fields still go back with the error.
  if (out.UseCount < 1) return {out, pyxerr::New(pyxerr::ErrNoSuchEntry, "Deleted Chunk")};
  err = ParseObject(object, &out);
  return {out, err};
}

// Returns the ID as stored, unparsed, and the scan's error without a code of its own, so a caller
// sees sql::ErrNoRows itself for an unknown chunk.
gofmt::Result<std::string> ContentJournals::GetObjectIdForChunkId(const std::string& chunk) {
  std::string object;
  gofmt::error err = pool().QueryRow(queries::kObjectIdOfChunk, {Key(chunk)}).Scan(object);
  return {object, err};
}

gofmt::error ContentJournals::DecreaseUseCountinChunkJournalwithTx(const std::vector<zalmsg::FileChunkInfo>& chunks,
                                                                   sql::Tx& tx) {
  std::shared_ptr<sql::Stmt> st;
  if (auto err = PrepareDecrease(dbType(), tx, &st)) return err;
  gofmt::error err;
  // Stops at the first failure. Decreases already run stay pending in the caller's transaction, so
  // the caller must roll back to undo them.
  for (const auto& c : chunks)
    if ((err = RunDecrease(*st, c.ChunkID))) break;
  st->Close();
  return err;
}

// Runs the same decrease statement as the variant above, but in its own transaction, so the list
// takes effect as a whole or not at all. With three chunks and a failure on the second, the first
// decrease is rolled back and the third is not tried.
gofmt::error ContentJournals::DeletefromChunkJournal(const std::vector<zalmsg::Chunk>& chunks) {
  auto [tx, berr] = pool().Begin();
  if (berr) {
    Log(zlog::op::INIT, berr).Errorf("Creating a transaction failed, %v\n", berr);
    return berr;
  }
  std::shared_ptr<sql::Stmt> st;
  if (auto err = PrepareDecrease(dbType(), tx, &st)) return err;  // rolled back with tx
  gofmt::error err;
  for (const auto& c : chunks)
    if ((err = RunDecrease(*st, c.ChunkID))) break;
  // Closed before the transaction ends, on both the commit and the rollback path.
  st->Close();
  if (err) {
    tx.Rollback();
    return err;
  }
  return tx.Commit();
}

// Ownership of the open rows moves to the caller, who has to read and close them. On failure the
// database error goes only to the log; the returned error carries the code and message without it.
gofmt::Result<sql::Rows> ContentJournals::GetUnUsedChunksfromJournal() {
  auto [rows, err] = pool().Query(queries::kUnusedChunks);
  if (err) {
    Log(zlog::op::READ, err)
        .Debugf("%s: Error occurred while querying for deleted chunks", "GetDeletedChunksfromJournal");
    return {sql::Rows(), pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred while querying for deleted chunks")};
  }
  return {std::move(rows), nullptr};
}

gofmt::Result<ObjectByCheckSum> ContentJournals::RetrieveObjectInfoByCheckSum(zalmsg::TierIDT tier,
                                                                              zalmsg::CloudAccountIDT account,
                                                                              const std::string& bucket,
                                                                              const std::string& hash) {
  std::string object;
  std::int64_t usecount = 0;
  gofmt::error err =
      pool().QueryRow(queries::kObjectByCheckSum, {tier, account, bucket, Key(hash)}).Scan(object, usecount);
  // No match is an answer here, not an error: the result holds an empty UUID, a count of 0 and
  // true in its last field, with a null error. The test has to come before the general one, which
  // would report it as a database failure.
  if (err == sql::ErrNoRows) return {ObjectByCheckSum{zalmsg::UUID(), 0, true}, nullptr};
  if (err)
    return {ObjectByCheckSum{},
            Failed(zlog::op::READ, pyxerr::ErrDBAccessFailed, "Error fetching objectId for checksum: " + hash, err)};
  // An id that is no UUID still counts as found.
  return {ObjectByCheckSum{zalmsg::UUID::Parse(object).value(), usecount, false}, nullptr};
}

}  // namespace pyxsql
