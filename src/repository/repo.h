#pragma once
// PostgresRepo: the single gateway of both programs to the database. Creating it applies the
// embedded migrations under a database-wide lock, then opens the connection pool. Every
// database operation of the programs is a method of it; each area lives in its own file:
//   repo.cpp         connection, pool, migrations
//   page_store.cpp   chunks, vectors, access lists, page sources, principals
//   bookkeeping.cpp  spaces, poll times, sync logs, settings, query cache, quarantine
//   graph_store.cpp  entities and graph edges;  expand.cpp  the graph expansion query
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

// A page's stored source body, kept so the graph can be rebuilt without the wiki.
struct PageSource {
  std::string PageID;
  std::string SpaceKey;
  std::string Title;
  std::string Format;
  std::string Body;
  std::string DocKey;
  std::string Breadcrumbs;
  std::vector<std::string> AncestorIDs;
};

// The session advisory lock every start takes around the migrations.
inline constexpr int64_t kMigrationLockKey = 7263014630;

class PostgresRepo : public Repository,
                     public QuarantineStore,
                     public PageACLWriter,
                     public ChunkCounter,
                     public GraphStore {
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
  base::Result<std::vector<model::Chunk>> GetPageChunks(const base::Context& ctx, const std::string& page_id);
  base::Result<int64_t> CountActiveChunks(const base::Context& ctx) override;

  // ---- sync bookkeeping and quarantine ----
  base::Result<std::vector<model::Space>> ListSpaces(const base::Context& ctx) override;
  base::Result<model::Space> GetSpace(const base::Context& ctx, const std::string& space_key) override;
  base::Status UpdateSpaceSyncStatus(const base::Context& ctx, const std::string& space_key,
                                     const std::string& status, const std::string& error_text, int64_t pages,
                                     int64_t chunks) override;
  base::Status UpdateSyncState(const base::Context& ctx, const std::string& space_key, const base::Time& poll_start,
                               int64_t pages, int64_t errors) override;
  base::Result<std::optional<base::Time>> GetLastPollTime(const base::Context& ctx, const std::string& space_key) override;
  base::Status InsertSyncLog(const base::Context& ctx, const model::SyncLog& log) override;
  base::Result<std::map<std::string, std::string>> GetAllSettings(const base::Context& ctx) override;
  base::Status ClearQueryCache(const base::Context& ctx) override;
  base::Status QuarantineChunk(const base::Context& ctx, const model::QuarantinedChunk& chunk) override;
  base::Result<bool> IsReleased(const base::Context& ctx, const std::string& chunk_id,
                                const std::string& content_hash) override;

  // ---- graph store (graph_store.cpp) ----
  // The entity dictionary sorted by key; with only_enabled just the enabled, approved ones.
  base::Result<std::vector<graph::Entity>> ListEntities(const base::Context& ctx, bool only_enabled) override;
  // The entities that are not both enabled and approved, sorted by key.
  base::Result<std::vector<graph::Entity>> ListUnapprovedEntities(const base::Context& ctx) override;
  base::Result<std::optional<int64_t>> EntitiesVersion(const base::Context& ctx) override;
  // One transaction: under a BPMN revision (WithBPMNRevision) first locks the definition's
  // row and checks its hash; replaces the page's edges (weight 0 takes the relation's
  // default), adds entities that do not exist yet, and points title links at stored pages.
  base::Status WritePageGraph(const base::Context& ctx, const std::string& page_id,
                              const std::vector<graph::Edge>& edges,
                              const std::vector<graph::Entity>& entities) override;
  // Rewrites every edge at the title node of (space, title) to "page:" + page_id.
  base::Status ResolveTitleNode(const base::Context& ctx, const std::string& space_key, const std::string& title,
                                const std::string& page_id) override;

  // ---- BPMN snapshot store (bpmn_store.cpp; records in bpmn_store.h) ----
  // The stored XML hash of a live definition whose chunks are intact; ErrNotFound otherwise.
  base::Result<std::string> GetBPMNHash(const base::Context& ctx, const std::string& page_id);
  // GetBPMNHash for many pages in one query: page id -> hash of those that have one. Asked
  // one by one, each question scans the chunk table's soft-deleted rows.
  base::Result<std::map<std::string, std::string, std::less<>>> GetBPMNHashes(const base::Context& ctx,
                                                                              const std::vector<std::string>& page_ids);
  // Commits the complete set of the source's definitions in one transaction; definitions of
  // the source missing from `docs` are removed. All or nothing.
  base::Status ReplaceBPMNSnapshot(const base::Context& ctx, const std::string& source_id,
                                   const std::vector<BPMNDocument>& docs);

 private:
  friend base::Result<std::unique_ptr<PostgresRepo>> NewPostgresRepo(const base::Context& ctx,
                                                                     const std::string& dsn);
  explicit PostgresRepo(std::unique_ptr<pg::Pool> pool);
  std::unique_ptr<pg::Pool> pool_;
};

// Applies the migrations, opens the pool (25 / 2 / 30 min / 5 min) and pings the server.
base::Result<std::unique_ptr<PostgresRepo>> NewPostgresRepo(const base::Context& ctx, const std::string& dsn);

// The migration runner behind NewPostgresRepo, on one dedicated connection.
base::Status runMigrations(const base::Context& ctx, const std::string& dsn);
base::Status applyMigration(const base::Context& ctx, pg::Conn& conn, const std::string& version,
                            std::string_view script);

// ---- graph store: BPMN revision of a graph write ----
// WritePageGraph under a revision whose definition has since been committed with other XML.
inline const base::Error ErrBPMNRevisionChanged = base::Error::Sentinel("BPMN graph revision changed");
// A context whose graph writes only proceed while the definition's stored XML hash is xml_hash.
base::Context WithBPMNRevision(const base::Context& ctx, const std::string& xml_hash);
std::optional<std::string> BPMNRevisionFromContext(const base::Context& ctx);

// ---- request principals ----
// Trimmed, lower-cased (Unicode), empty and repeated entries dropped, first-seen order.
std::vector<std::string> NormalizePrincipals(const std::vector<std::string>& principals);
base::Context WithAccess(const base::Context& ctx, const std::vector<std::string>& principals);
std::optional<std::vector<std::string>> PrincipalsFromContext(const base::Context& ctx);

}  // namespace lorewell::repository
