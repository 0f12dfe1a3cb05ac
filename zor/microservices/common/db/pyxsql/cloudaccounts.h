#pragma once
// The cloud accounts table policy_cloudaccounts.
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

class CloudAccountJournal : public virtual Core {
 public:
  CloudAccountJournal() = default;
  CloudAccountJournal(const CloudAccountJournal&) = delete;
  CloudAccountJournal& operator=(const CloudAccountJournal&) = delete;

  // Set-up and close of the table.
  gofmt::error initCloudAccountJournal();
  void finiCloudAccountJournal();

  // A secret key is stored and read back as exactly the caller's bytes (up
  // to 512); the store neither encodes nor encrypts it.
  gofmt::Result<zalmsg::AddCloudAccountResponse> AddToCloudAccount(const zalmsg::AddCloudAccountRequest& req);
  gofmt::Result<zalmsg::AddCloudAccountResponse> AddToCloudAccountWithTx(sql::Tx& tx,
                                                                         const zalmsg::AddCloudAccountRequest& req);
  gofmt::Result<zalmsg::DbCloudAccount> FindByIDInCloudAccountJournal(zalmsg::CloudAccountIDT id);
  gofmt::Result<zalmsg::DbCloudAccount> FindByNameInCloudAccountJournal(const std::string& name);
  // Newest first.
  gofmt::Result<std::vector<zalmsg::DbCloudAccount>> GetAllInCloudAccountJournal();
  gofmt::error DeleteFromCloudAccountJournal(zalmsg::CloudAccountIDT id);
  gofmt::error ModifyInCloudAccount(zalmsg::CloudAccountIDT id, const zalmsg::ModifyCloudAccountRequestT& req);
  gofmt::error ModifyInCloudAccountWithTx(sql::Tx& tx, zalmsg::CloudAccountIDT id,
                                          const zalmsg::ModifyCloudAccountRequestT& req);

 private:
  // Prepared by the set-up; let go (and so closed) by the close and at the end.
  struct Statements {
    std::shared_ptr<sql::Stmt> delete_cloud_account;
  };

  Statements st_;
};

}  // namespace pyxsql
