// The policies table policy_policies. Policies are never removed (tiers and
// runs point at them); a deletion sets status 3.
#include "zor/microservices/common/db/pyxsql/policies.h"

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/microservices/common/db/pyxsql/policies_queries.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// Adds, finds, changes and soft-deletes rows of policy_policies and turns the outcomes into coded
// errors. The helper templates take the pool or a transaction as q, so the lookup that explains a
// failed or empty change reads in the same place as the change. The methods of PolicyJournal
// mostly choose that place and the statement. Plain insert, update and delete need the statements
// that initPolicyJournal puts into st_; lookups, counts, the list, ModifyInPolicyListJournal and
// inserts in a transaction do not use them.
zlog::LogFields Log(zlog::Zlogop op, gofmt::error status = nullptr) {
  return {zlog::mod::POLICY, op, std::move(status)};
}

// Scan fills the fields by position, so their order must match the columns of kFindPolicyByName.
// Added counts on the error being none only when a row was found; with an error the record that
// comes back has no meaning.
template <class Q>
gofmt::Result<zalmsg::DbPolicy> FindByName(Q& q, const std::string& name) {
  zalmsg::DbPolicy p;
  if (auto err = LookupFailure(q.QueryRow(queries::kFindPolicyByName, {name})
                                   .Scan(p.PolicyID, p.PolicyName, p.PolicyDesc, p.Version, p.PolicyRules),
                               Log(zlog::op::READ), pyxerr::ErrUnknownPolicy, "Queried policy not found in PYX",
                               gofmt::Sprintf("No rows found with policy name: %s", name),
                               gofmt::Sprintf("Error occurred querying DB with policy name: %s", name)))
    return {p, err};
  Log(zlog::op::READ)
      .Debugf("Retrieved details for policy name = \"%s\"(\"%s\"), ID: %d", name, p.PolicyName, p.PolicyID);
  return {p, nullptr};
}

// Reads two columns more than FindByName, MasterID and Status. Updated and
// DeleteFromPolicyListJournal call it after a change that touched no row and test for
// ErrUnknownPolicy, so a missing id must keep that code.
template <class Q>
gofmt::Result<zalmsg::DbPolicy> FindByID(Q& q, zalmsg::PolicyIDT id) {
  zalmsg::DbPolicy p;
  if (auto err = LookupFailure(
          q.QueryRow(queries::kFindPolicyByID, {id})
              .Scan(p.PolicyID, p.PolicyName, p.PolicyDesc, p.Version, p.PolicyRules, p.MasterID, p.Status),
          Log(zlog::op::READ), pyxerr::ErrUnknownPolicy, "Queried policy not found in PYX",
          gofmt::Sprintf("No rows found with policy ID: %d", id),
          gofmt::Sprintf("Error occurred querying DB with policy ID: %d", id)))
    return {p, err};
  Log(zlog::op::READ).Debugf("Retrieved details for policy ID = %d (%d), Name: %s", id, p.PolicyID, p.PolicyName);
  return {p, nullptr};
}

// The order must match the placeholders of the insert queries, both the prepared one and the one
// run in a transaction. PolicyID is left out because the new id comes back from the insert.
sql::Args InsertArgs(const zalmsg::DbPolicy& p) {
  return {p.PolicyName, p.PolicyDesc, p.Version, p.PolicyRules, p.MasterID, p.Status};
}

// The outcome of an insert, with the duplicate test on failure.
template <class Q>
gofmt::Result<zalmsg::DbPolicy> Added(Q& q, const zalmsg::DbPolicy& p, gofmt::Result<std::int64_t> inserted) {
  auto [id, err] = inserted;
  if (!err) {
    Log(zlog::op::CREATE).Debugf("Successfully added new policy to policy table, policy name: \"%s\"", p.PolicyName);
    // The result is a copy of what the caller gave, not a fresh read of the row. A record handed
    // in with PolicyID 0 and stored as row 12 comes back with 12.
    zalmsg::DbPolicy out = p;
    out.PolicyID = static_cast<zalmsg::PolicyIDT>(id);
    return {out, nullptr};
  }
  // The insert failed, and the name decides how that is reported. If a policy with this name is
  // found, the code is ErrDuplicatePolicy, whatever the insert's own error was; that error is
  // wrapped. If the lookup finds nothing or fails itself, the general failure below is returned
  // and ferr is dropped.
  auto [found, ferr] = FindByName(q, p.PolicyName);
  if (!ferr) {
    const std::string msg =
        gofmt::Sprintf("Policy already added to PYX, Policy Name: \"%s\", ID: %d", found.PolicyName, found.PolicyID);
    Log(zlog::op::CREATE, err).Debugf("%s", msg);
    return {{}, pyxerr::New(pyxerr::ErrDuplicatePolicy, msg, err)};
  }
  const std::string msg = gofmt::Sprintf("Error adding policy to PYX, Policy Name: \"%s\"", p.PolicyName);
  Log(zlog::op::CREATE, err).Errorf("%s", msg);
  return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err)};
}

// The outcome of a change: a row changed, no such policy, or a failure.
template <class Q>
gofmt::error Updated(Q& q, zalmsg::PolicyIDT id, gofmt::Result<sql::Result> done) {
  // Bound by reference, so that the next step can put a failed row count into the same err as a
  // failed statement.
  auto& [res, err] = done;
  std::int64_t n = 0;
  // The count is read only when the statement ran. Either failure then ends in the one test below.
  if (!err) err = res.RowsAffected().Into(&n);
  const std::string msg = gofmt::Sprintf("Error updating policy in PYX, Policy ID: %d", id);
  if (err) {
    Log(zlog::op::MODIFY, err).Errorf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  }
  if (n > 0) {
    Log(zlog::op::MODIFY).Debugf("Successfully updated row in policy table for ID: %d", id);
    return nullptr;
  }
  // A count of 0 does not say why nothing changed, so the id is looked up. Only ErrUnknownPolicy
  // means that the policy is missing; a row that is there, or a lookup that fails, goes on to the
  // general error.
  auto [found, ferr] = FindByID(q, id);
  if (pyxerr::HasCode(ferr, pyxerr::ErrUnknownPolicy)) {
    const std::string unknown = gofmt::Sprintf("Requested policy not found in PYX, Policy ID: %d", id);
    Log(zlog::op::MODIFY).Debugf("%s", unknown);
    return pyxerr::New(pyxerr::ErrUnknownPolicy, unknown);
  }
  // There is no driver error to wrap at this point, so one is made to give the log and the caller
  // a cause.
  const gofmt::error none = gofmt::NewError("No rows effected");
  Log(zlog::op::MODIFY, none).Errorf("%s", msg);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, none);
}

// Builds the update from the flags alone. With the name and status flags set, the text is "UPDATE
// policy_policies SET name = ?, status = ? WHERE id = ?" and the arguments are the name, the
// status and the id. A value whose flag is not set is ignored.
template <class Q>
gofmt::error Modify(Q& q, zalmsg::PolicyIDT id, const ModifyPolicyRequestT& req) {
  ChangeSet set;
  set.Set(req.NameChangeRequired, "name", req.Name);
  set.Set(req.DescriptionChangeRequired, "description", req.Description);
  set.Set(req.RulesChangeRequired, "rules", req.Rules);
  set.Set(req.StatusChageRequired, "status", req.Status);
  // With no flag set there would be no assignment to put after SET. The call succeeds without
  // touching the database, so an unknown id is not noticed here.
  if (set.Empty()) return nullptr;
  const std::string query = set.Statement("policy_policies");
  // The logged text has placeholders only; the new values do not appear in it.
  Log(zlog::op::MODIFY).Debugf("Modify policy query: %s", query);
  return Updated(q, id, q.Exec(query, set.Args(id)));
}

}  // namespace

gofmt::error PolicyJournal::initPolicyJournal() {
  // Each step below runs only while err is none, so the first failure skips the rest and is the
  // one returned. The table is created and altered first because the triggers and statements refer
  // to it.
  gofmt::error err = SetupExec(*this, Pick(dbType(), queries::kCreatePoliciesMsSql, queries::kCreatePoliciesMySql),
                               "Error creating policies table");
  if (!err)
    err = SetupExec(*this, Pick(dbType(), queries::kAlterPoliciesMsSql, queries::kAlterPoliciesMySql),
                    "Error altering policies table");
  if (!err) {
    managePoliciesTriggers(*this);  // a missing trigger only leaves modifytime unchanged
    // The insert has a text of its own for SQL Server, while delete and update use one text for
    // both stores.
    err = SetupPrepare(*this, Pick(dbType(), queries::kInsertPolicyMsSql, queries::kInsertPolicy),
                       "Error preparing statement for inserting to policy table, query: %s", &st_.insert_policy);
  }
  if (!err)
    err = SetupPrepare(*this, queries::kSoftDeletePolicy,
                       "Error preparing statement for deleting from policy table by ID, query: %s",
                       &st_.soft_delete_policy);
  if (!err)
    err = SetupPrepare(*this, queries::kUpdatePolicy,
                       "Error preparing statement for updating to policy table by ID, query: %s", &st_.update_policy);
  if (err) Log(zlog::op::INIT, err).Debugf("Policy table Initialization failed");
  return err;
}

// After this the prepared insert, update and delete fail until the next set-up; lookups on the
// pool do not depend on st_.
void PolicyJournal::finiPolicyJournal() { st_ = Statements(); }

gofmt::error PolicyJournal::InitGlobalFilesPolicy() {
  // The same six values in the same order as InsertArgs: name, description, version, rules, master
  // id 0 and status 0. This goes past Added, so there is no duplicate test and the error comes
  // back without a policy code.
  auto [res, err] = ExecStmt(st_.insert_policy, {queries::kMasterPolicyName, queries::kMasterPolicyDesc, "1",
                                                 queries::kMasterPolicyRules, 0, 0});
  if (err) Log(zlog::op::READ, err).Errorf("Error adding the all files master policy: %v", err);
  return err;
}

gofmt::Result<zalmsg::DbPolicy> PolicyJournal::FindByPolicyNameInPoliciesJournal(const std::string& name) {
  return FindByName(pool(), name);
}

gofmt::Result<zalmsg::DbPolicy> PolicyJournal::FindByPolicyIDInPoliciesJournal(zalmsg::PolicyIDT id) {
  return FindByID(pool(), id);
}

gofmt::Result<bool> PolicyJournal::CheckForUniqueName(const std::string& name) {
  std::int64_t n = 0;
  // The query's error is returned as it is. The false beside it does not mean that the name is
  // taken, so the error has to be tested first.
  if (auto err = pool().QueryRow(queries::kCountActivePoliciesByName, {name}).Scan(n)) return {false, err};
  return {n == 0, nullptr};
}

gofmt::Result<zalmsg::DbPolicy> PolicyJournal::AddToPoliciesJournal(const zalmsg::DbPolicy& policy) {
  // Without a prepared insert the closed-statement error still goes through Added, so a name that
  // exists already is reported as a duplicate here too.
  if (!st_.insert_policy) return Added(pool(), policy, {0, sql::ErrStmtClosed});
  return Added(pool(), policy, InsertWrapperStmt(*st_.insert_policy, InsertArgs(policy)));
}

gofmt::Result<zalmsg::DbPolicy> PolicyJournal::AddToPoliciesJournalTx(const zalmsg::DbPolicy& policy, sql::Tx* tx) {
  // With a transaction the insert runs from its query text on tx, so the new row disappears if the
  // caller rolls back.
  if (!tx) return AddToPoliciesJournal(policy);
  // The duplicate test reads in the transaction, which may hold the row.
  return Added(*tx, policy, InsertWrapperTx(*tx, queries::kInsertPolicy, InsertArgs(policy)));
}

gofmt::Result<std::vector<zalmsg::DbPolicy>> PolicyJournal::GetAllFromPoliciesJournal() {
  auto [rows, err] = pool().Query(queries::kListPolicies);
  if (err) {
    Log(zlog::op::READ, err).Debugf("Error occurred during query DB for policies");
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during query DB for policies", err)};
  }
  const char* scan_msg = "Error occurred during scan rows for policies";
  std::vector<zalmsg::DbPolicy> list;
  while (rows.Next()) {
    zalmsg::DbPolicy p;
    if (auto serr = rows.Scan(p.PolicyID, p.PolicyName, p.PolicyDesc, p.Version, p.PolicyRules)) {
      Log(zlog::op::READ, serr).Debugf("%s", scan_msg);
      // The loop is left before the end of the rows, so they are closed here. The policies read so
      // far are dropped, and the caller gets an empty list with the error.
      rows.Close();
      return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, scan_msg, serr)};
    }
    // The master policy is known by its name alone, so a row with that name is left out whatever
    // its id.
    if (p.PolicyName == queries::kMasterPolicyName) continue;
    list.push_back(std::move(p));
  }
  // Next stops in the same way at the end of the rows and at a failed read. Without this test a
  // broken read would pass for a shorter list.
  if (auto rerr = rows.Err()) {
    Log(zlog::op::READ, rerr).Debugf("%s", scan_msg);
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, scan_msg, rerr)};
  }
  return {list, nullptr};
}

gofmt::error PolicyJournal::DeleteFromPolicyListJournal(zalmsg::PolicyIDT id) {
  // The statement has three placeholders, and each takes the same id.
  auto [res, err] = ExecStmt(st_.soft_delete_policy, {id, id, id});
  if (err) {
    Log(zlog::op::DELETE, err).Debugf("Error deleting policy from DB, policyID: %d", id);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for delete", err);
  }
  auto [n, cerr] = res.RowsAffected();
  // Success needs a readable count above 0. A count that could not be read and a count of 0 both
  // go on to the lookup below.
  if (!cerr && n > 0) {
    Log(zlog::op::DELETE).Debugf("Deleted policy from policy table for policyID = %d", id);
    return nullptr;
  }
  auto [found, ferr] = FindByID(pool(), id);
  // cerr is set only when the count could not be read; after a plain count of 0 the errors below
  // have no cause to wrap.
  if (pyxerr::HasCode(ferr, pyxerr::ErrUnknownPolicy)) {
    Log(zlog::op::DELETE, cerr).Debugf("Error deleting policy from DB, policyID: %d not found in DB", id);
    return pyxerr::New(pyxerr::ErrUnknownPolicy, "Requested policy not found in PYX", cerr);
  }
  Log(zlog::op::DELETE, cerr).Warnf("Error deleting policy from DB, policyID: %d", id);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for delete", cerr);
}

gofmt::error PolicyJournal::ModifyInPolicyListJournal(zalmsg::PolicyIDT id, const ModifyPolicyRequestT& req,
                                                      sql::Tx* tx) {
  // With a transaction the lookup after no change reads in it too.
  if (tx) return Modify(*tx, id, req);
  // Modify is a template over the place it runs in, so the pool and the transaction each need a
  // call of their own.
  return Modify(pool(), id, req);
}

gofmt::Result<zalmsg::DbPolicy> PolicyJournal::UpdateInPolicyListJournal(zalmsg::PolicyIDT id,
                                                                         const zalmsg::DbPolicy& policy) {
  // The arguments follow the placeholders, with the id last. If the statement is not prepared,
  // ExecStmt's error passes through Updated and comes back as ErrDBAccessFailed.
  if (auto err = Updated(pool(), id,
                         ExecStmt(st_.update_policy, {policy.PolicyName, policy.PolicyDesc, policy.PolicyRules, id})))
    return {{}, err};
  // Holds just the id argument and the three written fields. Version, MasterID and Status are not
  // copied from policy and keep their defaults, so this is not the full row.
  zalmsg::DbPolicy out;
  out.PolicyID = id;
  out.PolicyName = policy.PolicyName;
  out.PolicyDesc = policy.PolicyDesc;
  out.PolicyRules = policy.PolicyRules;
  return {out, nullptr};
}

gofmt::Result<std::int64_t> PolicyJournal::GetPolicyCount() {
  std::int64_t n = 0;
  // The 0 returned with an error is not a count; an empty table gives 0 without one.
  if (auto err = pool().QueryRow(queries::kCountPolicies).Scan(n)) return {0, err};
  return {n, nullptr};
}

}  // namespace pyxsql
