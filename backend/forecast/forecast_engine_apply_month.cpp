// Rule application on month and day periods in the item layout: the rule
// works on the month rows of its line item, and the year table is summed
// from the month rows.
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <tuple>
#include <unordered_set>

#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_engine_rules_internal.h"

namespace corvane::forecast::engine_detail {

using namespace std::chrono;

// Applies one rule to the month rows of a single line item, named by type, category and child, and
// sums the year table from the result. apply_month_item_rule adds rows for target months that lack
// one, picks the target rows, works out their amounts from the mode, writes them and rebuilds both
// tables. The three functions ahead of it read the operator, the source window and the source
// metric, and the legacy month rule uses them too. A list of dates runs in step with the rows, so
// code that adds or drops rows must change both.
OperatorFields read_operator_fields(const RulePayload& p, bool text_operator_is_mode) {
  const Json& P = *p.raw;
  const Json& op = member(P, "operator");
  OperatorFields out;
  out.mode = p.op_mode;
  if (out.mode.empty()) out.mode = fold(value_text(member(P, "operator_mode")));
  // The operator text itself is tried last, after the two source fields. With the flag off a text
  // operator is ignored, and the default below applies if no mode was found.
  if (out.mode.empty() && text_operator_is_mode && op.is_string()) {
    out.mode = fold(value_text(member(*p.source, "op_mode")));
    if (out.mode.empty()) out.mode = fold(value_text(member(*p.source, "operator_mode")));
    if (out.mode.empty()) out.mode = fold(op.get_ref<const std::string&>());
  }
  if (out.mode.empty() && op.is_object()) out.mode = fold(value_text(member(op, "mode")));
  if (out.mode.empty()) out.mode = "growth_rate";

  const Json* raw = &member(P, "op_value");
  // Just a null moves the search on. An op_value that is present but yields no number ends it, and
  // the rules then throw for the missing value.
  if (raw->is_null()) raw = &member(P, "operator_value");
  if (raw->is_null() && op.is_object()) raw = &member(op, "value");
  out.value = number_value(*raw);
  return out;
}

// Takes the earliest start and the latest end, so from and to may come reversed: June to March
// still spans the start of March to the end of June.
std::pair<Ymd, Ymd> source_day_window(const ForecastEngine& engine, const SourceFields& f) {
  auto a = engine._period_to_range(f.period_type, f.from);
  auto b = engine._period_to_range(f.period_type, f.to);
  return {std::min(sys_days(a.first), sys_days(b.first)), std::max(sys_days(a.second), sys_days(b.second))};
}

// A metric other than income or expenses gives the net per entry. Both series must be equally long
// and in the same order, since the loop runs over the length of income.
std::vector<double> pick_month_metric(const MonthIncomeExpense& s, std::string_view metric) {
  if (metric == "income") return s.income;
  if (metric == "expenses") return s.expenses;
  std::vector<double> net(s.income.size());
  for (std::size_t i = 0; i < net.size(); ++i) net[i] = s.income[i] - s.expenses[i];
  return net;
}

namespace {

double mean_or_zero(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double sum_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// The separator keeps the parts apart: without it category "ab" with child "c" and category "a"
// with child "bc" would share a key.
std::string key_of(std::string_view day, std::string_view type, std::string_view category, std::string_view child) {
  std::string k;
  k.reserve(day.size() + type.size() + category.size() + child.size() + 3);
  k.append(day).push_back('\x1f');
  k.append(type).push_back('\x1f');
  k.append(category).push_back('\x1f');
  k.append(child);
  return k;
}

}  // namespace

// by_day comes by value so that its rows can be moved into the working table. by_year is read only
// when by_day is empty, to derive the months from it.
ForecastTables apply_month_item_rule(ForecastEngine& engine, const RulePayload& p, Ymd start, Ymd end,
                                     const std::string& target_type, const Table& by_year, Table by_day,
                                     bool persist, InflationByYear& inflation) {
  Table month = by_day.empty() ? engine._materialize_day_from_year_table(by_year) : std::move(by_day);
  auto day_col = month.find_column("day");
  if (!day_col) return {ForecastEngine::_empty_year_df(), ForecastEngine::_empty_day_df()};

  auto ensure = [&](std::string_view name, ColumnType type, const Value& fill) {
    if (auto i = month.find_column(name)) return *i;
    std::size_t i = month.add_column({std::string(name), type});
    for (auto& row : month.rows()) row[i] = fill;
    return i;
  };
  const std::size_t type_col = ensure("type", ColumnType::Text, Value(std::string()));
  const std::size_t category_col = ensure("category", ColumnType::Text, Value(std::string()));
  const std::size_t child_col = ensure("child", ColumnType::Text, Value(std::string()));
  const std::size_t amount_col = ensure("amount", ColumnType::Real, Value(0.0));

  // Dates at midnight; rows without one are dropped.
  std::vector<Ymd> dates;
  {
    auto& rows = month.rows();
    // Compacts in place and records the date of a row as it is kept, so dates[k] still belongs to
    // rows[k] after the resize.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto d = read_date(rows[i][*day_col]);
      if (!d) continue;
      rows[i][*day_col] = Value(ymd_text(Ymd{*d}));
      dates.push_back(Ymd{*d});
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
    rows.resize(kept);
  }

  // Rows for the target months that the line item lacks.
  {
    // The key holds the day and all three item parts, so a row of another item in the same month
    // does not count as present.
    std::unordered_set<std::string> present;
    for (const auto& row : month.rows())
      present.insert(key_of(cell_text(row[*day_col]), cell_text(row[type_col]), cell_text(row[category_col]),
                            cell_text(row[child_col])));
    for (Ymd m : month_starts_between(start, end)) {
      const std::string day = ymd_text(m);
      if (present.count(key_of(day, target_type, p.category, p.child))) continue;
      std::vector<Value> row(month.column_count());
      row[*day_col] = Value(day);
      row[type_col] = Value(target_type);
      row[category_col] = Value(p.category);
      row[child_col] = Value(p.child);
      row[amount_col] = Value(0.0);
      month.add_row(std::move(row));
      dates.push_back(m);
    }
  }
  // Null or unreadable amounts become 0.0, and the as_double read in the summing loop can rely on
  // a number.
  for (auto& row : month.rows()) row[amount_col] = Value(cell_number(row[amount_col]).value_or(0.0));

  std::vector<std::size_t> targets;
  for (std::size_t i = 0; i < month.row_count(); ++i) {
    const auto& row = month.rows()[i];
    const sys_days d = dates[i];
    if (d < sys_days(start) || d > sys_days(end)) continue;
    if (cell_text(row[type_col]) != target_type) continue;
    // Spaces around the stored text are ignored, but the payload text is compared as it is and so
    // has to arrive stripped.
    if (text::strip(cell_text(row[category_col])) != p.category) continue;
    if (text::strip(cell_text(row[child_col])) != p.child) continue;
    targets.push_back(i);
  }
  // Happens when the range holds neither a month start nor a row of this item. The year table then
  // comes back empty and nothing is persisted.
  if (targets.empty()) {
    sanitize_in_place(month);
    return {ForecastEngine::_empty_year_df(), std::move(month)};
  }
  const double n = static_cast<double>(targets.size());
  const bool expenses = target_type == "Expenses";
  auto magnitude = [&](double v) { return expenses ? std::fabs(v) : v; };

  std::vector<double> amounts(targets.size(), 0.0);
  if (p.mode == "absolute_value") {
    if (!p.value) throw ForecastRuleError("value is required for mode=absolute_value");
    // The value is a total for the range: 600 over six rows gives 100 each, and -600 gives the
    // same for Expenses.
    std::fill(amounts.begin(), amounts.end(), magnitude(*p.value / n));
  } else if (p.mode == "percentage_of") {
    if (!p.value) throw ForecastRuleError("value is required for mode=percentage_of (percentage)");
    const double share = *p.value / 100.0;
    const SourceFields f = read_source_fields(p, p.period_type);
    const auto [s_start, s_end] = source_day_window(engine, f);
    const std::vector<Ymd> months = month_starts_between(s_start, s_end);
    std::vector<double> series;
    if (f.table == "forecast") {
      // month already holds the zero rows added above, but not yet the new amounts.
      series = engine._forecast_day_series(month, months, f.metric, f.category, f.child);
    } else if (f.table == "actuals") {
      series = pick_month_metric(engine._actuals_month_series(s_start, s_end, months, true, f.category, f.child),
                                 f.metric);
    } else {
      throw ForecastRuleError("source.table must be 'forecast' or 'actuals'");
    }
    // Values of 100, 200 and 300 at 50 percent over two targets give 200 * 0.5 = 100 per row for
    // avg, and 600 * 0.5 / 2 = 150 for the sum.
    const double amount = series.empty()        ? 0.0
                          : f.agg == "avg"       ? mean_or_zero(series) * share
                                                 : sum_of(series) * share / n;
    std::fill(amounts.begin(), amounts.end(), magnitude(amount));
  } else if (p.mode == "absolute_growth") {
    const SourceFields f = read_source_fields(p, p.period_type);
    const OperatorFields op = read_operator_fields(p, false);
    const auto [s_start, s_end] = source_day_window(engine, f);
    const std::vector<Ymd> months = month_starts_between(s_start, s_end);
    const Ymd anchor = s_end;
    std::vector<double> series;
    if (f.table == "forecast") {
      // Growth passes empty filters, where percentage_of hands on the source's category and child.
      series = engine._forecast_day_series(month, months, f.metric, "", "");
    } else if (f.table == "actuals") {
      series = pick_month_metric(engine._actuals_month_series(s_start, s_end, months, false, "", ""), f.metric);
    } else {
      throw ForecastRuleError("source.table must be 'forecast' or 'actuals'");
    }
    // A window without a month start has no months, and the test avoids dividing by zero. The sum
    // is divided by the source months, not by the number of targets.
    const double base = months.empty() ? 0.0 : f.agg == "avg" ? mean_or_zero(series)
                                                               : sum_of(series) / static_cast<double>(months.size());
    // Years from the end of the source window, negative for rows before it.
    auto elapsed = [&](std::size_t i) { return days_between(anchor, dates[targets[i]]) / 365.0; };
    auto row_year = [&](std::size_t i) { return year_of(dates[targets[i]]); };
    if (op.mode == "growth_rate") {
      if (!op.value) throw ForecastRuleError("op_value is required for op_mode=growth_rate (percent)");
      const bool investments = target_type == INVESTMENTS_NET_INCOME;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::int64_t t = row_year(i);
        // The rate of the row's own year is raised to the whole elapsed time, not chained year by
        // year. For investments in adjusted mode inflation is subtracted: base 100 at 7 percent
        // with 2 percent inflation gives 100 * 1.05^2 = 110.25 after 730 days.
        const double rate = investments ? (engine.inflation_adjusted() ? *op.value - inflation.inflation(t)
                                                                       : *op.value)
                                        : inflation.effective_growth(*op.value, t);
        amounts[i] = base * std::pow(1.0 + rate / 100.0, elapsed(i));
      }
    } else if (op.mode == "rate_of_return") {
      if (!op.value) throw ForecastRuleError("op_value is required for op_mode=rate_of_return (percent)");
      double allocation = 1.0;
      {
        const Json* raw = nullptr;
        // The first usable key wins. Null, blank text and zero are passed over, so an allocation
        // of 0 acts like an absent one and leaves the factor at 1.0.
        for (const char* key : {"allocation_percent", "allocation"}) {
          const Json& v = member(*p.source, key);
          if (v.is_null()) continue;
          if (v.is_string() && text::strip(v.get_ref<const std::string&>()).empty()) continue;
          if (auto x = number_value(v); x && *x == 0.0) continue;
          raw = &v;
          break;
        }
        if (!raw) {
          allocation = 1.0;
        } else if (auto x = number_value(*raw)) {
          // Both keys are read as percentages: 25 gives 0.25. A value that is not a number leaves
          // 1.0 in place.
          allocation = *x / 100.0;
        }
      }
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::int64_t t = row_year(i);
        const double rate = engine.inflation_adjusted() ? *op.value - inflation.inflation(t) : *op.value;
        // Base 1000 at 6 percent with 2 percent inflation and an allocation of 50 gives 1000 * 4 /
        // 100 * 0.5 = 20.
        amounts[i] = base * rate / 100.0 * allocation;
      }
    } else if (op.mode == "plus") {
      if (!op.value) throw ForecastRuleError("op_value is required for op_mode=plus (currency per year)");
      // A twelfth of the yearly step per elapsed year, because the base is a month's amount.
      for (std::size_t i = 0; i < targets.size(); ++i) amounts[i] = base + *op.value / 12.0 * elapsed(i);
    } else {
      throw ForecastRuleError("op_mode must be 'growth_rate', 'rate_of_return', or 'plus'");
    }
    for (double& a : amounts) a = magnitude(a);
  } else {
    throw ForecastRuleError("Unsupported mode: " + p.mode);
  }
  // Comes after the source has been read, so a rule that draws on its own line does not see its
  // own result.
  for (std::size_t i = 0; i < targets.size(); ++i) month.rows()[targets[i]][amount_col] = Value(amounts[i]);

  ForecastTables out;
  out.by_day = ForecastEngine::_empty_day_df();
  out.by_day.reserve(month.row_count());
  // The tuple key sorts the year rows by year, type, category and child.
  std::map<std::tuple<std::int64_t, std::string, std::string, std::string>, double> sums;
  for (std::size_t i = 0; i < month.row_count(); ++i) {
    const auto& row = month.rows()[i];
    std::string type = cell_text(row[type_col]), category = cell_text(row[category_col]),
                child = cell_text(row[child_col]);
    const double amount = row[amount_col].as_double();
    // Added before the next statement, which moves the three strings out.
    sums[{year_of(dates[i]), type, category, child}] += amount;
    out.by_day.add_row({row[*day_col], Value(std::move(type)), Value(std::move(category)), Value(std::move(child)),
                        Value(amount)});
  }
  out.by_year = ForecastEngine::_empty_year_df();
  out.by_year.reserve(sums.size());
  for (const auto& [key, amount] : sums)
    out.by_year.add_row({Value(std::get<0>(key)), Value(std::get<1>(key)), Value(std::get<2>(key)),
                         Value(std::get<3>(key)), Value(amount)});
  sanitize_in_place(out.by_day);
  sanitize_in_place(out.by_year);

  if (persist) {
    Table day_tagged = engine._tag_user_forecast_df_with_context(out.by_day);
    Table year_tagged = engine._tag_user_forecast_df_with_context(out.by_year);
    // The item columns are part of the key because several items can share a day or a year.
    write_forecast_partitions(engine, {{&day_tagged, USER_FORECAST_BY_DAY_TABLE,
                                        {"profile_id", "day", "type", "category", "child"}},
                                       {&year_tagged, USER_FORECAST_BY_YEAR_TABLE,
                                        {"profile_id", "year", "type", "category", "child"}}});
  }
  return out;
}

}  // namespace corvane::forecast::engine_detail
