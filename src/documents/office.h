#pragma once
// Word (DOCX) and Excel (XLSX) documents as Markdown-like text: paragraphs separated by
// blank lines and tables as pipe rows.
//
// Both formats are ZIP archives of XML parts. The archive is read in memory; every part is
// streamed through the XML tokenizer and never held whole. What a small archive may expand
// into is bounded: the uncompressed bytes read from each part and from all parts together,
// and, for workbooks, the cells and the cell text produced.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lorewell::documents {

// Largest uncompressed size accepted for word/document.xml.
inline constexpr size_t maxDOCXEntryBytes = 52428800;  // 50 MiB
// Largest uncompressed size accepted for each shared-strings and sheet part of a workbook,
// and for all of them together.
inline constexpr size_t kMaxXLSXEntryBytes = 52428800;      // 50 MiB
inline constexpr size_t kMaxXLSXTotalBytes = 4 * 52428800;  // 200 MiB
// Largest number of cells (skipped columns and padding included) and of cell-text bytes a
// whole workbook may produce: a few far-off cell references cannot make billions of empty
// cells, and one long shared string referenced from every cell cannot multiply into
// gigabytes.
inline constexpr size_t kMaxXLSXCells = 10000000;
inline constexpr size_t kMaxXLSXTextBytes = 4 * 52428800;  // 200 MiB

base::Result<std::string> parseDOCX(std::string_view data);
base::Result<std::string> parseXLSX(std::string_view data);

// One sheet with rows, as parseXLSX renders it, and its name when the workbook part and its
// relationships give one (empty otherwise).
struct XLSXSheet {
  std::string name;
  std::string text;
};
// The sheets with rows in archive order; parseXLSX joins their texts. Fails as parseXLSX
// does, except that a workbook without data gives an empty list.
base::Result<std::vector<XLSXSheet>> parseXLSXSheets(std::string_view data);

// A source of bytes for the XML readers: fills at most `n` bytes of `buf` and returns how
// many it wrote, 0 at the end of the input.
using ByteReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// A reader over bytes in memory; `data` must outlive it.
ByteReader bytesReader(std::string_view data);

// The items of a shared-strings part; every text element of an item counts, so rich-text
// runs are concatenated.
base::Result<std::vector<std::string>> parseXLSXSharedStrings(const ByteReader& stream);

// What one sheet may still produce; a sheet that would exceed it fails with
// ErrDocumentTooLarge.
struct SheetBudget {
  size_t cells = kMaxXLSXCells;
  size_t textBytes = kMaxXLSXTextBytes;
};
// The non-empty rows of a sheet, shared strings resolved, skipped columns filled with empty
// values and every row padded to the longest one.
base::Result<std::vector<std::vector<std::string>>> parseXLSXSheetRows(const ByteReader& stream,
                                                                       const std::vector<std::string>& shared,
                                                                       SheetBudget budget = {});

}  // namespace lorewell::documents
