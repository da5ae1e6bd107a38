// Entities and graph edges: the dictionary, per-page edge replacement, title-link resolution
// and the BPMN revision that ties a definition's graph write to its committed XML.

#include <cerrno>
#include <cstdlib>

#include "repository/page_footprint.h"
#include "repository/repo.h"

namespace lorewell::repository {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrapped;
using pg::Param;

namespace {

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

// One entity, for finding which of a failed batch the server refused.
constexpr const char* kInsertEntity = R"(
INSERT INTO rag_entities (entity_key, kind, aliases, origin, review_status, enabled)
VALUES ($1, $2, $3::text[], $4, $5, $6::boolean)
ON CONFLICT (entity_key) DO NOTHING)";

// All entities of a page in one statement, in the given order: a key listed twice keeps its
// first form, as one insert after another would. Each element of $3 is one entity's alias
// list as an array literal. A statement per entity and per edge made the graph write of a
// page with a hundred edges cost a hundred server round trips' worth of parsing and planning.
constexpr const char* kInsertEntities = R"(
INSERT INTO rag_entities (entity_key, kind, aliases, origin, review_status, enabled)
SELECT e.entity_key, e.kind, e.aliases::text[], e.origin, e.review_status, e.enabled
FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::boolean[])
     WITH ORDINALITY AS e(entity_key, kind, aliases, origin, review_status, enabled, ord)
ORDER BY e.ord
ON CONFLICT (entity_key) DO NOTHING)";

std::vector<Param> entityParams(const std::vector<graph::Entity>& entities) {
  std::vector<std::string> keys, kinds, aliases, origins, statuses, enabled;
  for (const auto& e : entities) {
    keys.push_back(e.Key);
    kinds.push_back(e.Kind);
    aliases.push_back(pg::ArrayLiteral(e.Aliases));
    origins.push_back(e.Origin);
    statuses.push_back(e.ReviewStatus);
    enabled.push_back(e.Enabled ? "t" : "f");
  }
  return {Param::TextArray(keys),    Param::TextArray(kinds),    Param::TextArray(aliases),
          Param::TextArray(origins), Param::TextArray(statuses), Param::TextArray(enabled)};
}

// The weights travel as text and are cast one by one, exactly as a single value would be.
constexpr const char* kInsertEdges = R"(
INSERT INTO rag_graph_edges (page_id, src, dst, rel, extractor, label, evidence_chunk_id, weight)
SELECT $1, e.src, e.dst, e.rel, e.extractor, NULLIF(e.label, ''), e.evidence_chunk_id, e.weight::real
FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[])
     WITH ORDINALITY AS e(src, dst, rel, extractor, label, evidence_chunk_id, weight, ord)
ORDER BY e.ord)";

constexpr const char* kResolvePageLinks = R"(
UPDATE rag_graph_edges e SET dst = 'page:' || s.page_id
FROM rag_page_sources s
WHERE e.page_id = $1 AND left(e.dst, 7) = 'ptitle:'
  AND e.dst = 'ptitle:' || s.space_key || '/' || lower(btrim(s.title)))";

// Every graph write of a page holds this lock while it compares and replaces the page's
// edges: two writers of one page must not both compare against the edges before either
// commit (the later would keep the earlier one's edges, taking them for its own).
constexpr const char* kLockPageGraph = "SELECT pg_advisory_xact_lock(hashtextextended($1, 763))";

// With each edge that points at a stored page, that page's title node: a title link is
// stored resolved (kResolvePageLinks), and comes out of the extractors as the title node again.
constexpr const char* kStoredEdges = R"(
SELECT e.src, e.dst, e.rel, e.extractor, e.label, e.evidence_chunk_id, e.weight,
       CASE WHEN left(e.dst, 5) = 'page:' THEN
         (SELECT 'ptitle:' || s.space_key || '/' || lower(btrim(s.title)) FROM rag_page_sources s
          WHERE s.page_id = substr(e.dst, 6)) END
FROM rag_graph_edges e WHERE e.page_id = $1 ORDER BY e.id)";

// Whether the stored edges are the new ones, in order, as they would be stored: an empty
// label as NULL, the weight (as text, defaulted) read as the REAL it becomes, a title node
// as the stored page it was resolved to.
bool sameEdges(const pg::Rows& stored, const std::vector<graph::Edge>& edges, const std::vector<std::string>& weights) {
  if (stored.Count() != static_cast<int>(edges.size())) return false;
  for (int i = 0; i < stored.Count(); ++i) {
    const graph::Edge& e = edges[static_cast<size_t>(i)];
    const bool sameDst = stored.Text(i, 1) == e.Dst || (!stored.IsNull(i, 7) && stored.Text(i, 7) == e.Dst);
    if (stored.Text(i, 0) != e.Src || !sameDst || stored.Text(i, 2) != e.Rel || stored.Text(i, 3) != e.Extractor ||
        stored.Text(i, 5) != e.EvidenceChunkID)
      return false;
    if (stored.IsNull(i, 4) ? !e.Label.empty() : (e.Label.empty() || stored.Text(i, 4) != e.Label)) return false;
    // strtof reads both as the server reads a REAL; out of range or NaN never counts as equal.
    errno = 0;
    const float mine = std::strtof(weights[static_cast<size_t>(i)].c_str(), nullptr);
    if (errno == ERANGE) return false;
    const float theirs = std::strtof(std::string(stored.Text(i, 6)).c_str(), nullptr);
    if (!(mine == theirs)) return false;
  }
  return true;
}

// The batch of entities was refused: back to the savepoint, and one insert after another
// until the server names the entity it refuses.
Status upsertEntityError(const base::Context& ctx, pg::Conn& conn, const std::vector<graph::Entity>& entities,
                         const base::Error& batchError) {
  if (!conn.Exec(ctx, "ROLLBACK TO SAVEPOINT graph_entities")) return Wrapped("upsert entities", batchError);
  std::vector<pg::Statement> stmts;
  stmts.reserve(entities.size());
  for (const auto& e : entities)
    stmts.push_back({kInsertEntity,
                     {Param::Text(e.Key), Param::Text(e.Kind), Param::TextArray(e.Aliases), Param::Text(e.Origin),
                      Param::Text(e.ReviewStatus), Param::Bool(e.Enabled)}});
  if (auto r = conn.Pipeline(ctx, stmts); !r)
    return Wrapped("upsert entity " + entities[r.error().index].Key, r.error().error);
  return Wrapped("upsert entities", batchError);
}

}  // namespace

Result<std::vector<graph::Entity>> PostgresRepo::ListEntities(const base::Context& ctx, bool only_enabled) {
  auto rows = pool_->Exec(ctx, kListEntities, {Param::Bool(only_enabled)});
  if (!rows) return Fail(rows.error());
  return scanEntities(*rows);
}

Result<std::optional<int64_t>> PostgresRepo::EntitiesVersion(const base::Context& ctx) {
  // The rows of committed changes only: the count moves when a change becomes visible.
  auto rows = pool_->Exec(ctx, "SELECT COALESCE(sum(changes), 0)::BIGINT FROM rag_entities_changes");
  if (!rows) return Fail(rows.error());
  if (rows->Count() == 0) return std::optional<int64_t>{};
  auto v = rows->Int(0, 0);
  if (!v) return Fail(v.error());
  return std::optional<int64_t>{*v};
}

Result<std::vector<graph::Entity>> PostgresRepo::ListUnapprovedEntities(const base::Context& ctx) {
  auto rows = pool_->Exec(ctx, kListUnapprovedEntities);
  if (!rows) return Fail(rows.error());
  return scanEntities(*rows);
}

Status PostgresRepo::WritePageGraph(const base::Context& ctx, const std::string& page_id,
                                    const std::vector<graph::Edge>& edges, const std::vector<graph::Entity>& entities,
                                    const graph::WriteOptions& options) {
  auto tx = pg::Tx::Begin(ctx, *pool_);
  if (!tx) return Fail(tx.error());
  auto written = pagewrite::writePageGraph(ctx, tx->conn(), page_id, edges, entities, options);
  if (!written) return written;
  return tx->Commit(ctx);
}

Result<int64_t> PostgresRepo::AddEntities(const base::Context& ctx, const std::vector<graph::Entity>& entities) {
  if (entities.empty()) return 0;
  auto r = pool_->Exec(ctx, kInsertEntities, entityParams(entities));
  if (!r) return Wrapped("upsert entities", r.error());
  return r->Affected();
}

Status PostgresRepo::ResolveTitleNodes(const base::Context& ctx, const std::vector<TitleLink>& links) {
  if (links.empty()) return base::Ok();
  std::vector<std::string> nodes, pages;
  for (const auto& l : links) {
    nodes.push_back(l.Node);
    pages.push_back(l.PageID);
  }
  auto r = pool_->Exec(ctx, R"(
UPDATE rag_graph_edges e SET dst = 'page:' || t.page_id
FROM (SELECT DISTINCT ON (node) node, page_id FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS l(node, page_id, ord)
      ORDER BY node, ord) t
WHERE e.dst = t.node)",
                       {Param::TextArray(nodes), Param::TextArray(pages)});
  if (!r) return Wrapped("resolve title nodes", r.error());
  return base::Ok();
}

Status pagewrite::writePageGraph(const base::Context& ctx, pg::Conn& conn, const std::string& page_id,
                                 const std::vector<graph::Edge>& edges, const std::vector<graph::Entity>& entities,
                                 const graph::WriteOptions& options) {
  const std::optional<std::string>& revision = options.BPMNRevision;
  // The revision lock (BPMN definitions only), the page's graph lock and its stored edges,
  // in one round trip.
  const Param page = Param::Text(page_id);
  std::vector<pg::Statement> reads;
  if (revision) reads.push_back({kLockRevision, {page}});
  reads.push_back({kLockPageGraph, {Param::Text("graph:" + page_id)}});
  reads.push_back({kStoredEdges, {page}});
  auto read = conn.Pipeline(ctx, reads);
  if (!read) {
    if (revision && read.error().index == 0) return Wrapped("lock BPMN graph revision", read.error().error);
    if (read.error().index + 1 < reads.size()) return Wrapped("lock page graph", read.error().error);
    return Wrapped("delete page edges", read.error().error);
  }
  if (revision) {
    const pg::Rows& rows = read->front();
    if (rows.Count() == 0) return Wrapped("lock BPMN graph revision", pg::ErrNoRows);
    if (rows.Text(0, 0) != *revision) return Fail(ErrBPMNRevisionChanged);
  }

  std::vector<std::string> weights;
  weights.reserve(edges.size());
  for (const auto& e : edges)
    weights.push_back(*Param::Float(e.Weight == 0 ? graph::RelationWeight(e.Rel) : e.Weight).value);
  // Edges equal to the stored ones, in order, are kept as they are: rewriting them changes
  // nothing but their ids and creation times, and was most of rebuilding the graph of an
  // unchanged BPMN definition.
  const bool unchanged = sameEdges(read->back(), edges, weights);

  // The rest goes out in one pipeline: delete, entities, edges, title links.
  std::vector<pg::Statement> stmts;
  std::optional<size_t> deleteAt;
  if (!unchanged) {
    deleteAt = stmts.size();
    stmts.push_back({"DELETE FROM rag_graph_edges WHERE page_id = $1", {page}});
  }
  std::optional<size_t> entitiesAt, edgesAt;
  if (!entities.empty()) {
    // A savepoint, so that a refused batch can be rolled back and the entity named.
    stmts.push_back({"SAVEPOINT graph_entities", {}});
    entitiesAt = stmts.size();
    stmts.push_back({kInsertEntities, entityParams(entities)});
  }
  if (!unchanged && !edges.empty()) {
    std::vector<std::string> srcs, dsts, rels, extractors, labels, evidence;
    for (const auto& e : edges) {
      srcs.push_back(e.Src);
      dsts.push_back(e.Dst);
      rels.push_back(e.Rel);
      extractors.push_back(e.Extractor);
      labels.push_back(e.Label);
      evidence.push_back(e.EvidenceChunkID);
    }
    edgesAt = stmts.size();
    stmts.push_back(
        {kInsertEdges,
         {page, Param::TextArray(srcs), Param::TextArray(dsts), Param::TextArray(rels), Param::TextArray(extractors),
          Param::TextArray(labels), Param::TextArray(evidence), Param::TextArray(weights)}});
  }
  stmts.push_back({kResolvePageLinks, {page}});
  std::optional<size_t> inputsAt;
  if (!options.Inputs.empty()) {
    inputsAt = stmts.size();
    stmts.push_back({"UPDATE rag_page_sources SET graph_inputs = $2 WHERE page_id = $1 AND graph_inputs <> $2",
                     {page, Param::Text(options.Inputs)}});
  }

  if (auto r = conn.Pipeline(ctx, stmts); !r) {
    const size_t at = r.error().index;
    if (deleteAt && at == *deleteAt) return Wrapped("delete page edges", r.error().error);
    if (entitiesAt && at == *entitiesAt) return upsertEntityError(ctx, conn, entities, r.error().error);
    if (entitiesAt && at < *entitiesAt) return Wrapped("upsert entities", r.error().error);  // the savepoint
    if (edgesAt && at == *edgesAt) return Wrapped("insert edge", r.error().error);
    if (inputsAt && at == *inputsAt) return Wrapped("record page graph inputs", r.error().error);
    return Wrapped("resolve page links", r.error().error);
  }
  return base::Ok();
}

Status PostgresRepo::ResolveTitleNode(const base::Context& ctx, const std::string& space_key, const std::string& title,
                                      const std::string& page_id) {
  auto r = pool_->Exec(ctx, "UPDATE rag_graph_edges SET dst = $1 WHERE dst = $2",
                       {Param::Text("page:" + page_id), Param::Text(graph::TitleNode(space_key, title))});
  if (!r) return Fail(r.error());
  return base::Ok();
}

}  // namespace lorewell::repository
