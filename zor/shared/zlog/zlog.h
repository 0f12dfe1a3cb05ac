#pragma once
// The process-wide log: one key=value line per entry, to the service's log
// file or to standard output.
//
//   zlog::LogFields{zlog::mod::CONFIG, zlog::op::READ, err}.Errorf("Error while reading %s", path);
//   zlog::Info("Initializing Configuration Service via HTTPs listener");  // msg="[Initializing ...]"
//
// Levels by number: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug,
// 6 trace. A level admits the entries of its own and every lower number. A
// call whose level is not admitted returns before anything is formatted.
//
// Line format (fields in this order):
//   file mode:    time="2021-03-04T05:06:07+01:00" level=info msg="x y" error="why" source="f.cpp:ns::Fn:12"
//   console mode: level="info" msg="x y" error="why" source="f.cpp:ns::Fn:12"
// "msg" is left out when the message is empty; "error" is written only by the
// WithStatus calls; "source" (file base name, qualified function and line of
// the log call) only while the level is debug. The fields after "msg" are in
// the order of their keys, with those of EntryFields among them.
// In the file mode a value made only of ASCII letters, digits and - . _ / @ ^ +
// (or empty) is written bare, any other quoted; in the console mode every
// value is quoted. Each entry is written whole, by one write system call that
// may carry the entries other threads made at the same moment. Entries are
// composed without a lock. A call that finds no write in progress writes its
// entry before it returns; one that finds another thread writing hands its
// entry to that thread, which writes it before its own call returns (a writer
// that has written a few rounds for others hands that duty on to the next
// caller, so that no call writes for others without bound). One thread's
// entries keep their order. Panicf returns once its entry is written; Fatalf
// ends the process once its entry and everything handed over before it are
// written, while no other thread writes, so that the file ends with whole
// lines. Both wait at most a second for that.
//
// The formatting calls (names ending in f) take a format of the system's
// verbs (platform/gofmt); Error, Info and Debug print all their values as one
// list: "[a b]".
//
// Each value in an entry (an operand of its message, "error", a field of
// EntryFields) is cut to kMaxValueBytes and marked "...[cut, <N> bytes]"
// when longer, so that what a client chose (a URL, a header, a DN) costs a
// bounded number of bytes in every entry; the texts of the formats stay
// whole.
//
// Until an initialisation completes, every log call first initialises the
// facade with an empty Logger (standard output, level from the level source).
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/gofmt.h"

namespace zlog {

// The longest value an entry holds whole, in bytes: enough to tell a value
// by, too little for a client's values to fill the disk. And the longest
// mark of a cut one.
inline constexpr std::size_t kMaxValueBytes = 2048;
inline constexpr std::size_t kMaxCutMarkBytes = sizeof("...[cut, 18446744073709551615 bytes]") - 1;

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

// An output file of the log. It is closed when its last holder lets it go;
// the facade holds the one it writes to until it is given another, so the
// program never closes the file under a writing thread.
class LogFile {
 public:
  // Opens path write-only for appending, created when missing with mode 0666
  // (less the umask). Null with *err set on failure ("open <path>: <reason>").
  static std::shared_ptr<LogFile> Open(const std::string& path, gofmt::error* err);
  // Takes ownership of an open descriptor.
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The set-up of ZlogInit.
struct Logger {
  // The file to write to (file mode); none means standard output (console mode).
  std::shared_ptr<LogFile> File;
  // A level name; empty means the level comes from the level source and
  // follows it.
  std::string LogLevel;
  // A component name; not used by the facade.
  std::string Cname;
};

// Module and operation names of log calls: the named values below only. They
// travel with a call and are never written into the entry.
class mname;
class Zlogop;
namespace detail {
constexpr mname MakeMname(std::string_view name);
constexpr Zlogop MakeZlogop(std::string_view name);
}  // namespace detail

class mname {
 public:
  constexpr mname() = default;
  constexpr std::string_view String() const { return name_; }
  friend constexpr bool operator==(const mname&, const mname&) = default;

 private:
  friend constexpr mname detail::MakeMname(std::string_view name);
  constexpr explicit mname(std::string_view name) : name_(name) {}
  std::string_view name_;
};

class Zlogop {
 public:
  constexpr Zlogop() = default;
  constexpr std::string_view String() const { return name_; }
  friend constexpr bool operator==(const Zlogop&, const Zlogop&) = default;

 private:
  friend constexpr Zlogop detail::MakeZlogop(std::string_view name);
  constexpr explicit Zlogop(std::string_view name) : name_(name) {}
  std::string_view name_;
};

namespace detail {
constexpr mname MakeMname(std::string_view name) { return mname(name); }
constexpr Zlogop MakeZlogop(std::string_view name) { return Zlogop(name); }
}  // namespace detail

namespace mod {
inline constexpr mname AREST = detail::MakeMname("AREST");
inline constexpr mname AUTH = detail::MakeMname("AUTH");
inline constexpr mname AUTHVAL = detail::MakeMname("AUTHVAL");
inline constexpr mname COLLECTION = detail::MakeMname("COLLECTION");
inline constexpr mname CONFIG = detail::MakeMname("CONFIG");
inline constexpr mname DATA = detail::MakeMname("DATA");
inline constexpr mname DATABASE = detail::MakeMname("DATABASE");
inline constexpr mname DREST = detail::MakeMname("DREST");
inline constexpr mname ELASTICSEARCH = detail::MakeMname("ELASTICSEARCH");
inline constexpr mname ENCRYPT = detail::MakeMname("ENCRYPT");
inline constexpr mname MDATA = detail::MakeMname("MDATA");
inline constexpr mname MGMT = detail::MakeMname("MGMT");
inline constexpr mname POLICY = detail::MakeMname("POLICY");
inline constexpr mname REPORT_AGGREGATOR = detail::MakeMname("REPORT-AGGREGATOR");
inline constexpr mname REST = detail::MakeMname("REST");
inline constexpr mname UPL_AGENT = detail::MakeMname("UPL-AGENT");
inline constexpr mname ZLOG = detail::MakeMname("ZLOG");
inline constexpr mname ZORCONFIG = detail::MakeMname("ZORCONFIG");
}  // namespace mod

namespace op {
inline constexpr Zlogop AGENTINFO = detail::MakeZlogop("AGENTINFO");
inline constexpr Zlogop AUTHVAL = detail::MakeZlogop("AUTHVAL");
inline constexpr Zlogop CREATE = detail::MakeZlogop("CREATE");
inline constexpr Zlogop CRYPT = detail::MakeZlogop("CRYPT");
inline constexpr Zlogop DATABASE = detail::MakeZlogop("DATABASE");
inline constexpr Zlogop DATASCALECONFIG = detail::MakeZlogop("DATASCALECONFIG");
inline constexpr Zlogop DELETE = detail::MakeZlogop("DELETE");
inline constexpr Zlogop ESHANDLER = detail::MakeZlogop("ESHANDLER");
inline constexpr Zlogop EXECUTE = detail::MakeZlogop("EXECUTE");
inline constexpr Zlogop GET = detail::MakeZlogop("GET");
inline constexpr Zlogop HANDLER = detail::MakeZlogop("HANDLER");
inline constexpr Zlogop INIT = detail::MakeZlogop("INIT");
inline constexpr Zlogop JOBRUN = detail::MakeZlogop("JOBRUN");
inline constexpr Zlogop JWTTOKEN = detail::MakeZlogop("JWTTOKEN");
inline constexpr Zlogop JWTUTOKEN = detail::MakeZlogop("JWTUTOKEN");
inline constexpr Zlogop LDAP = detail::MakeZlogop("LDAP");
inline constexpr Zlogop LDAPCONNECTION = detail::MakeZlogop("LDAPCONNECTION");
inline constexpr Zlogop LISTVOL = detail::MakeZlogop("LISTVOL");
inline constexpr Zlogop MODIFY = detail::MakeZlogop("MODIFY");
inline constexpr Zlogop READ = detail::MakeZlogop("READ");
inline constexpr Zlogop SETLOGLEVEL = detail::MakeZlogop("SETLOGLEVEL");
inline constexpr Zlogop UPLOAD = detail::MakeZlogop("UPLOAD");
inline constexpr Zlogop USERROLES = detail::MakeZlogop("USERROLES");
inline constexpr Zlogop VALIDATE = detail::MakeZlogop("VALIDATE");
}  // namespace op

// The format of a formatting call, with the place of the call (for "source").
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text,  // NOLINT(google-explicit-constructor)
      std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// The first value of a list call, with the place of the call.
struct First {
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, First>)
      First(const T& value,  // NOLINT(google-explicit-constructor)
            std::source_location where = std::source_location::current())
      : value(value), where(where) {}
  gofmt::Arg value;
  std::source_location where;
};

// What Panicf raises after writing its entry.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

namespace detail {
extern std::atomic<int> g_level;
extern std::atomic<bool> g_initialised;

// Whether a call of minimum level min goes on; initialises the facade first
// when it is not initialised.
bool GateSlow(Level min);
inline bool Gate(Level min) {
  if (g_initialised.load(std::memory_order_acquire)) {
    return g_level.load(std::memory_order_relaxed) >= static_cast<int>(min);
  }
  return GateSlow(min);
}
// Composes and writes one entry when the current level admits it.
void Emit(Level level, std::string_view message, const std::source_location& where);
void EmitList(Level level, const First* first, std::span<const gofmt::Arg> rest, const std::source_location& where);
void EmitFormat(Level level, const Format& format, std::span<const gofmt::Arg> values);
void EmitFormatWithError(Level level, const gofmt::error& error, const Format& format,
                         std::span<const gofmt::Arg> values);
[[noreturn]] void ExitFatal();
[[noreturn]] void RaisePanic(const Format& format, std::span<const gofmt::Arg> values);

template <class... A>
std::array<gofmt::Arg, sizeof...(A)> Pack(const A&... values) {
  return {gofmt::Arg(values)...};
}

template <class... A>
void List(Level level, const First& first, const A&... rest) {
  if (!Gate(level)) return;
  const auto packed = Pack(rest...);
  EmitList(level, &first, packed, first.where);
}
inline void Empty(Level level, const std::source_location& where) {
  if (!Gate(level)) return;
  EmitList(level, nullptr, {}, where);
}
template <class... A>
void Formatted(Level level, const Format& format, const A&... values) {
  if (!Gate(level)) return;
  const auto packed = Pack(values...);
  EmitFormat(level, format, packed);
}
template <class... A>
void FormattedWithError(Level level, const gofmt::error& error, const Format& format, const A&... values) {
  if (!Gate(level)) return;
  const auto packed = Pack(values...);
  EmitFormatWithError(level, error, format, packed);
}
}  // namespace detail

// The record with which most log calls are made. Its fields are not written
// into the entry.
struct LogFields {
  mname Mname;
  Zlogop Op;
  gofmt::error Status;

  void Error(std::source_location where = std::source_location::current()) const { detail::Empty(Level::Error, where); }
  template <class... A>
  void Error(const First& first, const A&... rest) const {
    detail::List(Level::Error, first, rest...);
  }
  void Info(std::source_location where = std::source_location::current()) const { detail::Empty(Level::Info, where); }
  template <class... A>
  void Info(const First& first, const A&... rest) const {
    detail::List(Level::Info, first, rest...);
  }
  void Debug(std::source_location where = std::source_location::current()) const { detail::Empty(Level::Debug, where); }
  template <class... A>
  void Debug(const First& first, const A&... rest) const {
    detail::List(Level::Debug, first, rest...);
  }

  template <class... A>
  void Errorf(const Format& format, const A&... values) const {
    detail::Formatted(Level::Error, format, values...);
  }
  template <class... A>
  void Warnf(const Format& format, const A&... values) const {
    detail::Formatted(Level::Warning, format, values...);
  }
  template <class... A>
  void Infof(const Format& format, const A&... values) const {
    detail::Formatted(Level::Info, format, values...);
  }
  template <class... A>
  void Debugf(const Format& format, const A&... values) const {
    detail::Formatted(Level::Debug, format, values...);
  }
  // Writes a fatal entry and ends the process with status 1. At level panic
  // (once initialised) it writes nothing and returns.
  template <class... A>
  void Fatalf(const Format& format, const A&... values) const {
    if (!detail::Gate(Level::Fatal)) return;
    const auto packed = detail::Pack(values...);
    detail::EmitFormat(Level::Fatal, format, packed);
    detail::ExitFatal();
  }
  // As Errorf, Warnf and Fatalf, with the text of Status (when set) in the
  // entry's field "error": the message stays one text to search for, and a
  // log reader finds the reason apart from it.
  template <class... A>
  void ErrorfWithStatus(const Format& format, const A&... values) const {
    detail::FormattedWithError(Level::Error, Status, format, values...);
  }
  template <class... A>
  void WarnfWithStatus(const Format& format, const A&... values) const {
    detail::FormattedWithError(Level::Warning, Status, format, values...);
  }
  template <class... A>
  void FatalfWithStatus(const Format& format, const A&... values) const {
    if (!detail::Gate(Level::Fatal)) return;
    const auto packed = detail::Pack(values...);
    detail::EmitFormatWithError(Level::Fatal, Status, format, packed);
    detail::ExitFatal();
  }
  // Writes a panic entry and throws Panic with its message.
  template <class... A>
  [[noreturn]] void Panicf(const Format& format, const A&... values) const {
    detail::Gate(Level::Panic);
    const auto packed = detail::Pack(values...);
    detail::RaisePanic(format, packed);
  }
};

// The package-level calls, as the LogFields methods of the same name.
inline void Error(std::source_location where = std::source_location::current()) { detail::Empty(Level::Error, where); }
template <class... A>
void Error(const First& first, const A&... rest) {
  detail::List(Level::Error, first, rest...);
}
inline void Info(std::source_location where = std::source_location::current()) { detail::Empty(Level::Info, where); }
template <class... A>
void Info(const First& first, const A&... rest) {
  detail::List(Level::Info, first, rest...);
}
inline void Debug(std::source_location where = std::source_location::current()) { detail::Empty(Level::Debug, where); }
template <class... A>
void Debug(const First& first, const A&... rest) {
  detail::List(Level::Debug, first, rest...);
}
template <class... A>
void Errorf(const Format& format, const A&... values) {
  detail::Formatted(Level::Error, format, values...);
}
template <class... A>
void Debugf(const Format& format, const A&... values) {
  detail::Formatted(Level::Debug, format, values...);
}

// Adds key=value fields to every entry the calling thread writes while it
// lives, so that all entries of one request name whom they concern. Keys are
// bare names chosen by the code; values are written as "msg" is. An entry's
// fields after "msg" ("error", these and "source") stand in the order of
// their keys; scopes nest, and of two fields with one key the outer scope's
// comes first. Only for the thread that made it.
//
//   zlog::EntryFields who({{"dn", req.LdapAdminDn}, {"client", r.remote_addr}});
//
// A request's chain may open an empty scope for the whole request and let its
// handler Add to it once the handler knows whom the request concerns, so that
// the entries made after the handler returns carry the fields too.
class EntryFields {
 public:
  EntryFields() : EntryFields({}) {}
  explicit EntryFields(std::initializer_list<std::pair<std::string, std::string>> fields);
  ~EntryFields();
  EntryFields(const EntryFields&) = delete;
  EntryFields& operator=(const EntryFields&) = delete;

  // A field of this scope from the next entry on.
  void Add(std::string key, std::string value);

  // The fields of the calling thread's open scopes, outermost first.
  static void Collect(std::vector<std::pair<std::string_view, std::string_view>>& out);

 private:
  EntryFields* outer_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Sets output, mode and level. With an empty LogLevel the level is read from
// the level source and then follows it; when that read fails the level becomes
// debug and the facade stays uninitialised, so the next log call tries again.
// Never fails (the result is always no error).
gofmt::error ZlogInit(const Logger& setup);

// Sets the level by name, without regard to case: panic, fatal, error, warn,
// warning, info, debug, trace. Any other name sets level error, logs
// "[Set to default log level Error]" at error level and returns the failure.
gofmt::error SetLogLevel(std::string_view name);

// Whether SetLogLevel takes name as a level.
bool IsLevelName(std::string_view name);

// Records the component name (written into no entry).
void SetCompName(std::string name);

// Where the level comes from when ZlogInit gets no level name: the
// coordination store's log-level node. The source stores the node's current
// value in *current and from then on calls next with each later value, in
// order; or it returns the failure to read. next may be called from any
// thread; it hands the value to the facade's follower and returns.
// Without a source, such an initialisation fails (level debug).
using NextLevel = std::function<void(std::string value)>;
using LevelSource = std::function<gofmt::error(std::string* current, NextLevel next)>;
void SetLevelSource(LevelSource source);

}  // namespace zlog
