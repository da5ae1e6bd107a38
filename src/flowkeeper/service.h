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

namespace lorewell::repository {
class PostgresRepo;
}

namespace lorewell::flowkeeper {

// What the service needs of the database.
class Store {
 public:
  virtual ~Store() = default;
  // The stored XML hash of every given page that is a live definition with intact chunks.
  virtual base::Result<std::map<std::string, std::string, std::less<>>> GetBPMNHashes(
      const base::Context& ctx, const std::vector<std::string>& page_ids) = 0;
  virtual base::Result<std::vector<model::Chunk>> GetPageChunks(const base::Context& ctx,
                                                                const std::string& page_id) = 0;
  virtual base::Status ReplaceBPMNSnapshot(const base::Context& ctx, const std::string& source_id,
                                           const std::vector<repository::BPMNDocument>& docs) = 0;
};

// The repository as the service's store; the repository must outlive it.
std::unique_ptr<Store> NewRepositoryStore(repository::PostgresRepo& repo);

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
  friend Service New(Store& store, const Embedder& embeddings, const Enricher* enricher);
  Service(Store& store, const Embedder& embeddings, const Enricher* enricher)
      : store_(&store), embeddings_(&embeddings), graph_(enricher) {}

  // The screened cards of a changed definition, still without vectors.
  base::Result<std::vector<model::Chunk>> cards(const std::string& sourceID, const bpmnsource::Record& rec) const;

  Store* store_;
  const Embedder* embeddings_;
  const Enricher* graph_;  // may be absent
  int64_t embeddingConcurrency_ = 1;
};

// The collaborators must outlive the service; `enricher` may be null (no graph pass).
Service New(Store& store, const Embedder& embeddings, const Enricher* enricher);

// The provenance line that starts every card of a definition.
std::string evidenceLine(const std::string& sourceID, const bpmnsource::Record& rec);

}  // namespace lorewell::flowkeeper
