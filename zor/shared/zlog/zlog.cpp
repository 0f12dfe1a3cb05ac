#include "zor/shared/zlog/zlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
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

// Process-wide state. Never destroyed: threads may log while the process ends.
struct State {
  std::mutex init_mu;  // one initialisation at a time

  std::mutex write_mu;  // output and mode; held while an entry is written
  std::shared_ptr<LogFile> file;  // null: standard output, console mode

  std::mutex misc_mu;
  LevelSource source;
  std::string comp_name = "ZOR";
};

State& S() {
  static State* const state = new State;
  return *state;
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

bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void AppendValue(std::string& out, std::string_view value, bool file_mode) {
  bool bare = file_mode;
  if (bare) {
    for (char c : value) {
      if (!IsBareChar(c)) {
        bare = false;
        break;
      }
    }
  }
  if (bare) {
    out += value;
  } else {
    out += gofmt::Quote(value);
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

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string msg = "Failed to write to log, " + exec::ErrnoText(errno) + "\n";
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void InitLocked(const Logger& setup) {
  InInit guard;
  {
    std::lock_guard lk(S().write_mu);
    S().file = setup.File;
  }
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
  const std::string source = current == static_cast<int>(Level::Debug) ? SourceText(where) : std::string();

  std::lock_guard lk(S().write_mu);
  const bool file_mode = S().file != nullptr;
  std::string line;
  if (file_mode) AppendField(line, "time", gotime::Time::Now().FormatRFC3339(), true);
  AppendField(line, "level", LevelName(level), file_mode);
  if (!message.empty()) AppendField(line, "msg", message, file_mode);
  if (!source.empty()) AppendField(line, "source", source, file_mode);
  line += '\n';
  WriteAll(file_mode ? S().file->fd() : STDOUT_FILENO, line);
}

void EmitList(Level level, const First* first, std::span<const gofmt::Arg> rest, const std::source_location& where) {
  std::vector<gofmt::Arg> all;
  all.reserve(rest.size() + 1);
  if (first) all.push_back(first->value);
  all.insert(all.end(), rest.begin(), rest.end());
  Emit(level, gofmt::VsprintList(all), where);
}

void EmitFormat(Level level, const Format& format, std::span<const gofmt::Arg> values) {
  Emit(level, gofmt::Vsprintf(format.text, values), format.where);
}

void ExitFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

void RaisePanic(const Format& format, std::span<const gofmt::Arg> values) {
  const std::string message = gofmt::Vsprintf(format.text, values);
  Emit(Level::Panic, message, format.where);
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
  {
    std::lock_guard lk(S().write_mu);
    S().file = nullptr;
  }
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
