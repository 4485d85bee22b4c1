// The guided-setup tables: `user_preferences` (one row of answers per
// profile), `scenario_dimensions` and `scenario_dimension_options` (a
// profile's scenario dimensions and their options).
//
// The ledger store's set-up and the server create these with the same
// statements; only the ledger set-up seeds profile 1's preferences row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::db {
class Connection;
}

namespace corvane::appstate {

inline constexpr std::string_view USER_PREFERENCES_DDL = R"sql(CREATE TABLE IF NOT EXISTS user_preferences (
    profile_id INTEGER PRIMARY KEY,
    country TEXT,
    currency TEXT,
    display_name TEXT,
    primary_income_source TEXT,
    secondary_income_sources_json TEXT,
    income_variability TEXT,
    currently_owns_home INTEGER,
    current_dependents_count INTEGER,
    currently_contributing_retirement INTEGER,
    future_housing_plan TEXT,
    future_dependents_min INTEGER,
    future_dependents_max INTEGER,
    future_retirement_changes_json TEXT,
    primary_goal TEXT,
    goal_target_year INTEGER,
    risk_tolerance TEXT,
    trajectory_assignments_json TEXT,
    override_inflation_pct REAL,
    override_stocks_pct REAL,
    override_bonds_pct REAL,
    plaid_days_back INTEGER,
    actuals_method TEXT,
    setup_complete INTEGER NOT NULL DEFAULT 0,
    setup_completed_at TIMESTAMP,
    extras_json TEXT,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))sql";

inline constexpr std::string_view SCENARIO_DIMENSIONS_DDL = R"sql(CREATE TABLE IF NOT EXISTS scenario_dimensions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL,
    dim_key TEXT NOT NULL,
    label TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(profile_id, dim_key)
))sql";

// Foreign keys are never enforced on our connections, so the cascade never
// fires: whoever deletes dimensions deletes their options first.
inline constexpr std::string_view SCENARIO_DIMENSION_OPTIONS_DDL =
    R"sql(CREATE TABLE IF NOT EXISTS scenario_dimension_options (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dimension_id INTEGER NOT NULL,
    value TEXT NOT NULL,
    label TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(dimension_id, value),
    FOREIGN KEY(dimension_id) REFERENCES scenario_dimensions(id) ON DELETE CASCADE
))sql";

// Tables of an earlier layout, dropped wherever the setup tables are ensured.
inline constexpr std::string_view RETIRED_SETUP_TABLES[] = {"scenario_axes", "scenario_catalog"};

// Creates the three tables when missing and drops the retired ones (a failing
// drop is ignored). Inserts no row. Other failures reach the caller.
void ensure_setup_tables(db::Connection& conn);

struct ScenarioOption {
  std::int64_t id = 0;
  std::string value;
  std::string label;  // the stored label, or the value when that is empty
  std::int64_t position = 0;
};

struct ScenarioDimension {
  std::int64_t id = 0;
  std::string dim_key;
  std::string label;
  std::int64_t position = 0;
  std::vector<ScenarioOption> options;
};

// The profile's dimensions ordered by position, then id, each with its
// options in the same order. Ensures the setup tables first. NULL texts read
// as empty, a NULL position as 0. Database failures reach the caller.
std::vector<ScenarioDimension> read_scenario_dimensions(db::Connection& conn, std::int64_t profile_id);

// Deletes the options of all the profile's dimensions, then the dimensions,
// and inserts `dims` with positions 0, 1, 2 ... in order, each followed by
// its options with positions 0, 1, 2 ... (the ids and positions in `dims`
// are not used). Runs on the caller's connection, inside the caller's
// transaction; failures reach the caller.
void replace_scenario_dimensions(db::Connection& conn, std::int64_t profile_id,
                                 const std::vector<ScenarioDimension>& dims);

}  // namespace corvane::appstate
