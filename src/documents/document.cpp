/*
 * Turns a document's bytes into titled sections. ParseSections picks a reader by file extension;
 * text formats pass through DecodeToUTF8, and extracted text through CleanUTF8String, before being
 * cut. Plain text and PDF pages share one path: normalizeParagraphs splits on blank lines,
 * detectTextHeadings flags headings, the text between them becomes sections, and short ones are
 * joined to a neighbour. The order matters, since heading detection compares neighbouring
 * paragraphs and counts repeats across the whole document.
 */
#include "documents/document.h"
#include "documents/text_internal.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <re2/re2.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include "base/strings.h"
#include "base/unicode.h"
#include "documents/bpmn_sections.h"
#include "documents/csv.h"
#include "documents/markdown.h"
#include "documents/office.h"
#include "documents/pdf.h"

namespace lorewell::documents {

namespace {

// Spaces and tabs between two newlines still make a blank line.
const RE2 blankLinesRe("\n[ \t]*\n");
// Matches only at the paragraph's start: a division word with a number, Roman numeral or ordinal
// stem ("Глава 3", "Часть первая"), or a genre word followed by "о". The \b stops an ordinary word
// that merely begins with Roman letters from counting as a numeral.
const RE2 explicitHeadingRe(
    "(?i)^((глава|часть|книга|том|раздел)\\s+(\\d+|[ivxlc]+\\b|перв|втор|трет|четв|пят|шест|седьм|восьм|девят|"
    "десят|одиннад|двенад)|(песнь|сказка|повесть|поэма)\\s+о\\s)");
// Anchored at both ends, so it takes paragraphs made up wholly of digits, Roman letters and
// punctuation, such as "XIV – 12".
const RE2 numberLineRe("^[\\s\\dIVXLCivxlc.,*\\-–—\\[\\]()]+$");
const RE2 letterRe("\\p{L}");

// Windows-1251 as UTF-8, one entry per byte, built once from ICU's converter. 0x98 is
// unassigned in the published code page and decodes to U+FFFD.
const std::array<std::string, 256>* windows1251Table() {
  // The initializer runs once, so a failure to open the converter is remembered as null too, and
  // callers must handle it. The table is kept for the life of the process.
  static const std::array<std::string, 256>* table = []() -> const std::array<std::string, 256>* {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open("windows-1251", &status);
    if (U_FAILURE(status) || !conv) return nullptr;
    auto* t = new std::array<std::string, 256>();
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b);
      UChar out[4];
      status = U_ZERO_ERROR;
      ucnv_reset(conv);
      int32_t n = ucnv_toUChars(conv, out, 4, &in, 1, &status);
      // The replacement character stays unless the byte converts to exactly one non-surrogate
      // unit.
      UChar32 c = 0xFFFD;
      if (U_SUCCESS(status) && n == 1 && !U16_IS_SURROGATE(out[0])) c = out[0];
      if (b == 0x98) c = 0xFFFD;
      base::AppendRune((*t)[b], static_cast<char32_t>(c));
    }
    ucnv_close(conv);
    return t;
  }();
  return table;
}

// A null heading marks text that stands before the first heading. Its breadcrumbs are then the
// bare title, and the merging code looks for the separator in them to tell whether Heading holds a
// real heading.
model::ParsedSection textSection(std::string_view title, const std::string* heading,
                                 const std::vector<std::string>& body) {
  model::ParsedSection s;
  if (heading) {
    s.Heading = *heading;
    s.Breadcrumbs = std::string(title) + " > " + *heading;
  } else {
    s.Heading = std::string(title);
    s.Breadcrumbs = std::string(title);
  }
  s.Level = 2;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i) s.Content += "\n\n";
    s.Content += body[i];
  }
  s.ContentType = "text";
  return s;
}

// Each sheet's tables as Markdown-like text gives, under a heading named after the sheet
// when the workbook names it.
std::vector<model::ParsedSection> xlsxSections(std::string_view title, const std::vector<XLSXSheet>& sheets) {
  std::vector<model::ParsedSection> out;
  for (const auto& sheet : sheets) {
    // Sheets are parsed one at a time, so no section mixes two of them; several sections from one
    // named sheet share its heading.
    for (auto& s : parseMarkdownSections(title, CleanUTF8String(sheet.text), false)) {
      if (!sheet.name.empty()) {
        s.Heading = sheet.name;
        s.Breadcrumbs = std::string(title) + std::string(model::kBreadcrumbSep) + sheet.name;
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Zero for empty input matches none of the punctuation tested by the callers.
char32_t lastRune(std::string_view s) { return s.empty() ? 0 : base::DecodeLastRune(s).rune; }

char32_t firstRune(std::string_view s) {
  size_t pos = 0;
  return s.empty() ? 0 : base::DecodeRune(s, pos);
}

// The key by which keepHeadingSeries groups headings: "Canto IV" gives "canto".
std::string firstWordLower(std::string_view s) {
  auto words = base::SplitUnicodeSpace(s);
  if (words.empty()) return "";
  return base::ToLower(words.front());
}

}  // namespace

// ---- White space ----

namespace doctext {

// Leading and trailing space vanishes as well, since only the words are put back together.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (auto w : base::SplitUnicodeSpace(s)) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

}  // namespace doctext

// ---- Dispatch ----

std::string documentExtension(std::string_view file_name) {
  // Searches from the end and stops at a slash, so "a.tar.gz" gives ".gz" and "dir.v2/readme"
  // gives nothing. The dot is part of the result.
  for (size_t i = file_name.size(); i > 0; --i) {
    char c = file_name[i - 1];
    if (c == '/') break;
    if (c == '.') return base::ToLower(file_name.substr(i - 1));
  }
  return "";
}

base::Result<std::vector<model::ParsedSection>> DocumentParser::ParseSections(std::string_view file_name,
                                                                              std::istream& input) const {
  std::string data;
  try {
    char buf[65536];
    // The last, shorter block sets the stream's fail state yet still delivers bytes; gcount keeps
    // them from being lost.
    while (input.read(buf, sizeof buf) || input.gcount() > 0) {
      data.append(buf, static_cast<size_t>(input.gcount()));
      if (!input) break;
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Error::Wrap("read file data", base::Error(e.what())));
  }
  // Reaching the end also sets failbit, so only badbit counts as an error here.
  if (input.bad()) return base::Fail(base::Error::Wrap("read file data", base::Error("input stream failed")));
  return ParseSections(file_name, std::string_view(data));
}

base::Result<std::vector<model::ParsedSection>> DocumentParser::ParseSections(std::string_view file_name,
                                                                              std::string_view data) const {
  const std::string ext = documentExtension(file_name);
  std::vector<model::ParsedSection> sections;
  // BPMN gets the raw bytes, without decoding or cleaning, and returns before the check for empty
  // sections below.
  if (ext == ".bpmn") return parseBPMNSections(file_name, data);
  if (ext == ".md" || ext == ".markdown") {
    sections = parseMarkdownSections(file_name, CleanUTF8String(DecodeToUTF8(data)), true);
  } else if (ext == ".xlsx") {
    auto sheets = parseXLSXSheets(data);
    if (!sheets) return base::Fail(sheets.error());
    sections = xlsxSections(file_name, *sheets);
  } else if (ext == ".pdf") {
    auto pages = parsePDFPages(data);
    if (!pages) return base::Fail(pages.error());
    sections = pdfSections(file_name, *pages);
  } else if (ext == ".csv" || ext == ".docx") {
    // Both readers' text goes through the Markdown parser, which suits the pipe tables that
    // parseCSV writes.
    auto text = extractDocumentText(ext, data);
    if (!text) return base::Fail(text.error());
    sections = parseMarkdownSections(file_name, CleanUTF8String(*text), false);
  } else {
    auto text = extractDocumentText(ext, data);
    if (!text) return base::Fail(text.error());
    sections = textSections(file_name, CleanUTF8String(*text));
  }
  // For formats other than BPMN, success therefore means at least one section; blank text ends up
  // here.
  if (sections.empty()) {
    return base::Fail(
        base::Error::WithCause(ErrUnreadableDocument.message() + ": document is empty", ErrUnreadableDocument));
  }
  return sections;
}

base::Result<std::string> extractDocumentText(std::string_view extension, std::string_view data) {
  // ParseSections passes lower case already, but this function can also be called directly.
  const std::string ext = base::ToLower(extension);
  if (ext == ".txt" || ext == ".md" || ext == ".markdown" || ext == ".json" || ext == ".yml" || ext == ".yaml") {
    return DecodeToUTF8(data);
  }
  if (ext == ".csv") return parseCSV(DecodeToUTF8(data));
  if (ext == ".pdf") return parsePDF(data);
  if (ext == ".docx") return parseDOCX(data);
  if (ext == ".xlsx") return parseXLSX(data);
  // Windows-1251 decoding turns almost any bytes into valid UTF-8, so validity proves little here
  // and isReadableText makes the decision.
  std::string text = DecodeToUTF8(data);
  if (isReadableText(text)) return text;
  return base::Fail(base::Error::WithCause(ErrUnreadableDocument.message() + ": unsupported file extension " +
                                               base::Quote(ext) + " and content is not valid text",
                                           ErrUnreadableDocument));
}

// ---- Decoding ----

std::string DecodeToUTF8(std::string_view data) {
  // The byte order mark is dropped first, or it would become part of the first paragraph.
  if (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB &&
      static_cast<unsigned char>(data[2]) == 0xBF) {
    data.remove_prefix(3);
  }
  // The choice is made for the whole text: one invalid byte sends all of it through the
  // Windows-1251 table. The bytes CF F0 E8 are not valid UTF-8 and become "При".
  if (base::ValidUTF8(data)) return std::string(data);
  const auto* table = windows1251Table();
  if (!table) return CleanUTF8String(data);
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char b : data) out += (*table)[b];
  if (!base::ValidUTF8(out)) return CleanUTF8String(data);
  return out;
}

std::string CleanUTF8String(std::string_view text) {
  // NULs first, then invalid bytes: bytes a NUL separated may form a valid sequence.
  std::string noNUL;
  // For example D0 00 9F becomes D0 9F, a valid "П"; checking validity first would have lost both
  // bytes.
  noNUL.reserve(text.size());
  for (char c : text)
    if (c != '\0') noNUL += c;
  if (base::ValidUTF8(noNUL)) return noNUL;
  std::string out;
  out.reserve(noNUL.size());
  const std::string_view s(noNUL);
  for (size_t pos = 0; pos < s.size();) {
    size_t start = pos;
    char32_t c = base::DecodeRune(s, pos);
    // An invalid byte decodes to the error rune with a width of one and is dropped. A real U+FFFD
    // in the text is three bytes wide and stays.
    if (c != base::kRuneError || pos - start > 1) out.append(s.substr(start, pos - start));
  }
  return out;
}

// Shares are taken over characters other than white space. At least 20% must be letters or digits
// and fewer than 1% control or replacement characters: of 100 characters, 20 letters pass, but a
// single bad one fails. Text without a letter or digit is refused.
bool isReadableText(std::string_view text) {
  long total = 0, alnum = 0, bad = 0;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = base::DecodeRune(text, pos);
    if (base::IsSpace(c)) continue;
    ++total;
    bool letter = base::IsLetter(c);
    bool digit = (c >= '0' && c <= '9') || (c > 0xFF && base::IsDigit(c));
    if (letter || digit) {
      ++alnum;
    } else if (c == 0xFFFD || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      ++bad;
    }
  }
  if (total == 0 || alnum == 0) return false;
  double t = static_cast<double>(total);
  return static_cast<double>(alnum) / t >= 0.2 && static_cast<double>(bad) / t < 0.01;
}

// ---- Plain-text sections ----

std::string normalizeParagraphs(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the "\r" of a "\r\n" pair goes; left in, it would stand between the newlines and hide
    // blank lines from blankLinesRe.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  std::string out;
  // Empty parts are skipped, so runs of blank lines leave exactly one "\n\n" between paragraphs.
  // Callers rely on this when they split on it.
  auto add = [&](std::string_view part) {
    part = base::TrimUnicodeSpace(part);
    if (part.empty()) return;
    if (!out.empty()) out += "\n\n";
    out.append(part);
  };
  re2::StringPiece input(s);
  size_t start = 0;
  re2::StringPiece m;
  while (start <= s.size() && blankLinesRe.Match(input, start, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t mpos = static_cast<size_t>(m.data() - s.data());
    add(std::string_view(s).substr(start, mpos - start));
    // A match is at least two bytes long, so the search always moves forward.
    start = mpos + m.size();
  }
  add(std::string_view(s).substr(std::min(start, s.size())));
  return out;
}

bool endsSentence(std::string_view paragraph) {
  std::string_view s = base::TrimUnicodeSpace(paragraph);
  // Closing quotes and brackets are peeled off first, so a paragraph ending in .") still ends a
  // sentence. One made only of such marks does not.
  while (!s.empty()) {
    if (s.back() == '"' || s.back() == '\'' || s.back() == ')' || s.back() == ']') {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s.ends_with("»")) {
      s.remove_suffix(std::string_view("»").size());
    } else {
      break;
    }
  }
  if (s.empty()) return false;
  char32_t c = lastRune(s);
  return c == '.' || c == '?' || c == '!' || c == U'…';
}

// Works in two stages: explicit chapter-like headings first, and only if there are none, a guess
// from shape and surroundings. The result has one flag per paragraph.
std::vector<bool> detectTextHeadings(const std::vector<std::string>& paragraphs) {
  const size_t n = paragraphs.size();
  std::vector<bool> flags(n, false);
  // The keys are views into paragraphs, which must stay unchanged while the map is in use.
  std::map<std::string_view, int> counts;
  for (const auto& p : paragraphs) counts[p]++;

  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string& p = paragraphs[i];
    // Text occurring four times or more is more likely a running header than a heading; four lines
    // or over 160 characters is too long for one.
    if (counts[p] >= 4 || std::count(p.begin(), p.end(), '\n') >= 3 || base::RuneCount(p) > 160) continue;
    if (!RE2::PartialMatch(p, explicitHeadingRe) || endsSentence(p)) continue;
    std::string_view t = base::TrimUnicodeSpace(p);
    if (!t.empty() && t.back() == ',') continue;
    flags[i] = true;
    any = true;
  }
  // One explicit heading is enough to switch the guessing below off for the whole document.
  if (any) return flags;

  // The first and last paragraphs are left out: a guessed heading needs a sentence before it and
  // text after it.
  for (size_t i = 1; i + 1 < n; ++i) {
    const std::string& p = paragraphs[i];
    if (p.find('\n') != std::string::npos || counts[p] > 3 || base::RuneCount(p) >= 81 ||
        base::SplitUnicodeSpace(p).size() > 10 || RE2::PartialMatch(p, numberLineRe)) {
      continue;
    }
    int letters = 0;
    // Counting stops at four letters, the minimum, so "Act" is refused and "Acts" can go on.
    re2::StringPiece in(p);
    while (letters < 4 && RE2::FindAndConsume(&in, letterRe)) ++letters;
    if (letters < 4) continue;
    // This also refuses paragraphs that open with a digit, quote or dash.
    if (!base::IsUpper(firstRune(p))) continue;
    switch (lastRune(p)) {
      case '.':
      case '?':
      case '!':
      case ':':
      case ';':
      case ',':
      case U'…':
      case U'»':
      case '"':
      case '-':
      case U'–':
      case U'—':
        continue;
      default:
        break;
    }
    // After an unfinished sentence, a short line is probably its continuation rather than a
    // heading.
    if (!endsSentence(paragraphs[i - 1])) continue;
    flags[i] = true;
  }
  return keepHeadingSeries(paragraphs, std::move(flags));
}

// Keeps guessed headings only when at least three share their first word, and then only those.
// "Canto I", "Canto II", "Canto III" and "Notes" keep the three cantos; with two cantos no flag
// survives.
std::vector<bool> keepHeadingSeries(const std::vector<std::string>& paragraphs, std::vector<bool> flags) {
  std::map<std::string, int> counts;  // ordered by bytes: the first of equal counts wins
  for (size_t i = 0; i < paragraphs.size() && i < flags.size(); ++i) {
    if (flags[i]) counts[firstWordLower(paragraphs[i])]++;
  }
  std::string best;
  int bestCount = 0;
  for (const auto& [word, count] : counts) {
    if (count > bestCount) {
      best = word;
      bestCount = count;
    }
  }
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!flags[i]) continue;
    flags[i] = bestCount >= 3 && i < paragraphs.size() && firstWordLower(paragraphs[i]) == best;
  }
  return flags;
}

std::vector<model::ParsedSection> mergeShortSections(std::vector<model::ParsedSection> sections, int min_chars) {
  // A limit of zero or less becomes 0, which no length falls below, so nothing is merged.
  const size_t minChars = static_cast<size_t>(std::max(min_chars, 0));
  std::vector<model::ParsedSection> out;
  out.reserve(sections.size());
  for (auto& s : sections) {
    // Lengths are compared as the output grows. With a limit of 100, sections of 40, 300 and 20
    // characters end as one: the 20 joins the 300 before it, and the 40 is put in front at the
    // end.
    if (base::RuneCount(s.Content) < minChars && !out.empty()) {
      model::ParsedSection& prev = out.back();
      // The absorbed section's heading survives as a paragraph of its own in the text.
      prev.Content += "\n\n" + s.Heading + "\n\n" + s.Content;
    } else {
      out.push_back(std::move(s));
    }
  }
  // A short first section has no predecessor, so it moves into the next one; if it is the only
  // section, it stays short.
  if (out.size() > 1 && base::RuneCount(out.front().Content) < minChars) {
    std::string lead = out.front().Content;
    // Without a separator the heading is just the document title, which would add nothing to the
    // text.
    if (out.front().Breadcrumbs.find(" > ") != std::string::npos) lead = out.front().Heading + "\n\n" + lead;
    out[1].Content = lead + "\n\n" + out[1].Content;
    out.erase(out.begin());
  }
  return out;
}

std::vector<model::ParsedSection> pdfSections(std::string_view title, const std::vector<PDFPage>& pages) {
  std::vector<std::string> paragraphs;
  // Runs parallel to paragraphs, so both must grow together. Each page is normalized separately,
  // which means no paragraph spans two pages.
  std::vector<int> pageOf;
  for (const auto& page : pages) {
    std::string untabbed = CleanUTF8String(page.text);
    std::replace(untabbed.begin(), untabbed.end(), '\t', ' ');
    const std::string normalized = normalizeParagraphs(untabbed);
    if (normalized.empty()) continue;
    for (auto& p : base::Split(normalized, "\n\n")) {
      paragraphs.push_back(std::move(p));
      pageOf.push_back(page.number);
    }
  }
  const std::vector<bool> flags = detectTextHeadings(paragraphs);
  // Headings are sought across all pages at once; this flag decides whether page breaks cut
  // sections.
  const bool headings = std::find(flags.begin(), flags.end(), true) != flags.end();

  // Sections as textSections cuts them (at headings; without any, at every page), each with
  // the first and last page of its text.
  struct Cut {
    model::ParsedSection section;
    int first = 0, last = 0;
  };
  std::vector<Cut> cuts;
  std::optional<std::string> heading;
  std::vector<std::string> body;
  int first = 0, last = 0;
  // Does nothing on an empty body, so the calls at a heading, a page change and the end need no
  // check of their own.
  auto flush = [&] {
    if (body.empty()) return;
    cuts.push_back({textSection(title, heading ? &*heading : nullptr, body), first, last});
    body.clear();
  };
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    if (flags[i]) {
      flush();
      heading = paragraphs[i];
      continue;
    }
    if (!headings && !body.empty() && pageOf[i] != last) flush();
    // Page ranges follow the body text, not the heading: a heading on page 3 whose text starts on
    // page 4 gives "(p. 4)".
    if (body.empty()) first = pageOf[i];
    last = pageOf[i];
    body.push_back(std::move(paragraphs[i]));
  }
  flush();

  // Short sections join their predecessor as mergeShortSections joins them, pages and all.
  const size_t minChars = static_cast<size_t>(minTextSectionChars);
  auto titled = [](const model::ParsedSection& s) {
    return s.Breadcrumbs.find(model::kBreadcrumbSep) != std::string::npos;
  };
  std::vector<Cut> merged;
  for (auto& c : cuts) {
    if (base::RuneCount(c.section.Content) < minChars && !merged.empty()) {
      Cut& prev = merged.back();
      prev.section.Content += "\n\n" + (titled(c.section) ? c.section.Heading + "\n\n" : "") + c.section.Content;
      // The range grows with the text, so a section on pages 2–3 that absorbs one from page 4
      // covers 2–4.
      prev.last = c.last;
    } else {
      merged.push_back(std::move(c));
    }
  }
  if (merged.size() > 1 && base::RuneCount(merged.front().section.Content) < minChars) {
    std::string lead = merged.front().section.Content;
    if (titled(merged.front().section)) lead = merged.front().section.Heading + "\n\n" + lead;
    merged[1].section.Content = lead + "\n\n" + merged[1].section.Content;
    // The surviving section now opens with the earlier text, so it takes over that start page; its
    // own heading and breadcrumbs remain.
    merged[1].first = merged.front().first;
    merged.erase(merged.begin());
  }

  std::vector<model::ParsedSection> out;
  out.reserve(merged.size());
  for (auto& c : merged) {
    // Added only after merging, when the ranges are final.
    c.section.Breadcrumbs += c.first == c.last
                                 ? " (p. " + std::to_string(c.first) + ")"
                                 : " (pp. " + std::to_string(c.first) + "–" + std::to_string(c.last) + ")";
    out.push_back(std::move(c.section));
  }
  return out;
}

std::vector<model::ParsedSection> textSections(std::string_view title, std::string_view text) {
  std::string untabbed(text);
  std::replace(untabbed.begin(), untabbed.end(), '\t', ' ');
  std::string normalized = normalizeParagraphs(untabbed);
  // ParseSections turns this empty list into its "document is empty" error.
  if (normalized.empty()) return {};
  std::vector<std::string> paragraphs = base::Split(normalized, "\n\n");
  std::vector<bool> flags = detectTextHeadings(paragraphs);

  std::vector<model::ParsedSection> sections;
  bool haveHeading = false;
  std::string heading;
  std::vector<std::string> body;
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    if (flags[i]) {
      if (!body.empty()) {
        sections.push_back(textSection(title, haveHeading ? &heading : nullptr, body));
        body.clear();
      }
      heading = paragraphs[i];
      haveHeading = true;
    } else {
      // Moving the text out is fine by now: the flags are computed, and nothing looks at this
      // paragraph again.
      body.push_back(std::move(paragraphs[i]));
    }
  }
  // The last section has no following heading to close it.
  if (!body.empty()) sections.push_back(textSection(title, haveHeading ? &heading : nullptr, body));
  return mergeShortSections(std::move(sections), minTextSectionChars);
}

}  // namespace lorewell::documents
