// A storage-format page body through the parser and then the chunker, as the synchroniser
// runs them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content/chunker.h"
#include "content/xhtml.h"
#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lorewell;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static const content::Parser parser;
  static const content::Chunker chunker = content::NewChunker(content::kDefaultChunkerConfig);
  // A small configuration too, so that splitting and merging run on small inputs.
  static const content::Chunker small = content::NewChunker({.MaxTokens = 24, .MinTokens = 4, .OverlapPercent = 30});

  auto sections = parser.ParseXHTML("Fuzz page", body);
  if (!sections) return 0;
  model::RawPage page;
  page.PageID = "1";
  page.SpaceKey = "FZ";
  page.Title = "Fuzz page";
  page.Version = 1;
  (void)chunker.ChunkSections(*sections, page);
  (void)small.ChunkSections(*sections, page);
  return 0;
}
