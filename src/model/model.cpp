/*
 * Builds chunk identifiers and gives the plain records their JSON forms. One template, fields,
 * holds a branch per record type, and the macro lines at the end generate to_json and from_json
 * functions that run it with a writing or a reading visitor. The order of calls in a branch is the
 * key order of ordered output. A key that changes here changes for both directions at once.
 */
#include "model/model.h"

#include <fmt/format.h>

#include "model/record_json.h"

namespace lorewell::model {

// The width of 3 is a minimum, not a limit: position 7 of page 12345 gives "12345-007", position
// 1000 gives "12345-1000".
std::string ChunkIDFor(std::string_view page_id, int64_t position) {
  return fmt::format("{}-{:03d}", page_id, position);
}

namespace {

// ---- the records ----
//
// Each record's fields are listed once, in a template over the JSON type and the visitor,
// so that writing and reading cannot drift apart.

template <class V, class R>
void fields(V& v, R& r) {
  // Writing passes a const record and reading a mutable one, so const is stripped before the
  // comparison; otherwise each write would end in the static_assert below.
  if constexpr (std::is_same_v<std::remove_const_t<R>, RawPage>) {
    v.f("page_id", r.PageID)
        .f("space_key", r.SpaceKey)
        .f("title", r.Title)
        .f("version", r.Version)
        .f("last_updated", r.LastUpdated)
        .f("url", r.URL)
        .f("body_storage", r.BodyStorage)
        .omit("operation", r.Operation)
        .omit("read_restrictions", r.ReadRestrictions)
        .omit("ancestor_ids", r.AncestorIDs);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, Chunk>) {
    // Embedding has no entry, so reading a chunk leaves the target's vector as it was.
    v.f("chunk_id", r.ChunkID)
        .f("page_id", r.PageID)
        .f("space_key", r.SpaceKey)
        .f("title", r.Title)
        .omit("section", r.Section)
        .omit("breadcrumbs", r.Breadcrumbs)
        .f("chunk_text", r.ChunkText)
        .f("url", r.URL)
        .f("version", r.Version)
        .f("last_updated", r.LastUpdated)
        .f("token_count", r.TokenCount)
        .f("chunk_index", r.ChunkIndex)
        .f("total_chunks", r.TotalChunks)
        .f("content_type", r.ContentType);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, Space>) {
    // LastSyncAt has to go through omit: f would dereference the optional even when it is absent.
    v.f("space_key", r.SpaceKey)
        .f("name", r.Name)
        .omit("description", r.Description)
        .f("enabled", r.Enabled)
        .f("is_public", r.IsPublic)
        .f("allowed_roles", r.AllowedRoles)
        .omit("root_page_id", r.RootPageID)
        .omit("cql_filter", r.CQLFilter)
        .omit("last_sync_at", r.LastSyncAt)
        .omit("last_sync_status", r.LastSyncStatus)
        .omit("last_sync_error", r.LastSyncError)
        .f("pages_count", r.PagesCount)
        .f("chunks_count", r.ChunksCount)
        .f("created_at", r.CreatedAt)
        .f("updated_at", r.UpdatedAt);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, SyncLog>) {
    v.f("id", r.ID)
        .f("space_key", r.SpaceKey)
        .f("trigger_type", r.TriggerType)
        .f("status", r.Status)
        .f("pages_synced", r.PagesSynced)
        .f("chunks_total", r.ChunksTotal)
        .f("errors_count", r.ErrorsCount)
        .omit("error_message", r.ErrorMessage)
        .f("duration_ms", r.DurationMs)
        .f("created_at", r.CreatedAt);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, SyncResponse>) {
    v.f("status", r.Status)
        .f("pages_synced", r.PagesSynced)
        .f("chunks_total", r.ChunksTotal)
        .f("errors_count", r.ErrorsCount)
        .f("duration_ms", r.DurationMs);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, QuarantinedChunk>) {
    // Released goes through f so that false is written out; omit would drop it as empty.
    v.f("chunk_id", r.ChunkID)
        .f("page_id", r.PageID)
        .f("space_key", r.SpaceKey)
        .f("title", r.Title)
        .f("url", r.URL)
        .f("chunk_text", r.ChunkText)
        .f("reason", r.Reason)
        .f("content_hash", r.ContentHash)
        .f("detected_at", r.DetectedAt)
        .f("released", r.Released);
  } else {
    // The condition depends on R, so it fires only when a record without a branch is instantiated.
    static_assert(sizeof(R) == 0, "record without a field list");
  }
}

}  // namespace

// A new record needs a branch in fields, a declaration in model.h and a line here.
LOREWELL_DEFINE_RECORD_JSON(RawPage)
LOREWELL_DEFINE_RECORD_JSON(Chunk)
LOREWELL_DEFINE_RECORD_JSON(Space)
LOREWELL_DEFINE_RECORD_JSON(SyncLog)
LOREWELL_DEFINE_RECORD_JSON(SyncResponse)
LOREWELL_DEFINE_RECORD_JSON(QuarantinedChunk)

}  // namespace lorewell::model
