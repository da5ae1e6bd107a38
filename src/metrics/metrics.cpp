/*
 * Keeps the process's Prometheus series in one lazily built registry and hands callers references
 * to the samples they update. A batch program names itself with SetProgram first, because that
 * name becomes a label value in RecordRun and HTTPRetriesTotal and selects the families that Text
 * exports. RecordRun then stamps the outcome, and WriteFile puts the text exposition at the path
 * taken from the environment, directly or through the exit handler. That file is also input: a
 * failed run reads the previous success time back from it, so RecordRun has to come before the
 * write that replaces it.
 */
#include "metrics/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <prometheus/text_serializer.h>

#include "base/log.h"

namespace lorewell::metrics {

namespace {

using prometheus::Histogram;

// Owns the registry and holds references to the families registered in it. The references stay
// valid as long as the registry lives, which is why both sit in one object that series() creates
// once.
struct Series {
  // Must stay the first member: members are initialised in declaration order, and the builders
  // below dereference this pointer.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  // In registration order.
  prometheus::Family<prometheus::Counter>& requestsTotal = prometheus::BuildCounter()
                                                               .Name("lorewell_requests_total")
                                                               .Help("Общее количество запросов к Lorewell")
                                                               .Register(*registry);
  // No bucket boundaries are given here. A histogram family takes them when a labelled sample is
  // added, so RequestDuration() passes them on each call.
  prometheus::Family<prometheus::Histogram>& requestDuration = prometheus::BuildHistogram()
                                                                   .Name("lorewell_request_duration_seconds")
                                                                   .Help("Длительность выполнения запросов по этапам")
                                                                   .Register(*registry);
  // Its one sample is made when the chunks are first counted (ChunksTotal()), so that a run
  // that never counted them (the database unreachable) does not report 0.
  prometheus::Family<prometheus::Gauge>& chunksTotal = prometheus::BuildGauge()
                                                           .Name("lorewell_chunks_total")
                                                           .Help("Количество активных чанков в базе знаний")
                                                           .Register(*registry);
  prometheus::Family<prometheus::Counter>& syncEventsTotal = prometheus::BuildCounter()
                                                                 .Name("lorewell_sync_events_total")
                                                                 .Help("Количество событий синхронизации Confluence")
                                                                 .Register(*registry);
  prometheus::Family<prometheus::Counter>& summariesTotal =
      prometheus::BuildCounter()
          .Name("lorewell_summaries_total")
          .Help("Document summary builds by result (ok, empty, error, dropped).")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& enrichErrorsTotal =
      prometheus::BuildCounter()
          .Name("lorewell_enrich_errors_total")
          .Help("Graph enrichment failures by stage (source, enrich, rebuild).")
          .Register(*registry);
  // Add({}) creates the unlabelled sample at once, so this counter is exported as 0 before the
  // first chunk is quarantined. The labelled families get a sample when a label combination is
  // first requested.
  prometheus::Counter& quarantinedChunksTotal =
      prometheus::BuildCounter()
          .Name("rag_quarantined_chunks_total")
          .Help("Количество чанков, отсеянных скринером prompt-injection при индексации (#641)")
          .Register(*registry)
          .Add({});
  prometheus::Family<prometheus::Histogram>& flowkeeperDuration =
      prometheus::BuildHistogram()
          .Name("lorewell_flowkeeper_duration_seconds")
          .Help("Длительность синхронизации BPMN процессов по источникам")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& bpmnProcessesIndexed =
      prometheus::BuildGauge()
          .Name("lorewell_bpmn_processes_indexed_total")
          .Help("Количество активных индексированных процессов BPMN в базе")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& flowkeeperErrors =
      prometheus::BuildCounter()
          .Name("lorewell_flowkeeper_errors_total")
          .Help("Количество ошибок синхронизации BPMN процессов")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& bpmnUnknownConstructs =
      prometheus::BuildCounter()
          .Name("lorewell_bpmn_unknown_constructs_total")
          .Help("Количество неподдерживаемых или неизвестных конструкций в BPMN XML")
          .Register(*registry);

  // Operations series of the batch programs, labelled by program.
  prometheus::Family<prometheus::Counter>& httpRetries =
      prometheus::BuildCounter()
          .Name("lorewell_http_retries_total")
          .Help("Количество повторов запросов к внешним сервисам после временных сбоев")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& lastRun =
      prometheus::BuildGauge()
          .Name("lorewell_last_run_timestamp_seconds")
          .Help("Время окончания последнего запуска программы (Unix, секунды)")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& lastSuccess =
      prometheus::BuildGauge()
          .Name("lorewell_last_success_timestamp_seconds")
          .Help("Время окончания последнего успешного запуска программы (Unix, секунды)")
          .Register(*registry);
  prometheus::Family<prometheus::Gauge>& runDuration = prometheus::BuildGauge()
                                                           .Name("lorewell_run_duration_seconds")
                                                           .Help("Длительность последнего запуска программы, секунды")
                                                           .Register(*registry);
};

// What each program updates; its metrics file holds these families and no others.
constexpr std::string_view kRunSeries[] = {"lorewell_http_retries_total", "lorewell_last_run_timestamp_seconds",
                                           "lorewell_last_success_timestamp_seconds", "lorewell_run_duration_seconds"};
// The names must match the Name() strings above exactly. A family the syncer starts to update has
// to be added here too, or Text() drops it from that program's output without an error.
constexpr std::string_view kSyncerSeries[] = {"lorewell_chunks_total", "lorewell_sync_events_total",
                                              "lorewell_enrich_errors_total", "rag_quarantined_chunks_total"};
constexpr std::string_view kFlowkeeperSeries[] = {"lorewell_flowkeeper_duration_seconds",
                                                  "lorewell_bpmn_processes_indexed_total",
                                                  "lorewell_flowkeeper_errors_total"};

// Decides whether a family belongs in a program's output. The run series pass for every program; a
// program other than the two known ones is not filtered at all, so a new batch program exports
// everything until it gets a list of its own.
bool programUpdates(std::string_view program, std::string_view family) {
  auto in = [&](const auto& names) { return std::find(std::begin(names), std::end(names), family) != std::end(names); };
  if (in(kRunSeries)) return true;
  if (program == kSyncerProgram) return in(kSyncerSeries);
  if (program == kFlowkeeperProgram) return in(kFlowkeeperSeries);
  return true;
}

// A function-local static, so the name can be set or read at any point of start-up. It is empty
// until SetProgram() is called, and access is not locked, so set it before other threads read it.
std::string& programName() {
  static std::string name;
  return name;
}

// LOREWELL_METRICS_WORKER when it is a plain name, else empty. The name needs no escaping in
// the exposition, so sampleIn can find its series again.
std::string workerLabel() {
  const char* v = std::getenv(kMetricsWorkerEnv);
  if (!v || !*v) return "";
  const std::string_view name(v);
  // Accepts names such as node-1:9100 and turns "node 1" into no label at all. The cast matters
  // because passing a negative char to isalnum is undefined behaviour.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
  });
  return plain ? std::string(name) : "";
}

// The value of `series{program="<program>"[,worker="<worker>"]}` in a text exposition, if it
// is there.
std::optional<double> sampleIn(const std::string& text, std::string_view name, std::string_view program) {
  const std::string worker = workerLabel();
  // The match covers the full label set, its order and the space before the value. Program comes
  // before worker because Text() appends the worker label last. A sample written under another
  // worker name, or without one, is therefore not found.
  const std::string prefix = worker.empty() ? fmt::format("{}{{program=\"{}\"}} ", name, program)
                                            : fmt::format("{}{{program=\"{}\",worker=\"{}\"}} ", name, program, worker);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts; the step to end + 1 then passes the text size
    // and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix)) {
      try {
        // stod stops at the first character that is not part of the number. Text that is no
        // number, or is out of range for a double, throws and is treated as no sample.
        return std::stod(std::string(line.substr(prefix.size())));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    at = end + 1;
  }
  return std::nullopt;
}

const Histogram::BucketBoundaries& requestBuckets() {
  // Upper bounds in seconds, which must stay in ascending order. A request of 0.3 s falls in the
  // 0.5 bucket; one of 12 s is counted only in the implicit +Inf bucket.
  static const Histogram::BucketBoundaries b = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}
const Histogram::BucketBoundaries& flowkeeperBuckets() {
  // Wider than the request buckets because these time whole synchronisations: 45 s still lands in
  // a finite bucket, the one up to 60.
  static const Histogram::BucketBoundaries b = {0.1, 0.5, 1, 2.5, 5, 10, 30, 60};
  return b;
}

// Built on the first call; the language guarantees that concurrent first calls construct it once.
Series& series() {
  static Series s;
  return s;
}

}  // namespace

prometheus::Registry& Registry() { return *series().registry; }
// Forces construction, so the families are registered even if nothing has been counted yet.
void Register() { (void)series(); }

prometheus::Counter& RequestsTotal(const std::string& endpoint, const std::string& status) {
  // Add returns the existing sample when the labels were used before, so repeated calls increment
  // the same counter. Each new combination of values creates another series that stays in the
  // registry; keep the values to a small set.
  return series().requestsTotal.Add({{"endpoint", endpoint}, {"status", status}});
}
prometheus::Histogram& RequestDuration(const std::string& stage) {
  return series().requestDuration.Add({{"stage", stage}}, requestBuckets());
}
prometheus::Gauge& ChunksTotal() { return series().chunksTotal.Add({}); }
prometheus::Counter& SyncEventsTotal(const std::string& event, const std::string& status) {
  return series().syncEventsTotal.Add({{"event", event}, {"status", status}});
}
prometheus::Counter& SummariesTotal(const std::string& result) {
  return series().summariesTotal.Add({{"result", result}});
}
prometheus::Counter& EnrichErrorsTotal(const std::string& stage) {
  return series().enrichErrorsTotal.Add({{"stage", stage}});
}
prometheus::Counter& QuarantinedChunksTotal() { return series().quarantinedChunksTotal; }
prometheus::Histogram& FlowkeeperDurationSeconds(const std::string& source_id, const std::string& status) {
  return series().flowkeeperDuration.Add({{"source_id", source_id}, {"status", status}}, flowkeeperBuckets());
}
prometheus::Gauge& BPMNProcessesIndexedTotal(const std::string& source_id, const std::string& space_key) {
  return series().bpmnProcessesIndexed.Add({{"source_id", source_id}, {"space_key", space_key}});
}
prometheus::Counter& FlowkeeperErrorsTotal(const std::string& source_id, const std::string& stage) {
  return series().flowkeeperErrors.Add({{"source_id", source_id}, {"stage", stage}});
}
prometheus::Counter& BPMNUnknownConstructsTotal(const std::string& element) {
  return series().bpmnUnknownConstructs.Add({{"element", element}});
}

prometheus::Counter& HTTPRetriesTotal(std::string_view peer) {
  // The program name is read at each call. A retry counted before SetProgram() goes to a separate
  // series with an empty program label.
  return series().httpRetries.Add({{"program", Program()}, {"peer", std::string(peer)}});
}

// Samples created earlier keep the label they were created with.
void SetProgram(std::string_view program) { programName() = std::string(program); }
const std::string& Program() { return programName(); }

// Sets the end time and duration whatever the outcome, but moves the success time only on success.
// With a success at 1000 and a later failure at 2000 in one process, last run reads 2000 and last
// success stays 1000.
void RecordRun(bool success, std::chrono::duration<double> duration) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const prometheus::Labels labels{{"program", Program()}};
  Series& s = series();
  s.lastRun.Add(labels).Set(now);
  s.runDuration.Add(labels).Set(duration.count());
  // Without any success known the series stays absent rather than claiming the epoch.
  static bool known = false;
  // Once the flag is set, later failures leave the success gauge as it is and do not read the file
  // again.
  if (success) {
    s.lastSuccess.Add(labels).Set(now);
    known = true;
  } else if (!known) {
    // Set even if the file turns out to hold no sample, so the lookup happens at most once.
    known = true;
    // The file is the only memory a batch program has of its earlier runs.
    const char* path = std::getenv(kMetricsFileEnv);
    if (path && *path) {
      // A missing or unreadable file leaves the buffer empty; sampleIn then finds nothing and the
      // series stays absent.
      std::ifstream in(path);
      std::stringstream previous;
      previous << in.rdbuf();
      if (auto t = sampleIn(previous.str(), "lorewell_last_success_timestamp_seconds", Program()))
        s.lastSuccess.Add(labels).Set(*t);
    }
  }
}

std::string Text() {
  // Collect returns copies, so the filtering and the worker label below affect this exposition and
  // not the live samples.
  std::vector<prometheus::MetricFamily> families = Registry().Collect();
  const std::string& program = Program();
  // Without a program name the whole registry is exported.
  if (!program.empty())
    std::erase_if(families, [&](const prometheus::MetricFamily& f) { return !programUpdates(program, f.name); });
  if (const std::string worker = workerLabel(); !worker.empty())
    for (auto& f : families)
      for (auto& m : f.metric) m.label.push_back({"worker", worker});
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// Does nothing and succeeds when no path is configured. For a regular target the new content goes
// to a temporary file that is renamed over the old one, so a reader sees either the old text or
// the complete new text.
base::Status WriteFile() {
  const char* env = std::getenv(kMetricsFileEnv);
  if (!env || !*env) return base::Ok();
  const std::string path = env;
  std::string text;
  try {
    // Rendered before the target is touched, so an exception here leaves the existing file as it
    // was.
    text = Text();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("write metrics file: {}", e.what()));
  }

  // Links are never followed: a symbolic link planted at the path is replaced by the rename,
  // never written through. Something other than a regular file or a link (a device, a pipe
  // named directly) is written in place: renaming over it would replace the node itself.
  struct stat old {};
  // Any lstat failure counts as "does not exist"; if the directory is the problem, creating the
  // temporary file reports it.
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    // O_NONBLOCK makes opening a pipe without a reader fail instead of hanging the program.
    // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the lstat.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(fmt::format("write metrics file {}: open: {}", path, std::strerror(errno)));
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::Fail(fmt::format("write metrics file {}: write: {}", path, std::strerror(err)));
      }
      // write may accept fewer bytes than asked, so the loop continues from the first unwritten
      // byte.
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return base::Ok();
  }

  // The temporary file is created exclusively under an unpredictable name in the target's
  // directory (mkstemp: O_CREAT|O_EXCL, so nothing planted there is opened), then given the
  // old file's permissions or 0644.
  const size_t slash = path.rfind('/');
  // /var/x/m.prom gives /var/x/.m.prom.XXXXXX, and a bare m.prom gives .m.prom.XXXXXX in the
  // working directory. Staying in the target's directory keeps both names on one file system,
  // which rename needs.
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                    path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  // Common exit for failures after the temporary file exists: it takes errno before unlink can
  // change it, then removes the file so that failed runs leave no leftovers.
  auto sysFail = [&](const char* what) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(fmt::format("write metrics file {}: {}: {}", path, what, std::strerror(err)));
  };
  // Replaces the X characters inside tmp, so the unlink and rename below use the name actually
  // created.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("write metrics file {}: create: {}", path, std::strerror(errno)));
  // mkostemp creates the file with mode 0600, which other users could not read. An old file with
  // 0640 keeps 0640; a missing target or a replaced link gets 0644. fchmod is not subject to the
  // umask.
  const mode_t mode = exists && S_ISREG(old.st_mode) ? (old.st_mode & 0777) : 0644;
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    return sysFail("chmod");
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return sysFail("write");
    }
    done += static_cast<size_t>(n);
  }
  // Flushes the data before the rename, so that a crash shortly afterwards does not leave the
  // final name pointing at an empty or partial file.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return sysFail("sync");
  }
  // Some file systems report a delayed write error only at close, so the result is checked before
  // the old file is replaced. The descriptor is not closed again after a failure.
  if (::close(fd) != 0) return sysFail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysFail("rename");
  return base::Ok();
}

// Arranges for WriteFile() to run at normal termination, by exit or a return from main; abort,
// _exit and a fatal signal skip it.
void WriteFileAtExit() {
  // The series are built first so that they are destroyed only after the handler has run.
  Register();
  // The static initialiser runs once, so repeated calls still register a single handler. The inner
  // lambda must capture nothing, since atexit takes a plain function pointer. A write failure
  // there is only logged and does not change the exit code.
  static const bool registered = [] {
    return std::atexit([] {
             if (auto st = WriteFile(); !st) base::log::Warn().Err(st.error()).Msg("metrics file not written");
           }) == 0;
  }();
  (void)registered;
}

}  // namespace lorewell::metrics
