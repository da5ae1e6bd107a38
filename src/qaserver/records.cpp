/*
 * Binds the members of the ten record types to their JSON keys, all in one template. The visitor
 * passed in decides what is done with a member, so a single field list can serve both reading and
 * writing. The macro lines at the end name each record type once, and the nested records
 * (AlsoInDoc in Source, Source in CachedQuery) have lists of their own.
 */
#include "qaserver/records.h"

#include "model/record_json.h"

namespace lorewell::qaserver {

namespace {

// The record type picks its branch at compile time. Discarded branches are not instantiated, so a
// branch may name members the other records lack. R is deduced as const for a record that is only
// read; stripping the const lets it match the same branch.
template <class V, class R>
void fields(V& v, R& r) {
  if constexpr (std::is_same_v<std::remove_const_t<R>, AlsoInDoc>) {
    v.f("title", r.Title).f("url", r.URL);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, Source>) {
    // f is for keys that are always present, omit for keys left out when empty. The choice has to
    // agree with the notes beside the members in the header.
    v.f("chunk_id", r.ChunkID)
        .f("page_id", r.PageID)
        .f("space_key", r.SpaceKey)
        .f("title", r.Title)
        .omit("section", r.Section)
        .omit("breadcrumbs", r.Breadcrumbs)
        .f("url", r.URL)
        .f("score", r.Score)
        .f("excerpt", r.Excerpt)
        .omit("restricted", r.Restricted)
        .omit("via_graph", r.ViaGraph)
        .omit("also_in", r.AlsoIn)
        .omit("conflict", r.Conflict);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, SearchResult>) {
    // Close to Source but not interchangeable with it: this form has chunk_text and rrf_score
    // where Source has excerpt and score. SemanticDistance is an optional, so a missing distance
    // stays distinct from a distance of 0.
    v.f("chunk_id", r.ChunkID)
        .f("page_id", r.PageID)
        .f("space_key", r.SpaceKey)
        .f("title", r.Title)
        .omit("section", r.Section)
        .omit("breadcrumbs", r.Breadcrumbs)
        .f("chunk_text", r.ChunkText)
        .f("url", r.URL)
        .f("last_updated", r.LastUpdated)
        .f("rrf_score", r.RRFScore)
        .omit("restricted", r.Restricted)
        .f("keyword_match", r.KeywordMatch)
        .omit("semantic_distance", r.SemanticDistance)
        .omit("via_graph", r.ViaGraph)
        .omit("also_in", r.AlsoIn)
        .omit("conflict", r.Conflict);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, CachedQuery>) {
    v.f("query_hash", r.QueryHash)
        .f("query_text", r.QueryText)
        .f("space_keys", r.SpaceKeys)
        .f("answer", r.Answer)
        .f("sources", r.Sources)
        .f("hit_count", r.HitCount)
        .f("expires_at", r.ExpiresAt);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, ChatSession>) {
    v.f("id", r.ID)
        .f("user_id", r.UserID)
        .f("title", r.Title)
        .f("created_at", r.CreatedAt)
        .f("updated_at", r.UpdatedAt);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, PipelineMetrics>) {
    // The timings and counters use f, so a step that took 0 ms still has its key.
    v.f("screen_ms", r.ScreenMs)
        .f("embedding_ms", r.EmbeddingMs)
        .f("search_ms", r.SearchMs)
        .f("rerank_ms", r.RerankMs)
        .f("ostrel_ms", r.OstrelMs)
        .f("llm_ms", r.LLMMs)
        .f("total_ms", r.TotalMs)
        .f("rewrite_ms", r.RewriteMs)
        .omit("rewritten_query", r.RewrittenQuery)
        .f("graph_expand_ms", r.GraphExpandMs)
        .f("graph_neighbours_added", r.GraphNeighboursAdded)
        .f("graph_neighbours_in_top_n", r.GraphNeighboursInTopN)
        .f("dedup_collapsed", r.DedupCollapsed);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, StoredMessage>) {
    // Rating is a plain integer that starts at 0, so an unrated message and one holding 0 look the
    // same.
    v.f("id", r.ID)
        .f("session_id", r.SessionID)
        .f("role", r.Role)
        .f("content", r.Content)
        .omit("sources", r.Sources)
        .omit("metrics", r.Metrics)
        .omit("rating", r.Rating)
        .f("created_at", r.CreatedAt);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, RecentPage>) {
    v.f("page_id", r.PageID)
        .f("space_key", r.SpaceKey)
        .f("title", r.Title)
        .f("url", r.URL)
        .f("version", r.Version)
        .f("last_updated", r.LastUpdated);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, APIKey>) {
    // KeyHash has no entry here, and that alone keeps it out of the JSON; an entry would expose
    // the hash wherever a key record is written.
    v.f("id", r.ID)
        .f("name", r.Name)
        .f("prefix", r.Prefix)
        .f("user_id", r.UserID)
        .f("role", r.Role)
        .f("roles", r.Roles)
        .f("user_enabled", r.UserEnabled)
        .omit("last_synced_at", r.LastSyncedAt)
        .omit("expires_at", r.ExpiresAt)
        .omit("last_used_at", r.LastUsedAt)
        .f("is_revoked", r.IsRevoked)
        .omit("revoked_at", r.RevokedAt)
        .f("created_at", r.CreatedAt);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, CustomDocument>) {
    // ContentHash has no entry, so it does not survive a round trip through JSON.
    v.f("id", r.ID)
        .f("file_name", r.FileName)
        .f("file_type", r.FileType)
        .f("file_size", r.FileSize)
        .f("space_key", r.SpaceKey)
        .f("user_id", r.UserID)
        .f("status", r.Status)
        .omit("error_message", r.ErrorMessage)
        .f("chunks_count", r.ChunksCount)
        .f("created_at", r.CreatedAt)
        .f("updated_at", r.UpdatedAt)
        .omit("doc_key", r.DocKey)
        .omit("unchanged", r.Unchanged)
        .f("visibility", r.Visibility);
  } else {
    // The condition depends on R, so it is checked only when this branch is instantiated: a new
    // record type without a branch stops the build here instead of producing empty JSON.
    static_assert(sizeof(R) == 0, "record without a field list");
  }
}

}  // namespace

LOREWELL_DEFINE_RECORD_JSON(AlsoInDoc)
LOREWELL_DEFINE_RECORD_JSON(Source)
LOREWELL_DEFINE_RECORD_JSON(SearchResult)
LOREWELL_DEFINE_RECORD_JSON(CachedQuery)
LOREWELL_DEFINE_RECORD_JSON(ChatSession)
LOREWELL_DEFINE_RECORD_JSON(PipelineMetrics)
LOREWELL_DEFINE_RECORD_JSON(StoredMessage)
LOREWELL_DEFINE_RECORD_JSON(RecentPage)
LOREWELL_DEFINE_RECORD_JSON(APIKey)
LOREWELL_DEFINE_RECORD_JSON(CustomDocument)

}  // namespace lorewell::qaserver
