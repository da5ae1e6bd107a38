#pragma once
// The quarantine of withheld chunks, as injection screening sees it. The interface sits with
// the record it stores so that the screening (content) and the store that implements it
// (repository) both reach it without either depending on the other.

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"

namespace lorewell::model {

// What injection screening needs: record a withheld chunk, and ask whether an administrator
// released exactly this text of a chunk.
class QuarantineStore {
 public:
  virtual ~QuarantineStore() = default;
  virtual base::Status QuarantineChunk(const base::Context& ctx, const QuarantinedChunk& chunk) = 0;
  virtual base::Result<bool> IsReleased(const base::Context& ctx, const std::string& chunk_id,
                                        const std::string& content_hash) = 0;
};

}  // namespace lorewell::model
