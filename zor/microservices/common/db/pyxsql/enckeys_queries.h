#pragma once
// The statement texts of the encryption key tables and their backup copies.
// Where the dialects differ there are two texts: ...MsSql for Microsoft SQL
// Server, ...MySql for MySQL/MariaDB; the store's DatastoreType picks one where
// it runs the statement. Several failure messages quote these texts, so they
// are kept exactly as they are.
namespace pyxsql::queries {

// ---- core_encrypt_journal, encrypt_pool, encrypt_policy ----
inline constexpr char kCreateEncryptJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_encrypt_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid)) END";
inline constexpr char kCreateEncryptJournalMySql[] =
    "CREATE TABLE IF NOT EXISTS core_encrypt_journal (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid))";
inline constexpr char kCreateEncryptPoolMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_pool' AND xtype='U') BEGIN "
    "CREATE TABLE encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid)) END";
inline constexpr char kCreateEncryptPoolMySql[] =
    "CREATE TABLE IF NOT EXISTS encrypt_pool (encryptid bigint NOT NULL, encryptKey VARBINARY(32) NOT NULL, "
    "PRIMARY KEY (encryptid))";
inline constexpr char kCreateEncryptPolicyMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='encrypt_policy' AND xtype='U') BEGIN "
    "CREATE TABLE encrypt_policy (encryptPol varchar(4096) NOT NULL, createtime DATETIME NOT NULL DEFAULT GETDATE()) "
    "END";
inline constexpr char kCreateEncryptPolicyMySql[] =
    "CREATE TABLE IF NOT EXISTS encrypt_policy (encryptPol varchar(4096) NOT NULL, "
    "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)";
inline constexpr char kInsertEncryptKey[] = "INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)";
inline constexpr char kEncryptKeyByID[] = "SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?";
inline constexpr char kCountEncryptID[] = "SELECT COUNT(*) FROM core_encrypt_journal WHERE encryptid = ?";
inline constexpr char kInsertEncryptPolicy[] = "INSERT INTO encrypt_policy (encryptPol) VALUES (?)";
inline constexpr char kUpdateEncryptPolicyMsSql[] = "UPDATE TOP(1) encrypt_policy set encryptPol=?";
inline constexpr char kUpdateEncryptPolicyMySql[] = "UPDATE encrypt_policy set encryptPol=? limit 1 ";
inline constexpr char kListEncryptPolicy[] = "SELECT encryptPol FROM encrypt_policy ";
inline constexpr char kReadEncryptPolicy[] = "select encryptpol from encrypt_policy";
inline constexpr char kDeleteEncryptKey[] = "DELETE FROM core_encrypt_journal WHERE encryptid = ?";
inline constexpr char kPoolKeyByID[] = "SELECT encryptKey FROM encrypt_pool WHERE encryptid = ?";
inline constexpr char kInsertPoolKey[] = "INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)";
inline constexpr char kUpdatePoolKey[] = "UPDATE encrypt_pool set encryptKey=? where encryptid=?";

// Backup copies of a table. Formats filled with delimited names (the copy
// first, then the source); on SQL Server the copy's name is also bound as the
// existence test's parameter.
inline constexpr char kCopyTableMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN SELECT * INTO %s FROM %s END";
inline constexpr char kCreateTableLikeMySql[] = "CREATE TABLE IF NOT EXISTS %s LIKE %s";
inline constexpr char kCopyTableMySql[] = "CREATE TABLE %s SELECT * FROM %s";
// Rows whose unique keys the backup holds are replaced, so that a key changed
// in place is copied too.
inline constexpr char kAddMissingRowsMySql[] = "REPLACE INTO %s SELECT * FROM %s";
inline constexpr char kCountRowsOf[] = "SELECT COUNT(*) FROM %s";
// Rows of the source that the backup lacks, and rows of the backup that the
// source lacks (filled: source, backup, backup, source). MySQL counts each
// copy of a repeated row; SQL Server's EXCEPT has no ALL, so there the row
// counts are compared as well.
inline constexpr char kCompareRowsMySql[] =
    "SELECT (SELECT COUNT(*) FROM (SELECT * FROM %s EXCEPT ALL SELECT * FROM %s) AS missing), "
    "(SELECT COUNT(*) FROM (SELECT * FROM %s EXCEPT ALL SELECT * FROM %s) AS extra)";
inline constexpr char kCompareRowsMsSql[] =
    "SELECT (SELECT COUNT(*) FROM (SELECT * FROM %s EXCEPT SELECT * FROM %s) AS missing), "
    "(SELECT COUNT(*) FROM (SELECT * FROM %s EXCEPT SELECT * FROM %s) AS extra)";
inline constexpr char kDropTableMsSql[] = "DROP TABLE %s";
inline constexpr char kDropTableIfExistsMsSql[] =
    "IF EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN DROP TABLE %s END";
inline constexpr char kDropTableIfExistsMySql[] = "DROP TABLE IF EXISTS %s";

}  // namespace pyxsql::queries
