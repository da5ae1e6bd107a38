#pragma once
// Plain records that cross package borders: pages as a source delivers them, chunks as the
// index holds them, space and sync-log rows, quarantined chunks and the summary of a sync run.
// The records only the question-answering server exchanges are in qaserver/records.h.
//
// Every record has a JSON form through nlohmann's to_json/from_json (for both nlohmann::json
// and nlohmann::ordered_json; ordered output keeps the field order below). Writing:
// omit-if-empty keys are left out when empty, times are RFC 3339 with the fraction of a second
// when there is one, optional values are left out when absent. Reading: unknown keys are
// ignored, missing keys and nulls leave the field as it is; a value of the wrong type or a
// malformed time throws nlohmann::json::exception. Callers outside this package should use
// FromJSON/ParseJSON, which return a Result instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace lorewell::model {

// One page as a page source delivers it.
struct RawPage {
  std::string PageID;       // "page_id"
  std::string SpaceKey;     // "space_key"
  std::string Title;        // "title"
  int64_t Version = 0;      // "version"
  base::Time LastUpdated;   // "last_updated"
  std::string URL;          // "url"
  std::string BodyStorage;  // "body_storage"
  // "delete" removes the page from the index; anything else (the live source sets "upsert")
  // means index it. "operation", omit-if-empty.
  std::string Operation;
  // Ordered read-access levels, each a non-empty list of "user:…"/"group:…" principals; a
  // reader must match one principal of every level. "read_restrictions", omit-if-empty.
  std::vector<std::vector<std::string>> ReadRestrictions;
  // Ancestors from the top of the tree down to the direct parent. "ancestor_ids", omit-if-empty.
  std::vector<std::string> AncestorIDs;
};

// One indexed text fragment of a page.
struct Chunk {
  std::string ChunkID;           // "chunk_id": page id, '-', position zero-padded to 3 digits
  std::string PageID;            // "page_id"
  std::string SpaceKey;          // "space_key"
  std::string Title;             // "title"
  std::string Section;           // "section", omit-if-empty
  std::string Breadcrumbs;       // "breadcrumbs", omit-if-empty
  std::string ChunkText;         // "chunk_text"
  std::vector<float> Embedding;  // never in JSON
  std::string URL;               // "url"
  int64_t Version = 0;           // "version"
  base::Time LastUpdated;        // "last_updated"
  int64_t TokenCount = 0;        // "token_count"
  int64_t ChunkIndex = 0;        // "chunk_index", 1-based
  int64_t TotalChunks = 0;       // "total_chunks"
  std::string ContentType;       // "content_type": "text", "table", "code" or "mermaid"
};

// "12345-007": the chunk identifier for a 1-based position within a page.
std::string ChunkIDFor(std::string_view page_id, int64_t position);

// One row of the space table.
struct Space {
  std::string SpaceKey;                   // "space_key"
  std::string Name;                       // "name"
  std::string Description;                // "description", omit-if-empty
  bool Enabled = false;                   // "enabled"
  bool IsPublic = false;                  // "is_public"
  std::vector<std::string> AllowedRoles;  // "allowed_roles"
  std::string RootPageID;                 // "root_page_id", omit-if-empty
  std::string CQLFilter;                  // "cql_filter", omit-if-empty
  std::optional<base::Time> LastSyncAt;   // "last_sync_at", omit-if-empty
  std::string LastSyncStatus;             // "last_sync_status", omit-if-empty
  std::string LastSyncError;              // "last_sync_error", omit-if-empty
  int64_t PagesCount = 0;                 // "pages_count"
  int64_t ChunksCount = 0;                // "chunks_count"
  base::Time CreatedAt;                   // "created_at"
  base::Time UpdatedAt;                   // "updated_at"
};

// One row of the sync log.
struct SyncLog {
  int64_t ID = 0;            // "id"
  std::string SpaceKey;      // "space_key": the run's space keys joined with commas
  std::string TriggerType;   // "trigger_type"
  std::string Status;        // "status"
  int64_t PagesSynced = 0;   // "pages_synced"
  int64_t ChunksTotal = 0;   // "chunks_total"
  int64_t ErrorsCount = 0;   // "errors_count"
  std::string ErrorMessage;  // "error_message", omit-if-empty
  int64_t DurationMs = 0;    // "duration_ms"
  base::Time CreatedAt;      // "created_at"
};

// The result of one sync run.
struct SyncResponse {
  std::string Status;       // "status"
  int64_t PagesSynced = 0;  // "pages_synced"
  int64_t ChunksTotal = 0;  // "chunks_total"
  int64_t ErrorsCount = 0;  // "errors_count"
  int64_t DurationMs = 0;   // "duration_ms"
  // Not in the JSON form: the run's first error, a space's fetch or a page's (empty without
  // errors).
  std::string FirstError;
  // Not in the JSON form: the spaces left alone because another run was synchronizing them.
  std::vector<std::string> Skipped;
  // Not in the JSON form: the files attached to the stored pages that were read and stored,
  // not taken (type or size), failed, and left as stored (their version unchanged).
  int64_t AttachmentsIndexed = 0;
  int64_t AttachmentsSkipped = 0;
  int64_t AttachmentsFailed = 0;
  int64_t AttachmentsUnchanged = 0;
};

// A chunk withheld from the index because screening found injected instructions.
struct QuarantinedChunk {
  std::string ChunkID;      // "chunk_id"
  std::string PageID;       // "page_id"
  std::string SpaceKey;     // "space_key"
  std::string Title;        // "title"
  std::string URL;          // "url"
  std::string ChunkText;    // "chunk_text"
  std::string Reason;       // "reason": the screening rule that matched
  std::string ContentHash;  // "content_hash": SHA-256 of ChunkText, lower-case hex
  base::Time DetectedAt;    // "detected_at"
  bool Released = false;    // "released"
};

// Declares to_json and from_json of record T for nlohmann::json and nlohmann::ordered_json
// (defined with LOREWELL_DEFINE_RECORD_JSON, model/record_json.h).
#define LOREWELL_DECLARE_RECORD_JSON(T)                \
  void to_json(nlohmann::json& j, const T& v);         \
  void to_json(nlohmann::ordered_json& j, const T& v); \
  void from_json(const nlohmann::json& j, T& v);       \
  void from_json(const nlohmann::ordered_json& j, T& v);

LOREWELL_DECLARE_RECORD_JSON(RawPage)
LOREWELL_DECLARE_RECORD_JSON(Chunk)
LOREWELL_DECLARE_RECORD_JSON(Space)
LOREWELL_DECLARE_RECORD_JSON(SyncLog)
LOREWELL_DECLARE_RECORD_JSON(SyncResponse)
LOREWELL_DECLARE_RECORD_JSON(QuarantinedChunk)

// The compact JSON text of a record (or a vector of records), keys in field order. Invalid
// UTF-8 in strings is replaced by U+FFFD rather than failing.
template <class T>
std::string ToJSON(const T& v) {
  nlohmann::ordered_json j = v;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads a record (or a vector of records) from a parsed document without throwing.
template <class T>
base::Result<T> FromJSON(const nlohmann::json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return base::Fail(std::string("decode json: ") + e.what());
  }
}

// Parses JSON text into a record (or a vector of records) without throwing.
template <class T>
base::Result<T> ParseJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(std::string("parse json: ") + e.what());
  }
  return FromJSON<T>(j);
}

}  // namespace lorewell::model
