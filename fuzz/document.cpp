// An uploaded document through the document parser; the build gives the file extension, so
// that each target exercises one route of the dispatch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "documents/document.h"

#ifndef FUZZ_EXTENSION
#error "FUZZ_EXTENSION must name the route"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const lorewell::documents::DocumentParser parser;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parser.ParseSections("upload." FUZZ_EXTENSION, bytes);
  return 0;
}
