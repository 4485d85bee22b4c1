// The forecast service: for one (profile, database file) pair, the user
// forecast of one forecast context held in memory (its year table, month
// table and balance breakdown by day), loaded from the store or rebuilt from
// the rule files, and written to the database only by `save`.
//
// The service computes nothing itself: every load, rebuild and breakdown
// runs through a ForecastEngine made for the requested context. The first
// engine of a service reads the profile's transactions and baseline figures;
// later engines take them over, until `invalidate` drops them. The engine
// after a change of the ledger that only appended rows adds the appended
// rows' facts to the dropped ones instead of reading every row again.
//
// Thread-safety: the registry has its own lock, and each service guards its
// whole state with one lock of its own, held for each call from start to end
// (engine construction and rebuild included), so two calls on one service
// never interleave. A caller that needs several calls to see one context
// (a read that takes the month table and then the breakdown) holds `hold()`
// across them. Services are handed out as shared pointers: a service taken
// before `invalidate_all` keeps working for its holder, outside the registry.
//
// Lock order: a service's lock may be held while the live rule file's lock is
// taken (rule loading, the override callback); never call into a service
// while holding LiveRulesLock, and never call invalidate_all while holding a
// service (it takes every registered service's lock in turn).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"
#include "forecast/forecast_cache.h"
#include "forecast/forecast_engine.h"
#include "forecast/values.h"

namespace corvane::ledger {
class DatabaseInsertManager;
}

namespace corvane::forecast {

// Stands for a null entry among the excluded categories of a context key:
// NUL, "NONE", NUL.
inline constexpr std::string_view EXCLUDED_CATEGORY_NULL_MARKER{"\0NONE\0", 6};

// The identity of a forecast context in the service's cache. The end year and
// the retirement year are not part of it: reads that differ only in them
// share one cached context.
struct ForecastContextKey {
  std::string forecast_version;                  // trimmed; "" when unset
  std::string scenario_key;                      // of the selection; "" for the baseline
  std::string preset_scenario;                   // trimmed; "Custom" when unset or blank
  bool inflation_adjusted = false;               // false when unset
  std::optional<double> inflation_pct;           // unset (or NaN): none
  std::vector<std::string> excluded_categories;  // distinct, ascending, trimmed; null entries as the marker
  bool operator==(const ForecastContextKey&) const = default;
};

// The year table and month table of a rebuilt context.
struct ForecastServiceTables {
  std::shared_ptr<const Table> by_year;
  std::shared_ptr<const Table> by_day;
};

// Stores a rule payload (a ForecastRulePayload) as a live rule of the
// service's profile; a failure it throws ends the override before any rebuild.
using UpsertRuleFn = std::function<void(const Json& payload)>;

// An override payload that the rule application would refuse, refused before
// anything was stored.
class RuleRefused : public std::invalid_argument {
 public:
  explicit RuleRefused(RuleProblem problem) : std::invalid_argument(problem.message), _problem(std::move(problem)) {}
  const RuleProblem& problem() const { return _problem; }

 private:
  RuleProblem _problem;
};

// The name under which the stamp table notes that a profile's stored forecast
// was built before a change of its ledger.
inline constexpr std::string_view FORECAST_BEHIND_LEDGER_STAMP = "forecast_behind_ledger";

// The name under which the stamp table keeps the record of the profile's
// stored forecast, written by `save` with the tables: a JSON object with
// "context" (the forecast version, scenario key, preset, inflation settings
// and excluded categories as the engine resolved them), "lines_from" (a
// digest of what the lines were built from: that context, the horizon, the
// retirement year, the balance basis, the balance rules, today's date and
// the rules read),
// "breakdown_from" (a digest of the breakdown's own inputs besides the lines:
// the balance rules and the context's custom rows; null when no breakdown
// was written with the lines), "lines" (a digest of the yearly and monthly
// lines) and "blank" (the lines carry no cash flow). A load takes the stored
// lines only while "lines_from" is what the rules give now and the ledger has
// not changed since (FORECAST_BEHIND_LEDGER_STAMP), and the stored breakdown
// only with them and while "breakdown_from" still holds. A stored forecast
// without a record (written by an earlier build) is taken only for the
// profile's saved context and gets its record at that first load, so that it
// stands until the next change of the rules or the ledger.
inline constexpr std::string_view STORED_FORECAST_RECORD_STAMP = "stored_forecast_record";

// The name under which the stamp table keeps the mark of the profile's
// ledger as the forecast reads it: a new mark at every change of the ledger
// that the forecast follows (history_changed), none before the first.
inline constexpr std::string_view LEDGER_CHANGE_MARK_STAMP = "ledger_change_mark";

// What every scenario-grid cell of the profile is computed from besides its
// own scenario, preset and year, as a digest: the profile's rules (as a
// cell's engine takes them: its live rules, else the seed rules), the
// market presets' rates, its custom rows
// and their values, its balance rules, the saved settings a cell reads
// (inflation, retirement year, birth date, plan end, balance basis), the
// current year and the ledger's change mark. A cell computed under another
// digest is out of date. Failures of the reads count as part of the digest,
// never as an error.
std::string scenario_cell_inputs(db::Connection& conn, std::int64_t profile_id);

// The record of a stored forecast, as read (see STORED_FORECAST_RECORD_STAMP).
struct StoredForecastRecord {
  std::string lines_from;
  std::optional<std::string> breakdown_from;
  std::string lines;
  bool blank = true;
};

class ForecastService {
 public:
  // ---- registry ----
  // The one service of (profile id, database path as given), created on
  // first use. The only way to obtain a service.
  static std::shared_ptr<ForecastService> get(std::int64_t profile_id, const std::filesystem::path& db_path);
  // Clears every registered service (as `invalidate` does) and empties the
  // registry, so the next `get` of any pair creates a new service. Unsaved
  // forecasts are dropped; nothing is written.
  static void invalidate_all();
  // Drops the service of the pair from the registry without saving it (a
  // deleted profile), so the shutdown save never writes it back. A holder
  // keeps a cleared service; the next `get` creates a new one.
  static void remove(std::int64_t profile_id, const std::filesystem::path& db_path);
  // The services registered at this moment (the shutdown save walks them).
  static std::vector<std::shared_ptr<ForecastService>> registered();
  // `save` on every registered service; one failure text per service that
  // failed, the others being saved all the same.
  static std::vector<std::string> save_all();

  std::int64_t profile_id() const { return _profile_id; }
  const std::filesystem::path& db_path() const { return _db_path; }

  // ---- forecast ----
  // Loads the context of the settings when it is not the one held, and gives
  // the cached month table; an empty item-layout month table (`day`, `type`,
  // `category`, `child`, `amount`) when none is cached.
  std::shared_ptr<const Table> get_forecast_by_day(const ForecastEngineSettings& settings = {});
  // The cached breakdown (rows of any context), or null; never loads.
  std::shared_ptr<const Table> get_balance_breakdown();
  // Rebuilds the context of the settings from the active rules into the
  // cache, writing nothing. A failure of the engine, the rules or the
  // rebuild reaches the caller with the previous context still cached.
  ForecastServiceTables refresh(const ForecastEngineSettings& settings = {});
  // The same from the seed rules that apply to the selection.
  ForecastServiceTables reset_to_seed(const ForecastEngineSettings& settings = {});
  // Loads the context (built to `end_year` when it is not the one held),
  // then refreshes it with `end_year` when the cached month table does not
  // reach that year (its last row's year).
  void ensure_horizon(std::int64_t end_year, const ForecastEngineSettings& settings = {});
  // Rebuilds as `refresh` does after dropping the preloaded transactions and
  // baseline (the earlier facts too), so the rebuild reads every row of the
  // ledger as it is now.
  ForecastServiceTables refresh_from_history(const ForecastEngineSettings& settings = {});
  // The profile's ledger changed in what the forecast reads (its transactions,
  // their categories and marks, its balances): forgets the cached context and
  // the preloaded inputs, and notes in the database that the stored forecast
  // predates the change, so that loads rebuild from the rules and the current
  // ledger instead of reading it until a save stores a current one. The
  // forecast then counts as unsaved when it did before, or when the held or
  // the stored one carries any cash flow. Throws when the note cannot be
  // written (the cache is forgotten all the same).
  void history_changed();
  // Checks the payload as the override stores it (RuleRefused when the rule
  // application would refuse it), stores it through the callback, then
  // refreshes. A refused payload or a failing callback leaves the cache
  // exactly as it was.
  ForecastServiceTables apply_override_and_rebuild(const Json& payload, const UpsertRuleFn& upsert_yaml_fn,
                                                   const ForecastEngineSettings& settings = {});
  // The breakdown of the settings' context computed from the cached tables
  // as they are, cached when the engine gives one; null when nothing is
  // loaded (no engine is made) or the computation gives nothing. Failures
  // reach the caller and keep the cached breakdown.
  std::shared_ptr<const Table> recompute_balance_breakdown(const ForecastEngineSettings& settings = {});
  // Writes the cached context in one transaction: the year and month tables
  // replace the profile's partitions, a non-empty cached breakdown its
  // breakdown rows, and the record of what they stand for
  // (STORED_FORECAST_RECORD_STAMP) is written with them. A failure of the tables reaches the caller and leaves
  // everything as it was; a failed breakdown write alone keeps the stored
  // breakdown. Does nothing at all, not even opening the database, when no
  // context is loaded.
  void save();
  // The context's custom rows changed: the held breakdown is computed again
  // from the held lines (dropped when that fails, so that the next read
  // computes it).
  void breakdown_inputs_changed();
  // A saved setting that the forecast reads changed (the balance rules, the
  // retirement year, the plan end, the inflation, the balance basis):
  // forgets the held context and the preloaded baseline (whose current
  // balance follows the basis), keeping the preloaded transactions, so the
  // next read builds what the rules give under the settings as saved now.
  // The forecast then counts as unsaved when it did before, or when the
  // held or the stored one carries any cash flow.
  void saved_settings_changed();
  // Forgets the cached context and the preloaded transactions and baseline.
  // The facts last read stay as the earlier facts that the next engine adds
  // appended rows to while their mark stands (here and in `history_changed`).
  void invalidate();
  // The figures every engine of the service starts from (the profile's
  // transactions and baseline, as `_make_engine` hands them over), read with
  // one engine of the baseline context when none are held. They stay held
  // until the ledger change that `history_changed`, `invalidate`,
  // `refresh_from_history` or `saved_settings_changed` reports (or
  // `invalidate_all`), so an engine made from them sees what a forecast read
  // of the service sees. Failures of the read reach the caller.
  EnginePreload base_figures();
  // A mark of the ledger state the service's figures stand for: unique in
  // the process, and moved on whenever the service drops its held figures
  // for a change of the ledger or of the saved settings. Work that keeps
  // figures of its own across several engines (the Sample's grid) reads
  // the mark before it reads them, and reads them again once the mark of the
  // profile's registered service differs. Read without the service's lock.
  std::uint64_t base_mark() const { return _base_mark.load(); }
  // The checking accounts whose balance comes from their rows (statements
  // that carry no balance), as the figures held read them: a forecast's
  // balances start from 0 before their first days. Empty when no figures
  // are held.
  std::vector<ledger::AccountOpening> checking_from_rows();
  // The year and month tables of the settings' context, loading it (as
  // `get_forecast_by_day` does) when it is not the one held: the forecast a
  // read of these settings shows, for work laid over it (a preview).
  ForecastServiceTables tables_for(const ForecastEngineSettings& settings = {});

  // ---- what Save still has to write ----
  // Whether the forecast a read shows differs from the forecast the database
  // holds (its yearly and monthly lines and amounts, compared by digest):
  // true after an edit, a reset or a rebuild that changed them, and from a
  // change of the ledger that the forecast reads until a rebuild shows it
  // changed nothing; false once saved, when loaded from the store, or when
  // nothing is held. Read without the service's lock.
  bool has_unsaved_forecast() const { return _unsaved.load(); }
  // The same for the registered service of the pair, false when none is
  // registered; registers nothing.
  static bool unsaved_forecast(std::int64_t profile_id, const std::filesystem::path& db_path);

  // Holds this service for a sequence of calls that must see one context.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> hold();

  // ---- state, for callers that report it and for tests ----
  bool is_loaded();
  std::optional<ForecastContextKey> loaded_context();
  std::shared_ptr<const Table> cached_by_year();
  // The years of the cached context whose actual totals its rules scaled to
  // a whole year (the profile's history covers them only in part); empty
  // when nothing is loaded.
  ScaledYears scaled_years();
  // The later day the held breakdown's balances start from (no balance is
  // known at the end of the year before the forecast's first year); none
  // when they start there, or nothing is held.
  std::optional<BalancesFrom> balances_from();
  // Engines this service has constructed.
  std::int64_t engines_made() const { return _engines_made.load(); }
  // Engines whose transaction facts were the earlier ones with the rows
  // appended since added, instead of a read of every row.
  std::int64_t facts_appended() const { return _facts_appended.load(); }

  ForecastService(const ForecastService&) = delete;
  ForecastService& operator=(const ForecastService&) = delete;
  ~ForecastService();

  // ---- internals ----
  // An engine for the service's profile and database with the settings,
  // handed the preloaded inputs; the first engine's inputs are kept.
  std::unique_ptr<ForecastEngine> _make_engine(const ForecastEngineSettings& settings);
  static ForecastContextKey _context_key(const ForecastEngineSettings& settings);
  // Whether a table carries no cash flow: null or empty; with an `amount`
  // column, no amount other than 0 (non-numbers as 0); otherwise no value
  // other than 0 in the legacy total columns it has.
  static bool _df_is_blank(const Table* table);
  void _ensure_loaded(const ForecastEngineSettings& settings);
  // Replaces every breakdown row of the profile (of all contexts) with the
  // rows of `breakdown` as one unit (a savepoint, inside the caller's
  // transaction when there is one); a failure leaves the stored rows and is
  // not reported (false).
  bool _persist_balance_breakdown(ledger::DatabaseInsertManager& manager, const Table& breakdown);
  // The year of the last row's `day` (its first four characters); none for a
  // null or empty table, one without `day`, or a day that is no year.
  static std::optional<std::int64_t> _max_year_from_df(const Table* table);

 private:
  ForecastService(std::int64_t profile_id, std::filesystem::path db_path);
  // `changed`: the rebuild follows a change of the rules (an edit, a reset,
  // a rule delete), not only a warm-up of what they give.
  // `rules`: the rules the caller read already with `engine` (none: read here).
  ForecastServiceTables rebuild_locked(const ForecastEngineSettings& settings, bool seed, bool changed,
                                       std::unique_ptr<ForecastEngine> engine = nullptr,
                                       const Json* rules = nullptr);
  void invalidate_locked();
  // Notes whether the newly held tables differ from those the database holds
  // for the profile, by the digest of their lines (a failed read counts as a
  // difference). With nothing stored yet, only a change (`changed`, or a
  // ledger change since the stored forecast) leaves something to save.
  void note_unsaved_locked(ForecastEngine& engine, const Table& by_year, const Table& by_day, bool changed);
  // The digest of the stored lines and whether they are blank: kept from the
  // last save or load, else from the stored record, else read from the
  // stored tables once.
  struct StoredLines {
    std::string digest;
    bool blank = true;
  };
  const StoredLines& stored_lines_locked(db::Connection& conn);
  // The record written for a stored forecast of an earlier build (which has
  // none) when it may be taken for the engine's context; none otherwise.
  std::optional<StoredForecastRecord> adopted_record_locked(ForecastEngine& engine, const std::string& lines_from);
  // The breakdown of the given lines, computed with the engine and held with
  // the digest of its inputs; when none comes (a failure, no starting
  // balance) none is held, and the next read computes it.
  void compute_breakdown_locked(ForecastEngine& engine, const Table& by_year, const Table& by_day);

  const std::int64_t _profile_id;
  const std::filesystem::path _db_path;
  ForecastCache _cache;
  std::optional<ForecastContextKey> _loaded_context;
  std::shared_ptr<const TransactionFacts> _cached_facts;
  // The last facts read (or extended) under a mark of the ledger's
  // held-facts scope, kept across the ledger changes that drop
  // `_cached_facts`: while the mark stands, the next engine adds only the
  // rows appended since (see BaselineForecastEngine). Dropped by
  // `refresh_from_history`.
  std::optional<EarlierFacts> _earlier_facts;
  std::optional<BaselineSnapshot> _cached_baseline;
  ScaledYears _scaled_years;
  std::optional<BalancesFrom> _balances_from;  // of the held breakdown
  // What the held context was loaded or built with and from.
  ForecastEngineSettings _held_settings;
  std::string _held_context_text;    // the resolved context, as JSON text
  std::string _held_lines_from;      // digest of the lines' inputs
  std::string _held_breakdown_from;  // digest of the held breakdown's inputs; "" when none is held
  std::optional<StoredLines> _stored_lines;

  std::recursive_mutex _lock;
  std::atomic<std::int64_t> _engines_made{0};
  std::atomic<std::int64_t> _facts_appended{0};
  std::atomic<std::uint64_t> _base_mark;
  std::atomic<bool> _unsaved{false};
};

}  // namespace corvane::forecast
