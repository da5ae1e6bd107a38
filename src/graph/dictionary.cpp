// The dictionary extractor: approved entities mentioned in chunk text.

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
// start with "bpmn"), so a chunk is searched once per distinct start instead of once per term,
// and an all-ASCII term (every BPMN element key is one) is lower-cased, bytewise, only once a
// chunk holds its start. Lower-casing and copying every term of a dictionary with thousands of
// BPMN entities for every page cost more than the rest of the page.
constexpr size_t kPrefixBytes = 4;

struct term {
  std::string_view trimmed;  // as in the dictionary, white space trimmed
  std::string lowered;       // base::ToLower of it; for an ASCII term filled when first needed
  size_t prefix = 0;         // slot of its lower-cased first bytes among the distinct starts
};

struct matcher {
  const std::string* key;  // the entity's key exactly as stored
  std::vector<term> terms;
};

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

class DictionaryExtractor final : public Extractor {
 public:
  std::string Name() const override { return "dictionary"; }

  Result Extract(const Page& page, const std::vector<model::Chunk>& chunks,
                 const std::vector<Entity>& dictionary) const override {
    Result res;
    if (chunks.empty()) return res;

    std::vector<matcher> matchers;
    std::vector<std::string> prefixes;
    std::unordered_map<std::string, size_t> prefixSlots;
    for (const auto& e : dictionary) {
      if (!IsApproved(e) || base::TrimUnicodeSpace(e.Key).empty()) continue;
      matcher m{&e.Key, {}};
      std::vector<std::string_view> names = {e.Key};
      names.insert(names.end(), e.Aliases.begin(), e.Aliases.end());
      for (std::string_view name : names) {
        term t{base::TrimUnicodeSpace(name)};
        if (t.trimmed.empty()) continue;
        std::string start;
        if (isASCII(t.trimmed)) {
          start = base::ToLowerASCII(t.trimmed.substr(0, kPrefixBytes));
        } else {
          t.lowered = base::ToLower(t.trimmed);
          start = t.lowered.substr(0, kPrefixBytes);
        }
        auto [slot, added] = prefixSlots.try_emplace(start, prefixes.size());
        if (added) prefixes.push_back(std::move(start));
        t.prefix = slot->second;
        m.terms.push_back(std::move(t));
      }
      matchers.push_back(std::move(m));
    }

    const std::string src = "page:" + page.PageID;
    std::set<std::string, std::less<>> linked;
    std::set<std::pair<std::string, std::string>> pairs;
    int pairCount = 0;
    for (const auto& chunk : chunks) {
      std::string text = base::ToLower(chunk.ChunkText);
      std::vector<signed char> present(prefixes.size(), -1);  // -1: not looked for yet
      std::vector<const std::string*> found;
      for (auto& m : matchers) {
        for (auto& t : m.terms) {
          signed char& p = present[t.prefix];
          if (p < 0) p = text.find(prefixes[t.prefix]) != std::string::npos;
          if (!p) continue;
          if (t.lowered.empty()) t.lowered = base::ToLowerASCII(t.trimmed);
          if (standsAlone(text, t.lowered)) {
            found.push_back(m.key);
            break;
          }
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
