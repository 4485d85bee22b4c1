// The scenario-analysis grid: one read of a full grid (500 combinations x
// 6 presets, every cell stored) as the read route answers it, one real
// cell of the Sample profile as the worker computes it, and the worker's
// 144-cell grid (24 combinations x 6 presets) over a checking history of
// each size named (by default 10k, 100k and 1M rows over ten years), side by
// side, each against the goal of the 1M grid within 1.5x of the 10k one:
//   - with the figures held (the profile's forecast read before the grid);
//   - after a change of the ledger (the grid reads them once itself);
// and a few cells of each grid checked against their refreshed forecast read.
//
//   scenario_grid_bench [--sizes 10000,100000,1000000] [--runs N]
//
// Runs on one thread besides the worker; every size is set up first and
// their runs taken in turn; prints medians and the fastest of several runs,
// never pass/fail. The Sample parts pin the clock to the last
// day of the shipped sample files, so they count as fresh and are never
// regenerated; the ledger sizes run first, on the machine's clock.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>

#include "appstate/scenario_analysis.h"
#include "appstate/scenario_gate.h"
#include "appstate/setup_tables.h"
#include "bench_timing.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "large_statement.h"
#include "ledger/bench_support.h"
#include "ledger/database_manager.h"
#include "sample/initialize_db.h"
#include "sample/sample_demo.h"
#include "sample/sample_scenarios.h"
#include "server/derived_refresh.h"
#include "server/http.h"
#include "server/scenario_analysis_routes.h"
#include "server/scenario_worker.h"

namespace fs = std::filesystem;
using namespace corvane;
using bench::parse_sizes;
using bench::rows_label;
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

using Clock = std::chrono::steady_clock;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double fastest_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// The grid of one ledger size.
struct SizeFigures {
  int rows = 0;
  double setup_seconds = 0;
  std::vector<double> held, changed;  // seconds of each grid
  int cells = 0;
  int checked = 0, equal = 0;
  std::string unequal;  // the first cell that differs from its read
};

// Profile 1 with `rows` checking rows over ten years, its derived rows
// built as a refresh builds them, the Sample's demo rules (base seed rules
// and 16 scenario rules) and three dimensions: the first four life plans x
// three outlooks x a second car (No, Yes) = 24 combinations.
void ledger_profile(const fs::path& dir, const fs::path& db, int rows) {
  forecast::configure_forecast_paths(db);
  bench::write_statement(dir / "checking.csv", rows, 0, 10 * 365, bench::last_day_of_last_year(), 41);
  {
    ledger::DatabaseInsertManager m(db, {}, Value(1));
    m.insert_checking_account_data("Chase", dir / "checking.csv");
    m.close();
  }
  fs::remove(dir / "checking.csv");
  (void)server::refresh_derived_data(1, db);
  sample::_write_sample_demo_rules(forecast::ProfileRef(1), clock::current_year());
  db::Connection c(db);
  appstate::ensure_setup_tables(c);
  std::vector<appstate::ScenarioDimension> dims(3);
  dims[0].dim_key = "life_plan";
  dims[0].label = "Life Plan";
  for (std::size_t i = 0; i < 4; ++i)
    dims[0].options.push_back({.value = std::string(sample::LIFE_PLAN_OPTIONS[i]),
                               .label = std::string(sample::LIFE_PLAN_OPTIONS[i])});
  dims[1].dim_key = "outlook";
  dims[1].label = "Outlook";
  for (auto o : sample::OUTLOOK_OPTIONS) dims[1].options.push_back({.value = std::string(o), .label = std::string(o)});
  dims[2].dim_key = "second_car";
  dims[2].label = "Second car";
  for (const char* o : {"No", "Yes"}) dims[2].options.push_back({.value = o, .label = o});
  dims[1].position = 1;
  dims[2].position = 2;
  appstate::replace_scenario_dimensions(c, 1, dims);
}

// Every cell of the grid queued on the process's worker; the seconds until
// the worker has stored the last one.
double timed_grid(const fs::path& db, int& cells) {
  server::GridRequest request = server::grid_request_from_body(server::json{{"recompute", true}});
  std::vector<appstate::ScenarioCellTask> tasks;
  {
    db::Connection c(db);
    tasks = server::scenario_grid_tasks(c, 1, db, request);
  }
  cells = static_cast<int>(tasks.size());
  appstate::ScenarioGate& gate = appstate::scenario_gate();
  gate.drain();
  const auto t = Clock::now();
  server::enqueue_scenario_compute(std::move(tasks));
  for (;;) {
    const auto s = gate.status();
    if (!s.running && s.done >= cells) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = bench::seconds_since(t);
  if (!gate.status().error.empty()) throw std::runtime_error("a grid cell failed: " + gate.status().error);
  return seconds;
}

// The year-end total balance a refreshed forecast read shows for the cell.
std::optional<double> refreshed_read(const fs::path& db, const appstate::ScenarioCellTask& t) {
  forecast::ForecastEngineSettings settings;
  settings.forecast_version = t.forecast_version;
  settings.scenario_selection = forecast::ScenarioSelection(t.selection.begin(), t.selection.end());
  settings.preset_scenario = t.preset_scenario;
  settings.end_year = server::cell_engine_end_year(t);
  if (t.retirement_year) settings.retirement_year = *t.retirement_year;
  auto service = forecast::ForecastService::get(1, db);
  auto held = service->hold();
  service->refresh_from_history(settings);
  auto breakdown = service->get_balance_breakdown();
  if (!breakdown) return std::nullopt;
  const auto day = breakdown->find_column("day"), total = breakdown->find_column("total_balance"),
             version = breakdown->find_column("forecast_version"), scenario = breakdown->find_column("forecast_scenario");
  if (!day || !total) return std::nullopt;
  const std::string cutoff = fmt::format("{:04d}-12-31", t.end_year);
  std::optional<double> out;
  std::string latest;
  for (const auto& row : breakdown->rows()) {
    if (version && row[*version].text().value_or("") != t.forecast_version) continue;
    if (scenario && row[*scenario].text().value_or("") != t.scenario_key) continue;
    const auto d = row[*day].text();
    if (!d || *d > cutoff || (out && *d < latest)) continue;
    latest = *d;
    out = row[*total].number();
  }
  return out;
}

// A few cells of the stored grid (one per preset, spread over the
// combinations) against their refreshed forecast reads.
void check_cells(const fs::path& db, SizeFigures& f) {
  server::GridRequest request = server::grid_request_from_body(server::json{{"recompute", true}});
  db::Connection c(db);
  const auto tasks = server::scenario_grid_tasks(c, 1, db, request);
  for (std::size_t k = 0; k < tasks.size(); k += tasks.size() / 6 + 1) {
    const auto& t = tasks[k];
    auto stored = c.scalar(
        "SELECT value FROM scenario_analysis WHERE profile_id = 1 AND forecast_version = ? AND scenario_key = ? "
        "AND preset_scenario = ? AND end_year = ?",
        t.forecast_version, t.scenario_key, t.preset_scenario, t.end_year);
    // The stored value as text ("none" without one) beside the number: the
    // compiler cannot follow an optional through the format call.
    std::string stored_text = "none";
    double value = 0.0;
    bool has_value = false;
    if (stored)
      if (const auto n = stored->number()) {
        value = *n;
        has_value = true;
        stored_text = fmt::format("{:.2f}", value);
      }
    const std::optional<double> read = refreshed_read(db, t);
    ++f.checked;
    if (has_value && read && std::fabs(value - *read) < 0.005) {
      ++f.equal;
    } else if (f.unequal.empty()) {
      f.unequal = fmt::format("{} / {}: stored {}, read {}", t.scenario_key, t.preset_scenario, stored_text,
                              read ? fmt::format("{:.2f}", *read) : "none");
    }
  }
}

// Profile 1 of `rows` rows set up under `dir`.
struct SizeLedger {
  SizeFigures f;
  fs::path db;
  std::shared_ptr<forecast::ForecastService> service;
};

SizeLedger set_up_size(int rows, const fs::path& dir) {
  SizeLedger s;
  s.f.rows = rows;
  fs::create_directories(dir);
  s.db = dir / "budget.db";
  const auto t = Clock::now();
  ledger_profile(dir, s.db, rows);
  s.f.setup_seconds = bench::seconds_since(t);
  s.service = forecast::ForecastService::get(1, s.db);
  return s;
}

// One run of a size: the grid with the figures held, then after a change.
void run_once(SizeLedger& s) {
  forecast::configure_forecast_paths(s.db);
  // The Forecast page has read the profile's forecast before its grid.
  s.service->get_forecast_by_day({});
  s.f.held.push_back(timed_grid(s.db, s.f.cells));
  // A change of the ledger: the next forecast read, or grid, reads it afresh.
  s.service->history_changed();
  s.f.changed.push_back(timed_grid(s.db, s.f.cells));
}

void print_size(const SizeFigures& f) {
  std::printf("  %s rows: set up in %.1f s; grids %s / %s s\n", rows_label(f.rows).c_str(), f.setup_seconds,
              fmt::format("{:.2f}", fmt::join(f.held, " ")).c_str(),
              fmt::format("{:.2f}", fmt::join(f.changed, " ")).c_str());
}

void report_sizes(const std::vector<SizeFigures>& all) {
  std::string out = fmt::format("\n  {:<52}", "");
  for (const auto& f : all) out += fmt::format(" {:>22}", rows_label(f.rows) + " rows");
  out += "\n";
  auto columns = [&](const std::string& label, auto cell) {
    out += fmt::format("  {:<52}", label);
    for (const auto& f : all) out += fmt::format(" {:>22}", cell(f));
    out += "\n";
  };
  columns("cells of the grid", [](const SizeFigures& f) { return std::to_string(f.cells); });
  columns("grid, figures held: median / fastest (s)", [](const SizeFigures& f) {
    return fmt::format("{:.2f} / {:.2f}", median_of(f.held), fastest_of(f.held));
  });
  columns("  a cell, median (ms)",
          [](const SizeFigures& f) { return fmt::format("{:.1f}", 1000 * median_of(f.held) / std::max(f.cells, 1)); });
  columns("grid after a ledger change: median / fastest (s)", [](const SizeFigures& f) {
    return fmt::format("{:.2f} / {:.2f}", median_of(f.changed), fastest_of(f.changed));
  });
  columns("  a cell, median (ms)", [](const SizeFigures& f) {
    return fmt::format("{:.1f}", 1000 * median_of(f.changed) / std::max(f.cells, 1));
  });
  columns("cells equal to their refreshed forecast read",
          [](const SizeFigures& f) { return fmt::format("{} of {}", f.equal, f.checked); });
  std::printf("%s", out.c_str());
  for (const auto& f : all)
    if (!f.unequal.empty()) std::printf("  %s: first cell that differs: %s\n", rows_label(f.rows).c_str(), f.unequal.c_str());

  const SizeFigures* base = nullptr;
  for (const auto& f : all)
    if (f.rows == 10000) base = &f;
  if (!base) base = &all.front();
  for (const auto& f : all) {
    if (&f == base) continue;
    for (auto [what, field] : {std::pair{"figures held", &SizeFigures::held},
                               std::pair{"after a ledger change", &SizeFigures::changed}}) {
      const double m = median_of(f.*field) / std::max(median_of(base->*field), 1e-6);
      const double q = fastest_of(f.*field) / std::max(fastest_of(base->*field), 1e-6);
      std::printf("  goal: %s grid (%s) within 1.5x of the %s grid: %s (median %.2fx, fastest %.2fx)\n",
                  rows_label(f.rows).c_str(), what, rows_label(base->rows).c_str(), m <= 1.5 ? "met" : "NOT met", m, q);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 100000, 1000000};
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sizes") sizes = parse_sizes(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  appstate::scenario_gate().set_cell_computer(server::compute_scenario_cell_value);
  if (!sizes.empty()) {
    char scratch[] = "/tmp/corvane-grid-sizes-XXXXXX";
    const fs::path root = ::mkdtemp(scratch);
    std::printf("The 144-cell grid over profile 1's checking history, runs %d\n", runs);
    std::vector<SizeFigures> all;
    try {
      // Every size set up first, then the runs taken in turn over the sizes,
      // so that a change of the machine's load meets every size alike.
      std::vector<SizeLedger> ledgers;
      for (int rows : sizes) ledgers.push_back(set_up_size(rows, root / std::to_string(rows)));
      for (int run = 0; run < runs; ++run)
        for (auto& s : ledgers) run_once(s);
      for (auto& s : ledgers) {
        forecast::configure_forecast_paths(s.db);
        check_cells(s.db, s.f);
        print_size(s.f);
        all.push_back(s.f);
      }
      ledgers.clear();
      forecast::ForecastService::invalidate_all();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "scenario_grid_bench: %s\n", e.what());
      fs::remove_all(root);
      return 1;
    }
    fs::remove_all(root);
    report_sizes(all);
    std::printf("\n");
  }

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
