#pragma once
// The content tables: objects, chunks, files and the file tree, and the
// removals that span them.
//
// Ids that name objects, chunks and files are bound as their lower-case
// 36-character text; ids taken as text are bound as given. A cursor handed
// out is open; the caller reads and closes it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/gotime/gotime.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/db/pyxsql/core.h"
#include "zor/microservices/common/zalmsg/content.h"
#include "zor/microservices/common/zalmsg/runhistory.h"
#include "zor/microservices/common/zalmsg/tierviews.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace pyxsql {

// What the chunk-to-object lookups read. Time: the chunk's time in UTC, as
// the database's text (only with the timestamp lookup).
struct ChunkObject {
  zalmsg::UUID ObjectID;
  zalmsg::CloudAccountIDT Target = 0;
  std::string Bucket;
  std::int64_t EncKey = 0;
  std::int64_t UseCount = 0;
  std::string Time;
  std::uint64_t Size = 0;
};

// What GetObjectfromJournal reads: cloud account and bucket of the object.
struct ObjectLocation {
  zalmsg::CloudAccountIDT Target = 0;
  std::string Bucket;
};

// What RetrieveObjectInfoByCheckSum reads; NotFound without such an object.
struct ObjectByCheckSum {
  zalmsg::UUID ObjectID;
  std::int64_t UseCount = 0;
  bool NotFound = false;
};

// What RetrieveFileDetails reads: the insert time of the file's rows as text
// and the number of its rows.
struct FileDetails {
  std::string Time;
  std::int64_t Rows = 0;
};

// What GetFileInfo reads: the top name (the node under "root"), the own name,
// and the names between them from the top down, followed by one empty text.
struct FileInfo {
  std::string Top;
  std::string Name;
  std::vector<std::string> Between;
};

class ContentJournals : public virtual Core {
 public:
  ContentJournals() = default;
  ContentJournals(const ContentJournals&) = delete;
  ContentJournals& operator=(const ContentJournals&) = delete;

  // objects (core_object_journal)
  gofmt::error initObjectJournal();
  void finiObjectJournal();
  // The new object has use count 1.
  gofmt::error AddtoObjectJournalwithTx(sql::Tx& tx, const zalmsg::UUID& object, zalmsg::TierIDT tier,
                                        zalmsg::CloudAccountIDT account, const std::string& bucket, std::int64_t size,
                                        const std::string& hash, std::int64_t enckey);
  // Cloud account and bucket of the object.
  gofmt::Result<ObjectLocation> GetObjectfromJournal(const zalmsg::UUID& object);
  // Cursor of object-id texts.
  gofmt::Result<sql::Rows> GetObjectsByTierID(zalmsg::TierIDT tier);
  gofmt::error DeletefromObjectJournalwithTx(sql::Tx& tx, const zalmsg::UUID& object);
  // Every object of the tier, in one transaction, 20000 rows per statement.
  gofmt::error ForceDeleteFromObjectJournal(zalmsg::TierIDT tier);
  gofmt::error ForceDeletefromObjectJournalwithTxandLimit(sql::Tx& tx, zalmsg::TierIDT tier, std::int64_t limit);
  gofmt::Result<bool> IsCloudAccountInUseByData(zalmsg::CloudAccountIDT account);
  // Cursor of (chunk-id text, object-id text) of the tier's objects.
  gofmt::Result<sql::Rows> GetChunksAndObjectsByTierID(zalmsg::TierIDT tier);

  // chunks (core_chunk_journal)
  gofmt::error initChunkJournal();
  void finiChunkJournal();
  gofmt::error AddtoChunkJournalwithTx(sql::Tx& tx, const zalmsg::UUID& chunk, const zalmsg::UUID& object);
  gofmt::Result<ChunkObject> RetrieveObjectfromChunk(const zalmsg::UUID& chunk);
  // "ErrNoSuchEntry" "Deleted Chunk" when the object's use count is below 1.
  gofmt::Result<ChunkObject> RetrieveObjectfromChunkWithTimestamp(const zalmsg::UUID& chunk);
  gofmt::Result<std::string> GetObjectIdForChunkId(const std::string& chunk);
  gofmt::error DecreaseUseCountinChunkJournalwithTx(const std::vector<zalmsg::FileChunkInfo>& chunks, sql::Tx& tx);
  // Lowers the use count behind each chunk, all in one transaction; deletes no row.
  gofmt::error DeletefromChunkJournal(const std::vector<zalmsg::Chunk>& chunks);
  // Cursor of (chunk-id text, object-id text) whose object's use count is 0.
  gofmt::Result<sql::Rows> GetUnUsedChunksfromJournal();
  // Object and use count of a stored object with that checksum; not-found
  // true (and no error) when there is none.
  gofmt::Result<ObjectByCheckSum> RetrieveObjectInfoByCheckSum(zalmsg::TierIDT tier, zalmsg::CloudAccountIDT account,
                                                               const std::string& bucket, const std::string& hash);

  // objects with their chunks, each in a transaction of its own
  gofmt::error AddtoObjectandChunkJournal(const zalmsg::UUID& chunk, const zalmsg::UUID& object, zalmsg::TierIDT tier,
                                          zalmsg::CloudAccountIDT account, const std::string& bucket, std::int64_t size,
                                          const std::string& hash, std::int64_t enckey);
  gofmt::error UpdateObjectAndChunkJournalOnDeDup(const zalmsg::UUID& object, const zalmsg::UUID& chunk,
                                                  std::int64_t usecount);
  gofmt::error UpdateUsageCountOnObject(const zalmsg::UUID& object, std::int64_t usecount);
  gofmt::error UpdateUsageCountOnObjectWithTx(sql::Tx& tx, const zalmsg::UUID& object, std::int64_t usecount);
  // The object goes, and its chunk rows with it.
  gofmt::error DeletefromObjectandChunkJournal(const zalmsg::UUID& chunk, const zalmsg::UUID& object);

  // files (core_file_journal, file_status_monitor)
  gofmt::error initFileJournal();
  void finiFileJournal();
  gofmt::error AddtoFileJournal(const zalmsg::UUID& file, const std::vector<zalmsg::FileChunkInfo>& chunks);
  gofmt::Result<std::vector<zalmsg::FileChunkInfo>> RetrievefromFileJournal(const std::string& file);
  gofmt::Result<std::string> RetrieveFileTimestamp(const std::string& file);
  // The insert time of the file's rows as text and the number of its rows.
  gofmt::Result<FileDetails> RetrieveFileDetails(const std::string& file);
  gofmt::error DeletefromFileJournalwithTx(const std::string& file, sql::Tx& tx);
  // Cursor of the file ids of the rows that use the chunk.
  gofmt::Result<sql::Rows> GetDanglingFilesFromFileJournal(const std::string& chunk);
  gofmt::Result<std::uint64_t> GetCountFromFileJournal();
  gofmt::error WatchFileForModify(const std::string& file, const gotime::Time& ttl);
  gofmt::error UnWatchFileForModify(const std::string& file);
  gofmt::error DeletefromFileStatusMonitor(std::int64_t limit, zalmsg::TierIDT tier);
  // A page of at most 50 watched files whose time has passed, oldest first.
  gofmt::Result<std::vector<zalmsg::FileT>> GetAllFilesForStatusCheck(int offset);
  gofmt::Result<std::vector<zalmsg::ChunkInfo>> GetChunkInfoForFile(const std::string& file);

  // file tree (core_metadata_journal)
  gofmt::error initMetadataJournal();
  void finiMetadataJournal();
  gofmt::error AddtoMetadataJournal(const std::string& file, std::uint32_t source, const std::string& parent,
                                    const std::string& name, bool isfile, const std::string& metadata);
  // Fills info from the node of info->FileID.
  gofmt::error RetrievefromMetadataJournal(zalmsg::MetadataInfo* info);
  gofmt::error UpdateMetadataJournal(const std::string& file, std::uint32_t source, const std::string& parent,
                                     const std::string& name, bool isfile, const std::string& metadata);
  gofmt::error CheckFileIDfromMetadataJournal(const std::string& file);
  gofmt::error DeletefromMetadataJournalwithTx(const std::string& file, sql::Tx& tx);
  // Whether the tier has a file node.
  gofmt::Result<bool> IsSourceInUse(std::uint32_t tier);
  gofmt::error DeletefromMetadataJournalForTierIDwithTxandLimit(sql::Tx& tx, std::int64_t limit, zalmsg::TierIDT tier);
  // Top name (the node under "root"), own name, and the names between them
  // from the top down, followed by one empty text.
  gofmt::Result<FileInfo> GetFileInfo(const std::string& file);
  gofmt::Result<std::string> GetVolFromFileID(const std::string& file);
  // Cursor of the ids of every node of the tier.
  gofmt::Result<sql::Rows> GetFileIDsFromMetaDataJournalByTierID(std::uint32_t tier);
  gofmt::error UpdateMetadataDst(const std::string& file, const std::string& parent, const std::string& name);

  // removals across the content tables
  gofmt::error DeletefromAllJournals(const std::string& file, const std::vector<zalmsg::FileChunkInfo>& chunks,
                                     bool remove_node);
  gofmt::error ForceDeleteFromAllJournals(zalmsg::TierIDT tier);
  gofmt::error ForceDeleteFromMetaDataAndFileJournals(zalmsg::TierIDT tier);
  gofmt::error DeleteDanglingFiles(zalmsg::TierIDT tier);

 private:
  // The object named by its id as the table holds it: a removal of what was
  // read back reaches its row even when the id is not a canonical UUID.
  gofmt::error deleteObjectWithTx(sql::Tx& tx, const std::string& object);
  gofmt::error deleteObjectAndChunks(const std::string& chunk, const std::string& object);

  // Prepared by each table's set-up; let go (and so closed) by its close and
  // at the end.
  struct ObjectStatements {
    std::shared_ptr<sql::Stmt> object_location;
  };
  struct ChunkStatements {
    std::shared_ptr<sql::Stmt> chunk_object;
    std::shared_ptr<sql::Stmt> chunk_object_utc;
  };
  struct FileStatements {
    std::shared_ptr<sql::Stmt> file_chunks;
    std::shared_ptr<sql::Stmt> file_time;
  };
  struct TreeStatements {
    std::shared_ptr<sql::Stmt> insert_node;
    std::shared_ptr<sql::Stmt> read_node;
    std::shared_ptr<sql::Stmt> update_node;
    std::shared_ptr<sql::Stmt> node_name;
  };

  ObjectStatements objects_;
  ChunkStatements chunks_;
  FileStatements files_;
  TreeStatements tree_;
};

}  // namespace pyxsql
