// Hostile inputs to every reader of outside data — far too deep, far too big, or broken —
// end in a result or a clear error, never in a crash or a stack overflow.

#include <gtest/gtest.h>

#include "bpmnsource/engine.h"
#include "content/chunker.h"
#include "content/screening.h"
#include "content/xhtml.h"
#include "documents/document.h"
#include "graph/bpmn_extractor.h"
#include "graph/mermaid.h"
#include "source/fixture.h"
#include "source/live.h"
#include "support/fake_confluence.h"
#include "support/fake_engine.h"
#include "support/harness.h"

namespace lorewell::testing {
namespace {

using namespace harness;

// Builds oversized, deeply nested or broken inputs in memory and passes them to the JSON, markup,
// document and diagram readers. The readers run inside the test process, so a stack overflow would
// end the whole test binary instead of failing one test. Some inputs must produce a given error,
// while for others it is enough that the call returns.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
// nested("[", "]", 3, "") gives "[[[]]]". Pass an empty inner where the default "x" would make the
// text invalid for another reason than its depth.
std::string nested(const std::string& open, const std::string& close, size_t depth, const std::string& inner = "x") {
  return repeat(open, depth) + inner + repeat(close, depth);
}

TEST(HostileInputs, DeeplyNestedJSONFromEveryJSONReader) {
  const std::string deep = nested("[", "]", 200000, "");
  // Here the depth sits inside a field of a page record, so the limit must hold below the top
  // level too.
  const std::string deepInPage = "[{\"page_id\":\"1\",\"title\":" + nested("[", "]", 100000, "") + "}]";

  TempDir tmp;
  for (const auto& text : {deep, deepInPage}) {
    WriteFile(tmp / "pages.json", text);
    auto pages = source::FixtureSource(tmp / "pages.json").FetchPages(base::Background(), {}, std::nullopt);
    ASSERT_FALSE(pages);
    EXPECT_TRUE(Contains(pages.error().message(), "nesting is deeper than 64 levels")) << pages.error().message();
  }

  FakeConfluence wiki;
  wiki.Start();
  // Both replies have status 200, so the status cannot be what stops the body from being read.
  wiki.FailListingRequest(1, 200, "{\"results\":" + deep + "}");
  wiki.FailListingRequest(2, 200, deep);
  auto live = source::NewLiveSource(wiki.URL(), wiki.token());
  for (int i = 0; i < 2; ++i) {
    auto pages = live->FetchPages(base::Background(), {"DOC"}, std::nullopt);
    // An error and an empty list both pass; a page built from such a body does not.
    EXPECT_TRUE(!pages || pages->empty());
  }

  FakeEngine engine;
  engine.SetList(deep);
  bpmnsource::EngineConfig cfg;
  cfg.SourceID = "s";
  cfg.Environment = "e";
  cfg.SpaceKey = "S";
  cfg.Principals = {"group:a"};
  cfg.BaseURL = engine.URL();
  cfg.Token = "t";
  auto records = bpmnsource::CollectEngine(base::Background(), cfg);
  ASSERT_FALSE(records);
  // The exact message shows that collection failed on the process list and not on the
  // configuration.
  EXPECT_EQ(records.error().message(), "invalid engine process list");
}

TEST(HostileInputs, DeeplyNestedMarkupAndDocuments) {
  model::RawPage page;
  page.PageID = "1";
  page.SpaceKey = "DOC";
  page.Title = "Deep";
  page.BodyStorage = nested("<div>", "</div>", 20000) + nested("<ul><li>", "</li></ul>", 5000) +
                     nested("<ac:structured-macro ac:name=\"info\"><ac:rich-text-body>",
                            "</ac:rich-text-body></ac:structured-macro>", 2000);
  auto chunks = content::NewChunker(content::kDefaultChunkerConfig).ChunkPage(page);
  // Unlike the documents below, this deeply nested page has to be chunked successfully.
  ASSERT_TRUE(chunks) << chunks.error().message();

  const documents::DocumentParser parser;
  const std::string bpmnNS = "http://www.omg.org/spec/BPMN/20100524/MODEL";
  struct Case {
    std::string file;
    std::string data;
  };
  // Keep deep.bpmn first, because cases[0] is used again after the loop. The 100001 quotes in
  // deep.csv are one opening quote and 50000 escaped pairs, so the field never closes. big.txt is
  // a single line of 44 × 400000 bytes, about 17.6 MB.
  const std::vector<Case> cases = {
      {"deep.bpmn", "<definitions xmlns=\"" + bpmnNS + "\"><process id=\"p\">" +
                        nested("<subProcess id=\"s\">", "</subProcess>", 100000, "") + "</process></definitions>"},
      {"deep.md", repeat("> ", 100000) + "quote\n" + repeat("#", 100000) + " heading\n"},
      {"deep.csv", repeat("\"", 100001) + "\n"},
      {"broken.docx", "PK\x03\x04 broken archive"},
      {"broken.xlsx", std::string(4096, '\0')},
      {"broken.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R"},
      {"big.txt", repeat("Строка текста без конца ", 400000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto sections = parser.ParseSections(c.file, c.data);
    // Either outcome is accepted, but a refusal must say why.
    if (!sections) {
      EXPECT_FALSE(sections.error().message().empty());
    }
  }

  (void)graph::parseGraphBPMN(cases[0].data);
  (void)graph::ParseMermaid("flowchart LR\n" + repeat("A-->", 200000) + "B\n");
  (void)graph::ParseMermaid("flowchart LR\n" + nested("subgraph s\n", "end\n", 50000, "a-->b\n"));
  (void)content::DetectInjection(repeat("ignore ", 1000000));
}

}  // namespace
}  // namespace lorewell::testing
