// The deployment files under deploy/ against the programs they run: every variable they set
// is one the programs read, every flag one the program defines, the scheduling settings fit
// the run's deadline, and the objects they refer to exist.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

#include "base/duration.h"
#include "base/strings.h"
#include "config/config.h"
#include "manifests.h"
#include "metrics/metrics.h"
#include "support/process.h"

namespace lorewell::testing {
namespace {

using namespace std::chrono_literals;

// Settings the configuration record carries only for the question-answering server: set in a
// manifest of these programs they would mislead whoever reads it.
bool serverOnly(const std::string& name) {
  static const std::regex kServerOnly(
      "PORT|POLL_INTERVAL|LOG_LEVEL|EMBEDDING_DIMENSIONS|BPMN_ENGINE_URL|NATS_URL|WEBHOOK_SECRET|"
      "(KEYCLOAK|OSTREL|OTEL|RATE_LIMIT|FLOWKEEPER)_.*");
  return std::regex_match(name, kServerOnly);
}

// True when the programs read `name`: it names their metrics file, or setting it changes the
// configuration they load. Probes a text, a duration, a number and both booleans, as a
// variable of any kind changes with one of them.
bool programsRead(const std::string& name) {
  if (name == metrics::kMetricsFileEnv || name == metrics::kMetricsWorkerEnv) return true;
  std::optional<std::string> saved;
  if (const char* v = std::getenv(name.c_str())) saved = v;
  unsetenv(name.c_str());
  const std::string unset = config::Load().Redacted();
  bool read = false;
  for (const char* probe : {"lorewell-probe", "17m", "17", "true", "false"}) {
    setenv(name.c_str(), probe, 1);
    if (config::Load().Redacted() != unset) {
      read = true;
      break;
    }
  }
  if (saved)
    setenv(name.c_str(), saved->c_str(), 1);
  else
    unsetenv(name.c_str());
  return read;
}

void expectVariable(const std::string& where, const std::string& name) {
  EXPECT_TRUE(programsRead(name)) << where << ": " << name << " is read by neither program";
  EXPECT_FALSE(serverOnly(name)) << where << ": " << name << " is a setting of the question-answering server";
}

// The flags a program's usage text lists ("--spaces TEXT" gives "spaces").
std::set<std::string> flagsOf(const std::string& program) {
  auto r = RunProgram(Program(program), {"--help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> out;
  static const std::regex kFlag("--([a-z][a-z0-9-]*)");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kFlag); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

// Every "-name" or "--name[=value]" argument is a flag the program defines.
void expectFlags(const std::string& program, const std::vector<std::string>& args) {
  const auto defined = flagsOf(program);
  for (const auto& a : args) {
    if (a.size() < 2 || a[0] != '-') continue;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    EXPECT_TRUE(defined.count(name)) << program << " has no flag " << a;
  }
}

std::vector<std::string> strings(const YAML::Node& seq) {
  std::vector<std::string> out;
  for (const auto& n : seq) out.push_back(n.as<std::string>());
  return out;
}

// The variables a container gets: its own env entries and the keys of the ConfigMaps and
// Secrets it takes whole. A variable that only feeds another one through $(NAME) need not
// be read by the program.
void expectContainerVariables(const std::vector<YAML::Node>& objects, const YAML::Node& container) {
  const std::string where = "container " + container["name"].as<std::string>();
  for (const auto& from : container["envFrom"]) {
    YAML::Node source;
    if (from["configMapRef"]) {
      source = FindObject(objects, "ConfigMap", from["configMapRef"]["name"].as<std::string>());
      ASSERT_TRUE(source) << where << ": no ConfigMap " << from["configMapRef"]["name"];
      for (const auto& kv : source["data"]) expectVariable("ConfigMap", kv.first.as<std::string>());
    } else if (from["secretRef"]) {
      source = FindObject(objects, "Secret", from["secretRef"]["name"].as<std::string>());
      ASSERT_TRUE(source) << where << ": no Secret " << from["secretRef"]["name"];
      for (const auto& kv : source["stringData"]) expectVariable("Secret", kv.first.as<std::string>());
    } else {
      ADD_FAILURE() << where << ": envFrom of an unknown kind";
    }
  }
  std::string values;
  for (const auto& e : container["env"]) values += e["value"].as<std::string>("") + "\n";
  for (const auto& e : container["env"]) {
    const std::string name = e["name"].as<std::string>();
    if (values.find("$(" + name + ")") != std::string::npos) continue;
    expectVariable(where, name);
  }
}

TEST(DeployManifests, KustomizationListsEveryFile) {
  const YAML::Node k = YAML::LoadFile((DeployDir() / "kubernetes" / "kustomization.yaml").string());
  std::set<std::string> listed, present;
  for (const auto& r : k["resources"]) listed.insert(r.as<std::string>());
  for (const auto& f : KubernetesFiles()) present.insert(f.filename().string());
  EXPECT_EQ(listed, present);
}

TEST(DeployManifests, SyncerCronJobRunsCooperativeWorkersWithinTheDeadline) {
  const auto objects = KubernetesObjects();
  const YAML::Node cron = FindObject(objects, "CronJob", "lorewell-syncer");
  ASSERT_TRUE(cron) << "no CronJob lorewell-syncer";
  const YAML::Node job = cron["spec"]["jobTemplate"]["spec"];
  // A new round never joins one still running.
  EXPECT_EQ(cron["spec"]["concurrencyPolicy"].as<std::string>(""), "Forbid");
  // Several workers at once, one per completion index.
  EXPECT_GT(job["parallelism"].as<int>(0), 1);
  EXPECT_EQ(job["completions"].as<int>(0), job["parallelism"].as<int>(0));
  EXPECT_EQ(job["completionMode"].as<std::string>(""), "Indexed");

  const YAML::Node pod = job["template"]["spec"];
  ASSERT_EQ(pod["containers"].size(), 1u);
  const YAML::Node container = pod["containers"][0];
  // The image's entry point is syncer; a command would replace it.
  EXPECT_FALSE(container["command"]) << "the syncer container runs the image's entry point";
  const auto args = strings(container["args"]);
  expectFlags("syncer", args);
  // Cooperative runs take every enabled space; a list would make each worker do all of it.
  for (const auto& a : args) EXPECT_EQ(a.rfind("-spaces", 0) == 0 || a.rfind("--spaces", 0) == 0, false) << a;
  expectContainerVariables(objects, container);
  // Workers on one node write files of their own with series of their own.
  std::map<std::string, std::string> env;
  for (const auto& e : container["env"])
    env[e["name"].as<std::string>()] =
        e["value"] ? e["value"].as<std::string>() : e["valueFrom"]["fieldRef"]["fieldPath"].as<std::string>("");
  EXPECT_NE(env[metrics::kMetricsWorkerEnv].find("job-completion-index"), std::string::npos);
  EXPECT_NE(env[metrics::kMetricsFileEnv].find(std::string("$(") + metrics::kMetricsWorkerEnv + ")"),
            std::string::npos);
  EXPECT_TRUE(container["resources"]["requests"]["cpu"] && container["resources"]["requests"]["memory"]);
  EXPECT_TRUE(container["resources"]["limits"]["memory"]);

  // The Job's deadline lies above the run's own (SYNC_TIMEOUT and the bookkeeping allowance
  // of a cut-off run), so that a run ends by itself and records why.
  const YAML::Node cfg = FindObject(objects, "ConfigMap", "lorewell-indexer-config");
  ASSERT_TRUE(cfg);
  auto timeout = base::ParseDuration(cfg["data"]["SYNC_TIMEOUT"].as<std::string>(""));
  ASSERT_TRUE(timeout) << "SYNC_TIMEOUT does not parse";
  const auto deadline = std::chrono::seconds(job["activeDeadlineSeconds"].as<int64_t>(0));
  EXPECT_GT(deadline, *timeout + 10s) << "activeDeadlineSeconds " << deadline.count();
  // SIGTERM at the end of the grace period leaves the run its bookkeeping allowance.
  EXPECT_GT(pod["terminationGracePeriodSeconds"].as<int>(0), 10);
  EXPECT_EQ(pod["restartPolicy"].as<std::string>(""), "Never");
}

TEST(DeployManifests, FlowkeeperDeploymentRunsOneIntervalLoop) {
  const auto objects = KubernetesObjects();
  const YAML::Node deploy = FindObject(objects, "Deployment", "lorewell-flowkeeper");
  ASSERT_TRUE(deploy) << "no Deployment lorewell-flowkeeper";
  EXPECT_EQ(deploy["spec"]["replicas"].as<int>(0), 1);
  EXPECT_EQ(deploy["spec"]["strategy"]["type"].as<std::string>(""), "Recreate");
  const YAML::Node container = deploy["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(strings(container["command"]), std::vector<std::string>{"/usr/bin/flowkeeper"});
  const auto args = strings(container["args"]);
  expectFlags("flowkeeper", args);
  // A Deployment restarts a program that ends: only the interval loop keeps running.
  auto at = std::find(args.begin(), args.end(), "-interval");
  ASSERT_TRUE(at != args.end() && at + 1 != args.end()) << "flowkeeper runs without -interval";
  auto interval = base::ParseDuration(*(at + 1));
  ASSERT_TRUE(interval);
  EXPECT_GE(*interval, 1min);
  expectContainerVariables(objects, container);
  const auto& labels = deploy["spec"]["template"]["metadata"]["labels"];
  for (const auto& kv : deploy["spec"]["selector"]["matchLabels"])
    EXPECT_EQ(labels[kv.first.as<std::string>()].as<std::string>(""), kv.second.as<std::string>());
}

// The pods run as the image's user, a numeric one so that runAsNonRoot can check it.
TEST(DeployManifests, PodsRunAsTheNonRootImageUser) {
  const auto objects = KubernetesObjects();
  for (const auto& pod : {FindObject(objects, "CronJob", "lorewell-syncer")["spec"]["jobTemplate"]["spec"]["template"],
                          FindObject(objects, "Deployment", "lorewell-flowkeeper")["spec"]["template"]}) {
    const YAML::Node sec = pod["spec"]["securityContext"];
    EXPECT_TRUE(sec["runAsNonRoot"].as<bool>(false));
    EXPECT_EQ(sec["runAsUser"].as<int>(0), 10001);
    const YAML::Node c = pod["spec"]["containers"][0];
    EXPECT_FALSE(c["securityContext"]["allowPrivilegeEscalation"].as<bool>(true));
    EXPECT_EQ(c["image"].as<std::string>("").find("/lorewell-indexer:") != std::string::npos, true) << c["image"];
  }
}

// Several workers on one host: the template runs the installed syncer with the package's
// settings file and a metrics file per instance, and its timer starts every instance at the
// same times.
TEST(DeploySystemd, SyncerTemplateRunsOneWorkerPerInstance) {
  const UnitFile service = ReadUnit(DeployDir() / "systemd" / "lorewell-syncer@.service");
  const UnitFile packaged =
      ReadUnit(std::filesystem::path(LOREWELL_SOURCE_DIR) / "packaging" / "lorewell-syncer.service");
  ASSERT_EQ(UnitValues(service, "ExecStart").size(), 1u);
  EXPECT_EQ(UnitValues(service, "ExecStart"), UnitValues(packaged, "ExecStart"));
  EXPECT_EQ(base::Split(UnitValues(service, "ExecStart")[0], " ")[0], "/usr/bin/syncer");
  EXPECT_EQ(UnitValues(service, "EnvironmentFile"), UnitValues(packaged, "EnvironmentFile"));
  EXPECT_EQ(UnitValues(service, "User"), UnitValues(packaged, "User"));
  EXPECT_EQ(UnitValues(service, "Type"), std::vector<std::string>{"oneshot"});
  // The workers of one host write files of their own with series of their own.
  std::set<std::string> perInstance;
  for (const auto& assignment : UnitValues(service, "Environment")) {
    const std::string name = assignment.substr(0, assignment.find('='));
    expectVariable("lorewell-syncer@.service", name);
    if (assignment.find("%i") != std::string::npos) perInstance.insert(name);
  }
  EXPECT_EQ(perInstance, (std::set<std::string>{metrics::kMetricsFileEnv, metrics::kMetricsWorkerEnv}));

  const UnitFile timer = ReadUnit(DeployDir() / "systemd" / "lorewell-syncer@.timer");
  EXPECT_EQ(UnitValues(timer, "OnCalendar").size(), 1u) << "workers started at fixed times start together";
  EXPECT_EQ(UnitValues(timer, "WantedBy"), std::vector<std::string>{"timers.target"});
}

}  // namespace
}  // namespace lorewell::testing
