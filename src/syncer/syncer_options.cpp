/*
 * Turns the syncer's arguments into SyncerOptions. Parsing writes straight into the caller's
 * struct, which keeps the space list as raw text; SpaceList derives the keys from it on each call.
 */
#include "syncer/syncer_options.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "config/config.h"

namespace lorewell::syncer {

// Keys pasted from a wiki page or a spreadsheet may carry no-break or other Unicode spaces.
std::vector<std::string> SyncerOptions::SpaceList() const {
  std::vector<std::string> out;
  for (const auto& piece : base::Split(Spaces, ",")) {
    std::string_view key = base::TrimUnicodeSpace(piece);
    // " ENG, ,OPS" gives "ENG" and "OPS"; a key named twice stays twice.
    if (!key.empty()) out.emplace_back(key);
  }
  return out;
}

config::FlagsOutcome ParseSyncerFlags(const std::vector<std::string>& args, SyncerOptions& opts, std::ostream& out,
                                      std::ostream& err) {
  CLI::App app("Synchronises Confluence spaces into the knowledge index once and exits.", "syncer");
  // The options bind to the fields of opts by reference, so an option not given leaves its field's
  // default.
  app.add_option("--spaces", opts.Spaces, "Comma-separated list of Confluence spaces");
  app.add_flag("--force-all", opts.ForceAll, "Force re-index all pages");
  app.add_option("--max-spaces", opts.MaxSpaces, "Stop after synchronizing this many spaces (0: no limit)")
      ->check(CLI::NonNegativeNumber);
  app.footer(config::SettingsHelp(config::Program::Syncer));
  return config::ParseFlags(app, args, out, err);
}

}  // namespace lorewell::syncer
