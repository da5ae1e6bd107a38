/*
 * Default behaviour for sources that supply only the two fetches and a name. Both listings wrap a
 * fetch and report it as whole with no unreadable pages, so a source whose fetch can stop early
 * must override them. A fetch error passes through unchanged.
 */
#include "source/source.h"

namespace lorewell::source {

base::Result<Listing> ConfluenceSource::ListPages(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                                  std::optional<base::Time> since) const {
  auto pages = FetchPages(ctx, spaceKeys, since);
  if (!pages) return std::unexpected(pages.error());
  return Listing{std::move(*pages), true, {}};
}

base::Result<Listing> ConfluenceSource::ListSelectivePages(const base::Context& ctx, const model::Space& space,
                                                           std::optional<base::Time> since) const {
  auto pages = FetchSelectivePages(ctx, space, since);
  if (!pages) return std::unexpected(pages.error());
  return Listing{std::move(*pages), true, {}};
}

base::Result<Listing> ConfluenceSource::ListRestrictions(const base::Context& ctx, const model::Space& space) const {
  // With no `since` the fetch is a full one, and the virtual call picks up a source's own
  // ListSelectivePages.
  return ListSelectivePages(ctx, space, std::nullopt);
}

base::Result<std::optional<model::RawPage>> ConfluenceSource::LookUpPage(const base::Context&, const model::Space&,
                                                                         const std::string&) const {
  return base::Fail("the " + Name() + " page source cannot look pages up");
}

base::Result<Attachments> ConfluenceSource::ListAttachments(const base::Context&, const model::RawPage&) const {
  // An empty success, not an error: AttachmentReader::Read then counts the attachments it knows to
  // be stored as gone.
  return Attachments{};
}

base::Result<std::string> ConfluenceSource::DownloadAttachment(const base::Context&, const model::RawPage&,
                                                               const Attachment& attachment, int64_t) const {
  return base::Fail("the " + Name() + " page source cannot download attachment " + attachment.ID);
}

}  // namespace lorewell::source
