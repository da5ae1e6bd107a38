#pragma once
// The narrow capability sets of the repository, so that a component needs only the operations
// it uses, and SyncStore: all that the Confluence synchronizer uses. PostgresRepo implements
// every one of them.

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
#include "model/quarantine.h"
#include "repository/errors.h"

namespace lorewell::repository {

// A page's stored source body, kept so that the graph can be rebuilt without the wiki: the
// graph's page record itself, stored as it is.
using PageSource = graph::Page;

// The page, space and bookkeeping operations the Confluence synchronizer needs on every run.
// Every method may be called from several threads at once (each runs on a pooled connection
// of its own), honours the context's cancellation and deadline, and returns the database's
// error; none retries. A method that is not said to be a transaction is one statement.
class Repository {
 public:
  virtual ~Repository() = default;

  // Makes `chunks` the page's live chunks, in one transaction: each chunk row is inserted or
  // replaced (a soft-deleted row with the same id comes back to life), a chunk with an
  // embedding also replaces its active vector, and every other chunk of the page, with its
  // vector, is removed. An empty list removes them all. The error names the statement that
  // failed ("upsert chunk <id>", ...); nothing is changed then. Two calls for the same page
  // serialise on its rows; the later commit wins.
  virtual base::Status ReplacePageChunks(const base::Context& ctx, const std::string& page_id,
                                         const std::vector<model::Chunk>& chunks) = 0;
  // Soft-deletes the page's live chunks and removes their active vectors, the page's graph
  // edges and its stored source, in one transaction. Returns how many chunks were marked; 0
  // for a page that is unknown or already deleted, which is not an error.
  virtual base::Result<int64_t> SoftDeletePage(const base::Context& ctx, const std::string& page_id) = 0;
  // Every configured space with its live page and chunk counts, ordered by space key; empty
  // when none is configured.
  virtual base::Result<std::vector<model::Space>> ListSpaces(const base::Context& ctx) = 0;
  // One space as ListSpaces gives it; ErrNoRows when no space has that key.
  virtual base::Result<model::Space> GetSpace(const base::Context& ctx, const std::string& space_key) = 0;
  // The spaces BPMN sources keep (flowkeeper registers them in the space list; they are no
  // Confluence spaces), each with the id of a source that keeps it; empty when there are none.
  virtual base::Result<std::map<std::string, std::string>> BPMNSpaces(const base::Context& ctx) = 0;
  // Records the outcome of the space's run: status, error text (empty for none) and the time
  // of the call. A count of 0 or less keeps the stored count. An unknown space changes nothing
  // and is not an error.
  virtual base::Status UpdateSpaceSyncStatus(const base::Context& ctx, const std::string& space_key,
                                             const std::string& status, const std::string& error_text, int64_t pages,
                                             int64_t chunks) = 0;
  // Sets the space's last poll time to poll_start and adds pages and errors to its running
  // totals; the first call for a space creates its row.
  virtual base::Status UpdateSyncState(const base::Context& ctx, const std::string& space_key,
                                       const base::Time& poll_start, int64_t pages, int64_t errors) = 0;
  // The poll_start of the space's last UpdateSyncState; absent (not an error) when the space
  // was never polled, so that the caller fetches every page.
  virtual base::Result<std::optional<base::Time>> GetLastPollTime(const base::Context& ctx,
                                                                  const std::string& space_key) = 0;
  // Appends one row to the sync log, stamped with the database's time.
  virtual base::Status InsertSyncLog(const base::Context& ctx, const model::SyncLog& log) = 0;
  // Every administrator setting, key to raw value text; empty when none is stored. Callers
  // read values through params, which supplies the defaults.
  virtual base::Result<std::map<std::string, std::string>> GetAllSettings(const base::Context& ctx) = 0;
  // Empties the question-answering server's answer cache, so that no answer built on
  // replaced chunks is served again.
  virtual base::Status ClearQueryCache(const base::Context& ctx) = 0;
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

  // Cooperative runs (those over every enabled space) share the spaces of one round.
  struct Round {
    std::unique_ptr<Lock> lock;  // marks this run as one of them while it lives
    bool others = false;         // other cooperative runs were going on when it joined
  };
  // Joins the cooperative runs going on, or starts a round of its own when there are none.
  virtual base::Result<Round> JoinRound(const base::Context& ctx) = 0;
};

// A stored chunk row of a page as a new chunk list is compared with it.
struct StoredChunk {
  // Every written column. Embedding, when vectors were asked for, is the row's embedding only
  // where the active slot holds the same vector, else empty: the row's own copy may be that of
  // a model the index has since left, and must never be taken up again.
  model::Chunk Chunk;
  bool Deleted = false;          // the row is soft-deleted
  bool HasActiveVector = false;  // the active slot holds a vector for the row
  bool VectorCurrent = false;    // the active vector row exists and equals the row's embedding
};

// The vectors that may be reused: those the active slot (rag_vectors_active) holds. The copy in
// rag_chunks.embedding is not one of them, since after a switch of the embedding model it is the
// old model's. Callers reuse a vector only while their model is the index's active model.
class ActiveVectorReader {
 public:
  virtual ~ActiveVectorReader() = default;
  // Chunk id -> its active vector, for those of the ids that have one. One query.
  virtual base::Result<std::map<std::string, std::vector<float>, std::less<>>> ActiveVectors(
      const base::Context& ctx, const std::vector<std::string>& chunk_ids) = 0;
  // The index's "embedding_active_model" setting: the model the active slot's vectors come
  // from; empty when unset.
  virtual base::Result<std::string> ActiveEmbeddingModel(const base::Context& ctx) = 0;
};

// Read access levels of a page: level 0 first, each the stored (normalised) principals.
using AccessLevels = std::vector<std::vector<std::string>>;

// A file attached to a Confluence page, stored as a document of its own: what ties it to its
// page (AttachmentStore).
struct AttachmentLink {
  std::string PageID;    // the page it is attached to
  std::string SpaceKey;  // the page's space when it was read
  std::string FileName;
  int64_t Version = 0;    // the attachment version read
  bool Readable = false;  // false: that version could not be read and nothing of it is stored
};

// One page as the synchronizer stores it (FreshnessStore::StorePage).
struct PageWrite {
  std::string PageID;
  std::optional<AttachmentLink> AttachedTo;  // set for an attachment: written with its chunks
  std::optional<AccessLevels> ACL;   // the page's new read levels (SetPageACL's form); none: left as stored
  std::vector<model::Chunk> Chunks;  // the page's chunks from now on, with their vectors
  std::vector<StoredChunk> Stored;   // its rows as read before (GetStoredPages)
  std::optional<PageSource> Source;  // none: the stored source is left as it is
};

struct PageWritten {
  bool SourceChanged = false;  // the page source was written (it differed, or there was none)
};

struct SpaceFreshness {
  std::optional<base::Time> ACLRefreshedAt;
};

// What a page's graph edges were last built from, and what the titles its links name resolve
// to now (FreshnessStore::GetPageGraphStates).
struct PageGraphState {
  std::string Recorded;    // the fingerprint written with the page's edges; empty when none
  std::string Resolution;  // each asked title node with the pages holding that title now, in order
};

// An attachment the index ties to a page (AttachmentStore).
struct StoredAttachment {
  AttachmentLink Link;
  bool HasText = false;  // live chunks of it are in the index
};

// What the index holds of one page, read for many pages at once (GetStoredPages).
struct StoredPage {
  std::vector<StoredChunk> Chunks;   // live and soft-deleted, in chunk order
  std::optional<PageSource> Source;  // none when the page has no stored source
  std::map<std::string, StoredAttachment> Attachments;  // as GetPageAttachments reads them
};

// A page whose graph state is asked (GetPageGraphStates), with the title nodes its links name.
struct GraphStateQuery {
  std::string PageID;
  std::vector<std::string> TitleNodes;
};

// A title node that now names a stored page (ResolveTitleNodes).
struct TitleLink {
  std::string Node;    // graph::TitleNode(space, title)
  std::string PageID;  // the page holding that title
};

// What keeps the index fresh without redoing unchanged work: the stored rows of a page (so
// that unchanged texts keep their vectors and unchanged rows are not written again), the pages
// and access lists a space holds (so that a complete listing can prune and refresh them), and
// when each space's access lists were last refreshed.
class FreshnessStore : public virtual ActiveVectorReader {
 public:
  virtual ~FreshnessStore() = default;
  // Writes a page's access list, chunks with their vectors and page source together, in one
  // transaction: after a failure, a cut-off or a crash the index holds the page wholly as it
  // was or wholly as written, never a new access list over old text. Only what changed is
  // written: no statement for a chunk row of `Stored` that holds the new values already, nor
  // for a vector row or source that does; with nothing changed no transaction is opened. The
  // error names the statement that failed.
  virtual base::Result<PageWritten> StorePage(const base::Context& ctx, const PageWrite& page) = 0;
  // The Confluence pages the index holds for the space: those with live chunks there or with a
  // storage-format page source there (a page whose chunks were all withheld has only that),
  // each with the page version its live chunks were stored from (0 when it has none). A
  // soft-deleted page is not held, nor a page whose rows are now under another space.
  virtual base::Result<std::map<std::string, int64_t>> ListStoredPages(const base::Context& ctx,
                                                                       const std::string& space_key) = 0;
  // The stored access levels of those of the pages that have any.
  virtual base::Result<std::map<std::string, AccessLevels>> GetPageACLs(const base::Context& ctx,
                                                                        const std::vector<std::string>& page_ids) = 0;
  // When the space's access lists were last refreshed as a whole (none when never).
  virtual base::Result<SpaceFreshness> GetSpaceFreshness(const base::Context& ctx, const std::string& space_key) = 0;
  virtual base::Status RecordACLRefresh(const base::Context& ctx, const std::string& space_key,
                                        const base::Time& refreshed_at, int64_t pages_listed, int64_t acls_changed,
                                        int64_t pages_pruned) = 0;
  // A fingerprint of what graph enrichment reads besides the page: the entity dictionary's
  // change counter and the extractor list of the settings. Empty when the dictionary keeps no
  // counter: then nothing can be known unchanged.
  virtual base::Result<std::string> GraphInputs(const base::Context& ctx) = 0;
  // The pages of the space with a quarantined chunk released at or after `since`.
  virtual base::Result<std::vector<std::string>> PagesWithReleasesSince(const base::Context& ctx,
                                                                        const std::string& space_key,
                                                                        const base::Time& since) = 0;
  // The chunk rows (live and soft-deleted, in chunk order; their vectors only when asked for:
  // 768 numbers a row are most of what the read costs), the stored page source and
  // GetPageAttachments of many pages in one round trip: page id -> what it holds, for those
  // of the pages that hold anything.
  virtual base::Result<std::map<std::string, StoredPage, std::less<>>> GetStoredPages(
      const base::Context& ctx, const std::vector<std::string>& page_ids, bool withVectors) = 0;
  // For each page asked, in order and in one statement: the fingerprint recorded with its
  // edges (graph::WriteOptions::Inputs, or the grouped writer's `fingerprint`), and which
  // stored pages hold each of its title nodes ("ptitle:…") now.
  virtual base::Result<std::vector<PageGraphState>> GetPageGraphStates(const base::Context& ctx,
                                                                       const std::vector<GraphStateQuery>& pages) = 0;
};

// Whether StorePage would send no statement at all for the page: no attachment link, access
// list or source to write, and every chunk row and vector row already as it would be written.
bool WritesNothing(const PageWrite& page);

// Whether two page sources hold the same values, as the source store compares them.
bool SamePageSource(const PageSource& a, const PageSource& b);

// The attachments of pages. An attachment's access list is its page's: every write of a page's
// access list (StorePage, SetPageACL) writes its attachments' in the same transaction, and
// SoftDeletePage takes the page's attachments with it. ListStoredPages never names one.
class AttachmentStore {
 public:
  virtual ~AttachmentStore() = default;
  using Stored = StoredAttachment;
  // The attachments the index ties to the page, by their page id.
  virtual base::Result<std::map<std::string, Stored>> GetPageAttachments(const base::Context& ctx,
                                                                         const std::string& page_id) = 0;
};

// Whether a row holding `stored` already holds every column `c` would be written with.
bool SameChunkRow(const model::Chunk& stored, const model::Chunk& c);

// True when writing `chunks` over the page's `stored` rows would change nothing: every chunk
// has a live row holding its values (and, with a vector, an active vector row holding it), and
// no other row of the page is left.
bool StoredChunksMatch(const std::vector<StoredChunk>& stored, const std::vector<model::Chunk>& chunks);

// The graph operations together with the page source they are rebuilt from.
class GraphStore : public graph::Store {
 public:
  virtual ~GraphStore() = default;
  virtual base::Status SavePageSource(const base::Context& ctx, const PageSource& src) = 0;
  // Adds the entities whose keys are not in the dictionary yet, in one statement, in the
  // given order (a key listed twice keeps its first form); returns how many were added.
  virtual base::Result<int64_t> AddEntities(const base::Context& ctx, const std::vector<graph::Entity>& entities) = 0;
  // Points every edge at each link's title node to "page:" + its page, in one statement; a
  // node named twice goes to the page it is listed with first.
  virtual base::Status ResolveTitleNodes(const base::Context& ctx, const std::vector<TitleLink>& links) = 0;
};

// A connection of its own that writes pages in grouped transactions: each call goes in under a
// savepoint of the open transaction (opened by the first call after a commit), so that a
// failing page rolls back alone, and Commit makes everything written since the last one
// durable at once. After a crash or a failed commit the index holds each page wholly as it
// was or wholly as written. One thread at a time; destroyed uncommitted, it rolls back.
class PageBatchWriter {
 public:
  virtual ~PageBatchWriter() = default;
  // FreshnessStore::StorePage and Repository::SoftDeletePage as parts of the open
  // transaction, and the removal of the page's attachments whose ids are not in `keep`
  // (soft-deleted and untied; returns how many went).
  virtual base::Result<PageWritten> StorePage(const base::Context& ctx, const PageWrite& page) = 0;
  virtual base::Result<int64_t> DropPageAttachments(const base::Context& ctx, const std::string& page_id,
                                                    const std::vector<std::string>& keep) = 0;
  virtual base::Result<int64_t> SoftDeletePage(const base::Context& ctx, const std::string& page_id) = 0;
  // graph::Store::WritePageGraph without entities (AddEntities adds those before), recording
  // `fingerprint` as what the edges were built from (empty: none recorded).
  virtual base::Status WritePageGraph(const base::Context& ctx, const std::string& page_id,
                                      const std::vector<graph::Edge>& edges, const std::string& fingerprint) = 0;
  // Commits the open transaction; nothing to do without one. On an error nothing written
  // since the last commit is kept.
  virtual base::Status Commit(const base::Context& ctx) = 0;
};

// Everything the Confluence synchronizer asks of the index.
class SyncStore : public Repository,
                  public model::QuarantineStore,
                  public PageACLWriter,
                  public ChunkCounter,
                  public SpaceLocker,
                  public GraphStore,
                  public FreshnessStore,
                  public AttachmentStore {
 public:
  // A writer with a connection of its own.
  virtual base::Result<std::unique_ptr<PageBatchWriter>> OpenPageWriter(const base::Context& ctx) = 0;
};

// ---- graph store: BPMN revision of a graph write ----
// WritePageGraph under a revision (graph::WriteOptions::BPMNRevision) whose definition has
// since been committed with other XML.
inline const base::Error ErrBPMNRevisionChanged = base::Error::Sentinel("BPMN graph revision changed");

// ---- principals ----
// Trimmed, lower-cased (Unicode), empty and repeated entries dropped, first-seen order.
std::vector<std::string> NormalizePrincipals(const std::vector<std::string>& principals);
// Access levels as SetPageACL stores them: each level normalised, an empty one as "nobody:".
AccessLevels NormalizeAccessLevels(const AccessLevels& levels);
// Whether every reader `levels` admits is admitted by `than` as well (both normalised): each
// level of `than` has a level of `levels` within it, or `levels` holds a level nobody meets.
bool AtLeastAsStrict(const AccessLevels& levels, const AccessLevels& than);
// Levels that admit exactly the readers both admit: those of `a`, then those of `b` it lacks.
AccessLevels StricterOfBoth(const AccessLevels& a, const AccessLevels& b);

}  // namespace lorewell::repository
