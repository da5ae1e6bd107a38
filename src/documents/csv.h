#pragma once
// CSV files as Markdown-like pipe tables.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lorewell::documents {

// Reads RFC 4180 records strictly (a quote inside an unquoted field and a record with a
// field count other than the first's are errors; empty lines are skipped), separated by the
// delimiter sniffCSVDelimiter finds, and renders them as pipe rows: the first record, a
// header separator, then the rest. No records: "".
base::Result<std::string> parseCSV(std::string_view text);

// The field separator of a CSV text: of comma, semicolon and tab, the one with which the
// whole text reads strictly into the most fields per record (the earlier one on a tie);
// comma when none gives more than one field.
char sniffCSVDelimiter(std::string_view text);

// The records alone; errors read "parse error on line L, column C: …" or
// "record on line L: wrong number of fields".
base::Result<std::vector<std::vector<std::string>>> readCSVRecords(std::string_view text, char delimiter = ',');

// "| a | b |\n" — the pipe-row form of every table rendering of the document readers.
std::string pipeRow(const std::vector<std::string>& cells);
// "| --- | --- | \n" for `columns` columns.
std::string pipeSeparator(size_t columns);

}  // namespace lorewell::documents
