#include "qaserver/config.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_fixture.h"

namespace lorewell::qaserver {
namespace {

using namespace std::chrono_literals;

// The variables only the server reads.
const std::vector<const char*> kServerVariables = {
    "PORT",
    "EMBEDDING_DIMENSIONS",
    "SOURCE_ACCESS_CHECK_ENABLED",
    "POLL_INTERVAL",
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
    "FLOWKEEPER_SOURCE_ID",
    "FLOWKEEPER_ENVIRONMENT",
    "FLOWKEEPER_SPACE",
    "FLOWKEEPER_PRINCIPALS",
    "FLOWKEEPER_INTERVAL",
};

std::vector<const char*> everyVariable() {
  std::vector<const char*> all = config::kProgramVariables;
  all.insert(all.end(), kServerVariables.begin(), kServerVariables.end());
  return all;
}

class ServerConfigEnv : public config::EnvTest {
 protected:
  ServerConfigEnv() : EnvTest(everyVariable()) {}
};

TEST_F(ServerConfigEnv, DefaultsWhenNothingIsSet) {
  Config c = Load();
  // The shared record is read as the programs read it.
  EXPECT_EQ(c.DatabaseURL, config::Load().DatabaseURL);
  EXPECT_EQ(c.EmbeddingModel, "nomic-embed-text-v2-moe");
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.EmbeddingDimensions, 768);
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
  for (const std::string* token : {&c.KeycloakAPIToken, &c.WebhookSecret}) EXPECT_EQ(*token, "");
}

TEST_F(ServerConfigEnv, StringsAreTakenUntrimmed) {
  Set("PORT", " 9090 ");
  EXPECT_EQ(Load().Port, " 9090 ");
}

TEST_F(ServerConfigEnv, Integers) {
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

TEST_F(ServerConfigEnv, Booleans) {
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

TEST_F(ServerConfigEnv, Durations) {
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

TEST_F(ServerConfigEnv, Lists) {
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

TEST_F(ServerConfigEnv, LoggedConfigurationShowsNoSecret) {
  const std::map<const char*, std::string> secrets = {
      {"AIGW_TOKEN", "s3cr3t-aigw"},
      {"CONFLUENCE_TOKEN", "s3cr3t-confluence"},
      {"KEYCLOAK_API_TOKEN", "s3cr3t-keycloak"},
      {"WEBHOOK_SECRET", "s3cr3t-webhook"},
  };
  for (auto& [k, v] : secrets) Set(k, v);
  Set("KEYCLOAK_API_URL", "https://admin:s3cr3t-kc@keycloak.internal/");
  Config c = Load();
  ASSERT_EQ(c.WebhookSecret, "s3cr3t-webhook");

  const std::string logged = LoggedInEveryFormat(c.Redacted());

  EXPECT_EQ(logged.find("s3cr3t"), std::string::npos) << logged;
  // What is not secret stays readable; the shared record's lines come first.
  EXPECT_NE(logged.find("keycloak.internal"), std::string::npos) << logged;
  EXPECT_NE(logged.find("AIGW_TOKEN=[set]"), std::string::npos) << logged;
  EXPECT_NE(logged.find("WEBHOOK_SECRET=[set]"), std::string::npos) << logged;
  EXPECT_LT(logged.find("DATABASE_URL="), logged.find("PORT="));
}

}  // namespace
}  // namespace lorewell::qaserver
