#pragma once
// The narrow capability sets that callers look for on a repository (with dynamic_cast), so
// that a component needs only the operations it uses. PostgresRepo implements all of them.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"

namespace lorewell::repository {

// What injection screening needs: record a withheld chunk, and ask whether an administrator
// released exactly this text of a chunk.
class QuarantineStore {
 public:
  virtual ~QuarantineStore() = default;
  virtual base::Status QuarantineChunk(const base::Context& ctx, const model::QuarantinedChunk& chunk) = 0;
  virtual base::Result<bool> IsReleased(const base::Context& ctx, const std::string& chunk_id,
                                        const std::string& content_hash) = 0;
};

// Stores a page's read-access levels.
class PageACLWriter {
 public:
  virtual ~PageACLWriter() = default;
  virtual base::Status SetPageACL(const base::Context& ctx, const std::string& page_id,
                                  const std::vector<std::vector<std::string>>& levels) = 0;
};

// Counts the live chunks of the whole index.
class ChunkCounter {
 public:
  virtual ~ChunkCounter() = default;
  virtual base::Result<int64_t> CountActiveChunks(const base::Context& ctx) = 0;
};

}  // namespace lorewell::repository
