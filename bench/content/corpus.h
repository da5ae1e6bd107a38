#pragma once
// A synthetic but realistic set of Confluence storage-format pages: mixed Russian and English
// prose under nested headings, lists, admonitions, status macros, expand sections, tables,
// code and Mermaid macros with CDATA bodies, links. Deterministic for a given seed.

#include <cstddef>
#include <string>
#include <vector>

namespace lorewell::bench {

struct CorpusPage {
  std::string title;
  std::string body;
};

// Pages until their bodies total at least `min_bytes`.
std::vector<CorpusPage> BuildCorpus(size_t min_bytes, unsigned seed = 1);

}  // namespace lorewell::bench
