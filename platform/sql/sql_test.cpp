// The layer against a private MariaDB server over TLS.
#include "platform/sql/sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "testsupport/mariadb_server.h"
#include "testsupport/testsupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MariaDbServer;

class SqlServerTest : public ::testing::Test {
 protected:
  // Each case starts with an empty database: the server outlives the case.
  void SetUp() override {
    MariaDbServer::Shared().RootSql("DROP DATABASE IF EXISTS sqltest; CREATE DATABASE sqltest CHARACTER SET utf8mb4");
  }

  static sql::ConnSettings Settings() {
    auto& db = MariaDbServer::Shared();
    sql::ConnSettings s;
    s.kind = sql::Kind::kMySql;
    s.host = db.host();
    s.port = db.port();
    s.database = "sqltest";
    s.user = db.user();
    s.password = db.password();
    s.tls.enabled = true;
    s.tls.ca_file = db.pki().ca_cert;
    s.tls.verify_server = true;
    return s;
  }

  static std::shared_ptr<sql::Pool> OpenPool(const sql::ConnSettings& s = Settings()) {
    auto [pool, err] = sql::Open(s);
    if (err) throw std::runtime_error(err->Error());
    return pool;
  }

  // Runs a statement that must succeed.
  static void MustExec(sql::Pool& pool, const std::string& q, const sql::Args& args = {}) {
    auto [res, err] = pool.Exec(q, args);
    ASSERT_EQ(nullptr, err) << q << ": " << err->Error();
  }

  static std::int64_t Count(sql::Pool& pool, const std::string& table) {
    std::int64_t n = -1;
    auto err = pool.QueryRow("SELECT COUNT(*) FROM " + table).Scan(n);
    EXPECT_EQ(nullptr, err) << err->Error();
    return n;
  }

  static std::string Text(const gofmt::error& err) { return err ? err->Error() : "<nil>"; }
};

TEST_F(SqlServerTest, SessionUsesTlsUtcAndUtf8mb4) {
  auto pool = OpenPool();
  ASSERT_EQ(nullptr, pool->Ping());
  std::string tz, cs_client, cs_conn, tls;
  auto err = pool->QueryRow(
                     "SELECT @@session.time_zone, @@character_set_client, @@character_set_connection, "
                     "(SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = "
                     "'SSL_VERSION')")
                 .Scan(tz, cs_client, cs_conn, tls);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ("+00:00", tz);
  EXPECT_EQ("utf8mb4", cs_client);
  EXPECT_EQ("utf8mb4", cs_conn);
  EXPECT_THAT(tls, ::testing::AnyOf("TLSv1.2", "TLSv1.3"));

  // Text beyond the basic plane and bytes with NUL survive both ways.
  MustExec(*pool, "CREATE TABLE texts (id INT PRIMARY KEY, t VARCHAR(64), b VARBINARY(16)) CHARACTER SET utf8mb4");
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x9C\x93 \xF0\x9F\x98\x80";
  const sql::Bytes bytes{std::string("\0\x01\xff", 3)};
  MustExec(*pool, "INSERT INTO texts VALUES (?, ?, ?)", {1, text, bytes});
  std::string t;
  sql::Bytes b;
  std::int64_t len = 0;
  err = pool->QueryRow("SELECT t, b, CHAR_LENGTH(t) FROM texts WHERE id = ?", {1}).Scan(t, b, len);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(text, t);
  EXPECT_EQ(bytes, b);
  EXPECT_EQ(9, len);
}

TEST_F(SqlServerTest, PoolReusesConnectionsAndWaitsAtTheOpenLimit) {
  auto pool = OpenPool();
  pool->SetMaxOpenConns(2);
  pool->SetMaxIdleConns(2);

  // Sequential use takes the same connection again.
  std::int64_t id1 = 0, id2 = 0;
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT CONNECTION_ID()").Scan(id1));
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT CONNECTION_ID()").Scan(id2));
  EXPECT_EQ(id1, id2);
  EXPECT_EQ(1, pool->Stats().open);

  // Two open row sets hold both connections; a third caller waits.
  auto [r1, e1] = pool->Query("SELECT 1");
  auto [r2, e2] = pool->Query("SELECT 2");
  ASSERT_EQ(nullptr, e1);
  ASSERT_EQ(nullptr, e2);
  EXPECT_EQ(2, pool->Stats().in_use);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    std::int64_t v = 0;
    EXPECT_EQ(nullptr, pool->QueryRow("SELECT 3").Scan(v));
    EXPECT_EQ(3, v);
    done = true;
  });
  while (pool->Stats().wait_count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done);
  EXPECT_EQ(2, pool->Stats().open);
  r1.Close();  // hands its connection to the waiter
  waiter.join();
  EXPECT_TRUE(done);
  r2.Close();
  EXPECT_EQ(2, pool->Stats().open);
  EXPECT_EQ(0, pool->Stats().in_use);

  // Fewer idle connections are kept when the limit drops.
  pool->SetMaxIdleConns(1);
  EXPECT_EQ(1, pool->Stats().idle);
  EXPECT_EQ(1, pool->Stats().open);

  // A connection past its lifetime is replaced.
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT CONNECTION_ID()").Scan(id1));
  pool->SetConnMaxLifetime(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT CONNECTION_ID()").Scan(id2));
  EXPECT_NE(id1, id2);

  // A closed pool refuses work; closing again succeeds.
  EXPECT_EQ(nullptr, pool->Close());
  EXPECT_EQ(sql::ErrPoolClosed, pool->Ping());
  EXPECT_EQ(sql::ErrPoolClosed, pool->Begin().err());
  EXPECT_EQ(nullptr, pool->Close());
  EXPECT_EQ(0, pool->Stats().open);
}

TEST_F(SqlServerTest, AReservationTakesItsConnectionsAtOnce) {
  auto pool = OpenPool();
  pool->SetMaxOpenConns(3);
  pool->SetMaxIdleConns(3);

  // Inside a reservation of two, rows and a transaction beside them come from
  // it; a nested reservation takes nothing more.
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    auto [held, err] = pool->Reserve(2);
    ASSERT_EQ(nullptr, err);
    auto [nested, nerr] = pool->Reserve(2);
    ASSERT_EQ(nullptr, nerr);
    EXPECT_EQ(2, pool->Stats().open);
    auto [rows, qerr] = pool->Query("SELECT 1");
    ASSERT_EQ(nullptr, qerr);
    auto [tx, terr] = pool->Begin();
    ASSERT_EQ(nullptr, terr);
    EXPECT_EQ(2, pool->Stats().open);
    EXPECT_EQ(0, pool->Stats().wait_count);
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();

  // Another caller that needs two while only one is free waits, holding
  // none, and takes both once the first reservation ends.
  std::atomic<bool> reserved{false};
  std::thread second([&] {
    auto [held, err] = pool->Reserve(2);
    EXPECT_EQ(nullptr, err);
    reserved = true;
  });
  while (pool->Stats().wait_count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(reserved);
  EXPECT_EQ(2, pool->Stats().open);
  // A single statement still gets the free one meanwhile.
  std::int64_t v = 0;
  EXPECT_EQ(nullptr, pool->QueryRow("SELECT 7").Scan(v));
  EXPECT_EQ(7, v);
  release.set_value();
  holder.join();
  second.join();
  EXPECT_TRUE(reserved);
  EXPECT_EQ(0, pool->Stats().in_use);
  EXPECT_LE(pool->Stats().open, 3);
}

TEST_F(SqlServerTest, ABrokenConnectionIsDroppedNotReused) {
  auto pool = OpenPool();
  auto [st, perr] = pool->Prepare("SELECT CONNECTION_ID()");
  ASSERT_EQ(nullptr, perr);
  std::int64_t id = 0, id2 = 0;
  ASSERT_EQ(nullptr, st->QueryRow().Scan(id));
  // Killed while a statement runs on it: that statement fails ...
  std::thread killer([id] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MariaDbServer::Shared().RootSql("KILL " + std::to_string(id));
  });
  auto err = pool->Exec("SELECT SLEEP(5)").err();
  killer.join();
  ASSERT_NE(nullptr, err);
  EXPECT_THAT(sql::ErrorCode(err), ::testing::AllOf(::testing::Ge(2000), ::testing::Lt(3000))) << Text(err);
  EXPECT_EQ(0, pool->Stats().open);              // ... and is gone
  ASSERT_EQ(nullptr, st->QueryRow().Scan(id2));  // prepared anew on a new connection
  EXPECT_NE(id, id2);
}

TEST_F(SqlServerTest, AQueryOnAConnectionEndedJustAfterItWentIdleIsAskedAgainAndAWriteIsNot) {
  // The server ends the connection right after its statement (a restart, a
  // KILL, its idle time-out): the pool lends it again at once, without a
  // look, and its next statement fails before it reaches the server.
  auto pool = OpenPool();
  auto killer = OpenPool();  // a session may end another of its own user
  auto end_the_idle_one = [&]() -> std::int64_t {
    std::int64_t id = 0;
    EXPECT_EQ(nullptr, pool->QueryRow("SELECT CONNECTION_ID()").Scan(id));
    EXPECT_EQ(1, pool->Stats().idle);
    MustExec(*killer, "KILL " + std::to_string(id));
    return id;
  };
  const std::int64_t ended = end_the_idle_one();
  std::int64_t now = 0;
  gofmt::error err = pool->QueryRow("SELECT CONNECTION_ID()").Scan(now);
  EXPECT_EQ(nullptr, err) << Text(err);
  EXPECT_NE(ended, now);
  // A write may have been done before its connection broke: its failure is
  // the caller's to see.
  end_the_idle_one();
  EXPECT_NE(nullptr, pool->Exec("SET @x = 1").err());
  err = pool->Exec("SET @x = 1").err();
  EXPECT_EQ(nullptr, err) << Text(err);  // and the broken one is gone
}

// Runs f on a thread of its own and waits at most limit for it. A call still
// running then is a failure; unblock() lets it end before the test goes on.
template <class F>
bool FinishesWithin(std::chrono::milliseconds limit, F f, const std::function<void()>& unblock) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(limit) == std::future_status::ready) return true;
  unblock();
  done.wait();
  return false;
}

TEST_F(SqlServerTest, AConnectionTheServerClosedIsReplacedBeforeUse) {
  auto& db = MariaDbServer::Shared();
  auto pool = OpenPool();
  auto [st, perr] = pool->Prepare("SELECT CONNECTION_ID()");
  ASSERT_EQ(nullptr, perr);
  std::int64_t before = 0;
  ASSERT_EQ(nullptr, st->QueryRow().Scan(before));
  ASSERT_EQ(1, pool->Stats().idle);
  db.Restart();  // the idle connection is closed by the server going down
  std::int64_t after = 0;
  gofmt::error err = st->QueryRow().Scan(after);
  EXPECT_EQ(nullptr, err) << Text(err);  // no failure reaches the caller
  EXPECT_EQ(nullptr, pool->Ping());
  EXPECT_EQ(1, pool->Stats().open);
}

TEST_F(SqlServerTest, APausedServerIsGivenUpOnWithinTheLimits) {
  auto& db = MariaDbServer::Shared();
  sql::ConnSettings s = Settings();
  s.connect_timeout_seconds = 2;
  s.statement_timeout_seconds = 3;
  struct Resumer {
    MariaDbServer& db;
    ~Resumer() { db.Resume(); }
  } resume{db};
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;

  // A connection set-up that the server never answers.
  auto fresh = OpenPool(s);
  db.Pause();
  auto t0 = Clock::now();
  gofmt::error err;
  ASSERT_TRUE(FinishesWithin(
      milliseconds(8000), [&] { err = fresh->Ping(); }, [&] { db.Resume(); }));
  EXPECT_NE(nullptr, err);
  EXPECT_GE(Clock::now() - t0, milliseconds(1500));
  db.Resume();

  // A statement on an open connection that the server stops answering.
  auto pool = OpenPool(s);
  ASSERT_EQ(nullptr, pool->Ping());
  db.Pause();
  t0 = Clock::now();
  ASSERT_TRUE(FinishesWithin(
      milliseconds(8000), [&] { err = pool->Exec("SELECT 1").err(); }, [&] { db.Resume(); }));
  EXPECT_NE(nullptr, err);
  EXPECT_GE(Clock::now() - t0, milliseconds(2500)) << Text(err);
  EXPECT_EQ(0, pool->Stats().open);  // dropped, not lent again
  db.Resume();
  EXPECT_EQ(nullptr, pool->Ping());  // and the next one works

  // Without limits of its own the layer's bounds apply.
  sql::ConnSettings unlimited = Settings();
  EXPECT_EQ(sql::kConnectTimeoutSeconds, sql::ConnectTimeout(unlimited));
  EXPECT_EQ(sql::kStatementTimeoutSeconds, sql::StatementTimeout(unlimited));
  unlimited.connect_timeout_seconds = 3600;
  EXPECT_EQ(sql::kConnectTimeoutSeconds, sql::ConnectTimeout(unlimited));
}

TEST_F(SqlServerTest, PreparedStatementServesManyThreads) {
  auto pool = OpenPool();
  pool->SetMaxOpenConns(4);
  MustExec(*pool, "CREATE TABLE hits (id INT AUTO_INCREMENT PRIMARY KEY, worker INT NOT NULL, n INT NOT NULL)");
  auto [ins, err] = pool->Prepare("INSERT INTO hits (worker, n) VALUES (?, ?)");
  ASSERT_EQ(nullptr, err) << Text(err);
  auto [sel, err2] = pool->Prepare("SELECT COUNT(*) FROM hits WHERE worker = ?");
  ASSERT_EQ(nullptr, err2) << Text(err2);

  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto [res, e] = ins->Exec({w, i});
        auto [id, ide] = res.LastInsertId();
        if (e || ide || id <= 0) ++failures;
        std::int64_t n = 0;
        if (sel->QueryRow({w}).Scan(n) || n != i + 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures);
  EXPECT_EQ(kThreads * kEach, Count(*pool, "hits"));
  EXPECT_LE(pool->Stats().open, 4);

  // Wrong argument counts and closed statements are refused.
  EXPECT_THAT(Text(ins->Exec({1}).err()), HasSubstr("expected 2 arguments, got 1"));
  ins->Close();
  EXPECT_EQ(sql::ErrStmtClosed, ins->Exec({1, 2}).err());
  // A statement that cannot be prepared fails at Prepare.
  auto [bad, bad_err] = pool->Prepare("SELECT x FROM no_such_table");
  EXPECT_EQ(nullptr, bad);
  EXPECT_EQ(1146, sql::ErrorCode(bad_err)) << Text(bad_err);
}

TEST_F(SqlServerTest, TransactionsCommitRollBackAndRollBackWhenAnExceptionPasses) {
  auto pool = OpenPool();
  MustExec(*pool, "CREATE TABLE accounts (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB");

  {  // commit
    auto [tx, err] = pool->Begin();
    ASSERT_EQ(nullptr, err) << Text(err);
    ASSERT_EQ(nullptr, tx.Exec("INSERT INTO accounts VALUES (?, ?)", {1, 10}).err());
    auto [st, perr] = tx.Prepare("INSERT INTO accounts VALUES (?, ?)");
    ASSERT_EQ(nullptr, perr) << Text(perr);
    ASSERT_EQ(nullptr, st->Exec({2, 20}).err());
    // Inside the transaction its own rows are visible, outside not yet.
    std::int64_t inside = 0;
    ASSERT_EQ(nullptr, tx.QueryRow("SELECT COUNT(*) FROM accounts").Scan(inside));
    EXPECT_EQ(2, inside);
    EXPECT_EQ(0, Count(*pool, "accounts"));
    // A row set still open at commit is closed by it.
    auto [rows, qerr] = tx.Query("SELECT id FROM accounts ORDER BY id");
    ASSERT_EQ(nullptr, qerr);
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(nullptr, tx.Commit());
    EXPECT_FALSE(rows.Next());
    EXPECT_FALSE(tx.active());
    EXPECT_EQ(sql::ErrTxDone, tx.Commit());
    EXPECT_EQ(sql::ErrTxDone, tx.Rollback());
    EXPECT_EQ(sql::ErrTxDone, tx.Exec("SELECT 1").err());
    EXPECT_EQ(sql::ErrStmtClosed, st->Exec({3, 30}).err());  // ended with the transaction
  }
  EXPECT_EQ(2, Count(*pool, "accounts"));

  {  // explicit rollback, through a pool statement used inside the transaction
    auto [upd, uerr] = pool->Prepare("UPDATE accounts SET v = v + ? WHERE id = ?");
    ASSERT_EQ(nullptr, uerr);
    auto [tx, err] = pool->Begin();
    ASSERT_EQ(nullptr, err);
    ASSERT_EQ(nullptr, tx.UseStmt(upd)->Exec({5, 1}).err());
    EXPECT_EQ(nullptr, tx.Rollback());
    std::int64_t v = 0;
    ASSERT_EQ(nullptr, pool->QueryRow("SELECT v FROM accounts WHERE id = 1").Scan(v));
    EXPECT_EQ(10, v);
  }

  // An exception leaves the scope: the guard rolls back.
  auto fail_midway = [&] {
    auto [tx, err] = pool->Begin();
    if (err || tx.Exec("INSERT INTO accounts VALUES (3, 30)").err()) throw std::logic_error("set-up failed");
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(fail_midway(), std::runtime_error);
  EXPECT_EQ(2, Count(*pool, "accounts"));

  // Dropped without commit: rolled back, and the connection is usable again
  // with autocommit on.
  pool->SetMaxOpenConns(1);
  {
    auto [tx, err] = pool->Begin();
    ASSERT_EQ(nullptr, tx.Exec("INSERT INTO accounts VALUES (4, 40)").err());
  }
  MustExec(*pool, "INSERT INTO accounts VALUES (5, 50)");
  EXPECT_EQ(3, Count(*pool, "accounts"));
  auto [other, oerr] = sql::Open(Settings());
  ASSERT_EQ(nullptr, oerr);
  EXPECT_EQ(3, Count(*other, "accounts"));  // committed, visible elsewhere
}

TEST_F(SqlServerTest, AffectedRowsCountMatchedRowsAndInsertIds) {
  auto pool = OpenPool();
  MustExec(*pool, "CREATE TABLE agents (id INT AUTO_INCREMENT PRIMARY KEY, host VARCHAR(64) NOT NULL)");
  auto [res, err] = pool->Exec("INSERT INTO agents (host) VALUES (?), (?)", {"a", "b"});
  ASSERT_EQ(nullptr, err);
  EXPECT_EQ(2, res.RowsAffected().value());
  EXPECT_EQ(1, res.LastInsertId().value());  // the first id of a multi-row insert

  struct Case {
    const char* query;
    sql::Args args;
    std::int64_t affected;
  } cases[] = {
      {"UPDATE agents SET host = ? WHERE id = ?", {"a", 1}, 1},   // unchanged: matched, so counted
      {"UPDATE agents SET host = ? WHERE id = ?", {"c", 1}, 1},   // changed
      {"UPDATE agents SET host = ? WHERE id = ?", {"c", 99}, 0},  // no such row
      {"UPDATE agents SET host = host", {}, 2},
      {"DELETE FROM agents WHERE id = ?", {99}, 0},
  };
  for (const auto& c : cases) {
    auto [r, e] = pool->Exec(c.query, c.args);
    ASSERT_EQ(nullptr, e) << c.query;
    auto [n, ne] = r.RowsAffected();
    EXPECT_EQ(nullptr, ne);
    EXPECT_EQ(c.affected, n) << c.query;
  }
  // Only inserts report an id.
  EXPECT_NE(nullptr, pool->Exec("UPDATE agents SET host = host").value().LastInsertId().err());
}

TEST_F(SqlServerTest, DuplicateKeyKeepsTheNativeCode) {
  auto pool = OpenPool();
  MustExec(*pool, "CREATE TABLE dup (id VARCHAR(36) PRIMARY KEY)");
  MustExec(*pool, "INSERT INTO dup VALUES (?)", {"k"});
  auto [res, err] = pool->Exec("INSERT INTO dup VALUES (?)", {"k"});
  ASSERT_NE(nullptr, err);
  EXPECT_EQ(1062, sql::ErrorCode(err));
  auto d = sql::AsDatabaseError(err);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ("23000", d->sqlstate());
  EXPECT_THAT(err->Error(), ::testing::StartsWith("Error 1062 (23000): Duplicate entry 'k' for key"));
  // The same through a prepared statement and inside a transaction.
  auto [st, perr] = pool->Prepare("INSERT INTO dup VALUES (?)");
  ASSERT_EQ(nullptr, perr);
  EXPECT_EQ(1062, sql::ErrorCode(st->Exec({"k"}).err()));
  auto [tx, terr] = pool->Begin();
  ASSERT_EQ(nullptr, terr);
  EXPECT_EQ(1062, sql::ErrorCode(tx.Exec("INSERT INTO dup VALUES ('k')").err()));
  EXPECT_EQ(0, sql::ErrorCode(sql::ErrNoRows));
}

TEST_F(SqlServerTest, SessionsAreStrictOnALaxServer) {
  const MariaDbServer::GlobalSqlMode laxMode(MariaDbServer::Shared(), "");

  auto pool = OpenPool();
  std::string mode;
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT @@SESSION.sql_mode").Scan(mode));
  EXPECT_THAT(mode, HasSubstr("STRICT_ALL_TABLES"));
  // Neither a transactional nor a plain table cuts a value to its column.
  for (const char* engine : {"InnoDB", "MyISAM"}) {
    SCOPED_TRACE(engine);
    MustExec(*pool, std::string("DROP TABLE IF EXISTS narrow"));
    MustExec(*pool, std::string("CREATE TABLE narrow (t VARCHAR(8)) ENGINE=") + engine);
    auto [res, err] = pool->Exec("INSERT INTO narrow VALUES (?)", {std::string(9, 'x')});
    EXPECT_EQ(1406, sql::ErrorCode(err)) << Text(err);
    EXPECT_EQ(0, Count(*pool, "narrow"));
  }
}

// No mode of the server changes what a text means in a session: "..." and
// '...' are strings, a backslash escapes, '' is not NULL, || is OR, and a
// value too long for its column is refused.
TEST_F(SqlServerTest, SessionsReadTextsAsWrittenWhateverTheServersModes) {
  for (const char* mode : {"ANSI", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "EMPTY_STRING_IS_NULL,PIPES_AS_CONCAT",
                           "ORACLE", "TRADITIONAL"}) {
    SCOPED_TRACE(mode);
    const MariaDbServer::GlobalSqlMode serverMode(MariaDbServer::Shared(), mode);
    auto pool = OpenPool();
    std::string quoted, joined, either;
    std::int64_t empty_is_null = -1;
    auto err = pool->QueryRow("SELECT \"Yet to Start\", CONCAT('a', '\\\\', 'b'), '' IS NULL, 1 || 0")
                   .Scan(quoted, joined, empty_is_null, either);
    ASSERT_EQ(nullptr, err) << Text(err);
    EXPECT_EQ("Yet to Start", quoted);
    EXPECT_EQ("a\\b", joined);
    EXPECT_EQ(0, empty_is_null);
    EXPECT_EQ("1", either);
    MustExec(*pool, "DROP TABLE IF EXISTS narrow");
    MustExec(*pool, "CREATE TABLE narrow (t VARCHAR(8)) ENGINE=MyISAM");
    EXPECT_EQ(1406, sql::ErrorCode(pool->Exec("INSERT INTO narrow VALUES (?)", {std::string(9, 'x')}).err()));
  }
}

TEST_F(SqlServerTest, ScanningIsStrictAboutNull) {
  auto pool = OpenPool();
  std::int64_t plain = 7;
  auto err = pool->QueryRow("SELECT NULL AS n").Scan(plain);
  EXPECT_EQ("sql: Scan error on column index 0, name \"n\": converting NULL to int64 is unsupported", Text(err));
  std::string s;
  EXPECT_THAT(Text(pool->QueryRow("SELECT 1, NULL AS t").Scan(plain, s)), HasSubstr("converting NULL to string"));

  std::optional<std::int64_t> opt = 5;
  std::optional<std::string> text;
  std::optional<gotime::Time> when;
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT NULL, 'x', NULL").Scan(opt, text, when));
  EXPECT_FALSE(opt.has_value());
  EXPECT_EQ("x", text.value_or(""));
  EXPECT_FALSE(when.has_value());
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT 42").Scan(opt));
  EXPECT_EQ(42, opt.value_or(0));

  // Types: unsigned BIGINT, DECIMAL as text, range checks.
  std::uint64_t big = 0;
  double dec = 0;
  std::int32_t small = 0;
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT CAST(18446744073709551615 AS UNSIGNED), CAST(2.5 AS DECIMAL(4,2)), 300")
                         .Scan(big, dec, small));
  EXPECT_EQ(18446744073709551615ull, big);
  EXPECT_EQ(2.5, dec);
  EXPECT_EQ(300, small);
  std::uint8_t tiny = 0;
  EXPECT_THAT(Text(pool->QueryRow("SELECT 300").Scan(tiny)), HasSubstr("value out of range"));
  // No row at all.
  EXPECT_EQ(sql::ErrNoRows, pool->QueryRow("SELECT 1 FROM DUAL WHERE 1 = 0").Scan(plain));
  EXPECT_EQ("sql: no rows in result set", sql::ErrNoRows->Error());
  // A failing query reports its error through the row.
  EXPECT_EQ(1146, sql::ErrorCode(pool->QueryRow("SELECT * FROM nothing_here").Scan(plain)));
}

TEST_F(SqlServerTest, RowsReportAFailureThatFollowsTheLastRow) {
  auto pool = OpenPool();
  MustExec(*pool,
           "CREATE PROCEDURE late_failure() BEGIN SELECT 1 AS a UNION ALL SELECT 2; "
           "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'late failure'; END");
  auto [rows, err] = pool->Query("CALL late_failure()");
  ASSERT_EQ(nullptr, err) << Text(err);
  std::vector<std::int64_t> got;
  while (rows.Next()) {
    std::int64_t v = 0;
    ASSERT_EQ(nullptr, rows.Scan(v));
    got.push_back(v);
  }
  EXPECT_EQ((std::vector<std::int64_t>{1, 2}), got);
  ASSERT_NE(nullptr, rows.Err());
  EXPECT_EQ(1644, sql::ErrorCode(rows.Err())) << Text(rows.Err());
  EXPECT_THAT(Text(rows.Err()), HasSubstr("late failure"));
  // A normal end reports nothing, and the connection is fine afterwards.
  auto [ok, oerr] = pool->Query("SELECT 1");
  ASSERT_EQ(nullptr, oerr);
  while (ok.Next()) {
  }
  EXPECT_EQ(nullptr, ok.Err());
  EXPECT_EQ(nullptr, pool->Ping());
  // Misuse of Scan.
  auto [r2, e2] = pool->Query("SELECT 1, 2");
  ASSERT_EQ(nullptr, e2);
  std::int64_t a = 0, b = 0;
  EXPECT_EQ("sql: Scan called without calling Next", Text(r2.Scan(a, b)));
  ASSERT_TRUE(r2.Next());
  EXPECT_EQ("sql: expected 2 destination arguments in Scan, not 1", Text(r2.Scan(a)));
  r2.Close();
  EXPECT_EQ("sql: Rows are closed", Text(r2.Scan(a, b)));
}

TEST_F(SqlServerTest, TimesRoundTripInUtc) {
  auto pool = OpenPool();
  MustExec(*pool, "CREATE TABLE times (id INT PRIMARY KEY, dt DATETIME(6) NULL, ts TIMESTAMP(6) NULL)");
  // 2021-03-04 05:06:07.25 UTC, given in a zone two hours east.
  const gotime::Time utc = gotime::Time::Date(2021, 3, 4, 5, 6, 7, 250000000);
  const gotime::Time east = utc.In(gotime::Location::Fixed("EET", 2 * 3600));
  MustExec(*pool, "INSERT INTO times VALUES (?, ?, ?)", {1, east, east});
  MustExec(*pool, "INSERT INTO times VALUES (?, ?, ?)", {2, sql::Value(), std::optional<gotime::Time>()});

  std::string dt_text, ts_text;
  ASSERT_EQ(nullptr,
            pool->QueryRow("SELECT CAST(dt AS CHAR), CAST(ts AS CHAR) FROM times WHERE id = 1").Scan(dt_text, ts_text));
  EXPECT_EQ("2021-03-04 05:06:07.250000", dt_text);  // stored as the UTC calendar value
  EXPECT_EQ("2021-03-04 05:06:07.250000", ts_text);

  gotime::Time dt, ts;
  std::chrono::system_clock::time_point tp;
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT dt, ts, dt FROM times WHERE id = 1").Scan(dt, ts, tp));
  EXPECT_TRUE(dt.Equal(utc)) << dt.String();
  EXPECT_TRUE(ts.Equal(utc)) << ts.String();
  EXPECT_TRUE(dt.Loc().IsUTC());
  EXPECT_EQ(utc.Chrono(), tp);

  std::optional<gotime::Time> none;
  ASSERT_EQ(nullptr, pool->QueryRow("SELECT dt FROM times WHERE id = 2").Scan(none));
  EXPECT_FALSE(none.has_value());
}

TEST_F(SqlServerTest, TlsRefusesAServerOfAnotherCaAndPresentsClientCertificates) {
  auto& db = MariaDbServer::Shared();
  auto s = Settings();
  s.tls.ca_file = db.pki().other_ca_cert;
  auto pool = OpenPool(s);
  auto err = pool->Ping();
  ASSERT_NE(nullptr, err);
  EXPECT_NE(nullptr, sql::AsDatabaseError(err));
  EXPECT_THAT(Text(err), HasSubstr("certificate")) << Text(err);
  EXPECT_EQ(0, pool->Stats().open);

  // The X509 account needs the client certificate.
  auto x = Settings();
  x.user = db.x509_account().user;
  x.password = db.x509_account().password;
  EXPECT_EQ(1045, sql::ErrorCode(OpenPool(x)->Ping()));
  x.tls.cert_file = db.pki().client_cert;
  x.tls.key_file = db.pki().client_key;
  EXPECT_EQ(nullptr, OpenPool(x)->Ping());

  // The plain account without TLS.
  auto p = Settings();
  p.user = db.plain_account().user;
  p.password = db.plain_account().password;
  p.tls = {};
  std::string cipher = "x";
  ASSERT_EQ(nullptr, OpenPool(p)
                         ->QueryRow("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                    "WHERE VARIABLE_NAME = 'SSL_CIPHER'")
                         .Scan(cipher));
  EXPECT_EQ("", cipher);
}

TEST_F(SqlServerTest, PasswordsAreBraceQuotedAndNeverInErrors) {
  auto& db = MariaDbServer::Shared();
  // A password with every character that means something in a connection string.
  const std::string odd = "p;w}{=x}}";
  db.RootSql(
      "CREATE USER IF NOT EXISTS 'oddpw'@'127.0.0.1' IDENTIFIED BY 'p;w}{=x}}' REQUIRE SSL; "
      "GRANT ALL ON sqltest.* TO 'oddpw'@'127.0.0.1'");
  auto s = Settings();
  s.user = "oddpw";
  s.password = odd;
  EXPECT_EQ(nullptr, OpenPool(s)->Ping());

  s.password = "Wr0ng;PWD=}secret";
  auto err = OpenPool(s)->Ping();
  ASSERT_NE(nullptr, err);
  EXPECT_EQ(1045, sql::ErrorCode(err));
  EXPECT_THAT(Text(err), HasSubstr("Access denied for user 'oddpw'"));
  EXPECT_THAT(Text(err), Not(HasSubstr("Wr0ng")));
  EXPECT_THAT(Text(err), Not(HasSubstr("secret")));
  EXPECT_THAT(s.Describe(), Not(HasSubstr("Wr0ng")));

  // A value cannot smuggle in a setting: the database name is one value.
  auto d = Settings();
  d.database = "sqltest;OPTION=0";
  auto derr = OpenPool(d)->Ping();
  EXPECT_EQ(1049, sql::ErrorCode(derr));
  EXPECT_THAT(Text(derr), HasSubstr("Unknown database 'sqltest;OPTION=0'"));
  d.database = std::string("sql\0test", 8);
  EXPECT_THAT(Text(sql::Open(d).err()), HasSubstr("NUL"));
}

// SQL Server: FreeTDS reports a refused connection; with TLS the host, port
// and CA go through the private freetds.conf.

// The settings are prepared once per process, so their folder lives as long.
const testsupport::TempDir& FreeTdsHome() {
  static const testsupport::TempDir dir("sqlfreetds");
  return dir;
}

TEST(SqlFreeTds, ReportsARefusedConnectionAndGivesUpOnASilentServer) {
  const testsupport::TempDir& dir = FreeTdsHome();
  ASSERT_EQ(nullptr, sql::PrepareFreeTds(dir.file("freetds")));
  int closed_port = testsupport::FreePort();
  for (bool tls : {false, true}) {
    sql::ConnSettings s;
    s.kind = sql::Kind::kMsSql;
    s.host = "127.0.0.1";
    s.port = closed_port;
    s.user = "sa";
    s.password = "Secret-123";
    s.database = "ZORCore";
    s.tls.enabled = tls;
    s.tls.ca_file = "/etc/ssl/certs/ca-certificates.crt";
    auto [pool, err] = sql::Open(s);
    ASSERT_EQ(nullptr, err);
    err = pool->Ping();
    ASSERT_NE(nullptr, err) << tls;
    auto d = sql::AsDatabaseError(err);
    ASSERT_NE(nullptr, d) << err->Error();
    EXPECT_EQ(sql::Kind::kMsSql, d->kind());
    EXPECT_EQ("08", d->sqlstate().substr(0, 2)) << err->Error();
    EXPECT_THAT(err->Error(), ::testing::StartsWith("mssql: Unable to connect"));
    EXPECT_THAT(err->Error(), Not(HasSubstr("Secret-123")));
  }
  // A server that takes the connection and never answers: the login limit
  // covers the whole set-up, TLS included.
  testsupport::SilentListener silent;
  for (bool tls : {false, true}) {
    sql::ConnSettings s;
    s.kind = sql::Kind::kMsSql;
    s.host = "127.0.0.1";
    s.port = silent.port();
    s.user = "sa";
    s.password = "Secret-123";
    s.tls.enabled = tls;
    s.tls.ca_file = "/etc/ssl/certs/ca-certificates.crt";
    s.connect_timeout_seconds = 2;
    auto [pool, err] = sql::Open(s);
    ASSERT_EQ(nullptr, err);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(FinishesWithin(
        std::chrono::seconds(15), [&] { err = pool->Ping(); }, [] {}))
        << tls;
    EXPECT_NE(nullptr, err) << tls;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6)) << tls << " " << err->Error();
  }
  const char* conf = std::getenv("FREETDSCONF");
  ASSERT_NE(nullptr, conf);
  EXPECT_EQ(dir.file("freetds/freetds.conf"), conf);
  std::string text = testsupport::ReadFile(conf);
  EXPECT_THAT(text, HasSubstr("port = " + std::to_string(closed_port)));
  EXPECT_THAT(text, HasSubstr("ca file = /etc/ssl/certs/ca-certificates.crt"));
  EXPECT_THAT(text, HasSubstr("encryption = require"));
  EXPECT_THAT(text, HasSubstr("check certificate hostname = yes"));
  EXPECT_THAT(text, HasSubstr("connect timeout = 2\n\ttimeout = 40\n"));
  EXPECT_THAT(text, Not(HasSubstr("Secret")));
  struct stat st;
  ASSERT_EQ(0, stat(conf, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(dir.file("freetds").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

}  // namespace
