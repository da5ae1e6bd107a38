#pragma once
// The Confluence synchronizer: one run over a list of spaces. A space is synchronised in two
// phases. First every changed page is chunked, screened for injected instructions, embedded
// 32 texts at a time and stored with its access list and attachments; then, once all of the
// space's pages are in, the graph enricher links those whose edges' inputs changed. Deleted
// pages are soft-deleted. Several embedding requests may be in flight while pages are stored
// (aigw/pipeline.h), and several connections store pages at once, many pages to a transaction
// (syncer/writers.h). A run never stops at a failing page or space: failures are logged,
// counted and reflected in the per-space statuses, the sync log row and the returned summary.
//
// The steps of a run are in syncer/run.h.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aigw/client.h"
#include "aigw/pipeline.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "content/chunker.h"
#include "graph/graph.h"
#include "model/model.h"
#include "repository/stores.h"
#include "source/source.h"
#include "syncer/attachments.h"

namespace lorewell::syncer {

// The graph enricher the synchronizer links pages with; empty, nothing is linked.
class GraphPageEnricher {
 public:
  GraphPageEnricher() = default;
  explicit GraphPageEnricher(const graph::Enricher& e) : enricher_(&e) {}
  void reset(const graph::Enricher& e) { enricher_ = &e; }
  const graph::Enricher* get() const { return enricher_; }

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
using ChunkerSource = std::function<std::optional<content::Chunker>(const base::Context&)>;

// A space's processing logs its progress this often.
inline constexpr base::Duration kProgressInterval = std::chrono::seconds(10);

class Syncer {
 public:
  // The source, client and store must outlive the Syncer.
  Syncer(source::ConfluenceSource& src, content::Chunker chunker, aigw::Client& client, repository::SyncStore& store);

  void SetChunkerSource(ChunkerSource fn) { chunkerSource_ = std::move(fn); }
  // The holder must outlive the Syncer; it is read at the start of each run.
  void SetEnricher(const GraphPageEnricher* enricher) { enricher_ = enricher; }
  // The hooks run on the run's own thread, after the page's transaction committed.
  void SetDedupIndexer(dedupIndexer* dedup) { dedup_ = dedup; }
  void SetNotifier(PageNotifier* notifier) { notifier_ = notifier; }
  // How often a space's processing logs its progress (default kProgressInterval).
  void SetProgressInterval(base::Duration every) { progressInterval_ = every; }
  // The model the client embeds with. Stored vectors of unchanged texts are reused only while
  // it equals the index's "embedding_active_model" setting; unset, nothing is reused.
  void SetEmbeddingModel(std::string model) { embeddingModel_ = std::move(model); }
  // Embedding requests in flight at once (EMBEDDING_CONCURRENCY); 1, the default, sends one
  // request after another.
  void SetEmbeddingConcurrency(int64_t n) { embeddingConcurrency_ = n; }
  // Connections that store pages at once (STORE_CONCURRENCY); 1, the default, stores with one.
  // Whatever the number, the index ends up holding the same.
  void SetStoreConcurrency(int64_t n) { storeConcurrency_ = n; }
  // A run ends after taking this many spaces (-max-spaces); 0, the default, means no limit.
  void SetMaxSpaces(int64_t n) { maxSpaces_ = n; }

  // Marks a run as in progress; false when one already is.
  bool TryStart();
  void Done();

  // One run over the given spaces, or over every enabled space when the list is empty; the
  // spaces BPMN sources keep are never synchronized (left out of the enabled ones, an error
  // of the run when named, their rows untouched either way). Fails only when another run is
  // in progress or the space list cannot be read; everything else is in the response and
  // recorded (space statuses, one sync log row, metrics).
  //
  // When the embedding model or gateway cannot serve (aigw::EndsEmbedding) the run stops at
  // the first such answer, before writing that page: status "error", the spaces not finished
  // recorded with the reason. A space that another process is synchronising (its advisory
  // lock is taken) is skipped with a warning, not failed, and its row is left to that run;
  // a run that skipped every space reports "skipped".
  //
  // A run over every enabled space is cooperative: several of them started together, in one
  // process or many, divide the spaces. Each takes the spaces in order of need (never
  // synchronized first, then the longest since the last successful sync), claims each with
  // its lock and records the space's outcome before letting go of it, leaves the spaces
  // another run of its round has already taken (recorded since shortly before it started, or
  // since it listed them), and tries the spaces it found held once more after each pass that
  // took one: a run that died released its spaces with its connection. Spaces it never
  // claimed before its deadline, its stop or the -max-spaces limit are not its own: they are
  // neither recorded nor in its sync log row.
  base::Result<model::SyncResponse> Sync(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                         bool forceAll);

 private:
  source::ConfluenceSource& src_;
  AttachmentReader attachments_;
  content::Chunker chunker_;
  ChunkerSource chunkerSource_;
  aigw::Client& client_;
  repository::SyncStore& store_;
  std::atomic<bool> syncing_{false};
  const GraphPageEnricher* enricher_ = nullptr;
  dedupIndexer* dedup_ = nullptr;
  PageNotifier* notifier_ = nullptr;
  base::Duration progressInterval_ = kProgressInterval;
  std::string embeddingModel_;
  int64_t embeddingConcurrency_ = 1;
  int64_t storeConcurrency_ = 1;
  int64_t maxSpaces_ = 0;
  // A pause the gateway asks for holds for every space and run of this Syncer.
  std::shared_ptr<aigw::Gate> gate_ = std::make_shared<aigw::Gate>();
};

// A Syncer with no chunker source, enricher, duplicate indexer or notifier.
std::unique_ptr<Syncer> NewSyncer(source::ConfluenceSource& src, content::Chunker chunker, aigw::Client& client,
                                  repository::SyncStore& store);

}  // namespace lorewell::syncer
