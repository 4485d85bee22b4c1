// The two tables of a profile's custom forecast rows: the rows themselves
// (one per forecast context, metric and id) and their stored values by day.
#pragma once

#include <string_view>

namespace corvane::db {
class Connection;
}

namespace corvane::server {

inline constexpr std::string_view FORECAST_CUSTOM_ROWS_DDL = R"sql(CREATE TABLE IF NOT EXISTS forecast_custom_rows (
    profile_id INTEGER NOT NULL DEFAULT 1,
    id TEXT NOT NULL,
    metric TEXT NOT NULL,
    vendor TEXT NOT NULL,
    category TEXT,
    forecast_version TEXT NOT NULL DEFAULT '',
    scenario_key TEXT NOT NULL DEFAULT '',
    preset_scenario TEXT NOT NULL DEFAULT 'Custom',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (profile_id, id),
    UNIQUE (profile_id, forecast_version, scenario_key, preset_scenario, metric, id)
))sql";

inline constexpr std::string_view FORECAST_CUSTOM_ROW_VALUES_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS forecast_custom_row_values_by_day (
    profile_id INTEGER NOT NULL DEFAULT 1,
    forecast_version TEXT NOT NULL DEFAULT '',
    scenario_key TEXT NOT NULL DEFAULT '',
    preset_scenario TEXT NOT NULL DEFAULT 'Custom',
    row_id TEXT NOT NULL,
    day TEXT NOT NULL,
    amount REAL NOT NULL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (profile_id, forecast_version, scenario_key, preset_scenario, row_id, day)
))sql";

inline constexpr std::string_view FORECAST_CUSTOM_ROWS_INDEXES_DDL = R"sql(
CREATE INDEX IF NOT EXISTS idx_forecast_custom_rows_profile_ctx
    ON forecast_custom_rows(profile_id, forecast_version, scenario_key, preset_scenario, metric);
CREATE INDEX IF NOT EXISTS idx_forecast_custom_row_values_profile_ctx
    ON forecast_custom_row_values_by_day(profile_id, forecast_version, scenario_key, preset_scenario, row_id);
CREATE INDEX IF NOT EXISTS idx_forecast_custom_row_values_profile_day
    ON forecast_custom_row_values_by_day(profile_id, day);
)sql";

// Both tables and their three indexes in the connection's database; every
// failure is swallowed (the caller meets a real problem at its next
// statement).
void _ensure_forecast_custom_rows_schema(db::Connection& conn) noexcept;

}  // namespace corvane::server
