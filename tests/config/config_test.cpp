#include "config/config.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_fixture.h"

namespace lorewell::config {
namespace {

using namespace std::chrono_literals;

// Every configuration variable cleared for each test.
class ConfigEnv : public EnvTest {
 protected:
  ConfigEnv() : EnvTest(kProgramVariables) {}
};

TEST_F(ConfigEnv, DefaultsWhenNothingIsSet) {
  Config c = Load();
  EXPECT_EQ(c.DatabaseURL, "postgres://postgres:lorewell-dev@127.0.0.1:55432/lorewell?sslmode=disable");
  EXPECT_EQ(c.AIGWBaseURL, "http://127.0.0.1:1975/v1");
  EXPECT_EQ(c.AIGWToken, "");
  EXPECT_EQ(c.EmbeddingModel, "nomic-embed-text-v2-moe");
  EXPECT_EQ(c.RerankerModel, "bge-reranker-v2-m3");
  EXPECT_EQ(c.ChatModel, "Qwen3-6-35B-A3B-AWQ");
  EXPECT_EQ(c.ChatTimeout, 0s);
  EXPECT_TRUE(c.ChatDisableThinking);
  EXPECT_EQ(c.EmbeddingTimeout, 0s);
  EXPECT_EQ(c.EmbeddingConcurrency, 4);
  EXPECT_EQ(c.RerankerTimeout, 0s);
  EXPECT_EQ(c.SourceMode, "fixture");
  EXPECT_EQ(c.FixturesPath, "fixtures/confluence/pages.json");
  for (const std::string* token :
       {&c.AIGWToken, &c.ChatToken, &c.EmbeddingToken, &c.RerankerToken, &c.ConfluenceToken, &c.BPMNEngineToken})
    EXPECT_EQ(*token, "");
}

TEST_F(ConfigEnv, StringsAreTakenUntrimmedAndEmptyMeansDefault) {
  Set("SOURCE_MODE", "");
  Set("CONFLUENCE_BASE_URL", "https://wiki.example");
  Config c = Load();
  EXPECT_EQ(c.SourceMode, "fixture");
  EXPECT_EQ(c.ConfluenceBaseURL, "https://wiki.example");
}

TEST_F(ConfigEnv, SyncTimeoutDefaultsToTenMinutesAndNeverToNothing) {
  const std::pair<std::optional<std::string>, base::Duration> cases[] = {
      {std::nullopt, 10min}, {"90s", 90s}, {"1h", 1h}, {"0", 10min}, {"-5m", 10min}, {"soon", 10min}};
  for (const auto& [text, want] : cases) {
    Set("SYNC_TIMEOUT", text);
    EXPECT_EQ(Load().SyncTimeout, want) << text.value_or("unset");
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
  };
  for (auto& [k, v] : secrets) Set(k, v);
  Set("DATABASE_URL", "postgres://indexer:s3cr3t-db@db.internal:5432/rag?sslmode=require");
  Set("CONFLUENCE_BASE_URL", "https://bot:s3cr3t-wiki@wiki.example/");
  Config c = Load();
  ASSERT_EQ(c.ConfluenceToken, "s3cr3t-confluence");

  const std::string logged = LoggedInEveryFormat(c.Redacted());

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
