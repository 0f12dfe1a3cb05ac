#pragma once
// Points in time and durations with the system's text forms.
//
// A Time is an instant (nanoseconds precision) together with the zone in which
// it is presented: UTC, the process's local zone (TZ / /etc/localtime), or a
// fixed offset. The default value is the zero time, 0001-01-01T00:00:00Z.
//
// A Duration is a signed count of nanoseconds; its text form is
// "1h2m3.5s", "1m30s", "300ms", "850µs", "2ns", "0s".
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gofmt/error.h"
#include "platform/gofmt/gofmt.h"

namespace gotime {

// ---- durations -------------------------------------------------------------

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(std::int64_t nanoseconds) : ns_(nanoseconds) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::int64_t Nanoseconds() const { return ns_; }
  constexpr std::int64_t Microseconds() const { return ns_ / 1000; }
  constexpr std::int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // "72h3m0.5s", "1m30s", "300ms", "850µs", "0s" (Go's Duration.String).
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator*(std::int64_t k) const { return Duration(ns_ * k); }
  constexpr std::int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }
  constexpr Duration& operator-=(Duration o) {
    ns_ -= o.ns_;
    return *this;
  }

 private:
  std::int64_t ns_ = 0;
};

constexpr Duration operator*(std::int64_t k, Duration d) { return d * k; }

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * 1000000000LL};
inline constexpr Duration Hour{3600 * 1000000000LL};

// Go's time.ParseDuration: an optional sign and one or more decimal numbers,
// each with an optional fraction and a unit ("ns", "us", "µs", "μs", "ms",
// "s", "m", "h"), as in "300ms", "-1.5h", "1h30m". "0" alone is allowed; any
// other bare number ("10") is refused. Error texts as Go's:
// `time: invalid duration "x"`, `time: missing unit in duration "10"`,
// `time: unknown unit "d" in duration "1d"`.
gofmt::error ParseDuration(std::string_view text, Duration* out);

// ---- zones -----------------------------------------------------------------

class Location {
 public:
  // UTC.
  Location() = default;
  static Location UTC();
  // The process's local zone.
  static Location Local();
  // A fixed offset in seconds east of UTC, with a zone name (may be empty).
  static Location Fixed(std::string name, int offset_seconds);

  bool IsUTC() const { return kind_ == Kind::kUtc; }
  bool IsLocal() const { return kind_ == Kind::kLocal; }
  // "UTC", "Local", or the fixed zone's name.
  std::string String() const;

  // The zone name and offset (seconds east of UTC) in force at a Unix second.
  void Lookup(std::int64_t unix_seconds, std::string* name, int* offset) const;

  bool operator==(const Location&) const = default;

 private:
  enum class Kind { kUtc, kLocal, kFixed };
  Kind kind_ = Kind::kUtc;
  std::string name_;
  int offset_ = 0;
};

// ---- points in time --------------------------------------------------------

class Time {
 public:
  // The zero time: January 1, year 1, 00:00:00 UTC.
  Time() = default;

  // Now, in the local zone.
  static Time Now();
  // The instant sec seconds and nsec nanoseconds after 1970-01-01 UTC, in the
  // local zone (nsec may be outside [0, 1e9)).
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time UnixMilli(std::int64_t msec);
  // The time of the given calendar fields in loc. Fields out of range are
  // normalised (month 13 is January of the next year, and so on).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   const Location& loc = Location::UTC());
  // From a system clock value, in the local zone.
  static Time FromChrono(std::chrono::system_clock::time_point tp);

  // Whether this is the zero instant (in whatever zone).
  bool IsZero() const;

  std::int64_t Unix() const { return unix_sec_; }
  std::int64_t UnixMilli() const;
  std::int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point Chrono() const;

  const Location& Loc() const { return loc_; }
  Time UTC() const;
  Time Local() const;
  Time In(const Location& loc) const;

  // Calendar fields in the time's zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366
  // Offset (seconds east of UTC) and zone name in force at this instant.
  int Offset() const;
  std::string ZoneName() const;

  Time Add(Duration d) const;
  // The duration t - u, saturated at the range of Duration.
  Duration Sub(const Time& u) const;
  Time AddDate(int years, int months, int days) const;
  // Rounds down to a multiple of d since the zero time (d <= 0: unchanged).
  Time Truncate(Duration d) const;

  bool Before(const Time& u) const;
  bool After(const Time& u) const;
  // Same instant (zones may differ).
  bool Equal(const Time& u) const;
  // Same instant and same zone.
  bool operator==(const Time& u) const = default;

  // Go's layout formatting ("2006-01-02T15:04:05Z07:00", "Jan _2 15:04:05",
  // ".000", ".999999999", "MST", "-0700", ...).
  std::string Format(std::string_view layout) const;
  // "2021-03-04T05:06:07+01:00" / "...Z" (RFC 3339, to the second).
  std::string FormatRFC3339() const;
  // RFC 3339 with up to nine fractional digits, trailing zeros dropped
  // ("2021-03-04T05:06:07.5Z"; no fraction when it is zero).
  std::string FormatRFC3339Nano() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST" (Go's Time.String; the fraction
  // only when not zero).
  std::string String() const;

 private:
  std::int64_t unix_sec_ = kZeroUnix;
  int nsec_ = 0;
  Location loc_;

  static constexpr std::int64_t kZeroUnix = -62135596800LL;  // 0001-01-01T00:00:00Z
};

// Go's standard layouts.
inline constexpr std::string_view RFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view RFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view DateTime = "2006-01-02 15:04:05";

// Go's time.Parse: value read by layout. A text without a zone is taken in
// `loc_without_zone` (UTC by default); "Z" gives UTC; a numeric offset gives
// the local zone when it matches the local offset at that instant, else a
// fixed zone without a name. A fraction of the second after the seconds is
// accepted even when the layout has none. Error texts as Go's:
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
gofmt::error Parse(std::string_view layout, std::string_view value, Time* out,
                   const Location& loc_without_zone = Location::UTC());

// Parse with the RFC 3339 layout (fractional seconds accepted).
gofmt::error ParseRFC3339(std::string_view value, Time* out);

// Now().Sub(t).
Duration Since(const Time& t);

}  // namespace gotime

// Printing: %v and %s give the text forms; a Duration takes the integer
// verbs (%d, %x) as its count of nanoseconds.
template <>
struct gofmt::Formatter<gotime::Duration> {
  static void Format(State& st, const gotime::Duration& d) {
    const char v = st.verb();
    if (v == 'v' || v == 's' || v == 'q' || v == 'x' || v == 'X') {
      st.Text(d.String(), TypeName());
    } else {
      FormatValue(st, d.Nanoseconds());
    }
  }
  static const char* TypeName() { return "time.Duration"; }
  static constexpr bool kStringer = true;
};
template <>
struct gofmt::Formatter<gotime::Time> {
  static void Format(State& st, const gotime::Time& t) { st.Text(t.String(), TypeName()); }
  static const char* TypeName() { return "time.Time"; }
  static constexpr bool kStringer = true;
};
