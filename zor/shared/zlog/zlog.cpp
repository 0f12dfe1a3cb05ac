#include "zor/shared/zlog/zlog.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/exec/exec.h"
#include "platform/gotime/gotime.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog_testing.h"

namespace zlog {

namespace detail {
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<bool> g_initialised{false};
}  // namespace detail

namespace {

using detail::g_initialised;
using detail::g_level;

// Hands level values from the level source to one follower thread, so that
// the source's thread never waits for a log write.
class Follower {
 public:
  void Push(std::string value) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
  }
  // Starts the thread; it runs until the process ends.
  static void Start(const std::shared_ptr<Follower>& self) {
    std::thread([self] {
      for (;;) {
        std::string value;
        {
          std::unique_lock lk(self->mu_);
          self->cv_.wait(lk, [&] { return !self->queue_.empty(); });
          value = std::move(self->queue_.front());
          self->queue_.pop_front();
        }
        SetLogLevel(value);
      }
    }).detach();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
};

// Where entries go. Published whole and never changed afterwards.
struct Output {
  std::shared_ptr<LogFile> file;  // null: standard output, console mode
  int fd = STDOUT_FILENO;
  bool file_mode() const { return file != nullptr; }
};

std::shared_ptr<const Output> MakeOutput(std::shared_ptr<LogFile> file) {
  auto out = std::make_shared<Output>();
  if (file) {
    out->fd = file->fd();
    out->file = std::move(file);
  }
  return out;
}

// Process-wide state. Never destroyed: threads may log while the process ends.
struct State {
  std::mutex init_mu;  // one initialisation at a time

  std::mutex out_mu;
  std::shared_ptr<const Output> out = MakeOutput(nullptr);  // guarded by out_mu
  // Bumped after each change of out, so that a thread sees a change with one load.
  std::atomic<std::uint64_t> out_gen{1};

  std::mutex misc_mu;
  LevelSource source;
  std::string comp_name = "ZOR";
};

State& S() {
  static State* const state = new State;
  return *state;
}

void SetOutput(std::shared_ptr<LogFile> file) {
  auto out = MakeOutput(std::move(file));
  std::lock_guard lk(S().out_mu);
  S().out = std::move(out);
  S().out_gen.fetch_add(1, std::memory_order_release);
}

void Pause(unsigned spins) {
  if (spins < 64) {
    __builtin_ia32_pause();
  } else {
    ::sched_yield();
  }
}

// Entries go out through slots. Each thread appends its whole entries, in call
// order, to a slot of its own; the one thread that holds the writer role at a
// time takes the pending text of every slot that has some, by swapping buffers,
// and writes it all with one writev, one iovec per slot and output. Composing
// and appending take no shared lock, the file gets few large appends, and an
// entry stays whole because only the writer writes.
//
// A slot lives for the rest of the process: a thread hands it back when it
// ends, and a later thread takes it over, pending text and all.
struct Segment {
  const Output* out;  // kept alive by the slot's ref or retired
  std::size_t end;    // end of its text in pending
};

struct alignas(64) Slot {
  std::mutex mu;  // held for a copy or a swap, nearly always by the owner alone
  // Guarded by mu.
  std::string pending;
  std::vector<Segment> segments;
  std::shared_ptr<const Output> ref;                   // the output of the last entry
  std::vector<std::shared_ptr<const Output>> retired;  // earlier outputs with pending text
  bool listed = false;                                 // on g_listed
  bool owned = false;                                  // a live thread appends to it
  Slot* next_listed = nullptr;
  std::uint64_t appended = 0;  // bytes appended in all

  std::atomic<std::size_t> pending_bytes{0};  // size of pending, for waiting callers
  std::atomic<std::uint64_t> written{0};      // bytes of appended that are written
};

// A slot's own backlog past which its thread waits for the writer.
constexpr std::size_t kMaxPendingBytes = 256 * 1024;

// Slots with pending text, newest first.
std::atomic<Slot*> g_listed{nullptr};

std::mutex g_free_mu;
std::vector<Slot*> g_free_slots;  // guarded by g_free_mu

Slot* AcquireSlot() {
  Slot* slot = nullptr;
  {
    std::lock_guard lk(g_free_mu);
    if (!g_free_slots.empty()) {
      slot = g_free_slots.back();
      g_free_slots.pop_back();
    }
  }
  if (slot == nullptr) slot = new Slot;
  std::lock_guard lk(slot->mu);
  slot->owned = true;
  return slot;
}

void ReleaseSlot(Slot* slot) {
  {
    std::lock_guard lk(slot->mu);
    slot->owned = false;
    // With text still pending, the writer that takes it lets the output go.
    if (slot->pending.empty()) slot->ref.reset();
  }
  std::lock_guard lk(g_free_mu);
  g_free_slots.push_back(slot);
}

// Appends one whole entry for out; returns the slot's byte count after it.
std::uint64_t Append(Slot& slot, const std::shared_ptr<const Output>& out, std::string_view line) {
  std::lock_guard lk(slot.mu);
  if (slot.ref != out) {
    if (!slot.pending.empty()) slot.retired.push_back(std::move(slot.ref));
    slot.ref = out;
  }
  if (slot.segments.empty() || slot.segments.back().out != out.get()) {
    slot.segments.push_back({out.get(), slot.pending.size()});
  }
  slot.pending.append(line);
  slot.segments.back().end = slot.pending.size();
  slot.appended += line.size();
  slot.pending_bytes.store(slot.pending.size(), std::memory_order_relaxed);
  if (!slot.listed) {
    slot.listed = true;
    Slot* head = g_listed.load(std::memory_order_relaxed);
    do {
      slot.next_listed = head;
    } while (!g_listed.compare_exchange_weak(head, &slot, std::memory_order_seq_cst, std::memory_order_relaxed));
  }
  return slot.appended;
}

// The writer role. A holder that has written a while offers the role;
// the next caller that appends claims it and takes over once the holder has
// finished its round, so that nobody writes for others without bound while
// they keep appending. A holder with nothing left gives the role up.
enum Role : unsigned { kIdle, kHeld, kOffered, kClaimed, kHanded };
std::atomic<unsigned> g_role{kIdle};
// A holder offers the role after this many rounds or bytes: rounds of a few
// short entries cost little, and each claim makes the claimer wait for the
// holder's round.
constexpr unsigned kRoundsBeforeOffer = 8;
constexpr std::size_t kBytesBeforeOffer = 512 * 1024;
// Set by Fatalf: no caller takes the role any more, and holders give it up at
// the end of their round, so that the fatal caller gets it and the process
// ends while nobody else writes.
std::atomic<bool> g_closing{false};

// What the writer keeps between rounds; used only by the role's holder.
struct Taken {
  Slot* slot;
  std::string text;
  std::size_t first_segment;
  std::uint64_t appended;
};
struct Piece {
  int fd;
  const char* data;
  std::size_t size;
};
struct WriterState {
  std::vector<Taken> taken;
  std::vector<Segment> segments;
  std::vector<std::shared_ptr<const Output>> holds;
  std::vector<Piece> pieces;
  std::vector<std::string> spare;  // emptied buffers, swapped into slots
};
WriterState& Writer() {
  static WriterState* const w = new WriterState;
  return *w;
}
// Buffers that grew past this are let go after their round.
constexpr std::size_t kKeptBufferBytes = kMaxPendingBytes + 64 * 1024;
// Counts the writer's rounds, so that a caller whose backlog is full can sleep
// until the next one.
std::atomic<std::uint32_t> g_rounds{0};

// Writes the pieces in order, consecutive ones of one descriptor with one
// writev (IOV_MAX at a time).
void WritePieces(const Piece* pieces, std::size_t n) {
  struct iovec iov[IOV_MAX];
  std::size_t i = 0;
  while (i < n) {
    const int fd = pieces[i].fd;
    std::size_t count = 0;
    while (i + count < n && count < IOV_MAX && pieces[i + count].fd == fd) {
      iov[count].iov_base = const_cast<char*>(pieces[i + count].data);
      iov[count].iov_len = pieces[i + count].size;
      ++count;
    }
    i += count;
    struct iovec* left = iov;
    std::size_t left_count = count;
    while (left_count > 0) {
      const ssize_t written = ::writev(fd, left, static_cast<int>(left_count));
      if (written < 0) {
        if (errno == EINTR) continue;
        const std::string msg = "Failed to write to log, " + exec::ErrnoText(errno) + "\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
        break;
      }
      // A short write: go on after the bytes that went out.
      auto rest = static_cast<std::size_t>(written);
      while (left_count > 0 && rest >= left->iov_len) {
        rest -= left->iov_len;
        ++left;
        --left_count;
      }
      if (left_count > 0) {
        left->iov_base = static_cast<char*>(left->iov_base) + rest;
        left->iov_len -= rest;
      }
    }
  }
}

// One round of the writer: takes the pending text of the listed slots and
// writes it; returns the bytes written.
std::size_t WriteRound(Slot* list) {
  WriterState& w = Writer();
  for (Slot* slot = list; slot != nullptr;) {
    Slot* const next = slot->next_listed;  // read before the slot can be listed again
    std::string text;
    if (!w.spare.empty()) {
      text = std::move(w.spare.back());
      w.spare.pop_back();
    }
    {
      std::lock_guard lk(slot->mu);
      slot->listed = false;
      text.swap(slot->pending);
      w.taken.push_back({slot, std::string(), w.segments.size(), slot->appended});
      w.segments.insert(w.segments.end(), slot->segments.begin(), slot->segments.end());
      slot->segments.clear();
      for (auto& old : slot->retired) w.holds.push_back(std::move(old));
      slot->retired.clear();
      if (slot->owned) {
        w.holds.push_back(slot->ref);
      } else {
        w.holds.push_back(std::move(slot->ref));
        slot->ref.reset();
      }
      slot->pending_bytes.store(0, std::memory_order_relaxed);
    }
    w.taken.back().text = std::move(text);
    slot = next;
  }
  w.pieces.clear();
  for (std::size_t i = 0; i < w.taken.size(); ++i) {
    const Taken& t = w.taken[i];
    const std::size_t last = i + 1 < w.taken.size() ? w.taken[i + 1].first_segment : w.segments.size();
    std::size_t begin = 0;
    for (std::size_t s = t.first_segment; s < last; ++s) {
      const Segment& seg = w.segments[s];
      if (seg.end > begin) w.pieces.push_back({seg.out->fd, t.text.data() + begin, seg.end - begin});
      begin = seg.end;
    }
  }
  WritePieces(w.pieces.data(), w.pieces.size());
  std::size_t bytes = 0;
  for (const Piece& piece : w.pieces) bytes += piece.size;
  for (Taken& t : w.taken) {
    t.slot->written.store(t.appended, std::memory_order_release);
    t.text.clear();
    if (t.text.capacity() <= kKeptBufferBytes) w.spare.push_back(std::move(t.text));
  }
  w.taken.clear();
  w.segments.clear();
  w.holds.clear();
  w.pieces.clear();
  g_rounds.fetch_add(1, std::memory_order_seq_cst);
  g_rounds.notify_all();
  return bytes;
}

// Gives the claimed role to its claimer.
void HandRole() {
  g_role.store(kHanded, std::memory_order_seq_cst);
  g_role.notify_all();
}

// Leaves the role to its claimer, or free.
void LeaveRole() {
  unsigned role = g_role.load(std::memory_order_seq_cst);
  for (;;) {
    if (role == kClaimed) return HandRole();
    if (g_role.compare_exchange_weak(role, kIdle, std::memory_order_seq_cst)) return;
  }
}

// Waits until the holder whose offer this caller claimed hands the role over.
void TakeHandedRole() {
  for (unsigned spins = 0; spins < 200 && g_role.load(std::memory_order_acquire) != kHanded; ++spins) {
    __builtin_ia32_pause();
  }
  g_role.wait(kClaimed, std::memory_order_acquire);
  g_role.store(kHeld, std::memory_order_seq_cst);
}

// As the holder of the role: rounds until no slot is listed, or until another
// caller claims the offered role.
void RunWriter() {
  unsigned rounds = 0;
  std::size_t bytes = 0;
  for (;;) {
    if (g_closing.load(std::memory_order_seq_cst)) return LeaveRole();
    Slot* const list = g_listed.exchange(nullptr, std::memory_order_seq_cst);
    if (list != nullptr) {
      bytes += WriteRound(list);
      ++rounds;
    }
    unsigned role = g_role.load(std::memory_order_seq_cst);
    if (role == kClaimed) return HandRole();
    if (list == nullptr) {
      if (!g_role.compare_exchange_strong(role, kIdle, std::memory_order_seq_cst)) return HandRole();  // claimed meanwhile
      // A slot listed while the role was given up is written here, or by the
      // caller that listed it.
      unsigned idle = kIdle;
      if (g_listed.load(std::memory_order_seq_cst) == nullptr || g_closing.load(std::memory_order_seq_cst) ||
          !g_role.compare_exchange_strong(idle, kHeld, std::memory_order_seq_cst)) {
        return;
      }
      rounds = 0;
      bytes = 0;
      continue;
    }
    if ((rounds >= kRoundsBeforeOffer || bytes >= kBytesBeforeOffer) && role == kHeld) {
      g_role.compare_exchange_strong(role, kOffered);
    }
  }
}

// Takes the role when it is free or offered and writes; false when another
// caller holds it (that holder writes what is listed before it stops).
bool TakeTurn() {
  if (g_closing.load(std::memory_order_seq_cst)) return false;
  unsigned role = g_role.load(std::memory_order_seq_cst);
  if (role == kIdle && g_role.compare_exchange_strong(role, kHeld, std::memory_order_seq_cst)) {
    RunWriter();
    return true;
  }
  if (role == kOffered && g_role.compare_exchange_strong(role, kClaimed, std::memory_order_seq_cst)) {
    TakeHandedRole();
    RunWriter();
    return true;
  }
  return false;
}

// Hands one whole entry to the write path; it is written before this call
// returns, or by the holder of the role before that holder's call returns.
std::uint64_t WriteEntry(Slot& slot, const std::shared_ptr<const Output>& out, std::string_view line) {
  const std::uint64_t upto = Append(slot, out, line);
  // A backlog past the bound waits for the writer's next round.
  for (;;) {
    const std::uint32_t rounds = g_rounds.load(std::memory_order_seq_cst);
    if (slot.pending_bytes.load(std::memory_order_seq_cst) <= kMaxPendingBytes) break;
    if (TakeTurn()) continue;
    if (g_role.load(std::memory_order_seq_cst) != kIdle) g_rounds.wait(rounds, std::memory_order_seq_cst);
  }
  TakeTurn();
  return upto;
}

// How long Fatalf and Panicf wait for their entries to be written: other
// threads may go on logging, and the output may block.
constexpr std::chrono::milliseconds kFlushBound{1000};

// Returns once the slot's text up to upto is written, or at the bound.
void WaitWritten(Slot& slot, std::uint64_t upto) {
  const auto until = std::chrono::steady_clock::now() + kFlushBound;
  for (unsigned spins = 0; slot.written.load(std::memory_order_acquire) < upto; ++spins) {
    if (TakeTurn()) continue;
    if (std::chrono::steady_clock::now() >= until) return;
    Pause(spins);
  }
}

// Ends the process with status 1 once everything listed is written, while no
// other thread writes, so that no entry is cut short; at the bound it ends
// the process anyway.
[[noreturn]] void WriteAllAndExit() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(kFlushBound);
      std::_Exit(1);
    }).detach();
  } catch (const std::system_error&) {
    // No watchdog: the wait below is then as long as the output blocks.
  }
  g_closing.store(true, std::memory_order_seq_cst);
  for (unsigned spins = 0;; ++spins) {
    unsigned role = g_role.load(std::memory_order_seq_cst);
    if (role == kIdle && g_role.compare_exchange_strong(role, kHeld, std::memory_order_seq_cst)) break;
    if (role == kOffered && g_role.compare_exchange_strong(role, kClaimed, std::memory_order_seq_cst)) {
      TakeHandedRole();
      break;
    }
    Pause(spins);
  }
  if (Slot* list = g_listed.exchange(nullptr, std::memory_order_seq_cst)) WriteRound(list);
  std::fflush(nullptr);
  std::_Exit(1);
}

// What each thread keeps between its entries, so that an entry is composed
// without locks and, once warm, without allocations.
struct PerThread {
  std::string line;
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::string time_field;  // time="..." of that second
  std::uint64_t out_gen = 0;
  std::shared_ptr<const Output> out;
  Slot* const slot = AcquireSlot();

  PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;
  ~PerThread() { ReleaseSlot(slot); }
};

// A line buffer that grew past this is given back after its entry.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

// The thread's state, or null once the thread's destructors have run (an
// entry made then is composed in a temporary state).
thread_local PerThread* t_state = nullptr;
thread_local bool t_state_gone = false;
struct PerThreadOwner {
  std::unique_ptr<PerThread> state;
  ~PerThreadOwner() {
    t_state = nullptr;
    t_state_gone = true;
  }
};
thread_local PerThreadOwner t_owner;

PerThread* ThisThread() {
  if (t_state != nullptr || t_state_gone) return t_state;
  t_owner.state = std::make_unique<PerThread>();
  t_state = t_owner.state.get();
  return t_state;
}

const Output& CurrentOutput(PerThread& t) {
  const std::uint64_t gen = S().out_gen.load(std::memory_order_acquire);
  if (gen != t.out_gen || !t.out) {
    std::lock_guard lk(S().out_mu);
    t.out = S().out;
    t.out_gen = S().out_gen.load(std::memory_order_relaxed);
  }
  return *t.out;
}

// Set while this thread initialises the facade, so that entries made during
// the initialisation (an invalid level name, the level source's own logging)
// are written with the present output instead of initialising again.
thread_local bool t_in_init = false;

class InInit {
 public:
  InInit() : saved_(t_in_init) { t_in_init = true; }
  ~InInit() { t_in_init = saved_; }
  InInit(const InInit&) = delete;
  InInit& operator=(const InInit&) = delete;

 private:
  bool saved_;
};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

bool ParseLevel(std::string_view name, Level* out) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},  {"warn", Level::Warning},
      {"warning", Level::Warning}, {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [n, l] : kNames) {
    if (lower == n) {
      *out = l;
      return true;
    }
  }
  return false;
}

constexpr bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

constexpr std::array<bool, 256> kBare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = IsBareChar(static_cast<char>(c));
  return t;
}();

void AppendValue(std::string& out, std::string_view value, bool file_mode) {
  bool bare = file_mode;
  if (bare) {
    for (char c : value) {
      if (!kBare[static_cast<unsigned char>(c)]) {
        bare = false;
        break;
      }
    }
  }
  if (bare) {
    out += value;
  } else {
    gofmt::AppendQuote(out, value);
  }
}

void AppendField(std::string& out, std::string_view key, std::string_view value, bool file_mode) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  AppendValue(out, value, file_mode);
}

// The qualified name of a function from its compiler signature:
// "virtual void ns::C::M(int) const" gives "ns::C::M".
std::string QualifiedName(std::string_view sig) {
  if (auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // The name ends at the first "(" outside angle brackets that does not
  // belong to an operator name.
  std::size_t end = std::string_view::npos;
  int angle = 0;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '<') {
      if (sig.substr(0, i).ends_with("operator")) continue;
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == '(' && angle == 0) {
      if (sig.substr(0, i).ends_with("operator") && sig.substr(i).starts_with("()")) {
        ++i;
        continue;
      }
      end = i;
      break;
    }
  }
  std::string_view name = sig.substr(0, end);
  // Drop the return type and specifiers: the text up to the last blank
  // outside angle brackets.
  angle = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    if (name[i] == '>' && angle > 0) --angle;
    if (name[i] == ' ' && angle == 0) start = i + 1;
  }
  return std::string(name.substr(start));
}

std::string SourceText(const std::source_location& where) {
  std::string_view file = where.file_name() ? where.file_name() : "";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  std::string func = where.function_name() ? QualifiedName(where.function_name()) : "";
  if (file.empty()) file = "???";
  if (func.empty()) func = "???";
  const unsigned line = (file == "???") ? 0 : where.line();
  return gofmt::Sprintf("%s:%s:%d", file, func, line);
}

// The "source" texts of the call sites seen so far, computed once per site:
// an open-addressed table whose slots are filled once and never emptied, so
// that a lookup takes no lock.
struct SourceEntry {
  const char* file;
  const char* function;
  std::uint_least32_t line;
  std::string text;
};
constexpr std::size_t kSourceSlots = 8192;  // a power of two
constexpr std::size_t kSourceProbes = 32;
std::atomic<const SourceEntry*> g_sources[kSourceSlots];

bool SameSite(const SourceEntry& e, const std::source_location& where) {
  return e.file == where.file_name() && e.function == where.function_name() && e.line == where.line();
}

// The "source" value of a call site; *scratch holds it when the table is full.
const std::string& SourceOf(const std::source_location& where, std::string* scratch) {
  const auto key = reinterpret_cast<std::uintptr_t>(where.function_name()) * 31 +
                   reinterpret_cast<std::uintptr_t>(where.file_name()) + where.line();
  std::size_t slot = (key * 0x9E3779B97F4A7C15ULL) >> 51;  // 13 bits: kSourceSlots
  for (std::size_t probe = 0; probe < kSourceProbes; ++probe, slot = (slot + 1) & (kSourceSlots - 1)) {
    const SourceEntry* e = g_sources[slot].load(std::memory_order_acquire);
    if (e == nullptr) {
      auto made = new SourceEntry{where.file_name(), where.function_name(), where.line(), SourceText(where)};
      if (g_sources[slot].compare_exchange_strong(e, made, std::memory_order_acq_rel)) return made->text;
      delete made;  // another thread filled the slot first; e is its entry
    }
    if (SameSite(*e, where)) return e->text;
  }
  *scratch = SourceText(where);
  return *scratch;
}

// Appends the time pair of the second now, from the thread's copy when the
// second has not changed; the local zone is looked up once per new second.
void AppendTime(PerThread& t, std::string& line) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != t.second) {
    t.time_field.clear();
    AppendField(t.time_field, "time", gotime::Time::Unix(now.tv_sec).FormatRFC3339(), true);
    t.second = now.tv_sec;
  }
  line += t.time_field;
}

void InitLocked(const Logger& setup) {
  InInit guard;
  SetOutput(setup.File);
  if (!setup.LogLevel.empty()) {
    SetLogLevel(setup.LogLevel);
    g_initialised.store(true, std::memory_order_release);
    return;
  }
  LevelSource source;
  {
    std::lock_guard lk(S().misc_mu);
    source = S().source;
  }
  std::string current;
  gofmt::error err;
  auto follower = std::make_shared<Follower>();
  if (source) {
    err = source(&current, [follower](std::string value) { follower->Push(std::move(value)); });
  } else {
    err = gofmt::NewError("no log level source");
  }
  if (err) {
    SetLogLevel("debug");
    return;
  }
  SetLogLevel(current);
  Follower::Start(follower);
  g_initialised.store(true, std::memory_order_release);
}

// Composes the entry and hands it to the write path; with wait, returns once
// it is written (or at the flush bound).
void EmitEntry(Level level, std::string_view message, const std::source_location& where, bool wait) {
  const int current = g_level.load(std::memory_order_relaxed);
  if (static_cast<int>(level) > current) return;

  PerThread* mine = ThisThread();
  std::optional<PerThread> temporary;
  PerThread& t = mine ? *mine : temporary.emplace();
  const Output& out = CurrentOutput(t);
  const bool file_mode = out.file_mode();

  std::string& line = t.line;
  line.clear();
  if (file_mode) AppendTime(t, line);
  AppendField(line, "level", LevelName(level), file_mode);
  if (!message.empty()) AppendField(line, "msg", message, file_mode);
  if (current == static_cast<int>(Level::Debug)) {
    std::string scratch;
    AppendField(line, "source", SourceOf(where, &scratch), file_mode);
  }
  line += '\n';
  const std::uint64_t upto = WriteEntry(*t.slot, t.out, line);
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  if (wait) WaitWritten(*t.slot, upto);
}

}  // namespace

std::shared_ptr<LogFile> LogFile::Open(const std::string& path, gofmt::error* err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (err) *err = pyxerr::NewOsError("open", path, errno);
    return nullptr;
  }
  if (err) *err = nullptr;
  return std::make_shared<LogFile>(fd);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace detail {

bool GateSlow(Level min) {
  if (g_initialised.load(std::memory_order_acquire)) {
    return g_level.load(std::memory_order_relaxed) >= static_cast<int>(min);
  }
  if (!t_in_init) {
    // A call that finds another thread initialising does not wait for it: the
    // level source may itself be waiting for a lock held by this thread.
    std::unique_lock lk(S().init_mu, std::try_to_lock);
    if (lk.owns_lock() && !g_initialised.load(std::memory_order_acquire)) InitLocked(Logger{});
  }
  return true;
}

void Emit(Level level, std::string_view message, const std::source_location& where) {
  EmitEntry(level, message, where, false);
}

void EmitList(Level level, const First* first, std::span<const gofmt::Arg> rest, const std::source_location& where) {
  if (first == nullptr) {
    Emit(level, gofmt::VsprintList({}), where);
  } else if (rest.empty()) {
    Emit(level, gofmt::VsprintList(std::span(&first->value, 1)), where);
  } else {
    std::vector<gofmt::Arg> all;
    all.reserve(rest.size() + 1);
    all.push_back(first->value);
    all.insert(all.end(), rest.begin(), rest.end());
    Emit(level, gofmt::VsprintList(all), where);
  }
}

void EmitFormat(Level level, const Format& format, std::span<const gofmt::Arg> values) {
  Emit(level, gofmt::Vsprintf(format.text, values), format.where);
}

void ExitFatal() { WriteAllAndExit(); }

void RaisePanic(const Format& format, std::span<const gofmt::Arg> values) {
  const std::string message = gofmt::Vsprintf(format.text, values);
  EmitEntry(Level::Panic, message, format.where, true);
  throw Panic(message);
}

}  // namespace detail

gofmt::error ZlogInit(const Logger& setup) {
  if (t_in_init) return nullptr;
  std::lock_guard lk(S().init_mu);
  InitLocked(setup);
  return nullptr;
}

gofmt::error SetLogLevel(std::string_view name) {
  Level level;
  if (ParseLevel(name, &level)) {
    g_level.store(static_cast<int>(level), std::memory_order_relaxed);
    return nullptr;
  }
  g_level.store(static_cast<int>(Level::Error), std::memory_order_relaxed);
  gofmt::error err = gofmt::Errorf("not a valid log level: %q", name);
  LogFields{mod::ZLOG, op::SETLOGLEVEL, err}.Error("Set to default log level Error");
  return err;
}

void SetCompName(std::string name) {
  std::lock_guard lk(S().misc_mu);
  S().comp_name = std::move(name);
}

void SetLevelSource(LevelSource source) {
  std::lock_guard lk(S().misc_mu);
  S().source = std::move(source);
}

namespace testing {

void Reset() {
  std::lock_guard init(S().init_mu);
  SetOutput(nullptr);
  {
    std::lock_guard lk(S().misc_mu);
    S().source = nullptr;
    S().comp_name = "ZOR";
  }
  g_level.store(static_cast<int>(Level::Info));
  g_initialised.store(false);
}

}  // namespace testing

}  // namespace zlog
