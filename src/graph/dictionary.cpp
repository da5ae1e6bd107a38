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

// The term lower-cased as base::ToLower does, without its per-code-point work for the common
// all-ASCII term (every BPMN element key is one).
std::string lowerTerm(std::string_view term) {
  for (unsigned char c : term)
    if (c >= 0x80) return base::ToLower(term);
  return base::ToLowerASCII(term);
}

// A term can only occur where its first bytes do; terms share them (all BPMN element keys
// start with "bpmn"), so a chunk is searched once per distinct start instead of once per term.
constexpr size_t kPrefixBytes = 4;

struct matcher {
  std::string key;
  std::vector<std::string> lit;
  std::vector<size_t> prefix;  // per term: its slot among the distinct starts
};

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
      matcher m;
      m.key = e.Key;
      std::vector<std::string_view> terms = {e.Key};
      terms.insert(terms.end(), e.Aliases.begin(), e.Aliases.end());
      for (std::string_view t : terms) {
        std::string term = lowerTerm(base::TrimUnicodeSpace(t));
        if (term.empty()) continue;
        std::string start = term.substr(0, kPrefixBytes);
        auto [slot, added] = prefixSlots.try_emplace(start, prefixes.size());
        if (added) prefixes.push_back(std::move(start));
        m.prefix.push_back(slot->second);
        m.lit.push_back(std::move(term));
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
      for (const auto& m : matchers) {
        for (size_t i = 0; i < m.lit.size(); ++i) {
          signed char& p = present[m.prefix[i]];
          if (p < 0) p = text.find(prefixes[m.prefix[i]]) != std::string::npos;
          if (p && standsAlone(text, m.lit[i])) {
            found.push_back(&m.key);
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
