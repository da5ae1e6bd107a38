#pragma once
// The model gateway client: an OpenAI-compatible HTTP service with a chat model, an embedding
// model and a reranker, either behind one gateway address or each at its own. The indexer
// only embeds documents; the question-answering server builds its chat and rerank operations
// on the same endpoints and the transport of this client.

#include <memory>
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

using Embedding = std::vector<float>;

class Client {
 public:
  virtual ~Client() = default;

  // One vector per text, in the order of the texts. `isQuery` false embeds documents for the
  // index, true search queries. A position the gateway left out stays an empty vector; a
  // vector of another dimension than kIndexDimensions fails with ErrDimensionMismatch.
  virtual base::Result<std::vector<Embedding>> GetEmbeddings(const base::Context& ctx,
                                                             const std::vector<std::string>& texts,
                                                             bool isQuery) const = 0;
};

inline constexpr std::string_view kDefaultEmbeddingModel = "nomic-embed-text-v2-moe";

// An endpoint with the gateway's settings filled in where its own are empty. The gateway token
// goes only to the gateway's own base URL, never to a dedicated endpoint elsewhere.
Endpoint resolve(const Endpoint& specific, const Endpoint& gateway, std::string_view fallbackModel);

// A resolved endpoint with an HTTP client of its own on a shared transport, limited to the
// endpoint's time: requests carry texts and the token, so a redirect is answered as a failure
// and never followed, and an answer is capped after decompression.
struct ConnectedEndpoint {
  Endpoint endpoint;
  base::HttpClient http;
};
ConnectedEndpoint Connect(const std::shared_ptr<base::HttpTransport>& transport, Endpoint resolved);

// The embedding client: the embedding endpoint resolved against the gateway (the other
// endpoints of `endpoints` are not used here).
class HTTPClient final : public Client {
 public:
  explicit HTTPClient(const Endpoints& endpoints);

  base::Result<std::vector<Embedding>> GetEmbeddings(const base::Context& ctx, const std::vector<std::string>& texts,
                                                     bool isQuery) const override;

  // Repeats of failed embedding requests (base/retry.h); the default policy unless changed.
  void SetRetryPolicy(const base::RetryPolicy& policy) { retryPolicy_ = policy; }

  const Endpoint& embeddingEndpoint() const { return embedding_.endpoint; }
  // The transport every request goes through, for clients of the other endpoints to share.
  const std::shared_ptr<base::HttpTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<base::HttpTransport> transport_;
  ConnectedEndpoint embedding_;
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
