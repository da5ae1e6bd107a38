#pragma once
// Runs one of the built programs as a real process for end-to-end tests.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/process.h"

namespace lorewell::testing {

// Path of a program built in this tree, e.g. Program("syncer").
std::string Program(const std::string& name);

// Runs it with arguments and extra environment, waiting at most `timeout_s` seconds.
base::ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {}, int timeout_s = 120);

// Starts it in the background, for a test that signals it, with standard error going to
// `errPath`; returns its process id, or 0 when it could not be started.
pid_t SpawnProgram(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& errPath);

// Waits at most `timeout_s` seconds for a spawned program to end and stores its wait status;
// when it has not ended by then, kills it and returns false.
bool WaitProgram(pid_t pid, int* status, int timeout_s = 30);

}  // namespace lorewell::testing
