#pragma once
// The fixture page source: a JSON array of pages in their RawPage form, read from a file on
// every call. For development, demonstrations and environments without Confluence.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

  // The page's "attachments" array: objects with "id", "file_name", "media_type", "version"
  // and the bytes either as "base64" or as a "path" relative to the fixture file's folder
  // (no absolute path, no ".." component).
  base::Result<Attachments> ListAttachments(const base::Context& ctx, const model::RawPage& page) const override;
  base::Result<std::string> DownloadAttachment(const base::Context& ctx, const model::RawPage& page,
                                               const Attachment& attachment, int64_t maxBytes) const override;

  const std::string& filePath() const { return filePath_; }

 private:
  // The file a "path" names, below the fixture file's folder; none for a path that leaves it.
  std::optional<std::filesystem::path> beside(std::string_view relative) const;

  std::string filePath_;
  // The attachments of each page as the file held them when it was last read.
  mutable std::mutex mu_;
  mutable std::map<std::string, Attachments, std::less<>> attachments_;
};

std::unique_ptr<FixtureSource> NewFixtureSource(std::string filePath);

}  // namespace lorewell::source
