/*
 * Decodes and encodes UTF-8, classifies code points through ICU, and builds case mapping,
 * comparison, trimming and splitting on top. Nearly everything walks a text with DecodeRune, which
 * hands non-ASCII bytes to decodeMultiByte; an invalid byte comes back as kRuneError with a step
 * of one byte, and that step is what tells it from a real U+FFFD. Class tests above ASCII arrive
 * in flagsSlow, which reads the table built on first use or asks ICU. That table is the only
 * shared state, and it is not changed once built.
 */
#include "base/unicode.h"

#include <array>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace lorewell::base {

namespace unicode_detail {

namespace {

uint8_t icuFlags(char32_t r) {
  UChar32 c = static_cast<UChar32>(r);
  uint8_t f = 0;
  if (u_isUWhiteSpace(c)) f |= kFlagSpace;
  if (u_isalpha(c)) f |= kFlagLetter;
  if (u_isdigit(c)) f |= kFlagDigit;
  if (u_ispunct(c)) f |= kFlagPunct;
  int8_t type = u_charType(c);
  if (type == U_UPPERCASE_LETTER) f |= kFlagUpper;
  if (type == U_LOWERCASE_LETTER) f |= kFlagLower;
  UErrorCode err = U_ZERO_ERROR;
  // The script counts only if ICU reported no error.
  if (uscript_getScript(c, &err) == USCRIPT_CYRILLIC && U_SUCCESS(err)) f |= kFlagCyrillic;
  return f;
}

const uint8_t* bmpTable() {
  // The initialisation of a function-local static runs once even when several threads arrive
  // together; later calls only read. The table takes one byte per code point, 64 KiB in all.
  static const std::unique_ptr<uint8_t[]> table = [] {
    auto t = std::make_unique<uint8_t[]>(0x10000);
    for (char32_t r = 0; r < 0x10000; ++r) t[r] = icuFlags(r);
    return t;
  }();
  return table.get();
}

inline bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

uint8_t flagsSlow(char32_t r) {
  if (r < 0x10000) return bmpTable()[r];
  // Values beyond the Unicode range belong to no class, and ICU is not asked about them.
  if (r > 0x10FFFF) return 0;
  return icuFlags(r);
}

// The lead byte fixes the length, and `left` is tested before any later byte is read. `pos` moves
// by the whole length only when the sequence is well formed; every other path falls through to the
// one-byte step at the end.
char32_t decodeMultiByte(std::string_view s, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  unsigned char c0 = p[0];
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left >= 2 && isCont(p[1])) {
      pos += 2;
      // For "é", bytes C3 A9, this is (0x03 << 6) | 0x29 = 0xE9.
      return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
    }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    // A smaller second byte after E0 would encode a value below 0x800, which has a two-byte form.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (left >= 3 && p[1] >= lo && p[1] <= hi && isCont(p[2])) {
      pos += 3;
      return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    // As for E0: a second byte below 0x90 would encode a value under 0x10000, which fits in three
    // bytes.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
    if (left >= 4 && p[1] >= lo && p[1] <= hi && isCont(p[2]) && isCont(p[3])) {
      pos += 4;
      return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
  }
  // Stepping one byte, not the expected length, lets decoding pick up again at the next byte: E2
  // 82 41 gives U+FFFD twice, then 'A'.
  ++pos;
  return kRuneError;
}

}  // namespace unicode_detail

LastRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return {last, 1};
  // A well-formed sequence has at most three continuation bytes after its lead byte.
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  // Steps back over continuation bytes to a possible lead byte, then decodes forwards from there.
  // For "aé" it stops at C3, and decoding ends exactly at the end of the text with size 2.
  size_t start = s.size() - 1;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t pos = start;
  char32_t r = DecodeRune(s, pos);
  // A decode that stops short means the tail is not one whole sequence, as in "a" followed by a
  // stray 0x80; then only the last byte is reported.
  if (pos == s.size()) return {r, s.size() - start};
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+FFFD also lies in the three-byte range, so the lines below encode it without another
    // branch.
    if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    AppendRune(out, kRuneError);
  }
}

bool ValidUTF8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t before = pos;
    char32_t r = unicode_detail::decodeMultiByte(s, pos);
    // Both conditions are needed: a correctly encoded U+FFFD is valid text and takes three bytes.
    if (r == kRuneError && pos - before == 1) return false;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t before = pos;
    const char32_t r = DecodeRune(s, pos);
    if (r == kRuneError && pos - before == 1)
      AppendRune(out, kRuneError);
    else
      out.append(s.substr(before, pos - before));
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0, pos = 0;
  while (pos < s.size()) {
    DecodeRune(s, pos);
    ++n;
  }
  return n;
}

char32_t ToLower(char32_t r) {
  // ASCII is mapped without a call into ICU; ToUpper and FoldCase take the same short cut.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

char32_t FoldCase(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

namespace {

// The mapping is a template argument. ToLower, ToUpper and FoldCase are each overloaded for a code
// point and for a text, so the casts below pick the code point version. The result may differ from
// `s` in byte length, so `reserve` is only a first estimate.
template <char32_t (*Map)(char32_t)>
std::string mapRunes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) AppendRune(out, Map(DecodeRune(s, pos)));
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return mapRunes<static_cast<char32_t (*)(char32_t)>(ToLower)>(s); }
std::string ToUpper(std::string_view s) { return mapRunes<static_cast<char32_t (*)(char32_t)>(ToUpper)>(s); }
std::string FoldCase(std::string_view s) { return mapRunes<static_cast<char32_t (*)(char32_t)>(FoldCase)>(s); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = DecodeRune(a, i);
    char32_t rb = DecodeRune(b, j);
    // Equal code points skip the folding. Each text has its own position because case variants may
    // differ in length: the Kelvin sign U+212A takes three bytes and folds to the one-byte "k".
    if (ra != rb && FoldCase(ra) != FoldCase(rb)) return false;
  }
  // If one text ended first, the other has code points left and the two are not equal.
  return i == a.size() && j == b.size();
}

std::string_view TrimUnicodeSpaceLeft(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // An ASCII byte is its own code point; decoding is only needed past it.
    if (const auto b = static_cast<unsigned char>(s[pos]); b < 0x80) {
      if (!IsSpace(b)) break;
      ++pos;
      continue;
    }
    size_t next = pos;
    // Decoding moves `next` and not `pos`, so a code point that is not a space stays in the
    // result. An invalid byte decodes as U+FFFD, which is no space, and ends the trimming too.
    if (!IsSpace(DecodeRune(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view TrimUnicodeSpaceRight(std::string_view s) {
  while (!s.empty()) {
    if (const auto b = static_cast<unsigned char>(s.back()); b < 0x80) {
      if (!IsSpace(b)) break;
      s.remove_suffix(1);
      continue;
    }
    // Reached only for a non-ASCII last byte; the size from DecodeLastRune removes a multi-byte
    // space whole, such as the two bytes of U+00A0.
    LastRune last = DecodeLastRune(s);
    if (!IsSpace(last.rune)) break;
    s.remove_suffix(last.size);
  }
  return s;
}

std::string_view TrimUnicodeSpace(std::string_view s) { return TrimUnicodeSpaceRight(TrimUnicodeSpaceLeft(s)); }

std::vector<std::string_view> SplitUnicodeSpace(std::string_view s) {
  std::vector<std::string_view> out;
  // `start` is where the current piece began, or npos between pieces. That is how runs of spaces
  // and spaces at either end give no empty pieces.
  size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    size_t here = pos;
    bool space = IsSpace(DecodeRune(s, pos));
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  // A piece that runs to the end of the text has no space after it to close it. The pieces are
  // views into `s` and are valid only as long as its bytes are.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace lorewell::base
