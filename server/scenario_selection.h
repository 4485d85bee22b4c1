// Finding the scenario selection a request means, and reading a profile's
// scenario dimensions. A request that sends no selection (or the empty one)
// is served the profile's saved selection snapped onto its current
// dimensions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appstate/setup_tables.h"
#include "server/http.h"
#include "server/request_values.h"

namespace corvane::server {

// Dimension key -> option value; the empty selection is the baseline.
using Selection = std::map<std::string, std::string>;
using appstate::ScenarioDimension;

// Dimension keys and selections in their canonical forms.
std::string normalize_dim_key(std::string_view value);
Selection normalize_selection(const json& value);
json selection_json(const Selection& s);

// The first option of every dimension that has options.
Selection default_selection(const std::vector<ScenarioDimension>& dims);
// One valid option per dimension that has options: the selection's value when
// it is one of the dimension's values, else the first; keys that name no
// dimension are dropped.
Selection coerce_selection(const Selection& selection, const std::vector<ScenarioDimension>& dims);
// Empty for nothing, blank text, text that does not decode or JSON that is
// not an object.
Selection parse_selection_json(const std::optional<std::string>& text);
// The profile's saved selection; empty when there is none or on any failure.
Selection load_scenario_selection(db::Connection& conn, std::int64_t profile_id);

// The profile whose saved selection a request falls back to: the request
// profile; for 0 the active profile, and 1 when that is 0 too.
std::int64_t fallback_profile_id(const Request& req);
// Selection of a GET request (query `scenario_selection`), else the saved one.
Selection selection_from_request_args(const Request& req);
// A selection member of a body, `field`: an object whose values are texts (a
// number read as its digits) or the JSON text of such an object,
// normalised; nullopt when it is null or blank text. Anything else is
// refused (BodyShapeError).
std::optional<Selection> selection_value(const json& value, std::string_view field);
// Selection of a POST body (`scenario_selection`, read by selection_value),
// else the saved one: also for the empty selection.
Selection selection_from_payload(const Request& req, const json* payload);

// A list of texts (a number read as its digits: cleaned_text_list),
// blanks and repeats dropped, order kept; null gives [].
std::vector<std::string> clean_str_list(const json& values, std::string_view field = "values");
// The member `end_year` as a whole number (refused when it is none); the
// current year plus 50 when it is absent, null, blank or beyond 32 bits.
int scenario_analysis_end_year(const json& raw);

}  // namespace corvane::server
