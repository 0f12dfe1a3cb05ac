#pragma once
// The tiers table policy_tiers and its view policy_tiers_view.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/db/pyxsql/core.h"
#include "zor/microservices/common/zalmsg/content.h"
#include "zor/microservices/common/zalmsg/runhistory.h"
#include "zor/microservices/common/zalmsg/tierviews.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace pyxsql {

class TiersJournal : public virtual Core {
 public:
  TiersJournal() = default;
  TiersJournal(const TiersJournal&) = delete;
  TiersJournal& operator=(const TiersJournal&) = delete;

  // Set-up and close of the table.
  gofmt::error initTiersJournal();
  void finiCloudTiersJournal();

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

 private:
  // Prepared by the set-up; let go (and so closed) by the close and at the end.
  struct Statements {
    // Prepared for the close order; the delete itself runs in the caller's transaction.
    std::shared_ptr<sql::Stmt> delete_tier;
  };

  Statements st_;
};

}  // namespace pyxsql
