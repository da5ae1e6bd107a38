#pragma once
// A deterministic synthetic BPMN repository: process definitions as a modelling tool saves
// them — one process per file, start and end events, user, service and script tasks with
// Russian documentation, exclusive gateways with conditions, a subprocess, timer and error
// boundary events, data objects, call activities into other definitions of the repository,
// extension properties (some of them secret-looking) and the diagram interchange shapes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lorewell::bench {

struct BPMNFile {
  std::string path;  // relative, e.g. "processes/cards/process_0042.bpmn"
  std::string xml;
};

std::vector<BPMNFile> GenerateBPMN(size_t count, uint32_t seed = 1);

}  // namespace lorewell::bench
