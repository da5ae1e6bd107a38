// Chunk texts through the prompt-injection patterns.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content/screening.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = lorewell::content::DetectInjection(text);
  if (m.matched == m.reason.empty()) __builtin_trap();  // a match always names its pattern
  return 0;
}
