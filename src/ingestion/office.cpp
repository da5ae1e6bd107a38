/*
 * Serves bytes held in memory through the ByteReader interface, while the Word and Excel entry
 * points answer with an error result.
 */
#include "ingestion/office.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace lorewell::ingestion {

base::Result<std::string> parseDOCX(std::string_view data) {
  (void)data;
  return base::Fail("docx reading is not available yet");
}

base::Result<std::string> parseXLSX(std::string_view data) {
  (void)data;
  return base::Fail("xlsx reading is not available yet");
}

ByteReader bytesReader(std::string_view data) {
  // The position is shared, so copies of the returned function continue one another's reading; the
  // bytes themselves are not copied and must outlive every copy.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> base::Result<size_t> {
    // For 10 bytes read 4 at a time the calls return 4, 4, 2 and then 0.
    size_t k = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

base::Result<std::vector<std::string>> parseXLSXSharedStrings(const ByteReader& stream) {
  (void)stream;
  return base::Fail("xlsx reading is not available yet");
}

base::Result<std::vector<std::vector<std::string>>> parseXLSXSheetRows(const ByteReader& stream,
                                                                        const std::vector<std::string>& shared) {
  (void)stream;
  (void)shared;
  return base::Fail("xlsx reading is not available yet");
}

}  // namespace lorewell::ingestion
