// flowkeeper: keeps one BPMN source in the knowledge index, once or at a fixed interval.

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "aigw/client.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signals.h"
#include "base/time.h"
#include "bpmnsource/engine.h"
#include "bpmnsource/git.h"
#include "config/config.h"
#include "flowkeeper/options.h"
#include "flowkeeper/service.h"
#include "graph/graph.h"
#include "metrics/metrics.h"
#include "repository/repo.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread has the signals blocked.
  lorewell::base::SignalCanceller signals;

  // Log lines are JSON objects on standard error.
  lorewell::base::log::SetFormat(lorewell::base::log::Format::JSON);
  lorewell::base::log::SetMinLevel(lorewell::base::log::Level::Debug);

  // Flags.
  lorewell::flowkeeper::Options opts;
  auto flags = lorewell::flowkeeper::ParseFlags(lorewell::config::Args(argc, argv), opts, std::cout, std::cerr);
  if (!flags.Run) return flags.ExitCode;

  // Required flags, kind, interval, principals; then the settings. All before anything
  // connects, so that a mistake costs no migration and no collection.
  if (auto problem = lorewell::flowkeeper::CheckOptions(opts)) lorewell::base::log::Fatal().Msg(*problem);
  if (opts.Kind == "engine" && lorewell::config::getEnv("BPMN_ENGINE_TOKEN", "").empty())
    lorewell::base::log::Fatal().Msg("BPMN_ENGINE_TOKEN is required for kind engine");
  if (auto durations = lorewell::config::CheckDurations(); !durations)
    lorewell::base::log::Fatal().Err(durations.error()).Msg("invalid configuration");

  // Every series exists before the work starts; the registry is written out at exit when
  // LOREWELL_METRICS_FILE names a file, with the series this program updates (in interval
  // mode also after every run). A start that ends in a fatal event counts as a failed run.
  lorewell::metrics::SetProgram(lorewell::metrics::kFlowkeeperProgram);
  lorewell::metrics::WriteFileAtExit();
  static bool runRecorded = false;
  static const auto processStart = std::chrono::steady_clock::now();
  // Registered after the file writer, so it runs before it.
  std::atexit([] {
    if (!runRecorded) lorewell::metrics::RecordRun(false, std::chrono::steady_clock::now() - processStart);
  });

  // The pipeline: a root context cancelled by SIGINT/SIGTERM, the configuration, the
  // repository ("connect BPMN repository" on failure), the embedding client from
  // cfg.ModelEndpoints(30s), the enricher with the "bpmn" extractor only and the sync
  // service; then the run loop over opts.Interval.
  namespace base = lorewell::base;
  namespace bpmnsource = lorewell::bpmnsource;

  // A signal cancels the root context: a run in progress fails as cancelled, a wait between
  // runs ends, and the program exits.
  auto [root, cancelRoot] = base::WithCancel(base::Background());
  signals.Start(cancelRoot, "signal received, stopping after the run in progress");

  const lorewell::config::Config cfg = lorewell::config::Load();
  auto repo = lorewell::repository::NewPostgresRepo(root, cfg.DatabaseURL);
  if (!repo) base::log::Fatal().Err(repo.error()).Msg("connect BPMN repository");
  auto embedder = lorewell::aigw::NewClientWithEndpoints(cfg.ModelEndpoints(std::chrono::seconds(30)));
  // Flowkeeper documents get the BPMN extractor only, whatever the settings say; the entity
  // dictionary is kept for a while rather than read for every definition.
  auto enricher = lorewell::graph::NewEnricher(
      **repo, [](const base::Context&) { return std::vector<std::string>{"bpmn"}; }, lorewell::graph::kKeepDictionary);
  lorewell::flowkeeper::Service service =
      lorewell::flowkeeper::New(**repo, *embedder, enricher.get(), cfg.EmbeddingModel);
  service.SetEmbeddingConcurrency(cfg.EmbeddingConcurrency);

  // The stage a failed run failed in, for lorewell_flowkeeper_errors_total.
  std::string failedStage;
  auto runOnce = [&]() -> base::Status {
    const base::Context run = base::WithTimeout(root, std::chrono::seconds(600));
    failedStage = "collect";
    base::Result<std::vector<bpmnsource::Record>> records;
    if (opts.Kind == "engine") {
      bpmnsource::EngineConfig ec;
      ec.SourceID = opts.SourceID;
      ec.Environment = opts.Environment;
      ec.SpaceKey = opts.Space;
      ec.Principals = opts.PrincipalList();
      ec.BaseURL = opts.EngineURL;
      // Read afresh every run, so that a rotated token takes effect at the next one.
      const char* token = std::getenv("BPMN_ENGINE_TOKEN");
      ec.Token = token ? token : "";
      records = bpmnsource::CollectEngine(run, ec);
    } else {
      bpmnsource::GitConfig gc;
      gc.SourceID = opts.SourceID;
      gc.Environment = opts.Environment;
      gc.SpaceKey = opts.Space;
      gc.Principals = opts.PrincipalList();
      gc.Directory = opts.GitDir;
      gc.Commit = opts.GitCommit;
      records = bpmnsource::CollectGit(run, gc);
    }
    if (!records) return base::Fail(records.error());
    failedStage = "sync";
    auto result = service.Sync(run, opts.SourceID, *records);
    if (!result) return base::Fail(result.error());
    lorewell::metrics::BPMNProcessesIndexedTotal(opts.SourceID, opts.Space).Set(static_cast<double>(result->Documents));
    base::log::Info()
        .Str("source_id", opts.SourceID)
        .Int("documents", result->Documents)
        .Int("embedded", result->Embedded)
        .Int("unchanged", result->Unchanged)
        .Msg("BPMN source synchronized");
    return base::Ok();
  };

  for (;;) {
    const auto runStart = std::chrono::steady_clock::now();
    auto st = runOnce();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - runStart;
    lorewell::metrics::FlowkeeperDurationSeconds(opts.SourceID, st ? "success" : "error").Observe(took.count());
    if (!st) lorewell::metrics::FlowkeeperErrorsTotal(opts.SourceID, failedStage).Increment();
    lorewell::metrics::RecordRun(static_cast<bool>(st), took);
    runRecorded = true;
    if (!st)
      base::log::Error()
          .Err(st.error())
          .Str("source_id", opts.SourceID)
          .Msg("BPMN sync failed; source not reconciled on collection failure");
    if (opts.Interval <= base::Duration::zero()) {
      if (!st) {
        signals.Stop();
        return 1;
      }
      break;
    }
    // In interval mode an operator reading the log sees every run end and when the next starts.
    base::log::Event ended = st ? base::log::Info() : base::log::Warn();
    ended.Str("source_id", opts.SourceID)
        .Str("outcome", st ? "success" : "error")
        .Int("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
        .Str("next_run", base::FormatRFC3339(base::Time::Now().Add(
                             std::chrono::duration_cast<std::chrono::microseconds>(opts.Interval))))
        .Msg("run finished; next run scheduled");
    // Between runs the file shows the last one; it is written again at exit.
    if (auto written = lorewell::metrics::WriteFile(); !written)
      base::log::Warn().Err(written.error()).Msg("metrics file not written");
    // The interval counts from the end of this run; a signal ends the wait.
    if (root.WaitFor(opts.Interval)) break;
  }
  (*repo)->Close();
  signals.Stop();
  return 0;
  // ==== PIPELINE ENDS HERE ================================================================
}
