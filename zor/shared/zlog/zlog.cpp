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

struct Piece;

// What each thread keeps between its entries, so that an entry is composed
// without locks and, once warm, without allocations.
struct PerThread {
  std::string line;
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::string time_field;  // time="..." of that second
  std::uint64_t out_gen = 0;
  std::shared_ptr<const Output> out;
  std::vector<Piece> pieces;  // while this thread writes for others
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

// Entries are written by whichever caller finds no write in progress. It
// writes, with one writev, every entry handed over so far and then its own,
// and goes on until nothing is left. A caller that finds a write in progress
// copies its entry into the queue and returns: the writer takes it before it
// stops, so each entry is on its way when its call returns and one thread's
// entries keep their order. Nobody sleeps on a lock (callers wait for the
// writer only while 4 MiB are queued), and the file gets fewer, larger
// appends, which the kernel serialises on the file anyway.
struct Queued {
  Queued* next;  // the entry queued before this one
  int fd;
  std::size_t size;
  char data[];
};

std::atomic<Queued*> g_queue{nullptr};  // newest first
std::atomic<bool> g_writing{false};
std::atomic<std::size_t> g_queued_bytes{0};
// Past this, callers wait for the writer instead of queueing more.
constexpr std::size_t kMaxQueuedBytes = 4 << 20;

struct Piece {
  int fd;
  const char* data;
  std::size_t size;
};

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

// Sequentially consistent with the queue: a caller that queued its entry and
// then finds no writer, or the writer that gave the role up and then finds the
// queue empty, cannot both miss the other.
bool TryWriterRole() {
  return !g_writing.load(std::memory_order_seq_cst) && !g_writing.exchange(true, std::memory_order_seq_cst);
}

// As the writer: writes everything queued, oldest first, then own (if any),
// and again until the queue is empty; then gives the role up.
void WriteAsWriter(std::vector<Piece>& pieces, const Piece* own) {
  for (;;) {
    Queued* head = g_queue.exchange(nullptr, std::memory_order_seq_cst);
    pieces.clear();
    std::size_t bytes = 0;
    for (Queued* q = head; q != nullptr; q = q->next) {
      pieces.push_back({q->fd, q->data, q->size});
      bytes += q->size;
    }
    std::reverse(pieces.begin(), pieces.end());
    if (own != nullptr) pieces.push_back(*own);
    own = nullptr;
    WritePieces(pieces.data(), pieces.size());
    while (head != nullptr) {
      Queued* next = head->next;
      std::free(head);
      head = next;
    }
    if (bytes > 0) g_queued_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    if (g_queue.load(std::memory_order_seq_cst) != nullptr) continue;
    if (pieces.capacity() > 4096) std::vector<Piece>().swap(pieces);
    g_writing.store(false, std::memory_order_seq_cst);
    // An entry queued while the role was being given up is taken here, or by
    // the caller that queued it.
    if (g_queue.load(std::memory_order_seq_cst) == nullptr || !TryWriterRole()) return;
  }
}

void Pause(unsigned spins) {
  if (spins < 100) {
    __builtin_ia32_pause();
  } else {
    ::sched_yield();
  }
}

// Writes one whole entry, or hands it to the writer at work.
void WriteEntry(PerThread& t, int fd, std::string_view line) {
  const Piece own{fd, line.data(), line.size()};
  for (unsigned spins = 0; g_queued_bytes.load(std::memory_order_relaxed) > kMaxQueuedBytes; ++spins) {
    if (TryWriterRole()) return WriteAsWriter(t.pieces, &own);
    Pause(spins);
  }
  if (TryWriterRole()) return WriteAsWriter(t.pieces, &own);
  auto* q = static_cast<Queued*>(std::malloc(sizeof(Queued) + line.size()));
  if (q == nullptr) return;  // lost, as an entry that cannot be written
  q->fd = fd;
  q->size = line.size();
  std::memcpy(q->data, line.data(), line.size());
  g_queued_bytes.fetch_add(line.size(), std::memory_order_relaxed);
  Queued* head = g_queue.load(std::memory_order_relaxed);
  do {
    q->next = head;
  } while (!g_queue.compare_exchange_weak(head, q, std::memory_order_seq_cst, std::memory_order_relaxed));
  // The writer may have given up the role before it saw this entry.
  if (TryWriterRole()) WriteAsWriter(t.pieces, nullptr);
}

// Returns once everything queued so far is written.
constexpr std::chrono::milliseconds kFlushBound{1000};

// What was handed over before the call is written in the first rounds; the
// wait is bounded because other threads may go on handing entries over, and a
// fatal entry must still end the process.
void Flush() {
  const auto until = std::chrono::steady_clock::now() + kFlushBound;
  std::vector<Piece> pieces;
  for (unsigned spins = 0;
       (g_queue.load(std::memory_order_seq_cst) != nullptr || g_writing.load()) &&
       std::chrono::steady_clock::now() < until;
       ++spins) {
    if (TryWriterRole()) {
      WriteAsWriter(pieces, nullptr);
      continue;
    }
    Pause(spins);
  }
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
  WriteEntry(t, out.fd, line);
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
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

void ExitFatal() {
  Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

void RaisePanic(const Format& format, std::span<const gofmt::Arg> values) {
  const std::string message = gofmt::Vsprintf(format.text, values);
  Emit(Level::Panic, message, format.where);
  Flush();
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
