// Administrator roles: which directory users and groups hold which role.
// Names are stored and looked up in lower case, every letter lowered as the
// directory compares them (strings::UnicodeLower).
#include "platform/gofmt/gofmt.h"
#include "platform/strings/strings.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/adb/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace adb {

namespace {

// Keeps the table of administrator roles and answers which role a user or a set of groups holds.
// Names and DNs are lowered before they are bound, so a lookup matches what InsertRole stored; a
// value written by another route in mixed case could be missed. Role changes go through
// isValidRole first, while reads tolerate a bad stored role and log it. GetGroupRoles builds on
// GetRole and merges the user's own role with those of the groups, and UpdateRole uses GetRole to
// skip a needless write.
constexpr const char kRootAdmin[] = "rootadmin";
constexpr const char kExecuteAdmin[] = "executeadmin";
constexpr const char kReadAdmin[] = "readadmin";

// MySQL/MariaDB's duplicate-key error number.
bool isDBError(const gofmt::error& err, long code) { return sql::ErrorCode(err) == code; }

zlog::LogFields RolesLog(const gofmt::error& err = nullptr) { return detail::AuthLog(zlog::op::USERROLES, err); }

}  // namespace

// Exact, case-sensitive match against the three known roles; an empty string is not valid.
// GetGroupRoles depends on that to treat "no role" and "unknown role" alike.
bool isValidRole(std::string_view role) { return role == kRootAdmin || role == kExecuteAdmin || role == kReadAdmin; }

gofmt::error sqlDb::InsertRole(const std::string& name, const std::string& dn, const std::string& objectType,
                               const std::string& role) {
  if (!isValidRole(role))
    return pyxerr::New(pyxerr::ErrInvalidRoleType, gofmt::Sprintf("Invalid Role specified:%s", role));
  Snapshot s = current();
  // Preset to the closed-pool error, so a missing pool falls into the same error handling as a
  // failed statement. Several methods below use this pattern.
  gofmt::error err = sql::ErrPoolClosed;
  if (s.pool) {
    err = s.pool
              ->Exec("INSERT INTO authroles (adminName, adminDN, role, objecttype) VALUES(?, ?, ?, ?)",
                     {detail::Varchar(strings::UnicodeLower(name)), detail::Varchar(strings::UnicodeLower(dn)),
                      detail::Varchar(role), detail::Varchar(objectType)})
              .err();
  }
  if (!err) return nullptr;
  // The number belongs to MySQL, so the dialect is checked too; on SQL Server a duplicate is
  // reported as the general internal error. The table's key is adminName alone, so the same name
  // collides even with a different DN, role or object type.
  if (s.type != DatastoreType::kMsSql && isDBError(err, 1062))
    return pyxerr::New(pyxerr::ErrDuplicateRole, "Add role failed, Duplicate entry found", err);
  return pyxerr::New(pyxerr::ErrInternalError, "Add role failed", err);
}

// All four values must match the stored row. Success means the statement ran: a combination that
// matches nothing also returns nullptr.
gofmt::error sqlDb::RemoveRoleRow(const std::string& name, const std::string& dn, const std::string& objectType,
                                  const std::string& role) {
  auto pool = current().pool;
  gofmt::error err = sql::ErrPoolClosed;
  if (pool) {
    err = pool->Exec("DELETE FROM authroles WHERE adminName=? AND adminDN=? AND role=? AND objecttype=?",
                     {strings::UnicodeLower(name), strings::UnicodeLower(dn), role, objectType})
              .err();
  }
  if (!err) return nullptr;
  return pyxerr::New(pyxerr::ErrInternalError, "Remove role failed", err);
}

// Accepts either a name or a DN, since the one lowered value is compared with both columns. An
// empty objectType searches users and groups together. If several rows match, the first one
// returned decides, and no match gives an empty role with a null error, so callers must test the
// string as well as the error.
gofmt::Result<std::string> sqlDb::GetRole(const std::string& name, const std::string& objectType) {
  const std::string n = strings::UnicodeLower(name);
  auto pool = current().pool;
  gofmt::Result<sql::Rows> q{sql::Rows(), sql::ErrPoolClosed};
  if (pool) {
    q = objectType.empty() ? pool->Query("SELECT role from authroles where (adminName=? OR adminDN=?)",
                                         {detail::Varchar(n), detail::Varchar(n)})
                           : pool->Query("SELECT role from authroles where (adminName=? OR adminDN=?) AND objectType=?",
                                         {detail::Varchar(n), detail::Varchar(n), detail::Varchar(objectType)});
  }
  auto& [rows, err] = q;
  if (err) {
    return {"", pyxerr::New(pyxerr::ErrInternalError,
                            gofmt::Sprintf("Get role from database failed for admin %v. err:%v \n", n, err), err)};
  }
  std::string role;
  const bool found = rows.Next();
  if (found) {
    if (auto serr = rows.Scan(role)) {
      rows.Close();
      return {"", pyxerr::New(pyxerr::ErrInternalError, "Error while scanning authroles", serr)};
    }
  }
  gofmt::error rerr = rows.Err();
  rows.Close();
  if (rerr) return {"", pyxerr::New(pyxerr::ErrDBAccessFailed, "Error encountered while scanning for roles from DB")};
  // A bad stored role is logged but still returned, so the caller has to validate it, as
  // GetGroupRoles does.
  if (found && !isValidRole(role)) RolesLog().Errorf("Invalid role found in DB: %v, for : %v", role, name);
  return {role, nullptr};
}

gofmt::Result<std::vector<AdminRole>> sqlDb::ListRoles() {
  std::vector<AdminRole> list;
  auto pool = current().pool;
  gofmt::Result<sql::Rows> q{sql::Rows(), sql::ErrPoolClosed};
  // The scan below is positional and follows the column order of the CREATE TABLE text in
  // store.cpp: adminName, adminDN, role, objectType. A column added or moved there must be matched
  // here and in DeleteRole.
  if (pool) q = pool->Query("select * from authroles");
  auto& [rows, err] = q;
  if (err) return {list, pyxerr::New(pyxerr::ErrInternalError, "Failed to list Roles", err)};
  gofmt::error serr;
  while (rows.Next()) {
    AdminRole r;
    // Stops at the first unreadable row; the rows gathered so far are still returned beside the
    // error.
    if ((serr = rows.Scan(r.AdminName, r.AdminDN, r.Role, r.ObjectType))) break;
    list.push_back(std::move(r));
  }
  gofmt::error rerr = rows.Err();
  rows.Close();
  if (serr || rerr) {
    auto e = pyxerr::New(pyxerr::ErrDBAccessFailed,
                         "Failed to list roles, error encountered while scanning for roles from DB", serr);
    RolesLog(e).Error(e);
    return {list, e};
  }
  return {list, nullptr};
}

// Deletes each row whose DN or name matches, whatever its role or object type; the role argument
// is ignored. The order is read, count, delete, so the refusals come before anything changes.
gofmt::error sqlDb::DeleteRole(const std::string& name, const std::string& /*role*/) {
  const std::string n = strings::UnicodeLower(name);
  auto failed = [&n](const gofmt::error& cause) {
    return pyxerr::New(pyxerr::ErrInternalError, gofmt::Sprintf("Update role for admin failed: %v", n), cause);
  };
  auto pool = current().pool;
  if (!pool) return failed(sql::ErrPoolClosed);

  // The rows that would go, and how many root administrators among them.
  auto [rows, err] =
      pool->Query("SELECT * from authroles WHERE adminDN=? OR adminName=?", {detail::Varchar(n), detail::Varchar(n)});
  if (err) return failed(err);
  int matched = 0, roots = 0;
  while (rows.Next()) {
    AdminRole r;
    if (auto serr = rows.Scan(r.AdminName, r.AdminDN, r.Role, r.ObjectType)) return failed(serr);
    ++matched;
    if (r.Role == kRootAdmin) ++roots;
  }
  if (auto rerr = rows.Err()) return failed(rerr);
  // The row set is finished with before the count and the delete are sent.
  rows.Close();
  if (matched == 0) return pyxerr::New(pyxerr::ErrNoSuchEntry, "Failed to find the given user/group");

  // The last root administrator is never deleted, whatever role the caller
  // names: the stored rows decide.
  if (roots > 0) {
    std::int64_t count = 0;
    if (auto cerr = pool->QueryRow("select count(*) from authroles where role = 'rootadmin'").Scan(count))
      return failed(cerr);
    detail::AuthLog(zlog::op::INIT).Debugf("No of super admins: %v", count);
    // Refuses when no root administrator would remain. With 2 in the table and 1 matched, 2 - 1 =
    // 1 and the delete goes on; with 1 and 1 the result is 0 and it is refused. The refusal has no
    // underlying error, hence the null cause.
    if (count - roots < 1) return failed(nullptr);
  }

  if (auto derr =
          pool->Exec("DELETE from authroles WHERE adminDN=? OR adminName=?", {detail::Varchar(n), detail::Varchar(n)})
              .err())
    return failed(derr);
  return nullptr;
}

// Returns the strongest role among the user's own and those of the listed groups: rootadmin, then
// executeadmin, then readadmin. The groups must be given as DNs, because they are compared with
// adminDN. An empty result with a null error means no role at all.
gofmt::Result<std::string> sqlDb::GetGroupRoles(const std::string& name, const std::vector<std::string>& groups) {
  auto [own, err] = GetRole(strings::UnicodeLower(name), "user");
  if (err) return {own, err};
  // Nothing can outrank this role, so the group query is skipped.
  if (own == kRootAdmin) return {own, nullptr};
  // An unknown stored role counts as none, which lets a group role take its place below.
  std::string role = isValidRole(own) ? own : "";

  auto pool = current().pool;
  gofmt::Result<sql::Rows> q{sql::Rows(), sql::ErrPoolClosed};
  if (pool) q = pool->Query("SELECT adminDN, role from authroles where objectType=?", {detail::Varchar("group")});
  auto& [rows, qerr] = q;
  if (qerr) return {"", pyxerr::New(pyxerr::ErrInternalError, "Failed to get groups", qerr)};

  // Lowered once up front, as each group row is compared against the whole list.
  std::vector<std::string> wanted;
  wanted.reserve(groups.size());
  for (const auto& g : groups) wanted.push_back(strings::UnicodeLower(g));
  while (rows.Next()) {
    std::string dn, group_role;
    // A row that cannot be read ends the lookup: it must not be judged by the
    // values of another row.
    if (auto serr = rows.Scan(dn, group_role)) {
      rows.Close();
      return {role,
              pyxerr::New(pyxerr::ErrDBAccessFailed, "Error encountered while scanning for group roles from DB", serr)};
    }
    bool member = false;
    for (const auto& g : wanted) {
      if (g == dn) {
        member = true;
        break;
      }
    }
    if (!member) continue;
    // Ends the scan early, so later rows are not read and errors in them do not surface.
    if (group_role == kRootAdmin) {
      rows.Close();
      return {kRootAdmin, nullptr};
    }
    if (!isValidRole(group_role)) {
      RolesLog().Errorf("Found invalid role: %v set for group: %v", group_role, dn);
      continue;
    }
    // A group role replaces only an empty role or readadmin, so executeadmin is never lowered.
    // Starting from readadmin, an executeadmin group raises the role, and a readadmin group after
    // it changes nothing; row order therefore does not affect the outcome.
    if (role.empty() || role == kReadAdmin) role = group_role;
  }
  gofmt::error rerr = rows.Err();
  rows.Close();
  if (rerr)
    return {role, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error encountered while scanning for group roles from DB")};
  return {role, nullptr};
}

// Changes the role of an existing entry and does not create one: for an unknown name GetRole gives
// an empty role, the UPDATE matches no row, and the call still returns nullptr.
gofmt::error sqlDb::UpdateRole(const std::string& name, const std::string& objectType, const std::string& role) {
  if (!isValidRole(role))
    return pyxerr::New(pyxerr::ErrInvalidRoleType, gofmt::Sprintf("Invalid Role specified:%s", role));
  const std::string n = strings::UnicodeLower(name);
  auto [current_role, err] = GetRole(n, objectType);
  RolesLog(err).Info("Getrole returned :", current_role, err);
  if (err) return err;
  // Already the wanted role, so no write is sent.
  if (current_role == role) return nullptr;
  auto pool = current().pool;
  gofmt::error uerr = sql::ErrPoolClosed;
  if (pool) {
    uerr = pool->Exec("UPDATE authroles SET role=? WHERE (adminName=? OR adminDN=?) AND objectType=?",
                      {detail::Varchar(role), detail::Varchar(n), detail::Varchar(n), detail::Varchar(objectType)})
               .err();
  }
  if (uerr) return pyxerr::New(pyxerr::ErrInternalError, "Failed to update database", uerr);
  return nullptr;
}

namespace {

// Returns the database error unwrapped, so sql::ErrNoRows reaches the caller for a name that is
// not there. Only the first matching row is read.
gofmt::Result<std::string> LookupDN(const std::shared_ptr<sql::Pool>& pool, std::string_view query,
                                    const sql::Args& args) {
  std::string dn;
  if (!pool) return {dn, sql::ErrPoolClosed};
  gofmt::error err = pool->QueryRow(query, args).Scan(dn);
  return {dn, err};
}

}  // namespace

gofmt::Result<std::string> sqlDb::GetDNFromRoles(const std::string& name, const std::string& objectType) {
  return LookupDN(current().pool, "SELECT adminDN from authroles where (adminName=?) AND (objecttype=?)",
                  {detail::Varchar(strings::UnicodeLower(name)), detail::Varchar(strings::UnicodeLower(objectType))});
}

// Looks at user entries only, so a group of the same name is not found. Failures, an absent user
// among them, are logged at debug level and passed on.
gofmt::Result<std::string> sqlDb::GetUserInfo(const std::string& name) {
  auto out = LookupDN(current().pool, "SELECT adminDN from authroles where adminName=? AND objecttype=?",
                      {detail::Varchar(strings::UnicodeLower(name)), detail::Varchar("user")});
  if (out.err()) RolesLog(out.err()).Debug("GetUserInfo failed ", out.err());
  return out;
}

// In this query the word after adminDN is a column alias, so one column comes back, as LookupDN
// expects. The match is on adminName alone, whatever role or object type the row has.
gofmt::Result<std::string> sqlDb::GetRootAdminDN(const std::string& name) {
  return LookupDN(current().pool, "SELECT adminDN objectType from authroles where (adminName=?)",
                  {detail::Varchar(strings::UnicodeLower(name))});
}

}  // namespace adb
