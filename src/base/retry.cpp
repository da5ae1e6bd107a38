#include "base/retry.h"

#include <ctime>
#include <random>

#include "base/duration.h"
#include "base/log.h"
#include "base/strings.h"

namespace lorewell::base {

namespace {

// Longer waits than this are read as this one; the callers cap them far lower anyway.
constexpr int64_t kMaxRetryAfterSeconds = 999999999;

bool retryableStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// The wait before retry number `retry` (1-based): first_backoff doubled per retry, plus up to
// half of that again, so that clients that failed together do not return together.
Duration backoff(const RetryPolicy& policy, int retry) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const Duration base = policy.first_backoff * (int64_t{1} << std::min(retry - 1, 20));
  std::uniform_int_distribution<int64_t> jitter(0, base.count() / 2);
  return base + Duration(jitter(rng));
}

}  // namespace

bool IsRetryable(const Result<HttpResponse>& outcome, const RetryPolicy& policy) {
  if (outcome) return retryableStatus(outcome->status);
  const Error& err = outcome.error();
  if (policy.unreachable_names_final && (Is(err, ErrHostNotFound) || Is(err, ErrTLS))) return false;
  // What the caller decided (its context), what the peer cannot mend by itself (an answer
  // over the cap) and a peer too slow for the client's own limit are final; connection
  // failures (refused, reset, unresolvable) are what a retry mends.
  return !Is(err, ErrCanceled) && !Is(err, ErrDeadlineExceeded) && !Is(err, ErrBodyTooLarge) &&
         !Is(err, ErrHTTPTimeout);
}

std::optional<Duration> ParseRetryAfter(std::string_view value, Time now) {
  value = TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    if (value.size() > 9) return std::chrono::seconds(kMaxRetryAfterSeconds);
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // In whole seconds: a date far in the future (year 9999) lies beyond what the clock's
  // nanoseconds hold, and must read as a long wait, not wrap round into the past.
  const int64_t at = static_cast<int64_t>(timegm(&tm));
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.tp().time_since_epoch()).count();
  const int64_t wait = at - nowSeconds;
  if (wait <= 0) return Duration::zero();
  return std::chrono::seconds(std::min<int64_t>(wait, kMaxRetryAfterSeconds));
}

Result<HttpResponse> DoWithRetries(const Context& ctx, const HttpClient& client, const HttpRequest& request,
                                   const RetryPolicy& policy, std::string_view peer, const RetryObserver& on_retry) {
  for (int retry = 1;; ++retry) {
    Result<HttpResponse> outcome = client.Do(ctx, request);
    if (retry > policy.max_retries || !IsRetryable(outcome, policy)) return outcome;

    Duration wait = backoff(policy, retry);
    if (outcome) {
      if (auto asked = ParseRetryAfter(outcome->Header("Retry-After"), Time::Now()))
        wait = std::min(*asked, policy.max_retry_after);
    }
    // A retry that cannot finish before the deadline only hides the real answer.
    if (auto left = ctx.Remaining(); left && *left <= wait) return outcome;

    log::Event e = log::Warn();
    e.Str("peer", peer)
        .Str("url", RedactURL(request.url))
        .Int("retry", retry)
        .Int("wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (outcome)
      e.Int("status", outcome->status);
    else
      e.Err(outcome.error());
    e.Msg("request failed, retrying");
    if (on_retry) on_retry(peer);

    if (ctx.WaitFor(wait)) return outcome;
  }
}

}  // namespace lorewell::base
