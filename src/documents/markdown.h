#pragma once
// Markdown section parser: prose under ATX headings, fenced code (Mermaid told apart from
// other code) and pipe tables. Everything else is prose.

#include <string>
#include <string_view>
#include <vector>

#include "model/section.h"

namespace lorewell::documents {

// Cuts `text` into sections; `title` is the first breadcrumb and the heading of text before
// the first heading. With `headings` false, "#" lines are ordinary prose (the renderings of
// CSV, Word and Excel documents). Never fails.
std::vector<model::ParsedSection> parseMarkdownSections(std::string_view title, std::string_view text, bool headings);

struct ATXHeading {
  int level = 0;
  std::string text;
  bool ok = false;
};
// An ATX heading in a trimmed line: 1–6 hashes, then a space or tab or the end of the line;
// closing hashes are dropped. A line of hashes alone is a heading with empty text.
ATXHeading atxHeading(std::string_view trimmed);

// "```" or "~~~" when the trimmed line opens (or closes) a fence, "" otherwise.
std::string_view fenceMarker(std::string_view trimmed);
bool isTableLine(std::string_view trimmed);
// "|" first, only tab, space, ":", "|" and "-", and at least one "-".
bool isTableSeparator(std::string_view trimmed);

}  // namespace lorewell::documents
