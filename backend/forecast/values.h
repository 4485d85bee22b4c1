// Shared vocabulary of the forecasting modules: rules, rule documents and
// request payloads are JSON values whose mappings keep their insertion order
// (what the rule files and the API carry), and a few readings of such values
// that every forecasting module uses the same way.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::forecast {

using Json = nlohmann::ordered_json;

// A file path argument: nullopt means "the current setting", an empty path
// means "no file".
using OptionalPath = std::optional<std::filesystem::path>;

// Text of a value: null is the empty text, text is itself, a whole number is
// its decimal digits, a real number its shortest round-trip form (17000.0),
// a boolean "true" or "false"; lists and mappings their JSON text.
std::string value_text(const Json& v);

// value_text, trimmed.
std::string trimmed_text(const Json& v);

// value_text, trimmed and lower-cased (Unicode).
std::string folded_text(const Json& v);

// The member `key` of a mapping, or null when `v` is not a mapping or lacks it.
const Json& member(const Json& v, const char* key);

// Whether a value is "empty" in the sense of an absent field: null, empty
// text, an empty list or mapping, false, or a zero number.
bool is_blank_value(const Json& v);

// Truth value: booleans as they are; numbers other than zero; text other than
// "", "false", "0", "no", "off" (compared trimmed, without case); non-empty
// lists and mappings.
bool truth_value(const Json& v);

// A real number from a number or from number text (trimmed, commas only
// between groups of three digits before the decimal point: "12,500.5");
// nullopt for anything else, blank text and "12,5" included.
std::optional<double> number_value(const Json& v);

// The largest figure a forecast takes (an amount, a yearly step, a rate):
// beyond it a value is a typing error, not a household's.
inline constexpr double LARGEST_FORECAST_FIGURE = 1e12;

// Why a value given for a forecast figure cannot be used, as a sentence that
// names it `what` ("value", "rate"): not a number, a comma that does not
// separate thousands, or beyond LARGEST_FORECAST_FIGURE. None for a blank
// value (null or blank text) and for a usable number.
std::optional<std::string> figure_problem(const Json& v, std::string_view what);

// A whole number from an integer, from a real without fraction, or from text
// holding a whole decimal number (trimmed, optional sign); nullopt otherwise.
std::optional<std::int64_t> whole_number(const Json& v);

}  // namespace corvane::forecast
