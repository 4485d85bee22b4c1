// The forecast service: the registry of services, the context key, loading,
// rebuilding, saving and invalidating one forecast context.
#include "forecast/forecast_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "common/floattext.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/forecast_engine_internal.h"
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
      } else if (auto t = v.text()) {
        text += i == 0 && period == "day" ? t->substr(0, 10) : *t;
      }
    }
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool same_content(const Table& a, const Table& b, std::string_view period) {
  return a.row_count() == b.row_count() && content_rows(a, period) == content_rows(b, period);
}

}  // namespace

// ---- registry --------------------------------------------------------------------

ForecastService::ForecastService(std::int64_t profile_id, std::filesystem::path db_path)
    : _profile_id(profile_id), _db_path(std::move(db_path)) {}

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

// ---- internals -------------------------------------------------------------------

std::unique_ptr<ForecastEngine> ForecastService::_make_engine(const ForecastEngineSettings& settings) {
  EnginePreload preload{nullptr, _cached_baseline, _cached_facts};
  auto engine = std::make_unique<ForecastEngine>(_db_path, Value(_profile_id), settings, preload);
  _engines_made.fetch_add(1);
  if (!_cached_facts) _cached_facts = engine->shared_facts();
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

std::optional<std::int64_t> ForecastService::_max_year_from_df(const Table* table) {
  if (!table || table->empty()) return std::nullopt;
  auto column = table->find_column("day");
  if (!column) return std::nullopt;
  auto day = table->rows().back()[*column].text();
  if (!day || day->size() < 4) return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*day)[i];
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  return year;
}

void ForecastService::_ensure_loaded(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  ForecastContextKey key = _context_key(settings);
  if (_cache.loaded && _loaded_context == key) return;
  if (_cache.loaded) {
    _cache.clear();
    _loaded_context.reset();
  }

  auto engine = _make_engine(settings);
  // A profile without rules gets its blank forecast (and breakdown) stored.
  const Json rules = engine->ensure_user_forecast_tables_and_read_rules();

  // The stored forecast is the profile's one forecast whatever context its
  // tags name; the cache is labelled with the requested key.
  // A stored forecast built before the ledger last changed is not read: the
  // context is rebuilt from the rules and the ledger as it is now.
  bool behind = false;
  try {
    behind = ledger::derived_stamp::read(engine->conn(), _profile_id, FORECAST_BEHIND_LEDGER_STAMP).has_value();
  } catch (const std::exception&) {
    behind = true;
  }
  Table by_year = behind ? Table() : engine->get_user_forecast_by_year(false);
  Table by_day = behind ? Table() : engine->get_user_forecast_by_day(false);

  bool rebuilt_here = false;
  ScaledYears scaled;
  if (_df_is_blank(&by_day)) {
    try {
      if (rules.is_array() && !rules.empty()) {
        ForecastTables rebuilt = engine->rebuild_user_forecast_from_parameters(rules, true, false);
        Table rebuilt_day = engine->_tag_user_forecast_df_with_context(rebuilt.by_day);
        if (!_df_is_blank(&rebuilt_day)) {
          by_year = engine->_tag_user_forecast_df_with_context(rebuilt.by_year);
          by_day = std::move(rebuilt_day);
          scaled = engine->scaled_years();
          rebuilt_here = true;
        }
      }
    } catch (const std::exception&) {
      // The stored tables stay.
    }
  }
  // The stored forecast: the years its rules scale, read from the rules.
  if (!rebuilt_here) {
    try {
      scaled = engine->_scaled_years_of_rules(rules);
    } catch (const std::exception&) {
      scaled.clear();
    }
  }

  auto year_table = std::make_shared<const Table>(std::move(by_year));
  auto day_table = std::make_shared<const Table>(std::move(by_day));
  _cache.set(USER_FORECAST_BY_YEAR_TABLE, year_table);
  _cache.set(USER_FORECAST_BY_DAY_TABLE, day_table);

  try {
    Table stored = engine->conn().query(
        "SELECT * FROM " + std::string(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE) + " WHERE profile_id = ?",
        _profile_id);
    if (!stored.empty()) _cache.set(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE, std::move(stored));
  } catch (const std::exception&) {
  }

  if (!_cache.get(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE)) {
    try {
      Table day_input = breakdown_input(*day_table);
      Table year_input = breakdown_input(*year_table);
      auto breakdown = engine->refresh_user_forecast_balance_breakdown(std::nullopt, &day_input, &year_input, false);
      if (has_rows(breakdown)) _cache.set(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE, std::move(*breakdown));
    } catch (const std::exception&) {
    }
  }

  // Tables read from the store are what it holds; anything else is compared.
  if (rebuilt_here || behind)
    note_unsaved_locked(*engine, *year_table, *day_table, false);
  else
    _unsaved.store(false);
  _scaled_years = std::move(scaled);
  _cache.loaded = true;
  _loaded_context = std::move(key);
}

ForecastServiceTables ForecastService::rebuild_locked(const ForecastEngineSettings& settings, bool seed, bool changed,
                                                      std::unique_ptr<ForecastEngine> engine) {
  if (!engine) engine = _make_engine(settings);
  Json rules = engine->_load_parameter_rules(seed);
  ForecastTables rebuilt = engine->rebuild_user_forecast_from_parameters(rules, true, false);
  auto year_table = std::make_shared<const Table>(engine->_tag_user_forecast_df_with_context(rebuilt.by_year));
  auto day_table = std::make_shared<const Table>(engine->_tag_user_forecast_df_with_context(rebuilt.by_day));

  std::optional<Table> breakdown;
  try {
    breakdown = engine->refresh_user_forecast_balance_breakdown(std::nullopt, day_table.get(), year_table.get(), false);
  } catch (const std::exception&) {
    breakdown.reset();  // the cached breakdown stays
  }

  // Nothing above touched the cache: a failure leaves the previous context.
  _cache.set(USER_FORECAST_BY_YEAR_TABLE, year_table);
  _cache.set(USER_FORECAST_BY_DAY_TABLE, day_table);
  if (breakdown) _cache.set(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE, std::move(*breakdown));
  _scaled_years = engine->scaled_years();
  _cache.loaded = true;
  _loaded_context = _context_key(settings);
  note_unsaved_locked(*engine, *year_table, *day_table, changed);
  return {year_table, day_table};
}

void ForecastService::note_unsaved_locked(ForecastEngine& engine, const Table& by_year, const Table& by_day,
                                          bool changed) {
  bool differs = true;
  try {
    if (!changed)
      changed = ledger::derived_stamp::read(engine.conn(), _profile_id, FORECAST_BEHIND_LEDGER_STAMP).has_value();
    const Table stored_day = engine.get_user_forecast_by_day(false);
    // A profile that has no forecast stored yet, and whose rules and ledger
    // nobody changed (or whose forecast carries no cash flow either), has
    // nothing for Save to do that closing does not.
    const bool none_stored = _df_is_blank(&stored_day);
    if (none_stored && (!changed || _df_is_blank(&by_day)))
      differs = false;
    else
      differs = !same_content(by_day, stored_day, "day") ||
                !same_content(by_year, engine.get_user_forecast_by_year(false), "year");
  } catch (const std::exception&) {
    differs = true;
  }
  _unsaved.store(differs);
}

void ForecastService::invalidate_locked() {
  _unsaved.store(false);
  _cache.clear();
  _loaded_context.reset();
  _scaled_years.clear();
  _cached_facts.reset();
  _cached_baseline.reset();
}

void ForecastService::_persist_balance_breakdown(ledger::DatabaseInsertManager& manager, const Table& breakdown) {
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
  } catch (const std::exception&) {
    // The delete and the inserts are one unit: the stored rows stay as they were.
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
  _ensure_loaded(settings);
  auto day = _cache.get(USER_FORECAST_BY_DAY_TABLE);
  auto cached_end = _max_year_from_df(day.get());
  if (!day || day->empty() || !cached_end || end_year > *cached_end) {
    ForecastEngineSettings longer = settings;
    longer.end_year = end_year;
    rebuild_locked(longer, false, false);
  }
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
  _cached_baseline.reset();
  return rebuild_locked(settings, false, true);
}

void ForecastService::history_changed() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  invalidate_locked();
  db::Connection conn(_db_path);
  ledger::derived_stamp::write(conn, _profile_id, FORECAST_BEHIND_LEDGER_STAMP, "ledger changed");
}

std::shared_ptr<const Table> ForecastService::recompute_balance_breakdown(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  if (!_cache.loaded) return nullptr;
  auto year_table = _cache.get(USER_FORECAST_BY_YEAR_TABLE);
  auto day_table = _cache.get(USER_FORECAST_BY_DAY_TABLE);
  auto engine = _make_engine(settings);
  auto breakdown = engine->refresh_user_forecast_balance_breakdown(std::nullopt, day_table.get(), year_table.get(), false);
  if (!breakdown) return nullptr;
  auto shared = std::make_shared<const Table>(std::move(*breakdown));
  _cache.set(USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE, shared);
  return shared;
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
  if (year_table || day_table || with_breakdown) {
    // The year and month tables and the breakdown are one forecast: they are
    // replaced together in one transaction, so a save cut short leaves the
    // forecast stored before it.
    db::Transaction tx(manager.conn());
    if (year_table)
      manager.replace_table_partition_from_dataframe(*year_table, USER_FORECAST_BY_YEAR_TABLE, partition,
                                                     YEAR_KEY_COLUMNS);
    if (day_table)
      manager.replace_table_partition_from_dataframe(*day_table, USER_FORECAST_BY_DAY_TABLE, partition,
                                                     DAY_KEY_COLUMNS);
    // The context was built after the last ledger change: the stored forecast is current.
    if (year_table || day_table)
      ledger::derived_stamp::forget(manager.conn(), _profile_id, FORECAST_BEHIND_LEDGER_STAMP);
    if (with_breakdown) _persist_balance_breakdown(manager, *breakdown);
    tx.commit();
  }
  _unsaved.store(false);
  try {
    manager.close();
  } catch (const std::exception&) {
  }
}

void ForecastService::invalidate() {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  invalidate_locked();
}

ForecastServiceTables ForecastService::tables_for(const ForecastEngineSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(_lock);
  _ensure_loaded(settings);
  return {_cache.get(USER_FORECAST_BY_YEAR_TABLE), _cache.get(USER_FORECAST_BY_DAY_TABLE)};
}

}  // namespace corvane::forecast
