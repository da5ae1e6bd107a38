// lorewell-preview run as a process over the shipped document fixtures.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace lorewell {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Starts the preview binary as a child process on a fixture file and checks its exit code, stdout
// and stderr. Runs that should succeed go through run(), which parses stdout as one JSON object
// per line and sorts the objects into sections and chunks, and the tests then index into those
// lists. Runs that should fail call RunProgram directly, because run() expects exit code 0. The
// tests share no state, so they can run in any order.
std::string fixture(const std::string& name) {
  return std::string(LOREWELL_SOURCE_DIR) + "/fixtures/documents/" + name;
}

std::string preview() { return std::string(LOREWELL_BINARY_DIR) + "/tools/preview/lorewell-preview"; }

// Both lists keep the order in which the program printed their objects, so an index is a position
// in the document.
struct Output {
  std::vector<json> sections, chunks;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a nonzero
// exit it still parses what was printed, and a line that is not JSON makes json::parse throw,
// which fails the test.
Output run(const std::vector<std::string>& args) {
  auto res = testing::RunProgram(preview(), args);
  EXPECT_EQ(res.exitCode, 0) << res.err;
  Output out;
  // A view into res.out, so res has to outlive the loop.
  std::string_view rest = res.out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    json j = json::parse(rest.substr(0, nl));
    (j["kind"] == "section" ? out.sections : out.chunks).push_back(j);
    // A last line without a newline gives npos, and npos + 1 would wrap to 0, remove nothing and
    // loop forever. With "a\nb" the first pass removes 2 characters and the second removes the
    // remaining 1.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return out;
}

TEST(PreviewTool, BookInWindows1251) {
  Output out = run({fixture("book-cp1251.txt")});
  // ASSERT rather than EXPECT, since indexing a shorter vector below would be undefined behaviour.
  ASSERT_EQ(out.sections.size(), 3u);
  EXPECT_EQ(out.sections[0]["breadcrumbs"], "book-cp1251.txt > Глава I");
  EXPECT_EQ(out.sections[2]["heading"], "Глава III");
  // The short lead before the first chapter joins the first chapter.
  EXPECT_THAT(out.sections[0]["content"].get<std::string>(), ::testing::StartsWith("Записки путника\n\nИван"));
  ASSERT_EQ(out.chunks.size(), 3u);
  EXPECT_EQ(out.chunks[0]["chunk_id"], "preview-001");
  EXPECT_THAT(out.chunks[1]["text"].get<std::string>(), ::testing::StartsWith("book-cp1251.txt > Глава II\n\n"));
  EXPECT_GT(out.chunks[0]["token_count"].get<int>(), 50);
}

TEST(PreviewTool, MarkdownWithScreeningAndChunkerSettings) {
  Output out = run({"--screen", "--page-id", "doc-1", fixture("notes.md")});
  ASSERT_EQ(out.sections.size(), 4u);
  EXPECT_EQ(out.sections[1]["content_type"], "mermaid");
  EXPECT_EQ(out.sections[2]["table_header"], "| Field | Meaning |");
  ASSERT_EQ(out.chunks.size(), 4u);
  // Chunk numbers start at 1 and are padded to three digits, so index 3 ends in 004. The prefix
  // comes from --page-id; without it the prefix is "preview".
  EXPECT_EQ(out.chunks[3]["chunk_id"], "doc-1-004");
  EXPECT_EQ(out.chunks[0]["withheld"], false);
  EXPECT_EQ(out.chunks[3]["withheld"], true);
  EXPECT_FALSE(out.chunks[3]["reason"].get<std::string>().empty());

  // Without --screen the key is absent, not false.
  EXPECT_FALSE(run({fixture("notes.md")}).chunks[0].contains("withheld"));
}

TEST(PreviewTool, ChunkerSettings) {
  // A smaller budget splits the first chapter's paragraphs over two chunks.
  Output small = run({"--max-tokens", "150", "--min-tokens", "0", "--overlap", "0", fixture("book-cp1251.txt")});
  // The same book gives 3 chunks under the default settings. One extra split makes 4, and the
  // second half of the chapter repeats its breadcrumb.
  ASSERT_EQ(small.chunks.size(), 4u);
  EXPECT_THAT(small.chunks[1]["text"].get<std::string>(), ::testing::StartsWith("book-cp1251.txt > Глава I\n\nПотом"));
  // The check allows 10 tokens above the 150 passed as the limit.
  for (const auto& c : small.chunks) EXPECT_LE(c["token_count"].get<int>(), 160);
}

TEST(PreviewTool, OfficeAndCSV) {
  Output docx = run({fixture("report.docx")});
  ASSERT_EQ(docx.sections.size(), 2u);
  EXPECT_EQ(docx.sections[0]["content"], "Quarterly report\n\nRevenue grew.\nCosts fell.");
  // nlohmann turns a braced list of plain strings into an array; it builds an object only when
  // every element is a two-element array that starts with a string.
  EXPECT_EQ(docx.sections[1]["table_rows"], json({"| Q1 | 10 |", "| Q2 | 12 (est.) |"}));

  Output xlsx = run({fixture("balances.xlsx")});
  ASSERT_EQ(xlsx.sections.size(), 1u);
  EXPECT_EQ(xlsx.sections[0]["table_header"], "| Account | Balance |  |");
  // An empty cell keeps its place, so 7 stays in the third column although Reserve has no balance.
  EXPECT_EQ(xlsx.sections[0]["table_rows"], json({"| Main account | 1500 |  |", "| Reserve |  | 7 |"}));

  Output csv = run({fixture("people.csv")});
  ASSERT_EQ(csv.sections.size(), 1u);
  // The comma in "Smith, Anna" must not split the cell, and the quotes around ops must survive.
  EXPECT_EQ(csv.sections[0]["table_rows"], json({"| Smith, Anna | analyst |", "| Ivanov | lead \"ops\" |"}));
}

// What an operator checks first: a semicolon CSV keeps its columns, each sheet of a workbook is
// a section named after it, and a BPMN file's breadcrumbs name the file once.
TEST(PreviewTool, DelimitersSheetNamesAndBPMNBreadcrumbs) {
  Output csv = run({fixture("ledger-semicolon.csv")});
  ASSERT_EQ(csv.sections.size(), 1u);
  EXPECT_EQ(csv.sections[0]["table_header"], "| Account | Amount | Currency |");
  EXPECT_EQ(csv.sections[0]["table_rows"], json({"| Main account | 1 500,50 | EUR |", "| Reserve | 7,25 | EUR |"}));

  Output xlsx = run({fixture("budget.xlsx")});
  ASSERT_EQ(xlsx.sections.size(), 2u);
  EXPECT_EQ(xlsx.sections[0]["breadcrumbs"], "budget.xlsx > Income");
  EXPECT_EQ(xlsx.sections[1]["heading"], "Costs");
  EXPECT_EQ(xlsx.sections[1]["table_rows"], json({"| Rent | 900 |"}));

  // The path is spelled out because fixture() only reaches fixtures/documents.
  Output bpmn = run({std::string(LOREWELL_SOURCE_DIR) + "/fixtures/bpmn/kyc_check.bpmn"});
  // Without this check, and the one on chunks, a loop over an empty list would pass without
  // testing anything.
  ASSERT_FALSE(bpmn.sections.empty());
  for (const auto& s : bpmn.sections)
    EXPECT_THAT(s["breadcrumbs"].get<std::string>(), ::testing::StartsWith("kyc_check.bpmn > process kyc_check")) << s;
  ASSERT_FALSE(bpmn.chunks.empty());
  for (const auto& c : bpmn.chunks) {
    EXPECT_THAT(c["text"].get<std::string>(), ::testing::StartsWith("kyc_check.bpmn > process ")) << c;
    EXPECT_THAT(c["text"].get<std::string>(), ::testing::Not(HasSubstr(".bpmn.bpmn"))) << c;
  }
}

TEST(PreviewTool, StorageFormatBody) {
  Output out = run({"--xhtml", "--title", "Runbook", fixture("runbook.xhtml")});
  ASSERT_FALSE(out.sections.empty());
  // The match is case-sensitive, so the file name runbook.xhtml could not satisfy it; the
  // breadcrumb has to come from --title.
  EXPECT_THAT(out.sections[0]["breadcrumbs"].get<std::string>(), ::testing::StartsWith("Runbook"));
  ASSERT_FALSE(out.chunks.empty());
}

// A file attached to a page, as syncer reads it: under the page, and only of the types and
// sizes syncer takes.
TEST(PreviewTool, AttachmentAsSyncerReadsIt) {
  Output out = run({"--attachment-of", "Отчёты", fixture("report.docx")});
  ASSERT_FALSE(out.sections.empty());
  EXPECT_EQ(out.sections[0]["breadcrumbs"], "Отчёты > report.docx");
  EXPECT_THAT(out.chunks[0]["text"].get<std::string>(), ::testing::StartsWith("Отчёты > report.docx\n\n"));

  // One case for each reason to skip: type and size. OfficeAndCSV reads people.csv without a
  // limit, so here only the 10-byte limit can cause the refusal.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--attachment-of", "P", fixture("unreadable.bin")}, "lorewell-preview: syncer skips unreadable.bin: a type it does not read\n"},
      {{"--attachment-of", "P", "--max-bytes", "10", fixture("people.csv")},
       "lorewell-preview: syncer skips people.csv: larger than --max-bytes\n"},
  };
  for (const auto& c : cases) {
    auto res = testing::RunProgram(preview(), c.args);
    EXPECT_EQ(res.exitCode, 1) << c.err;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, c.err);
  }
  // Exit code 2 means the arguments are wrong, 1 that the file was not taken. --max-bytes needs
  // --attachment-of, and --xhtml cannot be combined with it.
  EXPECT_EQ(testing::RunProgram(preview(), {"--max-bytes", "10", fixture("people.csv")}).exitCode, 2);
  EXPECT_EQ(testing::RunProgram(preview(), {"--xhtml", "--attachment-of", "P", fixture("notes.md")}).exitCode, 2);
}

TEST(PreviewTool, Failures) {
  auto bad = testing::RunProgram(preview(), {fixture("unreadable.bin")});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "lorewell-preview: document has no readable text: unsupported file extension \".bin\" and content is not "
            "valid text\n");

  auto missing = testing::RunProgram(preview(), {fixture("no-such-file.txt")});
  // Only the file name is checked, so the rest of the message may change freely.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("no-such-file.txt"));

  auto usage = testing::RunProgram(preview(), {"--max-tokens", "0", fixture("notes.md")});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(testing::RunProgram(preview(), {}).exitCode, 2);
  EXPECT_EQ(testing::RunProgram(preview(), {"--help"}).exitCode, 0);
}

}  // namespace
}  // namespace lorewell
