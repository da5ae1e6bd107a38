/*
 * Runs the built flowkeeper program as a real process against a temporary Git repository, a fake
 * engine, a fake gateway and a migrated database, and judges it from outside: exit status, JSON
 * log lines on standard error, and rows left in rag_bpmn_sources. The start-up checks need no
 * database and stand apart from the fixture. The other tests share a fixture whose SetUp must come
 * first, because the environment handed to each run is built from the database and gateway it
 * creates. A typical test builds a repository, turns it into arguments, runs the program, then
 * searches the parsed log for one exact message.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "support/fake_engine.h"
#include "support/fake_gateway.h"
#include "support/harness.h"
#include "support/migrated_db.h"
#include "support/process.h"

namespace lorewell::flowkeeper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kNS = "http://www.omg.org/spec/BPMN/20100524/MODEL";

// The pid goes into the XML unescaped and prefixes the element ids, so it must be valid as an XML
// id: "Order" gives Order, Order_S and Order_T. Different pids therefore give documents with
// different content.
std::string definition(const std::string& pid) {
  return "<bpmn:definitions xmlns:bpmn=\"" + kNS + "\"><bpmn:process id=\"" + pid + "\" name=\"Process " + pid +
         "\"><bpmn:startEvent id=\"" + pid + "_S\"/><bpmn:userTask id=\"" + pid +
         "_T\" name=\"Review\"><bpmn:documentation>Review the request</bpmn:documentation></bpmn:userTask>"
         "</bpmn:process></bpmn:definitions>";
}

// A repository with two definitions and a readme, committed once.
struct DefinitionsRepo : lorewell::testing::harness::GitRepo {
  // The base class has already run git init when this body starts, so writing and committing work
  // here. The readme is committed too, yet the tests expect two documents, which shows that it is
  // not collected.
  DefinitionsRepo() {
    Write("processes/order.bpmn", definition("Order"));
    Write("processes/invoice.bpmn", definition("Invoice"));
    Write("README.md", "demo");
    commit = Commit();
  }
  // Full hash of the commit made in the constructor. A later Commit() on the same object does not
  // change it unless the result is assigned here.
  std::string commit;
};

// The JSON log lines of a run.
std::vector<json> logLines(const std::string& err) {
  std::vector<json> out;
  for (const auto& line : base::Split(err, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    try {
      out.push_back(json::parse(line));
    } catch (const std::exception&) {
      // A stray line fails the test but parsing goes on, so each call also checks that standard
      // error holds nothing but JSON and blank lines.
      ADD_FAILURE() << "not a JSON log line: " << line;
    }
  }
  return out;
}

// The first line with that message.
std::optional<json> findMessage(const std::vector<json>& lines, const std::string& message) {
  // Compares the whole message, not a part of it. Each entry must be a JSON object, since value()
  // throws on other types. The match is returned as a copy, so callers may pass a temporary
  // vector.
  for (const auto& l : lines)
    if (l.value("message", "") == message) return l;
  return std::nullopt;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOREWELL_REQUIRE_DB();
    db_ = std::make_unique<testing::MigratedDatabase>();
    ASSERT_TRUE(db_->ok()) << db_->error();
    gateway_.Start();
  }

  std::map<std::string, std::string> env() const {
    // The engine token is set for Git runs as well, so that those runs can also be searched for a
    // leak of it.
    return {{"DATABASE_URL", db_->url()}, {"AIGW_BASE_URL", gateway_.URL()}, {"BPMN_ENGINE_TOKEN", "s3cret-token"}};
  }
  // The order matters: FailedRunsLeaveTheDatabaseUntouched replaces the commit by its position,
  // index 13. The engine URL has an unusable scheme on purpose; Git runs succeed all the same, so
  // it plays no part in them.
  std::vector<std::string> gitArgs(const DefinitionsRepo& repo,
                                   const std::string& principals = "group:ops,user:anna") const {
    return {"--kind",        "git",       "--source-id",  "orders-git",
            "--environment", "demo",      "--space",      "BPMN_ORDERS",
            "--principals",  principals,  "--git-dir",    repo.dir(),
            "--git-commit",  repo.commit, "--engine-url", "ftp://ignored.invalid/"};
  }
  base::ProcessResult run(const std::vector<std::string>& args) {
    return testing::RunProgram(testing::Program("flowkeeper"), args, env(), 120);
  }
  // Returns the first cell of the first row as text, for any query and not just counts. A failed
  // query records a test failure and gives "", as does a result without rows.
  std::string count(const std::string& sql) {
    auto repo = db_->Open();
    auto r = repo->pool().Exec(base::WithTimeout(base::Background(), std::chrono::seconds(30)), sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::string v = r && r->Count() ? std::string(r->Text(0, 0)) : "";
    repo->Close();
    return v;
  }

  std::unique_ptr<testing::MigratedDatabase> db_;
  testing::FakeGateway gateway_;
};

TEST(ProgramChecks, StartUpChecksAreFatal) {
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  };
  const std::vector<std::string> base = {"--source-id", "s", "--environment", "e",
                                         "--space",     "S", "--principals",  "group:a"};
  std::vector<Case> cases = {
      {{"--kind", "git", "--interval", "30s"}, "interval must be zero or at least 1m"},
      {{"--kind", "git", "--interval", "-1m"}, "interval must be zero or at least 1m"},
      {{"--kind", "Engine"}, "kind must be engine or git"},
      // Accepted intervals reach the database, which is not there.
      {{"--kind", "git", "--interval", "1m"}, "connect BPMN repository"},
      {{"--kind", "git", "--interval", "0"}, "connect BPMN repository"},
  };
  // Nothing is expected to listen on port 1, so connecting fails fast, and the two-second limit
  // bounds it otherwise. Reaching "connect BPMN repository" thus proves that the arguments before
  // it were accepted.
  const std::map<std::string, std::string> noDB = {
      {"DATABASE_URL", "postgres://u:p@127.0.0.1:1/none?connect_timeout=2"}};
  for (const auto& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = testing::RunProgram(testing::Program("flowkeeper"), args, noDB, 60);
    EXPECT_EQ(r.exitCode, 1) << c.want << "\n" << r.err;
    auto lines = logLines(r.err);
    std::optional<json> l = findMessage(lines, c.want);
    ASSERT_TRUE(l) << c.want << "\n" << r.err;
    EXPECT_EQ((*l)["level"], "fatal");
  }
  auto r = testing::RunProgram(testing::Program("flowkeeper"), {"--kind", "git", "--source-id", "s"}, noDB, 60);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(findMessage(logLines(r.err), "source-id, environment, space and principals required")) << r.err;
}

TEST_F(ProgramTest, SingleGitRunThenUnchanged) {
  DefinitionsRepo repo;
  auto r = run(gitArgs(repo));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = logLines(r.err);
  std::optional<json> done = findMessage(lines, "BPMN source synchronized");
  ASSERT_TRUE(done) << r.err;
  EXPECT_EQ((*done)["level"], "info");
  EXPECT_EQ((*done)["source_id"], "orders-git");
  EXPECT_EQ((*done)["documents"], 2);
  EXPECT_EQ((*done)["embedded"], 2);
  EXPECT_EQ((*done)["unchanged"], 0);
  EXPECT_EQ(count("SELECT count(*) FROM rag_bpmn_sources WHERE source_id = 'orders-git' AND NOT is_deleted"), "2");
  EXPECT_EQ(r.err.find("s3cret-token"), std::string::npos);

  auto again = run(gitArgs(repo));
  ASSERT_EQ(again.exitCode, 0) << again.err;
  std::optional<json> second = findMessage(logLines(again.err), "BPMN source synchronized");
  ASSERT_TRUE(second) << again.err;
  // The default of -1 makes an absent field fail the comparison; with a default of 0, a missing
  // "embedded" would pass unnoticed.
  EXPECT_EQ(second->value("unchanged", -1), 2) << again.err;
  EXPECT_EQ(second->value("embedded", -1), 0);
}

TEST_F(ProgramTest, FailedRunsLeaveTheDatabaseUntouched) {
  DefinitionsRepo repo;
  ASSERT_EQ(run(gitArgs(repo)).exitCode, 0);
  // Page ids and XML hashes in a fixed order form one string, so a row added, removed or changed
  // by a failing run shows up in the comparison at the end.
  const std::string before =
      count("SELECT string_agg(page_id || xml_hash, ',' ORDER BY page_id) FROM rag_bpmn_sources WHERE NOT is_deleted");

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  auto missing = gitArgs(repo);
  // Forty hex digits look like a full hash but name no object in this repository, so the failure
  // comes from git itself and not from argument checking.
  missing[13] = std::string(40, 'b');  // the commit
  std::vector<Case> cases = {
      {missing, "git command failed or output limit exceeded: git rev-parse exited with status 128: "},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    std::optional<json> l =
        findMessage(logLines(r.err), "BPMN sync failed; source not reconciled on collection failure");
    ASSERT_TRUE(l) << r.err;
    EXPECT_EQ((*l)["level"], "error");
    EXPECT_TRUE((*l)["error"].get<std::string>().starts_with(c.want)) << (*l)["error"];
    EXPECT_EQ((*l)["source_id"], "orders-git");
  }
  // A malformed principal is an argument error, found before anything is collected.
  auto r = run(gitArgs(repo, "group:ops, user:anna"));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  std::optional<json> fatal = findMessage(
      logLines(r.err),
      "invalid principal \" user:anna\" in -principals: each must be user:<name> or group:<name>, lower case, "
      "without blanks");
  ASSERT_TRUE(fatal) << r.err;
  EXPECT_EQ((*fatal)["level"], "fatal");
  EXPECT_EQ(count("SELECT string_agg(page_id || xml_hash, ',' ORDER BY page_id) FROM rag_bpmn_sources WHERE NOT "
                  "is_deleted"),
            before);
}

TEST_F(ProgramTest, EngineTokenIsSentButNeverLogged) {
  testing::FakeEngine engine;
  // The reply's body repeats the token, so copying the engine's answer into the error would leak
  // it. The logged error must hold the status alone.
  engine.SetReply("/api/v1/processes", {500, "bad token s3cret-token", ""});
  auto r = run({"--kind", "engine", "--source-id", "eng", "--environment", "prod", "--space", "BPMN_ENG",
                "--principals", "group:ops", "--engine-url", engine.URL()});
  EXPECT_EQ(r.exitCode, 1);
  std::optional<json> l = findMessage(logLines(r.err), "BPMN sync failed; source not reconciled on collection failure");
  ASSERT_TRUE(l) << r.err;
  EXPECT_EQ((*l)["error"], "engine HTTP status 500");
  EXPECT_EQ(r.err.find("s3cret-token"), std::string::npos);
  auto reqs = engine.Requests();
  // Exactly one request also shows that a 500 is not retried.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer s3cret-token");
}

TEST_F(ProgramTest, SignalDuringTheWaitEndsWithStatusZero) {
  DefinitionsRepo repo;
  std::vector<std::string> args = gitArgs(repo);
  args.insert(args.end(), {"--interval", "1m"});

  // Started by hand to send it a signal; standard error goes to a file.
  const std::string errPath = repo.dir() + ".stderr";
  // The log file lies beside the repository directory, not inside it, so the temporary directory's
  // clean-up does not cover it and the test removes it at the end.
  const pid_t pid = testing::SpawnProgram(testing::Program("flowkeeper"), args, env(), errPath);
  ASSERT_NE(pid, 0);

  auto readErr = [&] {
    std::ifstream in(errPath);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  bool synced = false;
  // Polls for up to 600 x 100 ms, one minute. The raw text is searched because the last line may
  // be only half written and would not yet parse as JSON.
  for (int i = 0; i < 600 && !synced; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    synced = readErr().find("BPMN source synchronized") != std::string::npos;
  }
  ASSERT_TRUE(synced) << readErr();
  kill(pid, SIGTERM);
  int status = 0;
  if (!testing::WaitProgram(pid, &status)) FAIL() << "flowkeeper did not end after SIGTERM";
  // WIFEXITED is false for a process killed by the signal, so this demands that flowkeeper handled
  // SIGTERM and exited by itself.
  ASSERT_TRUE(WIFEXITED(status)) << readErr();
  EXPECT_EQ(WEXITSTATUS(status), 0) << readErr();
  std::string err = readErr();
  size_t runs = 0;
  for (size_t at = err.find("BPMN source synchronized"); at != std::string::npos;
       at = err.find("BPMN source synchronized", at + 1))
    ++runs;
  // One synchronization only: the signal ended the wait instead of starting another run.
  EXPECT_EQ(runs, 1u);
  // Between runs the log says how the run ended and when the next one starts.
  std::optional<json> ended = findMessage(logLines(err), "run finished; next run scheduled");
  ASSERT_TRUE(ended) << err;
  EXPECT_EQ((*ended)["level"], "info");
  EXPECT_EQ((*ended)["outcome"], "success");
  EXPECT_EQ((*ended)["source_id"], "orders-git");
  auto next = base::ParseRFC3339((*ended)["next_run"].get<std::string>());
  auto at = base::ParseRFC3339((*ended)["time"].get<std::string>());
  ASSERT_TRUE(next && at) << ended->dump();
  // Microseconds become seconds: a line logged at 12:00:00 with next_run 12:01:00 gives 60,000,000
  // / 1e6 = 60.0. Anything from 55 to 65 passes.
  EXPECT_NEAR(static_cast<double>(next->UnixMicros() - at->UnixMicros()) / 1e6, 60.0, 5.0) << ended->dump();
  fs::remove(errPath);
}

}  // namespace
}  // namespace lorewell::flowkeeper
