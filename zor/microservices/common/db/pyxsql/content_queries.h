/*
 * These statements store files as chunks that may share stored objects. File rows point to chunk
 * rows and chunk rows to object rows, while a separate tree of nodes holds names and folders.
 * Foreign keys fix the order of work: tiers and cloud accounts come before objects, objects before
 * chunks, chunks before file rows, and removal runs the other way. Deleting an object takes its
 * chunk rows along, but a chunk that a file row still names blocks this. Values are bound by
 * position, and in the limited deletes the two dialects take limit and tier in opposite order.
 */
#pragma once
// The statement texts of the content tables: objects, chunks, files and the
// file tree. Where the dialects differ there are two texts: ...MsSql for
// Microsoft SQL Server, ...MySql for MySQL/MariaDB; the store's DatastoreType
// picks one where it runs the statement. Several failure messages quote these
// texts, so they are kept exactly as they are.
namespace pyxsql::queries {

// --- content tables: objects, chunks, files, file tree ---------------------------------

inline constexpr char kCreateObjectJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_object_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_object_journal (objectid VARCHAR(36) NOT NULL, source INT NOT NULL, target INT NOT NULL, "
    "bucket NVARCHAR(64) NOT NULL, size INT, hash CHAR(64) NOT NULL, enckey BIGINT, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), usecount INT, PRIMARY KEY (objectid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id)) END";
// The INT UNSIGNED columns match the referenced ids, as MySQL refuses a foreign key between signed
// and unsigned columns. The use count is signed so that lowering it from 0 gives -1 instead of an
// out-of-range error.
inline constexpr char kCreateObjectJournalMySql[] =
    "CREATE TABLE IF NOT EXISTS core_object_journal (objectid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, "
    "target INT UNSIGNED NOT NULL, bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, "
    "enckey BIGINT, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT SIGNED, PRIMARY KEY (objectid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id), FOREIGN KEY (target) REFERENCES policy_cloudaccounts(id), "
    "INDEX ih_object (hash), INDEX it_object (target), INDEX ib_object (bucket), INDEX ie_object (enckey), "
    "INDEX iu_object (usecount))";
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column that is still unsigned
// needs this separate change. On a column that is already signed it alters nothing.
inline constexpr char kAlterObjectUseCountMySql[] = "ALTER TABLE core_object_journal MODIFY usecount INT SIGNED";
inline constexpr char kObjectLocation[] = "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";
// The time is left to the column default. The tier and the cloud account must already exist, or
// the foreign keys reject the row.
inline constexpr char kInsertObject[] =
    "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, usecount) VALUES (?, ?, "
    "?, ?, ?, ?, ?, ?)";
inline constexpr char kObjectsByTier[] = "SELECT objectid FROM core_object_journal WHERE source = ?";
// The cascade also removes the object's chunk rows. If a file row still names one of them, the
// whole delete fails, so file rows must go first.
inline constexpr char kDeleteObject[] = "DELETE from core_object_journal  where objectid = ? ";
// The limit is bound first and the tier second. The limit counts object rows only, not the chunk
// rows that cascade with them; at 20000 per run, 45000 objects need three runs.
inline constexpr char kDeleteObjectsOfTierMsSql[] = "DELETE TOP(?) FROM core_object_journal WHERE source = ?";
// Here the tier is bound first and the limit second.
inline constexpr char kDeleteObjectsOfTierMySql[] = "DELETE FROM core_object_journal WHERE source = ? LIMIT ?";
inline constexpr char kCountObjectsOfAccount[] = "SELECT COUNT(target) FROM core_object_journal where target = ? ";
// An object shared by two chunks appears twice, and an object without chunk rows does not appear.
inline constexpr char kChunksAndObjectsByTier[] =
    "SELECT core_chunk_journal.chunkid, core_chunk_journal.objectid FROM core_chunk_journal INNER JOIN "
    "core_object_journal ON core_chunk_journal.objectid = core_object_journal.objectid WHERE "
    "core_object_journal.source = ?";
// This writes the given count outright, while the decrease statements subtract in place. The
// caller has to work out the new value beforehand.
inline constexpr char kUpdateObjectUseCount[] = "UPDATE core_object_journal SET usecount = ? WHERE objectid = ?";

// Several chunk rows may name one object (de-duplication): objectid carries a
// plain index, and the unique rule of older tables goes.
inline constexpr char kCreateChunkJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_chunk_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal(objectid) ON DELETE CASCADE, "
    "INDEX io_chunk (objectid)) END";
inline constexpr char kCreateChunkJournalMySql[] =
    "CREATE TABLE IF NOT EXISTS core_chunk_journal (chunkid VARCHAR(36) NOT NULL, objectid VARCHAR(36) NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (chunkid), "
    "FOREIGN KEY (objectid) REFERENCES core_object_journal(objectid) ON DELETE CASCADE, INDEX io_chunk (objectid))";
// The plain index is made first, then one UNIQUE constraint is looked up and dropped. Its name is
// known only at run time and ALTER TABLE takes no variable there, so the command is built as text,
// with QUOTENAME bracketing the name. The primary key has another constraint type and is not
// matched. With no such constraint @uc stays NULL and nothing is dropped.
inline constexpr char kAlterChunkUniqueMsSql[] =
    "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name = 'io_chunk') BEGIN CREATE INDEX io_chunk ON "
    "core_chunk_journal (objectid) END; DECLARE @uc sysname, @drop nvarchar(400); SELECT TOP(1) @uc = "
    "tc.CONSTRAINT_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc WHERE tc.TABLE_NAME = 'core_chunk_journal' AND "
    "tc.CONSTRAINT_TYPE = 'UNIQUE'; IF @uc IS NOT NULL BEGIN SET @drop = N'ALTER TABLE core_chunk_journal DROP "
    "CONSTRAINT ' + QUOTENAME(@uc); EXEC sp_executesql @drop END";
// The foreign key on objectid needs an index at all times, so the new one is added in the same
// statement that drops the old. MySQL names the index of a column declared UNIQUE after the
// column, hence objectid.
inline constexpr char kAlterChunkUniqueMySql[] =
    "ALTER TABLE core_chunk_journal ADD INDEX IF NOT EXISTS io_chunk (objectid), DROP INDEX IF EXISTS objectid";
// Adjacent literals join at compile time, which constexpr arrays cannot do with +. The leading
// space matters: without it "size" and "FROM" would run together.
#define PYXSQL_CHUNK_OBJECT_FROM                                                              \
  " FROM core_chunk_journal INNER JOIN core_object_journal ON core_chunk_journal.objectid = " \
  "core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?"
// The object id is qualified because both tables have that column. The chunk id is the primary
// key, so at most one row comes back.
inline constexpr char kChunkObject[] =
    "SELECT core_object_journal.objectid, target, bucket, enckey, usecount, size" PYXSQL_CHUNK_OBJECT_FROM;
// The server's present offset from UTC is added to the stored local time. At UTC+2 the inner
// DATEDIFF gives -7200 seconds, so 10:00 becomes 08:00. The time stands before the size, which
// moves the size from sixth to seventh column compared with the plain lookup.
inline constexpr char kChunkObjectUtcMsSql[] =
    "SELECT core_object_journal.objectid, target, bucket, enckey, usecount, DATEADD(second, DATEDIFF(second, "
    "GETDATE(), GETUTCDATE()), CAST(core_chunk_journal.time as datetime)), size" PYXSQL_CHUNK_OBJECT_FROM;
// MySQL shows a TIMESTAMP in the session's zone, so the conversion starts from that zone. If the
// session uses a named zone and the server's time zone tables are not loaded, CONVERT_TZ gives
// NULL.
inline constexpr char kChunkObjectUtcMySql[] =
    "SELECT core_object_journal.objectid, target, bucket, enckey, usecount, CONVERT_TZ(core_chunk_journal.time, "
    "@@session.time_zone, '+00:00'), size" PYXSQL_CHUNK_OBJECT_FROM;
inline constexpr char kChunkHash[] = "SELECT core_object_journal.hash" PYXSQL_CHUNK_OBJECT_FROM;
#undef PYXSQL_CHUNK_OBJECT_FROM
// The object row must exist first. A chunk id that is already stored fails on the primary key.
inline constexpr char kInsertChunk[] = "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, ?)";
inline constexpr char kObjectIdOfChunk[] = "SELECT objectid FROM core_chunk_journal where chunkid = ?";
// One chunk id matches one object, so each run lowers the count by exactly 1; two chunks on an
// object with count 5 leave 3. There is no floor, and an unknown chunk changes no row without an
// error.
inline constexpr char kDecreaseUseCountMsSql[] =
    "UPDATE COJ SET COJ.usecount = COJ.usecount - 1 FROM core_object_journal COJ INNER JOIN core_chunk_journal CCJ "
    "ON CCJ.objectid=COJ.objectid WHERE CCJ.chunkid = ?";
inline constexpr char kDecreaseUseCountMySql[] =
    "UPDATE core_object_journal INNER JOIN core_chunk_journal ON core_chunk_journal.objectid=core_object_journal."
    "objectid SET core_object_journal.usecount = core_object_journal.usecount - 1 WHERE core_chunk_journal.chunkid "
    "= ?";
// Only a count of exactly 0 matches; negative and NULL counts are left out. An object with three
// chunk rows is listed three times.
inline constexpr char kUnusedChunks[] =
    "SELECT core_chunk_journal.chunkid, core_chunk_journal.objectid FROM core_chunk_journal INNER JOIN "
    "core_object_journal ON core_chunk_journal.objectid = core_object_journal.objectid WHERE "
    "core_object_journal.usecount = 0";
// A match needs the same tier, account and bucket as well as the same hash, so equal content in
// another bucket is not found. No unique rule covers these columns, so several rows are possible,
// and objects with a count of 0 also match.
inline constexpr char kObjectByCheckSum[] =
    "SELECT objectid, usecount FROM core_object_journal WHERE source = ? AND target = ? AND bucket = ? AND hash = ?";

// A file has one row per chunk, and the table has no primary key. The chunk key has no cascade, so
// a chunk in use by a file cannot be deleted.
inline constexpr char kCreateFileJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_file_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_file_journal (fileid VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, "
    "chunkoffset INT NOT NULL, time DATETIME NOT NULL DEFAULT GETDATE(), "
    "FOREIGN KEY (chunkid) REFERENCES core_chunk_journal(chunkid)) END";
// The extra indexes serve lookups by chunk, which the foreign key also needs, and by file.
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
inline constexpr char kFileCascadeConstraintMySql[] =
    "SELECT rc.CONSTRAINT_NAME FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS rc INNER JOIN "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc ON rc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND rc.CONSTRAINT_NAME = "
    "tc.CONSTRAINT_NAME WHERE rc.DELETE_RULE = 'CASCADE' AND tc.TABLE_NAME = 'core_file_journal' AND "
    "tc.TABLE_SCHEMA = DATABASE()";
// Format: the constraint name, as the database gave it.
inline constexpr char kAlterFileDropMsSql[] = "ALTER TABLE core_file_journal DROP CONSTRAINT %s";
// The key gets a name chosen by the server, which is why the lookups search by table and not by a
// fixed name. Adding it fails while file rows without a chunk exist.
inline constexpr char kAlterFileAddKey[] =
    "ALTER TABLE core_file_journal  ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid)";
// Format: the constraint name. MySQL's drop and add in one statement, so
// that a cut leaves the old key in place.
inline constexpr char kReplaceFileKeyMySql[] =
    "ALTER TABLE core_file_journal DROP FOREIGN KEY %s, ADD FOREIGN KEY (chunkid) REFERENCES core_chunk_journal "
    "(chunkid)";
// Any key of the store's file journal to the chunk journal, whatever its rule.
inline constexpr char kFileKeyMsSql[] =
    "SELECT name FROM sys.foreign_keys WHERE parent_object_id = OBJECT_ID('core_file_journal') AND "
    "referenced_object_id = OBJECT_ID('core_chunk_journal')";
// No row means the key is missing, for instance after a drop whose add did not follow.
inline constexpr char kFileKeyMySql[] =
    "SELECT CONSTRAINT_NAME FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() AND "
    "TABLE_NAME = 'core_file_journal' AND REFERENCED_TABLE_NAME = 'core_chunk_journal'";
// File rows whose chunk is gone, which stop the key: how many, and the first
// few of them.
inline constexpr char kCountOrphanFileRows[] =
    "SELECT COUNT(*) FROM core_file_journal LEFT JOIN core_chunk_journal ON core_file_journal.chunkid = "
    "core_chunk_journal.chunkid WHERE core_chunk_journal.chunkid IS NULL";
// With 37 such rows the count reports 37 and this lists 10, ordered by file id so that repeated
// runs give a steady sample.
inline constexpr char kOrphanFileRowsMsSql[] =
    "SELECT TOP(10) core_file_journal.fileid, core_file_journal.chunkid FROM core_file_journal LEFT JOIN "
    "core_chunk_journal ON core_file_journal.chunkid = core_chunk_journal.chunkid WHERE core_chunk_journal.chunkid "
    "IS NULL ORDER BY core_file_journal.fileid";
inline constexpr char kOrphanFileRowsMySql[] =
    "SELECT core_file_journal.fileid, core_file_journal.chunkid FROM core_file_journal LEFT JOIN core_chunk_journal "
    "ON core_file_journal.chunkid = core_chunk_journal.chunkid WHERE core_chunk_journal.chunkid IS NULL ORDER BY "
    "core_file_journal.fileid LIMIT 10";
// The old name is given with schema and table, but the new one must be the bare column name, since
// sp_rename would take a dotted text as the name itself.
inline constexpr char kAlterFileOffsetMsSql[] =
    "exec sp_rename @objname = 'dbo.core_file_journal.offset', @newname = 'chunkoffset', @objtype = 'COLUMN'";
// CHANGE has to restate the column type along with the new name. The backticks keep offset from
// being read as a keyword.
inline constexpr char kAlterFileOffsetMySql[] = "ALTER TABLE core_file_journal CHANGE `offset` `chunkoffset` int(11)";
// The ttl is a point in time, not a duration. A file can be watched only once, and without a
// foreign key its row stays until it is deleted explicitly.
inline constexpr char kCreateFileMonitorMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='file_status_monitor' AND xtype='U') BEGIN "
    "CREATE TABLE file_status_monitor (fileid VARCHAR(36) NOT NULL UNIQUE, ttl DATETIME NOT NULL) END";
inline constexpr char kCreateFileMonitorMySql[] =
    "CREATE TABLE IF NOT EXISTS file_status_monitor (fileid VARCHAR(36) NOT NULL UNIQUE, ttl DATETIME NOT NULL)";
inline constexpr char kFileChunks[] = "SELECT chunkid, chunkoffset FROM core_file_journal WHERE fileid = ?";
// Style 121 gives year-first text with milliseconds, 23 characters long, which fits the default
// length of 30. One row comes back per chunk of the file.
inline constexpr char kFileTimeMsSql[] = "SELECT convert(varchar, time, 121) FROM core_file_journal  WHERE fileid = ?";
inline constexpr char kFileTimeMySql[] = "SELECT time FROM core_file_journal  WHERE fileid = ?";
// A file may use the same chunk twice at different offsets, as nothing makes the pair unique.
inline constexpr char kInsertFileChunk[] =
    "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, ?)";
// This leaves the use counts alone. The file's chunk ids must be read before it runs, or there is
// nothing left to tell which counts to lower.
inline constexpr char kDeleteFile[] = "DELETE FROM core_file_journal WHERE fileid = ?";
inline constexpr char kFilesOfChunk[] =
    "SELECT core_file_journal.fileid FROM core_file_journal INNER JOIN core_chunk_journal ON "
    "core_file_journal.chunkid=core_chunk_journal.chunkid WHERE core_chunk_journal.chunkid = ?";
// This counts rows, not files: a file of three chunks adds 3.
inline constexpr char kCountFileRows[] = "SELECT COUNT(*) FROM core_file_journal";
inline constexpr char kWatchFile[] = "INSERT INTO file_status_monitor (fileid, ttl) VALUES (?, ?)";
inline constexpr char kUnwatchFile[] = "DELETE FROM file_status_monitor where fileid = ?";
// The tier is known only through the file's node, so this must run before the tier's nodes are
// deleted; afterwards it would match nothing and the watch rows would stay.
inline constexpr char kUnwatchTierMsSql[] =
    "DELETE TOP(?) FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM "
    "core_metadata_journal WHERE isfile = '1' AND source = ?)";
inline constexpr char kUnwatchTierMySql[] =
    "DELETE FROM file_status_monitor WHERE file_status_monitor.fileid IN (SELECT fileid FROM core_metadata_journal "
    "WHERE isfile = '1' AND source = ?) LIMIT ?";
// DATEDIFF counts minute boundaries crossed, so a ttl of 11:59:59 has passed at 12:00:00, while
// one of 12:00:00 has not at 12:00:59. The offset counts rows, so removing watched files between
// two pages shifts the later ones.
inline constexpr char kExpiredFilesMsSql[] =
    "SELECT fileid, ttl FROM file_status_monitor WHERE DATEDIFF(minute, GETUTCDATE(), ttl) < 0 ORDER by ttl ASC "
    "OFFSET ? ROWS FETCH NEXT 50 ROWS ONLY";
// TIMESTAMPDIFF counts full minutes, so a ttl of 11:59:30 is not yet selected at 12:00:00, but one
// of 11:59:00 is.
inline constexpr char kExpiredFilesMySql[] =
    "SELECT fileid, ttl FROM file_status_monitor WHERE TIMESTAMPDIFF(minute, now(), ttl) < 0 ORDER by ttl ASC LIMIT "
    "50 OFFSET ?";
inline constexpr char kFileChunksByOffset[] =
    "SELECT core_file_journal.chunkid, core_file_journal.chunkoffset FROM core_file_journal WHERE "
    "core_file_journal.fileid = ? ORDER BY core_file_journal.chunkoffset ASC";

// The parent id has no foreign key, so the database neither checks that a parent exists nor
// removes children with it. A tier cannot be deleted while nodes refer to it.
inline constexpr char kCreateMetadataJournalMsSql[] =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='core_metadata_journal' AND xtype='U') BEGIN "
    "CREATE TABLE core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT NOT NULL, "
    "parentid VARCHAR(36) NOT NULL, name NVARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, "
    "time DATETIME NOT NULL DEFAULT GETDATE(), PRIMARY KEY (fileid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id)) END";
// Here the time moves on when a row's values change, whereas the SQL Server column keeps the
// insert time. MySQL's TEXT holds at most 65535 bytes of metadata.
inline constexpr char kCreateMetadataJournalMySql[] =
    "CREATE TABLE IF NOT EXISTS core_metadata_journal (fileid VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, "
    "parentid VARCHAR(36) NOT NULL, name VARCHAR(255) NOT NULL, isfile TINYINT NOT NULL, metadata TEXT NOT NULL, "
    "time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, PRIMARY KEY (fileid), "
    "FOREIGN KEY (source) REFERENCES policy_tiers(id))";
inline constexpr char kInsertNode[] =
    "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr char kReadNode[] =
    "SELECT source, parentid, name, isfile, metadata FROM core_metadata_journal WHERE fileid = ?";
// The file id is bound last here but first in the insert. An unknown id changes no row and raises
// no error.
inline constexpr char kUpdateNode[] =
    "UPDATE core_metadata_journal SET source=?, parentid=?, name=?, isfile=?, metadata=? WHERE fileid=?";
inline constexpr char kNodeName[] = "SELECT name FROM core_metadata_journal WHERE fileid = ?";
// Only this node goes; its children keep pointing to the removed id.
inline constexpr char kDeleteNode[] = "DELETE FROM core_metadata_journal WHERE fileid = ?";
// Folders do not count. One row means yes and none means no, so the search can stop at the first
// hit.
inline constexpr char kTierHasFileMsSql[] =
    "SELECT TOP(1) source FROM core_metadata_journal where isfile = '1' and source = ?";
inline constexpr char kTierHasFileMySql[] =
    "SELECT source FROM core_metadata_journal where isfile = '1' and source = ? LIMIT 1";
// Folders go as well as files, in no set order, so a parent may vanish before its children between
// runs.
inline constexpr char kDeleteNodesOfTierMsSql[] = "DELETE TOP(?) FROM core_metadata_journal WHERE source = ?";
inline constexpr char kDeleteNodesOfTierMySql[] = "DELETE FROM core_metadata_journal WHERE source = ? LIMIT ?";
// Each run climbs one level, so the names of a file two folders deep take three runs.
inline constexpr char kNodeParent[] = "select parentid, name from core_metadata_journal where fileid = ?";
// An unknown file makes the inner query NULL, which equals no id, so no row comes back.
inline constexpr char kVolumeOfNode[] =
    "SELECT primaryvolume FROM policy_tiers WHERE id = (SELECT source FROM core_metadata_journal WHERE fileid = ?)";
inline constexpr char kNodesOfTier[] = "SELECT fileid FROM core_metadata_journal WHERE source = ?";
// One update both moves and renames. Children follow because they refer to the node by id, and the
// tier stays as it was.
inline constexpr char kMoveNode[] = "UPDATE core_metadata_journal SET parentid=?, name=? WHERE fileid=?";

}  // namespace pyxsql::queries
