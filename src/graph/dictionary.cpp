// The dictionary extractor: approved entities mentioned in chunk text.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"
#include "graph/internal.h"

namespace lorewell::graph {

namespace {

constexpr int kMaxPairEdges = 200;

// One code point that may stand next to a term: neither a letter, a digit, "_" nor "-".
const RE2& boundaryRuneRe() {
  static const RE2 re("[^\\p{L}\\p{N}_-]");
  return re;
}

bool isBoundaryRune(std::string_view rune) {
  return RE2::FullMatch(re2::StringPiece(rune.data(), rune.size()), boundaryRuneRe());
}

// Whether the term stands alone somewhere in the text, as the expression
// "(?:^|[^\p{L}\p{N}_-])" + the quoted term + "(?:$|[^\p{L}\p{N}_-])" decides: at the start or
// after a boundary code point, and at the end or before one, so hyphenated and underscored
// compounds do not match their parts. Compiling that expression for every term of every page
// cost more than everything else the syncer does (the Unicode classes take about a
// millisecond each to compile); testing the code point on each side of every occurrence with
// the one class, compiled once, gives the same answer (checked against the expression on
// random texts with Cyrillic, combining, astral and invalid UTF-8 sequences).
bool standsAlone(std::string_view text, std::string_view term) {
  // Bytes of the UTF-8 sequence a lead byte starts; a stray byte counts alone (and, like
  // every invalid sequence, is no boundary: the class matches valid code points only).
  auto length = [&](size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    return b < 0xC0 ? size_t{1} : b < 0xE0 ? size_t{2} : b < 0xF0 ? size_t{3} : size_t{4};
  };
  for (size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    if (at > 0) {
      size_t start = at - 1;  // the first byte of the code point before the term
      while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      if (length(start) != at - start) start = at - 1;
      if (!isBoundaryRune(text.substr(start, at - start))) continue;
    }
    const size_t end = at + term.size();
    if (end < text.size() && !isBoundaryRune(text.substr(end, length(end)))) continue;
    return true;
  }
  return false;
}

// A term can only occur where its first bytes do; terms share them (all BPMN element keys
// start with "bpmn"), so a chunk is searched once per distinct start, and only the terms
// whose start it holds are tried; a term is lower-cased only then. Lower-casing, copying or
// even reading every byte of every term of a dictionary with thousands of BPMN entities for
// every page, or visiting every term for every chunk, cost more than the rest of the page.
constexpr size_t kPrefixBytes = 4;

struct term {
  std::string_view trimmed;  // as in the dictionary, white space trimmed
  // base::ToLower of it; filled when first needed, or all at once when the matchers are
  // shared by the extractions of many pages (DictionaryExtractor::Prepare), which then only
  // read it.
  mutable std::string lowered;
  uint32_t matcher = 0;      // the entity it names, an index into the page's keys
};

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The lower-cased term. ASCII is lower-cased bytewise, which is what base::ToLower does to it.
const std::string& lowered(const term& t) {
  if (t.lowered.empty()) t.lowered = isASCII(t.trimmed) ? base::ToLowerASCII(t.trimmed) : base::ToLower(t.trimmed);
  return t.lowered;
}

// The approved entities of one page's dictionary, prepared for matching: their terms in
// dictionary order (the key, then the aliases), and for each distinct lower-cased start the
// terms that begin with it.
struct matchers {
  std::vector<const std::string*> keys;  // per approved entity, the key exactly as stored
  std::vector<term> terms;               // grouped by entity, in order
  std::vector<std::string> starts;
  std::vector<std::vector<uint32_t>> termsByStart;  // indices into terms, ascending

  explicit matchers(const std::vector<Entity>& dictionary) {
    std::unordered_map<uint64_t, uint32_t> slots;  // packed start -> index into starts
    keys.reserve(dictionary.size());
    terms.reserve(dictionary.size());
    for (const auto& e : dictionary) {
      if (!IsApproved(e) || base::TrimUnicodeSpace(e.Key).empty()) continue;
      const auto m = static_cast<uint32_t>(keys.size());
      keys.push_back(&e.Key);
      add(slots, m, e.Key);
      for (const auto& alias : e.Aliases) add(slots, m, alias);
    }
  }

  // The terms whose start the lower-cased text holds, ascending, so those of one entity come
  // together and the entities in dictionary order.
  std::vector<uint32_t> candidates(const std::string& text) const {
    std::vector<uint32_t> out;
    for (size_t slot = 0; slot < starts.size(); ++slot)
      if (text.find(starts[slot]) != std::string::npos)
        out.insert(out.end(), termsByStart[slot].begin(), termsByStart[slot].end());
    std::ranges::sort(out);
    return out;
  }

 private:
  // A start of at most kPrefixBytes bytes and its length, as one number.
  static uint64_t packed(std::string_view start) {
    uint64_t v = start.size();
    for (unsigned char c : start) v = (v << 8) | c;
    return v;
  }

  void add(std::unordered_map<uint64_t, uint32_t>& slots, uint32_t m, std::string_view name) {
    term t{base::TrimUnicodeSpace(name), {}, m};
    if (t.trimmed.empty()) return;
    // Lower-casing never moves the characters before a non-ASCII one: a term that begins
    // with kPrefixBytes ASCII bytes has their lower-case form as its start.
    char buf[kPrefixBytes];
    std::string_view start;
    if (std::string_view head = t.trimmed.substr(0, kPrefixBytes); isASCII(head)) {
      for (size_t i = 0; i < head.size(); ++i) buf[i] = base::ToLowerASCII(head[i]);
      start = std::string_view(buf, head.size());
    } else {
      start = std::string_view(lowered(t)).substr(0, kPrefixBytes);
    }
    auto [slot, added] = slots.try_emplace(packed(start), static_cast<uint32_t>(starts.size()));
    if (added) {
      starts.emplace_back(start);
      termsByStart.emplace_back();
    }
    termsByStart[slot->second].push_back(static_cast<uint32_t>(terms.size()));
    terms.push_back(std::move(t));
  }
};

class DictionaryExtractor final : public Extractor {
 public:
  std::string Name() const override { return "dictionary"; }
  bool AddsEntities() const override { return false; }

  Result Extract(const Page& page, const std::vector<model::Chunk>& chunks,
                 const std::vector<Entity>& dictionary) const override {
    if (chunks.empty()) return {};
    const matchers prepared(dictionary);
    return match(page, chunks, prepared);
  }

  std::shared_ptr<const void> Prepare(const std::vector<Entity>& dictionary) const override {
    auto prepared = std::make_shared<const matchers>(dictionary);
    for (const term& t : prepared->terms) lowered(t);
    return prepared;
  }

  Result ExtractPrepared(const Page& page, const std::vector<model::Chunk>& chunks, const std::vector<Entity>&,
                         const void* prepared) const override {
    if (chunks.empty()) return {};
    return match(page, chunks, *static_cast<const matchers*>(prepared));
  }

 private:
  Result match(const Page& page, const std::vector<model::Chunk>& chunks, const matchers& prepared) const {
    Result res;
    const std::string src = "page:" + page.PageID;
    std::set<std::string, std::less<>> linked;
    std::set<std::pair<std::string, std::string>> pairs;
    int pairCount = 0;
    for (const auto& chunk : chunks) {
      std::string text = base::ToLower(chunk.ChunkText);
      // Each entity at most once, in dictionary order: its first term that stands alone in
      // the text ends its search.
      std::vector<const std::string*> found;
      std::optional<uint32_t> last;
      for (uint32_t i : prepared.candidates(text)) {
        const term& t = prepared.terms[i];
        if (last == t.matcher) continue;
        if (standsAlone(text, lowered(t))) {
          found.push_back(prepared.keys[t.matcher]);
          last = t.matcher;
        }
      }
      for (const std::string* key : found) {
        if (!linked.insert(*key).second) continue;
        res.Edges.push_back(makeEdge(src, "entity:" + *key, "mentions", Name(), "", chunk.ChunkID));
      }
      for (size_t i = 0; i < found.size() && pairCount < kMaxPairEdges; ++i) {
        for (size_t j = i + 1; j < found.size() && pairCount < kMaxPairEdges; ++j) {
          if (!pairs.emplace(*found[i], *found[j]).second) continue;
          res.Edges.push_back(
              makeEdge("entity:" + *found[i], "entity:" + *found[j], "co_occurs", Name(), "", chunk.ChunkID));
          ++pairCount;
        }
      }
    }
    return res;
  }
};

}  // namespace

std::unique_ptr<const Extractor> newDictionaryExtractor() { return std::make_unique<DictionaryExtractor>(); }

}  // namespace lorewell::graph
