#pragma once
// The chunk rows of a page that a new chunk list no longer names, as both the page store and
// the BPMN snapshot store look them up.

namespace lorewell::repository {

// $1 the page id, $2 the chunk ids to keep (text[]): the page's other rows, live or
// soft-deleted. Asked as "page_id = $1" alone this reads the whole chunk table, since the page
// index covers live rows only; the three branches (is_deleted false, true or NULL) are the
// same rows, the first found through the page index and the others through the lookup index,
// which holds is_deleted.
inline constexpr const char* kStaleChunkIDs = R"(
SELECT chunk_id FROM rag_chunks WHERE page_id = $1 AND is_deleted = FALSE AND NOT (chunk_id = ANY($2::text[]))
UNION ALL
SELECT chunk_id FROM rag_chunks WHERE page_id = $1 AND is_deleted = TRUE AND NOT (chunk_id = ANY($2::text[]))
UNION ALL
SELECT chunk_id FROM rag_chunks WHERE page_id = $1 AND is_deleted IS NULL AND NOT (chunk_id = ANY($2::text[])))";

}  // namespace lorewell::repository
