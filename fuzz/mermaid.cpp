// A diagram source through the Mermaid reader, and a page body through the block finder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "graph/mermaid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lorewell::graph;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)ParseMermaid(text);
  Page page;
  page.PageID = "1";
  page.Body = text;
  for (const char* format : {"markdown", "xhtml"}) {
    page.Format = format;
    for (const auto& block : mermaidBlocks(page)) (void)ParseMermaid(block);
  }
  return 0;
}
