#include "config/config.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"

namespace lorewell::config {

using namespace std::chrono_literals;

namespace {

std::string_view rawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

std::string getEnv(const char* name, std::string_view def) {
  std::string_view v = rawEnv(name);
  return std::string(v.empty() ? def : v);
}

int64_t getEnvInt(const char* name, int64_t def) {
  std::string_view v = rawEnv(name);
  if (v.empty()) return def;
  // from_chars takes a leading minus but not a plus; the plus is allowed here.
  const bool plus = v.front() == '+';
  std::string_view digits = plus ? v.substr(1) : v;
  if (digits.empty() || (plus && digits.front() == '-')) return def;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  return out;
}

bool getEnvBool(const char* name, bool def) {
  std::string_view v = rawEnv(name);
  if (v.empty()) return def;
  return v == "true" || v == "1" || v == "yes";
}

Duration getEnvDuration(const char* name, Duration def) {
  std::string_view v = rawEnv(name);
  if (v.empty()) return def;
  auto d = base::ParseDuration(v);
  return d ? *d : def;
}

std::vector<std::string> getEnvSlice(const char* name, const std::vector<std::string>& def) {
  std::string_view v = rawEnv(name);
  if (v.empty()) return def;
  std::vector<std::string> pieces = base::SplitCommaList(v);
  return pieces.empty() ? def : pieces;
}

Config Load() {
  Config c;
  c.DatabaseURL = getEnv("DATABASE_URL", kDefaultDatabaseURL);
  c.DatabaseURLDefaulted = rawEnv("DATABASE_URL").empty();
  c.AIGWBaseURL = getEnv("AIGW_BASE_URL", "http://127.0.0.1:1975/v1");
  c.AIGWToken = getEnv("AIGW_TOKEN", "");
  c.EmbeddingModel = getEnv("EMBEDDING_MODEL", "nomic-embed-text-v2-moe");
  c.RerankerModel = getEnv("RERANKER_MODEL", "bge-reranker-v2-m3");
  c.ChatModel = getEnv("CHAT_MODEL", "Qwen3-6-35B-A3B-AWQ");
  c.ChatBaseURL = getEnv("CHAT_BASE_URL", "");
  c.ChatToken = getEnv("CHAT_TOKEN", "");
  c.ChatTimeout = getEnvDuration("CHAT_TIMEOUT", 0s);
  c.ChatDisableThinking = getEnvBool("CHAT_DISABLE_THINKING", c.ChatBaseURL.empty());
  c.EmbeddingBaseURL = getEnv("EMBEDDING_BASE_URL", "");
  c.EmbeddingToken = getEnv("EMBEDDING_TOKEN", "");
  c.EmbeddingTimeout = getEnvDuration("EMBEDDING_TIMEOUT", 0s);
  c.EmbeddingConcurrency = getEnvInt("EMBEDDING_CONCURRENCY", 4);
  c.StoreConcurrency = getEnvInt("STORE_CONCURRENCY", 4);
  c.RerankerBaseURL = getEnv("RERANKER_BASE_URL", "");
  c.RerankerToken = getEnv("RERANKER_TOKEN", "");
  c.RerankerTimeout = getEnvDuration("RERANKER_TIMEOUT", 0s);
  c.SourceMode = getEnv("SOURCE_MODE", "fixture");
  c.FixturesPath = getEnv("FIXTURES_PATH", "fixtures/confluence/pages.json");
  c.ConfluenceBaseURL = getEnv("CONFLUENCE_BASE_URL", "");
  c.ConfluencePublicURL = getEnv("CONFLUENCE_PUBLIC_URL", "");
  c.ConfluenceToken = getEnv("CONFLUENCE_TOKEN", "");
  c.ConfluenceUser = getEnv("CONFLUENCE_USER", "");
  c.SyncTimeout = getEnvDuration("SYNC_TIMEOUT", 10min);
  if (c.SyncTimeout <= 0s) c.SyncTimeout = 10min;  // a run without any time would do nothing
  c.BPMNEngineToken = getEnv("BPMN_ENGINE_TOKEN", "");
  return c;
}

namespace {

struct SettingHelp {
  const char* name;
  bool syncer, flowkeeper;
  const char* def;  // the default as the help shows it
  const char* meaning;
};

// In the order the README's table lists them.
constexpr SettingHelp kSettingsHelp[] = {
    {"DATABASE_URL", true, false, "the local development server in fixture mode; required in live mode",
     "PostgreSQL connection (the password is never printed)"},
    {"DATABASE_URL", false, true, "the local development server (scripts/pg)",
     "PostgreSQL connection (the password is never printed)"},
    {"AIGW_BASE_URL", true, true, "http://127.0.0.1:1975/v1", "model gateway (OpenAI-compatible)"},
    {"AIGW_TOKEN", true, true, "empty", "gateway bearer token (secret)"},
    {"EMBEDDING_BASE_URL", true, true, "empty (use the gateway)", "dedicated embedding endpoint"},
    {"EMBEDDING_TOKEN", true, true, "empty", "its bearer token (secret)"},
    {"EMBEDDING_MODEL", true, true, "nomic-embed-text-v2-moe", "embedding model name"},
    {"EMBEDDING_TIMEOUT", true, true, "0 (30s)", "time limit of one embedding request"},
    {"EMBEDDING_CONCURRENCY", true, true, "4", "embedding requests in flight at once (1-32)"},
    {"STORE_CONCURRENCY", true, false, "4", "database connections storing pages at once (1-16)"},
    {"SOURCE_MODE", true, false, "fixture", "fixture (the fixture file) or live (the Confluence REST API)"},
    {"FIXTURES_PATH", true, false, "fixtures/confluence/pages.json", "fixture file (JSON array of pages)"},
    {"CONFLUENCE_BASE_URL", true, false, "empty; required in live mode", "Confluence REST base with context path"},
    {"CONFLUENCE_PUBLIC_URL", true, false, "empty (CONFLUENCE_BASE_URL)", "wiki address used for page URLs"},
    {"CONFLUENCE_TOKEN", true, false, "empty", "Confluence bearer or API token (secret)"},
    {"CONFLUENCE_USER", true, false, "empty", "with a user the token is sent as Basic authentication"},
    {"SYNC_TIMEOUT", true, false, "10m", "time limit of one run, at most 168h"},
    {"BPMN_ENGINE_TOKEN", false, true, "empty; required for -kind engine", "engine bearer token (secret)"},
    {"LOREWELL_METRICS_FILE", true, true, "empty (write nothing)", "file the metrics are written to at exit"},
    {"LOREWELL_METRICS_WORKER", true, true, "empty", "label worker of every series, for workers sharing a directory"},
};

}  // namespace

std::string SettingsHelp(Program program) {
  std::string out = "Environment (read once at start; empty means the default):\n";
  for (const SettingHelp& s : kSettingsHelp) {
    if (program == Program::Syncer ? !s.syncer : !s.flowkeeper) continue;
    out += fmt::format("  {:<23} {}\n  {:<23}   default: {}\n", s.name, s.meaning, "", s.def);
  }
  out +=
      "The chat and reranker settings (CHAT_*, RERANKER_*) are read for the shared client; the README\n"
      "describes every variable.\n";
  return out;
}

base::Status CheckDurations() {
  for (const char* name : {"SYNC_TIMEOUT", "EMBEDDING_TIMEOUT", "CHAT_TIMEOUT", "RERANKER_TIMEOUT"}) {
    const std::string_view text = rawEnv(name);
    if (text.empty()) continue;
    auto d = base::ParseDuration(text);
    const bool tooLarge = d ? *d > kMaxSettingDuration : base::Is(d.error(), base::ErrDurationOutOfRange);
    if (tooLarge)
      return base::Fail(fmt::format("{} {} is too large: at most {}", name, base::Quote(text),
                                    base::FormatDuration(kMaxSettingDuration)));
  }
  return base::Ok();
}

Endpoints Config::ModelEndpoints(Duration timeout) const {
  Endpoints e;
  e.Default = Endpoint{AIGWBaseURL, AIGWToken, "", timeout, false};
  e.Chat = Endpoint{ChatBaseURL, ChatToken, ChatModel, ChatTimeout, ChatDisableThinking};
  e.Embedding = Endpoint{EmbeddingBaseURL, EmbeddingToken, EmbeddingModel, EmbeddingTimeout, false};
  e.Reranker = Endpoint{RerankerBaseURL, RerankerToken, RerankerModel, RerankerTimeout, false};
  return e;
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  // URL form: scheme://user:password@host/...
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  // Keyword form and query parameters: password=secret
  for (size_t pos = out.find("password="); pos != std::string::npos; pos = out.find("password=", pos)) {
    size_t start = pos + 9;
    size_t end = out.find_first_of(" &", start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, "xxxxx");
    pos = start + 5;
  }
  return out;
}

std::string Config::Redacted() const {
  auto secret = [](const std::string& v) { return v.empty() ? "[empty]" : "[set]"; };
  auto dur = [](Duration d) { return base::FormatDuration(d); };
  std::string out;
  auto add = [&](std::string_view key, std::string_view value) { out += fmt::format("{}={}\n", key, value); };
  add("DATABASE_URL", RedactURL(DatabaseURL));
  add("AIGW_BASE_URL", RedactURL(AIGWBaseURL));
  add("AIGW_TOKEN", secret(AIGWToken));
  add("EMBEDDING_MODEL", EmbeddingModel);
  add("RERANKER_MODEL", RerankerModel);
  add("CHAT_MODEL", ChatModel);
  add("CHAT_BASE_URL", RedactURL(ChatBaseURL));
  add("CHAT_TOKEN", secret(ChatToken));
  add("CHAT_TIMEOUT", dur(ChatTimeout));
  add("CHAT_DISABLE_THINKING", ChatDisableThinking ? "true" : "false");
  add("EMBEDDING_BASE_URL", RedactURL(EmbeddingBaseURL));
  add("EMBEDDING_TOKEN", secret(EmbeddingToken));
  add("EMBEDDING_TIMEOUT", dur(EmbeddingTimeout));
  add("EMBEDDING_CONCURRENCY", std::to_string(EmbeddingConcurrency));
  add("STORE_CONCURRENCY", std::to_string(StoreConcurrency));
  add("RERANKER_BASE_URL", RedactURL(RerankerBaseURL));
  add("RERANKER_TOKEN", secret(RerankerToken));
  add("RERANKER_TIMEOUT", dur(RerankerTimeout));
  add("SOURCE_MODE", SourceMode);
  add("FIXTURES_PATH", FixturesPath);
  add("CONFLUENCE_BASE_URL", RedactURL(ConfluenceBaseURL));
  add("CONFLUENCE_PUBLIC_URL", RedactURL(ConfluencePublicURL));
  add("CONFLUENCE_TOKEN", secret(ConfluenceToken));
  add("CONFLUENCE_USER", ConfluenceUser);
  add("SYNC_TIMEOUT", dur(SyncTimeout));
  add("BPMN_ENGINE_TOKEN", secret(BPMNEngineToken));
  return out;
}

}  // namespace lorewell::config
