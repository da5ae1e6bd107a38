// flowkeeper: keeps one BPMN source in the knowledge index, once or at a fixed interval.

#include <iostream>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "flowkeeper/options.h"
#include "metrics/metrics.h"


int main(int argc, char** argv) {
  // Log lines are JSON objects on standard error.
  lorewell::log::SetFormat(lorewell::log::Format::JSON);
  lorewell::log::SetMinLevel(lorewell::log::Level::Debug);

  // 1. Flags.
  lorewell::flowkeeper::Options opts;
  auto flags = lorewell::flowkeeper::ParseFlags(lorewell::config::Args(argc, argv), opts, std::cout, std::cerr);
  if (!flags.Run) return flags.ExitCode;

  // 2.-4. Required flags, kind, interval.
  if (auto problem = lorewell::flowkeeper::CheckOptions(opts)) lorewell::log::Fatal().Msg(*problem);

  // Every series exists before the work starts; the registry is written out at exit when
  // LOREWELL_METRICS_FILE names a file.
  lorewell::metrics::WriteFileAtExit();

  // ==== PIPELINE STARTS HERE ==============================================================
  // 5. Root context cancelled by SIGINT/SIGTERM. 6. Load the configuration. 7. Open the
  // repository ("connect BPMN repository" on failure). 8.-10. Embedding client from
  // cfg.ModelEndpoints(30s), enricher with the "bpmn" extractor only, sync service; then the
  // run loop over opts.Interval.
  const lorewell::config::Config cfg = lorewell::config::Load();
  (void)cfg;
  lorewell::log::Error().Msg("synchronisation is not available yet: pipeline not wired yet");
  return 1;
  // ==== PIPELINE ENDS HERE ================================================================
}
