#pragma once
// Helpers shared by the program suites: programs run as real processes (also in the
// background), a Git checkout with BPMN definitions, fixture files, plain SQL reads (libpq and
// psql), and the fixture of a syncer test in fixture mode.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "support/fake_gateway.h"
#include "support/migrated_db.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/testdb.h"

namespace lorewell::testing::harness {

namespace fs = std::filesystem;

// The first column of every row, joined by "\n"; "ERROR: ..." when the query fails.
inline std::string Query(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string out;
  if (PQstatus(c) != CONNECTION_OK) {
    out = std::string("ERROR: ") + PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) out += (i ? "\n" : "") + std::string(PQgetvalue(r, i, 0));
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      out = std::string("ERROR: ") + PQresultErrorMessage(r);
    }
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

// What psql prints for `sql` in unaligned tuples-only form (columns joined by "|"), without
// the trailing newlines; a failing psql fails the calling test (non-fatally).
inline std::string Psql(const std::string& url, const std::string& sql) {
  auto r = RunProgram("psql", {"-X", "-A", "-t", "-q", url, "-c", sql});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// A program started now and waited for in the background.
inline std::future<base::ProcessResult> Start(const std::string& program, std::vector<std::string> args,
                                              std::map<std::string, std::string> env, int timeout_s = 300) {
  return std::async(std::launch::async, [=] { return RunProgram(Program(program), args, env, timeout_s); });
}

using testing::TempDir;

// One fixture page in its file form.
inline nlohmann::json FixturePage(const std::string& id, const std::string& space, const std::string& title,
                                  const std::string& body, int version = 1) {
  return {{"page_id", id},
          {"space_key", space},
          {"title", title},
          {"version", version},
          {"url", "https://wiki.example/pages/" + id},
          {"last_updated", "2026-01-01T00:00:00Z"},
          {"body_storage", body}};
}

using testing::WriteFile;

// A small process definition whose task documentation carries `text`.
inline std::string Definition(const std::string& pid, const std::string& text) {
  return "<bpmn:definitions xmlns:bpmn=\"http://www.omg.org/spec/BPMN/20100524/MODEL\" id=\"D_" + pid +
         "\"><bpmn:process id=\"" + pid + "\" name=\"Process " + pid + "\"><bpmn:startEvent id=\"" + pid +
         "_S\"/><bpmn:userTask id=\"" + pid + "_T\" name=\"Review\"><bpmn:documentation>" + text +
         "</bpmn:documentation></bpmn:userTask><bpmn:sequenceFlow id=\"" + pid + "_F\" sourceRef=\"" + pid +
         "_S\" targetRef=\"" + pid + "_T\"/></bpmn:process></bpmn:definitions>";
}

using testing::GitRepo;

// flowkeeper's flags for one Git source.
inline std::vector<std::string> GitSourceArgs(const std::string& sourceID, const GitRepo& repo,
                                              const std::string& commit, const std::string& space = "BPMN_OPS") {
  return {"--kind", "git",          "--source-id", sourceID,    "--environment", "test",         "--space",
          space,    "--principals", "group:ops",   "--git-dir", repo.dir(),      "--git-commit", commit};
}

// The JSON log lines (flowkeeper) with this message.
inline std::vector<nlohmann::json> LogLines(const std::string& err, const std::string& message) {
  std::vector<nlohmann::json> out;
  for (const auto& line : base::Split(err, "\n")) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("message", "") == message) out.push_back(j);
  }
  return out;
}

inline bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// What a test of `syncer` in fixture mode starts from: a migrated database of its own, a
// fake gateway and a scratch folder whose pages.json is the fixture file.
class FixtureSyncerTest : public ::testing::Test {
 protected:
  explicit FixtureSyncerTest(std::string dbPrefix) : dbPrefix_(std::move(dbPrefix)) {}
  void SetUp() override {
    LOREWELL_REQUIRE_DB();
    db_ = std::make_unique<MigratedDatabase>(dbPrefix_);
    ASSERT_TRUE(db_->ok()) << db_->error();
    gateway_.Start();
  }
  // The environment of a syncer run over tmp_/pages.json.
  std::map<std::string, std::string> env() const {
    return {{"DATABASE_URL", db_->url()},
            {"AIGW_BASE_URL", gateway_.URL()},
            {"FIXTURES_PATH", tmp_ / "pages.json"},
            {"SOURCE_MODE", "fixture"},
            {"CONFLUENCE_BASE_URL", ""}};
  }

  std::unique_ptr<MigratedDatabase> db_;
  FakeGateway gateway_;
  TempDir tmp_;

 private:
  std::string dbPrefix_;
};

}  // namespace lorewell::testing::harness
