/*
 * Implements instants, durations and zones with Go's rules for normalising, formatting and
 * parsing, on top of the C library's clock and zone data. A Time holds Unix seconds, nanoseconds
 * kept in 0 to 999999999 and a Location; calendar fields are not stored but worked out on request
 * from the zone's offset through FieldsOf, and Date goes the other way. Format and Parse both walk
 * a layout with NextStdChunk, which cuts off one element at a time, so a new element needs a case
 * in all three. The local zone is read in one place, LocalLookup, and Location::Lookup is the
 * route by which Time reaches it.
 */
#include "platform/gotime/gotime.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gofmt/gofmt.h"

namespace gotime {

namespace {

constexpr std::int64_t kNsPerSec = 1000000000;

// C++ division rounds towards zero, which would put times before 1970 on the wrong day. For -1 and
// 86400 the quotient is 0 with remainder -1; the signs differ, so the result becomes -1. b must
// not be 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end, where it shifts no other month.
  y -= m <= 2;
  // The calendar repeats every 400 years, or 146097 days; flooring keeps yoe in 0 to 399 for
  // negative years too.
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // The month term gives the days before a month counted from March, as five months from there
  // hold 153 days. d is simply added, so a day past the month's end runs on into the next.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-03-01: era 4, yoe 370, doe 135139,
  // and 584388 + 135139 - 719468 = 59, the days of January and February.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, again on years that start in March.
void CivilFromDays(std::int64_t z, std::int64_t* y, int* m, int* d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365, so that the last day of a long year
  // does not spill into the next one. Day 59 after the epoch gives doe 135139, then (135139 - 92 +
  // 3) / 365 = 370.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0. Values of 10 and 11 are January and February, which are mapped
  // back to 1 and 2 and moved on to the next civil year below.
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be in 1 to 12, as it indexes the table directly.
int DaysIn(int month, std::int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Gives the local zone's abbreviation and offset at one instant. Either pointer may be null when
// the caller needs only the other.
void LocalLookup(std::int64_t unix, std::string* name, int* offset) {
  static std::once_flag once;
  // POSIX does not require localtime_r to set up the zone as localtime does, so tzset runs first;
  // call_once keeps threads that arrive together from doing it twice.
  std::call_once(once, [] { tzset(); });
  const time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  // Fails when the year does not fit into struct tm; such instants are then treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) {
    if (name) *name = "UTC";
    if (offset) *offset = 0;
    return;
  }
  // Seconds east of UTC, with daylight saving time already included.
  if (offset) *offset = static_cast<int>(tm.tm_gmtoff);
  if (name) *name = tm.tm_zone ? tm.tm_zone : "";
}

// A broken-down local time: month, day and yday count from 1, and wday counts from Sunday as 0.
struct Fields {
  std::int64_t year;
  int month, day, hour, min, sec, wday, yday;
};

Fields FieldsOf(std::int64_t unix, int offset) {
  // The offset is added first, so that the day and all other fields are those of the zone and not
  // of UTC.
  const std::int64_t local = unix + offset;
  const std::int64_t days = FloorDiv(local, 86400);
  // With a floored day the rest is in 0 to 86399. For unix -1 at offset 0, days is -1 and rem
  // 86399, which reads 23:59:59.
  const std::int64_t rem = local - days * 86400;
  Fields f{};
  CivilFromDays(days, &f.year, &f.month, &f.day);
  f.hour = static_cast<int>(rem / 3600);
  f.min = static_cast<int>(rem % 3600 / 60);
  f.sec = static_cast<int>(rem % 60);
  // days % 7 may be as low as -6, so adding 11 keeps the sum positive. Day 0 gives 11 % 7 = 4,
  // Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
  f.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  f.yday = static_cast<int>(days - DaysFromCivil(f.year, 1, 1) + 1);
  return f;
}

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// ---- layout chunks (Go's nextStdChunk) ----

enum Std {
  // No further element: whatever remains of the layout is literal text.
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  // The ISO8601 kinds come from layouts that start with Z and write just Z at offset zero; the Num
  // kinds further down write the digits even then.
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  // A run of zeros writes a fixed number of digits, a run of nines drops the trailing zeros.
  kFracSecond0,
  kFracSecond9,
};

// One step through a layout: literal text, the element after it, and what is left. The views point
// into the caller's layout, which must stay alive; the end of prefix is where the element's own
// text begins, and Format and Parse both use that.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int digits = 0;  // for fractional seconds
  std::string_view suffix;
};

// Keeps words that merely begin like an abbreviation, such as Month or Janet, from being taken for
// Mon or Jan.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// substr stops at the end of s, so a text shorter than p just compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Returns the leftmost element of the layout. Where one form starts like another the longer one
// must be tried first, or "January" would be cut to "Jan" and "2006" to the day "2".
Chunk NextStdChunk(std::string_view layout) {
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    // Builds the result for an element of len characters at position i; what lies before it
    // becomes the literal prefix.
    auto hit = [&](Std s, std::size_t len) { return Chunk{layout.substr(0, i), s, 0, layout.substr(i + len)}; };
    const std::string_view rest = layout.substr(i);
    switch (c) {
      case 'J':
        if (HasPrefix(rest, "Jan")) {
          if (HasPrefix(rest, "January")) return hit(kLongMonth, 7);
          if (!StartsWithLower(rest.substr(3))) return hit(kMonth, 3);
        }
        break;
      case 'M':
        if (HasPrefix(rest, "Mon")) {
          if (HasPrefix(rest, "Monday")) return hit(kLongWeekDay, 6);
          if (!StartsWithLower(rest.substr(3))) return hit(kWeekDay, 3);
        }
        if (HasPrefix(rest, "MST")) return hit(kTZ, 3);
        break;
      case '0':
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          // Indexed by the second digit: 01 is the month, 02 the day, 03 the 12-hour hour, 04 the
          // minute, 05 the second and 06 the two-digit year.
          static const Std k[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return hit(k[rest[1] - '1'], 2);
        }
        if (HasPrefix(rest, "002")) return hit(kZeroYearDay, 3);
        break;
      case '1':
        // Must come before the plain 1, or the hour 15 would be read as a month followed by a
        // literal 5.
        if (HasPrefix(rest, "15")) return hit(kHour, 2);
        return hit(kNumMonth, 1);
      case '2':
        if (HasPrefix(rest, "2006")) return hit(kLongYear, 4);
        return hit(kDay, 1);
      case '_':
        if (HasPrefix(rest, "_2")) {
          // In "_2006" the underscore is literal text before a long year, so it goes into the
          // prefix; without this case the "_2" would be taken for a padded day.
          if (HasPrefix(rest, "_2006")) return Chunk{layout.substr(0, i + 1), kLongYear, 0, layout.substr(i + 5)};
          return hit(kUnderDay, 2);
        }
        if (HasPrefix(rest, "__2")) return hit(kUnderYearDay, 3);
        break;
      case '3':
        return hit(kHour12, 1);
      case '4':
        return hit(kMinute, 1);
      case '5':
        return hit(kSecond, 1);
      case 'P':
        if (HasPrefix(rest, "PM")) return hit(kPM, 2);
        break;
      case 'p':
        if (HasPrefix(rest, "pm")) return hit(kpm, 2);
        break;
      case '-':
        // From longest to shortest, because "-07" is the start of the other forms.
        if (HasPrefix(rest, "-07:00:00")) return hit(kNumColonSecondsTZ, 9);
        if (HasPrefix(rest, "-070000")) return hit(kNumSecondsTz, 7);
        if (HasPrefix(rest, "-07:00")) return hit(kNumColonTZ, 6);
        if (HasPrefix(rest, "-0700")) return hit(kNumTZ, 5);
        if (HasPrefix(rest, "-07")) return hit(kNumShortTZ, 3);
        break;
      case 'Z':
        if (HasPrefix(rest, "Z07:00:00")) return hit(kISO8601ColonSecondsTZ, 9);
        if (HasPrefix(rest, "Z070000")) return hit(kISO8601SecondsTZ, 7);
        if (HasPrefix(rest, "Z07:00")) return hit(kISO8601ColonTZ, 6);
        if (HasPrefix(rest, "Z0700")) return hit(kISO8601TZ, 5);
        if (HasPrefix(rest, "Z07")) return hit(kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          const char ch = rest[1];
          std::size_t j = 1;
          while (j < rest.size() && rest[j] == ch) ++j;
          // A digit after the run means this is no fraction. In "04.05" the point is followed by 0
          // and then 5, so the point stays literal and "05" is found as the seconds on the next
          // turns.
          if (!(j < rest.size() && rest[j] >= '0' && rest[j] <= '9')) {
            // j counts the separator as well: ".000" has j = 4 and three digits. The separator
            // therefore belongs to the element, not to the prefix.
            Chunk ck = hit(ch == '0' ? kFracSecond0 : kFracSecond9, j);
            ck.digits = static_cast<int>((j - 1) & 0xFFF);  // Go keeps the count in twelve bits
            return ck;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, kNone, 0, {}};
}

// width pads the digits alone and the sign comes on top, so -5 in width 2 gives "-05". A width of
// 0 pads nothing.
void AppendInt(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) out.append(static_cast<std::size_t>(width) - d.size(), '0');
  out += d;
}

void AppendFrac(std::string& out, int nsec, int digits, bool trim, char sep) {
  std::string d = std::to_string(nsec);
  // nsec must be in 0 to 999999999, as the padding count is nine minus its length. 500 becomes
  // 000000500.
  d.insert(0, 9 - d.size(), '0');
  // Cuts digits off without rounding, so 999999999 to three digits is 999 and cannot carry into
  // the seconds.
  d.resize(static_cast<std::size_t>(std::min(digits, 9)));  // a longer run writes nine
  if (trim) {
    while (!d.empty() && d.back() == '0') d.pop_back();
    // A fraction of only zeros disappears together with its separator.
    if (d.empty()) return;
  }
  out.push_back(sep);
  out += d;
}

// The time package's own quoting: only " and \ are escaped, and every byte of
// a non-ASCII or control character is written as \xNN (strconv.Quote is not
// what its error texts use).
std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 to 0x7f are copied through, including 0x7f itself. Others go out in hex, so
    // a micro sign, c2 b5, is written as \xc2\xb5.
    if (b >= 0x20 && b < 0x80) {
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // A whole character's bytes; a byte that starts no valid sequence alone.
    const std::size_t width = b < 0x20 ? 1 : gofmt::DecodeRune(s, i).second;
    for (std::size_t j = 0; j < width; ++j) {
      const auto c = static_cast<unsigned char>(s[i + j]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

// Builds one of two texts. With a message, only the whole value and that message appear and the
// other arguments go unused; without one, the text names the layout, the rest of the value where
// reading stopped and the element that was expected there.
gofmt::error ParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                        std::string_view value_elem, std::string_view message = {}) {
  if (!message.empty()) {
    return gofmt::NewError("parsing time " + GoQuote(value) + std::string(message));
  }
  return gofmt::NewError("parsing time " + GoQuote(value) + " as " + GoQuote(layout) + ": cannot parse " +
                         GoQuote(value_elem) + " as " + GoQuote(layout_elem));
}

}  // namespace

// ---- Duration --------------------------------------------------------------

double Duration::Seconds() const {
  // Whole seconds and the rest are converted apart, since a large nanosecond count would lose its
  // low digits in a single double. Both parts carry the same sign: -1500000000 gives -1 and -0.5.
  const std::int64_t sec = ns_ / kNsPerSec, nsec = ns_ % kNsPerSec;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}
double Duration::Minutes() const {
  const std::int64_t m = ns_ / Minute.Nanoseconds(), nsec = ns_ % Minute.Nanoseconds();
  return static_cast<double>(m) + static_cast<double>(nsec) / (60 * 1e9);
}
double Duration::Hours() const {
  const std::int64_t h = ns_ / Hour.Nanoseconds(), nsec = ns_ % Hour.Nanoseconds();
  return static_cast<double>(h) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

// Writes forms such as 1h0m0s or 1.5s. The text is collected backwards, which is why units and
// digits are pushed in reverse and the string is turned round at the end.
std::string Duration::String() const {
  std::uint64_t u = static_cast<std::uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Negated as unsigned, because the smallest 64-bit value has no positive counterpart in the
  // signed type.
  if (neg) u = std::uint64_t(0) - u;
  // Built right to left, as the digits come.
  std::string r;
  // Takes prec digits off the low end of u and leaves the whole part there. Trailing zeros come
  // first in this direction and are skipped, and the point is written only if a digit was.
  auto frac = [&](int prec) {
    bool print = false;
    std::string digits;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) digits.push_back(static_cast<char>('0' + digit));
      u /= 10;
    }
    if (print) {
      r += digits;
      r.push_back('.');
    }
  };
  // Zero needs its own case, as the digit loop would write nothing for it and 1m0s would lose its
  // 0.
  auto integer = [&](std::uint64_t v) {
    if (v == 0) {
      r.push_back('0');
      return;
    }
    while (v > 0) {
      r.push_back(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  // Below one second the unit is picked by size, and prec is the number of decimal digits between
  // it and a nanosecond: 1500 ns is written as 1.5µs.
  if (u < static_cast<std::uint64_t>(Second.Nanoseconds())) {
    if (u == 0) return "0s";
    int prec;
    r = "s";
    if (u < 1000) {
      prec = 0;
      r += "n";
    } else if (u < 1000000) {
      prec = 3;
      r += "\xb5\xc2";  // "µ" (U+00B5), reversed
    } else {
      prec = 6;
      r += "m";
    }
    frac(prec);
    integer(u);
  } else {
    r = "s";
    // For 1500000000 this pushes "5." and leaves u = 1; with the unit before it and the 1 after
    // it, r is "s5.1", which turns into 1.5s.
    frac(9);
    integer(u % 60);
    u /= 60;
    // Minutes appear only when there are any, and hours likewise; once a larger unit is written
    // the smaller ones stay, even at zero.
    if (u > 0) {
      r.push_back('m');
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        r.push_back('h');
        integer(u);
      }
    }
  }
  if (neg) r.push_back('-');
  return std::string(r.rbegin(), r.rend());
}

// Adds up groups of number and unit such as 1h30m. out is written only on success.
gofmt::error ParseDuration(std::string_view text, Duration* out) {
  const std::string_view orig = text;
  auto invalid = [&] { return gofmt::NewError("time: invalid duration " + GoQuote(orig)); };
  std::string_view s = text;
  std::uint64_t d = 0;
  bool neg = false;
  // One sign at the front covers the whole sum; a sign further on is refused or ends up in a unit
  // name.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value that needs no unit; -0 and +0 come here too, since the sign is already
  // gone.
  if (s == "0") {
    *out = Duration(0);
    return nullptr;
  }
  if (s.empty()) return invalid();
  // The magnitude may reach 2^63 while reading, for only the final sign tells whether it fits.
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Up to 1<<63 itself: the minimum duration is written with it.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t k = 0;
      bool overflow = false;
      // Digits that no longer fit are stepped over and not refused: they lie far below a
      // nanosecond, and the unit after them must still be found.
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows with each digit kept, so f / scale is the fraction: .25 gives f = 25 and scale =
        // 100.
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // Digits are needed on at least one side of the point; "1.h" and ".5h" pass, ".h" does not.
    if (!pre && !post) return invalid();
    // A unit runs up to the next digit or point, so a space becomes part of its name and "1 h"
    // fails as an unknown unit.
    std::size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    if (u == 0) return gofmt::NewError("time: missing unit in duration " + GoQuote(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    // Microseconds have three spellings: us, the micro sign U+00B5 and the Greek letter U+03BC,
    // which look alike but differ in their bytes.
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs")
      unit = 1000;
    else if (unit_text == "ms")
      unit = 1000000;
    else if (unit_text == "s")
      unit = 1000000000;
    else if (unit_text == "m")
      unit = 60ULL * 1000000000;
    else if (unit_text == "h")
      unit = 3600ULL * 1000000000;
    else
      return gofmt::NewError("time: unknown unit " + GoQuote(unit_text) + " in duration " + GoQuote(orig));
    // Checked before multiplying, as the product could wrap round and look small.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h: f is 5, scale 10 and the unit 3.6e12, so 1.8e12 is added to 3.6e12. The
      // conversion drops anything below one nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negation in unsigned turns a magnitude of 2^63 into the smallest duration, which the positive
  // branch below has to refuse.
  if (neg) {
    *out = Duration(static_cast<std::int64_t>(std::uint64_t(0) - d));
    return nullptr;
  }
  if (d > kLimit - 1) return invalid();
  *out = Duration(static_cast<std::int64_t>(d));
  return nullptr;
}

// ---- Location --------------------------------------------------------------

Location Location::UTC() { return Location(); }

Location Location::Local() {
  Location l;
  l.kind_ = Kind::kLocal;
  return l;
}

// offset_seconds counts east of UTC. The name may be empty; Format then writes the offset where
// the abbreviation would stand.
Location Location::Fixed(std::string name, int offset_seconds) {
  Location l;
  l.kind_ = Kind::kFixed;
  l.name_ = std::move(name);
  l.offset_ = offset_seconds;
  return l;
}

// Names the Location itself: the local one is "Local" here, while Lookup gives the abbreviation in
// force at an instant.
std::string Location::String() const {
  switch (kind_) {
    case Kind::kUtc:
      return "UTC";
    case Kind::kLocal:
      return "Local";
    case Kind::kFixed:
      return name_;
  }
  return "";
}

// Only the local zone depends on the instant. Either pointer may be null.
void Location::Lookup(std::int64_t unix_seconds, std::string* name, int* offset) const {
  switch (kind_) {
    case Kind::kUtc:
      if (name) *name = "UTC";
      if (offset) *offset = 0;
      return;
    case Kind::kFixed:
      if (name) *name = name_;
      if (offset) *offset = offset_;
      return;
    case Kind::kLocal:
      LocalLookup(unix_seconds, name, offset);
      return;
  }
}

// ---- Time ------------------------------------------------------------------

Time Time::Now() {
  // Reads the adjustable wall clock, so a difference between two calls also contains any change
  // made to the clock in between.
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  // Carries whole seconds out of nsec before nsec is reduced, so these two lines must keep their
  // order. Unix(0, -1) becomes second -1 with 999999999 nanoseconds.
  sec += FloorDiv(nsec, kNsPerSec);
  nsec -= FloorDiv(nsec, kNsPerSec) * kNsPerSec;
  t.unix_sec_ = sec;
  t.nsec_ = static_cast<int>(nsec);
  t.loc_ = Location::Local();
  return t;
}

Time Time::UnixMilli(std::int64_t msec) {
  // Floors so that the part handed on as nanoseconds is not negative: -1 ms is second -1 plus 999
  // ms.
  return Unix(FloorDiv(msec, 1000), (msec - FloorDiv(msec, 1000) * 1000) * 1000000);
}

Time Time::FromChrono(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

// Takes wall-clock fields in loc and accepts values outside their usual range, which carry over
// into the next larger unit. AddDate relies on this.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, const Location& loc) {
  std::int64_t m = month - 1;
  // Month 14 gives m = 13, so the year goes up by one and m becomes 1, February; month 0 is
  // December of the year before.
  std::int64_t y = year + FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  std::int64_t s = sec + FloorDiv(nsec, kNsPerSec);
  std::int64_t ns = nsec - FloorDiv(nsec, kNsPerSec) * kNsPerSec;
  // Counts from the first of the month and adds the day afterwards, so day 0 is the last day of
  // the previous month.
  const std::int64_t days = DaysFromCivil(y, static_cast<int>(m) + 1, 1) + day - 1;
  // Seconds as if the wall clock showed UTC; the zone's offset is taken off next.
  std::int64_t unix = days * 86400 + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(min) * 60 + s;
  int off1 = 0;
  // The offset is needed at the real instant, which is not known yet. off1, looked up at the wall
  // time taken as UTC, gives a close guess; off2, looked up at that guess, is the one subtracted.
  // The two differ near a change of daylight saving time.
  loc.Lookup(unix, nullptr, &off1);
  if (off1 != 0) {
    int off2 = 0;
    loc.Lookup(unix - off1, nullptr, &off2);
    unix -= off2;
  }
  Time t;
  t.unix_sec_ = unix;
  t.nsec_ = static_cast<int>(ns);
  t.loc_ = loc;
  return t;
}

// Compares the instant alone; the Location plays no part.
bool Time::IsZero() const { return unix_sec_ == kZeroUnix && nsec_ == 0; }

// As nsec_ is not negative this rounds down before 1970 too: second -1 with 999000000 ns is -1 ms.
std::int64_t Time::UnixMilli() const { return unix_sec_ * 1000 + nsec_ / 1000000; }
// A 64-bit count of nanoseconds reaches only from about 1678 to 2262, so the instant must lie in
// that span. Chrono is built on it and shares the limit.
std::int64_t Time::UnixNano() const { return unix_sec_ * kNsPerSec + nsec_; }

std::chrono::system_clock::time_point Time::Chrono() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::UTC() const { return In(Location::UTC()); }
Time Time::Local() const { return In(Location::Local()); }
// Changes only how the instant is shown; UTC and Local are the same step with a set Location.
Time Time::In(const Location& loc) const {
  Time t = *this;
  t.loc_ = loc;
  return t;
}

int Time::Offset() const {
  int off = 0;
  loc_.Lookup(unix_sec_, nullptr, &off);
  return off;
}

std::string Time::ZoneName() const {
  std::string name;
  loc_.Lookup(unix_sec_, &name, nullptr);
  return name;
}

// Each of these getters looks up the zone and breaks down the instant anew. Code that needs
// several fields does better with one FieldsOf call, as Format does.
int Time::Year() const { return static_cast<int>(FieldsOf(unix_sec_, Offset()).year); }
int Time::Month() const { return FieldsOf(unix_sec_, Offset()).month; }
int Time::Day() const { return FieldsOf(unix_sec_, Offset()).day; }
int Time::Hour() const { return FieldsOf(unix_sec_, Offset()).hour; }
int Time::Minute() const { return FieldsOf(unix_sec_, Offset()).min; }
int Time::Second() const { return FieldsOf(unix_sec_, Offset()).sec; }
int Time::Weekday() const { return FieldsOf(unix_sec_, Offset()).wday; }
int Time::YearDay() const { return FieldsOf(unix_sec_, Offset()).yday; }

Time Time::Add(Duration d) const {
  Time t = *this;
  const std::int64_t ns = d.Nanoseconds();
  std::int64_t sec = ns / kNsPerSec;
  // The remainder has the sign of ns and is smaller than a second, so the sum stays between -1 and
  // 2 seconds and one carry or borrow is enough. 0.2 s plus -0.5 s gives -0.3 s, which becomes 0.7
  // s in the second before.
  std::int64_t nsec = t.nsec_ + ns % kNsPerSec;
  if (nsec >= kNsPerSec) {
    ++sec;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    --sec;
    nsec += kNsPerSec;
  }
  t.unix_sec_ += sec;
  t.nsec_ = static_cast<int>(nsec);
  return t;
}

Duration Time::Sub(const Time& u) const {
  // The difference of two distant times overflows 64 bits in nanoseconds, so it is formed in 128
  // bits and clamped to the longest or shortest Duration, roughly 292 years.
  const __int128 d = (static_cast<__int128>(unix_sec_) - u.unix_sec_) * kNsPerSec + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return Duration(INT64_MAX);
  if (d < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<std::int64_t>(d));
}

// Works on the wall-clock fields, so the hour stays the same across a change of daylight saving
// time. Date settles days that do not exist: January 31 plus one month is February 31, which in
// 2021 becomes March 3.
Time Time::AddDate(int years, int months, int days) const {
  const Fields f = FieldsOf(unix_sec_, Offset());
  return Date(static_cast<int>(f.year) + years, f.month + months, f.day + days, f.hour, f.min, f.sec, nsec_, loc_);
}

Time Time::Truncate(Duration d) const {
  // A zero or negative step leaves the time unchanged and also keeps zero from reaching the
  // division below.
  if (d.Nanoseconds() <= 0) return *this;
  // Multiples are counted from kZeroUnix, not from 1970 and not from local midnight. Since that
  // start the nanoseconds exceed 64 bits, hence the wide type.
  const __int128 since = (static_cast<__int128>(unix_sec_) - kZeroUnix) * kNsPerSec + nsec_;
  const __int128 r = since % d.Nanoseconds();
  return Add(Duration(-static_cast<std::int64_t>(r)));
}

bool Time::Before(const Time& u) const {
  // Comparing the seconds first is right only because nsec_ is kept below one second.
  return unix_sec_ < u.unix_sec_ || (unix_sec_ == u.unix_sec_ && nsec_ < u.nsec_);
}
bool Time::After(const Time& u) const { return u.Before(*this); }
// Two times in different zones are equal when they are the same instant.
bool Time::Equal(const Time& u) const { return unix_sec_ == u.unix_sec_ && nsec_ == u.nsec_; }

// Copies the layout's literal text and replaces each element by its value, taking all fields from
// one zone lookup so that they agree with each other.
std::string Time::Format(std::string_view layout) const {
  std::string name;
  int offset = 0;
  loc_.Lookup(unix_sec_, &name, &offset);
  const Fields f = FieldsOf(unix_sec_, offset);
  std::string out;
  while (!layout.empty()) {
    const Chunk ck = NextStdChunk(layout);
    // Must precede the check for kNone, since the text after the last element arrives as the
    // prefix of that chunk.
    out.append(ck.prefix);
    if (ck.std == kNone) break;
    layout = ck.suffix;
    switch (ck.std) {
      case kYear:
        // The second remainder keeps the result positive for years before 0: -1 gives 99.
        AppendInt(out, ((f.year % 100) + 100) % 100, 2);
        break;
      case kLongYear:
        AppendInt(out, f.year, 4);
        break;
      case kMonth:
        // The English month names are cut to their first three letters; the weekday case does the
        // same.
        out.append(kMonthNames[f.month - 1], 3);
        break;
      case kLongMonth:
        out += kMonthNames[f.month - 1];
        break;
      case kNumMonth:
        AppendInt(out, f.month, 0);
        break;
      case kZeroMonth:
        AppendInt(out, f.month, 2);
        break;
      case kWeekDay:
        out.append(kDayNames[f.wday], 3);
        break;
      case kLongWeekDay:
        out += kDayNames[f.wday];
        break;
      case kDay:
        AppendInt(out, f.day, 0);
        break;
      case kUnderDay:
        if (f.day < 10) out.push_back(' ');
        AppendInt(out, f.day, 0);
        break;
      case kZeroDay:
        AppendInt(out, f.day, 2);
        break;
      case kUnderYearDay:
        // Pads to three columns: day 7 gets both spaces, day 45 only the second test's line is
        // skipped and it gets one.
        if (f.yday < 100) out.push_back(' ');
        if (f.yday < 10) out.push_back(' ');
        AppendInt(out, f.yday, 0);
        break;
      case kZeroYearDay:
        AppendInt(out, f.yday, 3);
        break;
      case kHour:
        AppendInt(out, f.hour, 2);
        break;
      case kHour12:
        // Midnight and noon are both 12 on a 12-hour clock, while 13 becomes 1.
        AppendInt(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 0);
        break;
      case kZeroHour12:
        AppendInt(out, f.hour % 12 == 0 ? 12 : f.hour % 12, 2);
        break;
      case kMinute:
        AppendInt(out, f.min, 0);
        break;
      case kZeroMinute:
        AppendInt(out, f.min, 2);
        break;
      case kSecond:
        AppendInt(out, f.sec, 0);
        break;
      case kZeroSecond:
        AppendInt(out, f.sec, 2);
        break;
      case kPM:
        out += f.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        out += f.hour >= 12 ? "pm" : "am";
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        const bool iso = ck.std == kISO8601TZ || ck.std == kISO8601ColonTZ || ck.std == kISO8601SecondsTZ ||
                         ck.std == kISO8601ShortTZ || ck.std == kISO8601ColonSecondsTZ;
        if (iso && offset == 0) {
          out.push_back('Z');
          break;
        }
        // Minutes with sign. For -12600 seconds zone is -210; the sign is written and 210 then
        // gives 03 and 30.
        int zone = offset / 60;
        int absoff = offset;
        if (zone < 0) {
          out.push_back('-');
          zone = -zone;
          absoff = -absoff;
        } else {
          out.push_back('+');
        }
        AppendInt(out, zone / 60, 2);
        const bool colon = ck.std == kISO8601ColonTZ || ck.std == kNumColonTZ || ck.std == kISO8601ColonSecondsTZ ||
                           ck.std == kNumColonSecondsTZ;
        // The short forms stop after the hours, so an offset of five and a half hours shows as
        // +05.
        if (ck.std != kISO8601ShortTZ && ck.std != kNumShortTZ) {
          if (colon) out.push_back(':');
          AppendInt(out, zone % 60, 2);
        }
        if (ck.std == kISO8601SecondsTZ || ck.std == kNumSecondsTz || ck.std == kNumColonSecondsTZ ||
            ck.std == kISO8601ColonSecondsTZ) {
          if (colon) out.push_back(':');
          AppendInt(out, absoff % 60, 2);
        }
        break;
      }
      case kTZ:
        // A zone without a name, such as one Parse makes from a bare offset, shows its offset in
        // hours and minutes instead.
        if (!name.empty()) {
          out += name;
        } else {
          int zone = offset / 60;
          if (zone < 0) {
            out.push_back('-');
            zone = -zone;
          } else {
            out.push_back('+');
          }
          AppendInt(out, zone / 60, 2);
          AppendInt(out, zone % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9:
        // The character right after the prefix is the separator in the layout, so a comma there
        // gives a comma in the output.
        AppendFrac(out, nsec_, ck.digits, ck.std == kFracSecond9, *(ck.prefix.data() + ck.prefix.size()));
        break;
      case kNone:
        break;
    }
  }
  return out;
}

std::string Time::FormatRFC3339() const { return Format(RFC3339); }
std::string Time::FormatRFC3339Nano() const { return Format(RFC3339Nano); }
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// ---- parsing ---------------------------------------------------------------

namespace {

// ---- reading by layout, step for step as Go's time.Parse -------------------

bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// The literal text before an element; on failure value is left where the
// mismatch is.
bool Skip(std::string_view& value, std::string_view prefix) {
  // A space in the layout matches any run of spaces in the value, and also the end of the value,
  // but not another character. All other characters must match exactly.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (two when fixed); value moves on only on success.
bool GetNum2(std::string_view& s, bool fixed, int* out) {
  if (!IsDigitAt(s, 0)) return false;
  // With a single digit, "7" is accepted unless the layout asks for the padded form, where only
  // "07" will do.
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool GetNum3(std::string_view& s, bool fixed, int* out) {
  int n = 0;
  std::size_t i = 0;
  // Reads at most three digits and leaves any further ones in s, where they will fail against the
  // next part of the layout.
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  s.remove_prefix(i);
  return true;
}

// Go's leadingInt: the digits at the start, false past 1<<63.
bool LeadingInt(std::string_view s, std::uint64_t* x, std::string_view* rem) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  // Without a leading digit this still succeeds, with 0 and the whole text in rem, so callers look
  // at rem to see whether anything was read.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > (std::uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > (std::uint64_t{1} << 63)) return false;
  }
  *x = v;
  *rem = s.substr(i);
  return true;
}

// Go's atoi: an optional sign and digits, nothing else.
bool Atoi(std::string_view s, int* out) {
  // An empty text or a lone sign yields 0 and true, since nothing is left over; callers settle the
  // length or the digits beforehand where that matters.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t q = 0;
  std::string_view rem;
  if (!LeadingInt(s, &q, &rem) || !rem.empty()) return false;
  const auto x = static_cast<int>(static_cast<std::int64_t>(q));
  *out = neg ? -x : x;
  return true;
}

// Finds the first name that starts value, ignoring ASCII case, and moves value past it. On a miss
// value stays where it is, which the error text needs.
bool LookupTable(std::string_view& value, const char* const* names, int count, bool abbrev, int* idx) {
  for (int i = 0; i < count; ++i) {
    std::string_view n = names[i];
    if (abbrev) n = n.substr(0, 3);
    if (value.size() < n.size()) continue;
    bool eq = true;
    for (std::size_t k = 0; k < n.size() && eq; ++k) {
      char a = value[k], b = n[k];
      if (a != b) {
        // Setting bit 0x20 turns a capital into a small letter but also makes some other bytes
        // equal, such as @ and the backquote; the range check lets only letters profit.
        a = static_cast<char>(a | 0x20);
        b = static_cast<char>(b | 0x20);
        eq = a == b && a >= 'a' && a <= 'z';
      }
    }
    if (eq) {
      value.remove_prefix(n.size());
      *idx = i;
      return true;
    }
  }
  return false;
}

// The fraction in value[0..nbytes): separator and digits.
bool ParseNanoseconds(std::string_view value, std::size_t nbytes, int* ns, const char** range_err) {
  if (!CommaOrPeriod(value[0])) return false;
  // Ten bytes are the separator and nine digits, all that a nanosecond count can hold. Further
  // digits are ignored here, and the caller skips them.
  if (nbytes > 10) nbytes = 10;
  int v = 0;
  if (!Atoi(value.substr(1, nbytes - 1), &v)) return false;
  // A sign can get in, as in ".-5". It is reported through range_err with a true result, because
  // Parse looks at range_err first.
  if (v < 0) {
    *range_err = "fractional second";
    return true;
  }
  // Scales the digits up to nanoseconds: ".5" has nbytes 2, so 5 is multiplied by ten eight times
  // and becomes 500000000.
  for (std::size_t i = nbytes; i < 10; ++i) v *= 10;
  *ns = v;
  return true;
}

// Returns the length of a sign and an hour count up to 23, or 0. "+3" gives 2, a sign without
// digits gives 0, and so does "+0530", which reads as 530.
std::size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::uint64_t x = 0;
  std::string_view rem;
  if (!LeadingInt(value.substr(1), &x, &rem) || rem.size() == value.size() - 1) return 0;
  if (x > 23) return 0;
  return value.size() - rem.size();
}

// The length of a zone abbreviation at the start of value, 0 for none.
std::size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two are tested first because their small letters would end the count of capitals below.
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) return 4;
  // GMT may carry an hour offset that belongs to the name: "GMT+3" has length 5.
  if (value.substr(0, 3) == "GMT") return value.size() == 3 ? 3 : 3 + ParseSignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  std::size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // Four-letter names must end in T, with WITA as the exception; five-letter ones must end in
      // T as well.
      return value[3] == 'T' || value.substr(0, 4) == "WITA" ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// The local zone's abbreviations with their offsets, in order of first use
// (sampled; the zone database is read only through the C library).
const std::vector<std::pair<std::string, int>>& LocalZones() {
  // Built on first use and kept; the language makes the initialisation of a local static run once
  // even with several threads.
  static const std::vector<std::pair<std::string, int>> zones = [] {
    std::vector<std::pair<std::string, int>> z;
    // Steps of 30 days find the zones of ordinary seasons, but one that was in force for less than
    // that can slip through.
    for (std::int64_t t = -5364662400LL; t < 4102444800LL; t += 30LL * 86400) {  // 1800 to 2100
      std::string name;
      int off = 0;
      LocalLookup(t, &name, &off);
      if (std::find(z.begin(), z.end(), std::make_pair(name, off)) == z.end()) z.emplace_back(name, off);
    }
    return z;
  }();
  return zones;
}

// Go's lookupName: the offset of the local zone called name around unix.
bool LocalOffsetByName(const std::string& name, std::int64_t unix, int* offset) {
  // The first pass wants the name to be in force at the moment in question. unix is the wall time
  // read as UTC, so taking off the candidate's offset gives the instant to check.
  for (const auto& [zname, zoff] : LocalZones()) {
    if (zname != name) continue;
    std::string n;
    int off = 0;
    LocalLookup(unix - zoff, &n, &off);
    if (n == name) {
      *offset = off;
      return true;
    }
  }
  // The second pass settles for an offset the name had at some time, for instance a summer name
  // given with a winter date.
  for (const auto& [zname, zoff] : LocalZones()) {
    if (zname == name) {
      *offset = zoff;
      return true;
    }
  }
  return false;
}

// Days before each month in a year without a leap day. The thirteenth entry lets the day-of-year
// code look one month ahead from December.
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

}  // namespace

// Walks layout and value side by side, collecting fields, then checks the date and settles the
// zone. out is written only on success, and loc_without_zone counts only when the value names no
// zone.
gofmt::error Parse(std::string_view layout, std::string_view value, Time* out, const Location& loc_without_zone) {
  // Both arguments are consumed while reading, so the full texts are kept for the error messages.
  const std::string_view alayout = layout, avalue = value;
  const char* range_err = nullptr;
  bool am_set = false, pm_set = false;
  // -1 marks a month, day or day of year that the layout did not supply; the first two later
  // default to 1, while the year defaults to 0.
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool zone_utc = false;
  int zone_offset = -1;
  // A flag of its own, since -1 second is an offset that the forms with seconds can really read.
  bool has_offset = false;
  std::string zone_name;
  while (true) {
    const Chunk ck = NextStdChunk(layout);
    const char* elem_begin = ck.prefix.data() + ck.prefix.size();
    const std::string_view stdstr(elem_begin, static_cast<std::size_t>(ck.suffix.data() - elem_begin));
    if (!Skip(value, ck.prefix)) return ParseError(alayout, avalue, ck.prefix, value);
    if (ck.std == kNone) {
      // The layout is used up, so anything left in the value is an error.
      if (!value.empty()) return ParseError(alayout, avalue, {}, value, ": extra text: " + GoQuote(value));
      break;
    }
    // Moved on before the switch, because the seconds case looks ahead at the next element in it.
    layout = ck.suffix;
    bool ok = true;
    switch (ck.std) {
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view hold = value;
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        ok = Atoi(p, &year);
        // Puts the two characters back so that the error shows them as the part that failed.
        if (!ok) {
          value = hold;
        } else {
          // Two-digit years run from 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
          year += year >= 69 ? 1900 : 2000;
        }
        break;
      }
      case kLongYear: {
        // The test for a digit keeps a sign from being accepted as the first of the four
        // characters.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 4);
        value.remove_prefix(4);
        ok = Atoi(p, &year);
        break;
      }
      case kMonth:
      case kLongMonth: {
        int idx = -1;
        ok = LookupTable(value, kMonthNames, 12, ck.std == kMonth, &idx);
        month = idx + 1;
        break;
      }
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum2(value, ck.std == kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay:
      case kLongWeekDay: {
        int idx = 0;
        // The weekday must be a valid name but is not compared with the date; idx goes unused.
        ok = LookupTable(value, kDayNames, 7, ck.std == kWeekDay, &idx);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (ck.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum2(value, ck.std == kZeroDay, &day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // Takes up to two spaces, the padding Format writes before a one-digit day of the year.
        for (int i = 0; i < 2; ++i) {
          if (ck.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, ck.std == kZeroYearDay, &yday);
        break;
      case kHour:
        ok = GetNum2(value, false, &hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum2(value, ck.std == kZeroHour12, &hour);
        // Accepts 0 to 12. What 12 means is settled after the loop, when the AM or PM mark is
        // known.
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum2(value, ck.std == kZeroMinute, &min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum2(value, ck.std == kZeroSecond, &sec);
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction after the seconds, unless the layout itself reads one next.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          const Chunk next = NextStdChunk(layout);
          // Leaves the fraction in the value for the element that will read it. Without one in the
          // layout, "15:04:05" still accepts 10:20:30.25 and sets nsec to 250000000.
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          std::size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) ++n;
          ok = ParseNanoseconds(value, n, &nsec, &range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        // The case must be that of the layout: a PM element does not accept "pm".
        if (p == (ck.std == kPM ? "PM" : "pm"))
          pm_set = true;
        else if (p == (ck.std == kPM ? "AM" : "am"))
          am_set = true;
        else
          ok = false;
        break;
      }
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        if ((ck.std == kISO8601TZ || ck.std == kISO8601ShortTZ || ck.std == kISO8601ColonTZ) && !value.empty() &&
            value[0] == 'Z') {
          value.remove_prefix(1);
          zone_utc = true;
          break;
        }
        std::string_view sign, hh, mm, ss = "00";
        // The branches differ only in where the digits stand and how long the text must be; the
        // length is tested before any part is cut out. "+05:30" gives sign +, hh 05 and mm 30, so
        // 19800 seconds.
        if (ck.std == kISO8601ColonTZ || ck.std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (ck.std == kNumShortTZ || ck.std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (ck.std == kISO8601ColonSecondsTZ || ck.std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (ck.std == kISO8601SecondsTZ || ck.std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int h = 0, m = 0, sc = 0;
        ok = Atoi(hh, &h) && Atoi(mm, &m) && Atoi(ss, &sc);
        zone_offset = (h * 60 + m) * 60 + sc;
        has_offset = true;
        if (sign[0] == '-')
          zone_offset = -zone_offset;
        else if (sign[0] != '+')
          ok = false;
        break;
      }
      case kTZ: {
        // UTC is settled here and not looked up among the local zone's names.
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          zone_utc = true;
          value.remove_prefix(3);
          break;
        }
        const std::size_t n = ParseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // Wants exactly as many digits as the layout has zeros, plus the separator.
        const std::size_t n = static_cast<std::size_t>(ck.digits) + 1;
        if (value.size() < n) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, n, &nsec, &range_err);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond9: {
        // With nines the fraction is optional: if none follows, ok stays true and nothing is
        // consumed.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || value[1] < '0' || value[1] > '9') break;
        std::size_t i = 0;
        while (i < 9 && i + 1 < value.size() && IsDigitAt(value, i + 1)) ++i;
        ok = ParseNanoseconds(value, 1 + i, &nsec, &range_err);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    // Tested before ok because a value out of range was read well enough to name the field, and
    // some cases set range_err while ok is true.
    if (range_err) return ParseError(alayout, avalue, stdstr, value, std::string(": ") + range_err + " out of range");
    if (!ok) return ParseError(alayout, avalue, stdstr, value);
  }
  // Done after the loop since the mark may stand before or after the hour. 12 PM stays 12, 12 AM
  // becomes 0, and an hour above 12 is left alone.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }
  if (yday >= 0) {
    int d = 0, m = 0;
    // The table has no leap day. Day 60 of a leap year is therefore set to February 29 directly,
    // and later days move down by one: day 61 becomes 60 and comes out as March 1.
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return ParseError(alayout, avalue, {}, value, ": day-of-year out of range");
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, and the table decides. For 60,
      // 59 / 31 + 1 = 2, and as 59 days lie before March, fewer than 60, m becomes 3 and d is 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    // A month or day given beside the day of the year must agree with it.
    if (month >= 0 && month != m) return ParseError(alayout, avalue, {}, value, ": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return ParseError(alayout, avalue, {}, value, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Date would silently carry February 30 into March, so the day is checked here. With no year
  // read, year is 0, which counts as a leap year, and February 29 passes.
  if (day < 1 || day > DaysIn(month, year)) return ParseError(alayout, avalue, {}, value, ": day out of range");

  // An explicit UTC or Z wins over a numeric offset or a zone name read elsewhere in the value.
  if (zone_utc) {
    *out = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    return nullptr;
  }
  if (has_offset) {
    // The fields are taken as UTC and the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
    const Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC())
                       .Add(Duration(-static_cast<std::int64_t>(zone_offset) * kNsPerSec));
    std::string local_name;
    int local_off = 0;
    Location::Local().Lookup(t.Unix(), &local_name, &local_off);
    // If the local zone has the same offset at that instant, and the same name if one was read,
    // the result uses Local and so follows its rules later on. Otherwise the offset is fixed.
    if (local_off == zone_offset && (zone_name.empty() || local_name == zone_name)) {
      *out = t.In(Location::Local());
    } else {
      *out = t.In(Location::Fixed(zone_name, zone_offset));
    }
    return nullptr;
  }
  if (!zone_name.empty()) {
    const Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    int offset = 0;
    // The name alone was given, so its offset is taken from the local zone's history where it is
    // known there.
    if (LocalOffsetByName(zone_name, t.Unix(), &offset)) {
      *out = t.Add(Duration(-static_cast<std::int64_t>(offset) * kNsPerSec)).In(Location::Local());
      return nullptr;
    }
    // "GMT+3" carries its own offset: the text after GMT reads as 3, giving 10800 seconds. Any
    // other unknown name is kept with offset 0.
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      Atoi(std::string_view(zone_name).substr(3), &offset);
      offset *= 3600;
    }
    *out = t.In(Location::Fixed(zone_name, offset));
    return nullptr;
  }
  *out = Time::Date(year, month, day, hour, min, sec, nsec, loc_without_zone);
  return nullptr;
}

// The layout has no fraction, but Parse accepts one after the seconds, so values with nanoseconds
// can be read as well.
gofmt::error ParseRFC3339(std::string_view value, Time* out) { return Parse(RFC3339, value, out); }

// Subtracts wall-clock times, so it can be negative when t lies ahead or the clock was set back.
Duration Since(const Time& t) { return Time::Now().Sub(t); }

}  // namespace gotime
