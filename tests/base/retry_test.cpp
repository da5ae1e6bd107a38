// The retry policy of outgoing requests against a loopback peer that answers from a script.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "base/retry.h"
#include "support/loopback_server.h"

namespace lorewell::base {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

struct Answer {
  int status;
  std::string retryAfter;
};

// Answers each request with the next scripted answer; 200 once the script is used up.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    srv_.server().Get("/x", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      Answer a{200, ""};
      if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      }
      res.status = a.status;
      if (!a.retryAfter.empty()) res.set_header("Retry-After", a.retryAfter);
      res.set_content("answer " + std::to_string(a.status), "text/plain");
    });
    srv_.Start();
  }
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
    requests_ = 0;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string URL() const { return srv_.URL() + "/x"; }

 private:
  LoopbackServer srv_;
  std::mutex mu_;
  std::deque<Answer> script_;
  int requests_ = 0;
};

TEST(Retry, RepeatsOnlyWhatAPeerMayMendItself) {
  ScriptedPeer peer;
  const HttpClient client;
  const RetryPolicy fast{.max_retries = 3, .first_backoff = 5ms, .max_retry_after = 50ms};
  struct Case {
    const char* name;
    std::vector<Answer> script;
    int status;    // of the result
    int requests;  // sent in all
  };
  const Case cases[] = {
      {"429 with Retry-After, then served", {{429, "0"}}, 200, 2},
      {"503 that clears", {{503, ""}, {503, ""}}, 200, 3},
      {"502 and 504 are retried", {{502, ""}, {504, ""}}, 200, 3},
      {"503 that stays: three retries, then its answer", {{503, ""}, {503, ""}, {503, ""}, {503, ""}}, 503, 4},
      {"500 is final", {{500, ""}}, 500, 1},
      {"404 is final", {{404, ""}}, 404, 1},
      {"401 is final", {{401, ""}}, 401, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Script(c.script);
    int observed = 0;
    // A response observer of the context hears every attempt, not only the last.
    std::vector<int> answered;
    const Context ctx =
        WithResponseObserver(Background(), [&](const HttpResponse& resp) { answered.push_back(resp.status); });
    auto r = DoWithRetries(ctx, client, HttpRequest{.url = peer.URL()}, fast, "peer", [&](std::string_view name) {
      EXPECT_EQ(name, "peer");
      ++observed;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(peer.Requests(), c.requests);
    EXPECT_EQ(observed, c.requests - 1);
    ASSERT_EQ(answered.size(), static_cast<size_t>(c.requests));
    for (size_t i = 0; i + 1 < answered.size(); ++i) EXPECT_EQ(answered[i], c.script[i].status);
    EXPECT_EQ(answered.back(), c.status);
  }
}

TEST(Retry, WaitsAsAskedButNeverPastTheDeadline) {
  ScriptedPeer peer;
  const HttpClient client;

  // Retry-After is honoured up to the policy's ceiling: 120 s asked, 300 ms waited.
  peer.Script({{429, "120"}});
  auto start = Clock::now();
  auto r = DoWithRetries(Background(), client, HttpRequest{.url = peer.URL()},
                         RetryPolicy{.first_backoff = 5ms, .max_retry_after = 300ms}, "peer");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 5s);

  // The back-off doubles: 100 ms, then at least 200 ms, with at most half again as jitter.
  peer.Script({{503, ""}, {503, ""}});
  start = Clock::now();
  r = DoWithRetries(Background(), client, HttpRequest{.url = peer.URL()}, RetryPolicy{.first_backoff = 100ms}, "peer");
  ASSERT_TRUE(r);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // A wait that would end past the deadline is not begun: the 503 is the answer.
  peer.Script({{503, "30"}});
  auto ctx = WithTimeout(Background(), 2s);
  start = Clock::now();
  r = DoWithRetries(ctx, client, HttpRequest{.url = peer.URL()}, RetryPolicy{}, "peer");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(peer.Requests(), 1);
  EXPECT_LT(Clock::now() - start, 1s);

  // Cancelling during a wait ends it at once.
  peer.Script({{503, "30"}});
  auto [cancellable, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  start = Clock::now();
  r = DoWithRetries(cancellable, client, HttpRequest{.url = peer.URL()}, RetryPolicy{}, "peer");
  canceller.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(peer.Requests(), 1);
}

TEST(Retry, ConnectionFailuresAreRetriedTimeoutsAreNot) {
  const RetryPolicy fast{.max_retries = 2, .first_backoff = 5ms};
  int observed = 0;
  auto refused = DoWithRetries(Background(), HttpClient(), HttpRequest{.url = "http://127.0.0.1:1/x"}, fast, "peer",
                               [&](std::string_view) { ++observed; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(observed, 2);

  LoopbackServer slow;
  slow.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(500ms);
    res.set_content("late", "text/plain");
  });
  slow.Start();
  observed = 0;
  auto timedOut =
      DoWithRetries(Background(), HttpClient(HttpClientOptions{.timeout = 100ms}),
                    HttpRequest{.url = slow.URL() + "/x"}, fast, "peer", [&](std::string_view) { ++observed; });
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(Is(timedOut.error(), ErrHTTPTimeout)) << timedOut.error().message();
  EXPECT_EQ(observed, 0);
}

TEST(Retry, RetryAfterValues) {
  const Time now = *ParseRFC3339("2026-12-31T12:00:00Z");
  EXPECT_EQ(ParseRetryAfter("5", now), Duration(5s));
  EXPECT_EQ(ParseRetryAfter(" 0 ", now), Duration(0s));
  EXPECT_EQ(ParseRetryAfter("Thu, 31 Dec 2026 12:00:42 GMT", now), Duration(42s));
  EXPECT_EQ(ParseRetryAfter("Thu, 31 Dec 2026 11:00:00 GMT", now), Duration(0s));  // already past
  EXPECT_EQ(ParseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("-3", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("99999999999999999999", now), Duration(999999999s));
  // Beyond what a nanosecond clock holds: a long wait, which the policy then caps.
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), Duration(999999999s));
}

}  // namespace
}  // namespace lorewell::base
