#pragma once
// Helpers shared by the program suites: programs run as real processes (also in the
// background), a Git checkout with BPMN definitions, fixture files, plain SQL reads, and the
// fixture of a syncer test in fixture mode.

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

// A program started now and waited for in the background.
inline std::future<base::ProcessResult> Start(const std::string& program, std::vector<std::string> args,
                                              std::map<std::string, std::string> env, int timeout_s = 300) {
  return std::async(std::launch::async, [=] { return RunProgram(Program(program), args, env, timeout_s); });
}

// A temporary directory, removed with the object.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lorewell-rel-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path) / name).string(); }
  std::string path;
};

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

inline void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A small process definition whose task documentation carries `text`.
inline std::string Definition(const std::string& pid, const std::string& text) {
  return "<bpmn:definitions xmlns:bpmn=\"http://www.omg.org/spec/BPMN/20100524/MODEL\" id=\"D_" + pid +
         "\"><bpmn:process id=\"" + pid + "\" name=\"Process " + pid + "\"><bpmn:startEvent id=\"" + pid +
         "_S\"/><bpmn:userTask id=\"" + pid + "_T\" name=\"Review\"><bpmn:documentation>" + text +
         "</bpmn:documentation></bpmn:userTask><bpmn:sequenceFlow id=\"" + pid + "_F\" sourceRef=\"" + pid +
         "_S\" targetRef=\"" + pid + "_T\"/></bpmn:process></bpmn:definitions>";
}

// A Git checkout; Commit() records the working tree and returns the full hash.
class GitRepo {
 public:
  GitRepo() { Git({"init", "-q", "."}); }
  std::string Git(std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {"git", "-C", dir_.path};
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    cmd.env = {{"GIT_AUTHOR_NAME", "t"},
               {"GIT_AUTHOR_EMAIL", "t@example.com"},
               {"GIT_COMMITTER_NAME", "t"},
               {"GIT_COMMITTER_EMAIL", "t@example.com"},
               {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto r = base::RunProcess(base::Background(), cmd);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
    return r ? std::string(base::TrimSpace(r->out)) : "";
  }
  void Write(const std::string& rel, const std::string& content) { WriteFile(dir_ / rel, content); }
  std::string Commit(const std::string& message = "defs") {
    Git({"add", "-A"});
    Git({"commit", "-q", "--allow-empty", "-m", message});
    return Git({"rev-parse", "HEAD"});
  }
  const std::string& dir() const { return dir_.path; }

 private:
  TempDir dir_;
};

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
