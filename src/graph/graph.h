#pragma once
// The knowledge graph: records, node keys, relation weights and the Enricher that runs the
// configured extractors over one page and hands their output to a Store (implemented by the
// repository). The relation table and the extractor registry are internal (graph/internal.h).
//
// Node keys: "page:" + page id, "entity:" + entity key, "ptitle:" + space + "/" + lower-case
// title (a page known only by its title, rewritten to its page node once the page is stored).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"

namespace lorewell::graph {

// The input of one enrichment.
// The format of a file attached to a page: no body; its page is its last ancestor.
inline constexpr std::string_view kFormatAttachment = "attachment";

struct Page {
  std::string PageID;
  std::string SpaceKey;
  std::string Title;
  std::string Format;  // "xhtml", "markdown", "bpmn"; extractors ignore formats they do not handle
  std::string Body;
  // Slash-separated key of a document kept under a repository-like key (first segment: the
  // collection); empty for Confluence pages and BPMN definitions.
  std::string DocKey;
  std::string Breadcrumbs;
  std::vector<std::string> AncestorIDs;  // root first, direct parent last
};

// A named thing of the entity dictionary.
struct Entity {
  std::string Key;                   // "key"
  std::string Kind;                  // "kind"
  std::vector<std::string> Aliases;  // "aliases"
  std::string Origin;                // "origin"
  std::string ReviewStatus;          // "review_status"
  bool Enabled = false;              // "enabled"
};

void to_json(nlohmann::json& j, const Entity& e);
void from_json(const nlohmann::json& j, Entity& e);

// Enabled and reviewed as "approved".
bool IsApproved(const Entity& e);

struct Edge {
  std::string Src;
  std::string Dst;
  std::string Rel;
  std::string Extractor;
  std::string Label;  // may be empty
  std::string EvidenceChunkID;
  double Weight = 0;
};

// The output of one extractor.
struct Result {
  std::vector<Edge> Edges;
  std::vector<Entity> Entities;  // entities to add to the dictionary when missing
};

// A stateless edge extractor; each call is independent.
class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual Result Extract(const Page& page, const std::vector<model::Chunk>& chunks,
                         const std::vector<Entity>& dictionary) const = 0;
  virtual std::string Name() const = 0;
  // Whether its results may carry entities to add to the dictionary.
  virtual bool AddsEntities() const { return true; }
  // What the extractor derives from a dictionary once, for the extractions of many pages
  // against it (read by several threads at once); nullptr when it derives nothing.
  virtual std::shared_ptr<const void> Prepare(const std::vector<Entity>& /*dictionary*/) const { return nullptr; }
  // Extract, given what Prepare derived from the same dictionary.
  virtual Result ExtractPrepared(const Page& page, const std::vector<model::Chunk>& chunks,
                                 const std::vector<Entity>& dictionary, const void* /*prepared*/) const {
    return Extract(page, chunks, dictionary);
  }
};

// What a page's graph write is held to and records besides its edges and entities.
struct WriteOptions {
  // The XML hash of the BPMN definition the page is: the write proceeds only while the
  // definition is stored with that XML, so that a pass over an older collection cannot
  // overwrite the edges of a newer one. None: no check (every other page).
  std::optional<std::string> BPMNRevision;
  // A fingerprint of what the edges were built from besides the page, recorded with them in
  // the same transaction; empty: none recorded.
  std::string Inputs;
};

// The persistent side of the graph.
class Store {
 public:
  virtual ~Store() = default;
  // The dictionary sorted by key; with only_enabled, just the enabled and approved entities.
  virtual base::Result<std::vector<Entity>> ListEntities(const base::Context& ctx, bool only_enabled) = 0;
  // Just the entities that are not both enabled and approved, sorted by key: all that the
  // extractors other than "dictionary" look up. By default ListEntities filtered; a database
  // store selects them directly.
  virtual base::Result<std::vector<Entity>> ListUnapprovedEntities(const base::Context& ctx);
  // A number that moves whenever the dictionary changes, by anyone, read with one small
  // query; nullopt when the store keeps none (kept reads then expire by time only).
  virtual base::Result<std::optional<int64_t>> EntitiesVersion(const base::Context& ctx);
  // Points every edge at the title node of (space, title) to "page:" + page_id.
  virtual base::Status ResolveTitleNode(const base::Context& ctx, const std::string& space_key,
                                        const std::string& title, const std::string& page_id) = 0;
  // Replaces the page's edges and adds the entities that do not exist yet, in one transaction
  // held to `options`.
  virtual base::Status WritePageGraph(const base::Context& ctx, const std::string& page_id,
                                      const std::vector<Edge>& edges, const std::vector<Entity>& entities,
                                      const WriteOptions& options) = 0;
  // The same with no revision to check and no fingerprint to record. (A store that overrides
  // the write above names this one with `using graph::Store::WritePageGraph`.)
  base::Status WritePageGraph(const base::Context& ctx, const std::string& page_id, const std::vector<Edge>& edges,
                              const std::vector<Entity>& entities) {
    return WritePageGraph(ctx, page_id, edges, entities, WriteOptions{});
  }
};

// The extractor names to run, asked once per enrichment.
using NamesFunc = std::function<std::vector<std::string>(const base::Context&)>;

// How long the programs' enrichers keep the entity dictionary they read. Reading it for every
// enrichment scans the whole entity table, which holds an entry for every BPMN element, and
// made re-indexing a wiki or re-committing a BPMN source grow with pages times definitions.
inline constexpr std::chrono::seconds kKeepDictionary{30};

class Enricher {
 public:
  // keepDictionary zero: the dictionary is read for every enrichment. Otherwise a dictionary
  // read is kept: before each use the store's EntitiesVersion is asked, and the read is used
  // while it is unchanged. A store without a version: the read is used for keepDictionary,
  // and read again as soon as a graph write brings an entity it lacks (an enrichment sees
  // the entities of the ones before it at once; others' changes within keepDictionary).
  Enricher(Store& store, NamesFunc names, base::Duration keepDictionary = {})
      : store_(&store), names_(std::move(names)), keep_(keepDictionary) {}

  // Runs the named extractors over the page and writes their edges and entities, the write
  // held to `options`. Without chunks nothing is read or written.
  base::Status Enrich(const base::Context& ctx, const Page& page, const std::vector<model::Chunk>& chunks,
                      const WriteOptions& options = {}) const;

  // The same in parts, for a caller that links many pages and writes them itself: the
  // extractor names of the moment; the dictionary they read, as Enrich reads it; the
  // extractors' results for one page (no database access: safe to call from several threads
  // with one dictionary; `entitiesOnly` runs just the extractors that may add entities); and,
  // after the caller wrote entities itself, word of them, so that a kept read lacking one is
  // read again.
  // The dictionary as the named extractors read it, with what they derive from it once.
  struct Prepared {
    std::shared_ptr<const std::vector<Entity>> entities;
    std::map<std::string, std::shared_ptr<const void>, std::less<>> derived;  // by extractor name
  };
  std::vector<std::string> Names(const base::Context& ctx) const;
  // `derive` false leaves out what the extractors derive (enough for `entitiesOnly`).
  base::Result<std::shared_ptr<const Prepared>> Dictionary(const base::Context& ctx,
                                                           const std::vector<std::string>& names,
                                                           bool derive = true) const;
  Result Extract(const Page& page, const std::vector<model::Chunk>& chunks, const std::vector<std::string>& names,
                 const Prepared& dictionary, bool entitiesOnly = false) const;
  void Added(const std::vector<Entity>& written) const { forgetOutdated(written); }

 private:
  // One dictionary read: the whole dictionary, or just its unapproved entities.
  struct Read {
    std::vector<Entity> entities;
    std::unordered_set<std::string_view> keys;  // of entities, when kept
    base::Clock::time_point at;
    std::optional<int64_t> version;  // the store's EntitiesVersion before the read
  };
  base::Result<std::shared_ptr<const Read>> dictionary(const base::Context& ctx, bool whole) const;
  void forgetOutdated(const std::vector<Entity>& written) const;

  Store* store_;
  NamesFunc names_;
  base::Duration keep_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Read> whole_, unapproved_;  // kept reads; null when none
};

// The store must outlive the enricher.
std::unique_ptr<Enricher> NewEnricher(Store& store, NamesFunc names, base::Duration keepDictionary = {});

// ---- keys, relations, weights ----

// Normalises a free-text name (e.g. a diagram label) to an entity key; nullopt when refused.
std::optional<std::string> EntityKey(std::string_view label);

// "ptitle:" + space + "/" + the trimmed, lower-cased title.
std::string TitleNode(std::string_view space, std::string_view title);

// The title nodes the page's storage-format links name, each once, in the order the link
// extractor finds them: the pages its "links_to" edges resolve to follow those titles.
std::vector<std::string> LinkedTitles(const Page& page);

// "doc-" + the first 24 hex digits of SHA-256(space key, a zero byte, document key).
std::string DocumentIDForKey(std::string_view space_key, std::string_view doc_key);

// "publishes", "depends_on" or "calls" from an arrow's text.
std::string RelFromLabel(std::string_view label);

// The relation's weight from the table, 0.5 for a relation not listed.
double RelationWeight(std::string_view rel);

}  // namespace lorewell::graph
