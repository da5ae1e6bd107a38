#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "aigw/client.h"
#include "metrics/metrics.h"
#include "support/fake_gateway.h"
#include "support/loopback_server.h"

namespace lorewell::aigw {
namespace {

using namespace std::chrono_literals;
using base::Background;
using base::Clock;
using testing::FakeGateway;

Endpoint ep(std::string url, std::string token = "", std::string model = "", base::Duration timeout = {},
            bool disableThinking = false) {
  return Endpoint{std::move(url), std::move(token), std::move(model), timeout, disableThinking};
}

Endpoints gatewayOnly(const std::string& url, const std::string& token) {
  Endpoints e;
  e.Default = ep(url, token, "", 30s);
  return e;
}

TEST(EndpointResolution, GatewayOnlyFillsTheEmbeddingEndpoint) {
  auto c = NewClientWithEndpoints(gatewayOnly("http://gw.example:1975/v1//", "gw-token"));
  EXPECT_EQ(c->embeddingEndpoint().BaseURL, "http://gw.example:1975/v1");
  EXPECT_EQ(c->embeddingEndpoint().Token, "gw-token");
  EXPECT_EQ(c->embeddingEndpoint().Model, kDefaultEmbeddingModel);
  EXPECT_EQ(c->embeddingEndpoint().Timeout, 30s);
}

TEST(EndpointResolution, Rules) {
  const Endpoint gw = ep("http://gw/v1", "gw-token", "gateway-model", 10s);
  struct Case {
    const char* name;
    Endpoint specific;
    Endpoint gateway;
    Endpoint want;
  };
  const Case cases[] = {
      {"inherits everything but the model", {}, gw, ep("http://gw/v1", "gw-token", "fallback", 10s)},
      {"same gateway with trailing slash keeps the token", ep("http://gw/v1/"), gw,
       ep("http://gw/v1", "gw-token", "fallback", 10s)},
      {"dedicated host gets no gateway token", ep("http://emb/v1"), gw, ep("http://emb/v1", "", "fallback", 10s)},
      {"own token, model, timeout and thinking flag", ep("http://emb/v1", "own", "m", 2s, true), gw,
       ep("http://emb/v1", "own", "m", 2s, true)},
      {"no timeout anywhere gives 30s", {}, ep("http://gw/v1"), ep("http://gw/v1", "", "fallback", 30s)},
      {"negative timeout falls back", ep("", "", "", -1s), gw, ep("http://gw/v1", "gw-token", "fallback", 10s)},
  };
  for (const auto& c : cases) {
    Endpoint got = resolve(c.specific, c.gateway, "fallback");
    EXPECT_EQ(got.BaseURL, c.want.BaseURL) << c.name;
    EXPECT_EQ(got.Token, c.want.Token) << c.name;
    EXPECT_EQ(got.Model, c.want.Model) << c.name;
    EXPECT_EQ(got.Timeout, c.want.Timeout) << c.name;
    EXPECT_EQ(got.DisableThinking, c.want.DisableThinking) << c.name;
  }
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { gw_.Start(); }
  FakeGateway gw_;
};

TEST_F(GatewayTest, TokenGoesOnlyToTheGateway) {
  FakeGateway dedicated;
  dedicated.Start();

  struct Case {
    const char* name;
    Endpoints endpoints;
    FakeGateway* server;
    bool wantAuth;
    std::string wantModel;
  };
  Endpoints onlyGateway = gatewayOnly(gw_.URL(), "gw-token");
  Endpoints otherHost = onlyGateway;
  otherHost.Embedding.BaseURL = dedicated.URL();
  Endpoints trailingSlash = onlyGateway;
  trailingSlash.Embedding = ep(gw_.URL() + "/", "", "custom-embed");
  const Case cases[] = {
      {"gateway only", onlyGateway, &gw_, true, std::string(kDefaultEmbeddingModel)},
      {"dedicated host without token", otherHost, &dedicated, false, std::string(kDefaultEmbeddingModel)},
      {"gateway URL with trailing slash", trailingSlash, &gw_, true, "custom-embed"},
  };
  for (const auto& c : cases) {
    gw_.ClearRequests();
    dedicated.ClearRequests();
    auto client = NewClientWithEndpoints(c.endpoints);
    auto r = client->GetEmbeddings(Background(), {"hello"}, false);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    auto reqs = c.server->Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(gw_.RequestCount() + dedicated.RequestCount(), 1u) << c.name;
    EXPECT_EQ(reqs[0].path, "/v1/embeddings") << c.name;
    EXPECT_EQ(reqs[0].hasAuthorization, c.wantAuth) << c.name;
    if (c.wantAuth) {
      EXPECT_EQ(reqs[0].authorization, "Bearer gw-token") << c.name;
    }
    EXPECT_EQ(reqs[0].model, c.wantModel) << c.name;
  }
}

TEST_F(GatewayTest, RequestBodyAndVectors) {
  auto client = NewClientWithEndpoints(gatewayOnly(gw_.URL(), ""));
  auto r = client->GetEmbeddings(Background(), {"a <b> & c", "Ж \"q\"\n"}, false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], FakeGateway::VectorFor("search_document: a <b> & c"));
  EXPECT_EQ((*r)[1], FakeGateway::VectorFor("search_document: Ж \"q\"\n"));
  EXPECT_EQ((*r)[0].size(), 768u);

  auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].hasAuthorization);
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].body, R"({"model":"nomic-embed-text-v2-moe","input":["search_document: a \u003cb\u003e \u0026 c",)"
                          R"("search_document: Ж \"q\"\n"]})");

  // Queries get the query prefix; a context override picks the model.
  gw_.ClearRequests();
  auto ctx = WithEmbeddingModel(Background(), "override-model");
  EXPECT_EQ(EmbeddingModelFromContext(ctx), "override-model");
  EXPECT_EQ(EmbeddingModelFromContext(Background()), "");
  auto q = client->GetEmbeddings(ctx, {"where?"}, true);
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ(q->front(), FakeGateway::VectorFor("search_query: where?"));
  reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "override-model");
  EXPECT_EQ(reqs[0].input, std::vector<std::string>{"search_query: where?"});
}

TEST(EmbeddingsBody, InvalidUTF8AndLineSeparatorsAreEscaped) {
  EXPECT_EQ(encodeEmbeddingsRequest("m", {"a\xff\xc0"
                                          "b",
                                          "x\u2028y\u2029", "\x01\u00e9"}),
            R"({"model":"m","input":["a\ufffd\ufffdb","x\u2028y\u2029","\u0001é"]})");
}

TEST_F(GatewayTest, EmptyInputSendsNothing) {
  auto client = NewClientWithEndpoints(gatewayOnly(gw_.URL(), "t"));
  auto r = client->GetEmbeddings(Background(), {}, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(gw_.RequestCount(), 0u);
}

TEST_F(GatewayTest, VectorsAreOrderedByIndex) {
  auto client = NewClientWithEndpoints(gatewayOnly(gw_.URL(), ""));
  const std::vector<std::string> texts{"one", "two", "three"};

  gw_.SetReversed(true);
  auto r = client->GetEmbeddings(Background(), texts, false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*r)[i], FakeGateway::VectorFor("search_document: " + texts[i]));

  // Out-of-range indexes are ignored, a later duplicate wins, unfilled positions stay empty.
  const auto filled = [](float x) { return std::vector<float>(kIndexDimensions, x); };
  gw_.SetResponder([&](const testing::FakeGatewayRequest&) {
    nlohmann::json data = nlohmann::json::array();
    for (auto [index, x] : std::initializer_list<std::pair<nlohmann::json, float>>{
             {-1, 9}, {3, 9}, {0, 1}, {0, 0.5f}, {2, 3}, {18446744073709551615ull, 9}})
      data.push_back({{"index", index}, {"embedding", filled(x)}});
    return std::pair{200, nlohmann::json{{"data", data}, {"usage", nlohmann::json::object()}}.dump()};
  });
  r = client->GetEmbeddings(Background(), texts, false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], filled(0.5f));
  EXPECT_TRUE((*r)[1].empty());
  EXPECT_EQ((*r)[2], filled(3.0f));

  // A model of another size fails the call: the index cannot hold its vectors.
  gw_.SetResponder([](const testing::FakeGatewayRequest&) {
    nlohmann::json vec = std::vector<float>(1024, 0.01f);
    return std::pair{200, nlohmann::json{{"data", {{{"index", 0}, {"embedding", vec}}}}}.dump()};
  });
  r = client->GetEmbeddings(Background(), texts, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDimensionMismatch)) << r.error().message();
  EXPECT_EQ(
      r.error().message(),
      "embedding dimension mismatch: model nomic-embed-text-v2-moe returned 1024 dimensions, the index holds 768");

  // Fewer entries than texts is not an error here.
  gw_.Reset();
  gw_.SetCountDelta(-1);
  r = client->GetEmbeddings(Background(), texts, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[1].empty());
  EXPECT_TRUE((*r)[2].empty());
}

TEST_F(GatewayTest, Failures) {
  auto client = NewClientWithEndpoints(gatewayOnly(gw_.URL(), "secret-token"));
  client->SetRetryPolicy({.max_retries = 3, .first_backoff = 5ms});

  // An overloaded gateway is asked three more times, then its answer is the error.
  gw_.FailWith(503, "model overloaded");
  gw_.ClearRequests();
  auto r = client->GetEmbeddings(Background(), {"x"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "aigw embeddings status 503: model overloaded");
  EXPECT_EQ(gw_.RequestCount(), 4u);

  for (const char* body :
       {"not json", R"({"data":{"index":0}})", R"({"data":[{"index":"0","embedding":[1]}]})",
        R"({"data":[{"index":0,"embedding":["x"]}]})", "[1]",
        // Beyond the range of a 32-bit float.
        R"({"data":[{"index":0,"embedding":[0.5,-1e39]}]})",
        // Not finite, or not a number at all: never a stored zero.
        R"({"data":[{"index":0,"embedding":[0.5,1e400]}]})", R"({"data":[{"index":0,"embedding":[0.5,null,0.25]}]})",
        R"({"data":[{"index":0,"embedding":[null]}]})",
        // A zero vector, however its zeros are written, is no answer either.
        R"({"data":[{"index":0,"embedding":[0,0,0]}]})", R"({"data":[{"index":0,"embedding":[0.0,-0.0,0e5]}]})"}) {
    gw_.SetResponder([body](const testing::FakeGatewayRequest&) { return std::pair{200, std::string(body)}; });
    r = client->GetEmbeddings(Background(), {"x"}, false);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message().starts_with("decode embeddings: ")) << r.error().message();
  }
  gw_.Reset();
}

// A gateway that cannot serve at all is one error, ErrGatewayUnavailable, naming the URL it
// asked (never the token or a password): a name that does not resolve and TLS against a
// plain server are not asked again, a refused connection only as often as the policy says,
// and 401, 403 and 404 never.
TEST_F(GatewayTest, AGatewayThatCannotServeIsOneErrorNamingItsAddress) {
  const std::string plain = gw_.URL().substr(std::string("http://").size());  // 127.0.0.1:port/v1
  struct Case {
    std::string url;
    int status;  // the fake gateway's answer, 0 for none
    std::string message;
    double retries;
  };
  const Case cases[] = {
      {"http://user:secret-password@nosuch.invalid/v1", 0,
       "embedding gateway cannot serve: POST \"http://nosuch.invalid/v1/embeddings\": ", 0},
      {"https://" + plain, 0, "embedding gateway cannot serve: POST \"https://" + plain + "/embeddings\": ", 0},
      {"http://127.0.0.1:1/v1", 0, "embedding gateway cannot serve: POST \"http://127.0.0.1:1/v1/embeddings\": ", 1},
      {gw_.URL(), 401, "embedding gateway cannot serve: POST \"" + gw_.URL() + "/embeddings\" answered 401: denied", 0},
      {gw_.URL(), 403, "embedding gateway cannot serve: POST \"" + gw_.URL() + "/embeddings\" answered 403: denied", 0},
      {gw_.URL(), 404, "embedding gateway cannot serve: POST \"" + gw_.URL() + "/embeddings\" answered 404: denied", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.status));
    gw_.Reset();
    gw_.ClearRequests();
    if (c.status != 0) gw_.FailWith(c.status, "denied");
    auto client = NewClientWithEndpoints(gatewayOnly(c.url, "secret-token"));
    client->SetRetryPolicy({.max_retries = 1, .first_backoff = 5ms});
    const double retriesBefore = metrics::HTTPRetriesTotal("embeddings").Value();
    auto r = client->GetEmbeddings(Background(), {"x"}, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrGatewayUnavailable)) << r.error().message();
    EXPECT_TRUE(EndsEmbedding(r.error()));
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    EXPECT_EQ(metrics::HTTPRetriesTotal("embeddings").Value() - retriesBefore, c.retries);
    if (c.status != 0) EXPECT_EQ(gw_.RequestCount(), 1u);
  }
  gw_.Reset();

  // What a retry or another batch may mend stays an error of its own.
  auto client = NewClientWithEndpoints(gatewayOnly(gw_.URL(), "secret-token"));
  client->SetRetryPolicy({.max_retries = 0});
  for (int status : {400, 500, 503}) {
    gw_.FailWith(status, "no");
    auto r = client->GetEmbeddings(Background(), {"x"}, false);
    ASSERT_FALSE(r);
    EXPECT_FALSE(EndsEmbedding(r.error())) << r.error().message();
  }
  gw_.Reset();
}

TEST_F(GatewayTest, ARedirectIsAFailureAndAnErrorBodyAnExcerpt) {
  // A 307 would send the chunk texts and the token to wherever it points: never followed.
  testing::LoopbackServer redirecting;
  redirecting.server().Post("/v1/embeddings", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", gw_.URL() + "/embeddings");
  });
  redirecting.Start();
  auto client = NewClientWithEndpoints(gatewayOnly(redirecting.URL() + "/v1", "secret-token"));
  auto r = client->GetEmbeddings(Background(), {"x"}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("aigw embeddings status 307: ")) << r.error().message();
  EXPECT_EQ(gw_.RequestCount(), 0u);

  gw_.FailWith(500, std::string(8 << 20, 'e'));
  client = NewClientWithEndpoints(gatewayOnly(gw_.URL(), "secret-token"));
  r = client->GetEmbeddings(Background(), {"x"}, false);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().message().size(), 700u);
  EXPECT_TRUE(r.error().message().ends_with("… (8388608 bytes)"));
  gw_.Reset();
}

TEST_F(GatewayTest, TimeoutAndCancellationEndTheRequestWithinTheLimit) {
  gw_.SetDelay(5s);
  Endpoints e = gatewayOnly(gw_.URL(), "");
  e.Embedding.Timeout = 300ms;
  auto client = NewClientWithEndpoints(e);
  auto start = Clock::now();
  auto r = client->GetEmbeddings(Background(), {"slow"}, false);
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(r.error().message().starts_with("aigw embeddings request: ")) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::ErrHTTPTimeout)) << r.error().message();

  auto slowClient = NewClientWithEndpoints(gatewayOnly(gw_.URL(), ""));
  auto [ctx, cancel] = base::WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  start = Clock::now();
  r = slowClient->GetEmbeddings(ctx, {"slow"}, false);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  gw_.Reset();
}

}  // namespace
}  // namespace lorewell::aigw
