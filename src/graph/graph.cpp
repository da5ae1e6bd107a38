// Records, node keys, the relation table, the registry and the enricher.

#include "graph/graph.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/hash.h"
#include "base/unicode.h"
#include "graph/internal.h"

namespace lorewell::graph {

using base::Status;

void to_json(nlohmann::json& j, const Entity& e) {
  j = nlohmann::json{{"key", e.Key},
                     {"kind", e.Kind},
                     {"aliases", e.Aliases},
                     {"origin", e.Origin},
                     {"review_status", e.ReviewStatus},
                     {"enabled", e.Enabled}};
}

void from_json(const nlohmann::json& j, Entity& e) {
  auto get = [&](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
  };
  get("key", e.Key);
  get("kind", e.Kind);
  get("aliases", e.Aliases);
  get("origin", e.Origin);
  get("review_status", e.ReviewStatus);
  get("enabled", e.Enabled);
}

bool IsApproved(const Entity& e) { return e.Enabled && e.ReviewStatus == "approved"; }

const std::map<std::string, double, std::less<>>& weights() {
  static const std::map<std::string, double, std::less<>> table = {
      {"links_to", 1.0}, {"describes", 1.0},     {"child_of", 0.7},      {"mentions", 0.6},
      {"calls", 0.8},    {"depends_on", 0.8},    {"publishes", 0.8},     {"co_occurs", 0.3},
      {"contains", 0.9}, {"sequence_flow", 0.9}, {"error_handler", 0.8}, {"uses_data", 0.7},
  };
  return table;
}

double RelationWeight(std::string_view rel) {
  const auto& w = weights();
  auto it = w.find(rel);
  return it == w.end() ? 0.5 : it->second;
}

namespace {

const RE2& identRe() {
  static const RE2 re("^[a-z][a-z0-9._-]{2,}$");
  return re;
}

// Byte offset of the first "<br" compared without regard to ASCII case, or npos.
size_t findBreakTag(std::string_view s) {
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == '<' && (s[i + 1] == 'b' || s[i + 1] == 'B') && (s[i + 2] == 'r' || s[i + 2] == 'R')) return i;
  return std::string_view::npos;
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> EntityKey(std::string_view label) {
  std::string_view s = label;
  if (size_t br = findBreakTag(s); br != std::string_view::npos) s = s.substr(0, br);
  s = trimQuotes(base::TrimUnicodeSpace(s));
  if (size_t p = s.find(" ("); p != std::string_view::npos) s = s.substr(0, p);
  if (size_t p = s.find(':'); p != std::string_view::npos) s = s.substr(0, p);
  s = base::TrimUnicodeSpace(s);

  std::vector<std::string_view> words = base::SplitUnicodeSpace(s);
  std::string_view candidate = s;
  if (words.size() > 1) {
    if (words[0].find_first_of("-._") == std::string_view::npos) return std::nullopt;
    candidate = words[0];
  }
  std::string key = base::ToLower(candidate);
  if (!RE2::FullMatch(key, identRe())) return std::nullopt;
  return key;
}

std::string TitleNode(std::string_view space, std::string_view title) {
  return "ptitle:" + std::string(space) + "/" + base::ToLower(base::TrimUnicodeSpace(title));
}

std::string DocumentIDForKey(std::string_view space_key, std::string_view doc_key) {
  std::string data;
  data.reserve(space_key.size() + 1 + doc_key.size());
  data.append(space_key);
  data.push_back('\0');
  data.append(doc_key);
  return "doc-" + base::Sha256Hex(data).substr(0, 24);
}

std::string RelFromLabel(std::string_view label) {
  std::string l = base::ToLower(label);
  if (l.find("publish") != std::string::npos || l.find("публик") != std::string::npos) return "publishes";
  if (l.find("depend") != std::string::npos || l.find("завис") != std::string::npos) return "depends_on";
  return "calls";
}

evidenceIndex::evidenceIndex(const std::vector<model::Chunk>& chunks) : chunks_(chunks) {}

std::string evidenceIndex::find(std::string_view snippet) const {
  std::string needle = base::ToLower(base::TrimUnicodeSpace(snippet));
  if (!needle.empty()) {
    // Chunks are lower-cased as the searches first reach them: a page without links or
    // diagrams pays for none.
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (i == lowered_.size()) lowered_.push_back(base::ToLower(chunks_[i].ChunkText));
      if (lowered_[i].find(needle) != std::string::npos) return chunks_[i].ChunkID;
    }
  }
  return chunks_.front().ChunkID;
}

std::string evidenceFor(const std::vector<model::Chunk>& chunks, std::string_view snippet) {
  return evidenceIndex(chunks).find(snippet);
}

const std::map<std::string, std::unique_ptr<const Extractor>, std::less<>>& registry() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::unique_ptr<const Extractor>, std::less<>>();
    for (auto make :
         {newLinkExtractor, newHierarchyExtractor, newMermaidExtractor, newDictionaryExtractor, newBPMNExtractor}) {
      auto x = make();
      std::string name = x->Name();
      m->emplace(std::move(name), std::move(x));
    }
    return m;
  }();
  return *table;
}

base::Result<std::vector<Entity>> Store::ListUnapprovedEntities(const base::Context& ctx) {
  auto all = ListEntities(ctx, false);
  if (all) std::erase_if(*all, [](const Entity& e) { return IsApproved(e); });
  return all;
}

base::Result<std::optional<int64_t>> Store::EntitiesVersion(const base::Context&) { return std::optional<int64_t>{}; }

std::unique_ptr<Enricher> NewEnricher(Store& store, NamesFunc names, base::Duration keepDictionary) {
  return std::make_unique<Enricher>(store, std::move(names), keepDictionary);
}

base::Result<std::shared_ptr<const Enricher::Read>> Enricher::dictionary(const base::Context& ctx, bool whole) const {
  const auto now = base::Clock::now();
  // Asked before the dictionary is read: a change between the two makes the read newer than
  // its version, so the next use reads again, never the other way round.
  std::optional<int64_t> version;
  if (keep_ > base::Duration::zero()) {
    auto v = store_->EntitiesVersion(ctx);
    if (!v) return base::Fail(v.error());
    version = *v;
    std::lock_guard lock(mu_);
    auto& kept = whole ? whole_ : unapproved_;
    const bool fresh = version ? kept && kept->version == version : kept && now - kept->at < keep_;
    if (fresh) return kept;
    kept.reset();  // not held while its successor is read: a dictionary can be large
  }
  auto entities = whole ? store_->ListEntities(ctx, false) : store_->ListUnapprovedEntities(ctx);
  if (!entities) return base::Fail(entities.error());
  auto read = std::make_shared<Read>();
  read->entities = std::move(*entities);
  read->at = now;  // taken before the query: a change during it makes the read older, not newer
  read->version = version;
  if (keep_ > base::Duration::zero()) {
    for (const auto& e : read->entities) read->keys.insert(e.Key);
    std::lock_guard lock(mu_);
    (whole ? whole_ : unapproved_) = read;
  }
  return std::shared_ptr<const Read>(std::move(read));
}

// Entities are only ever added by a graph write (an existing one is never changed), so a kept
// read is outdated when the write carried an entity it lacks: for the whole dictionary any
// such entity, for the unapproved part one that is not approved itself. Called after every
// write, failed ones too: a commit whose answer was lost may still have happened.
void Enricher::forgetOutdated(const std::vector<Entity>& written) const {
  if (keep_ <= base::Duration::zero()) return;
  std::lock_guard lock(mu_);
  auto lacks = [&](const std::shared_ptr<const Read>& read, bool approvedToo) {
    return std::ranges::any_of(
        written, [&](const Entity& e) { return (approvedToo || !IsApproved(e)) && !read->keys.contains(e.Key); });
  };
  if (whole_ && lacks(whole_, true)) whole_.reset();
  if (unapproved_ && lacks(unapproved_, false)) unapproved_.reset();
}

std::vector<std::string> Enricher::Names(const base::Context& ctx) const {
  return names_ ? names_(ctx) : std::vector<std::string>{};
}

base::Result<std::shared_ptr<const Enricher::Prepared>> Enricher::Dictionary(
    const base::Context& ctx, const std::vector<std::string>& names, bool derive) const {
  // Only the dictionary extractor matches approved entities; the others look up the few that
  // are disabled or pending review, and link and hierarchy none at all. Every BPMN element is
  // an approved entity, so the whole dictionary grows with the process definitions.
  const bool matchesApproved = std::ranges::find(names, "dictionary") != names.end();
  auto read = dictionary(ctx, matchesApproved);
  if (!read) return base::Fail(read.error());
  auto out = std::make_shared<Prepared>();
  out->entities = std::shared_ptr<const std::vector<Entity>>(*read, &(*read)->entities);
  if (!derive) return std::shared_ptr<const Prepared>(std::move(out));
  const auto& reg = registry();
  for (const auto& name : names)
    if (auto it = reg.find(name); it != reg.end() && !out->derived.contains(name))
      if (auto derived = it->second->Prepare(*out->entities)) out->derived.emplace(name, std::move(derived));
  return std::shared_ptr<const Prepared>(std::move(out));
}

Result Enricher::Extract(const Page& page, const std::vector<model::Chunk>& chunks,
                         const std::vector<std::string>& names, const Prepared& dictionary,
                         bool entitiesOnly) const {
  Result out;
  if (chunks.empty()) return out;
  const auto& reg = registry();
  for (const auto& name : names) {
    auto it = reg.find(name);
    if (it == reg.end() || (entitiesOnly && !it->second->AddsEntities())) continue;
    auto derived = dictionary.derived.find(name);
    Result r = derived == dictionary.derived.end()
                   ? it->second->Extract(page, chunks, *dictionary.entities)
                   : it->second->ExtractPrepared(page, chunks, *dictionary.entities, derived->second.get());
    out.Edges.insert(out.Edges.end(), std::make_move_iterator(r.Edges.begin()), std::make_move_iterator(r.Edges.end()));
    out.Entities.insert(out.Entities.end(), std::make_move_iterator(r.Entities.begin()),
                        std::make_move_iterator(r.Entities.end()));
  }
  return out;
}

Status Enricher::Enrich(const base::Context& ctx, const Page& page, const std::vector<model::Chunk>& chunks,
                        const WriteOptions& options) const {
  if (chunks.empty()) return base::Ok();
  const std::vector<std::string> names = Names(ctx);
  // One page: what the extractors would derive once for many costs more than it saves.
  auto dict = Dictionary(ctx, names, false);
  if (!dict) return base::Wrapped("load dictionary", dict.error());
  Result r = Extract(page, chunks, names, **dict);
  std::vector<Edge>& edges = r.Edges;
  std::vector<Entity>& entities = r.Entities;

  auto written = store_->WritePageGraph(ctx, page.PageID, edges, entities, options);
  forgetOutdated(entities);
  if (!written) return base::Wrapped("write page graph", written.error());

  if (page.Format == "xhtml" && !page.Title.empty()) {
    if (auto st = store_->ResolveTitleNode(ctx, page.SpaceKey, page.Title, page.PageID); !st)
      return base::Wrapped("resolve title node", st.error());
  }
  return base::Ok();
}

}  // namespace lorewell::graph
