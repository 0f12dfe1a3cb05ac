#pragma once
// The policies table policy_policies.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/sql/sql.h"
#include "zor/microservices/common/db/pyxsql/core.h"
#include "zor/microservices/common/zalmsg/content.h"
#include "zor/microservices/common/zalmsg/runhistory.h"
#include "zor/microservices/common/zalmsg/tierviews.h"
#include "zor/microservices/common/zalmsg/zalmsg.h"

namespace pyxsql {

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

class PolicyJournal : public virtual Core {
 public:
  PolicyJournal() = default;
  PolicyJournal(const PolicyJournal&) = delete;
  PolicyJournal& operator=(const PolicyJournal&) = delete;

  // Set-up and close of the table.
  gofmt::error initPolicyJournal();
  void finiPolicyJournal();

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
  gofmt::Result<zalmsg::DbPolicy> UpdateInPolicyListJournal(zalmsg::PolicyIDT id, const zalmsg::DbPolicy& policy);
  // Every row, master and deleted ones included.
  gofmt::Result<std::int64_t> GetPolicyCount();

 private:
  // Prepared by the set-up; let go (and so closed) by the close and at the end.
  struct Statements {
    std::shared_ptr<sql::Stmt> insert_policy;
    std::shared_ptr<sql::Stmt> soft_delete_policy;
    std::shared_ptr<sql::Stmt> update_policy;
  };

  Statements st_;
};

}  // namespace pyxsql
