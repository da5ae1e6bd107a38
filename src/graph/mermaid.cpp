// The mermaid extractor: flowcharts and sequence diagrams embedded in pages.

#include "graph/mermaid.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/unicode.h"
#include "graph/internal.h"

namespace lorewell::graph {

namespace {

const RE2& mdMermaidRe() {
  // (?s) lets the lazy body run over line breaks up to the nearest closing fence, and [^\n]*
  // tolerates more text after the word mermaid on the opening line.
  static const RE2 re("(?s)```mermaid[^\n]*\n(.*?)```");
  return re;
}
const RE2& xMermaidRe() {
  static const RE2 re(
      R"re((?s)<ac:structured-macro[^>]*\sac:name="(code|[^"]*mermaid[^"]*)"[^>]*>(.*?)</ac:structured-macro>)re");
  return re;
}
const RE2& xLanguageRe() {
  static const RE2 re(R"re((?s)<ac:parameter[^>]*\sac:name="language"[^>]*>\s*([^<]*?)\s*</ac:parameter>)re");
  return re;
}
const RE2& cdataRe() {
  static const RE2 re("(?s)<!\\[CDATA\\[(.*?)\\]\\]>");
  return re;
}
const RE2& nodeRe() {
  // Two-character brackets stand before their one-character prefixes because RE2 prefers the
  // earlier alternative: with [ tried first, q[(events)] would yield the label "(events" instead
  // of "events".
  static const RE2 re(
      R"re(([A-Za-z_][\w-]*)\s*(\[\[|\[\(|\(\[|\(\(|\[|\(|\{\{|\{)\s*("?)(.*?)("?)\s*(\]\]|\)\]|\]\)|\)\)|\]|\)|\}\}|\}))re");
  return re;
}
const RE2& arrowRe() {
  static const RE2 re(R"re(\s*(-->|-\.->|==>|---|-\.-|===)\s*(?:\|\s*"?([^|"]*)"?\s*\|)?\s*)re");
  return re;
}
const RE2& partRe() {
  static const RE2 re("^\\s*(?:participant|actor)\\s+([\\w-]+)(?:\\s+as\\s+(.+))?$");
  return re;
}
const RE2& messageRe() {
  // An id may hold inner hyphens but not end in one, which leaves the arrow its own dash. Only ->
  // and ->> fit, so a dashed -->> line gives no edge.
  static const RE2 re("^\\s*(\\w+(?:-\\w+)*)\\s*(?:->>|->)\\s*(\\w+(?:-\\w+)*)\\s*:\\s*(.*)$");
  return re;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

bool skipFlowchartLine(std::string_view l) {
  if (l.empty() || l == "end") return true;
  // "class " and "style " keep their trailing space so that a line starting with a node such as
  // classifier is still read. For a subgraph only the opening line and its "end" are skipped; the
  // lines between them count. The caller must pass the line trimmed.
  for (std::string_view p : {"%%", "subgraph", "classDef", "class ", "style ", "linkStyle", "direction"})
    if (l.starts_with(p)) return true;
  return false;
}

// Collects labels and arrow chains from all lines before turning any id into a key, because a node
// used in an arrow may get its label only on a later line. When a node is labelled twice, the last
// label holds.
MermaidDiagram readFlowchart(const std::vector<std::string>& lines) {
  std::map<std::string, std::string, std::less<>> labels;
  std::vector<std::string> declared;
  struct Chain {
    std::vector<std::string> ids;
    std::vector<std::string> texts;
  };
  std::vector<Chain> chains;

  for (const auto& raw : lines) {
    std::string line = trimmed(raw);
    if (skipFlowchartLine(line)) continue;
    // The line with each bracketed label cut out, so that an arrow written inside a label is not
    // taken for a link. For example, api-gw[Gateway] -->|publishes| q[(events)] becomes api-gw
    // -->|publishes| q, giving the ids api-gw and q with the one text "publishes"; their labels
    // then make it a "publishes" edge from gateway to events.
    std::string bare;
    size_t last = 0;
    forEachMatch(nodeRe(), line, [&](const std::vector<std::string_view>& m) {
      std::string id(m[1]);
      labels[id] = std::string(m[4]);
      declared.push_back(id);
      size_t at = static_cast<size_t>(m[0].data() - line.data());
      bare.append(line, last, at - last);
      bare.append(id);
      last = at + m[0].size();
      return true;
    });
    bare.append(line, last, std::string::npos);

    Chain chain;
    size_t prev = 0;
    forEachMatch(arrowRe(), bare, [&](const std::vector<std::string_view>& m) {
      size_t at = static_cast<size_t>(m[0].data() - bare.data());
      chain.ids.push_back(trimmed(std::string_view(bare).substr(prev, at - prev)));
      chain.texts.push_back(trimmed(m[2]));
      prev = at + m[0].size();
      return true;
    });
    if (chain.texts.empty()) continue;
    // The piece after the last arrow closes the chain, so ids is one longer than texts, and
    // texts[i] belongs to the arrow between ids[i] and ids[i + 1].
    chain.ids.push_back(trimmed(std::string_view(bare).substr(prev)));
    chains.push_back(std::move(chain));
  }

  // A non-empty label decides alone: when EntityKey refuses it, the id is not tried instead.
  // "Order Service" is refused since its first word has no hyphen, dot or underscore; an
  // unlabelled id such as A fails for being shorter than three characters.
  auto resolve = [&](const std::string& id) -> std::optional<std::string> {
    auto it = labels.find(id);
    if (it != labels.end() && !it->second.empty()) return EntityKey(it->second);
    return EntityKey(id);
  };

  std::set<std::string> entities;
  for (const auto& id : declared)
    if (auto k = resolve(id)) entities.insert(*k);
  MermaidDiagram d;
  for (const auto& c : chains) {
    for (const auto& id : c.ids)
      if (auto k = resolve(id)) entities.insert(*k);
    for (size_t i = 0; i + 1 < c.ids.size(); ++i) {
      auto a = resolve(c.ids[i]);
      auto b = resolve(c.ids[i + 1]);
      if (!a || !b || *a == *b) continue;
      MermaidEdge e{*a, *b, RelFromLabel(c.texts[i]), c.texts[i]};
      if (std::find(d.Edges.begin(), d.Edges.end(), e) == d.Edges.end()) d.Edges.push_back(std::move(e));
    }
  }
  d.Entities.assign(entities.begin(), entities.end());
  return d;
}

// Reads top to bottom in one pass, so a message counts only if both its participants were declared
// above it with names EntityKey accepts.
MermaidDiagram readSequence(const std::vector<std::string>& lines) {
  std::map<std::string, std::string, std::less<>> participants;
  std::set<std::string> entities;
  MermaidDiagram d;
  for (const auto& line : lines) {
    re2::StringPiece name, as;
    if (RE2::FullMatch(line, partRe(), &name, &as)) {
      // An alias group that took no part in the match has a null data pointer; the participant's
      // id then serves as its name.
      std::string_view shown =
          as.data() != nullptr ? std::string_view(as.data(), as.size()) : std::string_view(name.data(), name.size());
      if (auto k = EntityKey(shown)) {
        participants[std::string(name.data(), name.size())] = *k;
        entities.insert(*k);
      }
      continue;
    }
    std::string from, to, text;
    if (RE2::FullMatch(line, messageRe(), &from, &to, &text)) {
      auto a = participants.find(from);
      auto b = participants.find(to);
      if (a == participants.end() || b == participants.end() || a->second == b->second) continue;
      // Unlike flowchart edges, repeated messages are kept as separate edges here.
      d.Edges.push_back(MermaidEdge{a->second, b->second, RelFromLabel(text), trimmed(text)});
    }
  }
  d.Entities.assign(entities.begin(), entities.end());
  return d;
}

// The first non-blank line after the first line of a diagram source, trimmed.
std::string evidenceSnippet(std::string_view source) {
  std::vector<std::string> lines = base::Split(source, "\n");
  // Starts past the first line, since a header such as "flowchart TD" could match the chunk of
  // another diagram. An empty result makes evidenceIndex::find fall back to the first chunk.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string t = trimmed(lines[i]);
    if (!t.empty()) return t;
  }
  return "";
}

class MermaidExtractor final : public Extractor {
 public:
  std::string Name() const override { return "mermaid"; }

  Result Extract(const Page& page, const std::vector<model::Chunk>& chunks,
                 const std::vector<Entity>& dictionary) const override {
    Result res;
    // evidenceIndex::find takes the front chunk as its fallback, so it must not be reached without
    // chunks.
    if (chunks.empty()) return res;
    // Most pages hold no diagram: the dictionary's blocked entities and the lower-cased chunks
    // are only gathered for one that does.
    const std::vector<std::string> blocks = mermaidBlocks(page);
    if (blocks.empty()) return res;
    // Only disabled entities block; one that is enabled but pending review does not. The check
    // also works when the dictionary holds just the unapproved entities, as these include all
    // disabled ones.
    std::set<std::string, std::less<>> blocked;
    for (const auto& e : dictionary)
      if (!e.Enabled) blocked.insert(e.Key);
    // Shared by all diagrams of the page: an entity is emitted once, while its "mentions" edge is
    // repeated per diagram with that diagram's evidence.
    std::set<std::string, std::less<>> added;
    const std::string src = "page:" + page.PageID;
    const evidenceIndex index(chunks);
    for (const auto& source : blocks) {
      std::string evidence = index.find(evidenceSnippet(source));
      MermaidDiagram d = ParseMermaid(source);
      for (const auto& key : d.Entities) {
        if (blocked.contains(key)) continue;
        if (added.insert(key).second)
          res.Entities.push_back(Entity{.Key = key,
                                        .Kind = "service",
                                        .Aliases = {},
                                        .Origin = "mermaid",
                                        .ReviewStatus = "approved",
                                        .Enabled = true});
        res.Edges.push_back(makeEdge(src, "entity:" + key, "mentions", Name(), "", evidence));
      }
      for (const auto& e : d.Edges) {
        if (blocked.contains(e.From) || blocked.contains(e.To)) continue;
        res.Edges.push_back(makeEdge("entity:" + e.From, "entity:" + e.To, e.Rel, Name(), e.Label, evidence));
      }
    }
    return res;
  }
};

}  // namespace

std::vector<std::string> mermaidBlocks(const Page& page) {
  std::vector<std::string> out;
  if (page.Format == "xhtml") {
    forEachMatch(xMermaidRe(), page.Body, [&](const std::vector<std::string_view>& m) {
      std::string_view name = m[1], inside = m[2];
      bool diagram = base::ToLower(name).find("mermaid") != std::string::npos;
      // A code macro counts only when its language parameter says mermaid, in whatever case.
      if (!diagram && name == "code") {
        auto lang = firstMatch(xLanguageRe(), inside);
        diagram = !lang.empty() && base::EqualFold(lang[1], "mermaid");
      }
      if (!diagram) return true;
      auto cdata = firstMatch(cdataRe(), inside);
      if (!cdata.empty()) out.emplace_back(cdata[1]);
      return true;
    });
  } else if (page.Format == "markdown") {
    forEachMatch(mdMermaidRe(), page.Body, [&](const std::vector<std::string_view>& m) {
      out.emplace_back(m[1]);
      return true;
    });
  }
  return out;
}

MermaidDiagram ParseMermaid(std::string_view source) {
  std::vector<std::string> lines = base::Split(source, "\n");
  size_t first = 0;
  // Blank lines and %% comments may precede the header that decides the diagram kind; a kind other
  // than the two below yields an empty diagram.
  while (first < lines.size()) {
    std::string t = trimmed(lines[first]);
    if (!t.empty() && !t.starts_with("%%")) break;
    ++first;
  }
  if (first >= lines.size()) return {};
  std::string header = base::ToLower(trimmed(lines[first]));
  std::vector<std::string> body(lines.begin() + static_cast<std::ptrdiff_t>(first) + 1, lines.end());
  if (header.starts_with("sequencediagram")) return readSequence(body);
  if (header.starts_with("flowchart") || header.starts_with("graph")) return readFlowchart(body);
  return {};
}

std::unique_ptr<const Extractor> newMermaidExtractor() { return std::make_unique<MermaidExtractor>(); }

}  // namespace lorewell::graph
