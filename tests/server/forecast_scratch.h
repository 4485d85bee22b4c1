// A forecast rebuilt from scratch in the test process, on a copy of a served
// database and its live rule file: what the server's next read must answer
// after a change of the ledger.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_parameters.h"
#include "support/test_support.h"

namespace corvane::testing {

// The environment that starts a server's clock at noon of the test's own
// day, so that both agree on the current year whatever the hour.
inline std::map<std::string, std::string> clock_at_noon_today() {
  const auto d = clock::today();
  return at_time_environment(fmt::format("{:04}-{:02}-{:02} 12:00:00", static_cast<int>(d.year()),
                                         static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())));
}

// Yearly sums of one metric's amounts.
using Years = std::map<int, double>;

// The selection a scenario key ("a=x|b=y") stands for.
inline forecast::ScenarioSelection selection_of_key(const std::string& key) {
  forecast::ScenarioSelection out;
  std::size_t at = 0;
  while (at < key.size()) {
    std::size_t end = key.find('|', at);
    if (end == std::string::npos) end = key.size();
    const std::string pair = key.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// The yearly amounts of `type` that a new engine rebuilds from the rules and
// the ledger of a copy of `db` (the live rule file beside it copied too).
inline Years rebuilt_from_scratch(const std::filesystem::path& db, const std::filesystem::path& live_rules,
                                  std::int64_t profile, const forecast::ScenarioSelection& selection,
                                  const std::string& type) {
  TempDir copy;
  const std::filesystem::path copied = copy / "budget.db";
  {
    db::Connection c(db);
    c.execute("VACUUM INTO ?", copied.string());
  }
  auto [seed, live] = forecast::configure_forecast_paths(copied);
  std::filesystem::copy_file(live_rules, live);
  forecast::ForecastEngineSettings settings;
  if (!selection.empty()) settings.scenario_selection = selection;
  forecast::ForecastEngine engine(copied, Value(profile), settings);
  auto rebuilt = engine.rebuild_user_forecast_from_parameters(engine._load_parameter_rules(false), true, false);
  engine.close();
  Years out;
  const Table& t = rebuilt.by_year;
  const auto year = t.column_index("year"), kind = t.column_index("type"), amount = t.column_index("amount");
  for (const auto& row : t.rows())
    if (row[kind].text() == std::optional<std::string>(type))
      out[static_cast<int>(*row[year].number())] += row[amount].number().value_or(0.0);
  return out;
}

}  // namespace corvane::testing
