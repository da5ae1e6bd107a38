// The syncer program as an operator runs it: the source mode it is given, the outcome a
// scheduler sees, retries of overloaded peers, a model that does not fit the index, and two
// runs that overlap.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "support/fake_confluence.h"
#include "support/fake_gateway.h"
#include "support/harness.h"
#include "support/migrated_db.h"
#include "support/process.h"

namespace lorewell::testing {
namespace {

using namespace harness;
using namespace std::chrono_literals;

class SyncerOperationsTest : public FixtureSyncerTest {
 protected:
  SyncerOperationsTest() : FixtureSyncerTest("syncops") {}

  std::map<std::string, std::string> Env() const {
    auto e = env();
    e["LOREWELL_METRICS_FILE"] = tmp_ / "syncer.prom";
    return e;
  }
  std::string Q(const std::string& sql) const { return Query(db_->url(), sql); }
  std::string Metrics() const {
    std::ifstream in(tmp_ / "syncer.prom");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Pages of space DOC, each with one chunk.
  // `edition` changes every page's text, so that a later run must embed it again.
  void WritePages(int n, const std::string& edition = "") {
    nlohmann::json pages = nlohmann::json::array();
    for (int i = 1; i <= n; ++i)
      pages.push_back(FixturePage(std::to_string(i), "DOC", "Page " + std::to_string(i),
                                  "<p>Text of page " + std::to_string(i) + " for the index." + edition + "</p>"));
    WriteFile(tmp_ / "pages.json", pages.dump());
  }
};

TEST_F(SyncerOperationsTest, SourceModeMustBeOneTheProgramKnows) {
  WritePages(1);
  struct Case {
    std::string mode, baseURL;
    int exit;
    std::string message;
  };
  const Case cases[] = {
      {"", "", 0, "sync job completed successfully"},
      {"fixture", "http://127.0.0.1:1", 0, "sync job completed successfully"},
      // A missing secret must not fill a production database from the demo file.
      {"live", "", 1, "CONFLUENCE_BASE_URL is required in live mode"},
      {"LIVE", "http://127.0.0.1:1", 1, "SOURCE_MODE must be fixture or live, not \\\"LIVE\\\""},
      {"Live", "", 1, "SOURCE_MODE must be fixture or live, not \\\"Live\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto env = Env();
    env["SOURCE_MODE"] = c.mode;
    env["CONFLUENCE_BASE_URL"] = c.baseURL;
    const std::string logsBefore = Q("SELECT count(*) FROM rag_sync_logs");
    auto r = RunProgram(Program("syncer"), {"-spaces", "DOC"}, env);
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    if (c.exit != 0) {
      // Refused before anything connects: no migration line, no run.
      EXPECT_FALSE(Contains(r.err, "database schema is up to date")) << r.err;
      EXPECT_EQ(Q("SELECT count(*) FROM rag_sync_logs"), logsBefore);
    }
  }
}

TEST_F(SyncerOperationsTest, OutcomeDecidesTheFinalEventAndExitStatus) {
  WritePages(2);
  Q("UPDATE rag_spaces SET enabled = (space_key = 'DOC')");
  auto lastSuccess = [this] {
    std::smatch m;
    const std::string text = Metrics();
    if (!std::regex_search(text, m, std::regex(R"(lorewell_last_success_timestamp_seconds\{program="syncer"\} (\S+))")))
      return std::string("absent");
    return std::string(m[1]);
  };
  auto ok = RunProgram(Program("syncer"), {}, Env());
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  const std::string succeededAt = lastSuccess();
  ASSERT_NE(succeededAt, "absent") << Metrics();

  // Page 2's text makes the gateway fail: one page of two fails. The run exits 0, but it is
  // no success: the last success stays that of the run before.
  WritePages(2, " Edited.");
  gateway_.SetResponder([](const FakeGatewayRequest& req) -> std::pair<int, std::string> {
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < req.input.size(); ++i) {
      if (Contains(req.input[i], "page 2")) return {500, "broken"};
      data.push_back({{"index", i}, {"embedding", FakeGateway::VectorFor(req.input[i])}});
    }
    return {200, nlohmann::json{{"data", data}}.dump()};
  });
  auto partial = RunProgram(Program("syncer"), {"-force-all"}, Env());
  EXPECT_EQ(partial.exitCode, 0) << partial.err;
  EXPECT_TRUE(Contains(partial.err, "WRN sync job completed with errors pages_synced=1")) << partial.err;
  EXPECT_EQ(lastSuccess(), succeededAt) << Metrics();

  // Every page fails: nothing was synchronized, the run failed. (Both texts change, or the
  // stored vectors of the unchanged page would be reused without asking the gateway.)
  WritePages(2, " Edited again.");
  gateway_.Reset();
  gateway_.FailWith(500, "down");
  auto failed = RunProgram(Program("syncer"), {"-force-all"}, Env());
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_TRUE(Contains(failed.err, "ERR sync job failed")) << failed.err;
  // The first error is shown, the count is in the sync log row.
  EXPECT_TRUE(Contains(failed.err, "error=\"aigw embeddings status 500: down\"")) << failed.err;
  EXPECT_EQ(Q("SELECT error_message FROM rag_sync_logs ORDER BY id DESC LIMIT 1"), "2 errors during sync");
  EXPECT_EQ(Q("SELECT status FROM rag_sync_logs ORDER BY id DESC LIMIT 1"), "error");
  // The failed run is the last run; the last success is the first run's, read from the file.
  EXPECT_EQ(lastSuccess(), succeededAt) << Metrics();
  EXPECT_TRUE(Contains(Metrics(), "lorewell_run_duration_seconds{program=\"syncer\"}")) << Metrics();

  // A missing fixture file fails every space: the first fetch error is the one shown.
  std::filesystem::remove(tmp_ / "pages.json");
  gateway_.Reset();
  auto unreadable = RunProgram(Program("syncer"), {}, Env());
  EXPECT_EQ(unreadable.exitCode, 1) << unreadable.err;
  EXPECT_TRUE(Contains(unreadable.err, "sync job failed pages_synced=0")) << unreadable.err;
  EXPECT_TRUE(Contains(unreadable.err, "duration_ms") &&
              Contains(unreadable.err.substr(unreadable.err.find("sync job failed")), "error=\"read fixtures file"))
      << unreadable.err;
}

TEST_F(SyncerOperationsTest, OverloadedPeersAreAskedAgain) {
  FakeConfluence wiki;
  for (int i = 1; i <= 3; ++i)
    wiki.AddPage({.id = std::to_string(70 + i),
                  .space = "LIVE",
                  .title = "Live " + std::to_string(i),
                  .body = "<p>Body of live page " + std::to_string(i) + "</p>"});
  // The first listing answer is "slow down, retry in a second"; the second listing page is a
  // 503 that clears.
  wiki.FailListingRequest(1, 429, "{\"message\":\"rate limited\"}", "1");
  wiki.FailListingRequest(3, 503, "{\"message\":\"maintenance\"}");
  wiki.Start();
  // The gateway is unavailable once, then answers.
  gateway_.FailAfter(0, 503, "warming up");
  std::thread clear([this] {
    for (int i = 0; i < 400 && gateway_.RequestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    gateway_.Reset();
  });

  auto env = Env();
  env["SOURCE_MODE"] = "live";
  env["CONFLUENCE_BASE_URL"] = wiki.URL();
  env["CONFLUENCE_TOKEN"] = wiki.token();
  // One embedding request at a time, so that exactly one meets the unavailable gateway.
  env["EMBEDDING_CONCURRENCY"] = "1";
  const auto began = std::chrono::steady_clock::now();
  auto r = RunProgram(Program("syncer"), {"-spaces", "LIVE"}, env);
  clear.join();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s) << "Retry-After and the back-off were not waited for";
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "sync job completed successfully pages_synced=3")) << r.err;
  EXPECT_TRUE(Contains(r.err, "WRN request failed, retrying")) << r.err;
  EXPECT_TRUE(Contains(r.err, "status=429")) << r.err;
  EXPECT_TRUE(Contains(r.err, "peer=embeddings")) << r.err;
  EXPECT_EQ(Q("SELECT count(DISTINCT page_id) FROM rag_chunks"), "3");
  const std::string metrics = Metrics();
  EXPECT_TRUE(Contains(metrics, "lorewell_http_retries_total{peer=\"confluence\",program=\"syncer\"} 2")) << metrics;
  EXPECT_TRUE(Contains(metrics, "lorewell_http_retries_total{peer=\"embeddings\",program=\"syncer\"} 1")) << metrics;
  EXPECT_TRUE(wiki.Problems().empty()) << base::Join(wiki.Problems(), "\n");
}

// A run that stops early is recorded as a failed run, with what it did before the stop.
TEST_F(SyncerOperationsTest, AModelOfAnotherDimensionEndsTheRunAsAFailedRun) {
  WritePages(3);
  Q("UPDATE rag_spaces SET enabled = (space_key = 'DOC')");
  ASSERT_EQ(RunProgram(Program("syncer"), {}, Env()).exitCode, 0);
  const std::string firstMetrics = Metrics();

  // Page 3 left the space and the others changed: the forced run prunes page 3, then meets a
  // model of another size at its first embedding.
  WritePages(2, " Edited.");
  Q("INSERT INTO rag_query_cache (query_hash, query_text, answer, expires_at) "
    "VALUES ('h', 'q', 'a', NOW() + interval '1 hour') RETURNING id");
  gateway_.SetResponder([](const FakeGatewayRequest& req) {
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < req.input.size(); ++i)
      data.push_back({{"index", i}, {"embedding", std::vector<float>(1024, 0.03f)}});
    return std::pair<int, std::string>(200, nlohmann::json{{"data", data}}.dump());
  });
  const size_t requestsBefore = gateway_.RequestCount();
  auto r = RunProgram(Program("syncer"), {"-force-all"}, Env());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string reason =
      "embedding dimension mismatch: model nomic-embed-text-v2-moe returned 1024 dimensions, the index holds 768";
  EXPECT_TRUE(Contains(r.err, "ERR sync job failed pages_synced=1")) << r.err;
  EXPECT_TRUE(Contains(r.err, "error=\"" + reason + "\"")) << r.err;
  // Only the requests already in flight together with the first (EMBEDDING_CONCURRENCY, 4)
  // went out: none after its answer.
  EXPECT_LE(gateway_.RequestCount() - requestsBefore, 4u) << "the run went on paying for embeddings";
  EXPECT_FALSE(Contains(r.err, "batch embeddings failed")) << r.err;
  // The changed pages keep what they had; the pruned one is gone.
  EXPECT_EQ(Q("SELECT string_agg(DISTINCT page_id, ',' ORDER BY page_id) FROM rag_chunks WHERE NOT is_deleted"), "1,2");
  EXPECT_EQ(Q("SELECT count(*) FROM rag_chunks WHERE chunk_text LIKE '%Edited%'"), "0");

  // Recorded like any failed run: the log row with the reason, the space's status, the
  // cache emptied (a page was pruned), the metrics file.
  EXPECT_EQ(Q("SELECT status || ' ' || pages_synced || ' ' || errors_count || ': ' || error_message "
              "FROM rag_sync_logs ORDER BY id DESC LIMIT 1"),
            "error 1 1: sync stopped after 1 pages: " + reason);
  EXPECT_EQ(Q("SELECT last_sync_status || ': ' || last_sync_error FROM rag_spaces WHERE space_key = 'DOC'"),
            "partial_error: " + reason);
  EXPECT_EQ(Q("SELECT count(*) FROM rag_query_cache"), "0");
  EXPECT_TRUE(Contains(Metrics(), "lorewell_sync_events_total{event=\"sync\",status=\"error\"} 1")) << Metrics();
  std::smatch before, after;
  const std::string lastMetrics = Metrics();
  const std::regex last(R"(lorewell_last_success_timestamp_seconds\{program="syncer"\} (\S+))");
  ASSERT_TRUE(std::regex_search(firstMetrics, before, last) && std::regex_search(lastMetrics, after, last));
  EXPECT_EQ(after[1], before[1]);
}

// A gateway at a wrong path answers 404 to every request: the run ends at the first answer
// as a failure, though the deletion it made first counts as a synced page.
TEST_F(SyncerOperationsTest, AGatewayThatCannotServeEndsTheRunAsAFailure) {
  auto gone = FixturePage("0", "DOC", "Gone", "");
  gone["operation"] = "delete";
  nlohmann::json pages = nlohmann::json::array({gone});
  for (int i = 1; i <= 6; ++i)
    pages.push_back(
        FixturePage(std::to_string(i), "DOC", "Page " + std::to_string(i), "<p>Text " + std::to_string(i) + "</p>"));
  WriteFile(tmp_ / "pages.json", pages.dump());
  auto env = Env();
  const std::string url = gateway_.URL() + "/wrong";
  env["AIGW_BASE_URL"] = url;
  env["AIGW_TOKEN"] = "gateway-secret";

  auto r = RunProgram(Program("syncer"), {"-spaces", "DOC"}, env);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string reason = "embedding gateway cannot serve: POST \\\"" + url + "/embeddings\\\" answered 404";
  EXPECT_TRUE(Contains(r.err, "ERR sync job failed pages_synced=1")) << r.err;
  EXPECT_TRUE(Contains(r.err, "error=\"" + reason)) << r.err;
  EXPECT_FALSE(Contains(r.err, "gateway-secret")) << r.err;
  EXPECT_FALSE(Contains(r.err, "request failed, retrying")) << r.err;
  EXPECT_FALSE(Contains(r.err, "batch embeddings failed")) << r.err;
  EXPECT_EQ(Q("SELECT status || ' ' || pages_synced FROM rag_sync_logs ORDER BY id DESC LIMIT 1"), "error 1");
  EXPECT_TRUE(Contains(Q("SELECT error_message FROM rag_sync_logs ORDER BY id DESC LIMIT 1"),
                       "sync stopped after 1 pages: embedding gateway cannot serve: POST \"" + url))
      << Q("SELECT error_message FROM rag_sync_logs");
  EXPECT_TRUE(Contains(Metrics(), "lorewell_last_run_timestamp_seconds{program=\"syncer\"}")) << Metrics();
  EXPECT_FALSE(Contains(Metrics(), "lorewell_last_success_timestamp_seconds")) << Metrics();
}

// A fixture file with one byte that is not UTF-8 fails the space; the failure, whose text
// quotes the byte, is recorded all the same.
TEST_F(SyncerOperationsTest, AFailureQuotingBytesThatAreNotUTF8IsRecorded) {
  WritePages(1);
  std::ifstream in(tmp_ / "pages.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.replace(text.find("Text of page"), 4, "T\xe9xt");
  WriteFile(tmp_ / "pages.json", text);

  auto r = RunProgram(Program("syncer"), {"-spaces", "DOC"}, Env());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "ERR sync job failed")) << r.err;
  const std::string logged = Q("SELECT status || ': ' || error_message FROM rag_sync_logs");
  EXPECT_TRUE(logged.starts_with("error: unmarshal fixtures: ")) << logged;
  EXPECT_TRUE(Contains(logged, "last read: '\"<p>T\uFFFDx")) << logged;
  EXPECT_EQ(Q("SELECT last_sync_status || ': ' || last_sync_error FROM rag_spaces WHERE space_key = 'DOC'"), logged);
}

TEST_F(SyncerOperationsTest, AnOverlappingRunSkipsTheSpaceTheFirstRunHolds) {
  WritePages(4);
  gateway_.SetDelay(700ms);  // the first run takes a few seconds
  auto first = Start("syncer", {"-spaces", "DOC"}, Env());
  for (int i = 0; i < 1000 && gateway_.RequestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(gateway_.RequestCount(), 0u) << "the first run never embedded";

  auto env = Env();
  env["LOREWELL_METRICS_FILE"] = tmp_ / "second.prom";
  auto second = RunProgram(Program("syncer"), {"-spaces", "DOC"}, env);
  auto firstResult = first.get();

  // Skipping is no failure, but no success of its own either: the last success is left to
  // the run that holds the space.
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(Contains(second.err, "WRN space is being synchronized by another run, skipped space=DOC")) << second.err;
  EXPECT_TRUE(
      Contains(second.err, "INF sync job skipped, every space is being synchronized by another run pages_synced=0"))
      << second.err;
  EXPECT_TRUE(Contains(second.err, "skipped=DOC")) << second.err;
  std::ifstream secondFile(tmp_ / "second.prom");
  const std::string secondMetrics((std::istreambuf_iterator<char>(secondFile)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Contains(secondMetrics, "lorewell_sync_events_total{event=\"sync\",status=\"skipped\"} 1"))
      << secondMetrics;
  EXPECT_FALSE(Contains(secondMetrics, "lorewell_last_success_timestamp_seconds")) << secondMetrics;
  EXPECT_FALSE(Contains(second.err, "fetched pages from source")) << second.err;
  ASSERT_EQ(firstResult.exitCode, 0) << firstResult.err;
  EXPECT_TRUE(Contains(firstResult.err, "pages_synced=4")) << firstResult.err;
  // Every page was embedded once, by the first run.
  EXPECT_EQ(gateway_.RequestCount(), 4u);
  // The skipped run wrote no status over the first run's; its log row shows no error.
  EXPECT_EQ(Q("SELECT string_agg(status || ' ' || pages_synced, ',' ORDER BY id) FROM rag_sync_logs"),
            "skipped 0,success 4");
  EXPECT_EQ(Q("SELECT last_sync_status || ' ' || pages_count FROM rag_spaces WHERE space_key = 'DOC'"), "success 4");

  // Once the first run is over, the space is free again.
  gateway_.Reset();
  auto third = RunProgram(Program("syncer"), {"-spaces", "DOC", "-force-all"}, Env());
  EXPECT_TRUE(Contains(third.err, "pages_synced=4")) << third.err;
}

// The two programs' files as the node-exporter textfile collector reads them: one metric
// family may come from both files only with the same help and type, and no sample (name and
// labels) may come twice.
TEST_F(SyncerOperationsTest, BothProgramsShareOneTextfileDirectory) {
  WritePages(3);
  const std::string dir = tmp_ / "textfile";
  std::filesystem::create_directories(dir);
  auto env = Env();
  env["LOREWELL_METRICS_FILE"] = dir + "/syncer.prom";
  auto syncer = RunProgram(Program("syncer"), {"-spaces", "DOC"}, env);
  ASSERT_EQ(syncer.exitCode, 0) << syncer.err;
  GitRepo repo;
  repo.Write("processes/limits.bpmn", Definition("Limits", "Check the card limits"));
  const std::string commit = repo.Commit();
  auto flowkeeper = RunProgram(Program("flowkeeper"), GitSourceArgs("git-ops", repo, commit),
                               {{"DATABASE_URL", db_->url()},
                                {"AIGW_BASE_URL", gateway_.URL()},
                                {"LOREWELL_METRICS_FILE", dir + "/flowkeeper.prom"}});
  ASSERT_EQ(flowkeeper.exitCode, 0) << flowkeeper.err;

  const auto promtool = base::LookPath("promtool");
  ASSERT_TRUE(promtool) << "promtool is missing (Debian package prometheus, scripts/setup)";
  std::map<std::string, std::string> helpAndType;  // family -> "help|type" of the first file
  std::map<std::string, std::string> sampleFile;   // name{labels} -> file
  std::map<std::string, std::string> text;
  for (const std::string file : {"syncer.prom", "flowkeeper.prom"}) {
    SCOPED_TRACE(file);
    std::ifstream in(dir + "/" + file);
    std::stringstream content;
    content << in.rdbuf();
    text[file] = content.str();

    // Exit status 1 is a file that does not parse; 3 a lint finding. The only findings allowed
    // are the two gauges whose names end in _total, which the monitoring already uses.
    base::Command check;
    check.argv = {*promtool, "check", "metrics"};
    check.stdinData = text[file];
    auto checked = base::RunProcess(base::Background(), check);
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_TRUE(checked->exitCode == 0 || checked->exitCode == 3) << checked->out << checked->err;
    for (const auto& finding : base::Split(checked->out + checked->err, "\n")) {
      if (base::TrimSpace(finding).empty()) continue;
      EXPECT_TRUE(finding.starts_with("lorewell_chunks_total non-counter") ||
                  finding.starts_with("lorewell_bpmn_processes_indexed_total non-counter"))
          << finding;
    }

    std::map<std::string, std::string> families;
    for (const auto& line : base::Split(text[file], "\n")) {
      if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
        const std::string rest = line.substr(7);
        const std::string name = rest.substr(0, rest.find(' '));
        families[name] += rest.substr(name.size()) + "|";
      } else if (!line.empty()) {
        const std::string sample = line.substr(0, line.rfind(' '));
        auto [it, fresh] = sampleFile.emplace(sample, file);
        EXPECT_TRUE(fresh) << sample << " is in " << it->second << " and " << file;
      }
    }
    for (const auto& [name, description] : families) {
      auto [it, fresh] = helpAndType.emplace(name, description);
      EXPECT_EQ(it->second, description) << name << " is described differently in the two files";
    }
  }

  // Each file holds its program's series, with their values.
  EXPECT_TRUE(Contains(text["syncer.prom"], "lorewell_chunks_total " + Q("SELECT count(*) FROM rag_chunks WHERE NOT "
                                                                         "is_deleted AND page_id NOT LIKE 'bpmn-%'")))
      << text["syncer.prom"];
  EXPECT_TRUE(Contains(text["syncer.prom"], "lorewell_sync_events_total{event=\"sync\",status=\"success\"} 1"));
  EXPECT_FALSE(Contains(text["syncer.prom"], "lorewell_flowkeeper")) << text["syncer.prom"];
  EXPECT_TRUE(Contains(text["flowkeeper.prom"],
                       "lorewell_bpmn_processes_indexed_total{source_id=\"git-ops\",space_key=\"BPMN_OPS\"} 1"))
      << text["flowkeeper.prom"];
  EXPECT_TRUE(Contains(text["flowkeeper.prom"],
                       "lorewell_flowkeeper_duration_seconds_count{source_id=\"git-ops\",status=\"success\"} 1"))
      << text["flowkeeper.prom"];
  EXPECT_FALSE(Contains(text["flowkeeper.prom"], "lorewell_chunks_total")) << text["flowkeeper.prom"];
  for (const std::string program : {"syncer", "flowkeeper"})
    for (const std::string series : {"lorewell_last_run_timestamp_seconds", "lorewell_last_success_timestamp_seconds",
                                     "lorewell_run_duration_seconds"})
      EXPECT_TRUE(sampleFile.contains(series + "{program=\"" + program + "\"}")) << series << " " << program;
}

}  // namespace
}  // namespace lorewell::testing
