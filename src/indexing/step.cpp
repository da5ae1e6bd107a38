/*
 * Prepares a document's chunks for embedding and puts the resulting vectors on them. Stored
 * vectors are considered only when the models match, Unembedded then lists the chunks still empty,
 * and AttachAnswers uses that same list to map answers back, so it must not change in between.
 */
#include "indexing/step.h"

#include <algorithm>

#include "base/log.h"

namespace lorewell::indexing {

bool MayReuseVectors(std::string_view embeddingModel, std::string_view activeModel, std::string_view what) {
  // An unset model name never allows reuse, even when both names are empty and would compare
  // equal.
  if (!embeddingModel.empty() && embeddingModel == activeModel) return true;
  base::log::Warn()
      .Str("embedding_model", embeddingModel)
      .Str("active_model", activeModel)
      .Msg("embedding model is not the index's active model, every " + std::string(what) + " is embedded again");
  return false;
}

base::Status TakeActiveVectors(const base::Context& ctx, repository::ActiveVectorReader& store,
                               std::vector<model::Chunk>& chunks, const std::vector<std::string>& from) {
  std::vector<std::string> wanted;
  for (const auto& id : from)
    if (!id.empty()) wanted.push_back(id);
  if (wanted.empty()) return {};
  auto vectors = store.ActiveVectors(ctx, wanted);
  // Fails before any chunk is touched.
  if (!vectors) return base::Fail(vectors.error());
  // Vectors are copied rather than moved, since several chunks may name the same stored id.
  for (size_t i = 0; i < chunks.size() && i < from.size(); ++i)
    if (auto it = from[i].empty() ? vectors->end() : vectors->find(from[i]); it != vectors->end())
      chunks[i].Embedding = it->second;
  return {};
}

std::vector<size_t> Unembedded(const std::vector<model::Chunk>& chunks, const std::vector<bool>* skip) {
  std::vector<size_t> out;
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].Embedding.empty() && !(skip && (*skip)[i])) out.push_back(i);
  return out;
}

std::optional<AnswerFault> AttachAnswers(std::vector<model::Chunk>& chunks, const std::vector<size_t>& sent,
                                         std::vector<aigw::BatchAnswer>& batches) {
  for (auto& batch : batches) {
    // Batches attached before the bad one keep their vectors on the chunks.
    if (!batch.vectors) return AnswerFault{AnswerFault::Kind::Failed, batch.vectors.error(), batch.from, batch.to};
    auto& vectors = *batch.vectors;
    if (vectors.size() != batch.to - batch.from)
      return AnswerFault{AnswerFault::Kind::Short, base::Error("embeddings count mismatch"), batch.from, batch.to};
    // The client keeps one position per text and leaves those the gateway did not answer
    // empty: a missing vector is a missing answer, not an embedding to store.
    if (std::ranges::any_of(vectors, [](const auto& v) { return v.empty(); }))
      return AnswerFault{AnswerFault::Kind::Missing, base::Error("embeddings count mismatch"), batch.from, batch.to};
    // With sent = {0, 2, 5} and a batch from 1 to 3, i = 2 puts vectors[1] on chunk 5.
    for (size_t i = batch.from; i < batch.to; ++i) chunks[sent[i]].Embedding = std::move(vectors[i - batch.from]);
  }
  return std::nullopt;
}

}  // namespace lorewell::indexing
