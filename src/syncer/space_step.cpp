#include "syncer/space_step.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "syncer/link_step.h"
#include "syncer/page_step.h"

namespace lorewell::syncer {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Database text cannot hold NUL, and a value cut at one would name something else (an id
// "victim\0x" is the page "victim"): a page carrying one is refused whole, before anything
// of it is written. The error names the first such field.
Status RefuseNUL(const model::RawPage& page) {
  auto bad = [](std::string_view field) { return base::Fail(fmt::format("page field {} holds a NUL byte", field)); };
  auto has = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has(page.PageID)) return bad("page_id");
  if (has(page.SpaceKey)) return bad("space_key");
  if (has(page.Title)) return bad("title");
  if (has(page.URL)) return bad("url");
  if (has(page.BodyStorage)) return bad("body_storage");
  if (has(page.Operation)) return bad("operation");
  for (const auto& level : page.ReadRestrictions)
    if (std::any_of(level.begin(), level.end(), has)) return bad("read_restrictions");
  if (std::any_of(page.AncestorIDs.begin(), page.AncestorIDs.end(), has)) return bad("ancestor_ids");
  return {};
}

// Whether a listed item can be a page at all: it has an id and nothing refuseNUL refuses.
bool WellFormed(const model::RawPage& page) { return !page.PageID.empty() && RefuseNUL(page).has_value(); }

pruneDecision DecidePruning(const std::vector<std::string>& listed, const std::map<std::string, int64_t>& stored,
                            double maxShare) {
  pruneDecision out;
  const std::set<std::string, std::less<>> listedSet(listed.begin(), listed.end());
  for (const auto& [id, version] : stored)
    if (!listedSet.contains(id)) out.missing.push_back(id);
  const auto limit = static_cast<int64_t>(maxShare * static_cast<double>(stored.size()));
  out.tooMany = static_cast<int64_t>(out.missing.size()) > limit;
  return out;
}

namespace {

// What reconciling a listing of the whole space with the index found.
struct reconciled {
  int64_t unknownPages = 0;  // listed pages the index does not hold in this space
  bool clean = false;        // every write succeeded and the listing was complete
  source::Pages stillThere;  // stored pages the listing missed that the source still has
};

bool refreshDue(const syncRun& run, const repository::SpaceFreshness& state) {
  if (!state.ACLRefreshedAt) return true;
  return base::Time::Now() >= state.ACLRefreshedAt->Add(std::chrono::duration_cast<std::chrono::microseconds>(
                                  run.settings.aclRefreshInterval));
}

// The source's LookUpPage, timed as fetching.
Result<std::optional<model::RawPage>> lookUpPage(syncRun& run, const Context& ctx, const model::Space& space,
                                                 const std::string& pageID) {
  stageClock::Scope fetching(run.stages, stageClock::Fetch);
  return run.parts.src.LookUpPage(ctx, space, pageID);
}

// Access lists of the listed pages of the space brought up to date (stricter ones at once,
// looser ones only over content of the listed version) and, for a complete listing, the
// stored pages it did not return pruned once the source confirms they are gone (at most the
// configured share of the space). `pagesFollow`: the page step runs over this listing next,
// and counts its refused items. Fills state.acls with the listed pages' stored levels.
reconciled reconcileSpace(syncRun& run, const Context& ctx, const model::Space& space, const source::Listing& listing,
                          bool pagesFollow, spaceResult& res, spaceState& state) {
  repository::SyncStore& store = run.parts.store;
  stageClock::Scope storing(run.stages, stageClock::Store);
  reconciled out;

  // An item the page procedure would refuse names no page, or not the one its id reads as:
  // it is left out and the rest of the listing still counts. When no page procedure follows
  // over this listing, the item is an error here.
  std::vector<const model::RawPage*> items;
  std::vector<std::string> listed;
  items.reserve(listing.pages.size());
  listed.reserve(listing.pages.size());
  for (const auto& p : listing.pages) {
    if (!WellFormed(p)) {
      if (!pagesFollow) {
        base::log::Error().Str("space", res.spaceKey).Str("title", p.Title).Msg("listing item refused");
        res.fail();
        state.refused.insert(p.PageID);
      }
      continue;
    }
    items.push_back(&p);
    listed.push_back(p.PageID);
  }
  const int64_t errorsBefore = res.errors;

  auto stored = store.ListStoredPages(ctx, res.spaceKey);
  auto acls = store.GetPageACLs(ctx, listed);
  if (!stored || !acls) {
    base::log::Error()
        .Err(!stored ? stored.error() : acls.error())
        .Str("space", res.spaceKey)
        .Msg("read stored pages of the space failed");
    res.fail();
    return out;
  }
  state.acls = std::move(*acls);

  // A stricter access list is written at once, so that a page whose readers were cut is
  // hidden before anything else happens. A looser one is written now only when the stored
  // content is of the listed version; otherwise the page's new content brings it, in the same
  // transaction, and until then the page keeps the readers both lists admit: the old text is
  // never readable by someone only its new version admits. Each write replaces the page's
  // levels in one transaction.
  int64_t changed = 0;
  for (const model::RawPage* page : items) {
    if (page->Operation == "delete") continue;
    // Only a page the index holds in this space is reconciled here. One it lacks, one it
    // soft-deleted (whose access list outlives it) or one stored under another space is
    // indexed whole, its access list together with its content.
    auto held = stored->find(page->PageID);
    if (held == stored->end()) {
      ++out.unknownPages;
      continue;
    }
    const repository::AccessLevels want = repository::NormalizeAccessLevels(page->ReadRestrictions);
    repository::AccessLevels have;
    if (auto it = state.acls->find(page->PageID); it != state.acls->end()) have = it->second;
    if (want == have) continue;
    repository::AccessLevels now = want;
    const bool contentCurrent = held->second > 0 && held->second == page->Version;
    if (!contentCurrent && !repository::AtLeastAsStrict(want, have)) {
      now = repository::StricterOfBoth(have, want);
      if (repository::AtLeastAsStrict(have, now)) continue;  // only looser: waits for the content
    }
    auto written = StorePageACL(run, ctx, page->PageID, now, state);
    if (!written) {
      base::log::Error().Err(written.error()).Str("page_id", page->PageID).Msg("store page restrictions failed");
      res.fail();
      continue;
    }
    if (*written) ++changed;
  }

  // Pruning: only a complete listing says which pages may be gone, never a large share of the
  // space at once, and a page is removed only once the source says it is gone: a listing
  // read while pages are deleted can skip one that exists.
  int64_t pruned = 0;
  if (!listing.complete) {
    base::log::Warn()
        .Str("space", res.spaceKey)
        .Int("pages_listed", static_cast<int64_t>(listed.size()))
        .Msg("listing stopped at its request cap, nothing pruned");
  } else {
    const pruneDecision prune = DecidePruning(listed, *stored, run.settings.pruneMaxShare);
    if (prune.tooMany) {
      base::log::Error()
          .Str("space", res.spaceKey)
          .Int("stored_pages", static_cast<int64_t>(stored->size()))
          .Int("missing_pages", static_cast<int64_t>(prune.missing.size()))
          .Int("pages_listed", static_cast<int64_t>(listed.size()))
          .Str("max_share", fmt::format("{:g}", run.settings.pruneMaxShare))
          .Msg("listing misses too many stored pages, nothing pruned");
      res.fail();
    } else {
      for (const auto& id : prune.missing) {
        if (ctx.Done()) break;
        auto found = lookUpPage(run, ctx, space, id);
        if (!found) {
          base::log::Error().Err(found.error()).Str("page_id", id).Msg("look up page missing from the listing failed");
          res.fail();
          continue;
        }
        if (*found) {
          base::log::Info().Str("page_id", id).Msg("page missing from the listing still exists, synchronizing it");
          out.stillThere.push_back(std::move(**found));
          continue;
        }
        auto deleted = store.SoftDeletePage(ctx, id);
        if (!deleted) {
          base::log::Error().Err(deleted.error()).Str("page_id", id).Msg("soft delete page failed");
          res.fail();
          continue;
        }
        state.acls->erase(id);
        ++pruned;
      }
    }
  }
  if (changed > 0 || pruned > 0)
    base::log::Info()
        .Str("space", res.spaceKey)
        .Int("pages_listed", static_cast<int64_t>(listed.size()))
        .Int("acls_changed", changed)
        .Int("pages_pruned", pruned)
        .Msg("space access lists refreshed");
  res.pages += pruned;
  res.pruned += pruned;

  out.clean = listing.complete && res.errors == errorsBefore && !ctx.Done();
  if (out.clean)
    (void)store.RecordACLRefresh(ctx, res.spaceKey, base::Time::Now(), static_cast<int64_t>(listed.size()), changed,
                                 pruned);
  return out;
}

}  // namespace

bool ACLDiffers(const std::string& pageID, const repository::AccessLevels& levels, const spaceState& state) {
  if (!state.acls) return true;
  auto have = state.acls->find(pageID);
  return have != state.acls->end() ? have->second != levels : !levels.empty();
}

void RememberACL(const std::string& pageID, repository::AccessLevels levels, spaceState& state) {
  if (!state.acls) return;
  if (levels.empty())
    state.acls->erase(pageID);
  else
    (*state.acls)[pageID] = std::move(levels);
}

Result<bool> StorePageACL(syncRun& run, const Context& ctx, const std::string& pageID,
                          const repository::AccessLevels& levels, spaceState& state) {
  repository::AccessLevels want = repository::NormalizeAccessLevels(levels);
  if (!ACLDiffers(pageID, want, state)) return false;
  if (auto st = run.parts.store.SetPageACL(ctx, pageID, levels); !st) return std::unexpected(st.error());
  RememberACL(pageID, std::move(want), state);
  return true;
}

void SyncSpace(syncRun& run, const Context& ctx, spaceResult& res) {
  repository::SyncStore& store = run.parts.store;
  std::optional<base::Time> since;
  if (!run.settings.forceAll) {
    auto last = store.GetLastPollTime(ctx, res.spaceKey);
    if (last && *last) since = **last;
  }

  repository::SpaceFreshness freshness;
  if (auto f = store.GetSpaceFreshness(ctx, res.spaceKey)) freshness = std::move(*f);

  auto space = store.GetSpace(ctx, res.spaceKey);
  if (!space && !base::Is(space.error(), repository::ErrNoRows)) {
    // Only a missing row means a plain listing: a space whose row cannot be read may have a
    // root page or CQL filter that must not be ignored.
    const base::Error err = base::Wrapped("get space", space.error()).error();
    base::log::Error().Err(err).Str("space", res.spaceKey).Msg("read space failed");
    res.fail();
    res.fetchErr = err;
    return;
  }
  spaceState state;

  model::Space target;
  if (space) target = *space;
  target.SpaceKey = res.spaceKey;

  // Read restrictions change without the page version, so an incremental run would never see
  // them: once the space's last refresh is older than the interval, its whole listing is read
  // again without bodies, before any page is indexed.
  source::Pages confirmed;  // pages the refresh missed that are still there
  if (source::IsIncremental(since) && refreshDue(run, freshness)) {
    Result<source::Listing> listing = [&] {
      stageClock::Scope fetching(run.stages, stageClock::Fetch);
      return run.parts.src.ListRestrictions(ctx, target);
    }();
    if (!listing) {
      base::log::Error().Err(listing.error()).Str("space", res.spaceKey).Msg("restriction refresh failed");
      res.fail();
    } else {
      spaceState refreshed;
      reconciled r = reconcileSpace(run, ctx, target, *listing, false, res, refreshed);
      confirmed = std::move(r.stillThere);
      state.refused = std::move(refreshed.refused);
      // Pages the index lacks (new in the space, moved in, soft-deleted, or never finished)
      // are only found by a full fetch: this run makes one.
      if (r.unknownPages > 0) {
        base::log::Info()
            .Str("space", res.spaceKey)
            .Int("pages", r.unknownPages)
            .Msg("restriction refresh found pages missing from the index, fetching the whole space");
        since.reset();
      }
    }
  }

  Result<source::Listing> listing;
  if (!space) {
    stageClock::Scope fetching(run.stages, stageClock::Fetch);
    listing = run.parts.src.ListPages(ctx, {res.spaceKey}, since);
    if (!listing) base::log::Error().Err(listing.error()).Str("space", res.spaceKey).Msg("fetch pages failed");
  } else {
    stageClock::Scope fetching(run.stages, stageClock::Fetch);
    listing = run.parts.src.ListSelectivePages(ctx, *space, since);
    if (!listing) base::log::Error().Err(listing.error()).Str("space", res.spaceKey).Msg("fetch selective pages failed");
  }
  if (!listing) {
    res.fail();
    res.fetchErr = listing.error();
    return;
  }
  source::Pages& pages = listing->pages;
  base::log::Info()
      .Str("space", res.spaceKey)
      .Int("pages_count", static_cast<int64_t>(pages.size()))
      .Msg("fetched pages from source");
  // Pages whose access list cannot be known fail on their own: nothing of them is written,
  // and a stored version is hidden (a level nobody holds) until its restrictions can be read
  // again, as its readers may have changed with the ancestor that cannot be read.
  if (!listing->unreadable.empty()) {
    std::set<std::string, std::less<>> stored;
    if (auto held = store.ListStoredPages(ctx, res.spaceKey))
      for (const auto& [id, version] : *held) stored.insert(id);
    else
      base::log::Error().Err(held.error()).Str("space", res.spaceKey).Msg("read stored pages of the space failed");
    for (const auto& unread : listing->unreadable) {
      base::log::Error().Err(unread.error).Str("space", res.spaceKey).Str("page_id", unread.pageID).Msg("page sync failed");
      res.failPage(unread.error);
      if (!stored.contains(unread.pageID)) continue;
      const repository::AccessLevels nobody(1);  // one empty level, stored as "nobody:"
      if (auto written = StorePageACL(run, ctx, unread.pageID, nobody, state); !written)
        base::log::Error().Err(written.error()).Str("page_id", unread.pageID).Msg("store page restrictions failed");
    }
  }

  // A space the spaces table does not know and the source lists nothing of is most likely a
  // mistyped -spaces key: passed over in silence, the run would look clean.
  if (!space && !source::IsIncremental(since) && pages.empty() && listing->unreadable.empty()) {
    const base::Error err("unknown space " + base::Quote(res.spaceKey) +
                          ": not in rag_spaces, and the source lists no pages of it");
    base::log::Warn().Str("space", res.spaceKey).Err(err).Msg("unknown space, nothing synchronized");
    res.fail();
    res.fetchErr = err;
    return;
  }

  // A full listing is a refresh too: access lists first, then pruning, then the pages.
  const bool full = !source::IsIncremental(since);
  if (full) {
    reconciled r = reconcileSpace(run, ctx, target, *listing, true, res, state);
    confirmed = std::move(r.stillThere);
  }
  // An incremental listing holds only pages with a new version: a page with a chunk released
  // from the quarantine since the last poll is taken in as well, as the source has it now.
  if (!full) {
    auto released = store.PagesWithReleasesSince(ctx, res.spaceKey, *since);
    if (!released) base::log::Warn().Err(released.error()).Str("space", res.spaceKey).Msg("read released chunks failed");
    std::set<std::string, std::less<>> listed;
    for (const auto& p : pages) listed.insert(p.PageID);
    for (const auto& id : released ? *released : std::vector<std::string>{}) {
      if (listed.contains(id)) continue;
      auto found = lookUpPage(run, ctx, target, id);
      if (!found) {
        base::log::Error().Err(found.error()).Str("page_id", id).Msg("look up page with a released chunk failed");
        res.fail();
      } else if (*found) {
        confirmed.push_back(std::move(**found));
      }
    }
  }
  // A page the listing missed but the source still has is synchronised, not pruned.
  std::vector<std::string> unread;  // pages whose stored access list is not in state.acls yet
  for (auto& p : confirmed) {
    unread.push_back(p.PageID);
    pages.push_back(std::move(p));
  }
  if (!full)
    for (const auto& p : pages)
      if (WellFormed(p)) unread.push_back(p.PageID);
  if (!unread.empty()) {
    if (auto acls = store.GetPageACLs(ctx, unread)) {
      if (!state.acls) state.acls.emplace();
      state.acls->merge(*acls);
    } else {
      state.acls.reset();  // unknown: every access list is written with its page
    }
  }

  const storedPages stored = SyncPages(run, ctx, pages, res, state);
  if (!run.abort) LinkPages(run, ctx, stored);
}

}  // namespace lorewell::syncer
