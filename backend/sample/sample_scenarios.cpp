/*
 * Seeds the Sample profile with its demo forecast and computes the grid of year-end balances
 * behind its scenario analysis. ensure_sample_scenarios drives it: prepare_sample_demo writes the
 * rules, dimensions and settings, records them as the baseline and warms the derived data; then
 * one forecast runs per pair of dimension selection and preset. The resulting rows replace the
 * profile's rows in scenario_analysis and are copied to a baseline table. Database work is done
 * under a slot from the caller's factory, taken and released per stage so that other work can run
 * in between. The forecasts need the rules and settings in place first.
 */
#include "sample/sample_scenarios.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <typeinfo>

#include "appstate/forecast_ui_parameters.h"
#include "appstate/scenario_analysis.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "forecast/scenario_dimensions.h"
#include "ledger/accounting_engine.h"
#include "ledger/data_summarizer.h"
#include "ledger/derived_stamp.h"
#include "ledger/derived_pipeline.h"
#include "sample/sample_demo.h"

namespace corvane::sample {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A database lock that another writer held beyond the wait.
bool is_busy_failure(const std::exception& e) {
  // The low byte of an SQLite result code is the primary code, the higher bits the extended one.
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY, so the extended variants count
  // as busy too.
  const auto* db_error = dynamic_cast<const db::DbError*>(&e);
  return db_error && ((db_error->code() & 0xff) == SQLITE_BUSY || (db_error->code() & 0xff) == SQLITE_LOCKED);
}

// The failure's class name without its namespaces ("DbError").
std::string type_name(const std::exception& e) {
  // typeid on a reference to a polymorphic class gives the thrown object's own type, not
  // std::exception, provided the exception was caught by reference.
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The mangled name stands in when demangling fails. The name is copied here because the
  // demangled buffer comes from malloc and is freed on the next line; free accepts the null of a
  // failed call.
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

std::string failure_text(const std::exception& e) { return type_name(e) + ": " + e.what(); }

// Holds the slot of the factory, if any, for its lifetime.
class SlotGuard {
 public:
  // An empty factory means no limit: guard_ stays null and nothing is held. Otherwise the slot is
  // given back when the shared_ptr is destroyed, so the scope of the guard is the time the slot is
  // taken.
  explicit SlotGuard(const ScenarioSlotFactory& factory) {
    if (factory) guard_ = factory();
  }

 private:
  std::shared_ptr<void> guard_;
};

db::Connection open_default(const fs::path& db_path) {
  return db::Connection(db_path, db::OpenMode::ReadWriteCreate, INITIALIZER_BUSY_TIMEOUT);
}

// Keeps integers, reals and text in their own JSON type; a value of another kind, NULL included,
// becomes JSON null.
json cell_json(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return v.as_double();
  if (v.is_text()) return v.as_text();
  return nullptr;
}

// One cell per pair of selection and preset: 4 selections with 3 presets would make 12.
// _already_seeded measures the stored grid against this number, so adding a dimension option or a
// preset makes an older grid count as incomplete.
std::int64_t demo_cell_count() {
  return forecast::combination_count(_dimension_definitions()) * static_cast<std::int64_t>(PRESET_SCENARIOS.size());
}

bool is_iso_day(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Positions 4 and 7 were checked as dashes above; the other eight must be digits, which lets
  // _year_end_balances pass the first four to std::stoi.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Year-end balances of one forecast run; failures go to `errors`.
std::vector<std::pair<int, double>> compute_year_end_balances(const fs::path& db_path, std::int64_t profile_id,
                                                              const SampleForecastContext& ctx,
                                                              const forecast::ScenarioSelection& selection,
                                                              std::string_view preset, const json& rule_data,
                                                              forecast::EnginePreload& preload,
                                                              std::vector<std::string>& errors, bool& busy) {
  // Built outside the try block because the handler names the failed cell with it.
  const std::string key = forecast::scenario_key(selection);
  try {
    forecast::ForecastEngineSettings settings;
    settings.end_year = ctx.plan_end_year;
    settings.retirement_year = ctx.retirement_year;
    settings.forecast_version = ctx.version;
    settings.scenario_selection = selection;
    settings.preset_scenario = std::string(preset);
    forecast::ForecastEngine engine(db_path, Value(profile_id), settings, preload);
    try {
      // A transaction still open after the engine's construction is committed before the rebuild
      // starts. A failed commit is ignored here; a database that is really unusable makes the
      // following steps throw into the outer handler.
      if (engine.conn().in_transaction()) engine.conn().exec("COMMIT");
    } catch (const std::exception&) {
    }
    json rules = forecast::get_active_parameters(rule_data, selection);
    // When the shared rule data yields no active rule for this selection, the engine's own rule
    // loading is used instead.
    if (!rules.is_array() || rules.empty()) rules = engine._load_parameter_rules();
    forecast::ForecastTables tables = engine.rebuild_user_forecast_from_parameters(rules, true, false);
    std::optional<Table> breakdown = engine.refresh_user_forecast_balance_breakdown(
        forecast::BalanceContext{ctx.version, key}, &tables.by_day, &tables.by_year, false);
    // Only a run that started without shared facts fills the preload, and only after its rebuild
    // succeeded. Later runs get the same object through the constructor; the caller empties it
    // when the ledger changes.
    if (!preload.facts) {
      preload.facts = engine.shared_facts();
      preload.baseline = engine.baseline_snapshot();
    }
    engine.close();
    return _year_end_balances(breakdown ? &*breakdown : nullptr);
  } catch (const std::exception& e) {
    // Reads like "Base/<preset>: DbError: database is locked"; the empty key is shown as Base. The
    // failure is recorded, not thrown, so one bad cell yields no balances and the remaining cells
    // still run.
    errors.push_back(fmt::format("{}/{}: {}", key.empty() ? "Base" : key, preset, failure_text(e)));
    busy = busy || is_busy_failure(e);
  }
  return {};
}

struct GridRow {
  std::string scenario_key;
  std::string preset;
  int year;
  double value;
};

// The saved version, plan end and retirement year of the profile, each where
// it is set, over `fallback`.
SampleForecastContext saved_sample_context(db::Connection& conn, std::int64_t profile_id,
                                           SampleForecastContext fallback) {
  // Each field is replaced on its own, so a row with only a plan end set keeps the fallback's
  // version and retirement year. An unset or empty version is skipped, and a missing table or row
  // leaves the fallback as it was.
  try {
    db::Statement st = conn.prepare(
        "SELECT forecast_version, plan_end_year, retirement_year FROM forecast_ui_parameters WHERE profile_id = ?");
    st.bind_all(profile_id);
    if (st.step()) {
      if (Value v = st.col_value(0); v.is_text() && !v.as_text().empty()) fallback.version = v.as_text();
      if (Value v = st.col_value(1); v.is_int()) fallback.plan_end_year = static_cast<int>(v.as_int());
      if (Value v = st.col_value(2); v.is_int()) fallback.retirement_year = static_cast<int>(v.as_int());
    }
  } catch (const std::exception&) {
  }
  return fallback;
}

std::int64_t compute_and_seed_scenario_analysis(const fs::path& db_path, std::int64_t profile_id,
                                                const SampleForecastContext& ctx, const ScenarioSlotFactory& slot,
                                                const ProgressFn& progress, std::vector<std::string>& errors,
                                                bool& busy) {
  // Loaded once, so that every cell of the grid is computed from the same rules even if the rule
  // file changes while the runs go on.
  const json rule_data = forecast::load_parameters(forecast::ProfileRef(profile_id));
  // What the cells are computed from, read before the first run: a change
  // while they run leaves them out of date.
  std::string inputs;
  {
    db::Connection conn = open_default(db_path);
    inputs = forecast::scenario_cell_inputs(conn, profile_id);
    conn.close();
  }
  const auto dimensions = _dimension_definitions();
  const auto combinations = forecast::cartesian_selections(dimensions);
  const std::int64_t total = static_cast<std::int64_t>(combinations.size() * PRESET_SCENARIOS.size());

  std::vector<GridRow> payload;
  // The runs share the ledger's figures, read by the first run after the
  // warm-up; a change of the ledger between two runs (which the profile's
  // forecast service is told of) has the next run read them again.
  forecast::EnginePreload preload;
  // If the first mark is also 0, no reset happens, which does no harm because the preload is still
  // empty.
  std::uint64_t preload_mark = 0;
  std::int64_t done = 0;
  for (const auto& selection : combinations) {
    const std::string key = forecast::scenario_key(selection);
    const std::string label = forecast::selection_label(selection, dimensions);
    for (std::string_view preset : PRESET_SCENARIOS) {
      std::vector<std::pair<int, double>> balances;
      {
        // Held for one forecast only and released before progress is reported, so that other users
        // of the slot wait for one cell at most, not for the whole grid.
        SlotGuard guard(slot);
        // Read before the run: a ledger change during the run moves the mark, the next cell sees
        // the difference and drops the shared figures.
        const std::uint64_t mark = forecast::ForecastService::get(profile_id, db_path)->base_mark();
        if (mark != preload_mark) {
          preload = forecast::EnginePreload();
          preload_mark = mark;
        }
        balances =
            compute_year_end_balances(db_path, profile_id, ctx, selection, preset, rule_data, preload, errors, busy);
      }
      ++done;
      // Reports once per selection, after its last preset: with 3 presets at done = 3, 6, 9 and so
      // on.
      if (done % static_cast<std::int64_t>(PRESET_SCENARIOS.size()) == 0 && progress)
        progress(fmt::format("    forecast {}/{}: {}", done, total, label));
      // Both bounds are included. A balance for a year before the current one or after the plan
      // end is not part of the grid.
      for (const auto& [year, value] : balances)
        if (year >= ctx.current_year && year <= ctx.plan_end_year)
          payload.push_back({key, std::string(preset), year, value});
    }
  }
  // With no value at all the stored grid and its baseline are left untouched;
  // ensure_sample_scenarios turns the 0 into an error.
  if (payload.empty()) return 0;

  // Taken again for the write and kept until the function returns, so the baseline copy is made
  // under the same slot. It is declared before the connection and therefore outlives it.
  SlotGuard guard(slot);
  // Waits up to 60 seconds for a lock, since giving up here would throw away the forecasts just
  // computed.
  db::Connection conn(db_path, db::OpenMode::ReadWriteCreate, std::chrono::milliseconds(60000));
  try {
    conn.exec("PRAGMA busy_timeout = 60000");
  } catch (const std::exception&) {
  }
  appstate::create_scenario_analysis_table(conn);
  {
    // Delete and inserts share one transaction, so readers see either the old grid or the complete
    // new one. The delete covers every forecast version of the profile, so rows of an earlier
    // day's version do not linger beside the new ones.
    db::Transaction tx(conn);
    conn.execute("DELETE FROM scenario_analysis WHERE profile_id = ?", profile_id);
    db::Statement st = conn.prepare(
        "INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, metric, "
        "end_year, value, updated_at, computed_from) VALUES (?, ?, ?, ?, 'balance', ?, ?, ?, ?) "
        "ON CONFLICT(profile_id, forecast_version, scenario_key, preset_scenario, metric, end_year) "
        "DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at, "
        "computed_from = excluded.computed_from");
    // One timestamp for the whole grid, so its rows carry the same updated_at.
    const std::string now = clock::utc_sql_timestamp();
    for (const GridRow& r : payload) {
      st.reset();
      st.clear_bindings();
      st.bind_all(profile_id, ctx.version, r.scenario_key, r.preset, r.year, r.value, now, inputs);
      st.run();
    }
    tx.commit();
  }
  // Follows the commit, because the copy is taken from the rows now in scenario_analysis.
  capture_scenario_analysis_baseline(conn, profile_id);
  conn.close();
  return static_cast<std::int64_t>(payload.size());
}

}  // namespace

// The error key is present even without an error, as null, while the two years appear only when
// they were set. The ordered JSON type keeps the keys in the order written here.
std::string summary_text(const SampleScenarioSummary& s) {
  json out = json::object();
  out["seeded"] = s.seeded;
  out["rules"] = s.rules;
  out["analysis_rows"] = s.analysis_rows;
  out["error"] = s.error ? json(*s.error) : json(nullptr);
  if (s.plan_end_year) out["plan_end_year"] = *s.plan_end_year;
  if (s.retirement_year) out["retirement_year"] = *s.retirement_year;
  return out.dump();
}

// Derives the years from the saved birthdate, or from the current year when there is none or it
// cannot be read. It reads only; _seed_ui_parameters stores the result.
SampleForecastContext sample_forecast_context(db::Connection& conn, std::int64_t profile_id) {
  SampleForecastContext ctx;
  const auto today = clock::today();
  ctx.current_year = static_cast<int>(today.year());
  // 7 March 2030 gives "v20300307".
  ctx.version = fmt::format("v{:04d}{:02d}{:02d}", static_cast<int>(today.year()),
                            static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  std::optional<int> birth_year;
  try {
    auto v = conn.scalar("SELECT birthdate_ymd FROM forecast_ui_parameters WHERE profile_id = ?", profile_id);
    if (v && v->is_text()) {
      const std::string& b = v->as_text();
      // Only the leading four characters matter, and they must be digits, so std::stoi cannot fail
      // on them.
      if (b.size() >= 4 && std::all_of(b.begin(), b.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        birth_year = std::stoi(b.substr(0, 4));
    }
  } catch (const std::exception&) {
  }
  const int next_year = ctx.current_year + 1;
  ctx.plan_end_year = birth_year ? *birth_year + DEFAULT_PLAN_HORIZON_AGE : ctx.current_year + DEFAULT_PLAN_HORIZON_YEARS;
  // Must come before the retirement year is limited: with the plan end at next year or later, the
  // lower and upper limits below cannot contradict each other.
  ctx.plan_end_year = std::max(ctx.plan_end_year, next_year);
  ctx.retirement_year = birth_year ? *birth_year + DEFAULT_RETIREMENT_AGE : ctx.current_year + 40;
  // In 2030, with a plan ending in 2090, a derived retirement year of 2020 becomes 2031 and one of
  // 2095 becomes 2090.
  ctx.retirement_year = std::min(std::max(ctx.retirement_year, next_year), ctx.plan_end_year);
  return ctx;
}

void _seed_ui_parameters(db::Connection& conn, std::int64_t profile_id, std::string_view version, int plan_end_year,
                         int retirement_year) {
  appstate::ensure_forecast_ui_parameters_schema(conn, appstate::UiParametersCreator::SampleSeeding);
  // Makes sure the row exists for the UPDATE below. An existing row is kept, so settings not named
  // in the UPDATE, such as the birthdate, survive.
  conn.execute("INSERT OR IGNORE INTO forecast_ui_parameters (profile_id) VALUES (?)", profile_id);
  const std::string selection = forecast::selection_to_json(_default_sample_selection()).dump();
  // COALESCE keeps a preset that is already set and fills in the default only for NULL; the years,
  // version and scenario selection are overwritten.
  conn.execute(
      "UPDATE forecast_ui_parameters SET plan_end_year = ?, retirement_year = ?, forecast_version = ?, "
      "preset_scenario = COALESCE(preset_scenario, ?), scenario_selection_json = ?, updated_at = ? "
      "WHERE profile_id = ?",
      plan_end_year, retirement_year, std::string(version), std::string(SAMPLE_DEFAULT_PRESET), selection, clock::utc_sql_timestamp(),
      profile_id);
}

void _clear_persisted_forecast(db::Connection& conn, std::int64_t profile_id) {
  for (std::string_view table : {forecast::USER_FORECAST_BY_DAY_TABLE, forecast::USER_FORECAST_BY_YEAR_TABLE,
                                 forecast::USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE}) {
    // Caught per table, so a failure on one does not keep the others from being cleared.
    try {
      if (conn.table_exists(table))
        conn.execute(fmt::format("DELETE FROM {} WHERE profile_id = ?", db::quote_ident(table)), profile_id);
    } catch (const std::exception&) {
    }
  }
}

void ensure_sample_baseline_tables(db::Connection& conn) {
  conn.exec(R"sql(CREATE TABLE IF NOT EXISTS sample_profile_baseline (
    profile_id INTEGER PRIMARY KEY,
    rules_json TEXT NOT NULL,
    ui_parameters_json TEXT NOT NULL,
    captured_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS sample_scenario_analysis_baseline (
    profile_id INTEGER NOT NULL,
    forecast_version TEXT NOT NULL DEFAULT '',
    scenario_key TEXT NOT NULL DEFAULT '',
    preset_scenario TEXT NOT NULL DEFAULT '',
    metric TEXT NOT NULL DEFAULT 'balance',
    end_year INTEGER,
    value REAL
))sql");
  // What each value was computed from, restored with it (a baseline of an
  // earlier build has none: its values read as out of date).
  if (!conn.column_exists("sample_scenario_analysis_baseline", "computed_from"))
    conn.exec("ALTER TABLE sample_scenario_analysis_baseline ADD COLUMN computed_from TEXT");
}

// Reads only the captured columns the table really has, so a table lacking some of them still
// works. A missing table or row gives an empty object; a NULL setting is kept as a null entry.
json read_captured_ui_parameters(db::Connection& conn, std::int64_t profile_id) {
  json out = json::object();
  if (!conn.table_exists("forecast_ui_parameters")) return out;
  const auto present = conn.column_names("forecast_ui_parameters");
  std::vector<std::string> columns;
  for (std::string_view c : _UI_PARAMETER_COLUMNS)
    if (std::find(present.begin(), present.end(), c) != present.end()) columns.emplace_back(c);
  if (columns.empty()) return out;
  std::string select;
  for (const auto& c : columns) select += (select.empty() ? "" : ", ") + db::quote_ident(c);
  db::Statement st = conn.prepare("SELECT " + select + " FROM forecast_ui_parameters WHERE profile_id = ?");
  st.bind_all(profile_id);
  if (!st.step()) return out;
  // The SELECT was built from the same list, so column i of the row belongs to columns[i].
  for (std::size_t i = 0; i < columns.size(); ++i) out[columns[i]] = cell_json(st.col_value(static_cast<int>(i)));
  return out;
}

json live_rule_list(std::int64_t profile_id) {
  json live = forecast::load_live_parameters(forecast::ProfileRef(profile_id));
  return forecast::_rule_list(live.contains("live_parameters") ? live["live_parameters"] : json::array());
}

// Records the live rules and settings as they are at the time of the call, so both must already be
// written. The profile is the primary key and the row is replaced, so a profile has one baseline
// at most.
void capture_forecast_baseline(db::Connection& conn, std::int64_t profile_id) {
  ensure_sample_baseline_tables(conn);
  json rules = live_rule_list(profile_id);
  const json settings = read_captured_ui_parameters(conn, profile_id);
  conn.execute(
      "INSERT OR REPLACE INTO sample_profile_baseline (profile_id, rules_json, ui_parameters_json, captured_at) "
      "VALUES (?, ?, ?, ?)",
      profile_id, rules.dump(), settings.dump(), clock::utc_sql_timestamp());
}

void capture_scenario_analysis_baseline(db::Connection& conn, std::int64_t profile_id) {
  ensure_sample_baseline_tables(conn);
  db::Transaction tx(conn);
  // Cleared and refilled in one transaction, so the copy is never seen half made. Without a
  // scenario_analysis table the old copy is still removed and the profile's copy is left empty.
  conn.execute("DELETE FROM sample_scenario_analysis_baseline WHERE profile_id = ?", profile_id);
  if (conn.table_exists("scenario_analysis"))
    conn.execute(
        "INSERT INTO sample_scenario_analysis_baseline (profile_id, forecast_version, scenario_key, "
        "preset_scenario, metric, end_year, value, computed_from) SELECT profile_id, forecast_version, scenario_key, "
        "preset_scenario, metric, end_year, value, computed_from FROM scenario_analysis WHERE profile_id = ? "
        "ORDER BY id",
        profile_id);
  tx.commit();
}

// A grid counts as seeded when it has a row for at least as many distinct pairs as the demo has
// cells and spans more than one year. A grid with failed cells therefore falls short and is
// computed again by the next unforced call. A read failure counts as not seeded.
bool _already_seeded(db::Connection& conn, std::int64_t profile_id) {
  try {
    if (!conn.table_exists("scenario_analysis")) return false;
    auto pairs = conn.scalar(
        "SELECT COUNT(*) FROM (SELECT DISTINCT scenario_key, preset_scenario FROM scenario_analysis "
        "WHERE profile_id = ?)",
        profile_id);
    auto years = conn.scalar(
        "SELECT COUNT(DISTINCT end_year) FROM scenario_analysis WHERE profile_id = ?", profile_id);
    const std::int64_t p = pairs && pairs->is_int() ? pairs->as_int() : 0;
    const std::int64_t y = years && years->is_int() ? years->as_int() : 0;
    return p >= demo_cell_count() && y > 1;
  } catch (const std::exception&) {
    return false;
  }
}

// The context comes first because the rules and settings are built from its years. The persisted
// forecast is cleared since it belonged to the earlier rules, and the baseline is captured last so
// that it holds exactly what was just written.
SampleDemoSeeding _seed_sample_demo(db::Connection& conn, std::int64_t profile_id, SampleScenarioSummary* summary) {
  SampleDemoSeeding out;
  out.context = sample_forecast_context(conn, profile_id);
  const SampleForecastContext& ctx = out.context;
  if (summary) {
    summary->plan_end_year = ctx.plan_end_year;
    summary->retirement_year = ctx.retirement_year;
  }
  out.rules =
      _write_sample_demo_rules(forecast::ProfileRef(profile_id, profile_name(conn, profile_id)), ctx.current_year);
  if (summary) summary->rules = out.rules;
  _seed_scenario_dimensions(conn, profile_id);
  _clear_persisted_forecast(conn, profile_id);
  _seed_ui_parameters(conn, profile_id, ctx.version, ctx.plan_end_year, ctx.retirement_year);
  capture_forecast_baseline(conn, profile_id);
  return out;
}

// The stamp is written only at the end of prepare_sample_demo, so its presence means the set-up
// ran through, whether or not the grid has been computed since. A failed read counts as not
// prepared.
bool _sample_demo_prepared(db::Connection& conn, std::int64_t profile_id) {
  try {
    return ledger::derived_stamp::read(conn, profile_id, SAMPLE_DEMO_PREPARED_STAMP).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// Returns nullopt when the demo already stands, and the seeding it made otherwise. Seeding and
// warm-up hold the slot separately, and the first connection is closed before the pipeline works
// on the same database. With force the set-up is made again whatever is stored.
std::optional<SampleDemoSeeding> prepare_sample_demo(const fs::path& db_path, std::int64_t profile_id, bool force,
                                                     const ScenarioSlotFactory& scenario_slot,
                                                     SampleScenarioSummary* summary) {
  std::optional<SampleDemoSeeding> seeding;
  {
    SlotGuard guard(scenario_slot);
    db::Connection conn = open_default(db_path);
    if (!force && (_already_seeded(conn, profile_id) || _sample_demo_prepared(conn, profile_id))) return std::nullopt;
    seeding = _seed_sample_demo(conn, profile_id, summary);
    conn.close();
  }
  {
    SlotGuard guard(scenario_slot);
    // A step that failed leaves the set-up unstamped, to be made again
    // whole (by the background precompute, or the next start).
    const ledger::pipeline::RunResult derived = _warm_profile_caches(db_path, profile_id);
    // Rethrown with its original type, so that ensure_sample_scenarios can still recognise a
    // locked database.
    if (const auto* failed = derived.first_failure(); failed && failed->failure) std::rethrow_exception(failed->failure);
    // Last: a set-up cut short is made again whole.
    db::Connection conn = open_default(db_path);
    ledger::derived_stamp::write(conn, profile_id, SAMPLE_DEMO_PREPARED_STAMP, seeding->context.version);
    conn.close();
  }
  return seeding;
}

// A failed step is reported in the returned result; the caller has to look at first_failure.
ledger::pipeline::RunResult _warm_profile_caches(const fs::path& db_path, std::int64_t profile_id) {
  using ledger::pipeline::Step;
  ledger::pipeline::RunOptions options;
  options.steps = {Step::Transfers, Step::Gains, Step::Shadow, Step::Rollups};
  options.rows_changed = true;  // its rows were just loaded, or reset
  return ledger::pipeline::run(profile_id, db_path, options);
}

// Takes the balance of the last day present in each calendar year, with the years ascending. No
// table, no rows or no day column gives an empty list.
std::vector<std::pair<int, double>> _year_end_balances(const Table* breakdown) {
  std::vector<std::pair<int, double>> out;
  if (!breakdown || breakdown->empty()) return out;
  auto day_col = breakdown->find_column("day");
  auto total_col = breakdown->find_column("total_balance");
  if (!day_col) return out;
  struct Entry {
    std::string day;
    std::optional<double> value;
  };
  std::vector<Entry> entries;
  for (const auto& row : breakdown->rows()) {
    auto text = row[*day_col].text();
    if (!text) continue;
    // Cuts a time of day off: "2030-12-31 00:00:00" becomes "2030-12-31".
    std::string day = text->substr(0, 10);
    if (!is_iso_day(day)) continue;
    std::optional<double> value;
    if (total_col) value = row[*total_col].number();
    if (value && !std::isfinite(*value)) value.reset();
    // A row without a usable number is kept, because it still decides which day is the year's
    // last.
    entries.push_back({std::move(day), value});
  }
  // ISO days sort as text in date order. The sort is stable, so of two rows for the same day the
  // later one in the table counts.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.day < b.day; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A year ends where the next entry's first four characters differ: 2030-12-31 followed by
    // 2031-01-01 closes 2030. If that last day has no value the year is left out, not filled from
    // an earlier day.
    const bool last_of_year = i + 1 == entries.size() || entries[i + 1].day.compare(0, 4, entries[i].day, 0, 4) != 0;
    if (!last_of_year || !entries[i].value) continue;
    out.emplace_back(std::stoi(entries[i].day.substr(0, 4)), *entries[i].value);
  }
  return out;
}

// Standard exceptions end up in the summary, not with the caller, and database_busy marks those
// worth another try once the lock is gone. A grid that already stands returns the untouched
// summary, with seeded false and no error.
SampleScenarioSummary ensure_sample_scenarios(const fs::path& db_path, std::int64_t profile_id, bool force,
                                              const ProgressFn& progress, const ScenarioSlotFactory& scenario_slot) {
  SampleScenarioSummary summary;
  try {
    SampleForecastContext ctx;
    {
      SlotGuard guard(scenario_slot);
      db::Connection conn = open_default(db_path);
      if (!force && _already_seeded(conn, profile_id)) return summary;
      // Serves as the fallback for whatever the saved settings lack when the set-up below turns
      // out to be in place already.
      ctx = sample_forecast_context(conn, profile_id);
      // The runs write (their tables, then the grid): a database another
      // writer holds fails here, at once, and the caller tries again later.
      conn.exec("BEGIN IMMEDIATE");
      conn.exec("ROLLBACK");
      conn.close();
    }
    // The set-up the server made before it listened stands: a second one
    // would change the Sample's rules, settings and derived rows under
    // the pages that already read them.
    if (auto seeding = prepare_sample_demo(db_path, profile_id, force, scenario_slot, &summary)) {
      ctx = seeding->context;
    } else {
      // The grid is computed for the context the set-up saved.
      db::Connection conn = open_default(db_path);
      ctx = saved_sample_context(conn, profile_id, ctx);
      conn.close();
      summary.plan_end_year = ctx.plan_end_year;
      summary.retirement_year = ctx.retirement_year;
    }
    if (progress)
      progress(fmt::format(
          "  Seeding sample scenarios: computing {} forecasts through {} (takes a couple of minutes)",
          demo_cell_count(), ctx.plan_end_year));
    std::vector<std::string> errors;
    bool busy = false;
    summary.analysis_rows =
        compute_and_seed_scenario_analysis(db_path, profile_id, ctx, scenario_slot, progress, errors, busy);
    summary.seeded = true;
    // One stored value is enough for the run to count as a success. Only an empty grid reports an
    // error, the first cell's failure if there was one, so callers need to check error as well as
    // seeded.
    if (summary.analysis_rows == 0) {
      summary.error = errors.empty() ? std::string(NO_GRID_VALUES_ERROR) : errors.front();
      summary.database_busy = busy;
    }
  } catch (const std::exception& e) {
    summary.error = failure_text(e);
    summary.database_busy = is_busy_failure(e);
  }
  return summary;
}

}  // namespace corvane::sample
