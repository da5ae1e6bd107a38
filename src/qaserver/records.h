#pragma once
// The records the question-answering server exchanges over the shared schema: search results
// and answer sources, cached answers, chat sessions and messages, API keys, uploaded
// documents. Their JSON forms follow the rules of model/model.h (model::ToJSON, FromJSON and
// ParseJSON read and write them).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "model/model.h"

namespace lorewell::qaserver {

struct AlsoInDoc {
  std::string Title;  // "title"
  std::string URL;    // "url"
};

struct Source {
  std::string ChunkID;            // "chunk_id"
  std::string PageID;             // "page_id"
  std::string SpaceKey;           // "space_key"
  std::string Title;              // "title"
  std::string Section;            // "section", omit-if-empty
  std::string Breadcrumbs;        // "breadcrumbs", omit-if-empty
  std::string URL;                // "url"
  float Score = 0;                // "score"
  std::string Excerpt;            // "excerpt"
  bool Restricted = false;        // "restricted", omit-if-empty
  std::string ViaGraph;           // "via_graph", omit-if-empty
  std::vector<AlsoInDoc> AlsoIn;  // "also_in", omit-if-empty
  bool Conflict = false;          // "conflict", omit-if-empty
};

struct SearchResult {
  std::string ChunkID;                     // "chunk_id"
  std::string PageID;                      // "page_id"
  std::string SpaceKey;                    // "space_key"
  std::string Title;                       // "title"
  std::string Section;                     // "section", omit-if-empty
  std::string Breadcrumbs;                 // "breadcrumbs", omit-if-empty
  std::string ChunkText;                   // "chunk_text"
  std::string URL;                         // "url"
  base::Time LastUpdated;                  // "last_updated"
  double RRFScore = 0;                     // "rrf_score"
  bool Restricted = false;                 // "restricted", omit-if-empty
  bool KeywordMatch = false;               // "keyword_match"
  std::optional<double> SemanticDistance;  // "semantic_distance", omit-if-empty
  std::string ViaGraph;                    // "via_graph", omit-if-empty
  std::vector<AlsoInDoc> AlsoIn;           // "also_in", omit-if-empty
  bool Conflict = false;                   // "conflict", omit-if-empty
};

struct CachedQuery {
  std::string QueryHash;               // "query_hash"
  std::string QueryText;               // "query_text"
  std::vector<std::string> SpaceKeys;  // "space_keys"
  std::string Answer;                  // "answer"
  std::vector<Source> Sources;         // "sources"
  int64_t HitCount = 0;                // "hit_count"
  base::Time ExpiresAt;                // "expires_at"
};

struct ChatSession {
  std::string ID;        // "id"
  std::string UserID;    // "user_id"
  std::string Title;     // "title"
  base::Time CreatedAt;  // "created_at"
  base::Time UpdatedAt;  // "updated_at"
};

struct PipelineMetrics {
  int64_t ScreenMs = 0;               // "screen_ms"
  int64_t EmbeddingMs = 0;            // "embedding_ms"
  int64_t SearchMs = 0;               // "search_ms"
  int64_t RerankMs = 0;               // "rerank_ms"
  int64_t OstrelMs = 0;               // "ostrel_ms"
  int64_t LLMMs = 0;                  // "llm_ms"
  int64_t TotalMs = 0;                // "total_ms"
  int64_t RewriteMs = 0;              // "rewrite_ms"
  std::string RewrittenQuery;         // "rewritten_query", omit-if-empty
  int64_t GraphExpandMs = 0;          // "graph_expand_ms"
  int64_t GraphNeighboursAdded = 0;   // "graph_neighbours_added"
  int64_t GraphNeighboursInTopN = 0;  // "graph_neighbours_in_top_n"
  int64_t DedupCollapsed = 0;         // "dedup_collapsed"
};

struct StoredMessage {
  int64_t ID = 0;                          // "id"
  std::string SessionID;                   // "session_id"
  std::string Role;                        // "role"
  std::string Content;                     // "content"
  std::vector<Source> Sources;             // "sources", omit-if-empty
  std::optional<PipelineMetrics> Metrics;  // "metrics", omit-if-empty
  int64_t Rating = 0;                      // "rating", omit-if-empty
  base::Time CreatedAt;                    // "created_at"
};

struct RecentPage {
  std::string PageID;      // "page_id"
  std::string SpaceKey;    // "space_key"
  std::string Title;       // "title"
  std::string URL;         // "url"
  int64_t Version = 0;     // "version"
  base::Time LastUpdated;  // "last_updated"
};

struct APIKey {
  int64_t ID = 0;                          // "id"
  std::string Name;                        // "name"
  std::string KeyHash;                     // never in JSON
  std::string Prefix;                      // "prefix"
  std::string UserID;                      // "user_id"
  std::string Role;                        // "role"
  std::vector<std::string> Roles;          // "roles"
  bool UserEnabled = false;                // "user_enabled"
  std::optional<base::Time> LastSyncedAt;  // "last_synced_at", omit-if-empty
  std::optional<base::Time> ExpiresAt;     // "expires_at", omit-if-empty
  std::optional<base::Time> LastUsedAt;    // "last_used_at", omit-if-empty
  bool IsRevoked = false;                  // "is_revoked"
  std::optional<base::Time> RevokedAt;     // "revoked_at", omit-if-empty
  base::Time CreatedAt;                    // "created_at"
};

struct CustomDocument {
  std::string ID;            // "id"
  std::string FileName;      // "file_name"
  std::string FileType;      // "file_type"
  int64_t FileSize = 0;      // "file_size"
  std::string SpaceKey;      // "space_key"
  std::string UserID;        // "user_id"
  std::string Status;        // "status"
  std::string ErrorMessage;  // "error_message", omit-if-empty
  int64_t ChunksCount = 0;   // "chunks_count"
  base::Time CreatedAt;      // "created_at"
  base::Time UpdatedAt;      // "updated_at"
  std::string DocKey;        // "doc_key", omit-if-empty
  std::string ContentHash;   // never in JSON
  bool Unchanged = false;    // "unchanged", omit-if-empty
  std::string Visibility;    // "visibility"
};

LOREWELL_DECLARE_RECORD_JSON(AlsoInDoc)
LOREWELL_DECLARE_RECORD_JSON(Source)
LOREWELL_DECLARE_RECORD_JSON(SearchResult)
LOREWELL_DECLARE_RECORD_JSON(CachedQuery)
LOREWELL_DECLARE_RECORD_JSON(ChatSession)
LOREWELL_DECLARE_RECORD_JSON(PipelineMetrics)
LOREWELL_DECLARE_RECORD_JSON(StoredMessage)
LOREWELL_DECLARE_RECORD_JSON(RecentPage)
LOREWELL_DECLARE_RECORD_JSON(APIKey)
LOREWELL_DECLARE_RECORD_JSON(CustomDocument)

}  // namespace lorewell::qaserver
