#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/http.h"
#include "support/loopback_server.h"

namespace lorewell::base {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = srv_.server();
    // httplib closes a keep-alive connection after five requests by default.
    s.set_keep_alive_max_count(1000);
    s.set_tcp_nodelay(true);
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ports_.insert(req.remote_port);
        last_auth_ = req.get_header_value("Authorization");
      }
      res.set_header("X-Seen-Accept", req.get_header_value("Accept"));
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.set_content("hello " + req.get_param_value("q"), "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Had-Expect", req.has_header("Expect") ? "yes" : "no");
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10000, 'x'), "text/plain");
    });
    s.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(redirect_target_.empty() ? srv_.URL() + "/echo?q=moved" : redirect_target_);
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 500 && !stop_.load(); ++i) std::this_thread::sleep_for(10ms);
      res.set_content("late", "text/plain");
    });
    srv_.Start();
  }
  void TearDown() override {
    stop_ = true;
    srv_.Stop();
  }

  LoopbackServer srv_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int> ports_;
  std::string last_auth_;
  std::string redirect_target_;
};

TEST_F(HttpClientTest, GetAndPostReadWholeResponses) {
  HttpClient c;
  auto r = c.Get(Background(), srv_.URL() + "/echo?q=world", {{"Accept", "application/json"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->Header("x-seen-accept"), "application/json");

  // A non-200 status is a response, not an error.
  r = c.Get(Background(), srv_.URL() + "/echo?status=503");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);

  // Bodies above curl's 100-continue threshold (1 MB) go out whole, without waiting for a go-ahead.
  std::string body(2000000, 'b');
  r = c.Post(Background(), srv_.URL() + "/echo", body, {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "application/json|" + body);
  EXPECT_EQ(r->Header("X-Had-Expect"), "no");
}

TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAsked) {
  HttpClient follow;
  auto r = follow.Get(Background(), srv_.URL() + "/redirect");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello moved");

  HttpClient stay(HttpClientOptions{.followRedirects = false});
  r = stay.Get(Background(), srv_.URL() + "/redirect");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), srv_.URL() + "/echo?q=moved");
}

TEST_F(HttpClientTest, RedirectsStayWithinTheOrigin) {
  LoopbackServer other;
  std::atomic<int> otherHits{0};
  other.server().Get("/echo", [&](const httplib::Request&, httplib::Response& res) {
    ++otherHits;
    res.set_content("elsewhere", "text/plain");
  });
  other.Start();
  struct Case {
    const char* name;
    std::string target;
    bool followed;
  };
  const Case cases[] = {
      {"relative, same origin", "/echo?q=here", true},
      {"absolute, same origin", srv_.URL() + "/echo?q=here", true},
      // 127.0.0.1 and localhost are different hosts to the client.
      {"another host name", "http://localhost:" + std::to_string(srv_.port()) + "/echo", false},
      {"another port", other.URL() + "/echo", false},
      {"another scheme", "https://127.0.0.1:" + std::to_string(srv_.port()) + "/echo", false},
  };
  HttpClient c;
  for (const auto& cs : cases) {
    redirect_target_ = cs.target;
    last_auth_ = "none";
    auto r = c.Get(Background(), srv_.URL() + "/redirect", {{"Authorization", "Bearer secret"}});
    if (cs.followed) {
      ASSERT_TRUE(r) << cs.name << ": " << r.error().message();
      EXPECT_EQ(r->body, "hello here") << cs.name;
      EXPECT_EQ(last_auth_, "Bearer secret") << cs.name;
    } else {
      ASSERT_FALSE(r) << cs.name;
      EXPECT_NE(r.error().message().find("redirect to another origin refused"), std::string::npos)
          << cs.name << ": " << r.error().message();
      EXPECT_EQ(last_auth_, "none") << cs.name;
    }
  }
  EXPECT_EQ(otherHits.load(), 0);
}

TEST_F(HttpClientTest, TimeoutDeadlineAndCancellationEndTheRequestPromptly) {
  HttpClient c(HttpClientOptions{.timeout = 200ms});
  auto start = Clock::now();
  auto r = c.Get(Background(), srv_.URL() + "/stall");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrHTTPTimeout)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1500ms);

  // A context deadline shorter than the client's limit wins.
  HttpClient slow(HttpClientOptions{.timeout = 30s});
  start = Clock::now();
  r = slow.Get(WithTimeout(Background(), 200ms), srv_.URL() + "/stall");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1500ms);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  start = Clock::now();
  r = slow.Get(ctx, srv_.URL() + "/stall");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1s);

  // A context that is already done sends nothing.
  ports_.clear();
  r = slow.Get(ctx, srv_.URL() + "/echo");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_TRUE(ports_.empty());
}

TEST_F(HttpClientTest, BodyCap) {
  HttpClient c;
  HttpRequest req;
  req.url = srv_.URL() + "/big";
  req.maxBodyBytes = 1000;
  auto r = c.Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBodyTooLarge)) << r.error().message();
  req.maxBodyBytes = 10000;
  r = c.Do(Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 10000u);
}

TEST(HttpBodyCap, CountsTheBodyAfterDecompression) {
  // A megabyte more than the default cap in zeros compresses to about 65 KB.
  std::string zeros(kDefaultMaxBodyBytes + (size_t{1} << 20), '\0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(deflateBound(&z, zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);
  zeros.clear();
  zeros.shrink_to_fit();

  LoopbackServer bomb;
  bomb.server().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gz, "application/json");
  });
  bomb.Start();
  struct Case {
    const char* name;
    HttpClientOptions options;
    std::optional<size_t> requestCap;
  };
  const Case cases[] = {
      {"the request's cap", {}, size_t{1} << 20},
      {"the client's cap", HttpClientOptions{.maxBodyBytes = size_t{2} << 20}, std::nullopt},
      {"the default cap", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = bomb.URL() + "/bomb";
    req.maxBodyBytes = c.requestCap;
    auto r = HttpClient(c.options).Do(Background(), req);
    ASSERT_FALSE(r) << c.name << ": " << gz.size() << " compressed bytes were read whole";
    EXPECT_TRUE(Is(r.error(), ErrBodyTooLarge)) << c.name << ": " << r.error().message();
  }
}

TEST_F(HttpClientTest, ConnectionsAreReusedAndClientIsThreadSafe) {
  auto transport = HttpTransport::New();
  HttpClient a(transport, {}), b(transport, {.timeout = 5s});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a.Get(Background(), srv_.URL() + "/echo"));
    ASSERT_TRUE(b.Get(Background(), srv_.URL() + "/echo"));
  }
  EXPECT_EQ(ports_.size(), 1u) << "sequential requests should share one connection";

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = (t % 2 ? a : b).Get(Background(), srv_.URL() + "/echo?q=" + std::to_string(i));
        if (r && r->body == "hello " + std::to_string(i)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

TEST(HttpClientErrors, MessagesCarryNoCredentials) {
  HttpClient c(HttpClientOptions{.timeout = 2s});
  // Port 1 on loopback refuses connections.
  auto r =
      c.Get(Background(), "http://user:s3cret@127.0.0.1:1/path?token=t0ken#frag", {{"Authorization", "Bearer b3arer"}});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_TRUE(m.starts_with("GET \"http://127.0.0.1:1/path\": ")) << m;
  for (const char* secret : {"s3cret", "t0ken", "b3arer", "user"}) EXPECT_EQ(m.find(secret), std::string::npos) << m;

  // Only http and https are spoken.
  r = c.Get(Background(), "file:///etc/passwd");
  ASSERT_FALSE(r);
}

TEST(HttpProxy, ProxyFromEnvironmentExceptForLoopback) {
  LoopbackServer proxy;
  std::mutex mu;
  std::vector<std::string> targets;
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    targets.push_back(req.get_header_value("Host") + " " + req.path);
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  LoopbackServer direct;
  direct.server().Get("/x",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.Start();

  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  HttpClient c(HttpClientOptions{.timeout = 5s});
  auto viaProxy = c.Get(Background(), "http://wiki.example.invalid/page");
  auto loop = c.Get(Background(), direct.URL() + "/x");
  ::unsetenv("http_proxy");

  ASSERT_TRUE(viaProxy) << viaProxy.error().message();
  EXPECT_EQ(viaProxy->body, "via proxy");
  ASSERT_EQ(targets.size(), 1u);
  // A proxy is asked for the absolute URL.
  EXPECT_EQ(targets[0], "wiki.example.invalid http://wiki.example.invalid/page");
  ASSERT_TRUE(loop) << loop.error().message();
  EXPECT_EQ(loop->body, "direct");
}

TEST(HttpEscaping, QueryAndPathEscapes) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"}, {"a b", "a+b", "a%20b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},    {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {",;%\"'", "%2C%3B%25%22%27", "%2C%3B%25%22%27"}, {"\xd0\x96", "%D0%96", "%D0%96"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
  EXPECT_EQ(RedactURL("https://u:p@host:8443/a/b?x=1#f"), "https://host:8443/a/b");
  EXPECT_EQ(RedactURL("http://host?token=x"), "http://host");
}

}  // namespace
}  // namespace lorewell::base
