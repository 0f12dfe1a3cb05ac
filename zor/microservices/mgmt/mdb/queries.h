#pragma once
// The statement texts of the management store. Where the dialects differ
// there are two texts: ...MsSql for Microsoft SQL Server, ...MySql for
// MySQL/MariaDB. Some failure messages quote these texts, so they are kept
// exactly as they are.
namespace mdb::queries {

// ---- tables ------------------------------------------------------------------
// No foreign keys: a volume's collection id does not reference collections.

inline constexpr char kCreateCollectionsMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='collections' AND xtype='U') BEGIN "
    "CREATE TABLE collections (collectionname NVARCHAR(36) NOT NULL, collectionid INT IDENTITY(1,1) NOT NULL, "
    "policyid INT NOT NULL DEFAULT -1, PRIMARY KEY (collectionid), CONSTRAINT uc_clname UNIQUE (collectionname)) END";
inline constexpr char kCreateCollectionsMySql[] =
    "CREATE TABLE IF NOT EXISTS collections (collectionname VARCHAR(36) NOT NULL, "
    "collectionid INT UNSIGNED NOT NULL AUTO_INCREMENT, policyid INT NOT NULL DEFAULT -1, PRIMARY KEY (collectionid), "
    "CONSTRAINT uc_clname UNIQUE (collectionname))";

inline constexpr char kCreateVolumesMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='volumes' AND xtype='U') BEGIN "
    "CREATE TABLE volumes (volumename NVARCHAR(128) NOT NULL, collectionid INT NULL, tierstate TINYINT NULL DEFAULT 0, "
    "PRIMARY KEY (volumename)) END";
inline constexpr char kCreateVolumesMySql[] =
    "CREATE TABLE IF NOT EXISTS volumes (volumename VARCHAR(128) NOT NULL, collectionid INT UNSIGNED NULL, "
    "tierstate TINYINT NULL DEFAULT 0, PRIMARY KEY (volumename))";

inline constexpr char kCreateSettingsMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='settings' AND xtype='U') BEGIN "
    "CREATE TABLE settings (name NVARCHAR(36) NOT NULL, value NVARCHAR(36) NOT NULL, PRIMARY KEY (name), "
    "CONSTRAINT uc_sname UNIQUE (name)) END";
inline constexpr char kCreateSettingsMySql[] =
    "CREATE TABLE IF NOT EXISTS settings (name VARCHAR(36) NOT NULL, value VARCHAR(36) NOT NULL, PRIMARY KEY (name), "
    "CONSTRAINT uc_sname UNIQUE (name))";

// ---- prepared by Init ------------------------------------------------------------

inline constexpr char kInsertCollection[] = "INSERT INTO collections (collectionname) VALUES (?)";
// SQL Server reports no last insert id: the insert reads its identity back.
inline constexpr char kInsertCollectionMsSql[] =
    "INSERT INTO collections (collectionname) VALUES (?); select SCOPE_IDENTITY()";
inline constexpr char kQueryByCollectionName[] =
    "SELECT collectionname,collectionid FROM collections WHERE collectionname=?";
inline constexpr char kUpdateVolumeCollection[] = "UPDATE volumes SET collectionid=? WHERE volumename=?";
inline constexpr char kFindVolumeByName[] = "SELECT * FROM volumes WHERE volumename=?";
inline constexpr char kFindVolumeByNames[] = "SELECT * FROM volumes WHERE volumename IN (?)";
inline constexpr char kSelectVolumesByCollectionID[] = "SELECT volumename FROM volumes WHERE collectionid=?";
inline constexpr char kSelectVolumesByType[] = "SELECT volumename FROM volumes WHERE collectionid=? AND tierstate=?";
inline constexpr char kUpdateVolumeTierState[] = "UPDATE volumes SET tierstate=? WHERE volumename=?";
inline constexpr char kGetCollectionByID[] = "SELECT collectionid,collectionname FROM collections WHERE collectionid=?";
inline constexpr char kQueryByCollectionID[] =
    "SELECT collectionname,collectionid FROM collections WHERE collectionid=?";
inline constexpr char kDeleteCollection[] = "DELETE FROM collections WHERE collectionid=?";
inline constexpr char kUpdateCollectionPolicy[] = "UPDATE collections SET policyid=? WHERE collectionid=?";

// The literal '\\' is one backslash on MySQL (backslash escapes) and two on
// SQL Server, so the joined name differs between the dialects.
inline constexpr char kSelectTiersByCollectionMySql[] =
    "SELECT id, agentname, CONCAT(agentname, '\\\\', primaryvolume) AS PV, secondaryvolume, cloudaccountname, "
    "bucketname, encryption, active, policyname, schedule, shadowvolume  FROM policy_tiers_view HAVING pv IN ( "
    "SELECT volumename FROM volumes WHERE collectionid = ? )";
inline constexpr char kSelectTiersByCollectionMsSql[] =
    "SELECT id, agentname, CONCAT(agentname, '\\\\', primaryvolume) AS PV, secondaryvolume, cloudaccountname, "
    "bucketname, encryption, active, policyname, schedule, shadowvolume FROM policy_tiers_view WHERE "
    "CONCAT(agentname, '\\\\', primaryvolume) IN ( SELECT volumename FROM volumes WHERE collectionid = ? )";

// MySQL keeps an existing row of the name; SQL Server overwrites it.
inline constexpr char kInsertSettingsMySql[] = "INSERT IGNORE INTO settings (name,value) VALUES(?,?)";
inline constexpr char kInsertSettingsMsSql[] =
    "MERGE INTO settings AS target USING (SELECT ? AS name, ? AS value) AS source ON target.name = source.name "
    "WHEN MATCHED THEN UPDATE SET target.value = source.value "
    "WHEN NOT MATCHED THEN INSERT (name, value) VALUES (source.name, source.value);";
inline constexpr char kGetSettings[] = "SELECT * from settings";
inline constexpr char kUpdateSettings[] = "UPDATE settings SET value=? WHERE name=?";
inline constexpr char kFindSettings[] = "SELECT name,value from settings where name=?";

// ---- sent with each call ---------------------------------------------------------

inline constexpr char kAllCollections[] = "SELECT collectionid,collectionname,policyid FROM collections";
inline constexpr char kRenameCollection[] = "UPDATE collections SET collectionname=? WHERE collectionid=?";
inline constexpr char kVolumeTierState[] = "SELECT tierstate from volumes where volumename=?";
inline constexpr char kAgentIDByName[] = "SELECT id from policy_agents where name=?";
// Format: the placeholders, "?, ?, ...".
inline constexpr char kVolumesByNames[] = "SELECT volumename from volumes WHERE volumename IN (%s)";
// MySQL gets the collection id and tier state twice: (name, id, state, id, state).
inline constexpr char kUpsertVolumeMySql[] =
    "INSERT into volumes (volumename,collectionid,tierstate) VALUES (?,?,?) ON DUPLICATE KEY UPDATE collectionid=?, "
    "tierstate=?";
inline constexpr char kUpsertVolumeMsSql[] =
    "MERGE INTO volumes AS target USING (SELECT ? AS volumename, ? AS collectionid, ? AS tierstate) AS source "
    "ON target.volumename = source.volumename "
    "WHEN MATCHED THEN UPDATE SET target.collectionid = source.collectionid, target.tierstate = source.tierstate "
    "WHEN NOT MATCHED THEN INSERT (volumename, collectionid, tierstate) "
    "VALUES (source.volumename, source.collectionid, source.tierstate);";

}  // namespace mdb::queries
