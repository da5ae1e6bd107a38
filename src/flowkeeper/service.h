#pragma once
// The BPMN sync service: makes the stored state of one BPMN source equal to a fresh
// collection. Changed definitions are rendered to text cards, chunked, screened and
// embedded; the whole source is committed as one snapshot; then every document's graph
// edges are rebuilt under its XML revision. Unchanged definitions keep their chunks.

#include <cstdint>
#include <map>
#include <memory>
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

// What the service needs of the database.
class Store {
 public:
  virtual ~Store() = default;
  // The stored XML hash of every given page that is a live definition with intact chunks.
  virtual base::Result<std::map<std::string, std::string, std::less<>>> GetBPMNHashes(
      const base::Context& ctx, const std::vector<std::string>& page_ids) = 0;
  // The page's live chunks as a reader holding `principals` sees them.
  virtual base::Result<std::vector<model::Chunk>> GetPageChunks(const base::Context& ctx, const std::string& page_id,
                                                                const std::vector<std::string>& principals) = 0;
  virtual base::Status ReplaceBPMNSnapshot(const base::Context& ctx, const std::string& source_id,
                                           const std::vector<repository::BPMNDocument>& docs) = 0;
  // The source's live cards that have an active vector, whatever page id they are stored under.
  virtual base::Result<std::vector<repository::StoredCard>> LiveCards(const base::Context& ctx,
                                                                      const std::string& source_id) = 0;
  // Chunk id -> the vector the active slot holds for it: the only vectors a card may reuse.
  virtual base::Result<std::map<std::string, std::vector<float>, std::less<>>> ActiveVectors(
      const base::Context& ctx, const std::vector<std::string>& chunk_ids) = 0;
  // The index's "embedding_active_model" setting: the model its vectors come from.
  virtual base::Result<std::string> ActiveEmbeddingModel(const base::Context& ctx) = 0;
};

// The repository as the service's store; the repository must outlive it.
std::unique_ptr<Store> NewRepositoryStore(repository::BPMNSnapshotStore& repo);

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
  friend Service New(Store& store, const Embedder& embeddings, const Enricher* enricher, std::string embeddingModel);
  Service(Store& store, const Embedder& embeddings, const Enricher* enricher, std::string embeddingModel)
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

  Store* store_;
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
Service New(Store& store, const Embedder& embeddings, const Enricher* enricher, std::string embeddingModel = "");

// A card's text without its provenance lines ("Source: <source id>; kind: …"): a new commit or
// XML hash changes those in every card, the card itself only where its element changed.
std::string cardContent(std::string_view text, const std::string& sourceID);

// The provenance line that starts every card of a definition.
std::string evidenceLine(const std::string& sourceID, const bpmnsource::Record& rec);

}  // namespace lorewell::flowkeeper
