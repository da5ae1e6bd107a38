// Spaces, poll times, sync logs, settings, the answer cache and the chunk quarantine.

#include "repository/repo.h"

#include "base/unicode.h"

namespace lorewell::repository {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrapped;
using pg::Param;

namespace {

// Statuses, messages and reasons carry what peers said (error pages, fixture files, page
// texts), which may be in another encoding or hold NUL. The database refuses both, and a
// refused write would lose the whole record: such bytes are stored as U+FFFD instead.
std::string storable(std::string_view text) {
  // NUL is valid UTF-8 and passes this step unchanged, which is why the loop below is needed as
  // well.
  std::string out = base::ToValidUTF8(text);
  // The replacement holds no NUL, so searching again from the same position moves on to the next
  // one. The three bytes "a", NUL, "b" become five.
  for (size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at)) out.replace(at, 1, "\xEF\xBF\xBD");
  return out;
}

// The order of these columns is a contract with scanSpace, which reads them by number from 0 to
// 14. The text ends after FROM so that callers can append WHERE or ORDER BY. Page and chunk counts
// are taken live from the chunks not marked deleted: a page with three such chunks adds 1 to the
// first and 3 to the second. last_sync_at has no COALESCE, so it can arrive as NULL.
constexpr const char* kSpaceColumns = R"(
SELECT s.space_key, s.name, COALESCE(s.description, ''), s.enabled, s.is_public,
       COALESCE(s.allowed_roles, '{}'::text[]), COALESCE(s.root_page_id, ''), COALESCE(s.cql_filter, ''),
       s.last_sync_at, COALESCE(s.last_sync_status, 'idle'), COALESCE(s.last_sync_error, ''),
       (SELECT COUNT(DISTINCT c.page_id) FROM rag_chunks c WHERE c.space_key = s.space_key AND c.is_deleted = FALSE),
       (SELECT COUNT(*) FROM rag_chunks c WHERE c.space_key = s.space_key AND c.is_deleted = FALSE),
       s.created_at, s.updated_at
FROM rag_spaces s)";

// Turns row i of a kSpaceColumns query into a space. Text columns are taken directly; booleans,
// arrays, numbers and times can fail to parse, and the first failure is returned instead of a
// half-filled space.
Result<model::Space> scanSpace(const pg::Rows& rows, int i) {
  model::Space s;
  s.SpaceKey = rows.Text(i, 0);
  s.Name = rows.Text(i, 1);
  s.Description = rows.Text(i, 2);
  auto enabled = rows.Bool(i, 3);
  auto is_public = rows.Bool(i, 4);
  auto roles = rows.TextArray(i, 5);
  if (!enabled) return Fail(enabled.error());
  if (!is_public) return Fail(is_public.error());
  if (!roles) return Fail(roles.error());
  s.Enabled = *enabled;
  s.IsPublic = *is_public;
  s.AllowedRoles = std::move(*roles);
  s.RootPageID = rows.Text(i, 6);
  s.CQLFilter = rows.Text(i, 7);
  // NULL means no sync time has been recorded; LastSyncAt then keeps its initial state.
  if (!rows.IsNull(i, 8)) {
    auto t = rows.Time(i, 8);
    if (!t) return Fail(t.error());
    s.LastSyncAt = *t;
  }
  s.LastSyncStatus = rows.Text(i, 9);
  s.LastSyncError = rows.Text(i, 10);
  auto pages = rows.Int(i, 11);
  auto chunks = rows.Int(i, 12);
  auto created = rows.Time(i, 13);
  auto updated = rows.Time(i, 14);
  if (!pages) return Fail(pages.error());
  if (!chunks) return Fail(chunks.error());
  if (!created) return Fail(created.error());
  if (!updated) return Fail(updated.error());
  s.PagesCount = *pages;
  s.ChunksCount = *chunks;
  s.CreatedAt = *created;
  s.UpdatedAt = *updated;
  return s;
}

}  // namespace

// One row that cannot be read fails the whole list, so a caller never mistakes a partial list for
// a full one.
Result<std::vector<model::Space>> PostgresRepo::ListSpaces(const base::Context& ctx) {
  auto rows = pool_->Exec(ctx, std::string(kSpaceColumns) + " ORDER BY s.space_key ASC");
  if (!rows) return Wrapped("query spaces", rows.error());
  std::vector<model::Space> out;
  for (int i = 0; i < rows->Count(); ++i) {
    auto s = scanSpace(*rows, i);
    if (!s) return Wrapped("scan space", s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<model::Space> PostgresRepo::GetSpace(const base::Context& ctx, const std::string& space_key) {
  auto rows = pool_->Exec(ctx, std::string(kSpaceColumns) + " WHERE s.space_key = $1", {Param::Text(space_key)});
  if (!rows) return Fail(rows.error());
  // An unknown key is reported as pg::ErrNoRows, without added context, so it can be told apart
  // from a failed query.
  if (rows->Count() == 0) return Fail(pg::ErrNoRows);
  return scanSpace(*rows, 0);
}

Result<std::map<std::string, std::string>> PostgresRepo::BPMNSpaces(const base::Context& ctx) {
  // Removed definitions count too: their space stays the source's.
  auto rows = pool_->Exec(ctx, "SELECT space_key, min(source_id) FROM rag_bpmn_sources GROUP BY space_key");
  // Grouping gives one row per space, so no emplace below meets a duplicate key. When several
  // sources share a space, min settles on one: of "a" and "b" it is "a".
  if (!rows) return Wrapped("query BPMN spaces", rows.error());
  std::map<std::string, std::string> out;
  for (int i = 0; i < rows->Count(); ++i) out.emplace(rows->Text(i, 0), rows->Text(i, 1));
  return out;
}

// Records the outcome of a sync in the space's row. Counts of zero or less leave the stored ones
// alone: with 120 pages stored, passing 0 keeps 120 and passing 80 stores 80. A key without a row
// changes nothing and still returns success.
Status PostgresRepo::UpdateSpaceSyncStatus(const base::Context& ctx, const std::string& space_key,
                                           const std::string& status, const std::string& error_text, int64_t pages,
                                           int64_t chunks) {
  auto r = pool_->Exec(ctx, R"(
UPDATE rag_spaces SET last_sync_at = NOW(), last_sync_status = $2, last_sync_error = $3,
  pages_count = CASE WHEN $4 > 0 THEN $4 ELSE pages_count END,
  chunks_count = CASE WHEN $5 > 0 THEN $5 ELSE chunks_count END,
  updated_at = NOW()
WHERE space_key = $1)",
                       {Param::Text(space_key), Param::Text(storable(status)), Param::Text(storable(error_text)),
                        Param::Int(pages), Param::Int(chunks)});
  if (!r) return Fail(r.error());
  return {};
}

// Adds the poll's counts to running totals but replaces the poll time. With 10 pages and 2 errors
// stored, a poll of 3 pages and 1 error leaves 13 and 3, so calling this twice for one poll counts
// it twice. The time is the caller's poll_start, not the moment of writing, so changes made during
// the poll remain later than it.
Status PostgresRepo::UpdateSyncState(const base::Context& ctx, const std::string& space_key,
                                     const base::Time& poll_start, int64_t pages, int64_t errors) {
  auto r = pool_->Exec(ctx, R"(
INSERT INTO rag_sync_state (space_key, last_poll_at, pages_synced, errors_count, updated_at)
VALUES ($1, $2, $3, $4, NOW())
ON CONFLICT (space_key) DO UPDATE SET
  last_poll_at = EXCLUDED.last_poll_at,
  pages_synced = rag_sync_state.pages_synced + EXCLUDED.pages_synced,
  errors_count = rag_sync_state.errors_count + EXCLUDED.errors_count,
  updated_at = NOW())",
                       {Param::Text(space_key), Param::Time(poll_start), Param::Int(pages), Param::Int(errors)});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::optional<base::Time>> PostgresRepo::GetLastPollTime(const base::Context& ctx,
                                                                const std::string& space_key) {
  auto rows =
      pool_->Exec(ctx, "SELECT last_poll_at FROM rag_sync_state WHERE space_key = $1", {Param::Text(space_key)});
  if (!rows) return Fail(rows.error());
  // A space without a row, or with a NULL time, gives an empty optional. That is a success,
  // distinct from a failed query.
  if (rows->Count() == 0 || rows->IsNull(0, 0)) return std::optional<base::Time>();
  auto t = rows->Time(0, 0);
  if (!t) return Fail(t.error());
  return std::optional<base::Time>(*t);
}

namespace {

// The column holds 32 characters; a longer list of space keys is kept cut with a marker
// rather than losing the row.
constexpr size_t kSyncLogSpaceKeyChars = 32;

// Lengths are counted in characters, not bytes, so 32 Cyrillic letters fit although they take 64
// bytes.
std::string fitSyncLogSpaceKey(std::string_view keys) {
  if (base::RuneCount(keys) <= kSyncLogSpaceKeyChars) return std::string(keys);
  size_t pos = 0;
  // Steps over 31 characters, leaving room for the marker: a list of 40 characters becomes 31 plus
  // "…", exactly 32. Because pos moves by whole characters, the cut cannot split one.
  for (size_t n = 0; n + 1 < kSyncLogSpaceKeyChars; ++n) (void)base::DecodeRune(keys, pos);
  return std::string(keys.substr(0, pos)) + "…";
}

}  // namespace

// Appends one row per call. The space key is made storable before it is cut, so the limit is
// measured on the text that is really written.
Status PostgresRepo::InsertSyncLog(const base::Context& ctx, const model::SyncLog& log) {
  auto r =
      pool_->Exec(ctx, R"(
INSERT INTO rag_sync_logs (space_key, trigger_type, status, pages_synced, chunks_total, errors_count,
                           error_message, duration_ms, created_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NOW()))",
                  {Param::Text(fitSyncLogSpaceKey(storable(log.SpaceKey))), Param::Text(storable(log.TriggerType)),
                   Param::Text(storable(log.Status)), Param::Int(log.PagesSynced), Param::Int(log.ChunksTotal),
                   Param::Int(log.ErrorsCount), Param::Text(storable(log.ErrorMessage)), Param::Int(log.DurationMs)});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::map<std::string, std::string>> PostgresRepo::GetAllSettings(const base::Context& ctx) {
  auto rows = pool_->Exec(ctx, "SELECT key, value FROM rag_settings");
  if (!rows) return Wrapped("query settings", rows.error());
  std::map<std::string, std::string> out;
  for (int i = 0; i < rows->Count(); ++i) out.emplace(rows->Text(i, 0), rows->Text(i, 1));
  return out;
}

// A missing setting gives an empty string, not an error, so the caller cannot tell it from a
// stored empty value.
Result<std::string> PostgresRepo::ActiveEmbeddingModel(const base::Context& ctx) {
  auto rows = pool_->Exec(ctx, "SELECT value FROM rag_settings WHERE key = 'embedding_active_model'");
  if (!rows) return Wrapped("query active embedding model", rows.error());
  return rows->Count() > 0 ? std::string(rows->Text(0, 0)) : std::string();
}

// Deletes every cached answer, whether expired or not.
Status PostgresRepo::ClearQueryCache(const base::Context& ctx) {
  auto r = pool_->Exec(ctx, "DELETE FROM rag_query_cache");
  if (!r) return Fail(r.error());
  return {};
}

// Inserts the chunk as not released, or refreshes the row it already has. An earlier release
// survives only while the content hash is the same: a chunk released with hash A stays released
// when quarantined again with A, but goes back to FALSE with hash B. Within the update,
// rag_chunk_quarantine.content_hash still means the old value, although the same statement
// replaces it.
Status PostgresRepo::QuarantineChunk(const base::Context& ctx, const model::QuarantinedChunk& c) {
  auto r =
      pool_->Exec(ctx, R"(
INSERT INTO rag_chunk_quarantine (chunk_id, page_id, space_key, title, url, chunk_text, reason, content_hash,
                                  detected_at, released)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, FALSE)
ON CONFLICT (chunk_id) DO UPDATE SET
  page_id = EXCLUDED.page_id, space_key = EXCLUDED.space_key, title = EXCLUDED.title, url = EXCLUDED.url,
  chunk_text = EXCLUDED.chunk_text, reason = EXCLUDED.reason,
  released = CASE WHEN rag_chunk_quarantine.content_hash = EXCLUDED.content_hash
                  THEN rag_chunk_quarantine.released ELSE FALSE END,
  content_hash = EXCLUDED.content_hash, detected_at = EXCLUDED.detected_at)",
                  // The ids are stored as they are (another id would name another chunk); the texts shown
                  // to the reviewer as storable ones.
                  {Param::Text(c.ChunkID), Param::Text(c.PageID), Param::Text(c.SpaceKey),
                   Param::Text(storable(c.Title)), Param::Text(storable(c.URL)), Param::Text(storable(c.ChunkText)),
                   Param::Text(storable(c.Reason)), Param::Text(c.ContentHash), Param::Time(c.DetectedAt)});
  if (!r) return Wrapped("quarantine chunk " + c.ChunkID, r.error());
  return {};
}

// Counterpart of QuarantineChunk: a release holds for one exact content. Both id and hash must
// match, so changed text counts as not released even before its row is refreshed.
Result<bool> PostgresRepo::IsReleased(const base::Context& ctx, const std::string& chunk_id,
                                      const std::string& content_hash) {
  auto rows = pool_->Exec(ctx, "SELECT released FROM rag_chunk_quarantine WHERE chunk_id = $1 AND content_hash = $2",
                          {Param::Text(chunk_id), Param::Text(content_hash)});
  if (!rows) return Wrapped("check released " + chunk_id, rows.error());
  // No matching row also answers false: the chunk was never quarantined, or its row has another
  // hash.
  if (rows->Count() == 0) return false;
  auto b = rows->Bool(0, 0);
  if (!b) return Wrapped("check released " + chunk_id, b.error());
  return *b;
}

namespace {

// A session advisory lock lives as long as this connection: closing it ends the session, and with
// it the lock, even when an unlock statement could no longer be sent.
class sessionLock final : public SpaceLocker::Lock {
 public:
  explicit sessionLock(std::unique_ptr<pg::Conn> conn) : conn_(std::move(conn)) {}

 private:
  // Sole owner of the session, so destroying the lock object is what releases the lock.
  std::unique_ptr<pg::Conn> conn_;
};

}  // namespace

// Has three outcomes: an error when the database could not be asked, a null pointer when another
// session holds the space, and a lock object when it was obtained. Callers must check the pointer
// as well as the result. It does not wait for the holder to finish.
Result<std::unique_ptr<SpaceLocker::Lock>> PostgresRepo::TryLockSpace(const base::Context& ctx,
                                                                      const std::string& space_key) {
  // The lock belongs to the session that takes it, so it gets a connection of its own. Taken
  // through the pool, it would be tied to a connection this code neither chooses nor closes.
  auto conn = pg::Conn::Connect(ctx, pool_->config().dsn);
  if (!conn) return Wrapped("lock space " + space_key, conn.error());
  // A key of its own text, apart from the migration lock and the BPMN source locks.
  auto rows = (*conn)->Exec(ctx, "SELECT pg_try_advisory_lock(hashtextextended('lorewell.space:' || $1, 0))",
                            {Param::Text(space_key)});
  if (!rows) return Wrapped("lock space " + space_key, rows.error());
  auto got = rows->Bool(0, 0);
  if (!got) return Wrapped("lock space " + space_key, got.error());
  // The connection made for this attempt is closed on return; it holds no lock.
  if (!*got) return std::unique_ptr<SpaceLocker::Lock>();
  return std::unique_ptr<SpaceLocker::Lock>(std::make_unique<sessionLock>(std::move(*conn)));
}

// Enters the shared round and tells whether anyone else was in it. The first run gets the
// exclusive lock, converts it to a shared one and has others = false; a run arriving while the
// first still holds its share fails the probe, joins with a shared lock and has others = true. The
// round lasts as long as the returned lock object.
Result<SpaceLocker::Round> PostgresRepo::JoinRound(const base::Context& ctx) {
  auto conn = pg::Conn::Connect(ctx, pool_->config().dsn);
  if (!conn) return Wrapped("join round", conn.error());
  // Every cooperative run holds the round key shared for its whole run. The exclusive lock
  // is granted only while nobody holds it: then this run is alone, and turns it into its own
  // shared hold. Two runs that start at the same instant may both find themselves alone;
  // runs that start at the same instant need nothing from each other.
  constexpr const char* kProbe = "SELECT pg_try_advisory_lock(hashtextextended('lorewell.cooperative-runs', 0))";
  // The shared hold is taken before the exclusive one is given up; a session does not conflict
  // with its own locks. The other way round there would be a gap in which another run could also
  // find the key free.
  constexpr const char* kAlone =
      "SELECT pg_advisory_lock_shared(hashtextextended('lorewell.cooperative-runs', 0)), "
      "pg_advisory_unlock(hashtextextended('lorewell.cooperative-runs', 0))";
  // Unlike the probe this call can wait, but only behind an exclusive holder; shared holds do not
  // block each other.
  constexpr const char* kJoin = "SELECT pg_advisory_lock_shared(hashtextextended('lorewell.cooperative-runs', 0))";
  auto rows = (*conn)->Exec(ctx, kProbe);
  if (!rows) return Wrapped("join round", rows.error());
  auto alone = rows->Bool(0, 0);
  if (!alone) return Wrapped("join round", alone.error());
  // Whichever statement runs, the session ends up with one shared hold. If it fails, returning
  // closes the connection and drops whatever was held.
  auto held = (*conn)->Exec(ctx, *alone ? kAlone : kJoin);
  if (!held) return Wrapped("join round", held.error());
  Round round;
  round.lock = std::make_unique<sessionLock>(std::move(*conn));
  // Describes the moment of the probe; runs that join or leave later do not change it.
  round.others = !*alone;
  return round;
}

}  // namespace lorewell::repository
