#include "bpmn/definition.h"

#include <expat.h>

#include <optional>
#include <unordered_set>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/xml.h"

namespace lorewell::bpmn {

std::string_view Element::Attribute(std::string_view local) const {
  for (const auto& [key, value] : attributes)
    if (key == local) return value;
  return {};
}

namespace {

using base::Error;

constexpr char kNSSep = base::kXMLNamespaceSeparator;

struct Name {
  std::string_view space;
  std::string_view local;
};

Name splitName(const XML_Char* raw) {
  std::string_view s(raw);
  auto sep = s.find(kNSSep);
  if (sep == std::string_view::npos) return {{}, s};
  return {s.substr(0, sep), s.substr(sep + 1)};
}

bool isProcessTag(Name n) { return n.space == kModelNamespace && n.local == "process"; }

// The attributes of one start tag as the model keeps them.
struct Attributes {
  std::vector<std::pair<std::string, std::string>> plain;
  std::string label;  // the last "name" in any namespace
};

Attributes readAttributes(const XML_Char** atts, bool keepPlain) {
  Attributes out;
  for (const XML_Char** a = atts; a && a[0]; a += 2) {
    Name n = splitName(a[0]);
    if (n.local == "name") out.label = a[1];
    if (keepPlain && n.space.empty()) out.plain.emplace_back(n.local, a[1]);
  }
  return out;
}

std::string plainAttribute(const XML_Char** atts, std::string_view key) {
  for (const XML_Char** a = atts; a && a[0]; a += 2)
    if (std::string_view(a[0]) == key) return a[1];
  return {};
}

// One open element. BPMN frames point at their element; extension frames at the element
// that owns the extensionElements, and carry the local name and name the texts inside keep.
struct Frame {
  int element = -1;
  bool extension = false;
  std::string extensionLocal;
  std::string extensionName;
};

class Reader {
 public:
  base::Result<Definition> Run(std::string_view data) {
    if (base::XMLInputNotUTF8(data)) return base::Wrapped("parse BPMN XML", Error("document is not UTF-8"));
    XML_Parser p = base::NewStrictXMLParser<&Reader::onRefused>(this);
    if (!p) return base::Fail("parse BPMN XML: cannot create XML parser");
    parser_ = p;
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    XML_SetCdataSectionHandler(p, onMarkup, onMarkup);
    XML_SetCommentHandler(p, onComment);
    XML_SetProcessingInstructionHandler(p, onPI);

    bool ok = base::ParseXML(p, data);
    std::optional<Error> err = failure_;
    if (!ok && !err) err = translateReaderError(data);
    XML_ParserFree(p);
    parser_ = nullptr;
    if (err) return std::unexpected(*err);
    if (processes_ == 0) return base::Fail("BPMN definitions contain no processes");
    return std::move(def_);
  }

 private:
  static Reader& self(void* u) { return *static_cast<Reader*>(u); }

  void fail(Error err) {
    if (failure_) return;
    failure_ = std::move(err);
    XML_StopParser(parser_, XML_FALSE);
  }
  bool failed() const { return failure_.has_value(); }

  // What expat reports as an error is in part what this reader refuses with its own words:
  // text, a directive or a second element outside the root, a directive inside it, and
  // input that holds no element at all.
  Error translateReaderError(std::string_view data) {
    XML_Error code = XML_GetErrorCode(parser_);
    XML_Index at = XML_GetCurrentByteIndex(parser_);
    if (skipDepth_ == 0 && stack_.empty()) {
      if (code == XML_ERROR_NO_ELEMENTS && def_.elements.empty()) return Error("BPMN definitions contain no processes");
      if (auto refusal = refusalOutsideRoot(data, at)) return *refusal;
    } else if (skipDepth_ == 0 && directiveAt(data, at)) {
      return Error("BPMN XML directives are not allowed");
    }
    Error cause("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                std::to_string(XML_GetCurrentColumnNumber(parser_)) + ": " + XML_ErrorString(code));
    if (skipDepth_ > 0) return Error::Wrap("parse BPMN foreign element", cause);
    return Error::Wrap("parse BPMN XML", cause);
  }

  // Whether expat stopped at a markup declaration ("<!" followed by neither a comment's "-"
  // nor a CDATA section's "["). Inside an element expat reports the position after "<!".
  static bool directiveAt(std::string_view data, XML_Index at) {
    if (at < 0 || static_cast<size_t>(at) > data.size()) return false;
    size_t pos = static_cast<size_t>(at);
    if (pos >= 2 && data.substr(pos - 2, 2) == "<!") pos -= 2;
    std::string_view rest = data.substr(pos);
    return rest.starts_with("<!") && rest.size() > 2 && rest[2] != '-' && rest[2] != '[';
  }

  // The first token outside the root that expat refused, read from where the outside part
  // begins (the document start, or the end of the root) over white space, comments and
  // processing instructions, which expat accepted. Nothing when expat stopped before it.
  std::optional<Error> refusalOutsideRoot(std::string_view data, XML_Index at) const {
    size_t pos = outsideFrom_;
    if (pos == 0 && data.starts_with("\xEF\xBB\xBF")) pos = 3;
    for (;;) {
      while (pos < data.size() && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == '\r' || data[pos] == '\n'))
        ++pos;
      std::string_view rest = data.substr(pos);
      std::string_view close = rest.starts_with("<?") ? "?>" : rest.starts_with("<!--") ? "-->" : "";
      if (close.empty()) break;
      size_t end = rest.find(close, 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos += end + close.size();
    }
    if (pos >= data.size() || at < 0 || static_cast<size_t>(at) < pos) return std::nullopt;
    std::string_view rest = data.substr(pos);
    if (rest.starts_with("<![CDATA[")) return Error("text outside BPMN definitions");
    if (rest.starts_with("<!")) return Error("BPMN XML directives are not allowed");
    if (rest.starts_with("</")) return std::nullopt;
    if (rest.starts_with("<")) {
      if (!def_.elements.empty()) return Error("expected one BPMN definitions root");
      return std::nullopt;
    }
    return Error("text outside BPMN definitions");
  }

  // A DOCTYPE is refused at its first token, before anything it declares can take effect.
  static void onRefused(void* u, base::XMLRefusal what, const XML_Char* encoding) {
    if (what == base::XMLRefusal::kEncoding)
      return self(u).fail(
          Error::Wrap("parse BPMN XML", Error("encoding " + base::Quote(encoding) + " declared but not supported")));
    self(u).fail(Error("BPMN XML directives are not allowed"));
  }

  static void XMLCALL onMarkup(void* u) { self(u).flushText(); }
  static void XMLCALL onComment(void* u, const XML_Char*) { self(u).flushText(); }
  static void XMLCALL onPI(void* u, const XML_Char*, const XML_Char*) { self(u).flushText(); }

  static void XMLCALL onText(void* u, const XML_Char* s, int len) {
    Reader& r = self(u);
    if (r.failed() || r.skipDepth_ > 0) return;
    r.text_.append(s, static_cast<size_t>(len));
  }

  static void XMLCALL onStart(void* u, const XML_Char* name, const XML_Char** atts) {
    Reader& r = self(u);
    r.flushText();
    if (r.failed()) return;
    Name n = splitName(name);
    if (r.skipDepth_ > 0) {
      // Not looked into, but a process declared in there still counts as one.
      if (isProcessTag(n)) r.def_.processTags.push_back(plainAttribute(atts, "id"));
      ++r.skipDepth_;
      return;
    }
    r.startElement(n, atts);
  }

  static void XMLCALL onEnd(void* u, const XML_Char*) {
    Reader& r = self(u);
    r.flushText();
    if (r.failed()) return;
    if (r.skipDepth_ > 0) {
      --r.skipDepth_;
      return;
    }
    if (r.stack_.empty()) return;
    r.stack_.pop_back();
    if (r.stack_.empty()) {
      // The end of the root; an empty-element tag reports no bytes of its own.
      int count = XML_GetCurrentByteCount(r.parser_);
      r.outsideFrom_ = count > 0 ? static_cast<size_t>(XML_GetCurrentByteIndex(r.parser_) + count) : r.rootStartEnd_;
    }
  }

  // One run of character data between two markup tokens (or one CDATA section).
  void flushText() {
    if (text_.empty()) return;
    std::string raw = std::move(text_);
    text_.clear();
    if (failed()) return;
    std::string_view t = base::TrimUnicodeSpace(raw);
    if (stack_.empty()) {
      if (!t.empty()) fail(Error("text outside BPMN definitions"));
      return;
    }
    if (t.empty()) return;
    const Frame& top = stack_.back();
    Content c;
    c.text = std::string(t);
    if (top.extension) {
      c.kind = Content::Kind::kExtensionText;
      c.extension = top.extensionLocal;
      c.extensionName = top.extensionName;
    }
    def_.elements[static_cast<size_t>(top.element)].content.push_back(std::move(c));
  }

  void startElement(Name name, const XML_Char** atts) {
    if (stack_.size() >= kMaxNesting) return fail(Error("BPMN nesting exceeds 128 elements"));
    if (stack_.empty()) {
      if (!def_.elements.empty() || name.space != kModelNamespace || name.local != "definitions")
        return fail(Error("expected one BPMN definitions root"));
      rootStartEnd_ = static_cast<size_t>(XML_GetCurrentByteIndex(parser_) + XML_GetCurrentByteCount(parser_));
    }

    // Extension content, in any namespace, is kept as the texts of the element it extends.
    const bool inExtension = !stack_.empty() && stack_.back().extension;
    if (name.local == "extensionElements" || inExtension) {
      if (inExtension && isProcessTag(name)) def_.processTags.push_back(plainAttribute(atts, "id"));
      Frame f;
      f.element = stack_.back().element;
      f.extension = true;
      f.extensionLocal = std::string(name.local);
      if (inExtension) f.extensionName = readAttributes(atts, false).label;
      stack_.push_back(std::move(f));
      return;
    }
    if (name.space != kModelNamespace) {
      // Diagram interchange and other foreign content is skipped whole.
      skipDepth_ = 1;
      return;
    }

    Attributes attrs = readAttributes(atts, true);
    Element el;
    el.kind = std::string(name.local);
    el.attributes = std::move(attrs.plain);
    el.label = std::move(attrs.label);
    el.id = el.Attribute("id");
    el.name = el.Attribute("name");
    el.parent = stack_.empty() ? -1 : stack_.back().element;
    if (el.parent >= 0) el.process = def_.elements[static_cast<size_t>(el.parent)].process;
    if (el.kind == "process") {
      def_.processTags.push_back(el.id);
      if (stack_.size() != 1 || el.id.empty())
        return fail(Error("BPMN process must have id and belong to definitions"));
      el.process = el.id;
      ++processes_;
    }
    if (!el.id.empty() && !ids_.insert(el.id).second) return fail(Error("duplicate BPMN id " + base::Quote(el.id)));

    const size_t index = def_.elements.size();
    const int parent = el.parent;
    def_.elements.push_back(std::move(el));
    if (parent >= 0) {
      Content c;
      c.kind = Content::Kind::kElement;
      c.element = index;
      def_.elements[static_cast<size_t>(parent)].content.push_back(std::move(c));
    }
    Frame f;
    f.element = static_cast<int>(index);
    stack_.push_back(std::move(f));
  }

  XML_Parser parser_ = nullptr;
  Definition def_;
  std::vector<Frame> stack_;
  std::unordered_set<std::string> ids_;
  int processes_ = 0;
  // Depth inside a skipped foreign element; 0 when not skipping.
  int skipDepth_ = 0;
  // Byte offsets: the end of the root's start tag, and where the part after the root begins
  // (0 before the root).
  size_t rootStartEnd_ = 0;
  size_t outsideFrom_ = 0;
  std::string text_;
  std::optional<Error> failure_;
};

}  // namespace

base::Result<Definition> Parse(std::string_view xml) { return Reader().Run(xml); }

}  // namespace lorewell::bpmn
