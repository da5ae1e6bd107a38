#pragma once
// BPMN 2.0 section reader: one ParsedSection (an element card) per identified element inside
// a process. Reading the XML is the strict validation of BPMN input (bpmn/definition.h): a
// single BPMN definitions document with at least one well-formed process, no DOCTYPE, UTF-8
// only.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "bpmn/definition.h"
#include "model/section.h"

namespace lorewell::documents {

// Reads the XML in `data`; `file_name` is used only as the root of every breadcrumb.
// Sections come in document order, each with Level 2 and ContentType "text". The errors are
// those of bpmn::Parse.
base::Result<std::vector<model::ParsedSection>> parseBPMNSections(std::string_view file_name, std::string_view data);

// The cards of a definition already read.
std::vector<model::ParsedSection> bpmnSections(std::string_view file_name, const bpmn::Definition& def);

}  // namespace lorewell::documents
