// Builds the graph expansion query texts and the visible-edges fragment.

#include "qaserver/expand.h"

#include <fmt/format.h>

namespace lorewell::qaserver {

// The arguments are spliced in as SQL text, not values: chunk is a table alias, the others are
// placeholders such as $3. A NULL spaces array lifts the space filter, whereas an empty one
// matches no chunk.
std::string chunkVisibleSQL(std::string_view chunk, std::string_view spaces, std::string_view principals) {
  return fmt::format(
      "({0}.is_deleted = FALSE AND ({1}::text[] IS NULL OR {0}.space_key = ANY({1}::text[])) "
      "AND rag_page_visible({0}.page_id, {2}::text[]))",
      chunk, spaces, principals);
}

// A page passes when at least one of its chunks is visible. The query using this must bind spaces
// to $3 and principals to $4.
std::string expandPageGate(std::string_view page_id) {
  return fmt::format("EXISTS (SELECT 1 FROM rag_chunks gc WHERE gc.page_id = {} AND {})", page_id,
                     chunkVisibleSQL("gc", "$3", "$4"));
}

std::string pageRestrictedSQL(std::string_view page_id) {
  return fmt::format("EXISTS (SELECT 1 FROM rag_page_acl ra WHERE ra.page_id = {})", page_id);
}

// The prefix 'entity:' has 7 characters, so the key starts at 8: 'entity:abc' looks up 'abc'.
// Other nodes pass, as do entities with no row; a row that is disabled or not approved blocks the
// node.
std::string entityGateSQL(std::string_view node) {
  return fmt::format(
      "(left({0}, 7) <> 'entity:' OR NOT EXISTS (SELECT 1 FROM rag_entities ge WHERE ge.entity_key = substr({0}, 8) "
      "AND NOT (ge.enabled AND ge.review_status = 'approved')))",
      node);
}

namespace {

// Appends the steps r, v, p, k and l for level i. The text opens with a comma and reads l0 to
// l(i-1), so those must already be in out. $8 caps the candidates per direction before visibility
// is checked; $5 caps the steps kept per source afterwards.
void appendLevel(std::string& out, int i) {
  const int prev = i - 1;
  // Candidate steps: the heaviest allowed edges out of and into each node of the previous level.
  out += fmt::format(
      ",\nr{0} AS (\n"
      "  SELECT f.node AS a, e.dst AS b, e.rel, e.weight, e.evidence_chunk_id AS ev\n"
      "  FROM l{1} f CROSS JOIN LATERAL (\n"
      "    SELECT g.dst, g.rel, g.weight, g.evidence_chunk_id FROM rag_graph_edges g\n"
      "    WHERE g.src = f.node AND g.extractor = ANY($2::text[])\n"
      "    ORDER BY g.weight DESC, g.id LIMIT $8::int) e\n"
      "  UNION ALL\n"
      "  SELECT f.node AS a, e.src AS b, e.rel, e.weight, e.evidence_chunk_id AS ev\n"
      "  FROM l{1} f CROSS JOIN LATERAL (\n"
      "    SELECT g.src, g.rel, g.weight, g.evidence_chunk_id FROM rag_graph_edges g\n"
      "    WHERE g.dst = f.node AND g.extractor = ANY($2::text[])\n"
      "    ORDER BY g.weight DESC, g.id LIMIT $8::int) e\n"
      ")",
      i, prev);

  // One visible step per (source, target) pair, never back to an earlier level.
  std::string notEarlier;
  // For i = 2 this excludes nodes in l0 and l1. Since i is at least 1, the condition is never
  // empty, which the AND before it relies on.
  for (int j = 0; j < i; ++j) {
    if (j) notEarlier += " AND ";
    notEarlier += fmt::format("NOT EXISTS (SELECT 1 FROM l{0} q WHERE q.node = s.b)", j);
  }
  // DISTINCT ON keeps the first row in sort order: the heaviest edge, then an unrestricted one, as
  // false sorts before true. Only the target needs the entity gate, because the source passed it
  // on an earlier level or is a starting page.
  out += fmt::format(
      ",\nv{0} AS (\n"
      "  SELECT DISTINCT ON (x.a, x.b) x.a, x.b, x.rel, x.w, x.evr FROM (\n"
      "    SELECT s.a, s.b, s.rel, s.weight::float8 AS w, {1} AS evr\n"
      "    FROM r{0} s JOIN rag_chunks c ON c.chunk_id = s.ev\n"
      "    WHERE {2}\n"
      "      AND {3}\n"
      "      AND {4}\n"
      "  ) x\n"
      "  ORDER BY x.a, x.b, x.w DESC, x.evr ASC, x.rel ASC\n"
      ")",
      i, pageRestrictedSQL("c.page_id"), chunkVisibleSQL("c", "$3", "$4"), entityGateSQL("s.b"), notEarlier);

  // Page targets that the caller can see.
  out += fmt::format(
      ",\np{0} AS (\n"
      "  SELECT DISTINCT v.b AS node FROM v{0} v\n"
      "  WHERE left(v.b, 5) = 'page:' AND {1}\n"
      ")",
      i, expandPageGate("substr(v.b, 6)"));

  // Kept steps, ranked per source node.
  out += fmt::format(
      ",\nk{0} AS (\n"
      "  SELECT v.a, v.b, v.rel, v.w,\n"
      "         (v.evr OR (left(v.b, 5) = 'page:' AND {1})) AS r,\n"
      "         ROW_NUMBER() OVER (PARTITION BY v.a ORDER BY v.w DESC, v.evr ASC, v.b ASC) AS rn\n"
      "  FROM v{0} v\n"
      "  WHERE left(v.b, 5) <> 'page:' OR EXISTS (SELECT 1 FROM p{0} pp WHERE pp.node = v.b)\n"
      ")",
      i, pageRestrictedSQL("substr(v.b, 6)"));

  // The nodes reached at this level, the best path to each.
  out += fmt::format(
      ",\nl{0} AS MATERIALIZED (\n"
      "  SELECT DISTINCT ON (k.b) k.b AS node, f.path || ' —' || k.rel || '→ ' || k.b AS path,\n"
      "         f.score * k.w AS score, (f.pr OR k.r) AS pr\n"
      "  FROM k{0} k JOIN l{1} f ON f.node = k.a\n"
      "  WHERE k.rn <= $5::int\n"
      "  ORDER BY k.b, f.score * k.w DESC, (f.pr OR k.r) ASC, f.path || ' —' || k.rel || '→ ' || k.b ASC\n"
      ")",
      i, prev);
}

}  // namespace

// A count below 1 is raised to 1, otherwise the union of levels would be empty and the SQL
// invalid.
std::string buildExpandSQL(int levels) {
  if (levels < 1) levels = 1;
  std::string out;
  out.reserve(4096 * static_cast<size_t>(levels));
  // Starting pages score 1.0 and each step multiplies by its edge weight: weights 0.8 and 0.5 give
  // 0.4. The pr flag stays true once the start or any step is restricted.
  out += fmt::format(
      "WITH l0 AS MATERIALIZED (\n"
      "  SELECT DISTINCT s.node, s.node AS path, 1.0::float8 AS score, {0} AS pr\n"
      "  FROM unnest($1::text[]) AS s(node)\n"
      "  WHERE left(s.node, 5) = 'page:' AND {1}\n"
      ")",
      pageRestrictedSQL("substr(s.node, 6)"), expandPageGate("substr(s.node, 6)"));
  for (int i = 1; i <= levels; ++i) appendLevel(out, i);

  std::string reached;
  // l0 is left out, so starting pages are not results. UNION ALL suffices because a node occurs in
  // one level only.
  for (int i = 1; i <= levels; ++i) {
    if (i > 1) reached += "\n    UNION ALL ";
    reached += fmt::format("SELECT node, path, score, pr FROM l{}", i);
  }
  out += fmt::format(
      ",\nbest AS (\n"
      "  SELECT substr(n.node, 6) AS page_id, n.path, n.score, n.pr FROM (\n"
      "    {0}\n"
      "  ) n\n"
      "  WHERE left(n.node, 5) = 'page:'\n"
      "  ORDER BY n.score DESC, substr(n.node, 6)\n"
      "  LIMIT $7::int\n"
      ")\n",
      reached);

  // Picks one visible chunk per page. With $6 NULL the lowest chunk_index wins; otherwise embedded
  // chunks sort by distance to $6. The outer ORDER BY is needed because a join does not guarantee
  // order.
  out += fmt::format(
      "SELECT ch.chunk_id, ch.page_id, ch.space_key, ch.title, COALESCE(ch.section, '') AS section, "
      "COALESCE(ch.breadcrumbs, '') AS breadcrumbs,\n"
      "       ch.chunk_text, ch.url, ch.last_updated, b.score::float8, ({0} OR b.pr) AS restricted, b.path\n"
      "FROM best b CROSS JOIN LATERAL (\n"
      "  SELECT c.chunk_id, c.page_id, c.space_key, c.title, c.section, c.breadcrumbs, c.chunk_text, c.url,\n"
      "         c.last_updated\n"
      "  FROM rag_chunks c LEFT JOIN rag_vectors_active va ON va.chunk_id = c.chunk_id\n"
      "  WHERE c.page_id = b.page_id AND {1}\n"
      "  ORDER BY CASE WHEN $6::vector IS NULL OR va.embedding IS NULL THEN c.chunk_index::float8\n"
      "                ELSE (va.embedding <=> $6::vector)::float8 END,\n"
      "           c.chunk_id\n"
      "  LIMIT 1\n"
      ") ch\n"
      "ORDER BY b.score DESC, b.page_id\n"
      "LIMIT $7::int",
      pageRestrictedSQL("ch.page_id"), chunkVisibleSQL("c", "$3", "$4"));
  return out;
}

// The key is not the level count: 1 maps to two levels, 2 to four. Built on first call and kept
// until exit.
const std::map<int, std::string>& expandSQL() {
  static const std::map<int, std::string> table = {{1, buildExpandSQL(2)}, {2, buildExpandSQL(4)}};
  return table;
}

// Holds neither WITH nor a trailing comma, so the caller supplies both. Spaces and principals are
// $1 and $2 here, unlike in the expansion query.
const std::string& visibleEdgesCTE() {
  static const std::string text = fmt::format(
      "vis AS (\n"
      "  SELECT e.src, e.dst, e.rel, e.extractor, COALESCE(e.label, '') AS label, e.evidence_chunk_id,\n"
      "         e.weight::float8 AS weight\n"
      "  FROM rag_graph_edges e JOIN rag_chunks c ON c.chunk_id = e.evidence_chunk_id\n"
      "  WHERE {0}\n"
      "    AND {1}\n"
      "    AND {2}\n"
      ")",
      chunkVisibleSQL("c", "$1", "$2"), entityGateSQL("e.src"), entityGateSQL("e.dst"));
  return text;
}

}  // namespace lorewell::qaserver
