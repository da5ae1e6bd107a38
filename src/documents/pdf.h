#pragma once
// Text layer of PDF files.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lorewell::documents {

// Largest text (page framing included) the extractor may hand back for one file.
inline constexpr size_t kMaxPDFTextBytes = 52428800;  // 50 MiB

// Bounds on the child process the extractor runs in; a hostile file can neither hang the
// caller nor exhaust its memory.
struct PDFReaderLimits {
  // Wall time from the start of the child to its last byte; then it is killed.
  std::chrono::milliseconds timeout{60000};
  // Bytes of reply accepted; past them the child is killed and the file is too large.
  size_t maxTextBytes = kMaxPDFTextBytes;
  // Address space the child may add to what it inherits from this process (RLIMIT_AS).
  size_t memoryBytes = size_t{1} << 30;
};

// The trimmed plain text of every page, pages separated by a blank line. The extractor runs
// in a child process, so that a fault inside it (a crash or an abort on malformed input)
// ends only that process and is reported as "malformed pdf"; so is a child that runs past
// the time limit or out of memory. Every failure wraps ErrUnreadableDocument, except text
// past the reply cap, which is ErrDocumentTooLarge.
base::Result<std::string> parsePDF(std::string_view data);
base::Result<std::string> parsePDF(std::string_view data, const PDFReaderLimits& limits);

// One page with text: its number (from 1, pages without text left out) and its trimmed text.
struct PDFPage {
  int number = 0;
  std::string text;
};
// The pages parsePDF joins, with the same failures.
base::Result<std::vector<PDFPage>> parsePDFPages(std::string_view data, const PDFReaderLimits& limits = {});

}  // namespace lorewell::documents
