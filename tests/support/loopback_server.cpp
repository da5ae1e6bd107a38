/*
 * Runs an HTTP server on a background thread. The port is bound before the thread starts, so URL()
 * is usable as soon as Start() returns; Stop() ends the listen loop and then joins.
 */
#include "support/loopback_server.h"

#include <chrono>
#include <stdexcept>

namespace lorewell::testing {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  // Idle keep-alive connections must not hold up Stop() for long.
  server_->set_keep_alive_timeout(1);
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start() {
  // A joinable thread marks a started server, so a repeated call keeps its port.
  if (thread_.joinable()) return;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LoopbackServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace lorewell::testing
