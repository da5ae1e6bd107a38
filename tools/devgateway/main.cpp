// lorewell-devgateway: a local stand-in for the model gateway's embeddings endpoint, for
// demos and development. It is no language model: each vector is a normalised bag of hashed
// words and character trigrams, so texts that share words land near each other and the same
// text always gets the same vector.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Connections served at once: 16 syncer workers with 4 embedding requests in flight each.
constexpr size_t kServerThreads = 64;

constexpr const char* kUsage =
    "usage: lorewell-devgateway [--addr HOST] [--port PORT] [--dims N] [--latency-ms MS]\n"
    "\n"
    "Serves POST /v1/embeddings in the OpenAI-compatible form for local development.\n"
    "This is NOT a language model: vectors are deterministic hashes of the words and\n"
    "character trigrams of each input, normalised to unit length, so similar texts get\n"
    "nearby vectors. Defaults: 127.0.0.1:1975, 768 dimensions.\n"
    "--latency-ms holds every embeddings answer back that long, as a remote model would\n"
    "(benchmarks); default 0.\n";

uint64_t fnv1a(std::string_view s, uint64_t seed) {
  uint64_t h = 1469598103934665603ULL ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Lower-cases ASCII and two-byte Cyrillic letters; other bytes pass through.
std::string foldCase(std::string_view in) {
  std::string s(in);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      s[i] = static_cast<char>(c + 32);
    } else if ((c == 0xD0) && i + 1 < s.size()) {
      unsigned char d = s[i + 1];
      if (d >= 0x90 && d <= 0x9F)
        s[i + 1] = static_cast<char>(d + 0x20);  // А-П -> а-п
      else if (d >= 0xA0 && d <= 0xAF) {
        s[i] = static_cast<char>(0xD1);
        s[i + 1] = static_cast<char>(d - 0x20);
      }  // Р-Я
      ++i;
    }
  }
  return s;
}

void add(std::vector<float>& v, std::string_view feature, float weight) {
  uint64_t h = fnv1a(feature, 0x9E3779B97F4A7C15ULL);
  size_t idx = h % v.size();
  float sign = (h >> 63) ? -1.0f : 1.0f;
  v[idx] += sign * weight;
}

std::vector<float> embed(std::string_view text, size_t dims) {
  // The gateway's task prefixes carry no meaning here.
  for (std::string_view p : {"search_document: ", "search_query: "})
    if (text.starts_with(p)) text.remove_prefix(p.size());
  std::vector<float> v(dims, 0.0f);
  std::string s = foldCase(text);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    add(v, "w:" + word, 1.0f);
    std::string padded = "#" + word + "#";
    for (size_t i = 0; i + 3 <= padded.size(); ++i) add(v, "t:" + padded.substr(i, 3), 0.3f);
    word.clear();
  };
  for (unsigned char c : s) {
    bool part = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
    if (part)
      word += static_cast<char>(c);
    else
      flush();
  }
  flush();
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  if (norm == 0) {
    v[0] = 1.0f;
    return v;
  }
  float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= inv;
  return v;
}

httplib::Server* server = nullptr;

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1";
  int port = 1975;
  size_t dims = 768;
  long latencyMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fputs(kUsage, stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--addr") {
      addr = next();
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--dims") {
      dims = static_cast<size_t>(std::atoi(next().c_str()));
    } else if (a == "--latency-ms") {
      latencyMs = std::atol(next().c_str());
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (dims == 0 || dims > 16000 || port <= 0 || port > 65535 || latencyMs < 0 || latencyMs > 600000) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  httplib::Server srv;
  server = &srv;
  srv.set_tcp_nodelay(true);           // no Nagle delay between the header and the body of an answer
  srv.set_keep_alive_max_count(1000);  // a client keeps its connection for a whole run
  // One thread per open connection, as httplib serves keep-alive connections: several syncer
  // workers with EMBEDDING_CONCURRENCY connections each would otherwise wait for a thread
  // behind idle connections of the others.
  srv.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  const auto latency = std::chrono::milliseconds(latencyMs);
  // Served so far, for GET /stats: what a benchmark reads to tell how much a run embedded.
  static std::atomic<uint64_t> requestsServed{0}, textsServed{0};
  auto handler = [dims, latency](const httplib::Request& req, httplib::Response& res) {
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("input")) {
      res.status = 400;
      res.set_content(R"({"error":{"message":"body must be a JSON object with \"input\""}})", "application/json");
      return;
    }
    std::vector<std::string> inputs;
    const auto& in = body["input"];
    if (in.is_string())
      inputs.push_back(in.get<std::string>());
    else if (in.is_array())
      for (const auto& x : in)
        if (x.is_string()) inputs.push_back(x.get<std::string>());
    ++requestsServed;
    textsServed += inputs.size();
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < inputs.size(); ++i)
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", embed(inputs[i], dims)}});
    nlohmann::json out = {{"object", "list"},
                          {"data", data},
                          {"model", body.value("model", "devgateway")},
                          {"usage", {{"prompt_tokens", 0}, {"total_tokens", 0}}}};
    // With the charset parameter httplib leaves the answer uncompressed: for a client that
    // accepts brotli it would otherwise compress every answer at brotli's top quality, which
    // costs many times more than computing the vectors (a real gateway compresses cheaply or
    // not at all).
    res.set_content(out.dump(), "application/json; charset=utf-8");
  };
  srv.Post("/v1/embeddings", handler);
  srv.Post("/embeddings", handler);
  srv.Get("/stats", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json{{"requests", requestsServed.load()}, {"texts", textsServed.load()}}.dump(),
                    "application/json");
  });
  srv.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
  std::signal(SIGTERM, [](int) {
    if (server) server->stop();
  });
  std::signal(SIGINT, [](int) {
    if (server) server->stop();
  });
  std::fprintf(stderr,
               "lorewell-devgateway: serving embeddings on http://%s:%d/v1 (%zu dimensions; not a language model)\n",
               addr.c_str(), port, dims);
  if (!srv.listen(addr, port)) {
    std::fprintf(stderr, "lorewell-devgateway: cannot listen on %s:%d\n", addr.c_str(), port);
    return 1;
  }
  return 0;
}
