/*
 * Implements a context as a chain of nodes linked from child to parent, in which only the
 * cancelled flag changes once a node is built. The deriving functions put one new node in front of
 * the parent's, and the queries walk from the newest node towards the root. Cancelling sets a flag
 * on one node, which descendants find on their own walk, so no list of children is needed. Waiters
 * share one condition variable and recheck their own chain after each wake.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace lorewell::base {

struct Context::Node {
  std::shared_ptr<Node> parent;
  bool cancellable = false;
  bool detached = false;  // stops the walk for cancellation and deadlines, not for values
  std::atomic<bool> cancelled{false};
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::any value;
};

namespace {
// One process-wide signal for waiters: cancellations are rare, so a shared condition
// variable woken on every cancel is simpler than per-context waiter lists.
std::mutex wait_mu;
std::condition_variable wait_cv;
}  // namespace

Context::Context() : node_(nullptr) {}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  auto now = Clock::now();
  bool expired = false;
  // Cancellation wins over expiry even when the cancelled node is further up, so an expired
  // deadline is only noted and the walk goes on.
  for (const Node* n = node_.get(); n && !n->detached; n = n->parent.get()) {
    if (n->cancellable && n->cancelled.load(std::memory_order_acquire)) return ErrCanceled;
    if (n->deadline && *n->deadline <= now) expired = true;
  }
  if (expired) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const Node* n = node_.get(); n && !n->detached; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return std::chrono::duration_cast<Duration>(left);
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // Nodes made by the other deriving functions have a null key, so a null lookup must not match
    // them.
    if (n->key == key && n->key != nullptr) return &n->value;
  }
  return nullptr;
}

Clock::time_point After(Duration d) {
  const Clock::time_point now = Clock::now();
  if (d > Duration::zero() && d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

bool Context::WaitFor(Duration d) const {
  auto until = After(d);
  // The deadline caps the wait: with 200 ms asked for and 80 ms left, the loop ends after about 80
  // ms and returns true.
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  std::unique_lock lock(wait_mu);
  while (!Done()) {
    if (Clock::now() >= until) return Done();
    // Bounded sleeps keep us correct even if a cancel raced with the predicate check.
    auto step = std::min<Clock::time_point>(until, Clock::now() + std::chrono::milliseconds(50));
    wait_cv.wait_until(lock, step);
  }
  return true;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->cancellable = true;
  std::weak_ptr<Context::Node> weak = node;
  // The weak pointer lets the node die with its last context; a cancel called after that does
  // nothing.
  auto cancel = [weak] {
    if (auto n = weak.lock()) {
      n->cancelled.store(true, std::memory_order_release);
      // A waiter holds this mutex from its Done check until it sleeps, so locking after the store
      // means it either sees the flag or gets the notification.
      std::lock_guard lock(wait_mu);
      wait_cv.notify_all();
    }
  };
  return {Context(std::move(node)), cancel};
}

Context WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->deadline = deadline;
  return Context(std::move(node));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  node->detached = true;
  return Context(std::move(node));
}

}  // namespace lorewell::base
