#include "server/setup_values.h"

#include <unicode/uchar.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/floattext.h"
#include "common/text.h"
#include "server/http.h"
#include "server/scenario_selection.h"

namespace corvane::server {

const json& member_of(const json& v, std::string_view key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::optional<std::int64_t> opt_bool(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return std::nullopt;
    case json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case json::value_t::string: return v.get_ref<const std::string&>().empty() ? 0 : 1;
    case json::value_t::array:
    case json::value_t::object: return v.empty() ? 0 : 1;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return v.get<std::int64_t>() == 0 ? 0 : 1;
    case json::value_t::number_float: return v.get<double>() == 0.0 ? 0 : 1;
    default: return 1;
  }
}

std::optional<std::int64_t> opt_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string t = text::strip(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return integer_text(t);
  }
  return std::nullopt;
}

std::optional<double> opt_float(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  std::optional<double> d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    std::string t = text::strip(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    d = parse_double(t);
  }
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::optional<std::string> opt_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  std::string t = text::strip(value_text(v));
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
