/*
 * Brings the database schema up to date before the connection pool opens. NewPostgresRepo first
 * runs the migrations on a connection of their own, then checks the connection string, builds the
 * pool and pings the server; a failure in any of these returns an error and no repository. Each
 * script runs in its own transaction together with the row that records its version, so a start
 * that stopped midway continues with the first unrecorded version.
 */
#include "repository/repo.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/unicode.h"
#include "repository/migrations_data.h"
#include "repository/migrations_internal.h"

namespace lorewell::repository {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::Wrapped;

PostgresRepo::PostgresRepo(std::unique_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

PostgresRepo::~PostgresRepo() { Close(); }

// The destructor calls this too, so the pool's Close runs again after an explicit one.
void PostgresRepo::Close() {
  if (pool_) pool_->Close();
}

Result<std::unique_ptr<PostgresRepo>> NewPostgresRepo(const base::Context& ctx, const std::string& dsn) {
  if (base::TrimUnicodeSpace(dsn).empty()) return Fail("DATABASE_URL is required");
  if (auto st = runMigrations(ctx, dsn); !st) return Wrapped("run migrations", st.error());

  if (auto st = pg::CheckDSN(dsn); !st) return Wrapped("parse dsn", st.error());

  pg::PoolConfig cfg;
  cfg.dsn = dsn;
  auto pool = std::make_unique<pg::Pool>(cfg);
  // Opening the minimum connections is best effort, as a pool keeps them in the background;
  // an unreachable server is reported by the ping.
  (void)pool->Warm(ctx);
  if (auto st = pool->Ping(ctx); !st) {
    pool->Close();
    return Wrapped("ping db", st.error());
  }
  return std::unique_ptr<PostgresRepo>(new PostgresRepo(std::move(pool)));
}

Status runMigrations(const base::Context& ctx, const std::string& dsn) {
  auto conn = pg::Conn::Connect(ctx, dsn);
  if (!conn) return Wrapped("connect for migrations", conn.error());
  pg::Conn& c = **conn;

  const std::vector<pg::Param> key = {pg::Param::Int(kMigrationLockKey)};
  // Taken before the recorded versions are read: otherwise two programs starting together could
  // both find a version missing and run its script. As a session lock it outlasts the transactions
  // below.
  if (auto r = c.Exec(ctx, "SELECT pg_advisory_lock($1)", key); !r)
    return Wrapped("acquire migrations lock", r.error());

  // A lambda, so that its early error returns still reach the unlock below.
  auto run = [&]() -> Status {
    if (auto r = c.Exec(ctx,
                        "CREATE TABLE IF NOT EXISTS schema_migrations ("
                        "version TEXT PRIMARY KEY, applied_at TIMESTAMPTZ DEFAULT now())");
        !r)
      return Wrapped("create schema_migrations", r.error());

    auto rows = c.Exec(ctx, "SELECT version FROM schema_migrations");
    if (!rows) return Wrapped("read schema_migrations", rows.error());
    std::set<std::string, std::less<>> applied;
    for (int i = 0; i < rows->Count(); ++i) applied.emplace(rows->Text(i, 0));

    std::vector<EmbeddedMigration> files = EmbeddedMigrations();
    // Names compare as text, not as numbers: "10_b" would run before "9_a", so numeric prefixes
    // need equal width.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    int applied_now = 0;
    for (const auto& f : files) {
      std::string path = "migrations/" + std::string(f.name);
      // Cuts the last seven characters unchecked, so names must end in ".up.sql": "0002_x.up.sql"
      // is recorded as "0002_x".
      std::string version(f.name.substr(0, f.name.size() - std::string_view(".up.sql").size()));
      if (applied.contains(version)) continue;
      if (auto st = applyMigration(ctx, c, version, f.sql); !st) return Wrapped("apply migration " + path, st.error());
      ++applied_now;
    }
    base::log::Info()
        .Int("total", static_cast<int64_t>(files.size()))
        .Int("applied_now", applied_now)
        .Msg("database schema is up to date");
    return {};
  };
  Status result = run();

  // Unlock on a fresh context: a caller that gave up must not leave the lock to the session's end.
  auto unlock_ctx = base::WithoutCancel(ctx);
  if (auto r = c.Exec(unlock_ctx, "SELECT pg_advisory_unlock($1)", key); !r)
    base::log::Warn().Err(r.error()).Msg("failed to release migrations lock");
  return result;
}

Status applyMigration(const base::Context& ctx, pg::Conn& conn, const std::string& version, std::string_view script) {
  if (auto r = conn.Exec(ctx, "BEGIN"); !r) return Wrapped("begin tx", r.error());
  // Uses an uncancelled context because the connection goes on to release the migrations lock, and
  // PostgreSQL refuses that query while a failed transaction is open.
  auto rollback = [&] {
    auto rctx = base::WithoutCancel(ctx);
    (void)conn.ExecScript(rctx, "ROLLBACK");
  };
  if (auto st = conn.ExecScript(ctx, script); !st) {
    rollback();
    return Fail(st.error());
  }
  if (auto r = conn.Exec(ctx, "INSERT INTO schema_migrations (version) VALUES ($1)", {pg::Param::Text(version)}); !r) {
    rollback();
    return Wrapped("record version", r.error());
  }
  auto r = conn.Exec(ctx, "COMMIT");
  if (!r) {
    rollback();
    return Fail(r.error());
  }
  // PostgreSQL answers COMMIT in a failed transaction with the tag ROLLBACK and no error, so the
  // tag must be checked too.
  if (r->CommandTag() == "ROLLBACK") return Fail("commit unexpectedly resulted in rollback");
  return {};
}

}  // namespace lorewell::repository
