#pragma once
// Result<T>: what a function returns that gives a value or fails, the value
// and error pair that Go writes `(T, error)`.
//
//   gofmt::Result<int> ParsePort(std::string_view text) {
//     if (text.empty()) return gofmt::NewError("no port");
//     return 8443;
//   }
//
//   gofmt::Result<int> port = ParsePort(s);
//   if (!port.ok()) return port.err();
//   Listen(*port);
//
//   auto [p, err] = ParsePort(s);   // the Go shape, for code that reads so
//   if (err) return err;
//
// Unlike absl::StatusOr the value is always there: on failure it is what the
// function left in it, default-constructed unless the function says it hands
// back a partial value (Result(value, err)). Reading it is never undefined,
// but it is only meaningful where the function's comment says so.
//
// The type is [[nodiscard]]: a result whose error nobody looks at is a fault.
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/gofmt/error.h"

namespace gofmt {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // An empty value and no error.
  Result() = default;
  // Success with this value.
  Result(const T& value) : value_(value) {}        // NOLINT: implicit by design
  Result(T&& value) : value_(std::move(value)) {}  // NOLINT
  // Failure (or, with a null error, success with an empty value). Richer
  // error handles (pyxerr::Error) convert too.
  Result(error err) : err_(std::move(err)) {}  // NOLINT
  template <class E, class = std::enable_if_t<!std::is_same_v<std::decay_t<E>, error> &&
                                              std::is_convertible_v<E&&, error> && !std::is_convertible_v<E&&, T>>>
  Result(E&& err) : err_(std::forward<E>(err)) {}  // NOLINT
  // Both at once: a value that stays meaningful beside a failure.
  Result(T value, error err) : value_(std::move(value)), err_(std::move(err)) {}

  // Converts from a result of another value type (Result<std::string> from a
  // Result<std::string_view>, say).
  // Explicit where U converts to T only explicitly.
  template <class U, class = std::enable_if_t<!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>>>
  explicit(!std::is_convertible_v<U&&, T>) Result(Result<U>&& other)
      : value_(std::move(other).value()), err_(std::move(other).err()) {}

  bool ok() const { return !err_; }

  // The error, null on success.
  const error& err() const& { return err_; }
  error err() && { return std::move(err_); }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }

  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

  // The value, or fallback on failure.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value_ : static_cast<T>(std::forward<U>(fallback));
  }

  // Moves the value into *out (also on failure, as assigning a Go pair would)
  // and returns the error: `if (!err) err = res.RowsAffected().Into(&n);`.
  [[nodiscard]] error Into(T* out) && {
    *out = std::move(value_);
    return std::move(err_);
  }

  // Structured bindings: auto [value, err] = F();
  template <std::size_t I>
  decltype(auto) get() & {
    if constexpr (I == 0) {
      return (value_);
    } else {
      return (err_);
    }
  }
  template <std::size_t I>
  decltype(auto) get() const& {
    if constexpr (I == 0) {
      return (value_);
    } else {
      return (err_);
    }
  }
  template <std::size_t I>
  decltype(auto) get() && {
    if constexpr (I == 0) {
      return std::move(value_);
    } else {
      return std::move(err_);
    }
  }

 private:
  T value_{};
  error err_;
};

// Result{value, err} deduces Result<T> from the value.
template <class T>
Result(T, error) -> Result<T>;

}  // namespace gofmt

template <class T>
struct std::tuple_size<gofmt::Result<T>> : std::integral_constant<std::size_t, 2> {};
template <class T>
struct std::tuple_element<0, gofmt::Result<T>> {
  using type = T;
};
template <class T>
struct std::tuple_element<1, gofmt::Result<T>> {
  using type = gofmt::error;
};
