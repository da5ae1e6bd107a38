#include "source/live.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/retry.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "metrics/metrics.h"

namespace lorewell::source {

using base::Error;
using base::Result;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kListExpand =
    "body.storage,version,ancestors,restrictions.read.restrictions.user,restrictions.read.restrictions.group";
// The same items without their bodies, for a refresh of the read restrictions.
constexpr std::string_view kListWithoutBodiesExpand =
    "version,ancestors,restrictions.read.restrictions.user,restrictions.read.restrictions.group";
constexpr std::string_view kRestrictionsExpand =
    "restrictions.read.restrictions.user,restrictions.read.restrictions.group";
// What looking one page up asks besides the item: the space it is in now.
constexpr std::string_view kLookUpExpand = "space";
constexpr int kMaxResultPages = 1000;
constexpr auto kRequestTimeout = 30s;
// A listing carries up to 100 whole page bodies; more than this after decompression is no
// listing but a bomb.
constexpr size_t kMaxResponseBytes = size_t{256} << 20;

// ---- wire records ----
//
// Read like a typed decoder: missing keys and nulls leave a field empty, a value of another
// type is an error.

struct confluenceRestrictions {
  std::vector<std::string> users;   // "username" of read.restrictions.user.results
  std::vector<std::string> groups;  // "name" of read.restrictions.group.results
};

struct confluenceItem {
  std::string id;
  std::string title;
  confluenceRestrictions restrictions;
  std::vector<std::string> ancestors;
  int64_t version = 0;
  base::Time when;
  std::string body;
  std::string webui;
};

struct confluenceContentResponse {
  std::vector<confluenceItem> results;
  std::string next;
};

struct decodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json* member(const json& obj, const char* key) {
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) throw decodeError(std::string("cannot read a JSON ") + obj.type_name() + " as an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string str(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return "";
  if (!v->is_string())
    throw decodeError(std::string("cannot read a JSON ") + v->type_name() + " as the text \"" + key + "\"");
  return v->get<std::string>();
}

int64_t integer(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return 0;
  if (!v->is_number_integer())
    throw decodeError(std::string("cannot read a JSON ") + v->type_name() + " as the integer \"" + key + "\"");
  return v->get<int64_t>();
}

const json& object(const json& obj, const char* key) {
  static const json null;
  const json* v = member(obj, key);
  if (!v) return null;
  if (!v->is_object())
    throw decodeError(std::string("cannot read a JSON ") + v->type_name() + " as the object \"" + key + "\"");
  return *v;
}

template <class F>
void eachOf(const json& obj, const char* key, F&& f) {
  const json* v = member(obj, key);
  if (!v) return;
  if (!v->is_array())
    throw decodeError(std::string("cannot read a JSON ") + v->type_name() + " as the list \"" + key + "\"");
  for (const auto& e : *v) {
    if (!e.is_null() && !e.is_object())
      throw decodeError(std::string("cannot read a JSON ") + e.type_name() + " as an element of \"" + key + "\"");
    f(e);
  }
}

confluenceRestrictions readRestrictions(const json& r) {
  confluenceRestrictions out;
  const json& inner = object(object(r, "read"), "restrictions");
  eachOf(object(inner, "user"), "results", [&](const json& u) { out.users.push_back(str(u, "username")); });
  eachOf(object(inner, "group"), "results", [&](const json& g) { out.groups.push_back(str(g, "name")); });
  return out;
}

template <class T>
Result<T> decode(const std::string& body, T (*read)(const json&)) {
  try {
    return read(json::parse(body));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

confluenceContentResponse readListing(const json& doc) {
  // A listing is an object: a bare null is no answer, not an empty space.
  if (!doc.is_object())
    throw decodeError(std::string("cannot read a JSON ") + doc.type_name() + " as a content listing");
  confluenceContentResponse out;
  eachOf(doc, "results", [&](const json& it) {
    confluenceItem item;
    item.id = str(it, "id");
    item.title = str(it, "title");
    item.restrictions = readRestrictions(object(it, "restrictions"));
    eachOf(it, "ancestors", [&](const json& a) { item.ancestors.push_back(str(a, "id")); });
    const json& version = object(it, "version");
    item.version = integer(version, "number");
    if (member(version, "when")) {
      std::string when = str(version, "when");
      auto t = base::ParseRFC3339(when);
      if (!t) throw decodeError("version time " + base::Quote(when) + ": " + t.error().message());
      item.when = *t;
    }
    item.body = str(object(object(it, "body"), "storage"), "value");
    item.webui = str(object(it, "_links"), "webui");
    out.results.push_back(std::move(item));
  });
  out.next = str(object(doc, "_links"), "next");
  return out;
}

// A page asked by its id: its status ("current", "trashed", …) and the key of its space.
struct lookedUpItem {
  std::string status;
  std::string spaceKey;
};

lookedUpItem readLookedUp(const json& doc) {
  if (!doc.is_object()) throw decodeError(std::string("cannot read a JSON ") + doc.type_name() + " as a content item");
  return {str(doc, "status"), str(object(doc, "space"), "key")};
}

confluenceRestrictions readSingleContent(const json& doc) {
  if (!doc.is_object() && !doc.is_null())
    throw decodeError(std::string("cannot read a JSON ") + doc.type_name() + " as a content item");
  return readRestrictions(object(doc, "restrictions"));
}

std::vector<std::string> principals(const confluenceRestrictions& r) {
  std::vector<std::string> out;
  for (const auto& u : r.users)
    if (!u.empty()) out.push_back("user:" + base::ToLower(u));
  for (const auto& g : r.groups)
    if (!g.empty()) out.push_back("group:" + base::ToLower(g));
  return out;
}

bool isDecimalInt64(const std::string& s) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  errno = 0;
  char* end = nullptr;
  (void)std::strtoll(s.c_str(), &end, 10);
  return errno != ERANGE && end == s.c_str() + s.size();
}

// A CQL string in single quotes: a quote or backslash in the value cannot end the literal.
std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

LiveSource::LiveSource(std::string baseURL, std::string token)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      authorization_("Bearer " + token_),
      maxListingRequests_(kMaxResultPages),
      httpClient_(base::HttpClientOptions{.timeout = kRequestTimeout, .maxBodyBytes = kMaxResponseBytes}) {}

std::unique_ptr<LiveSource> NewLiveSource(std::string baseURL, std::string token) {
  return std::make_unique<LiveSource>(std::move(baseURL), std::move(token));
}

// Confluence may copy the request headers into an error answer: the credentials are cut out
// of every text taken from an answer.
Error LiveSource::apiError(const base::HttpResponse& resp) const {
  // Confluence may copy the request headers into an error answer: the secrets are cut out of
  // every text taken from an answer, and the answer is cut to an excerpt.
  return Error("confluence api error status " + std::to_string(resp.status) + ": " +
               base::Excerpt(redacted(resp.body)));
}

LiveSource& LiveSource::WithPublicURL(std::string publicURL) {
  publicURL_ = std::move(publicURL);
  return *this;
}

LiveSource& LiveSource::WithMaxListingRequests(int n) {
  maxListingRequests_ = n;
  return *this;
}

Result<Pages> LiveSource::FetchPages(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                     std::optional<base::Time> since) const {
  auto listing = ListPages(ctx, spaceKeys, since);
  if (!listing) return std::unexpected(listing.error());
  if (!listing->unreadable.empty()) return base::Fail(listing->unreadable.front().error);
  return std::move(listing->pages);
}

Result<Pages> LiveSource::FetchSelectivePages(const base::Context& ctx, const model::Space& space,
                                              std::optional<base::Time> since) const {
  auto listing = ListSelectivePages(ctx, space, since);
  if (!listing) return std::unexpected(listing.error());
  // These calls deliver every page or fail: a page they cannot deliver fails them.
  if (!listing->unreadable.empty()) return base::Fail(listing->unreadable.front().error);
  return std::move(listing->pages);
}

Result<Listing> LiveSource::ListPages(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                      std::optional<base::Time> since) const {
  if (baseURL_.empty()) return base::Fail("confluence base url is empty");
  Listing all;
  for (const auto& key : spaceKeys) {
    auto listing = fetchSpacePages(ctx, key, since, kListExpand);
    if (!listing) return base::Wrapped("fetch space " + key, listing.error());
    for (auto& p : listing->pages) all.pages.push_back(std::move(p));
    for (auto& u : listing->unreadable) all.unreadable.push_back(std::move(u));
    all.complete = all.complete && listing->complete;
  }
  return all;
}

Result<Listing> LiveSource::ListSelectivePages(const base::Context& ctx, const model::Space& space,
                                               std::optional<base::Time> since) const {
  return listSelective(ctx, space, since, kListExpand);
}

Result<Listing> LiveSource::ListRestrictions(const base::Context& ctx, const model::Space& space) const {
  return listSelective(ctx, space, std::nullopt, kListWithoutBodiesExpand);
}

Result<Listing> LiveSource::fetchSpacePages(const base::Context& ctx, const std::string& spaceKey,
                                            const std::optional<base::Time>& since, std::string_view expand) const {
  std::string url = baseURL_ + "/rest/api/content?spaceKey=" + base::QueryEscape(spaceKey) +
                    "&expand=" + std::string(expand) + "&limit=100";
  return fetchPagesByQueryURL(ctx, spaceKey, std::move(url), since);
}

Result<Listing> LiveSource::listSelective(const base::Context& ctx, const model::Space& space,
                                          const std::optional<base::Time>& since, std::string_view expand) const {
  if (baseURL_.empty()) return base::Fail("confluence base url is empty");
  auto checkRoot = [&]() -> base::Status {
    if (!isDecimalInt64(space.RootPageID))
      return base::Fail("root_page_id must be numeric: " + base::Quote(space.RootPageID));
    return base::Ok();
  };

  std::string cql;
  if (IsIncremental(since)) {
    std::string cutoff = base::FormatUTCMinutes(since->Add(-std::chrono::hours(24)));
    std::vector<std::string> conds{"space = " + base::Quote(space.SpaceKey) +
                                   " and type = page and lastmodified >= " + base::Quote(cutoff)};
    if (!space.RootPageID.empty()) {
      if (auto ok = checkRoot(); !ok) return std::unexpected(ok.error());
      conds.push_back("(id = " + space.RootPageID + " or ancestor = " + space.RootPageID + ")");
    }
    if (!space.CQLFilter.empty()) conds.push_back("(" + space.CQLFilter + ")");
    cql = base::Join(conds, " and ");
  } else {
    auto full = fullQuery(space);
    if (!full) return std::unexpected(full.error());
    if (!*full) return fetchSpacePages(ctx, space.SpaceKey, since, expand);
    cql = std::move(**full);
  }
  std::string url = baseURL_ + "/rest/api/content/search?cql=" + base::QueryEscape(cql) +
                    "&expand=" + std::string(expand) + "&limit=100";
  return fetchPagesByQueryURL(ctx, space.SpaceKey, std::move(url), since);
}

Result<std::optional<std::string>> LiveSource::fullQuery(const model::Space& space) const {
  if (!space.CQLFilter.empty()) {
    // The filter goes in parentheses, as in the incremental query: an "or" inside it must not
    // reach past the space condition and pull other spaces' pages in under this space's key.
    return "space = " + singleQuoted(space.SpaceKey) + " and (" + space.CQLFilter + ")";
  }
  if (!space.RootPageID.empty()) {
    if (!isDecimalInt64(space.RootPageID))
      return base::Fail("root_page_id must be numeric: " + base::Quote(space.RootPageID));
    return "space = " + singleQuoted(space.SpaceKey) + " and (id = " + space.RootPageID +
           " or ancestor = " + space.RootPageID + ")";
  }
  return std::optional<std::string>{};
}

Result<std::optional<model::RawPage>> LiveSource::LookUpPage(const base::Context& ctx, const model::Space& space,
                                                             const std::string& pageID) const {
  if (baseURL_.empty()) return base::Fail("confluence base url is empty");
  // Confluence answers 404 for a page that was deleted (or sits in the trash) and for one the
  // account may no longer read: both are gone from the index's point of view.
  auto resp =
      get(ctx, baseURL_ + "/rest/api/content/" + base::PathEscape(pageID) + "?expand=" + std::string(kLookUpExpand));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 404) return std::optional<model::RawPage>{};
  if (resp->status != 200) return base::Fail(apiError(*resp));
  auto item = decode<lookedUpItem>(resp->body, &readLookedUp);
  if (!item) return base::Fail(redacted(item.error().message()));
  if ((!item->status.empty() && item->status != "current") || item->spaceKey != space.SpaceKey)
    return std::optional<model::RawPage>{};

  // The page as the space's own selection lists it, restrictions and ancestors included. The
  // id is a stored value: quoted, it cannot change what the query selects.
  auto full = fullQuery(space);
  if (!full) return std::unexpected(full.error());
  const bool selective = full->has_value();
  const std::string cql = (selective ? **full : "space = " + singleQuoted(space.SpaceKey) + " and type = page") +
                          " and id = " + base::Quote(pageID);
  auto listing = fetchPagesByQueryURL(ctx, space.SpaceKey,
                                      baseURL_ + "/rest/api/content/search?cql=" + base::QueryEscape(cql) +
                                          "&expand=" + std::string(kListExpand) + "&limit=100",
                                      std::nullopt);
  if (!listing) return std::unexpected(listing.error());
  for (auto& page : listing->pages)
    if (page.PageID == pageID) return std::optional<model::RawPage>(std::move(page));
  // A page whose restrictions cannot be read is neither delivered nor gone.
  for (const auto& unread : listing->unreadable)
    if (unread.pageID == pageID) return std::unexpected(unread.error);
  // Outside the root page or the filter, the page is no longer one of the space's. In a plain
  // space the search not finding a page that exists is the search index lagging behind.
  if (selective) return std::optional<model::RawPage>{};
  return base::Fail("page " + pageID + " exists but the search does not return it yet");
}

LiveSource& LiveSource::WithBasicAuth(const std::string& user) {
  const std::string credentials = user + ":" + token_;
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(credentials.data()), static_cast<int>(credentials.size()));
  encoded.resize(static_cast<size_t>(n));
  encodedCredentials_ = encoded;
  authorization_ = "Basic " + encoded;
  return *this;
}

std::string LiveSource::redacted(std::string text) const {
  return base::Redact(std::move(text), {token_, encodedCredentials_});
}

Result<base::HttpResponse> LiveSource::get(const base::Context& ctx, const std::string& url) const {
  base::HttpRequest req;
  req.url = url;
  req.headers = {{"Authorization", authorization_}, {"Accept", "application/json"}};
  return base::DoWithRetries(ctx, httpClient_, req, base::RetryPolicy{}, "confluence",
                             [](std::string_view peer) { metrics::HTTPRetriesTotal(peer).Increment(); });
}

Result<Listing> LiveSource::fetchPagesByQueryURL(const base::Context& ctx, const std::string& spaceKey, std::string url,
                                                 const std::optional<base::Time>& since) const {
  std::map<std::string, std::vector<std::string>> restrictionsByID;
  std::map<std::string, std::vector<std::string>> ancestorsByID;
  const bool incremental = IsIncremental(since);
  const std::string& pageBase = publicURL_.empty() ? baseURL_ : publicURL_;
  std::string_view apiBase = baseURL_;
  if (apiBase.ends_with('/')) apiBase.remove_suffix(1);

  Pages pages;
  bool complete = false;
  // A listing that comes back to a page it has read, or whose next result page lists only
  // ids it has seen, would go round until the round limit: it ends with an error instead.
  std::set<std::string> visited{url};
  std::set<std::string> seenIDs;
  for (int round = 0; round < maxListingRequests_; ++round) {
    auto resp = get(ctx, url);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200) return base::Fail(apiError(*resp));
    auto listing = decode<confluenceContentResponse>(resp->body, &readListing);
    if (!listing) return base::Fail(redacted(listing.error().message()));

    bool newID = false;
    for (auto& item : listing->results) {
      newID = seenIDs.insert(item.id).second || newID;
      if (incremental && !item.when.IsZero() && item.when < *since) continue;
      restrictionsByID[item.id] = principals(item.restrictions);
      // An item listed twice keeps one ancestor chain, not two.
      ancestorsByID[item.id] = item.ancestors;
      model::RawPage page;
      page.PageID = item.id;
      page.SpaceKey = spaceKey;
      page.Title = std::move(item.title);
      page.Version = item.version;
      page.LastUpdated = item.when;
      page.URL = livePageURL(pageBase, item.webui);
      page.BodyStorage = std::move(item.body);
      page.Operation = "upsert";
      pages.push_back(std::move(page));
    }

    std::string next(base::TrimUnicodeSpace(listing->next));
    if (next.empty()) {
      complete = true;
      break;
    }
    if (next.starts_with("http://") || next.starts_with("https://"))
      url = std::move(next);
    else
      url = std::string(apiBase) + next;
    // Every request carries the token: it goes to the configured host and nowhere else.
    if (!sameOrigin(url, baseURL_)) return base::Fail("next link points outside the Confluence base URL");
    if (!visited.insert(url).second) return base::Fail("next link leads back to a listing page already read");
    if (!newID) return base::Fail("listing page with a next link adds no new page");
  }

  // Restrictions of the page itself, then of every ancestor; an ancestor outside this
  // listing is fetched once and remembered. One that answers 403 or 404 (deleted since the
  // listing, or not visible to the sync account) fails only the pages under it, which the
  // listing then cannot deliver; any other failure says nothing about one page and fails the
  // whole listing.
  std::map<std::string, base::Error> unreadableByID;
  auto fetchRestrictions = [&](const std::string& id) -> Result<std::vector<std::string>> {
    auto resp = get(
        ctx, baseURL_ + "/rest/api/content/" + base::PathEscape(id) + "?expand=" + std::string(kRestrictionsExpand));
    if (!resp) return std::unexpected(resp.error());
    if (resp->status == 403 || resp->status == 404)
      return base::Fail(base::Error::WithCause(
          "restrictions of " + id + " cannot be read: " + apiError(*resp).message(), ErrRestrictionsUnreadable));
    if (resp->status != 200) return base::Fail(apiError(*resp));
    auto r = decode<confluenceRestrictions>(resp->body, &readSingleContent);
    if (!r) return base::Fail(redacted(r.error().message()));
    return principals(*r);
  };
  auto readRestrictionLevels =
      [&](const std::string& id,
          const std::vector<std::string>& ancestors) -> Result<std::vector<std::vector<std::string>>> {
    std::vector<std::vector<std::string>> levels;
    std::vector<const std::string*> walk{&id};
    for (const auto& a : ancestors) walk.push_back(&a);
    for (const std::string* node : walk) {
      if (auto bad = unreadableByID.find(*node); bad != unreadableByID.end()) return base::Fail(bad->second);
      auto it = restrictionsByID.find(*node);
      if (it == restrictionsByID.end()) {
        auto fetched = fetchRestrictions(*node);
        if (!fetched) {
          if (base::Is(fetched.error(), ErrRestrictionsUnreadable)) unreadableByID.emplace(*node, fetched.error());
          return std::unexpected(fetched.error());
        }
        it = restrictionsByID.emplace(*node, std::move(*fetched)).first;
      }
      if (!it->second.empty()) levels.push_back(it->second);
    }
    return levels;
  };

  Pages readable;
  readable.reserve(pages.size());
  std::vector<UnreadablePage> unreadable;
  for (auto& page : pages) {
    const auto& ancestors = ancestorsByID[page.PageID];
    auto levels = readRestrictionLevels(page.PageID, ancestors);
    if (!levels) {
      base::Error err = base::Wrapped("read restrictions of page " + page.PageID, levels.error()).error();
      if (!base::Is(err, ErrRestrictionsUnreadable)) return base::Fail(err);
      unreadable.push_back({page.PageID, std::move(err)});
      continue;
    }
    page.ReadRestrictions = std::move(*levels);
    page.AncestorIDs = ancestors;
    readable.push_back(std::move(page));
  }
  // The unreadable pages are missing from the listing, which therefore cannot tell which
  // stored pages are gone.
  if (!unreadable.empty()) complete = false;
  return Listing{std::move(readable), complete, std::move(unreadable)};
}

namespace {

constexpr std::string_view kAttachmentExpand = "version,metadata";

struct attachmentListing {
  Attachments results;
  std::string next;
};

attachmentListing readAttachmentListing(const json& doc) {
  if (!doc.is_object())
    throw decodeError(std::string("cannot read a JSON ") + doc.type_name() + " as an attachment listing");
  attachmentListing out;
  eachOf(doc, "results", [&](const json& it) {
    Attachment a;
    a.ID = str(it, "id");
    a.FileName = str(it, "title");
    a.Version = integer(object(it, "version"), "number");
    a.MediaType = str(object(it, "metadata"), "mediaType");
    const json& extensions = object(it, "extensions");
    a.Size = member(extensions, "fileSize") ? integer(extensions, "fileSize") : -1;
    if (a.MediaType.empty()) a.MediaType = str(extensions, "mediaType");
    a.Download = str(object(it, "_links"), "download");
    out.results.push_back(std::move(a));
  });
  out.next = str(object(doc, "_links"), "next");
  return out;
}

}  // namespace

Result<std::string> LiveSource::onOrigin(std::string_view link, std::string_view what) const {
  std::string url(base::TrimUnicodeSpace(link));
  std::string_view apiBase = baseURL_;
  if (apiBase.ends_with('/')) apiBase.remove_suffix(1);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    if (!url.starts_with('/') || url.starts_with("//"))
      return base::Fail(std::string(what) + " is no path below the Confluence base URL");
    url = std::string(apiBase) + url;
  }
  // Every request carries the token: it goes to the configured host and nowhere else.
  if (!sameOrigin(url, baseURL_)) return base::Fail(std::string(what) + " points outside the Confluence base URL");
  return url;
}

Result<Attachments> LiveSource::ListAttachments(const base::Context& ctx, const model::RawPage& page) const {
  std::string url = baseURL_ + "/rest/api/content/" + base::PathEscape(page.PageID) +
                    "/child/attachment?expand=" + std::string(kAttachmentExpand) + "&limit=100";
  Attachments out;
  std::set<std::string> visited{url};
  for (int round = 0; round < maxListingRequests_; ++round) {
    auto resp = get(ctx, url);
    if (!resp) return std::unexpected(resp.error());
    if (resp->status == 404) return base::Fail(Error::WithCause(apiError(*resp).message(), ErrPageGone));
    if (resp->status != 200) return base::Fail(apiError(*resp));
    auto listing = decode<attachmentListing>(resp->body, &readAttachmentListing);
    if (!listing) return base::Fail(redacted(listing.error().message()));
    for (auto& a : listing->results) out.push_back(std::move(a));
    if (base::TrimUnicodeSpace(listing->next).empty()) return out;
    auto next = onOrigin(listing->next, "next link");
    if (!next) return std::unexpected(next.error());
    if (!visited.insert(*next).second) return base::Fail("next link leads back to a listing page already read");
    url = std::move(*next);
  }
  return base::Fail(fmt::format("attachment listing of page {} longer than {} requests", page.PageID,
                                maxListingRequests_));
}

Result<std::string> LiveSource::DownloadAttachment(const base::Context& ctx, const model::RawPage&,
                                                   const Attachment& attachment, int64_t maxBytes) const {
  if (attachment.Download.empty()) return base::Fail("attachment listed without a download link");
  auto url = onOrigin(attachment.Download, "download link");
  if (!url) return std::unexpected(url.error());
  base::HttpRequest req;
  req.url = std::move(*url);
  req.headers = {{"Authorization", authorization_}, {"Accept", "*/*"}};
  req.maxBodyBytes = static_cast<size_t>(std::max<int64_t>(maxBytes, 0));
  auto resp = base::DoWithRetries(ctx, httpClient_, req, base::RetryPolicy{}, "confluence",
                                  [](std::string_view peer) { metrics::HTTPRetriesTotal(peer).Increment(); });
  if (!resp) {
    if (base::Is(resp.error(), base::ErrBodyTooLarge))
      return base::Fail(fmt::format("more than {} bytes", maxBytes));
    return base::Fail(redacted(resp.error().message()));
  }
  if (resp->status != 200) return base::Fail(apiError(*resp));
  return std::move(resp->body);
}

}  // namespace lorewell::source
