#pragma once
// Context carries cancellation, a deadline and request-scoped values across every call that
// leaves the process. A Context is a cheap, copyable handle; derived contexts see their
// parent's cancellation and deadline.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace lorewell::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  // True once the context or an ancestor was cancelled or a deadline passed.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(), nothing before.
  std::optional<Error> Err() const;
  // The earliest deadline along the chain.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (never negative); nullopt without a deadline.
  std::optional<Duration> Remaining() const;
  // The value stored under `key` by WithValue on this context or an ancestor.
  const std::any* Value(const void* key) const;
  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Duration d) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithValue(const Context& parent, const void* key, std::any value);
  friend Context WithoutCancel(const Context& parent);
};

inline Context Background() { return Context(); }
// A child that is cancelled when the returned function is called (idempotent, thread-safe).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
Context WithDeadline(const Context& parent, Clock::time_point deadline);
// Clock::now() + d, held at the clock's end rather than wrapping round into the past when d
// is too large for it.
Clock::time_point After(Duration d);
inline Context WithTimeout(const Context& parent, Duration d) { return WithDeadline(parent, After(d)); }
Context WithValue(const Context& parent, const void* key, std::any value);
// Keeps the parent's values but none of its cancellation or deadline: for clean-up work that
// must run even after the caller gave up (unlocks, rollbacks).
Context WithoutCancel(const Context& parent);

// Typed access to a value stored with WithValue.
template <class T>
const T* ValueAs(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

}  // namespace lorewell::base
