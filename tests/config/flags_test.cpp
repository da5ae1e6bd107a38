// The command lines of both programs, parsed in-process.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flowkeeper/options.h"
#include "ingestion/syncer_options.h"

namespace lorewell {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::string show(const Args& args) {
  std::string out;
  for (auto& a : args) out += "[" + a + "]";
  return out;
}

TEST(SyncerFlags, Forms) {
  struct Case {
    Args args;
    std::string spaces;
    bool forceAll;
  };
  const Case cases[] = {
      {{}, "", false},
      {{"-spaces", "A,B"}, "A,B", false},
      {{"--spaces", "A,B"}, "A,B", false},
      {{"-spaces=A,B"}, "A,B", false},
      {{"--spaces=A,B"}, "A,B", false},
      {{"--spaces="}, "", false},
      {{"-spaces", ""}, "", false},
      // The argument after a flag that takes a value is its value, dash or not.
      {{"-spaces", "-force-all"}, "-force-all", false},
      {{"-spaces", "a=b"}, "a=b", false},
      {{"-force-all"}, "", true},
      {{"--force-all"}, "", true},
      {{"-force-all=true"}, "", true},
      {{"-force-all=false"}, "", false},
      {{"-force-all", "-spaces", "X"}, "X", true},
      // Repeated flags: the last one wins.
      {{"-spaces", "A", "--spaces=B"}, "B", false},
      {{"-force-all", "-force-all=false"}, "", false},
      // Parsing stops at the first argument that is not a flag.
      {{"-spaces", "A", "extra", "-force-all"}, "A", false},
      {{"-spaces", "A", "extra", "-undefined"}, "A", false},
      {{"--", "-force-all"}, "", false},
      // A boolean flag takes no separate value: "false" ends the flags.
      {{"-force-all", "false", "-spaces", "A"}, "", true},
  };
  for (const auto& tc : cases) {
    const std::string shown = show(tc.args);
    ingestion::SyncerOptions opts;
    std::ostringstream out, err;
    auto outcome = ingestion::ParseSyncerFlags(tc.args, opts, out, err);
    EXPECT_TRUE(outcome.Run) << shown << ": " << err.str();
    EXPECT_EQ(opts.Spaces, tc.spaces) << shown;
    EXPECT_EQ(opts.ForceAll, tc.forceAll) << shown;
    EXPECT_EQ(err.str(), "") << shown;
  }
}

TEST(SyncerFlags, HelpAndUndefinedFlags) {
  struct Case {
    Args args;
    int exitCode;
    bool usageOnErr;
  };
  const Case cases[] = {
      {{"-h"}, 0, false},          {{"--help"}, 0, false},     {{"-help"}, 0, false},
      {{"-bogus"}, 2, true},       {{"--bogus=1"}, 2, true},   {{"-x"}, 2, true},
      {{"-spaces"}, 2, true},      {{"-force-all=maybe"}, 2, true},
      {{"-spaces", "A", "-nope"}, 2, true},
  };
  for (const auto& tc : cases) {
    const std::string shown = show(tc.args);
    ingestion::SyncerOptions opts;
    std::ostringstream out, err;
    auto outcome = ingestion::ParseSyncerFlags(tc.args, opts, out, err);
    EXPECT_FALSE(outcome.Run) << shown;
    EXPECT_EQ(outcome.ExitCode, tc.exitCode) << shown;
    const std::string usage = tc.usageOnErr ? err.str() : out.str();
    EXPECT_NE(usage.find("Comma-separated list of Confluence spaces"), std::string::npos) << shown << usage;
    EXPECT_NE(usage.find("Force re-index all pages"), std::string::npos) << shown << usage;
  }
}

TEST(SyncerFlags, SpaceList) {
  ingestion::SyncerOptions opts;
  opts.Spaces = ", A ,,B";
  EXPECT_EQ(opts.SpaceList(), (std::vector<std::string>{"A", "B"}));
  opts.Spaces = "";
  EXPECT_TRUE(opts.SpaceList().empty());
  opts.Spaces = " , ";
  EXPECT_TRUE(opts.SpaceList().empty());
  // Unicode white space too: no-break space, ideographic space, line separator.
  opts.Spaces = "\u00a0OPS\u3000,\u2028DOC\t";
  EXPECT_EQ(opts.SpaceList(), (std::vector<std::string>{"OPS", "DOC"}));
}

TEST(FlowkeeperFlags, AllNineFlags) {
  flowkeeper::Options opts;
  std::ostringstream out, err;
  auto outcome = flowkeeper::ParseFlags(
      {"-kind", "git", "--source-id=git-main", "-environment", "demo", "-space=BPMN_DEMO", "-principals",
       "user:a,group:b", "-engine-url", "http://engine:8080", "-git-dir", "/srv/repo", "--git-commit",
       "0123456789abcdef0123456789abcdef01234567", "-interval", "1h30m"},
      opts, out, err);
  ASSERT_TRUE(outcome.Run) << err.str();
  EXPECT_EQ(opts.Kind, "git");
  EXPECT_EQ(opts.SourceID, "git-main");
  EXPECT_EQ(opts.Environment, "demo");
  EXPECT_EQ(opts.Space, "BPMN_DEMO");
  EXPECT_EQ(opts.Principals, "user:a,group:b");
  EXPECT_EQ(opts.EngineURL, "http://engine:8080");
  EXPECT_EQ(opts.GitDir, "/srv/repo");
  EXPECT_EQ(opts.GitCommit, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(opts.Interval, 90min);
}

TEST(FlowkeeperFlags, HelpTextsAndBadValues) {
  {
    flowkeeper::Options opts;
    std::ostringstream out, err;
    auto outcome = flowkeeper::ParseFlags({"-h"}, opts, out, err);
    EXPECT_FALSE(outcome.Run);
    EXPECT_EQ(outcome.ExitCode, 0);
    for (const char* help : {"engine or git", "Stable source namespace, unique per environment/repository",
                             "Explicit environment label; Git demo is not deployed", "Dedicated restricted BPMN space",
                             "Comma-separated explicit user:/group: reader principals",
                             "Engine base URL, no process path", "Existing Git checkout (no clone or publish)",
                             "Full immutable Git commit", "Poll interval; zero runs once"})
      EXPECT_NE(out.str().find(help), std::string::npos) << help << "\n" << out.str();
  }
  for (const Args& args : {Args{"-interval", "5"}, Args{"-interval", "soon"}, Args{"-undefined"}}) {
    flowkeeper::Options opts;
    std::ostringstream out, err;
    auto outcome = flowkeeper::ParseFlags(args, opts, out, err);
    EXPECT_FALSE(outcome.Run) << args[0];
    EXPECT_EQ(outcome.ExitCode, 2) << args[0];
  }
}

TEST(FlowkeeperFlags, PrincipalsAreSplitWithoutTrimming) {
  flowkeeper::Options opts;
  opts.Principals = "user:a, group:b,,";
  EXPECT_EQ(opts.PrincipalList(), (std::vector<std::string>{"user:a", " group:b", "", ""}));
}

TEST(FlowkeeperChecks, InOrder) {
  const std::string required = "source-id, environment, space and principals required";
  const std::string kind = "kind must be engine or git";
  const std::string interval = "interval must be zero or at least 1m";
  auto valid = [] {
    flowkeeper::Options o;
    o.Kind = "engine";
    o.SourceID = "engine-x";
    o.Environment = "dev";
    o.Space = "BPMN_X";
    o.Principals = "group:x";
    return o;
  };
  struct Case {
    const char* name;
    void (*change)(flowkeeper::Options&);
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"valid", [](flowkeeper::Options&) {}, std::nullopt},
      {"git", [](flowkeeper::Options& o) { o.Kind = "git"; }, std::nullopt},
      {"no source id", [](flowkeeper::Options& o) { o.SourceID = ""; }, required},
      {"no environment", [](flowkeeper::Options& o) { o.Environment = ""; }, required},
      {"no space", [](flowkeeper::Options& o) { o.Space = ""; }, required},
      {"no principals", [](flowkeeper::Options& o) { o.Principals = ""; }, required},
      {"blank principals pass here", [](flowkeeper::Options& o) { o.Principals = " "; }, std::nullopt},
      {"required before kind", [](flowkeeper::Options& o) { o.Space = ""; o.Kind = "svn"; }, required},
      {"capital kind", [](flowkeeper::Options& o) { o.Kind = "Engine"; }, kind},
      {"empty kind", [](flowkeeper::Options& o) { o.Kind = ""; }, kind},
      {"kind before interval", [](flowkeeper::Options& o) { o.Kind = "x"; o.Interval = 30s; }, kind},
      {"interval 30s", [](flowkeeper::Options& o) { o.Interval = 30s; }, interval},
      {"interval 1ns", [](flowkeeper::Options& o) { o.Interval = 1ns; }, interval},
      {"interval just under 1m", [](flowkeeper::Options& o) { o.Interval = 1min - 1ns; }, interval},
      {"interval -1m", [](flowkeeper::Options& o) { o.Interval = -1min; }, interval},
      {"interval 1m", [](flowkeeper::Options& o) { o.Interval = 1min; }, std::nullopt},
      {"interval 0", [](flowkeeper::Options& o) { o.Interval = 0s; }, std::nullopt},
      {"interval 6h", [](flowkeeper::Options& o) { o.Interval = 6h; }, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto o = valid();
    tc.change(o);
    EXPECT_EQ(flowkeeper::CheckOptions(o), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace lorewell
