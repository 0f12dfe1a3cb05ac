// The agents table policy_agents.
#include "zor/microservices/common/db/pyxsql/agents.h"

#include "platform/gofmt/gofmt.h"
#include "platform/strings/strings.h"
#include "zor/microservices/common/db/pyxsql/agents_queries.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// Stores and looks up agents, one row per ID and per unique name. Set-up creates and alters the
// table, installs the triggers and prepares the insert and delete statements, which the add and
// the delete by ID then use; lookups, updates and the listing go straight to the pool.
// Capabilities are one comma-joined string in the database, joined on the way in and split on the
// way out. An add that fails looks the agent up by name, and a delete without a confirmed row
// looks it up by ID, to decide what the outcome means.
zlog::LogFields Log(zlog::Zlogop op, gofmt::error status = nullptr) {
  return {zlog::mod::POLICY, op, std::move(status)};
}

// Split on "," undoes this only while no capability contains a comma itself: {"a", "b"} is stored
// as "a,b", and {"a,b"} would be stored the same way. An empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

// Scans into a local record and moves it out only on success, so *a is untouched when there is no
// row or the scan fails. The targets follow the column order of the two find queries; a change
// there has to be made here and in GetAllInAgentsListJournal.
gofmt::error ScanAgent(sql::Row row, zalmsg::DbAgent* a) {
  zalmsg::DbAgent r;
  std::string caps;
  if (auto err = row.Scan(r.AgentID, r.AgentName, r.AgentIsCls, r.AgentHost, r.AgentFdn, caps)) return err;
  r.AgentCapabilities = strings::Split(caps, ',');
  *a = std::move(r);
  return nullptr;
}

}  // namespace

// The order matters: the table must exist before it is altered, and the insert statement names the
// capabilities column that the alteration adds to older tables. The first failure skips the
// remaining steps and is the one returned.
gofmt::error AgentsListJournal::initAgentsListJournal() {
  gofmt::error err = SetupExec(*this, Pick(dbType(), queries::kCreateAgentsMsSql, queries::kCreateAgentsMySql),
                               "Error creating agents table");
  if (!err)
    err = SetupExec(*this, Pick(dbType(), queries::kAlterAgentsMsSql, queries::kAlterAgentsMySql),
                    "Error altering policy_agents table");
  if (!err) err = SetupFailure(managePolicyAgentTriggers(*this), "Error creating policy agent triggers");
  if (!err)
    err = SetupPrepare(*this, queries::kInsertAgent,
                       "Error preparing statement for inserting to agents table, query: %s", &st_.insert_agent);
  if (!err)
    err = SetupPrepare(*this, queries::kDeleteAgent,
                       "Error preparing statement for deleting from agents table, query: %s", &st_.delete_agent);
  if (err) Log(zlog::op::INIT, err).Debugf("Agent table Initialization failed");
  return err;
}

void AgentsListJournal::finiAgentsListJournal() { st_ = Statements(); }

// An agent already stored under the name keeps its row's ID, fdn and cluster flag; only host and
// capabilities are compared and updated. If "web" is stored with ID A and the caller adds "web"
// with ID B, the row stays A while the returned record says B.
gofmt::Result<zalmsg::DbAgent> AgentsListJournal::AddToAgentsListJournal(const zalmsg::DbAgent& agent) {
  const std::string caps = Join(agent.AgentCapabilities);
  auto [res, err] = ExecStmt(st_.insert_agent, {Key(agent.AgentID), agent.AgentName, agent.AgentIsCls ? 1 : 0,
                                                agent.AgentHost, agent.AgentFdn, caps});
  if (err) {
    // Most likely the name is taken: bring that agent up to date instead.
    auto [stored, ferr] = FindByAgentNameInAgentsListJournal(agent.AgentName);
    // With no stored agent to update, the insert's error is the one logged and returned as the
    // cause; the lookup's own error is dropped.
    if (ferr) {
      const std::string msg = "Error adding to agents table, Agent: " + gofmt::Quote(agent.AgentName);
      Log(zlog::op::CREATE, err).Errorf("%s", msg);
      return {zalmsg::DbAgent(), pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err)};
    }
    // Host and capabilities are written by separate statements outside a transaction, each only
    // when it differs. An error from the second therefore comes back with the new host already
    // stored.
    if (stored.AgentHost != agent.AgentHost) {
      if (auto uerr = UpdateAgentHostInfoInListJournal(agent.AgentName, agent.AgentHost)) {
        Log(zlog::op::CREATE, uerr).Errorf("Error updating host of agent %q: %v", agent.AgentName, uerr);
        return {zalmsg::DbAgent(), uerr};
      }
    }
    // Compared in joined form, so order counts: "a,b" against "b,a" is a difference and causes an
    // update.
    if (Join(stored.AgentCapabilities) != caps) {
      if (auto uerr = UpdateAgentCapabilitiesInListJournal(agent.AgentName, caps)) {
        Log(zlog::op::CREATE, uerr).Errorf("Error updating capabilities of agent %q: %v", agent.AgentName, uerr);
        return {zalmsg::DbAgent(), uerr};
      }
    }
  }
  Log(zlog::op::CREATE).Debugf("Successfully added new agent to agents table, Agent: %q", agent.AgentName);
  return {agent, nullptr};
}

// A query error surfaces in the scan, so one check handles both a failed query and a missing row.
// DeleteFromAgentsListJournal depends on the ErrUnknownAgent code passed here to recognise an
// agent that is gone.
gofmt::Result<zalmsg::DbAgent> AgentsListJournal::FindByAgentIDInAgentsListJournal(const std::string& id) {
  zalmsg::DbAgent a;
  if (auto err = LookupFailure(ScanAgent(pool().QueryRow(queries::kFindAgentByID, {Key(id)}), &a), Log(zlog::op::READ),
                               pyxerr::ErrUnknownAgent, "Queried agent not found in PYX",
                               gofmt::Sprintf("No rows found with agentID: %s", id),
                               gofmt::Sprintf("Error occurred querying DB with agentID: %s", id)))
    return {zalmsg::DbAgent(), err};
  Log(zlog::op::READ).Debugf("Retrieved details for agentID = %s(%s), name: %q", id, a.AgentID, a.AgentName);
  return {a, nullptr};
}

// The uc_agent constraint keeps names unique, so at most one row can match. AddToAgentsListJournal
// uses this to find the agent that blocked its insert.
gofmt::Result<zalmsg::DbAgent> AgentsListJournal::FindByAgentNameInAgentsListJournal(const std::string& name) {
  zalmsg::DbAgent a;
  if (auto err = LookupFailure(ScanAgent(pool().QueryRow(queries::kFindAgentByName, {name}), &a), Log(zlog::op::READ),
                               pyxerr::ErrUnknownAgent, "Queried agent not found in PYX",
                               gofmt::Sprintf("No rows found with agent name: %s", name),
                               gofmt::Sprintf("Error occurred querying DB with agent name: %s", name)))
    return {zalmsg::DbAgent(), err};
  Log(zlog::op::READ).Debugf("Retrieved details for agent name = %q(%q), ID: %s", name, a.AgentName, a.AgentID);
  return {a, nullptr};
}

// The affected row count is not read, so a name that matches no row also returns nullptr.
gofmt::error AgentsListJournal::UpdateAgentHostInfoInListJournal(const std::string& name, const std::string& host) {
  if (auto err = pool().Exec(queries::kUpdateAgentHost, {host, name}).err()) {
    Log(zlog::op::MODIFY, err)
        .Debugf("Error occurred updating DB with hostname %s for agent %s: err %s", host, name, err);
    return pyxerr::New(pyxerr::ErrDBUpdateFailed, "Error occurred during updating DB", err);
  }
  return nullptr;
}

// Stores the string as given, replacing the whole list rather than adding to it; the column holds
// up to 512 characters. As with the host update, an unknown name is not reported.
gofmt::error AgentsListJournal::UpdateAgentCapabilitiesInListJournal(const std::string& name,
                                                                     const std::string& capabilities) {
  if (auto err = pool().Exec(queries::kUpdateAgentCapabilities, {capabilities, name}).err()) {
    Log(zlog::op::MODIFY, err)
        .Debugf("Error occurred updating DB with capabilities %s for agent %s: err %s", capabilities, name, err);
    return pyxerr::New(pyxerr::ErrDBUpdateFailed, "Error occurred during updating DB", err);
  }
  return nullptr;
}

gofmt::error AgentsListJournal::DeleteFromAgentsListJournal(const std::string& id) {
  auto [res, err] = ExecStmt(st_.delete_agent, {Key(id)});
  if (err) {
    Log(zlog::op::DELETE, err).Debugf("Error deleting agent from DB, agentID: %s", id);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for delete", err);
  }
  // A count of zero and a count that cannot be read both leave the outcome open, so both go on to
  // the lookup.
  auto [n, cerr] = res.RowsAffected();
  if (!cerr && n != 0) {
    Log(zlog::op::DELETE).Debugf("Deleted agent from agent table for agentid = %s", id);
    return nullptr;
  }
  auto [found, ferr] = FindByAgentIDInAgentsListJournal(id);
  // Only a lookup that reports the agent unknown gives ErrUnknownAgent. An agent still present, or
  // a lookup that failed for another reason, ends as a database failure below. cerr is null when
  // the count was simply zero.
  if (pyxerr::HasCode(ferr, pyxerr::ErrUnknownAgent)) {
    Log(zlog::op::DELETE, cerr).Debugf("Error deleting agent from DB, agentID: %s not found in DB", id);
    return pyxerr::New(pyxerr::ErrUnknownAgent, "Requested agent not found in PYX", cerr);
  }
  Log(zlog::op::DELETE, cerr).Warnf("Error deleting agent from DB, agentID: %s", id);
  return pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for delete", cerr);
}

// When reading breaks off, the agents scanned so far are returned together with the error, so a
// caller must check the error before taking the list as complete.
gofmt::Result<std::vector<zalmsg::DbAgent>> AgentsListJournal::GetAllInAgentsListJournal() {
  auto [rows, err] = pool().Query(queries::kListAgents);
  if (err) {
    Log(zlog::op::READ, err).Warnf("Error quering all agents");
    return {{}, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for listing", err)};
  }
  std::vector<zalmsg::DbAgent> list;
  while (rows.Next()) {
    zalmsg::DbAgent a;
    std::string caps;
    if (auto serr = rows.Scan(a.AgentID, a.AgentName, a.AgentIsCls, a.AgentHost, a.AgentFdn, caps)) {
      Log(zlog::op::READ, serr).Warnf("Error scanning agent details");
      // The loop is left before the rows are exhausted, so they are closed here by hand.
      rows.Close();
      return {list, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for listing", serr)};
    }
    a.AgentCapabilities = strings::Split(caps, ',');
    list.push_back(std::move(a));
  }
  // A failure that ended the rows early is no end of the list.
  if (auto rerr = rows.Err()) {
    Log(zlog::op::READ, rerr).Warnf("Error scanning agent details");
    return {list, pyxerr::New(pyxerr::ErrDBAccessFailed, "Error occurred during DB access for listing", rerr)};
  }
  Log(zlog::op::READ).Debugf("Successfully queried all agent details");
  return {list, nullptr};
}

gofmt::error AgentsListJournal::DeleteAllFromAgentsListJournal() {
  const zlog::LogFields log = Log(zlog::op::DELETE);
  // Uses one message for both the log and the returned error, and logs it through "%s" so that its
  // text is not read as a format.
  auto fail = [&](const char* msg, const gofmt::error& err) {
    Log(zlog::op::DELETE, err).Warnf("%s", msg);
    return pyxerr::New(pyxerr::ErrDBAccessFailed, msg, err);
  };
  auto [stmt, perr] = pool().Prepare(queries::kDeleteAllAgents);
  if (perr) return fail("Error preparing statement for truncating table policy_agents", perr);
  auto [res, err] = stmt->Exec();
  // Closed before the error is looked at, so that success and failure both release the statement.
  stmt->Close();
  if (err) return fail("Error truncating table policy_agents", err);
  auto [n, cerr] = res.RowsAffected();
  if (cerr) return fail("Error truncating table policy_agents, failed to get rows affected", cerr);
  log.Debugf("Number of rows affected = %d\n", n);
  return nullptr;
}

}  // namespace pyxsql
