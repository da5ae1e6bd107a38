// The BPMN model: what one reading of a definition keeps, and where. Its refusals are the
// section reader's and are tested there (tests/documents/bpmn_sections_test.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpmn/definition.h"

namespace lorewell::bpmn {
namespace {

using ::testing::ElementsAre;

// The root tag stays open: each test appends its own body and the closing tag. The di prefix is
// bound to a namespace other than BPMN's, so di elements stand for content foreign to the model.
const std::string kOpen =
    "<bpmn:definitions xmlns:bpmn=\"http://www.omg.org/spec/BPMN/20100524/MODEL\" "
    "xmlns:camunda=\"http://camunda.org/schema/1.0/bpmn\" xmlns:di=\"urn:di\" id=\"Defs\">";

// Each element as "kind id ^parent [process]", content as a list of "child kind", "text" or
// "ext local/name: text".
std::vector<std::string> shape(const Definition& def) {
  std::vector<std::string> out;
  for (const Element& el : def.elements) {
    std::string line = el.kind + " " + el.id + " ^" + std::to_string(el.parent) + " [" + el.process + "]";
    for (const Content& c : el.content) {
      switch (c.kind) {
        case Content::Kind::kElement:
          // c.element is an index into def.elements, so a child prints only its kind here and gets
          // its own line at that index.
          line += " {" + def.elements[c.element].kind + "}";
          break;
        case Content::Kind::kText:
          line += " '" + c.text + "'";
          break;
        case Content::Kind::kExtensionText:
          line += " ext(" + c.extension + "/" + c.extensionName + ": " + c.text + ")";
          break;
      }
    }
    out.push_back(line);
  }
  return out;
}

// Parents are indexes into the same list: the task is element 2, so its documentation and incoming
// lines carry ^2. The extensionElements tag gets no line; its texts land in the task's content
// under the local name of the tag around them.
TEST(BPMNDefinition, ElementsTextsAndExtensionsInDocumentOrder) {
  auto def = Parse(kOpen +
                   "<bpmn:process id=\"P\">"
                   "<bpmn:task id=\"T\" name=\"plain\" camunda:name=\"shown\" sourceRef=\"S\">"
                   "<bpmn:documentation> a <![CDATA[b]]> </bpmn:documentation>"
                   "<bpmn:extensionElements>top<camunda:field camunda:name=\"url\">u</camunda:field>"
                   "<camunda:field>v</camunda:field></bpmn:extensionElements>"
                   "<di:shape><bpmn:documentation>never</bpmn:documentation></di:shape>"
                   "<bpmn:incoming>F</bpmn:incoming></bpmn:task></bpmn:process>"
                   "<bpmn:message id=\"M\"/></bpmn:definitions>");
  ASSERT_TRUE(def) << def.error().message();
  // The documentation shows how runs are cut: " a " is trimmed to 'a', the CDATA section stays a
  // second run 'b', and the blank after it leaves nothing.
  EXPECT_THAT(shape(*def), ElementsAre("definitions Defs ^-1 [] {process} {message}", "process P ^0 [P] {task}",
                                       "task T ^1 [P] {documentation} ext(extensionElements/: top) "
                                       "ext(field/url: u) ext(field/: v) {incoming}",
                                       "documentation  ^2 [P] 'a' 'b'", "incoming  ^2 [P] 'F'", "message M ^0 []"));
  const Element& task = def->elements[2];
  EXPECT_EQ(task.name, "plain");
  EXPECT_EQ(task.label, "shown");  // the later "name", whatever its namespace
  EXPECT_EQ(task.Attribute("sourceRef"), "S");
  EXPECT_EQ(task.Attribute("name"), "plain");
  // A missing attribute reads as an empty string, just as a present but empty one would.
  EXPECT_EQ(task.Attribute("missing"), "");
  EXPECT_THAT(def->processTags, ElementsAre("P"));
}

TEST(BPMNDefinition, ProcessTagsCountWhereTheModelDoesNotLook) {
  auto def = Parse(kOpen +
                   "<bpmn:process id=\"A\"><bpmn:extensionElements><bpmn:process id=\"B\"/></bpmn:extensionElements>"
                   "</bpmn:process><di:plane><bpmn:process/><bpmn:process id=\"C\"/></di:plane></bpmn:definitions>");
  ASSERT_TRUE(def) << def.error().message();
  // A process without an id still adds an empty string, so the list's size is the number of
  // process tags.
  EXPECT_THAT(def->processTags, ElementsAre("A", "B", "", "C"));
  EXPECT_EQ(def->elements.size(), 2u);  // the definitions and process A only
}

}  // namespace
}  // namespace lorewell::bpmn
