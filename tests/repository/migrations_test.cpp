#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "repository/migrations_data.h"
#include "repository/migrations_internal.h"
#include "repository/repo.h"
#include "support/migrated_db.h"
#include "support/process.h"
#include "support/testdb.h"

namespace lorewell::repository {
namespace {

using testing::ExecSQL;
using testing::MigratedDatabase;
using testing::TestDatabase;

// Every embedded file is applied on a fresh database.
const int kMigrations = static_cast<int>(EmbeddedMigrations().size());

// Captures log lines (JSON) while alive.
struct LogCapture {
  std::string out;
  LogCapture() {
    base::log::SetFormat(base::log::Format::JSON);
    base::log::SetSink([this](std::string_view l) { out.append(l); });
  }
  ~LogCapture() {
    base::log::SetSink({});
    base::log::SetFormat(base::log::Format::Console);
  }
  nlohmann::json Find(const std::string& message) const {
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      auto j = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
      if (!j.is_discarded() && j.value("message", "") == message) return j;
      start = end == std::string::npos ? out.size() : end + 1;
    }
    return nullptr;
  }
};

base::Context ctx() { return base::WithTimeout(base::Background(), std::chrono::minutes(2)); }

std::string scalar(const std::string& url, const std::string& sql) {
  auto c = pg::Conn::Connect(ctx(), url);
  if (!c) return "connect: " + c.error().message();
  auto r = (*c)->Exec(ctx(), sql);
  if (!r) return "error: " + r.error().message();
  if (r->Count() == 0) return "";
  return std::string(r->Text(0, 0));
}

TEST(Migrations, FreshDatabaseThenSecondStart) {
  LOREWELL_REQUIRE_DB();
  TestDatabase db("mig");
  ASSERT_TRUE(db.ok()) << db.error();
  {
    LogCapture logs;
    auto repo = NewPostgresRepo(ctx(), db.url());
    ASSERT_TRUE(repo) << repo.error().message();
    auto line = logs.Find("database schema is up to date");
    ASSERT_FALSE(line.is_null()) << logs.out;
    EXPECT_EQ(line["total"], kMigrations);
    EXPECT_EQ(line["applied_now"], kMigrations);
  }
  EXPECT_EQ(scalar(db.url(), "SELECT count(*) FROM schema_migrations"), std::to_string(kMigrations));
  // The versions are exactly the embedded file names without the suffix.
  std::string want;
  for (const auto& m : EmbeddedMigrations()) {
    if (!want.empty()) want += ",";
    want += std::string(m.name.substr(0, m.name.size() - 7));
  }
  EXPECT_EQ(scalar(db.url(), "SELECT string_agg(version, ',' ORDER BY version) FROM schema_migrations"), want);
  {
    LogCapture logs;
    auto repo = NewPostgresRepo(ctx(), db.url());
    ASSERT_TRUE(repo) << repo.error().message();
    auto line = logs.Find("database schema is up to date");
    EXPECT_EQ(line["total"], kMigrations);
    EXPECT_EQ(line["applied_now"], 0);
  }
}

TEST(Migrations, ReapplyingEveryFileKeepsAdministratorValues) {
  LOREWELL_REQUIRE_DB();
  MigratedDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  // Values an administrator changed, seeded by different files, and a space that is no longer
  // enabled; a chunk whose vector row is stale.
  ASSERT_EQ(
      ExecSQL(
          db.url(),
          "UPDATE rag_settings SET value = '77' WHERE key = 'top_k';"
          "UPDATE rag_settings SET value = '0.6', description = 'edited' WHERE key = 'search_max_distance';"
          "UPDATE rag_settings SET value = 'shadow' WHERE key = 'embedding_active_slot';"
          "UPDATE rag_spaces SET name = 'Renamed by admin', enabled = FALSE, is_public = FALSE WHERE space_key = 'DOC';"
          "INSERT INTO rag_chunks (chunk_id, page_id, space_key, title, chunk_text, url, last_updated, "
          "token_count, chunk_index, total_chunks, embedding) VALUES ('1-001', '1', 'DOC', 't', 'x', 'u', "
          "NOW(), 1, 1, 1, array_fill(0.5, ARRAY[768])::vector);"
          "INSERT INTO rag_vectors_active VALUES ('1-001', array_fill(0.25, ARRAY[768])::vector);"),
      "");
  const std::string settings =
      "SELECT string_agg(key || '=' || value || '=' || coalesce(description, ''), ';' ORDER BY key) FROM rag_settings";
  const std::string spaces = "SELECT string_agg(s::text, ';' ORDER BY space_key) FROM rag_spaces s";
  const std::string functions =
      "SELECT string_agg(p.oid::regprocedure::text || pg_get_function_result(p.oid), ';' ORDER BY 1) "
      "FROM pg_proc p WHERE proname LIKE 'rag\\_%'";
  std::string before_settings = scalar(db.url(), settings);
  std::string before_spaces = scalar(db.url(), spaces);
  std::string before_functions = scalar(db.url(), functions);

  auto conn = pg::Conn::Connect(ctx(), db.url());
  ASSERT_TRUE(conn);
  for (const auto& m : EmbeddedMigrations()) {
    auto st = (*conn)->ExecScript(ctx(), "BEGIN;\n" + std::string(m.sql) + "\n;COMMIT;");
    ASSERT_TRUE(st) << m.name << ": " << st.error().message();
  }
  EXPECT_EQ(scalar(db.url(), "SELECT value FROM rag_settings WHERE key = 'top_k'"), "77");
  EXPECT_EQ(scalar(db.url(), settings), before_settings);
  EXPECT_EQ(scalar(db.url(), spaces), before_spaces);
  EXPECT_EQ(scalar(db.url(), functions), before_functions);
  // File 0022 sets the active vectors again from the chunks.
  EXPECT_EQ(scalar(db.url(), "SELECT embedding = array_fill(0.5, ARRAY[768])::vector FROM rag_vectors_active"), "t");
}

TEST(Migrations, FailingFileLeavesNothingAndGapsAreFilled) {
  LOREWELL_REQUIRE_DB();
  MigratedDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  auto conn = pg::Conn::Connect(ctx(), db.url());
  ASSERT_TRUE(conn);
  auto st = applyMigration(ctx(), **conn, "9999_broken", "CREATE TABLE half_done (id int); SELECT 1/0;");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("division by zero"), std::string::npos) << st.error().message();
  EXPECT_EQ(scalar(db.url(), "SELECT to_regclass('half_done') IS NULL"), "t");
  EXPECT_EQ(scalar(db.url(), "SELECT count(*) FROM schema_migrations WHERE version = '9999_broken'"), "0");
  // The connection is usable again (the transaction was rolled back).
  EXPECT_TRUE((*conn)->Exec(ctx(), "SELECT 1"));

  // A row for a file that no longer exists is ignored; a missing middle version is re-applied.
  ASSERT_EQ(ExecSQL(db.url(),
                    "INSERT INTO schema_migrations (version) VALUES ('0000_vanished');"
                    "DELETE FROM schema_migrations WHERE version = '0012_query_rewrite_setting'"),
            "");
  LogCapture logs;
  auto repo = NewPostgresRepo(ctx(), db.url());
  ASSERT_TRUE(repo) << repo.error().message();
  auto line = logs.Find("database schema is up to date");
  EXPECT_EQ(line["total"], kMigrations);
  EXPECT_EQ(line["applied_now"], 1);
  EXPECT_EQ(scalar(db.url(), "SELECT count(*) FROM schema_migrations"), std::to_string(kMigrations + 1));
}

TEST(Migrations, AFailingFileStopsTheRunAndTheNextStartContinuesWithIt) {
  LOREWELL_REQUIRE_DB();
  MigratedDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  // 0023 and 0024 are missing; 0024 will fail half-way: its table name is taken by a view,
  // so CREATE TABLE IF NOT EXISTS passes and its index fails.
  ASSERT_EQ(ExecSQL(db.url(),
                    "DROP TABLE rag_page_subscriptions; DROP TABLE rag_bpmn_sources;"
                    "CREATE VIEW rag_bpmn_sources AS SELECT 'x'::text AS source_id;"
                    "DELETE FROM schema_migrations WHERE version IN ('0023_page_subscriptions', '0024_bpmn_sources')"),
            "");
  auto repo = NewPostgresRepo(ctx(), db.url());
  ASSERT_FALSE(repo);
  EXPECT_EQ(
      repo.error().message().rfind("run migrations: apply migration migrations/0024_bpmn_sources.up.sql: ERROR: ", 0),
      0u)
      << repo.error().message();
  EXPECT_EQ(scalar(db.url(),
                   "SELECT string_agg(version, ',' ORDER BY version) FROM schema_migrations WHERE version >= '0023' "
                   "AND version < '0026'"),
            "0023_page_subscriptions,0025_fix_hybrid_search_and_dedup");
  EXPECT_EQ(scalar(db.url(), "SELECT to_regclass('rag_page_subscriptions') IS NOT NULL"), "t");

  ASSERT_EQ(ExecSQL(db.url(), "DROP VIEW rag_bpmn_sources"), "");
  LogCapture logs;
  auto again = NewPostgresRepo(ctx(), db.url());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(logs.Find("database schema is up to date")["applied_now"], 1);
  EXPECT_EQ(scalar(db.url(), "SELECT to_regclass('idx_rag_bpmn_sources_source') IS NOT NULL"), "t");
}

TEST(Migrations, BlankConnectionStringContactsNothing) {
  for (const char* dsn : {"", "   ", "\t\n"}) {
    auto repo = NewPostgresRepo(ctx(), dsn);
    ASSERT_FALSE(repo);
    EXPECT_EQ(repo.error().message(), "DATABASE_URL is required");
  }
}

TEST(Migrations, ErrorsAreWrappedAsTheyHappen) {
  // Nothing listens on port 1: the migration connection fails first.
  auto repo = NewPostgresRepo(ctx(), "postgres://u:secret-pw@127.0.0.1:1/x?sslmode=disable&connect_timeout=2");
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().message().rfind("run migrations: connect for migrations: ", 0), 0u) << repo.error().message();
  EXPECT_EQ(repo.error().message().find("secret-pw"), std::string::npos);
}

TEST(Migrations, CancelledContextFailsPromptlyAndReleasesTheLock) {
  LOREWELL_REQUIRE_DB();
  TestDatabase db("migc");
  ASSERT_TRUE(db.ok());
  // Hold the migration lock from another session so the start waits in pg_advisory_lock.
  auto holder = pg::Conn::Connect(ctx(), db.url());
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Exec(ctx(), "SELECT pg_advisory_lock($1)", {pg::Param::Int(kMigrationLockKey)}));
  auto start = base::Clock::now();
  auto repo = NewPostgresRepo(base::WithTimeout(base::Background(), std::chrono::milliseconds(300)), db.url());
  ASSERT_FALSE(repo);
  EXPECT_TRUE(base::Is(repo.error(), base::ErrDeadlineExceeded)) << repo.error().message();
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE((*holder)->Exec(ctx(), "SELECT pg_advisory_unlock($1)", {pg::Param::Int(kMigrationLockKey)}));
  // With the lock free, a start goes through.
  EXPECT_TRUE(NewPostgresRepo(ctx(), db.url()));
}

TEST(Migrations, UnlockIsSentAfterTheCallerGaveUp) {
  LOREWELL_REQUIRE_DB();
  MigratedDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  // File 0022 is missing again, and its fill of rag_vectors_active waits for a lock another
  // session holds: the start times out while it holds the migration lock.
  ASSERT_EQ(ExecSQL(db.url(), "DELETE FROM schema_migrations WHERE version = '0022_blue_green_embeddings'"), "");
  auto blocker = pg::Conn::Connect(ctx(), db.url());
  ASSERT_TRUE(blocker);
  ASSERT_TRUE((*blocker)->ExecScript(ctx(), "BEGIN; LOCK TABLE rag_vectors_active IN ACCESS EXCLUSIVE MODE"));

  LogCapture logs;
  auto repo = NewPostgresRepo(base::WithTimeout(base::Background(), std::chrono::milliseconds(500)), db.url());
  ASSERT_FALSE(repo);
  EXPECT_TRUE(base::Is(repo.error(), base::ErrDeadlineExceeded)) << repo.error().message();
  EXPECT_EQ(
      repo.error().message().rfind("run migrations: apply migration migrations/0022_blue_green_embeddings.up.sql: ", 0),
      0u)
      << repo.error().message();
  EXPECT_TRUE(logs.Find("failed to release migrations lock").is_null()) << logs.out;
  EXPECT_EQ(scalar(db.url(), "SELECT count(*) FROM schema_migrations WHERE version LIKE '0022%'"), "0");

  ASSERT_TRUE((*blocker)->ExecScript(ctx(), "ROLLBACK"));
  auto again = NewPostgresRepo(ctx(), db.url());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(scalar(db.url(), "SELECT count(*) FROM schema_migrations"), std::to_string(kMigrations));
}

TEST(Migrations, TwoProcessesStartedTogetherMigrateOnce) {
  LOREWELL_REQUIRE_DB();
  TestDatabase db("mig2");
  ASSERT_TRUE(db.ok());
  base::ProcessResult results[2];
  std::thread a([&] { results[0] = testing::RunProgram(MIGRATE_PROBE, {db.url()}); });
  std::thread b([&] { results[1] = testing::RunProgram(MIGRATE_PROBE, {db.url()}); });
  a.join();
  b.join();
  std::vector<int> applied;
  for (const auto& r : results) {
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto pos = r.err.find("\"applied_now\":");
    ASSERT_NE(pos, std::string::npos) << r.err;
    applied.push_back(std::atoi(r.err.c_str() + pos + 14));
  }
  std::sort(applied.begin(), applied.end());
  EXPECT_EQ(applied, (std::vector<int>{0, kMigrations}));
}

}  // namespace
}  // namespace lorewell::repository
