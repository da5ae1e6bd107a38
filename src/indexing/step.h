#pragma once
// The indexing step both programs take a document's chunks through on their way to the index:
//
//   chunks ─► reuse: each chunk that names a stored chunk of the same text takes that chunk's
//             vector from the active slot (one query for the document)
//          ─► embed: the texts of the chunks still without a vector go out through the ordered
//             embedding pipeline (aigw/pipeline.h), several requests in flight
//          ─► answers attached: each vector on the chunk it was asked for, in order; the first
//             failed or short batch is the document's fault, for its road to report
//
// Which stored chunk a chunk may take its vector from is the road's to say (a Confluence page
// looks among its own rows, a BPMN source among the cards of all its definitions); that a
// vector is only ever reused from the active slot, and only for the model that made it, is
// this step's.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aigw/pipeline.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "repository/stores.h"

namespace lorewell::indexing {

// A document's chunks in the step. A chunk that carries a vector keeps it; the road lists in
// `sent` the chunks whose texts go out for one (Unembedded).
struct Chunks {
  std::vector<model::Chunk> chunks;
  std::vector<size_t> sent;  // indexes into chunks, in order
};

// Whether vectors of the active slot may be reused for `embeddingModel`: only when it is the
// index's active model, the one they come from (an index that mixed two models' vectors would
// rank nonsense). Logs why not, saying that every `what` ("chunk", "card") is embedded again.
bool MayReuseVectors(std::string_view embeddingModel, std::string_view activeModel, std::string_view what);

// Gives chunks[i] the active vector of the stored chunk `from[i]` names (none when empty or
// when the slot holds no vector for it). One query; a failed read changes nothing and is
// returned, and those chunks are then embedded.
base::Status TakeActiveVectors(const base::Context& ctx, repository::ActiveVectorReader& store,
                               std::vector<model::Chunk>& chunks, const std::vector<std::string>& from);

// The chunks without a vector, in order, except those `skip` marks (a row that holds the chunk
// with its vector already).
std::vector<size_t> Unembedded(const std::vector<model::Chunk>& chunks, const std::vector<bool>* skip = nullptr);

// Why a document's answers could not be attached: the first bad batch, in batch order.
struct AnswerFault {
  enum class Kind {
    Failed,   // the request failed: `error` is its error
    Short,    // the answer held another number of vectors than the batch had texts
    Missing,  // a text of the batch got no vector (the client leaves its place empty)
  };
  Kind kind = Kind::Failed;
  base::Error error;
  size_t from = 0, to = 0;  // the batch, counted among the sent texts
};

// Puts each answered vector on the chunk it was asked for; the batches cover `sent` in order.
// Stops at the first bad batch, which it returns.
std::optional<AnswerFault> AttachAnswers(std::vector<model::Chunk>& chunks, const std::vector<size_t>& sent,
                                         std::vector<aigw::BatchAnswer>& batches);

// The embed and attach part of the step over the ordered pipeline: documents (a road's own
// record T, which holds its Chunks) go in one after another and come back in the same order
// with their answers attached, or with the fault that stopped them.
template <class T>
requires std::derived_from<T, Chunks>
class VectorPipeline {
 public:
  struct Done {
    T item;
    std::optional<AnswerFault> fault;  // none: every sent chunk has its vector
  };

  // The client must outlive the pipeline; requests run under `ctx`.
  VectorPipeline(const aigw::Client& client, const base::Context& ctx, aigw::PipelineOptions options)
      : pipeline_(client, ctx, std::move(options)) {}

  // Hands in the next document. Only when !Full(): take the oldest out first.
  void Push(T item) {
    std::vector<std::string> texts;
    texts.reserve(item.sent.size());
    for (size_t k : item.sent) texts.push_back(item.chunks[k].ChunkText);
    pipeline_.Push(std::move(item), std::move(texts));
  }
  bool Full() const { return pipeline_.Full(); }

  // The oldest document once its answers are in, waiting for them; none when nothing is held.
  std::optional<Done> Next() { return attached(pipeline_.Next()); }
  // The oldest document if its answers are in already.
  std::optional<Done> Ready() { return attached(pipeline_.Ready()); }

 private:
  std::optional<Done> attached(std::optional<typename aigw::EmbeddingPipeline<T>::Done> out) {
    if (!out) return std::nullopt;
    Done d{std::move(out->item), std::nullopt};
    d.fault = AttachAnswers(d.item.chunks, d.item.sent, out->batches);
    return d;
  }

  aigw::EmbeddingPipeline<T> pipeline_;
};

}  // namespace lorewell::indexing
