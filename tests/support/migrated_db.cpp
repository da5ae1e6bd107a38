/*
 * Provides tests with databases that already carry the full schema. MigratedTemplate() migrates
 * one template per set of migrations and caches its name for the process; MigratedDatabase clones
 * that template, and Open() and QueryValue() work on the clone through a repository.
 */
#include "support/migrated_db.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <mutex>

#include "base/hash.h"
#include "base/log.h"
#include "repository/migrations_data.h"

namespace lorewell::testing {

// The mutex serialises threads of this process, the advisory lock below serialises processes. A
// failure leaves the cached name empty, so the next call tries again.
std::string MigratedTemplate() {
  static std::mutex mu;
  static std::string name;
  std::lock_guard lock(mu);
  if (!name.empty() || ServerURL().empty()) return name;

  std::string all;
  for (const auto& m : repository::EmbeddedMigrations()) all.append(m.name).append(m.sql);
  // Hashing every migration's name and text means that an edited migration gets a new template
  // instead of reusing a stale one.
  std::string want = "lw_tmpl_" + base::Sha256Hex(all).substr(0, 16);

  // Test processes run in parallel: one creates the template, the others wait on the lock.
  PGconn* c = PQconnectdb(ServerURL().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    PQfinish(c);
    return name;
  }
  // The lock belongs to this session, so `c` stays open during the whole build although ExecSQL
  // uses connections of its own. If the process dies, the server releases the lock.
  PQclear(PQexec(c, "SELECT pg_advisory_lock(4242001)"));
  const char* params[] = {want.c_str()};
  PGresult* r =
      PQexecParams(c, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, params, nullptr, nullptr, 0);
  bool exists = PQntuples(r) > 0;
  PQclear(r);
  bool ok = exists;
  if (!exists) {
    // Migrated under a temporary name and renamed last, so a database called `want` is always
    // complete. A leftover of an interrupted build is dropped first.
    std::string build = want + "_build";
    ExecSQL(ServerURL(), "DROP DATABASE IF EXISTS \"" + build + "\" WITH (FORCE)");
    ok = ExecSQL(ServerURL(), "CREATE DATABASE \"" + build + "\"").empty();
    if (ok) {
      base::log::SetMinLevel(base::log::Level::Warn);
      auto repo = repository::NewPostgresRepo(base::WithTimeout(base::Background(), std::chrono::minutes(5)),
                                              WithDatabase(ServerURL(), build));
      base::log::SetMinLevel(base::log::Level::Debug);
      ok = repo.has_value();
      if (!ok) ADD_FAILURE() << "migrating the test template failed: " << repo.error().message();
      // The pool must be closed before the rename below, because PostgreSQL refuses to rename a
      // database that has sessions.
      if (repo) (*repo)->Close();
    }
    if (ok) ok = ExecSQL(ServerURL(), "ALTER DATABASE \"" + build + "\" RENAME TO \"" + want + "\"").empty();
  }
  PQclear(PQexec(c, "SELECT pg_advisory_unlock(4242001)"));
  PQfinish(c);
  if (ok) name = want;
  return name;
}

std::unique_ptr<repository::PostgresRepo> MigratedDatabase::Open() {
  if (!ok()) return nullptr;
  base::log::SetMinLevel(base::log::Level::Warn);
  auto repo = repository::NewPostgresRepo(base::WithTimeout(base::Background(), std::chrono::minutes(1)), url());
  base::log::SetMinLevel(base::log::Level::Debug);
  if (!repo) {
    ADD_FAILURE() << "open repository: " << repo.error().message();
    return nullptr;
  }
  return std::move(*repo);
}

std::string QueryValue(const base::Context& ctx, repository::PostgresRepo& repo, const std::string& sql,
                       const std::vector<repository::pg::Param>& params) {
  auto r = repo.pool().Exec(ctx, sql, params);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  if (!r || r->Count() == 0) return "";
  return std::string(r->Text(0, 0));
}

}  // namespace lorewell::testing
