#pragma once
// The deployment files under deploy/ as the tests read them: the Kubernetes objects and the
// systemd unit templates.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace lorewell::testing {

inline std::filesystem::path DeployDir() { return std::filesystem::path(LOREWELL_SOURCE_DIR) / "deploy"; }

// The YAML files of deploy/kubernetes other than the kustomization, sorted by name.
inline std::vector<std::filesystem::path> KubernetesFiles() {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(DeployDir() / "kubernetes"))
    if (e.path().extension() == ".yaml" && e.path().filename() != "kustomization.yaml") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Every object of those files, in order.
inline std::vector<YAML::Node> KubernetesObjects() {
  std::vector<YAML::Node> out;
  for (const auto& f : KubernetesFiles())
    for (const auto& doc : YAML::LoadAllFromFile(f.string()))
      if (doc.IsMap()) out.push_back(doc);
  return out;
}

// The object of this kind and name, or a null node.
inline YAML::Node FindObject(const std::vector<YAML::Node>& objects, std::string_view kind, std::string_view name) {
  for (const auto& o : objects)
    if (o["kind"].as<std::string>("") == kind && o["metadata"]["name"].as<std::string>("") == name) return o;
  return YAML::Node(YAML::NodeType::Null);
}

// A systemd unit file: each key with its values in order (a key may repeat).
using UnitFile = std::multimap<std::string, std::string>;

inline UnitFile ReadUnit(const std::filesystem::path& path) {
  UnitFile out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

inline std::vector<std::string> UnitValues(const UnitFile& unit, const std::string& key) {
  std::vector<std::string> out;
  auto [from, to] = unit.equal_range(key);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

}  // namespace lorewell::testing
