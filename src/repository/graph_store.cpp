// Entities and graph edges: the dictionary, per-page edge replacement, title-link resolution
// and the BPMN revision that ties a definition's graph write to its committed XML.

#include "repository/repo.h"

namespace lorewell::repository {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrapped;
using pg::Param;

namespace {

const int kBPMNRevisionKey = 0;

constexpr const char* kListEntities = R"(
SELECT entity_key, kind, aliases, origin, review_status, enabled FROM rag_entities
WHERE NOT $1::boolean OR (enabled AND review_status = 'approved')
ORDER BY entity_key)";

constexpr const char* kListUnapprovedEntities = R"(
SELECT entity_key, kind, aliases, origin, review_status, enabled FROM rag_entities
WHERE NOT (enabled AND review_status = 'approved')
ORDER BY entity_key)";

Result<std::vector<graph::Entity>> scanEntities(const pg::Rows& rows) {
  std::vector<graph::Entity> out;
  out.reserve(rows.Count());
  for (int i = 0; i < rows.Count(); ++i) {
    graph::Entity e;
    e.Key = rows.Text(i, 0);
    e.Kind = rows.Text(i, 1);
    auto aliases = rows.TextArray(i, 2);
    if (!aliases) return Fail(aliases.error());
    e.Aliases = std::move(*aliases);
    e.Origin = rows.Text(i, 3);
    e.ReviewStatus = rows.Text(i, 4);
    auto enabled = rows.Bool(i, 5);
    if (!enabled) return Fail(enabled.error());
    e.Enabled = *enabled;
    out.push_back(std::move(e));
  }
  return out;
}

constexpr const char* kLockRevision =
    "SELECT xml_hash FROM rag_bpmn_sources WHERE page_id=$1 AND NOT is_deleted FOR UPDATE";

constexpr const char* kInsertEntity = R"(
INSERT INTO rag_entities (entity_key, kind, aliases, origin, review_status, enabled)
VALUES ($1, $2, $3::text[], $4, $5, $6::boolean)
ON CONFLICT (entity_key) DO NOTHING)";

constexpr const char* kInsertEdge = R"(
INSERT INTO rag_graph_edges (page_id, src, dst, rel, extractor, label, evidence_chunk_id, weight)
VALUES ($1, $2, $3, $4, $5, NULLIF($6, ''), $7, $8::real))";

constexpr const char* kResolvePageLinks = R"(
UPDATE rag_graph_edges e SET dst = 'page:' || s.page_id
FROM rag_page_sources s
WHERE e.page_id = $1 AND left(e.dst, 7) = 'ptitle:'
  AND e.dst = 'ptitle:' || s.space_key || '/' || lower(btrim(s.title)))";

}  // namespace

base::Context WithBPMNRevision(const base::Context& ctx, const std::string& xml_hash) {
  return base::WithValue(ctx, &kBPMNRevisionKey, xml_hash);
}

std::optional<std::string> BPMNRevisionFromContext(const base::Context& ctx) {
  if (const auto* v = base::ValueAs<std::string>(ctx, &kBPMNRevisionKey)) return *v;
  return std::nullopt;
}

Result<std::vector<graph::Entity>> PostgresRepo::ListEntities(const base::Context& ctx, bool only_enabled) {
  auto rows = pool_->Exec(ctx, kListEntities, {Param::Bool(only_enabled)});
  if (!rows) return Fail(rows.error());
  return scanEntities(*rows);
}

Result<std::vector<graph::Entity>> PostgresRepo::ListUnapprovedEntities(const base::Context& ctx) {
  auto rows = pool_->Exec(ctx, kListUnapprovedEntities);
  if (!rows) return Fail(rows.error());
  return scanEntities(*rows);
}

Status PostgresRepo::WritePageGraph(const base::Context& ctx, const std::string& page_id,
                                    const std::vector<graph::Edge>& edges,
                                    const std::vector<graph::Entity>& entities) {
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Fail(tx.error());

  if (auto revision = BPMNRevisionFromContext(ctx)) {
    auto rows = tx->Exec(ctx, kLockRevision, {Param::Text(page_id)});
    if (!rows) return Wrapped("lock BPMN graph revision", rows.error());
    if (rows->Count() == 0) return Wrapped("lock BPMN graph revision", pg::ErrNoRows);
    if (rows->Text(0, 0) != *revision) return Fail(ErrBPMNRevisionChanged);
  }

  if (auto r = tx->Exec(ctx, "DELETE FROM rag_graph_edges WHERE page_id = $1", {Param::Text(page_id)}); !r)
    return Wrapped("delete page edges", r.error());

  // Entity inserts and edge inserts go out in one pipeline, in order.
  std::vector<pg::Statement> stmts;
  stmts.reserve(entities.size() + edges.size());
  for (const auto& e : entities)
    stmts.push_back({kInsertEntity,
                     {Param::Text(e.Key), Param::Text(e.Kind), Param::TextArray(e.Aliases), Param::Text(e.Origin),
                      Param::Text(e.ReviewStatus), Param::Bool(e.Enabled)}});
  for (const auto& e : edges) {
    double weight = e.Weight == 0 ? graph::RelationWeight(e.Rel) : e.Weight;
    stmts.push_back({kInsertEdge,
                     {Param::Text(page_id), Param::Text(e.Src), Param::Text(e.Dst), Param::Text(e.Rel),
                      Param::Text(e.Extractor), Param::Text(e.Label), Param::Text(e.EvidenceChunkID),
                      Param::Float(weight)}});
  }
  if (!stmts.empty()) {
    if (auto r = tx->conn().Pipeline(ctx, stmts); !r) {
      size_t at = r.error().index;
      if (at < entities.size()) return Wrapped("upsert entity " + entities[at].Key, r.error().error);
      return Wrapped("insert edge", r.error().error);
    }
  }

  if (auto r = tx->Exec(ctx, kResolvePageLinks, {Param::Text(page_id)}); !r)
    return Wrapped("resolve page links", r.error());
  return tx->Commit(ctx);
}

Status PostgresRepo::ResolveTitleNode(const base::Context& ctx, const std::string& space_key,
                                      const std::string& title, const std::string& page_id) {
  auto r = pool_->Exec(ctx, "UPDATE rag_graph_edges SET dst = $1 WHERE dst = $2",
                       {Param::Text("page:" + page_id), Param::Text(graph::TitleNode(space_key, title))});
  if (!r) return Fail(r.error());
  return base::Ok();
}

}  // namespace lorewell::repository
