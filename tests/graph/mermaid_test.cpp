// Mermaid diagrams: finding them, reading them, and the extractor's edges.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/mermaid.h"
#include "support/graph_helpers.h"

namespace lorewell::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseMermaidTest, FlowchartChainsAndLabels) {
  MermaidDiagram d = ParseMermaid("flowchart LR\n  orders-api -->|publishes OrderCreated| event-bus\n");
  EXPECT_THAT(d.Entities, ElementsAre("event-bus", "orders-api"));
  ASSERT_EQ(d.Edges.size(), 1u);
  // The arrow text plays two parts: the verb in it picks the relation "publishes", and the whole
  // text is kept as the label.
  EXPECT_EQ(d.Edges[0], (MermaidEdge{"orders-api", "event-bus", "publishes", "publishes OrderCreated"}));

  // One diagram mixes the awkward forms. Node IDs such as A or B are local to the diagram, and
  // edges are built from the keys that their bracketed labels resolve to. An arrow with an end
  // that has no key is dropped, as is one whose two ends share a key.
  d = ParseMermaid(
      "%% comment first\n\n"
      "graph TD\n"
      "  subgraph core\n"
      "  A[Order Service] --> B[billing-api]\n"  // A is refused, its edges go
      "  C[order-service (new)]\n"               // label cut at " ("
      "  C -.->|\"depends on\"| B\n"
      "  B --> D((ledger_db)) --> C\n"  // chain of three
      "  E{{auth-svc}}\n"               // declared without links
      "  B --- B2[billing-api]\n"       // both ends resolve to one key
      "  C -.->|depends on| B\n"        // the same arrow again: one edge
      "  end\n"
      "  style A fill:#f9f\n"
      "  classDef x fill:#fff\n");
  // Entities come out sorted and without repeats. "auth-svc" is there though no arrow touches it,
  // because a bare declaration is enough.
  EXPECT_THAT(d.Entities, ElementsAre("auth-svc", "billing-api", "ledger_db", "order-service"));
  // Edges keep source order. The chain B --> D --> C splits into two edges, B to D and D to C,
  // each with an empty label and so "calls". The quotes around "depends on" are stripped before
  // comparison, which is why the later unquoted arrow counts as a repeat.
  EXPECT_THAT(d.Edges, ElementsAre(MermaidEdge{"order-service", "billing-api", "depends_on", "depends on"},
                                   MermaidEdge{"billing-api", "ledger_db", "calls", ""},
                                   MermaidEdge{"ledger_db", "order-service", "calls", ""}));
}

TEST(ParseMermaidTest, SequenceDiagrams) {
  // Messages name participants by alias, and the alias leads to the key through its "as" text: GW
  // becomes "api-gateway". A participant without an alias, like auth-svc, stands for itself.
  MermaidDiagram d = ParseMermaid(
      "sequenceDiagram\n"
      "  actor User as user\n"
      "  participant GW as api-gateway\n"
      "  participant PS as Payment Service\n"  // refused: not mapped
      "  participant auth-svc\n"
      "  User->>GW: POST /pay\n"
      "  GW->>auth-svc: check token\n"
      "  GW->>auth-svc: check token\n"  // repeated messages repeat
      "  GW->>PS: charge\n"             // PS unmapped
      "  GW->>Ghost: hello\n"           // never declared
      "  GW-->>User: 200\n"             // other arrow kinds are ignored
      "  auth-svc->GW: publishes token event\n");
  EXPECT_THAT(d.Entities, ElementsAre("api-gateway", "auth-svc", "user"));
  // Six messages use a solid arrow, and two of them are lost because PS and Ghost have no key.
  // Unlike flowchart edges, a repeated message is not merged, so "check token" appears twice. Both
  // "->>" and "->" count as solid arrows.
  EXPECT_THAT(d.Edges, ElementsAre(MermaidEdge{"user", "api-gateway", "calls", "POST /pay"},
                                   MermaidEdge{"api-gateway", "auth-svc", "calls", "check token"},
                                   MermaidEdge{"api-gateway", "auth-svc", "calls", "check token"},
                                   MermaidEdge{"auth-svc", "api-gateway", "publishes", "publishes token event"}));
}

TEST(ParseMermaidTest, OtherDiagramKindsGiveNothing) {
  // The arrows in the first two sources would be valid in a flowchart, so the header line must
  // decide whether the body is read.
  for (const char* src : {"classDiagram\n  A --> B\n", "stateDiagram-v2\n  s1 --> s2\n", "", "%% only\n\n"}) {
    MermaidDiagram d = ParseMermaid(src);
    EXPECT_THAT(d.Entities, IsEmpty()) << src;
    EXPECT_THAT(d.Edges, IsEmpty()) << src;
  }
}

// The inner text is inserted unescaped, so callers supply their own parameters and CDATA sections.
std::string Macro(const std::string& name, const std::string& inside) {
  return "<ac:structured-macro ac:name=\"" + name + "\" ac:schema-version=\"1\">" + inside + "</ac:structured-macro>";
}

TEST(MermaidBlocksTest, FindsMacrosAndFences) {
  // Five macros, two hits. A "code" macro counts when its language is mermaid after trimming and
  // case folding, so " Mermaid " passes and "java" does not. A mermaid macro without CDATA gives
  // nothing, and neither does a diagram inside an "info" macro.
  std::string body = Macro("mermaid-cloud", "<ac:plain-text-body><![CDATA[graph LR\nA-->B]]></ac:plain-text-body>") +
                     Macro("code",
                           "<ac:parameter ac:name=\"language\"> Mermaid </ac:parameter>"
                           "<ac:plain-text-body><![CDATA[flowchart TD\nC-->D]]></ac:plain-text-body>") +
                     Macro("code",
                           "<ac:parameter ac:name=\"language\">java</ac:parameter>"
                           "<ac:plain-text-body><![CDATA[graph LR\nX-->Y]]></ac:plain-text-body>") +
                     Macro("mermaid", "<ac:plain-text-body>no cdata</ac:plain-text-body>") +
                     Macro("info", "<![CDATA[graph LR\nI-->J]]>");
  Page page{.PageID = "p1", .Format = "xhtml", .Body = body};
  EXPECT_THAT(mermaidBlocks(page), ElementsAre("graph LR\nA-->B", "flowchart TD\nC-->D"));

  Page md{.PageID = "p1",
          .Format = "markdown",
          .Body = "text\n```mermaid\ngraph LR\nE-->F\n```\n```js\nx\n```\n```mermaid title\nsequenceDiagram\n```"};
  // Fenced blocks keep their final newline, which the CDATA blocks above do not have. Extra words
  // after "mermaid" on the fence line do not stop a match.
  EXPECT_THAT(mermaidBlocks(md), ElementsAre("graph LR\nE-->F\n", "sequenceDiagram\n"));

  // The body still holds the fences; the page format alone switches the search off.
  md.Format = "bpmn";
  EXPECT_THAT(mermaidBlocks(md), IsEmpty());
}

TEST(MermaidExtractorTest, EdgesPerDiagramAndBlockedEntities) {
  // The page carries this diagram twice, so the test can tell what is repeated per diagram from
  // what is merged per page.
  std::string diagram =
      "graph LR\n"
      "  orders-api -->|publishes OrderCreated| event-bus\n"
      "  orders-api --> legacy-db\n"
      "  orders-api --> new-cache\n";
  Page page{.PageID = "p1",
            .Format = "markdown",
            .Body = "```mermaid\n" + diagram + "```\n\n```mermaid\n" + diagram + "```\n"};
  // The letter case of "orderCreated" differs from the diagram, so finding c2 requires a
  // comparison that ignores case.
  std::vector<model::Chunk> chunks = {TextChunk("c1", "intro"),
                                      TextChunk("c2", "orders-api -->|publishes orderCreated| event-bus")};
  // legacy-db is disabled: no mention, no diagram edge. new-cache is only pending: kept.
  std::vector<Entity> dict = {Dict("legacy-db", {}, false), Dict("new-cache", {}, true, "pending")};
  Result r = RunExtractor("mermaid", page, chunks, dict);

  // Expected output of a single diagram: the mentions come first in key order, then the diagram
  // edges in source order.
  std::vector<std::string> one = {"page:p1 -mentions-> entity:event-bus", "page:p1 -mentions-> entity:new-cache",
                                  "page:p1 -mentions-> entity:orders-api",
                                  "entity:orders-api -publishes-> entity:event-bus",
                                  "entity:orders-api -calls-> entity:new-cache"};
  std::vector<std::string> both = one;
  // Edges are not merged across diagrams: five for each, ten in total.
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(EdgeStrings(r.Edges), both);
  for (const auto& e : r.Edges) {
    EXPECT_EQ(e.EvidenceChunkID, "c2");
    EXPECT_EQ(e.Extractor, "mermaid");
    EXPECT_DOUBLE_EQ(e.Weight, RelationWeight(e.Rel));
  }
  // Index 3 is the first diagram's publishes edge, after its three mentions.
  EXPECT_EQ(r.Edges[3].Label, "publishes OrderCreated");

  std::vector<std::string> keys;
  for (const auto& e : r.Entities) {
    keys.push_back(e.Key);
    EXPECT_EQ(e.Origin, "mermaid");
    // This holds for new-cache too, although its dictionary entry is pending.
    EXPECT_TRUE(IsApproved(e));
  }
  EXPECT_THAT(keys, ElementsAre("event-bus", "new-cache", "orders-api"));  // each once per page
  // Without chunks there is nothing to cite as evidence, so no edges are made.
  EXPECT_THAT(RunExtractor("mermaid", page, {}, dict).Edges, IsEmpty());
}

}  // namespace
}  // namespace lorewell::graph
