/*
 * Works out which scenario selection a request means, as a map from dimension key to option value.
 * Query and body input both pass through selection_value, which refuses malformed values. When
 * that yields nothing, both paths fall back to saved_selection_for, which reads the stored
 * selection leniently, so bad stored text counts as empty, and snaps it onto the current
 * dimensions. A selection that was sent is normalised but not snapped here, so it can still name a
 * dimension or option the profile lacks.
 */
#include "server/scenario_selection.h"

#include <fmt/format.h>

#include <set>

#include "appstate/forecast_ui_parameters.h"
#include "common/clock.h"
#include "common/json_nesting.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/scenario_dimensions.h"
#include "forecast/values.h"
#include "server/db_pool.h"
#include "server/state.h"

namespace corvane::server {

std::string normalize_dim_key(std::string_view value) { return forecast::normalize_dim_key(value); }

Selection normalize_selection(const json& value) {
  if (!value.is_object()) return {};
  return forecast::normalize_selection(forecast_json(value));
}

json selection_json(const Selection& s) {
  json j = json::object();
  for (const auto& [k, v] : s) j[k] = v;
  return j;
}

namespace {

// Takes the detour through JSON because that is the form normalize_selection reads.
Selection normalized(const Selection& s) { return normalize_selection(selection_json(s)); }

}  // namespace

Selection default_selection(const std::vector<ScenarioDimension>& dims) {
  Selection out;
  for (const auto& d : dims)
    if (!d.options.empty()) out[d.dim_key] = d.options.front().value;
  return normalized(out);
}

// For a dimension "market" with low, mid and high, {market: high, other: x} gives {market: high},
// while {market: max} gives {market: low}. Keys are compared in normalised form, option values
// exactly.
Selection coerce_selection(const Selection& selection, const std::vector<ScenarioDimension>& dims) {
  Selection wanted = normalized(selection);
  Selection out;
  for (const auto& d : dims) {
    if (d.options.empty()) continue;
    std::string key = normalize_dim_key(d.dim_key);
    std::string chosen = d.options.front().value;
    if (auto it = wanted.find(key); it != wanted.end()) {
      for (const auto& o : d.options)
        if (o.value == it->second) chosen = o.value;
    }
    out[key] = chosen;
  }
  return normalized(out);
}

Selection parse_selection_json(const std::optional<std::string>& text) {
  // Text nested too deeply is turned away before the parser sees it. The parser itself is told not
  // to throw, so broken text comes back as a discarded value and ends as the empty selection.
  if (!text || text::strip(*text).empty() || json_nested_deeper_than(*text)) return {};
  auto parsed = forecast::Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  return forecast::normalize_selection(parsed);
}

Selection load_scenario_selection(db::Connection& conn, std::int64_t profile_id) {
  try {
    appstate::ensure_forecast_ui_parameters_schema(conn);
    auto row = appstate::read_forecast_ui_parameters(conn, profile_id);
    if (!row) return {};
    return parse_selection_json(row->scenario_selection_json);
  } catch (const std::exception&) {
    // A failed read looks the same as no saved selection; coerce_selection then fills in the first
    // options.
    return {};
  }
}

std::int64_t fallback_profile_id(const Request& req) {
  std::int64_t pid = profile_id_from_request(req);
  if (pid == 0) pid = active_profile_id();
  if (pid == 0) pid = 1;
  return pid;
}

namespace {

Selection saved_selection_for(const Request& req) {
  try {
    std::int64_t pid = fallback_profile_id(req);
    // The request thread's reused connection (opening one costs more than the
    // two reads, and every forecast request asks for the saved selection);
    // a database file that is not there is not created for this.
    if (!std::filesystem::exists(request_db_path())) return {};
    auto lease = lease_connection();
    Selection saved = load_scenario_selection(*lease, pid);
    // One lease serves both reads. A profile without dimensions gets the empty selection, whatever
    // was saved.
    return coerce_selection(saved, appstate::read_scenario_dimensions(*lease, pid));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

Selection selection_from_request_args(const Request& req) {
  if (auto q = req.query("scenario_selection"); q && !text::strip(*q).empty()) {
    // A value that is no selection is refused: dropped, the saved one would
    // be answered as if it had been asked for.
    std::optional<json> parsed = parse_request_json(*q);
    if (!parsed || !parsed->is_object())
      throw BodyShapeError::refused_value(
          "scenario_selection",
          fmt::format("scenario_selection must be the JSON text of an object of dimension and option, not "
                      "\u201c{}\u201d",
                      text::shortened(text::strip(*q))));
    Selection s = selection_value(*parsed, "scenario_selection").value_or(Selection{});
    // An empty object counts as not asked for and goes on to the saved selection, just as a blank
    // query does.
    if (!s.empty()) return s;
  }
  return saved_selection_for(req);
}

std::optional<Selection> selection_value(const json& value, std::string_view field) {
  constexpr std::string_view kMustBe = "an object or the JSON text of one";
  if (value.is_null()) return std::nullopt;
  std::optional<json> parsed;
  // Points at the value itself or at the object parsed from its text. `parsed` is declared outside
  // the branch so that it outlives this pointer's use.
  const json* object = &value;
  if (value.is_string()) {
    if (text::strip(value.get_ref<const std::string&>()).empty()) return std::nullopt;
    parsed = parse_request_json(value.get_ref<const std::string&>());
    if (!parsed || !parsed->is_object()) throw BodyShapeError(std::string(field), kMustBe, value);
    object = &*parsed;
  } else if (!value.is_object()) {
    throw BodyShapeError(std::string(field), kMustBe, value);
  }
  // The texts are read only for the refusal and then dropped: {"market": [1]} is rejected under
  // the name "scenario_selection.market" when that is the field. The normalising below works on
  // the original object.
  for (auto it = object->begin(); it != object->end(); ++it)
    (void)scalar_text(*it, fmt::format("{}.{}", field, it.key()), NumberText::Read);
  return normalize_selection(*object);
}

Selection selection_from_payload(const Request& req, const json* payload) {
  if (payload) {
    auto s = selection_value(member_of(*payload, "scenario_selection"), "scenario_selection");
    if (s && !s->empty()) return *s;
  }
  return saved_selection_for(req);
}

std::vector<std::string> clean_str_list(const json& values, std::string_view field) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // `seen` keeps its own copy of the text, so `t` can be moved out afterwards: "a", "b", "a" gives
  // "a", "b".
  for (auto& t : cleaned_text_list(values, field, NumberText::Read).value_or(std::vector<std::string>{}))
    if (seen.insert(t).second) out.push_back(std::move(t));
  return out;
}

int scenario_analysis_end_year(const json& raw) {
  auto n = whole_number_value(raw, "end_year");
  // The range is tested before the narrowing cast. 3000000000 takes the default, which in 2030
  // would be 2080; any number that fits 32 bits is returned unchanged.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return clock::current_year() + 50;
  return static_cast<int>(*n);
}

}  // namespace corvane::server
