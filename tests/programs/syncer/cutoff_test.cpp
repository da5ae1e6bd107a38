// A run ended at any moment, by SIGTERM or by kill -9, leaves every page of the index wholly
// as it was or wholly as the run wrote it: access list, chunks, vectors and page source of one
// version. In particular a restricted page whose new version is public never shows its old,
// restricted text to everyone.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_gateway.h"
#include "support/harness.h"
#include "support/migrated_db.h"
#include "support/process.h"

namespace lorewell::testing {
namespace {

constexpr int kPages = 30;

// The fixture file of the space: version 1 restricted to group:hr with salary text, version 2
// public with the text gone.
std::string Fixture(int version) {
  std::string out = "[";
  for (int i = 1; i <= kPages; ++i) {
    if (i > 1) out += ",";
    const std::string id = std::to_string(i);
    const std::string body = version == 1 ? "<p>SALARY of employee " + id + " is " + std::to_string(1000 * i) + "</p>"
                                          : "<p>public notes of page " + id + "</p>";
    out += R"({"page_id":")" + id + R"(","space_key":"HR","title":"Page )" + id + R"(","version":)" +
           std::to_string(version) + R"(,"last_updated":"2026-01-0)" + std::to_string(version) +
           R"(T00:00:00Z","url":"https://wiki/)" + id + R"(","body_storage":")" + body + "\"";
    if (version == 1) out += R"(,"read_restrictions":[["group:hr"]])";
    out += "}";
  }
  return out + "]";
}

// A migrated database, a fake gateway and the fixture file `fixtures_` in a scratch folder;
// the runs embed one batch at a time.
class SyncerCutOffTest : public harness::FixtureSyncerTest {
 protected:
  SyncerCutOffTest() : FixtureSyncerTest("cutoff") {}

  std::map<std::string, std::string> Env() const {
    auto e = env();
    e["EMBEDDING_CONCURRENCY"] = "1";
    return e;
  }

  std::string Q(const std::string& sql) { return harness::Psql(db_->url(), sql); }

  // Until the killed run's server session is gone, its lock on the space would make the next
  // run skip the space.
  void WaitForOtherSessionsToEnd() {
    for (int i = 0; i < 250; ++i) {
      if (Q("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()") ==
          "0")
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the killed run's database sessions did not end";
  }

  // One line per page: which version its chunks, access list and source are of, and how many
  // of its live chunks lack their vector in the active slot.
  std::vector<std::string> PageStates() {
    const std::string rows = Q(R"(
SELECT p.id || ' ' ||
  COALESCE((SELECT string_agg(DISTINCT CASE WHEN chunk_text LIKE '%SALARY%' THEN 'old'
                                            WHEN chunk_text LIKE '%public%' THEN 'new' ELSE '?' END, '+')
            FROM rag_chunks c WHERE c.page_id = p.id AND NOT c.is_deleted), 'none') || ' ' ||
  COALESCE((SELECT string_agg(array_to_string(principals, '|'), ';' ORDER BY level)
            FROM rag_page_acl a WHERE a.page_id = p.id), 'public') || ' ' ||
  COALESCE((SELECT CASE WHEN body LIKE '%SALARY%' THEN 'old' WHEN body LIKE '%public%' THEN 'new' ELSE '?' END
            FROM rag_page_sources s WHERE s.page_id = p.id), 'none') || ' ' ||
  (SELECT count(*) FROM rag_chunks c LEFT JOIN rag_vectors_active v USING (chunk_id)
   WHERE c.page_id = p.id AND NOT c.is_deleted
     AND (c.embedding IS NULL OR v.embedding IS NULL OR v.embedding <> c.embedding))
FROM (SELECT g::text AS id FROM generate_series(1, 30) g) p ORDER BY p.id::int)");
    std::vector<std::string> out;
    std::istringstream in(rows);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Every page either wholly version 1 or wholly version 2; returns how many are version 2.
  int CheckWhole(const std::string& err) {
    int fresh = 0;
    const auto states = PageStates();
    EXPECT_EQ(states.size(), static_cast<size_t>(kPages));
    for (size_t i = 0; i < states.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      const std::string old = id + " old group:hr old 0", now = id + " new public new 0";
      EXPECT_TRUE(states[i] == old || states[i] == now) << states[i] << "\n" << err;
      if (states[i] == now) ++fresh;
    }
    return fresh;
  }

  const std::string fixtures_ = tmp_ / "pages.json";
};

TEST_F(SyncerCutOffTest, EveryPageIsWhollyOldOrWhollyNewAfterASignalOrAKillAtAnyMoment) {
  struct Moment {
    int signal;
    size_t afterRequests;  // the signal goes once the gateway has seen this many requests
  };
  const Moment moments[] = {{SIGTERM, 1},  {SIGTERM, 4}, {SIGTERM, 9}, {SIGTERM, 15}, {SIGTERM, 22},
                            {SIGTERM, 28}, {SIGKILL, 2}, {SIGKILL, 8}, {SIGKILL, 17}, {SIGKILL, 26}};
  int partial = 0;
  for (const auto& m : moments) {
    SCOPED_TRACE(std::string(m.signal == SIGTERM ? "SIGTERM" : "SIGKILL") + " after " +
                 std::to_string(m.afterRequests) + " requests");
    // Every page restricted, with its salary text.
    gateway_.SetDelay(std::chrono::milliseconds(0));
    std::ofstream(fixtures_) << Fixture(1);
    auto restore = RunProgram(Program("syncer"), {"-spaces", "HR", "-force-all"}, Env());
    ASSERT_EQ(restore.exitCode, 0) << restore.err;
    ASSERT_EQ(CheckWhole(restore.err), 0);

    // The new, public versions, with a run cut short part-way.
    std::ofstream(fixtures_) << Fixture(2);
    gateway_.SetDelay(std::chrono::milliseconds(60));
    gateway_.ClearRequests();
    const std::string errPath = fixtures_ + ".stderr";
    pid_t pid = SpawnProgram(Program("syncer"), {"-spaces", "HR", "-force-all"}, Env(), errPath);
    ASSERT_NE(pid, 0);
    for (int i = 0; i < 1000 && gateway_.RequestCount() < m.afterRequests; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, m.signal);
    int status = 0;
    ASSERT_TRUE(WaitProgram(pid, &status)) << "the syncer did not end";
    std::ifstream in(errPath);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (m.signal == SIGTERM) {
      ASSERT_TRUE(WIFEXITED(status)) << err;
      EXPECT_EQ(WEXITSTATUS(status), 143) << err;
    }
    WaitForOtherSessionsToEnd();
    const int fresh = CheckWhole(err);
    if (fresh > 0 && fresh < kPages) ++partial;
  }
  // The moments fell inside the runs, not all before or after them.
  EXPECT_GE(partial, 6);

  // A whole run afterwards brings every page to its new version.
  gateway_.SetDelay(std::chrono::milliseconds(0));
  auto last = RunProgram(Program("syncer"), {"-spaces", "HR", "-force-all"}, Env());
  ASSERT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(CheckWhole(last.err), kPages);
}

}  // namespace
}  // namespace lorewell::testing
