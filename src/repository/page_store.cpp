// Confluence pages and their attachments: their writes (through the page footprint) and reads;
// principals and access levels.

#include <algorithm>
#include <map>
#include <set>

#include "base/unicode.h"
#include "repository/page_footprint.h"
#include "repository/repo.h"

namespace lorewell::repository {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::Wrapped;
using pg::Param;

// Order of first appearance is kept, and duplicates are recognised after trimming and folding: {"
// Group:A", "group:a", " "} gives {"group:a"}. The result may be empty, and what that means is
// left to the caller: NormalizeAccessLevels turns it into "nobody:", while GetPageChunks passes it
// on as a reader who holds nothing.
std::vector<std::string> NormalizePrincipals(const std::vector<std::string>& principals) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& p : principals) {
    // Unicode white space trimmed, simple lower-case mapping per code point.
    std::string n = base::ToLower(base::TrimUnicodeSpace(p));
    if (n.empty() || seen.contains(n)) continue;
    // The set takes a copy, so this must come before the move on the next line, which leaves n
    // without a usable value.
    seen.insert(n);
    out.push_back(std::move(n));
  }
  return out;
}

// The number and order of the levels are kept, since each level is a condition of its own: {{"A",
// "a"}, {}} becomes {{"a"}, {"nobody:"}}.
AccessLevels NormalizeAccessLevels(const AccessLevels& levels) {
  AccessLevels out;
  out.reserve(levels.size());
  for (const auto& level : levels) {
    auto principals = NormalizePrincipals(level);
    // A level whose principals were all blank still has to restrict. Dropping it would open the
    // page to readers the level shuts out, so it becomes one that no reader can meet.
    if (principals.empty()) principals = {"nobody:"};
    out.push_back(std::move(principals));
  }
  return out;
}

// A reader has to pass all levels and passes a level by holding one of its principals. The answer
// is true when whoever passes `levels` must also pass `than`. An empty `than` demands nothing and
// gives true; empty `levels` against a non-empty `than` give false. Strings are compared exactly,
// so both sides need the same normalization beforehand, or "A" and "a" count as different
// principals.
bool AtLeastAsStrict(const AccessLevels& levels, const AccessLevels& than) {
  // "nobody:" is held by no reader: a level of it alone admits no one.
  auto nobody = [](const std::vector<std::string>& level) {
    // all_of is true for an empty level as well, so a level that was not normalized and lists no
    // one is also taken as admitting no one.
    return std::ranges::all_of(level, [](const std::string& p) { return p == "nobody:"; });
  };
  if (std::ranges::any_of(levels, nobody)) return true;
  auto within = [](const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
    return std::ranges::all_of(inner, [&](const std::string& p) { return std::ranges::find(outer, p) != outer.end(); });
  };
  // Each level of `than` needs a level in `levels` that is a subset of it. With levels {{a}, {b,
  // c}} and than {{a, d}}, {a} lies within {a, d}, so the result is true. The other way round, {a,
  // d} does not fit within {a}: a reader holding just d would pass the one and not the other.
  return std::ranges::all_of(than, [&](const std::vector<std::string>& outer) {
    return std::ranges::any_of(levels, [&](const std::vector<std::string>& inner) { return within(inner, outer); });
  });
}

// Levels are joined by "and", so putting the two lists one after the other admits just the readers
// both would admit: {{a}} and {{b}} give {{a}, {b}}, which asks for a and b. Merging principals
// into one level would do the opposite and widen access. Repeated levels are found by exact
// comparison, so {a, b} and {b, a} both stay, which changes nothing about who is admitted.
AccessLevels StricterOfBoth(const AccessLevels& a, const AccessLevels& b) {
  AccessLevels out = a;
  for (const auto& level : b)
    if (std::ranges::find(out, level) == out.end()) out.push_back(level);
  return out;
}

// ChunkID and PageID are left out of the comparison; StoredChunksMatch has already paired the two
// by chunk id. Embeddings must be equal element by element, so a row read without its vector does
// not match a chunk that carries one. A new column that matters to readers has to be added here,
// or a change in it would go unnoticed.
bool SameChunkRow(const model::Chunk& stored, const model::Chunk& c) {
  return stored.SpaceKey == c.SpaceKey && stored.Title == c.Title && stored.Section == c.Section &&
         stored.Breadcrumbs == c.Breadcrumbs && stored.ChunkText == c.ChunkText && stored.Embedding == c.Embedding &&
         stored.URL == c.URL && stored.Version == c.Version && stored.LastUpdated == c.LastUpdated &&
         stored.TokenCount == c.TokenCount && stored.ChunkIndex == c.ChunkIndex &&
         stored.TotalChunks == c.TotalChunks && stored.ContentType == c.ContentType;
}

// Tells whether the stored rows already are what these chunks would make them. GetStoredPages also
// returns soft-deleted rows, and they count in the size check: two live rows and one deleted one
// against two chunks give false. Two empty lists match.
bool StoredChunksMatch(const std::vector<StoredChunk>& stored, const std::vector<model::Chunk>& chunks) {
  if (stored.size() != chunks.size()) return false;
  // The keys are views into the strings of `stored`, and the values point at its elements, so the
  // map may not outlive that vector or see it change.
  std::map<std::string_view, const StoredChunk*> byID;
  for (const auto& s : stored) byID.emplace(s.Chunk.ChunkID, &s);
  for (const auto& c : chunks) {
    auto it = byID.find(c.ChunkID);
    if (it == byID.end()) return false;
    const StoredChunk& s = *it->second;
    // A chunk that brings a vector also needs the active vector row to hold that same vector;
    // equal columns in rag_chunks are not enough. A chunk without a vector skips that test, but
    // SameChunkRow then asks that the stored embedding was read as empty too.
    if (s.Deleted || !SameChunkRow(s.Chunk, c) || (!c.Embedding.empty() && !s.VectorCurrent)) return false;
  }
  return true;
}

// Goes through StorePage with nothing but the chunks set, so access list, source and attachment
// link are not named in the write. What StorePage reports as written is dropped; callers that need
// it should use StorePage.
Status PostgresRepo::ReplacePageChunks(const base::Context& ctx, const std::string& page_id,
                                       const std::vector<model::Chunk>& chunks) {
  PageWrite page;
  page.PageID = page_id;
  page.Chunks = chunks;
  if (auto r = StorePage(ctx, page); !r) return Fail(r.error());
  return {};
}

namespace {

// The WHERE clause makes saving an unchanged link a no-op, so updated_at moves just when one of
// the five values differs. IS DISTINCT FROM treats two NULLs as equal, where <> would yield NULL
// and skip the update. The conflict key is attachment_id alone: an attachment has one link, and
// saving it under another page moves it there.
constexpr const char* kSaveAttachmentLink = R"(
INSERT INTO rag_page_attachments (attachment_id, page_id, space_key, file_name, version, readable, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, NOW())
ON CONFLICT (attachment_id) DO UPDATE SET
  page_id = EXCLUDED.page_id, space_key = EXCLUDED.space_key, file_name = EXCLUDED.file_name,
  version = EXCLUDED.version, readable = EXCLUDED.readable, updated_at = NOW()
WHERE (rag_page_attachments.page_id, rag_page_attachments.space_key, rag_page_attachments.file_name,
       rag_page_attachments.version, rag_page_attachments.readable)
  IS DISTINCT FROM (EXCLUDED.page_id, EXCLUDED.space_key, EXCLUDED.file_name, EXCLUDED.version, EXCLUDED.readable))";

// The rows of a page and of its attachments.
constexpr const char* kPageAndAttachments =
    "SELECT $1::text UNION ALL SELECT attachment_id FROM rag_page_attachments WHERE page_id = $1";

// One name serves the three statements. In PostgreSQL, ROLLBACK TO undoes the work but keeps the
// savepoint, while RELEASE removes it and keeps the work. A later SAVEPOINT of the same name hides
// the earlier one.
constexpr const char* kSavepoint = "SAVEPOINT page_write";
constexpr const char* kReleaseSavepoint = "RELEASE SAVEPOINT page_write";
constexpr const char* kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT page_write";

// The footprint a Confluence page (or attachment) write names: everything but the attachment
// link, which is the page store's own.
void describe(PageFootprint& footprint, const PageWrite& page) {
  // WritesNothing and storePage both build their footprint here, so the forecast and the write
  // cannot disagree about what a page contains. An access list or source that is not set is not
  // named at all, which differs from naming an empty one; the chunks are named in any case.
  if (page.ACL) footprint.SetAccessList(*page.ACL);
  footprint.SetChunks(page.Chunks, page.Stored, WithoutVector::KeepsActive);
  if (page.Source) footprint.SetSource(*page.Source);
}

}  // namespace

// A page with an attachment link counts as a write even if the link is unchanged, because that
// comparison is made by the database in kSaveAttachmentLink and its result is not known here.
bool WritesNothing(const PageWrite& page) {
  if (page.AttachedTo) return false;
  PageFootprint footprint(page.PageID);
  describe(footprint, page);
  return footprint.WritesNothing();
}

// An exact comparison with no trimming or case folding, and the order of the ancestors counts. An
// empty DocKey or Breadcrumbs equals a stored NULL, since GetStoredPages reads NULL as empty.
bool SamePageSource(const PageSource& a, const PageSource& b) {
  return a.PageID == b.PageID && a.SpaceKey == b.SpaceKey && a.Title == b.Title && a.Format == b.Format &&
         a.Body == b.Body && a.DocKey == b.DocKey && a.Breadcrumbs == b.Breadcrumbs && a.AncestorIDs == b.AncestorIDs;
}

namespace pagewrite {

Status savepoint(const base::Context& ctx, pg::Conn& conn) { return conn.ExecScript(ctx, kSavepoint); }

Status releaseSavepoint(const base::Context& ctx, pg::Conn& conn) { return conn.ExecScript(ctx, kReleaseSavepoint); }

// The caller's context may be the very reason for the failure, cancelled or past its deadline, and
// a rollback sent under it would fail as well. So the rollback gets a fresh context of its own,
// limited to ten seconds.
Status rollbackToSavepoint(pg::Conn& conn) {
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  return conn.ExecScript(ctx, kRollbackToSavepoint);
}

// Must run inside an open transaction on conn, and leaves the commit to the caller. On success the
// page's savepoint is released. On failure PageFailure's flag tells the caller whether the
// transaction is back where it was before this page: if true, it may go on with other pages; if
// false, it has to be abandoned.
std::expected<PageWritten, PageFailure> storePage(const base::Context& ctx, pg::Conn& conn, const PageWrite& page) {
  auto failed = [](base::Error error, bool undone = true) {
    return std::unexpected(PageFailure{std::move(error), undone});
  };
  // Back to the page's savepoint, failing with `why`; when even that fails, the transaction
  // may hold part of the page and must not commit.
  auto undo = [&](base::Error why) {
    if (auto back = rollbackToSavepoint(conn); !back)
      return failed(Wrapped("roll back page " + page.PageID, back.error()).error(), false);
    return failed(std::move(why));
  };
  // Every statement goes out in one pipeline: one round trip for the whole page, under a
  // savepoint so that a failure leaves the transaction as it was before the page.
  pg::LabelledPipeline pipeline;
  pipeline.reserve(10);
  // This has to stay the first statement: whatever precedes it would survive a rollback to the
  // savepoint. The size test further down also counts on it being exactly one entry.
  pipeline.Add({kSavepoint, {}});
  if (page.AttachedTo) {
    const AttachmentLink& link = *page.AttachedTo;
    pipeline.Add({kSaveAttachmentLink,
                  {Param::Text(page.PageID), Param::Text(link.PageID), Param::Text(link.SpaceKey),
                   Param::Text(link.FileName), Param::Int(link.Version), Param::Bool(link.Readable)}},
                 "save attachment link ", &page.PageID);
  }
  PageFootprint footprint(page.PageID);
  describe(footprint, page);
  // Uses failed rather than undo: SAVEPOINT is still waiting in the unsent pipeline, so a rollback
  // to it would itself fail and wrongly mark the transaction as unusable.
  if (auto st = footprint.AddTo(ctx, conn, pipeline); !st) return failed(st.error());
  // Just the SAVEPOINT is in the pipeline, so the page has nothing to write and the round trip is
  // saved.
  if (pipeline.size() == 1) return PageWritten{};
  // A page that may have a chunk refused keeps its savepoint until its results are read: a
  // refused page is then undone alone, and the transaction goes on with the pages before it.
  const bool checkFirst = footprint.MayRefuse();
  // With no refusal possible, the release travels in the same round trip as the writes. Once it
  // has run there is no savepoint left to return to, which is why a page that may be refused has
  // to release later, after Written has looked at the results.
  if (!checkFirst) pipeline.Add({kReleaseSavepoint, {}});

  auto rows = pipeline.Run(ctx, conn);
  if (rows) {
    auto written = footprint.Written(*rows);
    // Stays a success when the pipeline already contained the release, so the test below covers
    // both cases.
    Status released;
    if (written && checkFirst) released = releaseSavepoint(ctx, conn);
    if (written && released) return *written;
    return undo(written ? released.error() : Wrapped("upsert chunks page " + page.PageID, written.error()).error());
  }
  // A multi-row statement that failed names no chunk: one statement a chunk, under the
  // savepoint again, finds the one the server refuses.
  if (!footprint.ChunkStatementFailed(rows.error()) || ctx.Done()) return undo(rows.error());
  if (auto back = rollbackToSavepoint(conn); !back)
    return failed(Wrapped("roll back page " + page.PageID, back.error()).error(), false);
  // A dry run made to get a better error. The rollback above has cleared the failed state of the
  // transaction, without which the server would reject further statements; the new savepoint then
  // covers this attempt.
  pg::LabelledPipeline oneByOne;
  oneByOne.Add({kSavepoint, {}});
  footprint.AddOneByOne(oneByOne);
  auto found = oneByOne.Run(ctx, conn);
  // The page is undone whatever the second attempt did. If a single statement failed, its error
  // names the culprit; if all of them passed, the first error is reported and their writes are
  // still taken back.
  return undo(found ? rows.error() : found.error());
}

namespace {

// The ids the query's first column gives.
Result<std::vector<std::string>> idsOf(const base::Context& ctx, pg::Conn& conn, std::string_view sql,
                                       const std::vector<Param>& args) {
  auto rows = conn.Exec(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (int i = 0; i < rows->Count(); ++i) out.emplace_back(rows->Text(i, 0));
  return out;
}

}  // namespace

// The first row of the query is the page id itself, so the list holds at least that id even for a
// page that is not stored. Page P with attachments A and B gives {P, A, B}. Needs the caller's
// transaction, so that page and attachments disappear together.
Result<int64_t> softDeletePage(const base::Context& ctx, pg::Conn& conn, const std::string& page_id) {
  // The page's attachments go with it; their links stay, so that they come back with the page.
  auto ids = idsOf(ctx, conn, kPageAndAttachments, {Param::Text(page_id)});
  if (!ids) return Fail(ids.error());
  return RemovePages(ctx, conn, *ids);
}

// `keep` lists the attachments the page still has. With an empty list, <> ALL of an empty array is
// true for each row, so all attachments go. Unlike softDeletePage this also deletes links and
// access lists, so nothing ties the attachments to the page afterwards.
Result<int64_t> dropPageAttachments(const base::Context& ctx, pg::Conn& conn, const std::string& page_id,
                                    const std::vector<std::string>& keep) {
  // FOR UPDATE holds the link rows until the transaction ends, so no other writer can move or
  // change a link between this read and the deletes below. That works just inside a transaction.
  auto gone = idsOf(ctx, conn,
                    "SELECT attachment_id FROM rag_page_attachments WHERE page_id = $1 "
                    "AND attachment_id <> ALL($2::text[]) FOR UPDATE",
                    {Param::Text(page_id), Param::TextArray(keep)});
  if (!gone) return Fail(gone.error());
  if (gone->empty()) return 0;
  // Their footprint, their access lists and their links, in one round trip.
  pg::LabelledPipeline pipeline;
  AddPageRemoval(pipeline, *gone);
  const Param ids = Param::TextArray(*gone);
  pipeline.Add({"DELETE FROM rag_page_acl WHERE page_id = ANY($1::text[])", {ids}});
  pipeline.Add({"DELETE FROM rag_page_attachments WHERE attachment_id = ANY($1::text[])", {ids}});
  if (auto r = pipeline.Run(ctx, conn); !r) return Fail(r.error());
  // Counts attachments, not the chunks or other rows removed with them.
  return static_cast<int64_t>(gone->size());
}

}  // namespace pagewrite

// Takes the cheapest route the page allows: no database call when there is nothing to write, one
// plain statement for a source alone, and a transaction around pagewrite::storePage for the rest.
// A link or an access list leads to the transaction without further checks.
Result<PageWritten> PostgresRepo::StorePage(const base::Context& ctx, const PageWrite& page) {
  // The page source alone is one statement: atomic without a transaction of its own.
  if (!page.AttachedTo && !page.ACL) {
    // Built without the source, to ask about the chunks by themselves. The Stored rows and the
    // WithoutVector mode must match those in describe, or this shortcut could skip chunks that
    // storePage would write.
    PageFootprint chunks(page.PageID);
    chunks.SetChunks(page.Chunks, page.Stored, WithoutVector::KeepsActive);
    if (chunks.WritesNothing()) {
      if (!page.Source) return PageWritten{};
      const pg::Statement st = PageSourceStatement(*page.Source);
      auto r = pool_->Exec(ctx, st.sql, st.params);
      if (!r) return Wrapped("save page source " + page.PageID, r.error());
      // The number of affected rows tells whether the statement touched the stored source; zero is
      // reported as unchanged.
      return PageWritten{.SourceChanged = r->Affected() > 0};
    }
  }
  // A failure that left part of the page in the transaction ends with it: it never commits.
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Wrapped("begin tx", tx.error());
  auto written = pagewrite::storePage(ctx, tx->conn(), page);
  // The flag saying whether the page was undone is not needed here: the transaction holds this one
  // page and is given up on any failure.
  if (!written) return Fail(written.error().error);
  if (auto st = tx->Commit(ctx); !st) return Fail(st.error());
  return *written;
}

// The count is handed out after the commit succeeded, so a caller does not see a number for a
// removal that was not kept.
Result<int64_t> PostgresRepo::SoftDeletePage(const base::Context& ctx, const std::string& page_id) {
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Fail(tx.error());
  auto marked = pagewrite::softDeletePage(ctx, tx->conn(), page_id);
  if (!marked) return marked;
  if (auto st = tx->Commit(ctx); !st) return Fail(st.error());
  return *marked;
}

namespace {

// The attachments of the pages in $1, with whether each has live chunks.
constexpr const char* kStoredAttachments =
    "SELECT a.attachment_id, a.space_key, a.file_name, a.version, a.readable, "
    "EXISTS (SELECT 1 FROM rag_chunks c WHERE c.page_id = a.attachment_id AND c.is_deleted = FALSE), a.page_id "
    "FROM rag_page_attachments a WHERE a.page_id = ANY($1::text[])";

// Each row of kStoredAttachments to `put`, with the page id it belongs to.
template <class F>
Status scanAttachments(const pg::Rows& rows, F put) {
  // Column numbers follow the select list of kStoredAttachments and must change with it; the page
  // id comes last, as column 6. Rows before a malformed one have already been passed to `put` when
  // the error returns, so callers have to discard what they gathered, as both callers here do.
  for (int i = 0; i < rows.Count(); ++i) {
    auto version = rows.Int(i, 3);
    auto readable = rows.Bool(i, 4);
    auto hasText = rows.Bool(i, 5);
    if (!version) return Wrapped("scan attachment", version.error());
    if (!readable) return Wrapped("scan attachment", readable.error());
    if (!hasText) return Wrapped("scan attachment", hasText.error());
    const std::string pageID(rows.Text(i, 6));
    StoredAttachment s;
    s.Link = {.PageID = pageID,
              .SpaceKey = std::string(rows.Text(i, 1)),
              .FileName = std::string(rows.Text(i, 2)),
              .Version = *version,
              .Readable = *readable};
    s.HasText = *hasText;
    put(pageID, std::string(rows.Text(i, 0)), std::move(s));
  }
  return {};
}

}  // namespace

// The map is keyed by attachment id. A page without attachments and an unknown page both give an
// empty map, not an error.
Result<std::map<std::string, AttachmentStore::Stored>> PostgresRepo::GetPageAttachments(const base::Context& ctx,
                                                                                        const std::string& page_id) {
  auto rows = pool_->Exec(ctx, kStoredAttachments, {Param::TextArray({page_id})});
  if (!rows) return Wrapped("query attachments of page " + page_id, rows.error());
  std::map<std::string, Stored> out;
  auto scanned = scanAttachments(
      *rows, [&](const std::string&, std::string id, StoredAttachment s) { out.emplace(std::move(id), std::move(s)); });
  if (!scanned) return Fail(scanned.error());
  return out;
}

// The levels go to the footprint as they are given, without a call to NormalizeAccessLevels in
// this method. The statements share one transaction, so a failure on the way returns before the
// commit and the new list does not take effect in part.
Status PostgresRepo::SetPageACL(const base::Context& ctx, const std::string& page_id,
                                const std::vector<std::vector<std::string>>& levels) {
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Wrapped("begin tx", tx.error());
  PageFootprint footprint(page_id);
  footprint.SetAccessList(levels);
  pg::LabelledPipeline pipeline;
  if (auto st = footprint.AddTo(ctx, tx->conn(), pipeline); !st) return st;
  if (auto r = pipeline.Run(ctx, tx->conn()); !r) return Fail(r.error());
  return tx->Commit(ctx);
}

Status PostgresRepo::SavePageSource(const base::Context& ctx, const PageSource& src) {
  const pg::Statement st = PageSourceStatement(src);
  if (auto r = pool_->Exec(ctx, st.sql, st.params); !r) return Fail(r.error());
  return {};
}

namespace {

// The fourteen chunk columns both chunk reads select first, in this order: chunk_id, page_id,
// space_key, title, section, breadcrumbs, chunk_text, url, version, last_updated, token_count,
// chunk_index, total_chunks, content_type. NULL texts read as empty; Embedding stays empty.
Result<model::Chunk> scanChunk(const pg::Rows& rows, int i) {
  model::Chunk c;
  c.ChunkID = rows.Text(i, 0);
  c.PageID = rows.Text(i, 1);
  c.SpaceKey = rows.Text(i, 2);
  c.Title = rows.Text(i, 3);
  c.Section = rows.Text(i, 4);
  c.Breadcrumbs = rows.Text(i, 5);
  c.ChunkText = rows.Text(i, 6);
  c.URL = rows.Text(i, 7);
  auto version = rows.Int(i, 8);
  auto updated = rows.Time(i, 9);
  auto tokens = rows.Int(i, 10);
  auto index = rows.Int(i, 11);
  auto total = rows.Int(i, 12);
  // The integer columns share a result type and so one check; the time needs its own below. All
  // are checked before the first is dereferenced.
  for (const auto* r : {&version, &tokens, &index, &total})
    if (!*r) return Fail(r->error());
  if (!updated) return Fail(updated.error());
  c.Version = *version;
  c.LastUpdated = *updated;
  c.TokenCount = *tokens;
  c.ChunkIndex = *index;
  c.TotalChunks = *total;
  c.ContentType = rows.Text(i, 13);
  return c;
}

}  // namespace

// Visibility is decided in the query by rag_page_visible, so chunks the reader may not see do not
// leave the database. A hidden page, an unknown one and one without live chunks look the same to
// the caller: an empty list. The principals are normalized here, so callers may pass them in raw
// form.
Result<std::vector<model::Chunk>> PostgresRepo::GetPageChunks(const base::Context& ctx, const std::string& page_id,
                                                              const std::vector<std::string>& principals) {
  auto rows = pool_->Exec(ctx, R"(
SELECT chunk_id, page_id, space_key, title, section, breadcrumbs, chunk_text, url, version, last_updated,
       token_count, chunk_index, total_chunks, content_type
FROM rag_chunks
WHERE page_id = $1 AND is_deleted = FALSE AND rag_page_visible(page_id, $2::text[])
ORDER BY chunk_index ASC)",
                          {Param::Text(page_id), Param::TextArray(NormalizePrincipals(principals))});
  if (!rows) return Wrapped("query page chunks " + page_id, rows.error());
  std::vector<model::Chunk> out;
  out.reserve(rows->Count());
  for (int i = 0; i < rows->Count(); ++i) {
    auto c = scanChunk(*rows, i);
    if (!c) return Wrapped("scan page chunk", c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// COUNT without GROUP BY returns one row even for an empty table, so reading row 0 needs no check.
// Rows whose is_deleted is NULL are not counted, in line with kStoredChunks, which reports them as
// deleted.
Result<int64_t> PostgresRepo::CountActiveChunks(const base::Context& ctx) {
  auto r = pool_->Exec(ctx, "SELECT COUNT(*) FROM rag_chunks WHERE is_deleted = FALSE");
  if (!r) return Wrapped("count active chunks", r.error());
  auto n = r->Int(0, 0);
  if (!n) return Wrapped("count active chunks", n.error());
  return *n;
}

// ---- freshness ----

namespace {

// The page's rows, live or soft-deleted, found through the page index (live rows) and the
// lookup index (the others) rather than a scan of the whole table, with whether the active
// vector row holds the row's own embedding. The embedding is read only where it does: the
// row's copy of another vector is no vector to keep.
constexpr const char* kStoredChunks = R"(
WITH page_rows AS (
  SELECT chunk_id FROM rag_chunks WHERE page_id = ANY($1::text[]) AND is_deleted = FALSE
  UNION ALL SELECT chunk_id FROM rag_chunks WHERE page_id = ANY($1::text[]) AND is_deleted = TRUE
  UNION ALL SELECT chunk_id FROM rag_chunks WHERE page_id = ANY($1::text[]) AND is_deleted IS NULL)
SELECT c.chunk_id, c.page_id, c.space_key, c.title, c.section, c.breadcrumbs, c.chunk_text, c.url,
       COALESCE(c.version, -1), c.last_updated, c.token_count, c.chunk_index, c.total_chunks, c.content_type,
       CASE WHEN $2 AND v.embedding = c.embedding THEN c.embedding END, c.is_deleted IS NOT FALSE,
       c.embedding IS NOT NULL AND v.embedding IS NOT NULL AND v.embedding = c.embedding, v.embedding IS NOT NULL
FROM page_rows r JOIN rag_chunks c ON c.chunk_id = r.chunk_id
LEFT JOIN rag_vectors_active v ON v.chunk_id = c.chunk_id
ORDER BY c.page_id, c.chunk_index, c.chunk_id)";

// The stored sources of the pages, with whether each is in the form the source store writes
// (no empty document key or breadcrumbs, an ancestor list): only such a source can be
// compared in memory with the one a page would be stored with.
constexpr const char* kStoredSources = R"(
SELECT page_id, space_key, title, format, body, COALESCE(doc_key, ''), COALESCE(breadcrumbs, ''),
       COALESCE(ancestor_ids, '{}'),
       COALESCE(doc_key, 'x') <> '' AND COALESCE(breadcrumbs, 'x') <> '' AND ancestor_ids IS NOT NULL
FROM rag_page_sources WHERE page_id = ANY($1::text[]))";

// Pages with live chunks in the space or a storage-format page source there, less those that
// are documents of another kind: BPMN definitions, uploaded files ("doc-" ids, rag_documents)
// and anything whose page source is not storage format. No Confluence listing returns those,
// so they must never count as missing from one. With each, the version of its live chunks.
constexpr const char* kStoredPages = R"(
WITH held AS (
  SELECT page_id FROM rag_chunks WHERE space_key = $1 AND is_deleted = FALSE AND left(page_id, 4) <> 'doc-'
  UNION SELECT page_id FROM rag_page_sources WHERE space_key = $1 AND format = 'xhtml' AND left(page_id, 4) <> 'doc-'
  EXCEPT SELECT page_id FROM rag_page_sources WHERE format <> 'xhtml'
  EXCEPT SELECT page_id FROM rag_bpmn_sources
  EXCEPT SELECT id FROM rag_documents
  EXCEPT SELECT attachment_id FROM rag_page_attachments)
SELECT h.page_id, COALESCE(v.version, 0) FROM held h
LEFT JOIN (SELECT page_id, max(version) AS version FROM rag_chunks WHERE space_key = $1 AND is_deleted = FALSE
           GROUP BY page_id) v ON v.page_id = h.page_id
ORDER BY 1)";

}  // namespace

namespace {

// Reads a row of kStoredChunks: columns 0 to 13 through scanChunk, then embedding, deleted, vector
// current and active vector present. The query turns a NULL version into -1, so such a row is read
// without an error and differs from a chunk with a real version number.
Result<StoredChunk> scanStoredChunk(const pg::Rows& rows, int i) {
  auto c = scanChunk(rows, i);
  if (!c) return Fail(c.error());
  StoredChunk s{std::move(*c)};
  // NULL here means that vectors were not asked for, or that the active vector is not the row's
  // own. The embedding then stays empty; VectorCurrent, which does not depend on withVectors,
  // tells the two cases apart.
  if (!rows.IsNull(i, 14)) {
    auto v = rows.Vector(i, 14);
    if (!v) return Fail(v.error());
    s.Chunk.Embedding = std::move(*v);
  }
  auto deleted = rows.Bool(i, 15);
  auto current = rows.Bool(i, 16);
  auto hasActive = rows.Bool(i, 17);
  for (const auto* b : {&deleted, &current, &hasActive})
    if (!*b) return Fail(b->error());
  s.Deleted = *deleted;
  s.VectorCurrent = *current;
  s.HasActiveVector = *hasActive;
  return s;
}

}  // namespace

// An entry appears as soon as one of the three queries returns a row for the page, so an id absent
// from the map has no chunks, source or attachments stored. Without withVectors the embeddings
// stay empty, and StoredChunksMatch then gives false for chunks that carry vectors.
Result<std::map<std::string, StoredPage, std::less<>>> PostgresRepo::GetStoredPages(
    const base::Context& ctx, const std::vector<std::string>& page_ids, bool withVectors) {
  std::map<std::string, StoredPage, std::less<>> out;
  if (page_ids.empty()) return out;
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  const Param ids = Param::TextArray(page_ids);
  auto rows = (*lease)->Pipeline(
      ctx, {{kStoredChunks, {ids, Param::Bool(withVectors)}}, {kStoredSources, {ids}}, {kStoredAttachments, {ids}}});
  if (!rows) {
    // The labels follow the order of the statements in the pipeline above. The index is capped at
    // 2 so that an error reported beyond the last statement does not read past the array.
    static constexpr const char* kWhat[] = {"query stored chunks", "query stored sources", "query stored attachments"};
    return Wrapped(kWhat[std::min<size_t>(rows.error().index, 2)], rows.error().error);
  }
  auto scanned = scanAttachments((*rows)[2], [&](const std::string& page, std::string id, StoredAttachment s) {
    out[page].Attachments.emplace(std::move(id), std::move(s));
  });
  if (!scanned) return Fail(scanned.error());
  const pg::Rows& chunks = (*rows)[0];
  for (int i = 0; i < chunks.Count(); ++i) {
    auto s = scanStoredChunk(chunks, i);
    if (!s) return Wrapped("scan stored chunk", s.error());
    // The query orders by page and chunk_index, so each page's chunks arrive here in reading
    // order.
    out[s->Chunk.PageID].Chunks.push_back(std::move(*s));
  }
  const pg::Rows& sources = (*rows)[1];
  for (int i = 0; i < sources.Count(); ++i) {
    auto ancestors = sources.TextArray(i, 7);
    auto canonical = sources.Bool(i, 8);
    if (!ancestors) return Wrapped("scan stored source", ancestors.error());
    if (!canonical) return Wrapped("scan stored source", canonical.error());
    // The entry is made before the canonical test on purpose: a page whose source is in another
    // form is still reported as stored, but with Source unset, so that nobody compares it in
    // memory and takes it for equal.
    StoredPage& page = out[std::string(sources.Text(i, 0))];
    if (!*canonical) continue;
    page.Source = PageSource{.PageID = std::string(sources.Text(i, 0)),
                             .SpaceKey = std::string(sources.Text(i, 1)),
                             .Title = std::string(sources.Text(i, 2)),
                             .Format = std::string(sources.Text(i, 3)),
                             .Body = std::string(sources.Text(i, 4)),
                             .DocKey = std::string(sources.Text(i, 5)),
                             .Breadcrumbs = std::string(sources.Text(i, 6)),
                             .AncestorIDs = std::move(*ancestors)};
  }
  return out;
}

// Returns what the active vector table holds, whether or not it equals the embedding in
// rag_chunks, which GetStoredPages insists on. Chunks without an active row are missing from the
// map.
Result<std::map<std::string, std::vector<float>, std::less<>>> PostgresRepo::ActiveVectors(
    const base::Context& ctx, const std::vector<std::string>& chunk_ids) {
  std::map<std::string, std::vector<float>, std::less<>> out;
  if (chunk_ids.empty()) return out;
  auto rows = pool_->Exec(ctx, "SELECT chunk_id, embedding FROM rag_vectors_active WHERE chunk_id = ANY($1::text[])",
                          {Param::TextArray(chunk_ids)});
  if (!rows) return Wrapped("query active vectors", rows.error());
  for (int i = 0; i < rows->Count(); ++i) {
    auto v = rows->Vector(i, 1);
    if (!v) return Wrapped("scan active vector", v.error());
    out.emplace(rows->Text(i, 0), std::move(*v));
  }
  return out;
}

// The value is the highest version among the page's live chunks in the space: chunks at 3 and 4
// give 4. A page known just by its source gets 0. In kStoredPages, UNION and EXCEPT have equal
// precedence and apply from top to bottom, so the exclusions cover both sources of page ids.
Result<std::map<std::string, int64_t>> PostgresRepo::ListStoredPages(const base::Context& ctx,
                                                                     const std::string& space_key) {
  auto rows = pool_->Exec(ctx, kStoredPages, {Param::Text(space_key)});
  if (!rows) return Wrapped("list stored pages " + space_key, rows.error());
  std::map<std::string, int64_t> out;
  for (int i = 0; i < rows->Count(); ++i) {
    auto version = rows->Int(i, 1);
    if (!version) return Wrapped("scan stored page", version.error());
    out.emplace(rows->Text(i, 0), *version);
  }
  return out;
}

// Levels are appended in the order of the level column, so the lists come back in their stored
// order. A page without rows is missing from the map, which callers must keep apart from a page
// whose level is "nobody:".
Result<std::map<std::string, AccessLevels>> PostgresRepo::GetPageACLs(const base::Context& ctx,
                                                                      const std::vector<std::string>& page_ids) {
  auto rows = pool_->Exec(ctx,
                          "SELECT page_id, principals FROM rag_page_acl WHERE page_id = ANY($1::text[]) "
                          "ORDER BY page_id, level",
                          {Param::TextArray(page_ids)});
  if (!rows) return Wrapped("query page acls", rows.error());
  std::map<std::string, AccessLevels> out;
  for (int i = 0; i < rows->Count(); ++i) {
    auto principals = rows->TextArray(i, 1);
    if (!principals) return Wrapped("scan page acl", principals.error());
    out[std::string(rows->Text(i, 0))].push_back(std::move(*principals));
  }
  return out;
}

// A space with no row and one whose time is NULL both return the default SpaceFreshness, not an
// error.
Result<SpaceFreshness> PostgresRepo::GetSpaceFreshness(const base::Context& ctx, const std::string& space_key) {
  auto rows = pool_->Exec(ctx, "SELECT acl_refreshed_at FROM rag_space_freshness WHERE space_key = $1",
                          {Param::Text(space_key)});
  if (!rows) return Wrapped("query space freshness " + space_key, rows.error());
  SpaceFreshness out;
  if (rows->Count() == 0) return out;
  if (!rows->IsNull(0, 0)) {
    auto t = rows->Time(0, 0);
    if (!t) return Wrapped("scan space freshness", t.error());
    out.ACLRefreshedAt = *t;
  }
  return out;
}

// There is one row per space and it describes the latest refresh: counts are replaced, not added
// up, so 5 changed lists followed by 2 leave 2. The refresh time is the caller's, while updated_at
// comes from the database clock.
Status PostgresRepo::RecordACLRefresh(const base::Context& ctx, const std::string& space_key,
                                      const base::Time& refreshed_at, int64_t pages_listed, int64_t acls_changed,
                                      int64_t pages_pruned) {
  auto r = pool_->Exec(ctx, R"(
INSERT INTO rag_space_freshness (space_key, acl_refreshed_at, pages_listed, acls_changed, pages_pruned, updated_at)
VALUES ($1, $2, $3, $4, $5, NOW())
ON CONFLICT (space_key) DO UPDATE SET
  acl_refreshed_at = EXCLUDED.acl_refreshed_at, pages_listed = EXCLUDED.pages_listed,
  acls_changed = EXCLUDED.acls_changed, pages_pruned = EXCLUDED.pages_pruned, updated_at = NOW())",
                       {Param::Text(space_key), Param::Time(refreshed_at), Param::Int(pages_listed),
                        Param::Int(acls_changed), Param::Int(pages_pruned)});
  if (!r) return Wrapped("record acl refresh " + space_key, r.error());
  return {};
}

// Joins the entities version and the ingest extractor setting into one string, so that a change in
// either gives a different value. Version 7 with the setting "x" gives "entities 7/x", and without
// the setting "entities 7/". If there is no entities version the result is empty, which is a
// success and not an error.
Result<std::string> PostgresRepo::GraphInputs(const base::Context& ctx) {
  auto version = EntitiesVersion(ctx);
  if (!version) return Wrapped("query graph inputs", version.error());
  if (!*version) return std::string();
  auto rows =
      pool_->Exec(ctx, "SELECT COALESCE((SELECT value FROM rag_settings WHERE key = 'graph_extractors_ingest'), '')");
  if (!rows) return Wrapped("query graph inputs", rows.error());
  return "entities " + std::to_string(**version) + "/" + std::string(rows->Text(0, 0));
}

// Result i belongs to pages[i]: the query numbers its input rows and sorts by that number, and
// unknown pages still produce a row, with an empty graph_inputs. The second string has one line
// per title node with the ids it resolves to, sorted: "ptitle:ENG/setup=12,15", or
// "ptitle:ENG/setup=" when no page has that title.
Result<std::vector<PageGraphState>> PostgresRepo::GetPageGraphStates(const base::Context& ctx,
                                                                     const std::vector<GraphStateQuery>& pages) {
  std::vector<PageGraphState> out;
  if (pages.empty()) return out;
  std::vector<std::string> ids, nodes;
  ids.reserve(pages.size());
  nodes.reserve(pages.size());
  for (const auto& p : pages) {
    ids.push_back(p.PageID);
    // PostgreSQL arrays must be rectangular and unnest flattens nested ones, so lists of different
    // lengths cannot be sent as an array of arrays. Each list travels as one text literal and is
    // cast back to text[] in the query. Both vectors grow together, which keeps ids and node lists
    // paired.
    nodes.push_back(pg::ArrayLiteral(p.TitleNodes));
  }
  // A title node resolves as the graph store resolves it (kResolvePageLinks), through the
  // title-node index of the page sources. Each element of $2 is one page's node list.
  auto rows = pool_->Exec(ctx, R"(
SELECT COALESCE((SELECT graph_inputs FROM rag_page_sources WHERE page_id = q.page_id), ''),
       COALESCE((SELECT string_agg(t.node || '=' || COALESCE(
                   (SELECT string_agg(s.page_id, ',' ORDER BY s.page_id) FROM rag_page_sources s
                    WHERE 'ptitle:' || s.space_key || '/' || lower(btrim(s.title)) = t.node), ''), E'\n' ORDER BY t.ord)
                 FROM unnest(q.nodes::text[]) WITH ORDINALITY AS t(node, ord)), '')
FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS q(page_id, nodes, ord)
ORDER BY q.ord)",
                          {Param::TextArray(ids), Param::TextArray(nodes)});
  if (!rows) return Wrapped("query page graph states", rows.error());
  out.reserve(pages.size());
  for (int i = 0; i < rows->Count(); ++i)
    out.push_back(PageGraphState{std::string(rows->Text(i, 0)), std::string(rows->Text(i, 1))});
  return out;
}

// The lower bound is inclusive, so a release at exactly `since` is returned, and repeated calls
// with the same time may name a page again. A page with several released chunks appears once; the
// ids are sorted as text.
Result<std::vector<std::string>> PostgresRepo::PagesWithReleasesSince(const base::Context& ctx,
                                                                      const std::string& space_key,
                                                                      const base::Time& since) {
  auto rows = pool_->Exec(ctx,
                          "SELECT DISTINCT page_id FROM rag_chunk_quarantine "
                          "WHERE space_key = $1 AND released AND released_at >= $2 ORDER BY 1",
                          {Param::Text(space_key), Param::Time(since)});
  if (!rows) return Wrapped("query released chunks " + space_key, rows.error());
  std::vector<std::string> out;
  out.reserve(rows->Count());
  for (int i = 0; i < rows->Count(); ++i) out.emplace_back(rows->Text(i, 0));
  return out;
}

}  // namespace lorewell::repository
