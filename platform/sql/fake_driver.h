#pragma once
// An in-process driver for tests: it records every call (connection, statement
// text, arguments, in order) and answers from a script. It stands in for a
// database that does not run here, such as SQL Server:
//
//   auto fake = std::make_shared<sql::FakeDriver>();
//   sql::driver::ScopedOverride use(sql::Kind::kMsSql, fake);
//   fake->OnQuery("SCOPE_IDENTITY", {"id"}, {{sql::Value(7)}});
//   ... code under test opens its pool with Kind::kMsSql ...
//   EXPECT_THAT(fake->Statements(), ElementsAre("IF NOT EXISTS ...", ...));
//
// With ZOR_MSSQL_TEXTS naming a file, every text sent on a SQL Server
// connection is also appended to it (each ended by a NUL) for a grammar check.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/driver.h"

namespace sql {

class FakeDriver final : public driver::Driver {
 public:
  struct Call {
    int conn = 0;       // connection number, from 1 in the order opened
    std::string op;     // "open", "close", "prepare", "exec", "query", "begin", "commit", "rollback", "ping"
    std::string query;  // the statement text (prepare, exec, query)
    Args args;
    bool prepared = false;  // an exec or query of a prepared statement
  };

  struct Response {
    gofmt::error err;  // the call fails with this
    std::int64_t rows_affected = 0;
    std::optional<std::int64_t> last_insert_id;
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    gofmt::error final_err;  // reported after the last row (Rows::Err)
  };

  struct Rule {
    std::string op;        // "" answers exec and query; else that one op
    std::string contains;  // a part of the statement text; "" matches any
    int times = -1;        // how many calls it answers; -1: all
    Response response;
  };

  FakeDriver();
  ~FakeDriver() override;

  // Rules are tried in the order added; the first that matches answers. A call
  // without a matching rule succeeds: no rows, 0 affected rows.
  void AddRule(Rule rule);
  void OnQuery(std::string contains, std::vector<std::string> columns, std::vector<std::vector<Value>> rows);
  void OnExec(std::string contains, std::int64_t rows_affected, std::optional<std::int64_t> last_insert_id = {});
  void FailOn(std::string op, std::string contains, gofmt::error err, int times = -1);

  // A driver error of the given kind, as the ODBC driver would report it.
  static gofmt::error DriverErr(Kind kind, long code, std::string sqlstate, std::string message);

  std::vector<Call> Calls() const;
  // The texts of exec and query calls (prepared ones included), in order.
  std::vector<std::string> Statements() const;
  // The settings of every open call.
  std::vector<ConnSettings> Opened() const;
  int OpenConnections() const;
  // Forgets the recorded calls; rules stay.
  void ClearCalls();

  gofmt::error Open(const ConnSettings& settings, std::unique_ptr<driver::Conn>* conn) override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace sql
