#pragma once
// A test fixture over environment variables: the given ones are cleared for each test and
// given back their old values afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace lorewell::config {

// Every variable config::Load reads.
inline const std::vector<const char*> kProgramVariables = {
    "DATABASE_URL",        "AIGW_BASE_URL",
    "AIGW_TOKEN",          "EMBEDDING_MODEL",
    "RERANKER_MODEL",      "CHAT_MODEL",
    "CHAT_BASE_URL",       "CHAT_TOKEN",
    "CHAT_TIMEOUT",        "CHAT_DISABLE_THINKING",
    "EMBEDDING_BASE_URL",  "EMBEDDING_TOKEN",
    "EMBEDDING_TIMEOUT",   "EMBEDDING_CONCURRENCY",
    "STORE_CONCURRENCY",   "RERANKER_BASE_URL",
    "RERANKER_TOKEN",      "RERANKER_TIMEOUT",
    "SOURCE_MODE",         "FIXTURES_PATH",
    "CONFLUENCE_BASE_URL", "CONFLUENCE_PUBLIC_URL",
    "CONFLUENCE_TOKEN",    "CONFLUENCE_USER",
    "SYNC_TIMEOUT",        "BPMN_ENGINE_TOKEN",
};

class EnvTest : public ::testing::Test {
 protected:
  explicit EnvTest(std::vector<const char*> variables) : variables_(std::move(variables)) {}

  void SetUp() override {
    for (const char* name : variables_) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : variables_) ::unsetenv(name);
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // What the logger writes for a line carrying `config`, in the console and the JSON format.
  static std::string LoggedInEveryFormat(const std::string& config) {
    std::string logged;
    base::log::SetSink([&](std::string_view line) { logged.append(line); });
    for (auto format : {base::log::Format::Console, base::log::Format::JSON}) {
      base::log::SetFormat(format);
      base::log::Info().Str("config", config).Msg("configuration loaded");
    }
    base::log::SetSink({});
    base::log::SetFormat(base::log::Format::Console);
    return logged;
  }
  // nullopt unsets the variable.
  static void Set(const char* name, std::optional<std::string> value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  std::vector<const char*> variables_;
  std::map<std::string, std::string> saved_;
};

}  // namespace lorewell::config
