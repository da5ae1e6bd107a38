/*
 * Answers embedding requests with vectors computed from the input text, or with whatever failure,
 * delay or distortion a test has set. Each request is parsed, then logged together with a snapshot
 * of the settings under one lock, so a setter called later affects only later requests. The delay
 * and the answer run without the lock. A throttle comes first, then the responder, the staged
 * failure, the 400 for a malformed body, and last the embeddings.
 */
#include "support/fake_gateway.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

namespace lorewell::testing {

FakeGateway::FakeGateway() {
  server_.server().set_keep_alive_max_count(1000);
  server_.server().set_tcp_nodelay(true);  // no Nagle delay between header and body writes
  server_.server().Post("/v1/embeddings",
                        [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

FakeGateway::~FakeGateway() { Stop(); }

void FakeGateway::Start() {
  // Cleared so that delays work again when the gateway is started after a Stop().
  stopping_ = false;
  server_.Start();
}

void FakeGateway::Stop() {
  stopping_ = true;  // ends a delayed answer early
  server_.Stop();
}
std::string FakeGateway::URL() const { return server_.URL() + "/v1"; }

std::vector<float> FakeGateway::VectorFor(std::string_view input) {
  // FNV-1a of the text seeds a xorshift generator; the vector is normalised to unit length.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : input) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // A xorshift state of zero stays zero, which would make every component -1.
  if (h == 0) h = 1;
  std::vector<float> v(kDims);
  double norm = 0;
  for (auto& x : v) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    // The top 53 bits, as many as a double holds exactly, are scaled to [0, 1) and then to [-1,
    // 1): 2^52 gives 0.5 and so 0.0.
    x = static_cast<float>(static_cast<double>(h >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0);
    norm += static_cast<double>(x) * x;
  }
  norm = std::sqrt(norm);
  for (auto& x : v) x = static_cast<float>(x / norm);
  return v;
}

void FakeGateway::FailWith(int status, std::string body) { FailAfter(0, status, std::move(body)); }

void FakeGateway::FailAfter(int okRequests, int status, std::string body) {
  std::lock_guard lock(mu_);
  failAfter_ = okRequests;
  sinceFailAfter_ = 0;
  failure_ = {status, std::move(body)};
}

void FakeGateway::SetCountDelta(int delta) {
  std::lock_guard lock(mu_);
  countDelta_ = delta;
}

std::vector<float> FakeGateway::VectorFor(std::string_view model, std::string_view input) {
  std::string seed(model);
  // The NUL keeps the boundary between model and input in the seed, so "ab" with "c" and "a" with
  // "bc" give different seeds.
  seed += '\0';
  seed += input;
  return VectorFor(seed);
}

void FakeGateway::SetVectorsByModel(bool byModel) {
  std::lock_guard lock(mu_);
  vectorsByModel_ = byModel;
}

void FakeGateway::SetReversed(bool reversed) {
  std::lock_guard lock(mu_);
  reversed_ = reversed;
}

void FakeGateway::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeGateway::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeGateway::ThrottleNext(int count, int status, std::string retryAfter) {
  std::lock_guard lock(mu_);
  throttleLeft_ = count;
  throttleStatus_ = status;
  throttleRetryAfter_ = std::move(retryAfter);
}

int FakeGateway::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return maxInFlight_;
}

// The peak reported by MaxInFlight() is kept as well, so it covers the time before the reset too.
void FakeGateway::Reset() {
  std::lock_guard lock(mu_);
  failure_.reset();
  throttleLeft_ = 0;
  failAfter_ = -1;
  countDelta_ = 0;
  reversed_ = false;
  vectorsByModel_ = false;
  delay_ = std::chrono::milliseconds(0);
  responder_ = nullptr;
}

std::vector<FakeGatewayRequest> FakeGateway::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeGateway::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::vector<std::string> FakeGateway::Inputs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.insert(out.end(), r.input.begin(), r.input.end());
  return out;
}

void FakeGateway::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeGateway::handle(const httplib::Request& req, httplib::Response& res) {
  FakeGatewayRequest rec;
  rec.path = req.path;
  rec.hasAuthorization = req.has_header("Authorization");
  rec.authorization = req.get_header_value("Authorization");
  rec.contentType = req.get_header_value("Content-Type");
  rec.body = req.body;
  rec.receivedAt = std::chrono::steady_clock::now();
  bool wellFormed = false;
  // A body that does not parse is still logged and can still be throttled or given to the
  // responder. An "input" that is a single string instead of an array also counts as malformed.
  try {
    auto j = nlohmann::json::parse(req.body);
    rec.model = j.at("model").get<std::string>();
    rec.input = j.at("input").get<std::vector<std::string>>();
    wellFormed = true;
  } catch (const std::exception&) {
  }

  Responder responder;
  std::optional<std::pair<int, std::string>> failure;
  std::chrono::milliseconds delay;
  int countDelta;
  bool reversed;
  bool byModel;
  bool throttle = false;
  int throttleStatus = 0;
  std::string retryAfter;
  size_t index;
  {
    std::lock_guard lock(mu_);
    // Taken under the same lock as the push_back, so it names this request's own entry when the
    // answer is recorded later.
    index = requests_.size();
    requests_.push_back(rec);
    maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    if (throttleLeft_ > 0) {
      --throttleLeft_;
      throttle = true;
      throttleStatus = throttleStatus_;
      retryAfter = throttleRetryAfter_;
    }
    responder = responder_;
    // With failAfter_ 2 the counter reads 0 and 1 for two good requests, then 2 and up for failing
    // ones. Throttled requests and those the responder answers advance it too.
    if (failure_ && failAfter_ >= 0 && sinceFailAfter_++ >= failAfter_) failure = failure_;
    delay = delay_;
    countDelta = countDelta_;
    reversed = reversed_;
    byModel = vectorsByModel_;
  }
  for (auto until = std::chrono::steady_clock::now() + delay; std::chrono::steady_clock::now() < until && !stopping_;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Each path below ends in one call of this, which balances the ++inFlight_ above. It locks mu_
  // itself, so the caller must not hold it.
  auto answer = [&](int status, const std::string& body) {
    res.status = status;
    // With the charset parameter httplib sends the answer uncompressed rather than at
    // brotli's top quality, which takes longer than everything else a test does.
    res.set_content(body, "application/json; charset=utf-8");
    std::lock_guard lock(mu_);
    --inFlight_;
    // ClearRequests() may have emptied the log while this request was waiting, leaving index past
    // the end.
    if (index < requests_.size()) {
      requests_[index].answeredAt = std::chrono::steady_clock::now();
      requests_[index].status = status;
    }
  };
  if (throttle) {
    res.set_header("Retry-After", retryAfter);
    return answer(throttleStatus, R"({"error":{"message":"slow down"}})");
  }
  if (responder) {
    // Runs without mu_ held, so a responder may call the gateway's own setters and getters.
    auto [status, body] = responder(rec);
    return answer(status, body);
  }
  if (failure) return answer(failure->first, failure->second);
  if (!wellFormed) return answer(400, R"({"error":{"message":"invalid request body"}})");

  nlohmann::json data = nlohmann::json::array();
  int n = static_cast<int>(rec.input.size());
  // Only a negative delta shortens the list: 3 inputs with -1 serve 2, and with -5 serve 0 rather
  // than a negative count.
  int served = std::max(0, n + std::min(countDelta, 0));
  for (int i = 0; i < served; ++i)
    data.push_back({{"object", "embedding"},
                    {"index", i},
                    {"embedding", byModel ? VectorFor(rec.model, rec.input[i]) : VectorFor(rec.input[i])}});
  // Extra entries continue the numbering: 3 inputs with a delta of 2 add indexes 3 and 4. A
  // negative delta skips the loop.
  for (int i = 0; i < countDelta; ++i)
    data.push_back({{"object", "embedding"}, {"index", n + i}, {"embedding", VectorFor("extra")}});
  // Entries keep their "index", so a client that matches by it still pairs vectors and inputs
  // correctly.
  if (reversed) std::reverse(data.begin(), data.end());
  nlohmann::json out = {{"object", "list"}, {"model", rec.model}, {"data", data}};
  answer(200, out.dump());
}

}  // namespace lorewell::testing
