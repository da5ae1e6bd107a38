/*
 * Turns delimited text into records and renders them as a pipe table. parseCSV first lets
 * sniffCSVDelimiter try the candidate separators, each with a full strict read, then reads once
 * more with the winner and passes the records to pipeRow. The strict reader works on one line
 * buffer that LineReader refills, and it gives up at the first malformed field or uneven record,
 * which is also what rules a wrong separator out.
 */
#include "documents/csv.h"

#include <fmt/format.h>

namespace lorewell::documents {

namespace {

// Reads the input line by line; "\r\n" at a line's end becomes "\n", and a "\r" just before
// the end of the input is dropped.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // False at the end of the input.
  bool Next(std::string& line) {
    // The return value is the only end signal: a lone "\r" closing the input yields true with an
    // empty line.
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    line.assign(text_.substr(pos_, end - pos_));
    pos_ = end;
    ++lineNo_;
    size_t n = line.size();
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line.erase(n - 2, 1);
    } else if (nl == std::string_view::npos && n > 0 && line[n - 1] == '\r') {
      line.pop_back();
    }
    return true;
  }
  int LineNo() const { return lineNo_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int lineNo_ = 0;
};

// "" or "\n".
bool isLineEnd(std::string_view s) { return s.empty() || s == "\n"; }

// Names the record's first line as well when a quoted field has carried the reader past it.
std::string parseError(int startLine, int line, size_t col, std::string_view what) {
  if (startLine != line)
    return fmt::format("record on line {}; parse error on line {}, column {}: {}", startLine, line, col, what);
  return fmt::format("parse error on line {}, column {}: {}", line, col, what);
}

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

}  // namespace

base::Result<std::vector<std::vector<std::string>>> readCSVRecords(std::string_view text, char delimiter) {
  std::vector<std::vector<std::string>> records;
  LineReader reader(text);
  std::string buf;
  size_t fieldsPerRecord = 0;
  while (true) {
    // The next non-empty line starts a record.
    bool got = false;
    // A lone "\r" at the very end of the input reads as an empty line too.
    while ((got = reader.Next(buf)) && (buf == "\n" || buf.empty())) {
    }
    if (!got) break;
    // Blank lines count towards line numbers though they start no record, so errors point at the
    // real place in the input.
    const int recLine = reader.LineNo();
    int lineNo = recLine;
    std::string_view line(buf);
    size_t col = 1;
    std::vector<std::string> record;
    while (true) {
      if (line.empty() || line.front() != '"') {
        size_t comma = line.find(delimiter);
        std::string_view field = comma == std::string_view::npos ? line : line.substr(0, comma);
        // Only the last field of a line can hold the newline. After a trailing delimiter just "\n"
        // or nothing is left, so "a," reads as two fields, the second empty.
        if (comma == std::string_view::npos && !field.empty() && field.back() == '\n') field.remove_suffix(1);
        if (size_t q = field.find('"'); q != std::string_view::npos) {
          // Columns count bytes from 1: in a,b"c the second field starts at column 3 and its quote
          // is at offset 1, giving column 4.
          return base::Fail(parseError(recLine, lineNo, col + q, kErrBareQuote));
        }
        record.emplace_back(field);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
        col += comma + 1;
        continue;
      }
      // A quoted field, possibly running over several lines.
      line.remove_prefix(1);
      col += 1;
      std::string field;
      bool nextField = false;
      while (true) {
        size_t q = line.find('"');
        if (q != std::string_view::npos) {
          field.append(line.substr(0, q));
          line.remove_prefix(q + 1);
          col += q + 1;
          // A doubled quote stands for one literal quote and the field goes on: "a""b" reads as
          // a"b.
          if (!line.empty() && line.front() == '"') {
            field += '"';
            line.remove_prefix(1);
            col += 1;
          } else if (!line.empty() && line.front() == delimiter) {
            line.remove_prefix(1);
            col += 1;
            nextField = true;
            break;
          } else if (isLineEnd(line)) {
            break;
          } else {
            // col already stands past the quote, hence the step back: for "a"b the reported column
            // is 3, the quote before b.
            return base::Fail(parseError(recLine, lineNo, col - 1, kErrQuote));
          }
        } else if (!line.empty()) {
          field.append(line);
          col += line.size();
          if (!reader.Next(buf)) {
            line = std::string_view();
            // The input ended inside the quotes.
            return base::Fail(parseError(recLine, lineNo, col, kErrQuote));
          }
          // Next has overwritten buf, so the old view is stale and must be set again; the earlier
          // text was already copied into field, newline included.
          line = buf;
          ++lineNo;
          col = 1;
        } else {
          // Nothing follows on the line and no closing quote was found, as when the input ends
          // right after an opening quote.
          return base::Fail(parseError(recLine, lineNo, col, kErrQuote));
        }
      }
      record.push_back(std::move(field));
      if (!nextField) break;
    }
    if (records.empty()) {
      // The first record fixes the width that the later ones must match.
      fieldsPerRecord = record.size();
    } else if (record.size() != fieldsPerRecord) {
      return base::Fail(fmt::format("record on line {}: wrong number of fields", recLine));
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::string pipeRow(const std::vector<std::string>& cells) {
  std::string out = "| ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += " | ";
    out += cells[i];
  }
  out += " |\n";
  return out;
}

std::string pipeSeparator(size_t columns) {
  std::string out = "| ";
  for (size_t i = 0; i < columns; ++i) out += "--- | ";
  out += "\n";
  return out;
}

char sniffCSVDelimiter(std::string_view text) {
  // The separator that reads the file strictly into the most fields wins; a spreadsheet
  // exported in a locale with a decimal comma writes semicolons, a database dump tabs.
  char best = ',';
  // Starting at 1 with a strict comparison keeps the comma for single-column text and the earlier
  // candidate on a tie.
  size_t bestFields = 1;
  for (char candidate : {',', ';', '\t'}) {
    auto records = readCSVRecords(text, candidate);
    if (!records || records->empty()) continue;
    // A successful strict read means that the first record's width holds for the whole text. With
    // the lines "price;note" and "1,5;x" the comma fails on 1 against 2 fields, while the
    // semicolon wins with 2.
    if (const size_t fields = records->front().size(); fields > bestFields) {
      best = candidate;
      bestFields = fields;
    }
  }
  return best;
}

base::Result<std::string> parseCSV(std::string_view text) {
  // If no candidate can read the text, the comma comes back, so the error reported is the one from
  // the comma reading.
  auto records = readCSVRecords(text, sniffCSVDelimiter(text));
  if (!records) return base::Wrapped("parse csv", records.error());
  if (records->empty()) return std::string();
  std::string out = pipeRow(records->front());
  out += pipeSeparator(records->front().size());
  for (size_t i = 1; i < records->size(); ++i) out += pipeRow((*records)[i]);
  return out;
}

}  // namespace lorewell::documents
