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

Selection normalized(const Selection& s) { return normalize_selection(selection_json(s)); }

}  // namespace

Selection default_selection(const std::vector<ScenarioDimension>& dims) {
  Selection out;
  for (const auto& d : dims)
    if (!d.options.empty()) out[d.dim_key] = d.options.front().value;
  return normalized(out);
}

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
    return coerce_selection(saved, appstate::read_scenario_dimensions(*lease, pid));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

Selection selection_from_request_args(const Request& req) {
  if (auto q = req.query("scenario_selection"); q && !text::strip(*q).empty()) {
    Selection s = parse_selection_json(*q);
    if (!s.empty()) return s;
  }
  return saved_selection_for(req);
}

Selection selection_from_payload(const Request& req, const json* payload) {
  if (payload && payload->is_object()) {
    auto it = payload->find("scenario_selection");
    if (it != payload->end()) {
      Selection s;
      if (it->is_object())
        s = normalize_selection(*it);
      else if (it->is_string())
        s = parse_selection_json(it->get<std::string>());
      else if (!it->is_null())
        throw BodyShapeError("scenario_selection", "an object", *it);
      if (!s.empty()) return s;
    }
  }
  return saved_selection_for(req);
}

std::vector<std::string> clean_str_list(const json& values, std::string_view field) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string t = scalar_text(values[i], fmt::format("{}[{}]", field, i));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

int scenario_analysis_end_year(const json& raw) {
  auto n = json_integer(raw);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return clock::current_year() + 50;
  return static_cast<int>(*n);
}

}  // namespace corvane::server
