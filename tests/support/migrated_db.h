#pragma once
// A fresh database with the whole schema, cloned from a template that is migrated once per
// set of migration files (shared by all test processes of a run).

#include <memory>
#include <string>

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

}  // namespace lorewell::testing
