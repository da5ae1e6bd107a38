#include "ingestion/pdf.h"

#include "ingestion/document.h"

namespace lorewell::ingestion {

base::Result<std::string> parsePDF(std::string_view data) {
  (void)data;
  return base::Wrapped("pdf reading is not available yet", ErrUnreadableDocument);
}

}  // namespace lorewell::ingestion
