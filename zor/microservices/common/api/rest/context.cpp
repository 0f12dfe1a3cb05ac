/*
 * Builds request contexts as a chain of small nodes, each holding its parent, and answers lookups
 * by walking from a node towards the root. Nothing is pushed down to children: they notice a
 * cancellation or deadline because their own walk passes through the ancestor. The factories fill
 * a node before handing it out as const; after that only the shared cancel flag changes.
 */
#include "zor/microservices/common/api/rest/context.h"

#include <atomic>

#include "platform/gotime/gotime.h"

namespace rest {

struct Context::CancelState {
  std::atomic<bool> cancelled{false};
};

ContextPtr Context::Background() {
  static const ContextPtr bg = [] {
    auto c = std::make_shared<Context>();
    c->kind_ = "background";
    return ContextPtr(c);
  }();
  return bg;
}

ContextPtr Context::WithCancel(ContextPtr parent) {
  auto c = std::make_shared<Context>();
  c->parent_ = std::move(parent);
  c->kind_ = "cancel";
  c->cancel_ = std::make_shared<CancelState>();
  return c;
}

ContextPtr Context::WithDeadline(ContextPtr parent, Clock::time_point deadline) {
  auto c = std::make_shared<Context>();
  if (auto d = parent->Deadline(); d && *d < deadline) deadline = *d;  // a child never outlives its parent
  // Moved only after the clamp above has read the deadline through parent, which therefore must
  // not be null.
  c->parent_ = std::move(parent);
  c->kind_ = "deadline";
  c->cancel_ = std::make_shared<CancelState>();
  c->deadline_ = deadline;
  return c;
}

ContextPtr Context::WithValue(ContextPtr parent, CtxKey key, std::any value) {
  auto c = std::make_shared<Context>();
  c->parent_ = std::move(parent);
  c->kind_ = "value";
  c->key_ = std::move(key);
  c->value_ = std::move(value);
  return c;
}

// The pointer leads into the node that holds the value, so it is good only while that context or a
// descendant of it is kept alive.
const std::any* Context::Value(const CtxKey& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->key_ && *c->key_ == key) return &c->value_;
  }
  return nullptr;
}

// The first deadline found is also the earliest on the chain, because WithDeadline has already
// lowered it to its parent's.
std::optional<Context::Clock::time_point> Context::Deadline() const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->deadline_) return c->deadline_;
  }
  return std::nullopt;
}

void Context::Cancel() const {
  if (cancel_) cancel_->cancelled = true;
}

gofmt::error Context::Err() const {
  // A cancelled ancestor ends this context too, but a cancelled child leaves its parent live. When
  // both apply, cancellation is reported rather than the passed deadline.
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->cancel_ && c->cancel_->cancelled) return gofmt::NewError("context canceled");
  }
  if (auto d = Deadline(); d && Clock::now() >= *d) return gofmt::NewError("context deadline exceeded");
  return nullptr;
}

std::string Context::String() const {
  if (kind_ == "background") return "background";
  std::string base = parent_ ? parent_->String() : "background";
  if (kind_ == "cancel") return base + ".WithCancel";
  if (kind_ == "deadline") {
    // Held at the range of a duration, as a deadline from an extreme timeout
    // lies nearly that range away.
    const gotime::Time deadline = gotime::Time::FromChrono(*deadline_);
    const gotime::Duration left = deadline.Sub(gotime::Time::FromChrono(Clock::now()));
    return base + ".WithDeadline(" + deadline.UTC().FormatRFC3339Nano() + " [" + left.String() + "])";
  }
  // Prints the key alone, so the stored value does not reach a log through this text.
  return base + ".WithValue(" + std::string(key_->type) + ", " + key_->name + ")";
}

}  // namespace rest
