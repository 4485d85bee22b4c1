// The forecast service: the registry of services, the context key, loading,
// rebuilding, saving and invalidating one forecast context.
#include "forecast/forecast_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <random>
#include <set>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/floattext.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_parameters.h"
#include "forecast/preset_scenario_rates.h"
#include "ledger/data_summarizer.h"
#include "ledger/database_manager.h"
#include "ledger/derived_stamp.h"
#include "ledger/ledger_dates.h"

namespace corvane::forecast {

namespace {

// ---- registry --------------------------------------------------------------------

using RegistryKey = std::pair<std::int64_t, std::string>;

struct Registry {
  std::mutex lock;
  std::map<RegistryKey, std::shared_ptr<ForecastService>> instances;
};

Registry& registry() {
  static Registry r;
  return r;
}

// ---- tables ----------------------------------------------------------------------

// The legacy totals of the item layout.
constexpr std::array<std::string_view, 3> LEGACY_TOTAL_COLUMNS = {"income_forecast", "expenses_forecast",
                                                                  "balance_forecast"};

// The breakdown's input: a non-empty item-layout table without its legacy totals.
Table breakdown_input(const Table& table) {
  if (table.empty() || !table.has_column("type")) return table;
  return engine_detail::without_columns(table, LEGACY_TOTAL_COLUMNS);
}

bool has_rows(const std::optional<Table>& table) { return table && !table->empty(); }

const std::vector<std::string> YEAR_KEY_COLUMNS = {"profile_id", "year", "type", "category", "child"};
const std::vector<std::string> DAY_KEY_COLUMNS = {"profile_id", "day", "type", "category", "child"};

// The rows of a forecast table as a person reads them, one text each, sorted:
// the period, the line (type, category, child) and the amounts, whatever the
// table's other columns (context tags, stored times) and its row order. A
// missing or null text cell reads as empty text, a number as its exact text.
std::vector<std::string> content_rows(const Table& table, std::string_view period) {
  static constexpr std::string_view kLine[] = {"type", "category", "child"};
  static constexpr std::string_view kAmounts[] = {"amount", "income_forecast", "expenses_forecast",
                                                  "balance_forecast"};
  std::vector<std::optional<std::size_t>> cols{table.find_column(period)};
  for (auto name : kLine) cols.push_back(table.find_column(name));
  for (auto name : kAmounts) cols.push_back(table.find_column(name));
  const std::size_t first_amount = 1 + std::size(kLine);
  std::vector<std::string> out;
  out.reserve(table.row_count());
  for (const auto& row : table.rows()) {
    std::string text;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (i) text += '\x1f';
      if (!cols[i]) continue;
      const Value& v = row[*cols[i]];
      if (i >= first_amount) {
        if (auto n = v.number()) text += format_float(*n);
      } else if (auto n = v.number(); i == 0 && n) {
        text += std::to_string(static_cast<std::int64_t>(*n));  // a year, whether held as a whole or a real number
      } else if (auto t = v.text()) {
        text += i == 0 && period == "day" ? t->substr(0, 10) : *t;
      }
    }
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- what a stored forecast stands for ----------------------------------------

using ledger::derived_stamp::Digest;

// The digest of the yearly and monthly lines as a person reads them.
std::string lines_digest(const Table& by_year, const Table& by_day) {
  Digest d;
  for (const auto& [table, period] : {std::pair{&by_year, "year"}, std::pair{&by_day, "day"}}) {
    d.add_text(period);
    for (const auto& row : content_rows(*table, period)) {
      d.add_text(row);
      d.add_text("\n");
    }
  }
  return d.hex();
}

// The context as the engine resolved it from the settings and the saved
// parameters.
Json resolved_context(const ForecastEngine& engine) {
  Json excluded = Json::array();
  for (const auto& category : engine.excluded_categories()) excluded.push_back(category);
  return Json{{"forecast_version", engine.forecast_version()},
              {"scenario_key", engine.scenario_key()},
              {"preset_scenario", engine.preset_scenario()},
              {"inflation_adjusted", engine.inflation_adjusted()},
              {"inflation_pct", engine.inflation_pct()},
              {"excluded_categories", std::move(excluded)},
              {"exclude_uncategorized", engine.exclude_uncategorized()}};
}

// The balance rules as the yield pass reads them (the order in which each
// year's net fills the accounts whose balance the yields earn on).
Json balance_rules_read(ForecastEngine& engine) {
  Json out = Json::array();
  auto optional_number = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
  try {
    for (const auto& r : engine._load_balance_rules_engine_rows(engine._get_default_balance_rules_context()))
      out.push_back(Json::array({r.account, r.minmax, r.mode, r.basis, optional_number(r.value),
                                 optional_number(r.percent)}));
  } catch (const std::exception&) {
    out = "unreadable";
  }
  return out;
}

// What the lines of a rebuild with this engine and these rules are made of,
// besides the ledger: the resolved context, the horizon, the retirement year,
// the balance basis and the balance rules (the yields earn on the balances
// they give), today's date and the rules.
std::string lines_inputs_digest(ForecastEngine& engine, const Json& rules) {
  const auto today = engine.current_date();
  Json built{{"context", resolved_context(engine)},
             {"end_year", engine.end_year()},
             {"retirement_year", engine.retirement_year() ? Json(*engine.retirement_year()) : Json()},
             {"balance_basis", engine.balance_basis()},
             {"balance_rules", balance_rules_read(engine)},
             {"today", {static_cast<int>(today.year()), static_cast<unsigned>(today.month()),
                        static_cast<unsigned>(today.day())}}};
  Digest d;
  d.add_text("forecast lines\n");
  d.add_text(built.dump());
  d.add_text("\n");
  d.add_text(rules.dump());
  return d.hex();
}

// The rows of a query as text cells, or a mark that it failed (a missing table).
void add_rows(Digest& d, db::Connection& conn, const std::string& sql, const std::vector<Value>& args) {
  try {
    const Table rows = conn.query_values(sql, args);
    for (const auto& row : rows.rows()) {
      for (const auto& cell : row) {
        d.add_text(cell.is_null() ? std::string_view("\x01") : std::string_view("\x02"));
        if (auto t = cell.text()) d.add_text(*t);
        d.add_text("\x1f");
      }
      d.add_text("\n");
    }
  } catch (const std::exception&) {
    d.add_text("\x03none\n");
  }
}

// What the breakdown of the engine's context reads besides the lines and the
// ledger: the profile's balance rules and the context's custom rows.
std::string breakdown_inputs_digest(ForecastEngine& engine, std::int64_t profile_id) {
  Digest d;
  d.add_text("forecast breakdown\n");
  db::Connection& conn = engine.conn();
  add_rows(d, conn, "SELECT payload_json FROM " + std::string(FORECAST_BALANCE_RULES_ENGINE_TABLE) +
                        " WHERE profile_id = ?", {Value(profile_id)});
  const std::vector<Value> context{Value(profile_id), Value(engine.forecast_version()), Value(engine.scenario_key()),
                                   Value(engine.preset_scenario())};
  add_rows(d, conn,
           "SELECT id, metric FROM forecast_custom_rows WHERE profile_id = ? AND forecast_version = ? AND "
           "scenario_key = ? AND preset_scenario = ? ORDER BY id",
           context);
  add_rows(d, conn,
           "SELECT row_id, day, amount FROM forecast_custom_row_values_by_day WHERE profile_id = ? AND "
           "forecast_version = ? AND scenario_key = ? AND preset_scenario = ? ORDER BY row_id, day",
           context);
  return d.hex();
}

using StoredRecord = StoredForecastRecord;

// A mark no other change of any profile's ledger gets: the time and a random part.
std::string new_ledger_mark() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t salt = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    salt = rng();
  }
  return fmt::format("{} {:016x}", clock::utc_timestamp(), salt);
}

// Whether a table of lines carries no cash flow in any layout: no amount and
// no legacy total other than 0.
bool lines_blank(const Table& table) {
  for (std::string_view name : {"amount", "income_forecast", "expenses_forecast", "balance_forecast"}) {
    auto column = table.find_column(name);
    if (!column) continue;
    for (const auto& row : table.rows())
      if (auto n = row[*column].number(); n && *n != 0.0) return false;
  }
  return true;
}

std::optional<StoredRecord> read_record(db::Connection& conn, std::int64_t profile_id) {
  try {
    auto text = ledger::derived_stamp::read(conn, profile_id, STORED_FORECAST_RECORD_STAMP);
    if (!text) return std::nullopt;
    const Json j = Json::parse(*text);
    StoredRecord r;
    r.lines_from = j.at("lines_from").get<std::string>();
    if (const auto& b = j.at("breakdown_from"); b.is_string()) r.breakdown_from = b.get<std::string>();
    r.lines = j.at("lines").get<std::string>();
    r.blank = j.at("blank").get<bool>();
    return r;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable: as if there were none
  }
}

// Whether the ledger changed since the stored forecast was built (a failed
// read counts as a change).
bool stored_behind_ledger(db::Connection& conn, std::int64_t profile_id) {
  try {
    return ledger::derived_stamp::read(conn, profile_id, FORECAST_BEHIND_LEDGER_STAMP).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

// Whether the engine's context is the profile's saved one (its saved
// version, selection, preset and inflation settings, no categories left
// out): the context a forecast stored by an earlier build was saved for.
bool is_saved_context(ForecastEngine& engine, std::int64_t profile_id) {
  std::string version, selection_json, preset;
  std::optional<double> inflation;
  bool adjusted = false;
  try {
    Table row = engine.conn().query(
        "SELECT forecast_version, scenario_selection_json, preset_scenario, inflation_pct, inflation_adjusted "
        "FROM forecast_ui_parameters WHERE profile_id = ?",
        profile_id);
    if (!row.empty()) {
      const auto& r = row.row(0);
      version = text::strip(r[0].text().value_or(""));
      selection_json = r[1].text().value_or("");
      preset = text::strip(r[2].text().value_or(""));
      inflation = r[3].number();
      adjusted = r[4].number().value_or(0.0) != 0.0;
    }
  } catch (const std::exception&) {
    return false;
  }
  std::string key;
  try {
    if (!text::strip(selection_json).empty()) key = scenario_key(Json::parse(selection_json));
  } catch (const std::exception&) {
    key.clear();
  }
  if (preset.empty()) preset = std::string(DEFAULT_PRESET_SCENARIO);
  return engine.forecast_version() == version && engine.scenario_key() == key &&
         engine.preset_scenario() == preset && engine.inflation_adjusted() == adjusted &&
         engine.inflation_pct() == inflation.value_or(DEFAULT_INFLATION_PCT) && engine.excluded_categories().empty() &&
         !engine.exclude_uncategorized();
}

// The record of the stored forecast when its lines are what `lines_from`
// gives now, on the ledger as it is.
std::optional<StoredRecord> current_record(db::Connection& conn, std::int64_t profile_id,
                                           const std::string& lines_from) {
  if (stored_behind_ledger(conn, profile_id)) return std::nullopt;
  auto record = read_record(conn, profile_id);
  if (!record || record->lines_from != lines_from) return std::nullopt;
  return record;
}

}  // namespace

namespace {

// The rows of a query on a table of the profile's own as text cells; nothing
// for a table that does not exist (yet): it holds none of the profile's rows.
void add_rows_of(Digest& d, db::Connection& conn, std::string_view table, const std::string& sql,
                 const std::vector<Value>& args) {
  bool exists = true;
  try {
    exists = conn.table_exists(table);
  } catch (const std::exception&) {
  }
  if (exists) add_rows(d, conn, sql, args);
}

}  // namespace

std::string scenario_cell_inputs(db::Connection& conn, std::int64_t profile_id) {
  Digest d;
  d.add_text("scenario cell inputs 1\n");
  // The rules as a cell's engine takes them: the live rules, else the seed
  // rules (so that copying the seed rules into the live ones changes nothing).
  try {
    d.add_text(get_active_parameters(load_parameters(ProfileRef(profile_id))).dump());
  } catch (const std::exception&) {
    d.add_text("\x03rules unreadable");
  }
  d.add_text("\n");
  // The presets' rates as the file gives them (wherever the program lies).
  {
    // A folder or a file the program may not read reads as none.
    const auto rates = read_file(default_preset_growth_rates_path());
    d.add_text(rates ? "preset rates\n" + *rates : std::string("no preset rates"));
    d.add_text("\n");
  }
  // The balance rules as the engine reads them: none saved reads as the
  // default ones, which the schema set-up stores.
  std::optional<std::string> payload;
  try {
    if (conn.table_exists(FORECAST_BALANCE_RULES_ENGINE_TABLE))
      if (auto v = conn.scalar("SELECT payload_json FROM forecast_balance_rules_engine WHERE profile_id = ?", profile_id);
          v && v->text())
        payload = *v->text();
  } catch (const std::exception&) {
    payload = "\x03unreadable";
  }
  std::vector<BalanceRuleRow> balance_rules = payload ? parse_balance_rules_payload(*payload) : std::vector<BalanceRuleRow>{};
  if (balance_rules.empty()) balance_rules = default_balance_rules();
  auto optional_text = [](const std::optional<double>& v) { return v ? format_float(*v) : std::string("-"); };
  for (const auto& r : balance_rules)
    d.add_text(fmt::format("{}|{}|{}|{}|{}|{}\n", r.account, r.minmax, r.mode, r.basis, optional_text(r.value),
                           optional_text(r.percent)));
  const std::vector<Value> profile{Value(profile_id)};
  add_rows_of(d, conn, "forecast_custom_rows",
              "SELECT forecast_version, scenario_key, preset_scenario, id, metric FROM forecast_custom_rows "
              "WHERE profile_id = ? ORDER BY forecast_version, scenario_key, preset_scenario, id",
              profile);
  add_rows_of(d, conn, "forecast_custom_row_values_by_day",
              "SELECT forecast_version, scenario_key, preset_scenario, row_id, day, amount FROM "
              "forecast_custom_row_values_by_day WHERE profile_id = ? "
              "ORDER BY forecast_version, scenario_key, preset_scenario, row_id, day",
              profile);
  // The saved settings a cell reads, each none when not saved.
  for (std::string_view column : {"inflation_pct", "retirement_year", "plan_end_year", "birthdate_ymd", "balance_basis"}) {
    std::string text = "-";
    try {
      if (conn.table_exists("forecast_ui_parameters") && conn.column_exists("forecast_ui_parameters", column))
        if (auto v = conn.scalar("SELECT " + db::quote_ident(column) + " FROM forecast_ui_parameters WHERE profile_id = ?",
                                 profile_id);
            v && !v->is_null())
          text = v->number() ? format_float(*v->number()) : v->text().value_or("-");
    } catch (const std::exception&) {
      text = "\x03unreadable";
    }
    d.add_text(std::string(column) + "=" + text + "\n");
  }
  d.add_text(fmt::format("year {}\n", clock::current_year()));
  std::optional<std::string> mark;
  try {
    mark = ledger::derived_stamp::read(conn, profile_id, LEDGER_CHANGE_MARK_STAMP);
  } catch (const std::exception&) {
    mark = "\x03unreadable";
  }
  d.add_text("ledger ");
  d.add_text(mark.value_or(""));
  return d.hex();
}

// ---- registry --------------------------------------------------------------------

namespace {

// Marks of the ledger states that services' figures stand for, never reused.
std::uint64_t next_base_mark() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

}  // namespace

ForecastService::ForecastService(std::int64_t profile_id, std::filesystem::path db_path)
    : _profile_id(profile_id), _db_path(std::move(db_path)), _base_mark(next_base_mark()) {}

ForecastService::~ForecastService() = default;

std::shared_ptr<ForecastService> ForecastService::get(std::int64_t profile_id, const std::filesystem::path& db_path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto& slot = r.instances[RegistryKey(profile_id, db_path.string())];
  if (!slot) slot.reset(new ForecastService(profile_id, db_path));
  return slot;
}

void ForecastService::invalidate_all() {
  std::map<RegistryKey, std::shared_ptr<ForecastService>> dropped;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    dropped.swap(r.instances);
  }
  // Cleared outside the registry lock: a service busy with a rebuild makes
  // this wait, but never the `get` of another pair.
  for (auto& [key, service] : dropped) service->invalidate();
}

void ForecastService::remove(std::int64_t profile_id, const std::filesystem::path& db_path) {
  std::shared_ptr<ForecastService> dropped;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.instances.find(RegistryKey(profile_id, db_path.string()));
    if (it == r.instances.end()) return;
    dropped = std::move(it->second);
    r.instances.erase(it);
  }
  // Cleared outside the registry lock, as invalidate_all does.
  dropped->invalidate();
}

bool ForecastService::unsaved_forecast(std::int64_t profile_id, const std::filesystem::path& db_path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.instances.find(RegistryKey(profile_id, db_path.string()));
  return it != r.instances.end() && it->second->has_unsaved_forecast();
}

std::vector<std::shared_ptr<ForecastService>> ForecastService::registered() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<std::shared_ptr<ForecastService>> out;
  out.reserve(r.instances.size());
  for (const auto& [key, service] : r.instances) out.push_back(service);
  return out;
}

std::vector<std::string> ForecastService::save_all() {
  std::vector<std::string> failures;
  for (const auto& service : registered()) {
    try {
      service->save();
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    }
  }
  return failures;
}

// ---- state -----------------------------------------------------------------------

std::unique_lock<std::recursive_mutex> ForecastService::hold() { return std::unique_lock<std::recursive_mutex>(_lock); }

bool ForecastService::is_loaded() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  return _cache.loaded;
}

std::optional<ForecastContextKey> ForecastService::loaded_context() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  return _loaded_context;
}

std::shared_ptr<const Table> ForecastService::cached_by_year() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  return _cache.get(USER_FORECAST_BY_YEAR_TABLE);
}

ScaledYears ForecastService::scaled_years() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  return _cache.loaded ? _scaled_years : ScaledYears{};
}

std::optional<BalancesFrom> ForecastService::balances_from() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  return _cache.loaded && _cache.get(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE) ? _balances_from : std::nullopt;
}

// ---- internals -------------------------------------------------------------------

std::unique_ptr<ForecastEngine> ForecastService::_make_engine(const ForecastEngineSettings& settings) {
  EnginePreload preload{nullptr, _cached_baseline, _cached_facts};
  if (!_cached_facts) {
    // Read under a mark, or the earlier facts with the rows appended since.
    preload.earlier_facts = _earlier_facts;
    preload.mark_facts = true;
  }
  auto engine = std::make_unique<ForecastEngine>(_db_path, Value(_profile_id), settings, preload);
  _engines_made.fetch_add(1);
  if (!_cached_facts) {
    _cached_facts = engine->shared_facts();
    if (engine->facts_mark().empty())
      _earlier_facts.reset();
    else
      _earlier_facts = EarlierFacts{_cached_facts, engine->facts_mark()};
    if (engine->facts_appended()) _facts_appended.fetch_add(1);
  }
  if (!_cached_baseline) _cached_baseline = engine->baseline_snapshot();
  return engine;
}

ForecastContextKey ForecastService::_context_key(const ForecastEngineSettings& settings) {
  ForecastContextKey key;
  if (settings.forecast_version) key.forecast_version = text::strip(*settings.forecast_version);
  if (settings.scenario_selection && !settings.scenario_selection->empty()) {
    try {
      key.scenario_key = scenario_key(*settings.scenario_selection);
    } catch (const std::exception&) {
      key.scenario_key = std::string(BASELINE_SCENARIO_KEY);
    }
  }
  key.preset_scenario = settings.preset_scenario ? text::strip(*settings.preset_scenario) : std::string();
  if (key.preset_scenario.empty()) key.preset_scenario = std::string(DEFAULT_PRESET_SCENARIO);
  key.inflation_adjusted = settings.inflation_adjusted.value_or(false);
  // The engine reads a NaN as "not given"; so does the key, or every read
  // with it would miss the cache.
  if (settings.inflation_pct && !std::isnan(*settings.inflation_pct)) key.inflation_pct = settings.inflation_pct;
  if (settings.excluded_categories) {
    std::set<std::string> distinct;
    for (const auto& item : *settings.excluded_categories)
      distinct.insert(item ? text::strip(*item) : std::string(EXCLUDED_CATEGORY_NULL_MARKER));
    key.excluded_categories.assign(distinct.begin(), distinct.end());
  }
  return key;
}

bool ForecastService::_df_is_blank(const Table* table) {
  if (!table || table->empty()) return true;
  try {
    auto nonzero_in = [&](std::size_t column) {
      for (const auto& row : table->rows())
        if (ledger::read_number(row[column]).value_or(0.0) != 0.0) return true;
      return false;
    };
    if (auto amount = table->find_column("amount")) return !nonzero_in(*amount);
    for (std::string_view name : {"income_forecast", "expenses_forecast", "balance_forecast"})
      if (auto column = table->find_column(name); column && nonzero_in(*column)) return false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The year of a month table's first (`front`) or last row, by its `day`.
std::optional<std::int64_t> end_row_year(const Table* table, bool front) {
  if (!table || table->empty()) return std::nullopt;
  auto column = table->find_column("day");
  if (!column) return std::nullopt;
  auto day = (front ? table->rows().front() : table->rows().back())[*column].text();
  if (!day || day->size() < 4) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*day)[i];
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  return year;
}

// The forecast's first year: that of its month table's first row.
std::optional<std::int64_t> first_forecast_year(const Table& by_day) { return end_row_year(&by_day, true); }

}  // namespace

std::optional<std::int64_t> ForecastService::_max_year_from_df(const Table* table) { return end_row_year(table, false); }

void ForecastService::_ensure_loaded(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  ForecastContextKey key = _context_key(settings);
  if (_cache.loaded && _loaded_context == key) return;
  if (_cache.loaded) {
    _cache.clear();
    _loaded_context.reset();
  }

  auto engine = _make_engine(settings);
  // A profile without rules gets its blank forecast (and breakdown) stored:
  // that is what its rules give, in every context.
  const Json rules = engine->ensure_user_forecast_tables_and_read_rules();
  const bool no_rules = !rules.is_array() || rules.empty();
  std::optional<StoredRecord> record;
  if (no_rules) {
    try {
      ledger::derived_stamp::forget(engine->conn(), _profile_id, STORED_FORECAST_RECORD_STAMP);
    } catch (const std::exception&) {
    }
  } else {
    // The stored forecast is taken only where it is exactly what the rules
    // and the ledger give now; anything else is built from the rules, as a
    // refresh does.
    const std::string lines_from = lines_inputs_digest(*engine, rules);
    record = current_record(engine->conn(), _profile_id, lines_from);
    if (!record) record = adopted_record_locked(*engine, lines_from);
    if (!record) {
      rebuild_locked(settings, false, false, std::move(engine), &rules);
      return;
    }
  }

  auto year_table = std::make_shared<const Table>(engine->get_user_forecast_by_year(false));
  auto day_table = std::make_shared<const Table>(engine->get_user_forecast_by_day(false));
  const StoredLines stored{lines_digest(*year_table, *day_table), lines_blank(*day_table)};
  if (record && record->lines != stored.digest) {
    // Written since its record (by another writer): not what was saved.
    rebuild_locked(settings, false, false, std::move(engine), &rules);
    return;
  }
  ScaledYears scaled;
  try {
    scaled = engine->_scaled_years_of_rules(rules);
  } catch (const std::exception&) {
    scaled.clear();
  }
  _cache.set(USER_FORECAST_BY_YEAR_TABLE, year_table);
  _cache.set(USER_FORECAST_BY_DAY_TABLE, day_table);

  // The stored breakdown goes with the stored lines while its own inputs are
  // as they were; otherwise it is computed from the lines.
  bool breakdown_taken = false;
  try {
    if (record && record->breakdown_from && *record->breakdown_from == breakdown_inputs_digest(*engine, _profile_id)) {
      Table rows = engine->conn().query(
          "SELECT * FROM " + std::string(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE) + " WHERE profile_id = ?",
          _profile_id);
      if (!rows.empty()) {
        // Its rows begin where the balances do; the day they start from is
        // not among them.
        std::optional<BalancesFrom> from;
        if (auto year = first_forecast_year(*day_table)) from = engine->_balance_start(*year).from;
        _cache.set(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE, std::move(rows));
        _held_breakdown_from = *record->breakdown_from;
        _balances_from = std::move(from);
        breakdown_taken = true;
      }
    }
  } catch (const std::exception&) {
  }
  if (!breakdown_taken) compute_breakdown_locked(*engine, *year_table, *day_table);

  _held_settings = settings;
  _held_context_text = resolved_context(*engine).dump();
  _held_lines_from = record ? record->lines_from : lines_inputs_digest(*engine, rules);
  _stored_lines = stored;
  _unsaved.store(false);
  _scaled_years = std::move(scaled);
  _cache.loaded = true;
  _loaded_context = std::move(key);
}

ForecastServiceTables ForecastService::rebuild_locked(const ForecastEngineSettings& settings, bool seed, bool changed,
                                                      std::unique_ptr<ForecastEngine> engine, const Json* rules) {
  if (!engine) engine = _make_engine(settings);
  const Json read_rules = rules ? Json() : engine->_load_parameter_rules(seed);
  const Json& used = rules ? *rules : read_rules;
  ForecastTables rebuilt = engine->rebuild_user_forecast_from_parameters(used, true, false);
  auto year_table = std::make_shared<const Table>(engine->_tag_user_forecast_df_with_context(rebuilt.by_year));
  auto day_table = std::make_shared<const Table>(engine->_tag_user_forecast_df_with_context(rebuilt.by_day));
  std::string lines_from = lines_inputs_digest(*engine, used);

  // Nothing above touched the cache: a failure leaves the previous context.
  _cache.set(USER_FORECAST_BY_YEAR_TABLE, year_table);
  _cache.set(USER_FORECAST_BY_DAY_TABLE, day_table);
  compute_breakdown_locked(*engine, *year_table, *day_table);
  _scaled_years = engine->scaled_years();
  _cache.loaded = true;
  _loaded_context = _context_key(settings);
  _held_settings = settings;
  _held_context_text = resolved_context(*engine).dump();
  _held_lines_from = std::move(lines_from);
  note_unsaved_locked(*engine, *year_table, *day_table, changed);
  return {year_table, day_table};
}

std::optional<StoredForecastRecord> ForecastService::adopted_record_locked(ForecastEngine& engine,
                                                                  const std::string& lines_from) {
  // A stored forecast of an earlier build has no record. It is taken for the
  // profile's saved context alone, from the ledger and rules as they are at
  // that first load on: its record is written now, so that the next change
  // of either builds from the rules. Its breakdown is computed from it.
  db::Connection& conn = engine.conn();
  try {
    if (stored_behind_ledger(conn, _profile_id) ||
        ledger::derived_stamp::read(conn, _profile_id, STORED_FORECAST_RECORD_STAMP) ||
        !is_saved_context(engine, _profile_id))
      return std::nullopt;
    const StoredLines& stored = stored_lines_locked(conn);
    if (stored.blank) return std::nullopt;
    StoredRecord record{lines_from, std::nullopt, stored.digest, stored.blank};
    Json written{{"context", resolved_context(engine)}, {"lines_from", record.lines_from},
                 {"breakdown_from", nullptr},           {"lines", record.lines},
                 {"blank", record.blank},               {"adopted", true}};
    ledger::derived_stamp::write(conn, _profile_id, STORED_FORECAST_RECORD_STAMP, written.dump());
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ForecastService::compute_breakdown_locked(ForecastEngine& engine, const Table& by_year, const Table& by_day) {
  std::optional<Table> breakdown;
  std::string from;
  try {
    const Table day_input = breakdown_input(by_day);
    const Table year_input = breakdown_input(by_year);
    breakdown = engine.refresh_user_forecast_balance_breakdown(std::nullopt, &day_input, &year_input, false);
    from = breakdown_inputs_digest(engine, _profile_id);
  } catch (const std::exception&) {
    breakdown.reset();
  }
  // A breakdown of other lines is never held beside these: without one, the
  // next read computes it.
  if (has_rows(breakdown)) {
    _cache.set(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE, std::move(*breakdown));
    _held_breakdown_from = std::move(from);
    _balances_from = engine.balances_from();
  } else {
    _cache.set(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE, std::shared_ptr<const Table>());
    _held_breakdown_from.clear();
    _balances_from.reset();
  }
}

void ForecastService::note_unsaved_locked(ForecastEngine& engine, const Table& by_year, const Table& by_day,
                                          bool changed) {
  bool differs = true;
  try {
    if (!changed) changed = stored_behind_ledger(engine.conn(), _profile_id);
    const StoredLines& stored = stored_lines_locked(engine.conn());
    // A profile that has no forecast stored yet, and whose rules and ledger
    // nobody changed (or whose forecast carries no cash flow either), has
    // nothing for Save to do that closing does not.
    if (stored.blank && (!changed || _df_is_blank(&by_day)))
      differs = false;
    else
      differs = lines_digest(by_year, by_day) != stored.digest;
  } catch (const std::exception&) {
    differs = true;
  }
  _unsaved.store(differs);
}

const ForecastService::StoredLines& ForecastService::stored_lines_locked(db::Connection& conn) {
  if (_stored_lines) return *_stored_lines;
  StoredLines out;
  if (auto record = read_record(conn, _profile_id)) {
    out = {record->lines, record->blank};
  } else {
    // Stored by an earlier build: read back once.
    auto stored = [&](std::string_view table) {
      try {
        return conn.query("SELECT * FROM " + std::string(table) + " WHERE profile_id = ?", _profile_id);
      } catch (const std::exception&) {
        return Table();
      }
    };
    const Table by_year = stored(USER_FORECAST_BY_YEAR_TABLE);
    const Table by_day = stored(USER_FORECAST_BY_DAY_TABLE);
    out = {lines_digest(by_year, by_day), lines_blank(by_day)};
  }
  _stored_lines = std::move(out);
  return *_stored_lines;
}

void ForecastService::invalidate_locked() {
  _unsaved.store(false);
  _cache.clear();
  _loaded_context.reset();
  _held_settings = {};
  _held_context_text.clear();
  _held_lines_from.clear();
  _held_breakdown_from.clear();
  _scaled_years.clear();
  _balances_from.reset();
  _cached_facts.reset();
  _cached_baseline.reset();
  _base_mark.store(next_base_mark());
}

bool ForecastService::_persist_balance_breakdown(ledger::DatabaseInsertManager& manager, const Table& breakdown) {
  try {
    auto column = [&](std::string_view name) { return breakdown.find_column(name); };
    const auto profile_col = column("profile_id");
    const auto version_col = column("forecast_version");
    const auto scenario_col = column("forecast_scenario");
    const std::array<std::optional<std::size_t>, 5> value_cols = {
        column("day"), column("checking_balance"), column("credit_card_balance"), column("investment_balance"),
        column("total_balance")};
    auto text_or_empty = [](const std::vector<Value>& row, std::optional<std::size_t> col) {
      if (!col) return std::string();
      auto t = row[*col].text();
      return t ? *t : std::string();
    };

    db::Connection& conn = manager.conn();
    // A savepoint: inside the caller's transaction it is part of that, and
    // a failure takes back only what it wrote.
    conn.exec("SAVEPOINT balance_breakdown");
    struct Release {
      db::Connection& conn;
      bool done = false;
      ~Release() {
        if (done) return;
        try {
          conn.exec("ROLLBACK TO balance_breakdown");
          conn.exec("RELEASE balance_breakdown");
        } catch (...) {
        }
      }
    } release{conn};
    const std::string table(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE);
    conn.execute("DELETE FROM " + table + " WHERE profile_id = ?", _profile_id);
    auto insert = conn.prepare("INSERT INTO " + table +
                               " (profile_id, forecast_version, forecast_scenario, day, checking_balance, "
                               "credit_card_balance, investment_balance, total_balance, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
    for (const auto& row : breakdown.rows()) {
      insert.reset();
      Value profile = profile_col ? row[*profile_col] : Value();
      insert.bind(1, profile.is_null() ? Value(_profile_id) : profile);
      insert.bind(2, Value(text_or_empty(row, version_col)));
      insert.bind(3, Value(text_or_empty(row, scenario_col)));
      for (std::size_t i = 0; i < value_cols.size(); ++i) {
        Value v = value_cols[i] ? row[*value_cols[i]] : Value();
        if (v.is_double() && std::isnan(v.as_double())) v = Value();
        insert.bind(static_cast<int>(4 + i), v);
      }
      insert.run();
    }
    conn.exec("RELEASE balance_breakdown");
    release.done = true;
    return true;
  } catch (const std::exception&) {
    // The delete and the inserts are one unit: the stored rows stay as they were.
    return false;
  }
}

// ---- forecast --------------------------------------------------------------------

std::shared_ptr<const Table> ForecastService::get_forecast_by_day(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  _ensure_loaded(settings);
  if (auto day = _cache.get(USER_FORECAST_BY_DAY_TABLE)) return day;
  return std::make_shared<const Table>(ForecastEngine::_empty_day_df());
}

std::shared_ptr<const Table> ForecastService::get_balance_breakdown() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  return _cache.get(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE);
}

ForecastServiceTables ForecastService::refresh(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  return rebuild_locked(settings, false, false);
}

ForecastServiceTables ForecastService::reset_to_seed(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  return rebuild_locked(settings, true, true);
}

void ForecastService::ensure_horizon(std::int64_t end_year, const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  ForecastEngineSettings longer = settings;
  longer.end_year = end_year;
  // A context loaded here is built to the year asked for, as a refresh with
  // it builds it: the horizon is what the year tokens of the rules resolve to.
  if (!(_cache.loaded && _loaded_context == _context_key(settings))) _ensure_loaded(longer);
  auto day = _cache.get(USER_FORECAST_BY_DAY_TABLE);
  auto cached_end = _max_year_from_df(day.get());
  if (!day || day->empty() || !cached_end || end_year > *cached_end) rebuild_locked(longer, false, false);
}

ForecastServiceTables ForecastService::apply_override_and_rebuild(const Json& payload,
                                                                  const UpsertRuleFn& upsert_yaml_fn,
                                                                  const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  auto engine = _make_engine(settings);
  if (auto problem = engine->check_rule_payload(payload, true)) throw RuleRefused(std::move(*problem));
  if (upsert_yaml_fn) upsert_yaml_fn(payload);
  return rebuild_locked(settings, false, true, std::move(engine));
}

ForecastServiceTables ForecastService::refresh_from_history(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  _cached_facts.reset();
  _earlier_facts.reset();  // every row read again
  _cached_baseline.reset();
  _base_mark.store(next_base_mark());
  return rebuild_locked(settings, false, true);
}

void ForecastService::history_changed() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  // A forecast not saved before the change is not saved after it either
  // (the held one may already be gone, dropped by an earlier change).
  const bool was_unsaved = _unsaved.load();
  const bool held_cash_flow = _cache.loaded && !_df_is_blank(_cache.get(USER_FORECAST_BY_DAY_TABLE).get());
  invalidate_locked();
  db::Connection conn(_db_path);
  {
    // Both notes in one commit.
    db::Transaction tx(conn);
    ledger::derived_stamp::write(conn, _profile_id, FORECAST_BEHIND_LEDGER_STAMP, "ledger changed");
    ledger::derived_stamp::write(conn, _profile_id, LEDGER_CHANGE_MARK_STAMP, new_ledger_mark());
    tx.commit();
  }
  // The next read builds the forecast from the ledger as it is now, not the
  // stored one: there is something to save until a rebuild shows otherwise.
  bool stored_cash_flow = true;
  try {
    stored_cash_flow = !stored_lines_locked(conn).blank;
  } catch (const std::exception&) {
  }
  _unsaved.store(was_unsaved || held_cash_flow || stored_cash_flow);
}

void ForecastService::saved_settings_changed() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  const bool was_unsaved = _unsaved.load();
  const bool held_cash_flow = _cache.loaded && !_df_is_blank(_cache.get(USER_FORECAST_BY_DAY_TABLE).get());
  // The transactions stay: the ledger did not change. The baseline goes,
  // for its current balance follows the balance basis.
  std::shared_ptr<const TransactionFacts> facts = std::move(_cached_facts);
  invalidate_locked();
  _cached_facts = std::move(facts);
  // The stored forecast was built under the settings before: there is
  // something to save until a rebuild shows otherwise.
  bool stored_cash_flow = true;
  try {
    if (_stored_lines) {
      stored_cash_flow = !_stored_lines->blank;  // known since the last load or save: no database work
    } else {
      db::Connection conn(_db_path);
      stored_cash_flow = !stored_lines_locked(conn).blank;
    }
  } catch (const std::exception&) {
  }
  _unsaved.store(was_unsaved || held_cash_flow || stored_cash_flow);
}

std::shared_ptr<const Table> ForecastService::recompute_balance_breakdown(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  if (!_cache.loaded) return nullptr;
  auto year_table = _cache.get(USER_FORECAST_BY_YEAR_TABLE);
  auto day_table = _cache.get(USER_FORECAST_BY_DAY_TABLE);
  auto engine = _make_engine(settings);
  auto breakdown = engine->refresh_user_forecast_balance_breakdown(std::nullopt, day_table.get(), year_table.get(), false);
  if (!breakdown) return nullptr;
  std::string from = breakdown_inputs_digest(*engine, _profile_id);
  auto shared = std::make_shared<const Table>(std::move(*breakdown));
  _cache.set(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE, shared);
  _held_breakdown_from = std::move(from);
  _balances_from = engine->balances_from();
  return shared;
}

void ForecastService::breakdown_inputs_changed() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  if (!_cache.loaded) return;
  auto year_table = _cache.get(USER_FORECAST_BY_YEAR_TABLE);
  auto day_table = _cache.get(USER_FORECAST_BY_DAY_TABLE);
  if (!year_table || !day_table) return;
  try {
    auto engine = _make_engine(_held_settings);
    compute_breakdown_locked(*engine, *year_table, *day_table);
  } catch (const std::exception&) {
    _cache.set(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE, std::shared_ptr<const Table>());
    _held_breakdown_from.clear();
  }
}

void ForecastService::save() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  if (!_cache.loaded) return;

  ledger::DatabaseInsertManager manager(_db_path, {}, Value(_profile_id));
  const ledger::Partition partition{{"profile_id", Value(_profile_id)}};
  auto year_table = _cache.get(USER_FORECAST_BY_YEAR_TABLE);
  auto day_table = _cache.get(USER_FORECAST_BY_DAY_TABLE);
  auto breakdown = _cache.get(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE);
  const bool with_breakdown = breakdown && !breakdown->empty();
  std::optional<StoredLines> written;
  if (year_table || day_table || with_breakdown) {
    // The year and month tables, the breakdown and the record of what they
    // stand for are one forecast: they are replaced together in one
    // transaction, so a save cut short leaves the forecast stored before it.
    db::Transaction tx(manager.conn());
    if (year_table)
      manager.replace_table_partition_from_dataframe(*year_table, USER_FORECAST_BY_YEAR_TABLE, partition,
                                                     YEAR_KEY_COLUMNS);
    if (day_table)
      manager.replace_table_partition_from_dataframe(*day_table, USER_FORECAST_BY_DAY_TABLE, partition,
                                                     DAY_KEY_COLUMNS);
    const bool breakdown_written = with_breakdown && _persist_balance_breakdown(manager, *breakdown);
    if (year_table && day_table) {
      // The context was built after the last ledger change: the stored forecast is current.
      ledger::derived_stamp::forget(manager.conn(), _profile_id, FORECAST_BEHIND_LEDGER_STAMP);
      written = StoredLines{lines_digest(*year_table, *day_table), lines_blank(*day_table)};
      Json record{{"context", _held_context_text.empty() ? Json() : Json::parse(_held_context_text)},
                  {"lines_from", _held_lines_from},
                  {"breakdown_from", breakdown_written && !_held_breakdown_from.empty() ? Json(_held_breakdown_from)
                                                                                         : Json()},
                  {"lines", written->digest},
                  {"blank", written->blank}};
      ledger::derived_stamp::write(manager.conn(), _profile_id, STORED_FORECAST_RECORD_STAMP, record.dump());
    }
    tx.commit();
  }
  if (written) _stored_lines = std::move(written);
  _unsaved.store(false);
  try {
    manager.close();
  } catch (const std::exception&) {
  }
}

void ForecastService::invalidate() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  invalidate_locked();
  // The store may be written by others before the next load.
  _stored_lines.reset();
}

EnginePreload ForecastService::base_figures() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  if (!_cached_facts || !_cached_baseline) {
    auto engine = _make_engine({});
    try {
      engine->close();
    } catch (const std::exception&) {
    }
  }
  return EnginePreload{nullptr, _cached_baseline, _cached_facts};
}

std::vector<ledger::AccountOpening> ForecastService::checking_from_rows() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  std::vector<ledger::AccountOpening> out;
  if (!_cached_baseline || !_cached_baseline->account_openings) return out;
  for (const auto& o : *_cached_baseline->account_openings)
    if (o.from_rows) out.push_back(o);
  return out;
}

ForecastServiceTables ForecastService::tables_for(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  _ensure_loaded(settings);
  return {_cache.get(USER_FORECAST_BY_YEAR_TABLE), _cache.get(USER_FORECAST_BY_DAY_TABLE)};
}

}  // namespace corvane::forecast

