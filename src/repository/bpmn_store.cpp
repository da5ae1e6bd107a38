// BPMN snapshots: validation, the per-source commit and the persisting of one definition.

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "base/strings.h"
#include "base/unicode.h"
#include "repository/repo.h"
#include "repository/page_footprint.h"

namespace lorewell::repository {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::Wrapped;
using pg::Param;

namespace {

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// "user:<name>" or "group:<name>": the kind exactly as written, a name that is a valid id
// and not "*".
bool validBPMNPrincipal(std::string_view p) {
  auto colon = p.find(':');
  if (colon == std::string_view::npos) return false;
  auto kind = p.substr(0, colon);
  auto name = p.substr(colon + 1);
  if (kind != "user" && kind != "group") return false;
  return validBPMNID(name) && name != "*";
}

bool isJSONObject(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return !j.is_discarded() && j.is_object();
}

Error invalidDocument(const BPMNDocument& d) { return Error("invalid BPMN document " + base::Quote(d.PageID)); }

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

}  // namespace

bool validBPMNID(std::string_view id) {
  if (id.empty()) return false;
  size_t pos = 0;
  while (pos < id.size()) {
    char32_t r = base::DecodeRune(id, pos);
    if (base::IsSpace(r) || isControl(r)) return false;
  }
  return true;
}

Status validateBPMNSnapshot(const std::string& source_id, const std::vector<BPMNDocument>& docs) {
  if (!validBPMNID(source_id)) return Fail("invalid BPMN source ID");
  std::set<std::string, std::less<>> pages, identities, chunk_ids;
  for (const auto& d : docs) {
    if (!validBPMNID(d.PageID) || !validBPMNID(d.SpaceKey) || !validBPMNID(d.Identity) || d.SpaceKey.size() > 32 ||
        d.SourceID != source_id || d.Version < 1 || blank(d.XMLHash) || blank(d.XML))
      return Fail(invalidDocument(d));
    if (pages.contains(d.PageID) || identities.contains(d.Identity))
      return Fail("duplicate BPMN page or identity " + base::Quote(d.PageID));
    pages.insert(d.PageID);
    identities.insert(d.Identity);
    if (d.Principals.empty()) return Fail("BPMN page " + base::Quote(d.PageID) + " requires private principals");
    for (const auto& p : d.Principals)
      if (!validBPMNPrincipal(p)) return Fail("invalid BPMN principal " + base::Quote(p));
    if (!d.Metadata.empty() && !isJSONObject(d.Metadata)) return Fail("BPMN metadata must be a JSON object");
    if (d.Chunks) {
      for (const auto& c : *d.Chunks) {
        if (!validBPMNID(c.ChunkID) || c.PageID != d.PageID || c.SpaceKey != d.SpaceKey ||
            chunk_ids.contains(c.ChunkID))
          return Fail("invalid or duplicate BPMN chunk " + base::Quote(c.ChunkID));
        chunk_ids.insert(c.ChunkID);
      }
    }
  }
  return {};
}

namespace {

// Live definitions none of whose chunks is soft-deleted.
constexpr const char* kBPMNHashes = R"(
SELECT s.page_id, s.xml_hash FROM rag_bpmn_sources s
WHERE s.page_id = ANY($1::TEXT[]) AND NOT s.is_deleted
  AND NOT EXISTS (SELECT 1 FROM rag_chunks c WHERE c.page_id = s.page_id AND c.is_deleted))";

}  // namespace

Result<std::string> PostgresRepo::GetBPMNHash(const base::Context& ctx, const std::string& page_id) {
  auto hashes = GetBPMNHashes(ctx, {page_id});
  if (!hashes) return Fail(hashes.error());
  auto it = hashes->find(page_id);
  if (it == hashes->end()) return Fail(ErrNotFound);
  return it->second;
}

Result<std::map<std::string, std::string, std::less<>>> PostgresRepo::GetBPMNHashes(
    const base::Context& ctx, const std::vector<std::string>& page_ids) {
  for (const auto& id : page_ids)
    if (!validBPMNID(id)) return Fail("invalid BPMN page ID");
  auto rows = pool_->Exec(ctx, kBPMNHashes, {Param::TextArray(page_ids)});
  if (!rows) return Wrapped("get BPMN hash", rows.error());
  std::map<std::string, std::string, std::less<>> out;
  for (int i = 0; i < rows->Count(); ++i) out.emplace(rows->Text(i, 0), rows->Text(i, 1));
  return out;
}

namespace {

// Live cards of the source's live definitions, with a vector in the active slot.
constexpr const char* kLiveCards = R"(
SELECT c.chunk_id, c.chunk_text
FROM rag_bpmn_sources s
JOIN rag_chunks c ON c.page_id = s.page_id AND c.is_deleted = FALSE
JOIN rag_vectors_active v ON v.chunk_id = c.chunk_id
WHERE s.source_id = $1 AND NOT s.is_deleted
ORDER BY c.chunk_id)";

}  // namespace

Result<std::vector<StoredCard>> PostgresRepo::LiveCards(const base::Context& ctx, const std::string& source_id) {
  auto rows = pool_->Exec(ctx, kLiveCards, {Param::Text(source_id)});
  if (!rows) return Wrapped("query live BPMN cards", rows.error());
  std::vector<StoredCard> out;
  out.reserve(rows->Count());
  for (int i = 0; i < rows->Count(); ++i) out.push_back({std::string(rows->Text(i, 0)), std::string(rows->Text(i, 1))});
  return out;
}

namespace {

constexpr const char* kEnsureSpace = R"(
INSERT INTO rag_spaces (space_key, name, is_public, allowed_roles)
SELECT $1, $1, FALSE, $2::TEXT[] WHERE cardinality($2::TEXT[])>0
ON CONFLICT (space_key) DO NOTHING)";

constexpr const char* kSpaceIsPublic = "SELECT is_public FROM rag_spaces WHERE space_key = $1 FOR SHARE";

constexpr const char* kLockSourceRow =
    "SELECT source_id, xml_hash, is_deleted FROM rag_bpmn_sources WHERE page_id = $1 FOR UPDATE";

// Of the snapshot's page ids, those that some document's chunks, page source or access list
// already use. Asked once for the whole snapshot: the chunk table's page index covers live
// rows only, so each question scans the whole table.
constexpr const char* kPageIDsInUse = R"(
SELECT page_id FROM rag_chunks WHERE page_id = ANY($1::TEXT[])
UNION SELECT page_id FROM rag_page_sources WHERE page_id = ANY($1::TEXT[])
UNION SELECT page_id FROM rag_page_acl WHERE page_id = ANY($1::TEXT[]))";

constexpr const char* kUpsertSource = R"(
INSERT INTO rag_bpmn_sources (page_id, source_id, space_key, identity, xml_hash, xml, title, url, version, metadata)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::JSONB)
ON CONFLICT (page_id) DO UPDATE SET
  space_key = EXCLUDED.space_key, identity = EXCLUDED.identity, xml_hash = EXCLUDED.xml_hash, xml = EXCLUDED.xml,
  title = EXCLUDED.title, url = EXCLUDED.url, version = EXCLUDED.version, metadata = EXCLUDED.metadata,
  is_deleted = FALSE, deleted_at = NULL, updated_at = NOW()
WHERE rag_bpmn_sources.source_id=EXCLUDED.source_id
  AND (rag_bpmn_sources.space_key, rag_bpmn_sources.identity, rag_bpmn_sources.xml_hash, rag_bpmn_sources.xml,
       rag_bpmn_sources.title, rag_bpmn_sources.url, rag_bpmn_sources.version, rag_bpmn_sources.metadata,
       rag_bpmn_sources.is_deleted)
      IS DISTINCT FROM (EXCLUDED.space_key, EXCLUDED.identity, EXCLUDED.xml_hash, EXCLUDED.xml, EXCLUDED.title,
                        EXCLUDED.url, EXCLUDED.version, EXCLUDED.metadata, FALSE))";

// Rows that already hold these values are left alone: rewriting them changes nothing but
// updated_at and costs a new row version with its full-text vector and index entries, which
// made up ~40% of a snapshot in which nothing had changed.
constexpr const char* kRefreshChunks = R"(
UPDATE rag_chunks SET space_key = $2, title = $3, url = $4, version = $5, updated_at = NOW()
WHERE page_id = $1 AND is_deleted = FALSE
  AND (space_key, title, url, version) IS DISTINCT FROM ($2, $3, $4, $5))";

// The definitions of source $1 that are not in $2, soft-deleted ones included.
constexpr const char* kMissingPages =
    "SELECT page_id FROM rag_bpmn_sources WHERE source_id = $1 AND NOT (page_id = ANY($2::TEXT[]))";
constexpr const char* kDeleteMissingSources =
    "UPDATE rag_bpmn_sources SET is_deleted = TRUE, deleted_at = NOW(), updated_at = NOW() "
    "WHERE source_id = $1 AND is_deleted = FALSE AND NOT (page_id = ANY($2::TEXT[]))";

// A definition's cards as their rows hold them: the definition's space, title, URL and version.
std::vector<model::Chunk> cardsOf(const BPMNDocument& d) {
  std::vector<model::Chunk> out = *d.Chunks;
  for (auto& c : out) {
    c.SpaceKey = d.SpaceKey;
    c.Title = d.Title;
    c.URL = d.URL;
    c.Version = d.Version;
  }
  return out;
}

// Stores one definition inside the snapshot transaction, given its source row as read under
// lock (kLockSourceRow). Database errors come back as they are; the caller wraps them with
// the page id. The writes go out in one pipeline: the transaction makes them all-or-nothing,
// so a check on a result may come after the statements that follow it.
Status replaceBPMNDocument(const base::Context& ctx, pg::Tx& tx, const BPMNDocument& d, const pg::Rows& row,
                           const std::set<std::string, std::less<>>& page_ids_in_use) {
  const Param page = Param::Text(d.PageID);
  bool exists = row.Count() > 0;
  if (exists && row.Text(0, 0) != d.SourceID) return Fail("page belongs to another BPMN source");
  if (!d.Chunks) {
    bool unchanged = exists && row.Text(0, 2) == "f" && row.Text(0, 1) == d.XMLHash;
    if (!unchanged) return Fail("nil chunks require unchanged live BPMN page");
  }
  if (!exists && page_ids_in_use.contains(d.PageID)) return Fail("page ID already belongs to a non-BPMN document");

  pg::LabelledPipeline pipeline;
  const size_t upsertSource = pipeline.size();
  pipeline.Add({kUpsertSource,
                {page, Param::Text(d.SourceID), Param::Text(d.SpaceKey), Param::Text(d.Identity),
                 Param::Text(d.XMLHash), Param::Text(d.XML), Param::Text(d.Title), Param::Text(d.URL),
                 Param::Int(d.Version), Param::Text(d.Metadata.empty() ? std::string_view("{}") : d.Metadata)}});

  // The access list is the single level of the document's principals; the page source is the
  // definition's XML under its identity.
  PageFootprint footprint(d.PageID);
  footprint.SetAccessList({d.Principals});
  footprint.SetSource(PageSource{.PageID = d.PageID,
                                 .SpaceKey = d.SpaceKey,
                                 .Title = d.Title,
                                 .Format = "bpmn",
                                 .Body = d.XML,
                                 .DocKey = d.Identity,
                                 .Breadcrumbs = {},
                                 .AncestorIDs = {}});
  const std::vector<model::Chunk> cards = d.Chunks ? cardsOf(d) : std::vector<model::Chunk>{};
  const std::vector<StoredChunk> unread;
  // A new definition had no chunk rows at all (page_ids_in_use), so its rows will be exactly
  // the ones written and nothing is stale.
  if (d.Chunks) footprint.SetChunks(cards, unread, WithoutVector::HasNone, /*mayHoldRows=*/exists);
  if (auto st = footprint.AddTo(ctx, tx.conn(), pipeline); !st) return st;

  if (!d.Chunks) {
    pipeline.Add({kRefreshChunks,
                  {page, Param::Text(d.SpaceKey), Param::Text(d.Title), Param::Text(d.URL), Param::Int(d.Version)}});
  } else {
    // The edges cite chunks that are being replaced; the caller writes them again after the
    // commit.
    pipeline.Add({"DELETE FROM rag_graph_edges WHERE page_id = $1", {page}});
  }

  auto results = pipeline.Run(ctx, tx.conn());
  if (!results) return Fail(results.error());
  // A source row that already held these values is left alone (no row changed); one that
  // another source inserted meanwhile is refused by the upsert's condition.
  if ((*results)[upsertSource].Affected() != 1 && !exists) return Fail("page belongs to another BPMN source");
  if (auto written = footprint.Written(*results); !written) return Fail(written.error());
  return {};
}

}  // namespace

Status PostgresRepo::ReplaceBPMNSnapshot(const base::Context& ctx, const std::string& source_id,
                                         const std::vector<BPMNDocument>& docs) {
  if (auto st = validateBPMNSnapshot(source_id, docs); !st) return st;

  // Roles of each space: the group names of every document of that space, in document
  // order, repeats included.
  std::map<std::string, std::vector<std::string>, std::less<>> roles;
  for (const auto& d : docs) {
    auto& list = roles[d.SpaceKey];
    for (const auto& p : NormalizePrincipals(d.Principals))
      if (p.starts_with("group:")) list.push_back(p.substr(6));
  }

  // The transaction rolls back on every way out that does not commit, on a fresh context.
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Wrapped("begin BPMN snapshot", tx.error());
  const Param source = Param::Text(source_id);
  if (auto r = tx->Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 762))", {source}); !r)
    return Wrapped("lock BPMN source", r.error());

  std::vector<std::string> ids;
  ids.reserve(docs.size());
  for (const auto& d : docs) ids.push_back(d.PageID);
  auto used = tx->Exec(ctx, kPageIDsInUse, {Param::TextArray(ids)});
  if (!used) return Wrapped("check BPMN page IDs", used.error());
  std::set<std::string, std::less<>> in_use;
  for (int i = 0; i < used->Count(); ++i) in_use.emplace(used->Text(i, 0));

  std::vector<std::string> kept;
  kept.reserve(docs.size());
  for (const auto& d : docs) {
    // The space checks and the definition's source row, read under lock, in one round trip.
    const Param space = Param::Text(d.SpaceKey);
    const std::string quotedPageID = base::Quote(d.PageID);
    pg::LabelledPipeline checks;
    checks.Add({kEnsureSpace, {space, Param::TextArray(roles[d.SpaceKey])}}, "ensure private BPMN space");
    checks.Add({kSpaceIsPublic, {space}}, "check BPMN space");
    checks.Add({kLockSourceRow, {Param::Text(d.PageID)}}, "persist BPMN page ", &quotedPageID);
    auto read = checks.Run(ctx, tx->conn());
    if (!read) return Fail(read.error());
    const pg::Rows& pub = (*read)[1];
    if (pub.Count() == 0) return Fail("user-only BPMN source requires preconfigured private space with approved role");
    if (pub.Text(0, 0) != "f") return Fail("BPMN source space " + base::Quote(d.SpaceKey) + " must be private");
    if (auto st = replaceBPMNDocument(ctx, *tx, d, (*read)[2], in_use); !st)
      return Wrapped("persist BPMN page " + base::Quote(d.PageID), st.error());
    kept.push_back(d.PageID);
  }

  // The definitions that left the source lose their footprint, then their source rows.
  const std::vector<Param> keptOfSource = {source, Param::TextArray(kept)};
  auto missing = tx->Exec(ctx, kMissingPages, keptOfSource);
  if (!missing) return Wrapped("remove missing BPMN processes", missing.error());
  if (missing->Count() > 0) {
    std::vector<std::string> gone;
    gone.reserve(missing->Count());
    for (int i = 0; i < missing->Count(); ++i) gone.emplace_back(missing->Text(i, 0));
    pg::LabelledPipeline removal;
    AddPageRemoval(removal, gone);
    removal.Add({kDeleteMissingSources, keptOfSource});
    if (auto r = removal.Run(ctx, tx->conn()); !r) return Wrapped("remove missing BPMN processes", r.error());
  }

  if (auto st = tx->Commit(ctx); !st) return Wrapped("commit BPMN snapshot", st.error());
  return {};
}

}  // namespace lorewell::repository
