#pragma once
// The BPMN sync service: makes the stored state of one BPMN source equal to a fresh
// collection. Changed definitions are rendered to text cards, chunked, screened and
// embedded; the whole source is committed as one snapshot; then every document's graph
// edges are rebuilt under its XML revision. Unchanged definitions keep their chunks.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "aigw/client.h"
#include "base/context.h"
#include "base/error.h"
#include "bpmnsource/record.h"
#include "graph/graph.h"
#include "model/model.h"
#include "repository/bpmn_store.h"

namespace lorewell::flowkeeper {

using Embedder = aigw::Client;
using Enricher = graph::Enricher;

struct Result {
  int64_t Documents = 0;  // documents in the committed snapshot
  int64_t Embedded = 0;   // documents whose cards were rebuilt and embedded
  int64_t Unchanged = 0;  // documents whose stored XML hash equalled the collected one
};

class Service {
 public:
  // Records must come from one collection of one source; the snapshot and the graph pass
  // follow their order. The counts of a failed call mean nothing.
  base::Result<Result> Sync(const base::Context& ctx, const std::string& sourceID,
                            const std::vector<bpmnsource::Record>& records) const;

  // Embedding requests in flight at once (EMBEDDING_CONCURRENCY); 1, the default, embeds one
  // card batch after another.
  void SetEmbeddingConcurrency(int64_t n) { embeddingConcurrency_ = n; }

 private:
  friend Service New(repository::BPMNSnapshotStore& store, const Embedder& embeddings, const Enricher* enricher,
                     std::string embeddingModel);
  Service(repository::BPMNSnapshotStore& store, const Embedder& embeddings, const Enricher* enricher,
          std::string embeddingModel)
      : store_(&store), embeddings_(&embeddings), graph_(enricher), embeddingModel_(std::move(embeddingModel)) {}

  // Card content (cardContent) -> the id of a live card of the source holding it.
  using reusableCards = std::map<std::string, std::string, std::less<>>;

  // The screened cards of a changed definition; a card whose content a live card of the
  // source holds has that card's active vector, the others none yet.
  base::Result<std::vector<model::Chunk>> cards(const base::Context& ctx, const std::string& sourceID,
                                                const bpmnsource::Record& rec, const reusableCards& reusable) const;
  // The source's cards whose vectors may be reused this run: none unless the embedder's model
  // is the index's active model, the one the active slot's vectors come from.
  reusableCards reusable(const base::Context& ctx, const std::string& sourceID) const;

  repository::BPMNSnapshotStore* store_;
  const Embedder* embeddings_;
  const Enricher* graph_;  // may be absent
  std::string embeddingModel_;
  int64_t embeddingConcurrency_ = 1;
};

// The collaborators must outlive the service; `enricher` may be null (no graph pass).
// `embeddingModel` is the model the embedder uses: while it equals the index's active model, a
// card of a changed definition whose content (without its provenance lines) a live card of
// the source already holds, under whatever commit or page id, takes that card's vector.
// Empty, every card of a changed definition is embedded.
Service New(repository::BPMNSnapshotStore& store, const Embedder& embeddings, const Enricher* enricher,
            std::string embeddingModel = "");

// A card's text without its provenance lines ("Source: <source id>; kind: …"): a new commit or
// XML hash changes those in every card, the card itself only where its element changed.
std::string cardContent(std::string_view text, const std::string& sourceID);

// The provenance line that starts every card of a definition.
std::string evidenceLine(const std::string& sourceID, const bpmnsource::Record& rec);

}  // namespace lorewell::flowkeeper
