/*
 * Creates, migrates, reads and writes the table that holds one row of forecast settings per
 * profile. The CREATE statement leaves an existing table alone, so the steps after it compare the
 * table's actual column names with the wanted ones and change only what differs. Those steps
 * swallow their failures, which is why the read checks again which columns are there and puts NULL
 * in place of the absent ones. The upsert names every column and has no such fallback, so it needs
 * a table that has been fully migrated.
 */
#include "appstate/forecast_ui_parameters.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "common/floattext.h"
#include "common/sqlite.h"

namespace corvane::appstate {

namespace {

struct ColumnSpec {
  std::string_view name;
  // Pasted as it stands after the name in ADD COLUMN, so it can carry a DEFAULT clause. With
  // balance_basis that default also shows in the rows already in the table.
  std::string_view type;
};

// Columns that the migration adds when missing, in this order.
constexpr std::array<ColumnSpec, 6> kServerColumns{{
    {"inflation_pct", "REAL"},
    {"inflation_adjusted", "INTEGER"},
    {"preset_scenario", "TEXT"},
    {"forecast_version", "TEXT"},
    {"scenario_selection_json", "TEXT"},
    {"balance_basis", "TEXT DEFAULT 'actuals'"},
}};

// The earlier layout's replacement: every column but balance_basis, which the
// column step adds afterwards (so a migrated row reads "actuals").
constexpr std::string_view kMigratedTableDdl = R"sql(CREATE TABLE forecast_ui_parameters (
    profile_id INTEGER PRIMARY KEY,
    birthdate_ymd TEXT,
    plan_end_year INTEGER,
    retirement_year INTEGER,
    inflation_pct REAL,
    inflation_adjusted INTEGER,
    preset_scenario TEXT,
    forecast_version TEXT,
    scenario_selection_json TEXT,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))sql";

// Columns copied from the old single-row table.
constexpr std::array<std::string_view, 8> kCopiedColumns{
    "birthdate_ymd",  "plan_end_year",   "retirement_year", "inflation_pct",
    "inflation_adjusted", "preset_scenario", "forecast_version", "updated_at"};

std::set<std::string> column_set(db::Connection& conn) {
  auto names = conn.column_names("forecast_ui_parameters");
  return {names.begin(), names.end()};
}

// Runs `body` inside a savepoint: all of it or nothing. Failures are swallowed.
template <class F>
void all_or_nothing(db::Connection& conn, F&& body) {
  try {
    // A savepoint rather than BEGIN, because SQLite refuses a BEGIN inside an open transaction,
    // while a savepoint nests in the caller's or starts one of its own.
    conn.exec("SAVEPOINT forecast_ui_parameters_migration");
  } catch (const std::exception&) {
    // Without the savepoint nothing could be undone, so the body is not run at all.
    return;
  }
  try {
    body();
    conn.exec("RELEASE forecast_ui_parameters_migration");
  } catch (const std::exception&) {
    try {
      // ROLLBACK TO undoes the work but keeps the savepoint open. The RELEASE after it ends the
      // savepoint; without it, a connection that had no transaction before would be left inside
      // one.
      conn.exec("ROLLBACK TO forecast_ui_parameters_migration");
      conn.exec("RELEASE forecast_ui_parameters_migration");
    } catch (const std::exception&) {
    }
  }
}

// The table of the single-profile days: one row keyed `id` 1. Its row becomes
// profile 1's; the rename, copy and drop happen together or not at all, so a
// failure never leaves the old row stranded in a side table.
void migrate_single_row_layout(db::Connection& conn) {
  std::set<std::string> cols;
  try {
    cols = column_set(conn);
  } catch (const std::exception&) {
    return;
  }
  // Only a table with `id` and without `profile_id` has the old layout. A new or already migrated
  // table stops here, so repeated calls change nothing.
  if (cols.count("profile_id") || !cols.count("id")) return;
  all_or_nothing(conn, [&] {
    // A side table of this name would make the rename below fail.
    conn.exec("DROP TABLE IF EXISTS forecast_ui_parameters__old");
    conn.exec("ALTER TABLE forecast_ui_parameters RENAME TO forecast_ui_parameters__old");
    conn.exec(kMigratedTableDdl);
    // Copy the columns the old table has; any it lacks start as null.
    std::string names = "profile_id";
    // The constant 1 becomes the profile_id, and both lists then grow in step. An old table with
    // only birthdate_ymd and updated_at gives "profile_id, birthdate_ymd, updated_at" and "1,
    // birthdate_ymd, updated_at".
    std::string values = "1";
    for (auto c : kCopiedColumns) {
      if (!cols.count(std::string(c))) continue;
      names += ", ";
      names += c;
      values += ", ";
      values += c;
    }
    // `cols` was read before the rename and so describes the side table selected from here. If
    // that has no row with id 1, the new table simply starts empty.
    conn.exec("INSERT OR IGNORE INTO forecast_ui_parameters (" + names + ") SELECT " + values +
              " FROM forecast_ui_parameters__old WHERE id = 1");
    conn.exec("DROP TABLE forecast_ui_parameters__old");
  });
}

void add_missing_columns(db::Connection& conn, const ColumnSpec* first, const ColumnSpec* last) {
  // One try covers the whole loop: the first failure ends it, and columns added before that stay.
  // A later call skips those and carries on with the rest.
  try {
    auto cols = column_set(conn);
    for (auto* c = first; c != last; ++c) {
      if (cols.count(std::string(c->name))) continue;
      conn.exec("ALTER TABLE forecast_ui_parameters ADD COLUMN " + std::string(c->name) + " " +
                std::string(c->type));
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

void ensure_forecast_ui_parameters_schema(db::Connection& conn, UiParametersCreator creator) {
  conn.exec(FORECAST_UI_PARAMETERS_DDL);
  switch (creator) {
    case UiParametersCreator::Server:
      // Has to run before the column step. The other way round, the old table would be widened and
      // its replacement would lack balance_basis until the next call.
      migrate_single_row_layout(conn);
      add_missing_columns(conn, kServerColumns.data(), kServerColumns.data() + kServerColumns.size());
      break;
    case UiParametersCreator::Initializer:
      add_missing_columns(conn, kServerColumns.data(), kServerColumns.data() + kServerColumns.size());
      break;
    // The offset of 2 passes over inflation_pct and inflation_adjusted, so it depends on the order
    // of kServerColumns.
    case UiParametersCreator::SampleSeeding:
      // preset_scenario onwards.
      add_missing_columns(conn, kServerColumns.data() + 2, kServerColumns.data() + kServerColumns.size());
      break;
  }
}

std::optional<ForecastUiParametersRow> read_forecast_ui_parameters(db::Connection& conn,
                                                                   std::int64_t profile_id) {
  // The position in this list is the column index used when the row is filled below, so the two
  // must change together.
  static constexpr std::array<std::string_view, 10> kColumns{
      "birthdate_ymd",   "plan_end_year",    "retirement_year",         "inflation_pct", "inflation_adjusted",
      "preset_scenario", "forecast_version", "scenario_selection_json", "balance_basis", "updated_at"};
  auto present = column_set(conn);
  // An absent column is selected as NULL instead of being left out, which keeps the later indexes
  // in place: without balance_basis, index 8 reads NULL and updated_at is still index 9.
  std::string select;
  for (auto c : kColumns) {
    if (!select.empty()) select += ", ";
    if (present.count(std::string(c)))
      select += c;
    else
      select += "NULL";
  }
  auto st = conn.prepare("SELECT " + select + " FROM forecast_ui_parameters WHERE profile_id = ?");
  st.bind(1, Value(profile_id));
  if (!st.step()) return std::nullopt;
  ForecastUiParametersRow row;
  // SQLite does not enforce the declared column type, so an INTEGER column can hold other kinds of
  // value. A stored 2030.7 is cut to 2030, and text that does not parse as an integer reads as
  // null.
  auto opt_int = [&](int i) -> std::optional<std::int64_t> {
    Value v = st.col_value(i);
    if (v.is_int()) return v.as_int();
    if (v.is_double()) return static_cast<std::int64_t>(v.as_double());
    if (v.is_text()) {
      if (auto n = parse_int64(v.as_text())) return *n;
    }
    return std::nullopt;
  };
  auto opt_double = [&](int i) -> std::optional<double> {
    Value v = st.col_value(i);
    if (v.is_number()) return v.number();
    return std::nullopt;
  };
  row.birthdate_ymd = st.col_value(0).text();
  row.plan_end_year = opt_int(1);
  row.retirement_year = opt_int(2);
  row.inflation_pct = opt_double(3);
  row.inflation_adjusted = opt_int(4);
  row.preset_scenario = st.col_value(5).text();
  row.forecast_version = st.col_value(6).text();
  row.scenario_selection_json = st.col_value(7).text();
  row.balance_basis = st.col_value(8).text();
  row.updated_at = st.col_value(9).text();
  return row;
}

void upsert_forecast_ui_parameters(db::Connection& conn, std::int64_t profile_id,
                                   const ForecastUiParametersRow& row) {
  // The ten placeholders take profile_id and nine fields in column order; row.updated_at is
  // ignored. Empty fields overwrite what was stored, so to change one setting a caller has to pass
  // the others too. As balance_basis is always given, its column default does not apply here.
  conn.execute(
      "INSERT INTO forecast_ui_parameters (profile_id, birthdate_ymd, plan_end_year, retirement_year, "
      "inflation_pct, inflation_adjusted, preset_scenario, forecast_version, scenario_selection_json, "
      "balance_basis, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(profile_id) DO UPDATE SET birthdate_ymd = excluded.birthdate_ymd, "
      "plan_end_year = excluded.plan_end_year, retirement_year = excluded.retirement_year, "
      "inflation_pct = excluded.inflation_pct, inflation_adjusted = excluded.inflation_adjusted, "
      "preset_scenario = excluded.preset_scenario, forecast_version = excluded.forecast_version, "
      "scenario_selection_json = excluded.scenario_selection_json, balance_basis = excluded.balance_basis, "
      "updated_at = CURRENT_TIMESTAMP",
      profile_id, Value(row.birthdate_ymd), Value(row.plan_end_year), Value(row.retirement_year),
      Value(row.inflation_pct), Value(row.inflation_adjusted), Value(row.preset_scenario),
      Value(row.forecast_version), Value(row.scenario_selection_json), Value(row.balance_basis));
}

}  // namespace corvane::appstate
