#pragma once
// The Confluence synchronizer: one run over a list of spaces. Every changed page of a space is
// chunked, screened for injected instructions, embedded 32 texts at a time and stored with its
// access list; deleted pages are soft-deleted; the graph enricher then links the page. Several
// embedding requests may be in flight while pages are stored, but the pages are stored one at
// a time, in their order, on the calling thread (aigw/pipeline.h). A run
// never stops at a failing page or space: failures are logged, counted and reflected in the
// per-space statuses, the sync log row and the returned summary.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aigw/client.h"
#include "aigw/pipeline.h"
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
inline constexpr size_t kEmbeddingBatchSize = aigw::kEmbeddingBatch;

class Syncer {
 public:
  // The source, client and repository must outlive the Syncer.
  Syncer(source::ConfluenceSource& src, Chunker chunker, aigw::Client& client, repository::Repository& repo);

  void SetChunkerSource(ChunkerSource fn) { chunkerSource_ = std::move(fn); }
  void SetEnricher(PageEnricher* enricher) { enricher_ = enricher; }
  void SetDedupIndexer(dedupIndexer* dedup) { dedup_ = dedup; }
  void SetNotifier(PageNotifier* notifier) { notifier_ = notifier; }
  // Embedding requests in flight at once (EMBEDDING_CONCURRENCY); 1, the default, embeds and
  // stores one page after another.
  void SetEmbeddingConcurrency(int64_t n) { embeddingConcurrency_ = n; }

  // Marks a run as in progress; false when one already is.
  bool TryStart();
  void Done();

  // One run over the given spaces, or over every enabled space when the list is empty.
  // Fails only when another run is in progress or the space list cannot be read.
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
    std::optional<base::Error> fetchErr;

    void fail() {
      ++errors;
      failed = true;
    }
  };

  base::Result<model::SyncResponse> syncHoldingLock(const base::Context& ctx,
                                                    const std::vector<std::string>& spaceKeys, bool forceAll);
  const Chunker& chunkerFor(const base::Context& ctx, std::optional<Chunker>& perRun) const;
  void syncSpace(const base::Context& ctx, const Chunker& chunker, bool forceAll, spaceResult& res);
  // A page between its preparation and its storing.
  struct pendingPage {
    const model::RawPage* page;
    std::vector<model::Chunk> kept;  // the chunks that passed screening; those without a vector get one
  };
  using pagePipeline = aigw::EmbeddingPipeline<pendingPage>;
  // Chunks and screens a page, or only notes a deletion; nullopt when the page failed.
  std::optional<pendingPage> preparePage(const base::Context& ctx, const Chunker& chunker,
                                         const model::RawPage& page);
  // Stores (or deletes) a prepared page with its vectors; returns the number of chunks stored,
  // or nullopt when the page failed.
  std::optional<int64_t> storePage(const base::Context& ctx, pendingPage& pending,
                                   std::vector<aigw::BatchAnswer>& batches);
  bool attachVectors(const std::string& pageID, std::vector<model::Chunk>& chunks,
                     std::vector<aigw::BatchAnswer>& batches);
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
  int64_t embeddingConcurrency_ = 1;
  // A pause the gateway asks for holds for every space and run of this Syncer.
  std::shared_ptr<aigw::Gate> gate_ = std::make_shared<aigw::Gate>();
};

// A Syncer with no chunker source, enricher, duplicate indexer or notifier.
std::unique_ptr<Syncer> NewSyncer(source::ConfluenceSource& src, Chunker chunker, aigw::Client& client,
                                  repository::Repository& repo);

}  // namespace lorewell::ingestion
