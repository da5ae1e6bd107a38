#pragma once
// BPMN 2.0 section reader: one ParsedSection per identified element inside a process, and
// at the same time the strict validator of BPMN input (a single BPMN definitions document
// with at least one well-formed process, no DOCTYPE, UTF-8 only).

#include <string_view>
#include <vector>

#include "base/error.h"
#include "content/section.h"

namespace lorewell::ingestion {

// Reads the XML in `data`; `file_name` is used only as the root of every breadcrumb.
// Sections come in document order, each with Level 2 and ContentType "text".
base::Result<std::vector<ParsedSection>> parseBPMNSections(std::string_view file_name, std::string_view data);

}  // namespace lorewell::ingestion
