// The BPMN extractor finds the element cards that the section reader and the chunker write,
// also where small cards were merged into one chunk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "content/chunker.h"
#include "documents/bpmn_sections.h"
#include "graph/bpmn_extractor.h"
#include "graph/graph.h"
#include "graph/internal.h"

namespace lorewell::graph {
namespace {

// Runs one small process through the whole path: section reader, chunker with its default
// settings, then the extractor. The same XML is both split into cards and handed over as the page
// body, so the cards and the elements come from one source. The test then reads the elements
// independently and looks for each one's key in the extractor's result. A card lost in merging
// would leave its element without an entity.
constexpr const char* kXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<bpmn:definitions xmlns:bpmn="http://www.omg.org/spec/BPMN/20100524/MODEL" id="Defs">
  <bpmn:process id="Order" name="Заказ" isExecutable="true">
    <bpmn:startEvent id="Start" name="Начало"/>
    <bpmn:sequenceFlow id="Flow_1" sourceRef="Start" targetRef="Check"/>
    <bpmn:userTask id="Check" name="Проверить заказ">
      <bpmn:documentation>Менеджер проверяет состав заказа и адрес доставки.</bpmn:documentation>
    </bpmn:userTask>
    <bpmn:sequenceFlow id="Flow_2" sourceRef="Check" targetRef="Pay"/>
    <bpmn:callActivity id="Pay" name="Оплата" calledElement="Payment"/>
    <bpmn:boundaryEvent id="Late" name="Просрочка" attachedToRef="Check">
      <bpmn:timerEventDefinition><bpmn:timeDuration>P1D</bpmn:timeDuration></bpmn:timerEventDefinition>
    </bpmn:boundaryEvent>
    <bpmn:endEvent id="urn:end/1"/>
  </bpmn:process>
</bpmn:definitions>)";

TEST(BPMNCardsTest, EveryElementFindsItsCardInChunkedCards) {
  const std::string pageID = "bpmn-" + std::string(64, 'a');
  auto sections = documents::parseBPMNSections("Order.bpmn", kXML);
  ASSERT_TRUE(sections) << sections.error().message();
  // The source line pushes each section's own text off the start, so an element card must also be
  // found behind other lines.
  for (auto& s : *sections)
    s.Content =
        "Source: src; kind: git; environment: prod; definition_id: ; process_key: Order; version: 1\n" + s.Content;
  model::RawPage raw{.PageID = pageID, .SpaceKey = "BPMN", .Title = "Order", .Version = 1, .URL = "u"};
  auto chunks = content::NewChunker(content::kDefaultChunkerConfig).ChunkSections(*sections, raw);
  ASSERT_TRUE(chunks) << chunks.error().message();
  ASSERT_LT(chunks->size(), sections->size());  // small cards were merged

  Page page{.PageID = pageID, .SpaceKey = "BPMN", .Title = "Order", .Format = "bpmn", .Body = kXML};
  Result r = registry().at("bpmn")->Extract(page, *chunks, {});

  auto elements = parseGraphBPMN(kXML);
  ASSERT_TRUE(elements);
  std::set<std::string> keys;
  for (const auto& e : r.Entities) keys.insert(e.Key);
  for (const auto& el : *elements)
    EXPECT_TRUE(keys.contains(bpmnKey(pageID, "element", el.id))) << "no card found for " << el.id;
  // No process in the document has the id Payment, so the call's target is keyed as a reference
  // and not as an element.
  EXPECT_TRUE(keys.contains(bpmnKey(pageID, "reference", "Payment")));

  std::set<std::string> rels;
  for (const auto& e : r.Edges) rels.insert(e.Rel);
  // The set sorts the names and drops repeats, hence the alphabetical order. The error_handler
  // comes from Late, a timer event attached to Check.
  EXPECT_THAT(rels, ::testing::ElementsAre("calls", "contains", "error_handler", "sequence_flow"));
}

}  // namespace
}  // namespace lorewell::graph
