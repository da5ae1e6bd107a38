#pragma once
// A fresh database with the whole schema, cloned from a template that is migrated once per
// set of migration files (shared by all test processes of a run).

#include <memory>
#include <string>
#include <vector>

#include "repository/repo.h"
#include "support/testdb.h"

namespace lorewell::testing {

// The name of the migrated template database; created on first use. Empty on failure.
std::string MigratedTemplate();

class MigratedDatabase : public TestDatabase {
 public:
  explicit MigratedDatabase(const std::string& prefix = "m") : TestDatabase(prefix, MigratedTemplate()) {}
  // Opens a repository on it (migrations are already applied, so this only opens the pool).
  std::unique_ptr<repository::PostgresRepo> Open();
};

// The first column of the first row of `sql` on the repository's pool, as text; "" when there
// is no row. A failed query fails the calling test (non-fatally) and also gives "".
std::string QueryValue(const base::Context& ctx, repository::PostgresRepo& repo, const std::string& sql,
                       const std::vector<repository::pg::Param>& params = {});

}  // namespace lorewell::testing
