// syncer: one synchronisation run of the selected Confluence spaces, then exit.

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "aigw/client.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/strings.h"
#include "config/config.h"
#include "content/chunker.h"
#include "graph/graph.h"
#include "metrics/metrics.h"
#include "params/params.h"
#include "repository/repo.h"
#include "source/fixture.h"
#include "source/live.h"
#include "syncer/syncer.h"
#include "syncer/syncer_options.h"

using namespace std::chrono_literals;

namespace {

// The page source the configuration asks for. A production database must never be filled
// from the demo fixture file by a typing error or a missing secret, so only an empty or
// "fixture" mode reads the file and "live" insists on its address.
lorewell::base::Result<std::unique_ptr<lorewell::source::ConfluenceSource>> pageSource(
    const lorewell::config::Config& cfg) {
  if (cfg.SourceMode.empty() || cfg.SourceMode == "fixture")
    return lorewell::source::NewFixtureSource(cfg.FixturesPath);
  if (cfg.SourceMode != "live")
    return lorewell::base::Fail("SOURCE_MODE must be fixture or live, not " + lorewell::base::Quote(cfg.SourceMode));
  if (cfg.ConfluenceBaseURL.empty()) return lorewell::base::Fail("CONFLUENCE_BASE_URL is required in live mode");
  // The built-in development URL is for the demo and the tests: a live run must name its
  // database, or it would migrate and fill whatever answers on the development port.
  if (cfg.DatabaseURLDefaulted) return lorewell::base::Fail("DATABASE_URL is required in live mode");
  auto live = lorewell::source::NewLiveSource(cfg.ConfluenceBaseURL, cfg.ConfluenceToken);
  live->WithPublicURL(cfg.ConfluencePublicURL);
  if (!cfg.ConfluenceUser.empty()) live->WithBasicAuth(cfg.ConfluenceUser);
  return std::unique_ptr<lorewell::source::ConfluenceSource>(std::move(live));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread has the signals blocked.
  lorewell::base::SignalCanceller signals;

  // Flags.
  lorewell::syncer::SyncerOptions opts;
  auto flags = lorewell::syncer::ParseSyncerFlags(lorewell::config::Args(argc, argv), opts, std::cout, std::cerr);
  if (!flags.Run) return flags.ExitCode;

  // Logger: console lines on standard error, every level printed.
  lorewell::base::log::SetFormat(lorewell::base::log::Format::Console);
  lorewell::base::log::SetMinLevel(lorewell::base::log::Level::Debug);

  // Every series exists before the work starts; the registry is written out at exit when
  // LOREWELL_METRICS_FILE names a file, with the series this program updates. A run that
  // ends in a fatal event is recorded as a failed run.
  lorewell::metrics::SetProgram(lorewell::metrics::kSyncerProgram);
  lorewell::metrics::WriteFileAtExit();
  static bool succeeded = false;
  static const auto runStart = std::chrono::steady_clock::now();
  // Registered after the file writer, so it runs before it.
  std::atexit([] { lorewell::metrics::RecordRun(succeeded, std::chrono::steady_clock::now() - runStart); });

  // Configuration, and the page source it names (checked before anything connects).
  const lorewell::config::Config cfg = lorewell::config::Load();
  if (auto durations = lorewell::config::CheckDurations(); !durations)
    lorewell::base::log::Fatal().Err(durations.error()).Msg("invalid configuration");
  auto chosen = pageSource(cfg);
  if (!chosen) lorewell::base::log::Fatal().Err(chosen.error()).Msg("invalid configuration");
  std::unique_ptr<lorewell::source::ConfluenceSource> src = std::move(*chosen);

  // One deadline for the whole run, the database connection included; a signal cancels it.
  auto [ctx, cancel] =
      lorewell::base::WithCancel(lorewell::base::WithTimeout(lorewell::base::Background(), cfg.SyncTimeout));
  signals.Start(cancel, "signal received, ending the run after the page in progress");

  // The repository: migrations under the database lock, then the pool.
  auto repo = lorewell::repository::NewPostgresRepo(ctx, cfg.DatabaseURL);
  if (!repo) {
    // A signal during the start is the signal's end, not a database failure.
    if (const int signal = signals.Received(); signal != 0) {
      lorewell::base::log::Error().Err(repo.error()).Msg("failed to connect to repository");
      return 128 + signal;
    }
    lorewell::base::log::Fatal().Err(repo.error()).Msg("failed to connect to repository");
  }

  // Start-up chunker, model-gateway client, synchronizer.
  lorewell::content::Chunker chunker = lorewell::content::NewChunker(lorewell::content::kDefaultChunkerConfig);
  auto client = lorewell::aigw::NewClientWithEndpoints(cfg.ModelEndpoints(30s));
  lorewell::repository::PostgresRepo& store = **repo;
  auto syncer = lorewell::syncer::NewSyncer(*src, chunker, *client, store);
  syncer->SetEmbeddingModel(cfg.EmbeddingModel);
  syncer->SetEmbeddingConcurrency(cfg.EmbeddingConcurrency);
  syncer->SetStoreConcurrency(cfg.StoreConcurrency);
  syncer->SetMaxSpaces(opts.MaxSpaces);

  // Chunk sizes follow the settings of the moment, read once per run.
  syncer->SetChunkerSource(
      [&store, &chunker](const lorewell::base::Context& c) -> std::optional<lorewell::content::Chunker> {
        auto settings = store.GetAllSettings(c);
        if (!settings) return std::nullopt;
        return lorewell::content::ChunkerFromSettings(lorewell::params::Values(*settings), &chunker);
      });

  // Graph enrichment with the extractors the settings name; the entity dictionary is kept
  // for a while rather than read for every page.
  auto graphEnricher = lorewell::graph::NewEnricher(
      store,
      [&store](const lorewell::base::Context& c) {
        lorewell::params::Values settings;
        if (auto all = store.GetAllSettings(c)) settings = lorewell::params::Values(*all);
        return settings.List("graph_extractors_ingest");
      },
      lorewell::graph::kKeepDictionary);
  lorewell::syncer::GraphPageEnricher enricher(*graphEnricher);
  syncer->SetEnricher(&enricher);

  // One run.
  auto result = syncer->Sync(ctx, opts.SpaceList(), opts.ForceAll);
  signals.Stop();
  const int signal = signals.Received();
  if (!result) {
    if (signal == 0) lorewell::base::log::Fatal().Err(result.error()).Msg("sync failed");
    lorewell::base::log::Error().Err(result.error()).Msg("sync failed");
    return 128 + signal;
  }

  // Summary at the level of the outcome; a run that failed (nothing synchronized because of
  // its errors, or stopped because the model or gateway cannot serve) exits 1, so that a
  // scheduler sees the failure. A run that found every space held by another run did nothing
  // and failed nothing.
  const std::string& outcome = result->Status;
  const bool failed = outcome == "error";
  lorewell::base::log::Event summary = outcome == "success" || outcome == "skipped" ? lorewell::base::log::Info()
                                 : outcome == "partial_error"                 ? lorewell::base::log::Warn()
                                                                              : lorewell::base::log::Error();
  summary.Int("pages_synced", result->PagesSynced)
      .Int("chunks_total", result->ChunksTotal)
      .Int("errors", result->ErrorsCount)
      .Int("duration_ms", result->DurationMs);
  if (!result->Skipped.empty()) summary.Str("skipped", lorewell::base::Join(result->Skipped, ","));
  if (failed) summary.Err(lorewell::base::Error(result->FirstError));
  if (signal != 0)
    summary.Str("cut_off", "interrupted");
  else if (ctx.Done())
    summary.Str("cut_off", "deadline");
  summary.Msg(outcome == "success"         ? "sync job completed successfully"
              : outcome == "skipped"       ? "sync job skipped, every space is being synchronized by another run"
              : outcome == "partial_error" ? "sync job completed with errors"
                                           : "sync job failed");
  // The last success moves only for a run that synchronized everything it was to: an alert
  // on its age then also catches runs that keep half-failing.
  succeeded = outcome == "success" && signal == 0;
  store.Close();
  cancel();
  // An interrupted run ends as the shell reports a signal: 130 for SIGINT, 143 for SIGTERM.
  if (signal != 0) return 128 + signal;
  return failed ? 1 : 0;
}
