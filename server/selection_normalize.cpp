/*
 * Reduces a key to one canonical spelling, classifying code points rather than bytes so that
 * non-ASCII letters survive.
 */
#include "server/selection_normalize.h"

#include <unicode/uchar.h>

#include "common/text.h"

namespace corvane::server::detail {

std::string normalize_key(std::string_view value) {
  std::u32string in = text::to_u32(text::lower(text::strip(value)));
  std::u32string out;
  for (char32_t c : in) {
    int8_t t = u_charType(static_cast<UChar32>(c));
    bool letter = t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
                  t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
    // Superscripts and Roman numeral signs count as digits too; combining marks fit neither group
    // and are dropped.
    bool digit = t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
    if (letter || digit) {
      out += c;
    } else if (c == U' ' || c == U'-' || c == U'_') {
      // Looks at the last character kept, not the last one read, so "a & b" gives "a_b".
      if (out.empty() || out.back() != U'_') out += U'_';
    }
  }
  while (!out.empty() && out.front() == U'_') out.erase(out.begin());
  while (!out.empty() && out.back() == U'_') out.pop_back();
  // Empty when the input holds no letter or digit.
  return text::from_u32(out);
}

}  // namespace corvane::server::detail
