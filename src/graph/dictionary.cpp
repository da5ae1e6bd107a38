// The dictionary extractor: approved entities mentioned in chunk text.

#include <set>
#include <utility>

#include "base/unicode.h"
#include "graph/internal.h"

namespace lorewell::graph {

namespace {

constexpr int kMaxPairEdges = 200;

// The term standing alone: not inside a word or a hyphenated or underscored compound.
std::string aliasPattern(std::string_view term) {
  return "(?:^|[^\\p{L}\\p{N}_-])" + RE2::QuoteMeta(re2::StringPiece(term.data(), term.size())) +
         "(?:$|[^\\p{L}\\p{N}_-])";
}

struct matcher {
  std::string key;
  std::vector<std::string> lit;
  std::vector<std::unique_ptr<RE2>> res;
};

class DictionaryExtractor final : public Extractor {
 public:
  std::string Name() const override { return "dictionary"; }

  Result Extract(const Page& page, const std::vector<model::Chunk>& chunks,
                 const std::vector<Entity>& dictionary) const override {
    Result res;
    if (chunks.empty()) return res;

    std::vector<matcher> matchers;
    for (const auto& e : dictionary) {
      if (!IsApproved(e) || base::TrimUnicodeSpace(e.Key).empty()) continue;
      matcher m;
      m.key = e.Key;
      std::vector<std::string_view> terms = {e.Key};
      terms.insert(terms.end(), e.Aliases.begin(), e.Aliases.end());
      for (std::string_view t : terms) {
        std::string term = base::ToLower(base::TrimUnicodeSpace(t));
        if (term.empty()) continue;
        auto re = std::make_unique<RE2>(aliasPattern(term));
        if (!re->ok()) continue;
        m.lit.push_back(std::move(term));
        m.res.push_back(std::move(re));
      }
      matchers.push_back(std::move(m));
    }

    const std::string src = "page:" + page.PageID;
    std::set<std::string, std::less<>> linked;
    std::set<std::pair<std::string, std::string>> pairs;
    int pairCount = 0;
    for (const auto& chunk : chunks) {
      std::string text = base::ToLower(chunk.ChunkText);
      std::vector<const std::string*> found;
      for (const auto& m : matchers) {
        for (size_t i = 0; i < m.lit.size(); ++i) {
          if (text.find(m.lit[i]) != std::string::npos && RE2::PartialMatch(text, *m.res[i])) {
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
