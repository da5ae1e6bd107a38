#pragma once
#include <string_view>
#include <vector>

namespace lorewell::repository {

struct EmbeddedMigration {
  std::string_view name;  // file name, e.g. "0001_init_rag_schema.up.sql"
  std::string_view sql;   // the whole file
};

// The migration files compiled into the program, sorted by name.
const std::vector<EmbeddedMigration>& EmbeddedMigrations();

}  // namespace lorewell::repository
