#include "content/xhtml.h"
#include "content/xhtml_internal.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <gumbo.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "base/unicode.h"

namespace lorewell::content {

namespace {

// ---- gumbo memory ----

// Every allocation gumbo makes for one parse, linked into a list so that the whole tree can be
// released in a loop. gumbo's own gumbo_destroy_output recurses once per tree level and runs
// out of stack on deeply nested markup; releasing through this list never recurses.
class ParseHeap {
 public:
  ParseHeap() { head_.prev = head_.next = &head_; }
  ~ParseHeap() {
    Header* h = head_.next;
    while (h != &head_) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }
  ParseHeap(const ParseHeap&) = delete;
  ParseHeap& operator=(const ParseHeap&) = delete;

  static void* Allocate(void* self, size_t size) {
    auto* heap = static_cast<ParseHeap*>(self);
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!h) std::abort();  // gumbo has no way to fail an allocation
    h->prev = &heap->head_;
    h->next = heap->head_.next;
    heap->head_.next->prev = h;
    heap->head_.next = h;
    return h + 1;
  }

  static void Deallocate(void*, void* ptr) {
    if (!ptr) return;
    Header* h = static_cast<Header*>(ptr) - 1;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    std::free(h);
  }

 private:
  struct alignas(std::max_align_t) Header {
    Header* prev;
    Header* next;
  };
  Header head_;
};

// ---- node access ----

const GumboVector* childrenOf(const Node* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &n->v.element.children;
    default:
      return nullptr;
  }
}

bool isElement(const Node* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

bool isText(const Node* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

const Node* childAt(const GumboVector* v, unsigned i) { return static_cast<const Node*>(v->data[i]); }

// The elements the walks tell apart. Names are compared as the tree builder lower-cases them.
enum class Tag { Other, Macro, Parameter, PlainTextBody, Heading, Table, Pre, P, Li, Tr, Td, Th };

bool equalsLowerASCII(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Element name of an unknown (for example namespaced) tag as written in the source.
std::string_view unknownTagName(const Node* n) {
  GumboStringPiece piece = n->v.element.original_tag;
  if (!piece.data || piece.length < 2 || piece.data[0] != '<' || piece.data[piece.length - 1] != '>') return {};
  gumbo_tag_from_original_text(&piece);
  return {piece.data, piece.length};
}

Tag tagOf(const Node* n) {
  if (!isElement(n)) return Tag::Other;
  switch (n->v.element.tag) {
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
      return Tag::Heading;
    case GUMBO_TAG_TABLE:
      return Tag::Table;
    case GUMBO_TAG_PRE:
      return Tag::Pre;
    case GUMBO_TAG_P:
      return Tag::P;
    case GUMBO_TAG_LI:
      return Tag::Li;
    case GUMBO_TAG_TR:
      return Tag::Tr;
    case GUMBO_TAG_TD:
      return Tag::Td;
    case GUMBO_TAG_TH:
      return Tag::Th;
    case GUMBO_TAG_UNKNOWN: {
      std::string_view name = unknownTagName(n);
      if (equalsLowerASCII(name, "ac:structured-macro")) return Tag::Macro;
      if (equalsLowerASCII(name, "ac:parameter")) return Tag::Parameter;
      if (equalsLowerASCII(name, "ac:plain-text-body")) return Tag::PlainTextBody;
      return Tag::Other;
    }
    default:
      return Tag::Other;
  }
}

int headingLevel(const Node* n) { return static_cast<int>(n->v.element.tag - GUMBO_TAG_H1) + 1; }

// Depth-first, document-order walk without recursion. visit(node) returns whether to descend
// into the node's children.
template <class Visit>
void preorder(const Node* root, Visit&& visit) {
  if (!root || !visit(root)) return;
  const GumboVector* kids = childrenOf(root);
  if (!kids || kids->length == 0) return;
  struct Frame {
    const GumboVector* kids;
    unsigned next;
  };
  std::vector<Frame> stack;
  stack.push_back({kids, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.kids->length) {
      stack.pop_back();
      continue;
    }
    const Node* child = childAt(top.kids, top.next++);
    if (!visit(child)) continue;
    const GumboVector* grandkids = childrenOf(child);
    if (grandkids && grandkids->length > 0) stack.push_back({grandkids, 0});
  }
}

void appendText(const Node* node, std::string& out) {
  if (!node) return;
  if (isText(node)) {
    out += node->v.text.text;
    return;
  }
  preorder(node, [&](const Node* n) {
    if (isText(n)) {
      out += n->v.text.text;
      return false;
    }
    return true;
  });
}

std::string trimmedText(const Node* node) {
  std::string text = extractText(node);
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.size() == text.size()) return text;
  return std::string(t);
}

std::string joinBreadcrumbs(const std::vector<std::string>& stack) {
  return base::Join(stack, std::string(model::kBreadcrumbSep));
}

std::string_view admonitionPrefix(std::string_view macro) {
  if (macro == "info") return "[ИНФОРМАЦИЯ]: ";
  if (macro == "tip") return "[СОВЕТ]: ";
  if (macro == "note") return "[ПРИМЕЧАНИЕ]: ";
  if (macro == "warning") return "[ВНИМАНИЕ]: ";
  return {};
}

// State of one ParseXHTML call.
class Walker {
 public:
  explicit Walker(std::string_view title) : breadcrumbStack_{std::string(title)}, currentHeading_(title) {}

  void Walk(const Node* root) {
    preorder(root, [this](const Node* n) { return visit(n); });
  }

  std::vector<model::ParsedSection> Finish() {
    flushCurrent();
    return std::move(sections_);
  }

 private:
  // Applies the rule for one node; true when the node's children are to be walked.
  bool visit(const Node* n) {
    if (n->type == GUMBO_NODE_DOCUMENT) return true;
    if (!isElement(n)) return false;
    switch (tagOf(n)) {
      case Tag::Macro:
        return macro(n);
      case Tag::Heading:
        heading(n);
        return false;
      case Tag::Table:
        table(n);
        return false;
      case Tag::Pre: {
        flushCurrent();
        std::string text = extractText(n);
        if (!text.empty()) addSection(std::move(text), std::string(model::kContentCode));
        return false;
      }
      case Tag::P:
      case Tag::Li: {
        std::string text = trimmedText(n);
        if (text.empty()) return false;
        if (tagOf(n) == Tag::Li) currentContent_ += "\u2022 ";
        currentContent_ += text;
        currentContent_ += "\n\n";
        return false;
      }
      default:
        return true;
    }
  }

  bool macro(const Node* n) {
    std::string name = getAttr(n, "ac:name");
    if (name == "toc" || name == "recently-updated") return false;
    if (std::string_view prefix = admonitionPrefix(name); !prefix.empty()) {
      std::string text = trimmedText(n);
      if (!text.empty()) {
        currentContent_ += prefix;
        currentContent_ += text;
        currentContent_ += "\n\n";
      }
      return false;
    }
    if (name == "status") {
      std::string title = extractMacroParam(n, "title");
      if (!title.empty()) {
        currentContent_ += "[СТАТУС: ";
        currentContent_ += title;
        currentContent_ += "] ";
      }
      return false;
    }
    bool mermaidName = name.find("mermaid") != std::string::npos;
    if (name == "code" || mermaidName) {
      flushCurrent();
      std::string body = macroBody(n);
      std::string_view trimmed = base::TrimUnicodeSpace(body);
      bool mermaid =
          mermaidName || base::EqualFold(base::TrimUnicodeSpace(extractMacroParam(n, "language")), "mermaid");
      if (!trimmed.empty())
        addSection(std::string(trimmed), std::string(mermaid ? model::kContentMermaid : model::kContentCode));
      return false;
    }
    return true;  // expand, panel, layout, …: transparent
  }

  void heading(const Node* n) {
    flushCurrent();
    int level = headingLevel(n);
    std::string text = trimmedText(n);
    if (breadcrumbStack_.size() > static_cast<size_t>(level)) breadcrumbStack_.resize(level);
    if (!text.empty()) {
      breadcrumbStack_.push_back(text);
      currentHeading_ = std::move(text);
    }
    currentLevel_ = level;
  }

  void table(const Node* n) {
    flushCurrent();
    auto [header, rows] = extractTableRows(n);
    if (header.empty() && rows.empty()) return;
    std::string content;
    std::string body = base::Join(rows, "\n");
    if (!header.empty() && !rows.empty())
      content = header + "\n" + body;
    else if (!header.empty())
      content = header;
    else
      content = std::move(body);
    model::ParsedSection& s = addSection(std::move(content), std::string(model::kContentTable));
    s.TableHeader = std::move(header);
    s.TableRows = std::move(rows);
  }

  model::ParsedSection& addSection(std::string content, std::string type) {
    model::ParsedSection& s = sections_.emplace_back();
    s.Heading = currentHeading_;
    s.Level = currentLevel_;
    s.Breadcrumbs = joinBreadcrumbs(breadcrumbStack_);
    s.Content = std::move(content);
    s.ContentType = std::move(type);
    return s;
  }

  void flushCurrent() {
    std::string_view trimmed = base::TrimUnicodeSpace(currentContent_);
    if (!trimmed.empty()) addSection(std::string(trimmed), currentType_);
    currentContent_.clear();
    currentType_ = std::string(model::kContentText);
  }

  std::vector<model::ParsedSection> sections_;
  std::vector<std::string> breadcrumbStack_;
  std::string currentHeading_;
  int currentLevel_ = 1;
  std::string currentContent_;
  std::string currentType_{model::kContentText};
};

model::ParsedSection plainSection(std::string_view title, std::string content) {
  model::ParsedSection s;
  s.Heading = std::string(title);
  s.Level = 1;
  s.Breadcrumbs = std::string(title);
  s.Content = std::move(content);
  s.ContentType = std::string(model::kContentText);
  return s;
}

void appendEscapedHTML(std::string_view s, std::string& out) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// The pattern is pure ASCII, so matching it byte by byte (Latin-1) finds exactly the blocks a
// UTF-8 match would, and also in bodies that are not valid UTF-8.
const RE2& cdataRe() {
  static const RE2 re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(R"((?s)<!\[CDATA\[(.*?)\]\]>)", opts);
  }();
  return re;
}

constexpr size_t kCDATAOpen = std::string_view("<![CDATA[").size();
constexpr size_t kCDATAClose = std::string_view("]]>").size();

}  // namespace

// ---- helpers ----

std::string extractText(const Node* node) {
  std::string out;
  appendText(node, out);
  return out;
}

std::string getAttr(const Node* node, std::string_view name) {
  if (!node || !isElement(node)) return {};
  const GumboVector& attrs = node->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (name == a->name) return a->value;
  }
  return {};
}

std::string macroBody(const Node* macro) {
  if (!macro) return {};
  if (const GumboVector* kids = childrenOf(macro)) {
    for (unsigned i = 0; i < kids->length; ++i) {
      const Node* child = childAt(kids, i);
      if (tagOf(child) == Tag::PlainTextBody) return extractText(child);
    }
  }
  return extractText(macro);
}

std::string extractMacroParam(const Node* node, std::string_view name) {
  std::string result;
  // walkParam
  preorder(node, [&](const Node* n) {
    if (tagOf(n) == Tag::Parameter && getAttr(n, "ac:name") == name) {
      result = trimmedText(n);
      return false;
    }
    return true;
  });
  return result;
}

std::pair<std::string, std::vector<std::string>> extractTableRows(const Node* table) {
  std::string headerRow;
  std::vector<std::string> bodyRows;
  // walkTable
  preorder(table, [&](const Node* n) {
    if (tagOf(n) != Tag::Tr) return true;
    const GumboVector* kids = childrenOf(n);
    std::string row;
    bool any = false, header = false;
    for (unsigned i = 0; kids && i < kids->length; ++i) {
      const Node* cell = childAt(kids, i);
      Tag t = tagOf(cell);
      if (t != Tag::Td && t != Tag::Th) continue;
      header = header || t == Tag::Th;
      row += any ? " | " : "| ";
      row += trimmedText(cell);
      any = true;
    }
    if (!any) return true;
    row += " |";
    if (header && headerRow.empty())
      headerRow = std::move(row);
    else
      bodyRows.push_back(std::move(row));
    return true;
  });
  return {std::move(headerRow), std::move(bodyRows)};
}

std::string escapeCDATA(std::string_view body) {
  if (body.find("<![CDATA[") == std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size() + body.size() / 8);
  std::string_view rest = body;
  re2::StringPiece match;
  while (!rest.empty() &&
         cdataRe().Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(), RE2::UNANCHORED, &match, 1)) {
    size_t at = static_cast<size_t>(match.data() - rest.data());
    out.append(rest.substr(0, at));
    appendEscapedHTML(std::string_view(match.data() + kCDATAOpen, match.size() - kCDATAOpen - kCDATAClose), out);
    rest.remove_prefix(at + match.size());
  }
  out.append(rest);
  return out;
}

namespace {

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Elements the tree builder already treats as empty: "/>" on them needs no end tag, and an
// end tag written for one (</br>) would mean something else.
bool isVoidElement(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area",     "base", "basefont", "bgsound", "br",    "col",    "embed",
                                               "frame",    "hr",   "image",    "img",     "input", "keygen", "link",
                                               "menuitem", "meta", "param",    "source",  "track", "wbr"};
  for (std::string_view v : kVoid)
    if (equalsLowerASCII(name, v)) return true;
  return false;
}

// Length of the name of a start tag at s ("ac:structured-macro", "p") that "/>" may close, or
// 0 when s does not start with one or names a void element.
size_t selfClosableTagName(std::string_view s) {
  if (s.empty() || !isASCIILetter(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && s[i] != '>' && s[i] != '/' && !isTagSpace(s[i])) ++i;
  return isVoidElement(s.substr(0, i)) ? 0 : i;
}

// Where the '>' that ends the tag whose name ends before `from` stands, quoted attribute
// values skipped; npos when there is none. With xmlValues a '<' ends the scan (XML allows
// none in a value); otherwise quoted values may hold it, as the tree builder reads them.
size_t tagEnd(std::string_view body, size_t from, bool xmlValues) {
  char quote = 0;
  for (size_t i = from; i < body.size(); ++i) {
    char c = body[i];
    if (xmlValues && c == '<') return std::string_view::npos;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Elements whose content the tree builder reads as text: a '<' inside them starts no tag.
bool isRawTextElement(std::string_view name) {
  static constexpr std::string_view kRaw[] = {"script", "style", "textarea", "title", "xmp"};
  for (std::string_view r : kRaw)
    if (equalsLowerASCII(name, r)) return true;
  return false;
}

// Where "</name" (any case) next starts at or after `from`, or npos.
size_t findEndTag(std::string_view body, std::string_view name, size_t from) {
  for (size_t at = body.find("</", from); at != std::string_view::npos; at = body.find("</", at + 2))
    if (equalsLowerASCII(body.substr(at + 2, name.size()), base::ToLowerASCII(name))) return at;
  return std::string_view::npos;
}

}  // namespace

std::string boundNesting(std::string_view body, size_t maxDepth) {
  std::vector<std::string> open;                    // names of the kept open elements, lower case
  std::unordered_map<std::string, size_t> dropped;  // open elements whose tags were dropped, by name
  size_t openParagraphs = 0;                        // "p" among the kept open elements
  // Only text inside a paragraph-like element becomes section text: the content flattened
  // into an element at the bound is wrapped in one paragraph unless a paragraph is open.
  bool wrapped = false;
  std::string out;
  size_t copied = 0;
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (out.empty()) out.reserve(body.size() + 8);
    out.append(body.substr(copied, from - copied));
    out.append(with);
    copied = to;
  };
  for (size_t lt = body.find('<'); lt != std::string_view::npos; lt = body.find('<', lt + 1)) {
    if (body.compare(lt, 4, "<!--") == 0) {
      size_t end = body.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      lt = end + 2;
      continue;
    }
    const bool closing = lt + 1 < body.size() && body[lt + 1] == '/';
    const size_t nameAt = lt + 1 + (closing ? 1 : 0);
    if (nameAt >= body.size() || !isASCIILetter(body[nameAt])) continue;
    size_t i = nameAt + 1;
    while (i < body.size() && body[i] != '>' && body[i] != '/' && !isTagSpace(body[i])) ++i;
    const std::string name = base::ToLowerASCII(body.substr(nameAt, i - nameAt));
    // A tag that never ends takes the rest of the body.
    i = tagEnd(body, i, false);
    if (i == std::string_view::npos) break;
    const size_t end = i + 1;

    if (!closing) {
      if (isVoidElement(name) || body[i - 1] == '/') {
        lt = i;
        continue;
      }
      if (open.size() < maxDepth) {
        open.push_back(name);
        if (name == "p") ++openParagraphs;
      } else {
        ++dropped[name];
        const bool wrap = !wrapped && openParagraphs == 0;
        replace(lt, end, wrap ? "<p>" : "");
        wrapped = wrapped || wrap;
      }
      lt = i;
      if (isRawTextElement(name)) {
        // Its text is taken as it is, up to its end tag (which the next round reads).
        size_t close = findEndTag(body, name, end);
        if (close == std::string_view::npos) break;
        lt = close - 1;
      }
      continue;
    }
    if (auto d = dropped.find(name); d != dropped.end() && d->second > 0) {
      --d->second;
      replace(lt, end, "");
    } else {
      // Closes the nearest open element of that name and every one opened inside it; an end
      // tag without one is left to the tree builder. The stack is never deeper than maxDepth.
      for (size_t k = open.size(); k-- > 0;) {
        if (open[k] != name) continue;
        for (size_t j = k; j < open.size(); ++j) openParagraphs -= open[j] == "p";
        open.resize(k);
        dropped.clear();  // everything dropped was inside the element at the bound
        if (wrapped) replace(lt, lt, "</p>");
        wrapped = false;
        break;
      }
    }
    lt = i;
  }
  if (copied == 0) return std::string(body);
  out.append(body.substr(copied));
  return out;
}

std::string closeSelfClosedTags(std::string_view body) {
  std::string out;
  size_t copied = 0;
  for (size_t lt = body.find('<'); lt != std::string_view::npos; lt = body.find('<', lt + 1)) {
    size_t nameLen = selfClosableTagName(body.substr(lt + 1));
    if (nameLen == 0) continue;
    // A '<' ends the scan: no tag is looked at twice, whatever the body holds.
    size_t i = tagEnd(body, lt + 1 + nameLen, true);
    if (i == std::string_view::npos) continue;
    if (body[i - 1] == '/') {
      if (out.empty()) out.reserve(body.size() + body.size() / 16);
      out.append(body.substr(copied, i - 1 - copied));
      out += "></";
      out.append(body.substr(lt + 1, nameLen));
      out += '>';
      copied = i + 1;
    }
    lt = i;
  }
  if (copied == 0) return std::string(body);
  out.append(body.substr(copied));
  return out;
}

std::string cleanPlainText(std::string_view raw) {
  static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
      {"<p>", ""}, {"</p>", "\n"}, {"<br/>", "\n"}, {"<br>", "\n"}, {"<div>", ""}, {"</div>", "\n"},
  };
  // Both steps in one scan: a replacement's output never contains '<' or '>', so replacing and
  // then stripping tags gives the same text as two passes.
  std::string out;
  out.reserve(raw.size());
  bool inTag = false;
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '<') {
      bool replaced = false;
      for (const auto& [from, to] : kReplacements) {
        if (raw.substr(i, from.size()) == from) {
          if (!inTag) out += to;
          i += from.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
      inTag = true;
    } else if (c == '>') {
      inTag = false;
    } else if (!inTag) {
      out.push_back(c);
    }
    ++i;
  }
  std::string_view trimmed = base::TrimUnicodeSpace(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

// ---- parser ----

base::Result<std::vector<model::ParsedSection>> Parser::ParseXHTML(std::string_view title,
                                                                   std::string_view body) const {
  return ParseXHTML(base::Background(), title, body);
}

base::Result<std::vector<model::ParsedSection>> Parser::ParseXHTML(const base::Context& ctx, std::string_view title,
                                                                   std::string_view body) const {
  std::string escaped = closeSelfClosedTags(escapeCDATA(body));
  if (auto err = ctx.Err()) return base::Fail(*err);
  // The tree builder's cost grows with the depth of the open elements for every tag it
  // reads: deep nesting is flattened before it sees the page.
  escaped = boundNesting(escaped, kMaxElementDepth);
  if (auto err = ctx.Err()) return base::Fail(*err);

  ParseHeap heap;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseHeap::Allocate;
  options.deallocator = &ParseHeap::Deallocate;
  options.userdata = &heap;
  options.max_errors = 0;  // parse errors are not reported; recording them only costs memory

  GumboOutput* output = gumbo_parse_with_options(&options, escaped.data(), escaped.size());
  if (!output || !output->document) return std::vector<model::ParsedSection>{plainSection(title, cleanPlainText(body))};

  if (auto err = ctx.Err()) return base::Fail(*err);
  Walker walker(title);
  walker.Walk(output->document);
  std::vector<model::ParsedSection> sections = walker.Finish();
  // The tree is released with the heap; gumbo_destroy_output would recurse per level.

  if (!sections.empty()) return sections;
  std::string plain = cleanPlainText(body);
  if (plain.empty()) return sections;
  sections.push_back(plainSection(title, std::move(plain)));
  return sections;
}

}  // namespace lorewell::content
