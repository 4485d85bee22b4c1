/*
 * Turns loosely typed JSON members and query parameters into the text, numbers, flags and lists
 * that handlers need. The body readers look a key up with member_of, which makes an absent key and
 * a null the same, and throw BodyShapeError naming the field when a value has the wrong shape.
 * Beneath them, json_integer, json_number and number_text return nullopt for what they cannot
 * read, and the callers decide what that means: an error for a body member, a missing value for a
 * query parameter.
 */
#include "server/request_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/clock.h"
#include "common/floattext.h"
#include "common/text.h"
#include "forecast/values.h"
#include "server/http.h"

namespace corvane::server {

// Returns a reference into `v`, or to one shared null that outlives every call, so the result is
// valid as long as `v` is.
const json& member_of(const json& v, std::string_view key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

const json& object_body(const Request& req, FalsyBody falsy) {
  const auto& body = req.json_body();
  // A non-object such as [1] is refused either way. Falsy ones such as [], "", 0 or null are
  // refused only under FalsyBody::Refused; otherwise json_object() decides what stands in for
  // them.
  if (body && !body->is_object() && (falsy == FalsyBody::Refused || json_truthy(*body)))
    throw BodyShapeError("", "a JSON object", *body);
  return req.json_object();
}

namespace {

bool blank_text(const json& v) {
  return v.is_string() && text::trim_ascii(v.get_ref<const std::string&>()).empty();
}

}  // namespace

// Null becomes empty text, and strings are stripped. Booleans, lists and objects throw, as does a
// number unless `numbers` is Read.
std::string scalar_text(const json& value, std::string_view field, NumberText numbers) {
  if (value.is_null()) return {};
  if (value.is_string()) return text::strip(value.get_ref<const std::string&>());
  if (value.is_number() && numbers == NumberText::Read) return trimmed_text(value);
  throw BodyShapeError(std::string(field), "text", value);
}

std::string strict_text(const json& body, std::string_view key, NumberText numbers) {
  return scalar_text(member_of(body, key), key, numbers);
}

std::optional<std::string> text_as_sent(const json& body, std::string_view key) {
  const json& v = member_of(body, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw BodyShapeError(std::string(key), "text", v);
  return v.get<std::string>();
}

// Unlike strict_text, this keeps "not given" apart from "given but blank": null yields nullopt, "
// " yields an empty string.
std::optional<std::string> given_text(const json& body, std::string_view key, NumberText numbers) {
  const json& v = member_of(body, key);
  if (v.is_null()) return std::nullopt;
  return scalar_text(v, key, numbers);
}

std::optional<std::int64_t> whole_number_value(const json& value, std::string_view field, OutOfRange beyond) {
  if (value.is_null() || blank_text(value)) return std::nullopt;
  auto n = value.is_boolean() ? std::nullopt : json_integer(value, beyond);
  if (!n) throw BodyShapeError(std::string(field), "a whole number", value);
  return n;
}

std::optional<std::int64_t> whole_number_member(const json& body, std::string_view key, OutOfRange beyond) {
  return whole_number_value(member_of(body, key), key, beyond);
}

std::optional<double> number_value(const json& value, std::string_view field) {
  if (value.is_null() || blank_text(value)) return std::nullopt;
  auto n = value.is_boolean() ? std::nullopt : json_number(value);
  if (!n) throw BodyShapeError(std::string(field), "a number", value);
  return n;
}

std::optional<double> number_member(const json& body, std::string_view key) {
  return number_value(member_of(body, key), key);
}

// Numbers count by being non-zero, so 2 is true. Text is stripped and lower-cased first, and blank
// text is false. The caller's own words are tried after the built-in ones and against the
// lower-cased text, so they must be in lower case to match.
bool yes_no_value(const json& value, std::string_view field, std::optional<YesNoWords> own) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return json_truthy(value);
  if (value.is_string()) {
    const std::string t = text::ascii_lower(text::strip(value.get_ref<const std::string&>()));
    for (const char* yes : {"true", "yes", "y", "on", "1"})
      if (t == yes) return true;
    for (const char* no : {"false", "no", "n", "off", "0", ""})
      if (t == no) return false;
    if (own && t == own->yes) return true;
    if (own && t == own->no) return false;
  }
  if (own)
    throw BodyShapeError(std::string(field), fmt::format("true or false ({} or {})", own->yes, own->no), value);
  throw BodyShapeError(std::string(field), "true or false", value);
}

bool yes_no_member(const json& body, std::string_view key, bool absent) {
  // `absent` applies only when the key is missing; an explicit null goes on to yes_no_value and is
  // false, even if `absent` is true.
  if (!body.is_object() || !body.contains(key)) return absent;
  return yes_no_value(body.at(key), key);
}

const json* list_member(const json& body, std::string_view key) {
  const json& v = member_of(body, key);
  if (v.is_null()) return nullptr;
  if (!v.is_array()) throw BodyShapeError(std::string(key), "a list", v);
  // Points into `body`, which must outlive it. An empty list is still a non-null pointer, distinct
  // from no list.
  return &v;
}

const json* object_member(const json& body, std::string_view key) {
  const json& v = member_of(body, key);
  if (v.is_null()) return nullptr;
  if (!v.is_object()) throw BodyShapeError(std::string(key), "an object", v);
  return &v;
}

const json& object_entry(const json& list, std::size_t i, std::string_view field) {
  const json& entry = list.at(i);
  if (!entry.is_object()) throw BodyShapeError(fmt::format("{}[{}]", field, i), "an object", entry);
  return entry;
}

std::optional<std::vector<std::string>> cleaned_text_list(const json& value, std::string_view field,
                                                          NumberText numbers) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) throw BodyShapeError(std::string(field), "a list", value);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The error names the position in the input. Null and blank entries are dropped, so positions
    // in the result can differ: ["a", " ", null, "b"] gives "a", "b".
    std::string t = scalar_text(value[i], fmt::format("{}[{}]", field, i), numbers);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<std::string>> text_items(const json& value, std::string_view field) {
  if (!value.is_string()) return cleaned_text_list(value, field);
  const std::string& s = value.get_ref<const std::string&>();
  std::vector<std::string> out;
  std::size_t start = 0;
  // With `<=`, the piece after the last comma is handled too, and the step past the end stops the
  // loop. "a,, b" yields "a" and "b"; an empty string yields an empty list, not nullopt.
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string item = text::strip(std::string_view(s).substr(start, comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

std::optional<std::int64_t> json_integer(const json& v, OutOfRange beyond) {
  const bool clamped = beyond == OutOfRange::Clamped;
  // Must come before the integer test, which also accepts unsigned values: a larger one would turn
  // negative in the conversion.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    if (clamped) return INT64_MAX;
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // The fraction is dropped.
    const double d = v.get<double>();
    // The bounds lie just inside the 64-bit range, so the cast is defined; -3.9 becomes -3. NaN
    // fails both comparisons and ends as nullopt below. 1e19 gives INT64_MAX when clamped,
    // otherwise nullopt.
    if (d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
    if (!clamped || !std::isfinite(d)) return std::nullopt;
    return d > 0 ? INT64_MAX : INT64_MIN;
  }
  // `beyond` has no effect on numbers sent as text.
  if (v.is_string()) return integer_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> number_text(std::string_view s) {
  s = text::trim_ascii(s);
  if (s.empty()) return std::nullopt;
  auto d = parse_double(s);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::optional<double> json_number(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (v.is_string()) return number_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Text is true whenever it is not empty, so "0" and "false" are true here, unlike in yes_no_value.
bool json_truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return true;
  }
}

std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return forecast::value_text(forecast_json(v));
}

std::string trimmed_text(const json& v) { return text::strip(value_text(v)); }

std::string leading_chars(const std::string& s, std::size_t n) {
  // A string has no more characters than bytes, so this one needs no cut.
  if (s.size() <= n) return s;
  bool ascii = true;
  // If the first n bytes are ASCII, a cut by bytes equals a cut by characters, whatever follows.
  // Otherwise the text is decoded so that no character is split: "héllo" cut to 2 gives "hé",
  // three bytes.
  for (std::size_t i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(s[i]) < 0x80;
  if (ascii) return s.substr(0, n);
  std::u32string u = text::to_u32(s);
  if (u.size() <= n) return s;
  return text::from_u32(std::u32string_view(u).substr(0, n));
}

// A missing parameter and one that is not an integer both give nullopt; nothing is thrown as for
// body members.
std::optional<std::int64_t> query_integer(const Request& req, const std::string& name) {
  auto q = req.query(name);
  if (!q) return std::nullopt;
  return integer_text(*q);
}

std::optional<double> query_number(const Request& req, const std::string& name) {
  auto q = req.query(name);
  if (!q) return std::nullopt;
  return number_text(*q);
}

std::string query_label(const Request& req, const std::string& name) {
  auto q = req.query(name);
  return q ? text::strip(*q) : std::string();
}

std::int64_t clamp_request_year(std::int64_t year) {
  const std::int64_t now = clock::current_year();
  // std::clamp needs its lower bound not above the upper, so the constants must keep that order
  // for the current year.
  return std::clamp<std::int64_t>(year, kEarliestRequestYear, now + kRequestYearsAhead);
}

// The two JSON types are bridged by writing text and parsing it again, so each call costs a full
// pass over the value.
nlohmann::ordered_json forecast_json(const json& v) { return nlohmann::ordered_json::parse(dump_json(v)); }

// dump() throws on text that is not valid UTF-8, and that error reaches the caller.
json server_json(const nlohmann::ordered_json& v) { return json::parse(v.dump()); }

}  // namespace corvane::server
