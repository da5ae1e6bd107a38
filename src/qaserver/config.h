#pragma once
// The configuration of the question-answering server: the record the indexer's programs read
// (config/config.h) and the settings only the server uses, read from the environment once at
// start with the same rules (an empty or unparseable value takes the default).

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace lorewell::qaserver {

using base::Duration;

inline constexpr std::string_view kDefaultBPMNEngineURL = "http://bpmn-engine:8080";

struct Config : config::Config {
  std::string Port;
  int64_t EmbeddingDimensions = 0;
  bool SourceAccessCheckEnabled = false;
  std::vector<std::string> ConfluenceSpaces;  // no variable: always empty
  Duration PollInterval{0};
  std::string LogLevel;
  std::string OstrelBaseURL;
  bool OstrelEnabled = false;
  bool OtelEnabled = false;
  std::string OtelExporterOtlpEndpoint;
  bool TrustProxyHeaders = false;
  bool AuthInsecureDecodeJWT = false;
  std::string WebhookSecret;
  std::string KeycloakAPIURL;
  std::string KeycloakAPIToken;
  std::string KeycloakEnv;
  std::string KeycloakJWKSURL;
  std::string KeycloakIssuer;
  std::string KeycloakAudience;
  std::vector<std::string> KeycloakRequiredScopes;
  bool KeycloakRequireAct = false;
  int64_t RateLimitRequestsPerMin = 0;
  int64_t RateLimitBurst = 0;
  std::string NATSURL;
  bool FlowkeeperEnabled = false;
  std::string BPMNEngineURL;
  std::string FlowkeeperSourceID;
  std::string FlowkeeperEnvironment;
  std::string FlowkeeperSpace;
  std::vector<std::string> FlowkeeperPrincipals;
  Duration FlowkeeperInterval{0};

  // The shared record's lines (config::Config::Redacted) followed by the server's, with the
  // same rules: tokens and secrets only as "[set]" or "[empty]", URL passwords as "xxxxx".
  std::string Redacted() const;
};

// Reads the environment. Never fails.
Config Load();

}  // namespace lorewell::qaserver
