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
#include "platform/gofmt/result.h"
#include "platform/gotime/gotime.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/crypt/dbsettings.h"
#include "zor/microservices/common/db/pyxsql/agents.h"
#include "zor/microservices/common/db/pyxsql/cloudaccounts.h"
#include "zor/microservices/common/db/pyxsql/content.h"
#include "zor/microservices/common/db/pyxsql/core.h"
#include "zor/microservices/common/db/pyxsql/enckeys.h"
#include "zor/microservices/common/db/pyxsql/policies.h"
#include "zor/microservices/common/db/pyxsql/runhistory.h"
#include "zor/microservices/common/db/pyxsql/tiers.h"
#include "zor/microservices/common/zalmsg/content.h"
#include "zor/microservices/common/zalmsg/runhistory.h"
#include "zor/microservices/common/zalmsg/tierviews.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace pyxsql {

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

// ---- the store -------------------------------------------------------------------

// The store holds one object per table group, each owning its statements, on
// the shared core (the pool and the dialect); the system's operations are
// forwarded to them under their own names.
class SqlDB : public Core {
 public:
  using ChunkObject = ::pyxsql::ChunkObject;

  SqlDB() = default;

  // ---- frame ----
  // Looks the database up, creates "ZORCore" when missing, opens and pings a
  // new pool and sets every catalog table up, in the order of the foreign keys.
  gofmt::error Init();
  // Closes every prepared statement and the pool; safe after a failed Init
  // and when repeated.
  void Fini();

  // ---- agents (policy_agents): AgentsListJournal ----
  gofmt::Result<zalmsg::DbAgent> AddToAgentsListJournal(const zalmsg::DbAgent& agent) {
    return agents_.AddToAgentsListJournal(agent);
  }
  gofmt::Result<zalmsg::DbAgent> FindByAgentIDInAgentsListJournal(const std::string& id) {
    return agents_.FindByAgentIDInAgentsListJournal(id);
  }
  gofmt::Result<zalmsg::DbAgent> FindByAgentNameInAgentsListJournal(const std::string& name) {
    return agents_.FindByAgentNameInAgentsListJournal(name);
  }
  gofmt::error UpdateAgentHostInfoInListJournal(const std::string& name, const std::string& host) {
    return agents_.UpdateAgentHostInfoInListJournal(name, host);
  }
  gofmt::error UpdateAgentCapabilitiesInListJournal(const std::string& name, const std::string& capabilities) {
    return agents_.UpdateAgentCapabilitiesInListJournal(name, capabilities);
  }
  gofmt::error DeleteFromAgentsListJournal(const std::string& id) { return agents_.DeleteFromAgentsListJournal(id); }
  gofmt::Result<std::vector<zalmsg::DbAgent>> GetAllInAgentsListJournal() {
    return agents_.GetAllInAgentsListJournal();
  }
  gofmt::error DeleteAllFromAgentsListJournal() { return agents_.DeleteAllFromAgentsListJournal(); }

  // ---- cloud accounts (policy_cloudaccounts): CloudAccountJournal ----
  gofmt::Result<zalmsg::AddCloudAccountResponse> AddToCloudAccount(const zalmsg::AddCloudAccountRequest& req) {
    return cloudaccounts_.AddToCloudAccount(req);
  }
  gofmt::Result<zalmsg::AddCloudAccountResponse> AddToCloudAccountWithTx(
      sql::Tx& tx, const zalmsg::AddCloudAccountRequest& req) {
    return cloudaccounts_.AddToCloudAccountWithTx(tx, req);
  }
  gofmt::Result<zalmsg::DbCloudAccount> FindByIDInCloudAccountJournal(zalmsg::CloudAccountIDT id) {
    return cloudaccounts_.FindByIDInCloudAccountJournal(id);
  }
  gofmt::Result<zalmsg::DbCloudAccount> FindByNameInCloudAccountJournal(const std::string& name) {
    return cloudaccounts_.FindByNameInCloudAccountJournal(name);
  }
  gofmt::Result<std::vector<zalmsg::DbCloudAccount>> GetAllInCloudAccountJournal() {
    return cloudaccounts_.GetAllInCloudAccountJournal();
  }
  gofmt::error DeleteFromCloudAccountJournal(zalmsg::CloudAccountIDT id) {
    return cloudaccounts_.DeleteFromCloudAccountJournal(id);
  }
  gofmt::error ModifyInCloudAccount(zalmsg::CloudAccountIDT id, const zalmsg::ModifyCloudAccountRequestT& req) {
    return cloudaccounts_.ModifyInCloudAccount(id, req);
  }
  gofmt::error ModifyInCloudAccountWithTx(
      sql::Tx& tx, zalmsg::CloudAccountIDT id, const zalmsg::ModifyCloudAccountRequestT& req) {
    return cloudaccounts_.ModifyInCloudAccountWithTx(tx, id, req);
  }

  // ---- policies (policy_policies): PolicyJournal ----
  gofmt::error InitGlobalFilesPolicy() { return policies_.InitGlobalFilesPolicy(); }
  gofmt::Result<zalmsg::DbPolicy> FindByPolicyNameInPoliciesJournal(const std::string& name) {
    return policies_.FindByPolicyNameInPoliciesJournal(name);
  }
  gofmt::Result<zalmsg::DbPolicy> FindByPolicyIDInPoliciesJournal(zalmsg::PolicyIDT id) {
    return policies_.FindByPolicyIDInPoliciesJournal(id);
  }
  gofmt::Result<bool> CheckForUniqueName(const std::string& name) { return policies_.CheckForUniqueName(name); }
  gofmt::Result<zalmsg::DbPolicy> AddToPoliciesJournal(const zalmsg::DbPolicy& policy) {
    return policies_.AddToPoliciesJournal(policy);
  }
  gofmt::Result<zalmsg::DbPolicy> AddToPoliciesJournalTx(const zalmsg::DbPolicy& policy, sql::Tx* tx) {
    return policies_.AddToPoliciesJournalTx(policy, tx);
  }
  gofmt::Result<std::vector<zalmsg::DbPolicy>> GetAllFromPoliciesJournal() {
    return policies_.GetAllFromPoliciesJournal();
  }
  gofmt::error DeleteFromPolicyListJournal(zalmsg::PolicyIDT id) { return policies_.DeleteFromPolicyListJournal(id); }
  gofmt::error ModifyInPolicyListJournal(zalmsg::PolicyIDT id, const ModifyPolicyRequestT& req, sql::Tx* tx) {
    return policies_.ModifyInPolicyListJournal(id, req, tx);
  }
  gofmt::Result<zalmsg::DbPolicy> UpdateInPolicyListJournal(zalmsg::PolicyIDT id, const zalmsg::DbPolicy& policy) {
    return policies_.UpdateInPolicyListJournal(id, policy);
  }
  gofmt::Result<std::int64_t> GetPolicyCount() { return policies_.GetPolicyCount(); }

  // ---- tiers (policy_tiers) and tier views: TiersJournal ----
  gofmt::Result<zalmsg::DbTier> AddToTiersWithTx(sql::Tx& tx, const zalmsg::DbTier& tier) {
    return tiers_.AddToTiersWithTx(tx, tier);
  }
  gofmt::Result<std::vector<zalmsg::DbTier>> GetMinimalTiersJournalInfo() {
    return tiers_.GetMinimalTiersJournalInfo();
  }
  gofmt::Result<zalmsg::DbTier> FindByIDInTiersJournal(zalmsg::TierIDT id) { return tiers_.FindByIDInTiersJournal(id); }
  gofmt::Result<std::vector<zalmsg::DbTier>> FindByCloudIDInTiersJournal(zalmsg::CloudAccountIDT id) {
    return tiers_.FindByCloudIDInTiersJournal(id);
  }
  gofmt::Result<zalmsg::DbTier> FindByTierInTiersJournal(
      const std::string& agent_id, const std::string& primary_volume) {
    return tiers_.FindByTierInTiersJournal(agent_id, primary_volume);
  }
  gofmt::error DeleteFromTiersWithTx(sql::Tx& tx, zalmsg::TierIDT id) { return tiers_.DeleteFromTiersWithTx(tx, id); }
  gofmt::error ModifyInTiersWithTx(sql::Tx& tx, zalmsg::TierIDT id, const zalmsg::ModifyTierRequestT& req) {
    return tiers_.ModifyInTiersWithTx(tx, id, req);
  }
  gofmt::error ModifyInTiersJournal(zalmsg::TierIDT id, const zalmsg::ModifyTierRequestT& req) {
    return tiers_.ModifyInTiersJournal(id, req);
  }
  gofmt::error UpdatePolicyIDinTier(zalmsg::PolicyIDT old_id, zalmsg::PolicyIDT new_id, sql::Tx& tx) {
    return tiers_.UpdatePolicyIDinTier(old_id, new_id, tx);
  }
  gofmt::Result<zalmsg::DbTierView> FindByIDInTiersView(zalmsg::TierIDT id) { return tiers_.FindByIDInTiersView(id); }
  gofmt::Result<zalmsg::DbTierView> FindByTierNameInTiersView(
      const std::string& agent, const std::string& primary_volume) {
    return tiers_.FindByTierNameInTiersView(agent, primary_volume);
  }
  gofmt::Result<std::vector<zalmsg::DbTierView>> GetAllInTiersView() { return tiers_.GetAllInTiersView(); }
  gofmt::Result<std::vector<zalmsg::DbTierView>> GetCloudInTiersView() { return tiers_.GetCloudInTiersView(); }
  gofmt::Result<std::vector<zalmsg::DbTierView>> GetGXWInTiersView() { return tiers_.GetGXWInTiersView(); }
  gofmt::Result<std::vector<zalmsg::DbTierStatusView>> GetAllInTiersStatusView() {
    return tiers_.GetAllInTiersStatusView();
  }
  gofmt::error MarkTierDeactive(zalmsg::TierIDT id) { return tiers_.MarkTierDeactive(id); }
  gofmt::Result<bool> IsCloudAccountUsedByTiers(zalmsg::CloudAccountIDT id) {
    return tiers_.IsCloudAccountUsedByTiers(id);
  }
  gofmt::Result<bool> IsPolicyUsedByTiers(zalmsg::PolicyIDT id) { return tiers_.IsPolicyUsedByTiers(id); }
  gofmt::Result<std::vector<zalmsg::PingEpochsDBResp>> GetAllEpochs() { return tiers_.GetAllEpochs(); }

  // ---- run history (policy_runhistory, policy_runinfo_latest): RunHistoryJournal ----
  gofmt::error initRunHistoryJournal() { return runhistory_.initRunHistoryJournal(); }
  void finiRunHistoryJournal() { return runhistory_.finiRunHistoryJournal(); }
  gofmt::Result<zalmsg::DbRunHistory> AddToRunHistoryJournal(const zalmsg::DbRunHistory& run) {
    return runhistory_.AddToRunHistoryJournal(run);
  }
  gofmt::error ModifyInRunHistory(zalmsg::RunIDT id, const zalmsg::ModifyRunInfoRequestT& req) {
    return runhistory_.ModifyInRunHistory(id, req);
  }
  gofmt::error ModifyInRunHistorywithTx(sql::Tx& tx, zalmsg::RunIDT id, const zalmsg::ModifyRunInfoRequestT& req) {
    return runhistory_.ModifyInRunHistorywithTx(tx, id, req);
  }
  gofmt::Result<zalmsg::DbRunHistory> FindByRunIDInRunHistory(zalmsg::RunIDT id) {
    return runhistory_.FindByRunIDInRunHistory(id);
  }
  gofmt::Result<zalmsg::DbRunHistory> FindRunningJobInRunHistory(zalmsg::TierIDT tier) {
    return runhistory_.FindRunningJobInRunHistory(tier);
  }
  gofmt::Result<zalmsg::DbRunHistory> FindStoppedJobInRunHistory(zalmsg::TierIDT tier) {
    return runhistory_.FindStoppedJobInRunHistory(tier);
  }
  gofmt::Result<zalmsg::DbRunHistory> FindLastCompletedJobInRunHistory(zalmsg::TierIDT tier) {
    return runhistory_.FindLastCompletedJobInRunHistory(tier);
  }
  gofmt::Result<bool> CheckForPolicyIDInRHist(zalmsg::PolicyIDT policy) {
    return runhistory_.CheckForPolicyIDInRHist(policy);
  }
  gofmt::Result<std::int64_t> GetCountInRHist() { return runhistory_.GetCountInRHist(); }
  gofmt::Result<bool> IsRunHistoryExistsForTierAndFilesMigrated(zalmsg::TierIDT tier) {
    return runhistory_.IsRunHistoryExistsForTierAndFilesMigrated(tier);
  }
  gofmt::Result<SourceAndTarget> GetSourceAndTargetDetails(zalmsg::RunIDT id) {
    return runhistory_.GetSourceAndTargetDetails(id);
  }
  gofmt::Result<RunHistoryPage> GetPartlyFromRunHistory(
      zalmsg::TierIDT tier, zalmsg::RunIDT run, bool forward, std::uint16_t count) {
    return runhistory_.GetPartlyFromRunHistory(tier, run, forward, count);
  }
  gofmt::Result<std::vector<zalmsg::TierInfoWithLatestRunDetailT>> GetCloudTiersListWithStatus(
      const std::vector<std::string>& statuses) {
    return runhistory_.GetCloudTiersListWithStatus(statuses);
  }
  gofmt::Result<std::vector<zalmsg::DbRunIDTierIDPair>> GetCloudTiersListForAgentWithStatus(
      const std::string& agent, const std::vector<std::string>& statuses) {
    return runhistory_.GetCloudTiersListForAgentWithStatus(agent, statuses);
  }
  gofmt::error CompleteJobInRunHistory(
      zalmsg::RunIDT id, const gotime::Time& end, std::uint64_t estimated_space, std::uint8_t estimate_for_recall) {
    return runhistory_.CompleteJobInRunHistory(id, end, estimated_space, estimate_for_recall);
  }
  gofmt::error UpdateJobStatusInRunHistory(
      zalmsg::RunIDT id, const std::string& status, const std::string& error_details, const gotime::Time& time, const std::string& stop_source) {
    return runhistory_.UpdateJobStatusInRunHistory(id, status, error_details, time, stop_source);
  }
  gofmt::error UpdateJobFailureInRunHistory(
      zalmsg::RunIDT id, const std::string& status, const std::string& error_details, const gotime::Time& time) {
    return runhistory_.UpdateJobFailureInRunHistory(id, status, error_details, time);
  }
  gofmt::error IncrementInstanceInRunHistory(zalmsg::RunIDT id) {
    return runhistory_.IncrementInstanceInRunHistory(id);
  }
  gofmt::error UpdateFileCountDataSizeInRunHistory(
      zalmsg::RunIDT id, std::uint64_t files, std::uint64_t bytes, bool migrated) {
    return runhistory_.UpdateFileCountDataSizeInRunHistory(id, files, bytes, migrated);
  }
  gofmt::error FailAllRunningJobsInRunHistory() { return runhistory_.FailAllRunningJobsInRunHistory(); }
  gofmt::error DeletefromRunHistoryForTierIDwithTx(sql::Tx& tx, zalmsg::TierIDT tier) {
    return runhistory_.DeletefromRunHistoryForTierIDwithTx(tx, tier);
  }

  // ---- encryption keys and policy: EncryptJournal ----
  gofmt::error initEncryptJournal() { return enckeys_.initEncryptJournal(); }
  void finiEncryptJournal() { return enckeys_.finiEncryptJournal(); }
  gofmt::error AddtoEncryptJournal(std::int64_t id, const std::string& key) {
    return enckeys_.AddtoEncryptJournal(id, key);
  }
  gofmt::Result<std::string> GetKeyfromEncryptJournal(std::int64_t id) { return enckeys_.GetKeyfromEncryptJournal(id); }
  gofmt::error CheckEncryptIDfromEncryptJournal(const std::string& id) {
    return enckeys_.CheckEncryptIDfromEncryptJournal(id);
  }
  gofmt::error DeletefromEncryptJournalwithTx(const std::string& id, sql::Tx& tx) {
    return enckeys_.DeletefromEncryptJournalwithTx(id, tx);
  }
  gofmt::Result<std::string> GetKeyfromEncryptPool(std::int64_t id) { return enckeys_.GetKeyfromEncryptPool(id); }
  gofmt::error AddtoEncryptPoolwithTx(std::int64_t id, const std::string& key, sql::Tx& tx) {
    return enckeys_.AddtoEncryptPoolwithTx(id, key, tx);
  }
  gofmt::error UpdateEncryptPoolwithTx(std::int64_t id, const std::string& key, sql::Tx& tx) {
    return enckeys_.UpdateEncryptPoolwithTx(id, key, tx);
  }
  gofmt::Result<std::optional<CryptPolicy>> GetEncryptPolicy() { return enckeys_.GetEncryptPolicy(); }
  gofmt::error UpdateEncryptPolicy(const CryptPolicy& policy) { return enckeys_.UpdateEncryptPolicy(policy); }
  gofmt::error UpdateEncryptPolicyTr(const CryptPolicy& policy, sql::Tx& tx) {
    return enckeys_.UpdateEncryptPolicyTr(policy, tx);
  }
  void UpdateBackupTables(const std::string& table) { return enckeys_.UpdateBackupTables(table); }

  // ---- set-up and close of the policy tables, in the order Init and Fini call them ----
  gofmt::error initCloudAccountJournal() { return cloudaccounts_.initCloudAccountJournal(); }
  gofmt::error initAgentsListJournal() { return agents_.initAgentsListJournal(); }
  gofmt::error initPolicyJournal() { return policies_.initPolicyJournal(); }
  gofmt::error initTiersJournal() { return tiers_.initTiersJournal(); }
  void finiCloudTiersJournal() { return tiers_.finiCloudTiersJournal(); }
  void finiPolicyJournal() { return policies_.finiPolicyJournal(); }
  void finiAgentsListJournal() { return agents_.finiAgentsListJournal(); }
  void finiCloudAccountJournal() { return cloudaccounts_.finiCloudAccountJournal(); }

  // ---- content tables: ContentJournals ----
  gofmt::error initObjectJournal() { return content_.initObjectJournal(); }
  void finiObjectJournal() { return content_.finiObjectJournal(); }
  gofmt::error AddtoObjectJournalwithTx(
      sql::Tx& tx, const zalmsg::UUID& object, zalmsg::TierIDT tier, zalmsg::CloudAccountIDT account, const std::string& bucket, std::int64_t size, const std::string& hash, std::int64_t enckey) {
    return content_.AddtoObjectJournalwithTx(tx, object, tier, account, bucket, size, hash, enckey);
  }
  gofmt::Result<ObjectLocation> GetObjectfromJournal(const zalmsg::UUID& object) {
    return content_.GetObjectfromJournal(object);
  }
  gofmt::Result<sql::Rows> GetObjectsByTierID(zalmsg::TierIDT tier) { return content_.GetObjectsByTierID(tier); }
  gofmt::error DeletefromObjectJournalwithTx(sql::Tx& tx, const zalmsg::UUID& object) {
    return content_.DeletefromObjectJournalwithTx(tx, object);
  }
  gofmt::error ForceDeleteFromObjectJournal(zalmsg::TierIDT tier) {
    return content_.ForceDeleteFromObjectJournal(tier);
  }
  gofmt::error ForceDeletefromObjectJournalwithTxandLimit(sql::Tx& tx, zalmsg::TierIDT tier, std::int64_t limit) {
    return content_.ForceDeletefromObjectJournalwithTxandLimit(tx, tier, limit);
  }
  gofmt::Result<bool> IsCloudAccountInUseByData(zalmsg::CloudAccountIDT account) {
    return content_.IsCloudAccountInUseByData(account);
  }
  gofmt::Result<sql::Rows> GetChunksAndObjectsByTierID(zalmsg::TierIDT tier) {
    return content_.GetChunksAndObjectsByTierID(tier);
  }
  gofmt::error initChunkJournal() { return content_.initChunkJournal(); }
  void finiChunkJournal() { return content_.finiChunkJournal(); }
  gofmt::error AddtoChunkJournalwithTx(sql::Tx& tx, const zalmsg::UUID& chunk, const zalmsg::UUID& object) {
    return content_.AddtoChunkJournalwithTx(tx, chunk, object);
  }
  gofmt::Result<ChunkObject> RetrieveObjectfromChunk(const zalmsg::UUID& chunk) {
    return content_.RetrieveObjectfromChunk(chunk);
  }
  gofmt::Result<ChunkObject> RetrieveObjectfromChunkWithTimestamp(const zalmsg::UUID& chunk) {
    return content_.RetrieveObjectfromChunkWithTimestamp(chunk);
  }
  gofmt::Result<std::string> GetObjectIdForChunkId(const std::string& chunk) {
    return content_.GetObjectIdForChunkId(chunk);
  }
  gofmt::error DecreaseUseCountinChunkJournalwithTx(const std::vector<zalmsg::FileChunkInfo>& chunks, sql::Tx& tx) {
    return content_.DecreaseUseCountinChunkJournalwithTx(chunks, tx);
  }
  gofmt::error DeletefromChunkJournal(const std::vector<zalmsg::Chunk>& chunks) {
    return content_.DeletefromChunkJournal(chunks);
  }
  gofmt::Result<sql::Rows> GetUnUsedChunksfromJournal() { return content_.GetUnUsedChunksfromJournal(); }
  gofmt::Result<ObjectByCheckSum> RetrieveObjectInfoByCheckSum(
      zalmsg::TierIDT tier, zalmsg::CloudAccountIDT account, const std::string& bucket, const std::string& hash) {
    return content_.RetrieveObjectInfoByCheckSum(tier, account, bucket, hash);
  }
  gofmt::error AddtoObjectandChunkJournal(
      const zalmsg::UUID& chunk, const zalmsg::UUID& object, zalmsg::TierIDT tier, zalmsg::CloudAccountIDT account, const std::string& bucket, std::int64_t size, const std::string& hash, std::int64_t enckey) {
    return content_.AddtoObjectandChunkJournal(chunk, object, tier, account, bucket, size, hash, enckey);
  }
  gofmt::error UpdateObjectAndChunkJournalOnDeDup(
      const zalmsg::UUID& object, const zalmsg::UUID& chunk, std::int64_t usecount) {
    return content_.UpdateObjectAndChunkJournalOnDeDup(object, chunk, usecount);
  }
  gofmt::error UpdateUsageCountOnObject(const zalmsg::UUID& object, std::int64_t usecount) {
    return content_.UpdateUsageCountOnObject(object, usecount);
  }
  gofmt::error UpdateUsageCountOnObjectWithTx(sql::Tx& tx, const zalmsg::UUID& object, std::int64_t usecount) {
    return content_.UpdateUsageCountOnObjectWithTx(tx, object, usecount);
  }
  gofmt::error DeletefromObjectandChunkJournal(const zalmsg::UUID& chunk, const zalmsg::UUID& object) {
    return content_.DeletefromObjectandChunkJournal(chunk, object);
  }
  gofmt::error initFileJournal() { return content_.initFileJournal(); }
  void finiFileJournal() { return content_.finiFileJournal(); }
  gofmt::error AddtoFileJournal(const zalmsg::UUID& file, const std::vector<zalmsg::FileChunkInfo>& chunks) {
    return content_.AddtoFileJournal(file, chunks);
  }
  gofmt::Result<std::vector<zalmsg::FileChunkInfo>> RetrievefromFileJournal(const std::string& file) {
    return content_.RetrievefromFileJournal(file);
  }
  gofmt::Result<std::string> RetrieveFileTimestamp(const std::string& file) {
    return content_.RetrieveFileTimestamp(file);
  }
  gofmt::Result<FileDetails> RetrieveFileDetails(const std::string& file) { return content_.RetrieveFileDetails(file); }
  gofmt::error DeletefromFileJournalwithTx(const std::string& file, sql::Tx& tx) {
    return content_.DeletefromFileJournalwithTx(file, tx);
  }
  gofmt::Result<sql::Rows> GetDanglingFilesFromFileJournal(const std::string& chunk) {
    return content_.GetDanglingFilesFromFileJournal(chunk);
  }
  gofmt::Result<std::uint64_t> GetCountFromFileJournal() { return content_.GetCountFromFileJournal(); }
  gofmt::error WatchFileForModify(const std::string& file, const gotime::Time& ttl) {
    return content_.WatchFileForModify(file, ttl);
  }
  gofmt::error UnWatchFileForModify(const std::string& file) { return content_.UnWatchFileForModify(file); }
  gofmt::error DeletefromFileStatusMonitor(std::int64_t limit, zalmsg::TierIDT tier) {
    return content_.DeletefromFileStatusMonitor(limit, tier);
  }
  gofmt::Result<std::vector<zalmsg::FileT>> GetAllFilesForStatusCheck(int offset) {
    return content_.GetAllFilesForStatusCheck(offset);
  }
  gofmt::Result<std::vector<zalmsg::ChunkInfo>> GetChunkInfoForFile(const std::string& file) {
    return content_.GetChunkInfoForFile(file);
  }
  gofmt::error initMetadataJournal() { return content_.initMetadataJournal(); }
  void finiMetadataJournal() { return content_.finiMetadataJournal(); }
  gofmt::error AddtoMetadataJournal(
      const std::string& file, std::uint32_t source, const std::string& parent, const std::string& name, bool isfile, const std::string& metadata) {
    return content_.AddtoMetadataJournal(file, source, parent, name, isfile, metadata);
  }
  gofmt::error RetrievefromMetadataJournal(zalmsg::MetadataInfo* info) {
    return content_.RetrievefromMetadataJournal(info);
  }
  gofmt::error UpdateMetadataJournal(
      const std::string& file, std::uint32_t source, const std::string& parent, const std::string& name, bool isfile, const std::string& metadata) {
    return content_.UpdateMetadataJournal(file, source, parent, name, isfile, metadata);
  }
  gofmt::error CheckFileIDfromMetadataJournal(const std::string& file) {
    return content_.CheckFileIDfromMetadataJournal(file);
  }
  gofmt::error DeletefromMetadataJournalwithTx(const std::string& file, sql::Tx& tx) {
    return content_.DeletefromMetadataJournalwithTx(file, tx);
  }
  gofmt::Result<bool> IsSourceInUse(std::uint32_t tier) { return content_.IsSourceInUse(tier); }
  gofmt::error DeletefromMetadataJournalForTierIDwithTxandLimit(sql::Tx& tx, std::int64_t limit, zalmsg::TierIDT tier) {
    return content_.DeletefromMetadataJournalForTierIDwithTxandLimit(tx, limit, tier);
  }
  gofmt::Result<FileInfo> GetFileInfo(const std::string& file) { return content_.GetFileInfo(file); }
  gofmt::Result<std::string> GetVolFromFileID(const std::string& file) { return content_.GetVolFromFileID(file); }
  gofmt::Result<sql::Rows> GetFileIDsFromMetaDataJournalByTierID(std::uint32_t tier) {
    return content_.GetFileIDsFromMetaDataJournalByTierID(tier);
  }
  gofmt::error UpdateMetadataDst(const std::string& file, const std::string& parent, const std::string& name) {
    return content_.UpdateMetadataDst(file, parent, name);
  }
  gofmt::error DeletefromAllJournals(
      const std::string& file, const std::vector<zalmsg::FileChunkInfo>& chunks, bool remove_node) {
    return content_.DeletefromAllJournals(file, chunks, remove_node);
  }
  gofmt::error ForceDeleteFromAllJournals(zalmsg::TierIDT tier) { return content_.ForceDeleteFromAllJournals(tier); }
  gofmt::error ForceDeleteFromMetaDataAndFileJournals(zalmsg::TierIDT tier) {
    return content_.ForceDeleteFromMetaDataAndFileJournals(tier);
  }
  gofmt::error DeleteDanglingFiles(zalmsg::TierIDT tier) { return content_.DeleteDanglingFiles(tier); }

 private:
  gofmt::error initEngineJournals();
  gofmt::error initCoreJournals();
  void finiEngineJournals();
  void finiCoreJournals();

  AgentsListJournal agents_{*this};
  CloudAccountJournal cloudaccounts_{*this};
  PolicyJournal policies_{*this};
  TiersJournal tiers_{*this};
  RunHistoryJournal runhistory_{*this};
  EncryptJournal enckeys_{*this};
  ContentJournals content_{*this};
};

// The process-wide store, created empty on first use.
SqlDB& Instance();

}  // namespace pyxsql
