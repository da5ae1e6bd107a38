#pragma once
#include <gtest/gtest.h>

#include "repository/repo.h"
#include "support/migrated_db.h"

namespace lorewell::graph {

inline base::Context Ctx() { return base::WithTimeout(base::Background(), std::chrono::minutes(1)); }

// A migrated database of its own and a repository on it.
class GraphDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LOREWELL_REQUIRE_DB();
    db_ = std::make_unique<lorewell::testing::MigratedDatabase>("g");
    ASSERT_TRUE(db_->ok()) << db_->error();
    repo_ = db_->Open();
    ASSERT_TRUE(repo_);
  }
  void TearDown() override {
    if (repo_) repo_->Close();
    repo_.reset();
    db_.reset();
  }
  // The first column of every row (queries build one text column); fails the test on error.
  std::vector<std::string> Rows(const std::string& sql) {
    auto r = repo_->pool().Exec(Ctx(), sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (!r) return out;
    for (int i = 0; i < r->Count(); ++i) out.emplace_back(r->Text(i, 0));
    return out;
  }
  void Exec(const std::string& sql) {
    auto r = repo_->pool().Exec(Ctx(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::unique_ptr<lorewell::testing::MigratedDatabase> db_;
  std::unique_ptr<repository::PostgresRepo> repo_;
};

}  // namespace lorewell::graph
