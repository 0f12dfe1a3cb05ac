#pragma once
// The catalog store: the process-wide SQL store of the product database
// "ZORCore" with the policy-engine tables (agents, cloud accounts, policies,
// tiers, ...) and the tables of tiered content.
//
//   pyxsql::SqlDB& s = pyxsql::Instance();
//   if (auto err = s.Init()) ...            // database, pool, every table
//   auto [agent, err] = s.FindByAgentNameInAgentsListJournal("a1");
//   auto [tx, err] = s.Begin();             // rolled back unless committed
//   s.Fini();
//
// The dialect follows the database address: one with ":" (host:port) is
// MySQL/MariaDB, any other ("server=host;port=1433") Microsoft SQL Server.
// Every operation returns its failure as an error, mostly a coded error of
// pyxerr; operations whose names end in WithTx, Tx or take a transaction run
// in the caller's transaction and never commit or roll it back.
//
// Init and Fini run on one thread at a time and never while operations run;
// between them the operations share the pool from any number of threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/gotime/gotime.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/microservices/common/zalmsg/content.h"
#include "zor/microservices/common/zalmsg/runhistory.h"
#include "zor/microservices/common/zalmsg/tierviews.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace pyxsql {

// The SQL dialect of the store: 1 is Microsoft SQL Server; any other value
// (0 in practice) MySQL/MariaDB.
using DatastoreType = int;
inline constexpr DatastoreType DatastoreMSSQL = 1;
inline constexpr DatastoreType DatastoreMySQL = 0;

// ---- services of the key package ---------------------------------------------
// Init looks the database up at every call.

using DBCreds = zcrypt::DBCreds;
using DBSecureInfo = zcrypt::DBSecureInfo;

struct KeyServices {
  std::function<gofmt::error(DBCreds* out)> GetDBCreds;
  std::function<gofmt::error(DBSecureInfo* out)> GetDBSecureInfo;
  std::function<gofmt::error(std::string* out)> GetDBConnParam;
};

// The key package's functions (zcrypt), in place until SetKeyServices.
KeyServices DefaultKeyServices();
// Replaces the services (tests put fakes in place). A missing one makes the
// operation that needs it fail.
void SetKeyServices(KeyServices services);

// ---- shared helpers ----------------------------------------------------------

// A time column that may be NULL. Scan takes a date-and-time value, or its
// text "2021-03-04 05:06:07[.fraction]" read as UTC; NULL leaves Valid false.
struct NullTime {
  gotime::Time Time;
  bool Valid = false;

  gofmt::error Scan(const sql::Value& v);
};

// A change of one policy: each flag takes its value into the update.
struct ModifyPolicyRequestT {
  bool NameChangeRequired = false;
  std::string Name;
  bool DescriptionChangeRequired = false;
  std::string Description;
  bool RulesChangeRequired = false;
  std::uint16_t Version = 0;  // carried with a rules change, not written
  std::string Rules;
  bool StatusChageRequired = false;
  std::uint8_t Status = 0;
};
GO_RECORD(ModifyPolicyRequestT, (NameChangeRequired), (Name), (DescriptionChangeRequired), (Description),
          (RulesChangeRequired), (Version), (Rules), (StatusChageRequired), (Status))

// --- encryption policy ---

// The encryption policy, stored as the JSON text of these four members.
struct CryptPolicy {
  std::uint8_t EncMgmtType = 0;
  std::uint16_t Version = 0;
  std::uint16_t EncKeySize = 0;
  std::uint16_t Poolsize = 0;
};
GO_RECORD(CryptPolicy, (EncMgmtType, "encMgmtType"), (Version, "version"), (EncKeySize, "encryptKeySize"),
          (Poolsize, "encryptPoolSize"))

// --- end of encryption policy ---

// ---- the store -------------------------------------------------------------------

class SqlDB {
 public:
  // ---- frame ----
  // Looks the database up, creates "ZORCore" when missing, opens and pings a
  // new pool and sets every catalog table up, in the order of the foreign keys.
  gofmt::error Init();
  // Closes every prepared statement and the pool; safe after a failed Init
  // and when repeated.
  void Fini();
  // A transaction on the pool ("ErrDBAccessFailed" when none can start).
  gofmt::Result<sql::Tx> Begin();

  // ---- inserts that return the new row's id ----
  // The prepared statement carries the SQL Server identity query already.
  gofmt::Result<std::int64_t> InsertWrapperStmt(sql::Stmt& stmt, const sql::Args& args);
  gofmt::Result<std::int64_t> InsertWrapperQuery(std::string_view query, const sql::Args& args);
  gofmt::Result<std::int64_t> InsertWrapperTx(sql::Tx& tx, std::string_view query, const sql::Args& args);

  // ---- agents (policy_agents) ----
  // Inserts the agent, or brings host and capabilities of the agent of that
  // name up to date; returns the caller's record.
  gofmt::Result<zalmsg::DbAgent> AddToAgentsListJournal(const zalmsg::DbAgent& agent);
  gofmt::Result<zalmsg::DbAgent> FindByAgentIDInAgentsListJournal(const std::string& id);
  gofmt::Result<zalmsg::DbAgent> FindByAgentNameInAgentsListJournal(const std::string& name);
  gofmt::error UpdateAgentHostInfoInListJournal(const std::string& name, const std::string& host);
  // capabilities: the list already joined with ",".
  gofmt::error UpdateAgentCapabilitiesInListJournal(const std::string& name, const std::string& capabilities);
  gofmt::error DeleteFromAgentsListJournal(const std::string& id);
  gofmt::Result<std::vector<zalmsg::DbAgent>> GetAllInAgentsListJournal();
  gofmt::error DeleteAllFromAgentsListJournal();

  // ---- cloud accounts (policy_cloudaccounts) ----
  // A secret key is stored and read back as exactly the caller's bytes (up
  // to 512); the store neither encodes nor encrypts it.
  gofmt::Result<zalmsg::AddCloudAccountResponse> AddToCloudAccount(
      const zalmsg::AddCloudAccountRequest& req);
  gofmt::Result<zalmsg::AddCloudAccountResponse> AddToCloudAccountWithTx(
      sql::Tx& tx, const zalmsg::AddCloudAccountRequest& req);
  gofmt::Result<zalmsg::DbCloudAccount> FindByIDInCloudAccountJournal(zalmsg::CloudAccountIDT id);
  gofmt::Result<zalmsg::DbCloudAccount> FindByNameInCloudAccountJournal(const std::string& name);
  // Newest first.
  gofmt::Result<std::vector<zalmsg::DbCloudAccount>> GetAllInCloudAccountJournal();
  gofmt::error DeleteFromCloudAccountJournal(zalmsg::CloudAccountIDT id);
  gofmt::error ModifyInCloudAccount(zalmsg::CloudAccountIDT id, const zalmsg::ModifyCloudAccountRequestT& req);
  gofmt::error ModifyInCloudAccountWithTx(sql::Tx& tx, zalmsg::CloudAccountIDT id,
                                          const zalmsg::ModifyCloudAccountRequestT& req);

  // ---- policies (policy_policies) ----
  // Adds the all-files master policy (one more row at every call).
  gofmt::error InitGlobalFilesPolicy();
  // Any status; MasterID and Status stay 0.
  gofmt::Result<zalmsg::DbPolicy> FindByPolicyNameInPoliciesJournal(const std::string& name);
  gofmt::Result<zalmsg::DbPolicy> FindByPolicyIDInPoliciesJournal(zalmsg::PolicyIDT id);
  // True when no active policy has the name.
  gofmt::Result<bool> CheckForUniqueName(const std::string& name);
  // The record back with its new PolicyID (the given one is ignored).
  gofmt::Result<zalmsg::DbPolicy> AddToPoliciesJournal(const zalmsg::DbPolicy& policy);
  // tx null: AddToPoliciesJournal.
  gofmt::Result<zalmsg::DbPolicy> AddToPoliciesJournalTx(const zalmsg::DbPolicy& policy, sql::Tx* tx);
  // Active policies, newest first, without the master policy.
  gofmt::Result<std::vector<zalmsg::DbPolicy>> GetAllFromPoliciesJournal();
  // Marks the policy, its master and the master's other policies deleted.
  gofmt::error DeleteFromPolicyListJournal(zalmsg::PolicyIDT id);
  // tx null: on the pool.
  gofmt::error ModifyInPolicyListJournal(zalmsg::PolicyIDT id, const ModifyPolicyRequestT& req, sql::Tx* tx);
  // Writes name, description and rules.
  gofmt::Result<zalmsg::DbPolicy> UpdateInPolicyListJournal(zalmsg::PolicyIDT id,
                                                           const zalmsg::DbPolicy& policy);
  // Every row, master and deleted ones included.
  gofmt::Result<std::int64_t> GetPolicyCount();

  // ---- tiers (policy_tiers) ----
  gofmt::Result<zalmsg::DbTier> AddToTiersWithTx(sql::Tx& tx, const zalmsg::DbTier& tier);
  // ID, CloudAccountID, BucketName and Encryption of every tier.
  gofmt::Result<std::vector<zalmsg::DbTier>> GetMinimalTiersJournalInfo();
  gofmt::Result<zalmsg::DbTier> FindByIDInTiersJournal(zalmsg::TierIDT id);
  // BucketName and Region of the account's tiers.
  gofmt::Result<std::vector<zalmsg::DbTier>> FindByCloudIDInTiersJournal(zalmsg::CloudAccountIDT id);
  // Every field but NextRun and NextStopRun.
  gofmt::Result<zalmsg::DbTier> FindByTierInTiersJournal(const std::string& agent_id,
                                                        const std::string& primary_volume);
  gofmt::error DeleteFromTiersWithTx(sql::Tx& tx, zalmsg::TierIDT id);
  gofmt::error ModifyInTiersWithTx(sql::Tx& tx, zalmsg::TierIDT id, const zalmsg::ModifyTierRequestT& req);
  gofmt::error ModifyInTiersJournal(zalmsg::TierIDT id, const zalmsg::ModifyTierRequestT& req);
  // Every tier of the old policy moves to the new one.
  gofmt::error UpdatePolicyIDinTier(zalmsg::PolicyIDT old_id, zalmsg::PolicyIDT new_id, sql::Tx& tx);

  // --- run history, tier views, encryption keys ---

  // run history (policy_runhistory, view policy_runinfo_latest)
  gofmt::error initRunHistoryJournal();
  void finiRunHistoryJournal();
  // The record back with its new ID; start and end are stored cut to whole
  // seconds, and the start time is the run's first last-update time.
  gofmt::Result<zalmsg::DbRunHistory> AddToRunHistoryJournal(const zalmsg::DbRunHistory& run);
  // The change-flag update; times are written as given. An id that names no
  // run is no failure.
  gofmt::error ModifyInRunHistory(zalmsg::RunIDT id, const zalmsg::ModifyRunInfoRequestT& req);
  gofmt::error ModifyInRunHistorywithTx(sql::Tx& tx, zalmsg::RunIDT id, const zalmsg::ModifyRunInfoRequestT& req);
  // PolicyID stays 0.
  gofmt::Result<zalmsg::DbRunHistory> FindByRunIDInRunHistory(zalmsg::RunIDT id);
  // The first such run the database gives; "ErrNoRunningJobs" when none.
  gofmt::Result<zalmsg::DbRunHistory> FindRunningJobInRunHistory(zalmsg::TierIDT tier);
  gofmt::Result<zalmsg::DbRunHistory> FindStoppedJobInRunHistory(zalmsg::TierIDT tier);
  // Only ID: the tier's highest completed run that is no recall estimate, 0
  // when there is none.
  gofmt::Result<zalmsg::DbRunHistory> FindLastCompletedJobInRunHistory(zalmsg::TierIDT tier);
  gofmt::Result<bool> CheckForPolicyIDInRHist(zalmsg::PolicyIDT policy);
  gofmt::Result<std::int64_t> GetCountInRHist();
  // Whether the tier has runs and the last of them, in the database's order,
  // migrated files.
  gofmt::Result<bool> IsRunHistoryExistsForTierAndFilesMigrated(zalmsg::TierIDT tier);
  // Tier id, cloud account id, bucket and encryption of the run's tier.
  std::tuple<std::uint32_t, std::uint32_t, std::string, bool, gofmt::error> GetSourceAndTargetDetails(
      zalmsg::RunIDT id);
  // Up to count runs after (forward) or before the run id, of the tier; 0
  // for either means any. End reached: no further run follows.
  std::tuple<std::vector<zalmsg::DbRunHistory>, bool, gofmt::error> GetPartlyFromRunHistory(zalmsg::TierIDT tier,
                                                                                           zalmsg::RunIDT run,
                                                                                           bool forward,
                                                                                           std::uint16_t count);
  // Tiers whose latest run has one of the statuses (at least one needed).
  gofmt::Result<std::vector<zalmsg::TierInfoWithLatestRunDetailT>> GetCloudTiersListWithStatus(
      const std::vector<std::string>& statuses);
  gofmt::Result<std::vector<zalmsg::DbRunIDTierIDPair>> GetCloudTiersListForAgentWithStatus(
      const std::string& agent, const std::vector<std::string>& statuses);
  gofmt::error CompleteJobInRunHistory(zalmsg::RunIDT id, const gotime::Time& end, std::uint64_t estimated_space,
                                       std::uint8_t estimate_for_recall);
  gofmt::error UpdateJobStatusInRunHistory(zalmsg::RunIDT id, const std::string& status,
                                           const std::string& error_details, const gotime::Time& time,
                                           const std::string& stop_source);
  gofmt::error UpdateJobFailureInRunHistory(zalmsg::RunIDT id, const std::string& status,
                                            const std::string& error_details, const gotime::Time& time);
  gofmt::error IncrementInstanceInRunHistory(zalmsg::RunIDT id);
  gofmt::error UpdateFileCountDataSizeInRunHistory(zalmsg::RunIDT id, std::uint64_t files, std::uint64_t bytes,
                                                   bool migrated);
  // Every running run becomes failed (after a crash or stop).
  gofmt::error FailAllRunningJobsInRunHistory();
  gofmt::error DeletefromRunHistoryForTierIDwithTx(sql::Tx& tx, zalmsg::TierIDT tier);

  // tier views (policy_tiers_view, with the latest runs)
  gofmt::Result<zalmsg::DbTierView> FindByIDInTiersView(zalmsg::TierIDT id);
  gofmt::Result<zalmsg::DbTierView> FindByTierNameInTiersView(const std::string& agent,
                                                             const std::string& primary_volume);
  // Newest first. A row that cannot be read is still listed, and the last
  // such failure comes with the list.
  gofmt::Result<std::vector<zalmsg::DbTierView>> GetAllInTiersView();
  // Tiers without a shadow volume.
  gofmt::Result<std::vector<zalmsg::DbTierView>> GetCloudInTiersView();
  // Tiers with a shadow volume.
  gofmt::Result<std::vector<zalmsg::DbTierView>> GetGXWInTiersView();
  // Each tier with its latest run ("Yet to Start" and zeros without one).
  gofmt::Result<std::vector<zalmsg::DbTierStatusView>> GetAllInTiersStatusView();
  gofmt::error MarkTierDeactive(zalmsg::TierIDT id);
  gofmt::Result<bool> IsCloudAccountUsedByTiers(zalmsg::CloudAccountIDT id);
  gofmt::Result<bool> IsPolicyUsedByTiers(zalmsg::PolicyIDT id);
  // One entry per tier with a non-empty epoch.
  gofmt::Result<std::vector<zalmsg::PingEpochsDBResp>> GetAllEpochs();

  // encryption keys (core_encrypt_journal, encrypt_pool) and policy
  // (encrypt_policy). Keys are the caller's bytes, at most 32.
  gofmt::error initEncryptJournal();
  void finiEncryptJournal();
  gofmt::error AddtoEncryptJournal(std::int64_t id, const std::string& key);
  gofmt::Result<std::string> GetKeyfromEncryptJournal(std::int64_t id);
  // Success when exactly one journal row has the identifier. Identifier
  // texts are signed 64-bit decimals ("-7", "+7"); any other text is
  // "ErrInputError" "Invalid encryptid" before a statement runs.
  gofmt::error CheckEncryptIDfromEncryptJournal(const std::string& id);
  gofmt::error DeletefromEncryptJournalwithTx(const std::string& id, sql::Tx& tx);
  gofmt::Result<std::string> GetKeyfromEncryptPool(std::int64_t id);
  gofmt::error AddtoEncryptPoolwithTx(std::int64_t id, const std::string& key, sql::Tx& tx);
  gofmt::error UpdateEncryptPoolwithTx(std::int64_t id, const std::string& key, sql::Tx& tx);
  // The policy of the first row the database gives; none for an empty table.
  gofmt::Result<std::optional<CryptPolicy>> GetEncryptPolicy();
  // Updates the first row and adds one more (two on an empty table).
  gofmt::error UpdateEncryptPolicy(const CryptPolicy& policy);
  // Adds a row to an empty table, else updates the first row; management
  // type 2 adds one more row.
  gofmt::error UpdateEncryptPolicyTr(const CryptPolicy& policy, sql::Tx& tx);
  // Keeps "bk_<table>" level with the table, else makes "bkk_<table>" anew.
  void UpdateBackupTables(const std::string& table);

  // --- end of run history, tier views, encryption keys ---

  // ---- set-up and close of each table, in the order Init and Fini call them ----
  gofmt::error initCloudAccountJournal();
  gofmt::error initAgentsListJournal();
  gofmt::error initPolicyJournal();
  gofmt::error initTiersJournal();
  void finiCloudTiersJournal();
  void finiPolicyJournal();
  void finiAgentsListJournal();
  void finiCloudAccountJournal();

  // --- content tables: objects, chunks, files, file tree ---
  // Ids that name objects, chunks and files are bound as their lower-case
  // 36-character text; ids taken as text are bound as given. A cursor handed
  // out is open; the caller reads and closes it.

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

  // objects (core_object_journal)
  gofmt::error initObjectJournal();
  void finiObjectJournal();
  // The new object has use count 1.
  gofmt::error AddtoObjectJournalwithTx(sql::Tx& tx, const zalmsg::UUID& object, zalmsg::TierIDT tier,
                                        zalmsg::CloudAccountIDT account, const std::string& bucket,
                                        std::int64_t size, const std::string& hash, std::int64_t enckey);
  // Cloud account and bucket of the object.
  std::tuple<zalmsg::CloudAccountIDT, std::string, gofmt::error> GetObjectfromJournal(const zalmsg::UUID& object);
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
  std::tuple<zalmsg::UUID, std::int64_t, bool, gofmt::error> RetrieveObjectInfoByCheckSum(
      zalmsg::TierIDT tier, zalmsg::CloudAccountIDT account, const std::string& bucket, const std::string& hash);

  // objects with their chunks, each in a transaction of its own
  gofmt::error AddtoObjectandChunkJournal(const zalmsg::UUID& chunk, const zalmsg::UUID& object, zalmsg::TierIDT tier,
                                          zalmsg::CloudAccountIDT account, const std::string& bucket,
                                          std::int64_t size, const std::string& hash, std::int64_t enckey);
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
  std::tuple<std::string, std::int64_t, gofmt::error> RetrieveFileDetails(const std::string& file);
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
  gofmt::error DeletefromMetadataJournalForTierIDwithTxandLimit(sql::Tx& tx, std::int64_t limit,
                                                                zalmsg::TierIDT tier);
  // Top name (the node under "root"), own name, and the names between them
  // from the top down, followed by one empty text.
  std::tuple<std::string, std::string, std::vector<std::string>, gofmt::error> GetFileInfo(const std::string& file);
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
  // --- end of content tables ---

  // The dialect, set by Init.
  DatastoreType dbType = DatastoreMySQL;
  // The pool on "ZORCore"; null until Init opens one. Fini closes it and
  // keeps it.
  std::shared_ptr<sql::Pool> db;
  // The pool the operations run on: db, or while there is none a closed
  // stand-in, so that an operation before any pool fails as after Fini.
  sql::Pool& pool() const;

 private:
  gofmt::error initEngineJournals();
  gofmt::error initCoreJournals();
  void finiEngineJournals();
  void finiCoreJournals();

};

// The process-wide store, created empty on first use.
SqlDB& Instance();

}  // namespace pyxsql
