#pragma once
// A migrated database of its own with a repository on it, and a chunk builder: the fixture
// of the repository suite and of the graph database fixture built on it.

#include <gtest/gtest.h>

#include "repository/repo.h"
#include "support/migrated_db.h"

namespace lorewell::repository {

inline base::Context Ctx() { return base::WithTimeout(base::Background(), std::chrono::minutes(1)); }

// A migrated database of its own and a repository on it.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOREWELL_REQUIRE_DB();
    db_ = std::make_unique<lorewell::testing::MigratedDatabase>();
    ASSERT_TRUE(db_->ok()) << db_->error();
    repo_ = db_->Open();
    ASSERT_TRUE(repo_);
  }
  void TearDown() override {
    if (repo_) repo_->Close();
    repo_.reset();
    db_.reset();
  }
  // First column of the first row as text ("" when no row); fails the test on error.
  std::string Q(const std::string& sql) { return lorewell::testing::QueryValue(Ctx(), *repo_, sql); }
  std::unique_ptr<lorewell::testing::MigratedDatabase> db_;
  std::unique_ptr<PostgresRepo> repo_;
};

inline model::Chunk MakeChunk(const std::string& page, int pos, bool with_vector = true, size_t dims = 768) {
  model::Chunk c;
  c.PageID = page;
  c.ChunkID = model::ChunkIDFor(page, pos);
  c.SpaceKey = "DOC";
  c.Title = "Page " + page;
  c.ChunkText = "text " + std::to_string(pos) + " of page " + page;
  c.URL = "https://wiki/" + page;
  c.Version = 1;
  c.LastUpdated = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  c.TokenCount = 5;
  c.ChunkIndex = pos;
  c.TotalChunks = 3;
  c.ContentType = "text";
  if (with_vector) {
    c.Embedding.assign(dims, 0.0f);
    c.Embedding[pos % dims] = 1.0f;
  }
  return c;
}

}  // namespace lorewell::repository
