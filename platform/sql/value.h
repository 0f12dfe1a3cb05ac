#pragma once
// The values that travel between the SQL layer and its callers: statement
// arguments and the columns of a result row.
//
//   pool->Exec("UPDATE t SET name = ?, seen = ? WHERE id = ?",
//              {sql::Value(name), sql::Value(gotime::Time::Now()), sql::Value(id)});
//
// Times are held in UTC: a time argument is converted to UTC and sent as a
// calendar date and time without zone; a date-and-time column reads back as
// that calendar value taken as UTC.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/gotime/gotime.h"

namespace sql {

// Raw bytes (VARBINARY and the like), kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Value {
 public:
  enum class Type { kNull, kInt64, kUint64, kDouble, kString, kBytes, kBool, kTime };

  // NULL.
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && std::is_signed_v<T>) Value(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && std::is_unsigned_v<T>) Value(T u) : v_(static_cast<std::uint64_t>(u)) {}  // NOLINT
  Value(double d) : v_(d) {}                                                                                   // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}                                                               // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                                                                   // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                                                            // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                                                                 // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}                                                                         // NOLINT
  // Held as the same instant in UTC.
  Value(const gotime::Time& t) : v_(t.UTC()) {}                                                // NOLINT
  Value(std::chrono::system_clock::time_point tp) : v_(gotime::Time::FromChrono(tp).UTC()) {}  // NOLINT
  // NULL when empty.
  template <class T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}  // NOLINT

  static Value FromBytes(std::string data) { return Value(Bytes{std::move(data)}); }
  // Text for a VARCHAR column, bound as VARCHAR on SQL Server when it is
  // ASCII (as any text elsewhere): compared with NVARCHAR text, such a column
  // is converted row by row and no index on it can be sought. Other text is
  // bound as NVARCHAR there, so that no character is lost.
  static Value Varchar(std::string s) {
    Value v(std::move(s));
    v.varchar_ = true;
    return v;
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }

  // The held value; the type must match.
  std::int64_t int64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t uint64() const { return std::get<std::uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  const std::string& string() const { return std::get<std::string>(v_); }
  const std::string& bytes() const { return std::get<Bytes>(v_).data; }
  bool boolean() const { return std::get<bool>(v_); }
  const gotime::Time& time() const { return std::get<gotime::Time>(v_); }
  // Text made by Varchar.
  bool varchar() const { return varchar_; }

  // A readable form for tests and diagnostics: NULL, 42, 1.5, 'text' (quotes
  // doubled), varchar'text', x'0a1b', true, '2021-03-04 05:06:07.5'.
  std::string DebugString() const;
  // The type's name: "NULL", "int64", "uint64", "float64", "string", "bytes",
  // "bool", "time".
  static const char* TypeName(Type t);

  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Bytes, bool, gotime::Time> v_;
  bool varchar_ = false;
};

// How tests print a value: its DebugString.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }

// The arguments of a statement, in the order of its "?" placeholders.
using Args = std::vector<Value>;

}  // namespace sql
