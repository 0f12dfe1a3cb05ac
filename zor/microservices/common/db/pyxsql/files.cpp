// The file journal core_file_journal (the chunks of each file) and the
// file-status monitor file_status_monitor (watched files).
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/content.h"
#include "zor/microservices/common/db/pyxsql/content_queries.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// The error is optional: entries that report no failure leave it null. It is taken by value and
// moved into the fields.
zlog::LogFields Log(zlog::mname mod, zlog::Zlogop op, gofmt::error status = nullptr) {
  return {mod, op, std::move(status)};
}
// Shorthand for the DATA and INIT fields, which the journal methods below use for reads and writes
// as well as for the set-up.
zlog::LogFields Data(gofmt::error status = nullptr) { return Log(zlog::mod::DATA, zlog::op::INIT, std::move(status)); }

gofmt::Result<sql::Rows> QueryStmt(const std::shared_ptr<sql::Stmt>& st, const sql::Args& args) {
  // A null pointer means that the statement was not prepared or has been let go by
  // finiFileJournal. The caller then gets an ordinary error instead of a crash.
  if (!st) return {sql::Rows(), sql::ErrStmtClosed};
  return st->Query(args);
}

// The insert time of each of the file's rows as text (the last row's wins),
// the number of rows, and the failure with the step where it happened.
struct FileTime {
  // Has a meaning just when err is set; it stays kQuery after a full success.
  // RetrieveFileTimestamp chooses its log text and its error by it.
  enum Step { kQuery, kScan, kFinal };
  // Empty when the file has no rows, and also after a failure.
  std::string time;
  // After a failure this still holds the number of rows read before it, so err has to be looked at
  // first.
  std::int64_t rows = 0;
  gofmt::error err;
  Step step = kQuery;
};

// Shared by RetrieveFileTimestamp and RetrieveFileDetails. It logs nothing itself, because the two
// report the same failure in different ways.
FileTime ReadFileTime(const std::shared_ptr<sql::Stmt>& st, const std::string& file) {
  FileTime out;
  auto [rows, err] = QueryStmt(st, {Key(file)});
  // Stores the error and tests it in one go. The step is left at its default, kQuery.
  if ((out.err = err)) return out;
  while (rows.Next()) {
    if ((out.err = rows.Scan(out.time))) {
      out.step = FileTime::kScan;
      // Drops the time of an earlier row, so that a failed read never carries a time that looks
      // valid.
      out.time.clear();
      return out;
    }
    ++out.rows;
  }
  // Next gives false both at the end of the rows and when reading broke off; just Err tells which
  // of the two it was.
  if ((out.err = rows.Err())) {
    out.step = FileTime::kFinal;
    out.time.clear();
  }
  return out;
}

// Logs the failure and returns it under the ErrDBAccessFailed code, with the first error kept as
// its cause.
gofmt::error RetrievalFailure(const gofmt::error& err) {
  const std::string msg = gofmt::Sprintf("File retrieval error %v", err);
  Data(err).Errorf("%s", msg);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
}

// The file rows whose chunk is gone, which stop the key to the chunk journal:
// how many and the first few; empty when there are none or they do not read.
std::string OrphanFileRows(Core& s) {
  std::int64_t n = 0;
  // A count that fails is treated like a count of zero: the empty text makes AddKeyFailure return
  // the error it already has, so a failed diagnosis never hides the real one.
  if (s.pool().QueryRow(queries::kCountOrphanFileRows).Scan(n) || n == 0) return "";
  auto [rows, err] = s.pool().Query(Pick(s.dbType(), queries::kOrphanFileRowsMsSql, queries::kOrphanFileRowsMySql));
  if (err) return "";
  std::string named;
  while (rows.Next()) {
    std::string file, chunk;
    // A row that does not scan ends the naming but not the report: the rows named so far are kept,
    // along with the total from the count.
    if (rows.Scan(file, chunk)) break;
    // The separator goes before each row but the first, as in "fileid A chunkid B, fileid C
    // chunkid D".
    named += gofmt::Sprintf("%sfileid %s chunkid %s", named.empty() ? "" : ", ", file, chunk);
  }
  rows.Close();
  return gofmt::Sprintf("%d file journal rows name a chunk that is gone: %s", n, named);
}

// The key's add failed: rows that stop it are named in the failure.
gofmt::error AddKeyFailure(Core& s, const gofmt::error& err) {
  // The first error is logged in either case. It goes back unchanged when no orphan rows are
  // found; otherwise a coded error that lists them wraps it.
  Data(err).Errorf("Alter File journal add failed, %v\n", err);
  const std::string orphans = OrphanFileRows(s);
  if (orphans.empty()) return err;
  const std::string msg = gofmt::Sprintf("The file journal's key to the chunk journal cannot be added, %s", orphans);
  Data(err).Errorf("%s", msg);
  return pyxerr::New(pyxerr::ErrInitDBFailed, msg, err);
}

// The cascading key named gives way to a plain one in one step: one statement
// (MySQL) or one transaction (SQL Server), so that a cut leaves the old key
// for the next set-up to find.
gofmt::error ReplaceFileKey(Core& s, const std::string& name) {
  // Drop and add go in one statement here, because MySQL commits implicitly at each schema change
  // and a transaction could not hold the two together.
  if (s.dbType() != DatastoreType::kMsSql) {
    // An identifier cannot be bound as a parameter, so the key's name is formatted into the text.
    // UpgradeFileKey has just read it from the database.
    if (auto [r, err] = s.pool().Exec(gofmt::Sprintf(queries::kReplaceFileKeyMySql, name)); err)
      return AddKeyFailure(s, err);
    return nullptr;
  }
  // SQL Server can roll schema changes back, so dropping the old key and adding the new one take
  // effect together at the commit.
  auto [tx, err] = s.pool().Begin();
  if (err) {
    Data(err).Errorf("Creating a transaction failed, %v\n", err);
    return err;
  }
  if (auto [r, derr] = tx.Exec(gofmt::Sprintf(queries::kAlterFileDropMsSql, name)); derr) {
    Data(derr).Errorf("Alter File journal drop failed, %v\n", derr);
    return derr;  // rolled back with tx
  }
  if (auto [r, aerr] = tx.Exec(queries::kAlterFileAddKey); aerr) {
    tx.Rollback();  // before the rows are read: the transaction locks the table
    return AddKeyFailure(s, aerr);
  }
  // Until this succeeds the cascading key is still in place, and the next set-up would find it and
  // try again.
  if ((err = tx.Commit())) {
    Data(err).Errorf("Alter File journal add failed, %v\n", err);
    return err;
  }
  return nullptr;
}

// A key of an earlier schema that cascades gives way to a plain one, so that
// a chunk a file lists cannot go; a table with no key to the chunk journal
// at all gets the plain one.
gofmt::error UpgradeFileKey(Core& s) {
  // Picks the text for the dialect and reads one constraint name. No row is a normal answer here,
  // so ErrNoRows is returned to the caller without being logged.
  const auto find = [&s](const char* mssql, const char* mysql, std::string* name) {
    gofmt::error err = s.pool().QueryRow(Pick(s.dbType(), mssql, mysql)).Scan(*name);
    if (err && err != sql::ErrNoRows)
      Data(err).Errorf("Alter File journal failed to find constraint to drop, %v\n", err);
    return err;
  };
  std::string name;
  // The cascading key is looked for first. Asking for any key at all would also find a cascading
  // one, and it would then be taken for one that is fine.
  gofmt::error err = find(queries::kFileCascadeConstraintMsSql, queries::kFileCascadeConstraintMySql, &name);
  if (!err) {
    Data().Debugf("Constraint to drop be dropped %s\n", name);
    return ReplaceFileKey(s, name);
  }
  // A lookup that failed says nothing about the key, so the set-up stops instead of adding a
  // second one.
  if (err != sql::ErrNoRows) return err;
  err = find(queries::kFileKeyMsSql, queries::kFileKeyMySql, &name);
  // Serves two outcomes: the error is null when a plain key was found, which ends the upgrade with
  // success, and set when the lookup failed.
  if (err != sql::ErrNoRows) return err;  // none, or a plain key there
  Data().Debugf("File journal has no key to the chunk journal, adding it\n");
  // Rows that name a vanished chunk make the server refuse the key; AddKeyFailure then lists some
  // of them.
  if (auto [r, aerr] = s.pool().Exec(queries::kAlterFileAddKey); aerr) return AddKeyFailure(s, aerr);
  return nullptr;
}

}  // namespace

// Creates the journal, upgrades its key, widens or checks its columns and indexes, creates the
// monitor table and prepares the two read statements. Tables come first, since preparing a
// statement can fail while its table is absent. Most failures end the set-up at once.
gofmt::error ContentJournals::initFileJournal() {
  if (auto [r, err] = pool().Exec(Pick(dbType(), queries::kCreateFileJournalMsSql, queries::kCreateFileJournalMySql));
      err) {
    Data(err).Errorf("Init File journal failed, %v\n", err);
    return err;
  }
  if (auto err = UpgradeFileKey(*this)) return err;
  // A failure here is just noted at debug level and the set-up goes on, because a database altered
  // by an earlier run may refuse the same change.
  if (auto [r, err] = pool().Exec(Pick(dbType(), queries::kAlterFileOffsetMsSql, queries::kAlterFileOffsetMySql)); err)
    Data(err).Debugf("Alter File journal offset chunk failed, maybe column has been already altered, %v\n", err);
  // Unlike the table failures around it, this one is returned with the ErrInitDBFailed code and
  // the first error as its cause.
  if (auto err = manageFileIndexes(*this)) {
    Data(err).Debugf("Init File journal failed, %v\n", err);
    return pyxerr::New(pyxerr::ErrInitDBFailed, "Init File journal failed", err);
  }
  if (auto [r, err] = pool().Exec(Pick(dbType(), queries::kCreateFileMonitorMsSql, queries::kCreateFileMonitorMySql));
      err) {
    Data(err).Errorf("Init File Monitors failed, %v\n", err);
    return err;
  }
  auto [chunks, perr] = pool().Prepare(queries::kFileChunks);
  if (perr) {
    Data(perr).Errorf("Prepared statement for retrieving from file journal failed, %v\n", perr);
    return perr;
  }
  // Kept at once, so it stays set even if the next prepare fails; finiFileJournal lets it go.
  files_.file_chunks = chunks;
  auto [time, terr] = pool().Prepare(Pick(dbType(), queries::kFileTimeMsSql, queries::kFileTimeMySql));
  if (terr) {
    const std::string msg = gofmt::Sprintf(" Prepared statement for querying from file journal failed, %v", terr);
    Data(terr).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrInitDBFailed, msg, terr);
  }
  files_.file_time = time;
  return nullptr;
}

// Puts an empty set in place of the old one, which gives up this object's hold on both statements.
// A later read through QueryStmt then returns ErrStmtClosed.
void ContentJournals::finiFileJournal() { files_ = FileStatements(); }

// Stores the chunks of one file, all or none. One chunk goes as a single statement, two to five as
// separate statements in a transaction, six or more through a statement prepared in it. An empty
// list opens and commits a transaction without rows.
gofmt::error ContentJournals::AddtoFileJournal(const zalmsg::UUID& file,
                                               const std::vector<zalmsg::FileChunkInfo>& chunks) {
  const std::string id = file.String();
  // Logs a failed insert and hands the same error back, so that it can wrap the call inside a
  // return or a condition.
  const auto inserted = [](const gofmt::error& err) {
    if (err) Data(err).Errorf("One of the new entry insertion into core_file_journal failed, %v\n", err);
    return err;
  };
  // One insert is atomic by itself, so it goes without a transaction.
  if (chunks.size() == 1)
    return inserted(pool().Exec(queries::kInsertFileChunk, {Key(id), Key(chunks[0].ChunkID), chunks[0].Offset}).err());

  auto [tx, err] = pool().Begin();
  if (err) {
    Data(err).Errorf("Creating a transaction failed, %v\n", err);
    return err;
  }
  // From six chunks on, the text is prepared once and run for each chunk; below that, the extra
  // prepare and close are spared.
  if (chunks.size() > 5) {
    auto [st, perr] = tx.Prepare(queries::kInsertFileChunk);
    if (perr) {
      Data(perr).Errorf("Creating a prepared statement failed, %v\n", perr);
      return perr;  // rolled back with tx
    }
    // The first failure stops the loop and stays in err, which decides below between rollback and
    // commit.
    for (const auto& c : chunks)
      if ((err = inserted(st->Exec({Key(id), Key(c.ChunkID), c.Offset}).err()))) break;
    // Reached after success and failure alike, so the statement is closed before its transaction
    // ends.
    st->Close();
  } else {
    for (const auto& c : chunks)
      if ((err = inserted(tx.Exec(queries::kInsertFileChunk, {Key(id), Key(c.ChunkID), c.Offset}).err()))) break;
  }
  if (err) {
    // Removes the rows already inserted, so that a file is never left with just some of its
    // chunks.
    tx.Rollback();
    return err;
  }
  return tx.Commit();
}

// Reads the chunk identifiers and offsets of a file. A file without rows gives an empty list and
// no error, so callers cannot tell from the error whether the file is known.
gofmt::Result<std::vector<zalmsg::FileChunkInfo>> ContentJournals::RetrievefromFileJournal(const std::string& file) {
  auto [rows, err] = QueryStmt(files_.file_chunks, {Key(file)});
  if (err) {
    Data(err).Errorf("Retrieving chunkids from file journal for fileid: %s resulted in error, %v\n", file, err);
    return {{}, err};
  }
  std::vector<zalmsg::FileChunkInfo> list;
  while (rows.Next()) {
    zalmsg::FileChunkInfo c;
    if (auto serr = rows.Scan(c.ChunkID, c.Offset)) {
      Data(serr).Errorf("Scanning chunkids from file journal for fileid: %s resulted in error, %v\n", file, serr);
      // The rows are let go before the early return. The chunks read so far are dropped too, since
      // a partial list would look like a shorter file.
      rows.Close();
      return {{}, serr};
    }
    list.push_back(std::move(c));
  }
  // The loop also ends when the connection breaks. Without this check, a list cut short would be
  // returned as complete.
  if (auto ferr = rows.Err()) {
    Data(ferr).Errorf("Scanning chunkids from file journal for fileid: %s resulted in error, %v during final step\n",
                      file, ferr);
    return {{}, ferr};
  }
  return {list, nullptr};
}

// Gives the insert time of the last row read. A query that fails becomes the coded retrieval
// error, while a failure in a row or at the end is logged and returned as it is. A file without
// rows gives an empty text and no error.
gofmt::Result<std::string> ContentJournals::RetrieveFileTimestamp(const std::string& file) {
  FileTime t = ReadFileTime(files_.file_time, file);
  if (t.err && t.step == FileTime::kQuery) return {"", RetrievalFailure(t.err)};
  if (t.err && t.step == FileTime::kScan) {
    Data(t.err).Errorf("Scanning timestamp from file journal for fileid: %s resulted in error, %v\n", file, t.err);
    return {"", t.err};
  }
  if (t.err) {
    Data(t.err).Errorf("Scanning timestamp from file journal for fileid: %s resulted in error, %v during final step\n",
                       file, t.err);
    return {"", t.err};
  }
  Data().Infof("Time: %s", t.time);
  return {t.time, nullptr};
}

// Any failure, also of a row, is the coded retrieval error.
gofmt::Result<FileDetails> ContentJournals::RetrieveFileDetails(const std::string& file) {
  FileTime t = ReadFileTime(files_.file_time, file);
  if (t.err) return {FileDetails{}, RetrievalFailure(t.err)};
  // For a file with three rows this is the time of the last one and the number 3; for a file
  // without rows, an empty time and 0.
  return {FileDetails{t.time, t.rows}, nullptr};
}

// Runs in the caller's transaction and never ends it, so after a failure the caller has to roll
// back. The number of rows deleted is not looked at: a file that is not in the journal counts as
// deleted.
gofmt::error ContentJournals::DeletefromFileJournalwithTx(const std::string& file, sql::Tx& tx) {
  auto [st, perr] = tx.Prepare(queries::kDeleteFile);
  if (perr) {
    Data(perr).Errorf("Creating a prepared statement failed, %v\n", perr);
    return perr;
  }
  auto [r, err] = st->Exec({Key(file)});
  // Closed before the result is examined, so that no path leaves the statement open in the
  // caller's transaction.
  st->Close();
  if (err) Data(err).Errorf("Deleting an entry with fileid: %s from file journal failed, %v\n", file, err);
  return err;
}

// Returns the open result instead of a list. The caller owns it: it has to step through the rows,
// check their final error and close them.
gofmt::Result<sql::Rows> ContentJournals::GetDanglingFilesFromFileJournal(const std::string& chunk) {
  auto [rows, err] = pool().Query(queries::kFilesOfChunk, {Key(chunk)});
  if (err) {
    Data(err).Debugf("%s: Error occurred while querying for dangling files", "GetDanglingFilesFromFileJournal");
    return {sql::Rows(),
            pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred while querying for dangling files", err)};
  }
  // Moved, so that the open result passes to the caller instead of ending with this method.
  return {std::move(rows), nullptr};
}

gofmt::Result<std::uint64_t> ContentJournals::GetCountFromFileJournal() {
  std::uint64_t n = 0;
  gofmt::error err = pool().QueryRow(queries::kCountFileRows).Scan(n);
  // On failure the count is forced to 0. Zero is also what an empty journal gives, so the error
  // has to be checked before the number is used.
  return {err ? 0 : n, err};
}

// Adds the file to the monitor with its expiry time, which GetAllFilesForStatusCheck reads back
// later. The log entry names the file and the database error; the returned message is fixed, with
// that error as its cause.
gofmt::error ContentJournals::WatchFileForModify(const std::string& file, const gotime::Time& ttl) {
  if (auto [r, err] = pool().Exec(queries::kWatchFile, {Key(file), ttl}); err) {
    Log(zlog::mod::MDATA, zlog::op::CREATE, err)
        .Errorf("Failed to insert into file monitor, FILE ID: %s, %v", file, err);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Failed to insert into file monitor", err);
  }
  return nullptr;
}

// Takes the file off the monitor. The affected rows are not counted, so a file that was not being
// watched gives success too.
gofmt::error ContentJournals::UnWatchFileForModify(const std::string& file) {
  if (auto [r, err] = pool().Exec(queries::kUnwatchFile, {Key(file)}); err) {
    Log(zlog::mod::MDATA, zlog::op::DELETE, err)
        .Errorf("Failed to delete entry from file monitor, FILE ID: %s, %v", file, err);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Failed to delete entry from file monitor", err);
  }
  return nullptr;
}

// Deletes a tier's monitor rows in batches of at most limit, so that no single statement has to
// lock them all. Each batch stands by itself: after a failure, the batches already done stay
// deleted, and a new call goes on with the rest.
gofmt::error ContentJournals::DeletefromFileStatusMonitor(std::int64_t limit, zalmsg::TierIDT tier) {
  if (auto err = CheckBatchLimit(limit)) return err;
  const bool mssql = dbType() == DatastoreType::kMsSql;
  // Ends at the first batch that deletes nothing. With 250 rows and a limit of 100 the batches are
  // 100, 100, 50 and 0, so four statements run.
  for (;;) {
    // The values are bound by position, and the two texts place them differently: the limit comes
    // first for SQL Server and last for MySQL.
    auto [res, err] = mssql ? pool().Exec(queries::kUnwatchTierMsSql, {limit, tier})
                            : pool().Exec(queries::kUnwatchTierMySql, {tier, limit});
    if (err) return err;
    auto [n, cerr] = res.RowsAffected();
    if (cerr) return cerr;
    if (n == 0) return nullptr;
  }
}

// Lists the watched files the database selects for the given offset, each with its expiry time.
// The offset is bound as it comes and is not checked here.
gofmt::Result<std::vector<zalmsg::FileT>> ContentJournals::GetAllFilesForStatusCheck(int offset) {
  const zlog::LogFields log = Log(zlog::mod::POLICY, zlog::op::READ);
  log.Debugf("Getting all files for status check");
  auto [rows, err] = pool().Query(Pick(dbType(), queries::kExpiredFilesMsSql, queries::kExpiredFilesMySql), {offset});
  if (err) {
    Log(zlog::mod::POLICY, zlog::op::READ, err)
        .Debugf("%s: Error occurred while querying for files for status check", "GetAllFilesForStatusCheck");
    return {{},
            pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred while querying for files for status check", err)};
  }
  std::vector<zalmsg::FileT> list;
  while (rows.Next()) {
    zalmsg::FileT f;
    // Can hold an SQL NULL, so a row without an expiry time is recognised and skipped instead of
    // getting a made-up one.
    NullTime ttl;
    // A row that does not convert is passed over.
    if (rows.Scan(f.FileId, ttl) || !ttl.Valid) continue;
    f.Ttl = ReadTime(ttl);
    list.push_back(std::move(f));
  }
  // The files read before the failure are returned with the error, so a list that is not empty
  // does not mean a complete one.
  if (auto ferr = rows.Err())
    return {list,
            pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred while querying for files for status check", ferr)};
  return {list, nullptr};
}

// Reads the file's chunks and looks up the hash of each with a second statement, so a file of n
// chunks costs n + 1 queries. A failure while reading returns the chunks finished so far together
// with the error.
gofmt::Result<std::vector<zalmsg::ChunkInfo>> ContentJournals::GetChunkInfoForFile(const std::string& file) {
  // Logs the message and returns it as a coded error with the cause kept, so every failure in this
  // method is reported in the same form.
  const auto failed = [](const std::string& msg, const gofmt::error& err) {
    Log(zlog::mod::POLICY, zlog::op::READ, err).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  };
  auto [hash, perr] = pool().Prepare(queries::kChunkHash);
  if (perr) return {{}, failed(gofmt::Sprintf("Creating a prepared statement failed, %v", perr), perr)};
  // Closes the hash statement on every way out, including the early returns. It is declared after
  // the check of perr, so it never holds a failed prepare, and before the rows, so they are
  // destroyed first.
  struct Closer {
    std::shared_ptr<sql::Stmt> st;
    ~Closer() { st->Close(); }
  } closer{hash};
  auto [rows, err] = pool().Query(queries::kFileChunksByOffset, {Key(file)});
  if (err)
    return {
        {},
        failed(gofmt::Sprintf("Failed to query the Chunk and Offset information for file with ID: ,%s %v", file, err),
               err)};
  std::vector<zalmsg::ChunkInfo> list;
  while (rows.Next()) {
    zalmsg::ChunkInfo c;
    if (auto serr = rows.Scan(c.ChunkID, c.Offset))
      return {list, failed(gofmt::Sprintf("chunk info retrieval error %v", serr), serr)};
    // Runs while the outer rows are still open. A chunk without a hash row gives ErrNoRows, so one
    // missing chunk ends the read with an error instead of leaving an empty hash in the list.
    if (auto herr = hash->QueryRow({Key(c.ChunkID)}).Scan(c.Hash))
      return {list, failed(gofmt::Sprintf("chunk Hash info retrieval error %v", herr), herr)};
    // Added just after both reads succeeded, so each entry in the list, even in a partial one, has
    // its hash.
    list.push_back(std::move(c));
  }
  // A failure that ended the rows is reported, not taken as their end.
  if (auto ferr = rows.Err()) return {list, failed(gofmt::Sprintf("chunk info retrieval error %v", ferr), ferr)};
  return {list, nullptr};
}

}  // namespace pyxsql
