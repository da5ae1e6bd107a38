/*
 * Extracts text from Word and Excel packages held in memory. A part is found in the ZIP archive,
 * decompressed through a reader that caps its bytes, and streamed through expat into a handler,
 * which builds its result from start, end and text callbacks; the result is taken only after the
 * whole part has parsed. For Excel the shared strings must be loaded before the sheets, because
 * cells refer to them by index. The byte total and the cell and text budget carry over from part
 * to part, so a workbook is bounded as a whole.
 */
#include "documents/office.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include "base/unicode.h"
#include "documents/csv.h"
#include "documents/text_internal.h"

namespace lorewell::documents {

namespace {

constexpr size_t kMiB = 1 << 20;

// Keeps ErrDocumentTooLarge as the cause, so that callers can recognise the case with Is whatever
// the detail says.
base::Error tooLarge(std::string detail) {
  return base::Error::WithCause(ErrDocumentTooLarge.message() + ": " + detail, ErrDocumentTooLarge);
}

// ---- ZIP archives in memory ----

class ZipFile {
 public:
  explicit ZipFile(zip_file_t* f) : f_(f) {}
  // Nulls the source, so that the handle is closed once, by the last owner.
  ZipFile(ZipFile&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;
  ~ZipFile() {
    if (f_) zip_fclose(f_);
  }

  base::Result<size_t> Read(char* buf, size_t n) {
    zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return base::Fail(std::string(zip_file_strerror(f_)));
    return static_cast<size_t>(got);
  }

  // Closes early so that the result can be checked, which the destructor cannot report. The handle
  // is given up before the call, so the destructor does not close it again; call this at most
  // once.
  base::Status Close() {
    int rc = zip_fclose(std::exchange(f_, nullptr));
    if (rc != 0) {
      zip_error_t err;
      zip_error_init_with_code(&err, rc);
      std::string msg = zip_error_strerror(&err);
      zip_error_fini(&err);
      return base::Fail(std::move(msg));
    }
    return base::Ok();
  }

 private:
  zip_file_t* f_;
};

// Move-only owner of a read-only archive over bytes that belong to the caller.
class ZipArchive {
 public:
  static base::Result<ZipArchive> Open(std::string_view data) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer. It is not copied either, so the data must outlive
    // the archive and the entries opened from it.
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
    if (!src) {
      std::string msg = zip_error_strerror(&err);
      zip_error_fini(&err);
      return base::Fail(std::move(msg));
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
      // A failed open leaves the source with the caller; after a successful one the archive owns
      // it and it must not be freed here.
      zip_source_free(src);
      std::string msg = zip_error_strerror(&err);
      zip_error_fini(&err);
      return base::Fail(std::move(msg));
    }
    zip_error_fini(&err);
    return ZipArchive(za);
  }

  ZipArchive(ZipArchive&& o) noexcept : za_(std::exchange(o.za_, nullptr)) {}
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive() {
    // Discarding closes the archive without trying to write anything back.
    if (za_) zip_discard(za_);
  }

  zip_uint64_t Count() const {
    zip_int64_t n = zip_get_num_entries(za_, 0);
    return n < 0 ? 0 : static_cast<zip_uint64_t>(n);
  }

  // The entry's name as stored in the archive; "" when it has none.
  std::string_view Name(zip_uint64_t index) const {
    // The raw flag returns the stored bytes without converting their encoding. The view points
    // into memory of the archive and is valid only as long as it is open.
    const char* name = zip_get_name(za_, index, ZIP_FL_ENC_RAW);
    return name ? std::string_view(name) : std::string_view();
  }

  // The first entry with exactly this name.
  std::optional<zip_uint64_t> Find(std::string_view name) const {
    for (zip_uint64_t i = 0, n = Count(); i < n; ++i)
      if (Name(i) == name) return i;
    return std::nullopt;
  }

  // The uncompressed size the archive declares for the entry; nullopt when unknown.
  std::optional<zip_uint64_t> DeclaredSize(zip_uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    return st.size;
  }

  base::Result<ZipFile> OpenEntry(zip_uint64_t index) const {
    zip_file_t* f = zip_fopen_index(za_, index, 0);
    if (!f) return base::Fail(std::string(zip_strerror(za_)));
    return ZipFile(f);
  }

 private:
  explicit ZipArchive(zip_t* za) : za_(za) {}
  zip_t* za_;
};

// Reads an entry, failing with `over_limit` once more than `limit` bytes have arrived.
ByteReader cappedReader(ZipFile& file, size_t limit, std::function<base::Error()> over_limit,
                        std::function<base::Error(const base::Error&)> on_read_error, size_t* total = nullptr) {
  // Held by pointer so that copies of the returned reader go on with one count. The file is
  // captured by reference and must outlive them all.
  auto seen = std::make_shared<size_t>(0);
  return [&file, limit, seen, over_limit = std::move(over_limit), on_read_error = std::move(on_read_error), total](
             char* buf, size_t n) -> base::Result<size_t> {
    // Ask for one byte past the limit at most, so that an entry of exactly `limit` bytes passes.
    size_t room = limit + 1 - std::min(*seen, limit + 1);
    auto got = file.Read(buf, std::min(n, room));
    if (!got) return base::Fail(on_read_error(got.error()));
    *seen += *got;
    if (total) *total += *got;
    // With a limit of 10 and 10 bytes seen, one more byte is requested: getting none is the normal
    // end of the entry, getting one makes 11 and fails.
    if (*seen > limit) return base::Fail(over_limit());
    return *got;
  };
}

// ---- Streaming XML ----

class XMLHandler;
base::Status runXML(const ByteReader& stream, XMLHandler& handler, bool* reader_failed = nullptr);

// Receives the tokens of one XML stream; element and attribute names are local names (the
// namespace is dropped). A handler that meets a condition it cannot go on from calls Stop.
class XMLHandler {
 public:
  virtual ~XMLHandler() = default;
  virtual void Start(std::string_view name, const XML_Char** attrs) = 0;
  virtual void End(std::string_view name) = 0;
  virtual void Text(std::string_view data) = 0;

  // Call it only from a callback while runXML is running, since the parser pointer is set there.
  // The first error is kept because expat may still deliver a callback after being stopped; runXML
  // returns it in place of expat's own "aborted" error.
  void Stop(base::Error err) {
    if (!stopped_) stopped_ = std::move(err);
    XML_StopParser(parser_, XML_FALSE);
  }

 private:
  friend base::Status runXML(const ByteReader&, XMLHandler&, bool*);
  XML_Parser parser_ = nullptr;
  std::optional<base::Error> stopped_;
};

constexpr char kNSSeparator = ' ';

std::string_view localName(const XML_Char* name) {
  std::string_view s(name);
  // With namespaces on, expat reports a name as URI, separator, local name. A local name cannot
  // hold a space, so the last one is the boundary; a name without a namespace has none.
  size_t sep = s.rfind(kNSSeparator);
  return sep == std::string_view::npos ? s : s.substr(sep + 1);
}

// The value of the first attribute with this local name; "" when absent.
std::string_view attribute(const XML_Char** attrs, std::string_view name) {
  // Expat passes names and values in turn, ended by a null name.
  for (size_t i = 0; attrs[i]; i += 2)
    if (localName(attrs[i]) == name) return attrs[i + 1];
  return {};
}

struct XMLRun {
  XMLHandler* handler;
  bool saw_element = false;
};

void onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  auto* run = static_cast<XMLRun*>(ud);
  run->saw_element = true;
  run->handler->Start(localName(name), attrs);
}
void onEnd(void* ud, const XML_Char* name) { static_cast<XMLRun*>(ud)->handler->End(localName(name)); }
// Expat may split one stretch of text over several calls, and the bytes are not NUL-terminated.
// Handlers therefore append and act on the text only at an end tag.
void onText(void* ud, const XML_Char* s, int len) {
  static_cast<XMLRun*>(ud)->handler->Text(std::string_view(s, static_cast<size_t>(len)));
}

// Tokenizes the stream into the handler. An error of the reader is returned as it is, with
// *reader_failed set; a well-formedness error reads "XML syntax error on line N: …". An input
// without any element is an empty document, not an error.
base::Status runXML(const ByteReader& stream, XMLHandler& handler, bool* reader_failed) {
  if (reader_failed) *reader_failed = false;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kNSSeparator), &XML_ParserFree);
  if (!parser) return base::Fail("create xml parser: out of memory");
  XMLRun run{&handler};
  handler.parser_ = parser.get();
  XML_SetUserData(parser.get(), &run);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);

  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    // Reads straight into expat's own buffer. It must be requested again for each chunk, because
    // parsing may move or reuse it.
    void* buf = XML_GetBuffer(parser.get(), static_cast<int>(kChunk));
    if (!buf) return base::Fail("xml parser: out of memory");
    auto got = stream(static_cast<char*>(buf), kChunk);
    if (!got) {
      if (reader_failed) *reader_failed = true;
      return base::Fail(got.error());
    }
    // A read of zero bytes is the end of input. The final call is still needed: only then does
    // expat report elements left open.
    const bool final = *got == 0;
    if (XML_ParseBuffer(parser.get(), static_cast<int>(*got), final) != XML_STATUS_OK) {
      // Checked first, since a handler's Stop also surfaces here as a parse failure and its reason
      // would be lost.
      if (handler.stopped_) return base::Fail(*handler.stopped_);
      XML_Error code = XML_GetErrorCode(parser.get());
      if (final && code == XML_ERROR_NO_ELEMENTS && !run.saw_element) return base::Ok();
      return base::Fail(fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser.get()),
                                    XML_ErrorString(code)));
    }
    if (final) return base::Ok();
  }
}

// ---- Word ----

class DOCXHandler : public XMLHandler {
 public:
  // Text outside tables gathers in para_, text inside a cell in cell_. Only the outermost table
  // makes rows and cells; a nested one is flattened into the cell around it, so inner paragraphs
  // "a" and "b" come out as "a b".
  void Start(std::string_view name, const XML_Char**) override {
    if (name == "r") {
      ++runDepth_;
    } else if (name == "t") {
      inText_ = true;
    } else if (name == "br" || name == "cr") {
      // Breaks count only inside a run. In a paragraph they become a newline, but in a table a
      // space, because a pipe row has to stay on one line.
      if (runDepth_ > 0) {
        if (!inTable()) {
          para_ += '\n';
        } else {
          (inCell_ ? cell_ : para_) += ' ';
        }
      }
    } else if (name == "tab") {
      if (runDepth_ > 0) (inTable() && inCell_ ? cell_ : para_) += ' ';
    } else if (name == "tbl") {
      // Writes out the text before the table first, or it would land after the rows.
      if (tblDepth_ == 0) flushParagraph();
      ++tblDepth_;
    } else if (name == "tr") {
      if (tblDepth_ == 1) cells_.clear();
    } else if (name == "tc") {
      if (tblDepth_ == 1) {
        cell_.clear();
        inCell_ = true;
      }
    }
  }

  void End(std::string_view name) override {
    if (name == "p") {
      if (!inTable()) {
        flushParagraph();
      } else if (inCell_ && !cell_.empty()) {
        // Separates paragraphs of one cell, whose words would otherwise run together; the trailing
        // space goes when the cell is collapsed.
        cell_ += ' ';
      }
    } else if (name == "r") {
      --runDepth_;
    } else if (name == "t") {
      inText_ = false;
    } else if (name == "tc") {
      // An inner cell ends at a greater depth and must not close the outer one.
      if (tblDepth_ == 1) {
        cells_.push_back(doctext::CollapseSpace(cell_));
        inCell_ = false;
      }
    } else if (name == "tr") {
      if (tblDepth_ == 1 && !cells_.empty()) out_ += pipeRow(cells_);
    } else if (name == "tbl") {
      // Adds a newline after the outermost table only, to set it apart from what follows.
      if (tblDepth_ == 1) out_ += '\n';
      --tblDepth_;
    }
  }

  void Text(std::string_view data) override {
    if (inText_) (inTable() && inCell_ ? cell_ : para_).append(data);
  }

  // Adds whatever text no paragraph end has flushed, then trims the whole. The result may be
  // empty.
  std::string Finish() {
    std::string_view last = base::TrimUnicodeSpace(para_);
    out_.append(last);
    return std::string(base::TrimUnicodeSpace(out_));
  }

 private:
  bool inTable() const { return tblDepth_ >= 1; }
  void flushParagraph() {
    std::string_view p = base::TrimUnicodeSpace(para_);
    if (!p.empty()) {
      out_.append(p);
      out_ += "\n\n";
    }
    para_.clear();
  }

  std::string out_, para_, cell_;
  std::vector<std::string> cells_;
  int runDepth_ = 0, tblDepth_ = 0;
  bool inCell_ = false, inText_ = false;
};

// ---- Excel ----

class SharedStringsHandler : public XMLHandler {
 public:
  explicit SharedStringsHandler(std::vector<std::string>& table) : table_(table) {}
  void Start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      // Cleared per item and not per text element, so the pieces of a string split into formatted
      // runs are joined.
      current_.clear();
    } else if (name == "t") {
      collecting_ = true;
    }
  }
  void End(std::string_view name) override {
    if (name == "t") {
      collecting_ = false;
    } else if (name == "si") {
      // Empty strings are stored too: cells refer to entries by position, and skipping one would
      // shift all that follow.
      table_.push_back(current_);
    }
  }
  void Text(std::string_view data) override {
    if (collecting_) current_.append(data);
  }

 private:
  std::vector<std::string>& table_;
  std::string current_;
  bool collecting_ = false;
};

// Collects the rows of one sheet, placing cells by their references. Limits are checked while
// streaming, so an oversized sheet stops the parse early, and once more in Finish, where padding
// can raise the cell count.
class SheetHandler : public XMLHandler {
 public:
  SheetHandler(const std::vector<std::string>& shared, SheetBudget budget) : shared_(shared), budget_(budget) {}

  void Start(std::string_view name, const XML_Char** attrs) override {
    if (name == "row") {
      row_.clear();
    } else if (name == "c") {
      // Cleared at the start of the cell, so that one without a value yields an empty string and
      // not its neighbour's text.
      value_.clear();
      // Copied into strings, because expat's attribute memory is valid only during this callback.
      ref_ = attribute(attrs, "r");
      type_ = attribute(attrs, "t");
    } else if (name == "v") {
      inV_ = true;
      value_.clear();
    } else if (name == "t") {
      inT_ = true;
      value_.clear();
    }
  }

  void End(std::string_view name) override {
    if (name == "v") {
      inV_ = false;
    } else if (name == "t") {
      inT_ = false;
    } else if (name == "c") {
      endCell();
    } else if (name == "row") {
      // A row of empty cells is dropped and does not count against the budget. Every kept row thus
      // has at least one cell.
      bool any = std::any_of(row_.begin(), row_.end(), [](const std::string& v) { return !v.empty(); });
      if (any) {
        keptCells_ += row_.size();
        rows_.push_back(row_);
      }
    }
  }

  void Text(std::string_view data) override {
    if (inV_ || inT_) value_.append(data);
  }

  base::Result<std::vector<std::vector<std::string>>> Finish() {
    size_t width = 0;
    for (const auto& r : rows_) width = std::max(width, r.size());
    // Padding can multiply the cells: one wide row widens all the others. Dividing avoids an
    // overflowing product. With a budget of 10 and width 3, 10 / 3 is 3, so three rows (9 cells)
    // pass and four (12) fail.
    if (width > 0 && rows_.size() > budget_.cells / width) return base::Fail(cellsExceeded());
    // Makes the rows a rectangle; parseXLSXSheets takes the width from the first one.
    for (auto& r : rows_) r.resize(width);
    // Moves the rows out, so Finish can be used only once.
    return std::move(rows_);
  }

 private:
  base::Error cellsExceeded() const { return tooLarge(fmt::format("excel sheets exceed {} cells", budget_.cells)); }

  // Turns the gathered value into the cell's final text and places it in the row. The steps are
  // ordered: resolve the shared string, escape, collapse, charge the text budget, pad up to the
  // column, append.
  void endCell() {
    std::string value = value_;
    if (type_ == "s") {
      // The index from the value's digits; a value without digits names no shared string.
      size_t index = 0;
      bool digits = false;
      for (char c : value) {
        if (c < '0' || c > '9') continue;
        digits = true;
        // Stops growing once past the table size, so a long number cannot overflow. With 5
        // strings, "12345" goes 1, 12 and stays at 12, which is out of range.
        if (index <= shared_.size()) index = index * 10 + static_cast<size_t>(c - '0');
      }
      // An index outside the table leaves the raw value as the cell's text.
      if (digits && index < shared_.size()) value = shared_[index];
    }
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
      // An unescaped pipe inside a value would read as a column boundary in the pipe row.
      if (c == '|') escaped += '\\';
      escaped += c;
    }
    value = doctext::CollapseSpace(escaped);

    // Counts the text after shared strings are resolved, so a long string used by many cells is
    // charged for each use.
    textBytes_ += value.size();
    if (textBytes_ > budget_.textBytes) {
      Stop(tooLarge(fmt::format("excel cell text exceeds {} MB", budget_.textBytes / kMiB)));
      return;
    }
    if (!ref_.empty()) {
      // Column number of the leading letters, A = 1; saturates past the budget.
      size_t col = 0;
      for (char c : ref_) {
        int d;
        if (c >= 'A' && c <= 'Z') {
          d = c - 'A' + 1;
        } else if (c >= 'a' && c <= 'z') {
          d = c - 'a' + 1;
        } else {
          break;
        }
        // "C5" gives 3 and "AB7" gives 1 * 26 + 2 = 28. The cap is the budget plus 2, so that col
        // - 1 still exceeds the budget and the check below fails even when no cell has been kept.
        col = std::min(col * 26 + static_cast<size_t>(d), budget_.cells + 2);
      }
      // Tested before padding, so a far column is refused without allocating its gap. Sheets leave
      // out empty cells: when D1 follows A1, col is 4 and the row is padded from 1 to 3 cells,
      // putting the value in the fourth. A cell without a reference goes right after the previous
      // one.
      if (col > 1 && keptCells_ + col - 1 > budget_.cells) {
        Stop(cellsExceeded());
        return;
      }
      while (col > 1 && row_.size() < col - 1) row_.emplace_back();
    }
    row_.push_back(std::move(value));
    // Includes the row in progress, which keptCells_ counts only when it ends.
    if (keptCells_ + row_.size() > budget_.cells) Stop(cellsExceeded());
  }

  const std::vector<std::string>& shared_;
  // A copy of what remains for this sheet; parseXLSXSheets deducts the usage before the next one.
  SheetBudget budget_;
  std::string value_, ref_, type_;
  bool inV_ = false, inT_ = false;
  std::vector<std::string> row_;
  std::vector<std::vector<std::string>> rows_;
  // keptCells_ counts the cells of kept rows before padding; textBytes_ counts the final text of
  // all cells so far.
  size_t keptCells_ = 0, textBytes_ = 0;
};

base::Error noReadableSheets() {
  return base::Error::WithCause(ErrUnreadableDocument.message() + ": excel sheets have no readable data",
                                ErrUnreadableDocument);
}

// The sheets a workbook part lists, in its order: name and relationship id.
class WorkbookHandler : public XMLHandler {
 public:
  void Start(std::string_view name, const XML_Char** attrs) override {
    // The relationship id is the attribute "r:id"; with its prefix dropped it matches "id", while
    // "sheetId" does not.
    if (name == "sheet")
      sheets.emplace_back(std::string(attribute(attrs, "name")), std::string(attribute(attrs, "id")));
  }
  void End(std::string_view) override {}
  void Text(std::string_view) override {}
  std::vector<std::pair<std::string, std::string>> sheets;
};

// The targets of a relationships part, by relationship id.
class RelationshipsHandler : public XMLHandler {
 public:
  void Start(std::string_view name, const XML_Char** attrs) override {
    // If an id is repeated, the last target wins.
    if (name == "Relationship") targets[std::string(attribute(attrs, "Id"))] = std::string(attribute(attrs, "Target"));
  }
  void End(std::string_view) override {}
  void Text(std::string_view) override {}
  std::map<std::string, std::string> targets;
};

}  // namespace

// Keeps only a view, so the bytes must outlive the reader. Copies share one position, and at the
// end it returns 0, which runXML takes as the end of input.
ByteReader bytesReader(std::string_view data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Reads the main document part alone; headers, footers and notes are stored in other parts and are
// not included.
base::Result<std::string> parseDOCX(std::string_view data) {
  auto archive = ZipArchive::Open(data);
  if (!archive) return base::Wrapped("open docx zip", archive.error());
  constexpr std::string_view kPart = "word/document.xml";
  auto index = archive->Find(kPart);
  if (!index) return base::Fail("word/document.xml not found in docx");
  auto overLimit = [] { return tooLarge(fmt::format("word/document.xml exceeds {} MB", maxDOCXEntryBytes / kMiB)); };
  // Refuses early on the declared size, before decompressing. That size may be absent or untrue,
  // so the reader below also counts the bytes that really arrive.
  if (auto size = archive->DeclaredSize(*index); size && *size > maxDOCXEntryBytes) return base::Fail(overLimit());

  auto file = archive->OpenEntry(*index);
  if (!file) return base::Wrapped("read word/document.xml", file.error());
  ByteReader reader = cappedReader(*file, maxDOCXEntryBytes, overLimit,
                                   [](const base::Error& e) { return base::Error::Wrap("read word/document.xml", e); });
  DOCXHandler handler;
  bool readerFailed = false;
  auto st = runXML(reader, handler, &readerFailed);
  // Reader errors already name the part or the limit; only XML errors get the decode prefix.
  if (!st) return readerFailed ? base::Fail(st.error()) : base::Wrapped("decode docx xml", st.error());
  return handler.Finish();
}

base::Result<std::vector<std::string>> parseXLSXSharedStrings(const ByteReader& stream) {
  std::vector<std::string> table;
  SharedStringsHandler handler(table);
  auto st = runXML(stream, handler);
  if (!st) return base::Fail(st.error());
  return table;
}

base::Result<std::vector<std::vector<std::string>>> parseXLSXSheetRows(const ByteReader& stream,
                                                                       const std::vector<std::string>& shared,
                                                                       SheetBudget budget) {
  SheetHandler handler(shared, budget);
  auto st = runXML(stream, handler);
  if (!st) return base::Fail(st.error());
  return handler.Finish();
}

// Loads the shared strings, then the optional sheet names, then each sheet in archive order. An
// oversized part among the strings or sheets, or one that cannot be parsed, fails the whole
// workbook; sheets without data are left out, so the list may be empty without an error.
base::Result<std::vector<XLSXSheet>> parseXLSXSheets(std::string_view data) {
  auto archive = ZipArchive::Open(data);
  if (!archive) return base::Wrapped("open xlsx zip", archive.error());

  // Bytes read from all parts so far; each part may read up to its own limit or what is
  // left of the total, whichever is smaller.
  size_t totalRead = 0;
  auto openPart = [&](zip_uint64_t index, std::string_view name) -> base::Result<std::pair<ZipFile, size_t>> {
    // The min keeps the subtraction from wrapping, since a capped reader may go one byte past its
    // limit.
    const size_t left = kMaxXLSXTotalBytes - std::min(totalRead, kMaxXLSXTotalBytes);
    const size_t limit = std::min(kMaxXLSXEntryBytes, left);
    auto declared = archive->DeclaredSize(index);
    if (declared && *declared > kMaxXLSXEntryBytes)
      return base::Fail(tooLarge(fmt::format("{} exceeds {} MB", name, kMaxXLSXEntryBytes / kMiB)));
    if (declared && *declared > left)
      return base::Fail(tooLarge(fmt::format("xlsx parts exceed {} MB in total", kMaxXLSXTotalBytes / kMiB)));
    auto file = archive->OpenEntry(index);
    if (!file) return base::Fail(file.error());
    return std::pair<ZipFile, size_t>(std::move(*file), limit);
  };
  auto partReader = [&](ZipFile& file, size_t limit, std::string_view name) {
    // A limit below the entry maximum means the remaining total was the tighter bound. If the
    // entry maximum were 50 and 20 were left, the limit would be 20 and the message would name the
    // total.
    const bool totalBound = limit < kMaxXLSXEntryBytes;
    std::string partName(name);
    return cappedReader(
        file, limit,
        [partName, totalBound] {
          return totalBound ? tooLarge(fmt::format("xlsx parts exceed {} MB in total", kMaxXLSXTotalBytes / kMiB))
                            : tooLarge(fmt::format("{} exceeds {} MB", partName, kMaxXLSXEntryBytes / kMiB));
        },
        [](const base::Error& e) { return e; }, &totalRead);
  };

  std::vector<std::string> shared;
  constexpr std::string_view kShared = "xl/sharedStrings.xml";
  // The part is optional. Without it the table stays empty, and cells that point into it keep
  // their raw index.
  if (auto index = archive->Find(kShared)) {
    auto part = openPart(*index, kShared);
    if (!part) {
      // Size errors go up without a prefix; other failures say which step they came from.
      if (part.error().Is(ErrDocumentTooLarge)) return base::Fail(part.error());
      return base::Wrapped("open sharedStrings", part.error());
    }
    auto& [file, limit] = *part;
    auto table = parseXLSXSharedStrings(partReader(file, limit, kShared));
    if (!table) return base::Wrapped("parse sharedStrings", table.error());
    if (auto st = file.Close(); !st) return base::Wrapped("parse sharedStrings", st.error());
    shared = std::move(*table);
  }

  // Sheet names: the workbook lists them with relationship ids, its relationships part maps
  // the ids to the sheet parts. They are a heading over each sheet's table; a workbook
  // without them (or with parts that cannot be read) gives its sheets no headings.
  std::map<std::string, std::string> sheetNames;  // by part name
  // Any failure here gives false instead of an error, so a damaged names part costs the headings
  // but not the data. Bytes it read still count toward the total.
  auto readPart = [&](std::string_view partName, XMLHandler& handler) {
    auto index = archive->Find(partName);
    if (!index) return false;
    auto part = openPart(*index, partName);
    if (!part) return false;
    auto& [file, limit] = *part;
    const bool ok = static_cast<bool>(runXML(partReader(file, limit, partName), handler));
    return static_cast<bool>(file.Close()) && ok;
  };
  WorkbookHandler workbook;
  RelationshipsHandler rels;
  if (readPart("xl/workbook.xml", workbook) && readPart("xl/_rels/workbook.xml.rels", rels)) {
    for (const auto& [sheetName, id] : workbook.sheets) {
      auto target = rels.targets.find(id);
      if (target == rels.targets.end() || sheetName.empty()) continue;
      // Relative to xl/, or absolute within the package.
      const std::string& t = target->second;
      // Both "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml" become
      // "xl/worksheets/sheet1.xml", the form of archive entry names. If two sheets share a part,
      // emplace keeps the first name.
      sheetNames.emplace(t.starts_with('/') ? t.substr(1) : "xl/" + t, doctext::CollapseSpace(sheetName));
    }
  }

  std::vector<std::pair<zip_uint64_t, std::string>> sheets;
  for (zip_uint64_t i = 0, n = archive->Count(); i < n; ++i) {
    std::string_view name = archive->Name(i);
    // Goes by part names and not by the workbook's list, so sheets are found even when that list
    // cannot be read.
    if (name.starts_with("xl/worksheets/sheet") && name.ends_with(".xml")) sheets.emplace_back(i, name);
  }
  if (sheets.empty()) {
    return base::Fail(base::Error::WithCause(ErrUnreadableDocument.message() + ": no worksheets found in xlsx",
                                             ErrUnreadableDocument));
  }

  std::vector<XLSXSheet> out;
  SheetBudget budget;
  for (size_t s = 0; s < sheets.size(); ++s) {
    const auto& [index, name] = sheets[s];
    auto part = openPart(index, name);
    if (!part) {
      if (part.error().Is(ErrDocumentTooLarge)) return base::Fail(part.error());
      return base::Wrapped(fmt::format("open sheet {}", name), part.error());
    }
    auto& [file, limit] = *part;
    auto rows = parseXLSXSheetRows(partReader(file, limit, name), shared, budget);
    if (!rows) return base::Wrapped(fmt::format("parse sheet {}", name), rows.error());
    if (auto st = file.Close(); !st) return base::Wrapped(fmt::format("parse sheet {}", name), st.error());
    // Past this point the first row exists and its width is at least 1, because rows without text
    // were dropped.
    if (rows->empty()) continue;

    const size_t width = rows->front().size();
    // Finish has already held rows times width to the budget, so the product cannot overflow.
    // Padding cells are charged too.
    budget.cells -= std::min(budget.cells, rows->size() * width);
    for (const auto& row : *rows)
      for (const auto& v : row) budget.textBytes -= std::min(budget.textBytes, v.size());

    XLSXSheet& sheet = out.emplace_back();
    if (auto sheetName = sheetNames.find(name); sheetName != sheetNames.end()) sheet.name = sheetName->second;
    // The first kept row serves as the table header, whatever it holds, with the separator right
    // after it.
    sheet.text = pipeRow(rows->front());
    sheet.text += pipeSeparator(width);
    for (size_t r = 1; r < rows->size(); ++r) sheet.text += pipeRow((*rows)[r]);
  }
  return out;
}

// Joins the sheets' tables into one text without their names. A workbook with no data in any sheet
// becomes an error here, unlike in parseXLSXSheets.
base::Result<std::string> parseXLSX(std::string_view data) {
  auto sheets = parseXLSXSheets(data);
  if (!sheets) return base::Fail(sheets.error());
  std::string out;
  for (const auto& sheet : *sheets) {
    // The blank line ends the previous pipe table; without it parseMarkdownSections would read
    // adjoining sheets as one block.
    if (!out.empty()) out += "\n\n";
    out += sheet.text;
  }
  std::string_view trimmed = base::TrimUnicodeSpace(out);
  if (trimmed.empty()) return base::Fail(noReadableSheets());
  return std::string(trimmed);
}

}  // namespace lorewell::documents
