#pragma once
// The statement texts of the catalog store's database, triggers, views and
// indexes, and the identity query of inserts on SQL Server. Where the dialects
// differ there are two texts: ...MsSql for Microsoft SQL Server, ...MySql for
// MySQL/MariaDB; the store's DatastoreType picks one where it runs the
// statement. Several failure messages quote these texts, so they are kept
// exactly as they are.
namespace pyxsql::queries {

// ---- database ----------------------------------------------------------------

inline constexpr char kDatabaseName[] = "ZORCore";
// Formats filled with the database name.
inline constexpr char kCreateDBMsSql[] =
    "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE [%s] END";
inline constexpr char kCreateDBMySql[] = "CREATE DATABASE IF NOT EXISTS %s";

// ---- modify-time triggers (SQL Server) ------------------------------------------
// Formats: the drop takes the trigger name twice; the create takes the trigger
// name, the table, the column, the table again and the key twice.
inline constexpr char kDropTriggerMsSql[] =
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='%s') BEGIN DROP TRIGGER %s END";
inline constexpr char kCreateTriggerMsSql[] =
    "CREATE TRIGGER %s ON %s AFTER UPDATE AS UPDATE t set %s=GETDATE() FROM %s AS t INNER JOIN INSERTED AS i on "
    "t.%s = i.%s";

// ---- views ---------------------------------------------------------------------

inline constexpr char kDropTiersViewMsSql[] =
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_tiers_view') BEGIN DROP VIEW policy_tiers_view END";
// The body of policy_tiers_view, the same in both dialects.
#define PYXSQL_TIERS_VIEW_BODY                                                                               \
  "AS SELECT policy_tiers.id, policy_agents.name AS agentname, policy_tiers.primaryvolume, "                 \
  "policy_tiers.secondaryvolume, policy_tiers.shadowvolume, policy_cloudaccounts.name AS cloudaccountname, " \
  "policy_tiers.bucketname, policy_tiers.region, policy_tiers.encryption, policy_tiers.active, "             \
  "policy_policies.name as policyname, policy_tiers.isrecall, policy_tiers.schedule, policy_tiers.nextrun, " \
  "policy_tiers.nextstoprun, policy_tiers.createtime, policy_tiers.modifytime FROM policy_tiers "            \
  "INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id "                                     \
  "INNER JOIN policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id "                \
  "INNER JOIN policy_policies ON policy_tiers.policyid = policy_policies.id"
inline constexpr char kCreateTiersViewMsSql[] = "CREATE VIEW policy_tiers_view " PYXSQL_TIERS_VIEW_BODY;
inline constexpr char kCreateTiersViewMySql[] = "CREATE OR REPLACE VIEW policy_tiers_view " PYXSQL_TIERS_VIEW_BODY;
#undef PYXSQL_TIERS_VIEW_BODY

inline constexpr char kDropRunInfoViewMsSql[] =
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_runinfo_latest') BEGIN DROP VIEW policy_runinfo_latest "
    "END";
inline constexpr char kCreateRunInfoViewMsSql[] =
    "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, cloudtierid, starttime, endtime, "
    "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted, estimatedspace, estimateforrecall from policy_runhistory order by ROW_NUMBER() "
    "OVER(PARTITION BY cloudtierid ORDER BY [id] DESC)";
inline constexpr char kCreateRunInfoViewMySql[] =
    "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id IN (SELECT MAX(id) "
    "FROM policy_runhistory GROUP BY cloudtierid DESC)";

// ---- indexes (SQL Server) ---------------------------------------------------------
// Format: index name, index name, table, column.
inline constexpr char kCreateIndexMsSql[] =
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='%s') BEGIN CREATE INDEX %s ON %s (%s) END";

// ---- inserts with a new id -----------------------------------------------------------

#define PYXSQL_IDENTITY_SUFFIX "; select SCOPE_IDENTITY()"
inline constexpr char kIdentitySuffixMsSql[] = PYXSQL_IDENTITY_SUFFIX;

}  // namespace pyxsql::queries
