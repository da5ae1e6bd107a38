#pragma once
// The Confluence synchronizer: one run over a list of spaces. Every changed page of a space is
// chunked, screened for injected instructions, embedded 32 texts at a time and stored with its
// access list; deleted pages are soft-deleted; the graph enricher then links the page. A run
// never stops at a failing page or space: failures are logged, counted and reflected in the
// per-space statuses, the sync log row and the returned summary.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aigw/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "graph/graph.h"
#include "ingestion/chunker.h"
#include "model/model.h"
#include "repository/stores.h"
#include "source/source.h"

namespace lorewell::ingestion {

// Graph enrichment of a stored page.
class PageEnricher {
 public:
  virtual ~PageEnricher() = default;
  virtual base::Status Enrich(const base::Context& ctx, const graph::Page& page,
                              const std::vector<model::Chunk>& chunks) = 0;
};

// A graph enricher as the synchronizer calls it.
class GraphPageEnricher : public PageEnricher {
 public:
  GraphPageEnricher() = default;
  explicit GraphPageEnricher(const graph::Enricher& e) : enricher_(&e) {}
  void reset(const graph::Enricher& e) { enricher_ = &e; }
  base::Status Enrich(const base::Context& ctx, const graph::Page& page,
                      const std::vector<model::Chunk>& chunks) override {
    return enricher_->Enrich(ctx, page, chunks);
  }

 private:
  const graph::Enricher* enricher_ = nullptr;
};

// Duplicate indexing of stored chunks (not set by the syncer program).
class dedupIndexer {
 public:
  virtual ~dedupIndexer() = default;
  virtual base::Status IndexChunk(const base::Context& ctx, const model::Chunk& chunk, double nearJaccard) = 0;
  virtual base::Status ProcessDuplicates(const base::Context& ctx, const model::Chunk& chunk, double strictCosine,
                                         double nearCosine, double nearJaccard) = 0;
};

// Told that a page was re-indexed (not set by the syncer program).
class PageNotifier {
 public:
  virtual ~PageNotifier() = default;
  virtual void PageUpdated(const base::Context& ctx, const std::string& pageID, const std::string& spaceKey,
                           const std::string& title, const std::string& url) = 0;
};

// The chunker the current settings ask for, or none to keep the start-up chunker.
using ChunkerSource = std::function<std::optional<Chunker>(const base::Context&)>;

// The repository's quarantine operations, or nullptr when it has none.
repository::QuarantineStore* QuarantineStoreOf(repository::Repository& repo);

// Embedding requests carry at most this many texts.
inline constexpr size_t kEmbeddingBatchSize = 32;
// A space's processing logs its progress this often.
inline constexpr base::Duration kProgressInterval = std::chrono::seconds(10);

class Syncer {
 public:
  // The source, client and repository must outlive the Syncer.
  Syncer(source::ConfluenceSource& src, Chunker chunker, aigw::Client& client, repository::Repository& repo);

  void SetChunkerSource(ChunkerSource fn) { chunkerSource_ = std::move(fn); }
  void SetEnricher(PageEnricher* enricher) { enricher_ = enricher; }
  void SetDedupIndexer(dedupIndexer* dedup) { dedup_ = dedup; }
  void SetNotifier(PageNotifier* notifier) { notifier_ = notifier; }
  // How often a space's processing logs its progress (default kProgressInterval).
  void SetProgressInterval(base::Duration every) { progressInterval_ = every; }

  // Marks a run as in progress; false when one already is.
  bool TryStart();
  void Done();

  // One run over the given spaces, or over every enabled space when the list is empty.
  // Fails when another run is in progress, the space list cannot be read, or the embedding
  // model answers vectors the index cannot hold (aigw::ErrDimensionMismatch; the run stops
  // at that page, before writing it, and records nothing). A space that another process is
  // synchronising (its advisory lock is taken) is skipped with a warning, not failed.
  base::Result<model::SyncResponse> Sync(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                         bool forceAll);

 private:
  struct spaceResult {
    std::string spaceKey;
    base::Time pollStartedAt;
    int64_t pages = 0;
    int64_t chunks = 0;
    int64_t errors = 0;
    bool failed = false;
    bool skipped = false;  // another run holds the space
    std::optional<base::Error> fetchErr;
    std::optional<base::Error> firstPageErr;  // of the first page that failed

    void fail() {
      ++errors;
      failed = true;
    }
  };

  base::Result<model::SyncResponse> syncHoldingLock(const base::Context& ctx,
                                                    const std::vector<std::string>& spaceKeys, bool forceAll);
  const Chunker& chunkerFor(const base::Context& ctx, std::optional<Chunker>& perRun) const;
  void syncSpace(const base::Context& ctx, const Chunker& chunker, bool forceAll, spaceResult& res);
  void syncPages(const base::Context& ctx, const Chunker& chunker, const std::vector<model::RawPage>& pages,
                 spaceResult& res);
  // Indexes or deletes one page; returns the number of chunks stored, or why the page failed
  // (already logged).
  base::Result<int64_t> syncPage(const base::Context& ctx, const Chunker& chunker, const model::RawPage& page);
  base::Status embedChunks(const base::Context& ctx, const std::string& pageID, std::vector<model::Chunk>& chunks);
  base::Status storePageACL(const base::Context& ctx, const model::RawPage& page);
  void enrichPage(const base::Context& ctx, const model::RawPage& page, const std::vector<model::Chunk>& chunks);
  void indexDuplicates(const base::Context& ctx, const std::vector<model::Chunk>& chunks);
  void updateChunksGauge(const base::Context& ctx);

  // Time spent per stage of the running sync, when debug logging is on (syncer.cpp).
  class stageClock;
  stageClock* stages_ = nullptr;

  source::ConfluenceSource& src_;
  Chunker chunker_;
  ChunkerSource chunkerSource_;
  aigw::Client& aigw_;
  repository::Repository& repo_;
  std::atomic<bool> syncing_{false};
  PageEnricher* enricher_ = nullptr;
  dedupIndexer* dedup_ = nullptr;
  PageNotifier* notifier_ = nullptr;
  base::Duration progressInterval_ = kProgressInterval;
  // Set when the embedding model does not fit the index: the run ends at once.
  std::optional<base::Error> abort_;
};

// A Syncer with no chunker source, enricher, duplicate indexer or notifier.
std::unique_ptr<Syncer> NewSyncer(source::ConfluenceSource& src, Chunker chunker, aigw::Client& client,
                                  repository::Repository& repo);

}  // namespace lorewell::ingestion
