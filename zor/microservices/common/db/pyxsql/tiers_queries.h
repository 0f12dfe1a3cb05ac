/*
 * Supplies TiersJournal with its SQL as compile-time constants, from table creation through
 * changes and lookups to the joined read queries. Nothing links a text to the code that runs it
 * except position: result columns are scanned in SELECT order and arguments fill the question
 * marks from left to right. A change to a column list or a placeholder therefore needs the same
 * change in the matching Scan or argument list. The set-up texts can be run again on an existing
 * database without altering what is already in place.
 */
#pragma once
// The statement texts of the tiers table policy_tiers and its views. Where the
// dialects differ there are two texts: ...MsSql for Microsoft SQL Server,
// ...MySql for MySQL/MariaDB; the store's DatastoreType picks one where it runs
// the statement. Several failure messages quote these texts, so they are kept
// exactly as they are.
namespace pyxsql::queries {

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
// The key columns are INT UNSIGNED because MySQL requires the sign and size of a foreign key to
// match the referenced id. uc_src_pri is what makes a second tier on the same agent and volume
// fail in AddToTiersWithTx. The ON UPDATE rule moves modifytime by itself, which is why Modify has
// to suppress it for mere rescheduling; the SQL Server table has no such rule.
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
// MariaDB's IF NOT EXISTS on the column turns a repeated set-up into a no-op.
inline constexpr char kAlterTiersMySql[] =
    "ALTER TABLE policy_tiers ADD COLUMN IF NOT EXISTS isrecall TINYINT UNSIGNED NOT NULL DEFAULT 0";
// Used twice: prepared at set-up and run as plain text in the caller's transaction.
inline constexpr char kDeleteTier[] = "DELETE FROM policy_tiers WHERE id = ?";
// Fifteen columns and fifteen placeholders, in the order AddToTiersWithTx lists its values. The id
// and both timestamps are left out, so the database fills them.
inline constexpr char kInsertTier[] =
    "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, "
    "encryption, active, policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch) VALUES (?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr char kMinimalTiers[] = " SELECT id, cloudaccountid, bucketname, encryption FROM policy_tiers";
inline constexpr char kTiersByCloudID[] = " SELECT bucketname, region FROM policy_tiers WHERE cloudaccountid = ?";
// Sixteen columns, the two run times between schedule and shadowvolume; FindByID scans them in
// this order.
inline constexpr char kFindTierByID[] =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, encryption, active, "
    "policyid, isrecall, schedule, nextrun, nextstoprun, shadowvolume, epoch FROM policy_tiers WHERE id = ?";
// Without nextrun and nextstoprun, hence 14 columns and a scan of its own. The unique pair in the
// WHERE clause means at most one row.
inline constexpr char kFindTierByAgentVolume[] =
    "SELECT id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, encryption, active, "
    "policyid, isrecall, schedule, shadowvolume, epoch FROM policy_tiers WHERE agentid = ? AND primaryvolume = ?";
inline constexpr char kRepointTiers[] = "UPDATE policy_tiers SET policyid = ? where policyid = ?";

// ---- tier views ----
#define PYXSQL_TIER_VIEW_ALL                                                                                         \
  "SELECT id, agentname, primaryvolume, secondaryvolume, cloudaccountname, bucketname, region, encryption, active, " \
  "policyname, isrecall, schedule, shadowvolume FROM policy_tiers_view"
// Adjacent literals are joined by the compiler, so the space before WHERE is needed to keep it
// apart from the view's name.
inline constexpr char kTierViewByID[] = PYXSQL_TIER_VIEW_ALL " WHERE id = ?";
// Matches the agent's name, whereas kFindTierByAgentVolume matches the agent's ID.
inline constexpr char kTierViewByName[] = PYXSQL_TIER_VIEW_ALL " WHERE agentname = ? AND primaryvolume = ?";
// Sorts by createtime without selecting it, so the view has to expose that column too.
inline constexpr char kTierViewAll[] = PYXSQL_TIER_VIEW_ALL " ORDER BY createtime DESC ";
#undef PYXSQL_TIER_VIEW_ALL
// Eleven columns, without the secondary and shadow volumes. A NULL shadowvolume would satisfy
// neither this comparison nor the one in kTierViewGXW, and such a tier would be in neither list.
inline constexpr char kTierViewCloud[] =
    "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, encryption, active, policyname, "
    "isrecall, schedule FROM policy_tiers_view WHERE shadowvolume = '' ORDER BY createtime DESC ";
inline constexpr char kTierViewGXW[] =
    "SELECT id, agentname, primaryvolume, cloudaccountname, bucketname, region, encryption, active, policyname, "
    "isrecall, schedule, shadowvolume FROM policy_tiers_view WHERE shadowvolume != '' ORDER BY createtime DESC ";
// The outer join keeps tiers that have no run. For such a tier the ID, status and error text get
// the defaults 0, "Yet to Start" and "None", while its times and counters stay NULL. The counters
// must remain last: GetAllInTiersStatusView stops scanning at the first NULL counter, and columns
// placed after it would be lost.
#define PYXSQL_TIER_STATUS(NULLFN, Q)                                                                                  \
  "SELECT policy_tiers.id, policy_agents.name, policy_tiers.primaryvolume, policy_tiers.active, "                      \
  "policy_tiers.nextrun, policy_tiers.nextstoprun, " NULLFN "(policy_runinfo_latest.id, 0) as latest, " NULLFN         \
  "(policy_runinfo_latest.status, " Q "Yet to Start" Q "), " NULLFN "(policy_runinfo_latest.errordetails, " Q "None" Q \
  "), policy_runinfo_latest.starttime, policy_runinfo_latest.endtime, "                                                \
  "policy_runinfo_latest.lastupdatedtime, policy_runinfo_latest.filesmigrated, policy_runinfo_latest.datasize, "       \
  "policy_runinfo_latest.filesdeleted, policy_runinfo_latest.datasizedeleted, "                                        \
  "policy_runinfo_latest.estimatedspace, policy_runinfo_latest.estimateforrecall FROM policy_tiers INNER JOIN "        \
  "policy_agents ON policy_tiers.agentid = policy_agents.id LEFT OUTER JOIN policy_runinfo_latest ON "                 \
  "policy_tiers.id = policy_runinfo_latest.cloudtierid "
// Single quotes, because SQL Server by default takes double-quoted text for an identifier.
inline constexpr char kTierStatusMsSql[] = PYXSQL_TIER_STATUS("ISNULL", "'");
// IFNULL here, since MySQL's ISNULL takes a single argument and is merely a test.
inline constexpr char kTierStatusMySql[] = PYXSQL_TIER_STATUS("IFNULL", "\"");
#undef PYXSQL_TIER_STATUS
inline constexpr char kDeactivateTier[] = "UPDATE policy_tiers SET active = 0 WHERE id = ?";
// COUNT without grouping yields one row even when nothing matches, so InUse reads 0 instead of
// meeting an empty result.
inline constexpr char kCountTiersOfAccount[] =
    "SELECT COUNT(cloudaccountid) FROM policy_tiers where cloudaccountid = ?";
inline constexpr char kCountTiersOfPolicy[] = "SELECT COUNT(policyid) FROM policy_tiers where policyid = ?";
// One row per tier, so an agent with two matching tiers appears twice. A NULL epoch is dropped
// whatever value is bound, as a comparison with NULL is not true.
inline constexpr char kTierEpochs[] =
    "SELECT policy_agents.id, policy_agents.name, policy_agents.host ,shadowvolume,epoch FROM policy_agents  JOIN "
    "policy_tiers ON policy_agents.id = policy_tiers.agentid WHERE epoch != ?";

}  // namespace pyxsql::queries
