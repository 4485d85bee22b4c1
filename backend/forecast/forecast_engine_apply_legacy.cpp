// Rule application on forecasts stored before line items existed: one
// income, one expense and one balance figure per year or month.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_engine_rules_internal.h"

namespace corvane::forecast::engine_detail {

using namespace std::chrono;

namespace {

// Applies one rule to forecast tables with plain income, expenses and balance columns.
// apply_legacy_rule sends year periods to legacy_year_rule and the rest to legacy_month_rule. The
// year path edits a normalised copy of the year rows, has the engine derive the day rows and reads
// year-end balances back from them. The month path edits the day rows and sums the years from
// them. Both work out the amounts in full before they write the target column, so a forecast
// source yields the figures from before the rule, and the payload checks throw before anything is
// persisted.
std::size_t ensure_column(Table& t, std::string_view name, ColumnType type, const Value& fill) {
  if (auto i = t.find_column(name)) return *i;
  std::size_t i = t.add_column({std::string(name), type});
  for (auto& row : t.rows()) row[i] = fill;
  return i;
}

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  // An empty input gives 0.0, so a growth rule whose source window holds no values starts from a
  // base of zero instead of 0/0.
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

double sum_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// The legacy column a metric writes, and whether it holds magnitudes.
struct LegacyTarget {
  std::size_t column;
  bool magnitude;
};

// Gives nullopt for a metric other than income or expenses, and the callers turn that into the
// error text of the current mode. A balance override in the month rule is handled before it gets
// here.
std::optional<LegacyTarget> legacy_target(std::string_view metric, std::size_t income_col, std::size_t expenses_col) {
  if (metric == "income") return LegacyTarget{income_col, false};
  if (metric == "expenses") return LegacyTarget{expenses_col, true};
  return std::nullopt;
}

// A metric other than income or expenses counts as net: 500 and 300 give 200. No error is raised
// here, so the month rule checks the source metric beforehand.
double source_metric_value(std::string_view metric, double income, double expenses) {
  if (metric == "income") return income;
  if (metric == "expenses") return expenses;
  return income - expenses;
}

// ---- year periods -------------------------------------------------------------------

struct LegacyYear {
  // The working copy that the rule edits; the caller's table stays as it was.
  Table table;
  std::size_t year_col, income_col, expenses_col, eoy_col;
};

// Builds the working table with the year first, since rows are filtered on it, then the figures.
// Years end up as integers and figures as doubles, the types that the later as_int and as_double
// reads expect.
LegacyYear legacy_year_table(const Table& by_year) {
  LegacyYear w;
  w.table = by_year.empty() ? Table({{"year", ColumnType::Integer},
                                     {"income_forecast", ColumnType::Real},
                                     {"expenses_forecast", ColumnType::Real},
                                     {"eoy_balance_forecast", ColumnType::Real}})
                            : by_year;
  Table& t = w.table;
  w.year_col = ensure_column(t, "year", ColumnType::Integer, Value());
  {
    auto& rows = t.rows();
    // Compacts in place: rows without a readable year are dropped and the rest slide down in
    // order. With years 2025, blank, 2026 the third row moves to the second slot and kept ends at
    // 2.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto y = cell_year(rows[i][w.year_col]);
      if (!y) continue;
      rows[i][w.year_col] = Value(*y);
      // Skips a row that is already in its slot, so that no row is moved onto itself.
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
    rows.resize(kept);
  }
  w.income_col = ensure_column(t, "income_forecast", ColumnType::Real, Value(0.0));
  w.expenses_col = ensure_column(t, "expenses_forecast", ColumnType::Real, Value(0.0));
  // Filled with null, not 0.0: the balance is unknown until legacy_year_rule copies one from the
  // day rows.
  w.eoy_col = ensure_column(t, "eoy_balance_forecast", ColumnType::Real, Value());
  for (auto& row : t.rows()) {
    row[w.income_col] = Value(cell_number(row[w.income_col]).value_or(0.0));
    row[w.expenses_col] = Value(cell_number(row[w.expenses_col]).value_or(0.0));
  }
  return w;
}

// Relies on legacy_year_table having stored an integer in the year cell.
std::int64_t row_year(const LegacyYear& w, std::size_t i) { return w.table.rows()[i][w.year_col].as_int(); }

// Yearly values of a source over first..last (one per year), or per row
// for a forecast source (the years of the rows).
struct YearValues {
  // Runs parallel to values. A year can repeat when the forecast holds two rows for it; at() then
  // adds them, and it gives 0.0 for a year it lacks.
  std::vector<std::int64_t> years;
  std::vector<double> values;
  double at(std::int64_t y) const {  // the sum of the values of a year
    double s = 0.0;
    for (std::size_t i = 0; i < years.size(); ++i)
      if (years[i] == y) s += values[i];
    return s;
  }
};

// Reads the working table as it stands, so it must run before the rule writes its column. A year
// without a row gets no entry, which lowers the count a mean divides by: rows for 2025 and 2027
// over 2025..2027 give two values.
YearValues forecast_values(const LegacyYear& w, std::int64_t first, std::int64_t last, std::string_view metric) {
  YearValues out;
  for (const auto& row : w.table.rows()) {
    std::int64_t y = row[w.year_col].as_int();
    if (y < first || y > last) continue;
    out.years.push_back(y);
    out.values.push_back(source_metric_value(metric, row[w.income_col].as_double(), row[w.expenses_col].as_double()));
  }
  return out;
}

// The line a legacy rule writes, for the note of the years it scaled.
ForecastLineKey legacy_reader(const RulePayload& p) {
  // Category and child come from the target of the rule, not from its source fields.
  return {ForecastEngine::_normalize_type_from_metric(p.metric), p.category, p.child};
}

// Actual totals by sign over first..last, the years the history covers only
// in part scaled to whole years.
YearValues actual_values_by_sign(ForecastEngine& engine, const SourceFields& f, std::int64_t first,
                                 std::int64_t last, const ForecastLineKey& reader) {
  YearTotalsBySign t = engine._actuals_yearly_totals_by_sign(first, last, f.category, f.child);
  YearValues out;
  // Pushes one value per year without gaps, so values[i] belongs to year first + i. The scaling
  // below gets just first and the values and depends on that order.
  for (std::int64_t y = first; y <= last; ++y) {
    out.years.push_back(y);
    out.values.push_back(source_metric_value(f.metric, t.income.at(y), t.expenses.at(y)));
  }
  // The callback returns the same metric, category and child over a span of days, so the part-year
  // figures are comparable with the yearly ones being scaled.
  engine._scale_to_whole_years(first, out.values, reader, [&](std::int64_t from_day, std::int64_t to_day) {
    const WindowTotalsBySign w = engine._actuals_window_totals_by_sign(from_day, to_day, f.category, f.child);
    return source_metric_value(f.metric, w.income, w.expenses);
  });
  return out;
}

// Fills amounts_by_year, indexed by y - y0, for the range years that have a row, and leaves the
// other slots as the caller set them. There are three ways: a window that slides with the year,
// the same year of a fixed window, or one total shared out over the targets.
void legacy_year_percentage(ForecastEngine& engine, LegacyYear& w, const RulePayload& p, std::int64_t y0,
                            std::int64_t y1, std::vector<double>& amounts_by_year) {
  if (!p.value) throw ForecastRuleError("value is required for mode=percentage_of (percentage)");
  const double share = *p.value / 100.0;
  const SourceFields f = read_source_fields(p, "year");
  if (f.period_type != "year") throw ForecastRuleError("For year-only overrides, source.period_type must be 'year'");
  if (f.table != "forecast" && f.table != "actuals")
    throw ForecastRuleError("source.table must be 'forecast' or 'actuals'");
  const bool per_year = is_per_year_mode(p.percentage_mode_strict);
  const auto off_from = ForecastEngine::_parse_relative_year_offset(f.from);
  const auto off_to = ForecastEngine::_parse_relative_year_offset(f.to);
  // One end that parses as an offset is enough to make the window relative; the other end then
  // counts as offset 0.
  const bool relative = off_from || off_to;

  std::vector<std::int64_t> targets;
  for (std::size_t i = 0; i < w.table.row_count(); ++i) {
    std::int64_t y = row_year(w, i);
    if (y >= y0 && y <= y1) targets.push_back(y);
  }
  // unique drops equal neighbours only, hence the sort. A year with two rows must count once, or
  // it would weigh double when a total is split by days.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  if (targets.empty()) return;

  auto values_over = [&](std::int64_t first, std::int64_t last) {
    return f.table == "forecast" ? forecast_values(w, first, last, f.metric)
                                 : actual_values_by_sign(engine, f, first, last, legacy_reader(p));
  };

  if (per_year && relative) {
    const std::int64_t a = off_from.value_or(0), b = off_to.value_or(0);
    // Lets the offsets come in either order: 0 to -2 means the same window as -2 to 0.
    const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
    // Spans the windows of the first and the last target: targets 2026..2028 with offsets -1..0
    // need 2025..2028.
    const std::int64_t s_first = targets.front() + lo, s_last = targets.back() + hi;
    YearValues src = values_over(s_first, s_last);
    std::vector<double> by_year(static_cast<std::size_t>(s_last - s_first + 1), 0.0);
    for (std::int64_t y = s_first; y <= s_last; ++y) by_year[static_cast<std::size_t>(y - s_first)] = src.at(y);
    // With offset 0 at both ends a year takes its own value, and a zero is replaced by the latest
    // non-zero one: 100, 0, 0, 120 becomes 100, 100, 100, 120. Leading zeros stay zero unless an
    // earlier forecast year supplies a value.
    if (a == 0 && b == 0) {
      double carried = 0.0;
      if (f.table == "forecast") {
        // Looks for a value to carry in from forecast years before the window. The map adds
        // duplicate rows and runs in year order, so the last non-zero sum wins: 80 for 2023, 90
        // for 2024 and 0 for 2025 carry 90.
        std::map<std::int64_t, double> before;
        for (const auto& row : w.table.rows()) {
          std::int64_t y = row[w.year_col].as_int();
          if (y < s_first)
            before[y] += source_metric_value(f.metric, row[w.income_col].as_double(), row[w.expenses_col].as_double());
        }
        for (const auto& [y, v] : before)
          if (v != 0.0) carried = v;
      }
      for (double& v : by_year) {
        if (v != 0.0) {
          carried = v;
        } else if (carried != 0.0) {
          v = carried;
        }
      }
    }
    for (std::int64_t y : targets) {
      double sum = 0.0;
      for (std::int64_t k = y + lo; k <= y + hi; ++k) sum += by_year[static_cast<std::size_t>(k - s_first)];
      // Takes the mean over the window, not the sum: 100, 200 and 300 for offsets -2..0 at 50
      // percent give 600 / 3 * 0.5 = 100. A window year without a value counts as 0 and is still
      // part of the divisor.
      amounts_by_year[static_cast<std::size_t>(y - y0)] = sum / static_cast<double>(hi - lo + 1) * share;
    }
    return;
  }

  std::string from = f.from, to = f.to;
  if (relative) {
    // Without the per-year mode the offsets shift the whole range, from counted from y0 and to
    // from y1: 2026..2028 with -3 at both ends reads 2023..2025.
    from = fmt::format("{}", y0 + off_from.value_or(0));
    to = fmt::format("{}", y1 + off_to.value_or(0));
  }
  auto ra = engine._period_to_range("year", from);
  auto rb = engine._period_to_range("year", to);
  // Taking the outermost years accepts from and to in reverse order.
  const std::int64_t s0 = std::min(year_of(ra.first), year_of(rb.first));
  const std::int64_t s1 = std::max(year_of(ra.second), year_of(rb.second));
  YearValues src = values_over(s0, s1);
  if (per_year) {
    // With a fixed window a target takes the value of the same calendar year, and 0 if it lies
    // outside the window.
    for (std::int64_t y : targets)
      amounts_by_year[static_cast<std::size_t>(y - y0)] = (y >= s0 && y <= s1 ? src.at(y) : 0.0) * share;
    return;
  }
  const double total = sum_of(src.values) * share;
  // Cannot stay zero, as an empty target list has returned earlier. The total is split by length
  // of year: 731 over targets of 365 and 366 days gives 365 and 366.
  double days = 0.0;
  for (std::int64_t y : targets) days += ForecastEngine::_days_in_year(y);
  for (std::int64_t y : targets)
    amounts_by_year[static_cast<std::size_t>(y - y0)] = total / days * ForecastEngine::_days_in_year(y);
}

// Puts the mean of the source values at the last source year and projects it from there. Unlike
// the percentage mode it sets every slot of y0..y1, whether or not the year has a row.
void legacy_year_growth(ForecastEngine& engine, LegacyYear& w, const RulePayload& p, std::int64_t y0,
                        std::int64_t y1, std::vector<double>& amounts_by_year, InflationByYear& inflation) {
  const SourceFields f = read_source_fields(p, "year");
  std::string from = f.from, to = f.to;
  const auto off_from = ForecastEngine::_parse_relative_year_offset(f.from);
  const auto off_to = ForecastEngine::_parse_relative_year_offset(f.to);
  if (off_from || off_to) {
    // Both ends count from y0 here, unlike in the percentage mode: for 2026..2030 the offsets -3
    // and -1 read 2023..2025.
    from = fmt::format("{}", y0 + off_from.value_or(0));
    to = fmt::format("{}", y0 + off_to.value_or(0));
  }
  if (f.period_type != "year") throw ForecastRuleError("For year-only overrides, source.period_type must be 'year'");
  // Reads p.op_mode and p.op_value alone, without the fallbacks of read_operator_fields that the
  // month rules use.
  const std::string op_mode = p.op_mode.empty() ? std::string("growth_rate") : p.op_mode;
  auto ra = engine._period_to_range("year", from);
  auto rb = engine._period_to_range("year", to);
  const std::int64_t s0 = std::min(year_of(ra.first), year_of(rb.first));
  const std::int64_t s1 = std::max(year_of(ra.second), year_of(rb.second));

  std::vector<double> values;
  if (f.table == "forecast") {
    // Category and child have no effect on this source, since the legacy rows carry no line items.
    values = forecast_values(w, s0, s1, f.metric).values;
  } else if (f.table == "actuals") {
    // A filter on category or child needs the totals by sign; without one the rollups supply
    // income, expenses and net directly.
    if (!f.category.empty() || !f.child.empty()) {
      values = actual_values_by_sign(engine, f, s0, s1, legacy_reader(p)).values;
    } else {
      const RollupYearTotals r = engine._actuals_yearly_totals_from_rollups(s0, s1);
      const YearSeries& series = f.metric == "income" ? r.income : f.metric == "expenses" ? r.expenses : r.net;
      for (std::int64_t y = s0; y <= s1; ++y) values.push_back(series.at(y));
      engine._scale_to_whole_years(s0, values, legacy_reader(p), [&](std::int64_t from_day, std::int64_t to_day) {
        const RollupWindowTotals w = engine._actuals_window_totals_from_rollups(from_day, to_day);
        return f.metric == "income" ? w.income : f.metric == "expenses" ? w.expenses : w.net;
      });
    }
  } else {
    throw ForecastRuleError("source.table must be 'forecast' or 'actuals'");
  }
  // The mean of the values, and the sum over the source years (for a
  // forecast source, its rows in the window) come to the same.
  const double base = mean_of(values);
  // However long the source window is, growth is counted from its last year.
  const std::int64_t anchor = s1;
  const std::optional<double> op_value = p.op_value;

  if (op_mode == "growth_rate") {
    if (!op_value) throw ForecastRuleError("op_value is required for op_mode=growth_rate (percent)");
    // The series has to hold the anchor as well as the range, which may lie wholly to one side of
    // it: range 2027..2028 with anchor 2025 needs 2025..2028.
    const std::int64_t lo = std::min(y0, anchor), hi = std::max(y1, anchor);
    std::vector<double> a(static_cast<std::size_t>(hi - lo + 1), 0.0);
    auto at = [&](std::int64_t t) -> double& { return a[static_cast<std::size_t>(t - lo)]; };
    at(anchor) = base;
    // Goes year by year because the effective rate is looked up per year. At an effective 10
    // percent a base of 100 in 2025 gives 110 in 2026 and 121 in 2027.
    for (std::int64_t t = anchor + 1; t <= hi; ++t)
      at(t) = at(t - 1) * (1.0 + inflation.effective_growth(*op_value, t) / 100.0);
    // A year before the anchor undoes the growth of the year after it: 100 in 2025 at an effective
    // 25 percent gives 80 in 2024.
    for (std::int64_t t = anchor - 1; t >= lo; --t) {
      const double divisor = 1.0 + inflation.effective_growth(*op_value, t + 1) / 100.0;
      // A rate of -100 percent makes the divisor zero; the later year's value is then carried back
      // unchanged.
      at(t) = std::fabs(divisor) < 1e-12 ? at(t + 1) : at(t + 1) / divisor;
    }
    for (std::int64_t y = y0; y <= y1; ++y) amounts_by_year[static_cast<std::size_t>(y - y0)] = at(y);
  } else if (op_mode == "plus") {
    if (!op_value) throw ForecastRuleError("op_value is required for op_mode=plus (currency per year)");
    // Linear in both directions: base 1000 with 50 per year and anchor 2025 gives 1100 in 2027 and
    // 950 in 2024.
    for (std::int64_t y = y0; y <= y1; ++y)
      amounts_by_year[static_cast<std::size_t>(y - y0)] = base + *op_value * static_cast<double>(y - anchor);
  } else if (op_mode == "rate_of_return") {
    if (!op_value) throw ForecastRuleError("op_value is required for op_mode=rate_of_return (percent)");
    for (std::int64_t y = y0; y <= y1; ++y) {
      // The return is not compounded. In inflation-adjusted mode the year's inflation comes off
      // first: base 10000 at 5 percent with 2 percent inflation gives 300.
      const double rate = engine.inflation_adjusted() ? *op_value - inflation.inflation(y) : *op_value;
      amounts_by_year[static_cast<std::size_t>(y - y0)] = base * rate / 100.0;
    }
  } else {
    throw ForecastRuleError("op_mode must be 'growth_rate', 'rate_of_return', or 'plus'");
  }
}

// The order of steps matters: rows must exist before the percentage mode collects its targets, and
// amounts must be written before the engine turns the years into days and balances.
ForecastTables legacy_year_rule(ForecastEngine& engine, const RulePayload& p, Ymd start, Ymd end,
                                const Table& by_year, bool persist, InflationByYear& inflation) {
  LegacyYear w = legacy_year_table(by_year);
  Table& t = w.table;
  const std::int64_t y0 = year_of(start), y1 = year_of(end);
  auto in_range = [&](std::size_t i) {
    std::int64_t y = row_year(w, i);
    return y >= y0 && y <= y1;
  };
  bool any = false;
  // One row in the range is enough to skip the fill below, so a partly covered range gets no rows
  // for its missing years.
  for (std::size_t i = 0; i < t.row_count() && !any; ++i) any = in_range(i);
  if (!any) {
    for (std::int64_t y = y0; y <= y1; ++y) {
      std::vector<Value> row(t.column_count());
      row[w.year_col] = Value(y);
      row[w.income_col] = Value(0.0);
      row[w.expenses_col] = Value(0.0);
      t.add_row(std::move(row));
    }
    // One row per year: the last one of each.
    std::map<std::int64_t, std::size_t> last;
    for (std::size_t i = 0; i < t.row_count(); ++i) last[row_year(w, i)] = i;
    std::vector<std::vector<Value>> kept;
    // The year is read before its row is moved out, and a moved row is not looked at again.
    for (std::size_t i = 0; i < t.row_count(); ++i)
      if (last[row_year(w, i)] == i) kept.push_back(std::move(t.rows()[i]));
    t.rows() = std::move(kept);
  }

  // Amounts per range year; `written` marks the years the mode sets.
  std::vector<double> amounts(static_cast<std::size_t>(y1 - y0 + 1), 0.0);
  // Starts as 1 because absolute_value and absolute_growth set the whole range; percentage_of
  // clears it first.
  std::vector<char> written(amounts.size(), 1);
  // Held back until the amounts exist, so an error in the mode's own fields is reported ahead of
  // an unsupported target metric.
  const char* metric_error = nullptr;
  if (p.mode == "absolute_value") {
    if (!p.value) throw ForecastRuleError("value is required for mode=absolute_value");
    // Each year gets the value in full, whereas the month rule divides it: 1200 over three years
    // means 1200 in each.
    std::fill(amounts.begin(), amounts.end(), *p.value);
    metric_error = "For year-only overrides, absolute_value currently supports Income or Expenses (not Balance).";
  } else if (p.mode == "percentage_of") {
    std::fill(written.begin(), written.end(), 0);
    // NaN marks a year the percentage mode left alone; 0.0 would not do, as it can be a real
    // amount.
    std::vector<double> by_year(amounts.size(), std::nan(""));
    legacy_year_percentage(engine, w, p, y0, y1, by_year);
    for (std::size_t i = 0; i < by_year.size(); ++i) {
      if (std::isnan(by_year[i])) continue;
      amounts[i] = by_year[i];
      written[i] = 1;
    }
    metric_error = "percentage_of target.metric must be Income or Expenses";
  } else if (p.mode == "absolute_growth") {
    legacy_year_growth(engine, w, p, y0, y1, amounts, inflation);
    metric_error = "absolute_growth target.metric must be Income or Expenses";
  } else {
    throw ForecastRuleError("Unsupported mode: " + p.mode);
  }
  auto target = legacy_target(p.metric, w.income_col, w.expenses_col);
  if (!target) throw ForecastRuleError(metric_error);
  for (std::size_t i = 0; i < t.row_count(); ++i) {
    auto& row = t.rows()[i];
    if (in_range(i)) {
      auto k = static_cast<std::size_t>(row_year(w, i) - y0);
      if (!written[k]) continue;
      // Expenses are stored as magnitudes, so -250 is written as 250, while income keeps its sign.
      row[target->column] = Value(target->magnitude ? std::fabs(amounts[k]) : amounts[k]);
    } else if (p.exclusive) {
      // An exclusive rule clears its own column outside the range; the other column keeps its
      // figures.
      row[target->column] = Value(0.0);
    }
  }

  std::stable_sort(t.rows().begin(), t.rows().end(), [&](const auto& a, const auto& b) {
    return a[w.year_col].as_int() < b[w.year_col].as_int();
  });
  ForecastTables out;
  out.by_day = engine._materialize_day_from_year_table(t);
  if (!out.by_day.empty()) {
    // Later day rows overwrite earlier ones, so the last row of a year leaves its balance. This
    // relies on the engine giving the days in date order.
    std::map<std::int64_t, Value> eoy;
    auto day_col = out.by_day.column_index("day");
    auto balance_col = out.by_day.column_index("balance_forecast");
    for (const auto& row : out.by_day.rows()) eoy[std::stoll(cell_text(row[day_col]).substr(0, 4))] = row[balance_col];
    for (auto& row : t.rows()) {
      auto it = eoy.find(row[w.year_col].as_int());
      // A year without day rows gets null, not its old balance, which would predate the rule.
      row[w.eoy_col] = it == eoy.end() ? Value() : it->second;
    }
  }
  sanitize_in_place(t);
  sanitize_in_place(out.by_day);
  out.by_year = std::move(t);
  if (persist) {
    // The tagged copies go to storage, and the caller gets the tables as they were before tagging.
    Table year_tagged = engine._tag_user_forecast_df_with_context(out.by_year);
    Table day_tagged = engine._tag_user_forecast_df_with_context(out.by_day);
    write_forecast_partitions(engine, {{&year_tagged, USER_FORECAST_BY_YEAR_TABLE, {"profile_id", "year"}},
                                       {&day_tagged, USER_FORECAST_BY_DAY_TABLE, {"profile_id", "day"}}});
  }
  return out;
}

// ---- month and day periods ----------------------------------------------------------

ForecastTables legacy_month_rule(ForecastEngine& engine, const RulePayload& p, Ymd start, Ymd end,
                                 const Table& by_day, bool persist) {
  // A copy, so that by_day can be returned unchanged if no row falls in the range.
  Table month = by_day;
  std::optional<std::size_t> day_col = month.find_column("day");
  std::vector<Ymd> dates;
  if (day_col && !month.empty()) {
    // Sorts the rows together with their parsed dates and leaves out undated ones. From here on
    // dates[i] is the date of month row i, so code that adds, drops or reorders rows must keep the
    // two in step.
    std::vector<std::pair<sys_days, std::vector<Value>>> dated;
    for (auto& row : month.rows()) {
      auto d = read_date(row[*day_col]);
      if (!d) continue;
      // Stored as uniform date text, whose first four characters are read as the year further
      // down.
      row[*day_col] = Value(ymd_text(Ymd{*d}));
      dated.emplace_back(*d, std::move(row));
    }
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    month.rows().clear();
    for (auto& [d, row] : dated) {
      dates.push_back(Ymd{d});
      month.rows().push_back(std::move(row));
    }
  }
  std::vector<std::size_t> targets;
  for (std::size_t i = 0; i < dates.size(); ++i)
    if (sys_days(dates[i]) >= sys_days(start) && sys_days(dates[i]) <= sys_days(end)) targets.push_back(i);
  // Without a dated row in the range the rule creates no rows, and it returns before the mode is
  // checked.
  if (targets.empty()) return {engine.get_user_forecast_by_year(true), by_day};

  const std::size_t income_col = ensure_column(month, "income_forecast", ColumnType::Real, Value(0.0));
  const std::size_t expenses_col = ensure_column(month, "expenses_forecast", ColumnType::Real, Value(0.0));
  const std::size_t balance_col = ensure_column(month, "balance_forecast", ColumnType::Real, Value());
  // At least 1 after the return above, so dividing by it is well defined.
  const double n = static_cast<double>(targets.size());
  auto number_at = [&](std::size_t row, std::size_t col) { return cell_number(month.rows()[row][col]).value_or(0.0); };

  bool recompute = true;
  std::vector<double> amounts(targets.size(), 0.0);
  const char* metric_error = nullptr;
  // source_metric_value would take an unknown name as net, so the allowed names are checked here
  // first.
  auto check_source = [&](const SourceFields& f) {
    if (f.table != "forecast" && f.table != "actuals")
      throw ForecastRuleError("source.table must be 'forecast' or 'actuals'");
    if (f.metric != "income" && f.metric != "expenses" && f.metric != "net income" && f.metric != "net_income")
      throw ForecastRuleError("source.metric must be income/expenses/net income");
  };
  // filters matters for actuals alone, as the forecast rows here are not split by category or
  // child. percentage_of passes true; absolute_growth passes false and so sends empty filters.
  auto source_values = [&](const SourceFields& f, Ymd s_start, Ymd s_end, bool filters) {
    std::vector<double> values;
    if (f.table == "forecast") {
      for (std::size_t i = 0; i < dates.size(); ++i) {
        if (sys_days(dates[i]) < sys_days(s_start) || sys_days(dates[i]) > sys_days(s_end)) continue;
        values.push_back(source_metric_value(f.metric, number_at(i, income_col), number_at(i, expenses_col)));
      }
    } else {
      values = pick_month_metric(
          engine._actuals_month_series(s_start, s_end, month_starts_between(s_start, s_end), filters,
                                       filters ? std::string_view(f.category) : std::string_view(),
                                       filters ? std::string_view(f.child) : std::string_view()),
          f.metric);
    }
    return values;
  };

  if (p.mode == "absolute_value") {
    if (!p.value) throw ForecastRuleError("value is required for mode=absolute_value");
    if (p.metric == "balance") {
      // targets follow date order, so this is the last row of the range, the one whose balance has
      // to meet the value.
      const std::size_t anchor = targets.back();
      auto current = cell_number(month.rows()[anchor][balance_col]);
      if (!current) throw ForecastRuleError("balance_forecast is missing; cannot apply balance override");
      // A constant shift from the anchor on: a current 900 and a value of 1000 add 100, so a later
      // 950 becomes 1050. Earlier rows are untouched and a null balance stays null.
      const double d = *p.value - *current;
      for (std::size_t i = 0; i < month.row_count(); ++i) {
        // Compares dates, not indexes, so another row on the anchor's day is shifted too.
        if (sys_days(dates[i]) < sys_days(dates[anchor])) continue;
        auto b = cell_number(month.rows()[i][balance_col]);
        if (b) month.rows()[i][balance_col] = Value(*b + d);
      }
      // A recompute from income and expenses would replace the shifted balances. metric_error also
      // stays null here, which skips the column write.
      recompute = false;
    } else {
      // The value is a total for the range: 1200 over 12 rows gives 100 in each.
      std::fill(amounts.begin(), amounts.end(), *p.value / n);
      metric_error = "absolute_value is currently supported only for Income, Expenses, or Balance";
    }
  } else if (p.mode == "percentage_of") {
    if (!p.value) throw ForecastRuleError("value is required for mode=percentage_of (percentage)");
    const double share = *p.value / 100.0;
    const SourceFields f = read_source_fields(p, p.period_type);
    const auto [s_start, s_end] = source_day_window(engine, f);
    check_source(f);
    std::vector<double> values = source_values(f, s_start, s_end, true);
    // With avg a row gets the mean times the share, otherwise one total is split. Twelve source
    // values of 1000 at 10 percent over six targets give 100 per row for avg, and 12000 * 0.1 / 6
    // = 200 for the sum.
    const double amount =
        values.empty() ? 0.0 : f.agg == "avg" ? mean_of(values) * share : sum_of(values) * share / n;
    std::fill(amounts.begin(), amounts.end(), amount);
    metric_error = "percentage_of target.metric must be Income or Expenses";
  } else if (p.mode == "absolute_growth") {
    const SourceFields f = read_source_fields(p, p.period_type);
    // true lets a plain text operator name the mode, which the item rule does not accept.
    const OperatorFields op = read_operator_fields(p, true);
    check_source(f);
    const auto [s_start, s_end] = source_day_window(engine, f);
    const Ymd anchor = s_end;
    std::vector<double> values = source_values(f, s_start, s_end, false);
    // The mean is used whatever f.agg says, so the base has the size of a single row.
    const double base = mean_of(values);
    // Years since the end of the source window, as days over 365. Rows before it get a negative
    // figure, which turns growth into discounting.
    auto elapsed = [&](std::size_t k) { return days_between(anchor, dates[targets[k]]) / 365.0; };
    if (op.mode == "growth_rate") {
      if (!op.value) throw ForecastRuleError("op_value is required for op_mode=growth_rate (percent)");
      // A base of 100 at 10 percent gives 100 * 1.1^2 = 121 at 730 days after the anchor.
      for (std::size_t k = 0; k < targets.size(); ++k) amounts[k] = base * std::pow(1.0 + *op.value / 100.0, elapsed(k));
    } else if (op.mode == "rate_of_return") {
      if (!op.value) throw ForecastRuleError("op_value is required for op_mode=rate_of_return (percent)");
      // The same amount for all target rows, without the inflation correction that the year rule
      // makes.
      std::fill(amounts.begin(), amounts.end(), base * *op.value / 100.0);
    } else if (op.mode == "plus") {
      if (!op.value) throw ForecastRuleError("op_value is required for op_mode=plus (currency per year)");
      // op_value is per year and the base is a month's amount, hence the twelfth: base 100 with
      // 1200 per year gives 200 after 365 days.
      for (std::size_t k = 0; k < targets.size(); ++k) amounts[k] = base + *op.value / 12.0 * elapsed(k);
    } else {
      throw ForecastRuleError("op_mode must be 'growth_rate', 'rate_of_return', or 'plus'");
    }
    metric_error = "absolute_growth target.metric must be Income or Expenses";
  } else {
    throw ForecastRuleError("Unsupported mode: " + p.mode);
  }

  if (metric_error) {
    auto target = legacy_target(p.metric, income_col, expenses_col);
    if (!target) throw ForecastRuleError(metric_error);
    for (std::size_t k = 0; k < targets.size(); ++k)
      month.rows()[targets[k]][target->column] = Value(target->magnitude ? std::fabs(amounts[k]) : amounts[k]);
  }
  // Must follow the column write, since the balances derive from the new income and expenses.
  if (recompute) month = engine._recompute_balance_from_income_expense(month);

  ForecastTables out;
  out.by_day = Table({{"day", ColumnType::Text},
                      {"income_forecast", ColumnType::Real},
                      {"expenses_forecast", ColumnType::Real},
                      {"balance_forecast", ColumnType::Real}});
  // Looked up again by name, because the recompute has replaced the table and the earlier
  // positions may not hold.
  const std::size_t dc = month.column_index("day"), ic = month.column_index("income_forecast"),
                    ec = month.column_index("expenses_forecast"), bc = month.column_index("balance_forecast");
  // Income and expenses add up over a year, but a balance is a level, so the last row read sets
  // it.
  struct YearSum {
    double income = 0.0, expenses = 0.0;
    Value balance;
  };
  std::map<std::int64_t, YearSum> years;
  for (const auto& row : month.rows()) {
    out.by_day.add_row({row[dc], row[ic], row[ec], row[bc]});
    YearSum& y = years[std::stoll(cell_text(row[dc]).substr(0, 4))];
    y.income += cell_number(row[ic]).value_or(0.0);
    y.expenses += cell_number(row[ec]).value_or(0.0);
    y.balance = row[bc];
  }
  out.by_year = Table({{"year", ColumnType::Integer},
                       {"income_forecast", ColumnType::Real},
                       {"expenses_forecast", ColumnType::Real},
                       {"eoy_balance_forecast", ColumnType::Real}});
  for (const auto& [year, y] : years) out.by_year.add_row({Value(year), Value(y.income), Value(y.expenses), y.balance});
  sanitize_in_place(out.by_day);
  sanitize_in_place(out.by_year);

  if (persist) {
    Table day_tagged = engine._tag_user_forecast_df_with_context(out.by_day);
    Table year_tagged = engine._tag_user_forecast_df_with_context(out.by_year);
    write_forecast_partitions(engine, {{&day_tagged, USER_FORECAST_BY_DAY_TABLE, {"profile_id", "day"}},
                                       {&year_tagged, USER_FORECAST_BY_YEAR_TABLE, {"profile_id", "year"}}});
    try {
      // A std::exception from here does not reach the caller, who still gets both tables.
      engine.refresh_user_forecast_balance_breakdown();
    } catch (const std::exception&) {
      // The written tables stay; the breakdown is refreshed by the next save.
    }
  }
  return out;
}

}  // namespace

// A period type other than year, day included, takes the month path. That path uses neither
// by_year nor inflation.
ForecastTables apply_legacy_rule(ForecastEngine& engine, const RulePayload& p, Ymd start, Ymd end,
                                 const Table& by_year, const Table& by_day, bool persist,
                                 InflationByYear& inflation) {
  if (p.period_type == "year") return legacy_year_rule(engine, p, start, end, by_year, persist, inflation);
  return legacy_month_rule(engine, p, start, end, by_day, persist);
}

}  // namespace corvane::forecast::engine_detail
