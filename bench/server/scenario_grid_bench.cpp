// The scenario-analysis grid: one read of a full grid (500 combinations x
// 6 presets, every cell stored) as the read route answers it, and one real
// cell of the Sample profile as the worker computes it.
//
// Runs on one thread; prints medians of several runs, never pass/fail. The
// clock is pinned to the last day of the shipped sample files, so they count
// as fresh and are never regenerated.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "appstate/scenario_analysis.h"
#include "appstate/setup_tables.h"
#include "bench_timing.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "sample/initialize_db.h"
#include "sample/sample_demo.h"
#include "sample/sample_scenarios.h"
#include "server/http.h"
#include "server/scenario_analysis_routes.h"
#include "server/scenario_worker.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::median_ms;

namespace {

// 5 x 10 x 10 combinations for profile 7, each of the six presets stored at
// `year`.
void full_grid(const fs::path& db, int year) {
  db::Connection c(db);
  appstate::ensure_setup_tables(c);
  appstate::ensure_scenario_analysis_schema(c);
  db::Transaction tx(c);
  const int sizes[] = {5, 10, 10};
  for (int d = 0; d < 3; ++d) {
    c.execute("INSERT INTO scenario_dimensions (profile_id, dim_key, label, position) VALUES (7, ?, ?, ?)",
              fmt::format("dim_{}", d), fmt::format("Dimension {}", d), d);
    const std::int64_t id = c.last_insert_rowid();
    for (int o = 0; o < sizes[d]; ++o)
      c.execute("INSERT INTO scenario_dimension_options (dimension_id, value, label, position) VALUES (?, ?, ?, ?)",
                id, fmt::format("Option {}", o), fmt::format("Option {}", o), o);
  }
  tx.commit();
  server::GridRequest request = server::grid_request_from_body(server::json{{"end_year", year}});
  auto tasks = server::scenario_grid_tasks(c, 7, db, request);
  db::Transaction tx2(c);
  double v = 1000.0;
  for (const auto& t : tasks) {
    appstate::upsert_scenario_value(c, {7, "", t.scenario_key, t.preset_scenario, year}, v);
    // An older year beside every cell, as a grid read over several years leaves it.
    appstate::upsert_scenario_value(c, {7, "", t.scenario_key, t.preset_scenario, year - 5}, v / 2);
    v += 1.5;
  }
  tx2.commit();
  fmt::print("grid: {} cells stored\n", tasks.size());
}

}  // namespace

int main() {
  auto shipped = sample::_newest_sample_date(sample::sample_data_dir() / "checking_account.csv");
  if (!shipped) {
    fmt::print("no shipped sample files under {}\n", sample::sample_data_dir().string());
    return 1;
  }
  clock::set_fixed_date(*shipped);
  const int year = clock::current_year();

  char tmpl[] = "/tmp/corvane-grid-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);

  {
    const fs::path db = dir / "grid.db";
    full_grid(db, year + 10);
    db::Connection c(db);
    server::GridRequest request = server::grid_request_from_body(server::json{{"end_year", year + 10}});
    server::json answer;
    const double read = median_ms(15, [&] { answer = server::scenario_grid(c, 7, request); });
    std::size_t bytes = 0;
    const double dump = median_ms(15, [&] { bytes = server::dump_json(answer).size(); });
    fmt::print("grid read, 500 combinations x 6 presets (lookup):   {:8.1f} ms  ({} rows, {} missing)\n", read,
               answer["rows"].size(), answer["missing"].get<int>());
    fmt::print("grid read, JSON answer written:                      {:8.1f} ms  ({} bytes)\n", dump, bytes);
    request.recompute = false;
    const double tasks = median_ms(15, [&] { (void)server::scenario_grid_tasks(c, 7, db, request); });
    fmt::print("grid compute, missing cells found (none missing):    {:8.1f} ms\n", tasks);
  }

  {
    const fs::path db = dir / "sample.db";
    forecast::configure_forecast_paths(db);
    const std::int64_t sample_id = sample::ensure_sample_profile(db, false);
    sample::_write_sample_demo_rules(forecast::ProfileRef(sample_id), year);
    sample::_warm_profile_caches(db, sample_id);
    appstate::ScenarioCellTask task;
    task.profile_id = sample_id;
    task.db_path = db;
    task.selection = {{"life_plan", "Buy a Home"}, {"outlook", "Base"}};
    task.scenario_key = "life_plan=Buy a Home|outlook=Base";
    task.preset_scenario = "Base - Stable";
    task.end_year = year + 10;
    std::optional<double> value;
    const double cell = median_ms(7, [&] { value = server::compute_scenario_cell_value(task); });
    fmt::print("one real cell of the Sample profile (to {}):        {:8.1f} ms  (value {})\n", task.end_year, cell,
               value ? fmt::format("{:.2f}", *value) : std::string("none"));
    task.end_year = year + 50;
    const double far = median_ms(7, [&] { value = server::compute_scenario_cell_value(task); });
    fmt::print("one real cell of the Sample profile (to {}):        {:8.1f} ms  (value {})\n", task.end_year, far,
               value ? fmt::format("{:.2f}", *value) : std::string("none"));
  }

  fs::remove_all(dir);
  return 0;
}
