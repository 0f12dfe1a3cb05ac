#pragma once
// The statement texts of the cloud accounts table policy_cloudaccounts. Where
// the dialects differ there are two texts: ...MsSql for Microsoft SQL Server,
// ...MySql for MySQL/MariaDB; the store's DatastoreType picks one where it runs
// the statement. Several failure messages quote these texts, so they are kept
// exactly as they are.
namespace pyxsql::queries {

// ---- policy_cloudaccounts -------------------------------------------------------------

inline constexpr char kCreateCloudAccountsMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_cloudaccounts' AND xtype='U') BEGIN "
    "CREATE TABLE policy_cloudaccounts (id INT IDENTITY(1,1) NOT NULL, name NVARCHAR(64) NOT NULL, "
    "type NVARCHAR(32) NOT NULL, uri NVARCHAR(64) NOT NULL, region NVARCHAR(64) NOT NULL, "
    "seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)) END";
inline constexpr char kCreateCloudAccountsMySql[] =
    "CREATE TABLE IF NOT EXISTS policy_cloudaccounts (id INT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "name VARCHAR(64) NOT NULL, type VARCHAR(32) NOT NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, "
    "seckeyid VARCHAR(256) NOT NULL, seckey VARBINARY(512) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (id), "
    "CONSTRAINT uc_name UNIQUE (name))";
inline constexpr char kInsertCloudAccount[] =
    "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr char kFindCloudAccountByID[] =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts WHERE id = ?";
inline constexpr char kFindCloudAccountByName[] =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts WHERE name = ?";
inline constexpr char kListCloudAccounts[] =
    "SELECT id, name, type, uri, region, seckeyid, seckey FROM policy_cloudaccounts ORDER BY createtime DESC";
inline constexpr char kDeleteCloudAccount[] = "DELETE FROM policy_cloudaccounts WHERE id = ?";

}  // namespace pyxsql::queries
