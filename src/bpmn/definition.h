#pragma once
// One BPMN 2.0 definitions document, read once into a model: the elements of the BPMN model
// namespace as a tree in document order, each with its attributes, the text runs and the
// extension texts found inside it. The source record, the element cards and the graph are
// derived from this model; reading it is also the strict validation of BPMN input.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lorewell::bpmn {

// Elements are recognised by this namespace and their local name; the prefix does not matter.
inline constexpr std::string_view kModelNamespace = "http://www.omg.org/spec/BPMN/20100524/MODEL";
// At most this many elements (extension content included) are open at once.
inline constexpr size_t kMaxNesting = 128;

// What an element holds, in document order.
struct Content {
  enum class Kind {
    kElement,        // a child element: `element`
    kText,           // character data directly inside the element: `text`
    kExtensionText,  // character data inside one of the element's extensionElements: `text`, `extension`, `extensionName`
  };
  Kind kind = Kind::kText;
  size_t element = 0;         // kElement: the child's index in Definition::elements
  std::string text;           // one run between two markup tokens (or one CDATA section), trimmed, never empty
  std::string extension;      // local name of the innermost extension element around the text
  std::string extensionName;  // that extension element's name (see Element::label)
};

// One element of the BPMN model namespace outside extension and foreign content.
struct Element {
  std::string kind;     // local name: "process", "userTask", "documentation", "sourceRef", …
  std::string id;       // the "id" attribute; empty when absent
  std::string name;     // the "name" attribute without a namespace; empty when absent
  std::string label;    // the name as modellers write it: the last "name" attribute in document
                        // order, with or without a namespace (camunda:name counts)
  std::string process;  // id of the enclosing process (a process's own id); empty outside processes
  int parent = -1;      // index of the enclosing element in Definition::elements; -1 for the root
  std::vector<std::pair<std::string, std::string>> attributes;  // those without a namespace, document order
  std::vector<Content> content;

  // The value of the attribute `local` without a namespace; empty when absent.
  std::string_view Attribute(std::string_view local) const;
  bool InProcess() const { return !process.empty(); }
};

struct Definition {
  // elements[0] is the definitions root; every element comes after its parent, in document order.
  std::vector<Element> elements;
  // The "id" attribute (empty when absent) of every BPMN process start tag in document order,
  // wherever it stands: also those inside extension and foreign content, which the model
  // does not otherwise hold.
  std::vector<std::string> processTags;
};

// Reads a single BPMN 2.0 definitions document with at least one well-formed process, no
// DOCTYPE and UTF-8 only. Diagram interchange and other foreign elements outside extensions
// are skipped whole. The errors, each ending the reading at once:
//   "BPMN definitions contain no processes"   (also empty input)
//   "parse BPMN XML: <cause>"                  malformed XML, undeclared entity, unsupported encoding, truncated input
//   "BPMN XML directives are not allowed"      a DOCTYPE or other directive
//   "text outside BPMN definitions"
//   "BPMN nesting exceeds 128 elements"
//   "expected one BPMN definitions root"
//   "BPMN process must have id and belong to definitions"
//   "duplicate BPMN id <quoted id>"            among BPMN elements outside extensions
//   "parse BPMN foreign element: <cause>"      malformed XML inside a skipped element
// The reader's own error stays attached as the cause of the "parse …" ones.
base::Result<Definition> Parse(std::string_view xml);

}  // namespace lorewell::bpmn
