// Balance rules and the balance breakdown of the forecast's running total.
#include <gtest/gtest.h>

#include <cmath>

#include "engine_fixture.h"

namespace corvane::forecast::testing {
namespace {

using V = std::vector<std::string>;

BalanceRuleRow rule(const std::string& account, const std::string& minmax, std::optional<double> value,
                    const std::string& mode = "value", std::optional<double> percent = std::nullopt) {
  BalanceRuleRow r;
  r.account = account;
  r.minmax = minmax;
  r.mode = mode;
  r.value = value;
  r.percent = percent;
  return r;
}

// A month table of the item layout: one row per (day, type, amount).
Table months(std::initializer_list<std::tuple<std::string, std::string, double>> rows) {
  Table t({{"day", ColumnType::Text},
           {"type", ColumnType::Text},
           {"category", ColumnType::Text},
           {"child", ColumnType::Text},
           {"amount", ColumnType::Real}});
  for (const auto& [day, type, amount] : rows) t.add_row({Value(day), Value(type), Value(""), Value(""), Value(amount)});
  return t;
}

// Twelve month rows of one line of 2026.
Table year_of(const std::string& type, double yearly) {
  Table t = months({});
  for (unsigned m = 1; m <= 12; ++m) {
    char day[16];
    std::snprintf(day, sizeof day, "2026-%02u-01", m);
    t.add_row({Value(day), Value(type), Value(""), Value(""), Value(yearly / 12.0)});
  }
  return t;
}

V balances(const Table& t) {
  V out;
  for (std::size_t r = 0; r < t.row_count(); ++r) {
    auto num = [&](const char* c) {
      double v = t.at(r, c).as_double();
      return std::to_string(static_cast<long long>(std::llround(v)));
    };
    out.push_back(t.at(r, "day").as_text() + " " + num("checking_balance") + " " + num("credit_card_balance") + " " +
                  num("investment_balance") + " " + num("total_balance"));
  }
  return out;
}

// The rows of an in-memory breakdown of the month table (none: no rows).
V breakdown_rows(ForecastEngine& e, const Table& by_day) {
  auto out = e.refresh_user_forecast_balance_breakdown(std::nullopt, &by_day, nullptr, false);
  return out ? balances(*out) : V{};
}

// ---- payload and allocation ----------------------------------------------------------

TEST(BalanceRulesPayload, ItemsReadWithTheirFallbacks) {
  auto rows = parse_balance_rules_payload(R"({"forecast_version": "v", "items": [
      {"id": " a ", "account": " Checking ", "minmax": "MIN", "mode": "value", "basis": null, "value": "5000", "percent": null},
      {"rule_id": "b", "account": "", "mode": " Percent_Of ", "basis": "Expenses", "percent": 25},
      {"account": "savings", "minmax": "most", "value": " ", "percent": "25"},
      "not an item",
      {"id": "", "mode": "percent_of", "percent": "", "value": "abc"}]})");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (BalanceRuleRow{"a", 0, "checking", "min", "value", "income", 5000.0, std::nullopt}));
  EXPECT_EQ(rows[1], (BalanceRuleRow{"b", 1, "checking", "max", "percent_of", "expenses", std::nullopt, 25.0}));
  EXPECT_EQ(rows[2], (BalanceRuleRow{"r_2", 2, "savings", "max", "value", "income", std::nullopt, 25.0}));
  EXPECT_EQ(rows[3], (BalanceRuleRow{"r_4", 4, "checking", "max", "percent_of", "income", std::nullopt, std::nullopt}));

  for (const char* bad : {"", "not json", "[1, 2]", R"({"items": {}})", R"({"items": []})"})
    EXPECT_TRUE(parse_balance_rules_payload(bad).empty()) << bad;

  // The seeded default payload reads as the built-in rules, ids aside.
  auto seeded = parse_balance_rules_payload(
      R"({"items": [{"id": "r_checking", "account": "checking", "minmax": "max", "mode": "percent_of", "basis": "income", "value": "", "percent": "25"}, {"id": "r_investment", "account": "investment", "minmax": "max", "mode": "value", "basis": "income", "value": "", "percent": ""}, {"id": "r_credit_card", "account": "credit_card", "minmax": "max", "mode": "value", "basis": "income", "value": "", "percent": ""}]})");
  auto defaults = default_balance_rules();
  ASSERT_EQ(seeded.size(), defaults.size());
  for (std::size_t i = 0; i < seeded.size(); ++i) {
    seeded[i].rule_id.reset();
    seeded[i].sort_order.reset();
    EXPECT_EQ(seeded[i], defaults[i]) << i;
  }
}

TEST(BalanceAllocation, CapsFloorsDepositsAndWithdrawals) {
  const YearTotals year{800.0, 400.0, 100.0};
  struct Case {
    const char* name;
    std::vector<BalanceRuleRow> rules;
    AccountBalances start;
    double net;
    AccountBalances expected;
  } cases[] = {
      {"defaults fill checking to 25 % of income", default_balance_rules(), {150, -2000, 0}, 300, {200, -2000, 250}},
      {"defaults draw investment, then checking, then the card", default_balance_rules(), {100, -50, 80}, -300,
       {0, -170, 0}},
      {"a minimum fills first", {rule("checking", "min", 5000), rule("investment", "max", std::nullopt)}, {0, 0, 0},
       7000, {5000, 0, 2000}},
      {"withdrawals stop at the minimum", {rule("checking", "min", 5000), rule("investment", "max", std::nullopt)},
       {6000, 0, 1000}, -3000, {5000, -1000, 0}},
      {"a maximum below the balance takes and gives nothing",
       {rule("checking", "max", 100), rule("investment", "max", std::nullopt)}, {500, 0, 0}, 50, {500, 0, 50}},
      {"the rest lands on the last rule's account", {rule("checking", "max", 1000)}, {900, 0, 0}, 500, {1400, 0, 0}},
      {"no known account: deposits to investment", {rule("savings", "max", 10)}, {0, 0, 0}, 100, {0, 0, 100}},
      {"no known account: withdrawals become debt", {rule("savings", "max", 10)}, {0, 0, 0}, -100, {0, -100, 0}},
      {"an account no rule names is never drawn on", {rule("checking", "max", std::nullopt)}, {100, 0, 500}, -300,
       {0, -200, 500}},
      {"the card rule pays the debt, the clamp moves the surplus",
       {rule("credit_card", "max", std::nullopt), rule("investment", "max", std::nullopt)}, {0, -300, 0}, 500,
       {0, 0, 200}},
      {"a percentage without percent caps nothing",
       {rule("checking", "max", std::nullopt, "percent_of"), rule("investment", "max", std::nullopt)}, {0, 0, 0}, 900,
       {900, 0, 0}},
      {"an expenses basis", {rule("checking", "max", std::nullopt, "percent_of", 50.0), rule("investment", "max", 0)},
       {0, 0, 0}, 300, {200, 0, 100}},
  };
  cases[11].rules[0].basis = "expenses";
  for (const auto& c : cases) {
    AccountBalances b = c.start;
    double total = c.start.sum();
    ForecastEngine::_allocation_step(c.rules, b, total, c.net, &year);
    EXPECT_DOUBLE_EQ(b.checking, c.expected.checking) << c.name;
    EXPECT_DOUBLE_EQ(b.credit_card, c.expected.credit_card) << c.name;
    EXPECT_DOUBLE_EQ(b.investment, c.expected.investment) << c.name;
    EXPECT_DOUBLE_EQ(total, c.start.sum() + c.net) << c.name;
  }
  // A year without totals caps percentage rules at 0.
  EXPECT_EQ(ForecastEngine::_cap_for_rule(default_balance_rules()[0], nullptr), 0.0);
  EXPECT_EQ(ForecastEngine::_cap_for_rule(default_balance_rules()[0], &year), 200.0);
  EXPECT_EQ(ForecastEngine::_asset_floor(rule("checking", "min", -5), -5.0), 0.0);
}

// ---- the breakdown --------------------------------------------------------------------

using BreakdownTest = EngineFixture;

TEST_F(BreakdownTest, DefaultRulesOverAYearOfDeposits) {
  balance_rules(R"({"items": []})");
  daily_total("2025-12-31", 0.0, 1000.0, -2000.0, -1000.0);
  auto e = engine();
  Table by_day = year_of("Income", 800.0);
  auto out = e->refresh_user_forecast_balance_breakdown(std::nullopt, &by_day, nullptr, false);
  ASSERT_TRUE(out);
  V b = balances(*out);
  ASSERT_EQ(b.size(), 12u);
  EXPECT_EQ(b[0], "2026-01-01 67 -2000 1000 -933");
  EXPECT_EQ(b[2], "2026-03-01 200 -2000 1000 -800");
  EXPECT_EQ(b[3], "2026-04-01 200 -2000 1067 -733");
  EXPECT_EQ(b[11], "2026-12-01 200 -2000 1600 -200");
  EXPECT_EQ(rows_of(*out, {"profile_id", "forecast_version", "forecast_scenario"})[0], "1||");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM forecast_balance_breakdown_by_day_user"), V{"0"});
  EXPECT_EQ(e->balances_from(), std::nullopt);  // from the year's end
}

TEST_F(BreakdownTest, NetWithdrawalEmptiesInvestmentThenCheckingThenLandsOnTheCard) {
  daily_total("2025-12-31", 300.0, 200.0, -100.0, 400.0);
  auto e = engine();
  Table by_day = year_of("Expenses", 1200.0);
  auto out = e->refresh_user_forecast_balance_breakdown(BalanceContext{"v1", "kids=2"}, &by_day, nullptr, false);
  ASSERT_TRUE(out);
  V b = balances(*out);
  EXPECT_EQ(b[1], "2026-02-01 300 -100 0 200");
  EXPECT_EQ(b[4], "2026-05-01 0 -100 0 -100");
  EXPECT_EQ(b[5], "2026-06-01 0 -200 0 -200");
  EXPECT_EQ(b[11], "2026-12-01 0 -800 0 -800");
  EXPECT_EQ(rows_of(*out, {"forecast_version", "forecast_scenario"})[11], "v1|kids=2");
}

TEST_F(BreakdownTest, ExpenseReductionsAndCustomRowsMoveTheNet) {
  daily_total("2025-12-31", 1000.0, 0.0, 0.0, 1000.0);
  conn_.exec(
      "CREATE TABLE forecast_custom_rows (profile_id INTEGER NOT NULL DEFAULT 1, id TEXT NOT NULL, metric TEXT NOT "
      "NULL, forecast_version TEXT NOT NULL DEFAULT '', scenario_key TEXT NOT NULL DEFAULT '', preset_scenario TEXT "
      "NOT NULL DEFAULT 'Custom', PRIMARY KEY (profile_id, id));"
      "CREATE TABLE forecast_custom_row_values_by_day (profile_id INTEGER, forecast_version TEXT, scenario_key TEXT, "
      "preset_scenario TEXT, row_id TEXT, day TEXT, amount REAL);"
      "INSERT INTO forecast_custom_rows VALUES (1, 'c1', ' Expenses ', '', '', 'Custom'), "
      "(1, 'c2', 'Income', 'other version', '', 'Custom');"
      "INSERT INTO forecast_custom_row_values_by_day VALUES (1, '', '', 'Custom', 'c1', '2026-01-15T00:00:00', -300.0), "
      "(1, '', '', 'Custom', 'c2', '2026-01-01', 5000.0), (1, '', '', 'Custom', 'gone', '2026-01-01', 5000.0), "
      "(1, '', '', 'Custom', 'c1', '2026-01-20', 1e-13);");
  auto e = engine();
  // A reduction stored as a negative expense lowers the costs.
  Table by_day = months({{"2026-01-01", "Expenses", 100.0}, {"2026-01-01", " expenses ", -30.0},
                         {"2026-01-01", "Income", 20.0}, {"bad day", "Income", 1e6}});
  auto out = e->refresh_user_forecast_balance_breakdown(std::nullopt, &by_day, nullptr, false);
  ASSERT_TRUE(out);
  // 20 - (100 - 30) on the 1st, the custom expense of 300 on the 15th.
  EXPECT_EQ(balances(*out), (V{"2026-01-01 950 0 0 950", "2026-01-15 650 0 0 650"}));
}

TEST_F(BreakdownTest, BlankScaffoldKeepsTheStartingSplit) {
  daily_total("2025-12-31", 100.0, 500.0, 50.0, 1000.0);
  auto e = engine();
  Table by_day = year_of("", 0.0);
  auto out = e->refresh_user_forecast_balance_breakdown(std::nullopt, &by_day, nullptr, false);
  ASSERT_TRUE(out);
  V b = balances(*out);
  // Drift (1000 against 550) goes to investment; the card reads as debt.
  EXPECT_EQ(b.front(), "2026-01-01 100 -50 950 1000");
  EXPECT_EQ(b.back(), "2026-12-01 100 -50 950 1000");
}

// Statements that begin this year: no balance at the end of last year. The
// rows start from the latest balance in its own month, adding only the part
// of that month after its day; the months before it are left to the ledger
// (they used to be projected from the latest balance as if it were last
// year's, adding this year's months before it again).
TEST_F(BreakdownTest, WithoutAYearEndBalanceTheRowsStartOnTheLatestBalancesDay) {
  // 900 on 10 March (400 in checking, 500 invested), today 15 March. Income 310 a month:
  // checking holds at most 25 % of the year's 3,720, 930. March adds its 21
  // days after the 10th, 210: checking 610; April 310 more: 920; May fills
  // checking and invests the other 300. December: 900 + 210 + 9 x 310.
  daily_total("2026-03-10", 400.0, 500.0, 0.0, 900.0);
  checking_day("2026-03-10", 400.0);
  auto e = engine();
  const Table by_day = year_of("Income", 3720.0);
  V b = breakdown_rows(*e, by_day);
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(b[0], "2026-03-01 610 0 500 1110");
  EXPECT_EQ(b[1], "2026-04-01 920 0 500 1420");
  EXPECT_EQ(b[2], "2026-05-01 930 0 800 1730");
  EXPECT_EQ(b[9], "2026-12-01 930 0 2970 3900");
  EXPECT_EQ(e->balances_from(), (BalancesFrom{"2026-03-10", true}));

  // Under the implied basis the same: its series begins on 10 March, after
  // the year's end, and ends with a deposit of 100 on 12 March. March adds
  // its 19 days after the 12th, 190.
  saved_parameters(Value(), Value(), "implied");
  auto implied = engine_with({{"2026-03-12", 100.0, "checking_account", "income"}});
  V c = breakdown_rows(*implied, by_day);
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(c[0], "2026-03-01 690 0 500 1190");  // 400 + 100 + 310 x 19 / 31 in checking
  EXPECT_EQ(implied->balances_from(), (BalancesFrom{"2026-03-12", true}));
}

TEST_F(BreakdownTest, AnAccountFirstReportedAfterTheLatestBalancesDayJoinsItsOwnMonth) {
  // Balances on 10 March (900, 400 in checking) and 20 March, after today,
  // when a brokerage first reported on 18 March at 2,000 is among them. The
  // balances start on 10 March, the latest day on or before today, which is
  // not the last day they reach; the brokerage joins the March row.
  daily_total("2026-03-10", 400.0, 500.0, 0.0, 900.0);
  daily_total("2026-03-20", 400.0, 2500.0, 0.0, 2900.0);
  checking_day("2026-03-10", 400.0);
  c().exec(
      "INSERT INTO investment_account_balance_statement (profile_id, institution_name, date, amount, hash_id) VALUES "
      "(1, 'Brokerage A', '2026-03-10', 500, 'a1'), (1, 'Brokerage B', '2026-03-18', 2000, 'b1')");
  auto e = engine();
  V b = breakdown_rows(*e, year_of("Income", 3720.0));
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(b[0], "2026-03-01 610 0 2500 3110");
  EXPECT_EQ(b[9], "2026-12-01 930 0 4970 5900");
  EXPECT_EQ(e->balances_from(), (BalancesFrom{"2026-03-10", false}));
}

TEST_F(BreakdownTest, NothingWithoutForecastDaysOrStartingBalance) {
  auto e = engine();
  Table by_day = year_of("Income", 1200.0);
  EXPECT_EQ(e->refresh_user_forecast_balance_breakdown(), std::nullopt);  // nothing stored
  EXPECT_EQ(e->refresh_user_forecast_balance_breakdown(std::nullopt, &by_day), std::nullopt);  // no balance
  Table bad = months({{"someday", "Income", 1.0}});
  daily_total("2025-12-31", 0.0, 0.0, 0.0, 0.0);
  EXPECT_EQ(engine()->refresh_user_forecast_balance_breakdown(std::nullopt, &bad), std::nullopt);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM forecast_balance_breakdown_by_day_user"), V{"0"});
}

TEST_F(BreakdownTest, StoredRefreshReplacesItsOwnContextOnly) {
  daily_total("2025-12-31", 0.0, 0.0, 0.0, 0.0);
  conn_.exec(
      "INSERT INTO forecast_balance_breakdown_by_day_user (profile_id, forecast_version, forecast_scenario, day, "
      "total_balance) VALUES (1, '', '', '2020-01-01', 1.0), (1, 'v2', '', '2020-01-01', 2.0), "
      "(2, '', '', '2020-01-01', 3.0)");
  // The stored month table, read back when none is handed over.
  conn_.exec(
      "INSERT INTO forecast_by_day_user (profile_id, day, type, category, child, amount) VALUES "
      "(1, '2026-01-01', 'Income', 'Salary', '', 100.0), (1, '2026-02-01', 'Income', 'Salary', '', 100.0)");
  auto e = engine();
  auto out = e->refresh_user_forecast_balance_breakdown();
  ASSERT_TRUE(out);
  EXPECT_EQ(rows("SELECT profile_id, forecast_version, day, total_balance FROM forecast_balance_breakdown_by_day_user "
                 "ORDER BY profile_id, forecast_version, day"),
            (V{"1||2026-01-01|100.0", "1||2026-02-01|200.0", "1|v2|2020-01-01|2.0", "2||2020-01-01|3.0"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_fbbb_ctx_day'"), V{"1"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM forecast_balance_breakdown_by_day_user WHERE updated_at LIKE '2026-03-15T%'"),
            V{"2"});
}

TEST_F(BreakdownTest, LegacyMonthTableTakesItsYearTotals) {
  daily_total("2025-12-31", 0.0, 0.0, 0.0, 0.0);
  auto e = engine();
  Table by_day({{"day", ColumnType::Text}, {"income_forecast", ColumnType::Real}, {"expenses_forecast", ColumnType::Real}});
  by_day.add_row({Value("2026-01-01"), Value(100.0), Value(-20.0)});
  by_day.add_row({Value("2026-02-01"), Value(100.0), Value()});
  Table by_year({{"year", ColumnType::Integer}, {"income_forecast", ColumnType::Real}});
  by_year.add_row({Value(2026), Value(400.0)});  // checking capped at 100
  auto out = e->refresh_user_forecast_balance_breakdown(std::nullopt, &by_day, &by_year, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(balances(*out), (V{"2026-01-01 80 0 0 80", "2026-02-01 100 0 80 180"}));
}

}  // namespace
}  // namespace corvane::forecast::testing
