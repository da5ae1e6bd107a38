#pragma once
// The graph expansion query: from the pages a search found, walk the knowledge graph a fixed
// number of levels outwards and return one chunk for each of the best-scoring pages reached,
// never leaving what the caller may see. The texts are built once and only read afterwards.
//
// Parameters of every expansion text:
//   $1 text[]  seed nodes (only "page:" nodes are used)
//   $2 text[]  extractor names whose edges may be walked
//   $3 text[]  allowed space keys, NULL for every space
//   $4 text[]  the caller's principals
//   $5 int     per level, targets each node may contribute
//   $6 vector  the query embedding that picks each page's chunk, or NULL
//   $7 int     maximum pages (and rows) returned
//   $8 int     per node and direction, heaviest edges read
// Columns: chunk_id, page_id, space_key, title, section, breadcrumbs, chunk_text, url,
// last_updated, score, restricted, path.

#include <map>
#include <string>
#include <string_view>

namespace lorewell::qaserver {

// The query text walking `levels` (at least 1) levels.
std::string buildExpandSQL(int levels);

// Hop setting → query text: 1 walks 2 levels, 2 walks 4 (a page reached through an entity is
// two levels from its seed).
const std::map<int, std::string>& expandSQL();

// A common table expression "vis" listing the visible edges (columns src, dst, rel,
// extractor, label, evidence_chunk_id, weight), for a reader's own WITH clause; $1 is the
// spaces parameter (NULL for all), $2 the principals.
const std::string& visibleEdgesCTE();

// Gate fragments, for the given aliases and parameter names.
std::string chunkVisibleSQL(std::string_view chunk, std::string_view spaces, std::string_view principals);
std::string expandPageGate(std::string_view page_id);
std::string pageRestrictedSQL(std::string_view page_id);
std::string entityGateSQL(std::string_view node);

}  // namespace lorewell::qaserver
