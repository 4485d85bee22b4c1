// What the forecast routes read from a request the same way: end years
// clamped into the plan years, numbers, truth values and labels of query and
// body values, the forecast context of a request, and forecast tables as the
// JSON rows of an answer. Include it from route modules only (it brings the
// HTTP layer and the forecast engine with it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/request_values.h"
#include "common/value.h"
#include "forecast/forecast_engine.h"
#include "forecast/values.h"
#include "server/http.h"
#include "server/scenario_selection.h"

namespace corvane::server {

// The years a request may name as the end of a forecast: 1900 up to this
// year plus 200, the largest plan end the settings accept. A typed year far
// outside them would make the engine build a table to that year.
inline constexpr std::int64_t kEarliestRequestYear = 1900;
inline constexpr std::int64_t kRequestYearsAhead = 200;
std::int64_t clamp_request_year(std::int64_t year);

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

// ---- body values ----

// The member, or null when the body lacks it.
const json& body_member(const json& body, const char* key);
// An integer, a real without its fraction, or text holding a decimal
// integer; nullopt for null, blank text and anything else.
std::optional<std::int64_t> json_whole(const json& v);
// A finite number from a number or number text; nullopt otherwise.
std::optional<double> json_number(const json& v);
// The value as text (null as empty), trimmed.
std::string json_label(const json& v);
// The trimmed text of a body member that must be text when present: nullopt
// for an absent or null member; throws std::invalid_argument naming the key
// for any other kind of value.
std::optional<std::string> strict_text(const json& body, const char* key);

// ---- forecast context ----

// Version, scenario selection (with its scenario key) and preset of the
// forecast a request works on.
struct RequestContext {
  std::string forecast_version;
  Selection selection;
  std::string scenario_key;
  std::string preset_scenario = "Custom";
};

// "Custom" for an empty preset, else the preset.
std::string preset_or_custom(std::string preset);
// The scenario key of a selection ("" for the baseline).
std::string selection_scenario_key(const Selection& selection);
RequestContext make_context(std::string forecast_version, Selection selection, std::string preset);

// Engine settings of a context: version, selection and preset.
forecast::ForecastEngineSettings context_settings(const RequestContext& ctx);

// ---- answers ----

// A cell as JSON (non-finite reals stay reals: the writer sends them as null).
json value_json(const Value& v);

// How the earlier layout's `expenses_forecast` goes out.
enum class LegacyExpenses {
  NegateNumbers,  // numbers negated, nulls stay null
  NegateAll,      // numbers negated, anything else as 0
};
// Every row of the table as an object of all its columns, in table order, as
// JSON text written the way dump_json writes it (keys ascending, non-finite
// numbers as null, invalid UTF-8 replaced). Long forecast tables go out this
// way without a JSON tree of their own.
std::string table_rows_json_text(const Table& table, LegacyExpenses expenses);
// A JSON string literal of the text.
void append_json_string(std::string& out, std::string_view s);

// A body value as the forecasting modules take JSON.
forecast::Json forecast_json(const json& v);

}  // namespace corvane::server
