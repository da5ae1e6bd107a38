#include "config/flags.h"

#include <algorithm>
#include <ostream>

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

}  // namespace

std::vector<std::string> Args(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

FlagsOutcome ParseFlags(CLI::App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Stop at the first argument that is not a flag; what follows is left alone.
  app.prefix_command(true);
  if (!app.get_help_ptr()) app.set_help_flag("-h,--help", "Print this help message and exit");
  // A flag given twice takes its last value.
  for (CLI::Option* opt : app.get_options())
    if (opt != app.get_help_ptr()) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Bring every flag into the "--name" form and every value of a flag that takes one into
  // "--name=value", so that a value starting with a dash ("-interval -1m") stays a value.
  std::vector<std::string> normalized;
  normalized.reserve(args.size());
  auto takesValue = [&app](const std::string& name) {
    const CLI::Option* opt = app.get_option_no_throw(name);
    return opt && opt->get_expected_min() > 0;
  };
  auto pushValue = [&normalized](const std::string& name, const std::string& value) {
    if (value.empty()) {  // CLI11 refuses "--name=" but takes an empty separate argument
      normalized.push_back(name);
      normalized.emplace_back();
    } else {
      normalized.push_back(name + "=" + value);
    }
  };
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--" || !looksLikeFlag(args[i])) {  // the end of the flags
      normalized.insert(normalized.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string arg = doubleDash(args[i]);
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    if (!takesValue(name)) {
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
    err << e.what() << "\n" << app.help();
    return {false, 2};
  }

  // Under prefix_command an undefined flag ends up among the remaining arguments.
  std::vector<std::string> rest = app.remaining();
  if (!rest.empty() && looksLikeFlag(rest.front())) {
    std::string_view name = rest.front();
    while (name.starts_with('-')) name.remove_prefix(1);
    name = name.substr(0, name.find('='));
    err << "flag provided but not defined: -" << name << "\n" << app.help();
    return {false, 2};
  }
  return {};
}

}  // namespace lorewell::config
