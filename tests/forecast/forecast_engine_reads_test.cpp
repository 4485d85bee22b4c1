// Stored-forecast reads, month materialisation, the legacy running balance
// and the yearly actuals totals.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "engine_fixture.h"
#include "forecast/forecast_engine_internal.h"
#include "ledger/app_paths.h"
#include "ledger/ledger_dates.h"

namespace corvane::forecast::testing {
namespace {

using V = std::vector<std::string>;

// Keeps the table's column order, so the comparisons below fix the order of the columns as well as
// their names.
std::vector<std::string> column_names(const Table& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns()) out.push_back(c.name);
  return out;
}

// Year and amount are Values rather than numbers so that a test can put text such as "x" or "n/a"
// into a numeric column. The child is blank in each row.
Table item_year_table(std::initializer_list<std::tuple<Value, std::string, std::string, Value>> rows) {
  Table t({{"year", ColumnType::Integer},
           {"type", ColumnType::Text},
           {"category", ColumnType::Text},
           {"child", ColumnType::Text},
           {"amount", ColumnType::Real}});
  for (const auto& [year, type, category, amount] : rows) t.add_row({year, type, category, Value(""), amount});
  return t;
}

// The year-end balance stays null: the expected balances below come from the stored daily total
// plus income less expenses, not from this column.
Table legacy_year_table(std::initializer_list<std::tuple<Value, Value, Value>> rows) {
  Table t({{"year", ColumnType::Integer},
           {"income_forecast", ColumnType::Real},
           {"expenses_forecast", ColumnType::Real},
           {"eoy_balance_forecast", ColumnType::Real}});
  for (const auto& [year, income, expenses] : rows) t.add_row({year, income, expenses, Value()});
  return t;
}

using ForecastReadsTest = EngineFixture;

TEST_F(ForecastReadsTest, StoredItemLayoutLosesItsEmptyLegacyColumns) {
  // 2027 is inserted before 2026, and one row belongs to profile 2, so the read has to sort by
  // year and keep to its own profile.
  conn_.exec(
      "INSERT INTO forecast_by_year_user (profile_id, year, type, category, child, amount, forecast_version, "
      "forecast_scenario) VALUES (1, 2027, 'Income', 'Salary', '', 100.0, 'old', 'kids=3'), "
      "(1, 2026, 'Income', 'Salary', '', 90.0, '', ''), (2, 2026, 'Income', 'Other', '', 5.0, '', '')");
  auto e = engine();
  Table by_year = e->get_user_forecast_by_year(false);
  // The columns income_forecast, expenses_forecast and eoy_balance_forecast are dropped because no
  // row of the profile has a value in them.
  EXPECT_EQ(column_names(by_year), (V{"profile_id", "year", "type", "category", "child", "amount", "forecast_version",
                                      "forecast_scenario", "preset_scenario", "updated_at"}));
  // Both rows come back although their versions and scenarios differ: this read does not narrow by
  // context.
  EXPECT_EQ(rows_of(by_year, {"year", "amount", "forecast_scenario"}), (V{"2026|90.0|", "2027|100.0|kids=3"}));
  EXPECT_TRUE(ForecastEngine::_is_new_schema(by_year));

  // One legacy value keeps the whole legacy layout.
  conn_.exec("UPDATE forecast_by_year_user SET income_forecast = 1.0 WHERE year = 2027");
  // The same engine sees the update made after its first read. The 2026 row still has no legacy
  // value, so the layout is chosen for the whole table and not row by row.
  Table legacy = e->get_user_forecast_by_year(false);
  EXPECT_TRUE(legacy.has_column("eoy_balance_forecast"));
  EXPECT_FALSE(ForecastEngine::_is_new_schema(legacy));
}

TEST_F(ForecastReadsTest, EmptyAndMissingStoredTables) {
  auto e = engine();
  // With no rows there is nothing to tell the layouts apart, so an empty stored table keeps the
  // legacy and the item columns side by side.
  Table by_day = e->get_user_forecast_by_day(false);
  EXPECT_TRUE(by_day.empty());
  EXPECT_TRUE(by_day.has_column("balance_forecast"));
  EXPECT_TRUE(by_day.has_column("amount"));

  // A dropped table reads as an empty one of the legacy layout instead of throwing; callers can
  // still look up its columns by name.
  conn_.exec("DROP TABLE forecast_by_day_user");
  EXPECT_EQ(column_names(e->get_user_forecast_by_day(false)),
            (V{"day", "income_forecast", "expenses_forecast", "balance_forecast"}));
  conn_.exec("DROP TABLE forecast_by_year_user");
  EXPECT_EQ(column_names(e->get_user_forecast_by_year(false)),
            (V{"year", "income_forecast", "expenses_forecast", "eoy_balance_forecast"}));
}

TEST_F(ForecastReadsTest, YearRowBecomesTwelveMonthRows) {
  auto e = engine();
  // 240 a year gives 20 a month. The unreadable amount "n/a" counts as 0 but still gets its twelve
  // rows, while the unreadable year "x" gets none: 2 x 12 = 24 rows.
  Table months = e->_materialize_day_from_year_table(
      item_year_table({{2030, "Income", "Salary", 240.0}, {2030, "Income", "Bonus", "n/a"}, {"x", "Income", "", 1.0}}));
  EXPECT_EQ(column_names(months), (V{"day", "type", "category", "child", "amount"}));
  ASSERT_EQ(months.row_count(), 24u);
  EXPECT_EQ(rows_of(months, {"day", "category", "amount"})[0], "2030-01-01|Salary|20.0");
  EXPECT_EQ(rows_of(months, {"day", "category", "amount"})[11], "2030-12-01|Salary|20.0");
  // The rows are grouped by their source row, then by month, so index 12 is January again, now of
  // the second item.
  EXPECT_EQ(rows_of(months, {"day", "category", "amount"})[12], "2030-01-01|Bonus|0.0");

  // Only the year and the amount are needed: missing text columns read as blank. A year held as
  // the real number 2031.0 is accepted too. Index 5 is June, with 12 / 12 = 1.
  Table no_type({{"year", ColumnType::Integer}, {"amount", ColumnType::Real}});
  no_type.add_row({Value(2031.0), Value(12.0)});
  EXPECT_EQ(rows_of(e->_materialize_day_from_year_table(no_type), {"day", "type", "amount"})[5], "2031-06-01||1.0");
  // A table without columns gives the item layout; one that has the legacy columns but no rows
  // stays legacy.
  EXPECT_EQ(column_names(e->_materialize_day_from_year_table(Table())), (V{"day", "type", "category", "child", "amount"}));
  EXPECT_EQ(column_names(e->_materialize_day_from_year_table(legacy_year_table({}))),
            (V{"day", "income_forecast", "expenses_forecast", "balance_forecast"}));
}

TEST_F(ForecastReadsTest, LegacyYearsFillEveryMonthAndRunTheBalanceFromTomorrow) {
  // On the last day of January, tomorrow is 1 February. The January row therefore falls before the
  // running balance and stays null, and February is the first row to get one.
  clock::set_fixed_date(year{2024} / January / 31);
  daily_total("2024-01-30", 0.0, 0.0, 0.0, 1000.0);
  auto e = engine();
  // The years are out of order and 2025 is missing. The result runs from the first year to the
  // last, 3 x 12 = 36 rows, with zeros for the gap.
  Table months = e->_materialize_day_from_year_table(legacy_year_table({{2026, 12.0, 0.0}, {2024, 1200.0, 600.0}}));
  ASSERT_EQ(months.row_count(), 36u);
  V r = rows_of(months, {"day", "income_forecast", "expenses_forecast", "balance_forecast"});
  EXPECT_EQ(r[0], "2024-01-01|100.0|50.0|NULL");
  // The stored 1000 plus the month's 100 - 50. Eleven such months bring 2024 to 1550, 2025 leaves
  // it there, and 2026 adds 1 a month up to 1562.
  EXPECT_EQ(r[1], "2024-02-01|100.0|50.0|1050.0");
  EXPECT_EQ(r[2], "2024-03-01|100.0|50.0|1100.0");
  EXPECT_EQ(r[12], "2025-01-01|0.0|0.0|1550.0");
  EXPECT_EQ(r[35], "2026-12-01|1.0|0.0|1562.0");
}

TEST_F(ForecastReadsTest, LegacyRunningBalanceIsRecomputed) {
  daily_total("2026-03-14", 0.0, 0.0, 0.0, 500.0);
  auto e = engine();
  Table t({{"day", ColumnType::Text},
           {"income_forecast", ColumnType::Real},
           {"expenses_forecast", ColumnType::Real},
           {"note", ColumnType::Text}});
  // The rows are added out of order and each carries a note, which shows that the result is sorted
  // by day with whole rows moved together. The unreadable day goes last.
  t.add_row({Value("2026-05-01"), Value(100.0), Value(30.0), Value("b")});
  t.add_row({Value("2026-03-01"), Value(100.0), Value(30.0), Value("a")});
  t.add_row({Value("2026-04-01"), Value("bad"), Value(), Value("c")});
  t.add_row({Value("someday"), Value(5.0), Value(5.0), Value("d")});
  // 1 March is already past, so it has no balance. In April "bad" and null count as 0 and the
  // balance stays at 500; May adds 100 - 30 for 570. The unreadable day keeps its amounts but gets
  // no balance.
  Table out = e->_recompute_balance_from_income_expense(t);
  EXPECT_EQ(rows_of(out, {"day", "income_forecast", "expenses_forecast", "balance_forecast", "note"}),
            (V{"2026-03-01|100.0|30.0|NULL|a", "2026-04-01|0.0|0.0|500.0|c", "2026-05-01|100.0|30.0|570.0|b",
               "someday|5.0|5.0|NULL|d"}));
  // Without a starting balance there is nothing to run from: the four rows remain and each balance
  // is null, not 0.
  conn_.exec("DELETE FROM daily_total_balances");
  EXPECT_EQ(rows_of(engine()->_recompute_balance_from_income_expense(t), {"balance_forecast"}),
            (V{"NULL", "NULL", "NULL", "NULL"}));
}

TEST(ForecastEngineHelpers, DaysInYearAndCategoryNames) {
  // 1900 and 2100 divide by 100 but not by 400 and so are common years; 2000 divides by 400 and is
  // a leap year.
  for (auto [y, days] : {std::pair{1900, 365}, {2100, 365}, {2000, 366}, {2024, 366}, {2026, 365}})
    EXPECT_EQ(ForecastEngine::_days_in_year(y), days) << y;
  // Only the surrounding blanks go, the case stays. Blank and missing names both become "Other",
  // so they fall into one category.
  EXPECT_EQ(ForecastEngine::_normalize_cashflow_category("  Food "), "Food");
  EXPECT_EQ(ForecastEngine::_normalize_cashflow_category("   "), "Other");
  EXPECT_EQ(ForecastEngine::_normalize_cashflow_category(std::nullopt), "Other");
}

// ---- actuals totals --------------------------------------------------------------------

class ActualsTotalsTest : public EngineFixture {
 protected:
  // The odd spellings are deliberate: "food " must match "Food", "Expense" must match "expense",
  // and the row without a readable date must be left out of the totals. The split parent of 1200
  // is there to show that only its part of 100 counts.
  std::vector<Tx> ledger() {
    return {
        {"2024-03-01", -200.0, "credit_card", "expense", "Food", "SAFEWAY 123"},
        {"2024-03-02", 50.0, "credit_card", "expense", "food ", "SAFEWAY refund"},
        {"2024-04-01", -80.0, "credit_card", "expense", "Rent", "LANDLORD"},
        {"2024-04-01", 3000.0, "checking_account", "income", "Salary", "ACME payroll"},
        {"2025-01-10", -500.0, "checking_account", "expense", "Other", "to card", 1},        // transfer
        {"2025-01-10", -900.0, "investment_account", "expense", "Other", "sell", 0, 1},      // stock sale
        {"2025-02-01", -1200.0, "credit_card", "expense", "Home", "sofa", 0, 0, 1200},        // split parent
        {"2025-02-01", -100.0, "shadow", "expense", "Home", "sofa part", 0, 0, std::nullopt, std::nullopt, 1},
        {"2025-02-01", 75.0, "shadow", "investments net income", "Other", "Unrealized Gains", 0, 0, std::nullopt,
         std::nullopt, 1},
        {"2026-07-01", -10.0, "credit_card", "Expense", "", "  ab"},
        {"not a date", -1.0},
    };
  }
};

TEST_F(ActualsTotalsTest, TotalsBySignNetRefundsAndSkipTransfersSalesAndParents) {
  auto e = engine_with(ledger());
  // The years are passed in reverse; the series still begins with the earlier one.
  YearTotalsBySign t = e->_actuals_yearly_totals_by_sign(2026, 2024);
  EXPECT_EQ(t.income, (YearSeries{2024, {3000.0, 0.0, 0.0}}));
  // 2024 is 200 - 50 + 80 = 230, the refund lowering the costs. 2025 keeps only the split part of
  // 100: the transfer, the sale and the parent are out, and the unrealized gain of 75 neither adds
  // income nor lowers expenses.
  EXPECT_EQ(t.expenses, (YearSeries{2024, {230.0, 100.0, 10.0}}));
  EXPECT_EQ(e->_actuals_yearly_totals_investments_net_income(2024, 2025), (YearSeries{2024, {0.0, 75.0}}));

  // Categories are a comma-separated list compared without case or outer blanks, and a list with
  // no names in it filters nothing. The vendor matches part of the description without case, but
  // its own blanks count, so " SAFEWAY " finds nothing. Both filters must hold: the landlord's row
  // is Rent, hence 0 for Food with "LAND".
  struct Case {
    const char* category;
    const char* vendor;
    double expenses_2024;
  } cases[] = {
      {"FOOD", "", 150.0},    {" food , rent", "", 230.0}, {",", "", 230.0},
      {"", "safe", 150.0},    {"Food", "LAND", 0.0},       {"", " SAFEWAY ", 0.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(e->_actuals_yearly_totals_by_sign(2024, 2024, c.category, c.vendor).expenses.at(2024), c.expenses_2024)
        << c.category << "/" << c.vendor;
  // The row of 2026 has a blank category and is found under "Other".
  EXPECT_EQ(e->_actuals_yearly_totals_by_sign(2026, 2026, "Other").expenses.at(2026), 10.0);
  EXPECT_EQ(e->_actuals_yearly_totals_by_sign(2026, 2026, "", "AB").expenses.at(2026), 10.0);
}

// The engines of one ledger state (a scenario grid's cells) share its facts,
// and each total is computed once for them; other facts total anew.
TEST_F(ActualsTotalsTest, TotalsAreKeptWithTheFactsForEveryEngineOnThem) {
  auto make = [&](EnginePreload preload) {
    return std::make_unique<ForecastEngine>(db(), Value(1), ForecastEngineSettings{}, preload,
                                            app_paths::statement_parser_config_path());
  };
  auto first = make(EnginePreload{transactions(ledger()), std::nullopt});
  const auto facts = first->shared_facts();
  const YearTotalsBySign food = first->_actuals_yearly_totals_by_sign(2024, 2025, "Food");
  EXPECT_EQ(food.expenses, (YearSeries{2024, {150.0, 0.0}}));
  // One entry for the one set of arguments asked so far. The second engine's identical request
  // below must leave the count at 1, which shows that it reused the total.
  EXPECT_EQ(facts->totals->by_sign.size(), 1u);

  auto second = make(EnginePreload{nullptr, std::nullopt, facts});
  EXPECT_EQ(second->shared_facts(), facts);
  EXPECT_EQ(second->_actuals_yearly_totals_by_sign(2024, 2025, "Food").expenses, food.expenses);
  EXPECT_EQ(facts->totals->by_sign.size(), 1u);
  // Both ends of the window count: the rent on 1 April is part of the 230, and so is the salary of
  // that day in the next line.
  EXPECT_EQ(second->_actuals_window_totals_by_sign(19783, 19814, "", "").expenses, 230.0);  // 2024-03-01..04-01
  EXPECT_EQ(first->_actuals_window_totals_by_sign(19783, 19814, "", "").income, 3000.0);
  // Income and expenses of a window are kept together, so two engines asking for the same window
  // leave a single entry.
  EXPECT_EQ(facts->totals->window_by_sign.size(), 1u);
  using std::chrono::year;
  const auto march = year{2024} / std::chrono::March / 1, april = year{2024} / std::chrono::April / 1;
  const auto month_expenses = [&](ForecastEngine& e) {
    return e._actuals_month_series(march, year{2024} / std::chrono::April / 30, {march, april}, true, "", "").expenses;
  };
  EXPECT_EQ(month_expenses(*first), (std::vector<double>{150.0, 80.0}));  // 200 less the 50 refund; the rent
  EXPECT_EQ(month_expenses(*second), (std::vector<double>{150.0, 80.0}));
  EXPECT_EQ(facts->totals->month_series.size(), 1u);

  // The same category and years as above but other transactions: an answer of 150 here would mean
  // that totals leak between facts.
  auto other = make(EnginePreload{transactions({{"2024-03-01", -7.0, "credit_card", "expense", "Food", "X"}}),
                                  std::nullopt});
  EXPECT_EQ(other->_actuals_yearly_totals_by_sign(2024, 2025, "Food").expenses, (YearSeries{2024, {7.0, 0.0}}));
}

TEST_F(ActualsTotalsTest, NoTransactionsGiveZeros) {
  auto e = engine();
  // Each requested year gets an entry even with no data, so callers can index the series by year
  // without checking for gaps.
  EXPECT_EQ(e->_actuals_yearly_totals_by_sign(2024, 2025).income, (YearSeries{2024, {0.0, 0.0}}));
  EXPECT_EQ(e->_actuals_yearly_totals_investments_net_income(2025, 2025), (YearSeries{2025, {0.0}}));
}

// The days that stand in for 2025 (365 days), given the history's first and
// last day: a history shorter than a year by the calendar months it covers
// whole (a month counts from its 1st to its last day), scaled by 12 / their
// number; by its days only when it covers no whole month. So also when it
// ends in 2025; a history of a year or more that ends in 2025 has no window
// (2025's own days are scaled), 365 days being a year.
TEST_F(ActualsTotalsTest, AShorterHistoryStandsInByTheMonthsItCoversWhole) {
  struct Case {
    const char* first;
    const char* last;
    const char* from;  // the window
    const char* to;
    // 0 where whole months do not set the factor: for a history scaled by its days, and for a
    // window that is already a full 365 days.
    int months;
    // Two whole months give 12 / 2 = 6. From 21 November to 10 December there are 10 + 10 = 20
    // days, so the factor is 365 / 20 = 18.25.
    double factor;
    // True in the cases where the history begins within 2025 and runs on past its end.
    bool latest;
  } cases[] = {
      // Wholly after 2025.
      {"2026-10-01", "2026-12-10", "2026-10-01", "2026-11-30", 2, 6.0, false},
      {"2026-10-02", "2026-12-31", "2026-11-01", "2026-12-31", 2, 6.0, false},
      {"2026-09-01", "2026-12-15", "2026-09-01", "2026-11-30", 3, 4.0, false},
      {"2026-02-01", "2026-02-28", "2026-02-01", "2026-02-28", 1, 12.0, false},
      {"2026-11-21", "2026-12-10", "2026-11-21", "2026-12-10", 0, 365.0 / 20, false},  // no whole month: its 20 days
      // 2025 covered in part, statements after it: the latest 365 days, here
      // the whole shorter history, by its whole months; from a longer
      // history, 365 days, a year whole.
      {"2025-10-01", "2026-01-01", "2025-10-01", "2025-12-31", 3, 4.0, true},
      {"2025-12-20", "2026-02-28", "2026-01-01", "2026-02-28", 2, 6.0, true},
      {"2025-10-02", "2026-11-30", "2025-12-01", "2026-11-30", 0, 1.0, true},
      // 2025 covered in part, no statements after it: the whole shorter
      // history, by its whole months, of 2025 or of the year before too.
      {"2025-10-01", "2025-12-10", "2025-10-01", "2025-11-30", 2, 6.0, false},
      {"2025-01-02", "2025-06-30", "2025-02-01", "2025-06-30", 5, 12.0 / 5, false},
      {"2024-11-02", "2025-02-20", "2024-12-01", "2025-01-31", 2, 6.0, false},
      {"2024-07-02", "2025-06-30", "2024-08-01", "2025-06-30", 11, 12.0 / 11, false},  // 364 days
      {"2025-11-21", "2025-12-10", "2025-11-21", "2025-12-10", 0, 365.0 / 20, false},  // no whole month: its 20 days
  };
  auto text = [](std::int64_t day) { return ledger::day_text(sys_days{days{day}}); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " to " + c.last);
    // Two transactions are enough, as the window depends on the first and last day of the history;
    // the amounts play no part in the checks.
    auto e = engine_with({{c.first, -1.0}, {c.last, -1.0}});
    auto w = e->_stand_in_window(2025);
    ASSERT_TRUE(w);
    EXPECT_EQ(text(w->first_day), c.from);
    EXPECT_EQ(text(w->last_day), c.to);
    // Both ends count: 1 October to 30 November is 61 days. The factor for it is still 6 by
    // months, not 365 / 61.
    EXPECT_EQ(w->days, static_cast<int>(w->last_day - w->first_day + 1));
    EXPECT_EQ(w->months, c.months);
    EXPECT_DOUBLE_EQ(w->factor, c.factor);
    EXPECT_EQ(w->latest_days, c.latest);
  }
  // The boundary of a full year: 1 July 2024 to 30 June 2025 is exactly 365 days and has no
  // window, while the case above that begins one day later, with 364 days, has one.
  for (const auto& [first, last] : {std::pair{"2024-06-02", "2025-06-30"}, std::pair{"2024-07-01", "2025-06-30"}}) {
    SCOPED_TRACE(std::string(first) + " to " + last);
    EXPECT_FALSE(engine_with({{first, -1.0}, {last, -1.0}})->_stand_in_window(2025));
  }
}

TEST_F(ForecastReadsTest, TotalsFromTheCashFlowRollups) {
  auto e = engine();
  // Empty rollups give zeros for each year asked. The rows added next are seen by the same engine,
  // so this first answer must not be held on to.
  EXPECT_EQ(e->_actuals_yearly_totals_from_rollups(2024, 2025).net, (YearSeries{2024, {0.0, 0.0}}));
  cash_flow_day("2024-05-01", 100.0, 40.0);
  cash_flow_day("2024-06-01", 50.0, 20.0);
  cash_flow_day("2025-01-01", 10.0, 30.0);
  // The day just before the range and the row of 7 with a final argument of 2 must both stay out
  // of the sums.
  cash_flow_day("2023-12-31", 999.0, 0.0);
  cash_flow_day("2024-05-01", 7.0, 7.0, 2);
  RollupYearTotals t = e->_actuals_yearly_totals_from_rollups(2025, 2024);
  EXPECT_EQ(t.income, (YearSeries{2024, {150.0, 10.0}}));
  EXPECT_EQ(t.expenses, (YearSeries{2024, {60.0, 30.0}}));
  // 150 - 60 = 90 for 2024 and 10 - 30 = -20 for 2025: a net loss keeps its sign.
  EXPECT_EQ(t.net, (YearSeries{2024, {90.0, -20.0}}));
}

}  // namespace
}  // namespace corvane::forecast::testing
