#pragma once
// What a page leaves in the index, written inside a transaction that the caller opened: its
// chunk rows and active vectors, its access list, its page source, and their removal. Every
// kind of page goes through here: Confluence pages and their attachments (page_store.cpp,
// page_batch.cpp) and BPMN definitions (bpmn_store.cpp); what is a kind's own (attachment
// links, the BPMN source rows, savepoints) stays with its store.
//
// Below it, the writes of a Confluence page that the page store and the grouped writer share.

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "repository/pg.h"
#include "repository/stores.h"

namespace lorewell::repository {

// What a chunk that comes without a vector does to the active vector of its id.
enum class WithoutVector {
  KeepsActive,  // the stored one stays: the caller brings only the vectors it has (Confluence pages)
  HasNone,      // the chunk has none: an active vector of its id goes (BPMN cards)
};

// The footprint of one page: the caller says what the page holds from now on, adds the
// statements to a pipeline of its own, runs it and hands the results back to Written. A row
// known to hold its values already (an access-list level, a page source, an active vector, and
// a chunk row by the stored rows given) is not written again: a new row version costs its index
// entries and, for a vector, an insert into the vector graph.
class PageFootprint {
 public:
  explicit PageFootprint(std::string page_id) : pageID_(std::move(page_id)) {}
  PageFootprint(const PageFootprint&) = delete;
  PageFootprint& operator=(const PageFootprint&) = delete;

  // The page's read levels from now on (SetPageACL's form, normalised here); its attachments'
  // lists are the same, since an attachment is readable by exactly the readers of its page.
  void SetAccessList(const AccessLevels& levels);
  // The page's chunks from now on, each carrying the page's id, with the rows it held as read
  // before (GetStoredPages; empty when not read: every chunk row is then written). Rows of the
  // page that the list does not name are removed, live or soft-deleted, unless `mayHoldRows`
  // says the page has none. Both lists must outlive the footprint.
  void SetChunks(const std::vector<model::Chunk>& chunks, const std::vector<StoredChunk>& stored,
                 WithoutVector withoutVector, bool mayHoldRows = true);
  void SetSource(PageSource source);

  // Whether AddTo would add no statement.
  bool WritesNothing() const;

  // Appends the footprint's statements, each labelled with what it does and the page id. The
  // connection is asked for the vector type once, when vectors or chunk rows are written.
  base::Status AddTo(const base::Context& ctx, pg::Conn& conn, pg::LabelledPipeline& pipeline);
  // Reads the results of the pipeline AddTo was given. A chunk id whose row belongs to another
  // page is refused: that row is left as it was and the footprint fails with
  // "chunk "<id>" belongs to another page". A page's chunk ids carry its page id
  // (model::ChunkIDFor), so only a list that names another page's chunk meets this.
  base::Result<PageWritten> Written(const std::vector<pg::Rows>& rows) const;
  // After AddTo: whether Written may refuse a chunk, which it can only for an id the stored
  // rows of the page do not hold. A caller that writes under a savepoint then releases it only
  // once Written has said yes, so that a refused page can still be rolled back alone.
  bool MayRefuse() const { return planned_.unheld; }

  // Whether a failure of the pipeline (its error, as LabelledPipeline::Run returns it) is one
  // of the multi-row chunk statements, which name no chunk; AddOneByOne then finds the one the
  // server refuses, as "upsert chunk <id>: …" or "upsert active vector <id>: …".
  bool ChunkStatementFailed(const base::Error& error) const;
  void AddOneByOne(pg::LabelledPipeline& pipeline) const;

 private:
  struct chunkChanges {
    std::vector<const model::Chunk*> rows;     // the chunks whose row is written
    std::vector<const model::Chunk*> vectors;  // those whose active vector is written
    std::vector<std::string> dropped;          // ids whose active vector goes (WithoutVector::HasNone)
    std::vector<std::string> ids;              // every id the page keeps
    bool stale = false;                        // rows of the page may be left that the list does not name
    bool unheld = false;  // a written row's id is not among the stored rows: it may be another page's
  };
  chunkChanges changes() const;

  std::string pageID_;
  std::optional<AccessLevels> levels_;
  const std::vector<model::Chunk>* chunks_ = nullptr;
  const std::vector<StoredChunk>* stored_ = nullptr;
  WithoutVector withoutVector_ = WithoutVector::KeepsActive;
  bool mayHoldRows_ = true;
  std::optional<PageSource> source_;

  // Filled by AddTo: the planned chunk writes, the vector type's OID and where in the
  // pipeline the results to read are.
  chunkChanges planned_;
  uint32_t vectorType_ = 0;
  std::optional<size_t> chunksAt_, sourceAt_;
};

// The statement that writes a page source where it differs from the stored one (affects one
// row when it wrote); PageFootprint::SetSource sends it with the rest of the footprint.
pg::Statement PageSourceStatement(const PageSource& src);

// Soft-deletes the pages' chunk rows and removes their active vectors, graph edges and page
// sources, in one round trip; returns how many live chunk rows it marked. Access lists are
// left: a page that comes back is readable by the same readers until it says otherwise.
base::Result<int64_t> RemovePages(const base::Context& ctx, pg::Conn& conn, const std::vector<std::string>& page_ids);
// The same statements appended to a pipeline of the caller's; returns the index of the one
// whose affected rows are the marked chunk rows.
size_t AddPageRemoval(pg::LabelledPipeline& pipeline, const std::vector<std::string>& page_ids);

namespace pagewrite {

// The savepoint each page of a grouped transaction is written under.
base::Status savepoint(const base::Context& ctx, pg::Conn& conn);
base::Status releaseSavepoint(const base::Context& ctx, pg::Conn& conn);
// Back to the savepoint, on a context of its own: a caller that gave up must still leave the
// transaction usable.
base::Status rollbackToSavepoint(pg::Conn& conn);

// A failed storePage: its error, and whether the transaction is as it was before the call.
struct PageFailure {
  base::Error error;
  bool undone = true;
};

// The page's attachment link, access list, chunks with their vectors and source, under a
// savepoint, in one round trip (two when a chunk may be refused: the savepoint is released
// only once the results said it was not). On an error the transaction is as it was before the
// call (undone), unless rolling back to the savepoint failed too, which the error then names:
// then the transaction must not commit. The error names the statement that failed.
std::expected<PageWritten, PageFailure> storePage(const base::Context& ctx, pg::Conn& conn, const PageWrite& page);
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

}  // namespace pagewrite

}  // namespace lorewell::repository
