#include "config/config.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace lorewell::config {
namespace {

using namespace std::chrono_literals;

// Every variable Load reads.
const char* const kAllVariables[] = {
    "PORT",
    "DATABASE_URL",
    "AIGW_BASE_URL",
    "AIGW_TOKEN",
    "EMBEDDING_MODEL",
    "EMBEDDING_DIMENSIONS",
    "RERANKER_MODEL",
    "CHAT_MODEL",
    "CHAT_BASE_URL",
    "CHAT_TOKEN",
    "CHAT_TIMEOUT",
    "CHAT_DISABLE_THINKING",
    "EMBEDDING_BASE_URL",
    "EMBEDDING_TOKEN",
    "EMBEDDING_TIMEOUT",
    "EMBEDDING_CONCURRENCY",
    "STORE_CONCURRENCY",
    "RERANKER_BASE_URL",
    "RERANKER_TOKEN",
    "RERANKER_TIMEOUT",
    "SOURCE_MODE",
    "FIXTURES_PATH",
    "CONFLUENCE_BASE_URL",
    "CONFLUENCE_PUBLIC_URL",
    "SOURCE_ACCESS_CHECK_ENABLED",
    "CONFLUENCE_TOKEN",
    "CONFLUENCE_USER",
    "POLL_INTERVAL",
    "SYNC_TIMEOUT",
    "LOG_LEVEL",
    "OSTREL_BASE_URL",
    "OSTREL_ENABLED",
    "OTEL_ENABLED",
    "OTEL_EXPORTER_OTLP_ENDPOINT",
    "TRUST_PROXY_HEADERS",
    "AUTH_INSECURE_DECODE_JWT",
    "WEBHOOK_SECRET",
    "KEYCLOAK_API_URL",
    "KEYCLOAK_API_TOKEN",
    "KEYCLOAK_ENV",
    "KEYCLOAK_JWKS_URL",
    "KEYCLOAK_ISSUER",
    "KEYCLOAK_AUDIENCE",
    "KEYCLOAK_REQUIRED_SCOPES",
    "KEYCLOAK_REQUIRE_ACT",
    "RATE_LIMIT_RPM",
    "RATE_LIMIT_BURST",
    "NATS_URL",
    "FLOWKEEPER_ENABLED",
    "BPMN_ENGINE_URL",
    "BPMN_ENGINE_TOKEN",
    "FLOWKEEPER_SOURCE_ID",
    "FLOWKEEPER_ENVIRONMENT",
    "FLOWKEEPER_SPACE",
    "FLOWKEEPER_PRINCIPALS",
    "FLOWKEEPER_INTERVAL",
};

// Clears every configuration variable for the test and restores the old values afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kAllVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kAllVariables) ::unsetenv(name);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // nullopt unsets the variable.
  static void Set(const char* name, std::optional<std::string> value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigEnv, DefaultsWhenNothingIsSet) {
  Config c = Load();
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.DatabaseURL, "postgres://postgres:lorewell-dev@127.0.0.1:55432/lorewell?sslmode=disable");
  EXPECT_EQ(c.AIGWBaseURL, "http://127.0.0.1:1975/v1");
  EXPECT_EQ(c.AIGWToken, "");
  EXPECT_EQ(c.EmbeddingModel, "nomic-embed-text-v2-moe");
  EXPECT_EQ(c.EmbeddingDimensions, 768);
  EXPECT_EQ(c.RerankerModel, "bge-reranker-v2-m3");
  EXPECT_EQ(c.ChatModel, "Qwen3-6-35B-A3B-AWQ");
  EXPECT_EQ(c.ChatTimeout, 0s);
  EXPECT_TRUE(c.ChatDisableThinking);
  EXPECT_EQ(c.EmbeddingTimeout, 0s);
  EXPECT_EQ(c.EmbeddingConcurrency, 4);
  EXPECT_EQ(c.RerankerTimeout, 0s);
  EXPECT_EQ(c.SourceMode, "fixture");
  EXPECT_EQ(c.FixturesPath, "fixtures/confluence/pages.json");
  EXPECT_FALSE(c.SourceAccessCheckEnabled);
  EXPECT_TRUE(c.ConfluenceSpaces.empty());
  EXPECT_EQ(c.PollInterval, 15min);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.OstrelBaseURL, "http://127.0.0.1:8009");
  EXPECT_TRUE(c.OstrelEnabled);
  EXPECT_FALSE(c.OtelEnabled);
  EXPECT_EQ(c.OtelExporterOtlpEndpoint, "http://127.0.0.1:4318");
  EXPECT_TRUE(c.TrustProxyHeaders);
  EXPECT_FALSE(c.AuthInsecureDecodeJWT);
  EXPECT_EQ(c.KeycloakEnv, "dev");
  EXPECT_TRUE(c.KeycloakRequiredScopes.empty());
  EXPECT_FALSE(c.KeycloakRequireAct);
  EXPECT_EQ(c.RateLimitRequestsPerMin, 120);
  EXPECT_EQ(c.RateLimitBurst, 30);
  EXPECT_FALSE(c.FlowkeeperEnabled);
  EXPECT_EQ(c.BPMNEngineURL, "http://bpmn-engine:8080");
  EXPECT_EQ(c.FlowkeeperSourceID, "engine-drovane");
  EXPECT_EQ(c.FlowkeeperEnvironment, "drovane");
  EXPECT_EQ(c.FlowkeeperSpace, "BPMN_DROVANE_ENGINE");
  EXPECT_EQ(c.FlowkeeperPrincipals, (std::vector<std::string>{"group:workflow-viewer", "group:velmor-admin"}));
  EXPECT_EQ(c.FlowkeeperInterval, 15min);
  for (const std::string* token : {&c.AIGWToken, &c.ChatToken, &c.EmbeddingToken, &c.RerankerToken, &c.ConfluenceToken,
                                   &c.BPMNEngineToken, &c.KeycloakAPIToken, &c.WebhookSecret})
    EXPECT_EQ(*token, "");
}

TEST_F(ConfigEnv, StringsAreTakenUntrimmedAndEmptyMeansDefault) {
  Set("PORT", " 9090 ");
  Set("SOURCE_MODE", "");
  Set("CONFLUENCE_BASE_URL", "https://wiki.example");
  Config c = Load();
  EXPECT_EQ(c.Port, " 9090 ");
  EXPECT_EQ(c.SourceMode, "fixture");
  EXPECT_EQ(c.ConfluenceBaseURL, "https://wiki.example");
}

TEST_F(ConfigEnv, Integers) {
  struct Case {
    std::optional<std::string> text;
    int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 120},
      {"", 120},
      {"60", 60},
      {"-5", -5},
      {"+7", 7},
      {"12a", 120},
      {" 60", 120},
      {"60 ", 120},
      {"1.5", 120},
      {"+-5", 120},
      {"-", 120},
      {"0x10", 120},
      {"99999999999999999999", 120},
  };
  for (const auto& tc : cases) {
    Set("RATE_LIMIT_RPM", tc.text);
    EXPECT_EQ(Load().RateLimitRequestsPerMin, tc.want) << (tc.text ? "\"" + *tc.text + "\"" : "unset");
  }
}

TEST_F(ConfigEnv, Booleans) {
  struct Case {
    std::optional<std::string> text;
    bool want;  // OSTREL_ENABLED defaults to true
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true},       {"true", true}, {"1", true},   {"yes", true},    {"TRUE", false},
      {"Yes", false},       {"false", false}, {"0", false},   {"on", false}, {" true", false},
  };
  for (const auto& tc : cases) {
    Set("OSTREL_ENABLED", tc.text);
    EXPECT_EQ(Load().OstrelEnabled, tc.want) << (tc.text ? "\"" + *tc.text + "\"" : "unset");
  }
}

TEST_F(ConfigEnv, Durations) {
  struct Case {
    std::optional<std::string> text;
    base::Duration want;  // POLL_INTERVAL defaults to 15 minutes
  };
  const Case cases[] = {
      {std::nullopt, 15min}, {"", 15min},      {"0", 0s},      {"90s", 90s},   {"1h30m", 90min},
      {"1.5h", 90min},       {"500ms", 500ms}, {"10x", 15min}, {"10", 15min},  {"-1m", -1min},
      {"2us", 2us},          {"2µs", 2us},     {" 1m", 15min}, {"1m ", 15min}, {"9999999999h", 15min},
      {"+2m", 2min},         {".5s", 500ms},   {"1.s", 1s},    {".s", 15min},
  };
  for (const auto& tc : cases) {
    Set("POLL_INTERVAL", tc.text);
    EXPECT_EQ(Load().PollInterval, tc.want) << (tc.text ? "\"" + *tc.text + "\"" : "unset");
  }
}

TEST_F(ConfigEnv, SyncTimeoutDefaultsToTenMinutesAndNeverToNothing) {
  const std::pair<std::optional<std::string>, base::Duration> cases[] = {
      {std::nullopt, 10min}, {"90s", 90s}, {"1h", 1h}, {"0", 10min}, {"-5m", 10min}, {"soon", 10min}};
  for (const auto& [text, want] : cases) {
    Set("SYNC_TIMEOUT", text);
    EXPECT_EQ(Load().SyncTimeout, want) << text.value_or("unset");
  }
}

TEST_F(ConfigEnv, Lists) {
  struct Case {
    const char* variable;
    std::optional<std::string> text;
    std::vector<std::string> want;
  };
  const std::vector<std::string> principals = {"group:workflow-viewer", "group:velmor-admin"};
  const Case cases[] = {
      {"KEYCLOAK_REQUIRED_SCOPES", std::nullopt, {}},
      {"KEYCLOAK_REQUIRED_SCOPES", " , ,, ", {}},
      {"KEYCLOAK_REQUIRED_SCOPES", " read , write ", {"read", "write"}},
      {"KEYCLOAK_REQUIRED_SCOPES", "a,,b,", {"a", "b"}},
      {"FLOWKEEPER_PRINCIPALS", ",", principals},
      {"FLOWKEEPER_PRINCIPALS", "", principals},
      {"FLOWKEEPER_PRINCIPALS", "user:x", {"user:x"}},
  };
  for (const auto& tc : cases) {
    Set(tc.variable, tc.text);
    Config c = Load();
    const auto& got =
        std::string(tc.variable) == "FLOWKEEPER_PRINCIPALS" ? c.FlowkeeperPrincipals : c.KeycloakRequiredScopes;
    EXPECT_EQ(got, tc.want) << tc.variable << "=" << tc.text.value_or("(unset)");
    Set(tc.variable, std::nullopt);
  }
}

TEST_F(ConfigEnv, ChatDisableThinkingDefaultFollowsChatBaseURL) {
  struct Case {
    std::optional<std::string> baseURL, disable;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},    {"", std::nullopt, true},    {"http://chat:8000/v1", std::nullopt, false},
      {"http://chat:8000/v1", "true", true}, {std::nullopt, "no", false}, {std::nullopt, "", true},
  };
  for (const auto& tc : cases) {
    Set("CHAT_BASE_URL", tc.baseURL);
    Set("CHAT_DISABLE_THINKING", tc.disable);
    EXPECT_EQ(Load().ChatDisableThinking, tc.want) << "CHAT_BASE_URL=" << tc.baseURL.value_or("(unset)")
                                                   << " CHAT_DISABLE_THINKING=" << tc.disable.value_or("(unset)");
  }
}

TEST_F(ConfigEnv, ModelEndpoints) {
  Set("AIGW_BASE_URL", "http://gw/v1");
  Set("AIGW_TOKEN", "gw-token");
  Set("CHAT_BASE_URL", "http://chat/v1");
  Set("CHAT_TOKEN", "chat-token");
  Set("CHAT_TIMEOUT", "45s");
  Set("EMBEDDING_BASE_URL", "http://emb/v1");
  Set("EMBEDDING_TOKEN", "emb-token");
  Set("EMBEDDING_TIMEOUT", "5s");
  Set("EMBEDDING_MODEL", "emb-model");
  Set("RERANKER_TOKEN", "rr-token");
  Set("RERANKER_TIMEOUT", "2m");
  Endpoints e = Load().ModelEndpoints(30s);

  EXPECT_EQ(e.Default.BaseURL, "http://gw/v1");
  EXPECT_EQ(e.Default.Token, "gw-token");
  EXPECT_EQ(e.Default.Model, "");
  EXPECT_EQ(e.Default.Timeout, 30s);
  EXPECT_FALSE(e.Default.DisableThinking);

  EXPECT_EQ(e.Chat.BaseURL, "http://chat/v1");
  EXPECT_EQ(e.Chat.Token, "chat-token");
  EXPECT_EQ(e.Chat.Model, "Qwen3-6-35B-A3B-AWQ");
  EXPECT_EQ(e.Chat.Timeout, 45s);
  EXPECT_FALSE(e.Chat.DisableThinking);  // a chat base URL is set

  EXPECT_EQ(e.Embedding.BaseURL, "http://emb/v1");
  EXPECT_EQ(e.Embedding.Token, "emb-token");
  EXPECT_EQ(e.Embedding.Model, "emb-model");
  EXPECT_EQ(e.Embedding.Timeout, 5s);
  EXPECT_FALSE(e.Embedding.DisableThinking);

  EXPECT_EQ(e.Reranker.BaseURL, "");
  EXPECT_EQ(e.Reranker.Token, "rr-token");
  EXPECT_EQ(e.Reranker.Model, "bge-reranker-v2-m3");
  EXPECT_EQ(e.Reranker.Timeout, 2min);
  EXPECT_FALSE(e.Reranker.DisableThinking);
}

TEST_F(ConfigEnv, LoggedConfigurationShowsNoSecret) {
  const std::map<const char*, std::string> secrets = {
      {"AIGW_TOKEN", "s3cr3t-aigw"},
      {"CHAT_TOKEN", "s3cr3t-chat"},
      {"EMBEDDING_TOKEN", "s3cr3t-embedding"},
      {"RERANKER_TOKEN", "s3cr3t-reranker"},
      {"CONFLUENCE_TOKEN", "s3cr3t-confluence"},
      {"BPMN_ENGINE_TOKEN", "s3cr3t-engine"},
      {"KEYCLOAK_API_TOKEN", "s3cr3t-keycloak"},
      {"WEBHOOK_SECRET", "s3cr3t-webhook"},
  };
  for (auto& [k, v] : secrets) Set(k, v);
  Set("DATABASE_URL", "postgres://indexer:s3cr3t-db@db.internal:5432/rag?sslmode=require");
  Set("CONFLUENCE_BASE_URL", "https://bot:s3cr3t-wiki@wiki.example/");
  Config c = Load();
  ASSERT_EQ(c.ConfluenceToken, "s3cr3t-confluence");

  std::string logged;
  log::SetSink([&](std::string_view line) { logged.append(line); });
  for (auto format : {log::Format::Console, log::Format::JSON}) {
    log::SetFormat(format);
    log::Info().Str("config", c.Redacted()).Msg("configuration loaded");
  }
  log::SetSink({});
  log::SetFormat(log::Format::Console);

  EXPECT_EQ(logged.find("s3cr3t"), std::string::npos) << logged;
  // What is not secret stays readable.
  EXPECT_NE(logged.find("db.internal:5432/rag"), std::string::npos) << logged;
  EXPECT_NE(logged.find("AIGW_TOKEN=[set]"), std::string::npos) << logged;
  EXPECT_NE(logged.find("CHAT_TOKEN=[set]"), std::string::npos) << logged;
}

TEST(RedactURL, HidesPasswordsOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"postgres://u:pw@h:5432/db?sslmode=disable", "postgres://u:xxxxx@h:5432/db?sslmode=disable"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://h/db?user=u&password=pw&sslmode=disable", "postgres://h/db?user=u&password=xxxxx&sslmode=disable"},
      {"host=h user=u password=pw dbname=d", "host=h user=u password=xxxxx dbname=d"},
      {"postgres://u:p@ss@h/db", "postgres://u:xxxxx@h/db"},
      {"http://127.0.0.1:1975/v1", "http://127.0.0.1:1975/v1"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactURL(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace lorewell::config
