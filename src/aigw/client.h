#pragma once
// The model gateway client: an OpenAI-compatible HTTP service with a chat model, an embedding
// model and a reranker, either behind one gateway address or each at its own. The indexer
// uses only embeddings; the chat and rerank operations belong to the question-answering
// server and answer ErrNotSupported here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/retry.h"
#include "config/config.h"

namespace lorewell::aigw {

using Endpoint = config::Endpoint;
using Endpoints = config::Endpoints;

inline const base::Error ErrNotSupported = base::Error::Sentinel("aigw: operation not supported by this client");

// The dimension of every vector the index stores (the schema's vector(768)).
inline constexpr size_t kIndexDimensions = 768;
// An embedding answer whose vectors have another dimension: the configured model does not fit
// the index, so no further request can succeed either.
inline const base::Error ErrDimensionMismatch = base::Error::Sentinel("embedding dimension mismatch");
// The embedding gateway cannot serve at all: its name does not resolve, TLS with it fails, it
// refuses the connection (after the retries), or it answers 401, 403 or 404 on the
// embeddings path. Never retried; the error names the URL, never the token.
inline const base::Error ErrGatewayUnavailable = base::Error::Sentinel("embedding gateway cannot serve");

// Whether no later embedding request could succeed after this error (ErrDimensionMismatch,
// ErrGatewayUnavailable): the callers stop embedding at the first one.
bool EndsEmbedding(const base::Error& err);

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

using Embedding = std::vector<float>;

class Client {
 public:
  virtual ~Client() = default;

  virtual base::Result<std::string> Chat(const base::Context& ctx, std::string_view systemPrompt,
                                         std::string_view userPrompt) const = 0;
  virtual base::Result<std::string> ChatMessages(const base::Context& ctx,
                                                 const std::vector<ChatMessage>& messages) const = 0;
  virtual base::Status ChatStream(const base::Context& ctx, std::string_view systemPrompt, std::string_view userPrompt,
                                  const std::function<void(const StreamChunk&)>& onChunk) const = 0;
  virtual base::Status ChatStreamMessages(const base::Context& ctx, const std::vector<ChatMessage>& messages,
                                          const std::function<void(const StreamChunk&)>& onChunk) const = 0;

  // One vector per text, in the order of the texts. `isQuery` false embeds documents for the
  // index, true search queries. A position the gateway left out stays an empty vector; a
  // vector of another dimension than kIndexDimensions fails with ErrDimensionMismatch.
  virtual base::Result<std::vector<Embedding>> GetEmbeddings(const base::Context& ctx,
                                                             const std::vector<std::string>& texts,
                                                             bool isQuery) const = 0;
  virtual base::Result<Embedding> GetQueryEmbedding(const base::Context& ctx, std::string_view text) const = 0;

  virtual base::Result<std::vector<RerankResult>> Rerank(const base::Context& ctx, std::string_view query,
                                                         const std::vector<std::string>& documents, int topN) const = 0;
};

inline constexpr std::string_view kDefaultChatModel = "Qwen3-6-35B-A3B-AWQ";
inline constexpr std::string_view kDefaultEmbeddingModel = "nomic-embed-text-v2-moe";
inline constexpr std::string_view kDefaultRerankerModel = "bge-reranker-v2-m3";

// An endpoint with the gateway's settings filled in where its own are empty. The gateway token
// goes only to the gateway's own base URL, never to a dedicated endpoint elsewhere.
Endpoint resolve(const Endpoint& specific, const Endpoint& gateway, std::string_view fallbackModel);

class HTTPClient final : public Client {
 public:
  explicit HTTPClient(const Endpoints& endpoints);

  base::Result<std::string> Chat(const base::Context& ctx, std::string_view systemPrompt,
                                 std::string_view userPrompt) const override;
  base::Result<std::string> ChatMessages(const base::Context& ctx,
                                         const std::vector<ChatMessage>& messages) const override;
  base::Status ChatStream(const base::Context& ctx, std::string_view systemPrompt, std::string_view userPrompt,
                          const std::function<void(const StreamChunk&)>& onChunk) const override;
  base::Status ChatStreamMessages(const base::Context& ctx, const std::vector<ChatMessage>& messages,
                                  const std::function<void(const StreamChunk&)>& onChunk) const override;
  base::Result<std::vector<Embedding>> GetEmbeddings(const base::Context& ctx, const std::vector<std::string>& texts,
                                                     bool isQuery) const override;
  base::Result<Embedding> GetQueryEmbedding(const base::Context& ctx, std::string_view text) const override;
  base::Result<std::vector<RerankResult>> Rerank(const base::Context& ctx, std::string_view query,
                                                 const std::vector<std::string>& documents, int topN) const override;

  // Repeats of failed embedding requests (base/retry.h); the default policy unless changed.
  void SetRetryPolicy(const base::RetryPolicy& policy) { retryPolicy_ = policy; }

  // The resolved endpoints.
  const Endpoint& chatEndpoint() const { return chat_.endpoint; }
  const Endpoint& embeddingEndpoint() const { return embedding_.endpoint; }
  const Endpoint& rerankerEndpoint() const { return reranker_.endpoint; }

 private:
  struct resolvedEndpoint {
    Endpoint endpoint;
    base::HttpClient http;
  };
  static resolvedEndpoint make(const std::shared_ptr<base::HttpTransport>& transport, Endpoint e);

  std::shared_ptr<base::HttpTransport> transport_;
  resolvedEndpoint chat_;
  resolvedEndpoint embedding_;
  resolvedEndpoint reranker_;
  base::HttpClient streamHttpClient_;  // no time limit, for streamed chat
  base::RetryPolicy retryPolicy_;
};

std::unique_ptr<HTTPClient> NewClientWithEndpoints(const Endpoints& endpoints);

// The embedding model a request context asks for instead of the configured one, or "".
std::string EmbeddingModelFromContext(const base::Context& ctx);
base::Context WithEmbeddingModel(const base::Context& ctx, std::string model);

// The request body of an embeddings call: {"model":…,"input":[…]} with <, > and & written as
// \u escapes.
std::string encodeEmbeddingsRequest(std::string_view model, const std::vector<std::string>& input);

}  // namespace lorewell::aigw
