/*
 * Finds built programs and runs them as child processes. RunProgram() blocks until the program
 * ends, while SpawnProgram() returns a process id at once, which the test hands to WaitProgram()
 * to collect the exit status.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace lorewell::testing {

std::string Program(const std::string& name) {
  // For "syncer" the order is cmd/syncer/syncer, cmd/syncer, tools/syncer/syncer, tools/syncer.
  // When none exists, the first path is returned, so a later failure to start concerns that
  // location.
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
  // A program that could not be run to its end is reported as a result too, with the reason in
  // `err`.
  if (!r) {
    base::ProcessResult failed;
    failed.err = r.error().message();
    return failed;
  }
  return *r;
}

pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& errPath) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into the strings of `envs`, so they are taken only after the vector is
  // complete; growing it later could move the strings. The same holds for `argvs` below.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvs = {path};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so `path` must name the file itself. It returns an error
  // number on failure, mapped here to process id 0.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool WaitProgram(pid_t pid, int* status, int timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this blocking wait ends and reaps the child, leaving no zombie;
  // `status` then shows how it ended.
  waitpid(pid, status, 0);
  return false;
}

}  // namespace lorewell::testing
