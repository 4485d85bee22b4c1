/*
 * Creates the cache table for scenario values and writes single values into it. Both schema
 * functions share one creation step and differ in the indexes and in whether failures are
 * swallowed. The two write functions run the same upsert, one on the caller's connection and one
 * on its own; neither creates the table, so a schema function must have run on that database
 * before.
 */
#include "appstate/scenario_analysis.h"

#include "common/sqlite.h"

namespace corvane::appstate {

namespace {

// The table as this build writes it: `computed_from` added to one of an
// earlier build.
void create_table(db::Connection& conn) {
  conn.exec(SCENARIO_ANALYSIS_DDL);
  // CREATE TABLE IF NOT EXISTS does not alter an existing table, so the column is checked for
  // separately.
  if (!conn.column_exists("scenario_analysis", "computed_from"))
    conn.exec("ALTER TABLE scenario_analysis ADD COLUMN computed_from TEXT");
}

}  // namespace

void ensure_scenario_analysis_schema(db::Connection& conn) noexcept {
  try {
    create_table(conn);
    conn.exec(SCENARIO_ANALYSIS_INDEXES_DDL);
  } catch (const std::exception&) {
  }
}

void create_scenario_analysis_table(db::Connection& conn) { create_table(conn); }

void upsert_scenario_value(db::Connection& conn, const ScenarioValueKey& key, std::optional<double> value,
                           std::string_view computed_from) {
  // The conflict columns must match the table's UNIQUE constraint, or SQLite rejects the
  // statement.
  conn.execute(
      "INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, metric, "
      "end_year, value, updated_at, computed_from) VALUES (?, ?, ?, ?, 'balance', ?, ?, CURRENT_TIMESTAMP, ?) "
      "ON CONFLICT(profile_id, forecast_version, scenario_key, preset_scenario, metric, end_year) "
      "DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP, computed_from = excluded.computed_from",
      key.profile_id, key.forecast_version, key.scenario_key, key.preset_scenario, key.end_year, Value(value),
      computed_from.empty() ? Value() : Value(std::string(computed_from)));
}

void store_scenario_value(const std::filesystem::path& db_path, const ScenarioValueKey& key,
                          std::optional<double> value, std::string_view computed_from) {
  db::Connection conn(db_path, db::OpenMode::ReadWrite, db::Connection::kDefaultBusyTimeout);
  upsert_scenario_value(conn, key, value, computed_from);
}

}  // namespace corvane::appstate
