// The syncer's command line, parsed in-process.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/syncer_options.h"

namespace lorewell {
namespace {

using Args = std::vector<std::string>;

// Brackets each argument so that empty ones and blanks stay visible in a failure message:
// {"-spaces", ""} becomes "[-spaces][]", and an empty list becomes "".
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
  // The empty row pins the defaults. A bare -force-all does not consume the argument after it, so
  // {"-force-all", "-spaces", "X"} still sets the spaces to "X".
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
      // "--" ends the flags, and nothing follows it.
      {{"-spaces", "A", "--"}, "A", false},
  };
  for (const auto& tc : cases) {
    const std::string shown = show(tc.args);
    // Fresh options for each case: the parser writes into them, and a value left by an earlier row
    // could hide a flag that was not stored.
    syncer::SyncerOptions opts;
    std::ostringstream out, err;
    auto outcome = syncer::ParseSyncerFlags(tc.args, opts, out, err);
    // EXPECT rather than ASSERT, so one refused row does not keep the later rows from running.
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
    // Picks the one stream searched for the usage text; the other stream is not checked.
    bool usageOnErr;
  };
  // Asking for help exits with 0, a wrong command line with 2. A boolean takes only the exact
  // words true and false, so "1", "yes" and "TRUE" are refused, and a valid flag earlier on the
  // line does not rescue a bad one after it.
  const Case cases[] = {
      {{"-h"}, 0, false},
      {{"--help"}, 0, false},
      {{"-help"}, 0, false},
      {{"-bogus"}, 2, true},
      {{"--bogus=1"}, 2, true},
      {{"-x"}, 2, true},
      {{"-spaces"}, 2, true},
      {{"-force-all=maybe"}, 2, true},
      {{"-spaces", "A", "-nope"}, 2, true},
      {{"-force-all=1"}, 2, true},
      {{"-force-all=yes"}, 2, true},
      {{"-force-all=TRUE"}, 2, true},
      {{"DOC"}, 2, true},
      {{"-force-all", "false"}, 2, true},
      {{"-spaces", "A", "extra", "-force-all"}, 2, true},
      {{"--", "-force-all"}, 2, true},
  };
  for (const auto& tc : cases) {
    const std::string shown = show(tc.args);
    syncer::SyncerOptions opts;
    std::ostringstream out, err;
    auto outcome = syncer::ParseSyncerFlags(tc.args, opts, out, err);
    EXPECT_FALSE(outcome.Run) << shown;
    EXPECT_EQ(outcome.ExitCode, tc.exitCode) << shown;
    const std::string usage = tc.usageOnErr ? err.str() : out.str();
    // These two phrases come from the flags' help texts, so rewording either text means changing
    // it here too.
    EXPECT_NE(usage.find("Comma-separated list of Confluence spaces"), std::string::npos) << shown << usage;
    EXPECT_NE(usage.find("Force re-index all pages"), std::string::npos) << shown << usage;
  }
}

// The programs take no arguments but flags: what is not a flag is named, and a value written
// after a bare boolean flag gets the hint to write it with "=".
TEST(SyncerFlags, PositionalArgumentsAreNamed) {
  struct Case {
    Args args;
    std::string named;
    bool hint;
  };
  const Case cases[] = {
      {{"DOC"}, "\"DOC\"", false},
      {{"-force-all", "false"}, "\"false\"", true},
      {{"-force-all", "true", "-spaces", "A"}, "\"true\"", true},
      {{"-spaces", "A", "B"}, "\"B\"", false},
      {{"--", "-force-all"}, "\"-force-all\"", false},
  };
  for (const auto& tc : cases) {
    syncer::SyncerOptions opts;
    std::ostringstream out, err;
    auto outcome = syncer::ParseSyncerFlags(tc.args, opts, out, err);
    EXPECT_FALSE(outcome.Run) << show(tc.args);
    EXPECT_EQ(outcome.ExitCode, 2) << show(tc.args);
    // The usage text also goes to err and could contain the searched words itself, so only the
    // first line is examined. Without a newline, find returns npos and substr keeps the whole
    // text.
    const std::string first = err.str().substr(0, err.str().find('\n'));
    EXPECT_NE(first.find("unexpected argument " + tc.named), std::string::npos) << show(tc.args) << first;
    // Compares two booleans, so a missing hint and an unwanted one both fail. In the row {"--",
    // "-force-all"} the name is followed by a quote, not by "=", and therefore does not count as a
    // hint.
    EXPECT_EQ(first.find("-force-all=") != std::string::npos, tc.hint) << show(tc.args) << first;
  }
}

TEST(SyncerFlags, VersionAndSettingsInTheHelp) {
  syncer::SyncerOptions opts;
  std::ostringstream out, err;
  auto version = syncer::ParseSyncerFlags({"-version"}, opts, out, err);
  EXPECT_FALSE(version.Run);
  EXPECT_EQ(version.ExitCode, 0);
  // The prefix includes the major version, so a move to 2 fails here until the text is updated.
  EXPECT_TRUE(out.str().starts_with("syncer 1.")) << out.str();
  EXPECT_NE(out.str().find("(build "), std::string::npos) << out.str();

  // New streams, because out already holds the version line.
  std::ostringstream help, none;
  (void)syncer::ParseSyncerFlags({"--help"}, opts, help, none);
  for (const char* setting : {"DATABASE_URL", "SOURCE_MODE", "CONFLUENCE_BASE_URL", "CONFLUENCE_TOKEN", "SYNC_TIMEOUT",
                              "LOREWELL_METRICS_FILE", "EMBEDDING_CONCURRENCY", "fixtures/confluence/pages.json"})
    EXPECT_NE(help.str().find(setting), std::string::npos) << setting << "\n" << help.str();
  // Defaults only: the development password is not shown, nor any value of the environment.
  EXPECT_EQ(help.str().find("lorewell-dev"), std::string::npos) << help.str();
  EXPECT_EQ(help.str().find("BPMN_ENGINE_TOKEN"), std::string::npos) << help.str();
}

TEST(SyncerFlags, SpaceList) {
  syncer::SyncerOptions opts;
  opts.Spaces = ", A ,,B";
  // The pieces of ", A ,,B" are "", " A ", "" and "B"; trimming and dropping the empty ones leaves
  // A and B in their order. The parentheses keep the macro from splitting the braced list at its
  // comma.
  EXPECT_EQ(opts.SpaceList(), (std::vector<std::string>{"A", "B"}));
  opts.Spaces = "";
  EXPECT_TRUE(opts.SpaceList().empty());
  opts.Spaces = " , ";
  EXPECT_TRUE(opts.SpaceList().empty());
  // Unicode white space too: no-break space, ideographic space, line separator.
  opts.Spaces = "\u00a0OPS\u3000,\u2028DOC\t";
  // In UTF-8 these characters take two or three bytes each, so trimming that tests single bytes
  // for ASCII blanks would leave them attached to the names.
  EXPECT_EQ(opts.SpaceList(), (std::vector<std::string>{"OPS", "DOC"}));
}

}  // namespace
}  // namespace lorewell
