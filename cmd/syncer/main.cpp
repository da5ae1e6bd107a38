// syncer: one synchronisation run of the selected Confluence spaces, then exit.

#include <chrono>
#include <iostream>

#include "base/context.h"
#include "base/log.h"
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

int main(int argc, char** argv) {
  // 1. Flags.
  lorewell::ingestion::SyncerOptions opts;
  auto flags = lorewell::ingestion::ParseSyncerFlags(lorewell::config::Args(argc, argv), opts, std::cout, std::cerr);
  if (!flags.Run) return flags.ExitCode;

  // 2. Logger: console lines on standard error, every level printed.
  lorewell::log::SetFormat(lorewell::log::Format::Console);
  lorewell::log::SetMinLevel(lorewell::log::Level::Debug);

  // Every series exists before the work starts; the registry is written out at exit when
  // LOREWELL_METRICS_FILE names a file.
  lorewell::metrics::WriteFileAtExit();

  // 3. Configuration.
  const lorewell::config::Config cfg = lorewell::config::Load();

  // 4. One deadline for the whole run, the database connection included.
  auto [ctx, cancel] = lorewell::base::WithCancel(lorewell::base::WithTimeout(lorewell::base::Background(), 10min));

  // 5. The repository: migrations under the database lock, then the pool.
  auto repo = lorewell::repository::NewPostgresRepo(ctx, cfg.DatabaseURL);
  if (!repo) lorewell::log::Fatal().Err(repo.error()).Msg("failed to connect to repository");

  // 6. Page source: live only when asked for and given an address; the fixture file otherwise.
  std::unique_ptr<lorewell::source::ConfluenceSource> src;
  if (cfg.SourceMode == "live" && !cfg.ConfluenceBaseURL.empty()) {
    auto live = lorewell::source::NewLiveSource(cfg.ConfluenceBaseURL, cfg.ConfluenceToken);
    live->WithPublicURL(cfg.ConfluencePublicURL);
    src = std::move(live);
  } else {
    src = lorewell::source::NewFixtureSource(cfg.FixturesPath);
  }

  // 7-9. Start-up chunker, model-gateway client, synchronizer.
  lorewell::ingestion::Chunker chunker = lorewell::ingestion::NewChunker(lorewell::ingestion::kDefaultChunkerConfig);
  auto client = lorewell::aigw::NewClientWithEndpoints(cfg.ModelEndpoints(30s));
  lorewell::repository::PostgresRepo& store = **repo;
  auto syncer = lorewell::ingestion::NewSyncer(*src, chunker, *client, store);
  syncer->SetEmbeddingConcurrency(cfg.EmbeddingConcurrency);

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

  // 14. Summary, whatever the run's status.
  lorewell::log::Info()
      .Int("pages_synced", result->PagesSynced)
      .Int("chunks_total", result->ChunksTotal)
      .Int("errors", result->ErrorsCount)
      .Int("duration_ms", result->DurationMs)
      .Msg("sync job completed successfully");
  store.Close();
  cancel();
  return 0;
}
