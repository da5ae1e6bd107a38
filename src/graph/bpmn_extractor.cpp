// The BPMN extractor: process elements of a stored BPMN definition become entities, their
// nesting, flows, boundary handlers, data use and calls become edges, each pointing at the
// element's text card among the page's chunks.

#include "graph/bpmn_extractor.h"

#include <expat.h>

#include <map>
#include <set>
#include <unordered_set>

#include "base/hash.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/xml.h"
#include "graph/internal.h"

namespace lorewell::graph {

namespace {

constexpr std::string_view kBPMNModelNS = "http://www.omg.org/spec/BPMN/20100524/MODEL";
constexpr size_t kMaxNesting = 128;
constexpr char kNSSep = base::kXMLNamespaceSeparator;

struct frame {
  std::string id;       // own id, or the inherited id of the nearest identified ancestor
  std::string process;  // enclosing process, empty outside processes
  std::string local;
  int idx = -1;  // element record that text inside belongs to
};

class graphReader {
 public:
  std::optional<std::vector<bpmnElement>> Run(std::string_view data) {
    if (base::XMLInputNotUTF8(data)) return std::nullopt;
    XML_Parser p = base::NewStrictXMLParser<&graphReader::onRefused>(this);
    if (!p) return std::nullopt;
    parser_ = p;
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    XML_SetCdataSectionHandler(p, onMarkup, onMarkup);
    XML_SetCommentHandler(p, onComment);
    XML_SetProcessingInstructionHandler(p, onPI);

    bool ok = base::ParseXML(p, data);
    XML_ParserFree(p);
    parser_ = nullptr;

    if (!ok || failed_ || roots_ != 1 || processes_ == 0 || !stack_.empty() || skipDepth_ != 0) return std::nullopt;
    return std::move(elements_);
  }

 private:
  static graphReader& self(void* u) { return *static_cast<graphReader*>(u); }

  void fail() {
    if (failed_) return;
    failed_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  static void onRefused(void* u, base::XMLRefusal, const XML_Char*) { self(u).fail(); }
  static void XMLCALL onMarkup(void* u) { self(u).flushText(); }
  static void XMLCALL onComment(void* u, const XML_Char*) { self(u).flushText(); }
  static void XMLCALL onPI(void* u, const XML_Char*, const XML_Char*) { self(u).flushText(); }

  static void XMLCALL onText(void* u, const XML_Char* s, int len) {
    graphReader& r = self(u);
    if (r.failed_ || r.skipDepth_ > 0) return;
    r.text_.append(s, static_cast<size_t>(len));
  }

  static void XMLCALL onStart(void* u, const XML_Char* name, const XML_Char** atts) {
    graphReader& r = self(u);
    r.flushText();
    if (r.failed_) return;
    if (r.skipDepth_ > 0) {
      ++r.skipDepth_;
      return;
    }
    r.startElement(name, atts);
  }

  static void XMLCALL onEnd(void* u, const XML_Char*) {
    graphReader& r = self(u);
    r.flushText();
    if (r.failed_) return;
    if (r.skipDepth_ > 0) {
      --r.skipDepth_;
      return;
    }
    if (r.stack_.empty()) return r.fail();
    r.stack_.pop_back();
  }

  // One run of character data between two markup tokens (or one CDATA section).
  void flushText() {
    if (text_.empty()) return;
    std::string raw = std::move(text_);
    text_.clear();
    if (failed_) return;
    std::string_view t = base::TrimUnicodeSpace(raw);
    if (t.empty()) return;
    if (stack_.empty()) return fail();
    const frame& top = stack_.back();
    if (top.idx < 0) return;
    bpmnElement& el = elements_[static_cast<size_t>(top.idx)];
    if (top.local == "sourceRef" || top.local == "targetRef") {
      if (el.dataRef.empty() && (el.kind == "dataInputAssociation" || el.kind == "dataOutputAssociation" ||
                                 el.kind.find("Task") != std::string::npos))
        el.dataRef = std::string(t);
    } else if (top.local == "conditionExpression") {
      el.condition += t;
    }
  }

  void startElement(const XML_Char* raw, const XML_Char** atts) {
    std::string_view qname(raw);
    size_t sep = qname.find(kNSSep);
    std::string_view space = sep == std::string_view::npos ? std::string_view() : qname.substr(0, sep);
    std::string_view local = sep == std::string_view::npos ? qname : qname.substr(sep + 1);

    if (stack_.empty()) {
      if (roots_ > 0 || space != kBPMNModelNS || local != "definitions") return fail();
      ++roots_;
    }
    // A skipped element counts as nested like any other; what lies inside it is not looked at.
    if (stack_.size() >= kMaxNesting) return fail();
    if (space != kBPMNModelNS || local == "extensionElements") {
      skipDepth_ = 1;  // foreign content and extensions are skipped whole
      return;
    }

    std::map<std::string, std::string, std::less<>> attrs;
    for (const XML_Char** a = atts; a && a[0]; a += 2) {
      std::string_view an(a[0]);
      if (an.find(kNSSep) != std::string_view::npos) continue;
      attrs[std::string(an)] = a[1];
    }
    auto attr = [&](std::string_view key) -> std::string {
      auto it = attrs.find(key);
      return it == attrs.end() ? std::string() : it->second;
    };

    frame f = stack_.empty() ? frame{} : stack_.back();
    const std::string parentID = f.id;
    f.local = std::string(local);
    std::string id = attr("id");
    if (local == "process") {
      if (stack_.size() != 1 || id.empty()) return fail();
      f.process = id;
      ++processes_;
    }
    if (!id.empty()) {
      if (!ids_.insert(id).second) return fail();
      f.id = id;
      if (!f.process.empty()) {
        bpmnElement el;
        el.id = id;
        el.kind = std::string(local);
        el.name = attr("name");
        el.parent = parentID;
        el.process = f.process;
        el.source = attr("sourceRef");
        el.target = attr("targetRef");
        el.called = attr("calledElement");
        el.attachedTo = attr("attachedToRef");
        el.dataRef = attr("dataObjectRef");
        el.errorRef = attr("errorRef");
        elements_.push_back(std::move(el));
        f.idx = static_cast<int>(elements_.size() - 1);
      }
    } else if (f.idx >= 0) {
      bpmnElement& el = elements_[static_cast<size_t>(f.idx)];
      if (std::string ref = attr("errorRef"); local == "errorEventDefinition" && !ref.empty()) el.errorRef = ref;
      if (std::string ref = attr("dataObjectRef"); !ref.empty() && el.dataRef.empty()) el.dataRef = ref;
    }
    stack_.push_back(std::move(f));
  }

  XML_Parser parser_ = nullptr;
  std::vector<frame> stack_;
  std::vector<bpmnElement> elements_;
  std::unordered_set<std::string> ids_;
  std::string text_;
  int roots_ = 0;
  int processes_ = 0;
  int skipDepth_ = 0;
  bool failed_ = false;
};

// The first chunk of the page holding the element's card heading line.
const model::Chunk* cardChunk(const std::vector<model::Chunk>& chunks, const std::string& page_id,
                              const bpmnElement& el) {
  const std::string heading = "BPMN " + el.kind + " " + el.id;
  const std::string named = heading + ": ";
  for (const auto& c : chunks) {
    if (c.PageID != page_id || c.ChunkID.empty()) continue;
    std::string_view text = c.ChunkText;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (line == heading || line.starts_with(named)) return &c;
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  return nullptr;
}

Entity bpmnEntity(std::string key, std::string kind) {
  return Entity{.Key = std::move(key),
                .Kind = std::move(kind),
                .Aliases = {},
                .Origin = "bpmn",
                .ReviewStatus = "approved",
                .Enabled = true};
}

class BPMNExtractor final : public Extractor {
 public:
  std::string Name() const override { return "bpmn"; }

  Result Extract(const Page& page, const std::vector<model::Chunk>& chunks,
                 const std::vector<Entity>& dictionary) const override {
    Result res;
    if (page.Format != "bpmn" || page.PageID.empty() || chunks.empty()) return res;
    auto parsed = parseGraphBPMN(page.Body);
    if (!parsed) return res;
    const std::vector<bpmnElement>& elements = *parsed;

    std::set<std::string, std::less<>> blocked;
    for (const auto& e : dictionary)
      if (!IsApproved(e)) blocked.insert(e.Key);
    auto elementKey = [&](std::string_view id) { return bpmnKey(page.PageID, "element", id); };

    // Admitted elements: with a card and not blocked.
    struct admittedElement {
      const bpmnElement* el;
      std::string key;
      std::string evidence;
    };
    std::vector<admittedElement> admitted;
    std::map<std::string, size_t, std::less<>> byID;
    for (const auto& el : elements) {
      const model::Chunk* card = cardChunk(chunks, page.PageID, el);
      if (!card) continue;
      std::string key = elementKey(el.id);
      if (blocked.contains(key)) continue;
      byID[el.id] = admitted.size();
      admitted.push_back({&el, key, card->ChunkID});
      res.Entities.push_back(bpmnEntity(key, "bpmn_" + el.kind));
    }
    auto find = [&](const std::string& id) -> const admittedElement* {
      auto it = byID.find(id);
      return it == byID.end() ? nullptr : &admitted[it->second];
    };

    std::vector<Entity> references;
    std::set<std::string, std::less<>> referenced;
    for (const auto& a : admitted) {
      const bpmnElement& el = *a.el;
      const std::string node = "entity:" + a.key;
      auto emit = [&](std::string src, std::string dst, std::string rel, std::string label) {
        res.Edges.push_back(
            makeEdge(std::move(src), std::move(dst), std::move(rel), Name(), std::move(label), a.evidence));
      };

      std::string parentNode;
      if (el.parent.empty()) {
        parentNode = "page:" + page.PageID;
      } else if (const admittedElement* p = find(el.parent)) {
        parentNode = "entity:" + p->key;
      } else {
        continue;  // the parent is not part of the graph, nor is this element's structure
      }
      emit(parentNode, node, "contains", el.name);

      if (el.kind == "sequenceFlow") {
        const admittedElement* s = find(el.source);
        const admittedElement* t = find(el.target);
        if (s && t && s->el->process == el.process && t->el->process == el.process)
          emit("entity:" + s->key, "entity:" + t->key, "sequence_flow",
               !el.condition.empty() ? el.condition
               : !el.name.empty()    ? el.name
                                     : el.id);
      }
      if (!el.attachedTo.empty()) {
        const admittedElement* host = find(el.attachedTo);
        if (host && host->el->process == el.process)
          emit("entity:" + host->key, node, "error_handler",
               !el.errorRef.empty() ? el.errorRef
               : !el.name.empty()   ? el.name
                                    : el.id);
      }
      if (!el.dataRef.empty()) {
        const admittedElement* d = find(el.dataRef);
        if (d && d->el->process == el.process) emit(node, "entity:" + d->key, "uses_data", el.dataRef);
      }
      if (el.kind == "callActivity" && !base::TrimUnicodeSpace(el.called).empty()) {
        if (blocked.contains(elementKey(el.called))) continue;
        std::string target;
        if (const admittedElement* p = find(el.called); p && p->el->kind == "process") {
          target = p->key;
        } else {
          target = bpmnKey(page.PageID, "reference", el.called);
          if (blocked.contains(target)) continue;
          if (referenced.insert(target).second) references.push_back(bpmnEntity(target, "bpmn_reference"));
        }
        emit(node, "entity:" + target, "calls", el.called);
      }
    }
    res.Entities.insert(res.Entities.end(), std::make_move_iterator(references.begin()),
                        std::make_move_iterator(references.end()));
    return res;
  }
};

}  // namespace

std::optional<std::vector<bpmnElement>> parseGraphBPMN(std::string_view body) { return graphReader().Run(body); }

std::string bpmnKey(std::string_view page_id, std::string_view category, std::string_view id) {
  std::string key = "bpmn:";
  key += base::HexEncode(page_id);
  key += ':';
  key += category;
  key += ':';
  key += base::HexEncode(id);
  return key;
}

std::unique_ptr<const Extractor> newBPMNExtractor() { return std::make_unique<BPMNExtractor>(); }

}  // namespace lorewell::graph
