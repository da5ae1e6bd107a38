#pragma once
// UTF-8 decoding and the Unicode character classes and case mappings the text-handling code
// shares, on ICU's property data.
//
// Decoding is lenient and byte-exact: every byte that does not start a well-formed sequence
// (a stray continuation byte, a truncated or overlong sequence, a surrogate, a value beyond
// U+10FFFF) decodes as U+FFFD and consumes exactly one byte.
//
// The class tests answer from a table for the Basic Multilingual Plane (built from ICU once,
// on first use) and ask ICU directly above it; they are safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lorewell::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Character classes, as bits of RuneFlags.
enum RuneFlag : uint8_t {
  kFlagSpace = 1,      // White_Space property (tab, LF, VT, FF, CR, space, U+0085, U+00A0, …)
  kFlagLetter = 2,     // general category L
  kFlagDigit = 4,      // general category Nd
  kFlagPunct = 8,      // general category P
  kFlagCyrillic = 16,  // Script=Cyrillic
  kFlagUpper = 32,     // general category Lu
  kFlagLower = 64,     // general category Ll
};

namespace unicode_detail {
char32_t decodeMultiByte(std::string_view s, size_t& pos);
uint8_t flagsSlow(char32_t r);

constexpr std::array<uint8_t, 128> makeASCIIFlags() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    uint8_t f = 0;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) f |= kFlagSpace;
    if (c >= 'a' && c <= 'z') f |= kFlagLetter | kFlagLower;
    if (c >= 'A' && c <= 'Z') f |= kFlagLetter | kFlagUpper;
    if (c >= '0' && c <= '9') f |= kFlagDigit;
    // General category P; $ + < = > ^ ` | ~ are symbols, not punctuation.
    for (char p : std::string_view("!\"#%&'()*,-./:;?@[\\]_{}"))
      if (c == p) f |= kFlagPunct;
    t[c] = f;
  }
  return t;
}
inline constexpr std::array<uint8_t, 128> kASCIIFlags = makeASCIIFlags();
}  // namespace unicode_detail

// Decodes the code point starting at s[pos] (pos < s.size()) and advances pos past it.
inline char32_t DecodeRune(std::string_view s, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  return unicode_detail::decodeMultiByte(s, pos);
}

// The last code point of s and the byte length of its encoding (U+FFFD and 1 for an invalid
// tail); {kRuneError, 0} for an empty s.
struct LastRune {
  char32_t rune;
  size_t size;
};
LastRune DecodeLastRune(std::string_view s);

// Appends the UTF-8 encoding of r; surrogates and values beyond U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD; valid text
// comes back as it is.
std::string ToValidUTF8(std::string_view s);
// Number of code points as DecodeRune counts them.
size_t RuneCount(std::string_view s);

inline uint8_t RuneFlags(char32_t r) {
  if (r < 0x80) return unicode_detail::kASCIIFlags[r];
  return unicode_detail::flagsSlow(r);
}

inline bool IsSpace(char32_t r) { return RuneFlags(r) & kFlagSpace; }
inline bool IsLetter(char32_t r) { return RuneFlags(r) & kFlagLetter; }
inline bool IsDigit(char32_t r) { return RuneFlags(r) & kFlagDigit; }
inline bool IsPunct(char32_t r) { return RuneFlags(r) & kFlagPunct; }
inline bool IsCyrillic(char32_t r) { return RuneFlags(r) & kFlagCyrillic; }
inline bool IsUpper(char32_t r) { return RuneFlags(r) & kFlagUpper; }
inline bool IsLower(char32_t r) { return RuneFlags(r) & kFlagLower; }
inline bool IsLetterOrDigit(char32_t r) { return RuneFlags(r) & (kFlagLetter | kFlagDigit); }

// Simple (one-to-one) case mappings.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Simple case folding: the representative that all case variants of r fold to.
char32_t FoldCase(char32_t r);

// Per-code-point simple mappings of a whole text; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string FoldCase(std::string_view s);

// True when a and b are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// s without leading and trailing Unicode white space (IsSpace).
std::string_view TrimUnicodeSpace(std::string_view s);
std::string_view TrimUnicodeSpaceLeft(std::string_view s);
std::string_view TrimUnicodeSpaceRight(std::string_view s);

// The pieces of s between runs of Unicode white space (IsSpace), empty pieces dropped.
std::vector<std::string_view> SplitUnicodeSpace(std::string_view s);

}  // namespace lorewell::base
