#include "syncer/syncer_options.h"

#include "base/strings.h"

namespace lorewell::ingestion {

std::vector<std::string> SyncerOptions::SpaceList() const { return base::SplitCommaList(Spaces); }

config::FlagsOutcome ParseSyncerFlags(const std::vector<std::string>& args, SyncerOptions& opts,
                                      std::ostream& out, std::ostream& err) {
  CLI::App app("Synchronises Confluence spaces into the knowledge index once and exits.", "syncer");
  app.add_option("--spaces", opts.Spaces, "Comma-separated list of Confluence spaces");
  app.add_flag("--force-all", opts.ForceAll, "Force re-index all pages");
  return config::ParseFlags(app, args, out, err);
}

}  // namespace lorewell::ingestion
