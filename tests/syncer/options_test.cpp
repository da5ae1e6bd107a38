// The syncer's command line, parsed in-process.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/syncer_options.h"

namespace lorewell {
namespace {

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
      {{"-h"}, 0, false},     {{"--help"}, 0, false},          {{"-help"}, 0, false},
      {{"-bogus"}, 2, true},  {{"--bogus=1"}, 2, true},        {{"-x"}, 2, true},
      {{"-spaces"}, 2, true}, {{"-force-all=maybe"}, 2, true}, {{"-spaces", "A", "-nope"}, 2, true},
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

}  // namespace
}  // namespace lorewell
