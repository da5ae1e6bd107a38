#include "aigw/client.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/retry.h"
#include "base/strings.h"
#include "metrics/metrics.h"

namespace lorewell::aigw {

using base::Error;
using base::Result;

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 30s;
// 32 vectors of 768 numbers take well under a megabyte as JSON.
constexpr size_t kMaxResponseBytes = size_t{32} << 20;
const char kEmbeddingModelKey = 0;

std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

Result<std::vector<Embedding>> decodeEmbeddings(const std::string& body, size_t count) {
  std::vector<Embedding> out(count);
  try {
    auto doc = nlohmann::json::parse(body);
    if (!doc.is_object())
      throw std::runtime_error(std::string("cannot read a JSON ") + doc.type_name() + " as a response");
    auto data = doc.find("data");
    if (data == doc.end() || data->is_null()) return out;
    if (!data->is_array()) throw std::runtime_error("\"data\" is not a list");
    for (const auto& entry : *data) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) throw std::runtime_error("an entry of \"data\" is not an object");
      int64_t index = 0;
      if (auto it = entry.find("index"); it != entry.end() && !it->is_null()) {
        if (!it->is_number_integer()) throw std::runtime_error("\"index\" is not an integer");
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
          index = -1;
        else
          index = it->get<int64_t>();
      }
      Embedding vec;
      if (auto it = entry.find("embedding"); it != entry.end() && !it->is_null()) {
        if (!it->is_array()) throw std::runtime_error("\"embedding\" is not a list");
        vec.reserve(it->size());
        for (const auto& x : *it) {
          // A null is no number: reading it as 0 would store a zero vector as if it were real.
          if (!x.is_number()) throw std::runtime_error("\"embedding\" holds a value that is not a number");
          // A number a 32-bit float cannot hold is an error, not an infinity.
          // (IEEE rounding: up to half a unit past the largest float still rounds to it.)
          const float f = static_cast<float>(x.get<double>());
          if (!std::isfinite(f))
            throw std::runtime_error("\"embedding\" holds " + x.dump() + ", beyond the range of a 32-bit float");
          vec.push_back(f);
        }
        // A zero vector has no direction: cosine search cannot rank it, and storing it would
        // replace a good vector with nothing.
        if (!vec.empty() && std::all_of(vec.begin(), vec.end(), [](float f) { return f == 0.0f; }))
          throw std::runtime_error("\"embedding\" is a zero vector");
      }
      if (index >= 0 && static_cast<uint64_t>(index) < count) out[index] = std::move(vec);
    }
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return out;
}

}  // namespace

bool EndsEmbedding(const base::Error& err) {
  return base::Is(err, ErrDimensionMismatch) || base::Is(err, ErrGatewayUnavailable);
}

Endpoint resolve(const Endpoint& specific, const Endpoint& gateway, std::string_view fallbackModel) {
  Endpoint out;
  out.BaseURL = specific.BaseURL.empty() ? gateway.BaseURL : specific.BaseURL;
  if (!specific.Token.empty())
    out.Token = specific.Token;
  else if (trimTrailingSlashes(out.BaseURL) == trimTrailingSlashes(gateway.BaseURL))
    out.Token = gateway.Token;
  out.Timeout = specific.Timeout > base::Duration::zero() ? specific.Timeout : gateway.Timeout;
  if (out.Timeout <= base::Duration::zero()) out.Timeout = kDefaultTimeout;
  out.Model = specific.Model.empty() ? std::string(fallbackModel) : specific.Model;
  out.DisableThinking = specific.DisableThinking;
  out.BaseURL = std::string(trimTrailingSlashes(out.BaseURL));
  return out;
}

ConnectedEndpoint Connect(const std::shared_ptr<base::HttpTransport>& transport, Endpoint resolved) {
  base::HttpClient http(transport,
                        base::HttpClientOptions{
                            .timeout = resolved.Timeout, .followRedirects = false, .maxBodyBytes = kMaxResponseBytes});
  return ConnectedEndpoint{std::move(resolved), std::move(http)};
}

HTTPClient::HTTPClient(const Endpoints& endpoints)
    : transport_(base::HttpTransport::New()),
      embedding_(Connect(transport_, resolve(endpoints.Embedding, endpoints.Default, kDefaultEmbeddingModel))) {}

std::unique_ptr<HTTPClient> NewClientWithEndpoints(const Endpoints& endpoints) {
  return std::make_unique<HTTPClient>(endpoints);
}

std::string EmbeddingModelFromContext(const base::Context& ctx) {
  const std::string* model = base::ValueAs<std::string>(ctx, &kEmbeddingModelKey);
  return model ? *model : std::string();
}

base::Context WithEmbeddingModel(const base::Context& ctx, std::string model) {
  return base::WithValue(ctx, &kEmbeddingModelKey, std::move(model));
}

std::string encodeEmbeddingsRequest(std::string_view model, const std::vector<std::string>& input) {
  std::string out = "{\"model\":";
  base::AppendJSONString(out, model);
  out += ",\"input\":[";
  for (size_t i = 0; i < input.size(); ++i) {
    if (i) out += ',';
    base::AppendJSONString(out, input[i]);
  }
  out += "]}";
  return out;
}

Result<std::vector<Embedding>> HTTPClient::GetEmbeddings(const base::Context& ctx,
                                                         const std::vector<std::string>& texts, bool isQuery) const {
  if (texts.empty()) return std::vector<Embedding>{};
  const std::string_view prefix = isQuery ? "search_query: " : "search_document: ";
  std::vector<std::string> input;
  input.reserve(texts.size());
  for (const auto& t : texts) input.push_back(std::string(prefix) + t);

  std::string model = EmbeddingModelFromContext(ctx);
  if (model.empty()) model = embedding_.endpoint.Model;

  base::HttpHeaders headers{{"Content-Type", "application/json"}};
  if (!embedding_.endpoint.Token.empty()) headers.emplace_back("Authorization", "Bearer " + embedding_.endpoint.Token);
  base::HttpRequest req;
  req.method = "POST";
  req.url = embedding_.endpoint.BaseURL + "/embeddings";
  req.body = encodeEmbeddingsRequest(model, input);
  req.headers = std::move(headers);
  // A gateway whose name does not resolve or whose TLS fails is misconfigured: asking again
  // only delays the run's end.
  base::RetryPolicy policy = retryPolicy_;
  policy.unreachable_names_final = true;
  auto resp = base::DoWithRetries(ctx, embedding_.http, req, policy, "embeddings",
                                  [](std::string_view peer) { metrics::HTTPRetriesTotal(peer).Increment(); });
  if (!resp) {
    const Error& err = resp.error();
    // The transport error names the method and the URL without user information or query.
    if (base::Is(err, base::ErrHostNotFound) || base::Is(err, base::ErrTLS) || base::Is(err, base::ErrConnectFailed))
      return base::Fail(
          Error::WithCause(ErrGatewayUnavailable.message() + ": " + err.message(), ErrGatewayUnavailable));
    return base::Wrapped("aigw embeddings request", err);
  }
  // A gateway may copy the request headers into its answer: the token is cut out of every
  // text taken from the answer.
  const std::string& token = embedding_.endpoint.Token;
  const std::string answer = base::Excerpt(base::Redact(resp->body, {token}));
  // No credentials, none accepted, or no embeddings at this address: no request can succeed.
  if (resp->status == 401 || resp->status == 403 || resp->status == 404)
    return base::Fail(Error::WithCause(
        fmt::format("{}: POST {} answered {}{}", ErrGatewayUnavailable.message(), base::Quote(base::RedactURL(req.url)),
                    resp->status, answer.empty() ? "" : ": " + answer),
        ErrGatewayUnavailable));
  if (resp->status != 200) return base::Fail("aigw embeddings status " + std::to_string(resp->status) + ": " + answer);
  auto vectors = decodeEmbeddings(resp->body, texts.size());
  if (!vectors)
    return base::Wrapped("decode embeddings", base::Error(base::Redact(vectors.error().message(), {token})));
  // A model of another size would have every vector refused by the index, page after page.
  for (const auto& v : *vectors) {
    if (!v.empty() && v.size() != kIndexDimensions)
      return base::Fail(
          base::Error::WithCause(fmt::format("{}: model {} returned {} dimensions, the index holds {}",
                                             ErrDimensionMismatch.message(), model, v.size(), kIndexDimensions),
                                 ErrDimensionMismatch));
  }
  return vectors;
}

}  // namespace lorewell::aigw
