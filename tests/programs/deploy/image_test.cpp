// The OCI image of scripts/image: built from this tree's package, opened with buildah and run
// (chroot isolation, the host's network) against the test server: the entry point and user
// the manifests rely on, and one fixture-mode synchronisation inside the image.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "manifests.h"
#include "support/fake_gateway.h"
#include "support/process.h"
#include "support/testdb.h"

namespace lorewell::testing {
namespace {

namespace fs = std::filesystem;

bool onPath(const std::string& tool) {
  for (const auto& dir : base::Split(std::getenv("PATH") ? std::getenv("PATH") : "", ":"))
    if (!dir.empty() && access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  return false;
}

// Why the image cannot be built here, or empty.
std::string missingPrerequisite() {
  if (geteuid() != 0) return "building the image needs root (debootstrap, chroot)";
  for (const char* tool : {"debootstrap", "buildah"})
    if (!onPath(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
  return "";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// buildah with a storage of the test's own, removed with it.
class Buildah {
 public:
  explicit Buildah(fs::path dir) : dir_(std::move(dir)) {}
  ~Buildah() {
    if (!container_.empty()) (void)run({"rm", container_});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  base::ProcessResult run(std::vector<std::string> args, int timeout_s = 300) const {
    std::vector<std::string> all = {
        "--root", (dir_ / "storage").string(), "--runroot", (dir_ / "run").string(), "--storage-driver", "vfs"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("buildah", all, {}, timeout_s);
  }
  // A working container of the archive's image.
  bool From(const fs::path& archive, std::string* err) {
    auto r = run({"from", "--quiet", "--pull-never", "oci-archive:" + archive.string()});
    *err = r.err;
    if (r.exitCode != 0) return false;
    container_ = trimmed(r.out);
    return true;
  }
  nlohmann::json Config() const {
    auto r = run({"inspect", container_});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j["OCIv1"]["config"];
  }
  // The command inside the container as the image's user, on the host's network.
  base::ProcessResult Exec(const std::vector<std::string>& command, const std::vector<std::string>& options = {},
                           int timeout_s = 300) const {
    std::vector<std::string> args = {"run", "--isolation", "chroot", "--network", "host"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(container_);
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return run(args, timeout_s);
  }

 private:
  fs::path dir_;
  std::string container_;
};

TEST(Image, BuildsAndRunsTheSyncerInside) {
  if (const std::string missing = missingPrerequisite(); !missing.empty()) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << missing << " (CI=true)";
    GTEST_SKIP() << missing;
  }
  LOREWELL_REQUIRE_DB();
  const fs::path scratch = fs::temp_directory_path() / ("lorewell-image-test-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  Buildah buildah(scratch);

  const fs::path archive = scratch / "lorewell-indexer.oci.tar";
  auto built = RunProgram(std::string(LOREWELL_SOURCE_DIR) + "/scripts/image",
                          {"--build", LOREWELL_BINARY_DIR, "--output", archive.string()}, {}, 1200);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_EQ(trimmed(built.out), archive.string());
  std::string err;
  ASSERT_TRUE(buildah.From(archive, &err)) << err;

  // What the manifests rely on: syncer as the entry point (the CronJob gives no command),
  // flowkeeper where the Deployment's command names it, the numeric user its pods run as.
  const nlohmann::json config = buildah.Config();
  const auto entrypoint = config.value("Entrypoint", std::vector<std::string>{});
  ASSERT_EQ(entrypoint, std::vector<std::string>{"/usr/bin/syncer"});
  const auto objects = KubernetesObjects();
  const YAML::Node cronPod =
      FindObject(objects, "CronJob", "lorewell-syncer")["spec"]["jobTemplate"]["spec"]["template"];
  const YAML::Node flowPod = FindObject(objects, "Deployment", "lorewell-flowkeeper")["spec"]["template"];
  const std::string uid = cronPod["spec"]["securityContext"]["runAsUser"].as<std::string>("");
  EXPECT_EQ(config.value("User", ""), uid + ":" + uid);
  auto user = buildah.Exec({"id", "-un"});
  EXPECT_EQ(trimmed(user.out), "lorewell") << user.err;
  const std::string version = config["Labels"].value("org.opencontainers.image.version", "");
  for (const auto& pod : {cronPod, flowPod}) {
    const std::string image = pod["spec"]["containers"][0]["image"].as<std::string>("");
    EXPECT_TRUE(image.ends_with("/lorewell-indexer:" + version)) << image << " is not this image, " << version;
  }

  auto help = buildah.Exec({entrypoint[0], "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_NE(help.out.find("Comma-separated list of Confluence spaces"), std::string::npos) << help.out;
  const std::string flowkeeper = flowPod["spec"]["containers"][0]["command"][0].as<std::string>("");
  auto flowHelp = buildah.Exec({flowkeeper, "--help"});
  EXPECT_EQ(flowHelp.exitCode, 0) << flowkeeper << ": " << flowHelp.err;

  // One run over the shipped fixtures into an empty database: the programs in the image
  // migrate it, embed through a gateway on the host and write the metrics file as their user.
  TestDatabase db("image");
  ASSERT_TRUE(db.ok()) << db.error();
  FakeGateway gateway;
  gateway.Start();
  const std::string fixtures = std::string(LOREWELL_SOURCE_DIR) + "/fixtures/confluence/pages.json";
  const std::string metricsFile = "/var/lib/lorewell/textfile/syncer.prom";
  auto run = buildah.Exec(
      {entrypoint[0]}, {"--volume", fixtures + ":/fixtures/pages.json:ro", "--env", "DATABASE_URL=" + db.url(), "--env",
                        "AIGW_BASE_URL=" + gateway.URL(), "--env", "SOURCE_MODE=fixture", "--env",
                        "FIXTURES_PATH=/fixtures/pages.json", "--env", "LOREWELL_METRICS_FILE=" + metricsFile});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("sync job completed successfully"), std::string::npos) << run.err;
  EXPECT_GT(gateway.RequestCount(), 0u);
  auto q = RunProgram("psql", {"-X", "-A", "-t", "-q", db.url(), "-c",
                               "SELECT status || ' ' || (pages_synced > 0) || ' ' || "
                               "(SELECT count(*) > 0 FROM rag_chunks) FROM rag_sync_logs"});
  EXPECT_EQ(trimmed(q.out), "success true true") << q.err;
  auto metrics = buildah.Exec({"cat", metricsFile});
  EXPECT_NE(metrics.out.find("lorewell_last_success_timestamp_seconds{program=\"syncer\"}"), std::string::npos)
      << metrics.out << metrics.err;
}

}  // namespace
}  // namespace lorewell::testing
