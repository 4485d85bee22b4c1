// Helpers shared by the source files of the forecast engine: reading table
// cells, day texts and folded keywords the way every engine operation does.
// Not part of the engine's interface.
#pragma once

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/sqlite.h"
#include "common/value.h"
#include "forecast/forecast_engine.h"
#include "ledger/ledger_dates.h"

namespace corvane::forecast::engine_detail {

using ledger::Day;

// A cell as a number: integers and reals (NaN counts as none), decimal text.
inline std::optional<double> cell_number(const Value& v) { return ledger::read_number(v); }
// A cell as text: text itself, numbers in their stored form, null as "".
inline std::string cell_text(const Value& v) {
  auto t = v.text();
  return t ? *t : std::string();
}

// The first `n` bytes of a text (all of it when shorter).
inline std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Four digits, "-", two digits, "-", two digits (the form only, not the calendar).
bool is_ymd_form(std::string_view s);
// Whether the text begins with four digits.
bool begins_with_year(std::string_view s);
// YYYYMMDD of a text of that form, which orders as the day texts do.
std::int32_t ymd_key(std::string_view d);

// Trimmed and lower-cased (Unicode; ASCII text takes a fast path).
std::string fold(std::string_view s);
// Whether fold(s) equals `word` (lower-case ASCII), without building the
// folded text when `s` is ASCII.
bool folds_to(std::string_view s, std::string_view word);
inline std::string fold_cell(const Value& v) { return fold(std::string_view(cell_text(v))); }

// A date cell or text as a calendar day: the ledger's stored date forms.
std::optional<Day> read_date(const Value& v);
std::optional<Day> read_date(std::string_view s);

// "YYYY-MM-DD" of a calendar date / of the first day of a month.
std::string ymd_text(std::chrono::year_month_day d);
std::string month_start_text(std::int64_t year, unsigned month);

// The year of a table cell read as a number, as a whole number (truncated);
// none when the cell is not a number or lies outside -32767..32767.
std::optional<std::int64_t> cell_year(const Value& v);

// Whether a table exists; false when the probe fails.
bool table_exists_quiet(db::Connection& c, std::string_view table);

// A copy of a table without the named columns (those it has); the table
// itself when it has none of them.
Table without_columns(const Table& table, std::span<const std::string_view> names);

// Lower-cased without trimming (Unicode; ASCII text takes a fast path).
std::string lower(std::string_view s);
// Upper-cased (Unicode; ASCII text takes a fast path).
std::string upper(std::string_view s);

}  // namespace corvane::forecast::engine_detail

namespace corvane::forecast {

// The columns of each transaction that the implied series and the actuals
// totals select on, parsed once per profile and held compactly: a forecast
// context keeps them for as long as it lives. Texts are kept once each in a
// dictionary and rows refer to them by index; a missing day or number is
// stored as a sentinel (numbers read from cells are never NaN).
struct TransactionFacts {
  enum class Component : std::uint8_t { Checking, CreditCard, Investment };
  // `income_or_expense` exactly as stored: text "income", text "expense", or anything else.
  enum class RawClass : std::uint8_t { Other, Income, Expense };
  static constexpr std::int32_t kNoDay = INT32_MIN;

  struct Row {
    std::int32_t day_number = kNoDay;  // `date` read as a date, in days since 1970-01-01
    std::uint32_t category_index = 0;  // into `categories`
    double amount_value = 0.0;         // `amount`; NaN for none
    double cash_flow_value = 0.0;      // `cashflow_amount` when the column exists, else `amount`; NaN for none
    std::uint32_t vendor_index = 0;    // into `texts`: vendor code, trimmed and upper-cased
    std::uint32_t klass_index = 0;     // into `texts`: `income_or_expense` lower-cased
    std::uint8_t flags = 0;
    Component component = Component::Checking;  // for the implied series
    RawClass raw_class = RawClass::Other;

    static constexpr std::uint8_t kTransfer = 1, kStockSale = 2, kSplitParent = 4, kAmortizeParent = 8, kShadow = 16;

    std::optional<engine_detail::Day> day() const {
      if (day_number == kNoDay) return std::nullopt;
      return engine_detail::Day{std::chrono::days{day_number}};
    }
    std::optional<double> amount() const {
      return std::isnan(amount_value) ? std::nullopt : std::optional<double>(amount_value);
    }
    std::optional<double> cash_flow() const {
      return std::isnan(cash_flow_value) ? std::nullopt : std::optional<double>(cash_flow_value);
    }
    bool transfer() const { return flags & kTransfer; }            // `is_transfer` not 0
    bool stock_sale() const { return flags & kStockSale; }         // `stock_sale_marker` not 0
    bool split_parent() const { return flags & kSplitParent; }     // `split_transaction` holds a value
    bool amortize_parent() const { return flags & kAmortizeParent; }  // `amortize_flag` holds a value
    bool shadow() const { return flags & kShadow; }                // `is_shadow` not 0
  };
  struct Category {
    std::string name;            // `cashflow_category` trimmed ("Other" without the column)
    std::string key;             // lower-cased normalised category
    bool uncategorized = false;  // null or empty category
  };

  bool has_transfer = false, has_stock_sale = false, has_split = false, has_amortize = false;
  bool has_class = false;  // the transactions have an `income_or_expense` column
  // The profile's history: the first and the last day of its actual rows (of
  // every account; derived rows left out); kNoDay when it has none.
  std::int32_t history_first_day = kNoDay;
  std::int32_t history_last_day = kNoDay;
  std::vector<Row> rows;
  std::vector<Category> categories;
  std::vector<std::string> texts;
  // Where the rows stand in the ledger, for a later read that parses only
  // the rows appended since (see `appended`): how many rows are actual ones
  // (not derived), the largest id among them, and whether the rows were
  // read with their ids, every actual row before every derived one and in
  // ascending id order (as the view lists them). The rows appended must
  // come with the same column names.
  std::vector<std::string> column_names;  // of the rows read
  std::size_t actual_rows = 0;
  std::int64_t last_actual_id = 0;
  bool appendable = false;

  // The actuals totals that engines on these facts have computed, for the
  // engines after them: each is a function of the rows and its key alone,
  // and the cells of a scenario grid are as many engines on the same facts,
  // so that a total walks the rows once for the facts, not once per cell.
  struct Totals {
    using Key = std::tuple<std::int64_t, std::int64_t, std::string, std::string>;  // from, to, category, vendor
    using MonthKey = std::pair<Key, std::vector<std::int64_t>>;                   // and the months' first days
    std::mutex lock;
    std::map<Key, YearTotalsBySign> by_sign;
    std::map<Key, YearSeries> investments_net_income;
    std::map<Key, WindowTotalsBySign> window_by_sign;
    std::map<Key, double> window_investments_net_income;
    std::map<MonthKey, MonthIncomeExpense> month_series;
  };
  // Made with the facts and never copied with them (another copy holds
  // other rows).
  std::unique_ptr<Totals> totals = std::make_unique<Totals>();

  const Category& category(const Row& r) const { return categories[r.category_index]; }
  const std::string& vendor(const Row& r) const { return texts[r.vendor_index]; }
  const std::string& klass(const Row& r) const { return texts[r.klass_index]; }
  std::size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }

  // Parsing: rows of a table or statement whose column names are given.
  class Builder;
  static std::shared_ptr<const TransactionFacts> from_table(const Table& table);
  // `expected_rows`: how many rows the statement is known to give, if known
  // (the facts are then held without spare room or a copy).
  static std::shared_ptr<const TransactionFacts> from_statement(db::Statement& st, std::size_t expected_rows = 0);
  // The facts of `held` with those of the statement's rows added after its
  // actual rows (before its derived ones), as a read of every row gives
  // them when the statement gives the actual rows appended since `held`
  // was read, in id order, with the columns `held` was read with. The rows
  // must be actual ones; texts and categories continue `held`'s.
  static std::shared_ptr<const TransactionFacts> appended(const TransactionFacts& held, db::Statement& st);
};

// The facts' total of `key` in one of their totals' maps, computed by
// `compute` when no engine on the facts has computed it yet.
template <class K, class V, class F>
V shared_total(const TransactionFacts& facts, std::map<K, V> TransactionFacts::Totals::*totals,
               std::type_identity_t<K> key, F&& compute) {
  TransactionFacts::Totals& held = *facts.totals;
  {
    std::lock_guard<std::mutex> guard(held.lock);
    if (auto it = (held.*totals).find(key); it != (held.*totals).end()) return it->second;
  }
  V value = compute();  // outside the lock: other engines may total other keys meanwhile
  std::lock_guard<std::mutex> guard(held.lock);
  return (held.*totals).emplace(std::move(key), std::move(value)).first->second;
}

// The implied series as the balances after each day with a cash flow, the
// anchor day first, and the series' last day.
struct ForecastEngine::ImpliedSeries {
  BalanceSeries points;  // ascending days; empty: no series
  std::string last_day;
};

}  // namespace corvane::forecast
