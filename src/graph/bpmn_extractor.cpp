// The BPMN extractor: process elements of a stored BPMN definition.

#include "graph/internal.h"

namespace lorewell::graph {

namespace {

class BPMNExtractor final : public Extractor {
 public:
  std::string Name() const override { return "bpmn"; }
  Result Extract(const Page&, const std::vector<model::Chunk>&, const std::vector<Entity>&) const override {
    return {};
  }
};

}  // namespace

std::unique_ptr<const Extractor> newBPMNExtractor() { return std::make_unique<BPMNExtractor>(); }

}  // namespace lorewell::graph
