/*
 * Copies Confluence pages into the search index, one space after another and one page at a time. A
 * run fetches the pages of a space changed since its last poll, then takes each page through
 * chunking, screening, embedding and storing, followed by optional graph links and duplicate
 * detection. Page and fetch failures are counted in the result of the space and the run goes on;
 * only abort_, set on an embedding dimension mismatch, ends it early. Totals, poll times, metrics
 * and the log entry are written after the last space. The syncing_ flag admits one run at a time
 * per Syncer, and stages_ is valid only during that run.
 */
#include "ingestion/syncer.h"

#include <algorithm>

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "ingestion/screening.h"
#include "metrics/metrics.h"
#include "params/params.h"
#include "repository/repo.h"

namespace lorewell::ingestion {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string errorsDuringSync(int64_t n) { return fmt::format("{} errors during sync", n); }

// "success" without errors; with errors "partial_error" when something was synced, else "error".
std::string statusFor(int64_t errors, int64_t pages) {
  // For example, 2 errors with 5 pages synced give "partial_error", and 2 errors with no page give
  // "error".
  if (errors < 1) return "success";
  return pages != 0 ? "partial_error" : "error";
}

}  // namespace

// Wall-clock and CPU time of each stage of one run, reported in one debug event at its end,
// so that a benchmark can tell our own work (CPU time) from waiting on the database and the
// HTTP peers (wall time minus CPU time). It exists only while a run is going on with debug
// logging enabled; without it a measured step costs one null test. With it, a step costs four
// clock reads: microseconds per page against milliseconds of database and network work.
class Syncer::stageClock {
 public:
  // Count is not a stage but the number of them: it sizes the arrays and bounds the loop in Log,
  // so a new stage goes before it and needs a name at the same position in kNames.
  enum Stage { Fetch, Chunk, Screen, Embed, Store, Graph, Count };

  class Scope {
   public:
    // Charges the time between construction and destruction to one stage, on early returns too.
    // Scopes must not be nested, or the inner time would be counted under both stages and
    // "other_ms" would come out too low.
    Scope(stageClock* clock, Stage stage) : clock_(clock), stage_(stage) {
      if (!clock_) return;
      wall_ = std::chrono::steady_clock::now();
      cpu_ = threadCPU();
    }
    ~Scope() {
      if (!clock_) return;
      clock_->wall_[stage_] += std::chrono::steady_clock::now() - wall_;
      clock_->cpu_[stage_] += threadCPU() - cpu_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    stageClock* clock_;
    Stage stage_;
    std::chrono::steady_clock::time_point wall_;
    std::chrono::nanoseconds cpu_{0};
  };

  // The whole run took `run`; what the stages do not cover is bookkeeping.
  void Log(std::chrono::steady_clock::duration run) const {
    static constexpr const char* kNames[Count] = {"fetch", "chunk", "screen", "embed", "store", "graph"};
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    log::Event e = log::Debug();
    std::chrono::nanoseconds covered{0};
    for (int i = 0; i < Count; ++i) {
      // A stage entered many times, such as once per page, appears here as the sum of all its
      // scopes.
      e.Int(std::string(kNames[i]) + "_ms", ms(wall_[i])).Int(std::string(kNames[i]) + "_cpu_ms", ms(cpu_[i]));
      covered += wall_[i];
    }
    // A run of 1000 ms whose stages add up to 900 ms reports 100 ms here; duplicate indexing falls
    // into this part, as no scope covers it.
    e.Int("other_ms", ms(run - covered)).Msg("synchronization stage times");
  }

 private:
  // CPU time of the calling thread; the whole run is on one thread.
  static std::chrono::nanoseconds threadCPU() {
    // This clock counts only the calling thread, so a scope must begin and end on the same thread
    // for the difference to mean anything.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  std::array<std::chrono::nanoseconds, Count> wall_{};
  std::array<std::chrono::nanoseconds, Count> cpu_{};
};

// Null when the repository does not implement quarantine storage; ScreenChunks is handed the
// pointer as it is.
repository::QuarantineStore* QuarantineStoreOf(repository::Repository& repo) {
  return dynamic_cast<repository::QuarantineStore*>(&repo);
}

Syncer::Syncer(source::ConfluenceSource& src, Chunker chunker, aigw::Client& client, repository::Repository& repo)
    : src_(src), chunker_(std::move(chunker)), aigw_(client), repo_(repo) {}

std::unique_ptr<Syncer> NewSyncer(source::ConfluenceSource& src, Chunker chunker, aigw::Client& client,
                                  repository::Repository& repo) {
  return std::make_unique<Syncer>(src, std::move(chunker), client, repo);
}

bool Syncer::TryStart() {
  bool expected = false;
  // Test and set are one atomic step, so of several simultaneous callers only one sees true. That
  // caller owes a Done(), without which every later run is refused.
  return syncing_.compare_exchange_strong(expected, true);
}

void Syncer::Done() { syncing_.store(false); }

Result<model::SyncResponse> Syncer::Sync(const Context& ctx, const std::vector<std::string>& spaceKeys,
                                         bool forceAll) {
  // The guard below is built only after the flag has been won; a refused call therefore returns
  // without clearing the flag of the run in progress.
  if (!TryStart()) return base::Fail("sync is already in progress");
  struct doneOnExit {
    Syncer* s;
    ~doneOnExit() { s->Done(); }
  } guard{this};
  return syncHoldingLock(ctx, spaceKeys, forceAll);
}

// The result may refer into perRun, so the caller has to keep perRun alive as long as it uses the
// chunker. When perRun holds nothing after the source was asked, or no source is set, the Syncer's
// own chunker serves.
const Chunker& Syncer::chunkerFor(const Context& ctx, std::optional<Chunker>& perRun) const {
  if (chunkerSource_) perRun = chunkerSource_(ctx);
  return perRun ? *perRun : chunker_;
}

Result<model::SyncResponse> Syncer::syncHoldingLock(const Context& ctx, const std::vector<std::string>& spaceKeys,
                                                    bool forceAll) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<stageClock> clock;
  if (log::Enabled(log::Level::Debug)) clock.emplace();
  // Points at a local of this function. The clearOnExit object is declared after the clock and so
  // is destroyed before it, which keeps stages_ from dangling on any return path.
  stages_ = clock ? &*clock : nullptr;
  struct clearOnExit {
    stageClock*& stages;
    ~clearOnExit() { stages = nullptr; }
  } clear{stages_};
  log::Info()
      .Str("source", src_.Name())
      .Strs("spaces", spaceKeys)
      .Bool("force_all", forceAll)
      .Msg("starting confluence synchronization...");

  std::vector<std::string> targets = spaceKeys;
  // No keys given means every enabled space; keys given explicitly are taken as they are, without
  // looking at the Enabled flag.
  if (targets.empty()) {
    auto spaces = repo_.ListSpaces(ctx);
    if (!spaces) return base::Wrapped("list spaces", spaces.error());
    for (const auto& s : *spaces)
      if (s.Enabled) targets.push_back(s.SpaceKey);
  }

  std::optional<Chunker> perRun;
  // Chosen once, so that all pages of the run are cut by the same chunker.
  const Chunker& chunker = chunkerFor(ctx, perRun);

  std::vector<spaceResult> results;
  results.reserve(targets.size());
  for (const auto& key : targets) {
    spaceResult& res = results.emplace_back();
    res.spaceKey = key;
    // Taken before the fetch: a page edited while the space is being processed is then later than
    // the stored poll time and falls into the next run's interval.
    res.pollStartedAt = base::Time::Now();
    syncSpace(ctx, chunker, forceAll, res);
    // Checked after each space, since syncSpace returns nothing and leaves a run-ending error in
    // abort_.
    if (abort_) break;
  }
  if (abort_) {
    // The error is copied out and abort_ cleared, because the Syncer is reused and a leftover
    // value would end the next run after its first page. Returning here skips all the bookkeeping
    // below, so no poll time moves forward for spaces already finished in this run.
    base::Error err = *abort_;
    abort_.reset();
    return base::Fail(err);
  }

  int64_t totalPages = 0, totalChunks = 0, totalErrors = 0;
  for (const auto& r : results) {
    totalPages += r.pages;
    totalChunks += r.chunks;
    totalErrors += r.errors;
  }

  // Bookkeeping writes are best effort: a failure here must not hide what was indexed.
  for (const auto& r : results) {
    if (r.skipped) {
      metrics::SyncEventsTotal("space", "skipped").Increment();
      continue;  // the run that holds the space writes its state
    }
    // The poll time is the starting point of the next incremental fetch. For a space marked as
    // failed it stays where it was, so the next run asks for the same interval again instead of
    // passing over what was missed.
    if (!r.failed) (void)repo_.UpdateSyncState(ctx, r.spaceKey, r.pollStartedAt, r.pages, r.errors);
    std::string status = "success", errText;
    if (r.errors > 0) {
      status = statusFor(r.errors, r.pages);
      // A fetch error says more than a count and is preferred; page errors are reported only by
      // their number.
      errText = r.fetchErr ? r.fetchErr->message() : errorsDuringSync(r.errors);
    }
    (void)repo_.UpdateSpaceSyncStatus(ctx, r.spaceKey, status, errText, r.pages, r.chunks);
    metrics::SyncEventsTotal("space", status).Increment();
  }

  const std::string status = statusFor(totalErrors, totalPages);
  std::string message;
  if (totalErrors >= 1) {
    message = errorsDuringSync(totalErrors);
    // When nothing at all was synced, the first fetch error in target order replaces the count. If
    // pages were fetched but each one failed, there is no fetch error and the count stays.
    if (totalPages == 0) {
      for (const auto& r : results) {
        if (r.fetchErr) {
          message = r.fetchErr->message();
          break;
        }
      }
    }
  }

  // Cached answers may rest on chunks this run has replaced or deleted. A run that synced no page
  // leaves the cache warm.
  if (totalPages > 0) (void)repo_.ClearQueryCache(ctx);

  model::SyncLog entry;
  entry.SpaceKey = base::Join(targets, ",");
  entry.TriggerType = "sync";
  entry.Status = status;
  entry.PagesSynced = totalPages;
  entry.ChunksTotal = totalChunks;
  entry.ErrorsCount = totalErrors;
  entry.ErrorMessage = message;
  entry.DurationMs = millisSince(start);
  (void)repo_.InsertSyncLog(ctx, entry);

  metrics::SyncEventsTotal("sync", status).Increment();
  updateChunksGauge(ctx);

  model::SyncResponse resp;
  resp.Status = status;
  resp.PagesSynced = totalPages;
  resp.ChunksTotal = totalChunks;
  resp.ErrorsCount = totalErrors;
  resp.DurationMs = millisSince(start);
  // Takes the first space in target order that has an error; within a space the fetch error comes
  // before a page error.
  for (const auto& r : results) {
    if (r.fetchErr || r.firstPageErr) {
      resp.FirstError = (r.fetchErr ? *r.fetchErr : *r.firstPageErr).message();
      break;
    }
  }
  if (clock) clock->Log(std::chrono::steady_clock::now() - start);
  log::Info()
      .Int("pages_synced", resp.PagesSynced)
      .Int("chunks_total", resp.ChunksTotal)
      .Int("errors", resp.ErrorsCount)
      .Str("status", resp.Status)
      .Int("duration_ms", resp.DurationMs)
      .Msg("confluence synchronization finished");
  return resp;
}

void Syncer::syncSpace(const Context& ctx, const Chunker& chunker, bool forceAll, spaceResult& res) {
  // One run per space across processes: an overlapping run (a slow one and the next
  // scheduled one) leaves the space to the run that has it instead of paying for every
  // embedding twice. The lock ends with the space's processing; a run that starts the space
  // before this one has written its poll time repeats some of the work, nothing worse.
  std::unique_ptr<repository::SpaceLocker::Lock> lock;
  // Locking across processes is an optional ability of the repository; without it the space is
  // processed unlocked, and only syncing_ keeps runs of this Syncer apart.
  if (auto* locker = dynamic_cast<repository::SpaceLocker*>(&repo_)) {
    // There are three outcomes: an error fails the space, an empty pointer means another run has
    // it, and a lock lets the work go on.
    auto held = locker->TryLockSpace(ctx, res.spaceKey);
    if (!held) {
      log::Error().Err(held.error()).Str("space", res.spaceKey).Msg("lock space failed");
      res.fail();
      res.fetchErr = held.error();
      return;
    }
    if (!*held) {
      log::Warn().Str("space", res.spaceKey).Msg("space is being synchronized by another run, skipped");
      res.skipped = true;
      return;
    }
    // Moved to the function's scope so that it is held until syncSpace returns, through fetching
    // and all page writes.
    lock = std::move(*held);
  }

  // Stays empty for a forced run, for a space never polled and when the poll time cannot be read;
  // the source is then asked without a lower time limit, which costs repeated work but misses
  // nothing.
  std::optional<base::Time> since;
  if (!forceAll) {
    auto last = repo_.GetLastPollTime(ctx, res.spaceKey);
    if (last && *last) since = **last;
  }

  Result<std::vector<model::RawPage>> pages;
  auto space = repo_.GetSpace(ctx, res.spaceKey);
  // Without a readable space record the fetch goes by the key alone. With one, the record itself
  // is passed, so that its selection settings can apply.
  if (!space) {
    stageClock::Scope fetching(stages_, stageClock::Fetch);
    pages = src_.FetchPages(ctx, {res.spaceKey}, since);
    if (!pages) log::Error().Err(pages.error()).Str("space", res.spaceKey).Msg("fetch pages failed");
  } else {
    stageClock::Scope fetching(stages_, stageClock::Fetch);
    pages = src_.FetchSelectivePages(ctx, *space, since);
    if (!pages) log::Error().Err(pages.error()).Str("space", res.spaceKey).Msg("fetch selective pages failed");
  }
  if (!pages) {
    res.fail();
    res.fetchErr = pages.error();
    return;
  }

  log::Info().Str("space", res.spaceKey).Int("pages_count", static_cast<int64_t>(pages->size()))
      .Msg("fetched pages from source");
  syncPages(ctx, chunker, *pages, res);
}

void Syncer::syncPages(const Context& ctx, const Chunker& chunker, const std::vector<model::RawPage>& pages,
                       spaceResult& res) {
  const auto started = std::chrono::steady_clock::now();
  auto nextReport = started + progressInterval_;
  for (size_t done = 0; done < pages.size();) {
    auto stored = syncPage(ctx, chunker, pages[done]);
    // Comes before the counting, because an abort belongs to the run and is not one more failed
    // page of this space.
    if (abort_) return;
    ++done;
    if (!stored) {
      res.fail();
      // Only the first page error is kept for the response; the later ones are in the log.
      if (!res.firstPageErr) res.firstPageErr = stored.error();
    } else {
      // Deleted pages count here as well, adding no chunks.
      ++res.pages;
      res.chunks += *stored;
    }

    const auto now = std::chrono::steady_clock::now();
    // The last page gives no progress line, as the closing message of the run follows.
    if (now < nextReport || done == pages.size()) continue;
    nextReport = now + progressInterval_;
    const double seconds = std::chrono::duration<double>(now - started).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    // With 50 of 200 pages done in 25 seconds the rate is 2 pages per second, leaving 150 / 2 = 75
    // seconds.
    const double remaining = rate > 0 ? static_cast<double>(pages.size() - done) / rate : 0;
    log::Info()
        .Str("space", res.spaceKey)
        .Int("pages_done", static_cast<int64_t>(done))
        .Int("pages_fetched", static_cast<int64_t>(pages.size()))
        .Int("chunks", res.chunks)
        .Int("errors", res.errors)
        .Float("pages_per_second", std::round(rate * 100) / 100)
        .Int("eta_seconds", static_cast<int64_t>(std::ceil(remaining)))
        .Msg("synchronization progress");
  }
}

// Returns the number of chunks stored, 0 for a deletion. The steps that can fail the page come
// first, and storing is the last of them; what follows is best effort and cannot change the
// result.
Result<int64_t> Syncer::syncPage(const Context& ctx, const Chunker& chunker, const model::RawPage& page) {
  if (page.Operation == "delete") {
    stageClock::Scope storing(stages_, stageClock::Store);
    auto deleted = repo_.SoftDeletePage(ctx, page.PageID);
    if (!deleted) {
      log::Error().Err(deleted.error()).Str("page_id", page.PageID).Msg("soft delete page failed");
      return base::Fail(deleted.error());
    }
    return 0;
  }

  auto chunked = [&] {
    stageClock::Scope chunking(stages_, stageClock::Chunk);
    return chunker.ChunkPage(page);
  }();
  if (!chunked) {
    log::Error().Err(chunked.error()).Str("page_id", page.PageID).Msg("chunk page failed");
    return base::Fail(chunked.error());
  }
  // From here on only the screened chunks are used. If none is kept, no embedding request is made,
  // but the replace call still runs with an empty list.
  std::vector<model::Chunk> kept = [&] {
    stageClock::Scope screening(stages_, stageClock::Screen);
    return ScreenChunks(ctx, std::move(*chunked), QuarantineStoreOf(repo_));
  }();

  {
    stageClock::Scope embedding(stages_, stageClock::Embed);
    // Done before anything is written, so a page whose embedding fails keeps its stored chunks and
    // restrictions as they were.
    if (auto embedded = embedChunks(ctx, page.PageID, kept); !embedded) return base::Fail(embedded.error());
  }

  {
    stageClock::Scope storing(stages_, stageClock::Store);
    // Restrictions go first: when they cannot be written the old chunks stay in place, so a
    // page never becomes readable under a weaker access list than it has.
    if (auto acl = storePageACL(ctx, page); !acl) {
      log::Error().Err(acl.error()).Str("page_id", page.PageID).Msg("store page restrictions failed, page skipped");
      return base::Fail(acl.error());
    }
    if (auto replaced = repo_.ReplacePageChunks(ctx, page.PageID, kept); !replaced) {
      log::Error().Err(replaced.error()).Str("page_id", page.PageID).Msg("replace page chunks failed");
      return base::Fail(replaced.error());
    }
  }

  // These steps run only after the chunks are stored, and each is skipped when its component is
  // not set. Their failures are logged inside them, so the page still counts as synced.
  if (enricher_) enrichPage(ctx, page, kept);
  if (dedup_) indexDuplicates(ctx, kept);
  if (notifier_) notifier_->PageUpdated(ctx, page.PageID, page.SpaceKey, page.Title, page.URL);
  return static_cast<int64_t>(kept.size());
}

// Fills in the vectors batch by batch, in chunk order. On a failure the chunks of earlier batches
// already carry vectors, but syncPage then drops the whole list, so no half-embedded page is
// stored.
Status Syncer::embedChunks(const Context& ctx, const std::string& pageID, std::vector<model::Chunk>& chunks) {
  std::vector<std::string> texts;
  for (size_t from = 0; from < chunks.size(); from += kEmbeddingBatchSize) {
    // The last batch may be smaller: with a batch size of 32, 70 chunks would go out as 0 to 32,
    // 32 to 64 and 64 to 70.
    const size_t to = std::min(from + kEmbeddingBatchSize, chunks.size());
    texts.clear();
    for (size_t i = from; i < to; ++i) texts.push_back(chunks[i].ChunkText);
    auto vectors = aigw_.GetEmbeddings(ctx, texts, false);
    if (!vectors && base::Is(vectors.error(), aigw::ErrDimensionMismatch)) {
      // Vectors of the wrong dimension concern the configured model and not this page, so the
      // error is left in abort_, where syncPages and syncHoldingLock find it and stop.
      abort_ = vectors.error();
      return base::Fail(vectors.error());
    }
    if (!vectors) {
      log::Error()
          .Err(vectors.error())
          .Str("page_id", pageID)
          .Int("from", static_cast<int64_t>(from))
          .Int("to", static_cast<int64_t>(to))
          .Msg("batch embeddings failed");
      return base::Fail(vectors.error());
    }
    // The client keeps one position per text and leaves those the gateway did not answer
    // empty: a missing vector is a missing answer, not an embedding to store.
    const bool missing = std::any_of(vectors->begin(), vectors->end(), [](const auto& v) { return v.empty(); });
    if (vectors->size() != to - from || missing) {
      log::Error().Str("page_id", pageID).Msg("embeddings count mismatch");
      return base::Fail("embeddings count mismatch");
    }
    for (size_t i = from; i < to; ++i) chunks[i].Embedding = std::move((*vectors)[i - from]);
  }
  return {};
}

Status Syncer::storePageACL(const Context& ctx, const model::RawPage& page) {
  // The list is handed over even when empty, so the store also learns of a page that no longer has
  // restrictions.
  if (auto* acl = dynamic_cast<repository::PageACLWriter*>(&repo_))
    return acl->SetPageACL(ctx, page.PageID, page.ReadRestrictions);
  // A repository without access lists may take unrestricted pages only. Refusing the others here
  // makes syncPage return before their chunks are written.
  if (!page.ReadRestrictions.empty())
    return base::Fail("page has read restrictions but the repository cannot store them");
  return {};
}

void Syncer::enrichPage(const Context& ctx, const model::RawPage& page, const std::vector<model::Chunk>& chunks) {
  graph::Page gp;
  gp.PageID = page.PageID;
  gp.SpaceKey = page.SpaceKey;
  gp.Title = page.Title;
  gp.Format = "xhtml";
  gp.Body = page.BodyStorage;
  gp.AncestorIDs = page.AncestorIDs;

  if (auto* store = dynamic_cast<repository::GraphStore*>(&repo_)) {
    stageClock::Scope storing(stages_, stageClock::Store);
    // Filled by position, so the order must follow the fields of PageSource. DocKey and
    // Breadcrumbs are not set above and go in with their defaults.
    repository::PageSource ps{gp.PageID, gp.SpaceKey, gp.Title, gp.Format, gp.Body, gp.DocKey, gp.Breadcrumbs,
                              gp.AncestorIDs};
    // A failed save is counted and logged, and the enrichment still runs, since it works from gp
    // and not from the stored copy.
    if (auto saved = store->SavePageSource(ctx, ps); !saved) {
      metrics::EnrichErrorsTotal("source").Increment();
      log::Warn().Err(saved.error()).Str("page_id", page.PageID).Msg("save page source failed");
    }
  }
  base::Status enriched;
  {
    stageClock::Scope linking(stages_, stageClock::Graph);
    enriched = enricher_->Enrich(ctx, gp, chunks);
  }
  if (!enriched) {
    metrics::EnrichErrorsTotal("enrich").Increment();
    log::Warn().Err(enriched.error()).Str("page_id", page.PageID).Msg("graph enrichment failed, page stays indexed");
  }
}

void Syncer::indexDuplicates(const Context& ctx, const std::vector<model::Chunk>& chunks) {
  // Read anew for each page, so a changed setting takes effect in the middle of a run. If the read
  // fails, the lookups below work on an empty set of values.
  params::Values settings;
  if (auto all = repo_.GetAllSettings(ctx)) settings = params::Values(*all);
  if (!settings.Bool("dedup_enabled")) return;
  const double strictCosine = settings.Float("dedup_cosine_strict");
  const double nearCosine = settings.Float("dedup_cosine_near");
  const double nearJaccard = settings.Float("dedup_jaccard_near");
  for (const auto& c : chunks) {
    // A chunk has to be indexed before its duplicates are looked for; when indexing fails only
    // that chunk is left out and the loop goes on.
    if (auto indexed = dedup_->IndexChunk(ctx, c, nearJaccard); !indexed) {
      log::Warn().Err(indexed.error()).Str("chunk_id", c.ChunkID).Msg("failed to index chunk minhash");
      continue;
    }
    if (auto processed = dedup_->ProcessDuplicates(ctx, c, strictCosine, nearCosine, nearJaccard); !processed)
      log::Warn().Err(processed.error()).Str("chunk_id", c.ChunkID).Msg("failed to process chunk duplicates");
  }
}

// When the repository cannot count chunks, or the count fails, the gauge keeps its previous value
// instead of dropping to zero.
void Syncer::updateChunksGauge(const Context& ctx) {
  auto* counter = dynamic_cast<repository::ChunkCounter*>(&repo_);
  if (!counter) return;
  auto n = counter->CountActiveChunks(ctx);
  if (!n) {
    log::Warn().Err(n.error()).Msg("failed to count active chunks for metrics");
    return;
  }
  metrics::ChunksTotal().Set(static_cast<double>(*n));
}

}  // namespace lorewell::ingestion
