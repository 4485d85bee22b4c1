// The saved forecast settings of each profile: table `forecast_ui_parameters`,
// one row per profile.
//
// Three writers create the table with the one statement below (the server's
// forecast-settings routes, the database initialiser and the Sample scenario
// seeding); they differ only in the migration steps they run afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::db {
class Connection;
}

namespace corvane::appstate {

// The table as every creator makes it, columns in this order.
inline constexpr std::string_view FORECAST_UI_PARAMETERS_DDL = R"sql(CREATE TABLE IF NOT EXISTS forecast_ui_parameters (
    profile_id INTEGER PRIMARY KEY,
    birthdate_ymd TEXT,
    plan_end_year INTEGER,
    retirement_year INTEGER,
    inflation_pct REAL,
    inflation_adjusted INTEGER,
    preset_scenario TEXT,
    forecast_version TEXT,
    scenario_selection_json TEXT,
    balance_basis TEXT DEFAULT 'actuals',
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))sql";

// Who is ensuring the table; decides the migration steps that follow the
// CREATE statement.
enum class UiParametersCreator {
  // The server: turns the old single-row table keyed `id` into profile 1's
  // row, then adds inflation_pct, inflation_adjusted, preset_scenario,
  // forecast_version, scenario_selection_json and balance_basis when missing.
  Server,
  // The database initialiser: adds the same columns, no old-layout migration.
  Initializer,
  // The Sample scenario seeding: adds only preset_scenario, forecast_version,
  // scenario_selection_json and balance_basis.
  SampleSeeding,
};

// Creates the table when missing and migrates it for `creator`. Only a
// failure of the CREATE statement reaches the caller; a failing migration
// step leaves the table as it was before that step. Outside a transaction
// every statement commits at once; inside the caller's transaction the
// statements join it.
void ensure_forecast_ui_parameters_schema(db::Connection& conn,
                                          UiParametersCreator creator = UiParametersCreator::Server);

// One profile's row as stored (no defaults applied).
struct ForecastUiParametersRow {
  std::optional<std::string> birthdate_ymd;
  std::optional<std::int64_t> plan_end_year;
  std::optional<std::int64_t> retirement_year;
  std::optional<double> inflation_pct;
  std::optional<std::int64_t> inflation_adjusted;
  std::optional<std::string> preset_scenario;
  std::optional<std::string> forecast_version;
  std::optional<std::string> scenario_selection_json;
  std::optional<std::string> balance_basis;
  std::optional<std::string> updated_at;
};

// The profile's row, or nullopt when it has none. Reads only the columns the
// table has, so an older table lacking some of them still reads (missing
// columns read as null). Database failures reach the caller.
std::optional<ForecastUiParametersRow> read_forecast_ui_parameters(db::Connection& conn,
                                                                   std::int64_t profile_id);

// Inserts or replaces every column of the profile's row in one statement;
// `updated_at` becomes the database's current timestamp.
void upsert_forecast_ui_parameters(db::Connection& conn, std::int64_t profile_id,
                                   const ForecastUiParametersRow& row);

}  // namespace corvane::appstate
