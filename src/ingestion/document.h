#pragma once
// The document parser: turns a file (a name and its bytes) into the same ParsedSection list
// the storage-format parser gives for Confluence pages. The reader is chosen by the file's
// extension: ".bpmn" goes to the BPMN section reader; Markdown, CSV, Word and Excel become
// Markdown-like text cut by parseMarkdownSections; PDF, plain text and anything else become
// plain text cut by textSections, whose heading detector is built for long running text
// such as books. Text decoding (byte-order mark, UTF-8, Windows-1251) lives here too.

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ingestion/xhtml.h"

namespace lorewell::ingestion {

// Never returned bare: the cause of a longer message whenever a document yields no usable text.
inline const base::Error ErrUnreadableDocument = base::Error::Sentinel("document has no readable text");
inline const base::Error ErrDocumentTooLarge = base::Error::Sentinel("document is too large");

// Plain-text sections whose content is shorter than this (in code points) are merged into a
// neighbour.
inline constexpr int minTextSectionChars = 400;

class DocumentParser {
 public:
  // Reads the whole stream, then dispatches on the extension of `file_name`, which is also
  // the title (the first breadcrumb) of every section.
  base::Result<std::vector<ParsedSection>> ParseSections(std::string_view file_name, std::istream& input) const;
  // The same for a document already in memory.
  base::Result<std::vector<ParsedSection>> ParseSections(std::string_view file_name, std::string_view data) const;
};

// The extension of a file name: from its last "." to the end, provided no "/" follows that
// dot; "" otherwise. Lower-cased (simple Unicode mappings, not only ASCII).
std::string documentExtension(std::string_view file_name);

// Text of every non-Markdown, non-BPMN document, by lower-cased extension.
base::Result<std::string> extractDocumentText(std::string_view extension, std::string_view data);

// Drops a UTF-8 byte-order mark; keeps valid UTF-8; decodes anything else as Windows-1251.
std::string DecodeToUTF8(std::string_view data);
// Removes NUL characters and every run of bytes that is not valid UTF-8.
std::string CleanUTF8String(std::string_view text);
// At least a fifth of the non-space code points are letters or digits, and fewer than one in
// a hundred is U+FFFD or a C0/C1 control.
bool isReadableText(std::string_view text);

// "\r\n" → "\n", split at blank lines, trim, drop empty parts, join with "\n\n".
std::string normalizeParagraphs(std::string_view text);

// Plain-text sections with detected headings, short sections merged.
std::vector<ParsedSection> textSections(std::string_view title, std::string_view text);
// One flag per paragraph: is it a heading?
std::vector<bool> detectTextHeadings(const std::vector<std::string>& paragraphs);
// Keeps only a series of at least three flagged paragraphs starting with the same word.
std::vector<bool> keepHeadingSeries(const std::vector<std::string>& paragraphs, std::vector<bool> flags);
bool endsSentence(std::string_view paragraph);
std::vector<ParsedSection> mergeShortSections(std::vector<ParsedSection> sections, int min_chars);

// White-space helpers shared by the document readers; white space is base::IsSpace.
namespace doctext {
// Every run of white space collapsed to one space, the ends trimmed.
std::string CollapseSpace(std::string_view s);
}  // namespace doctext

}  // namespace lorewell::ingestion
