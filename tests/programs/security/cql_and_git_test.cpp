// Values that reach outside programs stay values: a space key in a CQL query stays one quoted
// literal, and git gets its arguments as an argument vector with no shell, refusing tree paths
// that are not clean.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <fstream>

#include "base/time.h"
#include "bpmnsource/git.h"
#include "source/live.h"
#include "support/fake_confluence.h"
#include "support/harness.h"

namespace lorewell::testing {
namespace {

using namespace harness;

FakeConfluencePage page(const std::string& id, const std::string& space) {
  FakeConfluencePage p;
  p.id = id;
  p.space = space;
  p.title = "Page " + id;
  p.body = "<p>body " + id + "</p>";
  p.when = "2099-01-01T00:00:00.000Z";
  return p;
}

TEST(CQLQuoting, SpaceKeysStayOneLiteral) {
  FakeConfluence wiki;
  wiki.AddPage(page("1", "DOC"));
  wiki.AddPage(page("2", "SECRET"));
  wiki.Start();
  auto src = source::NewLiveSource(wiki.URL(), wiki.token());
  const auto since = *base::ParseRFC3339("2026-03-05T07:09:00Z");

  struct Case {
    std::string key;
    bool incremental;
    std::string wantCQL;
  };
  // Full fetches quote in single quotes, incremental ones in double quotes, each escaping its
  // quote and the backslash.
  const std::vector<Case> cases = {
      {"DOC' or space = 'SECRET", false, R"(space = 'DOC\' or space = \'SECRET' and (type = page))"},
      {"DOC\\' or space = 'SECRET", false, R"(space = 'DOC\\\' or space = \'SECRET' and (type = page))"},
      {"DOC\" or space = \"SECRET", true,
       R"(space = "DOC\" or space = \"SECRET" and type = page and lastmodified >= "2026-03-04 07:09" and (type = page))"},
      {"DOC\\\" or space = \"SECRET", true,
       R"(space = "DOC\\\" or space = \"SECRET" and type = page and lastmodified >= "2026-03-04 07:09" and (type = page))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    wiki.ClearRequests();
    model::Space space;
    space.SpaceKey = c.key;
    space.CQLFilter = "type = page";
    auto pages =
        src->FetchSelectivePages(base::Background(), space, c.incremental ? std::optional(since) : std::nullopt);
    ASSERT_TRUE(pages) << pages.error().message();
    // Neither space's pages come back: the key matched no space as a whole.
    EXPECT_TRUE(pages->empty());
    ASSERT_EQ(wiki.CQLQueries().size(), 1u);
    EXPECT_EQ(wiki.CQLQueries()[0], c.wantCQL);
  }
  // A root page id that is not a number never reaches a query.
  model::Space rooted;
  rooted.SpaceKey = "DOC";
  rooted.RootPageID = "1 or space = SECRET";
  wiki.ClearRequests();
  auto refused = src->FetchSelectivePages(base::Background(), rooted, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(root_page_id must be numeric: "1 or space = SECRET")");
  EXPECT_TRUE(wiki.Requests().empty());
}

bpmnsource::GitConfig gitConfig(const std::string& dir, const std::string& commit) {
  bpmnsource::GitConfig cfg;
  cfg.SourceID = "sec";
  cfg.Environment = "test";
  cfg.SpaceKey = "BPMN_SEC";
  cfg.Principals = {"group:ops"};
  cfg.Directory = dir;
  cfg.Commit = commit;
  return cfg;
}

TEST(GitArguments, ShellCharactersAreJustCharacters) {
  TempDir witness;
  // A checkout whose directory name is a shell command: a shell would run it.
  const std::string evil = witness / ("repo; touch pwned-a $(touch pwned-b) `touch pwned-c`");
  GitRepo repo;
  repo.Write("x.bpmn", Definition("X", "task"));
  const std::string commit = repo.Commit();
  fs::rename(repo.dir(), evil);
  auto records = bpmnsource::CollectGit(base::Background(), gitConfig(evil, commit));
  fs::rename(evil, repo.dir());
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ(records->size(), 1u);
  for (const char* f : {"pwned-a", "pwned-b", "pwned-c"}) {
    EXPECT_FALSE(fs::exists(witness / f));
    EXPECT_FALSE(fs::exists(fs::current_path() / f));
  }

  // A "commit" that is an option, or a revision expression, is refused before git runs.
  for (const std::string& bad : {std::string("--output=") + (witness / "pwned-d") + std::string(40, 'a'),
                                 std::string(39, 'a') + "~", std::string("HEAD")}) {
    auto r = bpmnsource::CollectGit(base::Background(), gitConfig(repo.dir(), bad));
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(fs::exists(witness / "pwned-d"));
}

// No program code starts a shell: child processes get an argument vector (base::RunProcess).
TEST(GitArguments, NoShellAnywhereInTheProgramCode) {
  static const RE2 shell(R"((\bpopen\s*\(|\bsystem\s*\(|"/bin/sh"|"sh"\s*,\s*"-c"|\bexecl[pe]?\s*\())");
  std::string found;
  for (const char* dir : {"src", "cmd"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(LOREWELL_SOURCE_DIR) / dir)) {
      if (!e.is_regular_file() || (e.path().extension() != ".cpp" && e.path().extension() != ".h")) continue;
      std::ifstream in(e.path());
      int line = 0;
      for (std::string text; std::getline(in, text);) {
        ++line;
        if (RE2::PartialMatch(text, shell))
          found += e.path().string() + ":" + std::to_string(line) + ": " + text + "\n";
      }
    }
  }
  EXPECT_TRUE(found.empty()) << found;
  for (const char* bad :
       {"FILE* f = popen(cmd.c_str(), \"r\");", "std::system(line);", "execlp(\"sh\", \"sh\", \"-c\", s, nullptr);"})
    EXPECT_TRUE(RE2::PartialMatch(bad, shell)) << bad;
}

TEST(GitArguments, TreePathsThatAreNotCleanAreRefused) {
  // git stores a name with a line break as it is; the collector must not read it as a path.
  GitRepo repo;
  repo.Write("ok.bpmn", Definition("OK", "task"));
  repo.Write("evil\nname.bpmn", Definition("EVIL", "task"));
  const std::string commit = repo.Commit();
  auto r = bpmnsource::CollectGit(base::Background(), gitConfig(repo.dir(), commit));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid git path");
}

}  // namespace
}  // namespace lorewell::testing
