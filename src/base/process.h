#pragma once
// Child processes without a shell: an argument vector, extra environment entries, captured
// output with byte caps, killed when the context ends.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lorewell::base {

// A child process to start: its arguments, environment, directory and input.
struct Command {
  // argv[0] is looked up on PATH when it holds no slash.
  std::vector<std::string> argv;
  // Added to (or replacing entries of) the current environment.
  std::map<std::string, std::string> env;
  // Entries removed from the environment.
  std::vector<std::string> unsetEnv;
  std::optional<std::string> dir;
  std::string stdinData;
  // Bytes kept of each stream; output past the cap is read and dropped, and flagged.
  size_t stdoutCap = 64 << 20;
  size_t stderrCap = 1 << 20;
};

struct ProcessResult {
  int exitCode = -1;    // -1 when killed by a signal
  int termSignal = 0;   // the signal that ended it, or 0
  bool killed = false;  // we killed it because the context ended
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
};

// Starts the program and waits for it. Fails only when it cannot be started ("executable
// file not found" and the like); a non-zero exit is a result, not an error. When the context
// ends first, the child is killed (SIGKILL) and the result has killed set.
Result<ProcessResult> RunProcess(const Context& ctx, const Command& cmd);

// Finds an executable on PATH; nullopt when there is none.
std::optional<std::string> LookPath(const std::string& name);

}  // namespace lorewell::base
