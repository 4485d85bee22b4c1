// A user's own forecast lines (custom rows) and their stored day values,
// tables forecast_custom_rows and forecast_custom_row_values_by_day. Each row
// belongs to one profile and one forecast context (version, scenario key,
// preset); the forecast preview computes and stores its values, the forecast
// read answers them, and the engine adds them to the balance breakdown's cash
// flows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::db {
class Connection;
}

namespace corvane::server {

// Makes sure both tables and their indexes exist in the database file of
// `conn` (a table of an earlier layout, without profile_id in its keys, is
// rebuilt with profile 1 for its rows). Runs the ledger store's schema
// set-up for that file. A failure of it is ignored while both tables are
// there; otherwise it is thrown, so that the caller says why they are not
// (a statement configuration that cannot be read) rather than SQLite's
// "no such table".
void ensure_forecast_custom_rows_schema(db::Connection& conn);

struct CustomRowRecord {
  std::string id;
  std::string metric;
  std::string vendor;
  std::optional<std::string> category;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

struct CustomRowValueRecord {
  std::string row_id;
  std::string day;  // first 10 characters of the stored day
  double amount = 0.0;  // 0.0 for a stored null
};

// The context's rows of the profile, ordered by metric, creation time and
// id; rows that cannot be read as text are skipped.
std::vector<CustomRowRecord> read_custom_rows(db::Connection& conn, std::int64_t profile_id,
                                              const std::string& forecast_version, const std::string& scenario_key,
                                              const std::string& preset_scenario);
// Whether the profile has the row `row_id` in the context.
bool custom_row_exists(db::Connection& conn, std::int64_t profile_id, const std::string& forecast_version,
                       const std::string& scenario_key, const std::string& preset_scenario, const std::string& row_id);
// The context's stored values of the given rows (every row of the context
// when `row_ids` is null), ordered by row id and day, cut after `last_day`
// ("YYYY-MM-DD", compared as text) when given; values that cannot be read
// are skipped.
std::vector<CustomRowValueRecord> read_custom_row_values(db::Connection& conn, std::int64_t profile_id,
                                                         const std::string& forecast_version,
                                                         const std::string& scenario_key,
                                                         const std::string& preset_scenario,
                                                         const std::vector<std::string>* row_ids,
                                                         const std::optional<std::string>& last_day);

// Binds GET/POST /api/forecast/custom-rows and PATCH/POST/DELETE
// /api/forecast/custom-rows/<row_id>.
void register_forecast_custom_rows_routes();

}  // namespace corvane::server
