// Word and Excel readers over archives built here with libzip.

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "documents/document.h"
#include "documents/office.h"

namespace lorewell::documents {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An archive with the entries in the given order. The bytes of each entry must stay alive
// until the call returns; the same bytes may back several entries.
std::string makeZip(const std::vector<std::pair<std::string, std::string_view>>& entries, int level = 0) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  EXPECT_NE(out, nullptr);
  // Opening the archive hands this source over to it, and closing the archive releases it. The
  // extra reference keeps the buffer readable after zip_close, and the zip_source_free at the end
  // gives it back.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    // The final 0 tells libzip not to free the data. It keeps a pointer to the caller's bytes
    // instead of a copy, which is why one buffer can serve several entries.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0);
    // Level 0 leaves libzip's default compression in place. The tests with tens of megabytes pass
    // 1, the fastest deflate level, to keep the build of the archive short.
    if (level > 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, level);
  }
  // The archive is written here, and this is when the entry data is read. On success it also frees
  // za, so the handle must not be used afterwards.
  EXPECT_EQ(zip_close(za), 0);
  std::string bytes;
  EXPECT_EQ(zip_source_open(out), 0);
  // Seeking to the end and asking for the position gives the size of the finished archive. The
  // second seek goes back to the start before the read.
  zip_source_seek(out, 0, SEEK_END);
  bytes.resize(static_cast<size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  EXPECT_EQ(zip_source_read(out, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// Declares the w prefix. It goes inside a start tag, in wordDocument() and in the broken document
// of the error test.
const char* kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

std::string wordDocument(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") + kW + "><w:body>" + body +
         "</w:body></w:document>";
}

std::string docx(const std::string& body) {
  // Held in a local variable because makeZip takes views: the string has to outlive the call.
  std::string xml = wordDocument(body);
  return makeZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}});
}

TEST(DOCX, ParagraphsAndTables) {
  // The second row holds a table nested in a cell and a last cell with an empty paragraph. The
  // first row has a cell with two paragraphs and one with a line break, so each way of flattening
  // a cell to one line is covered.
  std::string body =
      "<w:p><w:r><w:t>Line one</w:t><w:br/><w:t>line two</w:t><w:tab/><w:t>tabbed</w:t></w:r></w:p>"
      // Field instructions and deleted text are not collected.
      "<w:p><w:r><w:fldChar/><w:instrText>PAGE</w:instrText></w:r><w:del><w:r><w:delText>gone</w:delText></w:r>"
      "</w:del><w:r><w:t xml:space=\"preserve\">  kept  </w:t></w:r></w:p>"
      "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t># Not a heading</w:t></w:r></w:p>"
      "<w:tbl>"
      "<w:tr><w:tc><w:p><w:r><w:t>a1</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:p><w:r><w:t>b1</w:t></w:r></w:p><w:p><w:r><w:t>second</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:p><w:r><w:t>c</w:t><w:br/><w:t>1</w:t></w:r></w:p></w:tc></w:tr>"
      "<w:tr><w:tc><w:p><w:r><w:t>a2</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:tbl><w:tr><w:tc><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:tc>"
      "<w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:tc>"
      "<w:tc><w:p/></w:tc></w:tr>"
      "</w:tbl>"
      "<w:p><w:r><w:t>After</w:t></w:r></w:p>";
  auto text = parseDOCX(docx(body));
  ASSERT_TRUE(text) << text.error().message();
  // In prose a break becomes a line feed and a tab a space, and paragraphs are trimmed and
  // separated by a blank line. In a cell breaks and paragraph ends become spaces, as in "b1
  // second" and "c 1", and a nested table is folded into its outer cell as "inner cell". An empty
  // cell keeps its place between the pipes.
  EXPECT_EQ(*text,
            "Line one\nline two tabbed\n\nkept\n\n# Not a heading\n\n"
            "| a1 | b1 second | c 1 |\n| a2 | inner cell |  |\n\n"
            "After");

  // Through the document parser: prose, a table without a header, prose; "#" stays text.
  DocumentParser parser;
  // The upper-case extension must select the Word reader as well, and the breadcrumb keeps the
  // file name as given.
  auto sections = parser.ParseSections("Report.DOCX", docx(body));
  ASSERT_TRUE(sections) << sections.error().message();
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_EQ((*sections)[0].Content, "Line one\nline two tabbed\n\nkept\n\n# Not a heading");
  // Neither the Heading1 style nor the leading hash opens a section, so the breadcrumb is the file
  // name alone.
  EXPECT_EQ((*sections)[0].Breadcrumbs, "Report.DOCX");
  EXPECT_EQ((*sections)[1].ContentType, "table");
  // The Word reader writes no separator line, so the first row is an ordinary row and the header
  // stays empty.
  EXPECT_EQ((*sections)[1].TableHeader, "");
  EXPECT_EQ((*sections)[1].TableRows, (std::vector<std::string>{"| a1 | b1 second | c 1 |", "| a2 | inner cell |  |"}));
  EXPECT_EQ((*sections)[2].Content, "After");
}

TEST(DOCX, Errors) {
  auto notZip = parseDOCX("this is not an archive");
  ASSERT_FALSE(notZip);
  EXPECT_THAT(notZip.error().message(), StartsWith("open docx zip: "));

  // A truncated archive loses its central directory.
  std::string good = docx("<w:p><w:r><w:t>x</w:t></w:r></w:p>");
  // The central directory is stored at the end of a zip file, so keeping the first half is enough
  // to lose it.
  auto truncated = parseDOCX(std::string_view(good).substr(0, good.size() / 2));
  ASSERT_FALSE(truncated);
  EXPECT_THAT(truncated.error().message(), StartsWith("open docx zip: "));

  // Entry names are compared with case: "word/Document.xml" does not stand in for the real part.
  auto missing = parseDOCX(makeZip({{"word/Document.xml", "<a/>"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "word/document.xml not found in docx");

  std::string broken = "<w:document " + std::string(kW) + "><w:body><w:p></w:body>";
  auto bad = parseDOCX(makeZip({{"word/document.xml", broken}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("decode docx xml: XML syntax error on line 1: "));

  // An empty part is an empty document, which the document parser reports as such.
  auto empty = parseDOCX(makeZip({{"word/document.xml", ""}}));
  // The reader itself treats an empty document as success with empty text. The refusal comes one
  // level up, in ParseSections, which the second half of this test checks with a body that has no
  // paragraphs.
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
  DocumentParser parser;
  auto none = parser.ParseSections("e.docx", makeZip({{"word/document.xml", wordDocument("")}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "document has no readable text: document is empty");
}

// The archive with the uncompressed size of entry `name` declared as `size` in its central
// directory record and its local header, whatever the entry really inflates to.
std::string declareSize(std::string archive, const std::string& name, uint32_t size) {
  // Zip fields are little-endian. The casts to unsigned char matter because a plain char may be
  // signed, and a byte of 0x80 or more would then spread its sign into the higher bits.
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(archive[at])) |
           static_cast<size_t>(static_cast<unsigned char>(archive[at + 1])) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // Writes the low byte first, the same order in which u32 reads.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>(v >> (8 * i));
  };
  bool found = false;
  // Walks the central directory records by their signature. The search resumes 4 bytes on, so the
  // same record is not found twice.
  for (size_t at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4)) {
    // In a central directory record the name length is at offset 28 and the name starts at 46.
    // Both lengths enter the comparison, so a longer name with the same beginning does not match.
    if (archive.compare(at + 46, u16(at + 28), name) != 0) continue;
    // Offset 24 is the uncompressed size in the central record. Offset 42 holds the position of
    // the local header, where the same size is at 22. Both copies are changed so that they agree,
    // while the compressed size and the data stay as they were.
    put32(at + 24, size);
    put32(u32(at + 42) + 22, size);
    found = true;
  }
  // Without this check a mistyped entry name would return the archive unchanged, and the test
  // would run on the honest size.
  EXPECT_TRUE(found) << name;
  return archive;
}

TEST(DOCX, SixtyMiBPartRefusedByDeclaredSize) {
  // 60 MiB of white space inside the body deflates to a few dozen kilobytes.
  std::string xml = wordDocument(std::string(60u << 20, ' '));
  std::string archive = makeZip({{"word/document.xml", xml}}, 1);
  // Makes sure that the refusal below cannot come from the size of the archive itself, which stays
  // under 1 MiB.
  ASSERT_LT(archive.size(), 1u << 20);
  auto res = parseDOCX(archive);
  ASSERT_FALSE(res);
  // Callers tell this refusal from other failures by the error kind, so it is checked apart from
  // the wording.
  EXPECT_TRUE(res.error().Is(ErrDocumentTooLarge));
  EXPECT_EQ(res.error().message(), "document is too large: word/document.xml exceeds 50 MB");

  // The same part declaring 1000 bytes: reading stops once 50 MiB have arrived.
  auto lying = parseDOCX(declareSize(archive, "word/document.xml", 1000));
  ASSERT_FALSE(lying);
  EXPECT_TRUE(lying.error().Is(ErrDocumentTooLarge));
  EXPECT_EQ(lying.error().message(), "document is too large: word/document.xml exceeds 50 MB");
}

const char* kS = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";

// Takes ready-made row elements. An empty string gives a valid sheet without rows, which the
// naming test uses.
std::string sheet(const std::string& rows) {
  return std::string("<worksheet ") + kS + "><sheetData>" + rows + "</sheetData></worksheet>";
}

TEST(XLSX, SheetsInArchiveOrderWithSharedStrings) {
  // Three entries, addressed as 0, 1 and 2 by the cells of type "s". The second joins its rich
  // text runs and also the phonetic text, which gives "Richph".
  std::string shared = std::string("<sst ") + kS +
                       "><si><t>Name</t></si>"
                       "<si><r><t>Ri</t></r><r><rPr><b/></rPr><t>ch</t></r><rPh><t>ph</t></rPh></si>"
                       "<si><t>a|b</t></si></sst>";
  // Row 1 skips column B and row 2 reaches D, so the rows have to be padded to four columns. Row 3
  // has no values and disappears. Row 4 has a lower-case reference, which still means column 2,
  // and an index past the three shared strings, which is kept as the plain text 99.
  std::string sheet2 = sheet(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>42</v></c><c r=\"B2\" t=\"s\"><v>2</v></c>"
      "<c r=\"C2\" t=\"inlineStr\"><is><r><t>first</t></r><r><t>last</t></r></is></c>"
      "<c r=\"D2\" t=\"str\"><f>CONCAT(A1)</f><v>line\n  break</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><v></v></c><c r=\"B3\" t=\"s\"/></row>"
      "<row r=\"4\"><c r=\"b4\" t=\"s\"><v>99</v></c></row>");
  std::string sheet3 = sheet("<row r=\"1\"><c r=\"A1\"/></row>");
  // Neither the row nor the cell has a reference, so the position follows from their order.
  std::string sheet1 = sheet("<row><c t=\"inlineStr\"><is><t>S1</t></is></c></row>");
  std::string archive = makeZip({{"xl/workbook.xml", "<workbook/>"},
                                 {"xl/worksheets/sheet2.xml", sheet2},
                                 {"xl/worksheets/_rels/sheet2.xml.rels", "<Relationships/>"},
                                 {"xl/sharedStrings.xml", shared},
                                 {"xl/worksheets/sheet3.xml", sheet3},
                                 {"xl/worksheets/sheet1.xml", sheet1}});
  auto text = parseXLSX(archive);
  ASSERT_TRUE(text) << text.error().message();
  // sheet2 comes before sheet1 because the archive lists it first, sheet3 has no values and adds
  // nothing, and the .rels entry is not taken for a sheet. A pipe is escaped, white space within a
  // value shrinks to one space, and of several inline runs the last one is kept. The final
  // separator row lacks its usual trailing space, since the whole text is trimmed at the end.
  EXPECT_EQ(*text,
            "| Name |  | Richph |  |\n"
            "| --- | --- | --- | --- | \n"
            "| 42 | a\\|b | last | line break |\n"
            "|  | 99 |  |  |\n"
            "\n\n"
            "| S1 |\n"
            "| --- |");

  DocumentParser parser;
  auto sections = parser.ParseSections("book.xlsx", archive);
  ASSERT_TRUE(sections) << sections.error().message();
  // Two sections for three worksheets, because the sheet without values gives none. The second is
  // a table with a header and no rows.
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[0].TableHeader, "| Name |  | Richph |  |");
  EXPECT_EQ((*sections)[0].TableRows.size(), 2u);
  EXPECT_EQ((*sections)[1].TableHeader, "| S1 |");
}

// Each sheet is a section named after it, whatever order the archive lists the parts in.
TEST(XLSX, ASectionPerSheetNamedAfterIt) {
  // A sheet's name reaches its part in two steps: the r:id here matches an Id in the relationships
  // below, and the Target there gives the path. The doubled space in "Q1  costs" is deliberate.
  const std::string workbook =
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
      "<sheet name=\"Доходы\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Q1  costs\" sheetId=\"2\" r:id=\"rId2\"/>"
      "<sheet name=\"Empty\" sheetId=\"3\" r:id=\"rId3\"/></sheets></workbook>";
  // The targets come in both forms, relative to the xl folder and absolute with a leading slash.
  // Both must lead to the same kind of entry name.
  const std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"worksheet\" Target=\"/xl/worksheets/sheet2.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"worksheet\" Target=\"worksheets/sheet3.xml\"/></Relationships>";
  auto table = [](const std::string& head, const std::string& value) {
    return sheet("<row><c t=\"inlineStr\"><is><t>" + head + "</t></is></c></row><row><c t=\"inlineStr\"><is><t>" +
                 value + "</t></is></c></row>");
  };
  // The parts are listed as 2, 3, 1 while the workbook lists 1, 2, 3, so a name assigned by
  // position would end up on the wrong sheet.
  std::string archive = makeZip({{"xl/workbook.xml", workbook},
                                 {"xl/_rels/workbook.xml.rels", rels},
                                 {"xl/worksheets/sheet2.xml", table("Cost", "7")},
                                 {"xl/worksheets/sheet3.xml", sheet("")},
                                 {"xl/worksheets/sheet1.xml", table("Income", "5")}});
  auto sections = DocumentParser().ParseSections("book.xlsx", archive);
  ASSERT_TRUE(sections) << sections.error().message();
  // The sheet called Empty has a name and a part but no rows, and gets no section.
  ASSERT_EQ(sections->size(), 2u);
  // The sections follow the archive, not the workbook, so sheet2 comes first. The doubled space in
  // its name is reduced to one in the heading and in the breadcrumb.
  EXPECT_EQ((*sections)[0].Heading, "Q1 costs");
  EXPECT_EQ((*sections)[0].Breadcrumbs, "book.xlsx > Q1 costs");
  EXPECT_EQ((*sections)[0].TableHeader, "| Cost |");
  EXPECT_EQ((*sections)[1].Heading, "Доходы");
  EXPECT_EQ((*sections)[1].Breadcrumbs, "book.xlsx > Доходы");
  EXPECT_EQ((*sections)[1].TableRows, (std::vector<std::string>{"| 5 |"}));
}

TEST(XLSX, Errors) {
  // The bytes begin with the signature of a local file header, but no central directory follows,
  // so the beginning alone must not be enough.
  auto notZip = parseXLSX("PK\x03\x04 not really");
  ASSERT_FALSE(notZip);
  EXPECT_THAT(notZip.error().message(), StartsWith("open xlsx zip: "));

  // A file in the worksheets folder counts as a sheet by its extension, so the .txt entry leaves
  // the workbook without any.
  auto noSheets = parseXLSX(makeZip({{"xl/workbook.xml", "<workbook/>"}, {"xl/worksheets/sheet1.txt", "x"}}));
  ASSERT_FALSE(noSheets);
  EXPECT_TRUE(noSheets.error().Is(ErrUnreadableDocument));
  EXPECT_EQ(noSheets.error().message(), "document has no readable text: no worksheets found in xlsx");

  // A value made of one space counts as no data. The error is of the same kind as for a workbook
  // without sheets, but its text differs.
  std::string blank = sheet("<row><c><v> </v></c></row>");
  auto noData = parseXLSX(makeZip({{"xl/worksheets/sheet1.xml", blank}}));
  ASSERT_FALSE(noData);
  EXPECT_TRUE(noData.error().Is(ErrUnreadableDocument));
  EXPECT_EQ(noData.error().message(), "document has no readable text: excel sheets have no readable data");

  // The first failing sheet ends the workbook.
  std::string good = sheet("<row><c t=\"inlineStr\"><is><t>ok</t></is></c></row>");
  // The first sheet is readable, yet no partial text is returned. The message names the part that
  // failed.
  auto badSheet =
      parseXLSX(makeZip({{"xl/worksheets/sheet1.xml", good}, {"xl/worksheets/sheet2.xml", "<worksheet><row>"}}));
  ASSERT_FALSE(badSheet);
  EXPECT_THAT(badSheet.error().message(), StartsWith("parse sheet xl/worksheets/sheet2.xml: XML syntax error"));

  // The shared strings are parsed even though the only sheet uses an inline string, so damage
  // there fails the workbook too.
  auto badShared = parseXLSX(makeZip({{"xl/sharedStrings.xml", "<sst><si>"}, {"xl/worksheets/sheet1.xml", good}}));
  ASSERT_FALSE(badShared);
  EXPECT_THAT(badShared.error().message(), StartsWith("parse sharedStrings: XML syntax error"));
}

TEST(XLSX, ExpansionIsBounded) {
  // One part past the per-part limit.
  std::string big = sheet(std::string(51u << 20, ' '));
  auto part = parseXLSX(makeZip({{"xl/worksheets/sheet1.xml", big}}, 1));
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().Is(ErrDocumentTooLarge));
  EXPECT_EQ(part.error().message(), "document is too large: xl/worksheets/sheet1.xml exceeds 50 MB");
  // Also when the archive understates the part's size.
  auto lying = parseXLSX(declareSize(makeZip({{"xl/worksheets/sheet1.xml", big}}, 1), "xl/worksheets/sheet1.xml", 100));
  ASSERT_FALSE(lying);
  EXPECT_TRUE(lying.error().Is(ErrDocumentTooLarge));
  // Here the message carries the prefix of the sheet being parsed, unlike the one above. The
  // declared size was acceptable, so the limit is hit later, while the sheet is read.
  EXPECT_EQ(lying.error().message(),
            "parse sheet xl/worksheets/sheet1.xml: document is too large: xl/worksheets/sheet1.xml exceeds 50 MB");

  // Parts each under the limit but together past the total: the same bytes back every entry.
  std::string chunk = sheet("<row><c t=\"inlineStr\"><is><t>x</t></is></c></row>" + std::string(45u << 20, ' '));
  std::vector<std::pair<std::string, std::string_view>> entries;
  // Each part holds a little over 45 MiB, so four come to about 180 and the fifth passes 200. The
  // entries are views of one chunk, so the test itself needs the memory just once.
  for (int i = 1; i <= 5; ++i) entries.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", chunk);
  auto total = parseXLSX(makeZip(entries, 1));
  ASSERT_FALSE(total);
  EXPECT_TRUE(total.error().Is(ErrDocumentTooLarge));
  EXPECT_EQ(total.error().message(), "document is too large: xlsx parts exceed 200 MB in total");

  // A far-off cell reference cannot produce billions of empty cells.
  auto far =
      parseXLSX(makeZip({{"xl/worksheets/sheet1.xml", sheet("<row><c r=\"ZZZZZZZZZZZZZZ1\"><v>1</v></c></row>")}}));
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().Is(ErrDocumentTooLarge));
  EXPECT_THAT(far.error().message(), HasSubstr("excel sheets exceed 10000000 cells"));
}

TEST(XLSX, SheetRowsBudget) {
  std::vector<std::string> shared = {std::string(1000, 'x')};
  // Both cells point to the same shared string of 1000 bytes, so the row amounts to 2000 bytes of
  // text.
  std::string rows = sheet("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c></row>");
  auto ok = parseXLSXSheetRows(bytesReader(rows), shared);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0][1], shared[0]);

  // A shared string repeated past the text budget.
  auto text = parseXLSXSheetRows(bytesReader(rows), shared, SheetBudget{100, 1500});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrDocumentTooLarge));

  // Padding counts against the cell budget: 3 rows, the longest 4 wide, is 12 cells.
  std::string ragged = sheet("<row><c><v>1</v></c></row><row><c><v>2</v></c></row><row><c r=\"D3\"><v>3</v></c></row>");
  // Exactly 12 is accepted and 11 is refused. The rows before padding need 1 + 1 + 4 = 6 cells,
  // which would fit both budgets, so the pair shows that the padding of the short rows is counted.
  EXPECT_TRUE(parseXLSXSheetRows(bytesReader(ragged), {}, SheetBudget{12, 100}));
  auto cells = parseXLSXSheetRows(bytesReader(ragged), {}, SheetBudget{11, 100});
  ASSERT_FALSE(cells);
  EXPECT_TRUE(cells.error().Is(ErrDocumentTooLarge));
}

TEST(XLSX, SharedStringsAlone) {
  // The empty entry in the middle must keep its place as an empty string. Dropping it would move
  // "bc" to index 1 and shift what every later index refers to. The root has no namespace here,
  // and it is accepted all the same.
  std::string xml = "<sst><si><t>a</t></si><si/><si><r><t>b</t></r><r><t>c</t></r></si></sst>";
  auto table = parseXLSXSharedStrings(bytesReader(xml));
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table, (std::vector<std::string>{"a", "", "bc"}));
}

}  // namespace
}  // namespace lorewell::documents
