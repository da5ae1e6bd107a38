#pragma once
// The link step: the graph of a space's stored pages, once all of them and the dictionary are
// in place, so that what a page links to does not depend on the order the pages were stored.
//
//   graph states of the pages (a batch at a time) ─► the pages whose edges' inputs changed
//   ─► their entities added to the dictionary in one statement (when that changed it, every
//      page is linked against the new one) ─► their title nodes resolved in one statement
//   ─► the pages read back from the index a batch at a time, their edges extracted and
//      written by STORE_CONCURRENCY writers, many pages to a commit, each with the fingerprint
//      of what it was built from
//
// Only a digest of each page and the entities it brings are held from the page step, so
// that the memory a space takes does not grow with its pages' text.
//
// A page whose graph write fails stays indexed (a warning and the enrichment error metric).
// A run cut off before or during the step leaves the pages it did not link with the
// fingerprint of their old edges, which no longer matches: the next run links them.

#include <vector>

#include "base/context.h"
#include "syncer/page_step.h"
#include "syncer/run.h"

namespace lorewell::syncer {

void LinkPages(syncRun& run, const base::Context& ctx, const storedPages& stored);

}  // namespace lorewell::syncer
