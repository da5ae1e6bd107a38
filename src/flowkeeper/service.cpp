#include "flowkeeper/service.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "aigw/pipeline.h"
#include "base/time.h"
#include "base/unicode.h"
#include "ingestion/chunker.h"
#include "ingestion/document.h"
#include "ingestion/screening.h"
#include "repository/repo.h"

namespace lorewell::flowkeeper {

namespace {

using base::Error;
using base::Fail;

constexpr ingestion::ChunkerConfig kCardChunker{512, 50, 12};

class RepositoryStore final : public Store {
 public:
  explicit RepositoryStore(repository::PostgresRepo& repo) : repo_(repo) {}
  base::Result<std::map<std::string, std::string, std::less<>>> GetBPMNHashes(
      const base::Context& ctx, const std::vector<std::string>& page_ids) override {
    return repo_.GetBPMNHashes(ctx, page_ids);
  }
  base::Result<std::vector<model::Chunk>> GetPageChunks(const base::Context& ctx, const std::string& page_id) override {
    return repo_.GetPageChunks(ctx, page_id);
  }
  base::Status ReplaceBPMNSnapshot(const base::Context& ctx, const std::string& source_id,
                                   const std::vector<repository::BPMNDocument>& docs) override {
    return repo_.ReplaceBPMNSnapshot(ctx, source_id, docs);
  }

 private:
  repository::PostgresRepo& repo_;
};

}  // namespace

std::unique_ptr<Store> NewRepositoryStore(repository::PostgresRepo& repo) {
  return std::make_unique<RepositoryStore>(repo);
}

Service New(Store& store, const Embedder& embeddings, const Enricher* enricher) {
  return Service(store, embeddings, enricher);
}

std::string evidenceLine(const std::string& sourceID, const bpmnsource::Record& rec) {
  return "Source: " + sourceID + "; kind: " + rec.Kind + "; environment: " + rec.Environment +
         "; definition_id: " + rec.DefinitionID + "; process_key: " + rec.ProcessKey +
         "; version: " + std::to_string(rec.Version) + "; git_commit: " + rec.GitCommit +
         "; git_path: " + rec.GitPath + "; XML SHA-256: " + rec.XMLHash;
}

base::Result<std::vector<model::Chunk>> Service::cards(const std::string& sourceID,
                                                       const bpmnsource::Record& rec) const {
  static const ingestion::DocumentParser parser;
  auto sections = parser.ParseSections(rec.Title + ".bpmn", std::string_view(rec.XML));
  if (!sections) return base::Wrapped("parse BPMN " + rec.PageID, sections.error());
  const std::string evidence = evidenceLine(sourceID, rec);
  for (auto& s : *sections) s.Content = evidence + "\n" + s.Content;

  model::RawPage page;
  page.PageID = rec.PageID;
  page.SpaceKey = rec.SpaceKey;
  page.Title = rec.Title;
  page.Version = rec.Version;
  page.URL = rec.URL;
  page.LastUpdated = base::Time::Now();
  const ingestion::Chunker chunker = ingestion::NewChunker(kCardChunker);
  auto chunks = chunker.ChunkSections(*sections, page);
  if (!chunks) return base::Wrapped("chunk BPMN", chunks.error());

  // One hit stops the whole sync: BPMN content is never quarantined chunk by chunk.
  for (const auto& c : *chunks) {
    if (base::TrimUnicodeSpace(c.ChunkText).empty()) return Fail("empty BPMN card");
    if (ingestion::DetectInjection(c.ChunkText).matched) return Fail("BPMN content requires security review");
  }

  return chunks;
}

namespace {

// Puts each batch's vectors on its cards, in order; the first failed batch fails the sync.
base::Status attachCardVectors(std::vector<model::Chunk>& chunks, std::vector<aigw::BatchAnswer>& batches) {
  for (auto& batch : batches) {
    if (!batch.vectors) return base::Wrapped("embed BPMN", batch.vectors.error());
    auto& vectors = *batch.vectors;
    if (vectors.size() != batch.to - batch.from) return Fail("BPMN embedding count mismatch");
    for (size_t i = batch.from; i < batch.to; ++i) {
      auto& v = vectors[i - batch.from];
      if (v.empty()) return Fail("empty BPMN embedding");
      chunks[i].Embedding = std::move(v);
    }
  }
  return {};
}

}  // namespace

base::Result<Result> Service::Sync(const base::Context& ctx, const std::string& sourceID,
                                   const std::vector<bpmnsource::Record>& records) const {
  if (sourceID.empty()) return Fail("source ID required");

  std::unordered_set<std::string> seen;
  std::vector<std::string> pageIDs;
  pageIDs.reserve(records.size());
  for (const auto& rec : records) {
    if (rec.SourceID != sourceID || rec.PageID.empty() || rec.Principals.empty() || !seen.insert(rec.PageID).second)
      return Fail("invalid or non-isolated BPMN record");
    pageIDs.push_back(rec.PageID);
  }
  // All stored hashes in one question, before any card is embedded.
  auto stored = store_->GetBPMNHashes(ctx, pageIDs);
  if (!stored) return base::Wrapped("read BPMN identity", stored.error());

  Result result;
  std::vector<repository::BPMNDocument> docs;
  docs.reserve(records.size());
  // The cards of changed definitions are built in order while the embedding requests of
  // earlier ones are in flight; their vectors are attached in order, so that the first
  // failure in record order is the one reported, as in a serial run.
  aigw::EmbeddingPipeline<size_t> pipeline(*embeddings_, ctx, {embeddingConcurrency_, {}});
  auto attach = [&](aigw::EmbeddingPipeline<size_t>::Done& done) {
    return attachCardVectors(*docs[done.item].Chunks, done.batches);
  };
  auto attachAll = [&]() -> base::Status {
    while (auto done = pipeline.Next())
      if (auto st = attach(*done); !st) return st;
    return {};
  };
  for (const auto& rec : records) {

    repository::BPMNDocument doc;
    doc.Metadata = bpmnsource::ToJSON(rec);
    doc.PageID = rec.PageID;
    doc.SourceID = sourceID;
    doc.SpaceKey = rec.SpaceKey;
    doc.Identity = rec.PageID;
    doc.XMLHash = rec.XMLHash;
    doc.XML = rec.XML;
    doc.Title = rec.Title;
    doc.URL = rec.URL;
    doc.Version = rec.Version > 1 ? rec.Version : 1;
    doc.Principals = rec.Principals;

    if (auto it = stored->find(rec.PageID); it != stored->end() && it->second == rec.XMLHash) {
      ++result.Unchanged;
      docs.push_back(std::move(doc));
      continue;
    }
    auto chunks = cards(sourceID, rec);
    if (!chunks) {
      if (auto st = attachAll(); !st) return Fail(st.error());
      return Fail(chunks.error());
    }
    std::vector<std::string> texts;
    texts.reserve(chunks->size());
    for (const auto& c : *chunks) texts.push_back(c.ChunkText);
    doc.Chunks = std::move(*chunks);
    ++result.Embedded;
    docs.push_back(std::move(doc));
    pipeline.Push(docs.size() - 1, std::move(texts));
    while (auto done = pipeline.Full() ? pipeline.Next() : pipeline.Ready())
      if (auto st = attach(*done); !st) return Fail(st.error());
  }
  if (auto st = attachAll(); !st) return Fail(st.error());

  if (auto st = store_->ReplaceBPMNSnapshot(ctx, sourceID, docs); !st)
    return base::Wrapped("commit BPMN source", st.error());
  result.Documents = static_cast<int64_t>(docs.size());

  if (graph_) {
    for (const auto& doc : docs) {
      // A changed definition's chunks are at hand; an unchanged one's are read back.
      std::vector<model::Chunk> stored;
      if (!doc.Chunks) {
        auto read = store_->GetPageChunks(repository::WithAccess(ctx, doc.Principals), doc.PageID);
        if (!read) return base::Wrapped("read unchanged BPMN graph evidence", read.error());
        stored = std::move(*read);
      }
      const std::vector<model::Chunk>& evidence = doc.Chunks ? *doc.Chunks : stored;
      graph::Page page;
      page.PageID = doc.PageID;
      page.SpaceKey = doc.SpaceKey;
      page.Title = doc.Title;
      page.Format = "bpmn";
      page.Body = doc.XML;
      if (auto st = graph_->Enrich(repository::WithBPMNRevision(ctx, doc.XMLHash), page, evidence); !st)
        return base::Wrapped("BPMN snapshot committed, graph retry required", st.error());
    }
  }
  return result;
}

}  // namespace lorewell::flowkeeper
