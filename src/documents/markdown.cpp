/*
 * Sorts the lines of a text, in one forward pass, into fenced code, headings, pipe tables and
 * prose, tested in that order. Prose gathers in a buffer that is flushed into a section before a
 * fence, heading or table is handled, so sections keep the order of the text. The current heading,
 * level and breadcrumb stack are shared state, and each section copies them at the moment it is
 * added.
 */
#include "documents/markdown.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "documents/text_internal.h"

namespace lorewell::documents {

std::string_view fenceMarker(std::string_view trimmed) {
  if (trimmed.starts_with("```")) return "```";
  if (trimmed.starts_with("~~~")) return "~~~";
  return "";
}

bool isTableLine(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == '|'; }

bool isTableSeparator(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '|') return false;
  bool dash = false;
  for (char c : trimmed) {
    if (c == '-') {
      dash = true;
    } else if (c != '\t' && c != ' ' && c != ':' && c != '|') {
      return false;
    }
  }
  return dash;
}

ATXHeading atxHeading(std::string_view trimmed) {
  size_t hashes = 0;
  while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 6) return {};
  std::string_view rest = trimmed.substr(hashes);
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return {};
  rest = base::TrimUnicodeSpace(rest);
  while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
  rest = base::TrimUnicodeSpace(rest);
  return ATXHeading{static_cast<int>(hashes), std::string(rest), true};
}

std::vector<model::ParsedSection> parseMarkdownSections(std::string_view title, std::string_view text, bool headings) {
  std::string unixText;
  unixText.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unixText += text[i];
  }
  const std::vector<std::string> lines = base::Split(unixText, "\n");

  std::vector<std::string> stack{std::string(title)};
  std::string heading(title);
  int level = 1;
  std::string para;
  std::vector<model::ParsedSection> sections;

  auto add = [&](std::string content, std::string type, std::string header = "", std::vector<std::string> rows = {}) {
    model::ParsedSection s;
    s.Heading = heading;
    s.Level = level;
    s.Breadcrumbs = base::Join(stack, " > ");
    s.Content = std::move(content);
    s.ContentType = std::move(type);
    s.TableHeader = std::move(header);
    s.TableRows = std::move(rows);
    sections.push_back(std::move(s));
  };
  auto flush = [&]() {
    std::string content = normalizeParagraphs(para);
    if (!content.empty()) add(std::move(content), "text");
    para.clear();
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string_view trimmed = base::TrimUnicodeSpace(line);

    if (std::string_view marker = fenceMarker(trimmed); !marker.empty()) {
      flush();
      std::string info = base::ToLower(base::TrimUnicodeSpace(trimmed.substr(marker.size())));
      std::string type = info.starts_with("mermaid") ? "mermaid" : "code";
      std::string code;
      bool first = true;
      for (++i; i < lines.size(); ++i) {
        // Only the same marker closes the fence, so a "~~~" line inside a backtick fence stays
        // code. Without a closing line the rest of the text becomes code.
        if (base::TrimUnicodeSpace(lines[i]).starts_with(marker)) break;
        if (!first) code += '\n';
        code += lines[i];
        first = false;
      }
      // Only newlines are stripped at the ends; spaces stay, so the first line of code keeps its
      // indentation.
      size_t b = code.find_first_not_of('\n');
      code = b == std::string::npos ? std::string() : code.substr(b, code.find_last_not_of('\n') - b + 1);
      if (!base::TrimUnicodeSpace(code).empty()) add(std::move(code), std::move(type));
      continue;
    }

    if (headings) {
      if (ATXHeading h = atxHeading(trimmed); h.ok) {
        // The prose so far belongs to the old heading, so it must go out before the stack and
        // heading change.
        flush();
        // Keeps the title and at most level - 1 ancestors. With title > A > B, a level 2 heading C
        // cuts the stack to title > A and then gives title > A > C.
        if (stack.size() > static_cast<size_t>(h.level)) stack.resize(h.level);
        if (!h.text.empty()) {
          stack.push_back(h.text);
          heading = h.text;
        }
        level = h.level;
        continue;
      }
    }

    if (isTableLine(trimmed)) {
      std::vector<std::string> block;
      size_t j = i;
      while (j < lines.size()) {
        std::string_view t = base::TrimUnicodeSpace(lines[j]);
        if (!t.starts_with("|")) break;
        block.emplace_back(t);
        ++j;
      }
      // A single pipe line is no table: it falls through to the prose below.
      if (block.size() >= 2) {
        flush();
        std::string header;
        size_t bodyStart = 0;
        if (isTableSeparator(block[1])) {
          header = block[0];
          bodyStart = 2;
        }
        std::vector<std::string> rows;
        for (size_t k = bodyStart; k < block.size(); ++k) {
          if (!isTableSeparator(block[k])) rows.push_back(block[k]);
        }
        std::string content;
        if (!header.empty() && !rows.empty()) {
          content = header + "\n" + base::Join(rows, "\n");
        } else if (!rows.empty()) {
          content = base::Join(rows, "\n");
        } else {
          content = header;
        }
        add(std::move(content), "table", std::move(header), std::move(rows));
        // j is the first line after the block; the loop's own ++i moves on to it.
        i = j - 1;
        continue;
      }
    }

    para += line;
    para += '\n';
  }
  flush();
  return sections;
}

}  // namespace lorewell::documents
