#include "documents/bpmn_sections.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>

namespace lorewell::documents {

namespace {

constexpr size_t kMaxExtensionText = 256;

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

// At most `limit` bytes of `s`, never ending inside a multi-byte UTF-8 character.
std::string_view cutAtCharBoundary(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

void appendLine(std::string& content, std::string_view key, std::string_view value) {
  content += '\n';
  content += key;
  content += ": ";
  content += value;
}

// Walks the model in document order. Every identified element inside a process opens a card;
// what lies inside an element without one (documentation, timer bodies, event definitions'
// references, extension texts) goes to the card of its nearest identified ancestor.
class CardWriter {
 public:
  CardWriter(std::string_view fileName, const bpmn::Definition& def) : fileName_(fileName), def_(def) {}

  std::vector<model::ParsedSection> Run() {
    if (!def_.elements.empty()) visit(0, -1);
    return std::move(sections_);
  }

 private:
  // `card`: index of the card that what this element holds goes to; -1 for none.
  void visit(size_t index, int card) {
    const bpmn::Element& el = def_.elements[index];
    // An identified child's references are written to its enclosing card too.
    if (card >= 0) {
      std::string& content = sections_[static_cast<size_t>(card)].Content;
      for (std::string_view ref : kReferenceAttributes)
        if (std::string_view v = el.Attribute(ref); !v.empty()) appendLine(content, ref, v);
    }
    if (el.InProcess() && !el.id.empty()) card = openCard(el, card);
    if (card < 0) {
      for (const auto& c : el.content)
        if (c.kind == bpmn::Content::Kind::kElement) visit(c.element, card);
      return;
    }
    const bool textElement = std::find(kTextElements.begin(), kTextElements.end(), el.kind) != kTextElements.end();
    for (const auto& c : el.content) {
      // Looked up each time: a child's own card may grow the list.
      std::string& content = sections_[static_cast<size_t>(card)].Content;
      switch (c.kind) {
        case bpmn::Content::Kind::kElement:
          visit(c.element, card);
          break;
        case bpmn::Content::Kind::kText:
          if (textElement) appendLine(content, el.kind, c.text);
          break;
        case bpmn::Content::Kind::kExtensionText:
          appendExtension(content, c);
          break;
      }
    }
  }

  int openCard(const bpmn::Element& el, int parentCard) {
    model::ParsedSection s;
    s.Heading = el.kind + " " + el.id;
    if (!el.label.empty()) {
      s.Heading += ": ";
      s.Heading += el.label;
    }
    s.Level = 2;
    s.Breadcrumbs =
        (parentCard >= 0 ? sections_[static_cast<size_t>(parentCard)].Breadcrumbs : std::string(fileName_)) + " > " +
        s.Heading;
    s.Content = "BPMN " + s.Heading;
    for (std::string_view key : kSectionAttributes)
      if (std::string_view v = el.Attribute(key); !v.empty()) appendLine(s.Content, key, v);
    s.ContentType = "text";
    sections_.push_back(std::move(s));
    return static_cast<int>(sections_.size() - 1);
  }

  // Extension texts whose element or parameter name looks like a secret are left out.
  static void appendExtension(std::string& content, const bpmn::Content& c) {
    const RE2& re = sensitiveParamPattern();
    if (RE2::PartialMatch(c.extension, re) || RE2::PartialMatch(c.extensionName, re)) return;
    content += "\nextension ";
    content += c.extension;
    if (!c.extensionName.empty()) {
      content += ' ';
      content += c.extensionName;
    }
    content += ": ";
    content += cutAtCharBoundary(c.text, kMaxExtensionText);
  }

  std::string_view fileName_;
  const bpmn::Definition& def_;
  std::vector<model::ParsedSection> sections_;
};

}  // namespace

std::vector<model::ParsedSection> bpmnSections(std::string_view file_name, const bpmn::Definition& def) {
  return CardWriter(file_name, def).Run();
}

base::Result<std::vector<model::ParsedSection>> parseBPMNSections(std::string_view file_name, std::string_view data) {
  auto def = bpmn::Parse(data);
  if (!def) return std::unexpected(def.error());
  return bpmnSections(file_name, *def);
}

}  // namespace lorewell::documents
