// Reading values out of lenient JSON request bodies and query strings, the
// same way for every route family. A route that reads a value its own way
// (a truth value with texts of its own, a year range of its own) says so
// where it does.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::server {

class Request;

// ---- body members ----

// The member `key` of an object, or null when `v` is no object or lacks it.
const nlohmann::json& member_of(const nlohmann::json& v, std::string_view key);

// The body as an object: the empty object when there is none or it is not
// JSON; throws std::invalid_argument for a JSON body of another kind.
const nlohmann::json& object_body(const Request& req);

// ---- numbers ----

// What a whole number beyond the 64-bit range reads as.
enum class OutOfRange {
  Refused,  // none
  Clamped,  // the nearest 64-bit integer
};

// A body value as an integer: a JSON integer; a JSON number with its
// fraction dropped; a text holding a decimal integer (sign and blanks around
// it allowed). Anything else does not convert, and neither do infinities.
std::optional<std::int64_t> json_integer(const nlohmann::json& v, OutOfRange beyond = OutOfRange::Refused);

// A finite number written as text (blanks around it and one sign allowed);
// nullopt for blank text and anything else.
std::optional<double> number_text(std::string_view s);
// A finite number from a JSON number or number text; nullopt otherwise.
std::optional<double> json_number(const nlohmann::json& v);

// ---- truth values ----

// The value as a truth value: false for null, false, 0, and an empty text,
// list or object; true for everything else (so the text "false" is true).
bool json_truthy(const nlohmann::json& v);

// ---- texts ----

// The text of a JSON value (null as empty, numbers in their plain form).
std::string value_text(const nlohmann::json& v);
// The same with white space trimmed at both ends.
std::string trimmed_text(const nlohmann::json& v);
// The trimmed text of a member that must be text when present: empty for an
// absent or null member; throws std::invalid_argument naming the key for any
// other kind of value.
std::string strict_text(const nlohmann::json& body, std::string_view key);
// The first `n` characters (code points) of UTF-8 text.
std::string leading_chars(const std::string& s, std::size_t n);

// ---- query values ----

// A decimal integer (sign and blanks allowed); nullopt when absent, blank or
// anything else.
std::optional<std::int64_t> query_integer(const Request& req, const std::string& name);
// A finite number; nullopt when absent, blank or not a number.
std::optional<double> query_number(const Request& req, const std::string& name);
// The text, trimmed; empty when absent.
std::string query_label(const Request& req, const std::string& name);

// ---- years ----

// The years a request may name as the end of a forecast or of a scenario
// grid: 1900 up to this year plus 200, the largest plan end the settings
// accept. A typed year far outside them would make the engine build a table
// to that year.
inline constexpr std::int64_t kEarliestRequestYear = 1900;
inline constexpr std::int64_t kRequestYearsAhead = 200;
std::int64_t clamp_request_year(std::int64_t year);

// ---- JSON of the forecasting modules ----

// A body value as the forecasting modules take JSON (their objects keep
// their members in document order).
nlohmann::ordered_json forecast_json(const nlohmann::json& v);
// A value of the forecasting modules as the JSON of an answer.
nlohmann::json server_json(const nlohmann::ordered_json& v);

}  // namespace corvane::server
