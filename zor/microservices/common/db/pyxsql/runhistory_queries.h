/*
 * Holds the SQL that RunHistoryJournal prepares or runs, with values left as placeholders, so the
 * order of columns and placeholders here is a contract with the argument lists and scan targets of
 * its methods. The create and alter texts are run at each set-up and test for what is there before
 * they add to it. Insert and run selects are pieced together from macros, which keeps their
 * variants alike. Three selects are only openings: the page query gets its conditions and order,
 * and the two latest-run queries their status list, when they are used.
 */
#pragma once
// The statement texts of the run history table policy_runhistory. Where the
// dialects differ there are two texts: ...MsSql for Microsoft SQL Server,
// ...MySql for MySQL/MariaDB; the store's DatastoreType picks one where it runs
// the statement. Several failure messages quote these texts, so they are kept
// exactly as they are.
#include "zor/microservices/common/db/pyxsql/schema_queries.h"  // PYXSQL_IDENTITY_SUFFIX

namespace pyxsql::queries {

// ---- policy_runhistory ----
inline constexpr char kCreateRunHistoryMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_runhistory' AND xtype='U') BEGIN "
    "CREATE TABLE policy_runhistory (id BIGINT IDENTITY(1,1) NOT NULL, instance INT NULL, cloudtierid INT NOT NULL, "
    "starttime DATETIME NOT NULL, endtime DATETIME NULL, lastupdatedtime DATETIME NOT NULL, "
    "status NVARCHAR(32) NULL, errordetails NVARCHAR(200) NULL, triggersource NVARCHAR(32) NULL, "
    "stopsource NVARCHAR(32) NULL, filesmigrated BIGINT NULL, datasize BIGINT NOT NULL, filesdeleted BIGINT NULL, "
    "datasizedeleted BIGINT NULL, estimatedspace BIGINT NULL, estimateforrecall TINYINT NULL, policyid INT NULL, "
    "PRIMARY KEY (id), FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)) END";
// The integer columns are unsigned here, unlike on SQL Server, and cloudtierid and policyid must
// have the same type and sign as the ids they reference, or MySQL refuses the foreign keys. Of the
// counters only datasize is NOT NULL, so an insert has to give it a value.
inline constexpr char kCreateRunHistoryMySql[] =
    "CREATE TABLE IF NOT EXISTS policy_runhistory (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "instance INT UNSIGNED NULL, cloudtierid INT UNSIGNED NOT NULL, starttime DATETIME NOT NULL, "
    "endtime DATETIME NULL, lastupdatedtime DATETIME NOT NULL, status VARCHAR(32) NULL, "
    "errordetails VARCHAR(200) NULL, triggersource VARCHAR(32) NULL, stopsource VARCHAR(32) NULL, "
    "filesmigrated BIGINT UNSIGNED NULL, datasize BIGINT UNSIGNED NOT NULL, filesdeleted BIGINT UNSIGNED NULL, "
    "datasizedeleted BIGINT UNSIGNED NULL, estimatedspace BIGINT NULL, estimateforrecall TINYINT NULL, "
    "policyid INT(10) unsigned NULL, PRIMARY KEY (id), FOREIGN KEY (cloudtierid) REFERENCES policy_tiers(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id), INDEX ic_cloudtierid (cloudtierid))";
// Older tables gain the estimate columns and the policy, and a wider
// errordetails. The policy's foreign key comes only with its column, so
// that a repeated set-up adds no second copy of it.
inline constexpr char kAlterRunHistoryMsSql[] =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_runhistory' AND COLUMN_NAME "
    "= 'estimatedspace') BEGIN ALTER TABLE policy_runhistory ADD estimatedspace BIGINT DEFAULT 0, estimateforrecall "
    "TINYINT DEFAULT 0 END; IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'policyid') BEGIN ALTER TABLE policy_runhistory ADD policyid int foreign "
    "key references policy_policies(id) END; IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'errordetails') BEGIN ALTER TABLE policy_runhistory ALTER COLUMN "
    "errordetails nvarchar(200) END";
// The compound block lets the IF run outside a stored procedure. INFORMATION_SCHEMA covers all
// databases on the server, so the test is narrowed to DATABASE(); a table of the same name
// elsewhere would otherwise hide a missing policyid. The MODIFY has no test and runs at each
// set-up.
inline constexpr char kAlterRunHistoryMySql[] =
    "BEGIN NOT ATOMIC ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS estimateforrecall TINYINT DEFAULT 0, MODIFY errordetails VARCHAR(200); "
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'policyid') THEN ALTER TABLE policy_runhistory ADD COLUMN policyid "
    "INT(10) unsigned, ADD FOREIGN KEY (policyid) REFERENCES policy_policies(id); END IF; END";
// Both dialects share this text, so the column order that AddToRunHistoryJournal binds to is kept
// in one place.
#define PYXSQL_INSERT_RUN                                                                               \
  "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, " \
  "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, "   \
  "estimatedspace, estimateforrecall, policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
inline constexpr char kInsertRun[] = PYXSQL_INSERT_RUN;
// Prepared so on SQL Server, so that the insert answers with the new id.
inline constexpr char kInsertRunMsSql[] = PYXSQL_INSERT_RUN PYXSQL_IDENTITY_SUFFIX;
#undef PYXSQL_INSERT_RUN
// ScanRun reads these fourteen columns by position, so their order must not change without it. The
// users go on with a comma or a space, since adjacent literals are joined as they stand. policyid
// is not selected, which is why found runs carry none.
#define PYXSQL_RUN_COLUMNS                                                                                       \
  "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, " \
  "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted"
inline constexpr char kFindRunByID[] =
    PYXSQL_RUN_COLUMNS ", estimatedspace, estimateforrecall FROM policy_runhistory WHERE id = ?";
inline constexpr char kFindRunningRunOfTier[] =
    PYXSQL_RUN_COLUMNS " FROM policy_runhistory WHERE cloudtierid = ? AND status = 'running'";
inline constexpr char kFindStoppedRunOfTier[] =
    PYXSQL_RUN_COLUMNS " FROM policy_runhistory WHERE cloudtierid = ? AND status = 'stopped'";
// The page query: a condition on the tier and the run id, and the order.
inline constexpr char kRunPage[] = PYXSQL_RUN_COLUMNS ", estimatedspace, estimateforrecall FROM policy_runhistory";
#undef PYXSQL_RUN_COLUMNS
// The new status comes first and the status to match last, so the caller passes the old value as
// its third argument.
inline constexpr char kUpdateRunStatusByStatus[] =
    "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ";
// The ascending order is needed because the caller keeps the last id it reads. A row whose
// estimateforrecall is NULL does not match, since NULL = 0 is not true in SQL.
inline constexpr char kLastCompletedRuns[] =
    "SELECT id FROM policy_runhistory WHERE cloudtierid = ? AND status = 'completed' AND estimateforrecall= 0 ORDER BY "
    "id ASC";
inline constexpr char kCountRunsOfPolicy[] = "SELECT COUNT(*) FROM policy_runhistory where policyid = ?";
inline constexpr char kCountRuns[] = "SELECT COUNT(*) FROM policy_runhistory";
// COUNT of a column skips NULLs, but cloudtierid is NOT NULL, so this counts all runs of the tier.
inline constexpr char kCountRunsOfTier[] = "SELECT COUNT(cloudtierid) FROM  policy_runhistory where cloudtierid = ?";
inline constexpr char kFilesMigratedOfTier[] = "SELECT filesmigrated FROM  policy_runhistory where cloudtierid = ?";
inline constexpr char kRunSourceTargetMsSql[] =
    "SELECT policy_tiers.id, policy_tiers.cloudaccountid, policy_tiers.bucketname, policy_tiers.encryption FROM "
    "policy_runhistory INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id WHERE "
    "policy_runhistory.id = ?";
// Here the tables are named with their database, so the join does not depend on the connection's
// current one; the columns can still use the plain table names.
inline constexpr char kRunSourceTargetMySql[] =
    "SELECT policy_tiers.id, policy_tiers.cloudaccountid, policy_tiers.bucketname, policy_tiers.encryption FROM "
    "ZORCore.policy_runhistory INNER JOIN ZORCore.policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id "
    "WHERE policy_runhistory.id = ?";
// The statuses follow as "status IN (?, ...)" with one placeholder each.
inline constexpr char kLatestRunsOfTiers[] =
    "SELECT policy_runinfo_latest.cloudtierid, policy_tiers_view.agentname, policy_runinfo_latest.id, "
    "policy_runinfo_latest.instance, policy_runinfo_latest.status FROM policy_runinfo_latest INNER JOIN "
    "policy_tiers_view ON policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE "
    "policy_runinfo_latest.status IN ";
// The agent's placeholder stands before the status list, so the agent must be the first argument.
// The select list starts with the run id and then the tier, the reverse of kLatestRunsOfTiers.
inline constexpr char kLatestRunsOfAgent[] =
    "SELECT policy_runinfo_latest.id, policy_runinfo_latest.cloudtierid, policy_runinfo_latest.status, "
    "policy_tiers_view.agentname FROM policy_runinfo_latest INNER JOIN policy_tiers_view ON "
    "policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE policy_tiers_view.agentname = ? AND "
    "policy_runinfo_latest.status IN ";
// Removes the tier's runs whatever their status, running ones included.
inline constexpr char kDeleteRunsOfTier[] = "DELETE FROM policy_runhistory WHERE cloudtierid = ?";

}  // namespace pyxsql::queries
