#pragma once
// The syncer's command line: which spaces to synchronise and whether to re-index everything.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "config/flags.h"

namespace lorewell::syncer {

struct SyncerOptions {
  std::string Spaces;     // -spaces: comma-separated space keys; empty means every enabled space
  bool ForceAll = false;  // -force-all
  int64_t MaxSpaces = 0;  // -max-spaces: the run ends after this many spaces; 0 means no limit

  // The space keys of Spaces: split at commas, trimmed, empty pieces dropped, in order.
  std::vector<std::string> SpaceList() const;
};

// Parses the arguments after the program name. When the outcome says not to run, the usage
// text (or the error and the usage text) has been written and the program ends with the
// outcome's status.
config::FlagsOutcome ParseSyncerFlags(const std::vector<std::string>& args, SyncerOptions& opts, std::ostream& out,
                                      std::ostream& err);

}  // namespace lorewell::syncer
