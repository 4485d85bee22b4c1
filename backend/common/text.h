// Text helpers. Text is UTF-8 everywhere; Unicode classes and case mapping
// come from ICU.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

bool is_valid_utf8(std::string_view s);

// Code points of valid UTF-8 text (invalid sequences become U+FFFD).
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// Full Unicode case mapping in the root locale ("ß" upper-cases to "SS").
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// ASCII-only lower-casing, for keywords and identifiers.
std::string ascii_lower(std::string_view s);

// White space as the rest of the program understands it: general category Zs,
// or bidirectional class WS, B or S (this covers tab, line feed, carriage
// return, form feed, vertical tab, U+001C..U+001F, U+0085, U+2028, U+2029).
bool is_space(char32_t c);
// Letters and digits in the Unicode sense: general category L or N (so "é",
// "ß", "٣" and "½" count, "_" and marks do not).
bool is_letter_or_digit(char32_t c);
// Leading and trailing white space removed.
std::string strip(std::string_view s);
// Runs of white space as separators; empty parts dropped.
std::vector<std::string> split_whitespace(std::string_view s);
// ASCII blanks (space, tab, CR, LF, FF, VT) removed at both ends.
std::string_view trim_ascii(std::string_view s);

// The number of code points of UTF-8 text (a stray continuation byte counts
// with the character before it).
std::size_t length(std::string_view s);
// The first `max_chars` code points of the text (a stray continuation byte
// goes with the character before it).
std::string_view first_chars(std::string_view s, std::size_t max_chars);
// The first `max_chars` code points of the text, and "\u2026" after them when
// the text is longer: how a refusal quotes a value it was sent.
std::string shortened(std::string_view s, std::size_t max_chars = 100);

bool starts_with_ci(std::string_view s, std::string_view prefix);  // ASCII case-insensitive
bool equals_ci(std::string_view a, std::string_view b);            // ASCII case-insensitive

}  // namespace corvane::text
