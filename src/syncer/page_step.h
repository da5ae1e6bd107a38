#pragma once
// The page step: the listed pages of a space prepared, embedded and stored.
//
//   listing ─► prepare (run thread, in listing order): refuse, chunk, screen, reuse stored
//              vectors; the stored rows of the next pages read a batch at a time
//           ─► embed (aigw/pipeline.h): several requests in flight, pages back in their order
//           ─► store (syncer/writers.h): a page with its attachments is one job; STORE_CONCURRENCY
//              writers, many pages to a commit; a page that would write nothing is not sent
//
// Counts, access lists known stored and failures are taken in on the run's thread once a
// page's transaction committed; only a committed page counts as stored. The pages stored are
// handed to the link step.

#include <cstddef>
#include <vector>

#include "base/context.h"
#include "graph/graph.h"
#include "model/model.h"
#include "syncer/run.h"

namespace lorewell::ingestion {

// A stored page the link step may link: its record (also its stored source) and its chunks,
// without their vectors.
struct linkablePage {
  size_t at = 0;  // its place in the listing (attachments just before their page)
  graph::Page page;
  std::vector<model::Chunk> chunks;
};

// Stores the listed pages in order until the context ends or the run stops, logging progress
// on the way; returns the pages stored, in listing order. The body of each page taken in
// moves out of `pages`.
std::vector<linkablePage> SyncPages(syncRun& run, const base::Context& ctx, std::vector<model::RawPage>& pages,
                                    spaceResult& res, spaceState& state);

}  // namespace lorewell::ingestion
