// The forecast read and the override of the server's routes on the Sample
// profile (its month rows over the default fifty-year horizon), served
// in-process over HTTP on a free port:
//  - GET /api/forecast of the context the profile's forecast service already
//    holds (no load, no rebuild): the whole answer, and its parts (the
//    month rows written as JSON text, against writing an equal JSON tree,
//    and the custom-row tables' ensure);
//  - POST /api/forecast/override: one rule stored and the context rebuilt
//    from every rule.
//
// Prints medians of several runs; never pass/fail.
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_timing.h"
#include "common/allocator.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "sample/initialize_db.h"
#include "server/app.h"
#include "server/forecast_custom_rows.h"
#include "server/forecast_request.h"
#include "server/forecast_routes.h"
#include "server/forecast_settings.h"
#include "server/hooks.h"
#include "server/state.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::median_ms;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  tune_allocator_for_repeated_rebuilds();
  char tmpl[] = "/tmp/corvane-forecast-read-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path db = dir / "bench.db";
  auto [seed, live] = forecast::configure_forecast_paths(db);
  const std::int64_t sample = sample::ensure_sample_profile(db, false);
  server::set_db_path(db);
  // A second argument "timings" prints the routes' step timings.
  server::set_instrument_timings(argc > 2 && std::string_view(argv[2]) == "timings");
  server::set_rule_file_paths({seed, live});
  // What the server's warm-up gives a profile: transfers, derived rows and
  // rollups, so the forecast starts from known balances.
  for (const auto& step : {server::hooks().refresh_transfers, server::hooks().refresh_unrealized_gains,
                           server::hooks().refresh_shadow_transactions, server::hooks().warm_rollups})
    step(sample, db);
  server::register_forecast_settings_routes();
  server::register_forecast_routes();

  server::HttpApp app({});
  if (!app.bind(0)) return 1;
  std::thread serving([&] { app.serve(); });
  while (!app.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client http("127.0.0.1", app.bound_port());
  const std::string read = fmt::format("/api/forecast?profile_id={}", sample);

  std::size_t bytes = 0, rows = 0;
  const double cold = median_ms(1, [&] {
    auto r = http.Get(read);
    bytes = r ? r->body.size() : 0;
    if (r) rows = nlohmann::json::parse(r->body)["forecast_by_day"]["data"].size();
  });
  // Median and fastest run: on a busy machine the fastest shows the cost
  // itself, the median what waiting for the processor adds.
  std::vector<double> held_runs;
  for (int i = 0; i < runs; ++i) held_runs.push_back(median_ms(1, [&] { (void)http.Get(read); }));
  std::sort(held_runs.begin(), held_runs.end());
  const double held = held_runs[held_runs.size() / 2];

  // The parts: the month rows as a table of the same shape written as JSON
  // text, against building a JSON tree of them and writing that, and the
  // ensure of the custom-row tables.
  auto answer = nlohmann::json::parse(http.Get(read)->body);
  const auto& data = answer["forecast_by_day"]["data"];
  std::vector<Column> columns;
  for (const auto& [key, value] : data.front().items()) columns.push_back({key, ColumnType::Any});
  Table table(columns);
  for (const auto& row : data) {
    std::vector<Value> cells;
    for (const auto& c : columns) {
      const auto& v = row[c.name];
      if (v.is_number_integer()) cells.emplace_back(v.get<std::int64_t>());
      else if (v.is_number()) cells.emplace_back(v.get<double>());
      else if (v.is_string()) cells.emplace_back(v.get<std::string>());
      else cells.emplace_back();
    }
    table.add_row(std::move(cells));
  }
  const double to_text =
      median_ms(runs, [&] { (void)server::table_rows_json_text(table, server::LegacyExpenses::NegateAll); });
  const double via_tree = median_ms(runs, [&] {
    nlohmann::json tree = nlohmann::json::array();
    for (const auto& row : table.rows()) {
      nlohmann::json obj = nlohmann::json::object();
      for (std::size_t i = 0; i < table.column_count(); ++i) obj[table.columns()[i].name] = server::value_json(row[i]);
      tree.push_back(std::move(obj));
    }
    (void)server::dump_json(tree);
  });
  db::Connection conn(db);
  const double ensure = median_ms(runs, [&] { server::ensure_forecast_custom_rows_schema(conn); });

  // One override, stored and rebuilt; each run edits another year.
  int year = 0;
  const double override_ms = median_ms(std::max(3, runs / 3), [&] {
    nlohmann::json body = {{"profile_id", sample},
                           {"mode", "absolute_value"},
                           {"value", 1000 + year},
                           {"target",
                            {{"metric", "Expenses"}, {"category", "Bench"}, {"child", "Line"},
                             {"period_type", "year"}, {"from", std::to_string(2030 + year % 5)}}}};
    ++year;
    auto r = http.Post("/api/forecast/override", body.dump(), "application/json");
    if (!r || r->status != 200) fmt::print("override failed: {}\n", r ? r->body : "no answer");
  });
  const double after = median_ms(runs, [&] { (void)http.Get(read); });

  fmt::print("forecast read of the Sample profile ({} month rows, {} KB answer)\n", rows, bytes / 1024);
  fmt::print("  first read (context loaded):                 {:8.1f} ms\n", cold);
  fmt::print("  read of the held context (median of {}):     {:8.1f} ms (fastest {:.1f} ms)\n", runs, held,
             held_runs.front());
  fmt::print("    month rows written as JSON text:           {:8.1f} ms\n", to_text);
  fmt::print("      reference, a JSON tree built and written:  {:8.1f} ms ({:.1f}x)\n", via_tree,
             to_text > 0 ? via_tree / to_text : 0.0);
  fmt::print("    custom-row tables ensured:                 {:8.1f} ms\n", ensure);
  fmt::print("override, rule stored and context rebuilt:     {:8.1f} ms\n", override_ms);
  fmt::print("read of the rebuilt context:                   {:8.1f} ms\n", after);

  app.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
