/*
 * Holds the SQL of the catalog database as compile-time strings, from creating and upgrading the
 * tables to the row statements run on them. Values are bound at ? marks in the order they stand in
 * the text, while %s marks names that must be formatted in first, because a table or trigger name
 * cannot be a bound parameter. The foreign keys set the order of work: agents, cloud accounts and
 * policies come before tiers, tiers before runs, objects and nodes, and objects before chunks
 * before file rows. Deletions go the other way. Macros hold the parts that several texts share and
 * are undefined after their last use.
 */
#pragma once
// The statement texts of the catalog store. Where the dialects differ there
// are two texts: ...MsSql for Microsoft SQL Server, ...MySql for
// MySQL/MariaDB; the store's DatastoreType picks one where it runs the
// statement. Several failure messages quote these texts, so they are kept
// exactly as they are.
namespace pyxsql::queries {

// ---- database ----------------------------------------------------------------

inline constexpr char kDatabaseName[] = "ZORCore";
// Formats filled with the database name.
inline constexpr char kCreateDBMsSql[] =
    "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE [%s] END";
// Takes the database name once, where the SQL Server text takes it twice. A database that already
// exists is left as it is, so the statement can run at each start.
inline constexpr char kCreateDBMySql[] = "CREATE DATABASE IF NOT EXISTS %s";

// ---- modify-time triggers (SQL Server) ------------------------------------------
// Formats: the drop takes the trigger name twice; the create takes the trigger
// name, the table, the column, the table again and the key twice.
inline constexpr char kDropTriggerMsSql[] =
    "IF EXISTS (SELECT * FROM sys.triggers WHERE name='%s') BEGIN DROP TRIGGER %s END";
// The join to INSERTED limits the stamp to the rows the update touched. The MySQL tables get the
// same effect from ON UPDATE CURRENT_TIMESTAMP in a column definition. SQL Server wants CREATE
// TRIGGER first in its batch, so the drop above is a statement of its own and runs before it.
inline constexpr char kCreateTriggerMsSql[] =
    "CREATE TRIGGER %s ON %s AFTER UPDATE AS UPDATE t set %s=GETDATE() FROM %s AS t INNER JOIN INSERTED AS i on "
    "t.%s = i.%s";

// ---- views ---------------------------------------------------------------------

inline constexpr char kDropTiersViewMsSql[] =
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_tiers_view') BEGIN DROP VIEW policy_tiers_view END";
// The body of policy_tiers_view, the same in both dialects.
#define PYXSQL_TIERS_VIEW_BODY                                                                                  \
  "AS SELECT policy_tiers.id, policy_agents.name AS agentname, policy_tiers.primaryvolume, "                    \
  "policy_tiers.secondaryvolume, policy_tiers.shadowvolume, policy_cloudaccounts.name AS cloudaccountname, "    \
  "policy_tiers.bucketname, policy_tiers.region, policy_tiers.encryption, policy_tiers.active, "                \
  "policy_policies.name as policyname, policy_tiers.isrecall, policy_tiers.schedule, policy_tiers.nextrun, "    \
  "policy_tiers.nextstoprun, policy_tiers.createtime, policy_tiers.modifytime FROM policy_tiers "               \
  "INNER JOIN policy_agents ON policy_tiers.agentid = policy_agents.id "                                         \
  "INNER JOIN policy_cloudaccounts ON policy_tiers.cloudaccountid = policy_cloudaccounts.id "                    \
  "INNER JOIN policy_policies ON policy_tiers.policyid = policy_policies.id"
// SQL Server wants CREATE VIEW first in its batch, so the old view is dropped by a separate
// statement before this one. The four joined tables must already exist, or the creation fails.
inline constexpr char kCreateTiersViewMsSql[] = "CREATE VIEW policy_tiers_view " PYXSQL_TIERS_VIEW_BODY;
// OR REPLACE makes a separate drop needless here. The inner joins lose no tier, because agentid,
// cloudaccountid and policyid are NOT NULL foreign keys and so each has its parent row.
inline constexpr char kCreateTiersViewMySql[] = "CREATE OR REPLACE VIEW policy_tiers_view " PYXSQL_TIERS_VIEW_BODY;
#undef PYXSQL_TIERS_VIEW_BODY

// Must run before the create below, which fails while a view of that name exists.
inline constexpr char kDropRunInfoViewMsSql[] =
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'policy_runinfo_latest') BEGIN DROP VIEW policy_runinfo_latest "
    "END";
// Keeps the newest run of each tier. ROW_NUMBER gives 1 to the highest id within a tier, and TOP 1
// WITH TIES returns all the rows that share that first place. With runs 10 and 12 of tier 7 and
// run 11 of tier 8, the numbers are 2, 1 and 1, so 12 and 11 come back. policyid is not among the
// columns listed here.
inline constexpr char kCreateRunInfoViewMsSql[] =
    "CREATE VIEW policy_runinfo_latest AS SELECT TOP 1 WITH TIES id, instance, cloudtierid, starttime, endtime, "
    "lastupdatedtime, status, errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, "
    "datasizedeleted, estimatedspace, estimateforrecall from policy_runhistory order by ROW_NUMBER() "
    "OVER(PARTITION BY cloudtierid ORDER BY [id] DESC)";
// Reaches the newest run through MAX(id) per tier, which works because ids grow with each insert.
// MySQL fixes the columns behind the star when the view is created, so columns added to
// policy_runhistory show up only after this statement runs again.
inline constexpr char kCreateRunInfoViewMySql[] =
    "CREATE OR REPLACE VIEW policy_runinfo_latest AS SELECT * FROM policy_runhistory WHERE id IN (SELECT MAX(id) "
    "FROM policy_runhistory GROUP BY cloudtierid DESC)";

// ---- indexes (SQL Server) ---------------------------------------------------------
// Format: index name, index name, table, column.
inline constexpr char kCreateIndexMsSql[] =
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='%s') BEGIN CREATE INDEX %s ON %s (%s) END";

// ---- inserts with a new id -----------------------------------------------------------

#define PYXSQL_IDENTITY_SUFFIX "; select SCOPE_IDENTITY()"
// The leading semicolon makes this a second statement in the same batch. SCOPE_IDENTITY reports
// the last identity value made in this scope, so an insert done by a trigger cannot change the
// answer. The macro form exists because adjacent literals can be joined at compile time, while
// char arrays cannot.
inline constexpr char kIdentitySuffixMsSql[] = PYXSQL_IDENTITY_SUFFIX;

// ---- policy_cloudaccounts -------------------------------------------------------------

inline constexpr char kCreateCloudAccountsMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_cloudaccounts' AND xtype='U') BEGIN "
    "CREATE TABLE policy_cloudaccounts (id INT IDENTITY(1,1) NOT NULL, name NVARCHAR(64) NOT NULL, "
    "type NVARCHAR(32) NOT NULL, uri NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT NULL, "
    "seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)) END";
// The id is unsigned, so columns that reference it, such as cloudaccountid in policy_tiers, must
// be INT UNSIGNED too, or MySQL refuses the foreign key. On SQL Server both sides are plain INT.
inline constexpr char kCreateCloudAccountsMySql[] =
    "CREATE TABLE IF NOT EXISTS policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "name VARCHAR(64) NOT NULL, type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, "
    "seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), "
    "CONSTRAINT uc_name UNIQUE (name))";
// The id and both times come from the column defaults. A name already in use breaks uc_name and
// fails the insert.
inline constexpr char kInsertCloudAccount[] =
    "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr char kFindCloudAccountByID[] =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts WHERE id = ?";
// Names are unique through uc_name, so this gives one row or none.
inline constexpr char kFindCloudAccountByName[] =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts WHERE name = ?";
inline constexpr char kListCloudAccounts[] =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts ORDER BY createtime DESC";
// The database refuses this while a tier or an object still points at the account, since neither
// foreign key cascades.
inline constexpr char kDeleteCloudAccount[] = "DELETE FROM policy_cloudaccounts WHERE id = ?";

// ---- policy_agents ------------------------------------------------------------------------

inline constexpr char kCreateAgentsMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_agents' AND xtype='U') BEGIN "
    "CREATE TABLE policy_agents (id VARCHAR(36) NOT NULL, name NVARCHAR(128) NOT NULL, iscluster TINYINT NULL, "
    "host NVARCHAR(512) NOT NULL, fdn NVARCHAR(512) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), capabilities VARCHAR(512) NOT NULL DEFAULT '', "
    "PRIMARY KEY (id), CONSTRAINT uc_agent UNIQUE (name)) END";
// The id is text supplied by the caller, not a generated number, so the agent insert needs no
// variant that returns a new id. The unique name is what lets the updates by name below change at
// most one row.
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
// IF NOT EXISTS lets this run at each set-up, and the default fills the rows already present, as
// NOT NULL requires.
inline constexpr char kAlterAgentsMySql[] =
    "ALTER TABLE policy_agents ADD COLUMN if NOT EXISTS capabilities VARCHAR(512) DEFAULT '' NOT NULL";
inline constexpr char kInsertAgent[] =
    "INSERT INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, ?, ?, ?)";
// Refused while a tier references the agent; the agent's tiers have to go first.
inline constexpr char kDeleteAgent[] = "DELETE FROM policy_agents WHERE id = ?";
inline constexpr char kFindAgentByID[] =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE id = ?";
inline constexpr char kFindAgentByName[] =
    "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents WHERE name = ?";
// The name comes second in the binding order. An unknown name changes no row and is no SQL error,
// so only the affected-row count tells the difference.
inline constexpr char kUpdateAgentHost[] = "UPDATE policy_agents SET host=? WHERE name=?";
inline constexpr char kUpdateAgentCapabilities[] = "UPDATE policy_agents SET capabilities=? WHERE name=?";
// There is no ORDER BY, so the order of the agents is up to the server.
inline constexpr char kListAgents[] = "SELECT id, name, iscluster, host, fdn, capabilities FROM policy_agents";
// The tiers table references policy_agents, and no database truncates a
// referenced table; a DELETE of every row does the same where it can.
inline constexpr char kDeleteAllAgents[] = "DELETE FROM policy_agents";

// ---- policy_policies --------------------------------------------------------------------

inline constexpr char kCreatePoliciesMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_policies' AND xtype='U') BEGIN "
    "CREATE TABLE policy_policies (id INT IDENTITY(1,1) NOT NULL, name NVARCHAR(64) NOT NULL, "
    "description NVARCHAR(512) NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), version SMALLINT NOT NULL, rules NVARCHAR(3996) NOT NULL, "
    "masterid int NULL, status tinyint NULL, PRIMARY KEY (id)) END";
// The rules column holds 4096 characters here but 3996 on SQL Server, where NVARCHAR(n) stops at
// 4000. A rules text of 4050 characters would therefore fit only on MySQL. masterid is no foreign
// key, and neither it nor status has a default in a new table, so an insert that omits them leaves
// NULL.
inline constexpr char kCreatePoliciesMySql[] =
    "CREATE TABLE IF NOT EXISTS policy_policies (id INT UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, "
    "description VARCHAR(512) NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, "
    "version SMALLINT UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL, masterid int unsigned NULL, "
    "status tinyint NULL, PRIMARY KEY (id))";
// Older tables gain masterid and status and lose the unique rule on names.
inline constexpr char kAlterPoliciesMsSql[] =
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_policies' AND COLUMN_NAME = "
    "'masterid') BEGIN ALTER TABLE policy_policies ADD masterid int NOT NULL DEFAULT 0, status TINYINT NOT NULL "
    "DEFAULT 1 END; IF EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE TABLE_NAME = "
    "'policy_policies' AND CONSTRAINT_TYPE = 'UNIQUE') BEGIN ALTER TABLE policy_policies DROP CONSTRAINT "
    "u_policy_name END";
// The defaults reach the existing rows: old policies get status 1, which keeps them visible to the
// queries that ask for status = 1, and masterid 0, which the soft delete reads as belonging to no
// master. Dropping u_policy_name allows two rows to share a name.
inline constexpr char kAlterPoliciesMySql[] =
    "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, ADD COLUMN IF NOT EXISTS "
    "status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name";
// Written as a macro so that the SQL Server text can append the identity query to the same
// literal. Six values are bound, in column order.
#define PYXSQL_INSERT_POLICY \
  "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, ?, ?)"
// The plain form, without a result set.
inline constexpr char kInsertPolicy[] = PYXSQL_INSERT_POLICY;
// Prepared so on SQL Server, so that the insert answers with the new id.
inline constexpr char kInsertPolicyMsSql[] = PYXSQL_INSERT_POLICY PYXSQL_IDENTITY_SUFFIX;
#undef PYXSQL_INSERT_POLICY
// Marks a policy and its relatives in one update; the same id is bound three times. Say 5 and 6
// have masterid 2, and 2 has masterid 0. For id 5 the first test takes row 5, the second takes 5
// and 6, which share master 2, and the third takes 2 itself. The test masterid != 0 keeps
// unrelated policies with masterid 0 from matching one another. The inner select * is needed
// because MySQL does not let an update's subquery read the updated table directly; a derived table
// gets around that.
inline constexpr char kSoftDeletePolicy[] =
    "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT masterid FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?)";
// The id is bound last. version, masterid and status keep their values.
inline constexpr char kUpdatePolicy[] = "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?";
// Names need not be unique and status is not tested, so several rows may come back, soft-deleted
// ones among them, in no set order.
inline constexpr char kFindPolicyByName[] =
    "SELECT id, name, description, version, rules FROM policy_policies WHERE name = ?";
// Returns masterid and status after the five columns that the search by name gives. Both may be
// NULL in a table created by the texts above, so the reader must allow for that.
inline constexpr char kFindPolicyByID[] =
    "SELECT id, name, description, version, rules, masterid, status FROM policy_policies WHERE id = ?";
// Counts only status 1, so a name whose policies were all soft-deleted, and now have status 3,
// gives 0. A NULL status does not match either.
inline constexpr char kCountActivePoliciesByName[] =
    "SELECT COUNT(*) FROM policy_policies WHERE NAME = ? AND STATUS = 1 ";
// Newest first. Rows with status 3 or NULL are left out.
inline constexpr char kListPolicies[] =
    "SELECT id, name, description, version, rules FROM policy_policies where status = 1 ORDER BY createtime DESC ";
// Counts rows of whatever status, soft-deleted ones included, so the figure can exceed the number
// of listed policies.
inline constexpr char kCountPolicies[] = "SELECT COUNT(*) FROM policy_policies";

// The built-in all-files master policy.
inline constexpr char kMasterPolicyName[] = "___MASTER_POLICY___";
inline constexpr char kMasterPolicyDesc[] = "ALL FILES POLICY";
// The JSON has one group with one rule, which matches fileName against *.*. The inner quotes are
// escaped for C++ only; the stored text has plain ones. It must fit the rules column, whose
// smaller limit is 3996 characters on SQL Server.
inline constexpr char kMasterPolicyRules[] =
    "{\"groups\":[{\"rules\":[{\"rule\":{\"rule\":\"fileName\",\"condition\":\"match\",\"criteria\":\"*.*\"},"
    "\"operator\":\"\"}],\"operator\":\"\"}]}";

// ---- policy_tiers ---------------------------------------------------------------------------

inline constexpr char kCreateTiersMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_tiers' AND xtype='U') BEGIN CREATE TABLE "
    "policy_tiers (id INT IDENTITY(1,1) NOT NULL, agentid VARCHAR(36) NOT NULL, primaryvolume NVARCHAR(16) NOT NULL, "
    "secondaryvolume NVARCHAR(16) NOT NULL, cloudaccountid INT NOT NULL, bucketname NVARCHAR(64) NOT NULL, "
    "region NVARCHAR(64) NOT NULL, encryption TINYINT NOT NULL DEFAULT 0, active TINYINT NOT NULL DEFAULT 0, "
    "policyid INT NOT NULL, isrecall TINYINT NOT NULL DEFAULT 0, schedule VARCHAR(256) NULL, "
    "nextrun DATETIME NOT NULL, nextstoprun DATETIME NULL, shadowvolume NVARCHAR(256) NULL, epoch VARCHAR(256) NULL, "
    "createtime DATETIME NOT NULL DEFAULT GETDATE(), modifytime DATETIME NOT NULL DEFAULT GETDATE(), "
    "PRIMARY KEY (id), CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), "
    "FOREIGN KEY (agentid) REFERENCES policy_agents(id), "
    "FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id)) END";
// uc_src_pri allows one tier per agent and primary volume. The three foreign keys have no cascade,
// so an agent, account or policy in use cannot be deleted, and their tables must exist before this
// one. nextrun is NOT NULL without a default, so each insert has to supply it, while nextstoprun
// may stay NULL.
inline constexpr char kCreateTiersMySql[] =
    "CREATE TABLE IF NOT EXISTS policy_tiers (id INT UNSIGNED NOT NULL AUTO_INCREMENT, agentid VARCHAR(36) NOT NULL, "
    "primaryvolume VARCHAR(16) NOT NULL, secondaryvolume VARCHAR(16) NOT NULL, cloudaccountid INT UNSIGNED NOT NULL, "
    "bucketname VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, encryption TINYINT UNSIGNED NOT NULL DEFAULT 0, "
    "active TINYINT NOT NULL DEFAULT 0, policyid INT UNSIGNED NOT NULL, isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0, "
    "schedule VARCHAR(256) NULL, nextrun DATETIME NOT NULL, nextstoprun DATETIME NULL, shadowvolume VARCHAR(256) NULL, "
    "epoch VARCHAR(256) NULL, createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), "
    "CONSTRAINT uc_src_pri UNIQUE (agentid, primaryvolume), FOREIGN KEY (agentid) REFERENCES policy_agents(id), "
    "FOREIGN KEY (cloudaccountid) REFERENCES policy_cloudaccounts(id), "
    "FOREIGN KEY (policyid) REFERENCES policy_policies(id))";
// isrecall came later; older tables gain it, with 0 in every row.
inline constexpr char kAlterTiersMsSql[] =
    "IF NOT EXISTS(SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'policy_tiers' AND COLUMN_NAME = "
    "'isrecall') BEGIN ALTER TABLE policy_tiers ADD isrecall TINYINT NOT NULL DEFAULT 0 END";
// Safe to repeat, because IF NOT EXISTS skips a column already there.
inline constexpr char kAlterTiersMySql[] =
    "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0";
// Fails while runs, objects or nodes still reference the tier, so those rows must be removed
// first.
inline constexpr char kDeleteTier[] = "DELETE FROM policy_tiers WHERE id = ?";
// Fifteen values in column order. A second tier for the same agent and primary volume fails on
// uc_src_pri, and an unknown agent, account or policy id fails on its foreign key.
inline constexpr char kInsertTier[] =
    "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
    "encryption, active, policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch) VALUES (?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr char kMinimalTiers[] = " SELECT id, cloudaccountid, bucketname, encryption FROM policy_tiers";
// One row per tier, so a bucket shared by several tiers of the account is repeated.
inline constexpr char kTiersByCloudID[] = " SELECT bucketname, region FROM policy_tiers WHERE cloudaccountid = ?";
// Returns sixteen columns, with nextrun and nextstoprun at places 13 and 14. nextstoprun,
// schedule, shadowvolume and epoch may be NULL.
inline constexpr char kFindTierByID[] =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, encryption, active, "
    "policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch FROM policy_tiers WHERE id = ?";
// Leaves out nextrun and nextstoprun, so shadowvolume and epoch are columns 13 and 14 here, not 15
// and 16 as in the search by id. A scan written for one text does not fit the other. uc_src_pri
// limits the result to one row.
inline constexpr char kFindTierByAgentVolume[] =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, encryption, active, "
    "policyid, isrecall, schedule, shadowvolume, epoch FROM policy_tiers WHERE agentid = ? AND primaryvolume = ?";
// The new policy is bound first and the old one second: binding 9 and then 4 moves the tiers of
// policy 4 to policy 9. Policy 9 must exist, or the foreign key refuses the update.
inline constexpr char kRepointTiers[] = "UPDATE policy_tiers SET policyid = ? where policyid = ?";

// --- run history, tier views, encryption keys ------------------------------------------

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
// policyid may be NULL, and such a run is tied to no policy. Neither foreign key cascades, so a
// tier or policy with runs cannot be deleted while those runs remain.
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
// BEGIN NOT ATOMIC is MariaDB's form for a compound statement outside a stored program, needed
// here for the IF. The test on TABLE_SCHEMA keeps a table of the same name in another database
// from hiding that policyid is absent here.
inline constexpr char kAlterRunHistoryMySql[] =
    "BEGIN NOT ATOMIC ALTER TABLE policy_runhistory ADD COLUMN IF NOT EXISTS estimatedspace BIGINT DEFAULT 0, "
    "ADD COLUMN IF NOT EXISTS estimateforrecall TINYINT DEFAULT 0, MODIFY errordetails VARCHAR(200); "
    "IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
    "'policy_runhistory' AND COLUMN_NAME = 'policyid') THEN ALTER TABLE policy_runhistory ADD COLUMN policyid "
    "INT(10) unsigned, ADD FOREIGN KEY (policyid) REFERENCES policy_policies(id); END IF; END";
// Binds sixteen values in column order, policyid last. The id is left out because the server
// generates it.
#define PYXSQL_INSERT_RUN                                                                                         \
  "INSERT INTO policy_runhistory (instance, cloudtierid, starttime, endtime, lastupdatedtime, status, "            \
  "errordetails, triggersource, stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted, "              \
  "estimatedspace, estimateforrecall, policyid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
// The form without the identity query.
inline constexpr char kInsertRun[] = PYXSQL_INSERT_RUN;
// Prepared so on SQL Server, so that the insert answers with the new id.
inline constexpr char kInsertRunMsSql[] = PYXSQL_INSERT_RUN PYXSQL_IDENTITY_SUFFIX;
#undef PYXSQL_INSERT_RUN
// The fourteen columns shared by the run queries. The text stops right after the last name, so
// what follows must begin with a comma for more columns or with a space and FROM.
#define PYXSQL_RUN_COLUMNS                                                                                        \
  "SELECT id, instance, cloudtierid, starttime, endtime, lastupdatedtime, status, errordetails, triggersource, "   \
  "stopsource, filesmigrated, datasize, filesdeleted, datasizedeleted"
// Adds the two estimate columns as numbers 15 and 16, which the queries by status below do not
// return.
inline constexpr char kFindRunByID[] =
    PYXSQL_RUN_COLUMNS ", estimatedspace, estimateforrecall FROM policy_runhistory WHERE id = ?";
// The status is compared with the literal 'running', so the code that stores statuses must use
// that same word. Nothing in the table limits a tier to one such row.
inline constexpr char kFindRunningRunOfTier[] =
    PYXSQL_RUN_COLUMNS " FROM policy_runhistory WHERE cloudtierid = ? AND status = 'running'";
// The same fourteen columns as the running query, so one scan can serve both.
inline constexpr char kFindStoppedRunOfTier[] =
    PYXSQL_RUN_COLUMNS " FROM policy_runhistory WHERE cloudtierid = ? AND status = 'stopped'";
// The page query: a condition on the tier and the run id, and the order.
inline constexpr char kRunPage[] = PYXSQL_RUN_COLUMNS ", estimatedspace, estimateforrecall FROM policy_runhistory";
#undef PYXSQL_RUN_COLUMNS
// Binding order is new status, new errordetails, old status. This changes all runs that have the
// old status, whatever their tier, and overwrites their errordetails, which holds at most 200
// characters.
inline constexpr char kUpdateRunStatusByStatus[] =
    "UPDATE policy_runhistory SET status = ?, errordetails = ? WHERE status = ? ";
// The order is ascending, so the most recent completed run is the last row, not the first.
// Estimate runs are left out by estimateforrecall = 0, a test that a NULL does not pass.
inline constexpr char kLastCompletedRuns[] =
    "SELECT id FROM policy_runhistory WHERE cloudtierid = ? AND status = 'completed' AND estimateforrecall= 0 ORDER BY "
    "id ASC";
// Runs with a NULL policyid are not counted.
inline constexpr char kCountRunsOfPolicy[] = "SELECT COUNT(*) FROM policy_runhistory where policyid = ?";
inline constexpr char kCountRuns[] = "SELECT COUNT(*) FROM policy_runhistory";
// COUNT of a column skips NULLs, but cloudtierid is NOT NULL, so this equals the number of runs.
inline constexpr char kCountRunsOfTier[] = "SELECT COUNT(cloudtierid) FROM  policy_runhistory where cloudtierid = ?";
// Gives one row per run rather than a sum, and a value may be NULL.
inline constexpr char kFilesMigratedOfTier[] = "SELECT filesmigrated FROM  policy_runhistory where cloudtierid = ?";
// Goes from a run to its tier, to tell which account, bucket and encryption setting the run used.
// An unknown run id gives no row.
inline constexpr char kRunSourceTargetMsSql[] =
    "SELECT policy_tiers.id, policy_tiers.cloudaccountid, policy_tiers.bucketname, policy_tiers.encryption FROM "
    "policy_runhistory INNER JOIN policy_tiers ON policy_runhistory.cloudtierid = policy_tiers.id WHERE "
    "policy_runhistory.id = ?";
// Qualifies both tables with the database name written out, so it has to change together with
// kDatabaseName.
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
// The agent name is bound before the statuses. The text ends in IN, so the list added to it needs
// at least one placeholder, because an empty list is a syntax error. The run id is the first
// column here, while the query above starts with the tier id.
inline constexpr char kLatestRunsOfAgent[] =
    "SELECT policy_runinfo_latest.id, policy_runinfo_latest.cloudtierid, policy_runinfo_latest.status, "
    "policy_tiers_view.agentname FROM policy_runinfo_latest INNER JOIN policy_tiers_view ON "
    "policy_runinfo_latest.cloudtierid = policy_tiers_view.id WHERE policy_tiers_view.agentname = ? AND "
    "policy_runinfo_latest.status IN ";
// Clears the rows that would make the foreign key refuse the tier's own deletion.
inline constexpr char kDeleteRunsOfTier[] = "DELETE FROM policy_runhistory WHERE cloudtierid = ?";

// ---- tier views ----
#define PYXSQL_TIER_VIEW_ALL                                                                                      \
  "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, region, encryption, active, " \
  "policyname, isrecall, schedule, shadowvolume FROM policy_tiers_view"
// Shares its thirteen columns with the two texts below, so the same scan fits all three.
inline constexpr char kTierViewByID[] = PYXSQL_TIER_VIEW_ALL " WHERE id = ?";
// At most one row, since agent names are unique and an agent has one tier per primary volume.
inline constexpr char kTierViewByName[] = PYXSQL_TIER_VIEW_ALL " WHERE agentname = ? AND primaryvolume = ?";
// Sorts by createtime, which is not selected but is a column of the view.
inline constexpr char kTierViewAll[] = PYXSQL_TIER_VIEW_ALL " ORDER BY createtime DESC ";
#undef PYXSQL_TIER_VIEW_ALL
// Leaves out secondaryvolume and shadowvolume, so the columns after primaryvolume sit one place
// earlier than in the full queries.
inline constexpr char kTierViewCloud[] =
    "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, encryption, active, policyname, "
    "isrecall, schedule FROM policy_tiers_view WHERE shadowvolume = '' ORDER BY createtime DESC ";
// The counterpart of the query above, with shadowvolume added as the last column. A NULL
// shadowvolume satisfies neither comparison, so such a tier appears in neither list.
inline constexpr char kTierViewGXW[] =
    "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, encryption, active, policyname, "
    "isrecall, schedule, shadowvolume FROM policy_tiers_view WHERE shadowvolume != '' ORDER BY createtime DESC ";
// NULLFN is the dialect's function for replacing NULL and Q its quote mark. The outer join keeps
// tiers that never ran: such a tier gives run id 0, "Yet to Start" and "None", while its times,
// counts and estimates arrive as NULL and must be scanned as such. The trailing space lets a
// condition follow directly.
#define PYXSQL_TIER_STATUS(NULLFN, Q)                                                                             \
  "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, policy_tiers.active, "                 \
  "policy_tiers.nextrun, policy_tiers.nextstoprun, " NULLFN "(policy_runinfo_latest.id, 0) as latest, " NULLFN    \
  "(policy_runinfo_latest.status, " Q "Yet to Start" Q "), " NULLFN "(policy_runinfo_latest.errordetails, " Q      \
  "None" Q "), policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, "                                  \
  "policy_runinfo_latest.lastupdatedtime, policy_runinfo_latest.filesmigrated, policy_runinfo_latest.datasize, "  \
  "policy_runinfo_latest.filesdeleted, policy_runinfo_latest.datasizedeleted, "                                   \
  "policy_runinfo_latest.estimatedspace, policy_runinfo_latest.estimateforrecall FROM policy_tiers INNER JOIN "   \
  "policy_agents ON policy_tiers.agentid = policy_agents.id LEFT OUTER JOIN policy_runinfo_latest ON "            \
  "policy_tiers.id = policy_runinfo_latest.cloudtierid "
// Expands to calls such as ISNULL(policy_runinfo_latest.id, 0), with text in single quotes.
inline constexpr char kTierStatusMsSql[] = PYXSQL_TIER_STATUS("ISNULL", "'");
// MySQL reads text in double quotes as a string as long as the ANSI_QUOTES mode is off.
inline constexpr char kTierStatusMySql[] = PYXSQL_TIER_STATUS("IFNULL", "\"");
#undef PYXSQL_TIER_STATUS
// The row stays, so its runs, objects and nodes keep a valid tier.
inline constexpr char kDeactivateTier[] = "UPDATE policy_tiers SET active = 0 WHERE id = ?";
// Tells whether the account is still used by a tier, in which case the database would refuse its
// deletion.
inline constexpr char kCountTiersOfAccount[] =
    "SELECT COUNT(cloudaccountid) FROM policy_tiers where cloudaccountid = ?";
// Counts tiers only. Runs reference policies as well, so a policy with 0 here may still be held by
// its run history.
inline constexpr char kCountTiersOfPolicy[] = "SELECT COUNT(policyid) FROM policy_tiers where policyid = ?";
// One row per tier, so an agent with two matching tiers appears twice. Tiers whose epoch is NULL
// never match the inequality and are left out.
inline constexpr char kTierEpochs[] =
    "SELECT policy_agents.id, policy_agents.name, policy_agents.host ,shadowvolume,epoch FROM policy_agents  JOIN "
    "policy_tiers ON policy_agents.id = policy_tiers.agentid WHERE epoch != ?";

// ---- core_encrypt_journal, encrypt_pool, encrypt_policy ----
inline constexpr char kCreateEncryptJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_encrypt_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid)) END";
// The id is chosen by the caller, and a key may be up to 32 bytes long. No foreign key refers to
// this table, so the database will not stop the removal of a key that is still needed.
inline constexpr char kCreateEncryptJournalMySql[] =
    "CREATE TABLE IF NOT EXISTS core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid))";
inline constexpr char kCreateEncryptPoolMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_pool' AND xtype='U') BEGIN "
    "CREATE TABLE encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid)) END";
// Same shape as core_encrypt_journal but with ids of its own, so one id may stand in both tables
// with different keys.
inline constexpr char kCreateEncryptPoolMySql[] =
    "CREATE TABLE IF NOT EXISTS encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid))";
inline constexpr char kCreateEncryptPolicyMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_policy' AND xtype='U') BEGIN "
    "CREATE TABLE encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE()) "
    "END";
// There is no primary key, so the table itself does not limit the number of policies to one. On
// MySQL createtime also moves with each update of the row.
inline constexpr char kCreateEncryptPolicyMySql[] =
    "CREATE TABLE IF NOT EXISTS encrypt_policy (encryptPol varchar(4096) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)";
// An id already present fails on the primary key and leaves the stored key as it was.
inline constexpr char kInsertEncryptKey[] = "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)";
inline constexpr char kEncryptKeyByID[] = "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?";
// Gives 0 or 1, since encryptid is the primary key; useful for testing an id before it is
// inserted.
inline constexpr char kCountEncryptID[] = "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptid = ?";
inline constexpr char kInsertEncryptPolicy[] = "INSERT INTO encrypt_policy (encryptPol) VALUES (?)";
// TOP(1) stands in for a WHERE clause, as the table has no key to select by. On an empty table it
// changes nothing and reports no error, so the first policy has to be inserted.
inline constexpr char kUpdateEncryptPolicyMsSql[] = "UPDATE TOP(1) encrypt_policy set encryptPol=?";
// Does the same with LIMIT 1.
inline constexpr char kUpdateEncryptPolicyMySql[] = "UPDATE encrypt_policy set encryptPol=? limit 1 ";
inline constexpr char kListEncryptPolicy[] = "SELECT encryptPol FROM encrypt_policy ";
inline constexpr char kReadEncryptPolicy[] = "select encryptpol from encrypt_policy";
// Touches only core_encrypt_journal; a row with the same id in encrypt_pool stays.
inline constexpr char kDeleteEncryptKey[] = "DELETE FROM core_encrypt_journal WHERE encryptid = ?";
inline constexpr char kPoolKeyByID[] = "SELECT encryptKey FROM encrypt_pool WHERE encryptid = ?";
inline constexpr char kInsertPoolKey[] = "INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)";
// The key is bound first and the id second, the reverse of the insert above. An unknown id changes
// no row.
inline constexpr char kUpdatePoolKey[] = "UPDATE encrypt_pool set encryptKey=? where encryptid=?";

// Backup copies of a table. Formats filled with delimited names (the copy
// first, then the source); on SQL Server the copy's name is also bound as the
// existence test's parameter.
inline constexpr char kCopyTableMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN SELECT * INTO %s FROM %s END";
// LIKE copies the columns and indexes but neither rows nor foreign keys, so the copy starts empty
// and does not block deletions in the tables the source refers to.
inline constexpr char kCreateTableLikeMySql[] = "CREATE TABLE IF NOT EXISTS %s LIKE %s";
// Copies columns and rows in one step but no indexes, and fails if the copy already exists.
inline constexpr char kCopyTableMySql[] = "CREATE TABLE %s SELECT * FROM %s";
// IGNORE skips rows whose key is already in the copy, so repeating it adds only what is absent. It
// relies on the copy having the source's unique keys, which a copy made with LIKE has.
inline constexpr char kAddMissingRowsMySql[] = "INSERT IGNORE INTO %s SELECT * FROM %s";
inline constexpr char kCountRowsOf[] = "SELECT COUNT(*) FROM %s";
inline constexpr char kDropTableMsSql[] = "DROP TABLE %s";
// Needs the name twice in two forms: bound as plain text for the test, and formatted as a
// delimited name for the drop.
inline constexpr char kDropTableIfExistsMsSql[] =
    "IF EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN DROP TABLE %s END";
inline constexpr char kDropTableIfExistsMySql[] = "DROP TABLE IF EXISTS %s";

// --- end of run history, tier views, encryption keys ---

// --- content tables: objects, chunks, files, file tree ---------------------------------

inline constexpr char kCreateObjectJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_object_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT NOT NULL, target INT NOT NULL, "
    "bucket NVARCHAR(64) NOT NULL, size INT, hash CHAR(64) NOT NULL, enckey BIGINT, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), usecount INT, PRIMARY KEY (objectid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id)) END";
// source names the tier and target the cloud account, and both must exist before an object is
// stored. The index on hash is not unique, so equal content may be stored under several object
// ids. SQL Server gets its indexes through separate CREATE INDEX statements.
inline constexpr char kCreateObjectJournalMySql[] =
    "CREATE TABLE IF NOT EXISTS core_object_journal (objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, "
    "target INT UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, "
    "enckey BIGINT, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT SIGNED, PRIMARY KEY (objectid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), "
    "INDEX ih_object (hash), INDEX it_object (target), INDEX ib_object (bucket), INDEX ie_object (enckey), "
    "INDEX iu_object (usecount))";
// With an unsigned column, subtracting 1 from 0 is an out-of-range error in MySQL. The signed type
// lets a decrease go through whatever the count was.
inline constexpr char kAlterObjectUseCountMySql[] = "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";
inline constexpr char kObjectLocation[] = "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";
inline constexpr char kInsertObject[] =
    "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) VALUES (?, ?, "
    "?, ?, ?, ?, ?, ?)";
inline constexpr char kObjectsByTier[] = "SELECT objectid FROM core_object_journal WHERE source = ?";
// The object's chunk rows go with it through the cascade. If a file row still names one of those
// chunks, that foreign key refuses and the whole deletion fails, so the file rows must go first.
inline constexpr char kDeleteObject[] = "DELETE from core_object_journal  where objectid = ? ";
// Deletes in batches, to keep each transaction and its locks small. The batch size is bound before
// the tier: 1000, then 7. It is repeated until it affects no more rows.
inline constexpr char kDeleteObjectsOfTierMsSql[] = "DELETE TOP(?) FROM core_object_journal WHERE source = ?";
// Here the tier comes first and the batch size last: 7, then 1000. The caller must swap the two
// values along with the dialect.
inline constexpr char kDeleteObjectsOfTierMySql[] = "DELETE FROM core_object_journal WHERE source = ? LIMIT ?";
inline constexpr char kCountObjectsOfAccount[] = "SELECT COUNT(target) FROM core_object_journal where target = ? ";
// One row per chunk, so an object shared by three chunks appears three times, and an object
// without chunks does not appear.
inline constexpr char kChunksAndObjectsByTier[] =
    "SELECT core_chunk_journal.chunkid, core_chunk_journal.objectid FROM core_chunk_journal INNER JOIN "
    "core_object_journal ON core_chunk_journal.objectid = core_object_journal.objectid WHERE "
    "core_object_journal.source = ?";
// Stores an absolute count. Two callers that each read 3 and write 4 lose one use, whereas the
// decrease statements below compute the new value inside the database.
inline constexpr char kUpdateObjectUseCount[] = "UPDATE core_object_journal SET usecount = ? WHERE objectid = ?";

// Several chunk rows may name one object (de-duplication): objectid carries a
// plain index, and the unique rule of older tables goes.
inline constexpr char kCreateChunkJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_chunk_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal(objectid) ON DELETE CASCADE, "
    "INDEX io_chunk (objectid)) END";
// The cascade removes a chunk together with its object. The reverse does not hold: deleting a
// chunk row leaves its object in place.
inline constexpr char kCreateChunkJournalMySql[] =
    "CREATE TABLE IF NOT EXISTS core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal(objectid) ON DELETE CASCADE, INDEX io_chunk (objectid))";
// Runs as one batch, because @uc lives only that long. The name of the unique constraint may be
// generated by the server, so it is looked up and put into a dynamic statement, with QUOTENAME
// delimiting it. When no such constraint is left, @uc stays NULL and nothing is dropped.
inline constexpr char kAlterChunkUniqueMsSql[] =
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name = 'io_chunk') BEGIN CREATE INDEX io_chunk ON "
    "core_chunk_journal (objectid) END; DECLARE @uc sysname; SELECT TOP(1) @uc = tc.CONSTRAINT_NAME FROM "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc WHERE tc.TABLE_NAME = 'core_chunk_journal' AND tc.CONSTRAINT_TYPE = "
    "'UNIQUE'; IF @uc IS NOT NULL EXEC('ALTER TABLE core_chunk_journal DROP CONSTRAINT ' + QUOTENAME(@uc))";
// MySQL names an unnamed unique index after its column, hence objectid. InnoDB needs an index
// behind the foreign key on that column, so the plain one is added in the same statement that
// drops the unique one.
inline constexpr char kAlterChunkUniqueMySql[] =
    "ALTER TABLE core_chunk_journal ADD INDEX IF NOT EXISTS io_chunk (objectid), DROP INDEX IF EXISTS objectid";
// The join and condition shared by the chunk queries. chunkid is the primary key, so each of them
// gives one row or none.
#define PYXSQL_CHUNK_OBJECT_FROM \
  " FROM core_chunk_journal INNER JOIN core_object_journal ON core_chunk_journal.objectid = " \
  "core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?"
// Only objectid needs its table name, since both tables have that column. enckey, usecount and
// size may be NULL.
inline constexpr char kChunkObject[] =
    "SELECT core_object_journal.objectid, target, bucket, enckey, usecount, size" PYXSQL_CHUNK_OBJECT_FROM;
// Shifts the stored local time to UTC by the server's present offset. At UTC+2, DATEDIFF gives
// -7200 seconds, so 15:30 becomes 13:30. The time is column 6 and size moves to 7, unlike in the
// query above.
inline constexpr char kChunkObjectUtcMsSql[] =
    "SELECT core_object_journal.objectid, target, bucket, enckey, usecount, DATEADD(second, DATEDIFF(second, "
    "GETDATE(), GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), size" PYXSQL_CHUNK_OBJECT_FROM;
// Converts from the session's time zone, so 15:30 in a +02:00 session becomes 13:30. The columns
// stand in the same order as in the SQL Server text.
inline constexpr char kChunkObjectUtcMySql[] =
    "SELECT core_object_journal.objectid, target, bucket, enckey, usecount, CONVERT_TZ(core_chunk_journal.time, "
    "@@session.time_zone, '+00:00'), size" PYXSQL_CHUNK_OBJECT_FROM;
inline constexpr char kChunkHash[] = "SELECT core_object_journal.hash" PYXSQL_CHUNK_OBJECT_FROM;
#undef PYXSQL_CHUNK_OBJECT_FROM
// The object row must exist first, or the foreign key refuses the chunk.
inline constexpr char kInsertChunk[] = "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, ?)";
inline constexpr char kObjectIdOfChunk[] = "SELECT objectid FROM core_chunk_journal where chunkid = ?";
// Lowers the count of the object behind a chunk, from 3 to 2 for example, without reading it
// first, so parallel decreases are not lost. A NULL count stays NULL. The chunk row must still
// exist, as the object is found through it.
inline constexpr char kDecreaseUseCountMsSql[] =
    "UPDATE COJ SET COJ.usecount = COJ.usecount - 1 FROM core_object_journal COJ INNER JOIN core_chunk_journal CCJ "
    "ON CCJ.objectid=COJ.objectid WHERE CCJ.chunkid = ?";
// MySQL writes the joined update with the join before SET, where SQL Server uses FROM.
inline constexpr char kDecreaseUseCountMySql[] =
    "UPDATE core_object_journal INNER JOIN core_chunk_journal ON core_chunk_journal.objectid=core_object_journal."
    "objectid SET core_object_journal.usecount = core_object_journal.usecount - 1 WHERE core_chunk_journal.chunkid "
    "= ?";
// Lists chunks whose object has a count of exactly 0. An object shared by several chunks is
// repeated, and a NULL count does not match.
inline constexpr char kUnusedChunks[] =
    "SELECT core_chunk_journal.chunkid, core_chunk_journal.objectid FROM core_chunk_journal INNER JOIN "
    "core_object_journal ON core_chunk_journal.objectid = core_object_journal.objectid WHERE "
    "core_object_journal.usecount = 0";
// Finds content already stored, so that it can be reused. The hash alone is not enough: tier,
// account and bucket must agree too. No unique rule covers the four columns, so more than one row
// is possible.
inline constexpr char kObjectByCheckSum[] =
    "SELECT objectid, usecount FROM core_object_journal WHERE source = ? AND target = ? AND bucket = ? AND hash = ?";

// One row per chunk of a file, and one chunk may serve several files. The foreign key has no
// cascade, so a chunk cannot disappear while a file still uses it.
inline constexpr char kCreateFileJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_file_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, "
    "chunkoffset INT NOT NULL, time DATETIME NOT NULL DEFAULT GETDATE(), "
    "FOREIGN KEY (chunkid) REFERENCES core_chunk_journal(chunkid)) END";
// Nothing ties fileid to core_metadata_journal, so deleting a node leaves its file rows behind.
// This is why the removal code deletes from both tables in one transaction.
inline constexpr char kCreateFileJournalMySql[] =
    "CREATE TABLE IF NOT EXISTS core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, "
    "chunkoffset INT NOT NULL, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (chunkid) REFERENCES core_chunk_journal(chunkid), INDEX ic_file (chunkid), INDEX if_file (fileid))";
// Only the store's own table: the server lists the keys of every database
// (MySQL) or schema (SQL Server), and names repeat across them.
inline constexpr char kFileCascadeConstraintMsSql[] =
    "SELECT rc.CONSTRAINT_NAME FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS rc INNER JOIN "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc ON rc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND rc.CONSTRAINT_NAME = "
    "tc.CONSTRAINT_NAME WHERE rc.DELETE_RULE = 'CASCADE' AND tc.TABLE_NAME = 'core_file_journal' AND "
    "tc.TABLE_SCHEMA = SCHEMA_NAME()";
// Finds the name of an old cascading key so that it can be dropped. No row means that the table
// already has the current form and needs neither the drop nor a new key.
inline constexpr char kFileCascadeConstraintMySql[] =
    "SELECT rc.CONSTRAINT_NAME FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS rc INNER JOIN "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc ON rc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND rc.CONSTRAINT_NAME = "
    "tc.CONSTRAINT_NAME WHERE rc.DELETE_RULE = 'CASCADE' AND tc.TABLE_NAME = 'core_file_journal' AND "
    "tc.TABLE_SCHEMA = DATABASE()";
// Format: the constraint name, as the database gave it.
inline constexpr char kAlterFileDropMsSql[] = "ALTER TABLE core_file_journal DROP CONSTRAINT %s";
// MySQL has its own clause for foreign keys. The name comes from the query above.
inline constexpr char kAlterFileDropMySql[] = "ALTER TABLE core_file_journal DROP FOREIGN KEY %s";
// Meant to follow the drop. With no delete rule given, deleting a chunk in use is refused instead
// of silently removing file rows. Each run adds another key, so it should run only after one was
// dropped.
inline constexpr char kAlterFileAddKey[] =
    "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)";
// The new name is given without its table, since sp_rename takes it literally. The call fails when
// there is no column named offset, as in a table that was already changed.
inline constexpr char kAlterFileOffsetMsSql[] =
    "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN'";
// CHANGE requires the column type again even for a mere renaming. It fails when the old column is
// gone.
inline constexpr char kAlterFileOffsetMySql[] = "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)";
inline constexpr char kCreateFileMonitorMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') BEGIN "
    "CREATE TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL UNIQUE, ttl DATETIME NOT NULL) END";
// The unique fileid allows one entry per file, so watching a file twice fails on the second
// insert.
inline constexpr char kCreateFileMonitorMySql[] =
    "CREATE TABLE IF NOT EXISTS file_status_monitor (fileid VARCHAR(36) NOT NULL UNIQUE, ttl DATETIME NOT NULL)";
// Rows come in no set order; the query by offset below is the one that sorts them.
inline constexpr char kFileChunks[] = "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?";
// Style 121 gives text such as 2021-03-04 05:06:07.000. A file with several chunks yields one row
// for each.
inline constexpr char kFileTimeMsSql[] = "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?";
inline constexpr char kFileTimeMySql[] = "SELECT time FROM core_file_journal  WHERE fileid = ?";
inline constexpr char kInsertFileChunk[] =
    "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, ?)";
// Removes all of the file's chunk rows at once. The chunks, the objects and their use counts stay
// as they were and need their own statements.
inline constexpr char kDeleteFile[] = "DELETE FROM core_file_journal WHERE fileid = ?";
// A file that uses the chunk at two offsets appears twice.
inline constexpr char kFilesOfChunk[] =
    "SELECT core_file_journal.fileid FROM core_file_journal INNER JOIN core_chunk_journal ON "
    "core_file_journal.chunkid=core_chunk_journal.chunkid WHERE core_chunk_journal.chunkid = ?";
// Counts chunk rows, not files: a single file of three chunks counts as 3.
inline constexpr char kCountFileRows[] = "SELECT COUNT(*) FROM core_file_journal";
inline constexpr char kWatchFile[] = "INSERT INTO file_status_monitor (fileid, ttl) VALUES (?, ?)";
inline constexpr char kUnwatchFile[] = "DELETE FROM file_status_monitor where fileid = ?";
// Finds the tier's files through core_metadata_journal, so it must run before the tier's nodes are
// deleted; afterwards the subquery is empty and the entries stay. The batch size is bound first.
inline constexpr char kUnwatchTierMsSql[] =
    "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
    "core_metadata_journal WHERE isfile = '1' AND source = ?)";
// The same order applies, but the tier is bound first and the batch size last.
inline constexpr char kUnwatchTierMySql[] =
    "DELETE FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM core_metadata_journal "
    "WHERE isfile = '1' AND source = ?) LIMIT ?";
// DATEDIFF counts minute boundaries crossed, so a ttl of 10:04:59 is already -1 at 10:05:01. The
// offset steps by 50: the third page starts at 100. Removing rows between pages shifts the later
// ones forward, which an offset has to take into account.
inline constexpr char kExpiredFilesMsSql[] =
    "SELECT fileid, ttl FROM file_status_monitor WHERE DATEDIFF(minute, GETUTCDATE(), ttl) < 0 ORDER by ttl ASC "
    "OFFSET ? ROWS FETCH NEXT 50 ROWS ONLY";
// TIMESTAMPDIFF counts whole minutes, so a ttl passed 30 seconds ago still gives 0 and is not
// listed until a full minute has gone by.
inline constexpr char kExpiredFilesMySql[] =
    "SELECT fileid, ttl FROM file_status_monitor WHERE TIMESTAMPDIFF(minute, now(), ttl) < 0 ORDER by ttl ASC LIMIT "
    "50 OFFSET ?";
// Sorted by offset, so the chunks can be joined into the file in the order they arrive.
inline constexpr char kFileChunksByOffset[] =
    "SELECT core_file_journal.chunkid, core_file_journal.chunkoffset FROM core_file_journal WHERE "
    "core_file_journal.fileid = ? ORDER BY core_file_journal.chunkoffset ASC";

// Holds files and folders alike, told apart by isfile. parentid is no foreign key, so the database
// accepts a parent that does not exist and deletes no children with their folder.
inline constexpr char kCreateMetadataJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_metadata_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT NOT NULL, "
    "parentid VARCHAR(36) NOT NULL, name NVARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (fileid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id)) END";
// The source tier must exist, and it cannot be deleted while it has nodes. Names are limited to
// 255 characters.
inline constexpr char kCreateMetadataJournalMySql[] =
    "CREATE TABLE IF NOT EXISTS core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, "
    "parentid VARCHAR(36) NOT NULL, name VARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (fileid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id))";
inline constexpr char kInsertNode[] =
    "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr char kReadNode[] =
    "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?";
// The fileid is bound last, while the insert above takes it first, so the two need different
// argument orders.
inline constexpr char kUpdateNode[] =
    "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?";
inline constexpr char kNodeName[] = "SELECT name FROM core_metadata_journal WHERE fileid = ?";
// Removes this one node only; children, file rows and monitor entries are untouched.
inline constexpr char kDeleteNode[] = "DELETE FROM core_metadata_journal WHERE fileid = ?";
// An existence test: one row means that the tier has at least one file. TOP(1) stops at the first
// match instead of counting them all.
inline constexpr char kTierHasFileMsSql[] =
    "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?";
inline constexpr char kTierHasFileMySql[] =
    "SELECT source FROM core_metadata_journal where isfile = '1' and source = ? LIMIT 1";
// Deletes in batches, files and folders mixed, with the batch size bound first.
inline constexpr char kDeleteNodesOfTierMsSql[] = "DELETE TOP(?) FROM core_metadata_journal WHERE source = ?";
// Tier first, batch size last.
inline constexpr char kDeleteNodesOfTierMySql[] = "DELETE FROM core_metadata_journal WHERE source = ? LIMIT ?";
// Goes one step up the tree. Repeating it with the returned parentid collects the names of a path
// from its end to its root.
inline constexpr char kNodeParent[] = "select parentid, name from core_metadata_journal where fileid = ?";
// Goes from node to tier to volume in one statement. An unknown fileid makes the subquery NULL,
// which equals no id, so no row comes back.
inline constexpr char kVolumeOfNode[] =
    "SELECT primaryvolume FROM policy_tiers WHERE id = (SELECT source FROM core_metadata_journal WHERE fileid = ?)";
// There is no test on isfile, so folders are returned as well as files.
inline constexpr char kNodesOfTier[] = "SELECT fileid FROM core_metadata_journal WHERE source = ?";
// Moves or renames a node by changing one row. Children refer to their parent by fileid, which
// stays the same, so a whole folder moves without touching them.
inline constexpr char kMoveNode[] = "UPDATE core_metadata_journal SET parentid=?, name=? WHERE fileid=?";

// --- end of content tables ---

#undef PYXSQL_IDENTITY_SUFFIX

}  // namespace pyxsql::queries
