#pragma once
// The BPMN snapshot store's records and checks. A BPMN source (a process engine or one Git
// commit) is committed as one snapshot: every definition of the source with its XML,
// provenance, access list, page source, chunks and vectors, in one transaction that also
// removes the definitions that left the source. The operations themselves are methods of
// PostgresRepo (GetBPMNHash, ReplaceBPMNSnapshot in repo.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/model.h"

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

}  // namespace lorewell::repository
