#pragma once
// The HTTP client every outgoing call goes through, on libcurl.
//
// An HttpTransport owns the connection pools: several HttpClients may share one transport,
// each with its own total time-out and redirect policy. A request runs under the caller's
// Context: its time-out is capped by the context deadline and it is aborted (within a few tens
// of milliseconds) when the context is cancelled. Proxies come from the standard environment
// variables (http_proxy, https_proxy, all_proxy, no_proxy); loopback addresses never go
// through a proxy. Only http and https are spoken, also on redirects, and a redirect is
// followed only within the origin (scheme, host and port) of the request. Bodies are read
// whole, up to a byte cap counted after decompression. Clients and transports are safe to use
// from several threads.
//
// Error texts never carry a URL's user information or query string, nor any header value.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lorewell::base {

// The response body was larger than the request's byte cap.
inline const Error ErrBodyTooLarge = Error::Sentinel("response body too large");
// The client's own total time-out passed before the response was complete.
inline const Error ErrHTTPTimeout = Error::Sentinel("request timed out");

// Failures to reach the peer at all, as causes of the transport error: the host name (or the
// proxy's) did not resolve; the TLS handshake or the peer's certificate failed; the connection
// was refused or the host could not be reached.
inline const Error ErrHostNotFound = Error::Sentinel("host name not resolved");
inline const Error ErrTLS = Error::Sentinel("TLS failure");
inline const Error ErrConnectFailed = Error::Sentinel("connection failed");

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The body cap of a client that names none.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent as given, in order
  std::string body;     // sent when non-empty or when the method is POST, PUT or PATCH
  // Fail with ErrBodyTooLarge once the (decompressed) body exceeds this many bytes; unset
  // takes the client's cap.
  std::optional<size_t> maxBodyBytes;
  // When set, a failure after the final response's status line and headers have arrived
  // (the body cap, a broken transfer, a time-out or the context ending while the body is
  // read) is no error: the response comes back with its status and headers, the body read
  // so far, and the failure in bodyError. Callers that judge the status before the body
  // need this.
  bool bodyErrorInResponse = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, names as received
  std::string body;
  std::string url;  // the URL that answered, after any redirects
  // Only with HttpRequest::bodyErrorInResponse: why the body is incomplete.
  std::optional<Error> bodyError;

  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

class HttpTransport;

// Sees every response that a request made under the context receives, each attempt of a
// repeated request included, before the caller does: a way to pace later requests by what the
// peer answers (a 429 and its Retry-After) without changing the code that sends them. Called on
// the thread that made the request.
using ResponseObserver = std::function<void(const HttpResponse&)>;
Context WithResponseObserver(const Context& ctx, ResponseObserver observer);

struct HttpClientOptions {
  // Total time limit of one request, from connecting to the last body byte; zero or negative
  // means none (the context deadline still applies).
  Duration timeout = Duration::zero();
  // Redirects to another origin are never followed (the request fails).
  bool followRedirects = true;
  int maxRedirects = 10;
  // Cap of a response body after decompression when the request sets none: a small
  // compressed answer must not grow into gigabytes.
  std::optional<size_t> maxBodyBytes = kDefaultMaxBodyBytes;
};

class HttpClient {
 public:
  // A client on its own fresh transport.
  explicit HttpClient(HttpClientOptions options = {});
  // A client on a shared transport.
  HttpClient(std::shared_ptr<HttpTransport> transport, HttpClientOptions options);

  // Sends the request and reads the whole response. Any status is a response; only transport
  // failures are errors: connection and protocol errors (ErrHostNotFound, ErrTLS and
  // ErrConnectFailed among them), ErrHTTPTimeout, ErrBodyTooLarge, and ErrCanceled /
  // ErrDeadlineExceeded from the context. The message has the form
  // `GET "http://host/path": cause`.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

  Result<HttpResponse> Get(const Context& ctx, std::string url, HttpHeaders headers = {}) const;
  Result<HttpResponse> Post(const Context& ctx, std::string url, std::string body, HttpHeaders headers = {}) const;

  const HttpClientOptions& options() const { return options_; }
  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<HttpTransport> transport_;
  HttpClientOptions options_;
};

// A pool of reusable connections (libcurl handles with their connection caches) plus a shared
// DNS and TLS session cache.
class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  static std::shared_ptr<HttpTransport> New() { return std::make_shared<HttpTransport>(); }

 private:
  friend class HttpClient;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Query-component escaping: unreserved bytes stay, a blank becomes '+', every other byte %XX.
std::string QueryEscape(std::string_view s);
// Path-segment escaping: unreserved bytes and $ & + : = @ stay, every other byte %XX.
std::string PathEscape(std::string_view s);

// The URL without user information, query and fragment: what an error text may show.
std::string RedactURL(std::string_view url);

}  // namespace lorewell::base
