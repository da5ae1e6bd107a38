// The footprint of a page: chunk rows, active vectors, access list, page source, removal.

#include "repository/page_footprint.h"

#include <map>
#include <set>

#include "base/strings.h"

namespace lorewell::repository {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrapped;
using pg::Param;

namespace {

// Every written chunk of a page in one statement, in the given order. The vectors travel as
// one vector[] literal; an empty one is NULL. A chunk id whose row belongs to another page is
// not written, and not returned: that row is the other page's, readable under its access list.
constexpr const char* kUpsertChunks = R"(
INSERT INTO rag_chunks (chunk_id, page_id, space_key, title, section, breadcrumbs, chunk_text, embedding,
                        url, version, last_updated, token_count, chunk_index, total_chunks, content_type,
                        is_deleted, updated_at)
SELECT c.chunk_id, c.page_id, c.space_key, c.title, c.section, c.breadcrumbs, c.chunk_text, c.embedding,
       c.url, c.version, c.last_updated, c.token_count, c.chunk_index, c.total_chunks, c.content_type, FALSE, NOW()
FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::vector[],
            $9::text[], $10::int[], $11::timestamptz[], $12::int[], $13::int[], $14::int[], $15::text[])
     WITH ORDINALITY AS c(chunk_id, page_id, space_key, title, section, breadcrumbs, chunk_text, embedding, url,
                          version, last_updated, token_count, chunk_index, total_chunks, content_type, ord)
ORDER BY c.ord
ON CONFLICT (chunk_id) DO UPDATE SET
  space_key = EXCLUDED.space_key, title = EXCLUDED.title, section = EXCLUDED.section, breadcrumbs = EXCLUDED.breadcrumbs,
  chunk_text = EXCLUDED.chunk_text, embedding = EXCLUDED.embedding, url = EXCLUDED.url,
  version = EXCLUDED.version, last_updated = EXCLUDED.last_updated, token_count = EXCLUDED.token_count,
  chunk_index = EXCLUDED.chunk_index, total_chunks = EXCLUDED.total_chunks,
  content_type = EXCLUDED.content_type, is_deleted = FALSE, deleted_at = NULL, updated_at = NOW()
WHERE rag_chunks.page_id = EXCLUDED.page_id
RETURNING chunk_id)";

// The active vectors of a page's chunks in one statement. A row that already holds its vector
// is not written again: a new version of it would be another insert into the vector graph.
constexpr const char* kUpsertActiveVectors = R"(
INSERT INTO rag_vectors_active (chunk_id, embedding)
SELECT v.chunk_id, v.embedding FROM unnest($1::text[], $2::vector[]) WITH ORDINALITY AS v(chunk_id, embedding, ord)
ORDER BY v.ord
ON CONFLICT (chunk_id) DO UPDATE SET embedding = EXCLUDED.embedding
WHERE rag_vectors_active.embedding IS DISTINCT FROM EXCLUDED.embedding)";

constexpr const char* kDeleteActiveVectors = "DELETE FROM rag_vectors_active WHERE chunk_id = ANY($1::text[])";

// $1 the page id, $2 the chunk ids to keep (text[]): the page's other rows, live or
// soft-deleted. Asked as "page_id = $1" alone this reads the whole chunk table, since the page
// index covers live rows only; the three branches (is_deleted false, true or NULL) are the
// same rows, the first found through the page index and the others through the lookup index,
// which holds is_deleted.
#define LW_STALE_CHUNK_IDS                                                                                          \
  "SELECT chunk_id FROM rag_chunks WHERE page_id = $1 AND is_deleted = FALSE AND NOT (chunk_id = ANY($2::text[])) " \
  "UNION ALL "                                                                                                      \
  "SELECT chunk_id FROM rag_chunks WHERE page_id = $1 AND is_deleted = TRUE AND NOT (chunk_id = ANY($2::text[])) "  \
  "UNION ALL "                                                                                                      \
  "SELECT chunk_id FROM rag_chunks WHERE page_id = $1 AND is_deleted IS NULL AND NOT (chunk_id = ANY($2::text[]))"

// The vectors of the stale rows, then the rows themselves.
constexpr const char* kDeleteStaleVectors = "DELETE FROM rag_vectors_active WHERE chunk_id IN (" LW_STALE_CHUNK_IDS ")";
constexpr const char* kDeleteStaleChunks = "DELETE FROM rag_chunks WHERE chunk_id IN (" LW_STALE_CHUNK_IDS ")";

#undef LW_STALE_CHUNK_IDS

// The access list of page $1 and of its attachments becomes the levels of $2, in order, each
// a text[] literal: the levels past the new count go, and a level is written only where its
// row is missing or holds other principals. The stored row is looked up once per level and
// target through the primary key (a subquery, not a join the planner could turn into a scan
// of the whole table); a row that holds its level already is neither written nor locked.
constexpr const char* kDeleteExtraACL =
    "DELETE FROM rag_page_acl WHERE page_id = ANY(ARRAY("
    "SELECT $1::text UNION ALL SELECT attachment_id FROM rag_page_attachments WHERE page_id = $1)) "
    "AND level >= cardinality($2::text[])";

constexpr const char* kWriteChangedACL = R"(
INSERT INTO rag_page_acl (page_id, level, principals)
SELECT t.page_id, l.level, l.principals
FROM (SELECT $1::text AS page_id UNION ALL SELECT attachment_id FROM rag_page_attachments WHERE page_id = $1) t,
     (SELECT (u.ord - 1)::int AS level, u.p::text[] AS principals
      FROM unnest($2::text[]) WITH ORDINALITY AS u(p, ord)) l
WHERE (SELECT a.principals FROM rag_page_acl a WHERE a.page_id = t.page_id AND a.level = l.level)
      IS DISTINCT FROM l.principals
ON CONFLICT (page_id, level) DO UPDATE SET principals = EXCLUDED.principals, updated_at = NOW())";

// A source that already holds these values is not written again, and not even locked: a
// locked row is a write of its own (a transaction id and a flushed commit), and a new row
// version of the same body would change nothing but updated_at. Affects one row when it wrote.
constexpr const char* kSavePageSourceIfChanged = R"(
INSERT INTO rag_page_sources (page_id, space_key, title, format, body, doc_key, breadcrumbs, ancestor_ids, updated_at)
SELECT $1, $2, $3, $4, $5, NULLIF($6, ''), NULLIF($7, ''), $8::text[], NOW()
WHERE NOT EXISTS (
  SELECT 1 FROM rag_page_sources s
  WHERE s.page_id = $1 AND s.space_key = $2 AND s.title = $3 AND s.format = $4 AND s.body = $5
    AND s.doc_key IS NOT DISTINCT FROM NULLIF($6, '') AND s.breadcrumbs IS NOT DISTINCT FROM NULLIF($7, '')
    AND s.ancestor_ids IS NOT DISTINCT FROM $8::text[])
ON CONFLICT (page_id) DO UPDATE SET
  space_key = EXCLUDED.space_key, title = EXCLUDED.title, format = EXCLUDED.format, body = EXCLUDED.body,
  doc_key = EXCLUDED.doc_key, breadcrumbs = EXCLUDED.breadcrumbs, ancestor_ids = EXCLUDED.ancestor_ids,
  updated_at = NOW())";

pg::Statement upsertChunksStatement(const std::vector<const model::Chunk*>& rows, uint32_t vectorType) {
  std::vector<std::string> cols[15];
  std::vector<const std::vector<float>*> vecs;
  for (const model::Chunk* c : rows) {
    size_t k = 0;
    for (const std::string* text :
         {&c->ChunkID, &c->PageID, &c->SpaceKey, &c->Title, &c->Section, &c->Breadcrumbs, &c->ChunkText})
      cols[k++].push_back(*text);
    vecs.push_back(&c->Embedding);
    ++k;
    cols[k++].push_back(c->URL);
    cols[k++].push_back(std::to_string(c->Version));
    cols[k++].push_back(*Param::Time(c->LastUpdated).value);
    cols[k++].push_back(std::to_string(c->TokenCount));
    cols[k++].push_back(std::to_string(c->ChunkIndex));
    cols[k++].push_back(std::to_string(c->TotalChunks));
    cols[k++].push_back(c->ContentType);
  }
  pg::Statement st{kUpsertChunks, {}};
  for (size_t k = 0; k < 15; ++k)
    st.params.push_back(k == 7 ? Param::VectorArray(vecs, vectorType) : Param::TextArray(cols[k]));
  return st;
}

pg::Statement upsertVectorsStatement(const std::vector<const model::Chunk*>& chunks, uint32_t vectorType) {
  std::vector<std::string> ids;
  std::vector<const std::vector<float>*> vecs;
  for (const model::Chunk* c : chunks) {
    ids.push_back(c->ChunkID);
    vecs.push_back(&c->Embedding);
  }
  return {kUpsertActiveVectors, {Param::TextArray(ids), Param::VectorArray(vecs, vectorType)}};
}

constexpr std::string_view kUpsertChunksLabel = "upsert chunks page ";
constexpr std::string_view kUpsertVectorsLabel = "upsert active vectors page ";

}  // namespace

pg::Statement PageSourceStatement(const PageSource& src) {
  return {kSavePageSourceIfChanged,
          {Param::Text(src.PageID), Param::Text(src.SpaceKey), Param::Text(src.Title), Param::Text(src.Format),
           Param::Text(src.Body), Param::Text(src.DocKey), Param::Text(src.Breadcrumbs),
           Param::TextArray(src.AncestorIDs)}};
}

void PageFootprint::SetAccessList(const AccessLevels& levels) { levels_ = NormalizeAccessLevels(levels); }

void PageFootprint::SetChunks(const std::vector<model::Chunk>& chunks, const std::vector<StoredChunk>& stored,
                              WithoutVector withoutVector, bool mayHoldRows) {
  chunks_ = &chunks;
  stored_ = &stored;
  withoutVector_ = withoutVector;
  mayHoldRows_ = mayHoldRows;
}

void PageFootprint::SetSource(PageSource source) { source_ = std::move(source); }

PageFootprint::chunkChanges PageFootprint::changes() const {
  chunkChanges out;
  if (!chunks_) return out;
  std::map<std::string_view, const StoredChunk*> before;
  for (const auto& s : *stored_) before.emplace(s.Chunk.ChunkID, &s);
  out.ids.reserve(chunks_->size());
  for (const auto& c : *chunks_) {
    auto it = before.find(c.ChunkID);
    const StoredChunk* row = it != before.end() ? it->second : nullptr;
    if (row) before.erase(it);
    const StoredChunk* was = row && !row->Deleted ? row : nullptr;
    if (!was || !SameChunkRow(was->Chunk, c)) {
      out.rows.push_back(&c);
      out.unheld = out.unheld || !row;
    }
    if (c.Embedding.empty()) {
      // Without a stored state any id may hold a vector; with one, a row it read without one holds none.
      const bool mayHoldVector = stored_->empty() || !row || row->HasActiveVector;
      if (withoutVector_ == WithoutVector::HasNone && mayHoldVector) out.dropped.push_back(c.ChunkID);
    } else if (!(was && was->VectorCurrent && was->Chunk.Embedding == c.Embedding)) {
      out.vectors.push_back(&c);
    }
    out.ids.push_back(c.ChunkID);
  }
  // Without a stored state to go by, stale rows may exist; with one, the rows it held that
  // the new list does not name are what is stale.
  out.stale = mayHoldRows_ && (stored_->empty() || !before.empty());
  return out;
}

bool PageFootprint::WritesNothing() const {
  if (levels_ || source_) return false;
  const chunkChanges c = changes();
  return c.rows.empty() && c.vectors.empty() && c.dropped.empty() && !c.stale;
}

Status PageFootprint::AddTo(const base::Context& ctx, pg::Conn& conn, pg::LabelledPipeline& pipeline) {
  if (levels_) {
    std::vector<std::string> literals;
    literals.reserve(levels_->size());
    for (const auto& level : *levels_) literals.push_back(pg::ArrayLiteral(level));
    const Param levels = Param::TextArray(literals);
    pipeline.Add({kDeleteExtraACL, {Param::Text(pageID_), levels}}, "clear page acl ", &pageID_);
    pipeline.Add({kWriteChangedACL, {Param::Text(pageID_), levels}}, "insert page acl ", &pageID_);
  }
  planned_ = changes();
  chunksAt_.reset();
  if (!planned_.rows.empty() || !planned_.vectors.empty()) {
    auto oid = conn.TypeOID(ctx, "vector");
    if (!oid) return Fail(oid.error());
    vectorType_ = *oid;
  }
  if (!planned_.rows.empty()) {
    chunksAt_ = pipeline.size();
    pipeline.Add(upsertChunksStatement(planned_.rows, vectorType_), kUpsertChunksLabel, &pageID_);
  }
  if (!planned_.vectors.empty())
    pipeline.Add(upsertVectorsStatement(planned_.vectors, vectorType_), kUpsertVectorsLabel, &pageID_);
  if (!planned_.dropped.empty())
    pipeline.Add({kDeleteActiveVectors, {Param::TextArray(planned_.dropped)}}, "delete active vectors page ", &pageID_);
  if (planned_.stale) {
    const Param page = Param::Text(pageID_), keep = Param::TextArray(planned_.ids);
    pipeline.Add({kDeleteStaleVectors, {page, keep}}, "delete stale active vectors page ", &pageID_);
    pipeline.Add({kDeleteStaleChunks, {page, keep}}, "delete stale chunks page ", &pageID_);
  }
  sourceAt_.reset();
  if (source_) {
    sourceAt_ = pipeline.size();
    pipeline.Add(PageSourceStatement(*source_), "save page source ", &pageID_);
  }
  return {};
}

Result<PageWritten> PageFootprint::Written(const std::vector<pg::Rows>& rows) const {
  if (chunksAt_) {
    const pg::Rows& written = rows.at(*chunksAt_);
    if (written.Count() != static_cast<int>(planned_.rows.size())) {
      std::set<std::string_view> returned;
      for (int i = 0; i < written.Count(); ++i) returned.insert(written.Text(i, 0));
      for (const model::Chunk* c : planned_.rows)
        if (!returned.contains(c->ChunkID))
          return Fail("chunk " + base::Quote(c->ChunkID) + " belongs to another page");
    }
  }
  return PageWritten{.SourceChanged = sourceAt_ && rows.at(*sourceAt_).Affected() > 0};
}

bool PageFootprint::ChunkStatementFailed(const base::Error& error) const {
  const std::string& what = error.message();
  return what.starts_with(kUpsertChunksLabel) || what.starts_with(kUpsertVectorsLabel);
}

void PageFootprint::AddOneByOne(pg::LabelledPipeline& pipeline) const {
  for (const model::Chunk* c : planned_.rows)
    pipeline.Add(upsertChunksStatement({c}, vectorType_), "upsert chunk ", &c->ChunkID);
  for (const model::Chunk* c : planned_.vectors)
    pipeline.Add(upsertVectorsStatement({c}, vectorType_), "upsert active vector ", &c->ChunkID);
}

size_t AddPageRemoval(pg::LabelledPipeline& pipeline, const std::vector<std::string>& page_ids) {
  const Param ids = Param::TextArray(page_ids);
  // The vectors of every row of the pages, soft-deleted ones included.
  pipeline.Add(
      {"DELETE FROM rag_vectors_active WHERE chunk_id IN "
       "(SELECT chunk_id FROM rag_chunks WHERE page_id = ANY($1::text[]))",
       {ids}});
  const size_t marked = pipeline.size();
  pipeline.Add(
      {"UPDATE rag_chunks SET is_deleted = TRUE, deleted_at = NOW(), updated_at = NOW() "
       "WHERE page_id = ANY($1::text[]) AND is_deleted = FALSE",
       {ids}});
  pipeline.Add({"DELETE FROM rag_graph_edges WHERE page_id = ANY($1::text[])", {ids}});
  pipeline.Add({"DELETE FROM rag_page_sources WHERE page_id = ANY($1::text[])", {ids}});
  return marked;
}

Result<int64_t> RemovePages(const base::Context& ctx, pg::Conn& conn, const std::vector<std::string>& page_ids) {
  pg::LabelledPipeline pipeline;
  const size_t marked = AddPageRemoval(pipeline, page_ids);
  auto rows = pipeline.Run(ctx, conn);
  if (!rows) return Fail(rows.error());
  return (*rows)[marked].Affected();
}

}  // namespace lorewell::repository
