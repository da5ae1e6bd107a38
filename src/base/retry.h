#pragma once
// The one retry policy of outgoing requests to peers that may be briefly overloaded or
// unreachable (Confluence, the embedding gateway). An attempt is repeated when the peer
// answers 429, 502, 503 or 504 or the connection fails; any other status, a body over its
// cap, the client's own time-out and the end of the caller's context are final at once (and,
// when the policy says so, a name that does not resolve and a failed TLS handshake).
//
// Between attempts the wait doubles from `first_backoff` with up to half of it again as
// random jitter; a Retry-After header (seconds or an HTTP date) replaces that wait, at most
// `max_retry_after`. A wait that would pass the context's deadline is not started: the last
// answer (or error) is returned instead. Each retry is logged at warning level and reported
// to `on_retry` (callers count it in their metric).
//
//   auto resp = base::DoWithRetries(ctx, http, req, base::RetryPolicy{}, "confluence", count);

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"

namespace lorewell::base {

struct RetryPolicy {
  int max_retries = 3;
  Duration first_backoff = std::chrono::seconds(1);
  Duration max_retry_after = std::chrono::seconds(60);
  // A host name that does not resolve and a failed TLS handshake (ErrHostNotFound, ErrTLS)
  // are final too: for a peer whose address is configured they mean a wrong setting, not a
  // busy peer.
  bool unreachable_names_final = false;
};

// Called once per retry, before its wait, with the peer name given to DoWithRetries.
using RetryObserver = std::function<void(std::string_view peer)>;

// Sends the request, repeating it as the policy allows. The result is that of the last
// attempt: a response of any status, or the transport error.
Result<HttpResponse> DoWithRetries(const Context& ctx, const HttpClient& client, const HttpRequest& request,
                                   const RetryPolicy& policy, std::string_view peer,
                                   const RetryObserver& on_retry = {});

// Whether an attempt's outcome is worth another try under the policy above.
bool IsRetryable(const Result<HttpResponse>& outcome, const RetryPolicy& policy = {});

// The wait a Retry-After value asks for (delta seconds or an IMF-fixdate), measured from
// `now`; nullopt when the value is empty or cannot be read. A date in the past is zero.
std::optional<Duration> ParseRetryAfter(std::string_view value, Time now);

}  // namespace lorewell::base
