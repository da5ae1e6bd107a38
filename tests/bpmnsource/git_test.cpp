/*
 * Runs CollectGit against real scratch repositories and checks the records it reads from a commit,
 * or the exact reason it refuses. A test writes files, commits them and passes the commit's hash
 * to the collector through config. The order of the tree entries matters throughout: records come
 * in that order, and so do failures and the point where a budget runs out. As errorOf yields one
 * string for success and failure, a test can change one field of a config and compare again.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "bpmn_xml.h"
#include "bpmnsource/git.h"
#include "support/scratch.h"

namespace lorewell::bpmnsource {
namespace {

namespace fs = std::filesystem;

using Repo = testing::GitRepo;

// The commit is passed on unchecked, so tests can hand over malformed or foreign hashes. The
// limits keep their defaults until a test sets them.
GitConfig config(const Repo& repo, const std::string& commit) {
  GitConfig cfg;
  cfg.SourceID = "git-src";
  cfg.Environment = "prod";
  cfg.SpaceKey = "BPMN_PRIVATE";
  cfg.Principals = {"group:ops"};
  cfg.Directory = repo.dir();
  cfg.Commit = commit;
  return cfg;
}

// Success becomes a count in angle brackets, which no expected error text resembles.
std::string errorOf(const base::Result<std::vector<Record>>& r) {
  if (r) return "<" + std::to_string(r->size()) + " records>";
  return r.error().message();
}

TEST(GitCollector, CollectsBPMNFilesOfTheCommit) {
  Repo repo;
  repo.Write("docs/order.bpmn", testxml::OneProcess("Order"));
  repo.Write("docs/readme.md", "# not BPMN");
  // The suffix match is case-sensitive. Were this file picked up, its content would fail the whole
  // collection, so the success below proves that it was skipped.
  repo.Write("ORDER.BPMN", "not even XML");
  repo.Write("a/b/invoice.bpmn", testxml::OneProcess("Invoice"));
  repo.Write("run.bpmn", testxml::OneProcess("Run"));
  // The execute bit gives the file another mode in the tree, 100755 instead of 100644, and the
  // collector must accept both.
  fs::permissions(fs::path(repo.dir()) / "run.bpmn", fs::perms::owner_exec, fs::perm_options::add);
  const std::string commit = repo.Commit();

  auto got = CollectGit(base::Background(), config(repo, commit));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // ls-tree order: a/b/invoice.bpmn, docs/order.bpmn, run.bpmn.
  const Record& order = (*got)[1];
  EXPECT_EQ(order.GitPath, "docs/order.bpmn");
  EXPECT_EQ(order.Title, "order.bpmn");
  EXPECT_EQ(order.GitCommit, commit);
  // Git has no process list to name the key, so it comes from the process id in the XML, and
  // XMLProcessID stays empty.
  EXPECT_EQ(order.ProcessKey, "Order");
  EXPECT_EQ(order.Kind, "git");
  EXPECT_EQ(order.Version, 0);
  EXPECT_EQ(order.Lifecycle, "unknown");
  // The page is identified by commit and path together, joined by a colon.
  EXPECT_EQ(order.PageID, pageID("git", "git-src", "prod", commit + ":docs/order.bpmn"));
  EXPECT_EQ(order.XML, testxml::OneProcess("Order"));
  EXPECT_TRUE(order.DefinitionID.empty() && order.XMLProcessID.empty() && order.URL.empty());
  EXPECT_EQ((*got)[0].GitPath, "a/b/invoice.bpmn");
  EXPECT_EQ((*got)[2].Title, "run.bpmn");  // executable files are regular files too

  // Upper-case input is the same commit; the same commit gives the same page ids.
  std::string upper = commit;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = CollectGit(base::Background(), config(repo, upper));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*again)[i].PageID, (*got)[i].PageID);
    // The record holds the hash in lower case, not as the caller typed it; the page id depends on
    // that.
    EXPECT_EQ((*again)[i].GitCommit, commit);
  }

  // The same file in the next commit is another page with the same XML hash.
  repo.Write("docs/readme.md", "# changed");
  const std::string next = repo.Commit("next");
  auto later = CollectGit(base::Background(), config(repo, next));
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_NE((*later)[1].PageID, order.PageID);
  EXPECT_EQ((*later)[1].XMLHash, order.XMLHash);
}

TEST(GitCollector, DirectoryInsideTheWorkingTreeReadsTheWholeCommit) {
  Repo repo;
  repo.Write("a.bpmn", testxml::OneProcess("Root"));
  repo.Write("d/a.bpmn", testxml::OneProcess("Sub"));
  const std::string commit = repo.Commit();
  GitConfig cfg = config(repo, commit);
  // Git lists a tree relative to the current directory unless told otherwise. Both files are
  // called a.bpmn, so paths taken relative to d would lose the root file or read the wrong
  // content; the process keys below tell the two apart.
  cfg.Directory = repo.dir() + "/d";
  auto got = CollectGit(base::Background(), cfg);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].GitPath, "a.bpmn");
  EXPECT_EQ((*got)[0].ProcessKey, "Root");
  EXPECT_EQ((*got)[1].GitPath, "d/a.bpmn");
  EXPECT_EQ((*got)[1].ProcessKey, "Sub");
  EXPECT_EQ((*got)[1].PageID, pageID("git", "git-src", "prod", commit + ":d/a.bpmn"));
}

// The hash passes through several checks, each with its own message: length first, then hex
// digits, then whether git finds it, and last whether git's answer equals the input.
TEST(GitCollector, CommitMustNameExactlyOneCommit) {
  Repo repo;
  repo.Write("p.bpmn", testxml::OneProcess("P"));
  const std::string commit = repo.Commit();
  repo.Git({"tag", "-a", "-m", "release", "v1"});
  // An annotated tag is an object with its own full-length hash. It passes the checks on form and
  // leads to the commit, but it is not the commit's hash, so it must be refused.
  const std::string tagObject = repo.Git({"rev-parse", "v1"});
  ASSERT_NE(tagObject, commit);

  const std::string required = "existing repository and full immutable commit hash required";
  const std::string failed = "git command failed or output limit exceeded";
  struct Case {
    const char* name;
    std::string dir, commit, want;
  };
  // The hashes starting with "g" and "-" replace the first digit and keep the length at 40, so
  // they get past the length check. The second would look like an option on a git command line.
  std::vector<Case> cases = {
      {"39 characters", repo.dir(), commit.substr(0, 39), required},
      {"41 characters", repo.dir(), commit + "0", required},
      {"branch name", repo.dir(), "HEAD", required},
      {"no directory", "", commit, required},
      {"not hex", repo.dir(), "g" + commit.substr(1), "invalid commit hash"},
      {"option-like", repo.dir(), "-" + commit.substr(1), "invalid commit hash"},
      {"missing commit", repo.dir(), std::string(40, 'a'), failed},
      {"annotated tag", repo.dir(), tagObject, "commit did not resolve exactly"},
      {"not a repository", fs::temp_directory_path().string() + "/lorewell-no-such-dir", commit, failed},
  };
  for (const auto& c : cases) {
    GitConfig cfg = config(repo, c.commit);
    cfg.Directory = c.dir;
    const std::string got = errorOf(CollectGit(base::Background(), cfg));
    // A failed git command says which, and what git said.
    if (c.want == failed)
      EXPECT_TRUE(got.starts_with(failed + ": git ")) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
  }
  {
    GitConfig cfg = config(repo, commit);
    cfg.Directory = "/nonexistent";
    const std::string got = errorOf(CollectGit(base::Background(), cfg));
    // The message carries the command, its exit status and git's own words, so a wrong directory
    // can be told from a missing commit.
    EXPECT_TRUE(got.starts_with(failed + ": git rev-parse exited with status 128: ")) << got;
    EXPECT_NE(got.find("cannot change to '/nonexistent'"), std::string::npos) << got;
  }
  GitConfig cfg = config(repo, commit);
  cfg.Principals = {};
  EXPECT_EQ(errorOf(CollectGit(base::Background(), cfg)), "explicit restricted principals required; ACL unknown");
  cfg = config(repo, commit);
  // A negative limit is an error and is not treated like 0, which the budget tests use as a valid
  // value.
  cfg.MaxBytes = -5;
  EXPECT_EQ(errorOf(CollectGit(base::Background(), cfg)), "negative collection limit");
}

// One bad entry whose name ends in .bpmn fails the whole collection; it is neither skipped nor
// reported next to the good records.
TEST(GitCollector, TreeEntriesThatFailTheCollection) {
  {
    Repo repo;
    repo.Write("ok.bpmn", testxml::OneProcess("P"));
    // The tree stores a link as an entry of its own kind. It is refused even though its target is
    // a valid file in the same commit.
    fs::create_symlink("ok.bpmn", fs::path(repo.dir()) / "link.bpmn");
    EXPECT_EQ(errorOf(CollectGit(base::Background(), config(repo, repo.Commit()))),
              "BPMN git entry is not regular file");
  }
  {
    Repo repo;
    repo.Write("ok.bpmn", testxml::OneProcess("P"));
    std::string first = repo.Commit();
    // Mode 160000 marks a submodule. Writing it straight into the index gives such an entry
    // without needing a second repository; any commit hash will do.
    repo.Git({"update-index", "--add", "--cacheinfo", "160000," + first + ",sub.bpmn"});
    repo.Git({"commit", "-q", "-m", "submodule"});
    EXPECT_EQ(errorOf(CollectGit(base::Background(), config(repo, repo.Git({"rev-parse", "HEAD"})))),
              "BPMN git entry is not regular file");
  }
  {
    Repo repo;
    // A line feed is legal in a file name on this platform and in git, but the collector refuses
    // such a path.
    repo.Write("bad\nname.bpmn", testxml::OneProcess("P"));
    EXPECT_EQ(errorOf(CollectGit(base::Background(), config(repo, repo.Commit()))), "invalid git path");
  }
  {
    Repo repo;
    repo.Write("a.bpmn", testxml::OneProcess("A"));
    repo.Write("b.bpmn", testxml::TwoProcesses());
    EXPECT_EQ(errorOf(CollectGit(base::Background(), config(repo, repo.Commit()))),
              "multiple BPMN processes are ambiguous");
  }
  // Failures come in the order of the entries, whichever step finds them.
  {
    // The bad path in the second entry could be seen from the listing alone, yet the XML error of
    // the first entry must win. The next block swaps the two, so checking all paths first, or all
    // contents first, breaks one of them.
    Repo repo;
    repo.Write("a.bpmn", testxml::TwoProcesses());
    repo.Write("b\nname.bpmn", testxml::OneProcess("P"));
    EXPECT_EQ(errorOf(CollectGit(base::Background(), config(repo, repo.Commit()))),
              "multiple BPMN processes are ambiguous");
  }
  {
    Repo repo;
    repo.Write("a\nname.bpmn", testxml::OneProcess("P"));
    repo.Write("b.bpmn", testxml::TwoProcesses());
    EXPECT_EQ(errorOf(CollectGit(base::Background(), config(repo, repo.Commit()))), "invalid git path");
  }
  {
    Repo repo;
    repo.Write("a.bpmn", "<?xml version=\"1.0\"?><!DOCTYPE x><x/>");
    EXPECT_EQ(errorOf(CollectGit(base::Background(), config(repo, repo.Commit()))),
              "validate BPMN: BPMN XML directives are not allowed");
  }
}

TEST(GitCollector, Budgets) {
  Repo repo;
  repo.Write("a.bpmn", testxml::OneProcessOfSize("A", 400));
  repo.Write("b.bpmn", testxml::OneProcessOfSize("B", 400));
  repo.Write("c.bpmn", testxml::OneProcessOfSize("C", 400));
  const std::string commit = repo.Commit();

  GitConfig cfg = config(repo, commit);
  // The same config is used to the end of the test with one limit changed at a time. Three files
  // of 400 bytes make 1200 in all, and a limit that is met exactly passes.
  cfg.MaxRecords = 2;
  EXPECT_EQ(errorOf(CollectGit(base::Background(), cfg)), "git record limit exceeded");
  cfg.MaxRecords = 3;
  EXPECT_EQ(errorOf(CollectGit(base::Background(), cfg)), "<3 records>");
  // Two files make 800 bytes; the third passes 1000.
  cfg.MaxBytes = 1000;
  EXPECT_EQ(errorOf(CollectGit(base::Background(), cfg)), "git corpus byte limit exceeded");
  cfg.MaxBytes = 1200;
  EXPECT_EQ(errorOf(CollectGit(base::Background(), cfg)), "<3 records>");
  // One file longer than the budget fails as its own read would, before any total.
  cfg.MaxBytes = 350;
  EXPECT_TRUE(errorOf(CollectGit(base::Background(), cfg)).ends_with("bytes) exceeds the byte limit of 350"))
      << errorOf(CollectGit(base::Background(), cfg));
  // The tree listing (three entries of some 60 bytes) is itself capped by the budget.
  cfg.MaxBytes = 100;
  EXPECT_TRUE(errorOf(CollectGit(base::Background(), cfg))
                  .starts_with("git command failed or output limit exceeded: git ls-tree: output exceeds the limit"))
      << errorOf(CollectGit(base::Background(), cfg));
}

TEST(GitCollector, BudgetIsMetBeforeALaterEntryFails) {
  Repo repo;
  repo.Write("a.bpmn", testxml::OneProcessOfSize("A", 400));
  repo.Write("b.bpmn", testxml::OneProcessOfSize("B", 400));
  fs::create_symlink("a.bpmn", fs::path(repo.dir()) / "c.bpmn");
  GitConfig cfg = config(repo, repo.Commit());
  // The second file brings the total to 800, past 600, before the link in third place is looked
  // at. With the limit back at 0 both files pass and the link is reached.
  cfg.MaxBytes = 600;
  EXPECT_EQ(errorOf(CollectGit(base::Background(), cfg)), "git corpus byte limit exceeded");
  cfg.MaxBytes = 0;
  EXPECT_EQ(errorOf(CollectGit(base::Background(), cfg)), "BPMN git entry is not regular file");
}

TEST(GitCollector, SHA256Repository) {
  // The argument selects git's SHA-256 object format, whose hashes have 64 hex digits instead of
  // 40.
  Repo repo("sha256");
  repo.Write("p.bpmn", testxml::OneProcess("P"));
  const std::string commit = repo.Commit();
  ASSERT_EQ(commit.size(), 64u);
  auto got = CollectGit(base::Background(), config(repo, commit));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].GitCommit, commit);
  // A 40-digit prefix names the commit, but not exactly.
  EXPECT_EQ(errorOf(CollectGit(base::Background(), config(repo, commit.substr(0, 40)))),
            "commit did not resolve exactly");
}

TEST(GitCollector, GitMissingFromSearchPath) {
  Repo repo;
  repo.Write("p.bpmn", testxml::OneProcess("P"));
  const std::string commit = repo.Commit();
  // The value is copied because setenv may invalidate the pointer that getenv returned. The commit
  // is made earlier, since the repository helper needs git on the path as well.
  const std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent-lorewell-path", 1);
  auto r = CollectGit(base::Background(), config(repo, commit));
  // PATH belongs to the whole process, so it is put back right after the call, before any check.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(errorOf(r).starts_with("git command failed or output limit exceeded: git ")) << errorOf(r);
}

TEST(GitCollector, EndedContextKillsGit) {
  Repo repo;
  repo.Write("p.bpmn", testxml::OneProcess("P"));
  const std::string commit = repo.Commit();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context has ended before the collector starts, and the failure must still name the git
  // command.
  cancel();
  EXPECT_TRUE(
      errorOf(CollectGit(ctx, config(repo, commit))).starts_with("git command failed or output limit exceeded: git "))
      << errorOf(CollectGit(ctx, config(repo, commit)));
}

TEST(GitCappedBuffer, RefusesAdditionsPastTheLimit) {
  cappedBuffer b(5);
  EXPECT_TRUE(b.Write("abc"));
  // Three bytes are held and three more would make six, over the limit of five. The write is
  // refused whole, with no part of it kept, and the buffer stays usable: "de" then fills it
  // exactly.
  auto over = b.Write("def");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "git output exceeds byte limit");
  EXPECT_EQ(b.bytes(), "abc");
  EXPECT_TRUE(b.Write("de"));
  EXPECT_EQ(b.bytes(), "abcde");
}

}  // namespace
}  // namespace lorewell::bpmnsource
