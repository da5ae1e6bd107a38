#include "config/flags.h"

#include <algorithm>
#include <ostream>

#include "build_info.h"

namespace lorewell::config {

namespace {

// "-name" and "-name=value" become "--name..."; "-h", "--x", "-" and "--" stay as they are.
std::string doubleDash(const std::string& arg) {
  if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
    size_t end = arg.find('=');
    size_t nameLen = (end == std::string::npos ? arg.size() : end) - 1;
    if (nameLen > 1) return "-" + arg;
  }
  return arg;
}

bool looksLikeFlag(const std::string& arg) { return arg.size() > 1 && arg[0] == '-' && arg != "--"; }

// "--force-all" as the user would write it: "-force-all".
std::string shown(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  return "-" + std::string(name);
}

bool isBooleanWord(std::string_view s) {
  for (std::string_view w :
       {"true", "false", "1", "0", "yes", "no", "on", "off", "t", "f", "TRUE", "FALSE", "True", "False"})
    if (s == w) return true;
  return false;
}

}  // namespace

std::string VersionText(std::string_view program) {
  return std::string(program) + " " + LOREWELL_VERSION + " (build " + LOREWELL_BUILD_COMMIT + ", " +
         LOREWELL_BUILD_TYPE + ")";
}

std::vector<std::string> Args(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

FlagsOutcome ParseFlags(CLI::App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!app.get_help_ptr()) app.set_help_flag("-h,--help", "Print this help message and exit");
  CLI::Option* version = app.add_flag("--version")->description("Print the version and build and exit");
  // A flag given twice takes its last value.
  for (CLI::Option* opt : app.get_options())
    if (opt != app.get_help_ptr()) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  auto usageError = [&](const std::string& message) {
    err << message << "\n" << app.help();
    return FlagsOutcome{false, 2};
  };

  // Bring every flag into the "--name" form and every value of a flag that takes one into
  // "--name=value", so that a value starting with a dash ("-interval -1m") stays a value.
  // The programs take flags only: an argument that is not a flag is a mistake (most often a
  // boolean written "-force-all false"), never something to skip silently.
  std::vector<std::string> normalized;
  normalized.reserve(args.size());
  auto pushValue = [&normalized](const std::string& name, const std::string& value) {
    if (value.empty()) {  // CLI11 refuses "--name=" but takes an empty separate argument
      normalized.push_back(name);
      normalized.emplace_back();
    } else {
      normalized.push_back(name + "=" + value);
    }
  };
  const CLI::Option* lastBoolean = nullptr;  // the previous argument, when it was a bare boolean flag
  for (size_t i = 0; i < args.size(); ++i) {
    if (!looksLikeFlag(args[i])) {
      // "--" ends the flags; nothing may follow it either.
      const bool afterDashes = args[i] == "--";
      if (afterDashes && i + 1 == args.size()) break;
      const std::string& extra = afterDashes ? args[i + 1] : args[i];
      std::string message = "unexpected argument \"" + extra + "\": the program takes flags only";
      if (lastBoolean && !afterDashes && isBooleanWord(extra))
        message += "; a boolean flag takes its value after \"=\": " + shown(lastBoolean->get_name()) + "=" + extra;
      return usageError(message);
    }
    lastBoolean = nullptr;
    std::string arg = doubleDash(args[i]);
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const CLI::Option* opt = app.get_option_no_throw(name);
    if (!opt) return usageError("flag provided but not defined: " + shown(name));
    if (opt == app.get_help_ptr()) {
      out << app.help();
      return {false, 0};
    }
    if (opt == version) {
      out << VersionText(app.get_name()) << "\n";
      return {false, 0};
    }
    if (opt->get_expected_min() == 0) {  // a boolean flag: bare, or exactly =true / =false
      if (eq == std::string::npos) {
        lastBoolean = opt;
      } else if (const std::string value = arg.substr(eq + 1); value != "true" && value != "false") {
        return usageError("invalid boolean value \"" + value + "\" for " + shown(name) + ": use " + shown(name) +
                          "=true or " + shown(name) + "=false");
      }
      normalized.push_back(std::move(arg));
    } else if (eq != std::string::npos) {
      pushValue(name, arg.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      pushValue(name, args[++i]);
    } else {
      normalized.push_back(std::move(arg));  // CLI11 reports the missing value
    }
  }
  std::reverse(normalized.begin(), normalized.end());  // CLI11 takes them last-first

  try {
    app.parse(normalized);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {false, 0};
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return {false, 0};
  } catch (const CLI::ParseError& e) {
    return usageError(e.what());
  }
  return {};
}

}  // namespace lorewell::config
