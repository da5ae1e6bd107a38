// The syncer program as a process: configuration from the environment, one run, exit status
// and the summary line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_gateway.h"
#include "support/migrated_db.h"
#include "support/process.h"

namespace lorewell::testing {
namespace {

// Runs the syncer as a separate process against a new migrated database and a loopback gateway,
// then judges it by exit status, stderr and the rows it leaves. SetUp prepares the database, the
// gateway and a fixture path; a test writes the fixture file or leaves it missing, passes Env() or
// an altered copy, and launches the program. Results are read through psql, another process, so
// only committed rows count.
class SyncerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOREWELL_REQUIRE_DB();
    db_ = std::make_unique<MigratedDatabase>("syncprog");
    ASSERT_TRUE(db_->ok()) << db_->error();
    gateway_.Start();
    fixtures_ = (std::filesystem::temp_directory_path() / ("syncprog-" + db_->name() + ".json")).string();
  }
  void TearDown() override {
    // TearDown also runs when SetUp ended early, and fixtures_ is then still empty because it is
    // set last.
    if (!fixtures_.empty()) std::filesystem::remove(fixtures_);
  }

  std::map<std::string, std::string> Env() const {
    return {{"DATABASE_URL", db_->url()}, {"AIGW_BASE_URL", gateway_.URL()}, {"FIXTURES_PATH", fixtures_},
            {"SOURCE_MODE", "fixture"}, {"CONFLUENCE_BASE_URL", ""}};
  }

  // The psql flags strip headers, alignment and status text. With the trailing newlines removed, a
  // one-row result compares equal to a plain literal. A failing statement is reported, but the
  // test goes on.
  std::string Q(const std::string& sql) {
    auto r = RunProgram("psql", {"-X", "-A", "-t", "-q", db_->url(), "-c", sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  std::unique_ptr<MigratedDatabase> db_;
  FakeGateway gateway_;
  std::string fixtures_;
};

TEST_F(SyncerProgramTest, RunsOnceOverTheNamedSpaces) {
  std::ofstream(fixtures_) << R"([
    {"page_id":"1","space_key":"A","title":"Alpha","version":1,"last_updated":"2026-01-01T00:00:00Z",
     "url":"https://wiki/1","body_storage":"<h1>Alpha</h1><p>Первая страница пространства A.</p>"},
    {"page_id":"2","space_key":"B","title":"Beta","version":1,"last_updated":"2026-01-01T00:00:00Z",
     "url":"https://wiki/2","body_storage":"<p>Second page</p>"},
    {"page_id":"3","space_key":"C","title":"Gamma","version":1,"last_updated":"2026-01-01T00:00:00Z",
     "url":"https://wiki/3","body_storage":"<p>not requested</p>"}])";
  // A capitalised mode is not "live": the fixture file is read even with a base URL set.
  auto env = Env();
  env["SOURCE_MODE"] = "Live";
  env["CONFLUENCE_BASE_URL"] = "http://127.0.0.1:1";
  // Blanks and empty entries in the list must drop out: the log row below reads "A,B", and page 3
  // of space C leaves no chunks.
  auto r = RunProgram(Program("syncer"), {"-spaces", ", A ,, B"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("source=fixture"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sync job completed successfully"), std::string::npos) << r.err;
  EXPECT_EQ(Q("SELECT space_key || ' ' || status || ' ' || pages_synced FROM rag_sync_logs"), "A,B success 2");
  EXPECT_EQ(Q("SELECT string_agg(DISTINCT page_id, ',' ORDER BY page_id) FROM rag_chunks"), "1,2");
}

TEST_F(SyncerProgramTest, NoEnabledSpacesIsASuccessfulEmptyRun) {
  std::ofstream(fixtures_) << "[]";
  // Without -spaces the program takes the enabled spaces, so disabling all of them gives an empty
  // run. The brackets in the query below make the empty space_key visible.
  Q("UPDATE rag_spaces SET enabled = false");
  auto r = RunProgram(Program("syncer"), {}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Q("SELECT '[' || space_key || '] ' || status || ' ' || pages_synced FROM rag_sync_logs"),
            "[] success 0");
}

TEST_F(SyncerProgramTest, EveryFetchFailingStillExitsZeroWithTheErrorCount) {
  // The seeded spaces are enabled; the fixture file is missing, so each fetch fails.
  std::filesystem::remove(fixtures_);
  auto r = RunProgram(Program("syncer"), {}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("sync job completed successfully"), std::string::npos) << r.err;
  // One error for each enabled seeded space. Failed fetches show in this count and in the log
  // row's status, not in the exit status.
  EXPECT_NE(r.err.find("errors=3"), std::string::npos) << r.err;
  EXPECT_EQ(Q("SELECT status FROM rag_sync_logs"), "error");
}

TEST(SyncerProgram, UnreachableDatabaseIsFatal) {
  // This test needs no database, so it stands outside the fixture; connect_timeout bounds the wait
  // if the connection hangs instead of being refused.
  auto r = RunProgram(Program("syncer"), {},
                      {{"DATABASE_URL", "postgres://postgres:x@127.0.0.1:1/none?sslmode=disable&connect_timeout=2"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("failed to connect to repository"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lorewell::testing
