// The facade: its process-wide state, initialisation and the composing of
// entries. The line format is in line.h, the write path in writer.h and the
// level follower in follower.h.
#include "zor/shared/zlog/zlog.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/base/thread_annotations.h"
#include "platform/gofmt/append.h"
#include "platform/gotime/gotime.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/follower.h"
#include "zor/shared/zlog/group.h"
#include "zor/shared/zlog/line.h"
#include "zor/shared/zlog/writer.h"
#include "zor/shared/zlog/zlog_testing.h"

namespace zlog {

namespace detail {
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<bool> g_initialised{false};
}  // namespace detail

namespace {

using detail::AcquireSlot;
using detail::AppendField;
using detail::CutValue;
using detail::Follower;
using detail::g_initialised;
using detail::g_level;
using detail::LevelName;
using detail::Output;
using detail::ParseLevel;
using detail::ReleaseSlot;
using detail::Slot;
using detail::SourceText;
using detail::WaitWritten;
using detail::WriteAllAndExit;
using detail::WriteEntry;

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

  base::Mutex out_mu;
  std::shared_ptr<const Output> out ZOR_GUARDED_BY(out_mu) = MakeOutput(nullptr);
  // Bumped after each change of out, so that a thread sees a change with one load.
  std::atomic<std::uint64_t> out_gen{1};

  std::mutex misc_mu;
  LevelSource source;
  std::string comp_name = "ZOR";
};

State& S() {
  static base::NoDestructor<State> state;
  return *state;
}

void SetOutput(std::shared_ptr<LogFile> file) {
  auto out = MakeOutput(std::move(file));
  State& s = S();
  base::MutexLock lk(s.out_mu);
  s.out = std::move(out);
  s.out_gen.fetch_add(1, std::memory_order_release);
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
  // The message of the entry being composed; composing is set meanwhile, so
  // that a log call made by a value's formatting composes its own.
  std::string message;
  bool composing = false;
  // The fields after "msg" of the entry being composed.
  std::vector<std::pair<std::string_view, std::string_view>> extra;
  // Open Groups of this thread: their entries wait for the outermost end;
  // queued tells whether one did.
  int groups = 0;
  bool queued = false;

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
    State& s = S();
    base::MutexLock lk(s.out_mu);
    t.out = s.out;
    t.out_gen = s.out_gen.load(std::memory_order_relaxed);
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

// The "source" texts of the call sites seen so far, computed once per site:
// an open-addressed table whose slots are filled once and never emptied, so
// that a lookup takes no lock.
struct SourceEntry {
  SourceEntry(const std::source_location& where, std::string source)
      : file(where.file_name()), function(where.function_name()), line(where.line()), text(std::move(source)) {
    // The whole pair as it follows another field, in both modes: the value
    // holds blanks and parentheses, so it is quoted, and that once.
    for (bool file_mode : {true, false}) {
      std::string& field = file_mode ? file_field : console_field;
      field = " ";
      AppendField(field, "source", text, file_mode);
      field.erase(1, 1);
    }
  }
  const char* file;
  const char* function;
  std::uint_least32_t line;
  std::string text;
  std::string file_field;     // " source=..." in the file mode
  std::string console_field;  // the same in the console mode
  const std::string& Field(bool file_mode) const { return file_mode ? file_field : console_field; }
};
constexpr std::size_t kSourceSlots = 8192;  // a power of two
constexpr std::size_t kSourceProbes = 32;
std::atomic<const SourceEntry*> g_sources[kSourceSlots];

bool SameSite(const SourceEntry& e, const std::source_location& where) {
  return e.file == where.file_name() && e.function == where.function_name() && e.line == where.line();
}

// The "source" entry of a call site; *scratch holds it when the table is full.
const SourceEntry& SourceOf(const std::source_location& where, std::optional<SourceEntry>* scratch) {
  const auto key = reinterpret_cast<std::uintptr_t>(where.function_name()) * 31 +
                   reinterpret_cast<std::uintptr_t>(where.file_name()) + where.line();
  std::size_t slot = (key * 0x9E3779B97F4A7C15ULL) >> 51;  // 13 bits: kSourceSlots
  for (std::size_t probe = 0; probe < kSourceProbes; ++probe, slot = (slot + 1) & (kSourceSlots - 1)) {
    const SourceEntry* e = g_sources[slot].load(std::memory_order_acquire);
    if (e == nullptr) {
      auto made = new SourceEntry(where, SourceText(where));
      if (g_sources[slot].compare_exchange_strong(e, made, std::memory_order_acq_rel)) return *made;
      delete made;  // another thread filled the slot first; e is its entry
    }
    if (SameSite(*e, where)) return *e;
  }
  return scratch->emplace(where, SourceText(where));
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
// A non-empty error becomes the entry's "error" field.
void EmitEntry(Level level, std::string_view message, const std::source_location& where, bool wait,
               std::string_view error = {}) {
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
  // The other fields in the order of their keys; "source" goes in as the
  // text its call site keeps.
  auto& extra = t.extra;
  extra.clear();
  if (!error.empty()) extra.emplace_back("error", error);
  EntryFields::Collect(extra);
  std::stable_sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool source = current == static_cast<int>(Level::Debug);
  auto append_source = [&] {
    std::optional<SourceEntry> scratch;
    line += SourceOf(where, &scratch).Field(file_mode);
    source = false;
  };
  for (const auto& [key, value] : extra) {
    if (source && key > "source") append_source();
    AppendField(line, key, value, file_mode);
  }
  if (source) append_source();
  line += '\n';
  const bool queue = t.groups > 0 && !wait;
  const std::uint64_t upto = queue ? detail::QueueEntry(*t.slot, t.out, line) : WriteEntry(*t.slot, t.out, line);
  t.queued = queue;
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  if (wait) WaitWritten(*t.slot, upto);
}

}  // namespace

namespace {
thread_local EntryFields* t_fields = nullptr;
}  // namespace

EntryFields::EntryFields(std::initializer_list<std::pair<std::string, std::string>> fields) : outer_(t_fields) {
  for (const auto& [key, value] : fields) Add(key, value);
  t_fields = this;
}

EntryFields::~EntryFields() { t_fields = outer_; }

void EntryFields::Add(std::string key, std::string value) {
  if (value.size() > kMaxValueBytes) {
    CutValue(value, 0);
    value.shrink_to_fit();  // the scope may outlive many entries
  }
  fields_.emplace_back(std::move(key), std::move(value));
}

void EntryFields::Collect(std::vector<std::pair<std::string_view, std::string_view>>& out) {
  if (t_fields == nullptr) return;
  const std::size_t first = out.size();
  for (const EntryFields* f = t_fields; f != nullptr; f = f->outer_) {
    // Innermost scope first, each scope's fields backwards: reversed below.
    for (auto it = f->fields_.rbegin(); it != f->fields_.rend(); ++it) out.emplace_back(it->first, it->second);
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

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

}  // namespace detail

namespace {

// Composes the message into the thread's buffer, so that a warm thread's
// entry costs no allocation, and writes the entry.
template <class Compose>
void EmitComposed(Level level, const std::source_location& where, Compose&& compose) {
  PerThread* t = ThisThread();
  if (t == nullptr || t->composing) {
    std::string message;
    compose(message);
    EmitEntry(level, message, where, false);
    return;
  }
  struct Composing {
    PerThread& t;
    explicit Composing(PerThread& t) : t(t) { t.composing = true; }
    ~Composing() { t.composing = false; }
  };
  {
    Composing guard(*t);
    t->message.clear();
    compose(t->message);
  }
  EmitEntry(level, t->message, where, false);
  if (t->message.capacity() > kKeptLineBytes) std::string().swap(t->message);
}

}  // namespace

namespace detail {

void EmitList(Level level, const First* first, std::span<const gofmt::Arg> rest, const std::source_location& where) {
  EmitComposed(level, where, [&](std::string& message) {
    if (first == nullptr) {
      gofmt::AppendVsprintList(message, {}, CutValue);
    } else if (rest.empty()) {
      gofmt::AppendVsprintList(message, std::span(&first->value, 1), CutValue);
    } else {
      std::vector<gofmt::Arg> all;
      all.reserve(rest.size() + 1);
      all.push_back(first->value);
      all.insert(all.end(), rest.begin(), rest.end());
      gofmt::AppendVsprintList(message, all, CutValue);
    }
  });
}

void EmitFormat(Level level, const Format& format, std::span<const gofmt::Arg> values) {
  EmitComposed(level, format.where,
               [&](std::string& message) { gofmt::AppendVsprintf(message, format.text, values, CutValue); });
}

void EmitFormatWithError(Level level, const gofmt::error& error, const Format& format,
                         std::span<const gofmt::Arg> values) {
  std::string message;
  gofmt::AppendVsprintf(message, format.text, values, CutValue);
  std::string text = error ? gofmt::ErrorText(error) : std::string();
  CutValue(text, 0);
  EmitEntry(level, message, format.where, false, text);
}

void ExitFatal() { WriteAllAndExit(); }

void RaisePanic(const Format& format, std::span<const gofmt::Arg> values) {
  const std::string message = gofmt::Vsprintf(format.text, values);
  EmitEntry(Level::Panic, message, format.where, true);
  throw Panic(message);
}

}  // namespace detail

Group::Group() {
  if (PerThread* t = ThisThread()) {
    ++t->groups;
    counted_ = true;
  }
}

Group::~Group() {
  PerThread* t = counted_ ? ThisThread() : nullptr;
  if (t == nullptr || --t->groups > 0 || !t->queued) return;
  t->queued = false;
  detail::Flush();
}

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

bool IsLevelName(std::string_view name) {
  Level level;
  return ParseLevel(name, &level);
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
