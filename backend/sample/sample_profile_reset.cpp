/*
 * Tells whether the Sample profile has moved away from its starting state, and puts it back.
 * sample_profile_status checks two halves, actuals and forecast: override tables and categories
 * against fixed defaults, then dimensions, live rules and settings against the demo table and a
 * captured baseline. The forecast reset restores that baseline, or rebuilds the defaults and
 * captures them as the new one. It spans several commits and the live rule file, so no single
 * transaction covers it; a row in the pending table keeps a half reported as modified until
 * clear_pending_sample_reset deletes it.
 */
#include "sample/sample_profile_reset.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "appstate/scenario_analysis.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "ledger/database_manager.h"
#include "ledger/ledger_schema.h"
#include "sample/initialize_db.h"
#include "sample/sample_demo.h"
#include "sample/sample_scenarios.h"

namespace corvane::sample {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Passed by the connections that write, so they wait up to 30 seconds for a locked database.
constexpr std::chrono::milliseconds RESET_BUSY_TIMEOUT{30000};

// A failure of the kind a missing table or column gives.
bool is_operational(const db::DbError& e) { return (e.code() & 0xff) == SQLITE_ERROR; }

// The first value of a count query as an integer (NULL or no row as 0); a
// missing table or column counts 0.
template <class... A>
std::int64_t count_of(db::Connection& conn, std::string_view sql, A&&... params) {
  try {
    auto v = conn.scalar(sql, std::forward<A>(params)...);
    if (!v || v->is_null()) return 0;
    if (v->is_int()) return v->as_int();
    return static_cast<std::int64_t>(v->number().value_or(0.0));
  } catch (const db::DbError& e) {
    if (is_operational(e)) return 0;
    throw;
  }
}

// A table name cannot be a bound parameter, so it is quoted into the SQL text while the profile id
// is bound.
std::int64_t profile_count(db::Connection& conn, std::string_view table, std::int64_t profile_id) {
  return count_of(conn, fmt::format("SELECT COUNT(*) FROM {} WHERE profile_id = ?", db::quote_ident(table)),
                  profile_id);
}

// Null and "" count as blank; a text of spaces does not.
bool is_blank_text(const ojson& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

// Arrays and objects have no column type of their own and are stored as their JSON text.
Value to_value(const ojson& v) {
  if (v.is_null()) return Value();
  if (v.is_boolean()) return Value(v.get<bool>());
  if (v.is_number_integer()) return Value(v.get<std::int64_t>());
  if (v.is_number()) return Value(v.get<double>());
  if (v.is_string()) return Value(v.get<std::string>());
  return Value(v.dump());
}

}  // namespace

// The keys are added in alphabetical order, and ordered_json keeps that order in the output. A
// dinner that was not found appears as null rather than being left out.
ojson status_to_json(const SampleProfileStatus& s) {
  ojson out = ojson::object();
  out["actuals_modified"] = s.actuals_modified;
  out["dinner_hash_id"] = s.dinner_hash_id ? ojson(*s.dinner_hash_id) : ojson(nullptr);
  out["forecast_modified"] = s.forecast_modified;
  out["modified"] = s.modified;
  out["payback_hash_ids"] = s.payback_hash_ids;
  return out;
}

// ---------------------------------------------------------------------------
// Detection

TourTransactions tour_transactions(db::Connection& conn, std::int64_t profile_id) {
  // Rows arrive newest first and a slot is filled once, so the latest matching transaction wins.
  // Each payback description has its own slot, which makes the result follow the order of
  // TOUR_PAYBACK_DESCRIPTIONS instead of the dates.
  TourTransactions out;
  std::optional<std::string> paybacks[2];
  try {
    db::Statement st = conn.prepare(
        "SELECT hash_id, UPPER(TRIM(description)), ABS(amount) FROM all_actual_transactions "
        "WHERE profile_id = ? AND UPPER(TRIM(description)) IN (?, ?, ?) ORDER BY date DESC");
    st.bind_all(profile_id, std::string(TOUR_DINNER_DESCRIPTION), std::string(TOUR_PAYBACK_DESCRIPTIONS[0]),
                std::string(TOUR_PAYBACK_DESCRIPTIONS[1]));
    while (st.step()) {
      // A row without a hash or an amount cannot be identified or compared.
      if (st.is_null(0) || st.is_null(2)) continue;
      const std::string hash = st.col_value(0).text().value_or("");
      const std::string description = st.col_text(1);
      const double amount = st.col_double(2);
      std::optional<std::string>* slot = nullptr;
      double expected = 0.0;
      if (description == TOUR_DINNER_DESCRIPTION) {
        slot = &out.dinner_hash_id;
        expected = TOUR_DINNER_AMOUNT;
      } else {
        for (int i = 0; i < 2; ++i)
          if (description == TOUR_PAYBACK_DESCRIPTIONS[static_cast<std::size_t>(i)]) slot = &paybacks[i];
        expected = TOUR_PAYBACK_AMOUNT;
      }
      // The query returns the absolute amount, so the sign does not matter. The half-cent
      // tolerance absorbs floating-point error: a value 0.004 off passes, one 0.01 off does not.
      if (slot && !*slot && std::abs(amount - expected) <= 0.005) *slot = hash;
    }
  } catch (const db::DbError& e) {
    if (!is_operational(e)) throw;
  }
  // A payback that was not found is left out, so the list has zero to two entries.
  for (const auto& p : paybacks)
    if (p) out.payback_hash_ids.push_back(*p);
  return out;
}

// One sign of a user edit is enough, so the checks return at the first hit: rows in an override
// table, a manual transfer flag, a category other than "Other", then a changed category list.
bool _actuals_modified(db::Connection& conn, std::int64_t profile_id) {
  for (std::string_view table : _ACTUALS_OVERRIDE_TABLES)
    if (profile_count(conn, table, profile_id) > 0) return true;
  // COALESCE turns a NULL flag into 0, so rows never touched by hand are not counted.
  if (count_of(conn,
               "SELECT COUNT(*) FROM transfer_transactions WHERE profile_id = ? AND "
               "(COALESCE(manual_transfer, 0) = 1 OR COALESCE(manual_transfer_removal, 0) = 1)",
               profile_id) > 0)
    return true;
  // NULL reads as "Other" here, which is why reset_sample_actuals can set the column to NULL and
  // have the profile count as unmodified.
  if (count_of(conn,
               "SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = ? AND "
               "COALESCE(cashflow_category, 'Other') != 'Other'",
               profile_id) > 0)
    return true;

  using Entry = std::tuple<std::string, std::string, std::int64_t>;
  // Sets make the comparison independent of row order; the sort_order inside each entry still
  // makes a reordering by the user count as a change.
  std::set<Entry> categories;
  try {
    db::Statement st = conn.prepare(
        "SELECT metric, name, COALESCE(sort_order, 0) FROM user_cashflow_categories WHERE profile_id = ?");
    st.bind_all(profile_id);
    while (st.step())
      categories.emplace(st.col_value(0).text().value_or(""), st.col_value(1).text().value_or(""), st.col_int(2));
  } catch (const std::exception&) {
    categories.clear();
  }
  // No rows means no list of the user's own. reset_sample_actuals relies on this when it deletes
  // the profile's categories.
  if (categories.empty()) return false;
  std::set<Entry> defaults;
  for (const auto& c : ledger::schema::DEFAULT_CASHFLOW_CATEGORIES)
    defaults.emplace(std::string(c.metric), std::string(c.name), c.sort_order);
  return categories != defaults;
}

// Compares stored dimensions with SAMPLE_DIMENSIONS by key, label and option values. The map
// ignores the order of the dimensions, while the vector makes a changed order of options count. A
// missing table counts as modified.
bool _dimensions_modified(db::Connection& conn, std::int64_t profile_id) {
  if (!conn.table_exists("scenario_dimensions")) return true;
  // dim_key -> (label, option values in order); a dimension without options
  // holds a placeholder that matches no option.
  using Shape = std::map<std::string, std::pair<std::string, std::vector<std::optional<std::string>>>>;
  Shape current;
  try {
    db::Statement st = conn.prepare(
        "SELECT d.dim_key, d.label, o.value FROM scenario_dimensions d "
        "LEFT JOIN scenario_dimension_options o ON o.dimension_id = d.id "
        "WHERE d.profile_id = ? ORDER BY d.position, d.id, o.position, o.id");
    st.bind_all(profile_id);
    while (st.step()) {
      auto& entry = current[st.col_value(0).text().value_or("")];
      entry.first = st.col_value(1).text().value_or("");
      // The LEFT JOIN gives a dimension without options one row with a NULL value. Keeping it as
      // nullopt stops the dimension from looking like a demo one.
      entry.second.push_back(st.is_null(2) ? std::nullopt : st.col_value(2).text());
    }
  } catch (const db::DbError& e) {
    if (is_operational(e)) return true;
    throw;
  }
  Shape demo;
  for (const SampleDimension& d : SAMPLE_DIMENSIONS) {
    auto& entry = demo[std::string(d.dim_key)];
    entry.first = d.label;
    for (std::string_view o : d.options) entry.second.emplace_back(std::string(o));
  }
  return current != demo;
}

// Returns nullopt when the table or the profile's row is missing. _forecast_modified then reports
// a change, and reset_sample_forecast rebuilds from the defaults.
std::optional<LoadedBaseline> _load_baseline(db::Connection& conn, std::int64_t profile_id) {
  if (!conn.table_exists("sample_profile_baseline")) return std::nullopt;
  db::Statement st =
      conn.prepare("SELECT rules_json, ui_parameters_json FROM sample_profile_baseline WHERE profile_id = ?");
  st.bind_all(profile_id);
  if (!st.step()) return std::nullopt;
  LoadedBaseline b;
  const std::string rules = st.is_null(0) ? std::string() : st.col_text(0);
  const std::string settings = st.is_null(1) ? std::string() : st.col_text(1);
  // NULL or empty text stands for no rules and, below, no settings; text that is not valid JSON
  // throws from parse.
  b.rules = rules.empty() ? ojson::array() : ojson::parse(rules);
  b.ui_parameters = settings.empty() ? ojson::object() : ojson::parse(settings);
  b.scenario_rows = profile_count(conn, "sample_scenario_analysis_baseline", profile_id);
  return b;
}

// Makes two rule lists comparable whatever their order. Reparsing into plain json sorts the keys
// of each object, so {"b":1,"a":2} becomes {"a":2,"b":1}, and sorting the texts removes the order
// of the rules. Duplicates stay, so a doubled rule still shows as a difference.
std::vector<std::string> _canonical_rules(const ojson& rules) {
  std::vector<std::string> out;
  if (rules.is_array())
    for (const auto& r : rules) out.push_back(json::parse(r.dump()).dump());
  std::sort(out.begin(), out.end());
  return out;
}

// Brings settings to one form so that different spellings of the same value compare equal. Both
// sides of the comparison in _forecast_modified must pass through it.
json _canonical_settings(const ojson& settings) {
  json out = json::object();
  for (std::string_view c : _UI_PARAMETER_COLUMNS) {
    const std::string key(c);
    out[key] = settings.is_object() && settings.contains(key) ? json::parse(settings[key].dump()) : json(nullptr);
  }
  // A missing value becomes 2.0, so null, 2 and "2" all end up as 2.0.
  json& inflation = out["inflation_pct"];
  if (inflation.is_null()) {
    inflation = 2.0;
  } else if (inflation.is_number() || inflation.is_boolean()) {
    inflation = inflation.is_boolean() ? (inflation.get<bool>() ? 1.0 : 0.0) : inflation.get<double>();
  } else {
    inflation = std::stod(inflation.get<std::string>());  // a text that is no number throws
  }
  // Reduced to an integer: null and false give 0, while true, 1 and "1" give 1.
  json& adjusted = out["inflation_adjusted"];
  if (adjusted.is_null()) {
    adjusted = 0;
  } else if (adjusted.is_boolean()) {
    adjusted = adjusted.get<bool>() ? 1 : 0;
  } else if (adjusted.is_number()) {
    adjusted = static_cast<std::int64_t>(adjusted.get<double>());
  } else {
    adjusted = std::stoll(adjusted.get<std::string>());
  }
  if (is_blank_text(out["preset_scenario"])) out["preset_scenario"] = SAMPLE_DEFAULT_PRESET;
  if (is_blank_text(out["balance_basis"])) out["balance_basis"] = "actuals";
  // The selection may be JSON text or an object already. Parsing the text compares it by content,
  // so null, "" and "{}" all become an empty object. Text that does not parse stays a string and
  // is compared as such.
  json& selection = out["scenario_selection_json"];
  if (is_blank_text(selection)) {
    selection = json::object();
  } else if (selection.is_string()) {
    json parsed = json::parse(selection.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded()) selection = parsed;
  }
  return out;
}

// The table checks come first and return early, so the rule list and settings are read only when
// those find nothing. Without a baseline there is nothing to compare with, and the forecast counts
// as modified.
bool _forecast_modified(db::Connection& conn, std::int64_t profile_id) {
  if (profile_count(conn, "forecast_custom_rows", profile_id) > 0) return true;
  if (_dimensions_modified(conn, profile_id)) return true;
  auto baseline = _load_baseline(conn, profile_id);
  if (!baseline) return true;
  if (_canonical_rules(live_rule_list(profile_id)) != _canonical_rules(baseline->rules)) return true;
  return _canonical_settings(read_captured_ui_parameters(conn, profile_id)) !=
         _canonical_settings(baseline->ui_parameters);
}

SampleProfileStatus sample_profile_status(const fs::path& db_path, std::int64_t profile_id) {
  db::Connection conn(db_path, db::OpenMode::ReadWrite, INITIALIZER_BUSY_TIMEOUT);
  SampleProfileStatus s;
  const PendingReset pending = pending_sample_reset(conn, profile_id).value_or(PendingReset{});
  // A pending half is reported as modified without running its check, because a reset that stopped
  // partway may have left data that looks unmodified.
  s.actuals_modified = pending.actuals || _actuals_modified(conn, profile_id);
  s.forecast_modified = pending.forecast || _forecast_modified(conn, profile_id);
  TourTransactions tour = tour_transactions(conn, profile_id);
  s.dinner_hash_id = tour.dinner_hash_id;
  s.payback_hash_ids = tour.payback_hash_ids;
  s.modified = s.actuals_modified || s.forecast_modified;
  return s;
}

// ---------------------------------------------------------------------------
// Resets

std::optional<PendingReset> pending_sample_reset(db::Connection& conn, std::int64_t profile_id) {
  // The table is created by the first record_pending_sample_reset, so its absence means that
  // nothing is pending.
  if (!conn.table_exists(SAMPLE_RESET_PENDING_TABLE)) return std::nullopt;
  db::Statement st = conn.prepare(fmt::format("SELECT actuals, forecast FROM {} WHERE profile_id = ?",
                                              db::quote_ident(SAMPLE_RESET_PENDING_TABLE)));
  st.bind_all(profile_id);
  if (!st.step()) return std::nullopt;
  return PendingReset{st.col_int(0) != 0, st.col_int(1) != 0};
}

void record_pending_sample_reset(const fs::path& db_path, std::int64_t profile_id, PendingReset halves) {
  const std::string table = db::quote_ident(SAMPLE_RESET_PENDING_TABLE);
  db::Connection conn(db_path, db::OpenMode::ReadWrite, RESET_BUSY_TIMEOUT);
  db::Transaction tx(conn);
  conn.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (profile_id INTEGER PRIMARY KEY, actuals INTEGER NOT NULL, "
      "forecast INTEGER NOT NULL, started_at TEXT NOT NULL)",
      table));
  // MAX merges the halves instead of overwriting them: a row with (0, 1) that receives (1, 0)
  // becomes (1, 1). started_at is not in the update, so it keeps the time of the first record.
  conn.execute(fmt::format("INSERT INTO {0} (profile_id, actuals, forecast, started_at) VALUES (?, ?, ?, ?) "
                           "ON CONFLICT(profile_id) DO UPDATE SET actuals = MAX({0}.actuals, excluded.actuals), "
                           "forecast = MAX({0}.forecast, excluded.forecast)",
                           table),
               profile_id, halves.actuals ? 1 : 0, halves.forecast ? 1 : 0, clock::utc_sql_timestamp());
  tx.commit();
}

// Deletes the whole row, so both halves are cleared together.
void clear_pending_sample_reset(const fs::path& db_path, std::int64_t profile_id) {
  db::Connection conn(db_path, db::OpenMode::ReadWrite, RESET_BUSY_TIMEOUT);
  if (conn.table_exists(SAMPLE_RESET_PENDING_TABLE))
    conn.execute(fmt::format("DELETE FROM {} WHERE profile_id = ?", db::quote_ident(SAMPLE_RESET_PENDING_TABLE)),
                 profile_id);
}

void reset_sample_actuals(const fs::path& db_path, std::int64_t profile_id) {
  {
    // The block closes this connection, with the deletions committed, before the manager below is
    // given the same database path.
    db::Connection conn(db_path, db::OpenMode::ReadWrite, RESET_BUSY_TIMEOUT);
    db::Transaction tx(conn);
    std::vector<std::string_view> tables(_ACTUALS_OVERRIDE_TABLES.begin(), _ACTUALS_OVERRIDE_TABLES.end());
    // These tables are emptied for the profile as a whole, not just of the rows _actuals_modified
    // would count.
    tables.insert(tables.end(), {"transfer_transactions", "shadow_transactions", "user_cashflow_categories"});
    for (std::string_view table : tables)
      if (conn.table_exists(table))
        conn.execute(fmt::format("DELETE FROM {} WHERE profile_id = ?", db::quote_ident(table)), profile_id);
    conn.execute("UPDATE all_actual_transactions SET cashflow_category = NULL WHERE profile_id = ?", profile_id);
    tx.commit();
  }
  ledger::DatabaseInsertManager manager(db_path, {}, Value(profile_id));
  manager.close();
}

// The rule list of an untouched profile: the seed rules in their promoted form, followed by the
// demo rules for the given year.
ojson _pristine_rules(int current_year) {
  ojson rules = ojson::array();
  const ojson seed = forecast::load_seed_parameters();
  for (const auto& r : forecast::_rule_list(seed.contains("seed_parameters") ? seed["seed_parameters"] : ojson()))
    rules.push_back(forecast::_promote_seed_rule(r));
  for (const auto& r : build_sample_demo_rules(current_year)) rules.push_back(r);
  return rules;
}

// Works in a fixed order: database tables, live rule file, birthdate and, without a baseline, a
// new capture. Returns true when there was no baseline and one was captured from the rebuilt
// defaults.
bool reset_sample_forecast(const fs::path& db_path, std::int64_t profile_id) {
  std::optional<LoadedBaseline> baseline;
  ojson rules;
  std::string name;
  {
    db::Connection conn(db_path, db::OpenMode::ReadWrite, RESET_BUSY_TIMEOUT);
    baseline = _load_baseline(conn, profile_id);
    name = profile_name(conn, profile_id);
    for (std::string_view table : {"forecast_custom_rows", "forecast_custom_row_values_by_day"})
      if (conn.table_exists(table))
        conn.execute(fmt::format("DELETE FROM {} WHERE profile_id = ?", db::quote_ident(table)), profile_id);

    // This call commits on the connection it is given. A transaction opened around this block
    // would be ended here, leaving the later steps outside it.
    _seed_scenario_dimensions(conn, profile_id);
    _clear_persisted_forecast(conn, profile_id);

    if (baseline) {
      rules = baseline->rules;
      // The updates below change nothing unless the profile has a row, so one is made first; an
      // existing row is left as it is.
      conn.execute("INSERT OR IGNORE INTO forecast_ui_parameters (profile_id) VALUES (?)", profile_id);
      const ojson& settings = baseline->ui_parameters;
      for (std::string_view c : _UI_PARAMETER_COLUMNS) {
        const std::string key(c);
        if (!settings.is_object() || !settings.contains(key)) continue;
        // The column name comes from the fixed column list, not from the keys of the stored JSON.
        conn.execute(fmt::format("UPDATE forecast_ui_parameters SET {} = ? WHERE profile_id = ?", db::quote_ident(c)),
                     to_value(settings[key]), profile_id);
      }
      if (settings.is_object() && !settings.empty())
        conn.execute("UPDATE forecast_ui_parameters SET updated_at = ? WHERE profile_id = ?", clock::utc_sql_timestamp(), profile_id);
    } else {
      const SampleForecastContext ctx = sample_forecast_context(conn, profile_id);
      rules = _pristine_rules(ctx.current_year);
      // Runs before _seed_ui_parameters so that old choices in these three columns are gone when
      // it is called. _canonical_settings reads NULL in them as the defaults.
      conn.execute(
          "UPDATE forecast_ui_parameters SET inflation_pct = NULL, inflation_adjusted = NULL, preset_scenario = NULL "
          "WHERE profile_id = ?",
          profile_id);
      _seed_ui_parameters(conn, profile_id, ctx.version, ctx.plan_end_year, ctx.retirement_year);
      // There are no captured analysis rows to put back in this case, so the profile's present
      // ones are simply removed.
      if (conn.table_exists("scenario_analysis"))
        conn.execute("DELETE FROM scenario_analysis WHERE profile_id = ?", profile_id);
    }

    if (baseline && baseline->scenario_rows > 0) {
      appstate::create_scenario_analysis_table(conn);
      ensure_sample_baseline_tables(conn);  // a baseline of an earlier build gets its computed_from column
      // Opened after the tables are prepared, so that the delete and the copy of the captured rows
      // become visible together.
      db::Transaction tx(conn);
      conn.execute("DELETE FROM scenario_analysis WHERE profile_id = ?", profile_id);
      conn.execute(
          "INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, metric, "
          "end_year, value, updated_at, computed_from) SELECT profile_id, forecast_version, scenario_key, "
          "preset_scenario, metric, end_year, value, ?, computed_from FROM sample_scenario_analysis_baseline "
          "WHERE profile_id = ? "
          "ON CONFLICT(profile_id, forecast_version, scenario_key, preset_scenario, metric, end_year) "
          "DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at, "
          "computed_from = excluded.computed_from",
          clock::utc_sql_timestamp(), profile_id);
      tx.commit();
    }
  }

  {
    // The block releases the lock as soon as the rules are saved, before the birthdate and the
    // capture.
    forecast::LiveRulesLock lock;
    ojson doc = ojson::object();
    doc["version"] = 1;
    // The document is built from nothing and holds just these rules; none of the profile's earlier
    // live rules is carried over.
    doc["live_parameters"] = rules;
    if (!forecast::save_live_parameters(doc, forecast::ProfileRef(profile_id, name)))
      throw forecast::RuleFileError("could not write the Sample profile's rules to the live rule file");
  }

  _set_sample_birthdate(db_path, profile_id);

  // The capture comes last so that it sees the rebuilt rules, settings and birthdate. Taken
  // earlier, it would record a half-reset state that later resets would restore.
  if (!baseline) {
    db::Connection conn(db_path, db::OpenMode::ReadWrite, RESET_BUSY_TIMEOUT);
    capture_forecast_baseline(conn, profile_id);
  }
  return !baseline;
}

}  // namespace corvane::sample
