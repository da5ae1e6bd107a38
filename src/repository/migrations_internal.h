#pragma once
// The migration runner behind NewPostgresRepo (repo.cpp), visible to the migration tests.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "repository/pg.h"

namespace lorewell::repository {

// Applies every embedded migration not yet recorded, under the migration lock, on one
// dedicated connection.
base::Status runMigrations(const base::Context& ctx, const std::string& dsn);
// One migration script and its version row, in one transaction.
base::Status applyMigration(const base::Context& ctx, pg::Conn& conn, const std::string& version,
                            std::string_view script);

}  // namespace lorewell::repository
