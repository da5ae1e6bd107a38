/*
 * Reads the question-answering server's settings from the environment and renders them back as
 * key=value text. Load lets the shared loader fill the base part of the record, then reads the
 * server's own variables with their fallbacks; Redacted starts from the shared record's text and
 * appends the server's lines. Nothing ties the two lists together, so a setting added to Load
 * appears in the text only if Redacted gets a line for it too.
 */
#include "qaserver/config.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"

namespace lorewell::qaserver {

using namespace std::chrono_literals;
using config::getEnv;
using config::getEnvBool;
using config::getEnvDuration;
using config::getEnvInt;
using config::getEnvSlice;

Config Load() {
  Config c;
  // The cast makes the base part the target, since config::Load returns only the shared record;
  // the server's own members keep their initial values until the assignments below.
  static_cast<config::Config&>(c) = config::Load();
  c.Port = getEnv("PORT", "8080");
  c.EmbeddingDimensions = getEnvInt("EMBEDDING_DIMENSIONS", 768);
  c.SourceAccessCheckEnabled = getEnvBool("SOURCE_ACCESS_CHECK_ENABLED", false);
  c.ConfluenceSpaces = {};
  // The default is a chrono literal, so the unit is part of the value.
  c.PollInterval = getEnvDuration("POLL_INTERVAL", 15min);
  c.LogLevel = getEnv("LOG_LEVEL", "info");
  c.OstrelBaseURL = getEnv("OSTREL_BASE_URL", "http://127.0.0.1:8009");
  c.OstrelEnabled = getEnvBool("OSTREL_ENABLED", true);
  c.OtelEnabled = getEnvBool("OTEL_ENABLED", false);
  c.OtelExporterOtlpEndpoint = getEnv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318");
  c.TrustProxyHeaders = getEnvBool("TRUST_PROXY_HEADERS", true);
  c.AuthInsecureDecodeJWT = getEnvBool("AUTH_INSECURE_DECODE_JWT", false);
  c.WebhookSecret = getEnv("WEBHOOK_SECRET", "");
  c.KeycloakAPIURL = getEnv("KEYCLOAK_API_URL", "");
  c.KeycloakAPIToken = getEnv("KEYCLOAK_API_TOKEN", "");
  c.KeycloakEnv = getEnv("KEYCLOAK_ENV", "dev");
  c.KeycloakJWKSURL = getEnv("KEYCLOAK_JWKS_URL", "");
  c.KeycloakIssuer = getEnv("KEYCLOAK_ISSUER", "");
  c.KeycloakAudience = getEnv("KEYCLOAK_AUDIENCE", "");
  c.KeycloakRequiredScopes = getEnvSlice("KEYCLOAK_REQUIRED_SCOPES", {});
  c.KeycloakRequireAct = getEnvBool("KEYCLOAK_REQUIRE_ACT", false);
  c.RateLimitRequestsPerMin = getEnvInt("RATE_LIMIT_RPM", 120);
  c.RateLimitBurst = getEnvInt("RATE_LIMIT_BURST", 30);
  c.NATSURL = getEnv("NATS_URL", "");
  c.FlowkeeperEnabled = getEnvBool("FLOWKEEPER_ENABLED", false);
  c.BPMNEngineURL = getEnv("BPMN_ENGINE_URL", kDefaultBPMNEngineURL);
  c.FlowkeeperSourceID = getEnv("FLOWKEEPER_SOURCE_ID", "engine-drovane");
  c.FlowkeeperEnvironment = getEnv("FLOWKEEPER_ENVIRONMENT", "drovane");
  c.FlowkeeperSpace = getEnv("FLOWKEEPER_SPACE", "BPMN_DROVANE_ENGINE");
  c.FlowkeeperPrincipals = getEnvSlice("FLOWKEEPER_PRINCIPALS", {"group:workflow-viewer", "group:velmor-admin"});
  c.FlowkeeperInterval = getEnvDuration("FLOWKEEPER_INTERVAL", 15min);
  return c;
}

std::string Config::Redacted() const {
  // Only emptiness decides the result, so neither the value nor its length reaches the output. The
  // two literals differ in size and decay to a common const char*.
  auto secret = [](const std::string& v) { return v.empty() ? "[empty]" : "[set]"; };
  auto flag = [](bool v) { return v ? "true" : "false"; };
  auto list = [](const std::vector<std::string>& v) { return base::Join(v, ","); };
  auto dur = [](Duration d) { return base::FormatDuration(d); };
  auto url = [](const std::string& v) { return config::RedactURL(v); };
  // The qualified name is required: this method hides the base one, and a plain Redacted() would
  // call itself without end.
  std::string out = config::Config::Redacted();
  // Captures out by reference and ends each entry with a newline. The value may view a temporary
  // string, as from url() or std::to_string, because it is copied into out before the calling
  // statement ends.
  auto add = [&](std::string_view key, std::string_view value) { out += fmt::format("{}={}\n", key, value); };
  add("PORT", Port);
  add("EMBEDDING_DIMENSIONS", std::to_string(EmbeddingDimensions));
  add("SOURCE_ACCESS_CHECK_ENABLED", flag(SourceAccessCheckEnabled));
  add("POLL_INTERVAL", dur(PollInterval));
  add("LOG_LEVEL", LogLevel);
  add("OSTREL_BASE_URL", url(OstrelBaseURL));
  add("OSTREL_ENABLED", flag(OstrelEnabled));
  add("OTEL_ENABLED", flag(OtelEnabled));
  add("OTEL_EXPORTER_OTLP_ENDPOINT", url(OtelExporterOtlpEndpoint));
  add("TRUST_PROXY_HEADERS", flag(TrustProxyHeaders));
  add("AUTH_INSECURE_DECODE_JWT", flag(AuthInsecureDecodeJWT));
  add("WEBHOOK_SECRET", secret(WebhookSecret));
  add("KEYCLOAK_API_URL", url(KeycloakAPIURL));
  add("KEYCLOAK_API_TOKEN", secret(KeycloakAPIToken));
  add("KEYCLOAK_ENV", KeycloakEnv);
  add("KEYCLOAK_JWKS_URL", url(KeycloakJWKSURL));
  add("KEYCLOAK_ISSUER", KeycloakIssuer);
  add("KEYCLOAK_AUDIENCE", KeycloakAudience);
  add("KEYCLOAK_REQUIRED_SCOPES", list(KeycloakRequiredScopes));
  add("KEYCLOAK_REQUIRE_ACT", flag(KeycloakRequireAct));
  add("RATE_LIMIT_RPM", std::to_string(RateLimitRequestsPerMin));
  add("RATE_LIMIT_BURST", std::to_string(RateLimitBurst));
  add("NATS_URL", url(NATSURL));
  add("FLOWKEEPER_ENABLED", flag(FlowkeeperEnabled));
  add("BPMN_ENGINE_URL", url(BPMNEngineURL));
  add("FLOWKEEPER_SOURCE_ID", FlowkeeperSourceID);
  add("FLOWKEEPER_ENVIRONMENT", FlowkeeperEnvironment);
  add("FLOWKEEPER_SPACE", FlowkeeperSpace);
  add("FLOWKEEPER_PRINCIPALS", list(FlowkeeperPrincipals));
  add("FLOWKEEPER_INTERVAL", dur(FlowkeeperInterval));
  return out;
}

}  // namespace lorewell::qaserver
