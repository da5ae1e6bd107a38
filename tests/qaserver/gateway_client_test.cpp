/*
 * Checks how the gateway client turns one default endpoint into separate chat, embedding and
 * reranker endpoints, and what it sends for a query embedding. The embedding test talks to a fake
 * gateway in the process and reads back the recorded request, while the other tests need no
 * server.
 */
#include "qaserver/gateway_client.h"

#include <gtest/gtest.h>

#include "support/fake_gateway.h"

namespace lorewell::qaserver {
namespace {

using namespace std::chrono_literals;
using base::Background;
using testing::FakeGateway;

// Fills the default endpoint alone and leaves its model empty, so the model names seen later come
// from the client's defaults.
aigw::Endpoints gatewayOnly(const std::string& url, const std::string& token) {
  aigw::Endpoints e;
  e.Default = aigw::Endpoint{url, token, "", 30s, false};
  return e;
}

TEST(GatewayClient, GatewayOnlyFillsEveryEndpoint) {
  // Both trailing slashes are trimmed, so a path can be appended to the base URL without doubling
  // them.
  GatewayClient c(gatewayOnly("http://gw.example:1975/v1//", "gw-token"));
  struct Want {
    const aigw::Endpoint& got;
    std::string_view model;
  } wants[] = {{c.chatEndpoint(), kDefaultChatModel},
               {c.embeddingEndpoint(), aigw::kDefaultEmbeddingModel},
               {c.rerankerEndpoint(), kDefaultRerankerModel}};
  for (const auto& w : wants) {
    EXPECT_EQ(w.got.BaseURL, "http://gw.example:1975/v1");
    EXPECT_EQ(w.got.Token, "gw-token");
    EXPECT_EQ(w.got.Model, w.model);
    EXPECT_EQ(w.got.Timeout, 30s);
  }
}

TEST(GatewayClient, QueryEmbeddingCarriesTheQueryPrefixAndTheContextModel) {
  FakeGateway gw;
  gw.Start();
  GatewayClient client(gatewayOnly(gw.URL(), ""));
  // The model set on the context wins over the client's default for this call.
  auto ctx = aigw::WithEmbeddingModel(Background(), "override-model");
  auto q = client.GetQueryEmbedding(ctx, "where?");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(*q, FakeGateway::VectorFor("search_query: where?"));
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "override-model");
  EXPECT_EQ(reqs[0].input, std::vector<std::string>{"search_query: where?"});
}

TEST(GatewayClient, OtherOperationsSayNotSupported) {
  // Nothing needs to listen on this address: the expected error is the client's own refusal, not a
  // failed connection.
  GatewayClient client(gatewayOnly("http://127.0.0.1:1/v1", ""));
  auto chat = client.Chat(Background(), "s", "u");
  ASSERT_FALSE(chat);
  EXPECT_TRUE(base::Is(chat.error(), ErrNotSupported));
  auto rr = client.Rerank(Background(), "q", {"d"}, 1);
  ASSERT_FALSE(rr);
  EXPECT_TRUE(base::Is(rr.error(), ErrNotSupported));
}

}  // namespace
}  // namespace lorewell::qaserver
