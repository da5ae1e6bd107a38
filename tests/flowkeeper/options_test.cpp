// The flowkeeper's command line, parsed in-process, and its start-up checks.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flowkeeper/options.h"

namespace lorewell {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The arguments deliberately mix one and two dashes, and "-name value" with "-name=value", so the
// parser has to treat all these spellings alike.
TEST(FlowkeeperFlags, AllNineFlags) {
  flowkeeper::Options opts;
  std::ostringstream out, err;
  auto outcome = flowkeeper::ParseFlags(
      {"-kind", "git", "--source-id=git-main", "-environment", "demo", "-space=BPMN_DEMO", "-principals",
       "user:a,group:b", "-engine-url", "http://engine:8080", "-git-dir", "/srv/repo", "--git-commit",
       "0123456789abcdef0123456789abcdef01234567", "-interval", "1h30m"},
      opts, out, err);
  // Stops here on a failed parse, since the field checks below would then only add noise; the
  // parser's own error text is printed instead.
  ASSERT_TRUE(outcome.Run) << err.str();
  EXPECT_EQ(opts.Kind, "git");
  EXPECT_EQ(opts.SourceID, "git-main");
  EXPECT_EQ(opts.Environment, "demo");
  EXPECT_EQ(opts.Space, "BPMN_DEMO");
  EXPECT_EQ(opts.Principals, "user:a,group:b");
  EXPECT_EQ(opts.EngineURL, "http://engine:8080");
  EXPECT_EQ(opts.GitDir, "/srv/repo");
  EXPECT_EQ(opts.GitCommit, "0123456789abcdef0123456789abcdef01234567");
  // 1h30m is 60 + 30 = 90 minutes. The chrono comparison converts units, so it holds whatever
  // duration unit the field uses.
  EXPECT_EQ(opts.Interval, 90min);
}

TEST(FlowkeeperFlags, HelpTextsAndBadValues) {
  {
    flowkeeper::Options opts;
    std::ostringstream out, err;
    // A request for help ends the program without a run but counts as success, and its text goes
    // to the output stream.
    auto outcome = flowkeeper::ParseFlags({"-h"}, opts, out, err);
    EXPECT_FALSE(outcome.Run);
    EXPECT_EQ(outcome.ExitCode, 0);
    // Each text is searched for as a substring, so the layout and order of the help may change but
    // not these wordings.
    for (const char* help :
         {"engine or git", "Stable source namespace, unique per environment/repository",
          "Explicit environment label; Git demo is not deployed", "Dedicated restricted BPMN space",
          "Comma-separated explicit user:/group: reader principals", "Engine base URL, no process path",
          "Existing Git checkout (no clone or publish)", "Full immutable Git commit", "Poll interval; zero runs once"})
      EXPECT_NE(out.str().find(help), std::string::npos) << help << "\n" << out.str();
    // The settings it reads from the environment, the engine token by name only.
    for (const char* setting : {"DATABASE_URL", "AIGW_BASE_URL", "BPMN_ENGINE_TOKEN", "LOREWELL_METRICS_FILE"})
      EXPECT_NE(out.str().find(setting), std::string::npos) << setting << "\n" << out.str();
    EXPECT_EQ(out.str().find("SOURCE_MODE"), std::string::npos) << out.str();
  }
  {
    flowkeeper::Options opts;
    std::ostringstream out, err;
    auto outcome = flowkeeper::ParseFlags({"--version"}, opts, out, err);
    EXPECT_FALSE(outcome.Run);
    EXPECT_EQ(outcome.ExitCode, 0);
    // Only the major version is pinned: 1.4 would pass, 2.0 would not.
    EXPECT_TRUE(out.str().starts_with("flowkeeper 1.")) << out.str();
  }
  // In turn: a number without a unit, a word that is no duration, an undefined flag, and an
  // argument left over after a valid flag. Each must give exit code 2, which sets a usage error
  // apart from the 0 of help and version.
  for (const Args& args :
       {Args{"-interval", "5"}, Args{"-interval", "soon"}, Args{"-undefined"}, Args{"-kind", "git", "extra"}}) {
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
  // Three commas give four items. The blank before group:b and the empty items at the end are
  // kept, which lets the start-up check refuse them instead of silently repairing the list.
  EXPECT_EQ(opts.PrincipalList(), (std::vector<std::string>{"user:a", " group:b", "", ""}));
}

TEST(FlowkeeperChecks, InOrder) {
  const std::string required = "source-id, environment, space and principals required";
  const std::string kind = "kind must be engine or git";
  const std::string interval = "interval must be zero or at least 1m";
  // The message quotes only the offending item, exactly as split: "user:a, group:b" is reported as
  // " group:b", with its blank visible.
  auto badPrincipal = [](const std::string& p) {
    return "invalid principal \"" + p +
           "\" in -principals: each must be user:<name> or group:<name>, lower case, without blanks";
  };
  // The smallest accepted set of options. Interval is left at its default, which must therefore
  // pass the check too; the git case likewise passes with neither directory nor commit set.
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
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(flowkeeper::Options&);
    // No value means that the options are accepted.
    std::optional<std::string> want;
  };
  // Only an empty field counts as missing: empty principals give the required message, a single
  // blank an invalid principal. For the interval, one minute and zero pass, while 1m less 1ns and
  // negative values fail.
  const Case cases[] = {
      {"valid", [](flowkeeper::Options&) {}, std::nullopt},
      {"git", [](flowkeeper::Options& o) { o.Kind = "git"; }, std::nullopt},
      {"no source id", [](flowkeeper::Options& o) { o.SourceID = ""; }, required},
      {"no environment", [](flowkeeper::Options& o) { o.Environment = ""; }, required},
      {"no space", [](flowkeeper::Options& o) { o.Space = ""; }, required},
      {"no principals", [](flowkeeper::Options& o) { o.Principals = ""; }, required},
      {"blank principal", [](flowkeeper::Options& o) { o.Principals = " "; }, badPrincipal(" ")},
      {"blank after a comma", [](flowkeeper::Options& o) { o.Principals = "user:a, group:b"; },
       badPrincipal(" group:b")},
      {"no kind of principal", [](flowkeeper::Options& o) { o.Principals = "admins"; }, badPrincipal("admins")},
      {"empty item", [](flowkeeper::Options& o) { o.Principals = "group:a,"; }, badPrincipal("")},
      {"no name", [](flowkeeper::Options& o) { o.Principals = "group:"; }, badPrincipal("group:")},
      {"upper case", [](flowkeeper::Options& o) { o.Principals = "group:Ops"; }, badPrincipal("group:Ops")},
      {"two principals", [](flowkeeper::Options& o) { o.Principals = "user:ann,group:workflow-viewer"; }, std::nullopt},
      {"required before kind",
       [](flowkeeper::Options& o) {
         // Two faults at once: the missing space must be reported, not the bad kind.
         o.Space = "";
         o.Kind = "svn";
       },
       required},
      {"capital kind", [](flowkeeper::Options& o) { o.Kind = "Engine"; }, kind},
      {"empty kind", [](flowkeeper::Options& o) { o.Kind = ""; }, kind},
      {"kind before interval",
       [](flowkeeper::Options& o) {
         // Both values are bad, and the kind is reported first.
         o.Kind = "x";
         o.Interval = 30s;
       },
       kind},
      {"interval 30s", [](flowkeeper::Options& o) { o.Interval = 30s; }, interval},
      {"interval 1ns", [](flowkeeper::Options& o) { o.Interval = 1ns; }, interval},
      {"interval just under 1m", [](flowkeeper::Options& o) { o.Interval = 1min - 1ns; }, interval},
      {"interval -1m", [](flowkeeper::Options& o) { o.Interval = -1min; }, interval},
      {"interval 1m", [](flowkeeper::Options& o) { o.Interval = 1min; }, std::nullopt},
      {"interval 0", [](flowkeeper::Options& o) { o.Interval = 0s; }, std::nullopt},
      {"interval 6h", [](flowkeeper::Options& o) { o.Interval = 6h; }, std::nullopt},
  };
  for (const auto& tc : cases) {
    // Each case changes its own fresh copy, so faults do not add up from one case to the next.
    auto o = valid();
    tc.change(o);
    EXPECT_EQ(flowkeeper::CheckOptions(o), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace lorewell
