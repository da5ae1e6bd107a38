#include "model/model.h"

#include <fmt/format.h>

#include <cstdlib>

namespace lorewell::model {

std::string ChunkIDFor(std::string_view page_id, int64_t position) {
  return fmt::format("{}-{:03d}", page_id, position);
}

namespace {

// ---- writing ----

bool isEmpty(const std::string& s) { return s.empty(); }
bool isEmpty(int64_t v) { return v == 0; }
bool isEmpty(bool v) { return !v; }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

template <class J>
J toValue(const std::string& s) {
  return J(s);
}
template <class J>
J toValue(int64_t v) {
  return J(v);
}
template <class J>
J toValue(bool v) {
  return J(v);
}
template <class J>
J toValue(double v) {
  return J(v);
}
// A 32-bit float is written with the shortest digits that read back as the same float
// (0.1f as 0.1), not as the widened double's 0.10000000149011612.
template <class J>
J toValue(float v) {
  return J(std::strtod(fmt::format("{}", v).c_str(), nullptr));
}
template <class J>
J toValue(const base::Time& t) {
  return J(base::FormatRFC3339(t));
}
// Nested records.
template <class J, class T>
requires std::is_class_v<T> J toValue(const T& v) {
  J out;
  to_json(out, v);
  return out;
}
template <class J, class T>
J toValue(const std::optional<T>& v) {
  return toValue<J>(*v);
}
template <class J, class T>
J toValue(const std::vector<T>& v) {
  J arr = J::array();
  for (const auto& e : v) arr.push_back(toValue<J>(e));
  return arr;
}

template <class J>
struct Writer {
  J& j;
  template <class T>
  Writer& f(const char* key, const T& v) {
    j[key] = toValue<J>(v);
    return *this;
  }
  template <class T>
  Writer& omit(const char* key, const T& v) {
    if (!isEmpty(v)) j[key] = toValue<J>(v);
    return *this;
  }
};

template <class J>
Writer<J> writer(J& j) {
  j = J::object();
  return Writer<J>{j};
}

// ---- reading ----

template <class J>
void fromValue(const J& j, std::string& out) {
  out = j.template get<std::string>();
}
template <class J>
void fromValue(const J& j, int64_t& out) {
  if (!j.is_number_integer())
    throw J::type_error::create(302, "type must be an integer, but is " + std::string(j.type_name()), &j);
  out = j.template get<int64_t>();
}
template <class J>
void fromValue(const J& j, bool& out) {
  out = j.template get<bool>();
}
template <class J>
void fromValue(const J& j, double& out) {
  out = j.template get<double>();
}
template <class J>
void fromValue(const J& j, float& out) {
  out = j.template get<float>();
}
template <class J>
void fromValue(const J& j, base::Time& out) {
  const auto& s = j.template get_ref<const typename J::string_t&>();
  auto t = base::ParseRFC3339(s);
  if (!t) throw J::type_error::create(302, t.error().message(), &j);
  out = *t;
}
template <class J, class T>
requires std::is_class_v<T>
void fromValue(const J& j, T& out) { from_json(j, out); }
template <class J, class T>
void fromValue(const J& j, std::optional<T>& out) {
  T v{};
  fromValue(j, v);
  out = std::move(v);
}
template <class J, class T>
void fromValue(const J& j, std::vector<T>& out) {
  const auto& arr = j.template get_ref<const typename J::array_t&>();
  std::vector<T> v;
  v.reserve(arr.size());
  for (const auto& e : arr) {
    T x{};
    if (!e.is_null()) fromValue(e, x);
    v.push_back(std::move(x));
  }
  out = std::move(v);
}

template <class J>
struct Reader {
  const J& j;
  template <class T>
  Reader& f(const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end()) return *this;
    if (it->is_null()) {
      // A null resets lists and optional values and leaves everything else untouched.
      if constexpr (requires { out.reset(); }) out.reset();
      if constexpr (requires { out.clear(); } && !std::is_same_v<T, std::string>) out.clear();
      return *this;
    }
    fromValue(*it, out);
    return *this;
  }
  Reader& omit(const char* key, auto& out) { return f(key, out); }
};

template <class J>
std::optional<Reader<J>> reader(const J& j) {
  if (j.is_null()) return std::nullopt;                     // a null record is left as it is
  (void)j.template get_ref<const typename J::object_t&>();  // throws unless an object
  return Reader<J>{j};
}

// ---- the records ----
//
// Each record's fields are listed once, in a template over the JSON type and the visitor,
// so that writing and reading cannot drift apart.

template <class V, class R>
void fields(V& v, R& r) {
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
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, AlsoInDoc>) {
    v.f("title", r.Title).f("url", r.URL);
  } else if constexpr (std::is_same_v<std::remove_const_t<R>, Source>) {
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
    static_assert(sizeof(R) == 0, "record without a field list");
  }
}

template <class J, class T>
void write(J& j, const T& v) {
  auto w = writer(j);
  fields(w, v);
}

template <class J, class T>
void read(const J& j, T& v) {
  auto r = reader(j);
  if (r) fields(*r, v);
}

}  // namespace

#define LOREWELL_MODEL_JSON(T)                                         \
  void to_json(nlohmann::json& j, const T& v) { write(j, v); }         \
  void to_json(nlohmann::ordered_json& j, const T& v) { write(j, v); } \
  void from_json(const nlohmann::json& j, T& v) { read(j, v); }        \
  void from_json(const nlohmann::ordered_json& j, T& v) { read(j, v); }

LOREWELL_MODEL_JSON(RawPage)
LOREWELL_MODEL_JSON(Chunk)
LOREWELL_MODEL_JSON(Space)
LOREWELL_MODEL_JSON(SyncLog)
LOREWELL_MODEL_JSON(SyncResponse)
LOREWELL_MODEL_JSON(QuarantinedChunk)
LOREWELL_MODEL_JSON(AlsoInDoc)
LOREWELL_MODEL_JSON(Source)
LOREWELL_MODEL_JSON(SearchResult)
LOREWELL_MODEL_JSON(CachedQuery)
LOREWELL_MODEL_JSON(ChatSession)
LOREWELL_MODEL_JSON(PipelineMetrics)
LOREWELL_MODEL_JSON(StoredMessage)
LOREWELL_MODEL_JSON(RecentPage)
LOREWELL_MODEL_JSON(APIKey)
LOREWELL_MODEL_JSON(CustomDocument)

}  // namespace lorewell::model
