/*
 * Checks, converts, trims, cuts and compares UTF-8 text. strip and split_whitespace decode to code
 * points with to_u32, test them with is_space and encode back with from_u32, so malformed bytes
 * come out as U+FFFD. upper and lower go through ICU, while counting and cutting work on the bytes
 * themselves by skipping continuation bytes. The ASCII helpers leave other characters alone.
 */
#include "common/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace corvane::text {

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // Advances i past one sequence and sets c negative when it is malformed or cut off by the end.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
    // U8_NEXT accepts surrogate code points in some ICU versions; refuse them.
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Decoding never yields more code points than bytes, so this is enough room.
  out.reserve(s.size());
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool err = false;
    // err is set for surrogates and values above 0x10FFFF; U+FFFD is written in their place.
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), err);
    if (err) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
  }
  return out;
}

std::string upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps results the same on every machine. The length may change: "ß" becomes
  // "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  // Bytes of multi-byte characters are 0x80 or above, so they pass unchanged.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char32_t c) {
  auto ch = static_cast<UChar32>(c);
  if (u_charType(ch) == U_SPACE_SEPARATOR) return true;
  // Tab and line feed are control characters, not space separators; their direction class catches
  // them.
  UCharDirection d = u_charDirection(ch);
  return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR;
}

bool is_letter_or_digit(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string strip(std::string_view s) {
  // Most text has nothing to strip: a printable ASCII character at each end
  // is never white space. Valid text is then returned as it is.
  auto plain_end = [](char c) { return c > 0x20 && c < 0x7F; };
  // Malformed text takes the long way even with plain ends, so that its bad bytes are replaced.
  if (!s.empty() && plain_end(s.front()) && plain_end(s.back()) && is_valid_utf8(s)) return std::string(s);
  std::u32string u = to_u32(s);
  std::size_t b = 0, e = u.size();
  while (b < e && is_space(u[b])) ++b;
  while (e > b && is_space(u[e - 1])) --e;
  return from_u32(std::u32string_view(u).substr(b, e - b));
}

namespace {
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t length(std::string_view s) {
  // Counts code points: "é" stored as C3 A9 is one, but "e" with a combining accent is two.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i == 0 || !continuation_byte(s[i])) ++n;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && continuation_byte(s[i])) continue;
    // Cuts only where a character starts: for "aéb" and 2, i is 3 here and the view is "aé". The
    // result points into s.
    if (count == max_chars) return s.substr(0, i);
    ++count;
  }
  return s;
}

std::string shortened(std::string_view s, std::size_t max_chars) {
  const std::string_view head = first_chars(s, max_chars);
  if (head.size() == s.size()) return std::string(s);
  // The ellipsis comes on top of the limit: "abc" with 2 gives "ab…".
  return std::string(head) + "\u2026";
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::u32string u = to_u32(s);
  std::u32string cur;
  for (char32_t c : u) {
    if (is_space(c)) {
      // The test drops the empty pieces that leading or repeated white space would give.
      if (!cur.empty()) out.push_back(from_u32(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(from_u32(cur));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ci(std::string_view a, std::string_view b) {
  // ASCII folding keeps the byte length, so unequal sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ci(s.substr(0, prefix.size()), prefix);
}

}  // namespace corvane::text
