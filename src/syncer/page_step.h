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
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "graph/graph.h"
#include "model/model.h"
#include "syncer/run.h"

namespace lorewell::syncer {

// A stored page the link step may link, in what it takes to decide that it must: its source
// and chunks are the index's by then, and read back from there when it is linked.
struct linkablePage {
  size_t at = 0;  // its place in the listing (attachments just before their page)
  std::string pageID;
  bool attachment = false;
  std::string titleNode;                  // its own title node; empty when it has none
  std::vector<std::string> linkedTitles;  // the title nodes its links name (graph::LinkedTitles)
  std::string content;                    // ContentDigest of its record and chunks
  std::vector<graph::Entity> entities;    // what its extractors add to the dictionary
};

// A digest of all of a page that its edges are built from: its record and its chunks. Each
// part goes in with its length, so that no two different inputs read alike.
std::string ContentDigest(const graph::Page& page, const std::vector<model::Chunk>& chunks);

// What the page step stored, for the link step.
struct storedPages {
  std::vector<linkablePage> pages;      // in listing order
  std::vector<std::string> extractors;  // the extractor names the run links with
  std::optional<base::Error> entities;  // why the pages' entities could not be found, if so
};

// Stores the listed pages in order until the context ends or the run stops, logging progress
// on the way; returns the pages stored. The body of each page taken in moves out of `pages`.
storedPages SyncPages(syncRun& run, const base::Context& ctx, std::vector<model::RawPage>& pages, spaceResult& res,
                      spaceState& state);

}  // namespace lorewell::syncer
