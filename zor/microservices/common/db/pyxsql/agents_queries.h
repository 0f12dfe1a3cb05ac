#pragma once
// The statement texts of the agents table policy_agents. Where the dialects
// differ there are two texts: ...MsSql for Microsoft SQL Server, ...MySql for
// MySQL/MariaDB; the store's DatastoreType picks one where it runs the
// statement. Several failure messages quote these texts, so they are kept
// exactly as they are.
namespace pyxsql::queries {

// ---- policy_agents ------------------------------------------------------------------------

inline constexpr char kCreateAgentsMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_agents' AND xtype='U') BEGIN "
    "CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, iscluster TINYINT NULL, "
    "host NVARCHAR(512) NOT NULL, fdn NVARCHAR(512) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), capabilities VARCHAR(512) NOT NULL DEFAULT '', "
    "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name)) END";
inline constexpr char kCreateAgentsMySql[] =
    "CREATE TABLE IF NOT EXISTS policy_agents (id VARCHAR(36) NOT NULL, name VARCHAR(128) NOT NULL, "
    "iscluster TINYINT NULL, host VARCHAR(512) NOT NULL, fdn VARCHAR(512) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "capabilities VARCHAR(512) NOT NULL DEFAULT '', PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name))";
// The capabilities column came later; older tables gain it.
inline constexpr char kAlterAgentsMsSql[] =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_agents' AND COLUMN_NAME = "
    "'capabilities') BEGIN ALTER TABLE policy_agents ADD capabilities NVARCHAR(512) DEFAULT '' NOT NULL END";
inline constexpr char kAlterAgentsMySql[] =
    "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' NOT NULL";
inline constexpr char kInsertAgent[] =
    "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr char kDeleteAgent[] = "DELETE FROM policy_agents WHERE id = ?";
inline constexpr char kFindAgentByID[] =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE id = ?";
inline constexpr char kFindAgentByName[] =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE name = ?";
inline constexpr char kUpdateAgentHost[] = "UPDATE policy_agents SET host=? WHERE name=?";
inline constexpr char kUpdateAgentCapabilities[] = "UPDATE policy_agents SET capabilities=? WHERE name=?";
inline constexpr char kListAgents[] = "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents";
// The tiers table references policy_agents, and no database truncates a
// referenced table; a DELETE of every row does the same where it can.
inline constexpr char kDeleteAllAgents[] = "DELETE FROM policy_agents";

}  // namespace pyxsql::queries
