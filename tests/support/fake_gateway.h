#pragma once
// A loopback stand-in for the model gateway's embeddings endpoint (POST <base>/embeddings,
// "model" and "input" in, "data" with "index" and "embedding" out). Each input gets a
// deterministic 768-dimensional unit vector derived from its text (VectorFor), so tests can
// predict what is stored. It can be told to fail, to answer late, to list entries in reverse
// order, to return fewer or extra entries, or to answer with any body; every request is
// recorded.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"

namespace lorewell::testing {

struct FakeGatewayRequest {
  std::string path;
  std::string authorization;  // empty when the header was not sent
  bool hasAuthorization = false;
  std::string contentType;
  std::string body;  // as received
  std::string model;
  std::vector<std::string> input;
  std::chrono::steady_clock::time_point receivedAt;
  std::chrono::steady_clock::time_point answeredAt;  // when the answer was ready to go out
  int status = 0;                                    // the status answered
};

class FakeGateway {
 public:
  static constexpr size_t kDims = 768;

  FakeGateway();
  ~FakeGateway();

  void Start();
  void Stop();
  // "http://127.0.0.1:<port>/v1": what AIGW_BASE_URL or EMBEDDING_BASE_URL would be.
  std::string URL() const;

  // The vector served for one input text (prefix included, as the gateway receives it).
  static std::vector<float> VectorFor(std::string_view input);
  // The vector served for an input under SetVectorsByModel: another model, another vector.
  static std::vector<float> VectorFor(std::string_view model, std::string_view input);

  // Every request from now on is answered with this status and body.
  void FailWith(int status, std::string body);
  // Requests after the first `okRequests` (counted from now on) fail with status and body.
  void FailAfter(int okRequests, int status, std::string body);
  // Answer with `delta` entries more (positive: extra entries at indexes past the input) or
  // fewer (negative: the last entries left out).
  void SetCountDelta(int delta);
  void SetReversed(bool reversed);
  // Vectors derived from the request's "model" as well as the text, as two real models differ.
  void SetVectorsByModel(bool byModel);
  void SetDelay(std::chrono::milliseconds delay);
  // Full control: the answer (status, body) for a request.
  using Responder = std::function<std::pair<int, std::string>(const FakeGatewayRequest&)>;
  void SetResponder(Responder responder);
  // The next `count` requests are answered with `status` and a Retry-After header.
  void ThrottleNext(int count, int status, std::string retryAfter);
  // Back to plain correct answers; the request log is kept.
  void Reset();

  std::vector<FakeGatewayRequest> Requests() const;
  size_t RequestCount() const;
  // Every input text received, over all requests, in order.
  std::vector<std::string> Inputs() const;
  void ClearRequests();
  // The most requests that were being answered at the same time.
  int MaxInFlight() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  LoopbackServer server_;
  mutable std::mutex mu_;
  std::vector<FakeGatewayRequest> requests_;
  std::optional<std::pair<int, std::string>> failure_;
  int failAfter_ = -1;
  int sinceFailAfter_ = 0;
  int countDelta_ = 0;
  bool reversed_ = false;
  bool vectorsByModel_ = false;
  std::chrono::milliseconds delay_{0};
  Responder responder_;
  int throttleLeft_ = 0;
  int throttleStatus_ = 0;
  std::string throttleRetryAfter_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace lorewell::testing
