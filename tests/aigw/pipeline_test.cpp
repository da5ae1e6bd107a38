// The ordered embedding pipeline against the loopback gateway: order, the bound on requests in
// flight, failures that stay with their item, pauses the gateway asks for, and cancellation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "aigw/pipeline.h"
#include "support/fake_gateway.h"
#include "support/gateway_client.h"

namespace lorewell::aigw {
namespace {

using namespace std::chrono_literals;
using lorewell::testing::FakeGateway;
using lorewell::testing::FakeGatewayRequest;
using Clock = std::chrono::steady_clock;

// Correct answers, after `delay` for requests whose first text contains "slow".
FakeGateway::Responder answering(std::chrono::milliseconds delay = 0ms) {
  return [delay](const FakeGatewayRequest& req) -> std::pair<int, std::string> {
    if (!req.input.empty() && req.input[0].find("slow") != std::string::npos) std::this_thread::sleep_for(delay);
    for (const auto& in : req.input)
      if (in.find("FAILME") != std::string::npos) return {500, R"({"error":"boom"})"};
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < req.input.size(); ++i)
      data.push_back({{"index", i}, {"embedding", FakeGateway::VectorFor(req.input[i])}});
    return {200, nlohmann::json{{"data", data}}.dump()};
  };
}

std::vector<std::string> texts(int item, int n, const std::string& tag = "") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(tag + "item" + std::to_string(item) + " text" + std::to_string(i));
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.Start();
    client_ = lorewell::testing::GatewayClient(gateway_, 20s);
  }

  // Pushes every item as the programs do (taking finished ones out as it goes) and returns
  // what came out, in order.
  template <class T>
  std::vector<typename EmbeddingPipeline<T>::Done> runAll(EmbeddingPipeline<T>& p,
                                                          std::vector<std::pair<T, std::vector<std::string>>> in) {
    std::vector<typename EmbeddingPipeline<T>::Done> out;
    for (auto& [item, t] : in) {
      EXPECT_FALSE(p.Full());
      p.Push(std::move(item), std::move(t));
      while (auto done = p.Full() ? p.Next() : p.Ready()) out.push_back(std::move(*done));
    }
    while (auto done = p.Next()) out.push_back(std::move(*done));
    return out;
  }

  FakeGateway gateway_;
  std::unique_ptr<HTTPClient> client_;
};

TEST_F(PipelineTest, ItemsComeOutInOrderWithTheirVectorsAndNoMoreRequestsThanAllowedInFlight) {
  gateway_.SetResponder(answering(60ms));
  base::Context ctx = base::WithTimeout(base::Background(), 60s);
  EmbeddingPipeline<int> p(*client_, ctx, {4, {}});
  // Sizes from none to three batches; every third item answers late, so answers arrive out
  // of order.
  const std::vector<int> sizes = {1, 0, 70, 3, 33, 0, 5, 32, 1, 64, 2, 2, 9, 0, 40, 1, 1, 7, 12, 3};
  std::vector<std::pair<int, std::vector<std::string>>> in;
  for (int i = 0; i < static_cast<int>(sizes.size()); ++i) in.emplace_back(i, texts(i, sizes[i], i % 3 ? "" : "slow "));
  auto out = runAll(p, in);

  ASSERT_EQ(out.size(), sizes.size());
  for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
    ASSERT_EQ(out[i].item, i);
    const auto want = texts(i, sizes[i], i % 3 ? "" : "slow ");
    size_t seen = 0;
    for (const auto& b : out[i].batches) {
      ASSERT_TRUE(b.vectors) << b.vectors.error().message();
      ASSERT_EQ(b.from, seen);
      ASSERT_LE(b.to - b.from, kEmbeddingBatchSize);
      ASSERT_EQ(b.vectors->size(), b.to - b.from);
      for (size_t k = b.from; k < b.to; ++k)
        EXPECT_EQ((*b.vectors)[k - b.from], FakeGateway::VectorFor("search_document: " + want[k]));
      seen = b.to;
    }
    EXPECT_EQ(seen, want.size());
  }
  EXPECT_LE(gateway_.MaxInFlight(), 4);
  EXPECT_GE(gateway_.MaxInFlight(), 2);  // it did keep several in flight
}

TEST_F(PipelineTest, ConcurrencyOneIsTheSerialLoop) {
  gateway_.SetResponder(answering(20ms));
  EmbeddingPipeline<int> p(*client_, base::WithTimeout(base::Background(), 60s), {1, {}});
  p.Push(0, texts(0, 40, "slow "));
  EXPECT_TRUE(p.Full());  // one item at a time
  EXPECT_FALSE(p.Ready());
  ASSERT_TRUE(p.Next());
  auto out = runAll(p, {{1, texts(1, 3, "slow ")}, {2, texts(2, 1)}});
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(gateway_.MaxInFlight(), 1);
  // Out-of-range settings are held to the bounds.
  EmbeddingPipeline<int> zero(*client_, base::Background(), {0, {}});
  zero.Push(0, {});
  EXPECT_TRUE(zero.Full());
}

TEST_F(PipelineTest, AFailedBatchFailsOnlyItsItemAndItsLaterBatchesAreNotSent) {
  gateway_.SetResponder(answering());
  for (int concurrency : {1, 4}) {
    SCOPED_TRACE(concurrency);
    gateway_.ClearRequests();
    EmbeddingPipeline<int> p(*client_, base::WithTimeout(base::Background(), 60s), {concurrency, {}});
    auto bad = texts(1, 100);  // four batches; the second one fails
    bad[40] = "FAILME";
    auto out = runAll(p, {{0, texts(0, 5)}, {1, bad}, {2, texts(2, 5)}});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].batches[0].vectors);
    EXPECT_TRUE(out[2].batches[0].vectors);
    ASSERT_EQ(out[1].batches.size(), 4u);
    EXPECT_TRUE(out[1].batches[0].vectors);
    ASSERT_FALSE(out[1].batches[1].vectors);
    EXPECT_THAT(out[1].batches[1].vectors.error().message(), ::testing::HasSubstr("status 500"));
    if (concurrency == 1) {
      // Serially nothing after the failed batch goes out: 1 + 2 + 1 requests.
      EXPECT_EQ(gateway_.RequestCount(), 4u);
      EXPECT_FALSE(out[1].batches[2].vectors);
      EXPECT_FALSE(out[1].batches[3].vectors);
    }
  }
  // An answer short of a vector stops the item's later batches too.
  gateway_.Reset();
  gateway_.ClearRequests();
  gateway_.SetCountDelta(-1);
  EmbeddingPipeline<int> p(*client_, base::WithTimeout(base::Background(), 60s), {1, {}});
  auto out = runAll(p, {{0, texts(0, 70)}});
  EXPECT_EQ(gateway_.RequestCount(), 1u);
}

// A model of another size and a gateway that cannot serve (here: no such path) are no fault of
// the item: after the first such answer nothing more is sent.
TEST_F(PipelineTest, AnAnswerNoLaterRequestCanMendStopsEveryLaterRequest) {
  struct Case {
    const char* what;
    FakeGateway::Responder answer;
    const base::Error& error;
  };
  const Case cases[] = {
      {"dimension",
       [](const FakeGatewayRequest& req) {
         nlohmann::json data = nlohmann::json::array();
         for (size_t i = 0; i < req.input.size(); ++i)
           data.push_back({{"index", i}, {"embedding", std::vector<float>(1024, 0.5f)}});
         return std::pair<int, std::string>(200, nlohmann::json{{"data", data}}.dump());
       },
       ErrDimensionMismatch},
      {"gateway", [](const FakeGatewayRequest&) { return std::pair<int, std::string>(404, "no such model"); },
       ErrGatewayUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_.Reset();
    gateway_.ClearRequests();
    gateway_.SetResponder(c.answer);
    EmbeddingPipeline<int> p(*client_, base::WithTimeout(base::Background(), 60s), {2, {}});
    std::vector<std::pair<int, std::vector<std::string>>> in;
    for (int i = 0; i < 12; ++i) in.emplace_back(i, texts(i, 40));
    auto out = runAll(p, in);
    ASSERT_EQ(out.size(), 12u);
    for (const auto& d : out) {
      ASSERT_FALSE(d.batches[0].vectors);
      EXPECT_TRUE(base::Is(d.batches[0].vectors.error(), c.error)) << d.batches[0].vectors.error().message();
    }
    EXPECT_LE(gateway_.RequestCount(), 2u);  // only those in flight when the first answer came
  }
}

TEST_F(PipelineTest, AThrottledAnswerPausesEveryWorkerForItsRetryAfter) {
  gateway_.SetDelay(20ms);
  gateway_.ThrottleNext(1, 429, "1");
  const auto start = Clock::now();
  EmbeddingPipeline<int> p(*client_, base::WithTimeout(base::Background(), 60s), {4, {}});
  std::vector<std::pair<int, std::vector<std::string>>> in;
  for (int i = 0; i < 24; ++i) in.emplace_back(i, texts(i, 1));
  auto out = runAll(p, in);
  ASSERT_EQ(out.size(), 24u);
  EXPECT_GE(Clock::now() - start, 1s);

  auto reqs = gateway_.Requests();
  auto throttled = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.status == 429; });
  ASSERT_NE(throttled, reqs.end());
  const auto t0 = throttled->answeredAt;
  // Requests already on their way when the answer went out may still arrive just after it;
  // none starts afterwards until the second is over.
  int during = 0, after = 0;
  for (const auto& r : reqs) {
    if (r.receivedAt > t0 + 150ms && r.receivedAt < t0 + 950ms) ++during;
    if (r.receivedAt >= t0 + 950ms) ++after;
  }
  EXPECT_EQ(during, 0);
  EXPECT_GT(after, 10);
  int ok = 0;
  for (const auto& d : out) ok += d.batches[0].vectors ? 1 : 0;
  // The client repeated the throttled request itself, after the same pause: the gate heard of
  // that attempt through the observer, and nothing failed.
  EXPECT_EQ(ok, 24);
}

TEST_F(PipelineTest, TheGateClosesFor429And503Only) {
  // A 503 without Retry-After pauses too (the client's first backoff); other statuses do not.
  Gate gate;
  base::HttpResponse resp;
  resp.status = 500;
  gate.Observe(resp);
  auto quick = base::WithTimeout(base::Background(), 100ms);
  EXPECT_TRUE(gate.Pass(quick));
  resp.status = 503;
  gate.Observe(resp);
  EXPECT_FALSE(gate.Pass(quick));  // the second-long pause outlasts the context
}

TEST_F(PipelineTest, CancellationStopsTheRequestsInFlightAndSendsNoMore) {
  gateway_.SetDelay(3s);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EmbeddingPipeline<int> p(*client_, ctx, {4, {}});
  for (int i = 0; i < 8; ++i) p.Push(i, texts(i, 40));
  while (gateway_.RequestCount() < 4) std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  cancel();
  int n = 0;
  while (auto done = p.Next()) {
    EXPECT_EQ(done->item, n++);
    EXPECT_FALSE(done->batches[0].vectors);
  }
  EXPECT_EQ(n, 8);
  EXPECT_LT(Clock::now() - start, 2s);  // not the gateway's three seconds
  EXPECT_EQ(gateway_.RequestCount(), 4u);

  // Dropping a pipeline with requests in flight does not wait for their answers either.
  gateway_.ClearRequests();
  const auto dropped = Clock::now();
  {
    EmbeddingPipeline<int> q(*client_, base::Background(), {2, {}});
    for (int i = 0; i < 4; ++i) q.Push(i, texts(i, 1));
    while (gateway_.RequestCount() < 2) std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(Clock::now() - dropped, 2s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gateway_.RequestCount(), 2u);
}

}  // namespace
}  // namespace lorewell::aigw
