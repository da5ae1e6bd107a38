// The BPMN extractor: reading definitions and the graph of admitted elements.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "graph/bpmn_extractor.h"
#include "support/graph_helpers.h"

namespace lorewell::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the BPMN reader by itself first, then the extractor that builds a graph from its
// elements. Doc wraps a fragment in a definitions root. The fixture pairs such a document with
// chunks holding element cards and with dictionary entries that can block an element, and the
// extractor has to combine all three. Edges and Short turn the result back into readable lines,
// which the tests compare in order. Card texts, their position in the list and the expected chunk
// ids depend on one another and have to change together.
constexpr const char* kOpen =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<bpmn:definitions xmlns:bpmn="http://www.omg.org/spec/BPMN/20100524/MODEL"
    xmlns:bpmndi="http://www.omg.org/spec/BPMN/20100524/DI" xmlns:camunda="http://camunda.org/schema/1.0/bpmn")";

// The opening constant stops before the ">" of the root tag, so root_attrs can still add
// attributes to it. The tests use this to give the root an id, which then becomes the parent of
// the processes.
std::string Doc(const std::string& inside, const std::string& root_attrs = "") {
  return std::string(kOpen) + root_attrs + ">" + inside + "</bpmn:definitions>";
}

TEST(ParseGraphBPMNTest, RefusesAnythingButOneDefinitionsDocument) {
  std::string nested;
  // Inside definitions and process these 130 levels reach a depth of 132, past the 128 that is
  // still accepted. They have no ids, which is allowed for anything but a process, so depth alone
  // is at fault.
  for (int i = 0; i < 130; ++i) nested += "<bpmn:subProcess>";
  for (int i = 0; i < 130; ++i) nested += "</bpmn:subProcess>";
  // Most bodies differ from a valid document in one respect. The duplicate id pairs a message
  // outside the process with a task inside it, so ids must be unique across the document. The cut
  // at 200 characters falls inside the root start tag. In the latin-1 case substr(38) removes the
  // 38-character UTF-8 declaration, which leaves only the new one. The UTF-16 string is given its
  // length of 10, since it would otherwise end at its first zero byte.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"doctype", "<!DOCTYPE x>" + Doc(R"(<bpmn:process id="P"/>)")},
      {"other namespace",
       R"(<definitions xmlns="urn:other"><process xmlns="http://www.omg.org/spec/BPMN/20100524/MODEL" id="P"/></definitions>)"},
      {"no process", Doc(R"(<bpmn:message id="M"/>)")},
      {"process without id", Doc("<bpmn:process/>")},
      {"nested process",
       Doc(R"(<bpmn:process id="P"><bpmn:subProcess id="S"><bpmn:process id="Q"/></bpmn:subProcess></bpmn:process>)")},
      {"duplicate id", Doc(R"(<bpmn:message id="X"/><bpmn:process id="P"><bpmn:task id="X"/></bpmn:process>)")},
      {"text outside", Doc(R"(<bpmn:process id="P"/>)") + "tail"},
      {"second root", Doc(R"(<bpmn:process id="P"/>)") + Doc(R"(<bpmn:process id="Q"/>)")},
      {"malformed", Doc(R"(<bpmn:process id="P"><bpmn:task id="T"></bpmn:process>)")},
      {"truncated", Doc(R"(<bpmn:process id="P"/>)").substr(0, 200)},
      {"too deep", Doc(R"(<bpmn:process id="P">)" + nested + "</bpmn:process>")},
      {"latin-1", R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + Doc(R"(<bpmn:process id="P"/>)").substr(38)},
      {"utf-16", std::string("\xff\xfe<\0d\0/\0>\0", 10)},
  };
  for (const auto& [what, body] : bad) EXPECT_FALSE(parseGraphBPMN(body).has_value()) << what;

  // A skipped element is itself one of the nested elements: opened inside 128 open ones
  // (definitions, process, 126 subprocesses) it is the 129th.
  auto under128 = [](const std::string& innermost) {
    std::string open, close;
    for (int i = 0; i < 126; ++i) {
      open += "<bpmn:subProcess>";
      close += "</bpmn:subProcess>";
    }
    return Doc(R"(<bpmn:process id="P">)" + open + innermost + close + "</bpmn:process>");
  };
  EXPECT_TRUE(parseGraphBPMN(under128("")).has_value());
  EXPECT_FALSE(parseGraphBPMN(under128("<bpmndi:BPMNShape/>")).has_value());
  EXPECT_FALSE(parseGraphBPMN(under128("<bpmn:extensionElements/>")).has_value());

  // Foreign content and extensions are skipped whole: their ids and depth do not count.
  std::string deepForeign;
  // If this content were read, it would be refused twice over: 200 levels are more than 128, and
  // the id P repeats that of the process.
  for (int i = 0; i < 200; ++i) deepForeign += "<camunda:x id=\"P\">";
  for (int i = 0; i < 200; ++i) deepForeign += "</camunda:x>";
  EXPECT_TRUE(parseGraphBPMN(Doc(R"(<bpmn:process id="P"><bpmn:extensionElements><bpmn:task id="P"/>)"
                                 "</bpmn:extensionElements>" +
                                 deepForeign + "</bpmn:process>"))
                  .has_value());
}

TEST(ParseGraphBPMNTest, RecordsElementsWithReferences) {
  auto els = parseGraphBPMN(Doc(R"(
  <bpmn:error id="E1"/>
  <bpmn:process id="P" name="Main">
    <!-- a comment --><?pi x?>
    <bpmn:sequenceFlow id="F" sourceRef="A" targetRef="B">
      <bpmn:conditionExpression>${a}<![CDATA[ && b}]]></bpmn:conditionExpression>
    </bpmn:sequenceFlow>
    <bpmn:boundaryEvent id="BE" attachedToRef="A">
      <bpmn:errorEventDefinition errorRef="E1"/>
    </bpmn:boundaryEvent>
    <bpmn:sendTask id="A">
      <bpmn:dataOutputAssociation><bpmn:sourceRef>D1</bpmn:sourceRef><bpmn:targetRef>D2</bpmn:targetRef></bpmn:dataOutputAssociation>
    </bpmn:sendTask>
    <bpmn:intermediateThrowEvent id="I"><bpmn:documentation>DX</bpmn:documentation><bpmn:sourceRef>D3</bpmn:sourceRef></bpmn:intermediateThrowEvent>
  </bpmn:process>)",
                                R"( id="Defs")"));
  ASSERT_TRUE(els.has_value());
  // The five are P, F, BE, A and I, in document order. The error E1, declared outside the process,
  // is not among them, and neither are the children without an id.
  ASSERT_EQ(els->size(), 5u);
  const auto& p = (*els)[0];
  EXPECT_EQ(p.id, "P");
  EXPECT_EQ(p.kind, "process");
  // A process takes the id of the definitions root as its parent. Its own id is also its process
  // value.
  EXPECT_EQ(p.parent, "Defs");
  EXPECT_EQ(p.process, "P");
  const auto& f = (*els)[1];
  EXPECT_EQ(f.parent, "P");
  EXPECT_EQ(f.source, "A");
  EXPECT_EQ(f.target, "B");
  EXPECT_EQ(f.condition, "${a}&& b}");  // trimmed pieces, joined as they are
  EXPECT_EQ((*els)[2].attachedTo, "A");
  // The reference stands on the nested errorEventDefinition. That has no id and thus no record of
  // its own, so the value goes to the boundary event around it.
  EXPECT_EQ((*els)[2].errorRef, "E1");
  EXPECT_EQ((*els)[3].dataRef, "D1");  // the first reference text of a task's association wins
  EXPECT_EQ((*els)[4].dataRef, "");    // reference texts count only for tasks and associations
}

// Colons separate the parts of a key, and an id may hold colons itself. Encoding each byte as two
// hex digits keeps the parts apart: in urn:x/y the colon becomes 3a and the slash 2f.
TEST(BPMNKeyTest, HexEncodesPageAndElementIDs) {
  EXPECT_EQ(bpmnKey("bpmn-1", "element", "urn:x/y"), "bpmn:" + base::HexEncode("bpmn-1") + ":element:75726e3a782f79");
  EXPECT_EQ(bpmnKey("p", "reference", "A"), "bpmn:70:reference:41");
}

// Each element here serves a case. DIA1 has an id and owns its data reference, while the
// association in T2 has none and leaves it to the task. T6 sits in SP2, which the dictionary
// disables. T7 has a card only on another page. F5 runs from P1 into P2. CA1 calls a process of
// this document, CA2 and CA3 share an outside target, and CA4 and CA5 call targets that the
// dictionary blocks. F1 to F4 vary name and condition to show which one becomes the label.
constexpr const char* kProcesses = R"(
  <bpmn:error id="Err1" name="Payment failed"/>
  <bpmn:collaboration id="C1">
    <bpmn:participant id="Part1" processRef="P1"/>
    <bpmn:messageFlow id="MF1" sourceRef="T1" targetRef="P2T1"/>
  </bpmn:collaboration>
  <bpmn:process id="P1" name="Order">
    <bpmn:startEvent id="S1" name="Start"/>
    <bpmn:sequenceFlow id="F1" sourceRef="S1" targetRef="T1"/>
    <bpmn:userTask id="T1" name="Check">
      <bpmn:extensionElements><camunda:properties><camunda:property name="x" value="y"/></camunda:properties>
        <bpmn:documentation id="X1"/></bpmn:extensionElements>
      <bpmn:dataInputAssociation id="DIA1"><bpmn:sourceRef>DO1</bpmn:sourceRef><bpmn:targetRef>T1_in</bpmn:targetRef></bpmn:dataInputAssociation>
    </bpmn:userTask>
    <bpmn:sequenceFlow id="F4" name="to gateway" sourceRef="T1" targetRef="G1"/>
    <bpmn:exclusiveGateway id="G1"/>
    <bpmn:sequenceFlow id="F2" name="yes" sourceRef="G1" targetRef="T2"><bpmn:conditionExpression><![CDATA[${ok}]]></bpmn:conditionExpression></bpmn:sequenceFlow>
    <bpmn:sequenceFlow id="F3" sourceRef="G1" targetRef="T3"><bpmn:conditionExpression>${ok}</bpmn:conditionExpression></bpmn:sequenceFlow>
    <bpmn:serviceTask id="T2" name="Charge">
      <bpmn:dataOutputAssociation><bpmn:targetRef>DO1</bpmn:targetRef></bpmn:dataOutputAssociation>
    </bpmn:serviceTask>
    <bpmn:task id="T3"/>
    <bpmn:boundaryEvent id="B1" attachedToRef="T2"><bpmn:errorEventDefinition errorRef="Err1"/></bpmn:boundaryEvent>
    <bpmn:boundaryEvent id="B2" name="Timeout" attachedToRef="T1">
      <bpmn:timerEventDefinition id="TD1"><bpmn:timeDuration>PT1H</bpmn:timeDuration></bpmn:timerEventDefinition>
    </bpmn:boundaryEvent>
    <bpmn:dataObject id="DO1"/>
    <bpmn:dataObjectReference id="DOR1" dataObjectRef="DO1"/>
    <bpmn:callActivity id="CA1" calledElement="P2"/>
    <bpmn:callActivity id="CA2" calledElement="External"/>
    <bpmn:callActivity id="CA3" calledElement="External"/>
    <bpmn:callActivity id="CA4" calledElement="Blocked"/>
    <bpmn:callActivity id="CA5" calledElement="BlockedRef"/>
    <bpmn:subProcess id="SP2"><bpmn:task id="T6"/></bpmn:subProcess>
    <bpmn:task id="T7"/>
    <bpmn:task id="urn:x/y"/>
    <bpmn:sequenceFlow id="F5" sourceRef="T1" targetRef="P2T1"/>
  </bpmn:process>
  <bpmn:process id="P2" name="Sub"><bpmn:task id="P2T1"/></bpmn:process>
  <bpmndi:BPMNDiagram id="D1"><bpmndi:BPMNPlane id="DP1" bpmnElement="P1"/></bpmndi:BPMNDiagram>
)";

// The page, its chunks and the node keys are all built from this id. The expected strings spell it
// out, as in bpmn-1-002, so a new value has to be carried over there.
const std::string kPage = "bpmn-1";

// Writes the heading twice, first behind the file name and then on a line of its own after "BPMN
// ". For task T3 that line is "BPMN task T3", with ": name" added if there is one. The extractor
// has to match it to the end: "BPMN task T3 lookalike" is not a card for T3.
std::string Card(const std::string& kind, const std::string& id, const std::string& name = "") {
  std::string heading = kind + " " + id + (name.empty() ? "" : ": " + name);
  return "Order.bpmn > " + heading + "\n\nBPMN " + heading + "\nsome: attribute";
}

// Holds the two inputs that decide admission. An element enters the graph if a chunk of its page
// carries its card and the dictionary has no disabled or pending entry under its key.
class BPMNExtractorTest : public ::testing::Test {
 protected:
  BPMNExtractorTest() {
    std::vector<std::string> texts = {
        Card("process", "P1", "Order"),
        Card("startEvent", "S1", "Start") + "\n" + Card("sequenceFlow", "F1"),  // two cards in one chunk
        Card("userTask", "T1", "Check"),
        Card("dataInputAssociation", "DIA1"),
        Card("sequenceFlow", "F4", "to gateway"),
        Card("exclusiveGateway", "G1"),
        Card("sequenceFlow", "F2", "yes"),
        Card("sequenceFlow", "F3"),
        Card("serviceTask", "T2", "Charge") + "\nBPMN task T3 lookalike",  // not T3's card
        Card("task", "T3"),
        Card("boundaryEvent", "B1"),
        Card("boundaryEvent", "B2", "Timeout"),
        Card("timerEventDefinition", "TD1"),
        Card("dataObject", "DO1"),
        Card("dataObjectReference", "DOR1"),
        Card("callActivity", "CA1") + "\n" + Card("callActivity", "CA2") + "\n" + Card("callActivity", "CA3"),
        Card("callActivity", "CA4") + "\n" + Card("callActivity", "CA5"),
        Card("subProcess", "SP2"),
        Card("task", "T6"),
        Card("task", "urn:x/y"),
        Card("sequenceFlow", "F5"),
        Card("process", "P2", "Sub"),
        Card("task", "P2T1"),
    };
    // Chunk numbers start at 1, so the second text becomes bpmn-1-002 and T3's card, the tenth,
    // bpmn-1-010. Inserting a text shifts the evidence ids expected below.
    for (size_t i = 0; i < texts.size(); ++i)
      chunks_.push_back(TextChunk(model::ChunkIDFor(kPage, static_cast<int64_t>(i) + 1), texts[i], kPage));
    chunks_.push_back(TextChunk("other-001", Card("task", "T7"), "other"));  // another page's card
    // SP2 has a card but is disabled, so it must stay out. Blocked and BlockedRef are call targets
    // that no process defines, one blocked under the element key and the other under the reference
    // key. Either entry is enough to suppress the calls edge.
    dict_ = {Dict(bpmnKey(kPage, "element", "SP2"), {}, false),
             Dict(bpmnKey(kPage, "element", "Blocked"), {}, true, "pending"),
             Dict(bpmnKey(kPage, "reference", "BlockedRef"), {}, false), Dict("unrelated")};
  }

  Page BPMNPage(const std::string& root_attrs = "") const {
    return Page{
        .PageID = kPage, .SpaceKey = "BPMN", .Title = "Order", .Format = "bpmn", .Body = Doc(kProcesses, root_attrs)};
  }

  // Node keys written back with the readable ids.
  static std::string Short(std::string node) {
    for (const char* cat : {"element", "reference"}) {
      std::string prefix = "entity:bpmn:" + base::HexEncode(kPage) + ":" + cat + ":";
      if (node.starts_with(prefix)) {
        std::string hex = node.substr(prefix.size()), id;
        // Two hex digits make one byte, so 5431 reads back as T1.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
          id += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        // cat is a plain character pointer. Wrapping the literal in a string makes this compare
        // the text and not the addresses.
        return std::string(cat == std::string("element") ? "el:" : "ref:") + id;
      }
    }
    return node;
  }
  // Writes each edge as "source -relation-> target [label]" and leaves the brackets out when the
  // label is empty. It also checks extractor name and weight, so each test that calls it gets
  // those checks. They are EXPECTs because a fatal assertion cannot be used in a function that
  // returns a value.
  static std::vector<std::string> Edges(const Result& r) {
    std::vector<std::string> out;
    for (const auto& e : r.Edges) {
      out.push_back(Short(e.Src) + " -" + e.Rel + "-> " + Short(e.Dst) + (e.Label.empty() ? "" : " [" + e.Label + "]"));
      EXPECT_EQ(e.Extractor, "bpmn");
      EXPECT_DOUBLE_EQ(e.Weight, RelationWeight(e.Rel));
    }
    return out;
  }

  std::vector<model::Chunk> chunks_;
  std::vector<Entity> dict_;
};

TEST_F(BPMNExtractorTest, BuildsTheGraphOfAdmittedElements) {
  Result r = RunExtractor("bpmn", BPMNPage(), chunks_, dict_);
  // For each element the edge from its parent comes first, then the relation it makes itself. A
  // flow is labelled by its condition, else its name, else its id: F2 shows ${ok} although it is
  // named yes, F4 its name and F1 its id. F5 is contained but gives no sequence_flow, since T1 and
  // P2T1 lie in different processes. CA4 and CA5 keep their place in P1 and lose only their calls.
  // T6 has no contains edge because its parent SP2 is not admitted.
  EXPECT_THAT(
      Edges(r),
      ElementsAre("page:bpmn-1 -contains-> el:P1 [Order]", "el:P1 -contains-> el:S1 [Start]", "el:P1 -contains-> el:F1",
                  "el:S1 -sequence_flow-> el:T1 [F1]", "el:P1 -contains-> el:T1 [Check]", "el:T1 -contains-> el:DIA1",
                  "el:DIA1 -uses_data-> el:DO1 [DO1]", "el:P1 -contains-> el:F4 [to gateway]",
                  "el:T1 -sequence_flow-> el:G1 [to gateway]", "el:P1 -contains-> el:G1",
                  "el:P1 -contains-> el:F2 [yes]", "el:G1 -sequence_flow-> el:T2 [${ok}]", "el:P1 -contains-> el:F3",
                  "el:G1 -sequence_flow-> el:T3 [${ok}]", "el:P1 -contains-> el:T2 [Charge]",
                  "el:T2 -uses_data-> el:DO1 [DO1]", "el:P1 -contains-> el:T3", "el:P1 -contains-> el:B1",
                  "el:T2 -error_handler-> el:B1 [Err1]", "el:P1 -contains-> el:B2 [Timeout]",
                  "el:T1 -error_handler-> el:B2 [Timeout]", "el:B2 -contains-> el:TD1", "el:P1 -contains-> el:DO1",
                  "el:P1 -contains-> el:DOR1", "el:DOR1 -uses_data-> el:DO1 [DO1]", "el:P1 -contains-> el:CA1",
                  "el:CA1 -calls-> el:P2 [P2]", "el:P1 -contains-> el:CA2", "el:CA2 -calls-> ref:External [External]",
                  "el:P1 -contains-> el:CA3", "el:CA3 -calls-> ref:External [External]", "el:P1 -contains-> el:CA4",
                  "el:P1 -contains-> el:CA5", "el:P1 -contains-> el:urn:x/y", "el:P1 -contains-> el:F5",
                  "page:bpmn-1 -contains-> el:P2 [Sub]", "el:P2 -contains-> el:P2T1"));

  std::vector<std::string> entities;
  for (const auto& e : r.Entities) {
    entities.push_back(Short("entity:" + e.Key) + " " + e.Kind);
    EXPECT_EQ(e.Origin, "bpmn");
    EXPECT_TRUE(IsApproved(e));
  }
  // Entities follow document order too, T6 included although nothing contains it. The reference
  // comes last and once, even though both CA2 and CA3 call External. Counted from zero, urn:x/y is
  // at 22, the index used below.
  EXPECT_THAT(
      entities,
      ElementsAre("el:P1 bpmn_process", "el:S1 bpmn_startEvent", "el:F1 bpmn_sequenceFlow", "el:T1 bpmn_userTask",
                  "el:DIA1 bpmn_dataInputAssociation", "el:F4 bpmn_sequenceFlow", "el:G1 bpmn_exclusiveGateway",
                  "el:F2 bpmn_sequenceFlow", "el:F3 bpmn_sequenceFlow", "el:T2 bpmn_serviceTask", "el:T3 bpmn_task",
                  "el:B1 bpmn_boundaryEvent", "el:B2 bpmn_boundaryEvent", "el:TD1 bpmn_timerEventDefinition",
                  "el:DO1 bpmn_dataObject", "el:DOR1 bpmn_dataObjectReference", "el:CA1 bpmn_callActivity",
                  "el:CA2 bpmn_callActivity", "el:CA3 bpmn_callActivity", "el:CA4 bpmn_callActivity",
                  "el:CA5 bpmn_callActivity", "el:T6 bpmn_task", "el:urn:x/y bpmn_task", "el:F5 bpmn_sequenceFlow",
                  "el:P2 bpmn_process", "el:P2T1 bpmn_task", "ref:External bpmn_reference"));
  // Keys stay hex after the category, whatever the id holds.
  EXPECT_EQ(r.Entities[22].Key, "bpmn:" + base::HexEncode(kPage) + ":element:75726e3a782f79");

  // Each edge points at the card of the element that made it.
  auto evidenceOf = [&](const std::string& line) {
    // Edges writes one line per edge in the same order, so the index of a line is also the index
    // of its edge.
    auto edges = Edges(r);
    for (size_t i = 0; i < edges.size(); ++i)
      if (edges[i] == line) return r.Edges[i].EvidenceChunkID;
    // No chunk has this id, so an expected edge that is missing fails the comparison.
    return std::string("?");
  };
  // F1 shares chunk 2 with S1, so an edge can rest on the second card of a chunk.
  EXPECT_EQ(evidenceOf("el:S1 -sequence_flow-> el:T1 [F1]"), "bpmn-1-002");
  // This is the card of the flow F3, not that of G1 in chunk 6 or T3 in chunk 10.
  EXPECT_EQ(evidenceOf("el:G1 -sequence_flow-> el:T3 [${ok}]"), "bpmn-1-008");
  // The lookalike line in chunk 9 comes earlier, so a looser match would have given bpmn-1-009.
  EXPECT_EQ(evidenceOf("el:P1 -contains-> el:T3"), "bpmn-1-010");
  EXPECT_EQ(evidenceOf("el:T2 -error_handler-> el:B1 [Err1]"), "bpmn-1-011");
}

TEST_F(BPMNExtractorTest, DefinitionsWithIDLeaveProcessesUnattached) {
  Result r = RunExtractor("bpmn", BPMNPage(R"( id="Defs_1")"), chunks_, dict_);
  auto edges = Edges(r);
  // The full graph has 37 edges. Only the two from the page to P1 and P2 drop out, because the
  // processes now have Defs_1 as parent and that has no card. All 27 entities stay.
  EXPECT_EQ(edges.size(), 35u);
  for (const auto& e : edges) EXPECT_FALSE(e.starts_with("page:")) << e;
  EXPECT_EQ(edges[0], "el:P1 -contains-> el:S1 [Start]");
  EXPECT_EQ(r.Entities.size(), 27u);
}

TEST_F(BPMNExtractorTest, NothingForOtherPagesOrBadBodies) {
  Page page = BPMNPage();
  // Each case starts from a fresh page and spoils one thing, so that an empty result has a single
  // cause.
  page.Format = "xhtml";
  EXPECT_THAT(RunExtractor("bpmn", page, chunks_, dict_).Edges, IsEmpty());
  page = BPMNPage();
  // A second root makes the reader refuse the whole body, so nothing is kept from the valid part
  // before it.
  page.Body += "<extra/>";
  Result r = RunExtractor("bpmn", page, chunks_, dict_);
  EXPECT_THAT(r.Edges, IsEmpty());
  EXPECT_THAT(r.Entities, IsEmpty());
  // Without chunks there are no cards, and so no element is admitted.
  EXPECT_THAT(RunExtractor("bpmn", BPMNPage(), {}, dict_).Edges, IsEmpty());
  page = BPMNPage();
  page.PageID = "";
  EXPECT_THAT(RunExtractor("bpmn", page, chunks_, dict_).Edges, IsEmpty());
}

}  // namespace
}  // namespace lorewell::graph
