#pragma once
// A loopback stand-in for a BPMN process engine's REST API: the process list at
// <base>/api/v1/processes and each definition's XML at <base>/api/v1/processes/<id>/xml.
// Every request is recorded; replies can be replaced per path to stage failures.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace lorewell::testing {

class FakeEngine {
 public:
  struct Request {
    std::string path;           // as received, without the query
    std::string query;          // raw query string, "" when none
    std::string authorization;  // the Authorization header
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // sent as Location when non-empty
    // When set, the reply announces twice the body's length and the connection closes
    // after the body.
    bool cutShort = false;
    // When set, the reply's headers go out at once and the body waits for the stall.
    bool stallBody = false;
  };

  // Serves below `base_path` ("" or e.g. "/base"), on 127.0.0.1 and a free port.
  explicit FakeEngine(std::string base_path = "");
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // The raw body of the process list reply.
  void SetList(std::string body);
  // A definition's XML, served at .../processes/<id>/xml.
  void SetXML(const std::string& id, std::string xml);
  // Replaces the reply to one path below the base (e.g. "/api/v1/processes").
  void SetReply(const std::string& path, Reply reply);
  // Every reply waits this long first (until the engine is destroyed at the latest).
  void SetStall(std::chrono::milliseconds d);

  // "http://127.0.0.1:<port>" followed by the base path.
  std::string URL() const;
  // The server root, without the base path.
  std::string RootURL() const { return server_.URL(); }
  std::vector<Request> Requests() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::string base_;
  mutable std::mutex mu_;
  std::string list_ = "[]";
  std::map<std::string, std::string> xml_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::chrono::milliseconds stall_{0};
  std::atomic<bool> closing_{false};
  LoopbackServer server_;
};

}  // namespace lorewell::testing
