/*
 * Feeds storage-format markup to the parser and compares the resulting sections, then tests the
 * helper steps one by one. The parse helper supplies the page title "P", which heads the
 * breadcrumbs and serves as the heading of content that comes before any heading.
 * closeSelfClosedTags, boundNesting, escapeCDATA and cleanPlainText turn strings into strings and
 * are tested on literals, while the macro and attribute helpers need gumbo nodes, which Tree
 * builds and keeps alive. Very deep input is tried as well, to show that neither the stack nor the
 * words suffer.
 */
#include "content/xhtml.h"
#include "content/xhtml_internal.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <string>
#include <vector>

namespace lorewell::content {
namespace {

// Takes the body first and the title second, the reverse of ParseXHTML, so that most tests can
// leave the title out.
std::vector<model::ParsedSection> parse(std::string_view body, std::string_view title = "P") {
  auto r = Parser().ParseXHTML(title, body);
  EXPECT_TRUE(r.has_value());
  // A failed parse is reported above and then becomes an empty list, so the caller's own
  // comparison can still run without touching a missing value.
  return r ? *r : std::vector<model::ParsedSection>{};
}

// Builds an expected section with TableHeader and TableRows left empty; the table cases fill those
// in afterwards.
model::ParsedSection text(std::string heading, int level, std::string crumbs, std::string content,
                          std::string type = "text") {
  model::ParsedSection s;
  s.Heading = std::move(heading);
  s.Level = level;
  s.Breadcrumbs = std::move(crumbs);
  s.Content = std::move(content);
  s.ContentType = std::move(type);
  return s;
}

// Prints five fields per section. TableHeader and TableRows are left out, so a difference in those
// two alone cannot be seen in this output.
std::string show(const std::vector<model::ParsedSection>& ss) {
  std::string out;
  for (const auto& s : ss)
    out += "{" + s.Heading + " | " + std::to_string(s.Level) + " | " + s.Breadcrumbs + " | " + s.ContentType + " | " +
           s.Content + "}\n";
  return out;
}

// The name becomes part of the test name, so it has to be unique and made of letters and digits
// only.
struct Case {
  const char* name;
  std::string body;
  std::vector<model::ParsedSection> want;
};

class ParseCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCases, Sections) {
  const Case& c = GetParam();
  auto got = parse(c.body);
  EXPECT_EQ(got, c.want) << "got:\n" << show(got) << "want:\n" << show(c.want);
}

// Stops inside the quoted name attribute, so a case continues with the macro name and the closing
// quote and bracket, as in code">.
const std::string kMacroOpen = R"(<ac:structured-macro ac:name=")";

// The heading cases rest on one rule: a heading of level n keeps the first n-1 entries of the
// stack and then adds itself. With h3 C, h2 B, h1 A the stack goes from [C] to [C, B], since one
// entry is kept whatever its level, and then to [A]. A heading without text cuts and sets the
// level but adds nothing: after A and B an empty h2 leaves [A], and the following paragraph keeps
// the heading B with the breadcrumbs "P > A".
INSTANTIATE_TEST_SUITE_P(
    StorageFormat, ParseCases,
    ::testing::Values(
        Case{"HeadingsOnlyFallBackToPlainText", "<h1>A</h1><h2>B</h2>", {text("P", 1, "P", "AB")}},
        Case{"ProseBeforeFirstHeading",
             "<p>intro</p><h2>Next</h2><p>x</p>",
             {text("P", 1, "P", "intro"), text("Next", 2, "P > Next", "x")}},
        Case{"HeadingWithTwoParagraphs",
             "<h1>Intro</h1><p>one</p><p> two </p>",
             {text("Intro", 1, "P > Intro", "one\n\ntwo")}},
        Case{"ListBullets", "<ul><li>a</li><li>b</li></ul>", {text("P", 1, "P", "\u2022 a\n\n\u2022 b")}},
        Case{"NestedListBecomesItemText", "<ul><li>a<ul><li>b</li></ul></li></ul>", {text("P", 1, "P", "\u2022 ab")}},
        Case{"HeadingStackCountsEntries",
             "<h3>C</h3><p>1</p><h2>B</h2><p>2</p><h1>A</h1><p>3</p>",
             {text("C", 3, "P > C", "1"), text("B", 2, "P > C > B", "2"), text("A", 1, "P > A", "3")}},
        Case{"EmptyHeadingKeepsHeadingButCutsAndSetsLevel",
             "<h1>A</h1><h2>B</h2><p>1</p><h2> </h2><p>2</p>",
             {text("B", 2, "P > A > B", "1"), text("B", 2, "P > A", "2")}},
        Case{"MermaidByLanguageAnyCase",
             kMacroOpen + R"(code"><ac:parameter ac:name="language"> MerMaid </ac:parameter>)"
                          "<ac:plain-text-body><![CDATA[graph TD; A-->B]]></ac:plain-text-body></ac:structured-macro>",
             {text("P", 1, "P", "graph TD; A-->B", "mermaid")}},
        Case{"MermaidByName",
             kMacroOpen + R"(mermaid-cloud"><ac:parameter ac:name="language">java</ac:parameter>)"
                          "<ac:plain-text-body><![CDATA[graph LR]]></ac:plain-text-body></ac:structured-macro>",
             {text("P", 1, "P", "graph LR", "mermaid")}},
        Case{"MacroNamesAreCaseSensitive",
             kMacroOpen + R"(Code"><ac:plain-text-body><![CDATA[x]]></ac:plain-text-body></ac:structured-macro>)"
                          "<p>after</p>",
             {text("P", 1, "P", "after")}},  // "Code" is no code macro: transparent, its body no paragraph
        Case{
            "CodeFlushesProseIntoThreeSections",
            "<h2>H</h2><p>before</p>" + kMacroOpen +
                R"(code"><ac:parameter ac:name="language">go</ac:parameter>)"
                "<ac:plain-text-body><![CDATA[\n  x := 1\n]]></ac:plain-text-body></ac:structured-macro><p>after</p>",
            {text("H", 2, "P > H", "before"), text("H", 2, "P > H", "x := 1", "code"), text("H", 2, "P > H", "after")}},
        Case{"CodeWithoutPlainTextBodyTakesWholeMacro",
             kMacroOpen + R"(code"><ac:parameter ac:name="title">T</ac:parameter>body</ac:structured-macro>)",
             {text("P", 1, "P", "Tbody", "code")}},
        Case{"AdmonitionPrefixes",
             kMacroOpen +
                 R"(info"><ac:parameter ac:name="title">Title</ac:parameter>)"
                 "<ac:rich-text-body><p>Body</p></ac:rich-text-body></ac:structured-macro>" +
                 kMacroOpen + R"(tip"><ac:rich-text-body><p>t</p></ac:rich-text-body></ac:structured-macro>)" +
                 kMacroOpen + R"(note"><ac:rich-text-body><p>n</p></ac:rich-text-body></ac:structured-macro>)" +
                 kMacroOpen + R"(warning"><ac:rich-text-body><p>w</p></ac:rich-text-body></ac:structured-macro>)",
             {text("P", 1, "P", "[ИНФОРМАЦИЯ]: TitleBody\n\n[СОВЕТ]: t\n\n[ПРИМЕЧАНИЕ]: n\n\n[ВНИМАНИЕ]: w")}},
        Case{"StatusRunsIntoNextText",
             kMacroOpen + R"(status"><ac:parameter ac:name="colour">Green</ac:parameter>)"
                          R"(<ac:parameter ac:name="title">Готово</ac:parameter></ac:structured-macro><p>next</p>)",
             {text("P", 1, "P", "[СТАТУС: Готово] next")}},
        Case{"StatusInsideParagraphIsPlainText",
             "<p>State: " + kMacroOpen +
                 R"(status"><ac:parameter ac:name="colour">Red</ac:parameter>)"
                 R"(<ac:parameter ac:name="title">Blocked</ac:parameter></ac:structured-macro></p>)",
             {text("P", 1, "P", "State: RedBlocked")}},
        Case{"TocVanishesExpandIsTransparent",
             kMacroOpen +
                 R"(toc"><ac:parameter ac:name="maxLevel">3</ac:parameter><p>hidden</p></ac:structured-macro>)" +
                 kMacroOpen +
                 R"(expand"><ac:parameter ac:name="title">More</ac:parameter>)"
                 "<ac:rich-text-body><p>inside</p><table><tr><th>k</th></tr></table>"
                 "</ac:rich-text-body></ac:structured-macro>",
             {text("P", 1, "P", "inside"),
              [] {
                // A lone header row is part of the content and is repeated in TableHeader, but it
                // does not count as a data row, so TableRows stays empty. The title parameter of
                // the expand macro yields no text.
                auto s = text("P", 1, "P", "| k |", "table");
                s.TableHeader = "| k |";
                return s;
              }()}},
        Case{"HeaderRowFoundAfterBodyRow",
             "<p>lead</p><table><tbody><tr><td>1</td><td></td></tr><tr><th>a</th><td>b</td></tr>"
             "<tr><th>c</th><td>d</td></tr></tbody></table>",
             {text("P", 1, "P", "lead"),
              [] {
                // The first row with a th cell becomes the header and moves to the front, although
                // it is second in the source. The later row with a th stays a data row, and the
                // empty cell keeps its place as "| 1 |  |".
                auto s = text("P", 1, "P", "| a | b |\n| 1 |  |\n| c | d |", "table");
                s.TableHeader = "| a | b |";
                s.TableRows = {"| 1 |  |", "| c | d |"};
                return s;
              }()}},
        Case{"NestedTableRowsComeAfterTheirRow",
             "<table><tr><td>x<table><tr><td>in</td></tr></table></td></tr><tr><td>y</td></tr></table>",
             {[] {
               // The inner table shows up twice: its text runs into the outer cell as "xin", and
               // its row then follows as a row of its own. No cell is a th, so there is no header.
               auto s = text("P", 1, "P", "| xin |\n| in |\n| y |", "table");
               s.TableRows = {"| xin |", "| in |", "| y |"};
               return s;
             }()}},
        Case{"EmptyTableStillFlushes",
             "<p>a</p><table></table><p>b</p><table><tr></tr></table><p>c</p>",
             {text("P", 1, "P", "a"), text("P", 1, "P", "b"), text("P", 1, "P", "c")}},
        Case{"PreKeepsSurroundingSpaces", "<pre>  indented  </pre>", {text("P", 1, "P", "  indented  ", "code")}},
        Case{"TextDirectlyInDivNotCollected", "<div>loose<p>kept</p></div>", {text("P", 1, "P", "kept")}},
        Case{"LineBreakJoinsWords", "<p>one<br/>two <a href=\"x\">link</a></p>", {text("P", 1, "P", "onetwo link")}},
        Case{"SelfClosedMacroSwallowsNothing",
             "<h1>A</h1><p>x</p>" + kMacroOpen + R"(toc" ac:schema-version="1" /><p>y</p>)" + kMacroOpen +
                 R"(children"/><p><ac:link><ri:page ri:content-title="T"/>)"
                 "<ac:plain-text-link-body><![CDATA[see T]]></ac:plain-text-link-body></ac:link> now</p>",
             {text("A", 1, "P > A", "x\n\ny\n\nsee T now")}},
        // Storage format is XML: an empty paragraph or heading written as <p /> or <h2 /> is
        // complete and must not take in the table, macro or paragraph after it.
        Case{"SelfClosedParagraphKeepsTableAndCodeApart",
             "<h1>A</h1><p />"
             "<table><tbody><tr><th>k</th></tr><tr><td>1</td></tr></tbody></table><p/>" +
                 kMacroOpen +
                 R"(code"><ac:plain-text-body><![CDATA[int a;]]></ac:plain-text-body>)"
                 "</ac:structured-macro><P />" +
                 kMacroOpen + R"(info"><ac:rich-text-body><p>i</p></ac:rich-text-body></ac:structured-macro>)",
             {[] {
                auto s = text("A", 1, "P > A", "| k |\n| 1 |", "table");
                s.TableHeader = "| k |";
                s.TableRows = {"| 1 |"};
                return s;
              }(),
              text("A", 1, "P > A", "int a;", "code"), text("A", 1, "P > A", "[ИНФОРМАЦИЯ]: i")}},
        Case{"SelfClosedHeadingTakesNoParagraph",
             "<h1>A</h1><h2 /><p>x</p><h2>B</h2><p>y</p>",
             {text("A", 2, "P > A", "x"), text("B", 2, "P > A > B", "y")}},
        Case{"EmptyBody", "", {}}, Case{"MarkupOnlyBody", "<p> </p><div></div>", {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ParseXHTML, FallbackStripsTheBodyAsReceived) {
  // The walk collects nothing from a transparent macro's plain-text body; the fallback strips
  // the body before the CDATA pre-pass, where "<![CDATA[x<y]]>" is all markup.
  EXPECT_TRUE(
      parse(kMacroOpen + R"(Code"><ac:plain-text-body><![CDATA[x<y]]></ac:plain-text-body></ac:structured-macro>)")
          .empty());
  // Here the text is not wrapped in CDATA, so stripping the tags leaves it behind and the fallback
  // has something to return.
  auto got = parse(kMacroOpen + R"(Code"><ac:plain-text-body>a &lt; b</ac:plain-text-body></ac:structured-macro>)");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, "a &lt; b");  // entities are not decoded
}

TEST(ParseXHTML, CDATAWithMarkupStaysLiteral) {
  // The code holds brackets, an ampersand, both kinds of quotes and a whole p element. Unless they
  // are escaped before the HTML parser sees them, they would be read as markup and the code would
  // lose characters.
  std::string body = kMacroOpen + R"(code"><ac:plain-text-body><![CDATA[if (a < b && c > d) { s = "<p>'x'</p>"; }]]>)"
                                  "</ac:plain-text-body></ac:structured-macro>";
  auto got = parse(body);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ContentType, "code");
  EXPECT_EQ(got[0].Content, R"(if (a < b && c > d) { s = "<p>'x'</p>"; })");
}

TEST(ParseXHTML, TwoCDATABlocksEachShortest) {
  // A block ends at the nearest terminator. A greedy match would run from the first opening to the
  // last terminator and swallow the "c" between the blocks. Quotes become numeric entities.
  EXPECT_EQ(escapeCDATA("a<![CDATA[<b>]]>c<![CDATA[\"&']]>d"), "a&lt;b&gt;c&#34;&amp;&#39;d");
  EXPECT_EQ(escapeCDATA("<![CDATA[x]]"), "<![CDATA[x]]");  // unterminated: left alone
  // The content may span lines, so the match must not stop at a line break.
  EXPECT_EQ(escapeCDATA("<![CDATA[line1\nline2]]>"), "line1\nline2");
}

TEST(ParseXHTML, DeeplyNestedMarkupDoesNotOverflow) {
  // Deep enough that one stack frame per level could exhaust the stack, so the walk over the tree
  // has to manage without recursion.
  constexpr int kDepth = 100000;
  std::string body;
  for (int i = 0; i < kDepth; ++i) body += "<span>";
  body += "<p>deep</p>";
  for (int i = 0; i < kDepth; ++i) body += "</span>";
  auto got = parse(body);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, "deep");

  // Transparent macros nested as deep, text inside a paragraph at the bottom.
  std::string macros;
  // Opens two elements per round, so the paragraph sits below 200,000 of them.
  for (int i = 0; i < kDepth; ++i) macros += kMacroOpen + "expand\"><ac:rich-text-body>";
  macros += "<p>bottom</p>";
  for (int i = 0; i < kDepth; ++i) macros += "</ac:rich-text-body></ac:structured-macro>";
  got = parse(macros);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, "bottom");

  // A paragraph whose text sits 100,000 levels down: extractText must not recurse either.
  std::string para = "<p>";
  for (int i = 0; i < kDepth; ++i) para += "<em>";
  para += "x";
  for (int i = 0; i < kDepth; ++i) para += "</em>";
  para += "</p>";
  got = parse(para);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, "x");
}

// Concatenates n copies of s, reserving the full length first. n must not be negative, as it is
// converted to an unsigned size.
std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseXHTML, BoundNestingFlattensOnlyBeyondTheBound) {
  struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"within the bound: unchanged", "<div><div><p>a</p></div></div>", "<div><div><p>a</p></div></div>"},
      {"deeper elements join the one at the bound in a paragraph",
       "<div><div><div><h2>t</h2><div>x</div></div></div>y</div>", "<div><div><p>tx</p></div>y</div>"},
      {"no paragraph inside an open one", "<p><b><i><u>x</u></i></b></p>", "<p><b>x</b></p>"},
      {"void, self-closed, comments and script text open nothing",
       "<div><br><img src=x/><!-- <div><div> --><script>if (a<div) x</script></div>",
       "<div><br><img src=x/><!-- <div><div> --><script>if (a<div) x</script></div>"},
      {"quoted '>' and '<' inside attributes", "<div><div a='>'><div b=\"<\">x</div></div></div>",
       "<div><div a='>'><p>x</p></div></div>"},
      {"an ancestor's end tag ends the flattening", "<ul><li><ul><li>a<ul><li>b</li></ul></li></ul></li></ul><p>c</p>",
       "<ul><li><p>ab</p></li></ul><p>c</p>"},
  };
  // With a bound of 2, the first two open elements stay and tags below them are dropped, their
  // text gathered in one paragraph. In the second case the two outer divs remain, "t" and "x" join
  // as "<p>tx</p>", and that paragraph closes before the second div does, so "y" stays outside it.
  // In the third case p and b use up both levels, and no new paragraph is opened because one is
  // open already.
  for (const auto& c : cases) EXPECT_EQ(boundNesting(c.in, 2), c.want) << c.name;
}

TEST(ParseXHTML, DeepNestingKeepsEveryWordAndTheStructureAfterIt) {
  struct {
    const char* name;
    std::string open, close;
  } cases[] = {
      {"div", "<div>", "</div>"},
      {"list", "<ul><li>", "</li></ul>"},
      {"transparent macro", "<ac:structured-macro ac:name=\"expand\"><ac:rich-text-body>",
       "</ac:rich-text-body></ac:structured-macro>"},
  };
  constexpr int kDepth = 2000;
  // The three shapes open one, two and two elements per level, so the nesting bound is reached at
  // different points of the repeated unit.
  for (const auto& c : cases) {
    std::string body;
    for (int i = 0; i < kDepth; ++i) body += c.open + "<p>w" + std::to_string(i) + "</p>";
    // All the closing tags come after the last word. The heading behind them shows that the parser
    // finds its way back to the top level once the flattened part ends.
    body += repeat(c.close, kDepth) + "<h2>After</h2><p>tail</p>";
    auto got = parse(body);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(got.empty()) << c.name;
    std::string all;
    // The words may be spread over several sections, so the contents are joined, with a space that
    // keeps the last word of one from running into the next.
    for (const auto& sec : got) all += sec.Content + " ";
    size_t at = 0;
    for (int i = 0; i < kDepth; ++i) {
      // The search resumes at the previous hit, not at the start, so the words are looked for in
      // document order.
      size_t next = all.find("w" + std::to_string(i), at);
      ASSERT_NE(next, std::string::npos) << c.name << ": word " << i;
      at = next;
    }
    EXPECT_EQ(got.back().Heading, "After") << c.name;
    EXPECT_EQ(got.back().Content, "tail") << c.name;
  }
}

TEST(ParseXHTML, AnEndedContextStopsTheParse) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the parse begins, so the result does not depend on timing. The body is valid,
  // which leaves the context as the only cause of the error.
  cancel();
  auto r = Parser().ParseXHTML(ctx, "P", "<p>x</p>");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
}

TEST(ParseXHTML, CloseSelfClosedTags) {
  struct {
    std::string in, want;
  } cases[] = {
      {R"(<ac:structured-macro ac:name="toc"/>)", R"(<ac:structured-macro ac:name="toc"></ac:structured-macro>)"},
      {R"(a<ri:page ri:content-title="a/b > c" />b)", R"(a<ri:page ri:content-title="a/b > c" ></ri:page>b)"},
      {"<br/><img src=\"x\"/><hr />", "<br/><img src=\"x\"/><hr />"},  // void elements need no end tag
      {"<p/><H2 class=\"x\" /><td/>", "<p></p><H2 class=\"x\" ></H2><td></td>"},
      {"a</p/>b", "a</p/>b"},                                // end tags are left alone
      {"<a title=\"x<ac:y/>", "<a title=\"x<ac:y></ac:y>"},  // no '<' inside an XML attribute value
      {"<ac:parameter ac:name='x'>v</ac:parameter>", "<ac:parameter ac:name='x'>v</ac:parameter>"},
      {"</ac:x/> <ac:x <ac:y/>", "</ac:x/> <ac:x <ac:y></ac:y>"},
      {"<ac:x a=\"unterminated/>", "<ac:x a=\"unterminated/>"},
  };
  // A tag ends at the first '>' outside quotes, so "a/b > c" stays one attribute value. The added
  // end tag repeats the name as written, H2 for H2, and the space before the slash is kept. A '<'
  // inside an open quote means the quote was never closed: the scan starts again there and still
  // completes <ac:y/>. Input that ends inside a quote comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(closeSelfClosedTags(c.in), c.want) << c.in;
}

TEST(CleanPlainText, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"<p>a</p><p>b</p>", "a\nb"},       {"x<br/>y<br>z<BR>w", "x\ny\nzw"}, {"<div>d</div>tail", "d\ntail"},
      {"  <h1>A</h1><h2>B</h2>  ", "AB"}, {"a &amp; b", "a &amp; b"},        {"a<b", "a"},
      {"\u00a0text\u3000", "text"},
  };
  // A line break comes from </p>, </div>, <br> and <br/> in lower case; other tags vanish without
  // one, so "z<BR>w" becomes "zw" and two headings run together as "AB". An unclosed '<' takes the
  // rest of the text with it, leaving "a" of "a<b". Trimming also removes the no-break space and
  // the wide space U+3000, as well as the break left by a final </p>.
  for (const auto& c : cases) EXPECT_EQ(cleanPlainText(c.in), c.want) << c.in;
}

// Helpers on a tree gumbo builds from a fragment.
class Tree {
 public:
  // gumbo's nodes point into the source text, so the tree keeps it.
  explicit Tree(std::string html) : html_(std::move(html)), out_(gumbo_parse(html_.c_str())) {}
  // gumbo frees a tree through the options it was parsed with, and gumbo_parse uses the default
  // ones.
  ~Tree() { gumbo_destroy_output(&kGumboDefaultOptions, out_); }
  // The first element of the body.
  const Node* first() const {
    const GumboNode* html = out_->root;
    // gumbo adds html, head and body around a fragment, so child 0 is the head and child 1 the
    // body.
    const GumboNode* body = static_cast<GumboNode*>(html->v.element.children.data[1]);
    // Requires a fragment that starts with an element, since leading text would be the first child
    // instead. The pointer is valid only as long as this object lives.
    return static_cast<GumboNode*>(body->v.element.children.data[0]);
  }

 private:
  // Declared before out_ because members are initialised in this order and the parse reads the
  // string.
  std::string html_;
  GumboOutput* out_;
};

TEST(Helpers, MacroParamLastMatchWinsAndNestedCount) {
  Tree t(kMacroOpen + R"(x" AC:Name="ignored"><ac:parameter ac:name="title"> first </ac:parameter>)" + kMacroOpen +
         R"(y"><ac:parameter ac:name="title">nested</ac:parameter></ac:structured-macro>)"
         R"(<ac:parameter ac:name="Title">other case</ac:parameter></ac:structured-macro>)");
  // The search goes down into the nested macro and keeps the last match in document order, so
  // "nested" replaces "first". "Title" differs in case and does not take part.
  EXPECT_EQ(extractMacroParam(t.first(), "title"), "nested");
  EXPECT_EQ(extractMacroParam(t.first(), "Title"), "other case");
  EXPECT_EQ(extractMacroParam(t.first(), "missing"), "");
  EXPECT_EQ(getAttr(t.first(), "ac:name"), "x");  // attribute keys are lower-cased; first one wins
  EXPECT_EQ(getAttr(t.first(), "AC:NAME"), "");
  // A null node counts as a node without text.
  EXPECT_EQ(extractText(nullptr), "");
}

TEST(Helpers, MacroBodyPrefersDirectPlainTextBody) {
  Tree direct(kMacroOpen + R"(code"><ac:parameter ac:name="language">sql</ac:parameter>)"
                           "<ac:plain-text-body>SELECT 1</ac:plain-text-body></ac:structured-macro>");
  // The body is a direct child of the macro, so its text is returned alone, without the language
  // parameter.
  EXPECT_EQ(macroBody(direct.first()), "SELECT 1");
  Tree nested(kMacroOpen + R"(code"><ac:parameter ac:name="language">sql</ac:parameter>)"
                           "<div><ac:plain-text-body>SELECT 1</ac:plain-text-body></div></ac:structured-macro>");
  // Inside a div the body is no longer a direct child. The text of the whole macro is used
  // instead, which puts the parameter value "sql" in front of the code.
  EXPECT_EQ(macroBody(nested.first()), "sqlSELECT 1");
}

}  // namespace
}  // namespace lorewell::content
