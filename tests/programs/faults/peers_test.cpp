// Peers and the file system failing under the real programs: the model gateway answering
// 500, invalid JSON, too few vectors or nothing before the time-out; Confluence breaking off
// a later result page; git stalled until the collection deadline kills it; a metrics file
// that cannot be written. Every case ends with the program's own exit status and message,
// and nothing stored is lost.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "support/fake_confluence.h"
#include "support/fake_gateway.h"
#include "support/harness.h"
#include "support/migrated_db.h"

namespace lorewell::testing {
namespace {

using namespace harness;
using namespace std::chrono_literals;

int summaryErrors(const std::string& log) {
  std::smatch m;
  static const std::regex re(R"(sync job (?:completed successfully|completed with errors|failed).*errors=(\d+))");
  return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
}

class SyncerPeerFaults : public FixtureSyncerTest {
 protected:
  SyncerPeerFaults() : FixtureSyncerTest("faults") {}
  void writePages(const std::string& marker) {
    nlohmann::json pages = nlohmann::json::array();
    for (const char* id : {"21", "22"}) {
      auto p = FixturePage(id, "DOC", std::string("Page ") + id,
                           "<h1>Title</h1><p>" + marker + " text of page " + id + " with enough words to stay.</p>");
      p["last_updated"] = "2099-01-01T00:00:00Z";
      pages.push_back(p);
    }
    WriteFile(tmp_ / "pages.json", pages.dump());
  }
  std::string stored() {
    return Query(db_->url(),
                 "SELECT string_agg(page_id || ':' || substring(chunk_text from 'ver[0-9]'), ',' "
                 "ORDER BY page_id) FROM rag_chunks WHERE NOT is_deleted");
  }
};

TEST_F(SyncerPeerFaults, FailingGatewayFailsEachPageAndKeepsItsChunks) {
  writePages("ver1");
  auto first = RunProgram(Program("syncer"), {"-spaces", "DOC"}, env());
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_EQ(stored(), "21:ver1,22:ver1");

  struct Case {
    std::string name;
    std::function<void(FakeGateway&)> fault;
    std::map<std::string, std::string> extraEnv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"status 500", [](FakeGateway& g) { g.FailWith(500, "upstream exploded"); }, {}, "batch embeddings failed"},
      {"invalid JSON",
       [](FakeGateway& g) { g.FailWith(200, "{\"data\": [ {\"index\": 0, \"embedding\": [0.1,"); },
       {},
       "batch embeddings failed"},
      {"too few vectors", [](FakeGateway& g) { g.SetCountDelta(-1); }, {}, "embeddings count mismatch"},
      // The embedding endpoint's own time limit, far below the gateway's delay.
      {"stall past the time-out",
       [](FakeGateway& g) { g.SetDelay(8s); },
       {{"EMBEDDING_BASE_URL", gateway_.URL()}, {"EMBEDDING_TIMEOUT", "1s"}},
       "batch embeddings failed"},
  };
  writePages("ver2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.Reset();
    c.fault(gateway_);
    auto e = env();
    for (const auto& [k, v] : c.extraEnv) e[k] = v;
    auto began = std::chrono::steady_clock::now();
    auto r = RunProgram(Program("syncer"), {"-spaces", "DOC"}, e);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    // Every page failed, nothing was synchronized: the run failed.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(summaryErrors(r.err), 2) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(stored(), "21:ver1,22:ver1");
    EXPECT_EQ(Query(db_->url(), "SELECT status FROM rag_sync_logs ORDER BY id DESC LIMIT 1"), "error");
  }
  gateway_.Reset();
  auto repaired = RunProgram(Program("syncer"), {"-spaces", "DOC"}, env());
  ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
  EXPECT_EQ(summaryErrors(repaired.err), 0) << repaired.err;
  EXPECT_EQ(stored(), "21:ver2,22:ver2");
}

TEST_F(SyncerPeerFaults, TruncatedLaterResultPageFailsTheWholeSpace) {
  FakeConfluence wiki;
  for (int i = 1; i <= 5; ++i) {
    FakeConfluencePage page;
    page.id = std::to_string(500 + i);
    page.space = "DOC";
    page.title = "Wiki " + std::to_string(i);
    page.body = "<p>Body of wiki page " + std::to_string(i) + "</p>";
    page.when = "2099-01-01T00:00:00.000Z";
    wiki.AddPage(page);
  }
  wiki.Start();
  // Two results per answer: the second answer breaks off in the middle of an item.
  wiki.FailListingRequest(2, 200, R"({"results":[{"id":"503","title":"Wiki 3","body":{"storage":{"val)");
  auto e = env();
  e["SOURCE_MODE"] = "live";
  e["CONFLUENCE_BASE_URL"] = wiki.URL();
  e["CONFLUENCE_TOKEN"] = wiki.token();
  auto r = RunProgram(Program("syncer"), {"-spaces", "DOC"}, e);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(summaryErrors(r.err), 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "fetch selective pages failed")) << r.err;
  // The first answer's pages are not stored on their own: the space's fetch failed as a whole.
  EXPECT_EQ(Query(db_->url(), "SELECT count(*) FROM rag_chunks"), "0");
  EXPECT_EQ(Query(db_->url(), "SELECT last_sync_status FROM rag_spaces WHERE space_key = 'DOC'"), "error");
  EXPECT_EQ(Query(db_->url(), "SELECT count(*) FROM rag_sync_state WHERE space_key = 'DOC'"), "0");
  EXPECT_TRUE(wiki.Problems().empty()) << base::Join(wiki.Problems(), "\n");
  EXPECT_FALSE(Contains(r.err, wiki.token()));

  // Confluence answers whole again: the next run stores all five pages.
  auto again = RunProgram(Program("syncer"), {"-spaces", "DOC"}, e);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(summaryErrors(again.err), 0) << again.err;
  EXPECT_EQ(Query(db_->url(), "SELECT count(DISTINCT page_id) FROM rag_chunks"), "5");
}

TEST(GitFaults, StalledGitIsKilledByTheCollectionDeadline) {
  LOREWELL_REQUIRE_DB();
  MigratedDatabase db("faultsgit");
  ASSERT_TRUE(db.ok()) << db.error();
  FakeGateway gateway;
  gateway.Start();
  GitRepo repo;
  repo.Write("a.bpmn", Definition("A", "a task"));
  const std::string commit = repo.Commit();
  // The definition's object becomes a named pipe nobody writes: reading it blocks git for good.
  const std::string blob = repo.Git({"rev-parse", commit + ":a.bpmn"});
  const std::string object = repo.dir() + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2);
  ASSERT_EQ(::unlink(object.c_str()), 0);
  ASSERT_EQ(::mkfifo(object.c_str(), 0644), 0);

  auto began = std::chrono::steady_clock::now();
  auto r = RunProgram(Program("flowkeeper"), GitSourceArgs("stall", repo, commit),
                      {{"DATABASE_URL", db.url()}, {"AIGW_BASE_URL", gateway.URL()}}, 180);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_FALSE(r.killed) << "flowkeeper itself hung";
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 120s);
  auto lines = LogLines(r.err, "BPMN sync failed; source not reconciled on collection failure");
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].value("error", "").starts_with("git command failed or output limit exceeded: git "))
      << lines[0].dump();
  EXPECT_NE(lines[0].value("error", "").find("deadline exceeded"), std::string::npos) << lines[0].dump();
  EXPECT_EQ(Query(db.url(), "SELECT count(*) FROM rag_bpmn_sources"), "0");
  EXPECT_EQ(gateway.RequestCount(), 0u);
}

// The metrics file is written when the program ends; a failure there is a warning and never
// changes the run's outcome or touches anything but the named file.
class MetricsFileFaults : public SyncerPeerFaults {};

TEST_F(MetricsFileFaults, DeviceWithoutSpaceIsReportedAndLeftInPlace) {
  // A private node of the "full" device: every write fails with ENOSPC.
  const std::string full = tmp_ / "full";
  if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot create a device node here";
  writePages("ver1");
  auto e = env();
  e["LOREWELL_METRICS_FILE"] = full;
  auto r = RunProgram(Program("syncer"), {"-spaces", "DOC"}, e);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(summaryErrors(r.err), 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "metrics file not written")) << r.err;
  EXPECT_TRUE(Contains(r.err, "No space left on device")) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(full.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
  EXPECT_EQ(stored(), "21:ver1,22:ver1");
}

TEST_F(MetricsFileFaults, UnwritableDirectoryIsReported) {
  writePages("ver1");
  const std::string dir = tmp_ / "locked";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0555);
  ::chmod(tmp_.path.c_str(), 0755);
  ::chmod((tmp_ / "pages.json").c_str(), 0644);
  auto e = env();
  e["LOREWELL_METRICS_FILE"] = dir + "/syncer.prom";
  base::Command cmd;
  // Root may write anywhere: the program runs as an ordinary user then, if that user can
  // reach the built program (a checkout under a private home cannot be reached).
  if (::geteuid() == 0) {
    auto reach = RunProgram("/usr/sbin/runuser", {"-u", "nobody", "--", "test", "-x", Program("syncer")});
    if (reach.exitCode != 0) GTEST_SKIP() << "user nobody cannot run " << Program("syncer");
    cmd.argv = {"runuser", "-u", "nobody", "--"};
  }
  cmd.argv.push_back(Program("syncer"));
  cmd.argv.insert(cmd.argv.end(), {"-spaces", "DOC"});
  cmd.env = e;
  auto r = base::RunProcess(base::WithTimeout(base::Background(), 120s), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_TRUE(Contains(r->err, "metrics file not written")) << r->err;
  EXPECT_TRUE(Contains(r->err, "Permission denied")) << r->err;
  EXPECT_FALSE(fs::exists(dir + "/syncer.prom"));
  EXPECT_EQ(stored(), "21:ver1,22:ver1");
}

}  // namespace
}  // namespace lorewell::testing
