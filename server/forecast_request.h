// What the forecast routes share: the forecast context of a request and
// forecast tables as the JSON rows of an answer (the values of query and
// body come through server/request_values.h). Include it from route modules
// only (it brings the HTTP layer and the forecast engine with it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/value.h"
#include "forecast/forecast_engine.h"
#include "forecast/values.h"
#include "server/http.h"
#include "server/request_values.h"
#include "server/scenario_selection.h"

namespace corvane::server {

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
// The context of a JSON body: `forecast_version` and `preset_scenario` (texts),
// `scenario_selection` (selection_from_payload).
RequestContext body_context(const Request& req, const json& body);

// Engine settings of a context: version, selection and preset.
forecast::ForecastEngineSettings context_settings(const RequestContext& ctx);

// ---- answers ----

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

}  // namespace corvane::server
