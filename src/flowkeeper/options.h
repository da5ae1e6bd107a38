#pragma once
// The flowkeeper command line: one BPMN source, defined entirely by flags, and the checks
// the program makes on them before it connects anywhere.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/flags.h"

namespace lorewell::flowkeeper {

struct Options {
  std::string Kind;  // "engine" or "git"
  std::string SourceID;
  std::string Environment;
  std::string Space;
  std::string Principals;  // comma-separated, taken as written
  std::string EngineURL;
  std::string GitDir;
  std::string GitCommit;
  base::Duration Interval{0};  // zero runs once

  // Principals split at every comma, without trimming: blanks and empty items are kept so
  // that record validation refuses them.
  std::vector<std::string> PrincipalList() const;
};

// Parses the arguments after the program name; see config::ParseFlags for the outcome.
config::FlagsOutcome ParseFlags(const std::vector<std::string>& args, Options& opts, std::ostream& out,
                                std::ostream& err);

// The start-up checks, in order: the four required flags, the kind, the interval, the form
// of every principal (user:<name> or group:<name>, lower case). Returns the fatal message of
// the first that fails, or nothing when all pass.
std::optional<std::string> CheckOptions(const Options& opts);

}  // namespace lorewell::flowkeeper
