#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "indexing/step.h"
#include "metrics/metrics.h"
#include "params/params.h"
#include "syncer/run.h"

namespace lorewell::syncer {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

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

spaceResult newResult(const std::string& key) {
  spaceResult res;
  res.spaceKey = key;
  res.pollStartedAt = base::Time::Now();
  return res;
}

}  // namespace

std::string ErrorsDuringSync(int64_t n) { return fmt::format("{} errors during sync", n); }

std::string StatusFor(int64_t errors, int64_t pages) {
  if (errors < 1) return "success";
  return pages != 0 ? "partial_error" : "error";
}

Result<model::SyncResponse> syncRun::Run(const Context& ctx, const std::vector<std::string>& spaceKeys, bool forceAll) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<stageClock> clock;
  if (base::log::Enabled(base::log::Level::Debug)) clock.emplace();
  stages = clock ? &*clock : nullptr;
  base::log::Info()
      .Str("source", parts.src.Name())
      .Strs("spaces", spaceKeys)
      .Bool("force_all", forceAll)
      .Msg("starting confluence synchronization...");

  auto chosen = chooseSpaces(ctx, spaceKeys);
  if (!chosen) return std::unexpected(chosen.error());
  const std::vector<std::string>& targets = chosen->keys;

  prepare(ctx, forceAll);

  // No new space or page starts once the run is cancelled or past its deadline, nor once the
  // embedding model or gateway has shown it cannot serve (the run stops: abort), nor past
  // the -max-spaces limit. What was stored stays stored; every space taken is recorded as it
  // ends, before its lock goes, and the rest of the run's spaces below.
  std::vector<spaceResult> results;
  results.reserve(targets.size());
  runProgress progress;
  if (chosen->cooperative)
    takeByNeed(ctx, *chosen, results, progress);
  else
    takeListed(ctx, *chosen, results, progress);
  if (progress.left > 0)
    base::log::Info()
        .Int("max_spaces", parts.maxSpaces)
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
  std::string status = StatusFor(totalErrors, totalPages);
  std::string message;
  if (totalErrors >= 1) {
    message = ErrorsDuringSync(totalErrors);
    if (totalPages == 0) {
      for (const auto& r : results) {
        if (r.fetchErr) {
          message = r.fetchErr->message();
          break;
        }
      }
    }
    if (cutOff) message = fmt::format("{} after {} pages ({})", cutText, totalPages, ErrorsDuringSync(totalErrors));
  }
  if (stopped) {
    status = "error";
    message = fmt::format("sync stopped after {} pages: {}", totalPages, stopText);
  } else if (allSkipped) {
    status = "skipped";
    message = "every space is being synchronized by another run: " + base::Join(skipped, ",");
  }

  // Deleted and pruned pages count as synced: the cache may hold answers built on them.
  if (totalPages > 0) (void)parts.store.ClearQueryCache(book);

  model::SyncLog entry;
  entry.SpaceKey = base::Join(keys, ",");
  entry.TriggerType = "sync";
  entry.Status = status;
  entry.PagesSynced = totalPages;
  entry.ChunksTotal = totalChunks;
  entry.ErrorsCount = totalErrors;
  entry.ErrorMessage = message;
  entry.DurationMs = millisSince(start);
  (void)parts.store.InsertSyncLog(book, entry);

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
  base::log::Event finished = base::log::Info();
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

syncRun::taking syncRun::takeCounted(const Context& ctx, spaceResult& res,
                                     const std::optional<base::Time>* listedAttempt, runProgress& progress) {
  const taking t = takeSpace(ctx, res, listedAttempt);
  if (t == taking::Taken || t == taking::Failed) ++progress.taken;
  if (abort) progress.stopped = std::exchange(abort, std::nullopt);
  return t;
}

bool syncRun::limitReached(const runProgress& progress) const {
  return parts.maxSpaces > 0 && progress.taken >= parts.maxSpaces;
}

void syncRun::takeListed(const Context& ctx, const runSpaces& chosen, std::vector<spaceResult>& results,
                         runProgress& progress) {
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
    } else if (takeCounted(ctx, res, nullptr, progress) == taking::Held) {
      base::log::Warn().Str("space", res.spaceKey).Msg("space is being synchronized by another run, skipped");
      res.skipped = true;
    }
  }
}

void syncRun::takeByNeed(const Context& ctx, runSpaces& chosen, std::vector<spaceResult>& results,
                         runProgress& progress) {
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
      const taking t = takeCounted(ctx, res, &chosen.attemptedAt[res.spaceKey], progress);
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
    base::log::Warn().Str("space", key).Msg("space is being synchronized by another run, skipped");
    results.emplace_back(newResult(key)).skipped = true;
  }
}

Result<syncRun::runSpaces> syncRun::chooseSpaces(const Context& ctx, const std::vector<std::string>& spaceKeys) {
  auto bpmn = parts.store.BPMNSpaces(ctx);
  if (!bpmn) return base::Wrapped("list spaces", bpmn.error());
  runSpaces out;
  if (!spaceKeys.empty()) {
    out.keys = spaceKeys;
    for (const auto& key : spaceKeys)
      if (auto it = bpmn->find(key); it != bpmn->end()) out.bpmn.insert(*it);
    return out;
  }
  auto spaces = parts.store.ListSpaces(ctx);
  if (!spaces) return base::Wrapped("list spaces", spaces.error());
  std::vector<std::string> leftAlone;
  for (const auto& s : *spaces) {
    if (!s.Enabled) continue;
    if (bpmn->contains(s.SpaceKey))
      leftAlone.push_back(s.SpaceKey);
    else
      out.keys.push_back(s.SpaceKey);
  }
  if (!leftAlone.empty()) base::log::Info().Strs("spaces", leftAlone).Msg("spaces of BPMN sources left to flowkeeper");
  orderByNeed(ctx, *spaces, out);
  return out;
}

void syncRun::orderByNeed(const Context& ctx, const std::vector<model::Space>& spaces, runSpaces& out) {
  out.cooperative = true;
  // Runs started together (one CronJob's pods, one host's timers) do not start at the same
  // instant: while other cooperative runs are going on, what one of them recorded shortly
  // before this one listed its spaces is that round's work, not a space to take again. A run
  // after them (the next scheduled one, an operator's) takes every space.
  bool others = false;
  if (auto round = parts.store.JoinRound(ctx)) {
    others = round->others;
    out.round = std::move(round->lock);
  } else {
    base::log::Warn().Err(round.error()).Msg("join the round of cooperative runs failed, taking every space");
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
    if (auto t = parts.store.GetLastPollTime(ctx, s.SpaceKey)) last = *t;
    needs.push_back({s.SpaceKey, last});
  }
  std::stable_sort(needs.begin(), needs.end(), [](const need& a, const need& b) {
    if (!a.lastSuccess || !b.lastSuccess) return !a.lastSuccess && b.lastSuccess;
    return *a.lastSuccess < *b.lastSuccess;
  });
  out.keys.clear();
  for (auto& n : needs) out.keys.push_back(std::move(n.key));
  if (!takenInRound.empty())
    base::log::Info()
        .Strs("spaces", takenInRound)
        .Msg("spaces just synchronized by another run of this round left to it");
  base::log::Info().Strs("spaces", out.keys).Msg("spaces in order of need");
}

syncRun::taking syncRun::takeSpace(const Context& ctx, spaceResult& res,
                                   const std::optional<base::Time>* listedAttempt) {
  // One run per space across processes: an overlapping run (a slow one and the next
  // scheduled one) leaves the space to the run that has it instead of paying for every
  // embedding twice, and runs started together divide the spaces. The outcome is recorded
  // while the lock is held, so whoever claims the space next sees it.
  auto held = parts.store.TryLockSpace(ctx, res.spaceKey);
  if (!held) {
    base::log::Error().Err(held.error()).Str("space", res.spaceKey).Msg("lock space failed");
    res.fail();
    res.fetchErr = held.error();
    recordSpace(ctx, res, "");
    return taking::Failed;
  }
  if (!*held) return taking::Held;
  const std::unique_ptr<repository::SpaceLocker::Lock> lock = std::move(*held);
  if (listedAttempt) {
    auto now = parts.store.GetSpace(ctx, res.spaceKey);
    if (now && now->LastSyncAt != *listedAttempt) {
      base::log::Info().Str("space", res.spaceKey).Msg("space was synchronized by another run meanwhile, left to it");
      return taking::TakenElsewhere;
    }
  }

  SyncSpace(*this, ctx, res);
  std::string reason;
  if (abort) {
    res.stopped = true;
    res.fail();
    reason = abort->message();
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

void syncRun::recordSpace(const Context& ctx, spaceResult& r, const std::string& reason) {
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
  if (!r.failed) (void)parts.store.UpdateSyncState(ctx, r.spaceKey, r.pollStartedAt, r.pages, r.errors);
  std::string status = "success", errText;
  if (r.errors > 0) {
    status = StatusFor(r.errors, r.pages);
    errText = r.fetchErr ? r.fetchErr->message() : !reason.empty() ? reason : ErrorsDuringSync(r.errors);
  }
  (void)parts.store.UpdateSpaceSyncStatus(ctx, r.spaceKey, status, errText, r.pages, r.chunks);
  metrics::SyncEventsTotal("space", status).Increment();
}

void syncRun::refuseBPMNSpace(spaceResult& res, const std::string& sourceID) {
  const Error err(fmt::format("space {} is kept by the BPMN source {}, not a Confluence space", res.spaceKey,
                              base::Quote(sourceID)));
  base::log::Error().Err(err).Str("space", res.spaceKey).Msg("space refused");
  res.fail();
  res.fetchErr = err;
  res.bpmnSource = true;
}

void syncRun::prepare(const Context& ctx, bool forceAll) {
  settings = runSettings{};
  settings.forceAll = forceAll;
  params::Values stored;
  if (auto all = parts.store.GetAllSettings(ctx)) stored = std::move(*all);
  settings.attachments = AttachmentSettingsFrom(stored);
  settings.aclRefreshInterval = stored.Duration("acl_refresh_interval");
  settings.pruneMaxShare = stored.Float("sync_prune_max_share");
  auto active = stored.find("embedding_active_model");
  const std::string activeModel = active != stored.end() ? active->second : "";
  settings.reuseVectors = indexing::MayReuseVectors(parts.embeddingModel, activeModel, "chunk");
}

void syncRun::updateChunksGauge(const Context& ctx) {
  auto n = parts.store.CountActiveChunks(ctx);
  if (!n) {
    base::log::Warn().Err(n.error()).Msg("failed to count active chunks for metrics");
    return;
  }
  metrics::ChunksTotal().Set(static_cast<double>(*n));
}

}  // namespace lorewell::syncer
