// The pool over the recording fake driver, and the parts that need no server.
#include "platform/sql/fake_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sql/sql.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives a null error a text of its own, so a check on an error that did not occur fails with a
// readable difference instead of dereferencing null.
std::string Text(const gofmt::error& err) { return err ? err->Error() : "<nil>"; }

// Gives each test a pool on a fresh fake. The order of the fields matters: use_ is built from
// fake_, and pool_, declared last, is destroyed first, while the override and the fixture's hold
// on the fake are still there.
class FakeDriverTest : public ::testing::Test {
 protected:
  FakeDriverTest() : fake_(std::make_shared<sql::FakeDriver>()), use_(sql::Kind::kMsSql, fake_) {
    settings_.kind = sql::Kind::kMsSql;
    settings_.host = "db.example";
    settings_.port = 1433;
    settings_.user = "sa";
    settings_.password = "pw";
    auto [pool, err] = sql::Open(settings_);
    EXPECT_EQ(nullptr, err);
    pool_ = pool;
  }

  std::shared_ptr<sql::FakeDriver> fake_;
  sql::driver::ScopedOverride use_;
  sql::ConnSettings settings_;
  std::shared_ptr<sql::Pool> pool_;
};

TEST_F(FakeDriverTest, RecordsStatementsArgumentsAndOrder) {
  // The rule matches a part of the text, so it answers the whole INSERT batch when the prepared
  // statement is run as a query.
  fake_->OnQuery("SCOPE_IDENTITY", {""}, {{sql::Value("17")}});
  fake_->OnExec("UPDATE", 3);

  auto [st, perr] = pool_->Prepare("INSERT INTO t (a) VALUES (?); select SCOPE_IDENTITY()");
  ASSERT_EQ(nullptr, perr);
  std::int64_t id = 0;
  ASSERT_EQ(nullptr, st->QueryRow({"x"}).Scan(id));
  EXPECT_EQ(17, id);  // the NUMERIC identity arrives as text

  auto [res, err] = pool_->Exec("UPDATE t SET a = ? WHERE id = ?", {"y", 17});
  ASSERT_EQ(nullptr, err);
  EXPECT_EQ(3, res.RowsAffected().value());
  // The UPDATE rule was added without an insert id, so asking for one gives an error and not 0.
  EXPECT_NE(nullptr, res.LastInsertId().err());

  {
    auto [tx, terr] = pool_->Begin();
    ASSERT_EQ(nullptr, terr);
    // No rule matches this text; the fake then reports success with 0 affected rows.
    ASSERT_EQ(nullptr, tx.Exec("DELETE TOP(?) FROM t WHERE source = ?", {20000, 4}).err());
    ASSERT_EQ(nullptr, tx.Commit());
  }
  { auto [tx, terr] = pool_->Begin(); }  // rolled back by its guard

  EXPECT_THAT(fake_->Statements(),
              ElementsAre("INSERT INTO t (a) VALUES (?); select SCOPE_IDENTITY()", "UPDATE t SET a = ? WHERE id = ?",
                          "DELETE TOP(?) FROM t WHERE source = ?"));
  std::vector<std::string> ops;
  // The star marks calls made through a prepared statement: "query*" ran through st, while the
  // UPDATE went straight to the connection.
  for (const auto& c : fake_->Calls()) ops.push_back(c.op + (c.prepared ? "*" : ""));
  EXPECT_THAT(ops, ElementsAre("open", "prepare", "query*", "exec", "begin", "exec", "commit", "begin", "rollback"));
  auto calls = fake_->Calls();
  // Index 3 is the UPDATE and 5 the DELETE: open, prepare and query* come first, and begin lies
  // between the two. A change to the calls above shifts these numbers.
  EXPECT_EQ((sql::Args{"y", 17}), calls[3].args);
  EXPECT_EQ((sql::Args{20000, 4}), calls[5].args);
  // One connection served everything; the settings reached the driver whole.
  for (const auto& c : calls) EXPECT_EQ(1, c.conn);
  ASSERT_EQ(1u, fake_->Opened().size());
  EXPECT_EQ("db.example", fake_->Opened()[0].host);
  // The connection outlives the work, kept by the pool; closing the pool destroys it, and with
  // that the fake's count falls to 0.
  EXPECT_EQ(1, fake_->OpenConnections());
  pool_->Close();
  EXPECT_EQ(0, fake_->OpenConnections());
}

TEST_F(FakeDriverTest, ScriptedFailuresReachTheCaller) {
  // The last argument, 1, limits the rule to one answer. The same INSERT further down finds it
  // used up and gets the default success.
  fake_->FailOn(
      "exec", "INSERT INTO dup",
      sql::FakeDriver::DriverErr(sql::Kind::kMsSql, 2627, "23000", "Violation of PRIMARY KEY constraint 'PK_dup'."), 1);
  auto err = pool_->Exec("INSERT INTO dup VALUES (?)", {1}).err();
  EXPECT_EQ(2627, sql::ErrorCode(err));
  EXPECT_EQ("mssql: Violation of PRIMARY KEY constraint 'PK_dup'.", Text(err));
  EXPECT_EQ(nullptr, pool_->Exec("INSERT INTO dup VALUES (?)", {1}).err());  // the rule answered once

  // Built by hand because OnQuery has no parameter for final_err, the error that appears only once
  // the rows have been read.
  sql::FakeDriver::Rule late;
  late.op = "query";
  late.contains = "SELECT id";
  late.response.columns = {"id"};
  late.response.rows = {{sql::Value(1)}, {sql::Value(2)}};
  late.response.final_err = sql::FakeDriver::DriverErr(sql::Kind::kMsSql, 50000, "42000", "late");
  fake_->AddRule(late);
  auto [rows, qerr] = pool_->Query("SELECT id FROM t");
  ASSERT_EQ(nullptr, qerr);
  int n = 0;
  while (rows.Next()) ++n;
  // Both rows arrive before the error, so the end of the loop alone does not mean success; the
  // caller has to look at Err.
  EXPECT_EQ(2, n);
  EXPECT_EQ(50000, sql::ErrorCode(rows.Err()));

  // No rule matches, so the query itself succeeds with an empty result, and it is Scan that
  // returns ErrNoRows.
  std::int64_t v = 0;
  EXPECT_EQ(sql::ErrNoRows, pool_->QueryRow("SELECT v FROM empty").Scan(v));
  // Prepared statements check their argument count ("?" in quotes is text).
  auto [st, perr] = pool_->Prepare("UPDATE t SET a = ? WHERE b = '?'");
  ASSERT_EQ(nullptr, perr);
  // Of the two question marks one is quoted, so NumInput gives 1. The refusal is made above the
  // driver, since the fake statement would take any number of arguments.
  EXPECT_EQ("sql: expected 1 arguments, got 2", Text(st->Exec({1, 2}).err()));

  // Added only now: the connection already open is not affected, and the rule first acts when a
  // new one is needed.
  fake_->FailOn("open", "", sql::FakeDriver::DriverErr(sql::Kind::kMsSql, 20009, "08S01", "Unable to connect"));
  pool_->SetMaxIdleConns(0);  // the next call needs a new connection
  EXPECT_EQ(20009, sql::ErrorCode(pool_->Ping()));
  EXPECT_EQ(0, pool_->Stats().open);
}

TEST(SqlValues, ScanConversionTable) {
  struct Case {
    sql::Value v;
    std::string want;  // "" for success, else a part of the error
  };
  // Gives back the number or the error's text as one string, so success and failure are checked in
  // the same way.
  auto int32 = [](const sql::Value& v) {
    std::int32_t x = 0;
    auto err = sql::ConvertAssign(v, &x);
    return err ? err->Error() : std::to_string(x);
  };
  EXPECT_EQ("12", int32(sql::Value("12")));
  EXPECT_EQ("-5", int32(sql::Value(std::int64_t{-5})));
  // A floating value passes only when it is whole: 7.0 becomes 7, while 7.5 below is refused and
  // not rounded.
  EXPECT_EQ("7", int32(sql::Value(7.0)));
  EXPECT_EQ("1", int32(sql::Value(true)));
  EXPECT_THAT(int32(sql::Value("12x")), HasSubstr("invalid syntax"));
  EXPECT_THAT(int32(sql::Value(" 12")), HasSubstr("invalid syntax"));
  EXPECT_THAT(int32(sql::Value(7.5)), HasSubstr("invalid syntax"));
  // 2^40 is 1099511627776, far over the int32 maximum of 2147483647.
  EXPECT_THAT(int32(sql::Value(std::int64_t{1} << 40)), HasSubstr("value out of range"));
  // Twenty digits exceed even 64 bits, and this too is reported as out of range, not as bad
  // syntax.
  EXPECT_THAT(int32(sql::Value("99999999999999999999")), HasSubstr("value out of range"));
  EXPECT_EQ("converting NULL to int32 is unsupported", int32(sql::Value()));

  std::uint64_t u = 0;
  EXPECT_THAT(Text(sql::ConvertAssign(sql::Value(-1), &u)), HasSubstr("value out of range"));
  bool b = false;
  EXPECT_EQ(nullptr, sql::ConvertAssign(sql::Value(1), &b));
  EXPECT_TRUE(b);
  EXPECT_THAT(Text(sql::ConvertAssign(sql::Value(2), &b)), HasSubstr("invalid syntax"));
  std::string s;
  // The largest 64-bit unsigned value; on a way through a signed integer it would come out as -1.
  EXPECT_EQ(nullptr, sql::ConvertAssign(sql::Value(std::uint64_t{18446744073709551615ull}), &s));
  EXPECT_EQ("18446744073709551615", s);
  sql::Bytes bytes;
  EXPECT_THAT(Text(sql::ConvertAssign(sql::Value(3), &bytes)), HasSubstr("unsupported Scan, storing int64 into bytes"));
  gotime::Time t;
  EXPECT_THAT(Text(sql::ConvertAssign(sql::Value("2021-03-04 05:06:07"), &t)), HasSubstr("unsupported Scan"));

  // A Scanner decides about NULL itself.
  struct NullTime {
    gotime::Time time;
    // Starts true, so finding it false proves that Scan was called with the NULL.
    bool valid = true;
    gofmt::error Scan(const sql::Value& v) {
      valid = !v.is_null();
      if (valid) time = v.time();
      return nullptr;
    }
  } nt;
  EXPECT_EQ(nullptr, sql::ConvertAssign(sql::Value(), &nt));
  EXPECT_FALSE(nt.valid);

  EXPECT_EQ("'it''s'", sql::Value("it's").DebugString());
  // Text for a VARCHAR column is other text: a statement bound with it is not
  // the same statement, and it reads back as any text.
  EXPECT_EQ("varchar'it''s'", sql::Value::Varchar("it's").DebugString());
  EXPECT_NE(sql::Value("k"), sql::Value::Varchar("k"));
  std::string text;
  EXPECT_EQ(nullptr, sql::ConvertAssign(sql::Value::Varchar("k"), &text));
  EXPECT_EQ("k", text);
  // The length of 2 is given because the first byte is a NUL, which would otherwise end the text
  // at once.
  EXPECT_EQ("x'00ff'", sql::Value::FromBytes(std::string("\0\xff", 2)).DebugString());
  // The time is written in UTC: 07:06:07 at an offset of 7200 seconds is 05:06:07, and the half
  // second loses its trailing zeros.
  EXPECT_EQ(
      "'2021-03-04 05:06:07.5'",
      sql::Value(gotime::Time::Date(2021, 3, 4, 7, 6, 7, 500000000, gotime::Location::Fixed("", 7200))).DebugString());
}

TEST(SqlSettings, ValidationAndPairs) {
  sql::ConnSettings s;
  s.host = "h";
  EXPECT_EQ(nullptr, sql::ValidateSettings(s));
  s.password = std::string("a\0b", 3);
  EXPECT_THAT(Text(sql::ValidateSettings(s)), HasSubstr("NUL"));
  s.password = "ok";
  // The semicolon separates parameters in a connection string, so a name that holds one could
  // start a second parameter.
  s.extra = {{"encrypt;x", "1"}};
  EXPECT_EQ("sql: invalid connection parameter name", Text(sql::ValidateSettings(s)));
  s.extra = {{"ApplicationIntent", "ReadOnly;x={y}"}};
  EXPECT_EQ(nullptr, sql::ValidateSettings(s));
  // Upper, lower and mixed case are all in the list, so the refusal cannot hang on one spelling.
  for (const char* key : {"DRIVER", "Dsn", "INITSTMT", "pwd", "DumpFile", "SERVERNAME"}) {
    s.extra = {{key, "x"}};
    EXPECT_THAT(Text(sql::ValidateSettings(s)), HasSubstr("is not allowed")) << key;
  }
  s.extra = {{"ApplicationIntent", "ReadOnly;x={y}"}};
  s.kind = sql::Kind::kMsSql;  // FreeTDS cannot take "}" inside a value
  EXPECT_THAT(Text(sql::ValidateSettings(s)), HasSubstr("cannot hold"));
  s.extra = {};
  // In an ODBC connection string "}" ends a braced value, so what follows could be read as a
  // parameter of its own, here another Servername.
  s.password = "a};Servername=x";
  EXPECT_THAT(Text(sql::ValidateSettings(s)), HasSubstr("cannot hold"));
  // A semicolon and an opening brace are accepted for the same kind; of the three characters only
  // "}" is refused.
  s.password = "a;b{c";
  EXPECT_EQ(nullptr, sql::ValidateSettings(s));
  s.kind = sql::Kind::kMySql;
  s.tls.ca_file = "/x\n[evil]";
  EXPECT_THAT(Text(sql::ValidateSettings(s)), HasSubstr("control character"));
  // Cleared so that the empty host is the one thing wrong in the last check.
  s.tls.ca_file = "";
  s.host = "";
  EXPECT_THAT(Text(sql::ValidateSettings(s)), HasSubstr("no database host"));

  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((P{{"server", "db1"}, {"port", "1433"}}), sql::ParsePairs("server=db1;port=1433"));
  // Empty parts are skipped, names are trimmed and put in lower case, and a name without "=" gets
  // an empty value. Only the first "=" splits, so "x=a=b" gives x the value "a=b".
  EXPECT_EQ((P{{"encrypt", "true"}, {"tlsmin", ""}, {"x", "a=b"}}), sql::ParsePairs(";Encrypt = true;;TLSMin; x=a=b"));
  EXPECT_TRUE(sql::ParsePairs("").empty());
}

}  // namespace
