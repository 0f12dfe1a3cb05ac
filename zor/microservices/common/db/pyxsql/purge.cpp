// Removals that span the content tables: one file, or everything a tier left
// behind, one file per transaction.
#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/content.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

zlog::LogFields Log(gofmt::error status = nullptr) { return {zlog::mod::DATA, zlog::op::DELETE, std::move(status)}; }

// The connections a tier purge uses at a time: the result set it walks, a
// second one (a chunk's files) or a file's transaction, and a statement
// beside them. They are taken at once, so that two purges never hold some
// while each waits for the other's. When they cannot be taken the steps run
// without and report their own failures.
constexpr int kPurgeConnections = 3;
// One file's removal: its transaction and the monitor removal beside it.
constexpr int kFileRemovalConnections = 2;

}  // namespace

gofmt::error ContentJournals::DeletefromAllJournals(const std::string& file,
                                                    const std::vector<zalmsg::FileChunkInfo>& chunks,
                                                    bool remove_node) {
  Log().Debugf("Deleting from all journals for file id %s\n", file);
  const auto held = pool().Reserve(kFileRemovalConnections);
  auto [tx, err] = pool().Begin();
  if (err) {
    Log(err).Errorf("Creating a transaction failed, %v\n", err);
    return err;
  }
  // Every failure below leaves tx to its destructor, which rolls it back.
  if (remove_node) {
    Log().Debugf("Deleting from meta data journal for file id %s\n", file);
    if ((err = DeletefromMetadataJournalwithTx(file, tx))) {
      Log(err).Errorf("Deleting from metadata journal for fileid: %v failed, Err: %v\n", file, err);
      return err;
    }
    // On the pool: gone at once, whatever becomes of the transaction.
    if (auto uerr = UnWatchFileForModify(file))
      Log(uerr).Errorf("Deleting from file status monitor journal for fileid: %v failed, Err: %v\n", file, uerr);
  }
  if (!chunks.empty()) {
    Log().Debugf("Deleting from file journal for file id %s\n", file);
    if ((err = DeletefromFileJournalwithTx(file, tx))) {
      Log(err).Errorf("Deleting from file journal for fileid: %v failed, Err: %v\n", file, err);
      return err;
    }
  }
  if ((err = tx.Commit())) {
    Log(err).Errorf("Commiting a transaction for deleting fileid: %v failed, Err: %v\n", file, err);
    return err;
  }
  return nullptr;
}

// The second step runs whatever became of the first; a failure of either is
// the purge's failure (the second's when both fail), never a success while
// rows remain.
gofmt::error ContentJournals::ForceDeleteFromAllJournals(zalmsg::TierIDT tier) {
  const auto held = pool().Reserve(kPurgeConnections);
  gofmt::error first = ForceDeleteFromMetaDataAndFileJournals(tier);
  if (first) Log(first).Errorf("Force delete from meta data and file journal failed with error %v", first);
  gofmt::error err = DeleteDanglingFiles(tier);
  if (err) Log(err).Errorf("Delete dangling files failed for tierid %d failed, Err: %v", tier, err);
  return err ? err : first;
}

gofmt::error ContentJournals::ForceDeleteFromMetaDataAndFileJournals(zalmsg::TierIDT tier) {
  const auto held = pool().Reserve(kPurgeConnections);
  auto [rows, lerr] = GetFileIDsFromMetaDataJournalByTierID(tier);
  if (lerr) {
    const std::string msg =
        gofmt::Sprintf("Getting file details from meta data journal with tierid %d failed, Err: %v", tier, lerr);
    Log(lerr).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, lerr);
  }
  while (rows.Next()) {
    std::string id;
    if (auto serr = rows.Scan(id)) {
      Log(serr).Errorf("No fileid retrieved from database, Err: %v\n", serr);
      continue;
    }
    Log().Debugf("Scanning for fileid %s\n", id);
    auto [tx, berr] = Begin();
    if (berr) {
      Log(berr).Errorf("Creating a transaction failed, %v\n", berr);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, "Failed to create transaction.", berr);
    }
    if (auto err = DeletefromMetadataJournalwithTx(id, tx)) {
      const std::string msg = gofmt::Sprintf("Deleting from metadata journal failed for file id %s, err: %v", id, err);
      Log(err).Warnf("%s", msg);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
    }
    Log().Debugf("Deleted from meta data %v\n", id);
    UnWatchFileForModify(id);  // logs its own failure
    Log().Debugf("Deleted from file monitor if existed %v\n", id);
    if (auto err = DeletefromFileJournalwithTx(id, tx)) {
      const std::string msg = gofmt::Sprintf("Deleting from file journal failed, err: %v", err);
      Log(err).Warnf("%s", msg);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
    }
    Log().Debugf("Deleted from file journal %v\n", id);
    if (auto err = tx.Commit()) {
      Log(err).Errorf("Commiting a transaction for deleting fileid: %v failed, Err: %v\n", id, err);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, "Failed to commit transaction.", err);
    }
  }
  // A failure that ended the rows early is the purge's failure too.
  if (auto ferr = rows.Err()) {
    const std::string msg =
        gofmt::Sprintf("Getting file details from meta data journal with tierid %d failed, Err: %v", tier, ferr);
    Log(ferr).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, ferr);
  }
  return nullptr;
}

gofmt::error ContentJournals::DeleteDanglingFiles(zalmsg::TierIDT tier) {
  const auto held = pool().Reserve(kPurgeConnections);
  auto [rows, lerr] = GetChunksAndObjectsByTierID(tier);
  if (lerr) {
    Log(lerr).Errorf("Error getting chunks with use count 1 from database, Err: %v\n", lerr);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error deleting chunks with use count 1 from database", lerr);
  }
  gofmt::error failed;  // the first object that stayed; the walk goes on
  while (rows.Next()) {
    std::string chunk, object;
    if (auto serr = rows.Scan(chunk, object)) {
      // Its object stays: the purge goes on and reports it.
      Log(serr).Errorf("Error getting chunks with use count 1 from database, Err: %v\n", serr);
      if (!failed)
        failed = pyxerr::New(pyxerr::ErrDBAccessFailed, "Error deleting chunks with use count 1 from database", serr);
      continue;
    }
    auto [files, ferr] = GetDanglingFilesFromFileJournal(chunk);
    if (ferr) {
      Log(ferr).Errorf("Error getting files with no metadata from database, Err: %v\n", ferr);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error getting files with no metadata from database", ferr);
    }
    while (files.Next()) {
      std::string file;
      if (files.Scan(file)) continue;
      auto [tx, berr] = Begin();
      if (berr) {
        Log(berr).Errorf("Creating a transaction failed, %v\n", berr);
        return pyxerr::New(pyxerr::ErrDBAccessFailed, "Failed to create transaction.", berr);
      }
      if (auto err = DeletefromFileJournalwithTx(file, tx)) {
        Log(err).Warnf("Deleting from file journal failed for fileid %s, err: %v", file, err);
        return err;
      }
      Log().Debugf("Commiting a transaction for deleting fileid: %v suceeded\n", file);
      if (auto err = tx.Commit()) {
        Log(err).Errorf("Commiting a transaction for deleting fileid: %v failed, Err: %v\n", file, err);
        return pyxerr::New(pyxerr::ErrDBAccessFailed, "Failed to commit transaction.", err);
      }
    }
    if (auto ferr2 = files.Err()) {
      Log(ferr2).Errorf("Error getting files with no metadata from database, Err: %v\n", ferr2);
      return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error getting files with no metadata from database", ferr2);
    }
    files.Close();
    // The object goes with its chunk, named by the ids as read (a UUID made
    // of one that is not canonical would name no row); a failure here
    // (logged by the removal) does not stop the walk, but the purge reports
    // it at the end.
    if (auto derr = deleteObjectAndChunks(chunk, object); derr && !failed) failed = derr;
  }
  if (auto rerr = rows.Err()) {
    Log(rerr).Errorf("Error getting chunks with use count 1 from database, Err: %v\n", rerr);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error deleting chunks with use count 1 from database", rerr);
  }
  return failed;
}

}  // namespace pyxsql
