/*
 * Checks UTF-8 text handling: validation, case mapping, white space and character classes.
 * Non-ASCII characters are written as byte escapes for the functions that take strings and as code
 * points for those that take one character.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(CaseMapping, FullUnicode) {
  // Full mapping can change the number of letters: the one sharp s becomes SS. The literal is
  // split because e would be read as another hex digit.
  EXPECT_EQ(upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(upper("caf\xC3\xA9"), "CAF\xC3\x89");
  EXPECT_EQ(upper("\xEF\xAC\x81" "x"), "FIX");  // ligature fi
  EXPECT_EQ(lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // Only A to Z change; the two bytes of the accented capital stay as they are.
  EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(WhiteSpace, UnicodeClasses) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\f', U'\v', U'\x1c', U'\x1f', U'\x85', U'\xa0', U'\u2028',
                     U'\u3000', U'\u2009'})
    EXPECT_TRUE(is_space(c)) << static_cast<unsigned>(c);
  // U+200B, the zero-width space, does not count as white space despite its name.
  for (char32_t c : {U'a', U'\u200b', U'_', U'0'}) EXPECT_FALSE(is_space(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(strip("\xC2\xA0 a b \t\n"), "a b");
  EXPECT_EQ(strip("plain"), "plain");
  EXPECT_EQ(strip("a\xC2\xA0" "b"), "a\xC2\xA0" "b");
  EXPECT_EQ(strip("a\xFF" "b"), "a\xEF\xBF\xBD" "b");  // invalid UTF-8 comes out replaced either way
  // E3 80 80 is the ideographic space U+3000; blanks at the ends yield no empty parts.
  EXPECT_EQ(split_whitespace("  a\xE3\x80\x80" "b\t c  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(trim_ascii("  x y \r\n"), "x y");
  EXPECT_TRUE(equals_ci("Sample", "sAMPLE"));
  EXPECT_FALSE(equals_ci("Sample", "Samples"));
}

TEST(LetterOrDigit, UnicodeCategoriesLAndN) {
  // Letters of any script, decimal digits, letter numbers and other numbers.
  for (char32_t c : {U'a', U'Z', U'0', U'\u00e9', U'\u00df', U'\u0663', U'\u00bd', U'\u2162', U'\u4e2d'})
    EXPECT_TRUE(is_letter_or_digit(c)) << static_cast<unsigned>(c);
  // Punctuation, symbols, blanks and combining marks are neither.
  for (char32_t c : {U'_', U'-', U'+', U' ', U'\u00a0', U'\u0301', U'$', U'\u20ac'})
    EXPECT_FALSE(is_letter_or_digit(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace corvane::text
