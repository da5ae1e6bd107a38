#pragma once
// Small BPMN definitions for the collector tests.

#include <string>

namespace lorewell::bpmnsource::testxml {

inline const std::string kModelNS = "http://www.omg.org/spec/BPMN/20100524/MODEL";

// A definitions document with one process `id` holding one task; `pad` lengthens the
// task's documentation to reach a wanted size.
inline std::string OneProcess(const std::string& id, const std::string& pad = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<bpmn:definitions xmlns:bpmn=\"" + kModelNS + "\" id=\"Defs_" +
         id + "\"><bpmn:process id=\"" + id + "\" name=\"Process " + id +
         "\" isExecutable=\"true\"><bpmn:userTask id=\"Task_" + id + "\" name=\"Check\"><bpmn:documentation>" + pad +
         "</bpmn:documentation></bpmn:userTask></bpmn:process></bpmn:definitions>\n";
}

// OneProcess padded to exactly `size` bytes (size must leave room for the markup).
inline std::string OneProcessOfSize(const std::string& id, size_t size) {
  std::string xml = OneProcess(id);
  return OneProcess(id, std::string(size - xml.size(), 'x'));
}

inline std::string TwoProcesses() {
  return "<bpmn:definitions xmlns:bpmn=\"" + kModelNS +
         "\"><bpmn:process id=\"A\"/><bpmn:process id=\"B\"/></bpmn:definitions>";
}

}  // namespace lorewell::bpmnsource::testxml
