// Pieces shared by the rule application and the rebuild: the rule payload as
// read once, and the working year table of the item layout in a form that
// many rules can be applied to in turn without copying it for each rule.
// Not part of the engine's interface.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/value.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"

namespace corvane::forecast::engine_detail {

using Ymd = std::chrono::year_month_day;

inline bool is_investment_metric(std::string_view metric) {
  return metric == "investments" || metric == "investments net income" || metric == "investments_net_income";
}

// Per-year percentage modes; anything else spreads an aggregate.
inline bool is_per_year_mode(std::string_view mode) {
  return mode == "per_year" || mode == "per_period" || mode == "year" || mode == "yearly";
}

inline const char* const INVESTMENTS_NET_INCOME = "Investments Net Income";

// Whether a rule, or its target, is marked to be ignored.
bool rule_is_ignored(const Json& rule);

// Whether a rule sets a growth rate of an investment line from its balance
// (the yield pass): mode "absolute_growth" on an investment metric of year
// periods (or none), sourced from "balance", operator growth rate, rate of
// return or none.
bool is_yield_on_balance_rule(const Json& rule);

// The stock and bond rates the guided setup's market-rate rules set, by
// year (a later rule's years over an earlier one's); the rates of the
// yield pass's Stocks and Bonds lines under the "Custom" preset.
struct MarketReturns {
  std::map<std::int64_t, double> stocks, bonds;
  // The rate of a year for a folded category ("stocks" or "bonds"); none
  // where no market-rate rule covers it.
  std::optional<double> at(std::string_view category, std::int64_t year) const;
};
MarketReturns market_returns(const ForecastEngine& engine, const Json& rules);

// The first four digits of a text as a year; none when it does not begin
// with four digits.
inline std::optional<std::int64_t> leading_year(std::string_view s) {
  if (!begins_with_year(s)) return std::nullopt;
  return (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
}

// The fields of a rule payload, read once. Texts are trimmed; the keyword
// fields are also lower-cased.
struct RulePayload {
  const Json* raw = nullptr;  // the payload (an empty mapping when absent)
  std::string mode;           // default "absolute_value"
  std::optional<double> value;
  bool exclusive = true;
  bool negative = false;
  std::string percentage_mode;  // `percentage_mode`, else `percentageMode`
  std::string percentage_mode_strict;  // `percentage_mode` alone (the legacy layout)
  std::string op_mode;                 // `op_mode` as given (empty when absent)
  std::optional<double> op_value;

  std::string metric;       // target.metric
  std::string period_type;  // target.period_type, default "day"
  std::string from, to;     // target.from / target.to, tokens resolved
  std::string category, child;

  const Json* source = nullptr;  // the source mapping (an empty mapping when absent)
};

// The fields of the source of a rule.
struct SourceFields {
  std::string table;   // default "forecast"
  std::string metric;  // default ""
  std::string agg;     // default "sum"
  std::string from, to;
  std::string period_type;
  std::string category, child;
  const Json* allocation = nullptr;  // allocation_percent, else allocation (null json when absent)
  double amount = 0.0;
};

// Reads the target and payload fields and checks the metric and the first
// period key. Tokens are resolved for the target's period type.
RulePayload read_rule_payload(const ForecastEngine& engine, const Json& payload);

// The source fields; `default_period_type` is "year" on year periods and the
// target's period type otherwise.
SourceFields read_source_fields(const RulePayload& p, std::string_view default_period_type);

// The allocation as a factor: the number / 100 when given and not blank,
// otherwise 1.0 (also when it is not a number).
double allocation_factor(const Json& allocation);

const Json& null_json();

// The year of a date.
inline std::int64_t year_of(Ymd d) { return static_cast<int>(d.year()); }

// Month starts from the first to the last date, both included.
std::vector<Ymd> month_starts_between(Ymd first, Ymd last);

// Days from `a` to `b`.
inline double days_between(Ymd a, Ymd b) {
  return static_cast<double>((std::chrono::sys_days(b) - std::chrono::sys_days(a)).count());
}

// A finite amount as it is; anything else as 0.0 (a null read as a number).
inline double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Infinities and NaNs as nulls, in place.
void sanitize_in_place(Table& t);

// Classes of a line type for the rule sources ("income", "expense" or
// "expenses", "investments net income" or "investments_net_income",
// lower-cased) and for the yearly figures of the yield pass (trimmed and
// lower-cased, where "investments" also counts as investment income).
enum class LineClass : std::uint8_t { Other, Income, Expense, Investment };
LineClass source_line_class(std::string_view type);
LineClass figures_line_class(std::string_view type);

// The category names of a source filter.
struct CategoryFilter {
  std::vector<std::string> names;  // empty: every category
  bool matches(std::string_view trimmed_category) const;
};

// The value per entry that a metric of a forecast series names.
inline double metric_value(std::string_view metric, double income, double expenses, double investments) {
  if (metric == "income") return income;
  if (metric == "expenses") return expenses;
  if (is_investment_metric(metric)) return investments;
  return income - expenses;
}

// The working year table of the item layout: `year`, `type`, `category`,
// `child`, `amount` and whatever other columns the table carried, with the
// rows of each line item (type, trimmed category, trimmed child) indexed.
class YearWork {
 public:
  struct Line {
    std::string type, category, child;  // type exact; category and child trimmed
    LineClass source_class = LineClass::Other;
    LineClass figures_class = LineClass::Other;
    std::vector<std::size_t> rows;  // in table order
  };
  struct Row {
    std::int64_t year = 0;
    std::uint32_t line = 0;
    std::uint32_t text = 0;  // the row's own type, category and child texts
    double amount = 0.0;
    // The list position of the rule whose amount the row holds, when rules
    // are applied out of their list order (-1: none yet).
    std::int32_t writer = -1;
  };

  // The year table normalised: the five columns added when missing, rows
  // without a numeric year dropped, years whole, texts as text, amounts as
  // numbers (0.0 otherwise).
  explicit YearWork(const Table& by_year);

  std::uint32_t line_id(std::string_view type, std::string_view category, std::string_view child);
  // The line id when the line exists.
  std::optional<std::uint32_t> find_line(std::string_view type, std::string_view category,
                                         std::string_view child) const;
  const Line& line(std::uint32_t id) const { return lines_[id]; }
  std::size_t line_count() const { return lines_.size(); }

  // Appends a row of a line whose own texts are the line's.
  std::size_t append(std::int64_t year, std::uint32_t line, double amount);
  // Drops the rows appended after the table held `rows` rows.
  void truncate(std::size_t rows);

  std::vector<Row>& rows() { return rows_; }
  const std::vector<Row>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }

  // Rows in year, type, category, child order (stable).
  void sort();
  // The distinct years of the rows, ascending.
  std::vector<std::int64_t> years() const;

  // Sums per requested year of the lines that the metric, categories and
  // child select (exact comparisons of the trimmed texts).
  std::vector<double> series(const std::vector<std::int64_t>& years, std::string_view metric,
                             const CategoryFilter& categories, std::string_view child) const;

  // The table, amounts that are not finite as nulls.
  Table to_table() const;

 private:
  struct Text {
    std::string type, category, child;
  };
  std::uint32_t text_id(std::string_view type, std::string_view category, std::string_view child);

  std::vector<Column> columns_;
  std::vector<int> roles_;  // 0..4: year, type, category, child, amount; 5 + i: extra column i
  std::size_t extra_count_ = 0;
  std::vector<std::vector<Value>> extras_;  // per row; empty when there are no extra columns

  std::vector<Row> rows_;
  std::vector<Line> lines_;
  std::unordered_map<std::string, std::uint32_t> line_index_;
  std::vector<Text> texts_;
  std::unordered_map<std::string, std::uint32_t> text_index_;
};

// The engine's inflation per year, looked up once per year (a preset's
// rates come from its file, whose freshness every lookup checks).
class InflationByYear {
 public:
  explicit InflationByYear(const ForecastEngine& engine) : engine_(engine) {}
  double inflation(std::int64_t year);
  // As the engine's effective growth rate: the rate as entered in today's
  // money, plus the year's inflation in future money.
  double effective_growth(double rate, std::int64_t year) {
    return engine_.inflation_adjusted() ? rate : rate + inflation(year);
  }

 private:
  const ForecastEngine& engine_;
  std::unordered_map<std::int64_t, double> by_year_;
};

// The year path of the item layout applied to a working year table: either
// it completes, or it throws and leaves the table as it was. With a
// `precedence` (the rule's list position, when the rebuild applies rules out
// of their list order) a year is written only when no rule listed later has
// written it, so the rule listed last wins its years whatever the order.
void apply_year_item_rule(ForecastEngine& engine, YearWork& work, const RulePayload& p, Ymd start, Ymd end,
                          const std::string& target_type, InflationByYear& inflation,
                          std::optional<std::int32_t> precedence = std::nullopt);

// The years a year rule's source is read over.
struct SourceYears {
  std::int64_t first = 0, last = 0;
  bool per_year = true;  // a share: year by year (else one total spread over the target years)
  // A per-year share of the years lo..hi away from each target year (the
  // source keys are offsets).
  bool moving = false;
  std::int64_t lo = 0, hi = 0;
  // Offsets 0 and 0: zero years take the last non-zero value before them,
  // seeded from the forecast's years before `first` (whatever the source table).
  bool carry_forward = false;
};
// The source years of a percentage_of rule with target years y0..y1, and of
// an absolute_growth rule's source keys (offsets counted from y0), as the
// year path reads them; they throw the year path's errors for a source that
// is not read by year or keys that are no years.
SourceYears share_source_years(const ForecastEngine& engine, const RulePayload& p, const SourceFields& f,
                               std::int64_t y0, std::int64_t y1);
std::pair<std::string, std::string> growth_source_keys(const SourceFields& f, std::int64_t y0);
// (first year, last year) of a source window: the year ranges of its two keys.
std::pair<std::int64_t, std::int64_t> source_window(const ForecastEngine& engine, const std::string& from,
                                                    const std::string& to);

// The operator of a month or day period: `op_mode`, else `operator_mode`,
// else (with `text_operator_is_mode`, when `operator` is a text) the
// source's `op_mode` or `operator_mode` or that text, else `operator.mode`
// when `operator` is a mapping; default "growth_rate". The value:
// `op_value`, else `operator_value`, else `operator.value`, as a number.
struct OperatorFields {
  std::string mode;
  std::optional<double> value;
};
OperatorFields read_operator_fields(const RulePayload& p, bool text_operator_is_mode);

// (first day, last day) of a source window of the source's period type.
std::pair<Ymd, Ymd> source_day_window(const ForecastEngine& engine, const SourceFields& f);

// Income for "income", expenses for "expenses", income minus expenses otherwise.
std::vector<double> pick_month_metric(const MonthIncomeExpense& s, std::string_view metric);

// Month and day periods of the item layout; the month table is worked on in
// place (handed over).
ForecastTables apply_month_item_rule(ForecastEngine& engine, const RulePayload& p, Ymd start, Ymd end,
                                     const std::string& target_type, const Table& by_year, Table by_day,
                                     bool persist, InflationByYear& inflation);

// The month table of a year table in the item layout, keeping the months
// that `months` holds for a line and year where they add up to that year's
// amount (a month edit sets its months; the others keep their share);
// every other year row is spread in twelfths.
Table materialize_keeping_months(const ForecastEngine& engine, const Table& by_year, const Table& months);

// apply_override on tables already at hand (handed over), with the caller's
// inflation lookups (a rebuild keeps one set for all its rules).
ForecastTables apply_rule_to_tables(ForecastEngine& engine, const RulePayload& p, Table by_year, Table by_day,
                                    bool persist, bool materialize_day, InflationByYear& inflation);

// Year, month and day periods of the legacy layout.
ForecastTables apply_legacy_rule(ForecastEngine& engine, const RulePayload& p, Ymd start, Ymd end,
                                 const Table& by_year, const Table& by_day, bool persist,
                                 InflationByYear& inflation);

// One table to store into the profile's partition of a user forecast table.
struct PartitionWrite {
  const Table* rows;
  std::string_view table;
  std::vector<std::string> key;  // the key columns when the table has to be created
};

// Replaces the profile's partitions of the tables in one transaction: all of
// them take effect, or none does and the error reaches the caller.
void write_forecast_partitions(ForecastEngine& engine, const std::vector<PartitionWrite>& writes);

// The key columns of the user forecast tables.
std::vector<std::string> year_table_key(const Table& t);
std::vector<std::string> day_table_key(const Table& t);

}  // namespace corvane::forecast::engine_detail
