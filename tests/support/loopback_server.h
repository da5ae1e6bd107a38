#pragma once
// An httplib server on 127.0.0.1 and a free port, served from a background thread for the
// lifetime of the object. Register handlers on server() before Start().

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace lorewell::testing {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds and starts serving; returns once the server accepts connections.
  void Start();
  // Stops serving and joins the thread (also done by the destructor).
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace lorewell::testing
