/*
 * Feeds small BPMN documents, built as strings, to parseBPMNSections and pins the sections or the
 * exact error that come back. Most inputs wrap a fragment with defs(), then go through mustParse()
 * when sections are expected or errorOf() when a refusal is. The expectations fix one section per
 * identified element inside a process, in document order, with text and references of elements
 * that have no id folded into the nearest identified ancestor. The rest covers refusals, size and
 * depth limits, and text that crosses a read boundary. The tests share no mutable state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/bpmn_sections.h"

namespace lorewell::documents {
namespace {

// Tests that need a root without the extra prefixes of defs() build their own from this URI, so
// both kinds of document are in the same namespace.
const std::string kNS = "http://www.omg.org/spec/BPMN/20100524/MODEL";

// A definitions root in the BPMN namespace (prefix bpmn) around `body`.
std::string defs(const std::string& body) {
  // The XML declaration with its line feed is exactly 39 bytes. Several refusal cases use
  // substr(39) to drop it and put something else before the root, so a change to this literal
  // means changing those offsets too.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<bpmn:definitions xmlns:bpmn=\"" +
         kNS +
         "\" "
         "xmlns:bpmndi=\"http://www.omg.org/spec/BPMN/20100524/DI\" "
         "xmlns:dc=\"http://www.omg.org/spec/DD/20100524/DC\" "
         "xmlns:camunda=\"http://camunda.org/schema/1.0/bpmn\" id=\"Defs\">" +
         body + "</bpmn:definitions>";
}

// A successful parse returns a marker text instead of failing here, so the caller's comparison
// reports it next to the expected message.
std::string errorOf(const std::string& xml, const std::string& file = "t.bpmn") {
  auto r = parseBPMNSections(file, xml);
  if (r) return "<no error>";
  return r.error().message();
}

// A refused document records a failure with the parser's message and yields an empty vector, so
// the test goes on. Callers must therefore assert the size before they index the result.
std::vector<model::ParsedSection> mustParse(const std::string& xml, const std::string& file = "t.bpmn") {
  auto r = parseBPMNSections(file, xml);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : std::vector<model::ParsedSection>{};
}

TEST(BPMNSections, WorkedExample) {
  // Default namespace instead of a prefix: the prefix does not matter.
  std::string xml = "<definitions xmlns=\"" + kNS +
                    "\" id=\"D\">"
                    "<process id=\"P1\" name=\"Order\" isExecutable=\"true\">"
                    "<startEvent id=\"S1\" name=\"Start\"/>"
                    "<sequenceFlow id=\"F1\" sourceRef=\"S1\" targetRef=\"T1\"/>"
                    "<userTask id=\"T1\" name=\"Check\"><documentation>Check the order</documentation></userTask>"
                    "</process></definitions>";
  auto ss = mustParse(xml, "Order.bpmn");
  struct Want {
    std::string heading, crumbs, content;
  };
  // The order is document order, not flow order: the sequence flow comes before the task it leads
  // to. An element without a name is headed by type and id alone, as "sequenceFlow F1" shows, and
  // the name attribute does not get a line of its own in the content.
  std::vector<Want> want = {
      {"process P1: Order", "Order.bpmn > process P1: Order", "BPMN process P1: Order\nisExecutable: true"},
      {"startEvent S1: Start", "Order.bpmn > process P1: Order > startEvent S1: Start", "BPMN startEvent S1: Start"},
      {"sequenceFlow F1", "Order.bpmn > process P1: Order > sequenceFlow F1",
       "BPMN sequenceFlow F1\nsourceRef: S1\ntargetRef: T1"},
      {"userTask T1: Check", "Order.bpmn > process P1: Order > userTask T1: Check",
       "BPMN userTask T1: Check\ndocumentation: Check the order"},
  };
  ASSERT_EQ(ss.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(ss[i].Heading, want[i].heading) << i;
    EXPECT_EQ(ss[i].Breadcrumbs, want[i].crumbs) << i;
    EXPECT_EQ(ss[i].Content, want[i].content) << i;
    // The level stays 2 for the process and for the elements inside it. Depth shows in the
    // breadcrumbs instead.
    EXPECT_EQ(ss[i].Level, 2);
    EXPECT_EQ(ss[i].ContentType, "text");
    EXPECT_TRUE(ss[i].TableHeader.empty());
    EXPECT_TRUE(ss[i].TableRows.empty());
  }
}

// Each case holds one complete document and the message it must produce. Where a document has two
// faults, the expected text also fixes which one is reported: a malformed comment followed by
// stray text gives the XML error, not the one about text outside the root.
TEST(BPMNSections, Refusals) {
  // The smallest process that is accepted. Cases that add a fault around it fail because of that
  // fault and not because a process is absent.
  const std::string proc = "<bpmn:process id=\"P\"/>";
  struct Case {
    const char* name;
    std::string xml;
    std::string want;  // exact message, or a prefix when it ends in ": "
  };
  // Some inputs depend on details that are easy to break. The UTF-16 strings pass an explicit
  // length because they contain zero bytes, at which a plain literal would end. The truncated case
  // cuts at byte 150, which is still inside the root's start tag. The duplicate id case with
  // escapes decodes to a quote and a tab, and the message must print them escaped again. The last
  // case repeats an attribute inside a foreign element, so skipped subtrees must still be well
  // formed.
  std::vector<Case> cases = {
      {"empty input", "", "BPMN definitions contain no processes"},
      {"only a comment", "<!-- nothing -->\n", "BPMN definitions contain no processes"},
      {"no process", defs("<bpmn:message id=\"M\"/>"), "BPMN definitions contain no processes"},
      {"doctype", "<!DOCTYPE definitions>" + defs(proc), "BPMN XML directives are not allowed"},
      {"entity bomb",
       "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
       "<!ENTITY e \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>" +
           defs("<bpmn:process id=\"P\"><bpmn:task id=\"T\"><bpmn:documentation>&e;&e;&e;</bpmn:documentation>"
                "</bpmn:task></bpmn:process>"),
       "BPMN XML directives are not allowed"},
      {"external entity", "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + defs(proc),
       "BPMN XML directives are not allowed"},
      {"latin-1 declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><bpmn:definitions xmlns:bpmn=\"" + kNS +
           "\"><bpmn:process id=\"P\"/></bpmn:definitions>",
       "parse BPMN XML: encoding \"ISO-8859-1\" declared but not supported"},
      {"utf-16 bytes", std::string("\xff\xfe<\0d\0/\0>\0", 10), "parse BPMN XML: document is not UTF-8"},
      {"utf-16 without a mark", std::string("<\0d\0/\0>\0", 8), "parse BPMN XML: document is not UTF-8"},
      {"undeclared entity", defs("<bpmn:process id=\"P\">&nbsp;</bpmn:process>"), "parse BPMN XML: "},
      {"truncated", defs(proc).substr(0, 150), "parse BPMN XML: "},
      {"mismatched end tag", defs("<bpmn:process id=\"P\"></bpmn:task>"), "parse BPMN XML: "},
      {"foreign root", "<definitions xmlns=\"http://example.com/other\"><process id=\"P\"/></definitions>",
       "expected one BPMN definitions root"},
      {"bpmn root not definitions", "<process xmlns=\"" + kNS + "\" id=\"P\"/>", "expected one BPMN definitions root"},
      {"second root", defs(proc) + "<bpmn:definitions xmlns:bpmn=\"" + kNS + "\"/>",
       "expected one BPMN definitions root"},
      {"text before root", "hello " + defs(proc), "text outside BPMN definitions"},
      {"text after root", defs(proc) + " trailing", "text outside BPMN definitions"},
      {"text after the XML declaration", "<?xml version=\"1.0\"?>\nhello" + defs(proc).substr(39),
       "text outside BPMN definitions"},
      {"entity reference before root", "&amp;" + defs(proc).substr(39), "text outside BPMN definitions"},
      {"CDATA before root", "<!-- c --><![CDATA[x]]>" + defs(proc).substr(39), "text outside BPMN definitions"},
      {"text after a comment after root", defs(proc) + "\n<!-- c --><?pi x?> x", "text outside BPMN definitions"},
      {"text after an empty root", "<definitions xmlns=\"" + kNS + "\"/>x", "text outside BPMN definitions"},
      {"second root after an empty root", "<definitions xmlns=\"" + kNS + "\"/><definitions/>",
       "expected one BPMN definitions root"},
      {"broken comment before text", "<!-- a -- b -->x" + defs(proc).substr(39), "parse BPMN XML: "},
      {"directive inside an element", defs("<bpmn:process id=\"P\"><!DOCTYPE x></bpmn:process>"),
       "BPMN XML directives are not allowed"},
      {"declaration after root", defs(proc) + "<!ELEMENT x ANY>", "BPMN XML directives are not allowed"},
      {"process without id", defs("<bpmn:process name=\"x\"/>"), "BPMN process must have id and belong to definitions"},
      {"nested process",
       defs("<bpmn:process id=\"P\"><bpmn:subProcess id=\"S\"><bpmn:process id=\"Q\"/></bpmn:subProcess>"
            "</bpmn:process>"),
       "BPMN process must have id and belong to definitions"},
      {"duplicate id across message and task",
       defs("<bpmn:message id=\"T1\" name=\"m\"/><bpmn:process id=\"P\"><bpmn:task id=\"T1\"/></bpmn:process>"),
       "duplicate BPMN id \"T1\""},
      {"duplicate id quoted with escapes",
       defs("<bpmn:process id=\"P\"><bpmn:task id=\"a&quot;b&#9;\"/><bpmn:task id=\"a&quot;b&#9;\"/></bpmn:process>"),
       "duplicate BPMN id \"a\\\"b\\t\""},
      {"malformed inside foreign element",
       defs(proc + "<bpmndi:BPMNDiagram id=\"X\"><dc:Bounds x=\"1\" x=\"2\"/></bpmndi:BPMNDiagram>"),
       "parse BPMN foreign element: "},
  };
  // The cases run in one loop with non-fatal checks, so one wrong message does not hide the
  // others. The case name in the output tells them apart.
  for (const auto& c : cases) {
    std::string got = errorOf(c.xml);
    // A want ending in ": " leaves the XML reader's own wording open, but some detail must follow
    // the prefix: the bare prefix fails because the size has to be greater. A want without that
    // ending must match the whole message.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BPMNSections, ReaderErrorStaysAttachedAsCause) {
  // An undeclared entity makes the XML reader fail, which gives an error that has an underlying
  // cause, unlike the refusals that state a BPMN rule.
  auto r = parseBPMNSections("t.bpmn", defs("<bpmn:process id=\"P\">&undefined;</bpmn:process>"));
  ASSERT_FALSE(r);
  // This must be a fatal check, since the next line dereferences the cause.
  ASSERT_NE(r.error().cause(), nullptr);
  // The outer message is the prefix joined to the cause's message, so callers can show one line
  // and still inspect the original error.
  EXPECT_EQ(r.error().message(), "parse BPMN XML: " + r.error().cause()->message());
}

TEST(BPMNSections, DeclaredUTF8InAnyCaseAndBOMAreAccepted) {
  // Built without defs() because that helper brings its own declaration, and an XML declaration is
  // allowed just once, at the very start of the document.
  std::string body = "<bpmn:definitions xmlns:bpmn=\"" + kNS + "\"><bpmn:process id=\"P\"/></bpmn:definitions>";
  EXPECT_EQ(mustParse("<?xml version=\"1.0\" encoding=\"utf-8\"?>" + body).size(), 1u);
  // The three bytes are the UTF-8 byte order mark. No declaration follows it here, so the mark
  // alone must not count as text before the root.
  EXPECT_EQ(mustParse("\xEF\xBB\xBF" + body).size(), 1u);
}

TEST(BPMNSections, TwoProcessesAreAcceptedHere) {
  auto ss =
      mustParse(defs("<bpmn:process id=\"A\"><bpmn:task id=\"TA\"/></bpmn:process>"
                     "<bpmn:process id=\"B\" name=\"Second\"><bpmn:task id=\"TB\"/></bpmn:process>"));
  // The sections are A, TA, B, TB, so index 2 is the second process. The breadcrumb of its task
  // must start again from B and carry nothing over from A.
  ASSERT_EQ(ss.size(), 4u);
  EXPECT_EQ(ss[2].Heading, "process B: Second");
  EXPECT_EQ(ss[3].Breadcrumbs, "t.bpmn > process B: Second > task TB");
}

TEST(BPMNSections, ExtensionParameters) {
  // 300 bytes is longer than the 256 that a value may keep, and with ASCII letters the cut falls
  // exactly at 256.
  std::string url(300, 'u');
  // 127 Cyrillic letters (254 bytes) and one ASCII byte put the 256th byte inside a letter.
  std::string cyr = "x";
  // The letter takes two bytes in UTF-8, so the string ends up 1 + 130 * 2 = 261 bytes long,
  // enough to be cut.
  for (int i = 0; i < 130; ++i) cyr += "ж";
  auto ss =
      mustParse(defs("<bpmn:process id=\"P\"><bpmn:serviceTask id=\"T\"><bpmn:extensionElements>"
                     "<camunda:inputOutput>"
                     "<camunda:inputParameter name=\"apiKey\">k-123</camunda:inputParameter>"
                     "<camunda:inputParameter name=\"password\">hunter2</camunda:inputParameter>"
                     "<camunda:inputParameter name=\"author\">someone</camunda:inputParameter>"
                     "<camunda:inputParameter name=\"url\">" +
                     url +
                     "</camunda:inputParameter>"
                     "<camunda:inputParameter name=\"note\">" +
                     cyr +
                     "</camunda:inputParameter>"
                     "<camunda:inputParameter camunda:name=\"region\">eu</camunda:inputParameter>"
                     "</camunda:inputOutput>"
                     "<camunda:clientSecret>s3cr3t</camunda:clientSecret>"
                     "<camunda:plain>top</camunda:plain>"
                     "</bpmn:extensionElements></bpmn:serviceTask></bpmn:process>"));
  // The process and the service task. The extension elements have no id, so they add lines to the
  // task and no sections of their own.
  ASSERT_EQ(ss.size(), 2u);
  const std::string& c = ss[1].Content;
  // These four checks look for the withheld values one by one, so a failure names the value that
  // got through. The full comparison below also proves that the labels of those entries are gone.
  EXPECT_EQ(c.find("k-123"), std::string::npos);
  EXPECT_EQ(c.find("hunter2"), std::string::npos);
  EXPECT_EQ(c.find("someone"), std::string::npos);
  EXPECT_EQ(c.find("s3cr3t"), std::string::npos);
  // 255 bytes are the "x" and 127 whole letters. Keeping 256 would leave half of the next letter
  // and make the text invalid UTF-8, so the cut has to move back by one.
  std::string cutCyr = cyr.substr(0, 255);
  // A line is made of the element's local name, its name attribute if there is one, and the value.
  // The "region" entry shows that a prefixed name attribute counts as well, "plain" shows an entry
  // without a name, and the inputOutput wrapper leaves no line.
  EXPECT_EQ(c,
            "BPMN serviceTask T"
            "\nextension inputParameter url: " +
                url.substr(0, 256) + "\nextension inputParameter note: " + cutCyr +
                "\nextension inputParameter region: eu"
                "\nextension plain: top");
}

TEST(BPMNSections, TextRunsAndNearestIdentifiedAncestor) {
  auto ss = mustParse(
      defs("<bpmn:documentation>about the definitions</bpmn:documentation>"
           "<bpmn:process id=\"P\">"
           "<bpmn:userTask id=\"T\"><bpmn:ioSpecification><bpmn:documentation>deep\n  note  </bpmn:documentation>"
           "</bpmn:ioSpecification>"
           "<bpmn:documentation>a &amp; b<![CDATA[ c <x> ]]>d<!-- cut -->e</bpmn:documentation>"
           "<bpmn:incoming>F</bpmn:incoming></bpmn:userTask>"
           "<bpmn:sequenceFlow id=\"F\" sourceRef=\"T\" targetRef=\"E\">"
           "<bpmn:conditionExpression>${ok}</bpmn:conditionExpression></bpmn:sequenceFlow>"
           "<bpmn:intermediateCatchEvent id=\"W\"><bpmn:timerEventDefinition id=\"TD\">"
           "<bpmn:timeDuration>PT5M</bpmn:timeDuration></bpmn:timerEventDefinition></bpmn:intermediateCatchEvent>"
           "</bpmn:process>"));
  // P, T, F, W and TD. The ioSpecification has no id and so no section, which is why its
  // documentation appears in T.
  ASSERT_EQ(ss.size(), 5u);
  EXPECT_EQ(ss[0].Content, "BPMN process P");  // the definitions' documentation is ignored
  // A run is trimmed at both ends but keeps its inner line feed and indentation, as in "deep\n
  // note". An escaped ampersand does not end a run, while a CDATA section and a comment do, so one
  // documentation element gives four lines. The text of "incoming" is left out.
  EXPECT_EQ(ss[1].Content,
            "BPMN userTask T\ndocumentation: deep\n  note\ndocumentation: a & b\ndocumentation: c <x>"
            "\ndocumentation: d\ndocumentation: e");
  EXPECT_EQ(ss[2].Content, "BPMN sequenceFlow F\nsourceRef: T\ntargetRef: E\nconditionExpression: ${ok}");
  // The timer definition has its own id, so the duration goes to its section rather than to the
  // enclosing event W at index 3.
  EXPECT_EQ(ss[4].Heading, "timerEventDefinition TD");
  EXPECT_EQ(ss[4].Breadcrumbs, "t.bpmn > process P > intermediateCatchEvent W > timerEventDefinition TD");
  EXPECT_EQ(ss[4].Content, "BPMN timerEventDefinition TD\ntimeDuration: PT5M");
}

TEST(BPMNSections, ReferencesGoToOwnAndEnclosingSection) {
  // Several references here name ids that the document does not define, such as Msg, Other and F9.
  // They are copied as text, and a dangling one is no error.
  auto ss =
      mustParse(defs("<bpmn:error id=\"Err\"/><bpmn:process id=\"P\">"
                     "<bpmn:boundaryEvent id=\"B\" attachedToRef=\"T\" cancelActivity=\"false\">"
                     "<bpmn:errorEventDefinition id=\"ED\" errorRef=\"Err\"/>"
                     "<bpmn:messageEventDefinition messageRef=\"Msg\"/></bpmn:boundaryEvent>"
                     "<bpmn:callActivity id=\"C\" calledElement=\"Other\" default=\"F9\"/></bpmn:process>"));
  // The error element stands outside the process and gets no section, though its id still takes
  // part in the duplicate check covered above.
  ASSERT_EQ(ss.size(), 4u);
  // The event shows its own attributes first, then the references of its child definitions in
  // document order. The error definition has an id and repeats errorRef in its own section below,
  // while the message definition has none and is visible just here.
  EXPECT_EQ(ss[1].Content,
            "BPMN boundaryEvent B\nattachedToRef: T\ncancelActivity: false\nerrorRef: Err\nmessageRef: Msg");
  EXPECT_EQ(ss[2].Content, "BPMN errorEventDefinition ED\nerrorRef: Err");
  EXPECT_EQ(ss[3].Content, "BPMN callActivity C\ncalledElement: Other\ndefault: F9");
}

TEST(BPMNSections, AttributesByLocalNameLaterWinsAmongVeryMany) {
  // A namespaced "name" after the plain one replaces it; 200,000 other attributes are read
  // once each (the cost is measured in bench/content).
  std::string many;
  // The names a0 to a199999 are all different, since a repeated attribute would make the document
  // malformed.
  for (int i = 0; i < 200000; ++i) many += " a" + std::to_string(i) + "=\"v\"";
  // The bulk sits between the two names, and sourceRef comes last, so the reader has to reach the
  // end of the list to get both values right.
  auto ss = mustParse(defs("<bpmn:process id=\"P\"><bpmn:task id=\"T\" name=\"first\"" + many +
                           " camunda:name=\"second\" sourceRef=\"S\"/></bpmn:process>"));
  ASSERT_EQ(ss.size(), 2u);
  // None of the filler attributes shows up: attributes the parser does not know add nothing to the
  // content.
  EXPECT_EQ(ss[1].Content, "BPMN task T: second\nsourceRef: S");
}

TEST(BPMNSections, DiagramInterchangeNeverReachesSections) {
  // The shape contains a BPMN task that reuses the id T. If the diagram were read rather than
  // skipped, this would be refused as a duplicate id, so a successful parse already proves the
  // skip.
  auto ss = mustParse(
      defs("<bpmn:process id=\"P\"><bpmn:task id=\"T\"/></bpmn:process>"
           "<bpmndi:BPMNDiagram id=\"Diagram\"><bpmndi:BPMNPlane id=\"Plane\" bpmnElement=\"P\">"
           "<bpmndi:BPMNShape id=\"T_di\" bpmnElement=\"T\"><dc:Bounds x=\"1\" y=\"2\" width=\"3\" height=\"4\"/>"
           "<bpmndi:BPMNLabel>label text</bpmndi:BPMNLabel>"
           "<bpmn:task id=\"T\"/></bpmndi:BPMNShape>"
           "</bpmndi:BPMNPlane></bpmndi:BPMNDiagram>"));
  ASSERT_EQ(ss.size(), 2u);
  for (const auto& s : ss) {
    EXPECT_EQ(s.Content.find("label"), std::string::npos);
    EXPECT_EQ(s.Content.find("_di"), std::string::npos);
  }
}

TEST(BPMNSections, NestingLimit) {
  // Returns a document whose deepest element sits at the given depth. For 128 that is definitions,
  // the process and 126 subprocesses.
  auto nested = [](int depth) {
    // definitions + process + (depth - 2) subprocesses.
    std::string open, close;
    for (int i = 0; i < depth - 2; ++i) {
      // Subprocesses without an id add depth but no sections, so the accepted document still
      // yields one.
      open += "<bpmn:subProcess>";
      close += "</bpmn:subProcess>";
    }
    return defs("<bpmn:process id=\"P\">" + open + close + "</bpmn:process>");
  };
  // The two calls pin both sides of the limit: 128 is accepted and 129 is refused.
  EXPECT_EQ(mustParse(nested(128)).size(), 1u);
  EXPECT_EQ(errorOf(nested(129)), "BPMN nesting exceeds 128 elements");

  // Skipped foreign subtrees do not count.
  std::string deep;
  // 300 levels would be far past the limit if they were BPMN elements. The dc prefix is declared
  // by defs(), so the subtree is well formed.
  for (int i = 0; i < 300; ++i) deep += "<dc:x>";
  for (int i = 0; i < 300; ++i) deep += "</dc:x>";
  EXPECT_EQ(mustParse(defs("<bpmn:process id=\"P\"/>" + deep)).size(), 1u);
}

TEST(BPMNSections, FileNameIsOnlyTheFirstBreadcrumb) {
  // The directory and the upper-case extension must come through unchanged in the breadcrumb and
  // stay out of the heading.
  auto ss = mustParse(defs("<bpmn:process id=\"P\" name=\"N\"/>"), "dir/ORDER.BPMN");
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].Breadcrumbs, "dir/ORDER.BPMN > process P: N");
  EXPECT_EQ(ss[0].Heading, "process P: N");
}

}  // namespace
}  // namespace lorewell::documents

namespace lorewell::documents {
namespace {

TEST(BPMNSections, TextAcrossTheReadBufferEdgeIsOneRun) {
  // The reader feeds expat in 1 MiB pieces; a comment pushes the documentation across the
  // first edge.
  const std::string head = "<bpmn:definitions xmlns:bpmn=\"" + kNS + "\"><bpmn:process id=\"P\"><!--";
  const std::string mid = "--><bpmn:task id=\"T\"><bpmn:documentation>";
  std::string text;
  // Escaped ampersands are spread through the text because character references can make an XML
  // reader deliver it in several pieces, even away from the buffer edge.
  for (int i = 0; i < 100; ++i) text += "line" + std::to_string(i) + " &amp; more ";
  // Drops the final space. A run is trimmed at its ends, so keeping the space would make the
  // expectation wrong.
  text = text.substr(0, text.size() - 1);
  const size_t edge = 1 << 20;
  // The padding is sized so that the documentation starts exactly 300 bytes before the edge. The
  // text is 1789 bytes long, which puts the edge inside "line17" and leaves 1489 bytes for the
  // second piece.
  std::string pad(edge - head.size() - mid.size() - 300, 'c');
  std::string xml = head + pad + mid + text + "</bpmn:documentation></bpmn:task></bpmn:process></bpmn:definitions>";
  // These two checks guard the setup: if head, mid or the text change length, the test fails here
  // instead of passing without crossing the edge.
  ASSERT_LT(head.size() + pad.size() + mid.size(), edge);
  ASSERT_GT(head.size() + pad.size() + mid.size() + text.size(), edge);
  auto ss = mustParse(xml);
  ASSERT_EQ(ss.size(), 2u);
  std::string want = text;
  // Searching again from at + 1 steps over the ampersand just written. The input has no doubly
  // escaped text, so one pass decodes it all.
  for (size_t at = want.find("&amp;"); at != std::string::npos; at = want.find("&amp;", at + 1))
    want.replace(at, 5, "&");
  // A run split at the edge would show up as a second "documentation: " line, so the comparison
  // with one line proves that the pieces were joined.
  EXPECT_EQ(ss[1].Content, "BPMN task T\ndocumentation: " + want);
}

}  // namespace
}  // namespace lorewell::documents
