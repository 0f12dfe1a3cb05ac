#pragma once
// Conversion of a column value into a scan destination. Strict about NULL: a
// NULL column into a plain destination is an error; std::optional<T> takes
// NULL as empty, and a type with a member `gofmt::error Scan(const
// sql::Value&)` (a Scanner) decides for itself.
//
// Destinations: every integer type and bool (from integers, and from texts
// that parse, range checked), double and float, std::string (from text,
// bytes, numbers), sql::Bytes (from bytes or text), gotime::Time (UTC) and
// std::chrono::system_clock::time_point (from date-and-time columns),
// sql::Value (the raw column), std::optional of any of these, and Scanners.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/gofmt/error.h"
#include "platform/gotime/gotime.h"
#include "platform/sql/value.h"

namespace sql {

template <class T>
concept Scanner = requires(T& t, const Value& v) {
  { t.Scan(v) } -> std::convertible_to<gofmt::error>;
};

namespace internal {

gofmt::error ScanSigned(const Value& v, std::int64_t min, std::int64_t max, const char* type, std::int64_t* out);
gofmt::error ScanUnsigned(const Value& v, std::uint64_t max, const char* type, std::uint64_t* out);
gofmt::error ScanBool(const Value& v, bool* out);
gofmt::error ScanDouble(const Value& v, const char* type, double* out);
gofmt::error ScanString(const Value& v, std::string* out);
gofmt::error ScanBytes(const Value& v, Bytes* out);
gofmt::error ScanTime(const Value& v, gotime::Time* out);

template <class T>
constexpr const char* IntName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}

}  // namespace internal

template <class T>
gofmt::error ConvertAssign(const Value& v, T* dst);

template <class T>
gofmt::error ConvertAssign(const Value& v, std::optional<T>* dst) {
  if (v.is_null()) {
    dst->reset();
    return nullptr;
  }
  T x{};
  if (auto err = ConvertAssign(v, &x)) return err;
  *dst = std::move(x);
  return nullptr;
}

template <class T>
gofmt::error ConvertAssign(const Value& v, T* dst) {
  if constexpr (Scanner<T>) {
    return dst->Scan(v);
  } else if constexpr (std::same_as<T, Value>) {
    *dst = v;
    return nullptr;
  } else if constexpr (std::same_as<T, bool>) {
    return internal::ScanBool(v, dst);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t x = 0;
    auto err = internal::ScanSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                    internal::IntName<T>(), &x);
    if (!err) *dst = static_cast<T>(x);
    return err;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t x = 0;
    auto err = internal::ScanUnsigned(v, std::numeric_limits<T>::max(), internal::IntName<T>(), &x);
    if (!err) *dst = static_cast<T>(x);
    return err;
  } else if constexpr (std::is_floating_point_v<T>) {
    double x = 0;
    auto err = internal::ScanDouble(v, sizeof(T) == 4 ? "float32" : "float64", &x);
    if (!err) *dst = static_cast<T>(x);
    return err;
  } else if constexpr (std::same_as<T, std::string>) {
    return internal::ScanString(v, dst);
  } else if constexpr (std::same_as<T, Bytes>) {
    return internal::ScanBytes(v, dst);
  } else if constexpr (std::same_as<T, gotime::Time>) {
    return internal::ScanTime(v, dst);
  } else if constexpr (std::same_as<T, std::chrono::system_clock::time_point>) {
    gotime::Time t;
    auto err = internal::ScanTime(v, &t);
    if (!err) *dst = t.Chrono();
    return err;
  } else {
    static_assert(sizeof(T) == 0, "sql: unsupported scan destination type");
  }
}

}  // namespace sql
