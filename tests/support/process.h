#pragma once
// Runs one of the built programs as a real process for end-to-end tests.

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

}  // namespace lorewell::testing
