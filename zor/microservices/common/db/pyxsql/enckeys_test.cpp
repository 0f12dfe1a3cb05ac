// The encryption keys, the encryption policy and the backup copies against
// the private MariaDB server; the SQL Server texts through the recording
// driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/db/pyxsql/content_queries.h"
#include "zor/microservices/common/db/pyxsql/enckeys_queries.h"
#include "zor/microservices/common/db/pyxsql/test_fixture.h"

namespace pyxsql {
namespace {

using testing::CodeMsg;
using ::testing::ElementsAreArray;
using testing::RootSql;
using testing::Text;

using EncryptTest = testing::CatalogTest;

// Takes keys through the journal and the pool: stored, stored twice, too long, absent, updated and
// deleted. The journal calls take no transaction, while the pool writes and the journal delete run
// in one the test opens and commits itself.
TEST_F(EncryptTest, JournalAndPoolKeys) {
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would be empty. Its seven bytes are three that are not printable text and then " key", so a
  // store that treated keys as text would be found out.
  const std::string key = std::string("\0\x01\xff key", 7);
  ASSERT_EQ(nullptr, s.AddtoEncryptJournal(5, key));
  auto [got, err] = s.GetKeyfromEncryptJournal(5);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(key, got);
  // 1062 is the MySQL and MariaDB code for a duplicate entry. The second key for identifier 5 is
  // refused by the primary key, and the first one stays.
  EXPECT_EQ(1062, sql::ErrorCode(s.AddtoEncryptJournal(5, "other")));
  // The column is VARBINARY(32), so 33 bytes is the shortest key that must be refused instead of
  // being cut to fit.
  EXPECT_NE(nullptr, s.AddtoEncryptJournal(6, std::string(33, 'k')));  // longer than the column
  err = s.GetKeyfromEncryptJournal(7).Into(&got);
  EXPECT_EQ("ErrInternalError: Failed to get encKey for the encryptID: 7, sql: no rows in result set", Text(err));

  EXPECT_EQ(nullptr, s.CheckEncryptIDfromEncryptJournal("5"));
  // The text "7" is well formed, so the count statement runs and finds no row. That failure
  // carries no code in front of its message, unlike the "ErrInputError" given for a text that is
  // no decimal.
  EXPECT_EQ("Invalid encryptid", Text(s.CheckEncryptIDfromEncryptJournal("7")));

  // The pool and the deletes run in the caller's transaction, left open.
  auto [tx, berr] = s.Begin();
  // If no transaction could be opened, the calls below would have nothing to run in, so the test
  // stops here.
  ASSERT_EQ(nullptr, berr);
  ASSERT_EQ(nullptr, s.AddtoEncryptPoolwithTx(8, "pool-key", tx));
  // The duplicate undoes just its own statement. The transaction stays open, and the updates and
  // deletes below go on in it.
  EXPECT_EQ(1062, sql::ErrorCode(s.AddtoEncryptPoolwithTx(8, "again", tx)));
  ASSERT_EQ(nullptr, s.UpdateEncryptPoolwithTx(8, "new-key", tx));
  ASSERT_EQ(nullptr, s.UpdateEncryptPoolwithTx(9, "nobody", tx));  // no such key: fine
  EXPECT_NE(nullptr, s.UpdateEncryptPoolwithTx(8, std::string(33, 'k'), tx));
  ASSERT_EQ(nullptr, s.DeletefromEncryptJournalwithTx("5", tx));
  // No journal row has identifier 12. Deleting an absent key succeeds, just as updating an absent
  // pool key does.
  ASSERT_EQ(nullptr, s.DeletefromEncryptJournalwithTx("12", tx));
  // None of the calls above may have committed or rolled back, even after the two that failed:
  // ending the transaction is left to the caller.
  ASSERT_TRUE(tx.active());
  ASSERT_EQ(nullptr, tx.Commit());
  // This read takes no transaction, so it comes after the commit, when the pool row is visible to
  // every connection. It finds the updated bytes, neither the first ones nor the refused 33.
  err = s.GetKeyfromEncryptPool(8).Into(&got);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ("new-key", got);
  EXPECT_EQ("ErrInternalError: Failed to get encKey for the encryptID from pool: 9, sql: no rows in result set",
            Text(s.GetKeyfromEncryptPool(9).err()));
  // Identifier 5 was the one key the journal held: the insert for 6 was refused, and the delete of
  // 5 has been committed.
  EXPECT_EQ("0\n", RootSql("SELECT COUNT(*) FROM ZORCore.core_encrypt_journal"));
}

// Checks which identifier texts are taken, through both the check and the delete. A text misread
// as some other number would delete that number's key, so the remaining rows are compared as well
// as the errors.
TEST_F(EncryptTest, IdentifierTextsAreStrictDecimals) {
  // The three rows are there to be hit by a lenient reading: "abc" or an empty text read as 0
  // would delete the first, "7abc" or "7.0" read as 7 the second, and a too low number clamped to
  // the range the third.
  RootSql(
      "INSERT INTO ZORCore.core_encrypt_journal (encryptid, encryptKey) VALUES "
      "(0, 'zero'), (7, 'seven'), (-9223372036854775807 - 1, 'lowest')");
  // Refused before any statement: no key goes, the transaction stays usable.
  for (const char* bad : {"abc", "7abc", " 7", "7 ", "", "+", "-", "0x7", "7.0", "1e3", "+-7", "\xd9\xa7",
                          "9223372036854775808", "-9223372036854775809"}) {
    // The last two texts lie one step outside the signed 64-bit range, at each end. They are
    // refused like the malformed ones, not wrapped or clamped.
    EXPECT_EQ("ErrInputError: Invalid encryptid", CodeMsg(s.CheckEncryptIDfromEncryptJournal(bad))) << bad;
    auto [tx, berr] = s.Begin();
    ASSERT_EQ(nullptr, berr);
    EXPECT_EQ("ErrInputError: Invalid encryptid", CodeMsg(s.DeletefromEncryptJournalwithTx(bad, tx))) << bad;
    // A commit that succeeds shows that the refusal left the transaction open and usable.
    ASSERT_EQ(nullptr, tx.Commit()) << bad;
  }
  // Fourteen refused texts, each tried as a delete too, have removed nothing.
  EXPECT_EQ("3\n", RootSql("SELECT COUNT(*) FROM ZORCore.core_encrypt_journal"));

  // Signed decimals, with an optional sign and leading zeros, name the key.
  struct Case {
    const char* text;
    const char* left;  // the identifiers that remain after its delete
  } cases[] = {
      {"+007", "-9223372036854775808\n0\n"},
      {"-9223372036854775808", "0\n"},
      {"-0", ""},
  };
  // The order of the cases matters, because each delete works on what the one before left: "+007"
  // removes 7, the lowest number removes itself, and "-0" is read as 0 and empties the table.
  for (const Case& c : cases) {
    EXPECT_EQ(nullptr, s.CheckEncryptIDfromEncryptJournal(c.text)) << c.text;
    auto [tx, berr] = s.Begin();
    ASSERT_EQ(nullptr, berr);
    ASSERT_EQ(nullptr, s.DeletefromEncryptJournalwithTx(c.text, tx)) << c.text;
    ASSERT_EQ(nullptr, tx.Commit());
    // The identifiers are sorted as numbers, so after the first case the lowest one comes before
    // 0.
    EXPECT_EQ(c.left, RootSql("SELECT encryptid FROM ZORCore.core_encrypt_journal ORDER BY 1")) << c.text;
  }
  // The highest 64-bit number is in range, so it passes the parse and fails just because no row
  // has it: the message comes without a code.
  EXPECT_EQ("Invalid encryptid", Text(s.CheckEncryptIDfromEncryptJournal("9223372036854775807")));
}

// Follows the policy table from empty through two updates, then replaces the stored text by hand
// to see how odd contents are read.
TEST_F(EncryptTest, PolicyRows) {
  auto [none, err] = s.GetEncryptPolicy();
  EXPECT_EQ(nullptr, err);
  // An empty table is no failure: the error is null and the optional holds nothing, so callers
  // have to test both.
  EXPECT_FALSE(none.has_value());

  // On an empty table the call inserts a row, updates the first row and inserts once more, which
  // leaves two rows with the same text.
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicy({1, 2, 256, 10}));
  EXPECT_EQ(
      "{\"encMgmtType\":1,\"version\":2,\"encryptKeySize\":256,\"encryptPoolSize\":10}\n"
      "{\"encMgmtType\":1,\"version\":2,\"encryptKeySize\":256,\"encryptPoolSize\":10}\n",
      RootSql("SELECT encryptPol FROM ZORCore.encrypt_policy"));
  // With rows present there is no first insert: one row is updated and one added, so two rows
  // become three.
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicy({1, 3, 128, 5}));
  EXPECT_EQ("3\n", RootSql("SELECT COUNT(*) FROM ZORCore.encrypt_policy"));
  auto [policy, perr] = s.GetEncryptPolicy();
  ASSERT_EQ(nullptr, perr) << Text(perr);
  ASSERT_TRUE(policy.has_value());
  // The version 3 policy is read back because the update rewrites the first row, the one the read
  // takes. The %v format prints the members in their declared order, without names.
  EXPECT_EQ("{1 3 128 5}", gofmt::Sprintf("%v", *policy));

  // A policy text that is not one reads as an internal error.
  for (const char* bad : {"{\"encMgmtType\":256}", "not json"}) {
    // The update has no WHERE, so whichever row the read gets first holds the bad text. The first
    // text is valid JSON, but 256 is one more than the 8-bit EncMgmtType can hold; the second is
    // no JSON at all.
    RootSql(std::string("UPDATE ZORCore.encrypt_policy SET encryptPol = '") + bad + "'");
    EXPECT_EQ("ErrInternalError: Failed to unmarshal encryption Policy from database",
              CodeMsg(s.GetEncryptPolicy().err()))
        << bad;
  }
  RootSql("UPDATE ZORCore.encrypt_policy SET encryptPol = '{\"version\":4,\"other\":true}'");
  // Members missing from the text stay at their default of zero, and the unknown "other" is
  // ignored, so just the version is set.
  EXPECT_EQ("{0 4 0 0}", gofmt::Sprintf("%v", *s.GetEncryptPolicy().value()));
}

// Writes policies inside a transaction the caller owns, with type 1, which keeps a single row, and
// with type 2, which adds another.
TEST_F(EncryptTest, PolicyInTheCallersTransaction) {
  auto [tx, err] = s.Begin();
  ASSERT_EQ(nullptr, err);
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicyTr({1, 1, 256, 4}, tx));
  // A second write in the same transaction sees its row, waiting on nothing.
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicyTr({1, 2, 256, 4}, tx));
  ASSERT_TRUE(tx.active());
  ASSERT_EQ(nullptr, tx.Commit());
  // The first write found an empty table and inserted; the second found that uncommitted row and
  // updated it. One row with version 2 remains.
  EXPECT_EQ("{\"encMgmtType\":1,\"version\":2,\"encryptKeySize\":256,\"encryptPoolSize\":4}\n",
            RootSql("SELECT encryptPol FROM ZORCore.encrypt_policy"));

  RootSql("DELETE FROM ZORCore.encrypt_policy");
  err = s.Begin().Into(&tx);
  ASSERT_EQ(nullptr, err);
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicyTr({2, 1, 256, 4}, tx));  // type 2 adds one row more
  // The rollback must take both rows with it, which shows that every statement of the call ran in
  // the given transaction and none beside it.
  ASSERT_EQ(nullptr, tx.Rollback());
  EXPECT_EQ("0\n", RootSql("SELECT COUNT(*) FROM ZORCore.encrypt_policy"));
  err = s.Begin().Into(&tx);
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicyTr({2, 1, 256, 4}, tx));
  ASSERT_EQ(nullptr, tx.Commit());
  // The same write, now committed, leaves two rows: one because the table was empty and one
  // because the type is 2.
  EXPECT_EQ("2\n", RootSql("SELECT COUNT(*) FROM ZORCore.encrypt_policy"));
}

// Follows the row counts of the "bk_" copy and the fallback "bkk_" copy, for a table with a
// primary key and for one without. UpdateBackupTables returns nothing, so its outcome shows just
// in the tables.
TEST_F(EncryptTest, BackupCopies) {
  // The name goes between backticks, so a caller has to double a backtick inside it. The helper
  // below puts the name in a quoted string instead, where it stands as it is.
  const auto count = [](const std::string& table) { return RootSql("SELECT COUNT(*) FROM ZORCore.`" + table + "`"); };
  const auto exists = [](const std::string& table) {
    return RootSql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ZORCore' AND TABLE_NAME = '" +
                   table + "'");
  };
  ASSERT_EQ(nullptr, s.AddtoEncryptJournal(1, "k1"));
  ASSERT_EQ(nullptr, s.AddtoEncryptJournal(2, "k2"));
  s.UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ("2\n", count("bk_core_encrypt_journal"));
  ASSERT_EQ(nullptr, s.AddtoEncryptJournal(3, "k3"));
  s.UpdateBackupTables("core_encrypt_journal");  // brought level: the unique keys keep rows single
  EXPECT_EQ("3\n", count("bk_core_encrypt_journal"));
  // The backup matches its source after the refresh, so no second copy is needed.
  EXPECT_EQ("0\n", exists("bkk_core_encrypt_journal"));

  // Without a unique key the refresh adds every row again: a second copy.
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicy({1, 1, 1, 1}));
  s.UpdateBackupTables("encrypt_policy");
  EXPECT_EQ("2\n", count("bk_encrypt_policy"));
  EXPECT_EQ("0\n", exists("bkk_encrypt_policy"));
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicy({1, 1, 1, 1}));
  s.UpdateBackupTables("encrypt_policy");
  // The source now has 3 rows. With no unique key to replace by, the refresh appends all 3 to the
  // 2 already there, giving 5; that no longer matches, so the second copy is made with the 3 rows
  // of the source.
  EXPECT_EQ("5\n", count("bk_encrypt_policy"));
  EXPECT_EQ("3\n", count("bkk_encrypt_policy"));
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicy({1, 1, 1, 1}));
  s.UpdateBackupTables("encrypt_policy");  // the second copy is made anew
  // Four rows show that the old second copy was dropped first: had the rows been added to it,
  // there would be 3 + 4 = 7.
  EXPECT_EQ("4\n", count("bkk_encrypt_policy"));

  // Names are delimited identifiers, whatever they hold.
  RootSql("CREATE TABLE ZORCore.`we``ird; x` (id INT PRIMARY KEY); INSERT INTO ZORCore.`we``ird; x` VALUES (1)");
  // The method takes the plain name and does the delimiting itself. The doubled backtick is needed
  // just in the SQL the test writes by hand.
  s.UpdateBackupTables("we`ird; x");
  EXPECT_EQ("1\n", count("bk_we``ird; x"));
  s.UpdateBackupTables("missing");  // no source: nothing made, nothing thrown
  EXPECT_EQ("0\n", exists("bk_missing"));
}

// A key replaced by another, or changed in place, leaves the row count as it
// was: the copies still hold every key as the source has it.
TEST_F(EncryptTest, BackupCopiesKeepReplacedAndChangedKeys) {
  // Sorted by identifier, so the text to compare does not depend on the order in which the server
  // returns rows. Columns are parted by a tab, and each row ends with a newline.
  const auto keys = [](const std::string& table) {
    return RootSql("SELECT encryptid, encryptKey FROM ZORCore.`" + table + "` ORDER BY encryptid");
  };
  ASSERT_EQ(nullptr, s.AddtoEncryptJournal(1, "k1"));
  ASSERT_EQ(nullptr, s.AddtoEncryptJournal(2, "k2"));
  s.UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ("1\tk1\n2\tk2\n", keys("bk_core_encrypt_journal"));

  // One key goes, another comes: the new one is backed up, and since the
  // backup keeps the old one, a second copy holds the source as it is.
  RootSql("DELETE FROM ZORCore.core_encrypt_journal WHERE encryptid = 2");
  ASSERT_EQ(nullptr, s.AddtoEncryptJournal(3, "k3"));
  // The source held two rows before and holds two now, so comparing its count with that of the old
  // backup would show no change. The refresh still has to bring key 3 over.
  s.UpdateBackupTables("core_encrypt_journal");
  // REPLACE adds and overwrites rows but removes none that the source has lost, so key 2 stays.
  // That one extra row keeps the backup from being level and leads to the second copy.
  EXPECT_EQ("1\tk1\n2\tk2\n3\tk3\n", keys("bk_core_encrypt_journal"));
  EXPECT_EQ("1\tk1\n3\tk3\n", keys("bkk_core_encrypt_journal"));

  // A key changed in place: both copies take its new bytes.
  RootSql("UPDATE ZORCore.core_encrypt_journal SET encryptKey = 'n1' WHERE encryptid = 1");
  // Row 1 is replaced in the backup by its primary key. Key 2 is still extra there, so the second
  // copy is made anew as well and gets the new bytes too.
  s.UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ("1\tn1\n2\tk2\n3\tk3\n", keys("bk_core_encrypt_journal"));
  EXPECT_EQ("1\tn1\n3\tk3\n", keys("bkk_core_encrypt_journal"));

  // A backup that is level is left as it is.
  RootSql("DELETE FROM ZORCore.core_encrypt_journal WHERE encryptid = 2; DROP TABLE ZORCore.bkk_core_encrypt_journal");
  // With row 2 gone from the backup, both tables hold keys 1 and 3 and are level. The second copy
  // was dropped above, so if it were made again the last check would find it.
  RootSql("DELETE FROM ZORCore.bk_core_encrypt_journal WHERE encryptid = 2");
  s.UpdateBackupTables("core_encrypt_journal");
  EXPECT_EQ("1\tn1\n3\tk3\n", keys("bk_core_encrypt_journal"));
  EXPECT_EQ("0\n", RootSql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'ZORCore' AND "
                           "TABLE_NAME = 'bkk_core_encrypt_journal'"));
}

// Checks the SQL Server texts and their order against a recording driver, since no such server
// runs here: first the set-up, then a backup, then a policy write.
TEST(EncryptMsSql, SetUpTextsAndStatements) {
  // Set up before the store so that Init is recorded from its first statement. Being declared
  // first, it is also destroyed after the store.
  testing::Recorded rec(sql::Kind::kMsSql);
  SqlDB s;
  testing::UseSettings(s, testing::MsSqlSettings());
  ASSERT_EQ(nullptr, s.Init());
  std::vector<std::string> sent = rec.Sent();
  // Init sends the texts of other tables as well, so the expected run is located by its first
  // statement instead of by a fixed position.
  auto from = std::find(sent.begin(), sent.end(), queries::kCreateEncryptJournalMsSql);
  ASSERT_NE(sent.end(), from);
  using testing::Prep;
  // Must hold before the range below is built, or from + 9 would point past the end of the list.
  ASSERT_GE(sent.end() - from, 9);
  // The three tables are created before the six statements that name them are prepared.
  EXPECT_THAT(std::vector<std::string>(from, from + 9),
              ElementsAreArray(std::vector<std::string>{
                  queries::kCreateEncryptJournalMsSql,
                  queries::kCreateEncryptPoolMsSql,
                  queries::kCreateEncryptPolicyMsSql,
                  Prep("INSERT INTO core_encrypt_journal (encryptid, encryptKey) VALUES (?, ?)"),
                  Prep("SELECT encryptKey FROM core_encrypt_journal WHERE encryptid = ?"),
                  Prep(queries::kCountEncryptID),
                  Prep("INSERT INTO encrypt_policy (encryptPol) VALUES (?)"),
                  Prep("UPDATE TOP(1) encrypt_policy set encryptPol=?"),
                  Prep("SELECT encryptPol FROM encrypt_policy "),
              }));
  // The very next text belongs to the object journal, so the encryption set-up sends those nine
  // and nothing more.
  EXPECT_EQ(queries::kCreateObjectJournalMsSql, *(from + 9));

  // No rows answer here: the counts fail, so a fresh second copy is made.
  rec.fake->ClearCalls();
  // A closing bracket in a name is doubled between the delimiters, giving [bk_a]]b], while the
  // bound parameter of the existence test keeps the plain "bk_a]b".
  s.UpdateBackupTables("a]b");
  std::vector<std::pair<std::string, sql::Args>> calls;
  for (const auto& c : rec.fake->Calls())
    if (c.op == "exec" || c.op == "query") calls.push_back({c.query, c.args});
  using Call = std::pair<std::string, sql::Args>;
  // The count of the source already fails, so the backup is neither counted nor compared. The drop
  // comes before the last copy because SELECT INTO is skipped when a table of that name exists.
  EXPECT_THAT(calls, ElementsAreArray(std::vector<Call>{
                         {"IF NOT EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN SELECT * "
                          "INTO [bk_a]]b] FROM [a]]b] END",
                          {"bk_a]b"}},
                         {"SELECT COUNT(*) FROM [a]]b]", {}},
                         {"IF EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN DROP TABLE "
                          "[bkk_a]]b] END",
                          {"bkk_a]b"}},
                         {"IF NOT EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN SELECT * "
                          "INTO [bkk_a]]b] FROM [a]]b] END",
                          {"bkk_a]b"}},
                     }));

  // On an empty table the policy write inserts, updates the first row and
  // inserts again.
  rec.fake->ClearCalls();
  // The recorder returns no rows, which the method takes for an empty table.
  ASSERT_EQ(nullptr, s.UpdateEncryptPolicy({1, 1, 1, 1}));
  std::vector<std::string> texts;
  for (const auto& c : rec.fake->Calls())
    if (c.op == "exec" || c.op == "query") texts.push_back(c.query);
  EXPECT_THAT(texts, ElementsAreArray(std::vector<std::string>{"select encryptpol from encrypt_policy",
                                                               "INSERT INTO encrypt_policy (encryptPol) VALUES (?)",
                                                               "UPDATE TOP(1) encrypt_policy set encryptPol=?",
                                                               "INSERT INTO encrypt_policy (encryptPol) VALUES (?)"}));
  s.Fini();
}

// The backup is compared with its source by content in the SQL Server
// dialect too, and made anew when it lacks rows.
TEST(EncryptMsSql, BackupComparesContents) {
  // Uses canned answers to steer the comparison, so each step taken when a backup is never level
  // can be seen.
  testing::Recorded rec(sql::Kind::kMsSql);
  SqlDB s;
  testing::UseSettings(s, testing::MsSqlSettings());
  ASSERT_EQ(nullptr, s.Init());
  // One row missing and none extra. The comparison text contains "SELECT COUNT(*)" too, but it
  // needs this answer with two columns, not the single count given below.
  rec.fake->OnQuery("EXCEPT", {"missing", "extra"}, {{sql::Value(1), sql::Value(0)}});
  // Source and backup both count 2 rows, so the counts agree and just the comparison by content
  // can tell them apart.
  rec.fake->OnQuery("SELECT COUNT(*)", {"n"}, {{sql::Value(2)}});
  rec.fake->ClearCalls();
  s.UpdateBackupTables("core_encrypt_journal");
  // The names are filled in as source, backup, backup, source: what the backup lacks first, then
  // what it has too much.
  const std::string compare =
      "SELECT (SELECT COUNT(*) FROM (SELECT * FROM [core_encrypt_journal] EXCEPT SELECT * FROM "
      "[bk_core_encrypt_journal]) AS missing), (SELECT COUNT(*) FROM (SELECT * FROM [bk_core_encrypt_journal] "
      "EXCEPT SELECT * FROM [core_encrypt_journal]) AS extra)";
  // The answers never change, so the backup still lacks a row after it has been dropped and copied
  // again. One such retry is made; then the second copy is dropped if it exists and built from the
  // source.
  EXPECT_THAT(rec.fake->Statements(),
              ElementsAreArray(std::vector<std::string>{
                  "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN SELECT * INTO "
                  "[bk_core_encrypt_journal] FROM [core_encrypt_journal] END",
                  "SELECT COUNT(*) FROM [core_encrypt_journal]",
                  "SELECT COUNT(*) FROM [bk_core_encrypt_journal]",
                  compare,
                  "DROP TABLE [bk_core_encrypt_journal]",
                  "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN SELECT * INTO "
                  "[bk_core_encrypt_journal] FROM [core_encrypt_journal] END",
                  "SELECT COUNT(*) FROM [core_encrypt_journal]",
                  "SELECT COUNT(*) FROM [bk_core_encrypt_journal]",
                  compare,
                  "IF EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN DROP TABLE "
                  "[bkk_core_encrypt_journal] END",
                  "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name = ? AND xtype = 'U') BEGIN SELECT * INTO "
                  "[bkk_core_encrypt_journal] FROM [core_encrypt_journal] END",
              }));
  s.Fini();
}

}  // namespace
}  // namespace pyxsql
