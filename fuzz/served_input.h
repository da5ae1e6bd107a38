#pragma once
// The current fuzz input, served by a loopback HTTP server inside the target process so that
// a decoder is reached through its real HTTP client.

#include <mutex>
#include <string>

#include "support/loopback_server.h"

namespace lorewell::fuzz {

class ServedInput {
 public:
  // `handler` answers every GET; it may call Input() and Count().
  template <class Handler>
  explicit ServedInput(Handler handler) {
    // Without this, every small answer waits for the peer's delayed acknowledgement.
    server_.server().set_tcp_nodelay(true);
    server_.server().Get(".*", [this, handler](const httplib::Request& req, httplib::Response& res) {
      std::string input;
      int n;
      {
        std::lock_guard lock(mu_);
        input = input_;
        n = ++count_;
      }
      handler(req, res, input, n);
    });
    server_.Start();
  }

  // Sets the input for the next run and restarts the request count.
  void Set(std::string input) {
    std::lock_guard lock(mu_);
    input_ = std::move(input);
    count_ = 0;
  }
  std::string URL() const { return server_.URL(); }

 private:
  testing::LoopbackServer server_;
  std::mutex mu_;
  std::string input_;
  int count_ = 0;
};

}  // namespace lorewell::fuzz
