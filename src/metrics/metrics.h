#pragma once
// The process's monitoring series, registered once in one process-wide registry the first
// time any of them (or the registry) is touched; Register() does that explicitly at start.
// Updates are atomic and may come from any thread.
//
//   metrics::SyncEventsTotal("space", "success").Increment();
//   metrics::QuarantinedChunksTotal().Increment();
//
// Batch programs hold no server, so WriteFile() dumps the registry in the Prometheus text
// format to the file named by LOREWELL_METRICS_FILE when the program ends.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "base/error.h"

namespace lorewell::metrics {

// Variable naming the file WriteFile writes to.
inline constexpr const char* kMetricsFileEnv = "LOREWELL_METRICS_FILE";
// Variable naming the worker when several processes of one program write files into one
// textfile directory (cooperative syncer runs on one host): every series of the file then
// carries it as label "worker", so that the files hold no series in common. Letters, digits
// and "_.:-" only; another value is ignored.
inline constexpr const char* kMetricsWorkerEnv = "LOREWELL_METRICS_WORKER";

// The process registry, with all series registered.
prometheus::Registry& Registry();
// Registers every series (idempotent); call before the main work starts.
void Register();

// lorewell_requests_total{endpoint, status}
prometheus::Counter& RequestsTotal(const std::string& endpoint, const std::string& status);
// lorewell_request_duration_seconds{stage}
prometheus::Histogram& RequestDuration(const std::string& stage);
// lorewell_chunks_total; it has no sample until first touched here, so that a run that never
// counted the chunks leaves it out instead of claiming 0.
prometheus::Gauge& ChunksTotal();
// lorewell_sync_events_total{event, status}
prometheus::Counter& SyncEventsTotal(const std::string& event, const std::string& status);
// lorewell_summaries_total{result}
prometheus::Counter& SummariesTotal(const std::string& result);
// lorewell_enrich_errors_total{stage}
prometheus::Counter& EnrichErrorsTotal(const std::string& stage);
// rag_quarantined_chunks_total
prometheus::Counter& QuarantinedChunksTotal();
// lorewell_flowkeeper_duration_seconds{source_id, status}
prometheus::Histogram& FlowkeeperDurationSeconds(const std::string& source_id, const std::string& status);
// lorewell_bpmn_processes_indexed_total{source_id, space_key}
prometheus::Gauge& BPMNProcessesIndexedTotal(const std::string& source_id, const std::string& space_key);
// lorewell_flowkeeper_errors_total{source_id, stage}
prometheus::Counter& FlowkeeperErrorsTotal(const std::string& source_id, const std::string& stage);
// lorewell_bpmn_unknown_constructs_total{element}
prometheus::Counter& BPMNUnknownConstructsTotal(const std::string& element);

// lorewell_http_retries_total{program, peer}: requests repeated by the retry policy.
prometheus::Counter& HTTPRetriesTotal(std::string_view peer);

// ---- one process = one program ----
//
// Both programs link every series, but a node-exporter textfile directory holds the files of
// both: a series that appeared in both files under the same labels would collide. Once a
// program has named itself, Text() (and so the metrics file) holds only the series that
// program updates, and the series both of them update carry its name as label "program".

inline constexpr std::string_view kSyncerProgram = "syncer";
inline constexpr std::string_view kFlowkeeperProgram = "flowkeeper";

// Names the running program; call once at start, before any series is updated.
void SetProgram(std::string_view program);
// The name given to SetProgram, or empty.
const std::string& Program();

// The end of one run of the program: sets lorewell_last_run_timestamp_seconds{program} to
// now and lorewell_run_duration_seconds{program} to `duration`, and on success
// lorewell_last_success_timestamp_seconds{program} to now. A failed run keeps the last
// success time of this process or, before the first success here, the one the previous run
// left in the metrics file, so that an alert on its age keeps working across failed runs.
void RecordRun(bool success, std::chrono::duration<double> duration);

// The registry in the Prometheus text exposition format (after SetProgram: only that
// program's series; with LOREWELL_METRICS_WORKER, each with the label "worker").
std::string Text();

// Writes Text() to the file named by LOREWELL_METRICS_FILE through a temporary file in the
// same directory and a rename, so readers never see a half-written file. Does nothing when
// the variable is unset or empty. A failure is returned, never thrown; callers log it as a
// warning and carry on.
base::Status WriteFile();

// Registers every series and arranges for WriteFile to run when the process ends, by a
// return from main or by exit() (which is how a fatal log event ends it); a failure is
// logged as a warning. Idempotent.
void WriteFileAtExit();

}  // namespace lorewell::metrics
