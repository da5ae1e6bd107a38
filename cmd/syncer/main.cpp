// syncer: one synchronisation run of the selected Confluence spaces, then exit.

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "ingestion/syncer_options.h"
#include "aigw/client.h"
#include "graph/graph.h"
#include "ingestion/chunker.h"
#include "ingestion/syncer.h"
#include "metrics/metrics.h"
#include "params/params.h"
#include "repository/repo.h"
#include "source/fixture.h"
#include "source/live.h"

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
  auto live = lorewell::source::NewLiveSource(cfg.ConfluenceBaseURL, cfg.ConfluenceToken);
  live->WithPublicURL(cfg.ConfluencePublicURL);
  if (!cfg.ConfluenceUser.empty()) live->WithBasicAuth(cfg.ConfluenceUser);
  return std::unique_ptr<lorewell::source::ConfluenceSource>(std::move(live));
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Flags.
  lorewell::ingestion::SyncerOptions opts;
  auto flags = lorewell::ingestion::ParseSyncerFlags(lorewell::config::Args(argc, argv), opts, std::cout, std::cerr);
  if (!flags.Run) return flags.ExitCode;

  // 2. Logger: console lines on standard error, every level printed.
  lorewell::log::SetFormat(lorewell::log::Format::Console);
  lorewell::log::SetMinLevel(lorewell::log::Level::Debug);

  // Every series exists before the work starts; the registry is written out at exit when
  // LOREWELL_METRICS_FILE names a file, with the series this program updates. A run that
  // ends in a fatal event is recorded as a failed run.
  lorewell::metrics::SetProgram(lorewell::metrics::kSyncerProgram);
  lorewell::metrics::WriteFileAtExit();
  static bool succeeded = false;
  static const auto runStart = std::chrono::steady_clock::now();
  // Registered after the file writer, so it runs before it.
  std::atexit([] {
    lorewell::metrics::RecordRun(succeeded, std::chrono::steady_clock::now() - runStart);
  });

  // 3. Configuration, and the page source it names (checked before anything connects).
  const lorewell::config::Config cfg = lorewell::config::Load();
  auto chosen = pageSource(cfg);
  if (!chosen) lorewell::log::Fatal().Err(chosen.error()).Msg("invalid configuration");
  std::unique_ptr<lorewell::source::ConfluenceSource> src = std::move(*chosen);

  // 4. One deadline for the whole run, the database connection included.
  auto [ctx, cancel] = lorewell::base::WithCancel(lorewell::base::WithTimeout(lorewell::base::Background(), 10min));

  // 5. The repository: migrations under the database lock, then the pool.
  auto repo = lorewell::repository::NewPostgresRepo(ctx, cfg.DatabaseURL);
  if (!repo) lorewell::log::Fatal().Err(repo.error()).Msg("failed to connect to repository");

  // 7-9. Start-up chunker, model-gateway client, synchronizer.
  lorewell::ingestion::Chunker chunker = lorewell::ingestion::NewChunker(lorewell::ingestion::kDefaultChunkerConfig);
  auto client = lorewell::aigw::NewClientWithEndpoints(cfg.ModelEndpoints(30s));
  lorewell::repository::PostgresRepo& store = **repo;
  auto syncer = lorewell::ingestion::NewSyncer(*src, chunker, *client, store);

  // 10. Chunk sizes follow the settings of the moment, read once per run.
  syncer->SetChunkerSource([&store, &chunker](const lorewell::base::Context& c)
                               -> std::optional<lorewell::ingestion::Chunker> {
    auto settings = store.GetAllSettings(c);
    if (!settings) return std::nullopt;
    return lorewell::ingestion::ChunkerFromSettings(lorewell::params::Values(*settings), &chunker);
  });

  // 11. Graph enrichment with the extractors the settings name; the entity dictionary is kept
  // for a while rather than read for every page.
  auto graphEnricher = lorewell::graph::NewEnricher(
      store,
      [&store](const lorewell::base::Context& c) {
        lorewell::params::Values settings;
        if (auto all = store.GetAllSettings(c)) settings = lorewell::params::Values(*all);
        return settings.List("graph_extractors_ingest");
      },
      lorewell::graph::kKeepDictionary);
  lorewell::ingestion::GraphPageEnricher enricher(*graphEnricher);
  syncer->SetEnricher(&enricher);

  // 12-13. One run.
  auto result = syncer->Sync(ctx, opts.SpaceList(), opts.ForceAll);
  if (!result) lorewell::log::Fatal().Err(result.error()).Msg("sync failed");

  // 14. Summary at the level of the outcome; a run that synchronized nothing because of its
  // errors exits 1, so that a scheduler sees the failure.
  const bool failed = result->Status == "error";
  lorewell::log::Event summary = result->Status == "success"   ? lorewell::log::Info()
                                 : result->Status == "partial_error" ? lorewell::log::Warn()
                                                                     : lorewell::log::Error();
  summary.Int("pages_synced", result->PagesSynced)
      .Int("chunks_total", result->ChunksTotal)
      .Int("errors", result->ErrorsCount)
      .Int("duration_ms", result->DurationMs);
  if (failed) summary.Err(lorewell::base::Error(result->FirstError));
  summary.Msg(result->Status == "success"         ? "sync job completed successfully"
              : result->Status == "partial_error" ? "sync job completed with errors"
                                                  : "sync job failed");
  succeeded = !failed;
  store.Close();
  cancel();
  return failed ? 1 : 0;
}
