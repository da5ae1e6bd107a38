#include "support/process.h"

#include <filesystem>

namespace lorewell::testing {

std::string Program(const std::string& name) {
  for (const char* sub : {"/cmd/", "/tools/"}) {
    for (const std::string& dir : {name, std::string()}) {
      std::string p = std::string(LOREWELL_BINARY_DIR) + sub + (dir.empty() ? "" : dir + "/") + name;
      if (std::filesystem::exists(p)) return p;
    }
  }
  return std::string(LOREWELL_BINARY_DIR) + "/cmd/" + name + "/" + name;
}

base::ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env, int timeout_s) {
  base::Command cmd;
  cmd.argv.push_back(path);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env;
  auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(timeout_s));
  auto r = base::RunProcess(ctx, cmd);
  if (!r) {
    base::ProcessResult failed;
    failed.err = r.error().message();
    return failed;
  }
  return *r;
}

}  // namespace lorewell::testing
