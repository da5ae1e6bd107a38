/*
 * Serves canned replies to GET requests on any path and records each request. The handler logs the
 * request and copies the stall and the chosen reply under mu_, then waits and answers with the
 * lock released, so setters and Requests() stay usable while a reply stalls. The constructor
 * starts the server, and the destructor ends waits that are still running.
 */
#include "support/fake_engine.h"

#include <thread>

namespace lorewell::testing {

FakeEngine::FakeEngine(std::string base_path) : base_(std::move(base_path)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.server().Get(".*", handler);
  server_.Start();
}

FakeEngine::~FakeEngine() {
  // Set before Stop() so that a stalled handler leaves its wait at the next 10 ms step instead of
  // sitting out the whole stall.
  closing_ = true;
  server_.Stop();
}

void FakeEngine::SetList(std::string body) {
  std::lock_guard lock(mu_);
  list_ = std::move(body);
}

void FakeEngine::SetXML(const std::string& id, std::string xml) {
  std::lock_guard lock(mu_);
  xml_[id] = std::move(xml);
}

void FakeEngine::SetReply(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

void FakeEngine::SetStall(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  stall_ = d;
}

std::string FakeEngine::URL() const { return server_.URL() + base_; }

std::vector<FakeEngine::Request> FakeEngine::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeEngine::handle(const httplib::Request& req, httplib::Response& res) {
  std::chrono::milliseconds stall;
  Reply reply{404, "not found", ""};
  {
    std::lock_guard lock(mu_);
    std::string query;
    if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
    requests_.push_back({req.path, query, req.get_header_value("Authorization")});
    stall = stall_;
    const std::string prefix = base_ + "/api/v1/processes";
    // A staged reply wins over the list and the XML. Its key is the path below the base: with base
    // "/base", a request for "/base/api/v1/processes" looks up "/api/v1/processes".
    if (req.path.starts_with(base_) && replies_.count(req.path.substr(base_.size()))) {
      reply = replies_[req.path.substr(base_.size())];
    } else if (req.path == prefix) {
      reply = {200, list_, ""};
    } else if (req.path.starts_with(prefix + "/") && req.path.ends_with("/xml")) {
      // The 1 is the slash after the prefix and the 4 is "/xml", so ".../processes/a/xml" leaves
      // "a".
      std::string id = req.path.substr(prefix.size() + 1, req.path.size() - prefix.size() - 1 - 4);
      if (auto it = xml_.find(id); it != xml_.end()) reply = {200, it->second, ""};
    }
  }
  auto wait = [this, stall] {
    for (auto waited = std::chrono::milliseconds(0); waited < stall && !closing_;
         waited += std::chrono::milliseconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  if (!reply.stallBody) wait();
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  if (reply.cutShort || reply.stallBody) {
    // Announcing more than is sent lets the client notice the cut: a 10-byte body announces 21,
    // and the extra 1 keeps an empty body short too.
    const size_t announced = reply.cutShort ? 2 * reply.body.size() + 1 : reply.body.size();
    res.set_content_provider(announced, "application/json",
                             [body = reply.body, cut = reply.cutShort, stallBody = reply.stallBody, wait](
                                 size_t offset, size_t, httplib::DataSink& sink) {
                               if (stallBody) wait();
                               if (offset == 0 && !body.empty()) sink.write(body.data(), body.size());
                               return !cut;  // a cut reply drops the connection here
                             });
    return;
  }
  res.set_content(reply.body, "application/json");
}

}  // namespace lorewell::testing
