/*
 * Admits one run at a time and launches it. Sync takes the in-progress flag, gathers the Syncer's
 * settings and collaborators into a runParts, and hands these with a chunker to a syncRun that
 * lives only for that call. The flag is released on the way out, whatever the run returned.
 */
#include "syncer/syncer.h"

#include "syncer/run.h"

namespace lorewell::syncer {

Syncer::Syncer(source::ConfluenceSource& src, content::Chunker chunker, aigw::Client& client,
               repository::SyncStore& store)
    : src_(src), attachments_(src, &store), chunker_(std::move(chunker)), client_(client), store_(store) {}

std::unique_ptr<Syncer> NewSyncer(source::ConfluenceSource& src, content::Chunker chunker, aigw::Client& client,
                                  repository::SyncStore& store) {
  return std::make_unique<Syncer>(src, std::move(chunker), client, store);
}

bool Syncer::TryStart() {
  bool expected = false;
  // The strong exchange never fails spuriously, so false really means another run holds the flag.
  return syncing_.compare_exchange_strong(expected, true);
}

void Syncer::Done() { syncing_.store(false); }

base::Result<model::SyncResponse> Syncer::Sync(const base::Context& ctx, const std::vector<std::string>& spaceKeys,
                                               bool forceAll) {
  // Refused before the guard exists; otherwise a rejected call would clear the flag of the run
  // still going on.
  if (!TryStart()) return base::Fail("sync is already in progress");
  struct doneOnExit {
    Syncer* s;
    ~doneOnExit() { s->Done(); }
  } guard{this};

  // Chunk sizes follow the settings of the moment, read once per run.
  std::optional<content::Chunker> perRun;
  // An empty result from the source leaves perRun unset, and the run falls back to the start-up
  // chunker.
  if (chunkerSource_) perRun = chunkerSource_(ctx);
  const runParts parts{.src = src_,
                       .client = client_,
                       .store = store_,
                       .attachments = attachments_,
                       .enricher = enricher_ ? enricher_->get() : nullptr,
                       .dedup = dedup_,
                       .notifier = notifier_,
                       .gate = gate_,
                       .embeddingModel = embeddingModel_,
                       .embeddingConcurrency = embeddingConcurrency_,
                       .storeConcurrency = storeConcurrency_,
                       .maxSpaces = maxSpaces_,
                       .progressInterval = progressInterval_};
  syncRun run(parts, perRun ? *perRun : chunker_);
  return run.Run(ctx, spaceKeys, forceAll);
}

}  // namespace lorewell::syncer
