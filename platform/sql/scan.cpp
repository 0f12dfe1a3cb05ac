/*
 * Converts a database column value into a C++ destination, choosing the rule by the value's
 * run-time type. ConvertAssign in the header picks the function by destination type; the two
 * integer functions work in 64 bits and then check the limits of the caller's narrower type. NULL
 * is an error in each function here, as the std::optional overload deals with it before calling
 * on. A destination is written only once its conversion has succeeded, so after an error it keeps
 * its old contents.
 */
#include "platform/sql/scan.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/sql/errors.h"

namespace sql::internal {
namespace {

gofmt::error NullInto(const char* type) {
  return NewError(std::string("converting NULL to ") + type + " is unsupported");
}

gofmt::error Unsupported(const Value& v, const char* type) {
  return NewError(std::string("unsupported Scan, storing ") + Value::TypeName(v.type()) + " into " + type);
}

gofmt::error Syntax(const Value& v, const char* type) {
  return NewError(std::string("converting ") + Value::TypeName(v.type()) + " " + v.DebugString() + " to " + type +
                  ": invalid syntax");
}

gofmt::error Range(const Value& v, const char* type) {
  return NewError(std::string("converting ") + Value::TypeName(v.type()) + " " + v.DebugString() + " to " + type +
                  ": value out of range");
}

// Lets both text-like types share one parsing path without a copy. Other types give null, so
// callers dereference the result only inside their kString and kBytes cases.
const std::string* Text(const Value& v) {
  if (v.type() == Value::Type::kString) return &v.string();
  if (v.type() == Value::Type::kBytes) return &v.bytes();
  return nullptr;
}

// A whole-text integer; *overflow tells a number too large from bad syntax.
template <class I>
bool ParseInt(const std::string& s, I* out, bool* overflow) {
  *overflow = false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars takes no leading plus sign, so one is skipped here: "+42" gives 42.
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, *out);
  if (r.ec == std::errc::result_out_of_range) *overflow = true;
  // Parsing must stop exactly at the end of the text, so "12x" and "12 " fail although from_chars
  // read 12 from them.
  return r.ec == std::errc() && r.ptr == e && b != e;
}

}  // namespace

// Each case brings the value into x, and the shared check at the end applies min and max. For an
// int8 the text "300" parses well and is then refused there as out of range.
gofmt::error ScanSigned(const Value& v, std::int64_t min, std::int64_t max, const char* type, std::int64_t* out) {
  std::int64_t x = 0;
  switch (v.type()) {
    case Value::Type::kNull:
      return NullInto(type);
    case Value::Type::kInt64:
      x = v.int64();
      break;
    case Value::Type::kUint64:
      // Compared as unsigned before the cast, because a value above the int64 maximum would turn
      // negative in x and could pass the final check. This relies on max not being negative.
      if (v.uint64() > static_cast<std::uint64_t>(max)) return Range(v, type);
      x = static_cast<std::int64_t>(v.uint64());
      break;
    case Value::Type::kBool:
      x = v.boolean() ? 1 : 0;
      break;
    case Value::Type::kDouble: {
      double d = v.float64();
      // Fractions are refused, not rounded: 2.0 gives 2, but 2.5 is an error. NaN differs from
      // itself and so ends here too, while an infinity equals its truncation and fails the range
      // check below.
      if (d != std::trunc(d)) return Syntax(v, type);
      // Casting a double that int64 cannot hold is undefined behaviour, so the bounds come first.
      // The upper one is 2^63 and exclusive, because 2^63 - 1 has no exact double; -2^63 has one
      // and is allowed.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return Range(v, type);
      x = static_cast<std::int64_t>(d);
      break;
    }
    case Value::Type::kString:
    case Value::Type::kBytes: {
      bool overflow = false;
      if (!ParseInt(*Text(v), &x, &overflow)) return overflow ? Range(v, type) : Syntax(v, type);
      break;
    }
    default:
      return Unsupported(v, type);
  }
  if (x < min || x > max) return Range(v, type);
  *out = x;
  return nullptr;
}

gofmt::error ScanUnsigned(const Value& v, std::uint64_t max, const char* type, std::uint64_t* out) {
  std::uint64_t x = 0;
  switch (v.type()) {
    case Value::Type::kNull:
      return NullInto(type);
    case Value::Type::kUint64:
      x = v.uint64();
      break;
    case Value::Type::kInt64:
      // Without this test the cast would turn -1 into 18446744073709551615, which passes when max
      // is the uint64 maximum.
      if (v.int64() < 0) return Range(v, type);
      x = static_cast<std::uint64_t>(v.int64());
      break;
    case Value::Type::kBool:
      x = v.boolean() ? 1 : 0;
      break;
    case Value::Type::kDouble: {
      double d = v.float64();
      if (d != std::trunc(d)) return Syntax(v, type);
      if (!(d >= 0 && d < 18446744073709551616.0)) return Range(v, type);
      x = static_cast<std::uint64_t>(d);
      break;
    }
    case Value::Type::kString:
    case Value::Type::kBytes: {
      bool overflow = false;
      // With an unsigned x the parser takes no minus sign, so the text "-1" is bad syntax, whereas
      // the integer -1 is a range error.
      if (!ParseInt(*Text(v), &x, &overflow)) return overflow ? Range(v, type) : Syntax(v, type);
      break;
    }
    default:
      return Unsupported(v, type);
  }
  if (x > max) return Range(v, type);
  *out = x;
  return nullptr;
}

gofmt::error ScanBool(const Value& v, bool* out) {
  switch (v.type()) {
    case Value::Type::kNull:
      return NullInto("bool");
    case Value::Type::kBool:
      *out = v.boolean();
      return nullptr;
    case Value::Type::kInt64:
    case Value::Type::kUint64: {
      bool one = v.type() == Value::Type::kInt64 ? v.int64() == 1 : v.uint64() == 1;
      bool zero = v.type() == Value::Type::kInt64 ? v.int64() == 0 : v.uint64() == 0;
      if (!one && !zero) return Syntax(v, "bool");
      *out = one;
      return nullptr;
    }
    case Value::Type::kString:
    case Value::Type::kBytes: {
      const std::string& s = *Text(v);
      // These exact spellings count, with no trimming or case folding: "tRUE" and " true" are
      // errors.
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        *out = true;
        return nullptr;
      }
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        *out = false;
        return nullptr;
      }
      return Syntax(v, "bool");
    }
    default:
      return Unsupported(v, "bool");
  }
}

gofmt::error ScanDouble(const Value& v, const char* type, double* out) {
  switch (v.type()) {
    case Value::Type::kNull:
      return NullInto(type);
    case Value::Type::kDouble:
      *out = v.float64();
      return nullptr;
    case Value::Type::kInt64:
      *out = static_cast<double>(v.int64());
      return nullptr;
    case Value::Type::kUint64:
      *out = static_cast<double>(v.uint64());
      return nullptr;
    case Value::Type::kString:
    case Value::Type::kBytes: {
      const std::string& s = *Text(v);
      // strtod would skip leading white space. On an empty text it would stop where it began,
      // which is also the end, so the check below would let it through as 0.
      if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return Syntax(v, type);
      // strtod sets errno on a range error but does not clear it on success, so an ERANGE left
      // from earlier would fail a good number.
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // Measured against size() rather than the terminator, so a text with a NUL inside is refused
      // just like "1.5x".
      if (end != s.c_str() + s.size()) return Syntax(v, type);
      if (errno == ERANGE) return Range(v, type);
      *out = d;
      return nullptr;
    }
    default:
      return Unsupported(v, type);
  }
}

gofmt::error ScanString(const Value& v, std::string* out) {
  switch (v.type()) {
    case Value::Type::kNull:
      return NullInto("string");
    case Value::Type::kString:
      *out = v.string();
      return nullptr;
    case Value::Type::kBytes:
      *out = v.bytes();
      return nullptr;
    case Value::Type::kInt64:
      *out = std::to_string(v.int64());
      return nullptr;
    case Value::Type::kUint64:
      *out = std::to_string(v.uint64());
      return nullptr;
    case Value::Type::kDouble:
      *out = v.DebugString();
      return nullptr;
    case Value::Type::kBool:
      *out = v.boolean() ? "true" : "false";
      return nullptr;
    case Value::Type::kTime:
      *out = v.time().Format("2006-01-02 15:04:05.999999999");
      return nullptr;
  }
  // Reached only by a type that has no case above, since each case returns.
  return Unsupported(v, "string");
}

gofmt::error ScanBytes(const Value& v, Bytes* out) {
  switch (v.type()) {
    case Value::Type::kNull:
      return NullInto("bytes");
    case Value::Type::kString:
      out->data = v.string();
      return nullptr;
    case Value::Type::kBytes:
      out->data = v.bytes();
      return nullptr;
    default:
      return Unsupported(v, "bytes");
  }
}

// Takes only a value that already is a time; text is not parsed, even when it spells a date.
gofmt::error ScanTime(const Value& v, gotime::Time* out) {
  switch (v.type()) {
    case Value::Type::kNull:
      return NullInto("time");
    case Value::Type::kTime:
      *out = v.time();
      return nullptr;
    default:
      return Unsupported(v, "time");
  }
}

}  // namespace sql::internal
