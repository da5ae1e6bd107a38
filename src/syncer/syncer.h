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
#include <map>
#include <optional>
#include <set>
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
  // The model the client embeds with. Stored vectors of unchanged texts are reused only while
  // it equals the index's "embedding_active_model" setting; unset, nothing is reused.
  void SetEmbeddingModel(std::string model) { embeddingModel_ = std::move(model); }
  // Embedding requests in flight at once (EMBEDDING_CONCURRENCY); 1, the default, embeds and
  // stores one page after another.
  void SetEmbeddingConcurrency(int64_t n) { embeddingConcurrency_ = n; }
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
  struct spaceResult {
    std::string spaceKey;
    base::Time pollStartedAt;
    int64_t pages = 0;
    int64_t chunks = 0;
    int64_t errors = 0;
    int64_t pruned = 0;  // stored pages a complete listing no longer returned (also in pages)
    // Attachments of the stored pages: read and stored, not taken (type or size), failed,
    // and left as stored because their version is the one the index holds.
    int64_t attachmentsIndexed = 0;
    int64_t attachmentsSkipped = 0;
    int64_t attachmentsFailed = 0;
    int64_t attachmentsUnchanged = 0;
    bool failed = false;
    bool skipped = false;     // another run holds the space
    bool cutOff = false;      // the run ended before the space was done
    bool stopped = false;     // the run stopped in it or before it (the model or gateway cannot serve)
    bool bpmnSource = false;  // a BPMN source's space, refused
    bool recorded = false;    // its status and poll time are written
    std::optional<base::Error> fetchErr;
    std::optional<base::Error> firstPageErr;  // of the first page that failed

    void fail() {
      ++errors;
      failed = true;
    }
    void failPage(const base::Error& err) {
      fail();
      if (!firstPageErr) firstPageErr = err;
    }
  };

  // What the index holds for the space being synchronised, as far as the page procedure
  // compares with it.
  struct spaceState {
    std::optional<std::map<std::string, repository::AccessLevels>> acls;  // stored levels; none: unknown
    std::set<std::string> refused;  // ids of listing items already counted as refused this run
  };
  // What reconciling a listing of the whole space with the index found.
  struct reconciled {
    int64_t unknownPages = 0;  // listed pages the index does not hold in this space
    bool clean = false;        // every write succeeded and the listing was complete
    source::Pages stillThere;  // stored pages the listing missed that the source still has
  };

  // The spaces of one run, in order: those asked for, or every enabled space that no BPMN
  // source keeps.
  struct runSpaces {
    std::vector<std::string> keys;
    std::map<std::string, std::string> bpmn;  // asked-for spaces a BPMN source keeps, with its id
    // A cooperative run (no spaces asked for): keys in order of need, each with the time of
    // its last recorded attempt as listed, to tell whether another run took it since.
    bool cooperative = false;
    std::map<std::string, std::optional<base::Time>> attemptedAt;
    std::unique_ptr<repository::SpaceLocker::Lock> round;  // held for the run (JoinRound)
  };
  base::Result<runSpaces> chooseSpaces(const base::Context& ctx, const std::vector<std::string>& spaceKeys);
  // Joins the round of cooperative runs, orders the run's keys by need and leaves out those
  // another run of its round already took.
  void orderByNeed(const base::Context& ctx, const std::vector<model::Space>& spaces, runSpaces& out);
  void refuseBPMNSpace(spaceResult& res, const std::string& sourceID);
  // How far a run got through its spaces.
  struct runProgress {
    std::optional<base::Error> stopped;  // the embedding model or gateway cannot serve
    int64_t taken = 0;                   // spaces claimed (-max-spaces counts these)
    size_t left = 0;                     // spaces not come to because of -max-spaces
  };
  // The named spaces in their order (each result in `results`, skipped and refused ones too).
  void takeListed(const base::Context& ctx, const Chunker& chunker, bool forceAll, const runSpaces& chosen,
                  std::vector<spaceResult>& results, runProgress& progress);
  // A cooperative run's spaces in order of need, in passes: those another run holds are
  // tried again after a pass that took one.
  void takeByNeed(const base::Context& ctx, const Chunker& chunker, bool forceAll, runSpaces& chosen,
                  std::vector<spaceResult>& results, runProgress& progress);
  static spaceResult newResult(const std::string& key);
  bool limitReached(const runProgress& progress) const;
  // How taking a space ended.
  enum class taking { Taken, Held, Failed, TakenElsewhere };
  taking takeCounted(const base::Context& ctx, const Chunker& chunker, bool forceAll, spaceResult& res,
                     const std::optional<base::Time>* listedAttempt, runProgress& progress);
  // Claims the space (its lock), synchronizes it and records its outcome before the lock goes.
  // `listedAttempt`, for a cooperative run: the space's last attempt as listed; when another
  // run recorded one since, the space is left to it (TakenElsewhere).
  taking takeSpace(const base::Context& ctx, const Chunker& chunker, bool forceAll, spaceResult& res,
                   const std::optional<base::Time>* listedAttempt);
  // Writes the space's poll time (when it did not fail), status and metric; `reason` is the
  // error text of a space stopped or cut off.
  void recordSpace(const base::Context& ctx, spaceResult& res, const std::string& reason);
  base::Result<model::SyncResponse> syncHoldingLock(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                                    bool forceAll);
  const Chunker& chunkerFor(const base::Context& ctx, std::optional<Chunker>& perRun) const;
  void prepareRun(const base::Context& ctx, bool forceAll);
  void syncSpace(const base::Context& ctx, const Chunker& chunker, bool forceAll, spaceResult& res);
  // Syncs the listed pages in order until the context ends, logging progress on the way.
  void syncPages(const base::Context& ctx, const Chunker& chunker, const std::vector<model::RawPage>& pages,
                 spaceResult& res, spaceState& state);
  // A page between its preparation and its storing.
  struct pendingPage {
    const model::RawPage* page = nullptr;
    std::vector<model::Chunk> kept;               // the chunks that passed screening, some with a reused vector
    std::vector<bool> keep;                       // kept[i]'s stored row holds it exactly: it is not written again
    std::vector<size_t> sent;                     // the chunks whose texts went out for a vector, in order
    std::vector<repository::StoredChunk> stored;  // the page's rows as reuseStored read them
    // An attachment: what ties it to its page, written with its chunks.
    std::optional<repository::AttachmentLink> attachment;
    // A page whose attachment listing was read and names fewer than the index holds: these
    // stay, the page's others leave the index before the page is stored.
    std::optional<std::vector<std::string>> keepAttachments;
  };
  using pagePipeline = aigw::EmbeddingPipeline<pendingPage>;
  // Refuses, chunks, screens a page and gives it the stored vectors it can reuse, or only
  // notes a deletion; why the page failed (already logged) otherwise. Runs on the calling
  // thread, in page order.
  // An attachment comes with its reader's sections instead of a storage-format body.
  base::Result<pendingPage> preparePage(const base::Context& ctx, const Chunker& chunker, const model::RawPage& page,
                                        const std::vector<ParsedSection>* sections = nullptr);
  // Stores (or deletes) a prepared page with its vectors; returns the number of chunks stored,
  // or why the page failed, already logged (abort_ set when the model does not fit the index).
  base::Result<int64_t> storePage(const base::Context& ctx, pendingPage& pending,
                                  std::vector<aigw::BatchAnswer>& batches, spaceState& state);
  // Puts each answered vector on the chunk it was asked for; the failure, logged, when a batch
  // failed or came back short.
  base::Status attachVectors(const std::string& pageID, pendingPage& pending, std::vector<aigw::BatchAnswer>& batches);
  // Gives the chunks of texts the page already has their stored vectors; marks in `keep` the
  // chunks whose stored row holds them exactly. Returns the stored rows as they were read.
  std::vector<repository::StoredChunk> reuseStored(const base::Context& ctx, const std::string& pageID,
                                                   std::vector<model::Chunk>& chunks, std::vector<bool>& keep);
  // Whether `levels` (normalised) differ from what state.acls says the index holds; true when
  // it does not know.
  bool aclDiffers(const std::string& pageID, const repository::AccessLevels& levels, const spaceState& state) const;
  // Notes in state.acls that the index now holds `levels` (normalised) for the page.
  void rememberACL(const std::string& pageID, repository::AccessLevels levels, spaceState& state) const;
  // Writes the page's read restrictions unless the index already holds exactly them; true
  // when it wrote.
  base::Result<bool> storePageACL(const base::Context& ctx, const std::string& pageID,
                                  const repository::AccessLevels& levels, spaceState& state);
  // Saves a page source on its own (a repository without FreshnessStore::StorePage); a
  // failure is logged and counted, the page still stands.
  void saveSource(const base::Context& ctx, const graph::Page& source);
  // Links the page; one whose edges' inputs are unchanged since they were built is left as
  // it is.
  void enrichPage(const base::Context& ctx, const graph::Page& page, const std::vector<model::Chunk>& chunks);
  // Access lists of the listed pages of the space brought up to date (stricter ones at once,
  // looser ones only over content of the listed version) and, for a complete listing, the
  // stored pages it did not return pruned once the source confirms they are gone (at most
  // the configured share of the space). `pagesFollow`: the page procedure runs over this
  // listing next, and counts its refused items. Fills state.acls with the listed pages'
  // stored levels.
  reconciled reconcileSpace(const base::Context& ctx, const model::Space& space, const source::Listing& listing,
                            bool pagesFollow, spaceResult& res, spaceState& state);
  bool refreshDue(const repository::SpaceFreshness& state) const;
  // The source's LookUpPage, timed as fetching.
  base::Result<std::optional<model::RawPage>> lookUpPage(const base::Context& ctx, const model::Space& space,
                                                         const std::string& pageID);
  void indexDuplicates(const base::Context& ctx, const std::vector<model::Chunk>& chunks);
  void updateChunksGauge(const base::Context& ctx);

  // Time spent per stage of the running sync, when debug logging is on (syncer.cpp).
  class stageClock;
  stageClock* stages_ = nullptr;

  // Decided once at the start of a run (prepareRun).
  struct runSettings {
    bool reuseVectors = false;
    base::Duration aclRefreshInterval{0};
    double pruneMaxShare = 0.5;
    std::string graphInputs;  // empty: unknown, every page is linked again
    bool forceAll = false;
    AttachmentSettings attachments;
  };
  runSettings run_;
  std::string embeddingModel_;

  source::ConfluenceSource& src_;
  AttachmentReader attachments_;
  Chunker chunker_;
  ChunkerSource chunkerSource_;
  aigw::Client& aigw_;
  repository::Repository& repo_;
  std::atomic<bool> syncing_{false};
  PageEnricher* enricher_ = nullptr;
  dedupIndexer* dedup_ = nullptr;
  PageNotifier* notifier_ = nullptr;
  base::Duration progressInterval_ = kProgressInterval;
  // Set when the embedding model or gateway cannot serve (aigw::EndsEmbedding): the run stops.
  std::optional<base::Error> abort_;
  int64_t embeddingConcurrency_ = 1;
  int64_t maxSpaces_ = 0;
  // A pause the gateway asks for holds for every space and run of this Syncer.
  std::shared_ptr<aigw::Gate> gate_ = std::make_shared<aigw::Gate>();
};

// A Syncer with no chunker source, enricher, duplicate indexer or notifier.
std::unique_ptr<Syncer> NewSyncer(source::ConfluenceSource& src, Chunker chunker, aigw::Client& client,
                                  repository::Repository& repo);

}  // namespace lorewell::ingestion
