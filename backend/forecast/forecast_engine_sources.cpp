// Rule sources: sums of the forecast being built by year and by month, the
// actual income and expenses of the transactions placed on months, and
// year-end balances, actual (daily balance rollup) or forecast (stored
// balance breakdown), of one account or group of accounts.
#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "common/money.h"
#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_engine_rules_internal.h"

namespace corvane::forecast {

using namespace engine_detail;
using namespace std::chrono;

std::vector<double> ForecastEngine::_forecast_year_series(const Table& by_year,
                                                          const std::vector<std::int64_t>& years,
                                                          std::string_view metric, std::string_view category,
                                                          std::string_view child) const {
  // An empty table still gives one zero for each requested year, so the result keeps the length of
  // years.
  if (by_year.empty()) return std::vector<double>(years.size(), 0.0);
  return YearWork(by_year).series(years, metric, CategoryFilter{_parse_multi_category(category)},
                                  text::strip(child));
}

std::vector<double> ForecastEngine::_forecast_day_series(const Table& by_day, const std::vector<Ymd>& month_starts,
                                                         std::string_view metric, std::string_view category,
                                                         std::string_view child) const {
  // A table without rows or without a day column gives zeros, one for each month start. The other
  // columns are optional and are handled row by row below.
  std::vector<double> out(month_starts.size(), 0.0);
  auto day_col = by_day.find_column("day");
  if (by_day.empty() || !day_col || month_starts.empty()) return out;
  auto type_col = by_day.find_column("type");
  auto category_col = by_day.find_column("category");
  auto child_col = by_day.find_column("child");
  auto amount_col = by_day.find_column("amount");
  const CategoryFilter categories{_parse_multi_category(category)};
  const std::string wanted_child = text::strip(child);

  std::unordered_map<int, std::size_t> slot;  // day number -> first index of that date
  // Rows are matched on the exact date of a month start, not on the month: with a start of 1
  // March, a row dated 15 March finds no slot and is left out. If a date is repeated, emplace
  // keeps the first index.
  for (std::size_t i = 0; i < month_starts.size(); ++i)
    slot.emplace(static_cast<int>(sys_days(month_starts[i]).time_since_epoch().count()), i);
  std::vector<double> income(month_starts.size(), 0.0), expenses(month_starts.size(), 0.0),
      investments(month_starts.size(), 0.0);
  for (const auto& row : by_day.rows()) {
    // Without a type column every row falls into the class Other and is skipped, so the sums stay
    // zero.
    const LineClass cls = type_col ? source_line_class(cell_text(row[*type_col])) : LineClass::Other;
    if (cls == LineClass::Other) continue;
    if (!categories.names.empty()) {
      std::string c = category_col ? text::strip(cell_text(row[*category_col])) : std::string();
      if (!categories.matches(c)) continue;
    }
    if (!wanted_child.empty()) {
      std::string c = child_col ? text::strip(cell_text(row[*child_col])) : std::string();
      // The child is compared with its case kept, unlike in _actuals_month_series, which compares
      // in upper case.
      if (c != wanted_child) continue;
    }
    auto d = read_date(row[*day_col]);
    if (!d) continue;
    auto it = slot.find(static_cast<int>(d->time_since_epoch().count()));
    if (it == slot.end()) continue;
    double amount = amount_col ? cell_number(row[*amount_col]).value_or(0.0) : 0.0;
    // Amounts are added with the sign they are stored with. The three sums are kept apart until
    // metric_value combines them once for each month.
    auto& into = cls == LineClass::Income ? income : cls == LineClass::Expense ? expenses : investments;
    into[it->second] += amount;
  }
  for (std::size_t i = 0; i < month_starts.size(); ++i) {
    // A repeated month start reads the slot of its first occurrence. For 1 January, 1 February and
    // 1 January again, the third result is taken from index 0 and equals the first.
    auto k = slot.at(static_cast<int>(sys_days(month_starts[i]).time_since_epoch().count()));
    out[i] = metric_value(metric, income[k], expenses[k], investments[k]);
  }
  return out;
}

MonthIncomeExpense ForecastEngine::_actuals_month_series(Ymd first_day, Ymd last_day,
                                                         const std::vector<Ymd>& month_starts, bool apply_filters,
                                                         std::string_view category, std::string_view child) {
  const auto& facts = transaction_facts();
  auto day_number = [](Ymd d) { return static_cast<std::int64_t>(sys_days(d).time_since_epoch().count()); };
  std::vector<std::int64_t> months;
  months.reserve(month_starts.size());
  for (const Ymd& m : month_starts) months.push_back(day_number(m));
  // Clearing the filters before the key is built lets all unfiltered calls for the same days and
  // months use one key, whatever filter text they passed.
  if (!apply_filters) category = child = {};
  // The key has to hold everything the calculation below depends on: both days, both filters and
  // the months. A new input to the calculation must be added here too, or different requests would
  // share one result.
  TransactionFacts::Totals::MonthKey key{
      {day_number(first_day), day_number(last_day), std::string(category), std::string(child)}, std::move(months)};
  return shared_total(facts, &TransactionFacts::Totals::month_series, std::move(key), [&] {
    MonthIncomeExpense out{std::vector<double>(month_starts.size(), 0.0),
                           std::vector<double>(month_starts.size(), 0.0)};
    if (facts.empty() || month_starts.empty()) return out;

    std::vector<std::string> names;
    if (!category.empty()) {
      // Wanted names are normalized and folded because they are compared with the folded key of
      // each row's category. Without this, a different spelling of the same category would not
      // match.
      for (auto& n : _parse_multi_category(category)) names.push_back(fold(_normalize_cashflow_category(n)));
    }
    const std::string wanted_child = upper(text::strip(child));
    const bool filter_category = !names.empty();

    std::map<std::pair<int, unsigned>, std::pair<double, double>> by_month;
    const sys_days lo = first_day, hi = last_day;
    for (const auto& r : facts.rows) {
      const auto day = r.day();
      if (!day || !r.amount()) continue;
      // Both end days are included, and the limit applies to days, not whole months. With a first
      // day of 15 March, the figure for March covers the 15th onward.
      if (*day < lo || *day > hi) continue;
      // Transfers and stock sales are left out whatever the filters are, so they count neither as
      // income nor as spending.
      if (r.transfer() || r.stock_sale()) continue;
      if (filter_category && std::find(names.begin(), names.end(), facts.category(r).key) == names.end()) continue;
      if (!wanted_child.empty() && facts.vendor(r) != wanted_child) continue;
      if (!facts.has_class) continue;
      if (r.raw_class == TransactionFacts::RawClass::Other) continue;
      // Income adds the size of the amount whatever its sign. An expense adds the negated amount,
      // so rows of -80 and +30 give spending of 80 - 30 = 50.
      const bool income = r.raw_class == TransactionFacts::RawClass::Income;
      const Ymd d{*day};
      // Sums are kept by year and month, so the day within a month start does not matter when they
      // are looked up below. A new cell starts at zero for both sums.
      auto& cell = by_month[{static_cast<int>(d.year()), static_cast<unsigned>(d.month())}];
      // A credit on an expense row (a refund) lowers that month's spending,
      // as it does in the ledger's expenses by day.
      if (income)
        cell.first += std::fabs(r.amount_value);
      else
        cell.second += -r.amount_value;
    }
    for (std::size_t i = 0; i < month_starts.size(); ++i) {
      auto it =
          by_month.find({static_cast<int>(month_starts[i].year()), static_cast<unsigned>(month_starts[i].month())});
      if (it == by_month.end()) continue;
      // Rounding is done once on the month's sum, not on each row, so rounding errors do not add
      // up. A month without rows keeps 0.0.
      out.income[i] = money::to_cent(it->second.first);
      out.expenses[i] = money::to_cent(it->second.second);
    }
    return out;
  });
}

double ForecastEngine::_select_balance_component_row(const BalanceRow& row, std::string_view group,
                                                     std::string_view component) {
  const double checking = row.checking_balance.value_or(0.0);
  const double investment = row.investment_balance.value_or(0.0);
  const double credit_card = row.credit_card_balance.value_or(0.0);
  // A stored total is preferred to the sum of the parts, in which a missing part counts as zero.
  // With no total, checking of 1000, investments of 5000 and a credit card balance of -200 give
  // 5800.
  const double total = row.total_balance ? *row.total_balance : checking + investment + credit_card;
  const std::string c = fold(component);
  // The component is tested before the group, so "checking" in the group "debt" still gives the
  // checking balance. When neither is recognized the result is the total.
  if (c == "checking") return checking;
  if (c == "investments" || c == "investment") return investment;
  if (c == "credit card" || c == "credit_card" || c == "credit") return credit_card;
  if (c == "total" || c == "total balance" || c == "total_balance") return total;
  const std::string g = fold(group);
  if (g == "assets") return checking + investment;
  if (g == "debt") return credit_card;
  return total;
}

namespace {

// The last balance row of each requested year from a balance table of the
// profile, as the component of `group` and `component`; 0.0 for a year
// without rows, for a missing table and for a failed read.
std::vector<double> year_end_series(ForecastEngine& engine, std::string_view table, std::string_view extra_where,
                                    const std::vector<Value>& extra_params, const std::vector<std::int64_t>& years,
                                    std::string_view group, std::string_view component) {
  // This return also protects the minmax_element call below, whose iterators could not be
  // dereferenced for an empty list.
  if (years.empty()) return {};
  std::vector<double> out(years.size(), 0.0);
  try {
    if (!engine._table_exists(table)) return out;
  } catch (const std::exception&) {
    // The read below is tried anyway.
  }
  const auto [lo_it, hi_it] = std::minmax_element(years.begin(), years.end());
  std::map<std::int64_t, BalanceRow> last_of_year;
  try {
    // The years are bound as four-digit text because the query compares them with the first four
    // characters of day.
    std::vector<Value> params{Value(engine.profile_id()), Value(fmt::format("{:04d}", *lo_it)),
                              Value(fmt::format("{:04d}", *hi_it))};
    // Placeholders are filled by position, and extra_where stands after the three fixed ones. Its
    // parameters therefore have to follow in the order of its own question marks.
    params.insert(params.end(), extra_params.begin(), extra_params.end());
    Table rows = engine.conn().query_values(
        "SELECT day, checking_balance, investment_balance, credit_card_balance, total_balance FROM " +
            db::quote_ident(table) + " WHERE profile_id = ? AND substr(day, 1, 4) BETWEEN ? AND ?" +
            std::string(extra_where) + " ORDER BY day",
        params);
    for (const auto& row : rows.rows()) {
      const std::string day(prefix(cell_text(row[0]), 10));
      // The form is checked before std::stoll reads the year, so a malformed day costs just its
      // own row and does not end the whole read with an exception.
      if (!is_ymd_form(day)) continue;
      BalanceRow b;
      b.checking_balance = cell_number(row[1]);
      b.investment_balance = cell_number(row[2]);
      b.credit_card_balance = cell_number(row[3]);
      b.total_balance = cell_number(row[4]);
      // The rows arrive in ascending order of day, so each one replaces the one before and the
      // latest day of the year remains. That day need not be 31 December.
      last_of_year[std::stoll(day.substr(0, 4))] = b;
    }
  } catch (const std::exception&) {
    // A read that fails partway gives zeros for all years, not a mix of read and unread ones.
    return out;
  }
  for (std::size_t i = 0; i < years.size(); ++i) {
    auto it = last_of_year.find(years[i]);
    if (it != last_of_year.end()) out[i] = ForecastEngine::_select_balance_component_row(it->second, group, component);
  }
  return out;
}

}  // namespace

std::vector<double> ForecastEngine::_actuals_balance_year_end_series(const std::vector<std::int64_t>& years,
                                                                     std::string_view group,
                                                                     std::string_view component) {
  return year_end_series(*this, "daily_total_balances", "", {}, years, group, component);
}

std::vector<double> ForecastEngine::_forecast_balance_year_end_series(const std::vector<std::int64_t>& years,
                                                                      std::string_view group,
                                                                      std::string_view component) {
  BalanceContext ctx;
  try {
    // If the context cannot be found, the read still runs with a default one, so the filter is
    // kept and rows of other versions and scenarios are not mixed in.
    ctx = _get_default_balance_rules_context();
  } catch (const std::exception&) {
    ctx = {};
  }
  // The version comes before the scenario key in the list, matching the order of the two
  // conditions.
  return year_end_series(*this, USER_FORECAST_BALANCE_BREAKDOWN_BY_DAY_TABLE,
                         " AND forecast_version = ? AND forecast_scenario = ?",
                         {Value(text::strip(ctx.forecast_version)), Value(ctx.scenario_key)}, years, group,
                         component);
}

}  // namespace corvane::forecast
