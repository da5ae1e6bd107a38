#pragma once
// The section record: one piece of a page or document — the prose under one heading, one
// table, or one code or diagram block. The storage-format parser, the document readers and
// the BPMN section reader produce it; the chunker consumes it. It is a record of its own, apart
// from the pipeline, so that the readers need not depend on the content library.

#include <string>
#include <string_view>
#include <vector>

namespace lorewell::model {

// Values of ParsedSection::ContentType (and of model::Chunk::ContentType).
inline constexpr std::string_view kContentText = "text";
inline constexpr std::string_view kContentTable = "table";
inline constexpr std::string_view kContentCode = "code";
inline constexpr std::string_view kContentMermaid = "mermaid";

// Breadcrumb path separator.
inline constexpr std::string_view kBreadcrumbSep = " > ";

struct ParsedSection {
  // Heading the section stands under; the page (or document) title before the first heading.
  std::string Heading;
  // Heading level 1–6 (1 before the first heading).
  int Level = 1;
  // Headings from the title down to Heading, joined by " > ".
  std::string Breadcrumbs;
  // The section's text: paragraphs separated by a blank line; for tables the header line (if
  // any) and then the body rows, one per line; for code the code as written.
  std::string Content;
  // "text", "table", "code" or "mermaid"; the chunker treats every other value as prose.
  std::string ContentType;
  // Tables only: the header row and the body rows in pipe form ("| a | b |").
  std::string TableHeader;
  std::vector<std::string> TableRows;

  friend bool operator==(const ParsedSection&, const ParsedSection&) = default;
};

}  // namespace lorewell::model
