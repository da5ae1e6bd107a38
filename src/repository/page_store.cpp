// Chunks, vectors, access lists and page sources of one page; request principals.

#include <set>

#include "base/unicode.h"
#include "repository/repo.h"
#include "repository/stale_chunks.h"

namespace lorewell::repository {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::Wrapped;
using pg::Param;

namespace {

const int kAccessKey = 0;

}  // namespace

std::vector<std::string> NormalizePrincipals(const std::vector<std::string>& principals) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& p : principals) {
    // Unicode white space trimmed, simple lower-case mapping per code point.
    std::string n = base::ToLower(base::TrimUnicodeSpace(p));
    if (n.empty() || seen.contains(n)) continue;
    seen.insert(n);
    out.push_back(std::move(n));
  }
  return out;
}

base::Context WithAccess(const base::Context& ctx, const std::vector<std::string>& principals) {
  return base::WithValue(ctx, &kAccessKey, NormalizePrincipals(principals));
}

std::optional<std::vector<std::string>> PrincipalsFromContext(const base::Context& ctx) {
  if (const auto* v = base::ValueAs<std::vector<std::string>>(ctx, &kAccessKey)) return *v;
  return std::nullopt;
}

namespace {

constexpr const char* kUpsertChunk = R"(
INSERT INTO rag_chunks (chunk_id, page_id, space_key, title, section, breadcrumbs, chunk_text, embedding,
                        url, version, last_updated, token_count, chunk_index, total_chunks, content_type,
                        is_deleted, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, FALSE, NOW())
ON CONFLICT (chunk_id) DO UPDATE SET
  title = EXCLUDED.title, section = EXCLUDED.section, breadcrumbs = EXCLUDED.breadcrumbs,
  chunk_text = EXCLUDED.chunk_text, embedding = EXCLUDED.embedding, url = EXCLUDED.url,
  version = EXCLUDED.version, last_updated = EXCLUDED.last_updated, token_count = EXCLUDED.token_count,
  chunk_index = EXCLUDED.chunk_index, total_chunks = EXCLUDED.total_chunks,
  content_type = EXCLUDED.content_type, is_deleted = FALSE, deleted_at = NULL, updated_at = NOW())";


}  // namespace

Status PostgresRepo::ReplacePageChunks(const base::Context& ctx, const std::string& page_id,
                                       const std::vector<model::Chunk>& chunks) {
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Wrapped("begin tx", tx.error());

  // Every statement goes out in one pipeline: one round trip for the whole page.
  pg::LabelledPipeline pipeline;
  std::vector<std::string> ids;
  pipeline.reserve(chunks.size() * 2 + 2);
  for (const auto& c : chunks) {
    Param vec = Param::Vector(c.Embedding);
    pipeline.Add({kUpsertChunk,
                  {Param::Text(c.ChunkID), Param::Text(c.PageID), Param::Text(c.SpaceKey), Param::Text(c.Title),
                   Param::Text(c.Section), Param::Text(c.Breadcrumbs), Param::Text(c.ChunkText), vec,
                   Param::Text(c.URL), Param::Int(c.Version), Param::Time(c.LastUpdated),
                   Param::Int(c.TokenCount), Param::Int(c.ChunkIndex), Param::Int(c.TotalChunks),
                   Param::Text(c.ContentType)}},
                 "upsert chunk ", &c.ChunkID);
    if (!c.Embedding.empty())
      pipeline.Add({kUpsertActiveVector, {Param::Text(c.ChunkID), std::move(vec)}}, "upsert active vector ",
                   &c.ChunkID);
    ids.push_back(c.ChunkID);
  }
  Param idarr = Param::TextArray(ids);
  pipeline.Add({kDeleteStaleVectors, {Param::Text(page_id), idarr}}, "delete stale active vectors page ", &page_id);
  pipeline.Add({kDeleteStaleChunks, {Param::Text(page_id), std::move(idarr)}}, "delete stale chunks page ", &page_id);
  if (auto r = pipeline.Run(ctx, tx->conn()); !r) return Fail(r.error());
  return tx->Commit(ctx);
}

Result<int64_t> PostgresRepo::SoftDeletePage(const base::Context& ctx, const std::string& page_id) {
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Fail(tx.error());
  const std::vector<Param> id = {Param::Text(page_id)};
  auto marked = tx->Exec(ctx,
                         "UPDATE rag_chunks SET is_deleted = TRUE, deleted_at = NOW(), updated_at = NOW() "
                         "WHERE page_id = $1 AND is_deleted = FALSE",
                         id);
  if (!marked) return Fail(marked.error());
  for (const char* sql : {"DELETE FROM rag_graph_edges WHERE page_id = $1",
                          "DELETE FROM rag_page_sources WHERE page_id = $1",
                          "DELETE FROM rag_vectors_active WHERE chunk_id IN "
                          "(SELECT chunk_id FROM rag_chunks WHERE page_id = $1)"}) {
    if (auto r = tx->Exec(ctx, sql, id); !r) return Fail(r.error());
  }
  if (auto st = tx->Commit(ctx); !st) return Fail(st.error());
  return marked->Affected();
}

Status PostgresRepo::SetPageACL(const base::Context& ctx, const std::string& page_id,
                                const std::vector<std::vector<std::string>>& levels) {
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Wrapped("begin tx", tx.error());
  if (auto r = tx->Exec(ctx, "DELETE FROM rag_page_acl WHERE page_id = $1", {Param::Text(page_id)}); !r)
    return Wrapped("clear page acl " + page_id, r.error());
  for (size_t level = 0; level < levels.size(); ++level) {
    auto principals = NormalizePrincipals(levels[level]);
    if (principals.empty()) principals = {"nobody:"};
    if (auto r = tx->Exec(ctx, "INSERT INTO rag_page_acl (page_id, level, principals) VALUES ($1, $2, $3::text[])",
                          {Param::Text(page_id), Param::Int(static_cast<int64_t>(level)), Param::TextArray(principals)});
        !r)
      return Wrapped("insert page acl " + page_id, r.error());
  }
  return tx->Commit(ctx);
}

Status PostgresRepo::SavePageSource(const base::Context& ctx, const PageSource& src) {
  auto r = pool_->Exec(ctx, R"(
INSERT INTO rag_page_sources (page_id, space_key, title, format, body, doc_key, breadcrumbs, ancestor_ids, updated_at)
VALUES ($1, $2, $3, $4, $5, NULLIF($6, ''), NULLIF($7, ''), $8::text[], NOW())
ON CONFLICT (page_id) DO UPDATE SET
  space_key = EXCLUDED.space_key, title = EXCLUDED.title, format = EXCLUDED.format, body = EXCLUDED.body,
  doc_key = EXCLUDED.doc_key, breadcrumbs = EXCLUDED.breadcrumbs, ancestor_ids = EXCLUDED.ancestor_ids,
  updated_at = NOW())",
                       {Param::Text(src.PageID), Param::Text(src.SpaceKey), Param::Text(src.Title),
                        Param::Text(src.Format), Param::Text(src.Body), Param::Text(src.DocKey),
                        Param::Text(src.Breadcrumbs), Param::TextArray(src.AncestorIDs)});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<model::Chunk>> PostgresRepo::GetPageChunks(const base::Context& ctx, const std::string& page_id) {
  auto principals = PrincipalsFromContext(ctx).value_or(std::vector<std::string>{});
  auto rows = pool_->Exec(ctx, R"(
SELECT chunk_id, page_id, space_key, title, section, breadcrumbs, chunk_text, url, version, last_updated,
       token_count, chunk_index, total_chunks, content_type
FROM rag_chunks
WHERE page_id = $1 AND is_deleted = FALSE AND rag_page_visible(page_id, $2::text[])
ORDER BY chunk_index ASC)",
                          {Param::Text(page_id), Param::TextArray(principals)});
  if (!rows) return Wrapped("query page chunks " + page_id, rows.error());
  std::vector<model::Chunk> out;
  out.reserve(rows->Count());
  for (int i = 0; i < rows->Count(); ++i) {
    model::Chunk c;
    c.ChunkID = rows->Text(i, 0);
    c.PageID = rows->Text(i, 1);
    c.SpaceKey = rows->Text(i, 2);
    c.Title = rows->Text(i, 3);
    c.Section = rows->Text(i, 4);
    c.Breadcrumbs = rows->Text(i, 5);
    c.ChunkText = rows->Text(i, 6);
    c.URL = rows->Text(i, 7);
    auto version = rows->Int(i, 8);
    auto updated = rows->Time(i, 9);
    auto tokens = rows->Int(i, 10);
    auto index = rows->Int(i, 11);
    auto total = rows->Int(i, 12);
    for (const auto* r : {&version, &tokens, &index, &total})
      if (!*r) return Wrapped("scan page chunk", r->error());
    if (!updated) return Wrapped("scan page chunk", updated.error());
    c.Version = *version;
    c.LastUpdated = *updated;
    c.TokenCount = *tokens;
    c.ChunkIndex = *index;
    c.TotalChunks = *total;
    c.ContentType = rows->Text(i, 13);
    out.push_back(std::move(c));
  }
  return out;
}

Result<int64_t> PostgresRepo::CountActiveChunks(const base::Context& ctx) {
  auto r = pool_->Exec(ctx, "SELECT COUNT(*) FROM rag_chunks WHERE is_deleted = FALSE");
  if (!r) return Wrapped("count active chunks", r.error());
  auto n = r->Int(0, 0);
  if (!n) return Wrapped("count active chunks", n.error());
  return *n;
}

}  // namespace lorewell::repository
