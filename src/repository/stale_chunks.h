#pragma once
// The statements both chunk writers share, the page store and the BPMN snapshot store: the
// upsert of a chunk's active vector, and removing the chunk rows of a page that its new chunk
// list no longer names, after writing the new list.

namespace lorewell::repository {

// $1 the chunk id, $2 its embedding. A row that already holds the vector is not written again:
// a new version of it would be another insert into the vector index's graph.
inline constexpr const char* kUpsertActiveVector = R"(
INSERT INTO rag_vectors_active (chunk_id, embedding) VALUES ($1, $2)
ON CONFLICT (chunk_id) DO UPDATE SET embedding = EXCLUDED.embedding
WHERE rag_vectors_active.embedding IS DISTINCT FROM EXCLUDED.embedding)";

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

// The vectors of the stale rows, then the rows themselves; both take ($1, $2) as above.
inline constexpr const char* kDeleteStaleVectors =
    "DELETE FROM rag_vectors_active WHERE chunk_id IN (" LW_STALE_CHUNK_IDS ")";
inline constexpr const char* kDeleteStaleChunks = "DELETE FROM rag_chunks WHERE chunk_id IN (" LW_STALE_CHUNK_IDS ")";

#undef LW_STALE_CHUNK_IDS

}  // namespace lorewell::repository
