// The forecast engine: one forecast context of one profile over the database
// and the rule files.
//
// BaselineForecastEngine binds the engine to the profile's connection and
// fixes the figures every forecast starts from (the clock, the profile's
// transactions, its daily total balances and the current balance).
// ForecastEngine adds the forecast context (version, scenario, preset,
// inflation, excluded categories, balance basis) and every forecast
// operation. The operations live in one source file per concern:
//
//   baseline_forecast_engine.cpp        baseline figures and the preload path
//   forecast_engine_setup.cpp           context, inflation, growth, year tokens, rules in use
//   forecast_engine_balance_split.cpp   actual and implied balance split
//   forecast_engine_reads.cpp           stored-forecast reads, month materialisation, actuals totals
//   forecast_engine_breakdown.cpp       balance rules and the balance breakdown
//   forecast_engine_sources.cpp         rule sources (forecast, actual and balance series)
//   forecast_engine_apply_year.cpp      rule application: payload, periods, year path
//   forecast_engine_apply_month.cpp     rule application: month and day periods
//   forecast_engine_apply_legacy.cpp    rule application: legacy layout
//   forecast_engine_rebuild.cpp         table guarantee, blank tables, rebuild from rules
//
// Forecast tables in memory are `Table`s in one of two layouts:
//   item layout   year table `year`, `type`, `category`, `child`, `amount`;
//                 month table `day` ("YYYY-MM-01"), `type`, `category`, `child`, `amount`
//   legacy layout year table `year`, `income_forecast`, `expenses_forecast`, `eoy_balance_forecast`;
//                 month table `day`, `income_forecast`, `expenses_forecast`, `balance_forecast`
// Tables read from the store carry the columns of both layouts, the context
// tag columns, `profile_id` and `updated_at`.
//
// An engine lives for one piece of work (a request, a rebuild, a scenario
// cell) and belongs to the thread that constructed it; it takes no lock. The
// preloaded transactions and baseline it may share with other engines are
// read-only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/value.h"
#include "forecast/scenario_dimensions.h"
#include "forecast/values.h"
#include "ledger/database_query_manager.h"

namespace corvane::ledger {
struct AccountOpening;
}

namespace corvane::forecast {

// ---- module constants ----------------------------------------------------------

inline constexpr std::string_view USER_FORECAST_BY_YEAR_TABLE = "forecast_by_year_user";
inline constexpr std::string_view USER_FORECAST_BY_DAY_TABLE = "forecast_by_day_user";
inline constexpr std::string_view USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE =
    "forecast_balance_breakdown_by_day_user";
inline constexpr std::string_view FORECAST_BALANCE_RULES_ENGINE_TABLE = "forecast_balance_rules_engine";

// Per-row totals of the older layout of the user forecast tables.
inline constexpr std::array<std::string_view, 4> LEGACY_FORECAST_COLUMNS = {
    "income_forecast", "expenses_forecast", "balance_forecast", "eoy_balance_forecast"};

inline constexpr std::string_view DEFAULT_PRESET_SCENARIO = "Custom";
inline constexpr double DEFAULT_INFLATION_PCT = 2.0;

// Years a year token may resolve to: EARLIEST_PLAN_YEAR up to the engine's
// end year plus PLAN_YEAR_MARGIN. A token outside them fails its rule.
inline constexpr std::int64_t EARLIEST_PLAN_YEAR = 1900;
inline constexpr std::int64_t PLAN_YEAR_MARGIN = 100;

// The default last forecast year: the calendar year of the first call (the
// program's start, in practice) plus 50.
std::int64_t default_end_year();

// The category names of a category filter text: split at ",", each piece
// trimmed, empty pieces dropped, order and repeats kept. Empty: all categories.
std::vector<std::string> _parse_multi_category(std::string_view category_filter);

// A year token that resolves outside the plan years (or whose offset does not
// fit a whole number): the rule that holds it fails with this message.
class PeriodTokenError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- baseline figures --------------------------------------------------------------

// The parsed columns of a profile's transactions that forecasts select on
// (defined in forecast_engine_internal.h). Read-only once built; shared by
// the engines of one profile.
struct TransactionFacts;

// What one engine hands to the next of the same profile so that the ledger is
// read once: the daily total-balance table and the current balance, as the
// engine held them after construction.
struct BaselineSnapshot {
  std::shared_ptr<const Table> total_balance_by_day;  // null reads as the empty table
  std::optional<double> current_balance;
  // The openings of account_openings() below; null when not read (a
  // snapshot of an earlier build's engine).
  std::shared_ptr<const std::vector<ledger::AccountOpening>> account_openings;
};

// Facts a forecast service holds from an earlier engine, with the mark of
// the ledger's held-facts scope they were read under (see
// ledger::refresh_state::Scope::HeldFacts).
struct EarlierFacts {
  std::shared_ptr<const TransactionFacts> facts;
  std::string mark;
};

class BaselineForecastEngine : public ledger::DatabaseQueryManager {
 public:
  // Opens the profile's connection (the whole schema set-up), reads the clock
  // once, and takes the transaction facts and the baseline from the
  // preloaded inputs when given (facts before a transactions table), else
  // from the database. Failures of the schema set-up and of the transaction
  // read reach the caller.
  BaselineForecastEngine(const std::filesystem::path& db_path, const std::filesystem::path& config_path,
                         std::int64_t end_year, const Value& profile_id,
                         std::shared_ptr<const TransactionFacts> preloaded_facts,
                         const std::shared_ptr<const Table>& preloaded_transactions,
                         const std::optional<BaselineSnapshot>& preloaded_baseline,
                         const std::optional<EarlierFacts>& earlier_facts = std::nullopt, bool mark_facts = false);
  ~BaselineForecastEngine() override;

  // Without preloaded facts: when `earlier_facts` is given and its mark
  // still stands (no row they came from changed since, rows were only
  // appended), the engine's facts are those facts with the appended rows'
  // facts added: what a read of every row gives. Otherwise every row is
  // read, under a new mark when `mark_facts` (or `earlier_facts`) asks for
  // one. The mark the engine's facts stand under: empty when none was set
  // (preloaded facts, a mark that could not be written).
  const std::string& facts_mark() const { return facts_mark_; }
  // Whether the facts are earlier facts with the appended rows added.
  bool facts_appended() const { return facts_appended_; }

  std::int64_t end_year() const { return end_year_; }
  std::int64_t current_year() const { return current_year_; }
  // "Today" for the whole engine.
  std::chrono::year_month_day current_date() const { return current_date_; }

  // The facts of the profile's transactions (of the transaction view, or of
  // the preloaded table). Shared with other engines: never changed in place.
  std::shared_ptr<const TransactionFacts> shared_facts() const { return transaction_facts_; }

  // The transactions as a table of the view's columns: the preloaded table,
  // else read from the view at the first call (the engine keeps only their
  // facts otherwise); an empty table with `date`, `amount`,
  // `income_or_expense`, `is_transfer` when there are none. Forecasts never
  // read it.
  const Table& all_transactions();
  std::shared_ptr<const Table> shared_transactions();

  // The profile's daily total balances ordered by day; `day` and
  // `total_balance` only when nothing could be read.
  const Table& total_balance_by_day() const { return *total_balance_by_day_; }
  std::optional<double> current_balance() const { return current_balance_; }
  BaselineSnapshot baseline_snapshot() const { return {total_balance_by_day_, current_balance_, account_openings_}; }
  // The first reported balances (as the ledger's balance series read them)
  // of the balance-bearing accounts (institutions of the checking rows or of
  // the balance statements) first reported after the first day of the
  // daily total balances, and of every checking account whose balance comes
  // from its rows: the preloaded list, else read from the ledger with the
  // daily total balances; empty when that read fails.
  const std::vector<ledger::AccountOpening>& account_openings();

  // The profile's rows of daily_total_balances (else of the older
  // total_balance_by_day), every column, ordered by day, read afresh; the
  // empty `day`/`total_balance` table when neither exists or the read fails.
  Table _load_total_balance_by_day();
  // The facts of the profile's rows of the transaction view, read straight
  // from the columns a forecast reads (no table of them is kept).
  std::shared_ptr<const TransactionFacts> _load_transactions();
  // The earlier facts with the facts of the actual rows appended since
  // they were read; null when their mark no longer stands, the view or the
  // columns read differ, or the rows appended are not all that changed.
  std::shared_ptr<const TransactionFacts> _append_transactions(const EarlierFacts& earlier);
  // The total balance of the latest readable day on or before today, else of
  // the latest day; none when the table has no usable row.
  std::optional<double> _get_current_balance_from_rollup(const Table& total_balance_by_day) const;
  // The row that total comes from: its day, its total, and whether it is the
  // table's latest readable day.
  struct RollupBalanceDay {
    std::chrono::sys_days day;
    double total = 0.0;
    bool latest = false;
  };
  std::optional<RollupBalanceDay> _current_balance_row(const Table& total_balance_by_day) const;

 protected:
  std::int64_t end_year_ = 0;
  std::int64_t current_year_ = 0;
  std::chrono::year_month_day current_date_{};
  std::shared_ptr<const TransactionFacts> transaction_facts_;
  std::shared_ptr<const Table> all_transactions_;  // preloaded, or read on demand
  std::shared_ptr<const Table> total_balance_by_day_;
  std::optional<double> current_balance_;
  std::shared_ptr<const std::vector<ledger::AccountOpening>> account_openings_;  // preloaded, or read on demand
  std::string facts_mark_;
  bool facts_appended_ = false;
};

// ---- forecast context ------------------------------------------------------------

// The named settings of an engine, as the forecast service and the API hand
// them over. Anything left unset takes the engine's fallback.
struct ForecastEngineSettings {
  std::optional<std::int64_t> end_year;         // unset: default_end_year()
  std::optional<std::int64_t> retirement_year;  // unset: the saved value, else none
  std::optional<double> inflation_pct;          // unset or NaN: the saved value, else 2.0; clamped to 0..100
  std::optional<bool> inflation_adjusted;       // unset: false
  std::optional<std::string> forecast_version;  // trimmed; unset: ""
  std::optional<ScenarioSelection> scenario_selection;  // normalised; unset: the baseline
  std::optional<std::string> preset_scenario;           // trimmed; unset or blank: "Custom"
  // An unset entry, or one blank after trimming, stands for transactions
  // without a category.
  std::optional<std::vector<std::optional<std::string>>> excluded_categories;

  bool operator==(const ForecastEngineSettings&) const = default;
};

// Settings from a JSON mapping of the named settings (`end_year`,
// `retirement_year`, `inflation_pct`, `inflation_adjusted`,
// `forecast_version`, `scenario_selection`, `preset_scenario`,
// `excluded_categories`), values as requests carry them: a retirement or end
// year that is not a whole number, an inflation that is null, blank text or
// not a number, and a selection that is not a mapping are left unset; texts
// are taken as text; `inflation_adjusted` by its truth value; an
// `excluded_categories` that is not a list is left unset (its null entries
// stay unset entries). Unknown keys are ignored.
ForecastEngineSettings engine_settings_from_json(const Json& settings);

// What an engine may take over from an earlier engine of the same profile:
// the transactions as a table of the view's columns (parsed by the engine)
// or as the facts an earlier engine parsed (`shared_facts()`), which win.
struct EnginePreload {
  EnginePreload(std::shared_ptr<const Table> transactions_ = nullptr,
                std::optional<BaselineSnapshot> baseline_ = std::nullopt,
                std::shared_ptr<const TransactionFacts> facts_ = nullptr)
      : transactions(std::move(transactions_)), baseline(std::move(baseline_)), facts(std::move(facts_)) {}

  std::shared_ptr<const Table> transactions;
  std::optional<BaselineSnapshot> baseline;
  std::shared_ptr<const TransactionFacts> facts;
  // Without facts: earlier facts to add the appended rows to, and whether
  // a read of every row sets a mark for the next engine (see
  // BaselineForecastEngine::facts_mark).
  std::optional<EarlierFacts> earlier_facts;
  bool mark_facts = false;
};

// One year of the growth-rate series.
struct GrowthRateYear {
  std::int64_t year = 0;
  std::int64_t year_from_present = 0;
  double stocks_pct = 0.0;
  double bonds_pct = 0.0;
  double inflation_pct = 0.0;
  bool operator==(const GrowthRateYear&) const = default;
};

// ---- balance split ---------------------------------------------------------------

// Total, checking, credit-card (debt, never above 0) and investment balances.
struct BalanceSplit {
  std::optional<double> total;
  std::optional<double> checking;
  std::optional<double> credit_card;
  std::optional<double> investment;
  bool operator==(const BalanceSplit&) const = default;
};

// The latest split: checking, credit card and investment only.
struct LatestBalanceSplit {
  std::optional<double> checking;
  std::optional<double> credit_card;
  std::optional<double> investment;
  bool operator==(const LatestBalanceSplit&) const = default;
};

// One day of a balance series ("YYYY-MM-DD").
struct BalanceDay {
  std::string day;
  double checking_balance = 0.0;
  double credit_card_balance = 0.0;
  double investment_balance = 0.0;
  double total_balance = 0.0;
  bool operator==(const BalanceDay&) const = default;
};
using BalanceSeries = std::vector<BalanceDay>;

// As a table with the columns `day`, `checking_balance`,
// `credit_card_balance`, `investment_balance`, `total_balance`.
Table balance_series_table(const BalanceSeries& series);

// ---- yearly totals -------------------------------------------------------------

// One value per year of a closed range, ascending.
struct YearSeries {
  std::int64_t first_year = 0;
  std::vector<double> values;

  std::int64_t last_year() const { return first_year + static_cast<std::int64_t>(values.size()) - 1; }
  // The value of a year; 0.0 outside the range.
  double at(std::int64_t year) const;
  bool operator==(const YearSeries&) const = default;
};

struct YearTotalsBySign {
  YearSeries income;    // magnitudes
  YearSeries expenses;  // magnitudes
};

struct RollupYearTotals {
  YearSeries income;
  YearSeries expenses;
  YearSeries net;
};

// The same of a span of days.
struct RollupWindowTotals {
  double income = 0.0, expenses = 0.0, net = 0.0;
};

// A forecast line: the type, category and child its rows carry.
struct ForecastLineKey {
  std::string type, category, child;
  auto operator<=>(const ForecastLineKey&) const = default;
  bool operator==(const ForecastLineKey&) const = default;
};

// A year whose actual totals a rule read while the profile's history (its
// first to its last actual row, all accounts) covers only part of it: the
// totals were scaled to the whole year by days_in_year / covered_days. Or
// days of the history stand in for it (see StandInWindow): for a year wholly
// before a history shorter than a year, or covered in part by one that ends
// in it, the whole history; for a year covered in part with statements after
// it, the latest 365 days. A history shorter than a year stands in by the
// calendar months it covers whole, scaled by 12 / covered_months, and by its
// days, scaled the same way as a year's, only when it covers no whole month.
struct ScaledYear {
  std::int64_t year = 0;
  int covered_days = 0;  // of the year, or of the days standing in for it; both ends counted
  int days_in_year = 365;
  std::set<ForecastLineKey> lines;  // the lines whose rules read it
  std::optional<std::string> stand_in_from;  // the first day standing in, "YYYY-MM-DD"
  std::optional<std::string> stand_in_to;    // the last one ("YYYY-MM-DD"), for the latest days of the history
  int covered_months = 0;  // the whole months standing in, from stand_in_from's; 0 when days do
  bool operator==(const ScaledYear&) const = default;
};

// The days of the history whose actual totals stand in for a year's, in days
// since 1970-01-01, both counted, and the factor that makes them a year.
struct StandInWindow {
  std::int64_t first_day = 0, last_day = 0;
  int days = 0;
  double factor = 1.0;       // days_in_year / days when fewer than a year, 12 / months for whole months, else 1
  bool latest_days = false;  // the latest days of a history running past a year it covers in part
  int months = 0;            // whole calendar months first_day..last_day, when they stand in; else 0
};
// How many of the latest days of the history stand in for a year it covers in part.
inline constexpr int kStandInDays = 365;

// The actual income and expense magnitudes of a span of days.
struct WindowTotalsBySign {
  double income = 0.0, expenses = 0.0;
};
using ScaledYears = std::map<std::int64_t, ScaledYear>;

// ---- balance rules and breakdown -------------------------------------------------

// One balance rule as read for computing.
struct BalanceRuleRow {
  std::optional<std::string> rule_id;  // none for the built-in defaults
  std::optional<std::int64_t> sort_order;
  std::string account = "checking";  // "checking", "credit_card", "investment" or any other text (matches nothing)
  std::string minmax = "max";        // "min" or "max"
  std::string mode = "value";        // "value" or "percent_of"
  std::string basis = "income";      // "income", "expenses" or "investments"
  std::optional<double> value;       // none: no bound
  std::optional<double> percent;     // none: no bound
  bool operator==(const BalanceRuleRow&) const = default;
};

// The rules used whenever a profile yields none: checking at most 25 % of
// the year's income, then investment and credit card without bound.
std::vector<BalanceRuleRow> default_balance_rules();

// The rows of a BalanceRulesPayload text, in item order; no rows for text
// that is not JSON, a top level that is not an object, `items` that is not an
// array, and for items that are not objects (which are skipped).
std::vector<BalanceRuleRow> parse_balance_rules_payload(std::string_view payload_json);

// The forecast version and scenario key that tag breakdown rows.
struct BalanceContext {
  std::string forecast_version;
  std::string scenario_key;
  bool operator==(const BalanceContext&) const = default;
};

// The three account balances the allocation works on.
struct AccountBalances {
  double checking = 0.0;
  double credit_card = 0.0;
  double investment = 0.0;
  double sum() const { return checking + credit_card + investment; }
};

// The accounts a balance split as of an anchor day cannot hold, because
// they were first reported after it: each day's additions to the accounts,
// made to a split as a forecast's days reach them.
class LaterOpenings {
 public:
  LaterOpenings() = default;
  // By first day ("YYYY-MM-DD"), ascending.
  explicit LaterOpenings(std::vector<std::pair<std::string, AccountBalances>> by_day) : by_day_(std::move(by_day)) {}
  // Adds to `balances` and `running_total` the accounts first reported in
  // the month of `day` ("YYYY-MM-DD", a month's row) or before it that were
  // not added yet: a month's row is its end-of-month balance, so an account
  // first reported on the 15th or the 31st joins that month's row.
  void add_through(std::string_view day, AccountBalances& balances, double& running_total) {
    const std::string_view month = day.substr(0, 7);
    for (; next_ < by_day_.size() && std::string_view(by_day_[next_].first).substr(0, 7) <= month; ++next_) {
      const AccountBalances& a = by_day_[next_].second;
      balances.checking += a.checking;
      balances.investment += a.investment;
      running_total += a.checking + a.investment;
    }
  }
  bool empty() const { return by_day_.empty(); }

 private:
  std::vector<std::pair<std::string, AccountBalances>> by_day_;
  std::size_t next_ = 0;
};

// The day a forecast's balances start from when none is known at the end of
// the year before its first year (statements that begin later): the day of
// the latest balance on or before today, "YYYY-MM-DD", and whether that is
// the last day the balances reach.
struct BalancesFrom {
  std::string day;
  bool last_statement_day = false;
  bool operator==(const BalancesFrom&) const = default;
};

// Where a forecast's balances start: the split as of the end of the year
// before its first year (the anchor) with the accounts first reported after
// it, or, when no balance is known there, the latest split on its own day,
// from which only what falls after that day is added.
struct BalanceStart {
  BalanceSplit split;
  std::optional<BalancesFrom> from;  // none: the anchor's split
  std::int32_t from_key = 0;         // YYYYMMDD of from->day
  LaterOpenings later;               // accounts joining after the start
  // How much of a forecast day's figures ("YYYY-MM-DD" as YYYYMMDD) the
  // balances take: all of them from the anchor; from a later day, none of a
  // day before its month (none is shown), for its month's row (the 1st,
  // which holds the whole month) the share of the month's days after it,
  // for another day of its month all of it when after it (none before), and
  // all of every later month. None: the day is before the start.
  std::optional<double> part_after(std::int32_t day_key) const;
};

// One year's bases of percentage caps.
struct YearTotals {
  double income = 0.0;
  double expenses = 0.0;
  double investments = 0.0;
};

// ---- rule application and rebuild ------------------------------------------------

// A year table and its month table.
struct ForecastTables {
  Table by_year;
  Table by_day;
};

// Income and expense magnitudes per requested month.
struct MonthIncomeExpense {
  std::vector<double> income;
  std::vector<double> expenses;
};

// The balances of one row of a balance table; an absent or null column unset.
struct BalanceRow {
  std::optional<double> checking_balance;
  std::optional<double> investment_balance;
  std::optional<double> credit_card_balance;
  std::optional<double> total_balance;
};

// A rule the rule application refuses; the message is one of the fixed texts
// of the rule application.
class ForecastRuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why a rule payload cannot be applied: the field it concerns ("target.from",
// "value", ...; empty for the payload as a whole) and the reason in plain words.
struct RuleProblem {
  std::string field;
  std::string message;
};

// ---- the engine ------------------------------------------------------------------

class ForecastEngine : public BaselineForecastEngine {
 public:
  // Constructs the base, then fixes the context: the caller's settings, with
  // the saved forecast_ui_parameters row filling in a retirement year and an
  // inflation the caller left out; the balance basis comes from the saved row
  // alone. Bad or missing settings never fail the construction.
  explicit ForecastEngine(const std::filesystem::path& db_path, const Value& profile_id = Value(1),
                          const ForecastEngineSettings& settings = {}, const EnginePreload& preload = {},
                          const std::filesystem::path& config_path = {});
  ~ForecastEngine() override;

  // ---- context (fixed at construction) ----
  std::optional<std::int64_t> retirement_year() const { return retirement_year_; }
  double inflation_pct() const { return inflation_pct_; }
  bool inflation_adjusted() const { return inflation_adjusted_; }
  const std::string& forecast_version() const { return forecast_version_; }
  const ScenarioSelection& scenario_selection() const { return scenario_selection_; }
  const std::string& scenario_key() const { return scenario_key_; }
  const std::string& preset_scenario() const { return preset_scenario_; }
  // Whether the preset, trimmed, is "custom" in any letter case.
  bool is_custom_preset() const;
  const std::string& balance_basis() const { return balance_basis_; }  // "actuals" or "implied"
  const std::set<std::string>& excluded_categories() const { return excluded_categories_; }
  bool exclude_uncategorized() const { return exclude_uncategorized_; }

  // ---- set-up and context ----
  // A copy with `forecast_version`, `forecast_scenario` (the scenario key),
  // `preset_scenario` and `profile_id` set on every row (added when missing).
  Table _tag_user_forecast_df_with_context(const Table& table) const;
  std::optional<Table> _tag_user_forecast_df_with_context(const std::optional<Table>& table) const;
  // The preset's inflation for the year (anchored on current_year) when the
  // preset is not "Custom" and has a row; otherwise the flat inflation.
  double _inflation_pct_for_year(std::optional<std::int64_t> year = std::nullopt) const;
  // The rate as entered when inflation-adjusted, else plus the year's
  // inflation; an unset rate counts as 0.0.
  double _effective_growth_rate_pct(std::optional<double> growth_rate_pct,
                                    std::optional<std::int64_t> year = std::nullopt) const;
  // Stock, bond and inflation rates year by year from start to end (swapped
  // when reversed): from the active yearly growth rules under "Custom", from
  // the preset table otherwise (years without a row left out).
  std::vector<GrowthRateYear> resolve_growth_rates_series(std::int64_t start_year, std::int64_t end_year);
  // The key with a year token ("@end_year", "@current_year", "@retirement"
  // and their variants, with an optional +N or -N) replaced by its year, in
  // year periods only (an unset period type is a year period). Anything else
  // comes back trimmed and unchanged. Throws PeriodTokenError when a token
  // resolves outside EARLIEST_PLAN_YEAR .. end_year + PLAN_YEAR_MARGIN.
  std::string _resolve_period_key_tokens(std::optional<std::string_view> key,
                                         std::optional<std::string_view> period_type = std::nullopt) const;
  // The plan years a token may resolve to: (EARLIEST_PLAN_YEAR, end_year + PLAN_YEAR_MARGIN).
  std::pair<std::int64_t, std::int64_t> _plan_year_window() const;
  // The rules the engine uses, in application order (a JSON list of rule
  // records): with `seed`, the seed rules that apply to the selection;
  // otherwise the active rules for the selection, else every universal
  // non-ignored live and seed rule. A profile whose live list is empty while
  // every seed rule is ignored first gets the seed rules, ignore flags
  // cleared, saved as its live partition.
  Json _load_parameter_rules(bool seed = false);

  // ---- balance split ----
  // (total, checking, credit card, investment) as of a day; from the implied
  // series when the basis is "implied".
  BalanceSplit _load_actual_balance_breakdown_asof(std::string_view day);
  // (checking, credit card, investment) as of today, with the current
  // balance as the total.
  LatestBalanceSplit _load_latest_actual_balance_breakdown();
  std::string _current_ymd() const;
  // The accounts first reported after `anchor` (YYYY-MM-DD), which a split
  // as of the anchor holds none of: each adds, on its first day, its
  // balance before that day's rows (a checking account; 0 for one whose
  // balance comes from its rows) or its first reported balance (a
  // brokerage's balance statement) to its account.
  LaterOpenings _openings_after(std::string_view anchor);
  // The balances a forecast whose first year is `first_year` starts from
  // (see BalanceStart): as of 31 December of the year before when a split is
  // known there; else the latest split, on the day of the current balance (of
  // the implied series' day for today under the "implied" basis). The split
  // may lack parts: callers decide what a missing one means.
  BalanceStart _balance_start(std::int64_t first_year);
  // The implied daily series, every calendar day from the first day of the
  // total-balance table to the last day with a cash flow or balance.
  BalanceSeries _build_implied_balance_by_day();
  // The implied series, built at the first call of the engine and reused.
  BalanceSeries _get_implied_balance_by_day();
  BalanceSplit _implied_breakdown_asof(std::string_view day);
  std::optional<double> _implied_total_balance_asof(std::string_view day);

  // ---- stored-forecast reads, month materialisation, actuals totals ----
  // The profile's stored tables (every column, whatever their context tags),
  // ordered by year or day, with empty legacy columns stripped; the empty
  // legacy-layout table when the table is missing or the read fails. With
  // `refresh_if_missing`, ensure_user_forecast_tables runs first (its
  // failures reach the caller).
  Table get_user_forecast_by_year(bool refresh_if_missing = true);
  Table get_user_forecast_by_day(bool refresh_if_missing = true);
  // Drops the legacy columns of an item-layout table when none of them holds
  // a number.
  static Table _strip_dead_legacy_columns(const Table& table);
  // The month table of a year table of either layout.
  Table _materialize_day_from_year_table(const Table& by_year) const;
  // A legacy month table with `balance_forecast` recomputed from the current
  // balance and the running net of the months from tomorrow on.
  Table _recompute_balance_from_income_expense(const Table& by_day) const;
  static int _days_in_year(std::int64_t year);
  // Trimmed; "Other" when absent or empty.
  static std::string _normalize_cashflow_category(std::optional<std::string_view> category);
  // Yearly income and expense magnitudes of the actual transactions (no
  // transfers, stock sales or split and amortised parents), optionally
  // filtered by category text and vendor code; memoised per engine.
  YearTotalsBySign _actuals_yearly_totals_by_sign(std::int64_t start_year, std::int64_t end_year,
                                                  std::string_view category = {}, std::string_view vendor = {});
  // Yearly signed net investment income, with the same selection; memoised.
  YearSeries _actuals_yearly_totals_investments_net_income(std::int64_t start_year, std::int64_t end_year,
                                                           std::string_view category = {},
                                                           std::string_view vendor = {});
  // Yearly income, expenses and net from the cash-flow rollups; read at
  // every call.
  RollupYearTotals _actuals_yearly_totals_from_rollups(std::int64_t start_year, std::int64_t end_year);
  RollupWindowTotals _actuals_window_totals_from_rollups(std::int64_t first_day, std::int64_t last_day);
  // The actual totals of the days first_day..last_day (days since
  // 1970-01-01, both counted), counted as the yearly ones are: income and
  // expense magnitudes, and the signed investment income.
  WindowTotalsBySign _actuals_window_totals_by_sign(std::int64_t first_day, std::int64_t last_day,
                                                    std::string_view category = {}, std::string_view vendor = {});
  double _actuals_window_total_investments_net_income(std::int64_t first_day, std::int64_t last_day,
                                                      std::string_view category = {}, std::string_view vendor = {});
  // The days of the year that the profile's history covers: from the first
  // to the last day of its actual rows (every account; derived rows left
  // out), both days counted. 0 outside the history or without actual rows.
  int _history_days_covered(std::int64_t year);
  // The days of the history whose totals stand in for the year's: for a year
  // wholly before a history shorter than it, or covered in part by one that
  // ends in it, the whole history; for a year the history covers in part and
  // runs past, the latest 365 days of the history (all of it when shorter),
  // ending on its last day. A whole history shorter than a year stands in by
  // the calendar months it covers whole (from the first day of each to its
  // last), when there is one. None for any other year (a year a history of a
  // year or more ends in is scaled by its own days). The one place that
  // chooses the base window of a year.
  std::optional<StandInWindow> _stand_in_window(std::int64_t year);
  // Scales each yearly actual total (of the years first_year, first_year + 1,
  // ...) of a year the history covers only in part to the whole year
  // (x days in the year / days covered), noting the year as read by the
  // `reader` line. A year with a stand-in window (above) takes the window's
  // total instead, scaled to a year when the window is shorter (`read` gives
  // the unscaled total of a span of days; without it only the note is
  // taken). Years covered whole, and years the history does not reach
  // otherwise, stay as they are.
  using WindowTotalReader = std::function<double(std::int64_t first_day, std::int64_t last_day)>;
  void _scale_to_whole_years(std::int64_t first_year, std::vector<double>& values, const ForecastLineKey& reader,
                             const WindowTotalReader& read = {});
  // The years this engine's rule applications scaled, since the start of its
  // last rebuild.
  const ScaledYears& scaled_years() const { return scaled_years_; }
  // The years the year rules among `rules` (ignored ones left out) scale when
  // applied, found without applying them.
  ScaledYears _scaled_years_of_rules(const Json& rules);

  // ---- balance breakdown ----
  // Makes sure the breakdown table and its context index exist; failures ignored.
  void _ensure_user_forecast_balance_breakdown_table();
  // (forecast version, scenario key) of the engine.
  BalanceContext _get_default_balance_rules_context() const;
  // The profile's balance rules (the context selects nothing).
  std::vector<BalanceRuleRow> _load_balance_rules_engine_rows(const BalanceContext& ctx);
  // The per-day split of the forecast's running balance into checking,
  // credit card and investment, as a table (`profile_id`,
  // `forecast_version`, `forecast_scenario`, `day`, `checking_balance`,
  // `credit_card_balance`, `investment_balance`, `total_balance`); none when
  // there is no forecast day or no starting balance. `cached_by_day` and
  // `cached_by_year` stand in for the stored tables (null: read them). With
  // `persist` the context's stored rows are replaced.
  std::optional<Table> refresh_user_forecast_balance_breakdown(const std::optional<BalanceContext>& ctx = std::nullopt,
                                                               const Table* cached_by_day = nullptr,
                                                               const Table* cached_by_year = nullptr,
                                                               bool persist = true);
  // The later day the last breakdown computed here started from (its rows
  // begin in that day's month); none when it started from the anchor's
  // split or none was computed.
  const std::optional<BalancesFrom>& balances_from() const { return balances_from_; }
  // Allocation routines; `year_totals` null means a year without totals.
  // The cap of a rule; none for no bound.
  static std::optional<double> _cap_for_rule(const BalanceRuleRow& rule, const YearTotals* year_totals);
  // Fills accounts up to their caps in rule order; the rest goes to the last
  // rule's account (investment when no rule names an account).
  static void _deposit(const std::vector<BalanceRuleRow>& rules, AccountBalances& balances, double amount,
                       const YearTotals* year_totals);
  // Draws `amount` (a magnitude) from asset accounts down to their floors,
  // lowest priority first; the rest becomes card debt.
  static void _withdraw(const std::vector<BalanceRuleRow>& rules, AccountBalances& balances, double amount,
                        const YearTotals* year_totals);
  static double _asset_floor(const BalanceRuleRow& rule, std::optional<double> cap);
  // One step of a day's (or month's) net: the running total grows by it, it
  // is deposited or withdrawn, drift against the running total goes to
  // investment and a positive card balance moves into investment.
  static void _allocation_step(const std::vector<BalanceRuleRow>& rules, AccountBalances& balances,
                               double& running_total, double net, const YearTotals* year_totals);

  // ---- rule sources ----
  std::vector<double> _forecast_year_series(const Table& by_year, const std::vector<std::int64_t>& years,
                                            std::string_view metric, std::string_view category,
                                            std::string_view child) const;
  std::vector<double> _forecast_day_series(const Table& by_day,
                                           const std::vector<std::chrono::year_month_day>& month_starts,
                                           std::string_view metric, std::string_view category,
                                           std::string_view child) const;
  // Actual income and expense magnitudes of the transactions in the window,
  // placed on the requested month starts.
  MonthIncomeExpense _actuals_month_series(std::chrono::year_month_day first_day,
                                           std::chrono::year_month_day last_day,
                                           const std::vector<std::chrono::year_month_day>& month_starts,
                                           bool apply_filters, std::string_view category, std::string_view child);
  static double _select_balance_component_row(const BalanceRow& row, std::string_view group,
                                              std::string_view component);
  std::vector<double> _actuals_balance_year_end_series(const std::vector<std::int64_t>& years,
                                                       std::string_view group, std::string_view component);
  std::vector<double> _forecast_balance_year_end_series(const std::vector<std::int64_t>& years,
                                                        std::string_view group, std::string_view component);

  // ---- rule application ----
  // Applies one rule payload to the year and month tables (handed over, or
  // the stored ones) and gives the new pair; with `persist` the pair replaces
  // the profile's stored tables. Bad payloads throw ForecastRuleError.
  ForecastTables apply_override(const Json& payload, bool persist = true, bool ensure_tables = true,
                                const Table* by_year_user = nullptr, const Table* by_day_user = nullptr,
                                bool materialize_day = true);
  // The first reason the rule application would refuse the payload, or none:
  // as the override stores it and every rebuild applies it when
  // `as_stored_rule`, else as sent (the preview). Reads nothing but the
  // engine's years; a range ending before the current year is refused too.
  std::optional<RuleProblem> check_rule_payload(const Json& payload, bool as_stored_rule) const;
  // (first day, last day) of a period of the type ("day", "month", "year").
  std::pair<std::chrono::year_month_day, std::chrono::year_month_day> _period_to_range(
      std::string_view period_type, std::string_view key) const;
  // A whole number from -50 to 0: an offset in years; none otherwise.
  static std::optional<std::int64_t> _parse_relative_year_offset(std::string_view text);
  // "Income", "Expenses", "Investments Net Income", or "" for other metrics.
  static std::string _normalize_type_from_metric(std::string_view metric);
  // Item layout: an `amount` column and neither `income_forecast` nor `expenses_forecast`.
  static bool _is_new_schema(const Table& by_year);
  // The amount to store for the target type: an "Expenses" amount as its
  // magnitude unless `negative`; others unchanged; non-numbers as 0.0.
  static double _amount_for_target_type(std::string_view target_type, std::optional<double> amount,
                                        bool negative = false);
  // Infinities and missing values as nulls.
  static Table _sanitize_df(const Table& table);
  static Table _empty_year_df();
  static Table _empty_day_df();

  // ---- rebuild from rules ----
  std::pair<std::int64_t, std::int64_t> _extract_rule_year_bounds(const Json& rules) const;
  ForecastTables _create_blank_forecast_dfs(std::int64_t start_year, std::int64_t end_year) const;
  void _initialize_user_forecast_tables_blank(std::int64_t start_year, std::int64_t end_year);
  static Json _rule_to_payload(const Json& rule);
  // Stores the blank tables when the profile has no rules, or the rebuild
  // when a user table is missing. The second form also gives the rules read.
  void ensure_user_forecast_tables();
  Json ensure_user_forecast_tables_and_read_rules();
  ForecastTables rebuild_user_forecast_from_parameters(const Json& rules, bool reset_user = true,
                                                       bool persist = true);
  void initialize_user_forecast_from_seed_parameters();

 
  using TransactionFacts = forecast::TransactionFacts;
  // Sparse implied series: the balances after each day with a cash flow
  // (the anchor day first) and the series' last day.
  struct ImpliedSeries;

 protected:
  // Built at the first use of the engine.
  const TransactionFacts& transaction_facts();
  const ImpliedSeries& implied_series();
  ImpliedSeries build_implied_series();

  std::optional<std::int64_t> retirement_year_;
  double inflation_pct_ = DEFAULT_INFLATION_PCT;
  bool inflation_adjusted_ = false;
  std::string forecast_version_;
  ScenarioSelection scenario_selection_;
  std::string scenario_key_;
  std::string preset_scenario_{DEFAULT_PRESET_SCENARIO};
  bool custom_preset_ = true;  // the preset is "Custom" (folded); fixed at construction
  std::string balance_basis_ = "actuals";
  std::set<std::string> excluded_categories_;
  bool exclude_uncategorized_ = false;

  bool _in_implied_build = false;
  std::shared_ptr<const ImpliedSeries> _implied_balance_by_day_cache;

  ScaledYears scaled_years_;
  std::optional<BalancesFrom> balances_from_;
};

}  // namespace corvane::forecast
