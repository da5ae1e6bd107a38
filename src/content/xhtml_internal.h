#pragma once
// The storage-format parser's helpers (xhtml.cpp), visible to its tests; callers outside
// src/content use Parser (content/xhtml.h).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct GumboInternalNode;  // gumbo's GumboNode

namespace lorewell::content {

// Markup-stripping fallback: <p>, <div> vanish, </p>, </div>, <br>, <br/> become line breaks
// (exact, case-sensitive), everything between '<' and '>' is dropped, entities stay as they
// are, and surrounding white space is trimmed.
std::string cleanPlainText(std::string_view raw);

// The CDATA pre-pass: every <![CDATA[…]]> block is replaced by its content escaped for HTML,
// so that code reaches the HTML parser as text.
std::string escapeCDATA(std::string_view body);

// Storage format is XML, where <ac:structured-macro ac:name="toc"/> and <p /> are complete
// elements; an HTML5 tree builder ignores the "/" on every element that is not void and keeps
// it open, so that a macro swallows everything after it up to its parent's end, an empty
// paragraph takes in the table or macro that follows, and an empty heading the next
// paragraph. Every self-closed start tag of a non-void element (namespaced or not) is
// therefore written out as a start and an end tag before parsing; void elements (<br/>,
// <img/>) are left as they are.
std::string closeSelfClosedTags(std::string_view body);

// How deep elements may nest before the tree builder sees them.
inline constexpr size_t kMaxElementDepth = 256;

// The body with the start and end tags of every element nested deeper than maxDepth removed:
// their content joins the element at the bound, every character of text kept, wrapped in one
// paragraph (so that it stays section text) unless a paragraph is open. Nesting is followed
// by tag names (void and self-closed elements open nothing, comments and the text of
// script-like elements are skipped); a tree builder closes some elements implicitly, so the
// depth counted here is never less than the tree's.
std::string boundNesting(std::string_view body, size_t maxDepth);

// Over gumbo's tree (element names as the tree builder lower-cases them, namespaced names
// such as ac:structured-macro kept whole). None of them recurses: deeply nested markup is
// walked with explicit stacks.
using Node = GumboInternalNode;

// All text of the subtree, in document order, nothing inserted between text nodes; "" for null.
std::string extractText(const Node* node);
// extractText of the first direct child ac:plain-text-body, else of the whole macro.
std::string macroBody(const Node* macro);
// Trimmed text of the last ac:parameter with ac:name == name (exact) in the subtree, nested
// macros included; a matching parameter is not searched further. "" when none.
std::string extractMacroParam(const Node* node, std::string_view name);
// (header row, body rows) of every tr of the table's subtree, nested tables included, in pipe
// form; the first row with a th cell is the header.
std::pair<std::string, std::vector<std::string>> extractTableRows(const Node* table);
// Value of the first attribute whose key equals name exactly; "" if none.
std::string getAttr(const Node* node, std::string_view name);

}  // namespace lorewell::content
