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
#include <vector>

namespace corvane::server {

class Request;

// ---- the typed reader of request bodies ----
//
// Every route that takes named values in a JSON body reads the body with
// object_body and its members with the readers below (and member_of where
// any kind of value will do). A body or member of a kind the route cannot
// read throws BodyShapeError (server/http.h): status 400 in the route's JSON
// failure form, naming the field and what it must be ("answers must be an
// object, not text"). Members read inside another one name their whole key
// path (read_inside, server/http.h). The request profile is read on its own,
// leniently (profile_id_from_request).

// The member `key` of an object, or null when `v` is no object or lacks it.
const nlohmann::json& member_of(const nlohmann::json& v, std::string_view key);

// What a JSON body that is no object reads as.
enum class FalsyBody {
  Refused,  // refused as every other value that is no object
  Empty,    // null, false, 0, "" and [] read as the empty object
};

// The body as an object: the empty object when there is none, it is not
// declared JSON or it is not JSON at all; a JSON value of another kind is
// refused (BodyShapeError, `falsy` says how a false-like one reads).
const nlohmann::json& object_body(const Request& req, FalsyBody falsy = FalsyBody::Refused);

// The member `key` when it is a list; null when it is absent or null;
// refused when it is anything else.
const nlohmann::json* list_member(const nlohmann::json& body, std::string_view key);
// The member `key` as a whole number (json_integer); nullopt when it is
// absent or null; refused when it does not convert.
std::optional<std::int64_t> whole_number_member(const nlohmann::json& body, std::string_view key);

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
// absent or null member; refused for any other kind of value.
std::string strict_text(const nlohmann::json& body, std::string_view key);
// Refuses a list or an object where one value belongs: BodyShapeError
// naming `field` and what it must be ("a number").
void refuse_list_or_object(const nlohmann::json& value, std::string_view field, std::string_view must_be);

// A value as text (null as "", numbers in their plain form), trimmed; lists
// and objects are refused, named by `field`.
std::string scalar_text(const nlohmann::json& value, std::string_view field);
// A list of texts: each entry read by scalar_text (named "field[i]"),
// blank entries dropped, repeats kept in order. nullopt when the value is
// not a list.
std::optional<std::vector<std::string>> cleaned_text_list(const nlohmann::json& value, std::string_view field);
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
