#include "content/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"

namespace lorewell::content {
namespace {

model::RawPage page(std::string id = "123") {
  model::RawPage p;
  p.PageID = std::move(id);
  p.SpaceKey = "SP";
  p.Title = "Title";
  p.URL = "https://wiki/x";
  p.Version = 7;
  return p;
}

model::ParsedSection section(std::string content, std::string type = "text", std::string crumbs = "T > H") {
  model::ParsedSection s;
  s.Heading = "H";
  s.Level = 2;
  s.Breadcrumbs = std::move(crumbs);
  s.Content = std::move(content);
  s.ContentType = std::move(type);
  return s;
}

// n distinct ASCII words: estimate trunc(n × 1.2).
std::string words(int n, std::string_view stem = "w") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += stem;
    out += std::to_string(i);
  }
  return out;
}

std::vector<model::Chunk> chunk(const std::vector<model::ParsedSection>& ss, ChunkerConfig cfg = kDefaultChunkerConfig,
                                const model::RawPage& p = page()) {
  auto r = NewChunker(cfg).ChunkSections(ss, p);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<model::Chunk>{};
}

TEST(EstimateTokens, Examples) {
  struct {
    std::string text;
    int want;
  } cases[] = {
      {"hello world", 2},
      {"Привет, как дела?", 4},
      {"x = y + 1", 6},
      {" ,.!? — «» …", 0},
      {"", 0},
      // Mostly Cyrillic: 10 words × 1.35.
      {"Система индексирует страницы базы знаний банка и хранит фрагменты текста", 13},
      // Cyrillic share at or below 0.4 uses the English factor: 2 words × 1.2.
      {"да abcdefgh", 2},
      // A no-break space and an ideographic space separate words; an em dash is punctuation.
      {"a\u00a0b\u3000c\u2014d", 4},
      // Invalid bytes are word code points (U+FFFD) and do not stop the scan.
      {"\xff\xfe ok", 2},
      // Symbols are words; digits too.
      {"$ | 42", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateTokens(c.text), c.want) << c.text;
}

TEST(Chunker, OneChunkPerSmallSectionWithPrefixAndNumbering) {
  auto got = chunk({section("alpha " + words(60)), section("| a |", "table"), section("x := 1", "code", "")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ChunkText, "T > H\n\nalpha " + words(60));
  EXPECT_EQ(got[0].ContentType, "text");
  EXPECT_EQ(got[0].ChunkID, "123-001");
  EXPECT_EQ(got[0].Section, "H");
  EXPECT_EQ(got[0].Breadcrumbs, "T > H");
  EXPECT_EQ(got[0].SpaceKey, "SP");
  EXPECT_EQ(got[0].Version, 7);
  EXPECT_EQ(got[0].URL, "https://wiki/x");
  EXPECT_EQ(got[0].TokenCount, EstimateTokens(got[0].ChunkText));
  EXPECT_EQ(got[1].ChunkText, "T > H\n\n| a |");
  EXPECT_EQ(got[1].ContentType, "table");
  EXPECT_EQ(got[2].ChunkText, "x := 1");  // no breadcrumbs, no prefix
  EXPECT_EQ(got[2].ContentType, "code");
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ChunkIndex, static_cast<int64_t>(i + 1));
    EXPECT_EQ(got[i].TotalChunks, 3);
  }
}

TEST(Chunker, ExactMaxTokensIsNotSplit) {
  // 100 words estimate at 120 tokens.
  ChunkerConfig cfg{120, 0, 12};
  std::string content = words(50) + "\n\n" + words(50, "v");
  ASSERT_EQ(EstimateTokens(content), 120);
  EXPECT_EQ(chunk({section(content)}, cfg).size(), 1u);
  // One more word (121 × 1.2 → 122 tokens over 120) splits between the paragraphs.
  auto split = chunk({section(content + " extra")}, cfg);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].ChunkText, "T > H\n\n" + words(50));
  EXPECT_EQ(split[1].ChunkText, "T > H\n\n" + words(50, "v") + " extra");
}

TEST(Chunker, ProseOverlapCarriesTrailingParagraphsWithinBudget) {
  // Paragraph budget 500 (empty breadcrumbs), overlap 12% = 60 tokens.
  ChunkerConfig cfg{500, 0, 12};
  std::vector<std::string> paras = {words(300, "a"),   // 360 tokens
                                    words(50, "b"),    // 60
                                    words(25, "c"),    // 30
                                    words(20, "d"),    // 24
                                    words(150, "e")};  // 180
  auto got = chunk({section(base::Join(paras, "\n\n"), "text", "")}, cfg);
  ASSERT_EQ(got.size(), 2u);
  // 360+60+30 = 450 ≤ 500; +24 = 474; +180 > 500: emit a..d.
  EXPECT_EQ(got[0].ChunkText, base::Join({paras[0], paras[1], paras[2], paras[3]}, "\n\n"));
  // d (24) + c (30) = 54 ≤ 60; + b would be 114: c and d open the next chunk.
  EXPECT_EQ(got[1].ChunkText, base::Join({paras[2], paras[3], paras[4]}, "\n\n"));

  // Overlap 0 carries nothing but a trailing run of paragraphs that estimate at zero.
  cfg.OverlapPercent = 0;
  auto none = chunk({section(base::Join({paras[0], paras[1], "...", paras[4]}, "\n\n"), "text", "")}, cfg);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[1].ChunkText, "...\n\n" + paras[4]);
}

TEST(Chunker, ParagraphBudgetFloorIs200) {
  // MaxTokens 512 with a prefix of 480 tokens leaves 32, below 100: the budget becomes 200.
  std::string crumbs = words(400, "p");
  ASSERT_EQ(EstimateTokens(crumbs + "\n\n"), 480);
  ChunkerConfig cfg{512, 0, 0};
  auto got = chunk(
      {section(base::Join({words(150, "a"), words(15, "b"), words(10, "c"), words(160, "d"), words(160, "e")}, "\n\n"),
               "text", crumbs)},
      cfg);
  // 180 + 18 = 198 ≤ 200; + 12 > 200; 12 + 192 > 200; 192 + 192 > 200. A budget of 32 would
  // give five chunks.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].ChunkText, crumbs + "\n\n" + words(10, "c"));
}

// A paragraph longer than the budget: every chunk within MaxTokens, each an unaltered slice
// of the paragraph cut at the best boundary there is, each after the first opening with the
// end of the one before (at most the overlap budget).
TEST(Chunker, ParagraphOverTheBudgetIsCutBetweenSentencesThenWords) {
  auto sentences = [](int n, std::string_view word) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += "S" + std::to_string(i);
      for (int w = 0; w < 11; ++w) out += " " + std::string(word) + std::to_string(w);
      out += i % 3 ? "." : "?»";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string paragraph;
    std::string cutBefore;              // every later chunk starts with it
    std::vector<std::string> cutAfter;  // every earlier chunk ends with one of them
  };
  const std::string noSpace = [] {
    std::string out;
    for (int i = 0; i < 6000; ++i) out += "x" + std::to_string(i) + ",";
    return out;
  }();
  const std::vector<Case> cases = {
      {"sentences", sentences(1000, "word"), "S", {".", "?»"}},
      {"Cyrillic sentences", sentences(1000, "слово"), "S", {".", "?»"}},
      {"one sentence", words(20000), "w", {""}},
      {"no white space", noSpace, "x", {","}},
  };
  const ChunkerConfig cfg = kDefaultChunkerConfig;
  const int avail = cfg.MaxTokens - EstimateTokens("T > H\n\n");
  const int overlapBudget = cfg.OverlapPercent * avail / 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(EstimateTokens(c.paragraph), 10 * cfg.MaxTokens);
    const std::string before = words(30, "intro");
    auto got = chunk({section(before + "\n\n" + c.paragraph + "\n\n" + words(30, "outro"))}, cfg);
    ASSERT_GT(got.size(), 10u);
    size_t lastStart = 0, lastEnd = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(got[i].TokenCount, cfg.MaxTokens);
      // Cut as late as the budget allows, not into crumbs.
      if (i + 1 < got.size()) {
        EXPECT_GE(got[i].TokenCount, cfg.MaxTokens * 3 / 4);
      }
      ASSERT_TRUE(got[i].ChunkText.starts_with("T > H\n\n"));
      std::string_view body = std::string_view(got[i].ChunkText).substr(7);
      if (i == 0) {
        // The short paragraph before joins the first piece, as paragraphs do.
        ASSERT_TRUE(body.starts_with(before + "\n\n"));
        body.remove_prefix(before.size() + 2);
      }
      if (i + 1 == got.size()) {
        ASSERT_TRUE(body.ends_with("\n\n" + words(30, "outro")));
        body.remove_suffix(words(30, "outro").size() + 2);
      }
      const size_t at = c.paragraph.find(body, i == 0 ? 0 : lastStart + 1);
      ASSERT_NE(at, std::string::npos) << body.substr(0, 80);
      if (i == 0) {
        EXPECT_EQ(at, 0u);
      } else {
        EXPECT_TRUE(body.starts_with(c.cutBefore)) << body.substr(0, 40);
        // It opens with the end of the piece before: something, and no more than the overlap.
        ASSERT_LT(at, lastEnd);
        EXPECT_GT(at, lastStart);
        EXPECT_LE(EstimateTokens(c.paragraph.substr(at, lastEnd - at)), overlapBudget);
      }
      if (i + 1 < got.size()) {
        EXPECT_TRUE(std::any_of(c.cutAfter.begin(), c.cutAfter.end(), [&](const auto& e) { return body.ends_with(e); }))
            << body.substr(body.size() - 40);
      }
      lastStart = at;
      lastEnd = at + body.size();
    }
    EXPECT_EQ(lastEnd, c.paragraph.size());
  }
}

model::ParsedSection table(int rows, int wordsPerRow, std::string header = "| h1 | h2 |",
                           std::string crumbs = "T > H") {
  model::ParsedSection s = section("", "table", std::move(crumbs));
  s.TableHeader = std::move(header);
  for (int i = 0; i < rows; ++i) s.TableRows.push_back("| " + words(wordsPerRow, "r" + std::to_string(i) + "c") + " |");
  s.Content =
      s.TableHeader.empty() ? base::Join(s.TableRows, "\n") : s.TableHeader + "\n" + base::Join(s.TableRows, "\n");
  return s;
}

TEST(Chunker, TableSplitRepeatsHeaderAndKeepsRowOrder) {
  // Pipes and '>' are symbols, so words: each row has 52 words (62 tokens); breadcrumbs and
  // header have 8 (9 tokens).
  ChunkerConfig cfg{140, 0, 12};  // row budget 131: two rows per piece
  model::ParsedSection s = table(5, 50);
  auto got = chunk({s}, cfg);
  ASSERT_EQ(got.size(), 3u);
  std::string head = "T > H\n\n| h1 | h2 |\n";
  EXPECT_EQ(got[0].ChunkText, head + s.TableRows[0] + "\n" + s.TableRows[1]);
  EXPECT_EQ(got[1].ChunkText, head + s.TableRows[2] + "\n" + s.TableRows[3]);
  EXPECT_EQ(got[2].ChunkText, head + s.TableRows[4]);
  for (const auto& c : got) EXPECT_EQ(c.ContentType, "table");
}

TEST(Chunker, SingleRowTableIsNeverSplit) {
  ChunkerConfig cfg{50, 0, 12};
  model::ParsedSection s = table(1, 200);
  auto got = chunk({s}, cfg);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ChunkText, "T > H\n\n" + s.Content);
}

TEST(Chunker, TableRowBudgetFloorIs100) {
  // Prefix and header estimate at 480 of 512: 32 is below 50, so rows get 100 tokens.
  std::string crumbs = words(395, "p");
  model::ParsedSection s = table(12, 40, "| x | y |", crumbs);  // rows of 42 words, 50 tokens
  ASSERT_EQ(EstimateTokens(crumbs + "\n\n" + s.TableHeader + "\n"), 480);
  auto got = chunk({s}, ChunkerConfig{512, 0, 12});
  ASSERT_EQ(got.size(), 6u);  // 50 + 50 ≤ 100, a third row would not fit
  EXPECT_EQ(got[1].ChunkText, crumbs + "\n\n| x | y |\n" + s.TableRows[2] + "\n" + s.TableRows[3]);
}

TEST(SplitCodeLines, BudgetsAndLines) {
  // Within budget: one piece however many lines.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += ";\n";
  EXPECT_EQ(splitCodeLines(many, 16).size(), 1u);

  // Budget below 16 is raised to 16: lines of 2 words cost 3 (trunc(2.4) + 1), five per piece.
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) lines.push_back("  a" + std::to_string(i) + " b");
  auto pieces = splitCodeLines(base::Join(lines, "\n"), -5);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], base::Join({lines[0], lines[1], lines[2], lines[3], lines[4]}, "\n"));
  EXPECT_EQ(pieces[2], base::Join({lines[10], lines[11]}, "\n"));

  // A line over the budget stands alone; empty lines cost one.
  std::string longLine = words(40);
  pieces = splitCodeLines("x\n" + longLine + "\n\ny", 16);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "x");
  EXPECT_EQ(pieces[1], longLine);
  EXPECT_EQ(pieces[2], "\ny");
}

TEST(Chunker, CodeBudgetFloorAppliesWithLongBreadcrumbs) {
  std::string crumbs = words(420, "p");  // the prefix alone exceeds MaxTokens
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back("c" + std::to_string(i) + " d");
  auto got = chunk({section(base::Join(lines, "\n"), "mermaid", crumbs)}, ChunkerConfig{512, 0, 12});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ChunkText, crumbs + "\n\n" + base::Join({lines[0], lines[1], lines[2], lines[3], lines[4]}, "\n"));
  EXPECT_EQ(got[1].ContentType, "mermaid");
  // An empty code section still gives one chunk holding only the prefix.
  auto empty = chunk({section("", "code")});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].ChunkText, "T > H\n\n");
}

model::Chunk tiny(int tokens, std::string type, std::string section = "S") {
  model::Chunk c;
  c.ChunkText = words(tokens * 5 / 6 + (tokens * 5 % 6 ? 1 : 0));
  c.TokenCount = tokens;
  c.ContentType = std::move(type);
  c.Section = std::move(section);
  return c;
}

TEST(MergeTinyChunks, Rules) {
  ChunkerConfig cfg{512, 50, 12};
  auto got = mergeTinyChunks({tiny(200, "text", "A"), tiny(20, "text", "B"), tiny(30, "code", "C")}, cfg);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Section, "A");
  EXPECT_EQ(got[0].ContentType, "text");
  EXPECT_EQ(got[0].TokenCount, EstimateTokens(got[0].ChunkText));
  EXPECT_EQ(got[1].ContentType, "code");

  // A tiny first chunk stays; a merge may not exceed MaxTokens.
  got = mergeTinyChunks({tiny(10, "text"), tiny(500, "text"), tiny(20, "text")}, cfg);
  EXPECT_EQ(got.size(), 3u);
  got = mergeTinyChunks({tiny(10, "text")}, cfg);
  EXPECT_EQ(got.size(), 1u);
}

TEST(Chunker, MergedChunksAreRenumbered) {
  auto got = chunk({section(words(170)), section("tiny"), section("x", "code")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ChunkText, "T > H\n\n" + words(170) + "\n\nT > H\n\ntiny");
  EXPECT_EQ(got[1].ChunkID, "123-002");
  EXPECT_EQ(got[1].TotalChunks, 2);
}

TEST(Chunker, ThousandChunkIdentifiers) {
  std::vector<model::ParsedSection> ss(1000, section(words(60)));
  auto got = chunk(ss, ChunkerConfig{512, 0, 12}, page("42"));
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got[0].ChunkID, "42-001");
  EXPECT_EQ(got[98].ChunkID, "42-099");
  EXPECT_EQ(got[999].ChunkID, "42-1000");
  EXPECT_EQ(got[999].TotalChunks, 1000);
}

TEST(Chunker, EmptySectionsGiveNoChunks) { EXPECT_TRUE(chunk({}).empty()); }

TEST(Chunker, ChunkPageParsesTheBody) {
  model::RawPage p = page("9");
  p.Title = "Guide";
  p.BodyStorage = "<h1>Intro</h1><p>Hello there</p>";
  auto got = NewChunker(kDefaultChunkerConfig).ChunkPage(p);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ChunkText, "Guide > Intro\n\nHello there");
  EXPECT_EQ((*got)[0].ChunkID, "9-001");
}

TEST(ChunkerFromSettings, FallbackAndCatalogueDefaults) {
  Chunker fallback = NewChunker({300, 20, 5});
  EXPECT_EQ(ChunkerFromSettings(params::Values{{"top_k", "5"}}, &fallback).Config(), (ChunkerConfig{300, 20, 5}));
  EXPECT_EQ(ChunkerFromSettings(params::Values{}, nullptr).Config(), kDefaultChunkerConfig);
  // One key present: the other two come from the catalogue, not from the fallback.
  EXPECT_EQ(ChunkerFromSettings(params::Values{{"chunk_max_tokens", "256"}}, &fallback).Config(),
            (ChunkerConfig{256, 50, 12}));
  // A rejected value takes the catalogue default.
  EXPECT_EQ(ChunkerFromSettings(params::Values{{"chunk_overlap_percent", "lots"}}, &fallback).Config(),
            kDefaultChunkerConfig);
}

}  // namespace
}  // namespace lorewell::content
