#pragma once
// The BPMN extractor's reading of a process definition: the identified elements inside its
// processes, with the references that become graph edges.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpmn/definition.h"

namespace lorewell::graph {

// One identified element inside a process, in document order.
struct bpmnElement {
  std::string id;
  std::string kind;  // local element name, e.g. userTask
  std::string name;
  std::string parent;      // id of the nearest identified enclosing element (definitions included)
  std::string process;     // id of the enclosing process; the process element's own id
  std::string source;      // sourceRef
  std::string target;      // targetRef
  std::string called;      // calledElement
  std::string attachedTo;  // attachedToRef
  std::string dataRef;     // dataObjectRef, or the first reference text of a data association
  std::string condition;   // text of the condition expression
  std::string errorRef;
};

// The elements of a definition read into the model.
std::vector<bpmnElement> bpmnElements(const bpmn::Definition& def);

// The elements of a BPMN 2.0 definitions document that bpmn::Parse accepts; nullopt for
// anything else.
std::optional<std::vector<bpmnElement>> parseGraphBPMN(std::string_view body);

// "bpmn:" + hex(page id) + ":" + category ("element" or "reference") + ":" + hex(id).
std::string bpmnKey(std::string_view page_id, std::string_view category, std::string_view id);

}  // namespace lorewell::graph
