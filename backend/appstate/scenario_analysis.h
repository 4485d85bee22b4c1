// Table `scenario_analysis`: the cache of scenario-grid values, one stored
// year-end total balance per (profile, forecast version, scenario key,
// preset, metric, end year). A missing row only means the cell has to be
// computed again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::db {
class Connection;
}

namespace corvane::appstate {

inline constexpr std::string_view SCENARIO_ANALYSIS_DDL = R"sql(CREATE TABLE IF NOT EXISTS scenario_analysis (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL DEFAULT 1,
    forecast_version TEXT NOT NULL DEFAULT '',
    scenario_key TEXT NOT NULL DEFAULT '',
    preset_scenario TEXT NOT NULL DEFAULT '',
    metric TEXT NOT NULL DEFAULT 'balance',
    end_year INTEGER,
    value REAL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    computed_from TEXT,
    UNIQUE(profile_id, forecast_version, scenario_key, preset_scenario, metric, end_year)
))sql";

inline constexpr std::string_view SCENARIO_ANALYSIS_INDEXES_DDL = R"sql(
CREATE INDEX IF NOT EXISTS idx_scenario_analysis_profile_ctx
    ON scenario_analysis(profile_id, forecast_version, scenario_key, preset_scenario);
CREATE INDEX IF NOT EXISTS idx_scenario_analysis_profile_metric_year
    ON scenario_analysis(profile_id, metric, end_year);
)sql";

// `computed_from` holds what a value was computed from (a digest of the
// profile's forecast inputs, see forecast::scenario_cell_inputs): a value
// whose inputs changed since is out of date. NULL: not known (a value of an
// earlier build), as good as out of date. A table of an earlier build gets
// the column from either form below.

// The server's form: the table and its two indexes, every failure swallowed
// (the caller meets a real problem at its next statement). Cheap enough to
// call on every request.
void ensure_scenario_analysis_schema(db::Connection& conn) noexcept;

// The Sample precompute's form: the table only, without the indexes; a
// failure reaches the caller.
void create_scenario_analysis_table(db::Connection& conn);

// The key of one stored value.
struct ScenarioValueKey {
  std::int64_t profile_id = 1;
  std::string forecast_version;
  std::string scenario_key;
  std::string preset_scenario;
  int end_year = 0;
};

// Inserts the 'balance' value of the key, or on a clash of the unique key
// replaces `value` and `computed_from` and moves `updated_at` to now. A null
// value is stored as NULL (the grid shows the cell as missing), an empty
// `computed_from` as NULL (not known).
void upsert_scenario_value(db::Connection& conn, const ScenarioValueKey& key, std::optional<double> value,
                           std::string_view computed_from = {});

// The same on a short connection of its own to `db_path` (busy time-out 30 s),
// closed before returning. Failures reach the caller.
void store_scenario_value(const std::filesystem::path& db_path, const ScenarioValueKey& key,
                          std::optional<double> value, std::string_view computed_from = {});

}  // namespace corvane::appstate
