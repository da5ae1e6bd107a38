/*
 * Sets up chat, reranking, embeddings and streamed chat over a single transport, the one the
 * embedding client provides. Query embeddings are the one operation that goes out to the gateway;
 * the chat, streaming and rerank methods ignore their arguments and fail at once.
 */
#include "qaserver/gateway_client.h"

namespace lorewell::qaserver {

using base::Result;

// embeddings_ must stay the first of these members in the class: members are built in declaration
// order, and the other three take their transport from it.
GatewayClient::GatewayClient(const aigw::Endpoints& endpoints)
    : embeddings_(endpoints),
      chat_(
          aigw::Connect(embeddings_.transport(), aigw::resolve(endpoints.Chat, endpoints.Default, kDefaultChatModel))),
      reranker_(aigw::Connect(embeddings_.transport(),
                              aigw::resolve(endpoints.Reranker, endpoints.Default, kDefaultRerankerModel))),
      streamHttpClient_(embeddings_.transport(), base::HttpClientOptions{.timeout = base::Duration::zero()}) {}

// A batch of one text goes in, so the first vector is the one for this query.
Result<aigw::Embedding> GatewayClient::GetQueryEmbedding(const base::Context& ctx, std::string_view text) const {
  auto vectors = embeddings_.GetEmbeddings(ctx, {std::string(text)}, true);
  if (!vectors) return std::unexpected(vectors.error());
  return std::move(vectors->front());
}

Result<std::string> GatewayClient::Chat(const base::Context&, std::string_view, std::string_view) const {
  return base::Fail(ErrNotSupported);
}

Result<std::string> GatewayClient::ChatMessages(const base::Context&, const std::vector<ChatMessage>&) const {
  return base::Fail(ErrNotSupported);
}

// onChunk is never called here, so the returned status is the sole sign of the failure.
base::Status GatewayClient::ChatStream(const base::Context&, std::string_view, std::string_view,
                                       const std::function<void(const StreamChunk&)>&) const {
  return base::Fail(ErrNotSupported);
}

base::Status GatewayClient::ChatStreamMessages(const base::Context&, const std::vector<ChatMessage>&,
                                               const std::function<void(const StreamChunk&)>&) const {
  return base::Fail(ErrNotSupported);
}

Result<std::vector<RerankResult>> GatewayClient::Rerank(const base::Context&, std::string_view,
                                                        const std::vector<std::string>&, int) const {
  return base::Fail(ErrNotSupported);
}

}  // namespace lorewell::qaserver
