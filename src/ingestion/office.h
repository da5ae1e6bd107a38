#pragma once
// Word (DOCX) and Excel (XLSX) documents as Markdown-like text: paragraphs separated by
// blank lines and tables as pipe rows.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lorewell::ingestion {

// Largest uncompressed size accepted for word/document.xml.
inline constexpr size_t maxDOCXEntryBytes = 52428800;  // 50 MiB
// Largest uncompressed size accepted for each shared-strings and sheet part of a workbook,
// and for all of them together, so that a small archive cannot expand into gigabytes.
inline constexpr size_t maxXLSXEntryBytes = 52428800;        // 50 MiB
inline constexpr size_t maxXLSXTotalBytes = 4 * 52428800;    // 200 MiB
// Largest number of cells (skipped columns and padding included) one sheet may produce; a
// handful of far-off cell references cannot make a sheet of billions of empty cells.
inline constexpr size_t maxXLSXSheetCells = 10000000;

base::Result<std::string> parseDOCX(std::string_view data);
base::Result<std::string> parseXLSX(std::string_view data);

// A source of bytes for the XML readers: fills at most `n` bytes of `buf` and returns how
// many it wrote, 0 at the end of the input.
using ByteReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// A reader over bytes in memory.
ByteReader bytesReader(std::string_view data);

// The items of a shared-strings part; every text element of an item counts, so rich-text
// runs are concatenated.
base::Result<std::vector<std::string>> parseXLSXSharedStrings(const ByteReader& stream);
// The non-empty rows of a sheet, shared strings resolved, skipped columns filled with empty
// values and every row padded to the longest one.
base::Result<std::vector<std::vector<std::string>>> parseXLSXSheetRows(const ByteReader& stream,
                                                                        const std::vector<std::string>& shared);

}  // namespace lorewell::ingestion
