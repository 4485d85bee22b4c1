// Rule files and preset rates: the cost of one rule edit (the live file is
// read, changed and rewritten whole, through a temporary file that is
// flushed to disk), of loading one profile's rules, and of a preset-rate
// lookup while the rate table is cached, against parsing the table afresh.
//
// Prints medians of several runs; never pass/fail.
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "forecast/forecast_parameters.h"
#include "forecast/preset_scenario_rates.h"
#include "ledger/app_paths.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace corvane::forecast;

using corvane::bench::median_ms;

namespace {

Json make_rule(int profile, int i) {
  Json r = Json::object();
  r["id"] = fmt::format("rule_{}_{}", profile, i);
  r["mode"] = "absolute_growth";
  r["ignore"] = false;
  r["dimensions"] = Json::object({{"life_plan", "Buy a Home"}});
  r["target"] = Json::object({{"metric", "Expenses"}, {"category", "Housing"}, {"child", fmt::format("Line {}", i)},
                              {"period_type", "year"}, {"from", "2030"}, {"to", "@end_year"}, {"ignore", false}});
  r["source"] = Json::object({{"table", "fixed"}, {"amount", 30000.0 + i}});
  r["op_mode"] = "growth_rate";
  r["op_value"] = 2.0;
  return r;
}

}  // namespace

int main() {
  // The process id in the folder name keeps two runs at the same time from writing over each
  // other's files.
  fs::path dir = fs::temp_directory_path() / fmt::format("corvane-forecast-bench-{}", ::getpid());
  fs::create_directories(dir);
  fs::path live = dir / "bench.forecast-rules.yaml";
  fs::path seed = dir / "seed.yaml";

  fmt::print("forecast rule files (median of runs)\n");
  for (int profiles : {1, 10}) {
    for (int rules : {20, 200}) {
      // Each combination starts without a live file, or profiles saved for the previous one could
      // stay in it and inflate the size; on the first pass there is nothing to remove, which is no
      // error.
      fs::remove(live);
      for (int p = 1; p <= profiles; ++p) {
        Json doc = Json::object({{"live_parameters", Json::array()}});
        for (int i = 0; i < rules; ++i) doc["live_parameters"].push_back(make_rule(p, i));
        // One save per profile, all to the same path, so the largest case builds up 10 x 200 =
        // 2000 rules.
        save_live_parameters(doc, ProfileRef(p, fmt::format("Profile {}", p)), live);
      }
      // Taken before the timed saves and edits, so the size printed is that of the file as built.
      auto size = fs::file_size(live);
      double load = median_ms(21, [&] { load_parameters(1, seed, live); });
      Json doc = load_parameters(1, seed, live);
      // The document goes back as it was loaded, so all 21 runs save the same rules.
      double save = median_ms(21, [&] { save_live_parameters(doc, 1, live); });
      Json payload = Json::parse(R"({"mode": "absolute_value", "value": 1.0,
                                     "target": {"metric": "Income", "category": "Other", "child": "Bench", "from": "2031"}})");
      double edit = median_ms(21, [&] { upsert_live_parameter_from_payload(payload, 1, seed, live); });
      fmt::print("  {:2d} profiles x {:3d} rules ({:7d} bytes): load {:7.3f} ms, save {:7.3f} ms, override {:7.3f} ms\n",
                 profiles, rules, size, load, save, edit);
    }
  }

  fs::path rates = corvane::app_paths::preset_growth_rates_path();
  // The copy and its new timestamp are made inside the timed call, so their cost is part of the
  // parse figure.
  double parse = median_ms(21, [&] {
    fs::path copy = dir / "rates.csv";
    fs::copy_file(rates, copy, fs::copy_options::overwrite_existing);
    fs::last_write_time(copy, fs::file_time_type::clock::now());
    load_preset_growth_rates(copy);
  });
  // An untimed first lookup, to keep the initial read of the table out of the timed loop.
  get_preset_year_rates("Base - Stable", 2030, 2025, rates);
  constexpr int kLookups = 100000;
  double cached = median_ms(5, [&] {
    // The years cycle through 2025 to 2144: i = 119 asks for 2144 and i = 120 for 2025 again.
    for (int i = 0; i < kLookups; ++i) get_preset_year_rates("Bad - Recession", 2025 + i % 120, 2025, rates);
  });
  fmt::print("preset growth rates\n");
  fmt::print("  read and parse the shipped table: {:.3f} ms\n", parse);
  // The median covers a whole batch in milliseconds; a batch of 25 ms would print as 25 * 1000 /
  // 100000 = 0.25 us a lookup.
  fmt::print("  cached lookup: {:.3f} us each ({} lookups in {:.1f} ms)\n", cached * 1000.0 / kLookups, kLookups, cached);

  std::error_code ec;
  // With an error code passed in, a failed cleanup does not throw, and the run still returns 0.
  fs::remove_all(dir, ec);
  return 0;
}
