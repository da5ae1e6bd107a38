#pragma once
// The repository fixture with table readers for graph tests: the graph store's suite and
// the question-answering server's graph expansion query.

#include <gtest/gtest.h>

#include "support/repo_fixture.h"

namespace lorewell::graph {

using repository::Ctx;

// A migrated database of its own and a repository on it, with helpers for reading tables.
class GraphDBTest : public repository::RepoTest {
 protected:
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
};

}  // namespace lorewell::graph
