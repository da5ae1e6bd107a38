#pragma once
// The fixture page source: a JSON array of pages in their RawPage form, read from a file on
// every call. For development, demonstrations and environments without Confluence.

#include <memory>
#include <string>

#include "source/source.h"

namespace lorewell::source {

class FixtureSource final : public ConfluenceSource {
 public:
  explicit FixtureSource(std::string filePath) : filePath_(std::move(filePath)) {}

  // Pages of the listed spaces (all spaces when the list is empty) in file order; with `since`,
  // only pages last updated at or after it.
  base::Result<Pages> FetchPages(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                 std::optional<base::Time> since) const override;
  // The whole space: root page and CQL filter are not applied to fixtures.
  base::Result<Pages> FetchSelectivePages(const base::Context& ctx, const model::Space& space,
                                          std::optional<base::Time> since) const override;
  std::string Name() const override { return "fixture"; }
  // The page of that id and space the file holds now, unless the file deletes it.
  base::Result<std::optional<model::RawPage>> LookUpPage(const base::Context& ctx, const model::Space& space,
                                                         const std::string& pageID) const override;

  const std::string& filePath() const { return filePath_; }

 private:
  std::string filePath_;
};

std::unique_ptr<FixtureSource> NewFixtureSource(std::string filePath);

}  // namespace lorewell::source
