#pragma once
// Command-line parsing shared by the programs, on top of CLI11, with the conventions of
// classic single-dash flag parsers:
//   - a flag may be written with one or two dashes: -spaces A, --spaces=A;
//   - a value follows after a blank or an equals sign; a boolean flag takes only "=value";
//   - parsing stops at the first argument that is not a flag (or after "--"); the rest is
//     ignored;
//   - -h / -help / --help prints the usage text and ends the program with status 0;
//   - an undefined flag or a bad value prints the message and the usage text to the error
//     stream and ends the program with status 2.

#include <iosfwd>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace lorewell::config {

struct FlagsOutcome {
  bool Run = true;  // false: end the program now with ExitCode
  int ExitCode = 0;
};

// Parses `args` (without the program name) into `app`. Usage goes to `out` for help and to
// `err` for errors.
FlagsOutcome ParseFlags(CLI::App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// argv[1..argc) as strings.
std::vector<std::string> Args(int argc, const char* const* argv);

}  // namespace lorewell::config
