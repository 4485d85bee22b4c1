/*
 * Gives the forecasting code one fixed reading of JSON values: as text, as a truth value, as a
 * real number or as a whole number. value_text is the base of the text readings, with trimmed_text
 * and folded_text layered on it. The numeric readings report an unusable value as an empty
 * optional, and figure_problem turns that outcome of number_value into a sentence for the user.
 */
#include "forecast/values.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "common/floattext.h"
#include "common/text.h"

namespace corvane::forecast {

namespace {

// to_chars ignores the locale and writes no terminator, so the length comes from res.ptr. The
// longest value, -9223372036854775808, takes 20 characters and fits the buffer.
std::string integer_text(std::int64_t v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Kept apart from the signed form because values above 9223372036854775807 would turn negative if
// read as std::int64_t.
std::string unsigned_text(std::uint64_t v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string value_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return std::string();
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return integer_text(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return unsigned_text(v.get<std::uint64_t>());
    case Json::value_t::number_float: return format_float(v.get<double>());
    // Invalid UTF-8 inside a list or mapping is replaced instead of making dump throw.
    default: return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string trimmed_text(const Json& v) { return text::strip(value_text(v)); }

std::string folded_text(const Json& v) { return text::lower(trimmed_text(v)); }

const Json& member(const Json& v, const char* key) {
  // The static null gives the not-found cases something to refer to. A found member is a reference
  // into v and must not be used after v is gone.
  static const Json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  if (it == v.end()) return null_value;
  return *it;
}

bool is_blank_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    // Text is tested untrimmed, so a single space is not blank here, although truth_value reads it
    // as false.
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    // NaN compares unequal to 0.0 and so is not blank, which is why truth_value tests for it
    // separately.
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    default: return true;
  }
}

bool truth_value(const Json& v) {
  if (v.is_string()) {
    std::string t = text::ascii_lower(text::strip(v.get_ref<const std::string&>()));
    // Only these exact words are false, so the text "0.0" is true although the number 0.0 is not.
    return !(t.empty() || t == "false" || t == "0" || t == "no" || t == "off");
  }
  if (v.is_number_float()) return v.get<double>() != 0.0 && !std::isnan(v.get<double>());
  return !is_blank_value(v);
}

namespace {

// "12,500.5": a first group of one to three digits, then groups of three.
bool thousands_grouped(const std::string& t) {
  // Compiled once, on first use. "1,234,567.5" and "-12,500" match; "12,5" fails because its last
  // group has one digit, and "1234,567" because its first group has four.
  static const std::regex grouped(R"([+-]?[0-9]{1,3}(,[0-9]{3})+(\.[0-9]*)?([eE][+-]?[0-9]+)?)");
  return std::regex_match(t, grouped);
}

}  // namespace

std::optional<double> number_value(const Json& v) {
  // is_number does not hold for booleans, so true and false give no number.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string t = text::strip(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    if (t.find(',') == std::string::npos) return parse_double(t);
    // The grouping is checked before the commas are removed, because afterwards "12,5" could not
    // be told from 125.
    if (!thousands_grouped(t)) return std::nullopt;
    t.erase(std::remove(t.begin(), t.end(), ','), t.end());
    return parse_double(t);
  }
  return std::nullopt;
}

std::optional<std::string> figure_problem(const Json& v, std::string_view what) {
  if (v.is_null() || (v.is_string() && text::strip(v.get_ref<const std::string&>()).empty())) return std::nullopt;
  const std::string shown = text::shortened(v.is_string() ? v.get_ref<const std::string&>() : value_text(v));
  const std::optional<double> n = v.is_boolean() ? std::nullopt : number_value(v);
  std::string without_commas = v.is_string() ? text::strip(v.get_ref<const std::string&>()) : std::string();
  const bool comma = without_commas.find(',') != std::string::npos;
  // The text without commas is parsed only to choose the message. "12,5" leaves 125, which parses,
  // so the comma is named as the problem; "a,b" leaves no number and gets the general sentence.
  without_commas.erase(std::remove(without_commas.begin(), without_commas.end(), ','), without_commas.end());
  // "12,5" is a number with a comma where a decimal point or a group of
  // three digits belongs: said so, never read as 125.
  if (!n && comma && parse_double(without_commas))
    return fmt::format("The {} \u201c{}\u201d has a comma that is not a thousands separator: write a decimal point "
                       "(12.5), or commas only between groups of three digits (12,500).",
                       what, shown);
  if (!n || !std::isfinite(*n)) return fmt::format("The {} must be a number, not \u201c{}\u201d.", what, shown);
  // The limit is inclusive on both sides, so 1e12 itself is accepted.
  if (!(std::fabs(*n) <= LARGEST_FORECAST_FIGURE))
    return fmt::format("The {} {} is beyond what a household's forecast can hold: enter a number between "
                       "\u22121,000,000,000,000 and 1,000,000,000,000.",
                       what, shown);
  return std::nullopt;
}

std::optional<std::int64_t> whole_number(const Json& v) {
  // Tested first because is_number_integer also holds for unsigned numbers. A value above
  // INT64_MAX has no signed counterpart and is refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 9.0e18 lies a little below 2^63, about 9.22e18, so the cast stays in range. 17000.0 gives
    // 17000; 2.5 and NaN give nothing.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    if (auto i = parse_int64(text::strip(v.get_ref<const std::string&>()))) return static_cast<std::int64_t>(*i);
  }
  return std::nullopt;
}

}  // namespace corvane::forecast
