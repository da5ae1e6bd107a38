#pragma once
// Command-line parsing shared by the programs, on top of CLI11, with the conventions of
// classic single-dash flag parsers:
//   - a flag may be written with one or two dashes: -spaces A, --spaces=A;
//   - a value follows after a blank or an equals sign; a boolean flag is given bare or with
//     exactly "=true" or "=false";
//   - the programs take no other arguments: one that is not a flag (also after "--") is a
//     usage error naming it, with a hint when it follows a bare boolean flag ("-force-all
//     false");
//   - -h / -help / --help prints the usage text and -version / --version the version and
//     build, each to `out`, and ends the program with status 0;
//   - an undefined flag or a bad value prints the message and the usage text to the error
//     stream and ends the program with status 2.

#include <iosfwd>
#include <string>
#include <string_view>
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

// "syncer 1.0.0 (build 9139825, RelWithDebInfo)": the program, the version and the commit
// and build type it was built from.
std::string VersionText(std::string_view program);

// argv[1..argc) as strings.
std::vector<std::string> Args(int argc, const char* const* argv);

}  // namespace lorewell::config
