#pragma once
// Mermaid diagrams: finding diagram sources in a page body and reading flowcharts and
// sequence diagrams into entity keys and typed arrows.

#include <string>
#include <vector>

#include "graph/graph.h"

namespace lorewell::graph {

// One arrow of a diagram, between two entity keys.
struct MermaidEdge {
  std::string From;
  std::string To;
  std::string Rel;
  std::string Label;  // the arrow's text, may be empty

  bool operator==(const MermaidEdge&) const = default;
};

struct MermaidDiagram {
  std::vector<std::string> Entities;  // sorted, each once
  std::vector<MermaidEdge> Edges;
};

// The diagram sources of a page ("xhtml" macros, "markdown" fenced blocks), in body order.
std::vector<std::string> mermaidBlocks(const Page& page);

// Reads one diagram; other diagram kinds give an empty result.
MermaidDiagram ParseMermaid(std::string_view source);

}  // namespace lorewell::graph
