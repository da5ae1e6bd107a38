// PDF text layer over small documents written here by hand.

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "documents/document.h"
#include "documents/pdf.h"

namespace lorewell::documents {
namespace {

using ::testing::StartsWith;

const char* kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// A PDF with one page per entry; each entry is the page's content stream, and an empty one
// gives a page without any content (as a scan without a text layer has no text). The font
// is object 3; `extra` objects follow the pages.
std::string makePDF(const std::vector<std::string>& pages, const std::string& font = kHelvetica,
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> objects;
  const int n = static_cast<int>(pages.size());
  // 1: catalog, 2: pages, 3: font, then per page a page object and a content stream.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  objects.push_back(font);
  for (int i = 0; i < n; ++i) {
    std::string contents = pages[i].empty() ? "" : fmt::format(" /Contents {} 0 R", 5 + 2 * i);
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>{} >>", contents));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", pages[i].size(), pages[i]));
  }
  for (const auto& e : extra) objects.push_back(e);
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

std::string textPage(const std::string& text) { return "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET"; }

TEST(PDF, PagesOfText) {
  std::string pdf = makePDF({textPage("Hello from page one"), "", textPage("And page three")});
  auto text = parsePDF(pdf);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Hello from page one\n\nAnd page three");

  DocumentParser parser;
  auto sections = parser.ParseSections("Scan.PDF", pdf);
  ASSERT_TRUE(sections) << sections.error().message();
  ASSERT_EQ(sections->size(), 1u);
  EXPECT_EQ((*sections)[0].Content, "Hello from page one\n\nAnd page three");
  EXPECT_EQ((*sections)[0].Level, 2);
  EXPECT_EQ((*sections)[0].Breadcrumbs, "Scan.PDF (pp. 1–3)");
}

// A page of `lines` lines of running text.
std::string longPage(const std::string& word, int lines) {
  std::string page = "BT /F1 10 Tf 40 760 Td 12 TL";
  for (int i = 0; i < lines; ++i)
    page += " (" + word + " line " + std::to_string(i) + " holds a sentence of ordinary running text.) '";
  return page + " ET";
}

// The sections say which pages their text comes from: without headings a section per page,
// a short page joining the one before.
TEST(PDF, SectionsNameTheirPages) {
  const std::string pdf = makePDF({longPage("Alpha", 8), "", longPage("Gamma", 8), textPage("A short last page.")});
  auto pages = parsePDFPages(pdf);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[1].number, 3);
  auto sections = DocumentParser().ParseSections("report.pdf", pdf);
  ASSERT_TRUE(sections) << sections.error().message();
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[0].Breadcrumbs, "report.pdf (p. 1)");
  EXPECT_TRUE((*sections)[0].Content.starts_with("Alpha line 0")) << (*sections)[0].Content;
  EXPECT_EQ((*sections)[1].Breadcrumbs, "report.pdf (pp. 3–4)");
  EXPECT_TRUE((*sections)[1].Content.ends_with("A short last page.")) << (*sections)[1].Content;
}

TEST(PDF, NoTextLayer) {
  // One page without content, one that only draws a rectangle.
  auto res = parsePDF(makePDF({"", "0 0 1 rg 10 10 100 100 re f"}));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrUnreadableDocument));
  EXPECT_EQ(res.error().message(),
            "document has no readable text: pdf has no extractable text layer (scanned or encrypted?)");

  // Text made only of punctuation is no text layer either.
  auto marks = parsePDF(makePDF({textPage("... --- ... ,,, ;;; !!!")}));
  ASSERT_FALSE(marks);
  EXPECT_TRUE(marks.error().Is(ErrUnreadableDocument));

  // A font whose character map sends "A" to U+FFFD: mostly replacement characters, with
  // enough letters around them that only the replacement characters make it unreadable.
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def "
      "/CMapName /Adobe-Identity-UCS def /CMapType 2 def "
      "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <41> <FFFD> endbfchar "
      "endcmap CMapName currentdict /CMap defineresource pop end end";
  const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 6 0 R >>";
  const std::string cmapObject = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", cmap.size(), cmap);
  auto replaced = parsePDF(makePDF({textPage(std::string(30, 'A') + " hello world")}, font, {cmapObject}));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(),
            "document has no readable text: pdf has no extractable text layer (scanned or encrypted?)");
  // The same page without the "A"s reads.
  auto plain = parsePDF(makePDF({textPage("hello world")}, font, {cmapObject}));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "hello world");
}

// Ten pages of 700 lines each: about 350 KB of text, a good part of a second to extract.
std::string bigPDF() {
  std::string page;
  for (int i = 0; i < 700; ++i) {
    page += fmt::format("BT /F1 1 Tf 0 {} Td (Line {} of a long page with plenty of words in it) Tj ET\n", i, i);
  }
  return makePDF(std::vector<std::string>(10, page));
}

// No child of this process is left, running or unreaped.
void expectNoChildren() {
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PDF, ReaderIsBounded) {
  const std::string pdf = bigPDF();
  auto full = parsePDF(pdf);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_GT(full->size(), 300000u);

  // Text past the cap: the child is stopped and the file is too large.
  PDFReaderLimits capped;
  capped.maxTextBytes = 64 << 10;
  auto tooLarge = parsePDF(pdf, capped);
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(tooLarge.error().Is(ErrDocumentTooLarge));
  EXPECT_EQ(tooLarge.error().message(), "document is too large: pdf text exceeds 65536 bytes");
  expectNoChildren();

  // A child still working at the deadline is killed.
  PDFReaderLimits hurried;
  hurried.timeout = std::chrono::milliseconds(1);
  auto late = parsePDF(pdf, hurried);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrUnreadableDocument));
  EXPECT_EQ(late.error().message(),
            "document has no readable text: malformed pdf: text extraction did not finish within 1ms");
  expectNoChildren();

#if !defined(__SANITIZE_ADDRESS__)
  // A child that cannot get the memory the file needs fails, and whatever the extractor
  // prints on its way out stays off this process's standard error. (Not under AddressSanitizer,
  // whose allocator works inside address space it reserved at start, out of the limit's reach.)
  PDFReaderLimits starved;
  starved.memoryBytes = 1 << 20;
  ::testing::internal::CaptureStderr();
  auto hungry = parsePDF(pdf, starved);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(hungry);
  EXPECT_TRUE(hungry.error().Is(ErrUnreadableDocument));
  EXPECT_EQ(hungry.error().message(), "document has no readable text: malformed pdf");
  EXPECT_EQ(printed, "");
  expectNoChildren();
#endif
}

TEST(PDF, BrokenFilesFailCleanly) {
  auto garbage = parsePDF("this is not a pdf at all");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Is(ErrUnreadableDocument));
  EXPECT_THAT(garbage.error().message(), StartsWith("document has no readable text: open pdf: "));

  auto empty = parsePDF("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrUnreadableDocument));

  // Cut at every few bytes: whatever the extractor makes of the rest, this process goes on and
  // every failure is the unreadable-document error.
  std::string pdf = makePDF({textPage("Truncated text here"), textPage("Second page")});
  for (size_t cut = 0; cut < pdf.size(); cut += 37) {
    auto res = parsePDF(std::string_view(pdf).substr(0, cut));
    if (!res) {
      EXPECT_TRUE(res.error().Is(ErrUnreadableDocument)) << cut << ": " << res.error().message();
    }
  }
  // Flipped bytes inside the objects.
  std::string mangled = pdf;
  for (size_t i = 20; i < mangled.size(); i += 11) mangled[i] = static_cast<char>(mangled[i] ^ 0x5A);
  auto res = parsePDF(mangled);
  if (!res) {
    EXPECT_TRUE(res.error().Is(ErrUnreadableDocument)) << res.error().message();
  }
}

}  // namespace
}  // namespace lorewell::documents
