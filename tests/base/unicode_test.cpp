#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace lorewell::base {
namespace {

TEST(Unicode, DecodeIsLenientAndByteExact) {
  struct {
    std::string in;
    std::u32string want;
  } cases[] = {
      {"aЖ€😀", U"aЖ€😀"},
      {"\x80z", U"\uFFFDz"},                              // stray continuation byte
      {"\xE2\x82z", U"\uFFFD\uFFFDz"},                    // truncated sequence: one U+FFFD per byte
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    std::u32string got;
    for (size_t pos = 0; pos < c.in.size();) got.push_back(DecodeRune(c.in, pos));
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(RuneCount(c.in), c.want.size());
  }
  EXPECT_TRUE(ValidUTF8("aЖ€😀"));
  EXPECT_FALSE(ValidUTF8("a\xE2\x82"));
  EXPECT_EQ(DecodeLastRune("aЖ").rune, U'Ж');
  EXPECT_EQ(DecodeLastRune("aЖ").size, 2u);
  EXPECT_EQ(DecodeLastRune("a\xE2\x82").size, 1u);
  EXPECT_EQ(DecodeLastRune("a\xE2\x82").rune, kRuneError);
  std::string out;
  AppendRune(out, U'Ж');
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "Ж\uFFFD");
}

TEST(Unicode, CharacterClasses) {
  EXPECT_TRUE(IsSpace(U'\u00A0'));
  EXPECT_TRUE(IsSpace(U'\u0085'));
  EXPECT_TRUE(IsSpace(U'\u3000'));
  EXPECT_TRUE(IsSpace(U'\v'));
  EXPECT_FALSE(IsSpace(U'\u200B'));  // zero-width space is no White_Space
  EXPECT_TRUE(IsPunct(U'«'));
  EXPECT_TRUE(IsPunct(U'—'));
  EXPECT_TRUE(IsPunct(U'_'));
  EXPECT_FALSE(IsPunct(U'$'));
  EXPECT_FALSE(IsPunct(U'|'));
  EXPECT_FALSE(IsPunct(U'+'));
  EXPECT_TRUE(IsCyrillic(U'ё'));
  EXPECT_TRUE(IsCyrillic(U'Ѣ'));
  EXPECT_FALSE(IsCyrillic(U'a'));
  EXPECT_TRUE(IsLetter(U'Ж'));
  EXPECT_TRUE(IsUpper(U'Ж'));
  EXPECT_TRUE(IsLower(U'ж'));
  EXPECT_TRUE(IsDigit(U'٣'));
  EXPECT_TRUE(IsLetter(U'𝒜'));  // above the Basic Multilingual Plane
  EXPECT_FALSE(IsLetter(kRuneError));
  EXPECT_EQ(RuneFlags(0x110000), 0);
}

TEST(Unicode, CaseMappingAndTrim) {
  EXPECT_EQ(ToLower("ПРИВЕТ World"), "привет world");
  EXPECT_EQ(ToUpper("ёж"), "ЁЖ");
  EXPECT_EQ(FoldCase(U'Σ'), FoldCase(U'ς'));
  EXPECT_TRUE(EqualFold("МеРмЕйд mermaid", "мермейд MERMAID"));
  EXPECT_FALSE(EqualFold("mermaid", "mermai"));
  EXPECT_EQ(TrimUnicodeSpace("\u00A0\t x y \u3000\n"), "x y");
  EXPECT_EQ(TrimUnicodeSpaceLeft("  x "), "x ");
  EXPECT_EQ(TrimUnicodeSpaceRight("  x \u2003"), "  x");
  EXPECT_EQ(TrimUnicodeSpace("\xE2\x80"), "\xE2\x80");  // invalid bytes are not space
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(SplitUnicodeSpace("\u00A0a  b\u3000\xE2\x80"
                              "c\n"),
            (Views{"a", "b",
                   "\xE2\x80"
                   "c"}));
  EXPECT_EQ(SplitUnicodeSpace(" \t\u2003"), Views{});
}

}  // namespace
}  // namespace lorewell::base
