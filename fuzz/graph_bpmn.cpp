// A process definition through the BPMN graph extractor's reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graph/bpmn_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)lorewell::graph::parseGraphBPMN(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
