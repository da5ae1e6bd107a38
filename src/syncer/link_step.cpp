#include "syncer/link_step.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/hash.h"
#include "base/log.h"
#include "metrics/metrics.h"
#include "syncer/writers.h"

namespace lorewell::ingestion {

using base::Context;

namespace {

// Graph states are read for this many pages at a time.
constexpr size_t kStatesPerRead = 500;

// A digest of everything the graph enricher reads for a page besides the database: the
// graph inputs of the run, the page record, its chunks and what its title links resolve to.
// Each part goes in with its length, so that no two different inputs read alike.
std::string graphFingerprint(const std::string& inputs, const graph::Page& page,
                             const std::vector<model::Chunk>& chunks, const std::string& resolution) {
  std::string text;
  auto add = [&](std::string_view part) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  };
  for (std::string_view part :
       {std::string_view(inputs), std::string_view(page.SpaceKey), std::string_view(page.Title),
        std::string_view(page.Format), std::string_view(page.DocKey), std::string_view(page.Breadcrumbs),
        std::string_view(page.Body), std::string_view(resolution)})
    add(part);
  add(std::to_string(page.AncestorIDs.size()));
  for (const auto& a : page.AncestorIDs) add(a);
  add(std::to_string(chunks.size()));
  for (const auto& c : chunks)
    for (std::string_view part :
         {std::string_view(c.ChunkID), std::string_view(c.Section), std::string_view(c.Breadcrumbs),
          std::string_view(c.ContentType), std::string_view(c.ChunkText)})
      add(part);
  return base::Sha256Hex(text);
}

void enrichFailed(const std::string& pageID, const base::Error& err) {
  metrics::EnrichErrorsTotal("enrich").Increment();
  log::Warn().Err(err).Str("page_id", pageID).Msg("graph enrichment failed, page stays indexed");
}

// The graph inputs of the moment; empty when unknown (every page is linked again, and no
// fingerprint is recorded).
std::string graphInputs(repository::SyncStore& store, const Context& ctx) {
  auto inputs = store.GraphInputs(ctx);
  if (!inputs) {
    log::Warn().Err(inputs.error()).Msg("read graph inputs failed, every page is linked again");
    return "";
  }
  return std::move(*inputs);
}

}  // namespace

void LinkPages(syncRun& run, const Context& ctx, const std::vector<linkablePage>& pages) {
  const graph::Enricher* enricher = run.parts.enricher;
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
        asked.push_back({pages[i].page.PageID, graph::LinkedTitles(pages[i].page)});
      auto read = store.GetPageGraphStates(ctx, asked);
      if (!read) {
        log::Warn().Err(read.error()).Msg("read page graph states failed, every page is linked again");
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
      fingerprints[i] = states ? graphFingerprint(inputs, pages[i].page, pages[i].chunks, (*states)[i].Resolution) : "";
      if (fingerprints[i].empty() || (*states)[i].Recorded != fingerprints[i]) due.push_back(i);
    }
  };
  decide();
  if (due.empty()) return;

  const std::vector<std::string> names = enricher->Names(ctx);
  auto dictionary = enricher->Dictionary(ctx, names);
  // The entities the pages bring, in listing order, go in first: every page then meets all
  // of them, whichever was stored first. When they changed the dictionary, the inputs of every
  // page's edges changed with it.
  if (dictionary) {
    std::vector<graph::Entity> entities;
    for (size_t i : due) {
      graph::Result r = enricher->Extract(pages[i].page, pages[i].chunks, names, **dictionary, true);
      entities.insert(entities.end(), std::make_move_iterator(r.Entities.begin()),
                      std::make_move_iterator(r.Entities.end()));
    }
    auto added = store.AddEntities(ctx, entities);
    enricher->Added(entities);
    if (!added) {
      for (size_t i : due) enrichFailed(pages[i].page.PageID, added.error());
      return;
    }
    if (*added > 0) {
      inputs = graphInputs(store, ctx);
      if (inputs.empty()) states.reset();
      decide();
      dictionary = enricher->Dictionary(ctx, names);
    }
  }
  if (!dictionary) {
    for (size_t i : due) enrichFailed(pages[i].page.PageID, base::Wrapped("load dictionary", dictionary.error()).error());
    return;
  }

  // Edges written before a page held their title resolve to it now; the edges written below
  // resolve as they are written, every page source being stored.
  std::vector<repository::TitleLink> titles;
  for (size_t i : due) {
    const graph::Page& p = pages[i].page;
    if (p.Format == "xhtml" && !p.Title.empty()) titles.push_back({graph::TitleNode(p.SpaceKey, p.Title), p.PageID});
  }
  if (auto resolved = store.ResolveTitleNodes(ctx, titles); !resolved) {
    for (size_t i : due) enrichFailed(pages[i].page.PageID, base::Wrapped("resolve title node", resolved.error()).error());
    return;
  }

  writerPool writers(store, ctx, run.parts.storeConcurrency, run.stages, stageClock::Graph);
  const std::shared_ptr<const graph::Enricher::Prepared> dict = *dictionary;
  for (size_t i : due) {
    if (ctx.Done()) break;
    auto failure = std::make_shared<std::optional<base::Error>>();
    writeJob job;
    job.write = [&, i, failure](repository::PageBatchWriter& writer, const Context& c) {
      const graph::Page& page = pages[i].page;
      graph::Result r = enricher->Extract(page, pages[i].chunks, names, *dict);
      if (auto written = writer.WritePageGraph(c, page.PageID, r.Edges, fingerprints[i]); !written)
        *failure = base::Wrapped("write page graph", written.error()).error();
    };
    job.done = [&, i, failure](const base::Status& committed) {
      if (!committed && base::Is(committed.error(), ErrNotWritten)) return;
      if (*failure)
        enrichFailed(pages[i].page.PageID, **failure);
      else if (!committed)
        enrichFailed(pages[i].page.PageID, base::Wrapped("write page graph", committed.error()).error());
    };
    writers.Submit(std::move(job));
  }
  writers.Flush();
}

}  // namespace lorewell::ingestion
