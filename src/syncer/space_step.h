#pragma once
// The space step: one space of a run, from its listing to its linked graph.
//
//   listing ─► restriction refresh (incremental runs, when due) ─► reconciliation of access
//   lists and pruning (full listings) ─► page step (page_step.h) ─► link step (link_step.h)

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "repository/stores.h"
#include "syncer/run.h"

namespace lorewell::syncer {

// Database text cannot hold NUL, and a value cut at one would name something else (an id
// "victim\0x" is the page "victim"): a page carrying one is refused whole, before anything
// of it is written. The error names the first such field.
base::Status RefuseNUL(const model::RawPage& page);
// Whether a listed item can be a page at all: it has an id and nothing RefuseNUL refuses.
bool WellFormed(const model::RawPage& page);

// What a complete listing says of the stored pages it did not return: those are `missing`,
// each to be looked up at the source before it is removed; when they are more than
// `maxShare` of the stored pages (tooMany) none is, since a listing read while the wiki
// reorganises, or cut short by a proxy, can miss many pages that still exist.
struct pruneDecision {
  std::vector<std::string> missing;
  bool tooMany = false;
};
pruneDecision DecidePruning(const std::vector<std::string>& listed, const std::map<std::string, int64_t>& stored,
                            double maxShare);

// Whether `levels` (normalised) differ from what state.acls says the index holds; true when
// it does not know.
bool ACLDiffers(const std::string& pageID, const repository::AccessLevels& levels, const spaceState& state);
// Notes in state.acls that the index now holds `levels` (normalised) for the page.
void RememberACL(const std::string& pageID, repository::AccessLevels levels, spaceState& state);
// Writes the page's read restrictions unless the index already holds exactly them; true when
// it wrote.
base::Result<bool> StorePageACL(syncRun& run, const base::Context& ctx, const std::string& pageID,
                                const repository::AccessLevels& levels, spaceState& state);

}  // namespace lorewell::syncer
