#include "server/scenario_analysis_routes.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "appstate/scenario_analysis.h"
#include "appstate/setup_tables.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/forecast_service.h"
#include "forecast/scenario_dimensions.h"
#include "forecast/values.h"
#include "server/db_pool.h"
#include "server/failure_cause.h"
#include "server/scenario_dimension_routes.h"
#include "server/scenario_selection.h"
#include "server/scenario_worker.h"
#include "server/setup_values.h"

namespace corvane::server {

const std::vector<std::string> DEFAULT_PRESET_SCENARIOS = {
    "Best - Economic Boom", "Good - High Growth", "Base - Stable", "Bad - Recession", "Worst - Economic Collapse",
    "Custom"};

GridRequest grid_request_from_body(const json& body) {
  GridRequest r;
  r.forecast_version = strict_text(body, "forecast_version");
  r.preset_scenarios = clean_str_list(member_of(body, "preset_scenarios"), "preset_scenarios");
  if (r.preset_scenarios.empty()) r.preset_scenarios = DEFAULT_PRESET_SCENARIOS;
  r.end_year = clamp_grid_year(scenario_analysis_end_year(member_of(body, "end_year")));
  r.recompute_since = strict_text(body, "recompute_since");
  r.recompute = yes_no_member(body, "recompute", false);
  return r;
}

json progress_json(const appstate::ScenarioComputeStatus& s) {
  return {{"total", s.total}, {"done", s.done},       {"running", s.running}, {"paused", s.paused},
          {"current", s.current}, {"error", without_machine_paths(s.error)}, {"pending", s.pending}};
}

namespace {

// The profile's dimensions and their combinations (at most 500).
struct Combinations {
  std::vector<ScenarioDimension> dims;
  std::vector<forecast::ScenarioDimension> fdims;
  std::vector<forecast::ScenarioSelection> selections;
};

Combinations combinations_of(db::Connection& conn, std::int64_t profile_id) {
  Combinations c;
  c.dims = appstate::read_scenario_dimensions(conn, profile_id);
  c.fdims = to_forecast_dimensions(c.dims);
  c.selections = forecast::cartesian_selections(c.fdims, forecast::MAX_TOTAL_COMBINATIONS);
  return c;
}

// The version whose cells the grid shows: the requested one when the
// profile has any cell of it, else the version updated most recently (the
// one with more cells on a tie); the requested one when there is none or the
// read fails.
std::string effective_version(db::Connection& conn, std::int64_t profile_id, const std::string& requested) {
  try {
    if (conn.scalar("SELECT 1 FROM scenario_analysis WHERE profile_id = ? AND forecast_version = ? LIMIT 1",
                    profile_id, requested))
      return requested;
    auto v = conn.scalar(
        "SELECT forecast_version FROM scenario_analysis WHERE profile_id = ? GROUP BY forecast_version "
        "ORDER BY MAX(updated_at) DESC, COUNT(*) DESC LIMIT 1",
        profile_id);
    if (v && v->text()) return *v->text();
  } catch (const std::exception&) {
  }
  return requested;
}

// The stored cells of one version and year, looked up as the grid reads
// them: the row of exactly that year, else the row of the nearest earlier
// year, else of the nearest later one; a stored NULL counts as not found (so
// a NULL at exactly the year makes the cell missing). Three reads answer the
// whole grid; a read that fails finds nothing.
class CellLookup {
 public:
  struct Found {
    double value = 0.0;
    bool exact = false;
    std::optional<std::string> updated_at;
    std::optional<std::int64_t> end_year;  // the year the value was stored for
    std::optional<std::string> computed_from;
  };

  CellLookup(db::Connection& conn, std::int64_t profile_id, const std::string& version, int year) {
    static constexpr std::string_view kSelect =
        "SELECT scenario_key, preset_scenario, value, updated_at, end_year, computed_from FROM scenario_analysis "
        "WHERE profile_id = ? AND forecast_version = ? AND metric = 'balance' AND ";
    // With MAX or MIN, SQLite takes the other columns from the row that holds it.
    const std::string queries[3] = {
        std::string(kSelect) + "end_year = ?",
        "SELECT scenario_key, preset_scenario, value, updated_at, MAX(end_year), computed_from FROM scenario_analysis "
        "WHERE profile_id = ? AND forecast_version = ? AND metric = 'balance' AND end_year < ? "
        "GROUP BY scenario_key, preset_scenario",
        "SELECT scenario_key, preset_scenario, value, updated_at, MIN(end_year), computed_from FROM scenario_analysis "
        "WHERE profile_id = ? AND forecast_version = ? AND metric = 'balance' AND end_year > ? "
        "GROUP BY scenario_key, preset_scenario",
    };
    for (int i = 0; i < 3; ++i) {
      try {
        auto st = conn.prepare(queries[i]);
        st.bind_all(profile_id, version, year);
        while (st.step()) {
          Row row{st.is_null(2) ? std::nullopt : std::optional<double>(st.col_double(2)), st.col_opt_text(3),
                  st.col_opt_int(4), st.col_opt_text(5)};
          rows_[i].emplace(cell_id(st.col_opt_text(0).value_or(""), st.col_opt_text(1).value_or("")), std::move(row));
        }
      } catch (const std::exception&) {
        rows_[i].clear();
      }
    }
  }

  std::optional<Found> find(const std::string& scenario_key, const std::string& preset) const {
    const std::string id = cell_id(scenario_key, preset);
    if (auto it = rows_[0].find(id); it != rows_[0].end()) {
      // The two nearest-year reads would meet this same row again.
      if (!it->second.value) return std::nullopt;
      return Found{*it->second.value, true, it->second.updated_at, it->second.end_year, it->second.computed_from};
    }
    for (int i = 1; i < 3; ++i) {
      auto it = rows_[i].find(id);
      if (it != rows_[i].end() && it->second.value)
        return Found{*it->second.value, false, it->second.updated_at, it->second.end_year, it->second.computed_from};
    }
    return std::nullopt;
  }

 private:
  struct Row {
    std::optional<double> value;
    std::optional<std::string> updated_at;
    std::optional<std::int64_t> end_year;
    std::optional<std::string> computed_from;
  };
  static std::string cell_id(const std::string& key, const std::string& preset) {
    std::string id = key;
    id.push_back('\0');
    id += preset;
    return id;
  }
  std::unordered_map<std::string, Row> rows_[3];
};

}  // namespace

json scenario_grid(db::Connection& conn, std::int64_t profile_id, const GridRequest& request) {
  const Combinations c = combinations_of(conn, profile_id);
  appstate::ensure_scenario_analysis_schema(conn);
  const std::string version = effective_version(conn, profile_id, request.forecast_version);

  json rows = json::array();
  std::int64_t missing = 0, stale = 0, out_of_date = 0;
  // A value computed from other rules, settings or ledger than the
  // profile's now (or from inputs not recorded) is out of date.
  const std::string inputs = forecast::scenario_cell_inputs(conn, profile_id);
  {
    CellLookup lookup(conn, profile_id, version, request.end_year);
    // A year before the forecast has no value in any cell.
    const bool before_forecast = grid_year_before_forecast(request.end_year);
    for (const auto& selection : c.selections) {
      const std::string key = forecast::scenario_key(selection);
      json values = json::object();
      json exact = json::object();
      json behind = json::object();
      // The year each shown value was stored for, so that a client can tell
      // a value of another year from one of this year that is out of date.
      json years = json::object();
      for (const auto& preset : request.preset_scenarios) {
        std::optional<CellLookup::Found> found;
        if (!before_forecast) found = lookup.find(key, preset);
        if (found && found->exact && !request.recompute_since.empty() && found->updated_at &&
            *found->updated_at < request.recompute_since)
          found->exact = false;
        if (!found) {
          ++missing;
          values[preset] = nullptr;
          exact[preset] = false;
          behind[preset] = false;
          years[preset] = nullptr;
          continue;
        }
        const bool changed_since = found->computed_from != inputs;
        if (changed_since) {
          found->exact = false;
          ++out_of_date;
        }
        if (!found->exact) ++stale;
        values[preset] = found->value;
        exact[preset] = found->exact;
        behind[preset] = changed_since;
        years[preset] = found->end_year ? json(*found->end_year) : json(nullptr);
      }
      rows.push_back({{"scenario_key", key},
                      {"selection", selection_json(selection)},
                      {"label", forecast::selection_label(selection, c.fdims)},
                      {"values", std::move(values)},
                      {"exact", std::move(exact)},
                      {"out_of_date", std::move(behind)},
                      {"years", std::move(years)}});
    }
  }
  return {{"success", true},
          {"forecast_version", request.forecast_version},
          {"dimensions", dimensions_json(c.dims)},
          {"preset_scenarios", request.preset_scenarios},
          {"end_year", request.end_year},
          {"metric", "balance"},
          {"rows", std::move(rows)},
          {"missing", missing},
          {"out_of_date", out_of_date},
          {"stale", stale}};
}

std::vector<appstate::ScenarioCellTask> scenario_grid_tasks(db::Connection& conn, std::int64_t profile_id,
                                                            const std::filesystem::path& db_path,
                                                            const GridRequest& request) {
  const Combinations c = combinations_of(conn, profile_id);
  const auto [plan_end_year, retirement_year] = forecast_horizon_for_profile(conn, profile_id);
  appstate::ensure_scenario_analysis_schema(conn);

  // The cells whose value is current: of this year, computed from what the
  // profile's forecast is made of now.
  std::set<std::pair<std::string, std::string>> stored;
  if (!request.recompute) {
    try {
      const std::string inputs = forecast::scenario_cell_inputs(conn, profile_id);
      auto st = conn.prepare(
          "SELECT scenario_key, preset_scenario FROM scenario_analysis WHERE profile_id = ? AND forecast_version = ? "
          "AND metric = 'balance' AND end_year = ? AND value IS NOT NULL AND computed_from = ?");
      st.bind_all(profile_id, request.forecast_version, request.end_year, inputs);
      while (st.step()) stored.emplace(st.col_opt_text(0).value_or(""), st.col_opt_text(1).value_or(""));
    } catch (const std::exception&) {
      stored.clear();
    }
  }

  std::vector<appstate::ScenarioCellTask> tasks;
  for (const auto& selection : c.selections) {
    const std::string key = forecast::scenario_key(selection);
    for (const auto& preset : request.preset_scenarios) {
      if (stored.count({key, preset})) continue;
      appstate::ScenarioCellTask t;
      t.profile_id = profile_id;
      t.db_path = db_path;
      t.forecast_version = request.forecast_version;
      t.scenario_key = key;
      t.selection = selection;
      t.preset_scenario = preset;
      t.end_year = request.end_year;
      t.plan_end_year = plan_end_year;
      t.retirement_year = retirement_year;
      tasks.push_back(std::move(t));
    }
  }
  return tasks;
}

namespace {

void forecast_scenario_analysis(const Request& req, httplib::Response& res) {
  const GridRequest request = grid_request_from_body(object_body(req));
  const std::int64_t pid = profile_id_from_request(req);
  json answer;
  {
    auto lease = lease_connection();
    answer = scenario_grid(*lease, pid, request);
  }
  answer["progress"] = progress_json(appstate::scenario_gate().status_of(pid));
  send_json(res, answer);
}

void forecast_scenario_analysis_compute(const Request& req, httplib::Response& res) {
  const GridRequest request = grid_request_from_body(object_body(req));
  const std::int64_t pid = profile_id_from_request(req);
  // No cell has a balance there to compute: the grid would wait for nothing.
  if (grid_year_before_forecast(request.end_year))
    throw HttpFailure(400, fmt::format("The forecast starts in {0}: choose a year from {0} on, not {1}.",
                                       clock::current_year(), request.end_year));
  std::vector<appstate::ScenarioCellTask> tasks;
  {
    auto lease = lease_connection();
    tasks = scenario_grid_tasks(*lease, pid, request_db_path(), request);
  }
  const std::size_t queued = enqueue_scenario_compute(std::move(tasks));
  json answer = {{"success", true},
                 {"queued", queued},
                 {"end_year", request.end_year},
                 {"progress", progress_json(appstate::scenario_gate().status_of(pid))}};
  if (request.recompute) {
    // The table's own form of a time, so the read route can compare them.
    std::string now = clock::utc_timestamp();
    if (now.size() > 10 && now[10] == 'T') now[10] = ' ';
    answer["recompute_since"] = now;
  }
  send_json(res, answer);
}

void forecast_scenario_analysis_progress(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  send_json(res, {{"success", true}, {"progress", progress_json(appstate::scenario_gate().status_of(pid))}});
}

}  // namespace

void register_scenario_analysis_routes() {
  // The worker stores with each value what it was computed from, as these
  // routes read it.
  appstate::scenario_gate().set_cell_inputs(scenario_cell_inputs_of);
  bind_handler("forecast_scenario_analysis", forecast_scenario_analysis);
  bind_handler("forecast_scenario_analysis_compute", forecast_scenario_analysis_compute);
  bind_handler("forecast_scenario_analysis_progress", forecast_scenario_analysis_progress);
}

}  // namespace corvane::server
