#include "flowkeeper/service.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/unicode.h"
#include "content/chunker.h"
#include "content/screening.h"
#include "documents/document.h"
#include "indexing/step.h"

namespace lorewell::flowkeeper {

namespace {

using base::Error;
using base::Fail;

constexpr content::ChunkerConfig kCardChunker{512, 50, 12};

}  // namespace

Service New(repository::BPMNSnapshotStore& store, const Embedder& embeddings, const Enricher* enricher,
            std::string embeddingModel) {
  return Service(store, embeddings, enricher, std::move(embeddingModel));
}

std::string cardContent(std::string_view text, const std::string& sourceID) {
  const std::string provenance = "Source: " + sourceID + "; kind: ";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, end - at);
    if (!line.starts_with(provenance)) out += line;
    at = end;
  }
  return out;
}

Service::reusableCards Service::reusable(const base::Context& ctx, const std::string& sourceID) const {
  if (embeddingModel_.empty()) return {};
  auto active = store_->ActiveEmbeddingModel(ctx);
  if (!indexing::MayReuseVectors(embeddingModel_, active ? *active : "", "card")) return {};
  // A stored state that cannot be read only means that every card is embedded.
  auto live = store_->LiveCards(ctx, sourceID);
  if (!live) {
    base::log::Warn()
        .Err(live.error())
        .Str("source_id", sourceID)
        .Msg("read stored BPMN cards failed, cards embedded again");
    return {};
  }
  reusableCards out;
  for (auto& card : *live) out.emplace(cardContent(card.Text, sourceID), std::move(card.ChunkID));
  return out;
}

std::string evidenceLine(const std::string& sourceID, const bpmnsource::Record& rec) {
  return "Source: " + sourceID + "; kind: " + rec.Kind + "; environment: " + rec.Environment +
         "; definition_id: " + rec.DefinitionID + "; process_key: " + rec.ProcessKey +
         "; version: " + std::to_string(rec.Version) + "; git_commit: " + rec.GitCommit + "; git_path: " + rec.GitPath +
         "; XML SHA-256: " + rec.XMLHash;
}

base::Result<std::vector<model::Chunk>> Service::cards(const base::Context& ctx, const std::string& sourceID,
                                                       const bpmnsource::Record& rec,
                                                       const reusableCards& reusable) const {
  static const documents::DocumentParser parser;
  // The name the document parser dispatches on and every breadcrumb starts with: a Git file's
  // title is its file name already, an engine definition's is the process name.
  const std::string name = base::ToLowerASCII(rec.Title).ends_with(".bpmn") ? rec.Title : rec.Title + ".bpmn";
  auto sections = parser.ParseSections(name, std::string_view(rec.XML));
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
  const content::Chunker chunker = content::NewChunker(kCardChunker);
  auto chunks = chunker.ChunkSections(*sections, page);
  if (!chunks) return base::Wrapped("chunk BPMN", chunks.error());

  // One hit stops the whole sync: BPMN content is never quarantined chunk by chunk.
  for (const auto& c : *chunks) {
    if (base::TrimUnicodeSpace(c.ChunkText).empty()) return Fail("empty BPMN card");
    if (content::DetectInjection(c.ChunkText).matched) return Fail("BPMN content requires security review");
  }

  // Cards whose content the source already holds take its vector; vectors that cannot be
  // read only mean that these cards are embedded.
  if (reusable.empty()) return chunks;
  std::vector<std::string> from(chunks->size());
  for (size_t i = 0; i < chunks->size(); ++i)
    if (auto it = reusable.find(cardContent((*chunks)[i].ChunkText, sourceID)); it != reusable.end())
      from[i] = it->second;
  if (auto taken = indexing::TakeActiveVectors(ctx, *store_, *chunks, from); !taken)
    base::log::Warn()
        .Err(taken.error())
        .Str("page_id", rec.PageID)
        .Msg("read stored BPMN vectors failed, cards embedded");
  return chunks;
}

namespace {

// The cards of a changed definition on their way through the indexing step.
struct embedding : indexing::Chunks {
  size_t doc = 0;  // its place among the snapshot's documents
};

// The sync's failure for a definition whose answers could not be attached.
Error answerFailure(const indexing::AnswerFault& fault) {
  switch (fault.kind) {
    case indexing::AnswerFault::Kind::Failed:
      return base::Wrapped("embed BPMN", fault.error).error();
    case indexing::AnswerFault::Kind::Short:
      return Error("BPMN embedding count mismatch");
    case indexing::AnswerFault::Kind::Missing:
      break;
  }
  return Error("empty BPMN embedding");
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
  // Asked once, and only when some definition changed.
  std::optional<reusableCards> reuse;
  std::vector<repository::BPMNDocument> docs;
  docs.reserve(records.size());
  // The cards of changed definitions are built in order while the embedding requests of
  // earlier ones are in flight; their vectors are attached in order, so that the first
  // failure in record order is the one reported, as in a serial run.
  indexing::VectorPipeline<embedding> pipeline(*embeddings_, ctx, {embeddingConcurrency_, {}});
  auto take = [&](indexing::VectorPipeline<embedding>::Done& done) -> base::Status {
    if (done.fault) return Fail(answerFailure(*done.fault));
    docs[done.item.doc].Chunks = std::move(done.item.chunks);
    return {};
  };
  auto takeAll = [&]() -> base::Status {
    while (auto done = pipeline.Next())
      if (auto st = take(*done); !st) return st;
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
    if (!reuse) reuse = reusable(ctx, sourceID);
    auto chunks = cards(ctx, sourceID, rec, *reuse);
    if (!chunks) {
      if (auto st = takeAll(); !st) return Fail(st.error());
      return Fail(chunks.error());
    }
    embedding e;
    e.doc = docs.size();
    e.sent = indexing::Unembedded(*chunks);
    e.chunks = std::move(*chunks);
    ++result.Embedded;
    docs.push_back(std::move(doc));
    pipeline.Push(std::move(e));
    while (auto done = pipeline.Full() ? pipeline.Next() : pipeline.Ready())
      if (auto st = take(*done); !st) return Fail(st.error());
  }
  if (auto st = takeAll(); !st) return Fail(st.error());

  if (auto st = store_->ReplaceBPMNSnapshot(ctx, sourceID, docs); !st)
    return base::Wrapped("commit BPMN source", st.error());
  result.Documents = static_cast<int64_t>(docs.size());

  if (graph_) {
    for (const auto& doc : docs) {
      // A changed definition's chunks are at hand; an unchanged one's are read back.
      std::vector<model::Chunk> stored;
      if (!doc.Chunks) {
        auto read = store_->GetPageChunks(ctx, doc.PageID, doc.Principals);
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
      if (auto st = graph_->Enrich(ctx, page, evidence, {.BPMNRevision = doc.XMLHash}); !st)
        return base::Wrapped("BPMN snapshot committed, graph retry required", st.error());
    }
  }
  return result;
}

}  // namespace lorewell::flowkeeper
