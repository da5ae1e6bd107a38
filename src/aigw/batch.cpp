/*
 * Copies chunk texts into batches, asks the client for their vectors one batch after another, and
 * moves each checked answer into its chunks. The overload over plain chunks selects those without
 * a vector and hands pointers to them to the other, so calling it again after a failure resumes
 * with what is left.
 */
#include "aigw/batch.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace lorewell::aigw {

std::expected<void, EmbedFailure> EmbedChunks(const base::Context& ctx, const Client& client,
                                              std::span<model::Chunk* const> chunks) {
  std::vector<std::string> texts;
  for (size_t from = 0; from < chunks.size(); from += kEmbeddingBatchSize) {
    // The last batch may be short: 70 chunks go out as [0,32), [32,64) and [64,70).
    const size_t to = std::min(from + kEmbeddingBatchSize, chunks.size());
    texts.clear();
    for (size_t i = from; i < to; ++i) texts.push_back(chunks[i]->ChunkText);
    auto vectors = client.GetEmbeddings(ctx, texts, false);
    if (!vectors) return std::unexpected(EmbedFailure{EmbedFailure::Request, from, to, vectors.error()});
    if (vectors->size() != to - from)
      return std::unexpected(
          EmbedFailure{EmbedFailure::CountMismatch, from, to, base::Error("embeddings count mismatch")});
    // The client keeps one position per text and leaves those the gateway did not answer
    // empty: a missing vector is a missing answer, not an embedding to store.
    if (std::any_of(vectors->begin(), vectors->end(), [](const Embedding& v) { return v.empty(); }))
      return std::unexpected(EmbedFailure{EmbedFailure::MissingVector, from, to, base::Error("empty embedding")});
    // The size check above keeps i - from within the answer.
    for (size_t i = from; i < to; ++i) chunks[i]->Embedding = std::move((*vectors)[i - from]);
  }
  return {};
}

std::expected<void, EmbedFailure> EmbedChunks(const base::Context& ctx, const Client& client,
                                              std::span<model::Chunk> chunks) {
  std::vector<model::Chunk*> pending;
  for (auto& c : chunks)
    if (c.Embedding.empty()) pending.push_back(&c);
  // A failure's from and to count positions in pending, not in chunks.
  return EmbedChunks(ctx, client, pending);
}

}  // namespace lorewell::aigw
