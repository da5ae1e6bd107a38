#pragma once
// The package's internals: the relation and extractor tables and the helpers the extractors
// share. For this package and its tests only.

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.h"

namespace lorewell::graph {

// Relation name → default weight.
const std::map<std::string, double, std::less<>>& weights();

// Registry name → extractor: "link", "hierarchy", "mermaid", "dictionary", "bpmn".
const std::map<std::string, std::unique_ptr<const Extractor>, std::less<>>& registry();

// The id of the first chunk whose lower-cased text contains the trimmed, lower-cased
// snippet; the first chunk's id when none does or the snippet is empty. chunks must not be
// empty.
std::string evidenceFor(const std::vector<model::Chunk>& chunks, std::string_view snippet);

// The extractors of the registry.
std::unique_ptr<const Extractor> newLinkExtractor();
std::unique_ptr<const Extractor> newHierarchyExtractor();
std::unique_ptr<const Extractor> newMermaidExtractor();
std::unique_ptr<const Extractor> newDictionaryExtractor();
std::unique_ptr<const Extractor> newBPMNExtractor();

// Calls fn with the groups (group 0 = the whole match; an unmatched group is an empty view
// with a null data pointer) of every non-overlapping match of re in text, left to right.
// fn returns false to stop.
void forEachMatch(const RE2& re, std::string_view text,
                  const std::function<bool(const std::vector<std::string_view>&)>& fn);

// The groups of the first match of re in text; empty when there is none.
std::vector<std::string_view> firstMatch(const RE2& re, std::string_view text);

// Decodes HTML character references as HTML does in text: every named reference of the
// standard (the legacy ones also without ";", and as the longest such prefix of a longer
// name), decimal and hexadecimal references with or without ";" (0x80-0x9F read as
// Windows-1252; zero, surrogates and values beyond U+10FFFF as U+FFFD). Anything else stays.
std::string htmlUnescape(std::string_view s);

// The value of a named character reference ("amp;", or a legacy form such as "amp").
std::optional<std::string_view> namedCharacterReference(std::string_view name);

// evidenceFor over chunk texts lower-cased once, for extractors that look up many snippets.
class evidenceIndex {
 public:
  explicit evidenceIndex(const std::vector<model::Chunk>& chunks);
  std::string find(std::string_view snippet) const;

 private:
  const std::vector<model::Chunk>& chunks_;
  mutable std::vector<std::string> lowered_;  // of the first chunks, filled as searches need them
};

// An edge carrying the relation's weight from the table.
Edge makeEdge(std::string src, std::string dst, std::string rel, std::string extractor, std::string label,
              std::string evidence);

}  // namespace lorewell::graph
