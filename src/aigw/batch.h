#pragma once
// Embedding many chunks: both programs send their chunk texts to the gateway in requests of
// at most kEmbeddingBatchSize texts, in order, and store a chunk only with its vector.

#include <cstddef>
#include <expected>
#include <span>

#include "aigw/client.h"
#include "base/context.h"
#include "base/error.h"
#include "model/model.h"

namespace lorewell::aigw {

// Embedding requests carry at most this many texts.
inline constexpr size_t kEmbeddingBatchSize = 32;

// Why EmbedChunks stopped, and at which batch: chunks [from, to) of those it sent.
struct EmbedFailure {
  enum Kind {
    Request,        // the gateway call failed; `error` holds its error
    CountMismatch,  // the answer holds another number of vectors than texts were sent
    MissingVector,  // the answer left a text without a vector
  };
  Kind what = Request;
  size_t from = 0;
  size_t to = 0;
  base::Error error;
};

// Sets the Embedding of each of the given chunks from its ChunkText, one request per batch,
// as documents (not queries). A batch's vectors are stored only when the whole batch is
// answered; at the first batch that fails the call stops and the chunks from that batch on
// keep their Embedding as it was. A caller that reuses stored vectors passes only the chunks
// that still need one.
std::expected<void, EmbedFailure> EmbedChunks(const base::Context& ctx, const Client& client,
                                              std::span<model::Chunk* const> chunks);

// The same for every chunk of the list that has no Embedding yet.
std::expected<void, EmbedFailure> EmbedChunks(const base::Context& ctx, const Client& client,
                                              std::span<model::Chunk> chunks);

}  // namespace lorewell::aigw
