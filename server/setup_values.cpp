#include "server/setup_values.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "server/http.h"

namespace corvane::server {

std::optional<std::int64_t> opt_bool(const json& v) {
  if (v.is_null()) return std::nullopt;
  return json_truthy(v) ? 1 : 0;
}

std::optional<std::int64_t> opt_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string t = text::strip(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return integer_text(t);
  }
  return json_integer(v);
}

std::optional<double> opt_float(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return number_text(text::strip(v.get_ref<const std::string&>()));
  return json_number(v);
}

std::optional<std::string> opt_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  std::string t = trimmed_text(v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string title_case(std::string_view s) {
  std::u32string u = text::to_u32(s);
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
