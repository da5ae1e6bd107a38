#pragma once
// Text layer of PDF files.

#include <string>
#include <string_view>

#include "base/error.h"

namespace lorewell::ingestion {

// The trimmed plain text of every page, pages separated by a blank line. The extractor runs
// in a child process, so that a fault inside it (a crash or an abort on malformed input)
// ends only that process and is reported as "malformed pdf". Every failure wraps
// ErrUnreadableDocument.
base::Result<std::string> parsePDF(std::string_view data);

}  // namespace lorewell::ingestion
