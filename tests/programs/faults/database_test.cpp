// The database server going away under a running program: a crash in the middle of a page's
// chunk transaction, a server that stays down for the rest of a run, and a crash in the middle
// of a BPMN snapshot commit. Each program must end cleanly with the exit status its run gives,
// leave every page and snapshot either whole or untouched, and the next run must repair.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/fake_gateway.h"
#include "support/harness.h"
#include "support/private_pg.h"

namespace lorewell::testing {
namespace {

using namespace harness;
using namespace std::chrono_literals;

#define REQUIRE_PRIVATE_PG(pg)                                                 \
  do {                                                                         \
    if (!(pg).ok()) {                                                          \
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") \
        FAIL() << "private server: " << (pg).error();                          \
      GTEST_SKIP() << "private server: " << (pg).error();                      \
    }                                                                          \
  } while (0)

// A page of four sections, each long enough to stay a chunk of its own; every chunk text
// carries the marker, so a page's stored version can be read from its chunks.
std::string pageBody(const std::string& marker) {
  std::string body;
  for (int s = 1; s <= 4; ++s) {
    body += "<h2>Section " + std::to_string(s) + "</h2><p>";
    for (int w = 0; w < 70; ++w) body += marker + " word" + std::to_string(w) + " ";
    body += "</p>";
  }
  return body;
}

// Pages 11..14 of space DOC. Their time lies ahead, so every incremental run still sees them.
std::string fixture(const std::string& marker) {
  nlohmann::json pages = nlohmann::json::array();
  for (int id = 11; id <= 14; ++id) {
    auto p = FixturePage(std::to_string(id), "DOC", "Page " + std::to_string(id), pageBody(marker));
    p["last_updated"] = "2099-01-01T00:00:00Z";
    pages.push_back(p);
  }
  return pages.dump();
}

// "<page>:<markers>" per page, where markers lists the distinct versions found in its chunks.
std::string pageVersions(PrivatePG& pg) {
  return pg.Query(
      "SELECT page_id || ':' || string_agg(DISTINCT substring(chunk_text from 'ver[0-9]'), '+') "
      "FROM rag_chunks WHERE NOT is_deleted GROUP BY page_id ORDER BY page_id");
}

int summaryErrors(const std::string& log) {
  std::smatch m;
  static const std::regex re(R"(sync job (?:completed successfully|completed with errors|failed).*errors=(\d+))");
  if (!std::regex_search(log, m, re)) return -1;
  return std::stoi(m[1]);
}

// Waits until some session sleeps in pg_sleep (a trigger holding a write open).
bool waitForSleeper(PrivatePG& pg, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pg.Query("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") != "0" && pg.lastError().empty())
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A trigger that makes every chunk row written for `condition` wait a second.
std::string slowChunksSQL(const std::string& condition) {
  return "CREATE FUNCTION slow_chunk() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + condition +
         " THEN PERFORM pg_sleep(1); END IF; RETURN NEW; END $$; "
         "CREATE TRIGGER slow_chunk BEFORE INSERT OR UPDATE ON rag_chunks FOR EACH ROW EXECUTE FUNCTION slow_chunk();";
}
const char* kDropSlowChunks = "DROP TRIGGER slow_chunk ON rag_chunks; DROP FUNCTION slow_chunk();";

class SyncerDatabaseFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_PG(pg_);
    gateway_.Start();
  }
  std::map<std::string, std::string> env() const {
    return {{"DATABASE_URL", pg_.URL()},
            {"AIGW_BASE_URL", gateway_.URL()},
            {"FIXTURES_PATH", tmp_ / "pages.json"},
            {"SOURCE_MODE", "fixture"},
            {"CONFLUENCE_BASE_URL", ""}};
  }
  base::ProcessResult sync() { return RunProgram(Program("syncer"), {"-spaces", "DOC"}, env(), 300); }

  PrivatePG pg_;
  FakeGateway gateway_;
  TempDir tmp_;
};

TEST_F(SyncerDatabaseFaults, CrashInsideAChunkTransactionLeavesEveryPageWhole) {
  WriteFile(tmp_ / "pages.json", fixture("ver1"));
  auto first = sync();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_EQ(summaryErrors(first.err), 0) << first.err;
  ASSERT_EQ(pageVersions(pg_), "11:ver1\n12:ver1\n13:ver1\n14:ver1");
  ASSERT_GE(std::stoi(pg_.Query("SELECT min(n) FROM (SELECT count(*) n FROM rag_chunks GROUP BY page_id) c")), 3);
  const std::string pollAfterFirst = pg_.Query("SELECT last_poll_at FROM rag_sync_state WHERE space_key = 'DOC'");

  // Page 13's chunk rows wait inside their transaction; the server crashes there and comes
  // back at once, while the run goes on with page 14.
  ASSERT_EQ(pg_.Query(slowChunksSQL("NEW.page_id = '13'")), "") << pg_.lastError();
  WriteFile(tmp_ / "pages.json", fixture("ver2"));
  auto run = Start("syncer", {"-spaces", "DOC"}, env());
  ASSERT_TRUE(waitForSleeper(pg_, 120s)) << "page 13 never reached its chunk write";
  ASSERT_TRUE(pg_.Stop("immediate")) << pg_.lastError();
  ASSERT_TRUE(pg_.Start()) << pg_.lastError();
  auto second = run.get();

  // Per-page failures end neither the run nor the program: exit 0 and the summary line.
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_GE(summaryErrors(second.err), 1) << second.err;
  EXPECT_TRUE(Contains(second.err, "replace page chunks failed")) << second.err;
  // Page 13 is exactly as before, and none is a mixture. Pages share a commit: a page is new
  // exactly when the run did not report it failed (its transaction committed before the
  // crash), old when it did (it was in the crashed transaction, or written after it).
  const std::string versions = pageVersions(pg_);
  std::string expected;
  for (const char* id : {"11", "12", "13", "14"}) {
    const std::regex failedLine("replace page chunks failed[^\n]*page_id=" + std::string(id) + "(\n|$)");
    const bool failed = std::regex_search(second.err, failedLine);
    expected += std::string(expected.empty() ? "" : "\n") + id + (failed ? ":ver1" : ":ver2");
  }
  EXPECT_EQ(versions, expected) << second.err;
  EXPECT_NE(versions.find("13:ver1"), std::string::npos) << versions;
  // A space with errors keeps its poll time, so the next incremental run sees the pages again.
  EXPECT_EQ(pg_.Query("SELECT last_poll_at FROM rag_sync_state WHERE space_key = 'DOC'"), pollAfterFirst);

  ASSERT_EQ(pg_.Query(kDropSlowChunks), "") << pg_.lastError();
  auto third = sync();
  ASSERT_EQ(third.exitCode, 0) << third.err;
  EXPECT_EQ(summaryErrors(third.err), 0) << third.err;
  EXPECT_EQ(pageVersions(pg_), "11:ver2\n12:ver2\n13:ver2\n14:ver2");
  EXPECT_EQ(pg_.Query("SELECT status FROM rag_sync_logs ORDER BY id DESC LIMIT 1"), "success");
  EXPECT_NE(pg_.Query("SELECT last_poll_at FROM rag_sync_state WHERE space_key = 'DOC'"), pollAfterFirst);
}

TEST_F(SyncerDatabaseFaults, ServerGoneForTheRestOfTheRunEndsWithTheErrorSummary) {
  WriteFile(tmp_ / "pages.json", fixture("ver1"));
  ASSERT_EQ(sync().exitCode, 0);
  ASSERT_EQ(pageVersions(pg_), "11:ver1\n12:ver1\n13:ver1\n14:ver1");
  const std::string logsBefore = pg_.Query("SELECT count(*) FROM rag_sync_logs");

  // The server shuts down while the gateway answers page 12's embeddings, once page 11's
  // transaction has committed (a writer commits a group of pages within a quarter second).
  std::atomic<int> requests{0};
  gateway_.SetResponder([&](const FakeGatewayRequest& req) {
    if (++requests == 2) {
      for (int i = 0; i < 250 && pageVersions(pg_).rfind("11:ver2", 0) != 0; ++i)
        std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(pg_.Stop("fast")) << pg_.lastError();
    }
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < req.input.size(); ++i)
      data.push_back({{"index", i}, {"embedding", FakeGateway::VectorFor(req.input[i])}});
    return std::pair<int, std::string>(200, nlohmann::json{{"data", data}}.dump());
  });
  WriteFile(tmp_ / "pages.json", fixture("ver2"));
  auto began = std::chrono::steady_clock::now();
  // One request at a time, so that page 11 is stored before page 12's request goes out.
  auto serial = env();
  serial["EMBEDDING_CONCURRENCY"] = "1";
  auto second = RunProgram(Program("syncer"), {"-spaces", "DOC"}, serial, 300);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 120s) << "the run waited for the dead server";

  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(summaryErrors(second.err), 3) << second.err;
  // Unchanged access lists are not written again: the chunk write is the first to fail.
  EXPECT_TRUE(Contains(second.err, "replace page chunks failed")) << second.err;

  ASSERT_TRUE(pg_.Start()) << pg_.lastError();
  EXPECT_EQ(pageVersions(pg_), "11:ver2\n12:ver1\n13:ver1\n14:ver1");
  // The bookkeeping writes of the broken run were lost with the server: no log row.
  EXPECT_EQ(pg_.Query("SELECT count(*) FROM rag_sync_logs"), logsBefore);

  gateway_.Reset();
  auto third = sync();
  ASSERT_EQ(third.exitCode, 0) << third.err;
  EXPECT_EQ(summaryErrors(third.err), 0) << third.err;
  EXPECT_EQ(pageVersions(pg_), "11:ver2\n12:ver2\n13:ver2\n14:ver2");
}

TEST(FlowkeeperDatabaseFaults, CrashInsideTheSnapshotCommitLeavesThePreviousSnapshot) {
  PrivatePG pg;
  REQUIRE_PRIVATE_PG(pg);
  FakeGateway gateway;
  gateway.Start();
  const std::map<std::string, std::string> env = {{"DATABASE_URL", pg.URL()}, {"AIGW_BASE_URL", gateway.URL()}};
  auto flowkeeper = [&](const std::vector<std::string>& args) {
    return RunProgram(Program("flowkeeper"), args, env, 300);
  };

  GitRepo repo;
  repo.Write("a.bpmn", Definition("A", "first edition of A"));
  repo.Write("b.bpmn", Definition("B", "first edition of B"));
  const std::string c1 = repo.Commit();
  auto first = flowkeeper(GitSourceArgs("ops", repo, c1));
  ASSERT_EQ(first.exitCode, 0) << first.err;

  const std::string stateSQL =
      "SELECT string_agg(s.page_id || '=' || s.xml_hash || '/' || coalesce(c.texts, ''), ',' ORDER BY s.page_id) "
      "FROM rag_bpmn_sources s LEFT JOIN (SELECT page_id, md5(string_agg(chunk_id || chunk_text, '|' ORDER BY "
      "chunk_id)) "
      "texts FROM rag_chunks WHERE NOT is_deleted GROUP BY page_id) c ON c.page_id = s.page_id WHERE NOT s.is_deleted";
  const std::string before = pg.Query(stateSQL);
  ASSERT_FALSE(before.empty()) << pg.lastError();

  // Both definitions change and a third arrives; the commit's chunk rows wait, and the server
  // crashes in the middle of the snapshot transaction.
  repo.Write("a.bpmn", Definition("A", "second edition of A"));
  repo.Write("b.bpmn", Definition("B", "second edition of B"));
  repo.Write("c.bpmn", Definition("C", "new process C"));
  const std::string c2 = repo.Commit();
  ASSERT_EQ(pg.Query(slowChunksSQL("NEW.space_key = 'BPMN_OPS'")), "") << pg.lastError();
  auto run = Start("flowkeeper", GitSourceArgs("ops", repo, c2), env);
  ASSERT_TRUE(waitForSleeper(pg, 120s)) << "the snapshot commit never reached its chunk rows";
  ASSERT_TRUE(pg.Stop("immediate")) << pg.lastError();
  ASSERT_TRUE(pg.Start()) << pg.lastError();
  auto second = run.get();

  // A failed single run: the error line and exit status 1; the previous snapshot stands whole.
  EXPECT_EQ(second.exitCode, 1) << second.err;
  EXPECT_EQ(LogLines(second.err, "BPMN sync failed; source not reconciled on collection failure").size(), 1u)
      << second.err;
  EXPECT_EQ(pg.Query(stateSQL), before);

  ASSERT_EQ(pg.Query(kDropSlowChunks), "") << pg.lastError();
  auto third = flowkeeper(GitSourceArgs("ops", repo, c2));
  ASSERT_EQ(third.exitCode, 0) << third.err;
  auto done = LogLines(third.err, "BPMN source synchronized");
  ASSERT_EQ(done.size(), 1u) << third.err;
  EXPECT_EQ(done[0].value("documents", -1), 3);
  EXPECT_EQ(done[0].value("embedded", -1), 3);
  EXPECT_EQ(pg.Query("SELECT count(*) FROM rag_bpmn_sources WHERE source_id = 'ops' AND NOT is_deleted"), "3");
  EXPECT_EQ(pg.Query("SELECT count(DISTINCT page_id) FROM rag_chunks WHERE space_key = 'BPMN_OPS' AND NOT is_deleted "
                     "AND chunk_text LIKE '%edition%' AND chunk_text NOT LIKE '%second edition%'"),
            "0");
}

}  // namespace
}  // namespace lorewell::testing
