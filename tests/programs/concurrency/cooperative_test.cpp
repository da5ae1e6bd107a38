// Cooperative runs: several syncer processes over every enabled space at once divide the
// spaces of a loopback Confluence among themselves, and a worker killed on the way leaves its
// space to the others.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/scratch.h"
#include "support/fake_confluence.h"
#include "support/harness.h"

namespace lorewell::testing {
namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr int kSpaces = 12;
constexpr int kPagesPerSpace = 3;

std::string spaceKey(int i) { return fmt::format("S{:02d}", i); }

// The spaces a run's log says it fetched and worked through.
std::vector<std::string> spacesSynced(const std::string& log) {
  std::vector<std::string> out;
  static const std::regex re(R"(fetched pages from source .*space=(S\d\d))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

class CooperativeRuns : public FixtureSyncerTest {
 protected:
  CooperativeRuns() : FixtureSyncerTest("coop") {}
  void SetUp() override {
    FixtureSyncerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string values;
    for (int s = 1; s <= kSpaces; ++s) {
      values += fmt::format("{}('{}', 'Space {}')", s > 1 ? ", " : "", spaceKey(s), s);
      for (int p = 1; p <= kPagesPerSpace; ++p) {
        std::string body = "<h1>Section</h1><p>";
        for (int w = 0; w < 40; ++w) body += fmt::format("space{} page{} word{} ", s, p, w);
        wiki_.AddPage({.id = fmt::format("{}{:02d}", s, p),
                       .space = spaceKey(s),
                       .title = fmt::format("Page {} of {}", p, spaceKey(s)),
                       .body = body + "</p>"});
      }
    }
    ASSERT_EQ(Query(db_->url(),
                    "UPDATE rag_spaces SET enabled = false; INSERT INTO rag_spaces (space_key, name) "
                    "VALUES " +
                        values),
              "");
    // Every request waits a little, so that a space takes long enough for the workers to
    // overlap.
    wiki_.SetDelay(15ms);
    wiki_.Start();
  }

  std::map<std::string, std::string> liveEnv() const {
    auto e = env();
    e["SOURCE_MODE"] = "live";
    e["CONFLUENCE_BASE_URL"] = wiki_.URL();
    e["CONFLUENCE_TOKEN"] = wiki_.token();
    return e;
  }

  // Every space has a poll time (its last run was clean), a success status and all its pages.
  void expectAllSynchronised() {
    EXPECT_EQ(Query(db_->url(), "SELECT count(*) FROM rag_sync_state WHERE space_key LIKE 'S__'"),
              std::to_string(kSpaces));
    EXPECT_EQ(Query(db_->url(), "SELECT string_agg(DISTINCT last_sync_status, ',') FROM rag_spaces WHERE enabled"),
              "success");
    EXPECT_EQ(Query(db_->url(), "SELECT count(DISTINCT page_id) FROM rag_chunks WHERE NOT is_deleted"),
              std::to_string(kSpaces * kPagesPerSpace));
  }

  FakeConfluence wiki_;
};

TEST_F(CooperativeRuns, FourWorkersTakeEverySpaceExactlyOnce) {
  std::vector<std::future<base::ProcessResult>> workers;
  for (int i = 0; i < 4; ++i) workers.push_back(Start("syncer", {}, liveEnv()));
  std::map<std::string, int> takenBy;  // space -> how many workers synchronised it
  for (int i = 0; i < 4; ++i) {
    auto r = workers[i].get();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto spaces = spacesSynced(r.err);
    // Each one did its share: the spaces were divided, not done by the first one alone.
    EXPECT_FALSE(spaces.empty()) << "worker " << i << " synchronised nothing:\n" << r.err;
    for (const auto& s : spaces) ++takenBy[s];
  }
  for (int s = 1; s <= kSpaces; ++s) EXPECT_EQ(takenBy[spaceKey(s)], 1) << spaceKey(s);
  EXPECT_EQ(takenBy.size(), static_cast<size_t>(kSpaces));
  expectAllSynchronised();
  // One log row per worker, each naming only the spaces it took.
  EXPECT_EQ(Query(db_->url(), "SELECT count(*) FROM rag_sync_logs WHERE status = 'success'"), "4");
}

TEST_F(CooperativeRuns, AKilledWorkerLeavesItsSpaceToTheOthers) {
  TempDir logs;
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    pids.push_back(SpawnProgram(Program("syncer"), {}, liveEnv(), logs / ("worker" + std::to_string(i))));
    ASSERT_NE(pids.back(), 0);
  }
  // The first worker is killed once it is inside a space, before it can record it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (spacesSynced(ReadFile(logs / "worker0")).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(spacesSynced(ReadFile(logs / "worker0")).empty()) << ReadFile(logs / "worker0");
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(WaitProgram(pids[0], &status, 30));
  EXPECT_TRUE(WIFSIGNALED(status));
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(WaitProgram(pids[i], &status, 120)) << ReadFile(logs / ("worker" + std::to_string(i)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(logs / ("worker" + std::to_string(i)));
  }
  auto fifth = RunProgram(Program("syncer"), {}, liveEnv());
  EXPECT_EQ(fifth.exitCode, 0) << fifth.err;
  expectAllSynchronised();
}

// Slices of a schedule: -max-spaces ends the run after that many spaces, the most needed
// first (never synchronised, then the longest since the last sync), so that consecutive slices
// work through all of them and then start over with the oldest.
TEST_F(CooperativeRuns, MaxSpacesTakesTheMostNeededSpacesFirst) {
  // S03 and S07 were synchronised long ago, every other space never.
  ASSERT_EQ(Query(db_->url(),
                  "INSERT INTO rag_sync_state (space_key, last_poll_at) VALUES "
                  "('S03', now() - interval '2 days'), ('S07', now() - interval '1 day')"),
            "");
  std::vector<std::string> order;
  for (int slice = 0; slice < 3; ++slice) {
    auto r = RunProgram(Program("syncer"), {"-max-spaces", "5"}, liveEnv());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto taken = spacesSynced(r.err);
    EXPECT_EQ(taken.size(), 5u) << r.err;
    order.insert(order.end(), taken.begin(), taken.end());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"S01", "S02", "S04", "S05", "S06", "S08", "S09", "S10", "S11", "S12",
                                             "S03", "S07", "S01", "S02", "S04"}));
  expectAllSynchronised();
}

// Workers of one host write into one textfile directory: each file's series carry the
// worker's name, so that no two files hold the same series, and a failed run of a worker
// carries that worker's own last success over.
TEST_F(CooperativeRuns, WorkersOfOneHostWriteSeriesOfTheirOwn) {
  TempDir textfiles;
  auto workerEnv = [&](const std::string& worker) {
    auto e = liveEnv();
    e["LOREWELL_METRICS_WORKER"] = worker;
    e["LOREWELL_METRICS_FILE"] = textfiles / ("syncer-" + worker + ".prom");
    return e;
  };
  auto one = Start("syncer", {}, workerEnv("1"));
  auto two = Start("syncer", {}, workerEnv("2"));
  for (auto* run : {&one, &two}) {
    auto r = run->get();
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  static const std::regex lastSuccess(
      R"(lorewell_last_success_timestamp_seconds\{program="syncer",worker="1"\} (\S+))");
  std::string successBefore;
  for (const std::string worker : {"1", "2"}) {
    const std::string text = ReadFile(textfiles / ("syncer-" + worker + ".prom"));
    int samples = 0;
    for (const auto& line : base::Split(text, "\n")) {
      if (line.empty() || line[0] == '#') continue;
      ++samples;
      EXPECT_TRUE(Contains(line, "worker=\"" + worker + "\"")) << line;
    }
    EXPECT_GT(samples, 0);
    std::smatch m;
    if (worker == "1" && std::regex_search(text, m, lastSuccess)) successBefore = m[1];
  }
  ASSERT_FALSE(successBefore.empty());

  auto failing = workerEnv("1");
  failing["CONFLUENCE_TOKEN"] = "not-the-token";
  auto r = RunProgram(Program("syncer"), {}, failing);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string after = ReadFile(textfiles / "syncer-1.prom");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(after, m, lastSuccess)) << after;
  EXPECT_EQ(m[1], successBefore);
}

}  // namespace
}  // namespace lorewell::testing
