#pragma once
// One run of the synchronizer, as its steps share it (not part of the syncer's interface):
//
//   syncRun (run.cpp)        the spaces of the run: chosen, claimed one at a time, recorded; the
//                            sync log row and the summary
//     space step             listing, access-list reconciliation, pruning (space_step.cpp)
//       page step            prepare, embed and store the listed pages (page_step.cpp)
//       link step            the graph of the stored pages, once all are in (link_step.cpp)
//
// A syncRun lives for one Sync call; what outlives runs (the source, the client, the store, the
// hooks, the gateway's pause) is the Syncer's and reaches the run as runParts.

#include <map>
#include <memory>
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
#include "model/model.h"
#include "repository/stores.h"
#include "source/source.h"
#include "syncer/attachments.h"
#include "syncer/stage_clock.h"
#include "syncer/syncer.h"

namespace lorewell::syncer {

// What a run works with; all of it outlives the run.
struct runParts {
  source::ConfluenceSource& src;
  aigw::Client& client;
  repository::SyncStore& store;
  const AttachmentReader& attachments;
  const graph::Enricher* enricher = nullptr;  // none: nothing is linked
  dedupIndexer* dedup = nullptr;
  PageNotifier* notifier = nullptr;
  std::shared_ptr<aigw::Gate> gate;
  std::string embeddingModel;
  int64_t embeddingConcurrency = 1;
  int64_t storeConcurrency = 1;
  int64_t maxSpaces = 0;
  base::Duration progressInterval = kProgressInterval;
};

// What one space came to.
struct spaceResult {
  std::string spaceKey;
  base::Time pollStartedAt;
  int64_t pages = 0;
  int64_t chunks = 0;
  int64_t errors = 0;
  int64_t pruned = 0;  // stored pages a complete listing no longer returned (also in pages)
  // Attachments of the stored pages: read and stored, not taken (type or size), failed, and
  // left as stored because their version is the one the index holds.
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
  std::optional<base::Error> firstPageErr;  // of the page listed first among those that failed
  size_t firstPageErrAt = SIZE_MAX;         // its place in the listing

  void fail() {
    ++errors;
    failed = true;
  }
  // A page failed; `at` is its place in the listing, so that the first failure reported is
  // the same whichever writer stored what first.
  void failPage(const base::Error& err, size_t at = 0) {
    fail();
    if (at < firstPageErrAt) {
      firstPageErr = err;
      firstPageErrAt = at;
    }
  }
};

// What the index holds for the space being synchronised, as far as the page step compares
// with it.
struct spaceState {
  std::optional<std::map<std::string, repository::AccessLevels>> acls;  // stored levels; none: unknown
  std::set<std::string> refused;  // ids of listing items already counted as refused this run
};

// Decided once at the start of a run.
struct runSettings {
  bool reuseVectors = false;
  base::Duration aclRefreshInterval{0};
  double pruneMaxShare = 0.5;
  bool forceAll = false;
  AttachmentSettings attachments;
};

class syncRun {
 public:
  syncRun(const runParts& parts, const content::Chunker& chunker) : parts(parts), chunker(chunker) {}

  base::Result<model::SyncResponse> Run(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                        bool forceAll);

  // For the steps.
  const runParts& parts;
  const content::Chunker& chunker;
  runSettings settings;
  stageClock* stages = nullptr;  // set while debug logging is on
  // Set when the embedding model or gateway cannot serve (aigw::EndsEmbedding): the run stops.
  std::optional<base::Error> abort;

 private:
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
  // How far a run got through its spaces.
  struct runProgress {
    std::optional<base::Error> stopped;  // the embedding model or gateway cannot serve
    int64_t taken = 0;                   // spaces claimed (-max-spaces counts these)
    size_t left = 0;                     // spaces not come to because of -max-spaces
  };
  // How taking a space ended.
  enum class taking { Taken, Held, Failed, TakenElsewhere };

  void prepare(const base::Context& ctx, bool forceAll);
  base::Result<runSpaces> chooseSpaces(const base::Context& ctx, const std::vector<std::string>& spaceKeys);
  // Joins the round of cooperative runs, orders the run's keys by need and leaves out those
  // another run of its round already took.
  void orderByNeed(const base::Context& ctx, const std::vector<model::Space>& spaces, runSpaces& out);
  // The named spaces in their order (each result in `results`, skipped and refused ones too).
  void takeListed(const base::Context& ctx, const runSpaces& chosen, std::vector<spaceResult>& results,
                  runProgress& progress);
  // A cooperative run's spaces in order of need, in passes: those another run holds are
  // tried again after a pass that took one.
  void takeByNeed(const base::Context& ctx, runSpaces& chosen, std::vector<spaceResult>& results,
                  runProgress& progress);
  bool limitReached(const runProgress& progress) const;
  taking takeCounted(const base::Context& ctx, spaceResult& res, const std::optional<base::Time>* listedAttempt,
                     runProgress& progress);
  // Claims the space (its lock), synchronizes it and records its outcome before the lock goes.
  // `listedAttempt`, for a cooperative run: the space's last attempt as listed; when another
  // run recorded one since, the space is left to it (TakenElsewhere).
  taking takeSpace(const base::Context& ctx, spaceResult& res, const std::optional<base::Time>* listedAttempt);
  // Writes the space's poll time (when it did not fail), status and metric; `reason` is the
  // error text of a space stopped or cut off.
  void recordSpace(const base::Context& ctx, spaceResult& res, const std::string& reason);
  void refuseBPMNSpace(spaceResult& res, const std::string& sourceID);
  void updateChunksGauge(const base::Context& ctx);
};

// The space step: synchronizes one space of the run (space_step.cpp).
void SyncSpace(syncRun& run, const base::Context& ctx, spaceResult& res);

// "success" without errors; with errors "partial_error" when something was synced, else "error".
std::string StatusFor(int64_t errors, int64_t pages);
std::string ErrorsDuringSync(int64_t n);

}  // namespace lorewell::syncer
