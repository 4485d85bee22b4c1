// Reading values out of JSON request bodies and query strings, the same way
// for every route family. A route that reads a value its own way (a truth
// value with words of its own, a year range of its own) says so where it
// does.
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
// object_body and each member with the reader of its kind below (member_of
// where any kind of value will do). A body or member of a kind the route
// cannot read throws BodyShapeError (server/http.h): status 400 in the
// route's JSON failure form, naming the field and what it must be
// ("answers must be an object, not text"), before anything is stored.
// Members read inside another one name their whole key path (read_inside,
// server/http.h: "items[2].account").
//
// The kinds, one rule each (the README says the same, "Every route reads
// its JSON body the same way"):
// - null is the member left out (a yes/no reads it as no), never refused;
// - text takes a JSON text; a number only where the route reads it as its
//   digits (NumberText::Read: the README lists those members); true, false,
//   lists and objects never;
// - a number, a whole number takes a JSON number or a text that reads as
//   one (blank text is the member left out); a whole number drops a
//   fraction of a JSON number;
// - a yes/no takes true or false, a number (0 is no), or one of the texts
//   yes/no, true/false, on/off, y/n, 1/0 (the empty text is no), and the
//   two words of a member's own (YesNoWords) where it has them;
// - a list takes a JSON list, its entries read by their own kind and named
//   "field[i]" (a list of objects refuses any entry that is no object); an
//   empty list is a list, never a member left out, so a text member given
//   one is refused as given any other list;
// - an object takes a JSON object.
// The request profile (`profile_id`) is a whole number read the same way,
// except that a blank text is refused rather than left out; so is a query
// value that reads as no whole number with no body id beside it
// (profile_id_from_request, server/http.h). The query's JSON values
// (`scenario_selection`, `excluded_categories`) are read by the same kinds
// and refused naming them when they are not what they must be.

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

// Whether a number where text belongs reads as its plain digits ("987654")
// or is refused.
enum class NumberText {
  Refused,
  Read,
};

// A text value, trimmed: empty for null; a number as NumberText says;
// anything else refused, named by `field`.
std::string scalar_text(const nlohmann::json& value, std::string_view field, NumberText numbers = NumberText::Refused);
// The member `key` read by scalar_text.
std::string strict_text(const nlohmann::json& body, std::string_view key, NumberText numbers = NumberText::Refused);
// The member `key` as the text sent, not trimmed (a file's first lines);
// nullopt when it is absent or null; anything but text refused.
std::optional<std::string> text_as_sent(const nlohmann::json& body, std::string_view key);
// The same, nullopt when the member is absent or null.
std::optional<std::string> given_text(const nlohmann::json& body, std::string_view key,
                                      NumberText numbers = NumberText::Refused);

// What a whole number beyond the 64-bit range reads as.
enum class OutOfRange {
  Refused,  // none
  Clamped,  // the nearest 64-bit integer
};

// A whole number (json_integer; true and false are none); nullopt for null
// and blank text; refused when it does not convert.
std::optional<std::int64_t> whole_number_value(const nlohmann::json& value, std::string_view field,
                                               OutOfRange beyond = OutOfRange::Refused);
std::optional<std::int64_t> whole_number_member(const nlohmann::json& body, std::string_view key,
                                                OutOfRange beyond = OutOfRange::Refused);
// A finite number (json_number); nullopt for null and blank text; refused
// when it is no number.
std::optional<double> number_value(const nlohmann::json& value, std::string_view field);
std::optional<double> number_member(const nlohmann::json& body, std::string_view key);

// Two words of a member's own that it takes for yes and no beside the
// common ones (the settings' "adjusted" and "not_adjusted").
struct YesNoWords {
  std::string_view yes;
  std::string_view no;
};
// A yes/no value (false for null); refused when it is none.
bool yes_no_value(const nlohmann::json& value, std::string_view field, std::optional<YesNoWords> own = std::nullopt);
// The member `key` read by yes_no_value; `absent` when the body lacks it.
bool yes_no_member(const nlohmann::json& body, std::string_view key, bool absent);

// The member `key` when it is a list; null when it is absent or null;
// refused when it is anything else.
const nlohmann::json* list_member(const nlohmann::json& body, std::string_view key);
// The member `key` when it is an object; null when it is absent or null;
// refused when it is anything else.
const nlohmann::json* object_member(const nlohmann::json& body, std::string_view key);
// Entry `i` of the list `list` (the member `field`), refused unless it is
// an object.
const nlohmann::json& object_entry(const nlohmann::json& list, std::size_t i, std::string_view field);
// A list of texts: nullopt for null; refused unless a list; each entry read
// by scalar_text (named "field[i]"), blank entries dropped, repeats kept in
// order.
std::optional<std::vector<std::string>> cleaned_text_list(const nlohmann::json& value, std::string_view field,
                                                          NumberText numbers = NumberText::Refused);
// A list of texts as cleaned_text_list reads one, or one text of items
// between commas (items trimmed, empty ones dropped); nullopt for null.
std::optional<std::vector<std::string>> text_items(const nlohmann::json& value, std::string_view field);

// ---- numbers ----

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
