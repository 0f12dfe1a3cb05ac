// The encryption keys (core_encrypt_journal, and the pool encrypt_pool), the
// encryption policy (encrypt_policy) and the backup copies of a table.
#include "zor/microservices/common/db/pyxsql/enckeys.h"

#include <charconv>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "platform/strings/strings.h"
#include "zor/microservices/common/db/pyxsql/enckeys_queries.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace pyxsql {
namespace {

// Left out, the status is nullptr, so the entry carries no error; the level is chosen by the
// caller through Debugf, Infof, Warnf or Errorf.
zlog::LogFields Log(zlog::Zlogop op, gofmt::error status = nullptr) { return {zlog::mod::DATA, op, std::move(status)}; }

// Both policy writers store exactly this JSON text, and GetEncryptPolicy unmarshals it back into a
// CryptPolicy, so a change to the JSON form must still read the rows already stored.
std::string PolicyText(const CryptPolicy& policy) {
  std::string text = gojson::Marshal(policy).value();  // four numbers: cannot fail
  Log(zlog::op::CRYPT).Debugf("output: CryptPolicy:%v", text);
  return text;
}

// Hands back the same error it was given, uncoded, so that a writer can log and return in one
// statement.
gofmt::error PolicyWriteFailed(const gofmt::error& err) {
  Log(zlog::op::CRYPT, err).Errorf("Failed to update encrypt policy, %v", err);
  return err;
}

// A key identifier given as text: a signed 64-bit decimal, sign optional,
// nothing else around it.
gofmt::Result<std::int64_t> ParseEncryptID(const std::string& text) {
  const auto refused = [](const char* why) {
    return gofmt::Result<std::int64_t>{0,
                                       pyxerr::New(pyxerr::ErrInputError, "Invalid encryptid", gofmt::NewError(why))};
  };
  // An empty text gives start 0 and a lone sign gives start 1; both equal the size and are refused
  // here, which also makes the later look at text[0] valid.
  const size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return refused("encryptid is not a decimal number");
  // Every character after the sign must be a digit, so "12a", " 12" and "+-5" are refused. This is
  // why the end position from_chars returns need not be looked at below.
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return refused("encryptid is not a decimal number");
  std::int64_t n = 0;
  // from_chars takes a leading minus but no plus, so a plus is stepped over: "+5" is parsed from
  // "5", while "-5" is parsed whole.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  // With the digits checked, only the range can fail: 9223372036854775807 is accepted,
  // 9223372036854775808 is not.
  if (std::from_chars(first, text.data() + text.size(), n).ec != std::errc())
    return refused("encryptid is out of range");
  return {n, nullptr};
}

// ---- backup copies ----

// A statement with its arguments.
struct Statement {
  std::string text;
  sql::Args args;
};

// A delimited identifier of the dialect; a closing delimiter inside is doubled.
std::string Quote(DatastoreType t, std::string_view name) {
  // A table name cannot be a bound argument, so it goes into the statement's text through here.
  // Only the closing delimiter is doubled: a]b becomes [a]]b] on SQL Server, and a`b becomes
  // `a``b` on MySQL.
  const char open = t == DatastoreType::kMsSql ? '[' : '`';
  const char close = t == DatastoreType::kMsSql ? ']' : '`';
  std::string out(1, open);
  for (char c : name) {
    out += c;
    if (c == close) out += c;
  }
  out += close;
  return out;
}

// The backup when missing: on SQL Server the source's rows, on MySQL its
// columns, keys and indexes.
Statement getCreateBkTableQuery(DatastoreType t, const std::string& backup, const std::string& table) {
  // SQL Server's statement takes the bare name as a bound argument as well as the quoted one in
  // its text; MySQL's takes no arguments. A backup newly made on MySQL has no rows yet, and
  // UpdateBackupTables fills it after comparing.
  if (t == DatastoreType::kMsSql)
    return {gofmt::Sprintf(queries::kCopyTableMsSql, Quote(t, backup), Quote(t, table)), {backup}};
  return {gofmt::Sprintf(queries::kCreateTableLikeMySql, Quote(t, backup), Quote(t, table)), {}};
}

// A new copy with every row of the source.
Statement getCreateTableFromStmt(DatastoreType t, const std::string& copy, const std::string& table) {
  // SQL Server's statement already copies the rows, but it acts only when the table is missing, so
  // the caller has to drop an old copy first. MySQL needs another statement here, as the one above
  // brings no rows.
  if (t == DatastoreType::kMsSql) return getCreateBkTableQuery(t, copy, table);
  return {gofmt::Sprintf(queries::kCopyTableMySql, Quote(t, copy), Quote(t, table)), {}};
}

// Keeps only the error of the execution; the number of rows touched is dropped.
gofmt::error Run(Core& s, const Statement& st) { return s.pool().Exec(st.text, st.args).err(); }

gofmt::Result<std::int64_t> CountRows(Core& s, const std::string& table) {
  std::int64_t n = 0;
  // On failure the count is still returned beside the error, so callers must check the error
  // before using it.
  gofmt::error err = s.pool().QueryRow(gofmt::Sprintf(queries::kCountRowsOf, Quote(s.dbType(), table))).Scan(n);
  return {n, err};
}

// How the backup stands to the source: the rows of each, and the rows of one
// that the other lacks.
struct Comparison {
  std::int64_t rows = 0;
  std::int64_t backed = 0;
  // One key changed in place in a table of three gives rows 3, backed 3, missing 1 and extra 1:
  // the counts agree, yet Level() is false and Behind() is true. A key deleted from the source
  // gives rows 2, backed 3, missing 0 and extra 1, which is neither level nor behind.
  std::int64_t missing = 0;
  std::int64_t extra = 0;
  // The backup holds the source's rows and no others.
  bool Level() const { return rows == backed && missing == 0 && extra == 0; }
  // The backup lacks rows of the source (a new or a changed one).
  bool Behind() const { return backed < rows || missing > 0; }
};

// Counting the rows alone would take a key replaced by another, or changed in
// place, for a backup that is level.
gofmt::error Compare(Core& s, const std::string& backup, const std::string& table, Comparison* out) {
  // Fills out step by step, so after an error it may hold a mix of new and old numbers; only a
  // null error makes it fit to use. A successful call sets all four, which lets the caller reuse
  // one Comparison.
  auto [rows, err] = CountRows(s, table);
  if (err) return err;
  out->rows = rows;
  if ((err = CountRows(s, backup).Into(&out->backed))) return err;
  const DatastoreType t = s.dbType();
  // The names go in as source, backup, backup, source: the first pair serves the missing count and
  // the second the extra count, in the order Scan reads them.
  const std::string src = Quote(t, table), bk = Quote(t, backup);
  return s.pool()
      .QueryRow(gofmt::Sprintf(Pick(t, queries::kCompareRowsMsSql, queries::kCompareRowsMySql), src, bk, bk, src))
      .Scan(out->missing, out->extra);
}

// Brings the backup up to the source: made anew on SQL Server, the missing
// rows added on MySQL.
gofmt::error updateOrDeleteBkTable(Core& s, const std::string& backup, const std::string& table) {
  // The drop has to come first, because the copy statement does nothing while the table exists. If
  // the copy then fails, the error sends UpdateBackupTables on to its second copy.
  if (s.dbType() == DatastoreType::kMsSql) {
    if (auto err = Run(s, {gofmt::Sprintf(queries::kDropTableMsSql, Quote(s.dbType(), backup)), {}})) return err;
    return Run(s, getCreateBkTableQuery(s.dbType(), backup, table));
  }
  return Run(s,
             {gofmt::Sprintf(queries::kAddMissingRowsMySql, Quote(s.dbType(), backup), Quote(s.dbType(), table)), {}});
}

}  // namespace

// ---- tables --------------------------------------------------------------------------

gofmt::error EncryptJournal::initEncryptJournal() {
  // The tables are created before the statements are prepared, since a server may check a
  // statement against its tables at that point. The first failure ends the set-up; statements
  // prepared before it stay in st_ until finiEncryptJournal or the end of the group.
  struct Table {
    const char* mssql;
    const char* mysql;
    const char* failed;
  } tables[] = {
      {queries::kCreateEncryptJournalMsSql, queries::kCreateEncryptJournalMySql, "Init Encrypt journal failed, %v\n"},
      {queries::kCreateEncryptPoolMsSql, queries::kCreateEncryptPoolMySql, "Init Encrypt pool failed, %v\n"},
      {queries::kCreateEncryptPolicyMsSql, queries::kCreateEncryptPolicyMySql, "Init Encrypt Policy failed, %v\n"},
  };
  for (const Table& t : tables) {
    if (auto err = pool().Exec(Pick(dbType(), t.mssql, t.mysql)).err()) {
      Log(zlog::op::INIT, err).Errorf(t.failed, err);
      return err;
    }
  }
  // Each entry names the slot in st_ that its statement fills. The pool's keys have no entry here:
  // their statements are prepared in the caller's transaction or run directly on the pool.
  struct Prepared {
    const char* query;
    const char* failed;
    std::shared_ptr<sql::Stmt>* out;
  } statements[] = {
      {queries::kInsertEncryptKey, "Prepared statement for inserting into encrypt journal failed, %v\n",
       &st_.insert_key},
      {queries::kEncryptKeyByID, "Prepared statement for querying key from encrypt journal failed, %v\n",
       &st_.key_by_id},
      {queries::kCountEncryptID, "Prepared statement for checking encryptid from encrypt journal failed, %v\n",
       &st_.count_id},
      {queries::kInsertEncryptPolicy, "Prepared statement for inserting encrypt policy failed, %v\n",
       &st_.insert_policy},
      {Pick(dbType(), queries::kUpdateEncryptPolicyMsSql, queries::kUpdateEncryptPolicyMySql),
       "Prepared statement for updating current encrypt policy, %v\n", &st_.update_policy},
      {queries::kListEncryptPolicy, "Prepared statement for querying encrypt policy failed, %v\n", &st_.list_policy},
  };
  for (const Prepared& p : statements) {
    auto [st, err] = pool().Prepare(p.query);
    if (err) {
      Log(zlog::op::INIT, err).Errorf(p.failed, err);
      return err;
    }
    *p.out = st;
    if (p.out == &st_.insert_key)
      Log(zlog::op::INIT).Infof("Prepared statement for inserting into encrypt journal succeeded\n");
  }
  return nullptr;
}

// Swapping in an empty set drops this group's hold on every statement. One still shared by another
// holder closes when that holder lets go.
void EncryptJournal::finiEncryptJournal() { st_ = Statements(); }

// ---- keys --------------------------------------------------------------------------------

gofmt::error EncryptJournal::AddtoEncryptJournal(std::int64_t id, const std::string& key) {
  // The key is bound as bytes rather than as text, and it is read back the same way.
  auto [res, err] = ExecStmt(st_.insert_key, {id, sql::Bytes{key}});
  if (err) Log(zlog::op::INIT, err).Errorf("New entry insertion into encrypt journal failed, %v\n", err);
  return err;
}

gofmt::Result<std::string> EncryptJournal::GetKeyfromEncryptJournal(std::int64_t id) {
  sql::Bytes key;
  // The slot is null before set-up and after the close; the check turns that into an ordinary
  // error instead of a null dereference.
  gofmt::error err = st_.key_by_id ? st_.key_by_id->QueryRow({id}).Scan(key) : sql::ErrStmtClosed;
  if (err)
    return {"", pyxerr::New(pyxerr::ErrInternalError, gofmt::Sprintf("Failed to get encKey for the encryptID: %d", id),
                            err)};
  Log(zlog::op::INIT).Debugf("Retrieved values from encrypt journal, encryptid = %v, \n", id);
  return {key.data, nullptr};
}

gofmt::error EncryptJournal::CheckEncryptIDfromEncryptJournal(const std::string& id) {
  // The text is parsed first, so a malformed identifier is refused without a query.
  auto [key_id, perr] = ParseEncryptID(id);
  if (perr) return perr;
  std::int64_t n = 0;
  if (auto err = st_.count_id ? st_.count_id->QueryRow({key_id}).Scan(n) : sql::ErrStmtClosed) return err;
  Log(zlog::op::INIT).Debugf("Successfully verified for encryptid: %s in the encrypt journal, count : %d\n", id, n);
  // Exactly one row must carry the identifier: a count of 0 and a count of 2 are both refused.
  if (n != 1) return gofmt::NewError("Invalid encryptid");
  return nullptr;
}

// Runs inside the caller's transaction and neither commits nor rolls back, so the deletion lasts
// only if the caller commits.
gofmt::error EncryptJournal::DeletefromEncryptJournalwithTx(const std::string& id, sql::Tx& tx) {
  auto [key_id, perr] = ParseEncryptID(id);
  if (perr) return perr;
  auto [stmt, err] = tx.Prepare(queries::kDeleteEncryptKey);
  if (err) {
    Log(zlog::op::INIT, err).Errorf("Creating a prepared statement failed, %v\n", err);
    return err;
  }
  auto [res, xerr] = stmt->Exec({key_id});
  // Closed before the error is looked at, so the statement is released on success and on failure
  // alike.
  stmt->Close();
  if (xerr)
    Log(zlog::op::INIT, xerr)
        .Errorf("Deleting an entry with encryptid: %s from encrypt journal failed, %v\n", id, xerr);
  // Only the execution's error is reported. The number of deleted rows is not read, so a null
  // error does not prove that the identifier was there.
  return xerr;
}

gofmt::Result<std::string> EncryptJournal::GetKeyfromEncryptPool(std::int64_t id) {
  sql::Bytes key;
  // Runs directly on the pool, not in a transaction, so a key written by AddtoEncryptPoolwithTx
  // should be looked up here only after its transaction has committed.
  if (auto err = pool().QueryRow(queries::kPoolKeyByID, {id}).Scan(key))
    return {"", pyxerr::New(pyxerr::ErrInternalError,
                            gofmt::Sprintf("Failed to get encKey for the encryptID from pool: %d", id), err)};
  Log(zlog::op::INIT).Debugf("Retrieved values from encrypt pool, encryptid = %v, \n", id);
  return {key.data, nullptr};
}

// As with the deletion, the commit is left to the caller, so that the pool entry can stand or fall
// with the other writes of the same transaction.
gofmt::error EncryptJournal::AddtoEncryptPoolwithTx(std::int64_t id, const std::string& key, sql::Tx& tx) {
  auto [stmt, err] = tx.Prepare(queries::kInsertPoolKey);
  if (err) {
    Log(zlog::op::INIT, err).Errorf("Creating a prepared statement for encrypt pool failed, %v\n", err);
    return err;
  }
  auto [res, xerr] = stmt->Exec({id, sql::Bytes{key}});
  stmt->Close();
  if (xerr)
    Log(zlog::op::INIT, xerr).Errorf("Inserting an entry with encryptid: %d into encrypt pool failed, %v\n", id, xerr);
  return xerr;
}

gofmt::error EncryptJournal::UpdateEncryptPoolwithTx(std::int64_t id, const std::string& key, sql::Tx& tx) {
  auto [stmt, err] = tx.Prepare(queries::kUpdatePoolKey);
  if (err) {
    Log(zlog::op::INIT, err).Errorf("Creating a prepared statement for encrypt pool failed, %v\n", err);
    return err;
  }
  // The key comes first and the identifier second, the reverse of the insert; the arguments are
  // bound by position, so the order must follow the statement. The number of changed rows is not
  // read.
  auto [res, xerr] = stmt->Exec({sql::Bytes{key}, id});
  stmt->Close();
  if (xerr)
    Log(zlog::op::INIT, xerr)
        .Errorf("Update entry with encryptid: %s into encrypt pool failed, %v\n", std::to_string(id), xerr);
  return xerr;
}

// ---- policy ---------------------------------------------------------------------------------

gofmt::Result<std::optional<CryptPolicy>> EncryptJournal::GetEncryptPolicy() {
  // There are three outcomes: a policy, nullopt with a null error when none is stored, and nullopt
  // with an error. Callers must check the error before taking nullopt for "no policy".
  const char* failed = "Failed to read encryption policy from database";
  auto [rows, err] = pool().Query(queries::kReadEncryptPolicy);
  if (err) return {std::nullopt, pyxerr::New(pyxerr::ErrDBAccessFailed, failed, err)};
  // The rows have no order: the first the database gives counts.
  if (!rows.Next()) {
    // Next returns false at the end of the rows and also on a failure; only Err tells them apart.
    if (auto rerr = rows.Err()) return {std::nullopt, pyxerr::New(pyxerr::ErrDBAccessFailed, failed, rerr)};
    return {std::nullopt, nullptr};
  }
  std::string text;
  gofmt::error serr = rows.Scan(text);
  // One row is enough, so the result is closed before the text is parsed.
  rows.Close();
  if (serr) return {std::nullopt, pyxerr::New(pyxerr::ErrDBAccessFailed, failed, serr)};
  CryptPolicy policy;
  // Text that does not parse is reported as ErrInternalError, whereas a failed read is
  // ErrDBAccessFailed.
  if (auto derr = gojson::Unmarshal(text, &policy))
    return {std::nullopt,
            pyxerr::New(pyxerr::ErrInternalError, "Failed to unmarshal encryption Policy from database", derr)};
  return {policy, nullptr};
}

gofmt::error EncryptJournal::UpdateEncryptPolicy(const CryptPolicy& policy) {
  const std::string text = PolicyText(policy);
  bool empty = false;
  {
    // Closed before the writes, which run on other connections.
    auto [rows, err] = pool().Query(queries::kReadEncryptPolicy);
    if (err) return PolicyWriteFailed(err);
    empty = !rows.Next();
    // Without this check a read that failed would pass for an empty table and lead to an insert.
    if (auto rerr = rows.Err()) return PolicyWriteFailed(rerr);
  }
  if (empty)
    if (auto err = ExecStmt(st_.insert_policy, {text}).err()) return PolicyWriteFailed(err);
  if (auto err = ExecStmt(st_.update_policy, {text}).err()) return PolicyWriteFailed(err);
  if (auto err = ExecStmt(st_.insert_policy, {text}).err()) return PolicyWriteFailed(err);
  return nullptr;
}

gofmt::error EncryptJournal::UpdateEncryptPolicyTr(const CryptPolicy& policy, sql::Tx& tx) {
  const std::string text = PolicyText(policy);
  // Gives the error a code, then logs and returns the coded one. It serves the read and the two
  // preparations; a failed write goes through PolicyWriteFailed and keeps its own error.
  auto failed = [](const char* code, const char* message, const gofmt::error& err) {
    gofmt::error coded = pyxerr::New(code, message, err);
    Log(zlog::op::CRYPT, coded).Errorf("%v", coded);
    return coded;
  };
  bool empty = false;
  {
    // Read in the caller's transaction: it sees the rows the transaction
    // wrote and never waits on them.
    auto [rows, err] = tx.Query(queries::kReadEncryptPolicy);
    if (!err) {
      // The order matters: Err is read after Next, so that a failure met while fetching replaces
      // the null error of the query.
      empty = !rows.Next();
      err = rows.Err();
    }
    if (err) return failed(pyxerr::ErrDBAccessFailed, "Failed to update encrypt policy, query faile", err);
  }
  // Both statements are prepared before either runs, so a failed preparation returns before this
  // method has written anything.
  auto [insert, ierr] = tx.Prepare(queries::kInsertEncryptPolicy);
  if (ierr)
    return failed(pyxerr::ErrDBUpdateFailed, "Failed to update encrypt policy, prepare statement for insert failed",
                  ierr);
  auto [update, uerr] =
      tx.Prepare(Pick(dbType(), queries::kUpdateEncryptPolicyMsSql, queries::kUpdateEncryptPolicyMySql));
  if (uerr) {
    insert->Close();
    return failed(pyxerr::ErrDBUpdateFailed, "Failed to update encrypt policy, prepare statement for update failed",
                  uerr);
  }
  // An empty table has no row to update, so the text is inserted; otherwise the stored policy is
  // updated.
  gofmt::error err = (empty ? insert : update)->Exec({text}).err();
  // With management type 2 the text is also inserted as a further row, but only once the first
  // write has succeeded.
  if (!err && policy.EncMgmtType == 2) err = insert->Exec({text}).err();
  update->Close();
  insert->Close();
  if (err) return PolicyWriteFailed(err);
  return nullptr;
}

// ---- backup copies -------------------------------------------------------------------------

void EncryptJournal::UpdateBackupTables(const std::string& table) {
  // For core_encrypt_journal the names are bk_core_encrypt_journal and bkk_core_encrypt_journal.
  // Nothing is returned to the caller: failures up to the creation of the first backup are logged,
  // and later ones just end the work or lead to the second copy.
  const std::string backup = "bk_" + table;
  const std::string second = "bkk_" + table;
  // Refused before the name is built into a statement's text.
  if (strings::HasNul(table)) {
    const gofmt::error nul = gofmt::NewError("table name holds NUL");
    Log(zlog::op::INIT, nul).Warnf("Error in backup encrypt table:%s, %v\n", table, nul);
    return;
  }
  if (auto err = Run(*this, getCreateBkTableQuery(dbType(), backup, table))) {
    Log(zlog::op::INIT, err).Warnf("Error in backup encrypt table:%s, %v\n", table, err);
    return;
  }
  Comparison cmp;
  // A null error means success, hence the negation. A comparison that fails tells nothing about
  // the backup, so control goes on to the second copy.
  if (!Compare(*this, backup, table, &cmp)) {
    if (cmp.Level()) return;
    // A new MySQL backup of three rows starts at backed 0, is behind, gets its rows and then
    // compares level. A backup that only holds extra rows is not behind: it is left as it is, with
    // the rows the source has lost, and the second copy is made. The comparison is repeated
    // because adding rows on MySQL does not remove extra ones.
    if (cmp.Behind() && !updateOrDeleteBkTable(*this, backup, table) && !Compare(*this, backup, table, &cmp) &&
        cmp.Level())
      return;
  }
  // The backup cannot be brought level: a fresh second copy instead.
  const Statement drop =
      dbType() == DatastoreType::kMsSql
          ? Statement{gofmt::Sprintf(queries::kDropTableIfExistsMsSql, Quote(dbType(), second)), {second}}
          : Statement{gofmt::Sprintf(queries::kDropTableIfExistsMySql, Quote(dbType(), second)), {}};
  // The old second copy must be gone first: on SQL Server the copy statement acts only when the
  // table is missing, so a leftover would be kept with its old rows.
  if (Run(*this, drop)) return;
  Run(*this, getCreateTableFromStmt(dbType(), second, table));
}

}  // namespace pyxsql
