#pragma once
// The writes of one page inside a transaction that the caller opened on `conn`: the page store
// runs each in a transaction of its own, the grouped writer (page_batch.cpp) several in one.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "repository/pg.h"
#include "repository/stores.h"

namespace lorewell::repository::pagewrite {

// The savepoint each page of a grouped transaction is written under.
base::Status savepoint(const base::Context& ctx, pg::Conn& conn);
base::Status releaseSavepoint(const base::Context& ctx, pg::Conn& conn);
// Back to the savepoint, on a context of its own: a caller that gave up must still leave the
// transaction usable.
base::Status rollbackToSavepoint(pg::Conn& conn);

// The page's access list, chunks with their vectors and source, under a savepoint: on an
// error the transaction is as it was before the call (unless rolling back to the savepoint
// failed too, which the error then names) and the error names the statement that failed.
base::Result<PageWritten> storePage(const base::Context& ctx, pg::Conn& conn, const PageWrite& page);
// Soft-deletes the page and its attachments (Repository::SoftDeletePage); no savepoint.
base::Result<int64_t> softDeletePage(const base::Context& ctx, pg::Conn& conn, const std::string& page_id);
// Soft-deletes the page's attachments whose ids are not in `keep` and unties them; returns how
// many went. No savepoint.
base::Result<int64_t> dropPageAttachments(const base::Context& ctx, pg::Conn& conn, const std::string& page_id,
                                          const std::vector<std::string>& keep);
// Replaces the page's edges as graph::Store::WritePageGraph does, held to `options`. No
// savepoint of its own besides the entities' one.
base::Status writePageGraph(const base::Context& ctx, pg::Conn& conn, const std::string& page_id,
                            const std::vector<graph::Edge>& edges, const std::vector<graph::Entity>& entities,
                            const graph::WriteOptions& options);

}  // namespace lorewell::repository::pagewrite
