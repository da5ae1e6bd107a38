#pragma once
// The narrow capability sets that callers look for on a repository (with dynamic_cast), so
// that a component needs only the operations it uses. PostgresRepo implements all of them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "graph/graph.h"
#include "model/model.h"

namespace lorewell::repository {

struct PageSource;

// The page, space and bookkeeping operations the Confluence synchronizer needs on every run.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual base::Status ReplacePageChunks(const base::Context& ctx, const std::string& page_id,
                                         const std::vector<model::Chunk>& chunks) = 0;
  virtual base::Result<int64_t> SoftDeletePage(const base::Context& ctx, const std::string& page_id) = 0;
  virtual base::Result<std::vector<model::Space>> ListSpaces(const base::Context& ctx) = 0;
  virtual base::Result<model::Space> GetSpace(const base::Context& ctx, const std::string& space_key) = 0;
  virtual base::Status UpdateSpaceSyncStatus(const base::Context& ctx, const std::string& space_key,
                                             const std::string& status, const std::string& error_text,
                                             int64_t pages, int64_t chunks) = 0;
  virtual base::Status UpdateSyncState(const base::Context& ctx, const std::string& space_key,
                                       const base::Time& poll_start, int64_t pages, int64_t errors) = 0;
  virtual base::Result<std::optional<base::Time>> GetLastPollTime(const base::Context& ctx,
                                                                  const std::string& space_key) = 0;
  virtual base::Status InsertSyncLog(const base::Context& ctx, const model::SyncLog& log) = 0;
  virtual base::Result<std::map<std::string, std::string>> GetAllSettings(const base::Context& ctx) = 0;
  virtual base::Status ClearQueryCache(const base::Context& ctx) = 0;
};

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

// Keeps two runs from synchronising one space at the same time: a session advisory lock per
// space key, held by a connection of its own for as long as the returned lock lives (a run
// that dies releases it with its connection).
class SpaceLocker {
 public:
  class Lock {
   public:
    virtual ~Lock() = default;
  };
  virtual ~SpaceLocker() = default;
  // nullptr, and no error, when another session holds the space.
  virtual base::Result<std::unique_ptr<Lock>> TryLockSpace(const base::Context& ctx, const std::string& space_key) = 0;
};

// The graph operations together with the page source they are rebuilt from.
class GraphStore : public graph::Store {
 public:
  virtual ~GraphStore() = default;
  virtual base::Status SavePageSource(const base::Context& ctx, const PageSource& src) = 0;
};

}  // namespace lorewell::repository
