// Real processes at the same time on one database: eight programs starting together on an
// empty database (exactly one applies the migrations), two flowkeeper runs of one source (the
// source lock serialises them; the result equals one run), and a syncer run while flowkeeper
// commits.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "repository/migrations_data.h"
#include "support/fake_gateway.h"
#include "support/harness.h"
#include "support/migrated_db.h"
#include "support/testdb.h"

namespace lorewell::testing {
namespace {

using namespace harness;
using namespace std::chrono_literals;

// applied_now of the migration runner's line, from either log format; -1 when absent.
int appliedNow(const std::string& err) {
  std::smatch m;
  static const std::regex console(R"(database schema is up to date.*applied_now=(\d+))");
  if (std::regex_search(err, m, console)) return std::stoi(m[1]);
  for (const auto& l : LogLines(err, "database schema is up to date")) return l.value("applied_now", -1);
  return -1;
}

int summaryErrors(const std::string& log) {
  std::smatch m;
  // A run that found the space held by another skipped it; that is no error either.
  static const std::regex re(R"(sync job (?:completed successfully|skipped).*errors=(\d+))");
  return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
}

std::string pagesFixture(int n, const std::string& marker) {
  nlohmann::json pages = nlohmann::json::array();
  for (int i = 1; i <= n; ++i) {
    std::string body;
    for (int s = 1; s <= 3; ++s) {
      body += "<h2>Part " + std::to_string(s) + "</h2><p>";
      for (int w = 0; w < 60; ++w) body += marker + " page" + std::to_string(i) + " w" + std::to_string(w) + " ";
      body += "</p>";
    }
    auto p = FixturePage(std::to_string(100 + i), "DOC", "Page " + std::to_string(i), body);
    p["last_updated"] = "2099-01-01T00:00:00Z";
    pages.push_back(p);
  }
  return pages.dump();
}

TEST(Concurrency, EightProgramsStartTogetherOnAnEmptyDatabase) {
  LOREWELL_REQUIRE_DB();
  TestDatabase db("conc_fresh");  // no schema at all
  ASSERT_TRUE(db.ok()) << db.error();
  FakeGateway gateway;
  gateway.Start();
  TempDir tmp;
  WriteFile(tmp / "pages.json", pagesFixture(6, "ver1"));
  GitRepo repo;
  for (int i = 0; i < 4; ++i)
    repo.Write("p" + std::to_string(i) + ".bpmn", Definition("P" + std::to_string(i), "work"));
  const std::string commit = repo.Commit();

  const std::map<std::string, std::string> env = {{"DATABASE_URL", db.url()},
                                                  {"AIGW_BASE_URL", gateway.URL()},
                                                  {"FIXTURES_PATH", tmp / "pages.json"},
                                                  {"SOURCE_MODE", "fixture"},
                                                  {"CONFLUENCE_BASE_URL", ""}};
  std::vector<std::future<base::ProcessResult>> syncers, keepers;
  for (int i = 0; i < 4; ++i) {
    syncers.push_back(Start("syncer", {"-spaces", "DOC"}, env));
    keepers.push_back(
        Start("flowkeeper", GitSourceArgs("src" + std::to_string(i), repo, commit, "BPMN_S" + std::to_string(i)), env));
  }
  int applied = 0, migrators = 0;
  for (auto& f : syncers) {
    auto r = f.get();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(summaryErrors(r.err), 0) << r.err;
    int n = appliedNow(r.err);
    EXPECT_GE(n, 0) << r.err;
    applied += n;
    migrators += n > 0;
  }
  for (auto& f : keepers) {
    auto r = f.get();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LogLines(r.err, "BPMN source synchronized").size(), 1u) << r.err;
    int n = appliedNow(r.err);
    EXPECT_GE(n, 0) << r.err;
    applied += n;
    migrators += n > 0;
  }
  EXPECT_EQ(migrators, 1);
  const int files = static_cast<int>(repository::EmbeddedMigrations().size());
  EXPECT_EQ(applied, files);
  EXPECT_EQ(Query(db.url(), "SELECT count(*) FROM schema_migrations"), std::to_string(files));
  // Every page whole once, every source with its four definitions.
  EXPECT_EQ(Query(db.url(),
                  "SELECT count(DISTINCT page_id) || '/' || count(*) FROM rag_chunks WHERE space_key = 'DOC' "
                  "AND NOT is_deleted"),
            "6/" + Query(db.url(), "SELECT count(*) FROM rag_chunks WHERE space_key = 'DOC'"));
  EXPECT_EQ(Query(db.url(), "SELECT count(DISTINCT page_id) FROM rag_chunks WHERE space_key = 'DOC'"), "6");
  EXPECT_EQ(Query(db.url(),
                  "SELECT string_agg(source_id || ':' || n, ',' ORDER BY source_id) FROM (SELECT source_id, "
                  "count(*) n FROM rag_bpmn_sources WHERE NOT is_deleted GROUP BY source_id) s"),
            "src0:4,src1:4,src2:4,src3:4");
  // Each run is recorded; those that met the space held skipped it and wrote nothing over it.
  EXPECT_EQ(Query(db.url(), "SELECT count(*) FROM rag_sync_logs WHERE status IN ('success', 'skipped')"), "4");
  EXPECT_NE(Query(db.url(), "SELECT count(*) FROM rag_sync_logs WHERE status = 'success'"), "0");
}

class ConcurrencyOnMigrated : public FixtureSyncerTest {
 protected:
  ConcurrencyOnMigrated() : FixtureSyncerTest("conc") {}
  // The stored state of a BPMN source: documents with their hashes and a digest of their chunks.
  static std::string bpmnState(const std::string& url, const std::string& source) {
    return Query(
        url,
        "SELECT string_agg(s.page_id || '=' || s.xml_hash || '/' || coalesce(c.d, ''), ',' ORDER BY s.page_id) "
        "FROM rag_bpmn_sources s LEFT JOIN (SELECT page_id, md5(string_agg(chunk_id || chunk_text || "
        "coalesce(embedding::text, ''), '|' ORDER BY chunk_id)) d FROM rag_chunks WHERE NOT is_deleted GROUP BY "
        "page_id) c ON c.page_id = s.page_id WHERE s.source_id = '" +
            source + "' AND NOT s.is_deleted");
  }
};

TEST_F(ConcurrencyOnMigrated, TwoRunsOfOneSourceAreSerialisedAndEqualOneRun) {
  GitRepo repo;
  for (int i = 0; i < 6; ++i)
    repo.Write("d" + std::to_string(i) + ".bpmn", Definition("D" + std::to_string(i), "step"));
  const std::string commit = repo.Commit();
  // Slow answers keep both runs inside their embedding phase at the same time.
  gateway_.SetDelay(150ms);
  auto a = Start("flowkeeper", GitSourceArgs("same", repo, commit), env());
  auto b = Start("flowkeeper", GitSourceArgs("same", repo, commit), env());
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.exitCode, 0) << ra.err;
  EXPECT_EQ(rb.exitCode, 0) << rb.err;
  const std::string together = bpmnState(db_->url(), "same");
  EXPECT_EQ(Query(db_->url(), "SELECT count(*) FROM rag_bpmn_sources WHERE source_id = 'same' AND NOT is_deleted"),
            "6");
  EXPECT_EQ(Query(db_->url(), "SELECT count(*) FROM rag_bpmn_sources WHERE source_id = 'same'"), "6");

  // The same source synchronised once into a fresh database gives the same state.
  MigratedDatabase single("conc1");
  ASSERT_TRUE(single.ok());
  auto e = env();
  e["DATABASE_URL"] = single.url();
  gateway_.SetDelay(0ms);
  auto once = RunProgram(Program("flowkeeper"), GitSourceArgs("same", repo, commit), e);
  ASSERT_EQ(once.exitCode, 0) << once.err;
  EXPECT_EQ(bpmnState(single.url(), "same"), together);
}

TEST_F(ConcurrencyOnMigrated, SyncerRunsWhileFlowkeeperCommits) {
  WriteFile(tmp_ / "pages.json", pagesFixture(8, "ver1"));
  GitRepo repo;
  for (int i = 0; i < 5; ++i) repo.Write("f" + std::to_string(i) + ".bpmn", Definition("F" + std::to_string(i), "act"));
  const std::string commit = repo.Commit();
  gateway_.SetDelay(40ms);
  auto keeper = Start("flowkeeper", GitSourceArgs("busy", repo, commit), env());
  auto syncer = Start("syncer", {"-spaces", "DOC"}, env());
  auto rk = keeper.get(), rs = syncer.get();
  EXPECT_EQ(rk.exitCode, 0) << rk.err;
  EXPECT_EQ(rs.exitCode, 0) << rs.err;
  EXPECT_EQ(summaryErrors(rs.err), 0) << rs.err;
  EXPECT_EQ(
      Query(db_->url(), "SELECT count(DISTINCT page_id) FROM rag_chunks WHERE space_key = 'DOC' AND NOT is_deleted"),
      "8");
  EXPECT_EQ(Query(db_->url(), "SELECT count(*) FROM rag_bpmn_sources WHERE source_id = 'busy' AND NOT is_deleted"),
            "5");
  EXPECT_EQ(Query(db_->url(), "SELECT status FROM rag_sync_logs"), "success");
}

}  // namespace
}  // namespace lorewell::testing
