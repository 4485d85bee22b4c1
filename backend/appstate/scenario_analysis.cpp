#include "appstate/scenario_analysis.h"

#include "common/sqlite.h"

namespace corvane::appstate {

void ensure_scenario_analysis_schema(db::Connection& conn) noexcept {
  try {
    conn.exec(SCENARIO_ANALYSIS_DDL);
    conn.exec(SCENARIO_ANALYSIS_INDEXES_DDL);
  } catch (const std::exception&) {
  }
}

void create_scenario_analysis_table(db::Connection& conn) { conn.exec(SCENARIO_ANALYSIS_DDL); }

void upsert_scenario_value(db::Connection& conn, const ScenarioValueKey& key, std::optional<double> value) {
  conn.execute(
      "INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, metric, "
      "end_year, value, updated_at) VALUES (?, ?, ?, ?, 'balance', ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(profile_id, forecast_version, scenario_key, preset_scenario, metric, end_year) "
      "DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
      key.profile_id, key.forecast_version, key.scenario_key, key.preset_scenario, key.end_year, Value(value));
}

void store_scenario_value(const std::filesystem::path& db_path, const ScenarioValueKey& key,
                          std::optional<double> value) {
  db::Connection conn(db_path, db::OpenMode::ReadWrite, db::Connection::kDefaultBusyTimeout);
  upsert_scenario_value(conn, key, value);
}

}  // namespace corvane::appstate
