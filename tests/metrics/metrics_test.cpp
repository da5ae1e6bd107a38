/*
 * Checks the metric families through the Prometheus text they produce, and the writing of that
 * text to a file named by an environment variable. The series live for the whole process and are
 * shared by the tests, so each test uses label values of its own, sets a gauge first or compares
 * against an earlier reading. The file tests each work in a fresh directory and clear the variable
 * afterwards. The last one forks, because an exit handler can only be observed once a process has
 * ended.
 */
#include "metrics/metrics.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lorewell::metrics {
namespace {

namespace fs = std::filesystem;

// The exposition text of one family: its HELP and TYPE lines.
struct Family {
  std::string name, type, help;
};

TEST(Metrics, ElevenSeriesWithNamesTypesAndHelpTexts) {
  Register();
  // Families without a labelled child are not exposed; touch one child of each.
  RequestsTotal("/ask", "200").Increment();
  // A histogram child is created and observed here with a stage that the bucket test does not use,
  // so the two do not disturb each other's counts.
  RequestDuration("retrieve").Observe(0.2);
  ChunksTotal().Set(42);
  SyncEventsTotal("space", "success").Increment();
  SummariesTotal("ok").Increment();
  EnrichErrorsTotal("source").Increment();
  QuarantinedChunksTotal().Increment();
  FlowkeeperDurationSeconds("engine-x", "success").Observe(3);
  BPMNProcessesIndexedTotal("engine-x", "BPMN_X").Set(7);
  FlowkeeperErrorsTotal("engine-x", "collect").Increment();
  BPMNUnknownConstructsTotal("bpmn:complexGateway").Increment();

  const Family want[] = {
      {"lorewell_requests_total", "counter", "Общее количество запросов к Lorewell"},
      {"lorewell_request_duration_seconds", "histogram", "Длительность выполнения запросов по этапам"},
      {"lorewell_chunks_total", "gauge", "Количество активных чанков в базе знаний"},
      {"lorewell_sync_events_total", "counter", "Количество событий синхронизации Confluence"},
      {"lorewell_summaries_total", "counter", "Document summary builds by result (ok, empty, error, dropped)."},
      {"lorewell_enrich_errors_total", "counter", "Graph enrichment failures by stage (source, enrich, rebuild)."},
      {"rag_quarantined_chunks_total", "counter",
       "Количество чанков, отсеянных скринером prompt-injection при индексации (#641)"},
      {"lorewell_flowkeeper_duration_seconds", "histogram", "Длительность синхронизации BPMN процессов по источникам"},
      {"lorewell_bpmn_processes_indexed_total", "gauge", "Количество активных индексированных процессов BPMN в базе"},
      {"lorewell_flowkeeper_errors_total", "counter", "Количество ошибок синхронизации BPMN процессов"},
      {"lorewell_bpmn_unknown_constructs_total", "counter",
       "Количество неподдерживаемых или неизвестных конструкций в BPMN XML"},
  };
  // One snapshot serves all the checks below, so it has to be taken after every family has been
  // touched.
  const std::string text = Text();
  for (const auto& f : want) {
    // The closing newline makes the match cover the whole help text; a longer text with the same
    // beginning would not pass.
    const std::string help = "# HELP " + f.name + " " + f.help + "\n";
    const std::string type = "# TYPE " + f.name + " " + f.type + "\n";
    // A missing HELP line stops the test here and prints the full exposition once, not once per
    // family.
    ASSERT_NE(text.find(help), std::string::npos) << help << "\n" << text;
    EXPECT_NE(text.find(type), std::string::npos) << type;
  }
  // Exactly eleven families.
  size_t families = 0;
  // Each family has one TYPE line, so counting them counts families. Searching again from p + 1
  // moves past the hit just found.
  for (size_t p = text.find("# TYPE "); p != std::string::npos; p = text.find("# TYPE ", p + 1)) ++families;
  EXPECT_EQ(families, 11u) << text;

  // Label names in their order, and values.
  EXPECT_NE(text.find("lorewell_requests_total{endpoint=\"/ask\",status=\"200\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("lorewell_sync_events_total{event=\"space\",status=\"success\"} 1"), std::string::npos);
  EXPECT_NE(text.find("lorewell_chunks_total 42"), std::string::npos);
  EXPECT_NE(text.find("rag_quarantined_chunks_total 1"), std::string::npos);
  // Label order is part of the match: source_id must be written before space_key.
  EXPECT_NE(text.find("lorewell_bpmn_processes_indexed_total{source_id=\"engine-x\",space_key=\"BPMN_X\"} 7"),
            std::string::npos);
  EXPECT_NE(text.find("lorewell_flowkeeper_errors_total{source_id=\"engine-x\",stage=\"collect\"} 1"),
            std::string::npos);
}

TEST(Metrics, HistogramBuckets) {
  // The stage "bucket-check" belongs to this test alone, so its buckets hold exactly one
  // observation.
  RequestDuration("bucket-check").Observe(0.07);
  FlowkeeperDurationSeconds("bucket-check", "success").Observe(20);
  const std::string text = Text();
  // Collects the bucket bounds of one series in output order. The prefix ends before the closing
  // brace, because the le label follows the other labels on the same line. The 4 added to the
  // position skips the characters le=" so that the copy starts at the number.
  auto bounds = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (size_t p = text.find(prefix); p != std::string::npos; p = text.find(prefix, p + 1)) {
      size_t le = text.find("le=\"", p) + 4;
      out.push_back(text.substr(le, text.find('"', le) - le));
    }
    return out;
  };
  // "+Inf" is not a configured bound; the Prometheus format requires it as the last bucket, and it
  // holds the total count.
  EXPECT_EQ(bounds("lorewell_request_duration_seconds_bucket{stage=\"bucket-check\""),
            (std::vector<std::string>{"0.01", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}));
  EXPECT_EQ(bounds("lorewell_flowkeeper_duration_seconds_bucket{source_id=\"bucket-check\",status=\"success\""),
            (std::vector<std::string>{"0.1", "0.5", "1", "2.5", "5", "10", "30", "60", "+Inf"}));
  // 0.07 falls in the 0.1 bucket and above, not in 0.05.
  EXPECT_NE(text.find("lorewell_request_duration_seconds_bucket{stage=\"bucket-check\",le=\"0.05\"} 0"),
            std::string::npos);
  // Buckets are cumulative, so the observation of 0.07 is counted here and again in each wider
  // one.
  EXPECT_NE(text.find("lorewell_request_duration_seconds_bucket{stage=\"bucket-check\",le=\"0.1\"} 1"),
            std::string::npos);
}

TEST(Metrics, SameLabelsSameSeries) {
  auto& a = EnrichErrorsTotal("rebuild");
  auto& b = EnrichErrorsTotal("rebuild");
  // Comparing addresses shows that the second call returned the existing counter and not a copy of
  // it.
  EXPECT_EQ(&a, &b);
  // The counter may already have been raised elsewhere in the process, so the check is on the
  // difference.
  double before = a.Value();
  b.Increment();
  EXPECT_EQ(a.Value(), before + 1);
}

// Gives each test an empty directory of its own. The process ID and the test name in its path keep
// parallel runs and neighbouring tests apart.
class MetricsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("metrics-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process ID may have left files, and the tests below count
    // directory entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The environment belongs to the process, so a path left set would make a later WriteFile call
  // write into a directory that is gone.
  void TearDown() override {
    ::unsetenv(kMetricsFileEnv);
    fs::remove_all(dir_);
  }
  // A file that cannot be opened reads as an empty string, so the caller's search for expected
  // text fails instead of throwing.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(MetricsFile, UnsetOrEmptyWritesNothing) {
  ::unsetenv(kMetricsFileEnv);
  // Having no path means the feature is off, which counts as success; an empty value is treated
  // the same way.
  EXPECT_TRUE(WriteFile().has_value());
  ::setenv(kMetricsFileEnv, "", 1);
  EXPECT_TRUE(WriteFile().has_value());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(MetricsFile, ReplacesTheFileAtomically) {
  const fs::path target = dir_ / "syncer.prom";
  {
    // The inner scope closes the stream, so the old text is on disk before WriteFile replaces it.
    std::ofstream old(target);
    old << "stale content\n";
  }
  ::setenv(kMetricsFileEnv, target.c_str(), 1);
  ChunksTotal().Set(1234);
  ASSERT_TRUE(WriteFile().has_value());
  const std::string got = read(target);
  EXPECT_EQ(got.find("stale"), std::string::npos);
  EXPECT_NE(got.find("lorewell_chunks_total 1234"), std::string::npos) << got;
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"syncer.prom"}));
}

TEST_F(MetricsFile, FailureIsReturnedAndTargetUntouched) {
  // The parent directory does not exist, so the file cannot be created at all.
  const fs::path missingDir = dir_ / "no-such-dir" / "m.prom";
  ::setenv(kMetricsFileEnv, missingDir.c_str(), 1);
  auto st = WriteFile();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("write metrics file"), std::string::npos) << st.error().message();

  // A directory in the way of the rename: the write fails and no temporary file remains.
  const fs::path blocked = dir_ / "blocked";
  // The child makes the directory non-empty, so the check below can show that its contents
  // survived the failed write.
  fs::create_directories(blocked / "child");
  ::setenv(kMetricsFileEnv, blocked.c_str(), 1);
  ASSERT_FALSE(WriteFile().has_value());
  EXPECT_TRUE(fs::is_directory(blocked / "child"));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) (void)e, ++entries;
  // The one entry is "blocked" itself; a leftover temporary file would make it two.
  EXPECT_EQ(entries, 1u);
}

TEST_F(MetricsFile, LinksAreNeverFollowedAndTheModeIsKept) {
  ChunksTotal().Set(3);  // a measured series, so that the file has a sample to find
  const fs::path target = dir_ / "syncer.prom";
  const fs::path victim = dir_ / "victim";
  // The plant function sets up what WriteFile finds in the directory, and wantMode is the
  // permission the finished file must have.
  struct Case {
    const char* name;
    std::function<void()> plant;
    mode_t wantMode;
  };
  // The stream is a temporary, closed at the end of the statement, so the text is written out
  // before the case begins.
  auto writeVictim = [&] { std::ofstream(victim) << "precious\n"; };
  const Case cases[] = {
      {"a link at the path", [&] { fs::create_symlink(victim, target); }, 0644},
      {"a link to a device at the path", [&] { fs::create_symlink("/dev/null", target); }, 0644},
      {"a link at the predictable temporary name of old",
       [&] { fs::create_symlink(victim, target.string() + ".tmp." + std::to_string(::getpid())); }, 0644},
      {"an old file's mode",
       [&] {
         std::ofstream(target) << "old\n";
         // Owner read and write plus group read is 0640. It differs from the 0644 of the other
         // cases, so a kept mode can be told from the default.
         fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       },
       0640},
  };
  ::setenv(kMetricsFileEnv, target.c_str(), 1);
  for (const auto& c : cases) {
    // fs::remove deletes a link itself and not what it points to, so clearing up after the
    // /dev/null case leaves the device alone.
    for (auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    writeVictim();
    c.plant();
    ASSERT_TRUE(WriteFile().has_value()) << c.name;
    // Had the write gone through the link, the metrics text would have replaced this line.
    EXPECT_EQ(read(victim), "precious\n") << c.name;
    struct stat st {};
    // lstat describes the path itself. With stat, a link to the victim would be followed and pass
    // as a regular file.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // The mask 0777 drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, c.wantMode) << c.name;
    EXPECT_NE(read(target).find("lorewell_"), std::string::npos) << c.name;
  }
}

// WriteFileAtExit writes the file when the process ends through exit(), as a fatal log
// event does. Run in a child so the handler fires.
TEST_F(MetricsFile, WrittenAtExit) {
  const fs::path target = dir_ / "at-exit.prom";
  // The child starts with a copy of the parent's metrics, and its environment and counter changes
  // stay in the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv(kMetricsFileEnv, target.c_str(), 1);
    WriteFileAtExit();
    // Incremented after the handler is registered, so the file must show values as they are at
    // exit, not at registration.
    SyncEventsTotal("sync", "success").Increment();
    // std::exit runs the registered handlers; _exit would skip them and leave no file.
    std::exit(1);
  }
  int status = 0;
  // Waiting for the child guarantees that its handler has finished before the file is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this check comes before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string got = read(target);
  EXPECT_NE(got.find("lorewell_sync_events_total{event=\"sync\",status=\"success\"} 1"), std::string::npos) << got;
}

}  // namespace
}  // namespace lorewell::metrics
