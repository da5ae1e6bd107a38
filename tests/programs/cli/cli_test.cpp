// Both programs run as real processes: flags, start-up checks, log formats, exit statuses.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/process.h"

namespace lorewell {
namespace {

using testing::Program;
using testing::RunProgram;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Nothing listens on port 1: a program that gets as far as connecting fails at once.
const char* const kUnreachableDB =
    "postgres://postgres:s3cr3t-db@127.0.0.1:1/lorewell?sslmode=disable&connect_timeout=2";

Env baseEnv() { return {{"DATABASE_URL", kUnreachableDB}, {"LOREWELL_METRICS_FILE", ""}}; }

std::string show(const Args& args) {
  std::string out;
  for (auto& a : args) out += "[" + a + "]";
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : base::Split(text, "\n"))
    if (!l.empty()) out.push_back(l);
  return out;
}

TEST(SyncerProgram, HelpAndFlagErrors) {
  struct Case {
    Args args;
    int exitCode;
  };
  const Case cases[] = {
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"-help"}, 0},
      {{"-bogus"}, 2},
      {{"--spaces=A", "--nope"}, 2},
      {{"-force-all=perhaps"}, 2},
      {{"-max-spaces", "-1"}, 2},
      {{"--max-spaces=some"}, 2},
  };
  for (const auto& tc : cases) {
    auto r = RunProgram(Program("syncer"), tc.args, baseEnv(), 60);
    EXPECT_EQ(r.exitCode, tc.exitCode) << show(tc.args) << "\n" << r.err;
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("Comma-separated list of Confluence spaces"), std::string::npos) << show(tc.args) << all;
    EXPECT_NE(all.find("Force re-index all pages"), std::string::npos) << show(tc.args) << all;
    // Errors and their usage text go to standard error.
    if (tc.exitCode == 2) {
      EXPECT_NE(r.err.find("Usage:"), std::string::npos) << show(tc.args) << r.err;
    }
  }
}

// Accepted flags never end in a usage error: the program goes on to its work (and here
// fails to reach the database or stops where the pipeline is not yet there) with status 1.
TEST(SyncerProgram, AcceptedFlagsGoOnToWork) {
  for (const Args& args :
       {Args{}, Args{"-spaces", "A,B"}, Args{"--spaces=A", "-force-all"}, Args{"-force-all=false", "--"}}) {
    auto r = RunProgram(Program("syncer"), args, baseEnv(), 120);
    EXPECT_EQ(r.exitCode, 1) << show(args) << "\n" << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << show(args) << r.err;
    // Console lines start with the local time of day.
    auto ls = lines(r.err);
    ASSERT_FALSE(ls.empty()) << show(args);
    for (auto& l : ls) EXPECT_TRUE(std::regex_search(l, std::regex("^\\d\\d:\\d\\d:\\d\\d "))) << l;
  }
}

// What a configuration it refuses looks like: a fatal line naming the setting, before any
// connection (the database of baseEnv() is unreachable, so reaching it would say so instead).
TEST(SyncerProgram, RefusedSettingsEndTheStartBeforeConnecting) {
  struct Case {
    Env env;
    std::string says, value;  // the console line escapes the quotes around the value
  };
  const Case cases[] = {
      {{{"SOURCE_MODE", "live"}, {"CONFLUENCE_BASE_URL", "http://127.0.0.1:1/wiki"}, {"DATABASE_URL", ""}},
       "DATABASE_URL is required in live mode",
       ""},
      {{{"SYNC_TIMEOUT", "2562047h"}}, "is too large: at most 168h0m0s", "SYNC_TIMEOUT \\\"2562047h"},
      {{{"SYNC_TIMEOUT", "9999999h"}}, "is too large: at most 168h0m0s", "SYNC_TIMEOUT \\\"9999999h"},
      {{{"EMBEDDING_TIMEOUT", "169h"}}, "is too large: at most 168h0m0s", "EMBEDDING_TIMEOUT \\\"169h"},
  };
  for (const auto& tc : cases) {
    Env env = baseEnv();
    for (const auto& [k, v] : tc.env) env[k] = v;
    // Without a network of its own, a program that connected to the built-in development
    // address would find nothing there rather than whatever server this machine runs.
    auto r = RunProgram("/usr/bin/unshare", {"-n", Program("syncer")}, env, 60);
    if (r.exitCode != 1 && r.err.find("unshare") != std::string::npos) GTEST_SKIP() << "unshare -n: " << r.err;
    EXPECT_EQ(r.exitCode, 1) << tc.says << "\n" << r.err;
    EXPECT_NE(r.err.find(tc.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(tc.value), std::string::npos) << tc.value << "\n" << r.err;
    EXPECT_EQ(r.err.find("failed to connect to repository"), std::string::npos) << r.err;
  }
  // Fixture mode keeps the development default; a limit of 168h is accepted.
  Env fixture = baseEnv();
  fixture["DATABASE_URL"] = "";
  fixture["SYNC_TIMEOUT"] = "168h";
  auto r = RunProgram("/usr/bin/unshare", {"-n", Program("syncer")}, fixture, 60);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("failed to connect to repository"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("port 55432"), std::string::npos) << r.err;
}

TEST(FlowkeeperProgram, StartupChecksAreFatalJSONLines) {
  const Args complete = {"-source-id", "engine-x", "-environment", "dev", "-space", "BPMN_X", "-principals", "group:x"};
  auto with = [&](Args extra) {
    Args a = complete;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Checked before anything connects: the arguments, then the settings.
  struct Case {
    Args args;
    std::string message;
    Env env = {};
    std::string error = "";
  };
  const Env token = {{"BPMN_ENGINE_TOKEN", "t"}};
  const Case cases[] = {
      {{"-kind", "engine"}, "source-id, environment, space and principals required"},
      {{"-kind", "engine", "-source-id", "x", "-environment", "e", "-space", "S"},
       "source-id, environment, space and principals required"},
      {{"-source-id", "x", "-environment", "e", "-space", "S", "-principals", "group:x"}, "kind must be engine or git"},
      {with({"-kind", "Engine"}), "kind must be engine or git"},
      {with({"-kind", "engine", "-interval", "30s"}), "interval must be zero or at least 1m"},
      {with({"-kind", "git", "-interval", "-1m"}), "interval must be zero or at least 1m"},
      {with({"-kind", "engine", "-principals", "admins"}),
       "invalid principal \"admins\" in -principals: each must be user:<name> or group:<name>, lower case, "
       "without blanks",
       token},
      {with({"-kind", "engine"}), "BPMN_ENGINE_TOKEN is required for kind engine"},
      {with({"-kind", "git"}),
       "invalid configuration",
       {{"EMBEDDING_TIMEOUT", "2562048h"}},
       "EMBEDDING_TIMEOUT \"2562048h\" is too large: at most 168h0m0s"},
  };
  for (const auto& tc : cases) {
    Env env = baseEnv();
    for (const auto& [k, v] : tc.env) env[k] = v;
    auto r = RunProgram(Program("flowkeeper"), tc.args, env, 60);
    EXPECT_EQ(r.exitCode, 1) << show(tc.args) << "\n" << r.err;
    auto ls = lines(r.err);
    ASSERT_EQ(ls.size(), 1u) << show(tc.args) << "\n" << r.err;
    auto j = nlohmann::json::parse(ls[0], nullptr, false);
    ASSERT_TRUE(j.is_object()) << ls[0];
    EXPECT_EQ(j.value("level", ""), "fatal") << ls[0];
    EXPECT_EQ(j.value("message", ""), tc.message) << ls[0];
    EXPECT_EQ(j.value("error", ""), tc.error) << ls[0];
    EXPECT_TRUE(j.contains("time")) << ls[0];
  }
}

TEST(FlowkeeperProgram, AcceptedIntervalsPassTheChecks) {
  for (const char* interval : {"0", "1m", "90m"}) {
    Args args = {"-kind",  "engine", "-source-id",  "engine-x", "-environment", "dev",
                 "-space", "BPMN_X", "-principals", "group:x",  "-interval",    interval};
    auto r = RunProgram(Program("flowkeeper"), args, baseEnv(), 120);
    EXPECT_EQ(r.exitCode, 1) << interval << "\n" << r.err;  // no database to reach
    for (auto& l : lines(r.err)) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      ASSERT_TRUE(j.is_object()) << l;
      const std::string msg = j.value("message", "");
      EXPECT_NE(msg, "interval must be zero or at least 1m") << interval;
      EXPECT_NE(msg, "kind must be engine or git") << interval;
    }
  }
}

TEST(FlowkeeperProgram, HelpAndBadFlagValues) {
  auto help = RunProgram(Program("flowkeeper"), {"-help"}, baseEnv(), 60);
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_NE((help.out + help.err).find("Poll interval; zero runs once"), std::string::npos);
  auto bad = RunProgram(Program("flowkeeper"), {"-interval", "soon"}, baseEnv(), 60);
  EXPECT_EQ(bad.exitCode, 2) << bad.err;
}

// Tokens and the database password are set; no line either program writes may carry them.
TEST(Programs, NoSecretInOutput) {
  Env env = baseEnv();
  for (const char* token : {"AIGW_TOKEN", "CHAT_TOKEN", "EMBEDDING_TOKEN", "RERANKER_TOKEN", "CONFLUENCE_TOKEN",
                            "BPMN_ENGINE_TOKEN", "KEYCLOAK_API_TOKEN", "WEBHOOK_SECRET"})
    env[token] = std::string("s3cr3t-") + token;
  env["SOURCE_MODE"] = "live";
  env["CONFLUENCE_BASE_URL"] = "http://127.0.0.1:1/wiki";
  auto syncer = RunProgram(Program("syncer"), {"-spaces", "A"}, env, 120);
  auto flowkeeper = RunProgram(Program("flowkeeper"),
                               {"-kind", "engine", "-source-id", "engine-x", "-environment", "dev", "-space", "BPMN_X",
                                "-principals", "group:x", "-engine-url", "http://127.0.0.1:1"},
                               env, 120);
  for (auto* r : {&syncer, &flowkeeper}) {
    EXPECT_NE(r->exitCode, 0);
    EXPECT_EQ((r->out + r->err).find("s3cr3t"), std::string::npos) << r->out << r->err;
  }
}

TEST(Programs, MetricsFileWrittenAtExit) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("cli-metrics-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    const char* program;
    Args args;
  };
  const Case cases[] = {
      {"syncer", {}},
      {"flowkeeper",
       {"-kind", "git", "-source-id", "git-x", "-environment", "dev", "-space", "BPMN_X", "-principals", "group:x"}},
  };
  for (const auto& tc : cases) {
    const fs::path file = dir / (std::string(tc.program) + ".prom");
    Env env = baseEnv();
    env["LOREWELL_METRICS_FILE"] = file;
    auto r = RunProgram(Program(tc.program), tc.args, env, 120);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::ifstream in(file);
    ASSERT_TRUE(in.good()) << tc.program << " wrote no metrics file\n" << r.err;
    std::stringstream text;
    text << in.rdbuf();
    // A start that failed counts as a failed run of that program, and the file holds only
    // the program's own series.
    const std::string own = std::string("lorewell_last_run_timestamp_seconds{program=\"") + tc.program + "\"}";
    EXPECT_NE(text.str().find(own), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("lorewell_last_success_timestamp_seconds{"), std::string::npos) << text.str();
    const bool syncer = std::string(tc.program) == "syncer";
    // The chunks were never counted: no value is claimed for them.
    EXPECT_EQ(text.str().find("lorewell_chunks_total"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("# TYPE rag_quarantined_chunks_total counter") != std::string::npos, syncer)
        << text.str();
    if (syncer) {
      EXPECT_EQ(text.str().find("lorewell_flowkeeper_"), std::string::npos) << text.str();
    }
    EXPECT_EQ(text.str().find("lorewell_requests_total"), std::string::npos) << text.str();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lorewell
