#pragma once
// PostgresRepo: the single gateway of both programs to the database. Creating it applies the
// embedded migrations under a database-wide lock, then opens the connection pool. Every
// database operation of the programs is a method of it; each area lives in its own file:
//   repo.cpp         connection, pool, migrations
//   page_store.cpp   Confluence pages and attachments: their writes and reads, principals
//   page_batch.cpp   the grouped page writer (several pages per transaction)
//   page_footprint.cpp  what any page leaves in the index (chunks, vectors, access list,
//                    page source) and its removal, written for both page stores above and
//                    the BPMN snapshot store
//   bookkeeping.cpp  spaces, poll times, sync logs, settings, query cache, quarantine
//   graph_store.cpp  entities and graph edges
//   bpmn_store.cpp   BPMN snapshots

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "graph/graph.h"
#include "model/model.h"
#include "repository/bpmn_store.h"
#include "repository/pg.h"
#include "repository/stores.h"

namespace lorewell::repository {

// The session advisory lock every start takes around the migrations.
inline constexpr int64_t kMigrationLockKey = 7263014630;

class PostgresRepo : public SyncStore, public BPMNSnapshotStore {
 public:
  ~PostgresRepo() override;
  PostgresRepo(const PostgresRepo&) = delete;
  PostgresRepo& operator=(const PostgresRepo&) = delete;

  void Close();
  pg::Pool& pool() { return *pool_; }

  // ---- page and chunk store ----
  base::Status ReplacePageChunks(const base::Context& ctx, const std::string& page_id,
                                 const std::vector<model::Chunk>& chunks) override;
  base::Result<int64_t> SoftDeletePage(const base::Context& ctx, const std::string& page_id) override;
  base::Status SetPageACL(const base::Context& ctx, const std::string& page_id,
                          const std::vector<std::vector<std::string>>& levels) override;
  base::Status SavePageSource(const base::Context& ctx, const PageSource& src) override;
  base::Result<std::vector<model::Chunk>> GetPageChunks(const base::Context& ctx, const std::string& page_id,
                                                        const std::vector<std::string>& principals) override;
  base::Result<int64_t> CountActiveChunks(const base::Context& ctx) override;

  // ---- freshness (page_store.cpp) ----
  base::Result<PageWritten> StorePage(const base::Context& ctx, const PageWrite& page) override;
  base::Result<std::map<std::string, Stored>> GetPageAttachments(const base::Context& ctx,
                                                                 const std::string& page_id) override;
  base::Result<std::map<std::string, int64_t>> ListStoredPages(const base::Context& ctx,
                                                               const std::string& space_key) override;
  base::Result<std::map<std::string, AccessLevels>> GetPageACLs(const base::Context& ctx,
                                                                const std::vector<std::string>& page_ids) override;
  base::Result<SpaceFreshness> GetSpaceFreshness(const base::Context& ctx, const std::string& space_key) override;
  base::Status RecordACLRefresh(const base::Context& ctx, const std::string& space_key, const base::Time& refreshed_at,
                                int64_t pages_listed, int64_t acls_changed, int64_t pages_pruned) override;
  base::Result<std::string> GraphInputs(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> PagesWithReleasesSince(const base::Context& ctx, const std::string& space_key,
                                                                const base::Time& since) override;
  base::Result<std::map<std::string, StoredPage, std::less<>>> GetStoredPages(const base::Context& ctx,
                                                                              const std::vector<std::string>& page_ids,
                                                                              bool withVectors) override;
  base::Result<std::vector<PageGraphState>> GetPageGraphStates(const base::Context& ctx,
                                                               const std::vector<GraphStateQuery>& pages) override;
  // ---- grouped page writes (page_batch.cpp) ----
  base::Result<std::unique_ptr<PageBatchWriter>> OpenPageWriter(const base::Context& ctx) override;

  // ---- sync bookkeeping and quarantine ----
  base::Result<std::vector<model::Space>> ListSpaces(const base::Context& ctx) override;
  base::Result<model::Space> GetSpace(const base::Context& ctx, const std::string& space_key) override;
  base::Result<std::map<std::string, std::string>> BPMNSpaces(const base::Context& ctx) override;
  base::Status UpdateSpaceSyncStatus(const base::Context& ctx, const std::string& space_key, const std::string& status,
                                     const std::string& error_text, int64_t pages, int64_t chunks) override;
  base::Status UpdateSyncState(const base::Context& ctx, const std::string& space_key, const base::Time& poll_start,
                               int64_t pages, int64_t errors) override;
  base::Result<std::optional<base::Time>> GetLastPollTime(const base::Context& ctx,
                                                          const std::string& space_key) override;
  base::Status InsertSyncLog(const base::Context& ctx, const model::SyncLog& log) override;
  base::Result<std::map<std::string, std::string>> GetAllSettings(const base::Context& ctx) override;
  base::Result<std::string> ActiveEmbeddingModel(const base::Context& ctx) override;
  base::Result<std::map<std::string, std::vector<float>, std::less<>>> ActiveVectors(
      const base::Context& ctx, const std::vector<std::string>& chunk_ids) override;
  base::Status ClearQueryCache(const base::Context& ctx) override;
  base::Status QuarantineChunk(const base::Context& ctx, const model::QuarantinedChunk& chunk) override;
  base::Result<bool> IsReleased(const base::Context& ctx, const std::string& chunk_id,
                                const std::string& content_hash) override;
  base::Result<std::unique_ptr<Lock>> TryLockSpace(const base::Context& ctx, const std::string& space_key) override;
  base::Result<Round> JoinRound(const base::Context& ctx) override;

  // ---- graph store (graph_store.cpp) ----
  // The entity dictionary sorted by key; with only_enabled just the enabled, approved ones.
  base::Result<std::vector<graph::Entity>> ListEntities(const base::Context& ctx, bool only_enabled) override;
  // The entities that are not both enabled and approved, sorted by key.
  base::Result<std::vector<graph::Entity>> ListUnapprovedEntities(const base::Context& ctx) override;
  base::Result<std::optional<int64_t>> EntitiesVersion(const base::Context& ctx) override;
  // One transaction: under a BPMN revision (options.BPMNRevision) first locks the
  // definition's row and checks its hash; replaces the page's edges (weight 0 takes the
  // relation's default), adds entities that do not exist yet, points title links at stored
  // pages and records options.Inputs with the page's source.
  using GraphStore::WritePageGraph;
  base::Status WritePageGraph(const base::Context& ctx, const std::string& page_id,
                              const std::vector<graph::Edge>& edges, const std::vector<graph::Entity>& entities,
                              const graph::WriteOptions& options) override;
  // Rewrites every edge at the title node of (space, title) to "page:" + page_id.
  base::Status ResolveTitleNode(const base::Context& ctx, const std::string& space_key, const std::string& title,
                                const std::string& page_id) override;
  base::Result<int64_t> AddEntities(const base::Context& ctx, const std::vector<graph::Entity>& entities) override;
  base::Status ResolveTitleNodes(const base::Context& ctx, const std::vector<TitleLink>& links) override;

  // ---- BPMN snapshot store (bpmn_store.cpp; records in bpmn_store.h) ----
  // The stored XML hash of a live definition whose chunks are intact; ErrNotFound otherwise.
  base::Result<std::string> GetBPMNHash(const base::Context& ctx, const std::string& page_id);
  // GetBPMNHash for many pages in one query: page id -> hash of those that have one. Asked
  // one by one, each question scans the chunk table's soft-deleted rows.
  base::Result<std::map<std::string, std::string, std::less<>>> GetBPMNHashes(
      const base::Context& ctx, const std::vector<std::string>& page_ids) override;
  base::Result<std::vector<StoredCard>> LiveCards(const base::Context& ctx, const std::string& source_id) override;
  // Commits the complete set of the source's definitions in one transaction; definitions of
  // the source missing from `docs` are removed. All or nothing.
  base::Status ReplaceBPMNSnapshot(const base::Context& ctx, const std::string& source_id,
                                   const std::vector<BPMNDocument>& docs) override;

 private:
  friend base::Result<std::unique_ptr<PostgresRepo>> NewPostgresRepo(const base::Context& ctx, const std::string& dsn);
  explicit PostgresRepo(std::unique_ptr<pg::Pool> pool);
  std::unique_ptr<pg::Pool> pool_;
};

// Applies the migrations, opens the pool (25 / 2 / 30 min / 5 min) and pings the server.
base::Result<std::unique_ptr<PostgresRepo>> NewPostgresRepo(const base::Context& ctx, const std::string& dsn);

}  // namespace lorewell::repository
