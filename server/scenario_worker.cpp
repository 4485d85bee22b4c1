#include "server/scenario_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/sqlite.h"
#include "common/value.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_service.h"
#include "server/request_values.h"

namespace corvane::server {

int clamp_grid_year(std::int64_t year) { return static_cast<int>(clamp_request_year(year)); }

bool grid_year_before_forecast(std::int64_t year) { return year < clock::current_year(); }

int cell_engine_end_year(const appstate::ScenarioCellTask& task) {
  std::int64_t end = task.end_year;
  if (task.plan_end_year) end = std::max<std::int64_t>(end, *task.plan_end_year);
  return clamp_grid_year(end);
}

namespace {

// Closes the engine on every way out, ignoring a failure to close.
struct EngineCloser {
  forecast::ForecastEngine& engine;
  ~EngineCloser() {
    try {
      engine.close();
    } catch (...) {
    }
  }
};

}  // namespace

std::optional<double> compute_scenario_cell_value(const appstate::ScenarioCellTask& task) {
  // The forecast starts in the current year: a run ending before it could
  // only make a balance up.
  if (grid_year_before_forecast(task.end_year)) return std::nullopt;
  const std::string cutoff = fmt::format("{:04d}-12-31", task.end_year);

  forecast::ForecastEngineSettings settings;
  settings.forecast_version = task.forecast_version;
  settings.scenario_selection = forecast::ScenarioSelection(task.selection.begin(), task.selection.end());
  settings.preset_scenario = task.preset_scenario;
  if (task.retirement_year) settings.retirement_year = *task.retirement_year;
  settings.end_year = cell_engine_end_year(task);

  // The cells of a grid share the ledger's figures: the profile's forecast
  // service holds them (read by whichever of its engines or cells came
  // first) until a change of the ledger drops them, so the cell starts from
  // what its own forecast read would.
  const forecast::EnginePreload base =
      forecast::ForecastService::get(task.profile_id, task.db_path)->base_figures();
  forecast::ForecastEngine engine(task.db_path, Value(task.profile_id), settings, base);
  EngineCloser closer{engine};
  // No write transaction stays open on the engine's connection while it
  // ensures its tables.
  try {
    if (engine.conn().in_transaction()) engine.conn().exec("COMMIT");
  } catch (const std::exception&) {
  }

  const forecast::Json rules = engine._load_parameter_rules();
  if (!rules.is_array() || rules.empty()) return std::nullopt;
  forecast::ForecastTables tables = engine.rebuild_user_forecast_from_parameters(rules, true, false);
  std::optional<Table> breakdown = engine.refresh_user_forecast_balance_breakdown(
      forecast::BalanceContext{task.forecast_version, task.scenario_key}, &tables.by_day, &tables.by_year, false);
  if (!breakdown || breakdown->empty()) return std::nullopt;
  const auto day_col = breakdown->find_column("day");
  if (!day_col) return std::nullopt;
  const auto total_col = breakdown->find_column("total_balance");

  const std::vector<Value>* latest = nullptr;
  std::string latest_day;
  for (const auto& row : breakdown->rows()) {
    auto day = row[*day_col].text();
    if (!day || *day > cutoff) continue;
    if (!latest || *day >= latest_day) {
      latest = &row;
      latest_day = *day;
    }
  }
  if (!latest || !total_col) return std::nullopt;
  std::optional<double> value = (*latest)[*total_col].number();
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::string scenario_cell_inputs_of(const appstate::ScenarioCellTask& task) {
  db::Connection conn(task.db_path, db::OpenMode::ReadWrite, db::Connection::kDefaultBusyTimeout);
  return forecast::scenario_cell_inputs(conn, task.profile_id);
}

std::size_t enqueue_scenario_compute(std::vector<appstate::ScenarioCellTask> tasks) {
  return appstate::scenario_gate().enqueue(std::move(tasks));
}

}  // namespace corvane::server
