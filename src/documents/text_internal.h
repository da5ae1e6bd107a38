#pragma once
// Helpers shared by the document readers (document.cpp, markdown.cpp, office.cpp, pdf.cpp),
// defined in document.cpp. Internal to src/documents: callers outside it go through
// DocumentParser (documents/document.h), whose error values the readers return too.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/document.h"
#include "documents/pdf.h"
#include "model/section.h"

namespace lorewell::documents {

// Plain-text sections whose content is shorter than this (in code points) are merged into a
// neighbour.
inline constexpr int minTextSectionChars = 400;

// Text of every non-Markdown, non-BPMN document, by lower-cased extension.
base::Result<std::string> extractDocumentText(std::string_view extension, std::string_view data);

// At least a fifth of the non-space code points are letters or digits, and fewer than one in
// a hundred is U+FFFD or a C0/C1 control.
bool isReadableText(std::string_view text);

// "\r\n" → "\n", split at blank lines, trim, drop empty parts, join with "\n\n".
std::string normalizeParagraphs(std::string_view text);

// Plain-text sections with detected headings, short sections merged.
std::vector<model::ParsedSection> textSections(std::string_view title, std::string_view text);

// A PDF's pages cut as textSections cuts running text (without any heading found, at every
// page instead), each section's breadcrumbs ending in the pages its text comes from:
// "report.pdf > Scope (pp. 2–3)", "scan.pdf (p. 4)".
std::vector<model::ParsedSection> pdfSections(std::string_view title, const std::vector<PDFPage>& pages);
// One flag per paragraph: is it a heading?
std::vector<bool> detectTextHeadings(const std::vector<std::string>& paragraphs);
// Keeps only a series of at least three flagged paragraphs starting with the same word.
std::vector<bool> keepHeadingSeries(const std::vector<std::string>& paragraphs, std::vector<bool> flags);
bool endsSentence(std::string_view paragraph);
std::vector<model::ParsedSection> mergeShortSections(std::vector<model::ParsedSection> sections, int min_chars);

// White-space helpers shared by the document readers; white space is base::IsSpace.
namespace doctext {
// Every run of white space collapsed to one space, the ends trimmed.
std::string CollapseSpace(std::string_view s);
}  // namespace doctext

}  // namespace lorewell::documents
