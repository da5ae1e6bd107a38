// What the question-answering server carries stays out of the programs: no build file of the
// programs, the libraries or the tools links the server's library, and no source outside its
// folder includes its headers.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace lorewell::qaserver {
namespace {

namespace fs = std::filesystem;

// "file:line: text" of every line of the files under `dirs` (relative to the source root)
// that matches `pattern`, leaving out the fenced folder itself.
std::vector<std::string> linesMatching(const std::vector<std::string>& dirs, const RE2& pattern,
                                       bool (*wanted)(const fs::path&)) {
  const fs::path root(LOREWELL_SOURCE_DIR);
  std::vector<std::string> out;
  for (const auto& dir : dirs) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file() || !wanted(e.path())) continue;
      const std::string rel = fs::relative(e.path(), root).string();
      if (rel.starts_with("src/qaserver/")) continue;
      std::istringstream lines(testing::ReadFile(e.path()));
      std::string line;
      for (int n = 1; std::getline(lines, line); ++n)
        if (RE2::PartialMatch(line, pattern)) out.push_back(rel + ":" + std::to_string(n) + ": " + line);
    }
  }
  return out;
}

bool isBuildFile(const fs::path& p) { return p.filename() == "CMakeLists.txt" || p.extension() == ".cmake"; }
bool isSource(const fs::path& p) { return p.extension() == ".cpp" || p.extension() == ".h"; }

const std::vector<std::string> kProgramTree = {"cmd", "src", "tools", "cmake"};

TEST(Fence, NoProgramLibraryOrToolLinksTheServerLibrary) {
  static const RE2 linked(R"(lorewell(::|_)qaserver)");
  const auto found = linesMatching(kProgramTree, linked, isBuildFile);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  // The probe itself finds what it looks for.
  EXPECT_FALSE(linesMatching({"tests/qaserver"}, linked, isBuildFile).empty());
}

TEST(Fence, NoSourceOutsideTheFenceIncludesItsHeaders) {
  static const RE2 included(R"(^\s*#\s*include\s*[<"]qaserver/)");
  const auto found = linesMatching(kProgramTree, included, isSource);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  EXPECT_FALSE(linesMatching({"tests/qaserver"}, included, isSource).empty());
}

}  // namespace
}  // namespace lorewell::qaserver
