#include "syncer/syncer.h"

#include <algorithm>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/screening.h"
#include "metrics/metrics.h"
#include "params/params.h"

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

// Bookkeeping after a cut-off run still gets written, within this much time of its own.
constexpr auto kBookkeepingTimeout = std::chrono::seconds(10);

// How far apart the runs of one cooperative round may start (pods of one Job, timers of one
// host): while others are going on, a space one of them recorded within this time before this
// run listed the spaces is left to it.
constexpr auto kRoundStartSkew = std::chrono::seconds(30);

// How a run that ended early says so, from its context's error.
std::string cutOffText(const Context& ctx) {
  auto err = ctx.Err();
  if (err && base::Is(*err, base::ErrDeadlineExceeded)) return "sync cut off by its deadline";
  return "sync interrupted";
}

// "acl_refresh_interval" as a duration (default 1h); "sync_prune_max_share" as a share
// between 0 and 1 (default 0.5). Values that do not parse take the default.
base::Duration aclRefreshInterval(const std::map<std::string, std::string>& settings) {
  auto it = settings.find("acl_refresh_interval");
  if (it != settings.end())
    if (auto d = base::ParseDuration(it->second)) return *d;
  return std::chrono::hours(1);
}

double pruneMaxShare(const std::map<std::string, std::string>& settings) {
  auto it = settings.find("sync_prune_max_share");
  if (it == settings.end()) return 0.5;
  const std::string& v = it->second;
  char* end = nullptr;
  double share = std::strtod(v.c_str(), &end);
  if (v.empty() || end != v.c_str() + v.size() || !(share >= 0 && share <= 1)) return 0.5;
  return share;
}

// "success" without errors; with errors "partial_error" when something was synced, else "error".
std::string statusFor(int64_t errors, int64_t pages) {
  if (errors < 1) return "success";
  return pages != 0 ? "partial_error" : "error";
}

// Database text cannot hold NUL, and a value cut at one would name something else (an id
// "victim\0x" is the page "victim"): a page carrying one is refused whole, before anything
// of it is written. The error names the first such field.
Status refuseNUL(const model::RawPage& page) {
  auto bad = [](std::string_view field) { return base::Fail(fmt::format("page field {} holds a NUL byte", field)); };
  auto has = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has(page.PageID)) return bad("page_id");
  if (has(page.SpaceKey)) return bad("space_key");
  if (has(page.Title)) return bad("title");
  if (has(page.URL)) return bad("url");
  if (has(page.BodyStorage)) return bad("body_storage");
  if (has(page.Operation)) return bad("operation");
  for (const auto& level : page.ReadRestrictions)
    if (std::any_of(level.begin(), level.end(), has)) return bad("read_restrictions");
  if (std::any_of(page.AncestorIDs.begin(), page.AncestorIDs.end(), has)) return bad("ancestor_ids");
  return {};
}

// Whether a listed item can be a page at all: it has an id and nothing refuseNUL refuses.
bool wellFormed(const model::RawPage& page) { return !page.PageID.empty() && refuseNUL(page).has_value(); }

// The graph's record of a page, which is also its stored page source. An attachment has no
// body of its own: its record names it (the file name is its title) and its page.
graph::Page graphPage(const model::RawPage& page, bool attachment) {
  graph::Page gp;
  gp.PageID = page.PageID;
  gp.SpaceKey = page.SpaceKey;
  gp.Title = page.Title;
  gp.Format = attachment ? std::string(graph::kFormatAttachment) : "xhtml";
  gp.Body = page.BodyStorage;
  gp.AncestorIDs = page.AncestorIDs;
  return gp;
}

// A digest of everything the graph enricher reads for a page besides the database: the
// graph inputs of the run, the page record, its chunks and what its title links resolve to.
// Each part goes in with its length, so that no two different inputs read alike.
std::string graphFingerprint(const std::string& inputs, const graph::Page& page,
                             const std::vector<model::Chunk>& chunks, const std::string& resolution) {
  std::string text;
  auto add = [&](std::string_view part) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  };
  for (std::string_view part :
       {std::string_view(inputs), std::string_view(page.SpaceKey), std::string_view(page.Title),
        std::string_view(page.Format), std::string_view(page.DocKey), std::string_view(page.Breadcrumbs),
        std::string_view(page.Body), std::string_view(resolution)})
    add(part);
  add(std::to_string(page.AncestorIDs.size()));
  for (const auto& a : page.AncestorIDs) add(a);
  add(std::to_string(chunks.size()));
  for (const auto& c : chunks)
    for (std::string_view part :
         {std::string_view(c.ChunkID), std::string_view(c.Section), std::string_view(c.Breadcrumbs),
          std::string_view(c.ContentType), std::string_view(c.ChunkText)})
      add(part);
  return base::Sha256Hex(text);
}

}  // namespace

// Wall-clock and CPU time of each stage of one run, reported in one debug event at its end,
// so that a benchmark can tell our own work (CPU time) from waiting on the database and the
// HTTP peers (wall time minus CPU time). It exists only while a run is going on with debug
// logging enabled; without it a measured step costs one null test. With it, a step costs four
// clock reads: microseconds per page against milliseconds of database and network work.
class Syncer::stageClock {
 public:
  enum Stage { Fetch, Chunk, Screen, Embed, Store, Graph, Count };

  class Scope {
   public:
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
      e.Int(std::string(kNames[i]) + "_ms", ms(wall_[i])).Int(std::string(kNames[i]) + "_cpu_ms", ms(cpu_[i]));
      covered += wall_[i];
    }
    e.Int("other_ms", ms(run - covered)).Msg("synchronization stage times");
  }

 private:
  // CPU time of the calling thread; the whole run is on one thread.
  static std::chrono::nanoseconds threadCPU() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  std::array<std::chrono::nanoseconds, Count> wall_{};
  std::array<std::chrono::nanoseconds, Count> cpu_{};
};

repository::QuarantineStore* QuarantineStoreOf(repository::Repository& repo) {
  return dynamic_cast<repository::QuarantineStore*>(&repo);
}

Syncer::Syncer(source::ConfluenceSource& src, Chunker chunker, aigw::Client& client, repository::Repository& repo)
    : src_(src),
      attachments_(src, dynamic_cast<repository::AttachmentStore*>(&repo)),
      chunker_(std::move(chunker)),
      aigw_(client),
      repo_(repo) {}

std::unique_ptr<Syncer> NewSyncer(source::ConfluenceSource& src, Chunker chunker, aigw::Client& client,
                                  repository::Repository& repo) {
  return std::make_unique<Syncer>(src, std::move(chunker), client, repo);
}

bool Syncer::TryStart() {
  bool expected = false;
  return syncing_.compare_exchange_strong(expected, true);
}

void Syncer::Done() { syncing_.store(false); }

Result<model::SyncResponse> Syncer::Sync(const Context& ctx, const std::vector<std::string>& spaceKeys, bool forceAll) {
  if (!TryStart()) return base::Fail("sync is already in progress");
  struct doneOnExit {
    Syncer* s;
    ~doneOnExit() { s->Done(); }
  } guard{this};
  return syncHoldingLock(ctx, spaceKeys, forceAll);
}

const Chunker& Syncer::chunkerFor(const Context& ctx, std::optional<Chunker>& perRun) const {
  if (chunkerSource_) perRun = chunkerSource_(ctx);
  return perRun ? *perRun : chunker_;
}

Result<model::SyncResponse> Syncer::syncHoldingLock(const Context& ctx, const std::vector<std::string>& spaceKeys,
                                                    bool forceAll) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<stageClock> clock;
  if (log::Enabled(log::Level::Debug)) clock.emplace();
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

  auto chosen = chooseSpaces(ctx, spaceKeys);
  if (!chosen) return std::unexpected(chosen.error());
  const std::vector<std::string>& targets = chosen->keys;

  std::optional<Chunker> perRun;
  const Chunker& chunker = chunkerFor(ctx, perRun);
  prepareRun(ctx, forceAll);

  // No new space or page starts once the run is cancelled or past its deadline, nor once the
  // embedding model or gateway has shown it cannot serve (the run stops: abort_), nor past
  // the -max-spaces limit. What was stored stays stored; every space taken is recorded as it
  // ends, before its lock goes, and the rest of the run's spaces below.
  std::vector<spaceResult> results;
  results.reserve(targets.size());
  runProgress progress;
  if (chosen->cooperative)
    takeByNeed(ctx, chunker, forceAll, *chosen, results, progress);
  else
    takeListed(ctx, chunker, forceAll, *chosen, results, progress);
  if (progress.left > 0)
    log::Info()
        .Int("max_spaces", maxSpaces_)
        .Int("spaces_left", static_cast<int64_t>(progress.left))
        .Msg("space limit reached, the other spaces are left to the next run");
  const std::optional<Error>& stopped = progress.stopped;

  const std::string stopText = stopped ? stopped->message() : "";
  const bool cutOff = ctx.Done();
  const std::string cutText = cutOff ? cutOffText(ctx) : "";
  for (auto& r : results)
    if (!r.recorded && (r.stopped || r.cutOff)) r.fail();
  // The run's own context may be spent: the bookkeeping gets a short one of its own.
  const Context book = cutOff ? base::WithTimeout(base::WithoutCancel(ctx), kBookkeepingTimeout) : ctx;

  int64_t totalPages = 0, totalChunks = 0, totalErrors = 0;
  int64_t filesIndexed = 0, filesSkipped = 0, filesFailed = 0, filesUnchanged = 0;
  std::vector<std::string> skipped, keys;
  for (const auto& r : results) {
    filesIndexed += r.attachmentsIndexed;
    filesSkipped += r.attachmentsSkipped;
    filesFailed += r.attachmentsFailed;
    filesUnchanged += r.attachmentsUnchanged;
    totalPages += r.pages;
    totalChunks += r.chunks;
    totalErrors += r.errors;
    keys.push_back(r.spaceKey);
    if (r.skipped) skipped.push_back(r.spaceKey);
  }
  const bool allSkipped = !results.empty() && skipped.size() == results.size();

  // The spaces the run did not take: skipped, refused, or never started after a stop or the
  // deadline.
  for (auto& r : results)
    if (!r.recorded) recordSpace(book, r, r.stopped ? stopText : r.cutOff ? cutText : "");

  // A run that stopped failed, whatever it stored before; one that found every space held by
  // another run did nothing, which is no success of its own.
  std::string status = statusFor(totalErrors, totalPages);
  std::string message;
  if (totalErrors >= 1) {
    message = errorsDuringSync(totalErrors);
    if (totalPages == 0) {
      for (const auto& r : results) {
        if (r.fetchErr) {
          message = r.fetchErr->message();
          break;
        }
      }
    }
    if (cutOff) message = fmt::format("{} after {} pages ({})", cutText, totalPages, errorsDuringSync(totalErrors));
  }
  if (stopped) {
    status = "error";
    message = fmt::format("sync stopped after {} pages: {}", totalPages, stopText);
  } else if (allSkipped) {
    status = "skipped";
    message = "every space is being synchronized by another run: " + base::Join(skipped, ",");
  }

  // Deleted and pruned pages count as synced: the cache may hold answers built on them.
  if (totalPages > 0) (void)repo_.ClearQueryCache(book);

  model::SyncLog entry;
  entry.SpaceKey = base::Join(keys, ",");
  entry.TriggerType = "sync";
  entry.Status = status;
  entry.PagesSynced = totalPages;
  entry.ChunksTotal = totalChunks;
  entry.ErrorsCount = totalErrors;
  entry.ErrorMessage = message;
  entry.DurationMs = millisSince(start);
  (void)repo_.InsertSyncLog(book, entry);

  metrics::SyncEventsTotal("sync", status).Increment();
  updateChunksGauge(book);

  model::SyncResponse resp;
  resp.Status = status;
  resp.PagesSynced = totalPages;
  resp.ChunksTotal = totalChunks;
  resp.ErrorsCount = totalErrors;
  resp.DurationMs = millisSince(start);
  resp.Skipped = skipped;
  resp.AttachmentsIndexed = filesIndexed;
  resp.AttachmentsSkipped = filesSkipped;
  resp.AttachmentsFailed = filesFailed;
  resp.AttachmentsUnchanged = filesUnchanged;
  if (stopped) resp.FirstError = stopText;
  for (const auto& r : results) {
    if (!resp.FirstError.empty()) break;
    if (r.fetchErr || r.firstPageErr) resp.FirstError = (r.fetchErr ? *r.fetchErr : *r.firstPageErr).message();
  }
  if (resp.FirstError.empty() && totalErrors > 0) resp.FirstError = message;
  if (clock) clock->Log(std::chrono::steady_clock::now() - start);
  log::Event finished = log::Info();
  finished.Int("pages_synced", resp.PagesSynced)
      .Int("chunks_total", resp.ChunksTotal)
      .Int("errors", resp.ErrorsCount)
      .Int("attachments_indexed", resp.AttachmentsIndexed)
      .Int("attachments_skipped", resp.AttachmentsSkipped)
      .Int("attachments_failed", resp.AttachmentsFailed)
      .Int("attachments_unchanged", resp.AttachmentsUnchanged)
      .Str("status", resp.Status)
      .Int("duration_ms", resp.DurationMs);
  if (!skipped.empty()) finished.Str("skipped", base::Join(skipped, ","));
  if (cutOff) finished.Str("cut_off", cutText);
  finished.Msg("confluence synchronization finished");
  return resp;
}

Syncer::spaceResult Syncer::newResult(const std::string& key) {
  spaceResult res;
  res.spaceKey = key;
  res.pollStartedAt = base::Time::Now();
  return res;
}

Syncer::taking Syncer::takeCounted(const Context& ctx, const Chunker& chunker, bool forceAll, spaceResult& res,
                                   const std::optional<base::Time>* listedAttempt, runProgress& progress) {
  const taking t = takeSpace(ctx, chunker, forceAll, res, listedAttempt);
  if (t == taking::Taken || t == taking::Failed) ++progress.taken;
  if (abort_) progress.stopped = std::exchange(abort_, std::nullopt);
  return t;
}

bool Syncer::limitReached(const runProgress& progress) const { return maxSpaces_ > 0 && progress.taken >= maxSpaces_; }

void Syncer::takeListed(const Context& ctx, const Chunker& chunker, bool forceAll, const runSpaces& chosen,
                        std::vector<spaceResult>& results, runProgress& progress) {
  for (size_t i = 0; i < chosen.keys.size(); ++i) {
    if (limitReached(progress)) {
      progress.left = chosen.keys.size() - i;
      return;
    }
    spaceResult& res = results.emplace_back(newResult(chosen.keys[i]));
    if (auto bpmn = chosen.bpmn.find(res.spaceKey); bpmn != chosen.bpmn.end()) {
      refuseBPMNSpace(res, bpmn->second);
    } else if (progress.stopped) {
      res.stopped = true;  // never started
    } else if (ctx.Done()) {
      res.cutOff = true;
    } else if (takeCounted(ctx, chunker, forceAll, res, nullptr, progress) == taking::Held) {
      log::Warn().Str("space", res.spaceKey).Msg("space is being synchronized by another run, skipped");
      res.skipped = true;
    }
  }
}

void Syncer::takeByNeed(const Context& ctx, const Chunker& chunker, bool forceAll, runSpaces& chosen,
                        std::vector<spaceResult>& results, runProgress& progress) {
  // The spaces found held are tried again after a pass that took one: their run may have
  // died (the lock went with its connection) or finished them (then they are left to it).
  // Only the spaces it takes are the run's; those still held at its end are named as skipped.
  std::vector<std::string> pending = chosen.keys;
  std::set<std::string> held;
  bool ended = false;
  while (!pending.empty() && !ended) {
    std::vector<std::string> stillHeld;
    bool tookOne = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (ctx.Done() || progress.stopped || limitReached(progress)) {
        if (limitReached(progress)) progress.left = pending.size() - i;
        ended = true;
        break;
      }
      spaceResult res = newResult(pending[i]);
      const taking t = takeCounted(ctx, chunker, forceAll, res, &chosen.attemptedAt[res.spaceKey], progress);
      if (t == taking::Held) {
        held.insert(res.spaceKey);
        stillHeld.push_back(res.spaceKey);
        continue;
      }
      held.erase(res.spaceKey);
      if (t == taking::TakenElsewhere) continue;
      tookOne = true;
      results.push_back(std::move(res));
    }
    if (!tookOne) break;
    pending = std::move(stillHeld);
  }
  for (const auto& key : chosen.keys) {
    if (!held.contains(key)) continue;
    log::Warn().Str("space", key).Msg("space is being synchronized by another run, skipped");
    results.emplace_back(newResult(key)).skipped = true;
  }
}

Result<Syncer::runSpaces> Syncer::chooseSpaces(const Context& ctx, const std::vector<std::string>& spaceKeys) {
  auto bpmn = repo_.BPMNSpaces(ctx);
  if (!bpmn) return base::Wrapped("list spaces", bpmn.error());
  runSpaces out;
  if (!spaceKeys.empty()) {
    out.keys = spaceKeys;
    for (const auto& key : spaceKeys)
      if (auto it = bpmn->find(key); it != bpmn->end()) out.bpmn.insert(*it);
    return out;
  }
  auto spaces = repo_.ListSpaces(ctx);
  if (!spaces) return base::Wrapped("list spaces", spaces.error());
  std::vector<std::string> leftAlone;
  for (const auto& s : *spaces) {
    if (!s.Enabled) continue;
    if (bpmn->contains(s.SpaceKey))
      leftAlone.push_back(s.SpaceKey);
    else
      out.keys.push_back(s.SpaceKey);
  }
  if (!leftAlone.empty()) log::Info().Strs("spaces", leftAlone).Msg("spaces of BPMN sources left to flowkeeper");
  orderByNeed(ctx, *spaces, out);
  return out;
}

void Syncer::orderByNeed(const Context& ctx, const std::vector<model::Space>& spaces, runSpaces& out) {
  out.cooperative = true;
  // Runs started together (one CronJob's pods, one host's timers) do not start at the same
  // instant: while other cooperative runs are going on, what one of them recorded shortly
  // before this one listed its spaces is that round's work, not a space to take again. A run
  // after them (the next scheduled one, an operator's) takes every space.
  bool others = false;
  if (auto* locker = dynamic_cast<repository::SpaceLocker*>(&repo_)) {
    if (auto round = locker->JoinRound(ctx)) {
      others = round->others;
      out.round = std::move(round->lock);
    } else {
      log::Warn().Err(round.error()).Msg("join the round of cooperative runs failed, taking every space");
    }
  }
  std::optional<base::Time> roundStart;
  if (others)
    roundStart = base::Time::Now().Add(-std::chrono::duration_cast<std::chrono::microseconds>(kRoundStartSkew));
  struct need {
    std::string key;
    std::optional<base::Time> lastSuccess;  // none: never synchronized
  };
  std::vector<need> needs;
  std::vector<std::string> takenInRound;
  const std::set<std::string> wanted(out.keys.begin(), out.keys.end());
  for (const auto& s : spaces) {
    if (!wanted.contains(s.SpaceKey)) continue;
    if (roundStart && s.LastSyncAt && *s.LastSyncAt >= *roundStart) {
      takenInRound.push_back(s.SpaceKey);
      continue;
    }
    out.attemptedAt[s.SpaceKey] = s.LastSyncAt;
    // The poll time only a clean run moves is the last successful sync; an unreadable one
    // counts as none, which puts the space first.
    std::optional<base::Time> last;
    if (auto t = repo_.GetLastPollTime(ctx, s.SpaceKey)) last = *t;
    needs.push_back({s.SpaceKey, last});
  }
  std::stable_sort(needs.begin(), needs.end(), [](const need& a, const need& b) {
    if (!a.lastSuccess || !b.lastSuccess) return !a.lastSuccess && b.lastSuccess;
    return *a.lastSuccess < *b.lastSuccess;
  });
  out.keys.clear();
  for (auto& n : needs) out.keys.push_back(std::move(n.key));
  if (!takenInRound.empty())
    log::Info().Strs("spaces", takenInRound).Msg("spaces just synchronized by another run of this round left to it");
  log::Info().Strs("spaces", out.keys).Msg("spaces in order of need");
}

Syncer::taking Syncer::takeSpace(const Context& ctx, const Chunker& chunker, bool forceAll, spaceResult& res,
                                 const std::optional<base::Time>* listedAttempt) {
  // One run per space across processes: an overlapping run (a slow one and the next
  // scheduled one) leaves the space to the run that has it instead of paying for every
  // embedding twice, and runs started together divide the spaces. The outcome is recorded
  // while the lock is held, so whoever claims the space next sees it.
  std::unique_ptr<repository::SpaceLocker::Lock> lock;
  if (auto* locker = dynamic_cast<repository::SpaceLocker*>(&repo_)) {
    auto held = locker->TryLockSpace(ctx, res.spaceKey);
    if (!held) {
      log::Error().Err(held.error()).Str("space", res.spaceKey).Msg("lock space failed");
      res.fail();
      res.fetchErr = held.error();
      recordSpace(ctx, res, "");
      return taking::Failed;
    }
    if (!*held) return taking::Held;
    lock = std::move(*held);
  }
  if (listedAttempt) {
    auto now = repo_.GetSpace(ctx, res.spaceKey);
    if (now && now->LastSyncAt != *listedAttempt) {
      log::Info().Str("space", res.spaceKey).Msg("space was synchronized by another run meanwhile, left to it");
      return taking::TakenElsewhere;
    }
  }

  syncSpace(ctx, chunker, forceAll, res);
  std::string reason;
  if (abort_) {
    res.stopped = true;
    res.fail();
    reason = abort_->message();
  } else if (ctx.Done() && !res.fetchErr) {
    res.cutOff = true;
    res.fail();
    reason = cutOffText(ctx);
  }
  // A run cut off by its deadline or a signal still records the space, within a short
  // allowance of its own.
  if (ctx.Done())
    recordSpace(base::WithTimeout(base::WithoutCancel(ctx), kBookkeepingTimeout), res, reason);
  else
    recordSpace(ctx, res, reason);
  return taking::Taken;
}

void Syncer::recordSpace(const Context& ctx, spaceResult& r, const std::string& reason) {
  // Bookkeeping writes are best effort: a failure here must not hide what was indexed.
  r.recorded = true;
  if (r.skipped) {
    metrics::SyncEventsTotal("space", "skipped").Increment();
    return;  // the run that holds the space writes its state
  }
  if (r.bpmnSource) {
    metrics::SyncEventsTotal("space", "error").Increment();
    return;  // the space's row and counts are flowkeeper's
  }
  if (!r.failed) (void)repo_.UpdateSyncState(ctx, r.spaceKey, r.pollStartedAt, r.pages, r.errors);
  std::string status = "success", errText;
  if (r.errors > 0) {
    status = statusFor(r.errors, r.pages);
    errText = r.fetchErr ? r.fetchErr->message() : !reason.empty() ? reason : errorsDuringSync(r.errors);
  }
  (void)repo_.UpdateSpaceSyncStatus(ctx, r.spaceKey, status, errText, r.pages, r.chunks);
  metrics::SyncEventsTotal("space", status).Increment();
}

void Syncer::refuseBPMNSpace(spaceResult& res, const std::string& sourceID) {
  const Error err(fmt::format("space {} is kept by the BPMN source {}, not a Confluence space", res.spaceKey,
                              base::Quote(sourceID)));
  log::Error().Err(err).Str("space", res.spaceKey).Msg("space refused");
  res.fail();
  res.fetchErr = err;
  res.bpmnSource = true;
}

void Syncer::prepareRun(const Context& ctx, bool forceAll) {
  run_ = runSettings{};
  run_.forceAll = forceAll;
  std::map<std::string, std::string> settings;
  if (auto all = repo_.GetAllSettings(ctx)) settings = std::move(*all);
  run_.attachments = AttachmentSettingsFrom(settings);
  run_.aclRefreshInterval = aclRefreshInterval(settings);
  run_.pruneMaxShare = pruneMaxShare(settings);
  // A vector is reused only for the model that made it: an index that silently mixed two
  // models' vectors would rank nonsense.
  auto active = settings.find("embedding_active_model");
  const std::string activeModel = active != settings.end() ? active->second : "";
  run_.reuseVectors = !embeddingModel_.empty() && embeddingModel_ == activeModel;
  if (!run_.reuseVectors)
    log::Warn()
        .Str("embedding_model", embeddingModel_)
        .Str("active_model", activeModel)
        .Msg("embedding model is not the index's active model, every chunk is embedded again");
  if (auto* fresh = dynamic_cast<repository::FreshnessStore*>(&repo_))
    if (auto inputs = fresh->GraphInputs(ctx)) run_.graphInputs = std::move(*inputs);
}

bool Syncer::refreshDue(const repository::SpaceFreshness& state) const {
  if (!state.ACLRefreshedAt) return true;
  return base::Time::Now() >=
         state.ACLRefreshedAt->Add(std::chrono::duration_cast<std::chrono::microseconds>(run_.aclRefreshInterval));
}

void Syncer::syncSpace(const Context& ctx, const Chunker& chunker, bool forceAll, spaceResult& res) {
  std::optional<base::Time> since;
  if (!forceAll) {
    auto last = repo_.GetLastPollTime(ctx, res.spaceKey);
    if (last && *last) since = **last;
  }

  auto* fresh = dynamic_cast<repository::FreshnessStore*>(&repo_);
  repository::SpaceFreshness freshness;
  if (fresh)
    if (auto f = fresh->GetSpaceFreshness(ctx, res.spaceKey)) freshness = std::move(*f);

  auto space = repo_.GetSpace(ctx, res.spaceKey);
  if (!space && !base::Is(space.error(), repository::ErrNoRows)) {
    // Only a missing row means a plain listing: a space whose row cannot be read may have a
    // root page or CQL filter that must not be ignored.
    const base::Error err = base::Wrapped("get space", space.error()).error();
    log::Error().Err(err).Str("space", res.spaceKey).Msg("read space failed");
    res.fail();
    res.fetchErr = err;
    return;
  }
  spaceState state;

  model::Space target;
  if (space) target = *space;
  target.SpaceKey = res.spaceKey;

  // Read restrictions change without the page version, so an incremental run would never see
  // them: once the space's last refresh is older than the interval, its whole listing is read
  // again without bodies, before any page is indexed.
  source::Pages confirmed;  // pages the refresh missed that are still there
  if (fresh && source::IsIncremental(since) && refreshDue(freshness)) {
    Result<source::Listing> listing = [&] {
      stageClock::Scope fetching(stages_, stageClock::Fetch);
      return src_.ListRestrictions(ctx, target);
    }();
    if (!listing) {
      log::Error().Err(listing.error()).Str("space", res.spaceKey).Msg("restriction refresh failed");
      res.fail();
    } else {
      spaceState refreshed;
      reconciled r = reconcileSpace(ctx, target, *listing, false, res, refreshed);
      confirmed = std::move(r.stillThere);
      state.refused = std::move(refreshed.refused);
      // Pages the index lacks (new in the space, moved in, soft-deleted, or never finished)
      // are only found by a full fetch: this run makes one.
      if (r.unknownPages > 0) {
        log::Info()
            .Str("space", res.spaceKey)
            .Int("pages", r.unknownPages)
            .Msg("restriction refresh found pages missing from the index, fetching the whole space");
        since.reset();
      }
    }
  }

  Result<source::Listing> listing;
  if (!space) {
    stageClock::Scope fetching(stages_, stageClock::Fetch);
    listing = src_.ListPages(ctx, {res.spaceKey}, since);
    if (!listing) log::Error().Err(listing.error()).Str("space", res.spaceKey).Msg("fetch pages failed");
  } else {
    stageClock::Scope fetching(stages_, stageClock::Fetch);
    listing = src_.ListSelectivePages(ctx, *space, since);
    if (!listing) log::Error().Err(listing.error()).Str("space", res.spaceKey).Msg("fetch selective pages failed");
  }
  if (!listing) {
    res.fail();
    res.fetchErr = listing.error();
    return;
  }
  source::Pages& pages = listing->pages;
  log::Info()
      .Str("space", res.spaceKey)
      .Int("pages_count", static_cast<int64_t>(pages.size()))
      .Msg("fetched pages from source");
  // Pages whose access list cannot be known fail on their own: nothing of them is written,
  // and a stored version is hidden (a level nobody holds) until its restrictions can be read
  // again, as its readers may have changed with the ancestor that cannot be read.
  if (!listing->unreadable.empty()) {
    std::set<std::string, std::less<>> stored;
    if (fresh) {
      if (auto held = fresh->ListStoredPages(ctx, res.spaceKey))
        for (const auto& [id, version] : *held) stored.insert(id);
      else
        log::Error().Err(held.error()).Str("space", res.spaceKey).Msg("read stored pages of the space failed");
    }
    for (const auto& unread : listing->unreadable) {
      log::Error().Err(unread.error).Str("space", res.spaceKey).Str("page_id", unread.pageID).Msg("page sync failed");
      res.failPage(unread.error);
      if (!stored.contains(unread.pageID)) continue;
      const repository::AccessLevels nobody(1);  // one empty level, stored as "nobody:"
      if (auto written = storePageACL(ctx, unread.pageID, nobody, state); !written)
        log::Error().Err(written.error()).Str("page_id", unread.pageID).Msg("store page restrictions failed");
    }
  }

  // A space the spaces table does not know and the source lists nothing of is most likely a
  // mistyped -spaces key: passed over in silence, the run would look clean.
  if (!space && !source::IsIncremental(since) && pages.empty() && listing->unreadable.empty()) {
    const base::Error err("unknown space " + base::Quote(res.spaceKey) +
                          ": not in rag_spaces, and the source lists no pages of it");
    log::Warn().Str("space", res.spaceKey).Err(err).Msg("unknown space, nothing synchronized");
    res.fail();
    res.fetchErr = err;
    return;
  }

  // A full listing is a refresh too: access lists first, then pruning, then the pages.
  const bool full = !source::IsIncremental(since);
  if (fresh && full) {
    reconciled r = reconcileSpace(ctx, target, *listing, true, res, state);
    confirmed = std::move(r.stillThere);
  }
  // An incremental listing holds only pages with a new version: a page with a chunk released
  // from the quarantine since the last poll is taken in as well, as the source has it now.
  if (fresh && !full) {
    auto released = fresh->PagesWithReleasesSince(ctx, res.spaceKey, *since);
    if (!released) log::Warn().Err(released.error()).Str("space", res.spaceKey).Msg("read released chunks failed");
    std::set<std::string, std::less<>> listed;
    for (const auto& p : pages) listed.insert(p.PageID);
    for (const auto& id : released ? *released : std::vector<std::string>{}) {
      if (listed.contains(id)) continue;
      auto found = lookUpPage(ctx, target, id);
      if (!found) {
        log::Error().Err(found.error()).Str("page_id", id).Msg("look up page with a released chunk failed");
        res.fail();
      } else if (*found) {
        confirmed.push_back(std::move(**found));
      }
    }
  }
  // A page the listing missed but the source still has is synchronised, not pruned.
  std::vector<std::string> unread;  // pages whose stored access list is not in state.acls yet
  for (auto& p : confirmed) {
    unread.push_back(p.PageID);
    pages.push_back(std::move(p));
  }
  if (fresh && !full)
    for (const auto& p : pages)
      if (wellFormed(p)) unread.push_back(p.PageID);
  if (fresh && !unread.empty()) {
    if (auto acls = fresh->GetPageACLs(ctx, unread)) {
      if (!state.acls) state.acls.emplace();
      state.acls->merge(*acls);
    } else {
      state.acls.reset();  // unknown: every access list is written with its page
    }
  }

  syncPages(ctx, chunker, pages, res, state);
}

void Syncer::syncPages(const Context& ctx, const Chunker& chunker, const std::vector<model::RawPage>& pages,
                       spaceResult& res, spaceState& state) {
  const auto started = std::chrono::steady_clock::now();
  auto nextReport = started + progressInterval_;
  // A page listed twice is synced once, as it was listed last; an item without an id names
  // no page and is an error.
  std::unordered_map<std::string_view, size_t> lastListed;
  for (size_t i = 0; i < pages.size(); ++i) lastListed[pages[i].PageID] = i;

  size_t done = 0;  // listed items dealt with: stored, failed, refused or passed over
  auto finished = [&] {
    ++done;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextReport || done == pages.size()) return;
    nextReport = now + progressInterval_;
    const double seconds = std::chrono::duration<double>(now - started).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double remaining = rate > 0 ? static_cast<double>(pages.size() - done) / rate : 0;
    log::Info()
        .Str("space", res.spaceKey)
        .Int("pages_done", static_cast<int64_t>(done))
        .Int("pages_fetched", static_cast<int64_t>(pages.size()))
        .Int("chunks", res.chunks)
        .Int("errors", res.errors)
        .Int("attachments_indexed", res.attachmentsIndexed)
        .Int("attachments_skipped", res.attachmentsSkipped)
        .Int("attachments_failed", res.attachmentsFailed)
        .Float("pages_per_second", std::round(rate * 100) / 100)
        .Int("eta_seconds", static_cast<int64_t>(std::ceil(remaining)))
        .Msg("synchronization progress");
  };

  // Prepare → embed → store. Each page is prepared in list order on this thread (refused,
  // chunked, screened, given the stored vectors it can reuse); the texts that still need a
  // vector go to the pipeline, whose workers keep several requests in flight; the pages come
  // back out in list order and are stored here, one at a time, as a serial run stores them.
  // Once the run's context has ended nothing more is stored: a page whose vectors were in
  // flight stays as the index holds it, and what was stored before stays stored.
  pagePipeline pipeline(aigw_, ctx, {embeddingConcurrency_, gate_});
  // False when the run stops here: its context ended or the model does not fit the index.
  auto store = [&](pagePipeline::Done& out) {
    if (ctx.Done()) {
      res.cutOff = true;
      return false;
    }
    auto stored = storePage(ctx, out.item, out.batches, state);
    if (abort_) return false;
    const bool attachment = out.item.attachment.has_value();
    if (!stored) {
      res.failPage(stored.error());
      if (attachment) ++res.attachmentsFailed;
    } else {
      res.chunks += *stored;
      if (!attachment) ++res.pages;
      if (attachment && out.item.attachment->Readable) ++res.attachmentsIndexed;
    }
    if (!attachment) finished();
    return true;
  };
  auto waitForOldest = [&] {
    stageClock::Scope embedding(stages_, stageClock::Embed);
    return pipeline.Next();
  };
  // Sends a prepared page on and stores those that came back; false when the run stops.
  auto push = [&](pendingPage pending) {
    std::vector<std::string> texts;
    texts.reserve(pending.sent.size());
    for (size_t k : pending.sent) texts.push_back(pending.kept[k].ChunkText);
    pipeline.Push(std::move(pending), std::move(texts));
    while (auto out = pipeline.Full() ? waitForOldest() : pipeline.Ready())
      if (!store(*out)) return false;
    return true;
  };
  // The attachments as pages, kept where the pipeline's items can point at them until the
  // space is done.
  std::deque<model::RawPage> attachmentPages;

  for (size_t i = 0; i < pages.size(); ++i) {
    if (ctx.Done()) {
      res.cutOff = true;
      return;
    }
    const model::RawPage& page = pages[i];
    if (!wellFormed(page) && state.refused.contains(page.PageID)) {
      finished();  // already counted by the restriction refresh
      continue;
    }
    if (page.PageID.empty()) {
      log::Error().Str("space", res.spaceKey).Str("title", page.Title).Msg("page without id refused");
      res.fail();
      finished();
      continue;
    }
    if (lastListed[page.PageID] != i) {
      finished();
      continue;
    }
    auto pending = preparePage(ctx, chunker, page);
    if (!pending) {
      res.failPage(pending.error());
      finished();
      continue;
    }
    // The page's attachments go through the same steps and are stored right before it: a file
    // of a new version is written with its own text under the page's new access list, and
    // those the page lost are gone, before the page's access list reaches its other files.
    AttachmentsOfPage files;
    if (page.Operation != "delete") {
      stageClock::Scope fetching(stages_, stageClock::Fetch);
      files = attachments_.Read(ctx, page, run_.attachments, run_.forceAll);
    }
    for (const auto& err : files.errors) res.failPage(err);
    res.attachmentsFailed += files.failed;
    res.attachmentsSkipped += files.skipped;
    res.attachmentsUnchanged += files.unchanged;
    if (files.listed && !files.gone.empty()) pending->keepAttachments = files.current;
    for (auto& doc : files.docs) {
      const model::RawPage& filePage = attachmentPages.emplace_back(std::move(doc.page));
      auto prepared = preparePage(ctx, chunker, filePage, &doc.sections);
      if (!prepared) {
        res.failPage(prepared.error());
        ++res.attachmentsFailed;
        continue;
      }
      prepared->attachment = std::move(doc.link);
      if (!push(std::move(*prepared))) return;
    }
    if (!push(std::move(*pending))) return;
  }
  while (auto out = waitForOldest())
    if (!store(*out)) return;
}

Syncer::reconciled Syncer::reconcileSpace(const Context& ctx, const model::Space& space, const source::Listing& listing,
                                          bool pagesFollow, spaceResult& res, spaceState& state) {
  auto& fresh = dynamic_cast<repository::FreshnessStore&>(repo_);
  stageClock::Scope storing(stages_, stageClock::Store);
  reconciled out;

  // An item the page procedure would refuse names no page, or not the one its id reads as:
  // it is left out and the rest of the listing still counts. When no page procedure follows
  // over this listing, the item is an error here.
  std::vector<const model::RawPage*> items;
  std::vector<std::string> listed;
  items.reserve(listing.pages.size());
  listed.reserve(listing.pages.size());
  for (const auto& p : listing.pages) {
    if (!wellFormed(p)) {
      if (!pagesFollow) {
        log::Error().Str("space", res.spaceKey).Str("title", p.Title).Msg("listing item refused");
        res.fail();
        state.refused.insert(p.PageID);
      }
      continue;
    }
    items.push_back(&p);
    listed.push_back(p.PageID);
  }
  const int64_t errorsBefore = res.errors;

  auto stored = fresh.ListStoredPages(ctx, res.spaceKey);
  auto acls = fresh.GetPageACLs(ctx, listed);
  if (!stored || !acls) {
    log::Error()
        .Err(!stored ? stored.error() : acls.error())
        .Str("space", res.spaceKey)
        .Msg("read stored pages of the space failed");
    res.fail();
    return out;
  }
  state.acls = std::move(*acls);

  // A stricter access list is written at once, so that a page whose readers were cut is
  // hidden before anything else happens. A looser one is written now only when the stored
  // content is of the listed version; otherwise the page's new content brings it, in the same
  // transaction, and until then the page keeps the readers both lists admit: the old text is
  // never readable by someone only its new version admits. Each write replaces the page's
  // levels in one transaction.
  int64_t changed = 0;
  for (const model::RawPage* page : items) {
    if (page->Operation == "delete") continue;
    // Only a page the index holds in this space is reconciled here. One it lacks, one it
    // soft-deleted (whose access list outlives it) or one stored under another space is
    // indexed whole, its access list together with its content.
    auto held = stored->find(page->PageID);
    if (held == stored->end()) {
      ++out.unknownPages;
      continue;
    }
    const repository::AccessLevels want = repository::NormalizeAccessLevels(page->ReadRestrictions);
    repository::AccessLevels have;
    if (auto it = state.acls->find(page->PageID); it != state.acls->end()) have = it->second;
    if (want == have) continue;
    repository::AccessLevels now = want;
    const bool contentCurrent = held->second > 0 && held->second == page->Version;
    if (!contentCurrent && !repository::AtLeastAsStrict(want, have)) {
      now = repository::StricterOfBoth(have, want);
      if (repository::AtLeastAsStrict(have, now)) continue;  // only looser: waits for the content
    }
    auto written = storePageACL(ctx, page->PageID, now, state);
    if (!written) {
      log::Error().Err(written.error()).Str("page_id", page->PageID).Msg("store page restrictions failed");
      res.fail();
      continue;
    }
    if (*written) ++changed;
  }

  // Pruning: only a complete listing says which pages may be gone, never a large share of the
  // space at once, and a page is removed only once the source says it is gone: a listing
  // read while pages are deleted can skip one that exists.
  int64_t pruned = 0;
  if (!listing.complete) {
    log::Warn()
        .Str("space", res.spaceKey)
        .Int("pages_listed", static_cast<int64_t>(listed.size()))
        .Msg("listing stopped at its request cap, nothing pruned");
  } else {
    const std::set<std::string, std::less<>> listedSet(listed.begin(), listed.end());
    std::vector<std::string> missing;
    for (const auto& [id, version] : *stored)
      if (!listedSet.contains(id)) missing.push_back(id);
    const auto limit = static_cast<int64_t>(run_.pruneMaxShare * static_cast<double>(stored->size()));
    if (static_cast<int64_t>(missing.size()) > limit) {
      log::Error()
          .Str("space", res.spaceKey)
          .Int("stored_pages", static_cast<int64_t>(stored->size()))
          .Int("missing_pages", static_cast<int64_t>(missing.size()))
          .Int("pages_listed", static_cast<int64_t>(listed.size()))
          .Str("max_share", fmt::format("{:g}", run_.pruneMaxShare))
          .Msg("listing misses too many stored pages, nothing pruned");
      res.fail();
    } else {
      for (const auto& id : missing) {
        if (ctx.Done()) break;
        auto found = lookUpPage(ctx, space, id);
        if (!found) {
          log::Error().Err(found.error()).Str("page_id", id).Msg("look up page missing from the listing failed");
          res.fail();
          continue;
        }
        if (*found) {
          log::Info().Str("page_id", id).Msg("page missing from the listing still exists, synchronizing it");
          out.stillThere.push_back(std::move(**found));
          continue;
        }
        auto deleted = repo_.SoftDeletePage(ctx, id);
        if (!deleted) {
          log::Error().Err(deleted.error()).Str("page_id", id).Msg("soft delete page failed");
          res.fail();
          continue;
        }
        state.acls->erase(id);
        ++pruned;
      }
    }
  }
  if (changed > 0 || pruned > 0)
    log::Info()
        .Str("space", res.spaceKey)
        .Int("pages_listed", static_cast<int64_t>(listed.size()))
        .Int("acls_changed", changed)
        .Int("pages_pruned", pruned)
        .Msg("space access lists refreshed");
  res.pages += pruned;
  res.pruned += pruned;

  out.clean = listing.complete && res.errors == errorsBefore && !ctx.Done();
  if (out.clean)
    (void)fresh.RecordACLRefresh(ctx, res.spaceKey, base::Time::Now(), static_cast<int64_t>(listed.size()), changed,
                                 pruned);
  return out;
}

Result<std::optional<model::RawPage>> Syncer::lookUpPage(const Context& ctx, const model::Space& space,
                                                         const std::string& pageID) {
  stageClock::Scope fetching(stages_, stageClock::Fetch);
  return src_.LookUpPage(ctx, space, pageID);
}

Result<Syncer::pendingPage> Syncer::preparePage(const Context& ctx, const Chunker& chunker,
                                                const model::RawPage& page,
                                                const std::vector<ParsedSection>* sections) {
  if (auto clean = refuseNUL(page); !clean) {
    log::Error().Err(clean.error()).Str("page_id", page.PageID).Msg("page refused");
    return std::unexpected(clean.error());
  }
  pendingPage pending;
  pending.page = &page;
  // A deletion is a database write: it waits for its turn like any other page.
  if (page.Operation == "delete") return pending;

  auto chunked = [&] {
    stageClock::Scope chunking(stages_, stageClock::Chunk);
    return sections ? chunker.ChunkSections(*sections, page) : chunker.ChunkPage(ctx, page);
  }();
  if (!chunked) {
    log::Error().Err(chunked.error()).Str("page_id", page.PageID).Msg("chunk page failed");
    return std::unexpected(chunked.error());
  }
  pending.kept = [&] {
    stageClock::Scope screening(stages_, stageClock::Screen);
    return ScreenChunks(ctx, std::move(*chunked), QuarantineStoreOf(repo_));
  }();

  // What the page holds now: a text it already has keeps its vector, and rows that would be
  // written with the values they hold are not written. Only the rest are sent: chunks that
  // carry a vector already (a stored one of the same text) or whose row holds them.
  pending.keep.assign(pending.kept.size(), false);
  pending.stored = reuseStored(ctx, page.PageID, pending.kept, pending.keep);
  for (size_t i = 0; i < pending.kept.size(); ++i)
    if (pending.kept[i].Embedding.empty() && !pending.keep[i]) pending.sent.push_back(i);
  return pending;
}

Result<int64_t> Syncer::storePage(const Context& ctx, pendingPage& pending, std::vector<aigw::BatchAnswer>& batches,
                                  spaceState& state) {
  const model::RawPage& page = *pending.page;
  if (page.Operation == "delete") {
    stageClock::Scope storing(stages_, stageClock::Store);
    auto deleted = repo_.SoftDeletePage(ctx, page.PageID);
    if (!deleted) {
      log::Error().Err(deleted.error()).Str("page_id", page.PageID).Msg("soft delete page failed");
      return std::unexpected(deleted.error());
    }
    return 0;
  }
  if (auto attached = attachVectors(page.PageID, pending, batches); !attached) return std::unexpected(attached.error());

  std::vector<model::Chunk>& kept = pending.kept;
  const std::vector<repository::StoredChunk>& stored = pending.stored;
  auto* fresh = dynamic_cast<repository::FreshnessStore*>(&repo_);
  const bool unchanged = !stored.empty() && repository::StoredChunksMatch(stored, kept);
  if (pending.keepAttachments) {
    stageClock::Scope storing(stages_, stageClock::Store);
    if (auto* files = dynamic_cast<repository::AttachmentStore*>(&repo_)) {
      auto dropped = files->DropPageAttachments(ctx, page.PageID, *pending.keepAttachments);
      if (!dropped) {
        log::Error().Err(dropped.error()).Str("page_id", page.PageID).Msg("remove attachments gone from page failed");
        return std::unexpected(dropped.error());
      }
    }
  }
  const graph::Page source = graphPage(page, pending.attachment.has_value());
  // An attachment whose file could not be read stores only that: its link, and no rows.
  const bool unread = pending.attachment && !pending.attachment->Readable;
  if (fresh) {
    stageClock::Scope storing(stages_, stageClock::Store);
    // The access list, the chunks with their vectors and the page source in one transaction:
    // a reader never meets the page's new access list over its old text, nor the reverse.
    repository::PageWrite write;
    write.PageID = page.PageID;
    write.Chunks = std::move(kept);
    write.Stored = std::move(pending.stored);
    write.AttachedTo = pending.attachment;
    repository::AccessLevels levels = repository::NormalizeAccessLevels(page.ReadRestrictions);
    if (aclDiffers(page.PageID, levels, state)) write.ACL = page.ReadRestrictions;
    if (enricher_ && !unread && dynamic_cast<repository::GraphStore*>(&repo_)) write.Source = source;
    auto written = fresh->StorePage(ctx, write);
    kept = std::move(write.Chunks);
    if (!written) {
      log::Error().Err(written.error()).Str("page_id", page.PageID).Msg("replace page chunks failed");
      return std::unexpected(written.error());
    }
    if (write.ACL) rememberACL(page.PageID, std::move(levels), state);
  } else {
    stageClock::Scope storing(stages_, stageClock::Store);
    // Restrictions go first: when they cannot be written the old chunks stay in place, so a
    // page never becomes readable under a weaker access list than it has.
    if (auto acl = storePageACL(ctx, page.PageID, page.ReadRestrictions, state); !acl) {
      log::Error().Err(acl.error()).Str("page_id", page.PageID).Msg("store page restrictions failed, page skipped");
      return std::unexpected(acl.error());
    }
    if (auto replaced = repo_.ReplacePageChunks(ctx, page.PageID, kept); !replaced) {
      log::Error().Err(replaced.error()).Str("page_id", page.PageID).Msg("replace page chunks failed");
      return std::unexpected(replaced.error());
    }
    if (enricher_) saveSource(ctx, source);
  }

  if (enricher_ && !unread) enrichPage(ctx, source, kept);
  if (dedup_) indexDuplicates(ctx, kept);
  if (notifier_ && !unchanged) notifier_->PageUpdated(ctx, page.PageID, page.SpaceKey, page.Title, page.URL);
  return static_cast<int64_t>(kept.size());
}

std::vector<repository::StoredChunk> Syncer::reuseStored(const Context& ctx, const std::string& pageID,
                                                         std::vector<model::Chunk>& chunks, std::vector<bool>& keep) {
  auto* fresh = dynamic_cast<repository::FreshnessStore*>(&repo_);
  if (!fresh) return {};
  stageClock::Scope storing(stages_, stageClock::Store);
  // The rows without their vectors (unless duplicates are indexed): an unchanged page needs none.
  auto read = fresh->GetStoredChunks(ctx, pageID, dedup_ != nullptr);
  if (!read) {
    log::Warn().Err(read.error()).Str("page_id", pageID).Msg("read stored chunks failed, page written whole");
    return {};
  }
  std::vector<repository::StoredChunk> stored = std::move(*read);
  if (!run_.reuseVectors) return stored;

  std::map<std::string_view, const repository::StoredChunk*> byID, byText;
  for (const auto& s : stored) {
    if (s.Deleted || !s.HasActiveVector) continue;
    byID.emplace(s.Chunk.ChunkID, &s);
    byText.emplace(s.Chunk.ChunkText, &s);
  }
  // A chunk whose row holds it whole, its active vector included, is kept as it is. Any other
  // takes the active vector of its own row when the row holds its text, else that of another
  // row of the same text.
  std::vector<std::string> from(chunks.size());
  std::vector<std::string> wanted;
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto own = byID.find(chunks[i].ChunkID);
    keep[i] =
        own != byID.end() && own->second->VectorCurrent && repository::SameChunkRow(own->second->Chunk, chunks[i]);
    if (keep[i]) continue;
    if (own != byID.end() && own->second->Chunk.ChunkText == chunks[i].ChunkText)
      from[i] = own->second->Chunk.ChunkID;
    else if (auto same = byText.find(chunks[i].ChunkText); same != byText.end())
      from[i] = same->second->Chunk.ChunkID;
    if (!from[i].empty()) wanted.push_back(from[i]);
  }
  if (wanted.empty()) return stored;
  auto vectors = fresh->ActiveVectors(ctx, wanted);
  if (!vectors) {
    log::Warn().Err(vectors.error()).Str("page_id", pageID).Msg("read stored vectors failed, texts embedded again");
    return stored;
  }
  for (size_t i = 0; i < chunks.size(); ++i)
    if (auto it = from[i].empty() ? vectors->end() : vectors->find(from[i]); it != vectors->end())
      chunks[i].Embedding = it->second;
  return stored;
}

Status Syncer::attachVectors(const std::string& pageID, pendingPage& pending, std::vector<aigw::BatchAnswer>& batches) {
  // The batches cover the sent chunks in order; the first one that failed is the page's
  // failure, as a serial run reports it.
  for (auto& batch : batches) {
    if (!batch.vectors) {
      if (aigw::EndsEmbedding(batch.vectors.error())) {
        abort_ = batch.vectors.error();
        return std::unexpected(batch.vectors.error());
      }
      log::Error()
          .Err(batch.vectors.error())
          .Str("page_id", pageID)
          .Int("from", static_cast<int64_t>(batch.from))
          .Int("to", static_cast<int64_t>(batch.to))
          .Msg("batch embeddings failed");
      return std::unexpected(batch.vectors.error());
    }
    // The client keeps one position per text and leaves those the gateway did not answer
    // empty: a missing vector is a missing answer, not an embedding to store.
    auto& vectors = *batch.vectors;
    const bool missing = std::any_of(vectors.begin(), vectors.end(), [](const auto& v) { return v.empty(); });
    if (vectors.size() != batch.to - batch.from || missing) {
      log::Error().Str("page_id", pageID).Msg("embeddings count mismatch");
      return base::Fail("embeddings count mismatch");
    }
    for (size_t i = batch.from; i < batch.to; ++i)
      pending.kept[pending.sent[i]].Embedding = std::move(vectors[i - batch.from]);
  }
  return {};
}

bool Syncer::aclDiffers(const std::string& pageID, const repository::AccessLevels& levels,
                        const spaceState& state) const {
  if (!state.acls) return true;
  auto have = state.acls->find(pageID);
  return have != state.acls->end() ? have->second != levels : !levels.empty();
}

void Syncer::rememberACL(const std::string& pageID, repository::AccessLevels levels, spaceState& state) const {
  if (!state.acls) return;
  if (levels.empty())
    state.acls->erase(pageID);
  else
    (*state.acls)[pageID] = std::move(levels);
}

Result<bool> Syncer::storePageACL(const Context& ctx, const std::string& pageID, const repository::AccessLevels& levels,
                                  spaceState& state) {
  repository::AccessLevels want = repository::NormalizeAccessLevels(levels);
  if (!aclDiffers(pageID, want, state)) return false;
  if (auto* acl = dynamic_cast<repository::PageACLWriter*>(&repo_)) {
    if (auto st = acl->SetPageACL(ctx, pageID, levels); !st) return std::unexpected(st.error());
  } else if (!levels.empty()) {
    return base::Fail("page has read restrictions but the repository cannot store them");
  }
  rememberACL(pageID, std::move(want), state);
  return true;
}

void Syncer::saveSource(const Context& ctx, const graph::Page& source) {
  auto* store = dynamic_cast<repository::GraphStore*>(&repo_);
  if (!store) return;
  if (auto saved = store->SavePageSource(ctx, source); !saved) {
    metrics::EnrichErrorsTotal("source").Increment();
    log::Warn().Err(saved.error()).Str("page_id", source.PageID).Msg("save page source failed");
  }
}

void Syncer::enrichPage(const Context& ctx, const graph::Page& page, const std::vector<model::Chunk>& chunks) {
  // The edges come from the page's source and chunks, the dictionary, the extractor list and
  // the pages the titles its links name resolve to: when none of them changed since the edges
  // were built they would come out as they are. What they are built from is recorded with
  // them, in their transaction, so a cut-off or a failure never leaves a record newer than
  // the edges. Without chunks nothing is linked at all.
  Context linking = ctx;
  auto* fresh = dynamic_cast<repository::FreshnessStore*>(&repo_);
  if (fresh && !run_.graphInputs.empty() && !chunks.empty()) {
    stageClock::Scope reading(stages_, stageClock::Graph);
    auto state = fresh->GetPageGraphState(ctx, page.PageID, graph::LinkedTitles(page));
    if (state) {
      const std::string fingerprint = graphFingerprint(run_.graphInputs, page, chunks, state->Resolution);
      if (state->Recorded == fingerprint) return;
      linking = repository::WithPageGraphInputs(ctx, fingerprint);
    }
  }
  base::Status enriched;
  {
    stageClock::Scope timing(stages_, stageClock::Graph);
    enriched = enricher_->Enrich(linking, page, chunks);
  }
  if (!enriched) {
    metrics::EnrichErrorsTotal("enrich").Increment();
    log::Warn().Err(enriched.error()).Str("page_id", page.PageID).Msg("graph enrichment failed, page stays indexed");
  }
}

void Syncer::indexDuplicates(const Context& ctx, const std::vector<model::Chunk>& chunks) {
  params::Values settings;
  if (auto all = repo_.GetAllSettings(ctx)) settings = params::Values(*all);
  if (!settings.Bool("dedup_enabled")) return;
  const double strictCosine = settings.Float("dedup_cosine_strict");
  const double nearCosine = settings.Float("dedup_cosine_near");
  const double nearJaccard = settings.Float("dedup_jaccard_near");
  for (const auto& c : chunks) {
    if (auto indexed = dedup_->IndexChunk(ctx, c, nearJaccard); !indexed) {
      log::Warn().Err(indexed.error()).Str("chunk_id", c.ChunkID).Msg("failed to index chunk minhash");
      continue;
    }
    if (auto processed = dedup_->ProcessDuplicates(ctx, c, strictCosine, nearCosine, nearJaccard); !processed)
      log::Warn().Err(processed.error()).Str("chunk_id", c.ChunkID).Msg("failed to process chunk duplicates");
  }
}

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
