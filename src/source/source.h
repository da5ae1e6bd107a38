#pragma once
// Page sources: where the synchronizer gets the pages of a space. Two implementations: the
// live Confluence REST source (live.h) and the JSON fixture file (fixture.h).

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "model/model.h"

namespace lorewell::source {

using Pages = std::vector<model::RawPage>;

// Wrapped by the error of a page whose restrictions (or an ancestor's) cannot be read.
inline const base::Error ErrRestrictionsUnreadable = base::Error::Sentinel("restrictions cannot be read");

// A listed page the source could not deliver: its read restrictions could not be read (an
// ancestor deleted meanwhile, or hidden from the sync account), so its access list is unknown.
struct UnreadablePage {
  std::string pageID;
  base::Error error;
};

// A file attached to a page, as its page's attachment listing gives it.
struct Attachment {
  std::string ID;         // the Confluence attachment id ("att123")
  std::string FileName;   // its title
  std::string MediaType;  // as Confluence reports it; may be empty
  int64_t Version = 0;
  int64_t Size = -1;     // bytes as reported; -1 when unknown
  std::string Download;  // where the source fetches it from (the source's own form)
};
using Attachments = std::vector<Attachment>;

// The cause of a failure to list a page's attachments because the page is no longer there
// (deleted since it was listed): nothing about its files is known.
inline const base::Error ErrPageGone = base::Error::Sentinel("page is gone");

// Pages of one listing, and whether the listing is whole: one that stopped at its request cap
// says nothing about the pages it did not reach, and one with unreadable pages says nothing
// about those (they are listed in `unreadable`, not in `pages`).
struct Listing {
  Pages pages;
  bool complete = true;
  std::vector<UnreadablePage> unreadable;
};

class ConfluenceSource {
 public:
  virtual ~ConfluenceSource() = default;

  // The pages of every listed space, concatenated in the order of the keys. `since` absent or
  // zero means a full fetch; otherwise only pages changed since then. A failure delivers no
  // pages at all.
  virtual base::Result<Pages> FetchPages(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                         std::optional<base::Time> since) const = 0;

  // The pages of one space, narrowed by the space's root page and CQL filter where the source
  // supports that. Same `since` rule and all-or-nothing result as FetchPages.
  virtual base::Result<Pages> FetchSelectivePages(const base::Context& ctx, const model::Space& space,
                                                  std::optional<base::Time> since) const = 0;

  // "live" or "fixture".
  virtual std::string Name() const = 0;

  // FetchPages and FetchSelectivePages, also saying whether the listing is whole. A source
  // without a cap on its listings (the fixture file) is always whole.
  virtual base::Result<Listing> ListPages(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                          std::optional<base::Time> since) const;
  virtual base::Result<Listing> ListSelectivePages(const base::Context& ctx, const model::Space& space,
                                                   std::optional<base::Time> since) const;

  // Every page a full FetchSelectivePages of the space returns, with its version, ancestors
  // and read restrictions; a source that can leave the bodies out does.
  virtual base::Result<Listing> ListRestrictions(const base::Context& ctx, const model::Space& space) const;

  // One page of the space as a full listing of it would give it now, asked by its id; none
  // when the source says the page is no longer among the space's pages (deleted, moved to
  // another space, outside the space's root page or filter, or no longer readable). The
  // synchronizer asks before it removes a page that a listing did not return: a listing read
  // while the wiki changes can miss a page that exists. A source that cannot look pages up
  // fails, so that nothing is taken for gone.
  virtual base::Result<std::optional<model::RawPage>> LookUpPage(const base::Context& ctx, const model::Space& space,
                                                                 const std::string& pageID) const;

  // The current attachments of a listed page, all of them (a listing cut short fails). A
  // source without attachments has none.
  virtual base::Result<Attachments> ListAttachments(const base::Context& ctx, const model::RawPage& page) const;
  // The bytes of one attachment of the page; fails once more than `maxBytes` arrive.
  virtual base::Result<std::string> DownloadAttachment(const base::Context& ctx, const model::RawPage& page,
                                                       const Attachment& attachment, int64_t maxBytes) const;
};

// True when `since` asks for an incremental fetch (present and not the zero instant).
inline bool IsIncremental(const std::optional<base::Time>& since) { return since && !since->IsZero(); }

}  // namespace lorewell::source
