// The BPMN extractor: process elements of a stored BPMN definition become entities, their
// nesting, flows, boundary handlers, data use and calls become edges, each pointing at the
// element's text card among the page's chunks.

#include "graph/bpmn_extractor.h"

#include <map>
#include <set>

#include "base/hash.h"
#include "base/unicode.h"
#include "graph/internal.h"

namespace lorewell::graph {

namespace {

// Flattens a parsed definition into records in document order, then turns them into entities and
// edges in two passes. The first pass of Extract admits the elements that have a card among the
// chunks and no blocking dictionary entry; only when it is done does the second emit edges, so a
// flow can name an element that stands later in the document. Lookups go through the admitted set,
// so an element left out is at neither end of an edge. Called ids that match no admitted process
// become reference entities, appended after the elements.
bool readsDataReferenceText(const bpmnElement& el) {
  return el.kind == "dataInputAssociation" || el.kind == "dataOutputAssociation" ||
         el.kind.find("Task") != std::string::npos;
}

// Walks the model in document order. `owner` is the record that what this element holds
// belongs to (-1 for none); `enclosingID` the id of the nearest identified ancestor.
void collect(const bpmn::Definition& def, size_t index, int owner, std::string_view enclosingID,
             std::vector<bpmnElement>& out) {
  const bpmn::Element& el = def.elements[index];
  std::string_view nearestID = enclosingID;
  if (!el.id.empty()) {
    nearestID = el.id;
    if (el.InProcess()) {
      bpmnElement rec;
      rec.id = el.id;
      rec.kind = el.kind;
      rec.name = el.name;
      rec.parent = std::string(enclosingID);
      rec.process = el.process;
      rec.source = el.Attribute("sourceRef");
      rec.target = el.Attribute("targetRef");
      rec.called = el.Attribute("calledElement");
      rec.attachedTo = el.Attribute("attachedToRef");
      rec.dataRef = el.Attribute("dataObjectRef");
      rec.errorRef = el.Attribute("errorRef");
      out.push_back(std::move(rec));
      // An index, not a pointer, since `out` grows during the recursion and may move its records.
      // From here on, descendants without an id write into this record.
      owner = static_cast<int>(out.size() - 1);
    }
  } else if (owner >= 0) {
    // An errorEventDefinition without an id inside boundary event b1 sets b1's errorRef, a later
    // one replacing it; a dataObjectRef only fills an empty dataRef.
    bpmnElement& rec = out[static_cast<size_t>(owner)];
    if (std::string_view ref = el.Attribute("errorRef"); el.kind == "errorEventDefinition" && !ref.empty())
      rec.errorRef = ref;
    if (std::string_view ref = el.Attribute("dataObjectRef"); !ref.empty() && rec.dataRef.empty()) rec.dataRef = ref;
  }
  for (const auto& c : el.content) {
    if (c.kind == bpmn::Content::Kind::kElement) {
      collect(def, c.element, owner, nearestID, out);
      continue;
    }
    if (c.kind != bpmn::Content::Kind::kText || owner < 0) continue;
    // Fetched anew for each text, because the recursion for an earlier child may have reallocated
    // `out`.
    bpmnElement& rec = out[static_cast<size_t>(owner)];
    if (el.kind == "sourceRef" || el.kind == "targetRef") {
      // The first reference text of a data association (or a task's) wins.
      if (rec.dataRef.empty() && readsDataReferenceText(rec)) rec.dataRef = c.text;
    } else if (el.kind == "conditionExpression") {
      rec.condition += c.text;
    }
  }
}

// The first chunk of the page holding the element's card heading line.
const model::Chunk* cardChunk(const std::vector<model::Chunk>& chunks, const std::string& page_id,
                              const bpmnElement& el) {
  // The line must equal the heading or go on with a colon and a space, so the card of t10 is not
  // taken for t1: "BPMN userTask t10" neither equals "BPMN userTask t1" nor starts with "BPMN
  // userTask t1: ".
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

// The entity comes out approved and enabled, so callers check the blocked keys first; otherwise an
// entry the dictionary holds unapproved would be put forward here as approved.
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

    // Keys of dictionary entries that are not approved. Such a key keeps its element, and with it
    // the element's edges, out of the result.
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
      // Evidence is the card of the element being visited, also where the edge joins two others: a
      // sequence flow cites the flow's own card, not that of its source or target.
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
        // Both ends must be admitted and lie in the flow's own process. The label is the
        // condition, else the name, else the id: flow f1 named "yes" with the condition "x > 5" is
        // labelled "x > 5".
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
        // A blocked process must not come back as a reference, so its element key is tested before
        // the fallback below. Calls are the last edges of the loop body, so `continue` skips
        // nothing else.
        if (blocked.contains(elementKey(el.called))) continue;
        std::string target;
        if (const admittedElement* p = find(el.called); p && p->el->kind == "process") {
          target = p->key;
        } else {
          // Reached when the id is not an admitted process of this page. The key holds the page
          // id, so calls to one process from two pages give two reference entities.
          target = bpmnKey(page.PageID, "reference", el.called);
          if (blocked.contains(target)) continue;
          // One entity per target, while each calling activity still gets its own edge.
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

// Starts at element 0 with no owner and no enclosing id; an empty model gives an empty list.
std::vector<bpmnElement> bpmnElements(const bpmn::Definition& def) {
  std::vector<bpmnElement> out;
  if (!def.elements.empty()) collect(def, 0, -1, "", out);
  return out;
}

std::optional<std::vector<bpmnElement>> parseGraphBPMN(std::string_view body) {
  auto def = bpmn::Parse(body);
  if (!def) return std::nullopt;
  return bpmnElements(*def);
}

// Hex leaves no ':' inside the page id or the element id, so the parts cannot run into each other.
// Page p1 and element t1 give "bpmn:7031:element:7431".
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
