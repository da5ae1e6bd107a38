#pragma once
// The narrow capability sets that callers look for on a repository (with dynamic_cast), so
// that a component needs only the operations it uses. PostgresRepo implements all of them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "graph/graph.h"
#include "model/model.h"

namespace lorewell::repository {

struct PageSource;

// The page, space and bookkeeping operations the Confluence synchronizer needs on every run.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Status ReplacePageChunks(const base::Context& ctx, const std::string& page_id,
                                         const std::vector<model::Chunk>& chunks) = 0;
  virtual base::Result<int64_t> SoftDeletePage(const base::Context& ctx, const std::string& page_id) = 0;
  virtual base::Result<std::vector<model::Space>> ListSpaces(const base::Context& ctx) = 0;
  virtual base::Result<model::Space> GetSpace(const base::Context& ctx, const std::string& space_key) = 0;
  virtual base::Status UpdateSpaceSyncStatus(const base::Context& ctx, const std::string& space_key,
                                             const std::string& status, const std::string& error_text,
                                             int64_t pages, int64_t chunks) = 0;
  virtual base::Status UpdateSyncState(const base::Context& ctx, const std::string& space_key,
                                       const base::Time& poll_start, int64_t pages, int64_t errors) = 0;
  virtual base::Result<std::optional<base::Time>> GetLastPollTime(const base::Context& ctx,
                                                                  const std::string& space_key) = 0;
  virtual base::Status InsertSyncLog(const base::Context& ctx, const model::SyncLog& log) = 0;
  virtual base::Result<std::map<std::string, std::string>> GetAllSettings(const base::Context& ctx) = 0;
  virtual base::Status ClearQueryCache(const base::Context& ctx) = 0;
};

// What injection screening needs: record a withheld chunk, and ask whether an administrator
// released exactly this text of a chunk.
class QuarantineStore {
 public:
  virtual ~QuarantineStore() = default;
  virtual base::Status QuarantineChunk(const base::Context& ctx, const model::QuarantinedChunk& chunk) = 0;
  virtual base::Result<bool> IsReleased(const base::Context& ctx, const std::string& chunk_id,
                                        const std::string& content_hash) = 0;
};

// Stores a page's read-access levels.
class PageACLWriter {
 public:
  virtual ~PageACLWriter() = default;
  virtual base::Status SetPageACL(const base::Context& ctx, const std::string& page_id,
                                  const std::vector<std::vector<std::string>>& levels) = 0;
};

// Counts the live chunks of the whole index.
class ChunkCounter {
 public:
  virtual ~ChunkCounter() = default;
  virtual base::Result<int64_t> CountActiveChunks(const base::Context& ctx) = 0;
};

// A stored chunk row of a page as a new chunk list is compared with it.
struct StoredChunk {
  model::Chunk Chunk;          // every written column; Embedding is the row's embedding when it was asked for
  bool Deleted = false;        // the row is soft-deleted
  bool HasVector = false;      // the row's embedding is not NULL
  bool VectorCurrent = false;  // the active vector row exists and equals the row's embedding
};

// Read access levels of a page: level 0 first, each the stored (normalised) principals.
using AccessLevels = std::vector<std::vector<std::string>>;

struct SpaceFreshness {
  std::optional<base::Time> ACLRefreshedAt;
  std::string GraphInputs;
};

// What keeps the index fresh without redoing unchanged work: the stored rows of a page (so
// that unchanged texts keep their vectors and unchanged rows are not written again), the pages
// and access lists a space holds (so that a complete listing can prune and refresh them), and
// when each space's access lists were last refreshed.
class FreshnessStore {
 public:
  virtual ~FreshnessStore() = default;
  // The page's chunk rows, live and soft-deleted, in chunk order; their vectors only when
  // asked for (768 numbers a row are most of what the read costs).
  virtual base::Result<std::vector<StoredChunk>> GetStoredChunks(const base::Context& ctx, const std::string& page_id,
                                                                 bool withVectors) = 0;
  // ReplacePageChunks that sends no statement for a row of `stored` that already holds the
  // new values, nor for a vector row that already holds the new vector. With every row
  // unchanged and none stale it touches nothing at all.
  virtual base::Status ReplaceChangedChunks(const base::Context& ctx, const std::string& page_id,
                                            const std::vector<model::Chunk>& chunks,
                                            const std::vector<StoredChunk>& stored) = 0;
  // The Confluence pages the index holds for the space: those with live chunks there or with a
  // storage-format page source there (a page whose chunks were all withheld has only that).
  virtual base::Result<std::vector<std::string>> ListStoredPages(const base::Context& ctx,
                                                                 const std::string& space_key) = 0;
  // The stored access levels of those of the pages that have any.
  virtual base::Result<std::map<std::string, AccessLevels>> GetPageACLs(const base::Context& ctx,
                                                                       const std::vector<std::string>& page_ids) = 0;
  // When the space's access lists were last refreshed as a whole (none when never), and the
  // graph inputs recorded by its last clean full run (empty when none).
  virtual base::Result<SpaceFreshness> GetSpaceFreshness(const base::Context& ctx, const std::string& space_key) = 0;
  virtual base::Status RecordACLRefresh(const base::Context& ctx, const std::string& space_key,
                                        const base::Time& refreshed_at, int64_t pages_listed,
                                        int64_t acls_changed, int64_t pages_pruned) = 0;
  virtual base::Status RecordGraphInputs(const base::Context& ctx, const std::string& space_key,
                                         const std::string& inputs) = 0;
  // A fingerprint of what graph enrichment reads besides the page: the entity dictionary and
  // the extractor list of the settings.
  virtual base::Result<std::string> GraphInputs(const base::Context& ctx) = 0;
  // SavePageSource that tells whether it wrote anything: false when the stored source
  // already held exactly these values.
  virtual base::Result<bool> SavePageSourceIfChanged(const base::Context& ctx, const PageSource& src) = 0;
};

// Whether a row holding `stored` already holds every column `c` would be written with.
bool SameChunkRow(const model::Chunk& stored, const model::Chunk& c);

// True when writing `chunks` over the page's `stored` rows would change nothing: every chunk
// has a live row holding its values (and, with a vector, an active vector row holding it), and
// no other row of the page is left.
bool StoredChunksMatch(const std::vector<StoredChunk>& stored, const std::vector<model::Chunk>& chunks);

// The graph operations together with the page source they are rebuilt from.
class GraphStore : public graph::Store {
 public:
  virtual ~GraphStore() = default;
  virtual base::Status SavePageSource(const base::Context& ctx, const PageSource& src) = 0;
};

}  // namespace lorewell::repository
