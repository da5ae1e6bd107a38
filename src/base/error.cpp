/*
 * Builds errors as shared read-only nodes, so copying an Error copies a pointer, and searches the
 * cause chain for fixed values.
 */
#include "base/error.h"

namespace lorewell::base {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr, nullptr})) {}

Error Error::Sentinel(std::string message) {
  auto node = std::make_shared<Node>(Node{std::move(message), nullptr, nullptr});
  // The node's own address serves as its identity, and copies share the node, so they compare
  // equal.
  node->identity = node.get();
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return WithCause(std::move(msg), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  // Plain and wrapping errors have a null identity; without this test any two of them would match.
  if (!target.node_->identity) return false;
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_->identity == target.node_->identity) return true;
  }
  return false;
}

}  // namespace lorewell::base
