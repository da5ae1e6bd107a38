// Which stored pages a complete listing may prune: the decision alone, without a database.

#include <gtest/gtest.h>

#include "syncer/space_step.h"

namespace lorewell::syncer {
namespace {

TEST(Pruning, OnlyStoredPagesTheListingMissedAndNeverMoreThanTheShare) {
  const std::map<std::string, int64_t> stored = {{"1", 3}, {"2", 1}, {"3", 1}, {"4", 2}};
  struct Case {
    std::vector<std::string> listed;
    double share;
    std::vector<std::string> missing;
    bool tooMany;
  } cases[] = {
      {{"1", "2", "3", "4"}, 0.5, {}, false},           // nothing missing
      {{"1", "2", "3", "4", "9"}, 0.0, {}, false},      // a new page is no reason to prune
      {{"1", "3"}, 0.5, {"2", "4"}, false},             // half of four: at the share
      {{"1"}, 0.5, {"2", "3", "4"}, true},              // three of four: more than half
      {{"1", "2", "3"}, 0.0, {"4"}, true},              // no share at all: nothing may go
      {{}, 1.0, {"1", "2", "3", "4"}, false},           // an empty listing with share 1
      {{"4", "4", "2", "2", "3"}, 0.25, {"1"}, false},  // repeats count once
  };
  for (const auto& c : cases) {
    const pruneDecision d = DecidePruning(c.listed, stored, c.share);
    EXPECT_EQ(d.missing, c.missing) << ::testing::PrintToString(c.listed) << " share " << c.share;
    EXPECT_EQ(d.tooMany, c.tooMany) << ::testing::PrintToString(c.listed) << " share " << c.share;
  }
  EXPECT_FALSE(DecidePruning({}, {}, 0.5).tooMany);
}

}  // namespace
}  // namespace lorewell::syncer
