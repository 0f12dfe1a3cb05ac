#include "platform/sql/sql.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>

#include "platform/base/thread_annotations.h"

namespace sql {
namespace internal {

using Clock = std::chrono::steady_clock;

// A connection idle for this long is checked with a round trip before it is
// lent again, so that one the server closed meanwhile (a restart, a time-out
// or kill on the server) is replaced before a caller runs a statement on it.
// A database server cannot stop and be back within a tenth of a second (a
// small private MariaDB takes half a second), so a connection handed back
// more recently is lent without the round trip: statements in a row pay none.
// One the server ended all the same (a KILL) fails its next statement at
// once; a query is then asked again (Pool::Query).
constexpr auto kCheckIdleAfter = std::chrono::milliseconds(100);

// A connection and what was prepared on it. It belongs to whoever holds it:
// the pool's idle list (under PoolState::mu) or one lease.
struct ConnEntry {
  struct Handle {
    std::weak_ptr<StmtState> owner;
    std::unique_ptr<driver::Stmt> stmt;
  };
  std::unique_ptr<driver::Conn> conn;
  Clock::time_point created;
  Clock::time_point returned;  // when it last went idle
  // Lent without a look at whether it still works (it went idle only just
  // before): a failure that shows it broken may be the server having ended
  // it meanwhile, before the statement reached it.
  bool unlooked = false;
  std::map<std::uint64_t, Handle> stmts;  // prepared handles, by statement id

  ~ConnEntry() {
    stmts.clear();  // before the connection they belong to
    conn.reset();
  }
};

struct PoolState;

// Connections that one thread took from the pool at once (Pool::Reserve): the
// pool's operations on that thread take theirs from here first, so that the
// thread never waits for a connection while it holds another.
struct ReservationState {
  explicit ReservationState(std::shared_ptr<PoolState> p);
  const std::shared_ptr<PoolState> pool;
  base::Mutex& mu;  // the pool's
  std::vector<std::unique_ptr<ConnEntry>> stash ZOR_GUARDED_BY(mu);
  bool ended ZOR_GUARDED_BY(mu) = false;
};

// The reservations of the calling thread, innermost last.
thread_local std::vector<std::shared_ptr<ReservationState>> tls_reservations;

// Fixed once the statement is made, except the atomic flag.
struct StmtState {
  std::shared_ptr<PoolState> pool;
  std::string query;
  std::uint64_t id = 0;
  std::atomic<bool> closed{false};
};

// A connection lent by the pool, handed back by its destructor (or Return):
// to the idle list, or closed when Drop was called, the driver knows it to be
// broken, it outlived the pool's lifetime or the idle list is full. Moving
// hands the loan on; an empty lease hands back nothing.
class ConnLease {
 public:
  ConnLease() = default;
  ConnLease(std::shared_ptr<PoolState> pool, std::unique_ptr<ConnEntry> c,
            std::shared_ptr<ReservationState> reservation = nullptr)
      : pool_(std::move(pool)), entry_(std::move(c)), reservation_(std::move(reservation)) {}
  ConnLease(ConnLease&& o) noexcept = default;
  ConnLease& operator=(ConnLease&& o) noexcept {
    if (this != &o) {
      Return();
      pool_ = std::move(o.pool_);
      entry_ = std::move(o.entry_);
      reservation_ = std::move(o.reservation_);
      drop_ = o.drop_;
    }
    return *this;
  }
  ~ConnLease() { Return(); }

  explicit operator bool() const { return entry_ != nullptr; }
  ConnEntry& operator*() const { return *entry_; }
  ConnEntry* operator->() const { return entry_.get(); }

  // The connection is closed when it comes back instead of kept idle.
  void Drop() { drop_ = true; }
  // Hands the connection back now; the lease is empty afterwards.
  void Return();

 private:
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<ConnEntry> entry_;
  std::shared_ptr<ReservationState> reservation_;  // the connection goes back there while it lasts
  bool drop_ = false;
};

// Drops handles of statements that were closed or are gone. The caller holds
// the connection exclusively.
void PurgeHandles(ConnEntry& c) {
  for (auto it = c.stmts.begin(); it != c.stmts.end();) {
    auto owner = it->second.owner.lock();
    if (!owner || owner->closed)
      it = c.stmts.erase(it);
    else
      ++it;
  }
}

// Made by Open, always owned by shared pointers (leases and statements keep
// it alive after the Pool is gone).
struct PoolState : std::enable_shared_from_this<PoolState> {
  // Fixed by Open, read without the lock.
  ConnSettings settings;
  std::shared_ptr<driver::Driver> drv;

  // mu protects the following fields. No statement or connection set-up runs
  // while it is held.
  mutable base::Mutex mu;
  std::condition_variable_any cv;  // a connection came back or a slot to open one freed up
  std::vector<std::unique_ptr<ConnEntry>> idle ZOR_GUARDED_BY(mu);
  int num_open ZOR_GUARDED_BY(mu) = 0;  // idle and lent, and those being opened
  int max_open ZOR_GUARDED_BY(mu) = 0;
  int max_idle ZOR_GUARDED_BY(mu) = 2;
  std::chrono::milliseconds lifetime ZOR_GUARDED_BY(mu){0};
  bool closed ZOR_GUARDED_BY(mu) = false;
  std::int64_t wait_count ZOR_GUARDED_BY(mu) = 0;

  std::atomic<std::uint64_t> next_stmt_id{1};  // no lock

  bool Expired(const ConnEntry& c) const ZOR_REQUIRES(mu) {
    return lifetime.count() > 0 && Clock::now() - c.created >= lifetime;
  }

  // The fields of r, a reservation of this pool, for code that works on the
  // pool's fields too: r.mu is mu, which the analysis cannot tell.
  std::vector<std::unique_ptr<ConnEntry>>& StashOf(ReservationState& r) ZOR_REQUIRES(mu) ZOR_NO_THREAD_SAFETY_ANALYSIS {
    return r.stash;
  }
  bool EndedOf(const ReservationState& r) const ZOR_REQUIRES(mu) ZOR_NO_THREAD_SAFETY_ANALYSIS { return r.ended; }

  // Takes idle connections beyond the idle limit out of the pool; the caller
  // closes them after unlocking.
  void TrimIdle(std::vector<std::unique_ptr<ConnEntry>>* drop) ZOR_REQUIRES(mu) {
    while (static_cast<int>(idle.size()) > std::max(max_idle, 0)) {
      drop->push_back(std::move(idle.front()));
      idle.erase(idle.begin());
      --num_open;
    }
  }

  // The calling thread's reservation of this pool, if any.
  std::shared_ptr<ReservationState> Reservation() {
    for (auto it = tls_reservations.rbegin(); it != tls_reservations.rend(); ++it)
      if ((*it)->pool.get() == this) return *it;
    return nullptr;
  }

  // A connection of the calling thread's reservation, checked when it sat
  // idle a while; none when the reservation is used up.
  ConnLease FromReservation(const std::shared_ptr<ReservationState>& r) ZOR_EXCLUDES(mu) {
    base::ReleasableMutexLock lk(r->mu);
    while (!r->stash.empty()) {
      std::unique_ptr<ConnEntry> c = std::move(r->stash.back());
      r->stash.pop_back();
      lk.Unlock();
      const bool unlooked = Clock::now() - c->returned < kCheckIdleAfter;
      if (unlooked || !c->conn->Check()) {
        c->unlooked = unlooked;
        PurgeHandles(*c);
        return ConnLease(shared_from_this(), std::move(c), r);
      }
      Release(std::move(c), true);
      lk.Lock();
    }
    return ConnLease();
  }

  // Takes n connections at once for the calling thread (at most max_open),
  // waiting while fewer are free, and holding none while it waits.
  gofmt::error Reserve(int n, const std::shared_ptr<ReservationState>& r) ZOR_EXCLUDES(mu) {
    std::vector<std::unique_ptr<ConnEntry>> drop;  // closed after unlocking
    base::ReleasableMutexLock lk(mu);
    bool waited = false;
    std::vector<std::unique_ptr<ConnEntry>> taken;
    int to_open = 0;
    while (true) {
      if (closed) {
        lk.Unlock();
        return ErrPoolClosed;
      }
      for (auto it = idle.begin(); it != idle.end();) {
        if (Expired(**it)) {
          drop.push_back(std::move(*it));
          it = idle.erase(it);
          --num_open;
        } else {
          ++it;
        }
      }
      const int want = max_open > 0 ? std::min(n, max_open) : n;
      const int room = max_open > 0 ? max_open - num_open : want;
      if (static_cast<int>(idle.size()) + room >= want) {
        while (static_cast<int>(taken.size()) < want && !idle.empty()) {
          taken.push_back(std::move(idle.back()));
          idle.pop_back();
        }
        to_open = want - static_cast<int>(taken.size());
        num_open += to_open;
        break;
      }
      if (!waited) {
        ++wait_count;
        waited = true;
      }
      cv.wait(mu);
    }
    lk.Unlock();
    drop.clear();
    // A taken connection that no longer works is replaced in its slot.
    for (auto it = taken.begin(); it != taken.end();) {
      if (Clock::now() - (*it)->returned >= kCheckIdleAfter && (*it)->conn->Check()) {
        it = taken.erase(it);
        ++to_open;
      } else {
        ++it;
      }
    }
    gofmt::error err;
    for (; to_open > 0 && !err; --to_open) {
      std::unique_ptr<driver::Conn> conn;
      if ((err = drv->Open(settings, &conn))) break;
      auto c = std::make_unique<ConnEntry>();
      c->conn = std::move(conn);
      c->created = c->returned = Clock::now();
      taken.push_back(std::move(c));
    }
    if (err) {
      lk.Lock();
      num_open -= to_open;
      cv.notify_all();
      lk.Unlock();
      for (auto& c : taken) Release(std::move(c), false);
      return err;
    }
    lk.Lock();
    StashOf(*r) = std::move(taken);
    return nullptr;
  }

  // Ends a reservation: its unused connections go back to the pool, those
  // still lent go back there when they come back.
  void EndReservation(const std::shared_ptr<ReservationState>& r) ZOR_EXCLUDES(mu) {
    std::vector<std::unique_ptr<ConnEntry>> stash;
    {
      base::MutexLock lk(r->mu);
      r->ended = true;
      stash = std::move(r->stash);
      r->stash.clear();
    }
    for (auto& c : stash) Release(std::move(c), false);
  }

  // A connection to lend: one of the calling thread's reservation, an idle
  // one (checked first when it sat idle a while) or a new one; waits while
  // max_open are lent.
  // look: a connection that went idle only just before is looked at too.
  gofmt::Result<ConnLease> Acquire(bool look = false) ZOR_EXCLUDES(mu) {
    if (auto r = Reservation())
      if (ConnLease lease = FromReservation(r)) return lease;
    std::vector<std::unique_ptr<ConnEntry>> drop;  // closed after unlocking
    base::ReleasableMutexLock lk(mu);
    bool waited = false;
    while (true) {
      if (closed) {
        lk.Unlock();
        return ErrPoolClosed;
      }
      while (!idle.empty()) {
        std::unique_ptr<ConnEntry> c = std::move(idle.back());
        idle.pop_back();
        if (Expired(*c)) {
          --num_open;
          drop.push_back(std::move(c));
          continue;
        }
        lk.Unlock();
        drop.clear();
        ConnLease lease(shared_from_this(), std::move(c));
        lease->unlooked = !look && Clock::now() - lease->returned < kCheckIdleAfter;
        if (!lease->unlooked) {
          const auto start = Clock::now();
          if (gofmt::error err = lease->conn->Check()) {
            lease.Drop();
            lease.Return();
            lk.Lock();
            // A server that went away took the other idle connections with it.
            for (auto& other : idle) drop.push_back(std::move(other));
            num_open -= static_cast<int>(idle.size());
            idle.clear();
            cv.notify_all();
            // A silent server is not replaced: that would only wait again.
            if (Clock::now() - start >= std::chrono::seconds(ConnectTimeout(settings))) {
              lk.Unlock();
              return err;
            }
            continue;
          }
        }
        PurgeHandles(*lease);
        return lease;
      }
      if (max_open <= 0 || num_open < max_open) {
        ++num_open;
        lk.Unlock();
        drop.clear();
        std::unique_ptr<driver::Conn> conn;
        gofmt::error err = drv->Open(settings, &conn);
        if (err) {
          lk.Lock();
          --num_open;
          cv.notify_all();
          return err;
        }
        auto c = std::make_unique<ConnEntry>();
        c->conn = std::move(conn);
        c->created = Clock::now();
        return ConnLease(shared_from_this(), std::move(c));
      }
      if (!waited) {
        ++wait_count;
        waited = true;
      }
      cv.wait(mu);
    }
  }

  // Takes a lent connection back (ConnLease::Return): into the reservation
  // it was lent from while that lasts, else into the pool. Every waiter is
  // woken: one that reserves several may need more than this one.
  void Release(std::unique_ptr<ConnEntry> c, bool drop, const std::shared_ptr<ReservationState>& r = nullptr)
      ZOR_EXCLUDES(mu) {
    PurgeHandles(*c);
    const bool healthy = !drop && c->conn->Healthy();
    base::ReleasableMutexLock lk(mu);
    if (r && !EndedOf(*r) && !closed && healthy) {
      c->returned = Clock::now();
      StashOf(*r).push_back(std::move(c));
      return;
    }
    if (!closed && healthy && !Expired(*c) && static_cast<int>(idle.size()) < max_idle) {
      c->returned = Clock::now();
      idle.push_back(std::move(c));
      cv.notify_all();
      return;
    }
    --num_open;
    cv.notify_all();
    lk.Unlock();
    c.reset();
  }
};

ReservationState::ReservationState(std::shared_ptr<PoolState> p) : pool(std::move(p)), mu(pool->mu) {}

void ConnLease::Return() {
  if (!entry_) return;
  std::shared_ptr<PoolState> pool = std::move(pool_);
  std::shared_ptr<ReservationState> r = std::move(reservation_);
  pool->Release(std::move(entry_), drop_, r);
  drop_ = false;
}

struct TxState;

struct RowsState {
  std::unique_ptr<driver::Rows> rows;
  std::vector<std::string> columns;
  std::vector<Value> row;
  bool have_row = false;
  bool closed = false;
  gofmt::error err;
  // The connection: lent by the pool, or the transaction's.
  ConnLease conn;
  std::shared_ptr<TxState> tx;

  ~RowsState() { Close(); }
  gofmt::error Close();
};

struct TxState {
  TxState(std::shared_ptr<PoolState> p, ConnLease c) : pool(std::move(p)), conn(std::move(c)) {}

  const std::shared_ptr<PoolState> pool;  // fixed by Begin

  // mu protects the following fields, and the use of the connection.
  base::Mutex mu;
  ConnLease conn ZOR_GUARDED_BY(mu);  // empty once done
  bool done ZOR_GUARDED_BY(mu) = false;
  std::vector<RowsState*> open_rows ZOR_GUARDED_BY(mu);
  std::vector<std::shared_ptr<StmtState>> own_stmts ZOR_GUARDED_BY(mu);

  void Unregister(RowsState* r) ZOR_EXCLUDES(mu) {
    base::MutexLock lk(mu);
    open_rows.erase(std::remove(open_rows.begin(), open_rows.end(), r), open_rows.end());
  }

  gofmt::error End(bool commit) ZOR_EXCLUDES(mu) {
    base::ReleasableMutexLock lk(mu);
    if (done) return ErrTxDone;
    done = true;
    std::vector<RowsState*> rows = std::move(open_rows);
    open_rows.clear();
    for (RowsState* r : rows) {
      r->tx.reset();  // no unregistering: the list is ours now
      r->Close();
    }
    gofmt::error err = commit ? conn->conn->Commit() : conn->conn->Rollback();
    for (auto& st : own_stmts) st->closed = true;
    own_stmts.clear();
    ConnLease c = std::move(conn);
    lk.Unlock();
    c.Return();
    return err;
  }
};

gofmt::error RowsState::Close() {
  if (closed) return nullptr;
  closed = true;
  have_row = false;
  gofmt::error cerr = rows ? rows->Close() : nullptr;
  rows.reset();
  if (cerr && !err) err = cerr;
  conn.Return();
  if (tx) {
    std::shared_ptr<TxState> t = std::move(tx);
    t->Unregister(this);
  }
  return cerr;
}

// The prepared handle of st on connection c, preparing it when missing.
gofmt::error HandleFor(ConnEntry& c, const std::shared_ptr<StmtState>& st, driver::Stmt** out) {
  auto it = c.stmts.find(st->id);
  if (it != c.stmts.end()) {
    *out = it->second.stmt.get();
    return nullptr;
  }
  std::unique_ptr<driver::Stmt> s;
  if (auto err = c.conn->Prepare(st->query, &s)) return err;
  *out = s.get();
  c.stmts[st->id] = ConnEntry::Handle{st, std::move(s)};
  return nullptr;
}

gofmt::error CheckArgs(const driver::Stmt& s, const Args& args) {
  int want = s.NumInput();
  if (want >= 0 && static_cast<size_t>(want) != args.size())
    return NewError("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  return nullptr;
}

std::unique_ptr<RowsState> NewRows(std::unique_ptr<driver::Rows> dr) {
  auto rs = std::make_unique<RowsState>();
  rs->rows = std::move(dr);
  rs->columns = rs->rows->Columns();
  return rs;
}

}  // namespace internal

using internal::ConnEntry;
using internal::RowsState;

// ---- Result ----------------------------------------------------------------

gofmt::Result<std::int64_t> Result::RowsAffected() const {
  if (!valid_ || !r_.rows_affected_known) return {0, NewError("sql: the number of affected rows is not available")};
  return {r_.rows_affected, nullptr};
}

gofmt::Result<std::int64_t> Result::LastInsertId() const {
  if (!valid_ || !r_.last_insert_id)
    return {0, NewError("sql: LastInsertId is not supported for this statement or driver")};
  return {*r_.last_insert_id, nullptr};
}

// ---- Rows ------------------------------------------------------------------

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<internal::RowsState> s) : s_(std::move(s)) {}
Rows::~Rows() { Close(); }
Rows::Rows(Rows&& o) noexcept = default;
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    s_ = std::move(o.s_);
  }
  return *this;
}

bool Rows::Next() {
  if (!s_ || s_->closed) return false;
  gofmt::error err;
  if (s_->rows->Next(&s_->row, &err)) {
    s_->have_row = true;
    return true;
  }
  s_->have_row = false;
  if (err) s_->err = err;
  s_->Close();  // at the end: a failure reported after the rows lands in err
  return false;
}

gofmt::error Rows::Err() const { return s_ ? s_->err : nullptr; }

gofmt::error Rows::Close() { return s_ ? s_->Close() : nullptr; }

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  return s_ ? s_->columns : none;
}

const std::vector<Value>& Rows::Values() const {
  static const std::vector<Value> none;
  return s_ && s_->have_row ? s_->row : none;
}

gofmt::error Rows::CheckScan(size_t n) const {
  if (!s_ || s_->closed) return NewError("sql: Rows are closed");
  if (!s_->have_row) return NewError("sql: Scan called without calling Next");
  if (n != s_->row.size())
    return NewError("sql: expected " + std::to_string(s_->row.size()) + " destination arguments in Scan, not " +
                    std::to_string(n));
  return nullptr;
}

gofmt::error Rows::ColumnError(size_t i, gofmt::error err) const {
  if (!err) return nullptr;
  std::string name = i < s_->columns.size() ? s_->columns[i] : "";
  return NewError("sql: Scan error on column index " + std::to_string(i) + ", name \"" + name + "\": " + err->Error());
}

// ---- Stmt ------------------------------------------------------------------

Stmt::Stmt(std::shared_ptr<internal::StmtState> s, std::shared_ptr<internal::TxState> tx, bool owns)
    : s_(std::move(s)), tx_(std::move(tx)), owns_(owns) {}

Stmt::~Stmt() {
  if (owns_) Close();
}

const std::string& Stmt::query() const { return s_->query; }

gofmt::error Stmt::Close() {
  if (owns_) s_->closed = true;  // handles go when their connection is next taken or returned
  return nullptr;
}

gofmt::Result<Result> Stmt::Exec(const Args& args) {
  if (s_->closed) return {Result(), ErrStmtClosed};
  driver::ExecResult r;
  auto run = [&](ConnEntry& c) -> gofmt::error {
    driver::Stmt* h = nullptr;
    if (auto err = internal::HandleFor(c, s_, &h)) return err;
    if (auto err = internal::CheckArgs(*h, args)) return err;
    return h->Exec(args, &r);
  };
  gofmt::error err;
  if (tx_) {
    base::MutexLock lk(tx_->mu);
    if (tx_->done) return {Result(), ErrTxDone};
    err = run(*tx_->conn);
  } else {
    auto [c, e] = s_->pool->Acquire();
    if (e) return {Result(), e};
    err = run(*c);
  }
  if (err) return {Result(), err};
  return {Result(r), nullptr};
}

gofmt::Result<Rows> Stmt::Query(const Args& args) {
  if (s_->closed) return {Rows(), ErrStmtClosed};
  std::unique_ptr<driver::Rows> dr;
  auto run = [&](ConnEntry& c) -> gofmt::error {
    driver::Stmt* h = nullptr;
    if (auto err = internal::HandleFor(c, s_, &h)) return err;
    if (auto err = internal::CheckArgs(*h, args)) return err;
    return h->Query(args, &dr);
  };
  if (tx_) {
    base::MutexLock lk(tx_->mu);
    if (tx_->done) return {Rows(), ErrTxDone};
    if (auto err = run(*tx_->conn)) return {Rows(), err};
    auto rs = internal::NewRows(std::move(dr));
    rs->tx = tx_;
    tx_->open_rows.push_back(rs.get());
    return {Rows(std::move(rs)), nullptr};
  }
  auto [c, e] = s_->pool->Acquire();
  if (e) return {Rows(), e};
  if (auto err = run(*c)) return {Rows(), err};
  auto rs = internal::NewRows(std::move(dr));
  rs->conn = std::move(c);
  return {Rows(std::move(rs)), nullptr};
}

Row Stmt::QueryRow(const Args& args) {
  auto [rows, err] = Query(args);
  if (err) return Row(err);
  return Row(std::move(rows));
}

// ---- Tx --------------------------------------------------------------------

Tx::Tx() = default;
Tx::Tx(std::shared_ptr<internal::TxState> s) : s_(std::move(s)) {}
Tx::Tx(Tx&& o) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (s_) s_->End(false);
    s_ = std::move(o.s_);
  }
  return *this;
}
Tx::~Tx() {
  if (s_) s_->End(false);  // a no-op (ErrTxDone) after Commit or Rollback
}

bool Tx::active() const {
  if (!s_) return false;
  base::MutexLock lk(s_->mu);
  return !s_->done;
}

gofmt::Result<Result> Tx::Exec(std::string_view query, const Args& args) {
  if (!s_) return {Result(), ErrTxDone};
  base::MutexLock lk(s_->mu);
  if (s_->done) return {Result(), ErrTxDone};
  driver::ExecResult r;
  if (auto err = s_->conn->conn->Exec(std::string(query), args, &r)) return {Result(), err};
  return {Result(r), nullptr};
}

gofmt::Result<Rows> Tx::Query(std::string_view query, const Args& args) {
  if (!s_) return {Rows(), ErrTxDone};
  base::MutexLock lk(s_->mu);
  if (s_->done) return {Rows(), ErrTxDone};
  std::unique_ptr<driver::Rows> dr;
  if (auto err = s_->conn->conn->Query(std::string(query), args, &dr)) return {Rows(), err};
  auto rs = internal::NewRows(std::move(dr));
  rs->tx = s_;
  s_->open_rows.push_back(rs.get());
  return {Rows(std::move(rs)), nullptr};
}

Row Tx::QueryRow(std::string_view query, const Args& args) {
  auto [rows, err] = Query(query, args);
  if (err) return Row(err);
  return Row(std::move(rows));
}

gofmt::Result<std::shared_ptr<Stmt>> Tx::Prepare(std::string_view query) {
  if (!s_) return {nullptr, ErrTxDone};
  base::MutexLock lk(s_->mu);
  if (s_->done) return {nullptr, ErrTxDone};
  auto st = std::make_shared<internal::StmtState>();
  st->pool = s_->pool;
  st->query = std::string(query);
  st->id = s_->pool->next_stmt_id++;
  driver::Stmt* h = nullptr;
  if (auto err = internal::HandleFor(*s_->conn, st, &h)) return {nullptr, err};
  s_->own_stmts.push_back(st);
  return {std::shared_ptr<Stmt>(new Stmt(st, s_, true)), nullptr};
}

std::shared_ptr<Stmt> Tx::UseStmt(const std::shared_ptr<Stmt>& stmt) {
  return std::shared_ptr<Stmt>(new Stmt(stmt->s_, s_, false));
}

gofmt::error Tx::Commit() { return s_ ? s_->End(true) : ErrTxDone; }
gofmt::error Tx::Rollback() { return s_ ? s_->End(false) : ErrTxDone; }

// ---- Pool ------------------------------------------------------------------

Pool::~Pool() { Close(); }

void Pool::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<ConnEntry>> drop;
  {
    base::MutexLock lk(s_->mu);
    s_->max_open = std::max(n, 0);
    if (s_->max_open > 0 && s_->max_idle > s_->max_open) s_->max_idle = s_->max_open;
    s_->TrimIdle(&drop);
  }
  s_->cv.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<ConnEntry>> drop;
  base::MutexLock lk(s_->mu);
  s_->max_idle = std::max(n, 0);
  if (s_->max_open > 0 && s_->max_idle > s_->max_open) s_->max_idle = s_->max_open;
  s_->TrimIdle(&drop);
}

void Pool::SetConnMaxLifetime(std::chrono::milliseconds d) {
  base::MutexLock lk(s_->mu);
  s_->lifetime = d.count() > 0 ? d : std::chrono::milliseconds(0);
}

gofmt::error Pool::Ping() {
  auto [c, err] = s_->Acquire();
  if (err) return err;
  return c->conn->Ping();
}

gofmt::Result<Result> Pool::Exec(std::string_view query, const Args& args) {
  auto [c, aerr] = s_->Acquire();
  if (aerr) return {Result(), aerr};
  driver::ExecResult r;
  if (auto err = c->conn->Exec(std::string(query), args, &r)) return {Result(), err};
  return {Result(r), nullptr};
}

gofmt::Result<Rows> Pool::Query(std::string_view query, const Args& args) {
  for (bool again = false;; again = true) {
    auto [c, aerr] = s_->Acquire(again);
    if (aerr) return {Rows(), aerr};
    std::unique_ptr<driver::Rows> dr;
    const auto start = internal::Clock::now();
    if (auto err = c->conn->Query(std::string(query), args, &dr)) {
      // A connection the server ended just after it went idle fails the next
      // statement at once: a query, which changes nothing, is asked once more
      // on a connection looked at first. (A write is not: it may have been
      // done. Nor is a query that waited for a silent server: a new
      // connection would only wait again.)
      if (!again && c->unlooked && !c->conn->Healthy() &&
          internal::Clock::now() - start < std::chrono::seconds(ConnectTimeout(s_->settings))) {
        continue;
      }
      return {Rows(), err};
    }
    auto rs = internal::NewRows(std::move(dr));
    rs->conn = std::move(c);
    return {Rows(std::move(rs)), nullptr};
  }
}

Row Pool::QueryRow(std::string_view query, const Args& args) {
  auto [rows, err] = Query(query, args);
  if (err) return Row(err);
  return Row(std::move(rows));
}

gofmt::Result<std::shared_ptr<Stmt>> Pool::Prepare(std::string_view query) {
  auto st = std::make_shared<internal::StmtState>();
  st->pool = s_;
  st->query = std::string(query);
  st->id = s_->next_stmt_id++;
  auto [c, aerr] = s_->Acquire();
  if (aerr) return {nullptr, aerr};
  driver::Stmt* h = nullptr;
  if (auto err = internal::HandleFor(*c, st, &h)) return {nullptr, err};
  return {std::shared_ptr<Stmt>(new Stmt(st, nullptr, true)), nullptr};
}

Pool::Reservation::Reservation(std::shared_ptr<internal::ReservationState> s) : s_(std::move(s)) {
  if (s_) internal::tls_reservations.push_back(s_);
}

Pool::Reservation::~Reservation() {
  if (!s_) return;
  auto& list = internal::tls_reservations;
  list.erase(std::remove(list.begin(), list.end(), s_), list.end());
  s_->pool->EndReservation(s_);
}

gofmt::Result<std::unique_ptr<Pool::Reservation>> Pool::Reserve(int n) {
  // An outer reservation of this thread serves: waiting for more while
  // holding it is what reserving avoids.
  if (s_->Reservation() || n <= 0) return {std::make_unique<Reservation>(nullptr), nullptr};
  auto r = std::make_shared<internal::ReservationState>(s_);
  if (auto err = s_->Reserve(n, r)) return {nullptr, err};
  return {std::make_unique<Reservation>(r), nullptr};
}

gofmt::Result<Tx> Pool::Begin() {
  auto [c, aerr] = s_->Acquire();
  if (aerr) return {Tx(), aerr};
  if (auto err = c->conn->Begin()) return {Tx(), err};
  return {Tx(std::make_shared<internal::TxState>(s_, std::move(c))), nullptr};
}

gofmt::error Pool::Close() {
  std::vector<std::unique_ptr<ConnEntry>> drop;
  {
    base::MutexLock lk(s_->mu);
    if (s_->closed) return nullptr;
    s_->closed = true;
    s_->num_open -= static_cast<int>(s_->idle.size());
    drop = std::move(s_->idle);
    s_->idle.clear();
  }
  s_->cv.notify_all();
  return nullptr;
}

PoolStats Pool::Stats() const {
  base::MutexLock lk(s_->mu);
  PoolStats st;
  st.max_open = s_->max_open;
  st.open = s_->num_open;
  st.idle = static_cast<int>(s_->idle.size());
  st.in_use = st.open - st.idle;
  st.wait_count = s_->wait_count;
  return st;
}

Kind Pool::kind() const { return s_->settings.kind; }

gofmt::Result<std::shared_ptr<Pool>> Open(const ConnSettings& settings) {
  if (auto err = ValidateSettings(settings)) return {nullptr, err};
  auto st = std::make_shared<internal::PoolState>();
  st->settings = settings;
  st->drv = driver::ForKind(settings.kind);
  return {std::shared_ptr<Pool>(new Pool(st)), nullptr};
}

}  // namespace sql
