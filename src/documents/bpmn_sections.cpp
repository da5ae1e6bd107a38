#include "documents/bpmn_sections.h"

#include <expat.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/xml.h"

namespace lorewell::ingestion {

namespace {

using base::Error;

constexpr std::string_view kBPMNModelNS = "http://www.omg.org/spec/BPMN/20100524/MODEL";
constexpr size_t kMaxNesting = 128;
constexpr size_t kMaxExtensionText = 256;
constexpr char kNSSep = base::kXMLNamespaceSeparator;

const RE2& sensitiveParamPattern() {
  static const RE2 re("(?i)(password|passwd|secret|token|api[_-]?key|auth|authorization|credential|private[_-]?key)");
  return re;
}

constexpr std::array<std::string_view, 5> kTextElements = {"timeDate", "timeCycle", "timeDuration", "documentation",
                                                           "conditionExpression"};
constexpr std::array<std::string_view, 11> kSectionAttributes = {
    "calledElement",  "sourceRef", "targetRef",  "attachedToRef", "isExecutable", "default",
    "cancelActivity", "errorRef",  "messageRef", "signalRef",     "dataObjectRef"};
constexpr std::array<std::string_view, 3> kReferenceAttributes = {"errorRef", "messageRef", "signalRef"};

struct Name {
  std::string space;
  std::string local;
};

Name splitName(const XML_Char* raw) {
  std::string_view s(raw);
  auto sep = s.find(kNSSep);
  if (sep == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
}

// At most `limit` bytes of `s`, never ending inside a multi-byte UTF-8 character.
std::string_view cutAtCharBoundary(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

struct Frame {
  Name name;
  int section = -1;
  bool process = false;
  bool extension = false;
  std::string paramName;
};

class Reader {
 public:
  explicit Reader(std::string_view file_name) : fileName_(file_name) {}

  base::Result<std::vector<ParsedSection>> Run(std::string_view data) {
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
    return std::move(sections_);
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
      if (code == XML_ERROR_NO_ELEMENTS && roots_ == 0) return Error("BPMN definitions contain no processes");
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
      if (roots_ > 0) return Error("expected one BPMN definitions root");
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
    if (r.skipDepth_ > 0) {
      ++r.skipDepth_;
      return;
    }
    r.startElement(splitName(name), atts);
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
    const Frame& top = stack_.back();
    if (top.section < 0 || t.empty()) return;
    std::string& content = sections_[static_cast<size_t>(top.section)].Content;
    if (top.extension) {
      const RE2& re = sensitiveParamPattern();
      if (RE2::PartialMatch(top.name.local, re) || RE2::PartialMatch(top.paramName, re)) return;
      content += "\nextension ";
      content += top.name.local;
      if (!top.paramName.empty()) {
        content += ' ';
        content += top.paramName;
      }
      content += ": ";
      content += cutAtCharBoundary(t, kMaxExtensionText);
      return;
    }
    for (std::string_view te : kTextElements) {
      if (top.name.local == te) {
        content += '\n';
        content += top.name.local;
        content += ": ";
        content += t;
        return;
      }
    }
  }

  void startElement(Name name, const XML_Char** atts) {
    if (stack_.size() >= kMaxNesting) return fail(Error("BPMN nesting exceeds 128 elements"));
    if (stack_.empty()) {
      if (roots_ > 0 || name.space != kBPMNModelNS || name.local != "definitions")
        return fail(Error("expected one BPMN definitions root"));
      ++roots_;
      rootStartEnd_ = static_cast<size_t>(XML_GetCurrentByteIndex(parser_) + XML_GetCurrentByteCount(parser_));
    }
    static const Frame kVirtualParent;
    const Frame& parent = stack_.empty() ? kVirtualParent : stack_.back();

    // Attributes by local name: those without a namespace, and any "name"; of two with one
    // local name the later wins. A map keeps an element with very many attributes linear.
    std::unordered_map<std::string, std::string_view> attrs;
    for (const XML_Char** a = atts; a && a[0]; a += 2) {
      Name an = splitName(a[0]);
      if (!an.space.empty() && an.local != "name") continue;
      attrs.insert_or_assign(std::move(an.local), std::string_view(a[1]));
    }
    auto attr = [&](std::string_view key) -> std::string_view {
      auto it = attrs.find(std::string(key));
      return it == attrs.end() ? std::string_view() : it->second;
    };

    Frame f;
    f.section = parent.section;
    f.process = parent.process;
    if (name.local == "extensionElements") {
      f.name = std::move(name);
      f.extension = true;
      stack_.push_back(std::move(f));
      return;
    }
    if (parent.extension) {
      f.name = std::move(name);
      f.extension = true;
      f.paramName = std::string(attr("name"));
      stack_.push_back(std::move(f));
      return;
    }
    if (name.space != kBPMNModelNS) {
      // Diagram interchange and other foreign content is skipped whole.
      skipDepth_ = 1;
      return;
    }

    std::string_view id = attr("id");
    if (name.local == "process") {
      if (stack_.size() != 1 || id.empty()) return fail(Error("BPMN process must have id and belong to definitions"));
      f.process = true;
      ++processes_;
    }
    if (!id.empty()) {
      if (!ids_.emplace(id).second) return fail(Error("duplicate BPMN id " + base::Quote(id)));
    }
    if (f.section >= 0) {
      std::string& content = sections_[static_cast<size_t>(f.section)].Content;
      for (std::string_view ref : kReferenceAttributes) {
        std::string_view v = attr(ref);
        if (v.empty()) continue;
        content += '\n';
        content += ref;
        content += ": ";
        content += v;
      }
    }
    if (f.process && !id.empty()) {
      ParsedSection s;
      s.Heading = name.local + " " + std::string(id);
      if (std::string_view n = attr("name"); !n.empty()) {
        s.Heading += ": ";
        s.Heading += n;
      }
      s.Level = 2;
      s.Breadcrumbs =
          (f.section >= 0 ? sections_[static_cast<size_t>(f.section)].Breadcrumbs : std::string(fileName_)) + " > " +
          s.Heading;
      s.Content = "BPMN " + s.Heading;
      for (std::string_view key : kSectionAttributes) {
        std::string_view v = attr(key);
        if (v.empty()) continue;
        s.Content += '\n';
        s.Content += key;
        s.Content += ": ";
        s.Content += v;
      }
      s.ContentType = "text";
      sections_.push_back(std::move(s));
      f.section = static_cast<int>(sections_.size() - 1);
    }
    f.name = std::move(name);
    stack_.push_back(std::move(f));
  }

  std::string_view fileName_;
  XML_Parser parser_ = nullptr;
  std::vector<Frame> stack_;
  std::vector<ParsedSection> sections_;
  std::unordered_set<std::string> ids_;
  int roots_ = 0;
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

base::Result<std::vector<ParsedSection>> parseBPMNSections(std::string_view file_name, std::string_view data) {
  Reader r(file_name);
  return r.Run(data);
}

}  // namespace lorewell::ingestion
