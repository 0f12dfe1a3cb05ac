#pragma once
// The statement texts of the policies table policy_policies. Where the dialects
// differ there are two texts: ...MsSql for Microsoft SQL Server, ...MySql for
// MySQL/MariaDB; the store's DatastoreType picks one where it runs the
// statement. Several failure messages quote these texts, so they are kept
// exactly as they are.
#include "zor/microservices/common/db/pyxsql/schema_queries.h"  // PYXSQL_IDENTITY_SUFFIX

namespace pyxsql::queries {

// ---- policy_policies --------------------------------------------------------------------

inline constexpr char kCreatePoliciesMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='policy_policies' AND xtype='U') BEGIN "
    "CREATE TABLE policy_policies (id INT IDENTITY(1,1) NOT NULL, name NVARCHAR(64) NOT NULL, "
    "description NVARCHAR(512) NULL, createtime DATETIME NOT NULL DEFAULT GETDATE(), "
    "modifytime DATETIME NOT NULL DEFAULT GETDATE(), version SMALLINT NOT NULL, rules NVARCHAR(3996) NOT NULL, "
    "masterid int NULL, status tinyint NULL, PRIMARY KEY (id)) END";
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
inline constexpr char kAlterPoliciesMySql[] =
    "ALTER TABLE policy_policies ADD COLUMN IF NOT EXISTS masterid INT UNSIGNED DEFAULT 0, ADD COLUMN IF NOT EXISTS "
    "status TINYINT DEFAULT 1, DROP INDEX IF EXISTS  u_policy_name";
#define PYXSQL_INSERT_POLICY \
  "INSERT INTO policy_policies (name, description, version, rules, masterid, status) VALUES (?, ?, ?, ?, ?, ?)"
inline constexpr char kInsertPolicy[] = PYXSQL_INSERT_POLICY;
// Prepared so on SQL Server, so that the insert answers with the new id.
inline constexpr char kInsertPolicyMsSql[] = PYXSQL_INSERT_POLICY PYXSQL_IDENTITY_SUFFIX;
#undef PYXSQL_INSERT_POLICY
inline constexpr char kSoftDeletePolicy[] =
    "UPDATE policy_policies SET STATUS = 3 WHERE id = ? OR  (masterid = (SELECT masterid  FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?) AND masterid != 0) OR  id = (SELECT masterid FROM (select * from "
    "policy_policies) AS t2 WHERE id = ?)";
inline constexpr char kUpdatePolicy[] = "UPDATE policy_policies SET name = ?,  description = ?, rules = ? WHERE id = ?";
inline constexpr char kFindPolicyByName[] =
    "SELECT id, name, description, version, rules FROM policy_policies WHERE name = ?";
inline constexpr char kFindPolicyByID[] =
    "SELECT id, name, description, version, rules, masterid, status FROM policy_policies WHERE id = ?";
inline constexpr char kCountActivePoliciesByName[] =
    "SELECT COUNT(*) FROM policy_policies WHERE NAME = ? AND STATUS = 1 ";
inline constexpr char kListPolicies[] =
    "SELECT id, name, description, version, rules FROM policy_policies where status = 1 ORDER BY createtime DESC ";
inline constexpr char kCountPolicies[] = "SELECT COUNT(*) FROM policy_policies";

// The built-in all-files master policy.
inline constexpr char kMasterPolicyName[] = "___MASTER_POLICY___";
inline constexpr char kMasterPolicyDesc[] = "ALL FILES POLICY";
inline constexpr char kMasterPolicyRules[] =
    "{\"groups\":[{\"rules\":[{\"rule\":{\"rule\":\"fileName\",\"condition\":\"match\",\"criteria\":\"*.*\"},"
    "\"operator\":\"\"}],\"operator\":\"\"}]}";

}  // namespace pyxsql::queries
