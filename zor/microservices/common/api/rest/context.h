#pragma once
// The request context of the REST frame.
//
//   rest::ContextPtr ctx = rest::Context::WithCancel(rest::Context::Background());
//   ctx = rest::Context::WithValue(ctx, rest::keystr("user"), std::string("cn=admin"));
//   const std::any* user = ctx->Value(rest::keystr("user"));
//   ctx->Cancel();  // ctx->Err() is now "context canceled"
//
// A context never changes once made, so threads may share it.
#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gofmt/error.h"

namespace rest {

// The key of a context value: its type name and its text, so that keys of
// different types never collide.
struct CtxKey {
  std::string_view type;
  std::string name;
  friend bool operator==(const CtxKey&, const CtxKey&) = default;
};
inline CtxKey CtxKeyT(std::string name) { return {"rest.CtxKeyT", std::move(name)}; }
inline CtxKey keystr(std::string name) { return {"rest.keystr", std::move(name)}; }

// A request context: a cancellation signal, an optional deadline and named
// values. Contexts never change; a value or a deadline makes a child.
class Context;
using ContextPtr = std::shared_ptr<const Context>;

class Context {
 public:
  using Clock = std::chrono::system_clock;

  // The root of every request context.
  static ContextPtr Background();
  // A child that can be cancelled, and one that also has a deadline.
  static ContextPtr WithCancel(ContextPtr parent);
  static ContextPtr WithDeadline(ContextPtr parent, Clock::time_point deadline);
  static ContextPtr WithValue(ContextPtr parent, CtxKey key, std::any value);

  // The value of key in this context or the nearest ancestor that has it.
  const std::any* Value(const CtxKey& key) const;
  std::optional<Clock::time_point> Deadline() const;
  // Cancels this context and its children (no effect on a context without a
  // cancellation of its own).
  void Cancel() const;
  // None while the context is live; "context canceled" or "context deadline
  // exceeded" afterwards.
  gofmt::error Err() const;
  // A one-line description ("background.WithDeadline(... [5s]).WithValue(...)").
  std::string String() const;

 private:
  struct CancelState;
  ContextPtr parent_;
  std::string kind_;  // "background", "cancel", "deadline", "value"
  std::shared_ptr<CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
  std::optional<CtxKey> key_;
  std::any value_;
};

}  // namespace rest
