/*
 * Turns single setup answers into optional values. Each reader looks up the member and hands it to
 * a typed reader together with its key path, and whatever that reader throws passes straight to
 * the caller. The title casing is independent of this and works on code points.
 */
#include "server/setup_values.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "server/http.h"

namespace corvane::server {

namespace {

std::string answer_field(std::string_view key) { return "answers." + std::string(key); }

}  // namespace

std::optional<std::int64_t> opt_bool(const json& answers, std::string_view key) {
  const json& v = member_of(answers, key);
  // Tested before the conversion, whose plain yes or no could not express a missing answer.
  if (v.is_null()) return std::nullopt;
  return yes_no_value(v, answer_field(key)) ? 1 : 0;
}

std::optional<std::int64_t> opt_int(const json& answers, std::string_view key) {
  return whole_number_value(member_of(answers, key), answer_field(key));
}

std::optional<double> opt_float(const json& answers, std::string_view key) {
  return number_value(member_of(answers, key), answer_field(key));
}

std::optional<std::string> opt_text(const json& answers, std::string_view key) {
  std::string t = scalar_text(member_of(answers, key), answer_field(key));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string title_case(std::string_view s) {
  std::u32string u = text::to_u32(s);
  // Starts false so that a leading letter is raised. Digits and apostrophes also restart a word:
  // "o'neil 2nd" becomes "O'Neil 2Nd".
  bool after_letter = false;
  for (char32_t& c : u) {
    const bool letter = u_isalpha(static_cast<UChar32>(c));
    if (letter) c = static_cast<char32_t>(after_letter ? u_tolower(static_cast<UChar32>(c))
                                                       : u_totitle(static_cast<UChar32>(c)));
    after_letter = letter;
  }
  return text::from_u32(u);
}

}  // namespace corvane::server
