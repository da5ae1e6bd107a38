#pragma once
// The document parser: turns a file (a name and its bytes) into the same ParsedSection list
// the storage-format parser gives for Confluence pages. The reader is chosen by the file's
// extension: ".bpmn" goes to the BPMN section reader; Markdown, CSV, Word and Excel become
// Markdown-like text cut by parseMarkdownSections; PDF, plain text and anything else become
// plain text cut by textSections, whose heading detector is built for long running text
// such as books. Text decoding (byte-order mark, UTF-8, Windows-1251) lives here too; the
// helpers the readers share are in documents/text_internal.h.

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/section.h"

namespace lorewell::documents {

// Never returned bare: the cause of a longer message whenever a document yields no usable text.
inline const base::Error ErrUnreadableDocument = base::Error::Sentinel("document has no readable text");
inline const base::Error ErrDocumentTooLarge = base::Error::Sentinel("document is too large");

class DocumentParser {
 public:
  // Reads the whole stream, then dispatches on the extension of `file_name`, which is also
  // the title (the first breadcrumb) of every section.
  base::Result<std::vector<model::ParsedSection>> ParseSections(std::string_view file_name, std::istream& input) const;
  // The same for a document already in memory.
  base::Result<std::vector<model::ParsedSection>> ParseSections(std::string_view file_name,
                                                                std::string_view data) const;
};

// The extension of a file name: from its last "." to the end, provided no "/" follows that
// dot; "" otherwise. Lower-cased (simple Unicode mappings, not only ASCII).
std::string documentExtension(std::string_view file_name);

// Drops a UTF-8 byte-order mark; keeps valid UTF-8; decodes anything else as Windows-1251.
std::string DecodeToUTF8(std::string_view data);
// Removes NUL characters and every run of bytes that is not valid UTF-8.
std::string CleanUTF8String(std::string_view text);

}  // namespace lorewell::documents
