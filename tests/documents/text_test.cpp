// Decoding, readability, dispatch by extension and plain-text sections.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "documents/document.h"
#include "documents/text_internal.h"

namespace lorewell::documents {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// "Привет" in Windows-1251.
const std::string kCP1251Hello = "\xCF\xF0\xE8\xE2\xE5\xF2";

TEST(DecodeToUTF8, Table) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain ascii", "hello", "hello"},
      {"bom dropped", "\xEF\xBB\xBFhello", "hello"},
      {"bom only", "\xEF\xBB\xBF", ""},
      {"short data is not a bom", "\xEF\xBB", "\xD0\xBF\xC2\xBB"},  // two Windows-1251 characters: "п»"
      {"utf-8 kept", "Привет, мир", "Привет, мир"},
      {"utf-8 after bom", "\xEF\xBB\xBFПривет", "Привет"},
      {"windows-1251", kCP1251Hello + " world", "Привет world"},
      {"windows-1251 after bom", "\xEF\xBB\xBF" + kCP1251Hello, "Привет"},
      {"unassigned 0x98 gives U+FFFD", "\xC0\x98", "А\xEF\xBF\xBD"},
      {"yo and euro", "\xA8\x88", "Ё€"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeToUTF8(c.in), c.want) << c.name;
}

TEST(CleanUTF8String, DropsNULAndInvalidRuns) {
  EXPECT_EQ(CleanUTF8String(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(CleanUTF8String("ok \xFF\xFE\xFD done"), "ok  done");
  EXPECT_EQ(CleanUTF8String("Привет\xC0"), "Привет");
  // A literal replacement character is valid text and stays.
  EXPECT_EQ(CleanUTF8String("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
  // A truncated sequence before a valid one loses only its own bytes.
  EXPECT_EQ(CleanUTF8String("\xD0Ж"), "Ж");
  // NULs go first: what they split may be valid once they are gone.
  EXPECT_EQ(CleanUTF8String(std::string("\xD0\0\x96", 3)), "Ж");
}

TEST(IsReadableText, Thresholds) {
  std::string fifth = "a....";  // 1 of 5 non-space code points is a letter
  std::string belowFifth = "a.....";
  EXPECT_TRUE(isReadableText(fifth));
  EXPECT_FALSE(isReadableText(belowFifth));
  EXPECT_FALSE(isReadableText(""));
  EXPECT_FALSE(isReadableText("   \n\t "));
  EXPECT_FALSE(isReadableText("..,,!!"));

  std::string letters(99, 'x');
  EXPECT_TRUE(isReadableText(letters + "!"));
  // One bad code point per hundred is too many; one in a hundred and one is not.
  EXPECT_FALSE(isReadableText(letters + "\xEF\xBF\xBD"));
  EXPECT_TRUE(isReadableText(letters + "x\xEF\xBF\xBD"));
  EXPECT_FALSE(isReadableText(letters + "\x01"));
  EXPECT_FALSE(isReadableText(letters + "\xC2\x85" + "\xC2\x90"));  // U+0085 is space, U+0090 a C1 control
  // White space is skipped whatever kind it is; Cyrillic letters and Arabic-Indic digits count.
  EXPECT_TRUE(isReadableText("Ж \xC2\xA0\xE2\x80\x83 ...."));
  EXPECT_TRUE(isReadableText("\xD9\xA1...."));
}

TEST(DocumentExtension, Rules) {
  EXPECT_EQ(documentExtension("notes.TXT"), ".txt");
  EXPECT_EQ(documentExtension("archive.tar.GZ"), ".gz");
  EXPECT_EQ(documentExtension("docs.v2/readme"), "");
  EXPECT_EQ(documentExtension("readme"), "");
  EXPECT_EQ(documentExtension("dir/.profile"), ".profile");
  EXPECT_EQ(documentExtension("name."), ".");
  // Lower-casing is not limited to ASCII.
  EXPECT_EQ(documentExtension("ОТЧЁТ.ДОК"), ".док");
}

TEST(ParseSections, DispatchByExtension) {
  DocumentParser parser;
  // Upper-case ".TXT" is plain text.
  auto txt = parser.ParseSections("NOTES.TXT", std::string_view("Просто текст."));
  ASSERT_TRUE(txt) << txt.error().message();
  ASSERT_EQ(txt->size(), 1u);
  EXPECT_EQ((*txt)[0].Heading, "NOTES.TXT");
  EXPECT_EQ((*txt)[0].Breadcrumbs, "NOTES.TXT");
  EXPECT_EQ((*txt)[0].Level, 2);
  EXPECT_EQ((*txt)[0].Content, "Просто текст.");
  EXPECT_EQ((*txt)[0].ContentType, "text");

  // Markdown with headings recognised; a stream input reads to its end.
  std::istringstream md("# Top\n\nbody\n");
  auto mdSections = parser.ParseSections("a.MD", md);
  ASSERT_TRUE(mdSections) << mdSections.error().message();
  ASSERT_EQ(mdSections->size(), 1u);
  EXPECT_EQ((*mdSections)[0].Breadcrumbs, "a.MD > Top");

  // A stream longer than one read buffer arrives whole.
  std::string longText(150001, 'w');
  std::istringstream longStream(longText);
  auto longSections = parser.ParseSections("long.txt", longStream);
  ASSERT_TRUE(longSections) << longSections.error().message();
  EXPECT_EQ((*longSections)[0].Content, longText);

  // CSV is rendered as a table with headings off.
  auto csv = parser.ParseSections("t.csv", std::string_view("# a,b\n1,2\n"));
  ASSERT_TRUE(csv) << csv.error().message();
  ASSERT_EQ(csv->size(), 1u);
  EXPECT_EQ((*csv)[0].ContentType, "table");
  EXPECT_EQ((*csv)[0].TableHeader, "| # a | b |");

  // A Windows-1251 text with BOM-less bytes is converted, Cyrillic intact.
  auto cp = parser.ParseSections("ru.txt", kCP1251Hello + ".");
  ASSERT_TRUE(cp) << cp.error().message();
  EXPECT_EQ((*cp)[0].Content, "Привет.");
}

TEST(ParseSections, UnreadableInput) {
  DocumentParser parser;
  const std::string binary("\x01\x02\x03\x04\xFF\x00\x05\x06\x07\x08\x0E\x0F", 12);

  // A directory with a dot does not give the file an extension.
  auto noExt = parser.ParseSections("v1.2/readme", binary);
  ASSERT_FALSE(noExt);
  EXPECT_TRUE(noExt.error().Is(ErrUnreadableDocument));
  EXPECT_EQ(noExt.error().message(),
            "document has no readable text: unsupported file extension \"\" and content is not valid text");

  auto bin = parser.ParseSections("blob.BIN", binary);
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().message(),
            "document has no readable text: unsupported file extension \".bin\" and content is not valid text");
  auto cyr = parser.ParseSections("Данные.БИН", binary);
  ASSERT_FALSE(cyr);
  EXPECT_EQ(cyr.error().message(),
            "document has no readable text: unsupported file extension \".бин\" and content is not valid text");

  // The same bytes named .txt are decoded and sectioned whatever they contain.
  auto asText = parser.ParseSections("blob.txt", binary);
  ASSERT_TRUE(asText) << asText.error().message();
  EXPECT_EQ(asText->size(), 1u);

  // A readable file of unknown extension is plain text.
  auto log = parser.ParseSections("server.log", std::string_view("started at noon"));
  ASSERT_TRUE(log) << log.error().message();

  const std::vector<std::pair<std::string, std::string>> empties = {
      {"blank.txt", " \n\t\r\n  "}, {"blank.md", "\n\n```\n\n```\n"}, {"empty.csv", ""}};
  for (const auto& [name, data] : empties) {
    auto empty = parser.ParseSections(name, std::string_view(data));
    ASSERT_FALSE(empty) << name;
    EXPECT_TRUE(empty.error().Is(ErrUnreadableDocument)) << name;
    EXPECT_EQ(empty.error().message(), "document has no readable text: document is empty") << name;
  }

  struct FailingBuf : std::streambuf {
    int_type underflow() override { throw std::ios_base::failure("disk gone"); }
  } failing;
  std::istream broken(&failing);
  auto readErr = parser.ParseSections("x.txt", broken);
  ASSERT_FALSE(readErr);
  EXPECT_THAT(readErr.error().message(), StartsWith("read file data: "));
}

TEST(ParseSections, BPMNRoute) {
  DocumentParser parser;
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                          R"(<bpmn:definitions xmlns:bpmn="http://www.omg.org/spec/BPMN/20100524/MODEL" id="d">)"
                          R"(<bpmn:process id="p" name="Loan"><bpmn:startEvent id="s" name="Start"/></bpmn:process>)"
                          R"(</bpmn:definitions>)";
  auto res = parser.ParseSections("Loan.BPMN", xml);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_FALSE(res->empty());
  EXPECT_THAT((*res)[0].Breadcrumbs, StartsWith("Loan.BPMN"));

  // Readable words that plain text would accept are refused by the BPMN reader.
  auto bad = parser.ParseSections("broken.bpmn", std::string_view("Just some readable words."));
  EXPECT_FALSE(bad);
}

TEST(NormalizeParagraphs, BlankLinesAndLineEnds) {
  EXPECT_EQ(normalizeParagraphs("a\r\nb\r\n\r\n\r\n  c  \n \t \nd\r"), "a\nb\n\nc\n\nd");
  EXPECT_EQ(normalizeParagraphs("\n\n  \n"), "");
  // A lone carriage return stays inside a paragraph.
  EXPECT_EQ(normalizeParagraphs("x\ry"), "x\ry");
}

TEST(EndsSentence, Cases) {
  EXPECT_TRUE(endsSentence("Он ушёл."));
  EXPECT_TRUE(endsSentence("Правда?»  "));
  EXPECT_TRUE(endsSentence("(Так и было!)"));
  EXPECT_TRUE(endsSentence("И вот…\"]'"));
  EXPECT_FALSE(endsSentence("Глава I"));
  EXPECT_FALSE(endsSentence("»\")"));
  EXPECT_FALSE(endsSentence("список:"));
}

// A paragraph of about 450 code points that ends a sentence.
std::string longParagraph(const std::string& seed) {
  std::string p;
  while (p.size() < 900) p += seed + " шёл по дороге и думал о разном. ";
  return std::string(p.substr(0, p.size() - 1));
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

TEST(TextSections, ChaptersWithRomanNumerals) {
  std::string text = join({"Книга первая", "Глава I", longParagraph("Иван"), "Глава II", longParagraph("Пётр"),
                           "глава III", longParagraph("Фома"), "Глава IV."});
  auto sections = textSections("book.txt", text);
  // "Книга первая" is a heading too (an ordinal stem) but is followed directly by a heading, so
  // it emits nothing; "Глава IV." ends with a full stop and is body text.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].Heading, "Глава I");
  EXPECT_EQ(sections[0].Breadcrumbs, "book.txt > Глава I");
  EXPECT_EQ(sections[0].Level, 2);
  EXPECT_EQ(sections[0].Content, longParagraph("Иван"));
  EXPECT_EQ(sections[1].Heading, "Глава II");
  EXPECT_EQ(sections[2].Heading, "глава III");
  EXPECT_EQ(sections[2].Content, longParagraph("Фома") + "\n\nГлава IV.");
}

TEST(DetectTextHeadings, Explicit) {
  std::vector<std::string> ps = {"Глава 1",       "Глава 2,", "Часть пятая", "Раздел 7.", "Песнь о вещем Олеге",
                                 "главный герой", "Том XI",   "Том Сойер"};
  std::vector<bool> want = {true, false, true, false, true, false, true, false};
  EXPECT_EQ(detectTextHeadings(ps), want);

  // A heading repeated four times (a running header) is not a candidate.
  std::vector<std::string> running = {"Глава 1", "x.", "Глава 1", "y.", "Глава 1", "z.", "Глава 1"};
  EXPECT_EQ(detectTextHeadings(running), std::vector<bool>(7, false));
}

TEST(DetectTextHeadings, ImplicitSeries) {
  // Three lines starting with the same word, each after a finished sentence: a series.
  std::vector<std::string> series = {"Начало.",    "Рассказ первый", "Текст один.", "Рассказ второй",
                                     "Текст два.", "Рассказ третий", "Текст три."};
  EXPECT_EQ(detectTextHeadings(series), (std::vector<bool>{false, true, false, true, false, true, false}));

  // Three capitalised lines with different first words are scattered lines, not headings.
  std::vector<std::string> scattered = {"Начало.",    "Утро туманное", "Текст один.", "Вечер поздний",
                                        "Текст два.", "Ночь тёмная",   "Текст три."};
  EXPECT_EQ(detectTextHeadings(scattered), std::vector<bool>(7, false));

  // First and last paragraphs are never implicit headings; a line after an unfinished
  // sentence, a lower-case line, one with a closing colon and a page number are not either.
  std::vector<std::string> edges = {"Сцена у моря",  "Текст.",          "Сцена вторая", "Текст.",      "Сцена третья",
                                    "без точки",     "Сцена четвёртая", "Текст.",       "сцена пятая", "Текст.",
                                    "Сцена шестая:", "Текст.",          "XII",          "Текст.",      "Сцена седьмая"};
  std::vector<bool> want(edges.size(), false);
  want[2] = want[4] = true;
  // Only two survive the flags ("Сцена четвёртая" follows "без точки"), so no series remains.
  EXPECT_EQ(detectTextHeadings(edges), std::vector<bool>(edges.size(), false));
  edges[5] = "Текст.";
  want[6] = true;
  EXPECT_EQ(detectTextHeadings(edges), want);
}

TEST(KeepHeadingSeries, BestWordTiesGoToSmallestBytes) {
  std::vector<std::string> ps = {"b 1", "b 2", "b 3", "a 1", "a 2", "a 3"};
  auto kept = keepHeadingSeries(ps, std::vector<bool>(6, true));
  EXPECT_EQ(kept, (std::vector<bool>{false, false, false, true, true, true}));
}

TEST(MergeShortSections, IntoNeighbours) {
  auto sec = [](std::string h, std::string bc, std::string content) {
    model::ParsedSection s;
    s.Heading = std::move(h);
    s.Breadcrumbs = std::move(bc);
    s.Content = std::move(content);
    s.Level = 2;
    s.ContentType = "text";
    return s;
  };
  std::string big(400, 'x');
  // A short later section joins its predecessor with its heading.
  auto merged = mergeShortSections({sec("A", "t > A", big), sec("B", "t > B", "short")}, 400);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Content, big + "\n\nB\n\nshort");

  // A short first section with a real heading is prepended to the second, heading included.
  merged = mergeShortSections({sec("A", "t > A", "lead"), sec("B", "t > B", big)}, 400);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Heading, "B");
  EXPECT_EQ(merged[0].Breadcrumbs, "t > B");
  EXPECT_EQ(merged[0].Content, "A\n\nlead\n\n" + big);

  // Without a real heading only the text moves; code points count, not bytes.
  std::string cyr;
  for (int i = 0; i < 399; ++i) cyr += "ж";
  merged = mergeShortSections({sec("t", "t", cyr), sec("B", "t > B", big)}, 400);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Content, cyr + "\n\n" + big);

  // A single short section stays.
  merged = mergeShortSections({sec("t", "t", "tiny")}, 400);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Content, "tiny");
}

TEST(TextSections, TabsAndHeadingOnlyText) {
  auto sections = textSections("t", "a\tb");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].Content, "a b");
  // A text that is only a heading yields nothing.
  EXPECT_TRUE(textSections("t", "Глава 1").empty());
  EXPECT_TRUE(textSections("t", " \n ").empty());
}

}  // namespace
}  // namespace lorewell::documents
