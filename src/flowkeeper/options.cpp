/*
 * Turns the command line into an Options and then judges it, in two separate steps. ParseFlags
 * binds each flag to a field and refuses an interval it cannot read, but lets an unknown kind or a
 * malformed principal through. CheckOptions has to run afterwards on the filled Options, and
 * reports one message at a time.
 */
#include "flowkeeper/options.h"

#include "base/duration.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/config.h"

namespace lorewell::flowkeeper {

using namespace std::chrono_literals;

namespace {

// "user:" or "group:" and a lower-case name without blanks or control bytes: the form the
// index's access lists hold, so that a reader can ever match it.
bool validPrincipal(std::string_view p) {
  std::string_view name;
  // The prefix match is case-sensitive, so "User:ann" is refused, while "user:ann" leaves "ann"
  // for the checks below.
  if (p.starts_with("user:"))
    name = p.substr(5);
  else if (p.starts_with("group:"))
    name = p.substr(6);
  else
    return false;
  if (name.empty()) return false;
  // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not compare as negative and
  // fail the 0x20 test.
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f || (c >= 'A' && c <= 'Z')) return false;
  // The loop sees single bytes only; comparing the whole name with its trimmed and lowered forms
  // refuses a differing name instead of correcting it.
  return base::TrimUnicodeSpace(name) == name && base::ToLower(name) == name;
}

}  // namespace

std::vector<std::string> Options::PrincipalList() const { return base::Split(Principals, ","); }

config::FlagsOutcome ParseFlags(const std::vector<std::string>& args, Options& opts, std::ostream& out,
                                std::ostream& err) {
  CLI::App app("Synchronises one BPMN source into the knowledge index, once or at an interval.", "flowkeeper");
  app.add_option("--kind", opts.Kind, "engine or git");
  app.add_option("--source-id", opts.SourceID, "Stable source namespace, unique per environment/repository");
  app.add_option("--environment", opts.Environment, "Explicit environment label; Git demo is not deployed");
  app.add_option("--space", opts.Space, "Dedicated restricted BPMN space");
  app.add_option("--principals", opts.Principals, "Comma-separated explicit user:/group: reader principals");
  app.add_option("--engine-url", opts.EngineURL, "Engine base URL, no process path");
  app.add_option("--git-dir", opts.GitDir, "Existing Git checkout (no clone or publish)");
  app.add_option("--git-commit", opts.GitCommit, "Full immutable Git commit");
  app.add_option_function<std::string>(
         "--interval",
         [&opts](const std::string& text) {
           auto d = base::ParseDuration(text);
           // Throwing here leaves opts.Interval as it was.
           if (!d) throw CLI::ValidationError("--interval", "invalid duration \"" + text + "\"");
           opts.Interval = *d;
         },
         "Poll interval; zero runs once")
      ->type_name("DURATION");
  app.footer(config::SettingsHelp(config::Program::Flowkeeper));
  return config::ParseFlags(app, args, out, err);
}

std::optional<std::string> CheckOptions(const Options& opts) {
  if (opts.SourceID.empty() || opts.Environment.empty() || opts.Space.empty() || opts.Principals.empty())
    return "source-id, environment, space and principals required";
  if (opts.Kind != "engine" && opts.Kind != "git") return "kind must be engine or git";
  // So 0 and 1m pass, while 30s and -1m are refused.
  if (opts.Interval < 0s || (opts.Interval > 0s && opts.Interval < 1min)) return "interval must be zero or at least 1m";
  // "user:ann, group:ops" fails on its second item, whose leading blank defeats the prefix match.
  for (const std::string& p : opts.PrincipalList())
    if (!validPrincipal(p))
      return "invalid principal " + base::Quote(p) +
             " in -principals: each must be user:<name> or group:<name>, lower case, without blanks";
  return std::nullopt;
}

}  // namespace lorewell::flowkeeper
