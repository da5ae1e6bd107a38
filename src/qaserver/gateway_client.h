#pragma once
// The question-answering server's side of the model gateway: chat, streamed chat, query
// embeddings and reranking, on the same endpoints and the same transport as the indexer's
// embedding client (aigw/client.h). The chat and rerank operations are not served by this
// build yet: they answer ErrNotSupported.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aigw/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace lorewell::qaserver {

inline const base::Error ErrNotSupported = base::Error::Sentinel("aigw: operation not supported by this client");

inline constexpr std::string_view kDefaultChatModel = "Qwen3-6-35B-A3B-AWQ";
inline constexpr std::string_view kDefaultRerankerModel = "bge-reranker-v2-m3";

struct ChatMessage {
  std::string Role;     // "role"
  std::string Content;  // "content"
};

struct RerankResult {
  int64_t Index = 0;          // "index"
  double RelevanceScore = 0;  // "relevance_score"
};

struct StreamChunk {
  std::string Content;
  std::optional<base::Error> Err;
};

class GatewayClient {
 public:
  // Every endpoint resolved against the gateway's (aigw::resolve); one transport for all.
  explicit GatewayClient(const aigw::Endpoints& endpoints);

  base::Result<std::string> Chat(const base::Context& ctx, std::string_view systemPrompt,
                                 std::string_view userPrompt) const;
  base::Result<std::string> ChatMessages(const base::Context& ctx, const std::vector<ChatMessage>& messages) const;
  base::Status ChatStream(const base::Context& ctx, std::string_view systemPrompt, std::string_view userPrompt,
                          const std::function<void(const StreamChunk&)>& onChunk) const;
  base::Status ChatStreamMessages(const base::Context& ctx, const std::vector<ChatMessage>& messages,
                                  const std::function<void(const StreamChunk&)>& onChunk) const;
  // The vector of one search query ("search_query: " prefix), through the embedding client.
  base::Result<aigw::Embedding> GetQueryEmbedding(const base::Context& ctx, std::string_view text) const;
  base::Result<std::vector<RerankResult>> Rerank(const base::Context& ctx, std::string_view query,
                                                 const std::vector<std::string>& documents, int topN) const;

  // The embedding client the query embeddings go through.
  const aigw::HTTPClient& embeddings() const { return embeddings_; }

  // The resolved endpoints.
  const aigw::Endpoint& chatEndpoint() const { return chat_.endpoint; }
  const aigw::Endpoint& embeddingEndpoint() const { return embeddings_.embeddingEndpoint(); }
  const aigw::Endpoint& rerankerEndpoint() const { return reranker_.endpoint; }

 private:
  aigw::HTTPClient embeddings_;
  aigw::ConnectedEndpoint chat_;
  aigw::ConnectedEndpoint reranker_;
  base::HttpClient streamHttpClient_;  // no time limit, for streamed chat
};

}  // namespace lorewell::qaserver
