#pragma once
// The BPMN snapshot store's records and checks. A BPMN source (a process engine or one Git
// commit) is committed as one snapshot: every definition of the source with its XML,
// provenance, access list, page source, chunks and vectors, in one transaction that also
// removes the definitions that left the source. BPMNSnapshotStore below is what the
// flowkeeper service runs on; PostgresRepo implements it (repo.h, bpmn_store.cpp).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"
#include "repository/stores.h"

namespace lorewell::repository {

// What GetBPMNHash returns when no live definition with intact chunks is stored.
inline const base::Error ErrNotFound = base::Error::Sentinel("not found");

// One process definition as handed to ReplaceBPMNSnapshot.
struct BPMNDocument {
  std::string PageID;    // unique in the whole index
  std::string SourceID;  // must equal the snapshot's source id
  std::string SpaceKey;  // private space, at most 32 bytes
  std::string Identity;  // identity of the definition within its source
  std::string XMLHash;   // the definition's revision
  std::string XML;
  std::string Title;
  std::string URL;
  int64_t Version = 0;                  // at least 1
  std::vector<std::string> Principals;  // readers, "user:<name>" or "group:<name>"; at least one
  // Absent: the definition is unchanged and keeps its stored chunks (allowed only when
  // GetBPMNHash reported a hash equal to XMLHash). Present, even empty: the full new list,
  // every chunk carrying this PageID and SpaceKey.
  std::optional<std::vector<model::Chunk>> Chunks;
  std::string Metadata;  // provenance as JSON object text; empty means {}
};

// Non-empty, without Unicode white space and without control characters (U+0000–U+001F,
// U+007F–U+009F). Used for source ids, page ids, space keys, identities and chunk ids.
bool validBPMNID(std::string_view id);

// The checks ReplaceBPMNSnapshot runs before touching the database; the first failure is
// returned.
base::Status validateBPMNSnapshot(const std::string& source_id, const std::vector<BPMNDocument>& docs);

// The snapshot operations on the database; safe from several threads at once.
// A live card of a source whose vector the active slot holds: its chunk id and text.
struct StoredCard {
  std::string ChunkID;
  std::string Text;
};

class BPMNSnapshotStore : public virtual ActiveVectorReader {
 public:
  virtual ~BPMNSnapshotStore() = default;
  // Page id -> stored XML hash, for each given page that is a live definition with intact
  // chunks; a page without one is absent from the map. One query, no transaction.
  virtual base::Result<std::map<std::string, std::string, std::less<>>> GetBPMNHashes(
      const base::Context& ctx, const std::vector<std::string>& page_ids) = 0;
  // The page's live chunks with their vectors, as a reader holding `principals` (normalised
  // here as NormalizePrincipals does; none: an anonymous reader) sees them: empty when the
  // page has none or the reader may not see it.
  virtual base::Result<std::vector<model::Chunk>> GetPageChunks(const base::Context& ctx, const std::string& page_id,
                                                                const std::vector<std::string>& principals) = 0;
  // Commits the complete set of the source's definitions in one transaction; definitions of
  // the source missing from `docs` are removed. All or nothing: on any error nothing changed.
  virtual base::Status ReplaceBPMNSnapshot(const base::Context& ctx, const std::string& source_id,
                                           const std::vector<BPMNDocument>& docs) = 0;
  // The live cards of the source's live definitions that have an active vector, whatever
  // commit or page id they were stored under, in chunk id order: a new card of the same text
  // takes that vector (ActiveVectors) instead of being embedded again. One query.
  virtual base::Result<std::vector<StoredCard>> LiveCards(const base::Context& ctx, const std::string& source_id) = 0;
};

}  // namespace lorewell::repository
