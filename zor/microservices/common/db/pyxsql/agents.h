#pragma once
// The agents table policy_agents.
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

class AgentsListJournal : public virtual Core {
 public:
  AgentsListJournal() = default;
  AgentsListJournal(const AgentsListJournal&) = delete;
  AgentsListJournal& operator=(const AgentsListJournal&) = delete;

  // Set-up and close of the table.
  gofmt::error initAgentsListJournal();
  void finiAgentsListJournal();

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

 private:
  // Prepared by the set-up; let go (and so closed) by the close and at the end.
  struct Statements {
    std::shared_ptr<sql::Stmt> insert_agent;
    std::shared_ptr<sql::Stmt> delete_agent;
  };

  Statements st_;
};

}  // namespace pyxsql
