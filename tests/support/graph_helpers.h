#pragma once
// Builders for extractor input (chunks, dictionary entities), running one registered
// extractor, and edges as compact text; shared by the graph suite and the graph store's.

#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/internal.h"

namespace lorewell::graph {

inline model::Chunk TextChunk(const std::string& id, const std::string& text, const std::string& page = "p1") {
  model::Chunk c;
  c.ChunkID = id;
  c.PageID = page;
  c.ChunkText = text;
  return c;
}

inline Entity Dict(const std::string& key, std::vector<std::string> aliases = {}, bool enabled = true,
                   const std::string& review = "approved") {
  return Entity{.Key = key,
                .Kind = "service",
                .Aliases = std::move(aliases),
                .Origin = "admin",
                .ReviewStatus = review,
                .Enabled = enabled};
}

inline Result RunExtractor(const std::string& name, const Page& page, const std::vector<model::Chunk>& chunks,
                           const std::vector<Entity>& dict = {}) {
  return registry().at(name)->Extract(page, chunks, dict);
}

// "src -rel-> dst" of every edge, for compact comparisons.
inline std::vector<std::string> EdgeStrings(const std::vector<Edge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(e.Src + " -" + e.Rel + "-> " + e.Dst);
  return out;
}

}  // namespace lorewell::graph
