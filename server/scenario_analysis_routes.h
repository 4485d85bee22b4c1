// The Forecast page's scenario-analysis grid: POST
// /api/forecast/scenario-analysis (the stored year-end balances, one row per
// combination of the profile's dimensions and one column per market
// preset), POST /api/forecast/scenario-analysis/compute (queues the cells
// for the background worker) and GET /api/forecast/scenario-analysis/progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "appstate/scenario_gate.h"
#include "server/http.h"

namespace corvane::server {

// The grid columns when a request names none.
extern const std::vector<std::string> DEFAULT_PRESET_SCENARIOS;

// The body of the read and compute routes, cleaned.
struct GridRequest {
  std::string forecast_version;
  std::vector<std::string> preset_scenarios;  // never empty
  int end_year = 0;                           // within the grid years
  std::string recompute_since;                // read route only
  bool recompute = false;                     // compute route only
};

// A missing or unreadable body counts as empty.
GridRequest grid_request_from_body(const json& body);

// The read route's answer without `progress`, read on `conn`.
json scenario_grid(db::Connection& conn, std::int64_t profile_id, const GridRequest& request);

// The cells the compute route queues: every cell of the requested version
// and year without a stored value or whose value is out of date (every cell
// with `recompute`).
std::vector<appstate::ScenarioCellTask> scenario_grid_tasks(db::Connection& conn, std::int64_t profile_id,
                                                            const std::filesystem::path& db_path,
                                                            const GridRequest& request);

// `progress` as the routes report it.
json progress_json(const appstate::ScenarioComputeStatus& status);

// Binds the three routes.
void register_scenario_analysis_routes();

}  // namespace corvane::server
