// syncer: one synchronisation run of the selected Confluence spaces, then exit.

#include <chrono>
#include <iostream>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "ingestion/syncer_options.h"
#include "metrics/metrics.h"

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

  // ==== PIPELINE STARTS HERE ==============================================================
  // Open the repository with cfg.DatabaseURL, choose the page source, build the chunker,
  // the model-gateway client (cfg.ModelEndpoints(30s)), the synchronizer and the enricher,
  // run Sync(ctx, opts.SpaceList(), opts.ForceAll) and log the summary.
  (void)cfg;
  (void)ctx;
  lorewell::log::Error().Msg("synchronisation is not available yet: pipeline not wired yet");
  cancel();
  return 1;
  // ==== PIPELINE ENDS HERE ================================================================
}
