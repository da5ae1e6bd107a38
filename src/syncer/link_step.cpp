#include "syncer/link_step.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/hash.h"
#include "base/log.h"
#include "metrics/metrics.h"
#include "syncer/writers.h"

namespace lorewell::syncer {

using base::Context;

namespace {

// Graph states are read for this many pages at a time.
constexpr size_t kStatesPerRead = 500;

// Pages whose edges are written by one writer's job: their sources and chunks read back in
// one round trip.
constexpr size_t kPagesPerJob = 25;

// A digest of everything the graph enricher reads for a page: the graph inputs of the run,
// what the titles its links name resolve to, and its own record and chunks (ContentDigest).
std::string graphFingerprint(const std::string& inputs, const std::string& resolution, const std::string& content) {
  std::string text;
  for (const std::string* part : {&inputs, &resolution, &content}) {
    text += std::to_string(part->size());
    text += ':';
    text += *part;
  }
  return base::Sha256Hex(text);
}

void enrichFailed(const std::string& pageID, const base::Error& err) {
  metrics::EnrichErrorsTotal("enrich").Increment();
  base::log::Warn().Err(err).Str("page_id", pageID).Msg("graph enrichment failed, page stays indexed");
}

// The graph inputs of the moment; empty when unknown (every page is linked again, and no
// fingerprint is recorded).
std::string graphInputs(repository::SyncStore& store, const Context& ctx) {
  auto inputs = store.GraphInputs(ctx);
  if (!inputs) {
    base::log::Warn().Err(inputs.error()).Msg("read graph inputs failed, every page is linked again");
    return "";
  }
  return std::move(*inputs);
}

}  // namespace

void LinkPages(syncRun& run, const Context& ctx, const storedPages& stored) {
  const graph::Enricher* enricher = run.parts.enricher;
  const std::vector<linkablePage>& pages = stored.pages;
  if (!enricher || pages.empty() || ctx.Done()) return;
  repository::SyncStore& store = run.parts.store;
  stageClock::Scope linking(run.stages, stageClock::Graph);

  // What each page's edges were built from, and what its title links resolve to now.
  std::optional<std::vector<repository::PageGraphState>> states;
  std::string inputs = graphInputs(store, ctx);
  if (!inputs.empty()) {
    states.emplace();
    states->reserve(pages.size());
    for (size_t from = 0; from < pages.size() && states; from += kStatesPerRead) {
      std::vector<repository::GraphStateQuery> asked;
      for (size_t i = from; i < std::min(pages.size(), from + kStatesPerRead); ++i)
        asked.push_back({pages[i].pageID, pages[i].linkedTitles});
      auto read = store.GetPageGraphStates(ctx, asked);
      if (!read) {
        base::log::Warn().Err(read.error()).Msg("read page graph states failed, every page is linked again");
        states.reset();
        break;
      }
      states->insert(states->end(), read->begin(), read->end());
    }
  }
  std::vector<std::string> fingerprints(pages.size());
  std::vector<size_t> due;  // the pages whose edges' inputs changed
  auto decide = [&] {
    due.clear();
    for (size_t i = 0; i < pages.size(); ++i) {
      fingerprints[i] = states ? graphFingerprint(inputs, (*states)[i].Resolution, pages[i].content) : "";
      if (fingerprints[i].empty() || (*states)[i].Recorded != fingerprints[i]) due.push_back(i);
    }
  };
  decide();
  if (due.empty()) return;
  auto failAll = [&](const base::Error& err) {
    for (size_t i : due) enrichFailed(pages[i].pageID, err);
  };
  if (stored.entities) return failAll(*stored.entities);

  // The entities the pages bring, in listing order, go in first: every page then meets all
  // of them, whichever was stored first. When they changed the dictionary, the inputs of every
  // page's edges changed with it.
  std::vector<graph::Entity> entities;
  for (size_t i : due) entities.insert(entities.end(), pages[i].entities.begin(), pages[i].entities.end());
  if (!entities.empty()) {
    auto added = store.AddEntities(ctx, entities);
    enricher->Added(entities);
    if (!added) return failAll(added.error());
    if (*added > 0) {
      inputs = graphInputs(store, ctx);
      if (inputs.empty()) states.reset();
      decide();
    }
  }
  const std::vector<std::string>& names = stored.extractors;
  auto dictionary = enricher->Dictionary(ctx, names);
  if (!dictionary) return failAll(base::Wrapped("load dictionary", dictionary.error()).error());

  // Edges written before a page held their title resolve to it now; the edges written below
  // resolve as they are written, every page source being stored.
  std::vector<repository::TitleLink> titles;
  for (size_t i : due)
    if (!pages[i].titleNode.empty()) titles.push_back({pages[i].titleNode, pages[i].pageID});
  if (auto resolved = store.ResolveTitleNodes(ctx, titles); !resolved)
    return failAll(base::Wrapped("resolve title node", resolved.error()).error());

  // Each job reads its pages back as the index holds them (what the page step stored), links
  // them and writes their edges.
  writerPool writers(store, ctx, run.parts.storeConcurrency, run.stages, stageClock::Graph);
  const std::shared_ptr<const graph::Enricher::Prepared> dict = *dictionary;
  for (size_t from = 0; from < due.size() && !ctx.Done(); from += kPagesPerJob) {
    const std::vector<size_t> batch(
        due.begin() + static_cast<std::ptrdiff_t>(from),
        due.begin() + static_cast<std::ptrdiff_t>(std::min(due.size(), from + kPagesPerJob)));
    auto failures = std::make_shared<std::vector<std::optional<base::Error>>>(batch.size());
    writeJob job;
    job.pages = static_cast<int64_t>(batch.size());
    job.write = [&, batch, failures](repository::PageBatchWriter& writer, const Context& c) {
      std::vector<std::string> ids;
      for (size_t i : batch) ids.push_back(pages[i].pageID);
      auto read = store.GetStoredPages(c, ids, false);
      for (size_t k = 0; k < batch.size(); ++k) {
        const size_t i = batch[k];
        if (!read) {
          (*failures)[k] = base::Wrapped("read stored page", read.error()).error();
          continue;
        }
        auto held = read->find(pages[i].pageID);
        if (held == read->end() || !held->second.Source) {
          (*failures)[k] = base::Error("read stored page: its source is gone");
          continue;
        }
        std::vector<model::Chunk> chunks;
        for (auto& row : held->second.Chunks)
          if (!row.Deleted) chunks.push_back(std::move(row.Chunk));
        graph::Result r = enricher->Extract(*held->second.Source, chunks, names, *dict);
        if (auto written = writer.WritePageGraph(c, pages[i].pageID, r.Edges, fingerprints[i]); !written)
          (*failures)[k] = base::Wrapped("write page graph", written.error()).error();
      }
    };
    job.done = [&, batch, failures](const base::Status& committed) {
      if (!committed && base::Is(committed.error(), ErrNotWritten)) return;
      for (size_t k = 0; k < batch.size(); ++k) {
        if ((*failures)[k])
          enrichFailed(pages[batch[k]].pageID, *(*failures)[k]);
        else if (!committed)
          enrichFailed(pages[batch[k]].pageID, base::Wrapped("write page graph", committed.error()).error());
      }
    };
    writers.Submit(std::move(job));
  }
  writers.Flush();
}

}  // namespace lorewell::syncer
