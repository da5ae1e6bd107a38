// Markdown sections and CSV rendering.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "documents/csv.h"
#include "documents/markdown.h"

namespace lorewell::documents {
namespace {

using ::testing::HasSubstr;

// The fields compared for prose and code sections. The header and rows of a table are not part of
// it, so the table test checks those directly.
struct Want {
  std::string heading;
  int level;
  std::string breadcrumbs;
  std::string type;
  std::string content;
};

// The size check is fatal because the loop indexes got by the positions of want. It leaves just
// this function, and the calling test continues.
void expectSections(const std::vector<model::ParsedSection>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Heading, want[i].heading) << i;
    EXPECT_EQ(got[i].Level, want[i].level) << i;
    EXPECT_EQ(got[i].Breadcrumbs, want[i].breadcrumbs) << i;
    EXPECT_EQ(got[i].ContentType, want[i].type) << i;
    EXPECT_EQ(got[i].Content, want[i].content) << i;
  }
}

TEST(Markdown, HeadingsAndProse) {
  // The first lines mix CRLF and LF and leave three blank lines between two paragraphs. The result
  // must use LF and a single blank line.
  const char* text =
      "Intro line\r\n\r\n\r\n\r\nsecond para\n"
      "# One #\n"
      "body one\n"
      "### Deep\n"
      "deep body\n"
      "##\n"
      "after empty heading\n"
      "#hashtag is text\n"
      "Setext\n"
      "======\n"
      "####### seven is text\n";
  // Text before the first heading goes under the document title at level 1. The closing "#" of "#
  // One #" is dropped. A hash without a space after it, seven hashes and an underlined title all
  // stay prose.
  expectSections(parseMarkdownSections("Doc", text, true),
                 {
                     {"Doc", 1, "Doc", "text", "Intro line\n\nsecond para"},
                     {"One", 1, "Doc > One", "text", "body one"},
                     // The cut counts entries: a level-3 heading under "One" keeps [Doc, One].
                     {"Deep", 3, "Doc > One > Deep", "text", "deep body"},
                     // "##" cuts to two entries and sets the level, keeping the heading.
                     {"Deep", 2, "Doc > One", "text",
                      "after empty heading\n#hashtag is text\nSetext\n======\n####### seven is text"},
                 });
}

TEST(Markdown, HeadingsOffAndNoHeadings) {
  // With the flag off the hash line is kept as text, so the whole input is one section under the
  // title.
  expectSections(parseMarkdownSections("Sheet", "# not a heading\ntext\n", false),
                 {{"Sheet", 1, "Sheet", "text", "# not a heading\ntext"}});
  // Empty input and input made of white space both give no section at all, rather than one with
  // empty content.
  EXPECT_TRUE(parseMarkdownSections("Empty", "", true).empty());
  EXPECT_TRUE(parseMarkdownSections("Empty", "\n  \n\t\n", true).empty());
}

TEST(Markdown, Fences) {
  // The first fence opens with backticks, so the tildes inside it are content and cannot close it.
  // The info strings "MermaidJS graph" and "Mermaid" both lead to the mermaid type, whatever the
  // case and the words that follow.
  const char* text =
      "before\n"
      "```go\n"
      "\n"
      "  x := 1\n"
      "~~~\n"
      "\n"
      "```\n"
      "~~~ MermaidJS graph\n"
      "graph TD; A-->B\n"
      "~~~\n"
      "between\n"
      "```\n"
      "\n"
      "   \n"
      "```\n"
      "after blank fence\n"
      "``` Mermaid\n"
      "# not a heading\n"
      "| not | a table |\n"
      "| --- | --- |\n";
  // The heading and breadcrumbs stay "Doc" throughout, because the hash line inside the last fence
  // is content. For the same reason the table lines there do not become a table section.
  expectSections(parseMarkdownSections("Doc", text, true),
                 {
                     {"Doc", 1, "Doc", "text", "before"},
                     // Only line feeds are stripped at the ends; indentation and "~~~" stay.
                     {"Doc", 1, "Doc", "code", "  x := 1\n~~~"},
                     {"Doc", 1, "Doc", "mermaid", "graph TD; A-->B"},
                     // A blank-only fence adds nothing but still ends the prose before it.
                     {"Doc", 1, "Doc", "text", "between"},
                     {"Doc", 1, "Doc", "text", "after blank fence"},
                     // An unclosed fence takes the rest of the document.
                     {"Doc", 1, "Doc", "mermaid", "# not a heading\n| not | a table |\n| --- | --- |"},
                 });
}

TEST(Markdown, Tables) {
  // The blank line after the first separator in the body ends that table, which is why the next
  // two pipe lines form a second one. The last table follows "tail" directly: a pipe line with a
  // separator under it ends the prose without a blank line.
  const char* text =
      "## Data\n"
      "| a | b |\n"
      "|:--|--:|\n"
      "| 1 | 2 |\n"
      "  | 3 | 4 |  \n"
      "| --- | --- |\n"
      "\n"
      "| x | y |\n"
      "| z | w |\n"
      "\n"
      "one | pipe line\n"
      "| single\n"
      "tail\n"
      "| h |\n"
      "| - |\n";
  auto got = parseMarkdownSections("Doc", text, true);
  // Fatal, since the checks below index four sections.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].ContentType, "table");
  EXPECT_EQ(got[0].Breadcrumbs, "Doc > Data");
  EXPECT_EQ(got[0].Level, 2);
  EXPECT_EQ(got[0].TableHeader, "| a | b |");
  // Trimmed lines; separator lines in the body are dropped.
  EXPECT_EQ(got[0].TableRows, (std::vector<std::string>{"| 1 | 2 |", "| 3 | 4 |"}));
  // The content repeats the header and the rows but not the separator line, so it is not the
  // source text of the table.
  EXPECT_EQ(got[0].Content, "| a | b |\n| 1 | 2 |\n| 3 | 4 |");

  EXPECT_EQ(got[1].ContentType, "table");
  // Two pipe lines are enough for a table, but without a separator under the first one there is no
  // header and both count as rows.
  EXPECT_EQ(got[1].TableHeader, "");
  EXPECT_EQ(got[1].TableRows, (std::vector<std::string>{"| x | y |", "| z | w |"}));
  EXPECT_EQ(got[1].Content, "| x | y |\n| z | w |");

  // A single pipe line is prose.
  EXPECT_EQ(got[2].ContentType, "text");
  EXPECT_EQ(got[2].Content, "one | pipe line\n| single\ntail");

  // A header with only a separator after it: the header alone.
  EXPECT_EQ(got[3].ContentType, "table");
  EXPECT_EQ(got[3].TableHeader, "| h |");
  EXPECT_TRUE(got[3].TableRows.empty());
  EXPECT_EQ(got[3].Content, "| h |");
}

TEST(Markdown, Predicates) {
  // For lines that are not headings the level and text given here are placeholders, and the loop
  // skips them.
  struct Case {
    std::string line;
    int level;
    std::string text;
    bool ok;
  } cases[] = {
      {"# Title", 1, "Title", true},
      {"###### Six", 6, "Six", true},
      {"####### Seven", 0, "", false},
      {"#\tTab", 1, "Tab", true},
      {"## Closed ##", 2, "Closed", true},
      {"##", 2, "", true},
      {"## #", 2, "", true},
      {"#word", 0, "", false},
      {"text", 0, "", false},
      {"## a # b ##", 2, "a # b", true},
  };
  // "## #" is worth noting: the lone hash counts as the closing sequence, so the heading is valid
  // with empty text, the same as a bare "##".
  for (const auto& c : cases) {
    ATXHeading h = atxHeading(c.line);
    EXPECT_EQ(h.ok, c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(h.level, c.level) << c.line;
      EXPECT_EQ(h.text, c.text) << c.line;
    }
  }
  // The marker is the three fence characters without the info string. Two characters are too few,
  // and an empty result means the line is no fence.
  EXPECT_EQ(fenceMarker("```js"), "```");
  EXPECT_EQ(fenceMarker("~~~"), "~~~");
  EXPECT_EQ(fenceMarker("``"), "");
  // A separator starts with a pipe and needs at least one dash, so "| : | |" and "--|--" fail. The
  // closing pipe is optional, as "|-" shows.
  EXPECT_TRUE(isTableSeparator("| :-- | --: |"));
  EXPECT_TRUE(isTableSeparator("|-"));
  EXPECT_FALSE(isTableSeparator("| : | |"));
  EXPECT_FALSE(isTableSeparator("|--x|"));
  EXPECT_FALSE(isTableSeparator("--|--"));
}

TEST(CSV, RendersPipeTable) {
  // One input covers CRLF, a comma and doubled quotes inside quotes, a blank line that is skipped,
  // and a line feed inside a quoted field that must not end the record.
  auto out = parseCSV("name,note\r\n\"Smith, J\",\"said \"\"hi\"\"\"\n\n\"multi\nline\",a|b\n");
  ASSERT_TRUE(out) << out.error().message();
  // The separator row ends with a space before its line feed, so the expected text needs it too.
  // The pipe in "a|b" is not escaped here, and the quoted line feed stays in the cell.
  EXPECT_EQ(*out,
            "| name | note |\n"
            "| --- | --- | \n"
            "| Smith, J | said \"hi\" |\n"
            "| multi\nline | a|b |\n");
  // No records is a success with an empty result: neither a header nor a separator row is written.
  auto empty = parseCSV("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto blankLines = parseCSV("\n\n");
  ASSERT_TRUE(blankLines);
  EXPECT_EQ(*blankLines, "");
  // A carriage return left alone at the very end is an empty last line, skipped like any other.
  auto trailingCR = parseCSV("a,b\n1,2\n\r");
  ASSERT_TRUE(trailingCR) << trailingCR.error().message();
  EXPECT_EQ(*trailingCR, "| a | b |\n| --- | --- | \n| 1 | 2 |\n");
  // Empty fields and a last line without a line end.
  auto records = readCSVRecords("a,,\n,b,");
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<std::vector<std::string>>{{"a", "", ""}, {"", "b", ""}}));
}

TEST(CSV, DelimiterIsSniffed) {
  // A delimiter wins by giving every record the same number of fields. In the decimal comma case a
  // comma splits the header into 1 field and the rows into 2, while a semicolon gives 2
  // throughout.
  struct Case {
    const char* name;
    std::string in;
    char want;
  } cases[] = {
      {"comma", "a,b\n1,2\n", ','},
      {"semicolon with decimal commas", "name;amount\nAnn;1,5\nBob;2,25\n", ';'},
      {"tab", "a\tb\tc\n1\t2\t3\n", '\t'},
      {"semicolons inside quoted comma fields", "a,b\n\"x;y\",\"p;q;r\"\n", ','},
      {"commas inside quoted semicolon fields", "a;b;c\n\"1,2\";3;4\n", ';'},
      {"one column", "name\nAnn\n", ','},
      {"tie keeps the comma", "a,b;c\n1,2;3\n", ','},
      {"ragged under every candidate", "a,b\nc\n", ','},
  };
  // With equal counts, a single column or no consistent candidate the answer is a comma, so the
  // function has a result for each of these inputs.
  for (const auto& c : cases) EXPECT_EQ(sniffCSVDelimiter(c.in), c.want) << c.name;
  // The whole path with a sniffed semicolon: "1,5" must stay one cell.
  auto out = parseCSV("Имя;Сумма\r\nАнна;1,5\r\n");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "| Имя | Сумма |\n| --- | --- | \n| Анна | 1,5 |\n");
}

TEST(CSV, StrictErrors) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"stray quote", "a,b\nc,d\"e\n", "parse csv: parse error on line 2, column 4: bare \" in non-quoted field"},
      {"ragged row", "a,b\nc,d\ne,f,g\n", "parse csv: record on line 3: wrong number of fields"},
      {"short row after blank lines", "a,b\n\n\nc\n", "parse csv: record on line 4: wrong number of fields"},
      {"text after closing quote", "\"a\"b,c\n",
       "parse csv: parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"unterminated quote", "a,\"b\nc\n",
       "parse csv: record on line 1; parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
  };
  for (const auto& c : cases) {
    // The unterminated quote names two lines: 1, where the record starts, and 2, where the input
    // ends. Column 3 there is just past the "c" and its line feed.
    auto out = parseCSV(c.in);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lorewell::documents
