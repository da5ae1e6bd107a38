#pragma once
// Errors are values. An Error carries its full message ("context: cause"), an optional
// wrapped cause and, for fixed error values such as ErrNotFound, an identity that survives
// wrapping so callers can test for it with Is().

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lorewell::base {

class Error {
 public:
  // An error with a message and no cause.
  explicit Error(std::string message);

  // A fixed error value: two errors are the same value exactly when they come from the same
  // Sentinel call. Declare sentinels as `inline const Error ErrX = Error::Sentinel("...")`.
  static Error Sentinel(std::string message);

  // "context: cause" — the cause stays reachable for Is().
  static Error Wrap(std::string_view context, const Error& cause);
  // A message of the caller's own making around a cause (the "%w: detail" form).
  static Error WithCause(std::string message, const Error& cause);

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error it wraps is the fixed value `target`.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    const void* identity = nullptr;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A value or the error that took its place. [[nodiscard]]: a result dropped unread is an
// error nobody handled. Everything std::expected offers works on it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // From a plain std::expected, e.g. what and_then() or transform() return.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Wrapped(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

inline Status Ok() { return {}; }

}  // namespace lorewell::base
