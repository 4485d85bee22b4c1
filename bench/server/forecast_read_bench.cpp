// The forecast read and the override of the server's routes on the Sample
// profile (its month rows over the default fifty-year horizon), served
// in-process over HTTP on a free port:
//  - GET /api/forecast of the context the profile's forecast service already
//    holds (no load, no rebuild): the whole answer, and its parts (the
//    month rows written as JSON text, against writing an equal JSON tree,
//    and the custom-row tables' ensure);
//  - POST /api/forecast/override: one rule stored and the context rebuilt
//    from every rule;
//  - the read after a transfer mark (the context built again from the
//    ledger as it now is), the badge's status right after the mark, and a
//    read of another scenario and preset after a save (a switch of the
//    Forecast page's pickers);
//  - the Forecast page's read after each change of a saved setting that the
//    forecast reads (balance rules, retirement year, birth date, plan end,
//    inflation, balance basis), and the change's own route;
//  - with the profile's rules grown to about 305, an edit after a restart
//    (a saved forecast is stored and the service was loaded afresh).
//
// Prints medians of several runs; never pass/fail.
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_timing.h"
#include "common/allocator.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "sample/initialize_db.h"
#include "sample/sample_scenarios.h"
#include "server/app.h"
#include "server/forecast_custom_rows.h"
#include "server/forecast_request.h"
#include "server/forecast_routes.h"
#include "server/forecast_settings.h"
#include "server/hooks.h"
#include "server/ledger_data_routes.h"
#include "server/ledger_edits.h"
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
  (void)sample::_warm_profile_caches(db, sample);
  server::register_forecast_settings_routes();
  server::register_forecast_routes();
  server::register_forecast_balance_rules_routes();
  server::register_mark_routes();
  server::register_ledger_data_routes();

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

  auto post = [&](const std::string& path, const nlohmann::json& body) {
    auto r = http.Post(path, body.dump(), "application/json");
    if (!r || r->status != 200) fmt::print("{} failed: {}\n", path, r ? r->body.substr(0, 300) : "no answer");
  };
  auto get = [&](const std::string& path) {
    auto r = http.Get(path);
    if (!r || r->status != 200) fmt::print("{} failed: {}\n", path, r ? r->body.substr(0, 300) : "no answer");
  };

  // A transfer mark of one expense (turned over at each run), then the
  // badge's status and the read: the read builds the context from the
  // ledger as it now is.
  std::vector<std::string> expenses;
  {
    db::Connection c(db, db::OpenMode::ReadOnly);
    auto st = c.prepare("SELECT hash_id FROM all_actual_transactions WHERE profile_id = ? AND amount < 0 "
                        "ORDER BY id LIMIT 16");
    st.bind_all(sample);
    while (st.step()) expenses.push_back(st.col_text(0));
  }
  post("/api/forecast/save", {{"profile_id", sample}});
  std::vector<double> status_runs, mark_read_runs;
  for (int i = 0; i < runs; ++i) {
    post("/api/mark-transfer", {{"profile_id", sample},
                                {"hash_ids", {expenses[static_cast<std::size_t>(i / 2) % expenses.size()]}},
                                {"is_transfer", i % 2 == 0}});
    status_runs.push_back(median_ms(1, [&] { get(fmt::format("/api/data/status?profile_id={}", sample)); }));
    mark_read_runs.push_back(median_ms(1, [&] { get(read); }));
  }
  std::sort(status_runs.begin(), status_runs.end());
  std::sort(mark_read_runs.begin(), mark_read_runs.end());
  (void)http.Get(read);
  post("/api/forecast/save", {{"profile_id", sample}});

  // The page's pickers: reads alternating between the saved context and
  // another scenario and preset, as the Forecast page sends them.
  auto page_read = [&](const std::string& plan, const std::string& outlook, const std::string& preset) {
    nlohmann::json sel = {{"life_plan", plan}, {"outlook", outlook}};
    return fmt::format("/api/forecast?profile_id={}&forecast_version=&inflation_adjusted=0&inflation_pct=2"
                       "&preset_scenario={}&scenario_selection={}",
                       sample, httplib::detail::encode_query_param(preset), httplib::detail::encode_query_param(sel.dump()));
  };
  const std::string other = page_read("Buy a Home", "Best", "Best - Economic Boom");
  const std::string saved = page_read("Continues as-is", "Base", "Base - Stable");
  std::vector<double> to_other, to_saved;
  for (int i = 0; i < 2 * runs; ++i) {
    const double ms = median_ms(1, [&] { get(i % 2 ? saved : other); });
    (i % 2 ? to_saved : to_other).push_back(ms);
  }
  std::sort(to_other.begin(), to_other.end());
  std::sort(to_saved.begin(), to_saved.end());

  // Each saved setting the forecast reads, changed back and forth, and the
  // page's read after it (of the context of the saved settings, as the
  // page sends it).
  auto page_query = [&] {
    auto r = http.Get(fmt::format("/api/forecast/ui-parameters?profile_id={}", sample));
    const nlohmann::json p = nlohmann::json::parse(r->body)["parameters"];
    std::string q = fmt::format(
        "/api/forecast?profile_id={}&forecast_version={}&inflation_adjusted={}&inflation_pct={}&preset_scenario={}"
        "&scenario_selection={}",
        sample, httplib::detail::encode_query_param(p["forecast_version"].get<std::string>()),
        p["inflation_adjusted"].get<int>(), p["inflation_pct"].get<double>(),
        httplib::detail::encode_query_param(p["preset_scenario"].get<std::string>()),
        httplib::detail::encode_query_param(p["scenario_selection"].dump()));
    if (p["plan_end_year"].is_number_integer()) q += fmt::format("&end_year={}", p["plan_end_year"].get<int>());
    return q;
  };
  const int now = clock::current_year();
  const nlohmann::json saved_settings =
      nlohmann::json::parse(http.Get(fmt::format("/api/forecast/ui-parameters?profile_id={}", sample))->body)["parameters"];
  const int plan_end = saved_settings["plan_end_year"].is_number_integer() ? saved_settings["plan_end_year"].get<int>()
                                                                           : now + 50;
  struct SettingChange {
    const char* name;
    std::function<void(int)> change;  // the k-th change
    std::vector<double> change_ms, read_ms;
  };
  auto settings = [&](nlohmann::json body) {
    body["profile_id"] = sample;
    post("/api/forecast/ui-parameters", body);
  };
  std::vector<SettingChange> changes = {
      {"balance rules", [&](int k) {
         nlohmann::json items = k % 2 ? nlohmann::json::parse(R"([{"id": "c", "account": "checking", "mode": "value",
             "value": 20000}, {"id": "i", "account": "investment"}])")
                                      : nlohmann::json::parse(R"([{"id": "c", "account": "checking", "mode":
             "percent_of", "basis": "income", "percent": 25}, {"id": "i", "account": "investment"},
             {"id": "k", "account": "credit_card"}])");
         post("/api/forecast/balance-rules", {{"profile_id", sample}, {"items", items}});
       }, {}, {}},
      {"retirement year", [&](int k) { settings({{"retirement_year", now + 30 + k % 2}}); }, {}, {}},
      {"birth date", [&](int k) { settings({{"birthdate_ymd", k % 2 ? "1990-02-03" : "1991-02-03"}}); }, {}, {}},
      {"plan end", [&](int k) { settings({{"plan_end_year", plan_end - 1 + k % 2}}); }, {}, {}},
      {"inflation", [&](int k) { settings({{"inflation_pct", k % 2 ? 2.5 : 2.0}}); }, {}, {}},
      {"balance basis", [&](int k) { settings({{"balance_basis", k % 2 ? "implied" : "actuals"}}); }, {}, {}},
  };
  const int setting_runs = std::max(4, runs / 2);
  for (auto& c : changes) {
    (void)http.Get(page_query());
    for (int k = 0; k < setting_runs; ++k) {
      c.change_ms.push_back(median_ms(1, [&] { c.change(k + 1); }));
      const std::string q = page_query();
      c.read_ms.push_back(median_ms(1, [&] { get(q); }));
    }
    c.change(0);  // back as it was
    std::sort(c.change_ms.begin(), c.change_ms.end());
    std::sort(c.read_ms.begin(), c.read_ms.end());
  }
  (void)http.Get(read);

  // About 305 rules, a saved forecast, and a service loaded afresh, as after
  // a restart: each edit compares what it built with what is stored.
  auto rule_count = [&] {
    auto r = http.Get(fmt::format("/api/forecast/parameters?profile_id={}", sample));
    return r ? nlohmann::json::parse(r->body)["active_parameters"].size() : std::size_t{0};
  };
  for (std::size_t n = rule_count(), k = 0; n < 305; ++n, ++k) {
    nlohmann::json body = {{"profile_id", sample},
                           {"mode", "absolute_value"},
                           {"value", 100 + k},
                           {"target",
                            {{"metric", "Expenses"}, {"category", "Bench"}, {"child", fmt::format("Line {}", k)},
                             {"period_type", "year"}, {"from", std::to_string(2030 + k % 5)}}}};
    post("/api/forecast/override", body);
  }
  const std::size_t rules_now = rule_count();
  post("/api/forecast/save", {{"profile_id", sample}});
  forecast::ForecastService::invalidate_all();
  (void)http.Get(read);
  std::vector<double> edit_runs;
  for (int edit = 0; edit < runs; ++edit) {
    nlohmann::json body = {{"profile_id", sample},
                           {"mode", "absolute_value"},
                           {"value", 500 + edit},
                           {"target",
                            {{"metric", "Expenses"}, {"category", "Bench"}, {"child", "Line 0"},
                             {"period_type", "year"}, {"from", std::to_string(2030 + edit % 5)}}}};
    edit_runs.push_back(median_ms(1, [&] { post("/api/forecast/override", body); }));
  }
  std::sort(edit_runs.begin(), edit_runs.end());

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
  auto mid = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  fmt::print("after a transfer mark (median of {}):\n", status_runs.size());
  fmt::print("  status (GET /api/data/status):               {:8.1f} ms\n", mid(status_runs));
  fmt::print("  read:                                        {:8.1f} ms (fastest {:.1f} ms)\n", mid(mark_read_runs),
             mark_read_runs.front());
  fmt::print("after a save, alternating reads (median of {} each):\n", to_other.size());
  fmt::print("  of another scenario and preset:              {:8.1f} ms (fastest {:.1f} ms)\n", mid(to_other),
             to_other.front());
  fmt::print("  of the saved scenario and preset:            {:8.1f} ms (fastest {:.1f} ms)\n", mid(to_saved),
             to_saved.front());
  fmt::print("the page's read after a setting change (median of {} each):\n", setting_runs);
  for (const auto& c : changes)
    fmt::print("  {:16} read {:8.1f} ms (fastest {:.1f} ms), the change {:6.1f} ms\n", c.name, mid(c.read_ms),
               c.read_ms.front(), mid(c.change_ms));
  fmt::print("edit after a restart, {} rules (median of {}):  {:8.1f} ms (fastest {:.1f} ms)\n", rules_now,
             edit_runs.size(), mid(edit_runs), edit_runs.front());

  app.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
