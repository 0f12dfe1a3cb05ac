/*
 * Answers the calls of the SQL layer from scripted rules and keeps a log of them, in place of a
 * database. The driver, its connections and its statements share one State through shared_ptr, so
 * a connection stays usable after the driver object is gone. A statement or transaction call is
 * recorded first and then matched against the rules; the response found becomes its error, its
 * counts or its rows. One mutex guards the shared lists and counters. It is not recursive, so
 * Record, Keep and Answer must be called without holding it.
 */
#include "platform/sql/fake_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace sql {

struct FakeDriver::State {
  mutable std::mutex mu;
  std::vector<Rule> rules;
  std::vector<Call> calls;
  std::vector<ConnSettings> opened;
  // Refused opens use up a number too, so numbers can have gaps among the connections that exist.
  int next_conn = 1;
  // Raised only when an open succeeds and lowered by the FakeConn destructor, so the two stay in
  // balance.
  int open_conns = 0;

  void Record(Call c) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::move(c));
  }

  // Appends a SQL Server text to the file that ZOR_MSSQL_TEXTS names, each
  // text ended by a NUL, so that a grammar check can read every text that the
  // tests sent to a server that does not run here.
  void Keep(Kind kind, const std::string& query) {
    // Read once per process, at the first call; setting the variable later has no effect.
    static const char* const sink = std::getenv("ZOR_MSSQL_TEXTS");
    if (kind != Kind::kMsSql || !sink || !*sink || query.empty()) return;
    std::lock_guard<std::mutex> lk(mu);
    int fd = ::open(sink, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Without the file the text is dropped silently: the log is an extra and must not fail the
    // test that sent the text.
    if (fd < 0) return;
    std::string rec = query;
    rec.push_back('\0');
    // write may take fewer bytes than offered, so the loop goes on from off. For "ab" the record
    // has three bytes; if two are taken, the next round sends the NUL.
    for (size_t off = 0; off < rec.size();) {
      ssize_t n = ::write(fd, rec.data() + off, rec.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  // The answer for a call, from the first matching rule.
  Response Answer(const std::string& op, const std::string& query) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& r : rules) {
      // A used-up rule stays in the list and is passed over, which lets a later rule for the same
      // text answer from then on.
      if (r.times == 0) continue;
      // A rule without an op does not cover prepare, begin, open and the like; those must be
      // named.
      bool op_ok = r.op.empty() ? (op == "exec" || op == "query") : r.op == op;
      // An empty contains is found in any text. Calls without a text pass "", so a rule with a
      // non-empty contains never answers them.
      if (!op_ok || query.find(r.contains) == std::string::npos) continue;
      // A negative count is left alone and never runs out; a count of 1 drops to 0 with this
      // answer.
      if (r.times > 0) --r.times;
      return r.response;
    }
    return Response{};
  }
};

namespace {

// "?" outside quoted texts.
int CountPlaceholders(const std::string& q) {
  int n = 0;
  // Holds the quote character that opened the text, or 0 outside. Only the same character closes
  // it, so a double quote inside single quotes is plain text.
  char quote = 0;
  for (char c : q) {
    if (quote) {
      // A doubled quote closes the text and opens it again at once, so 'it''s ?' counts no
      // placeholder.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      ++n;
    }
  }
  return n;
}

class FakeRows final : public driver::Rows {
 public:
  explicit FakeRows(FakeDriver::Response r) : r_(std::move(r)) {}
  const std::vector<std::string>& Columns() const override { return r_.columns; }
  bool Next(std::vector<Value>* row, gofmt::error*) override {
    // After Close no row is given out, even if some were left unread.
    if (closed_ || next_ >= r_.rows.size()) return false;
    *row = r_.rows[next_++];
    return true;
  }
  // The first Close hands out final_err, whether or not the rows were read to the end; a second
  // one returns null.
  gofmt::error Close() override {
    if (closed_) return nullptr;
    closed_ = true;
    return r_.final_err;
  }

 private:
  FakeDriver::Response r_;
  size_t next_ = 0;
  bool closed_ = false;
};

// The shared path of exec and query, direct or prepared. Exec passes res and a null rows, Query
// the reverse. On a scripted error neither output is touched.
gofmt::error Run(FakeDriver::State& st, Kind kind, int conn, const std::string& op, const std::string& query,
                 const Args& args, bool prepared, driver::ExecResult* res, std::unique_ptr<driver::Rows>* rows) {
  st.Record(FakeDriver::Call{conn, op, query, args, prepared});
  // A prepared text was already kept by Prepare; keeping it here too would repeat it for each
  // execution.
  if (!prepared) st.Keep(kind, query);
  FakeDriver::Response r = st.Answer(op, query);
  if (r.err) return r.err;
  if (res) {
    res->rows_affected = r.rows_affected;
    res->last_insert_id = r.last_insert_id;
  }
  // Moves the response away, so it must come after the counts have been copied from it.
  if (rows) *rows = std::make_unique<FakeRows>(std::move(r));
  return nullptr;
}

class FakeStmt final : public driver::Stmt {
 public:
  FakeStmt(std::shared_ptr<FakeDriver::State> st, Kind kind, int conn, std::string query)
      : st_(std::move(st)), kind_(kind), conn_(conn), query_(std::move(query)) {}
  // Counted from the text, since there is no server to ask. Exec and Query here do not compare it
  // with args; that is left to the caller.
  int NumInput() const override { return CountPlaceholders(query_); }
  gofmt::error Exec(const Args& args, driver::ExecResult* res) override {
    return Run(*st_, kind_, conn_, "exec", query_, args, true, res, nullptr);
  }
  gofmt::error Query(const Args& args, std::unique_ptr<driver::Rows>* rows) override {
    return Run(*st_, kind_, conn_, "query", query_, args, true, nullptr, rows);
  }

 private:
  std::shared_ptr<FakeDriver::State> st_;
  Kind kind_;
  int conn_;
  std::string query_;
};

class FakeConn final : public driver::Conn {
 public:
  FakeConn(std::shared_ptr<FakeDriver::State> st, Kind kind, int id) : st_(std::move(st)), kind_(kind), id_(id) {}
  ~FakeConn() override {
    // Record takes the mutex itself, so it must finish before the lock below is taken; the other
    // order would lock the same mutex twice.
    st_->Record(FakeDriver::Call{id_, "close", "", {}, false});
    std::lock_guard<std::mutex> lk(st_->mu);
    --st_->open_conns;
  }

  gofmt::error Prepare(const std::string& query, std::unique_ptr<driver::Stmt>* stmt) override {
    st_->Record(FakeDriver::Call{id_, "prepare", query, {}, false});
    st_->Keep(kind_, query);
    // Only the error of a "prepare" rule counts. Rows or counts for the statement need a rule for
    // "query" or "exec", matched when it runs.
    if (auto err = st_->Answer("prepare", query).err) return err;
    *stmt = std::make_unique<FakeStmt>(st_, kind_, id_, query);
    return nullptr;
  }
  gofmt::error Exec(const std::string& query, const Args& args, driver::ExecResult* res) override {
    return Run(*st_, kind_, id_, "exec", query, args, false, res, nullptr);
  }
  gofmt::error Query(const std::string& query, const Args& args, std::unique_ptr<driver::Rows>* rows) override {
    return Run(*st_, kind_, id_, "query", query, args, false, nullptr, rows);
  }
  gofmt::error Begin() override { return Simple("begin"); }
  gofmt::error Commit() override { return Simple("commit"); }
  gofmt::error Rollback() override { return Simple("rollback"); }
  gofmt::error Ping() override { return Simple("ping"); }
  bool Healthy() const override { return true; }
  gofmt::error Check() override { return nullptr; }  // not recorded: the fake never goes away

 private:
  gofmt::error Simple(const std::string& op) {
    st_->Record(FakeDriver::Call{id_, op, "", {}, false});
    // The text is empty, so only a rule with an empty contains can make a begin, commit, rollback
    // or ping fail.
    return st_->Answer(op, "").err;
  }

  std::shared_ptr<FakeDriver::State> st_;
  Kind kind_;
  int id_;
};

}  // namespace

FakeDriver::FakeDriver() : st_(std::make_shared<State>()) {}
FakeDriver::~FakeDriver() = default;

void FakeDriver::AddRule(Rule rule) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->rules.push_back(std::move(rule));
}

void FakeDriver::OnQuery(std::string contains, std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
  Rule r;
  r.op = "query";
  r.contains = std::move(contains);
  r.response.columns = std::move(columns);
  r.response.rows = std::move(rows);
  AddRule(std::move(r));
}

void FakeDriver::OnExec(std::string contains, std::int64_t rows_affected, std::optional<std::int64_t> last_insert_id) {
  Rule r;
  r.op = "exec";
  r.contains = std::move(contains);
  r.response.rows_affected = rows_affected;
  r.response.last_insert_id = last_insert_id;
  AddRule(std::move(r));
}

void FakeDriver::FailOn(std::string op, std::string contains, gofmt::error err, int times) {
  Rule r;
  r.op = std::move(op);
  r.contains = std::move(contains);
  r.times = times;
  r.response.err = std::move(err);
  AddRule(std::move(r));
}

// Holds a single record, which therefore is the main one whatever its SQLSTATE.
gofmt::error FakeDriver::DriverErr(Kind kind, long code, std::string sqlstate, std::string message) {
  return std::make_shared<DatabaseError>(
      kind, std::vector<DatabaseError::Record>{{std::move(sqlstate), code, std::move(message)}});
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<FakeDriver::Call> FakeDriver::Calls() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->calls;
}

std::vector<std::string> FakeDriver::Statements() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  std::vector<std::string> out;
  for (const auto& c : st_->calls)
    if (c.op == "exec" || c.op == "query") out.push_back(c.query);
  return out;
}

std::vector<ConnSettings> FakeDriver::Opened() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->opened;
}

int FakeDriver::OpenConnections() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->open_conns;
}

void FakeDriver::ClearCalls() {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->calls.clear();
}

gofmt::error FakeDriver::Open(const ConnSettings& settings, std::unique_ptr<driver::Conn>* conn) {
  int id;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    id = st_->next_conn++;
    st_->opened.push_back(settings);
  }
  st_->Record(Call{id, "open", "", {}, false});
  // A refused open has already been recorded and its settings stored, so it shows in Calls and
  // Opened but not in OpenConnections.
  if (auto err = st_->Answer("open", "").err) return err;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    ++st_->open_conns;
  }
  *conn = std::make_unique<FakeConn>(st_, settings.kind, id);
  return nullptr;
}

}  // namespace sql
