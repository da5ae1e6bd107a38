#pragma once
// The process configuration, read once from the environment at start. Nothing is validated
// here: a value that cannot be parsed takes its default, and whoever uses a setting reports
// problems with it. There is no configuration file.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace lorewell::config {

using base::Duration;

// Settings of one model endpoint. The model-gateway client resolves empty members against
// the gateway's own endpoint.
struct Endpoint {
  std::string BaseURL;
  std::string Token;  // bearer token; empty means no authorisation header
  std::string Model;
  Duration Timeout{0};
  bool DisableThinking = false;
};

// The four endpoints the model-gateway client is built from.
struct Endpoints {
  Endpoint Default;  // the gateway
  Endpoint Chat;
  Endpoint Embedding;
  Endpoint Reranker;
};

// The settings the programs read, shared with the question-answering server, which adds its
// own (qaserver/config.h). Token and secret fields are never to be logged: use Redacted() for
// a printable form.
struct Config {
  std::string DatabaseURL;
  // DATABASE_URL was empty and DatabaseURL is the local development URL.
  bool DatabaseURLDefaulted = false;
  std::string AIGWBaseURL;
  std::string AIGWToken;
  std::string EmbeddingModel;
  std::string RerankerModel;
  std::string ChatModel;
  std::string ChatBaseURL;
  std::string ChatToken;
  Duration ChatTimeout{0};
  bool ChatDisableThinking = false;
  std::string EmbeddingBaseURL;
  std::string EmbeddingToken;
  Duration EmbeddingTimeout{0};
  // Embedding requests in flight at once during a sync; 1 sends them one after another.
  int64_t EmbeddingConcurrency = 0;
  // Database connections storing pages at once during a sync; 1 stores with one.
  int64_t StoreConcurrency = 0;
  std::string RerankerBaseURL;
  std::string RerankerToken;
  Duration RerankerTimeout{0};
  std::string SourceMode;
  std::string FixturesPath;
  std::string ConfluenceBaseURL;
  std::string ConfluencePublicURL;
  std::string ConfluenceToken;
  // With a user, the token is sent with it as Basic authentication (Confluence Cloud API
  // tokens); without, as a bearer token.
  std::string ConfluenceUser;
  Duration SyncTimeout{0};
  // flowkeeper reads BPMN_ENGINE_TOKEN again at every run (config::getEnv); this is its value
  // at start, for the configuration's printed form.
  std::string BPMNEngineToken;  // SYNC_TIMEOUT: time limit of one syncer run, the database connection included

  // The model endpoints; `timeout` is the gateway endpoint's time limit.
  Endpoints ModelEndpoints(Duration timeout) const;

  // "key=value" pairs of every setting, one per line, with tokens and secrets shown only as
  // "[set]" or "[empty]" and the password of the database URL replaced by "xxxxx".
  std::string Redacted() const;
};

// The development database the programs use when DATABASE_URL is empty (a local server with
// a development password, see scripts/pg).
inline constexpr std::string_view kDefaultDatabaseURL =
    "postgres://postgres:lorewell-dev@127.0.0.1:55432/lorewell?sslmode=disable";

// Reads the environment. Never fails.
Config Load();

// The programs that read the settings.
enum class Program { Syncer, Flowkeeper };

// The "Environment:" part of a program's --help: every variable it reads, its default and
// what it means. Secrets are named, never shown (there is no value of theirs to show: the
// text is built from the defaults, not from the environment).
std::string SettingsHelp(Program program);

// The longest time a duration setting may ask for: anything longer is a typing error, and
// near the limit of a Duration it would turn into a deadline in the past.
inline constexpr Duration kMaxSettingDuration = std::chrono::hours(168);

// The duration settings the programs read (SYNC_TIMEOUT and the model endpoints' time
// limits) checked against kMaxSettingDuration, also those too large for a Duration at all,
// which Load takes as unparseable. The error names the variable and its value.
base::Status CheckDurations();

// The readers Load is built from; exposed for the programs' own variables and for tests.
// "Empty" means unset or set to the empty string.
std::string getEnv(const char* name, std::string_view def);
int64_t getEnvInt(const char* name, int64_t def);
bool getEnvBool(const char* name, bool def);
Duration getEnvDuration(const char* name, Duration def);
std::vector<std::string> getEnvSlice(const char* name, const std::vector<std::string>& def);

// A database URL with its password (if any) replaced by "xxxxx", for log lines.
std::string RedactURL(std::string_view url);

}  // namespace lorewell::config
