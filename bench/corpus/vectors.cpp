// Sentences of the synthetic wiki, their dev-gateway vectors and the vectors' wire form; see
// vectors.h.
#include "vectors.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "wiki.h"

// POSIX has programs declare this themselves; posix_spawn below takes it so that the gateway
// inherits the environment of the bench.
extern char** environ;

namespace lorewell::bench {

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "bench: " << what << "\n";
  std::exit(2);
}

// ---- sentences of the synthetic wiki ----

// The readable text of a storage-format body: tags dropped, a few entities decoded.
std::string textOf(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  bool inTag = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '<') {
      inTag = true;
      // A tag leaves a space behind, so the words of neighbouring blocks stay apart:
      // "one</p><p>two" gives "one  two". WikiSentences squeezes the doubled spaces later.
      out += ' ';
    } else if (c == '>') {
      inTag = false;
    } else if (!inTag) {
      if (c == '&') {
        size_t semi = body.find(';', i);
        // At most five characters may stand between the ampersand and the semicolon. A longer run
        // is no entity, and its ampersand is copied as it is. Short entities other than the three
        // below become a space.
        if (semi != std::string::npos && semi - i <= 6) {
          std::string e = body.substr(i, semi - i + 1);
          out += e == "&amp;" ? "&" : e == "&lt;" ? "<" : e == "&gt;" ? ">" : " ";
          i = semi;
          continue;
        }
      }
      out += c == '\n' ? ' ' : c;
    }
  }
  return out;
}

// ---- the dev gateway's vectors ----

class DevGateway {
 public:
  DevGateway() {
    // The port follows from the process id and lies in 20000 to 39999: pid 45123 gives 45123 %
    // 20000 + 20000 = 25123.
    port_ = 20000 + static_cast<int>(getpid() % 20000);
    std::string path = std::string(LOREWELL_BINARY_DIR) + "/tools/devgateway/lorewell-devgateway";
    std::string portArg = std::to_string(port_);
    char* argv[] = {path.data(), const_cast<char*>("--port"), portArg.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) fail("cannot start " + path);
    httplib::Client probe("127.0.0.1", port_);
    // The child needs time to bind its port. While connections are refused at once, 100 tries with
    // 50 ms between them wait about five seconds.
    for (int i = 0; i < 100; ++i) {
      if (auto r = probe.Get("/healthz"); r && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fail("the dev gateway did not answer on port " + portArg);
  }
  ~DevGateway() {
    kill(pid_, SIGTERM);
    // Blocks until the gateway has exited and reaps it, so no zombie process stays behind.
    waitpid(pid_, nullptr, 0);
  }

  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) {
    std::vector<std::vector<float>> out;
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    // Batches of 500 keep each request bounded: 1200 texts go out as 500, 500 and 200. Vectors are
    // appended as they arrive, so the result matches the input order when each answer keeps it.
    for (size_t i = 0; i < texts.size(); i += 500) {
      nlohmann::json input = nlohmann::json::array();
      for (size_t j = i; j < std::min(texts.size(), i + 500); ++j) input.push_back(texts[j]);
      auto r = c.Post("/v1/embeddings", nlohmann::json{{"input", input}}.dump(), "application/json");
      if (!r || r->status != 200) fail("embedding request failed");
      auto answer = nlohmann::json::parse(r->body);
      for (const auto& d : answer["data"]) out.push_back(d["embedding"].get<std::vector<float>>());
    }
    return out;
  }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace

// Distinct sentences of at least four words, in the wiki's order, until `want` are found.
std::vector<std::string> WikiSentences(size_t want) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Each seed gives another wiki, from 1 up to 49 at most. The set of seen sentences spans them
  // all, so a repeat in a later wiki does not count.
  for (uint32_t seed = 1; out.size() < want && seed < 50; ++seed) {
    WikiOptions opts;
    opts.pages = 4000;
    opts.bytes = 20'000'000;
    opts.seed = seed;
    for (const auto& page : GenerateWiki(opts).pages) {
      std::string text = textOf(page.body);
      size_t start = 0;
      // The index runs one past the last character, so that text after the final mark is also
      // taken as a sentence.
      for (size_t i = 0; i <= text.size() && out.size() < want; ++i) {
        if (i < text.size() && text[i] != '.' && text[i] != '!' && text[i] != '?') continue;
        std::string s = text.substr(start, i - start);
        start = i + 1;
        size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
        if (a == std::string::npos) continue;
        s = s.substr(a, b - a + 1);
        std::string squeezed;
        for (char c : s)
          if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
        // Three single spaces mean four words. The length test comes first, so short sentences
        // never enter the set.
        if (std::count(squeezed.begin(), squeezed.end(), ' ') < 3 || !seen.insert(squeezed).second) continue;
        out.push_back(std::move(squeezed));
      }
      if (out.size() >= want) break;
    }
  }
  if (out.size() < want) fail("the wiki has only " + std::to_string(out.size()) + " distinct sentences");
  return out;
}

void PutBE16(std::string& out, uint16_t v) {
  // After the swap the bytes lie in network order on any host: 768 is appended as 03 00.
  v = htons(v);
  out.append(reinterpret_cast<const char*>(&v), 2);
}

void PutBE32(std::string& out, uint32_t v) {
  v = htonl(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}


std::string VectorWire(const std::vector<float>& v) {
  std::string out;
  // The count takes two bytes, so a vector may hold at most 65535 numbers. With 768 of them the
  // result is 4 + 768 * 4 = 3076 bytes.
  PutBE16(out, static_cast<uint16_t>(v.size()));
  PutBE16(out, 0);
  for (float f : v) {
    uint32_t bits;
    // Copies the float's bit pattern without converting its value: 1.0 becomes 3f800000.
    std::memcpy(&bits, &f, 4);
    PutBE32(out, bits);
  }
  return out;
}

std::vector<std::vector<float>> DevGatewayVectors(const std::vector<std::string>& texts) {
  DevGateway gateway;
  auto out = gateway.embed(texts);
  // Callers pair vectors with texts by index, so a differing count ends the program here.
  if (out.size() != texts.size())
    fail("the dev gateway gave " + std::to_string(out.size()) + " vectors for " + std::to_string(texts.size()) +
         " texts");
  return out;
}

}  // namespace lorewell::bench
