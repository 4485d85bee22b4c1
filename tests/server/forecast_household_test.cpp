// The figures a household reads off the Forecast page, through the routes the
// page calls: a month edit in its month (month rows, day balances, year
// total, preview and stored forecast alike), growth from a fixed amount,
// today's money beside future money, and the values no household has.
//
// The household (forecast_api_support.h): last year, each month, salary 5,000
// on the 1st, rent 2,000 on the 3rd and groceries 500 on the 15th, from a
// checking balance of 10,000; it ends the year with 40,000 in checking. Its
// forecast is the shipped rules: last year's income (60,000) and expenses
// (30,000) grown with inflation (2 % unless a read names another), and stock
// and bond returns of 7 % and 4 % on 60 % and 40 % of the investment balance.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <string>
#include <tuple>

#include "common/clock.h"
#include "common/yaml_plain.h"
#include "ledger/app_paths.h"
#include "forecast_api_support.h"
#include "forecast_scratch.h"

namespace corvane::testing {
namespace {

std::map<std::string, std::string> clock_at_noon() { return clock_at_noon_today(); }

// One forecast read as a person sees it: month amounts by line and month, and
// the total balance by month.
struct Shown {
  std::map<std::string, std::map<std::string, double>> months;  // "type|category|child" -> day -> amount
  std::map<std::string, double> total_balance;                  // day -> balance

  double month(const std::string& line, const std::string& day) const {
    auto l = months.find(line);
    if (l == months.end()) return 0.0;
    auto d = l->second.find(day);
    return d == l->second.end() ? 0.0 : d->second;
  }
  double year(const std::string& line, int y) const {
    double sum = 0.0;
    auto l = months.find(line);
    if (l == months.end()) return 0.0;
    for (const auto& [day, amount] : l->second)
      if (day.compare(0, 4, std::to_string(y)) == 0) sum += amount;
    return sum;
  }
  // The sum of a metric's lines in a year.
  double metric_year(const std::string& type, int y) const {
    double sum = 0.0;
    for (const auto& [line, by_day] : months)
      if (line.compare(0, type.size() + 1, type + "|") == 0) sum += year(line, y);
    return sum;
  }
};

std::string line_key(const json& row) {
  return row.value("type", "") + "|" + row.value("category", "") + "|" + row.value("child", "");
}

double amount_of(const json& row) { return row["amount"].is_number() ? row["amount"].get<double>() : 0.0; }

Shown shown_of(const json& rows, const json& breakdown = json::array()) {
  Shown out;
  for (const auto& r : rows) out.months[line_key(r)][r["day"].get<std::string>().substr(0, 10)] += amount_of(r);
  for (const auto& b : breakdown) out.total_balance[b["day"].get<std::string>()] = b["total_balance"].get<double>();
  return out;
}

// The yearly amounts of an edit answer's (or preview's) year rows of a line.
std::map<int, double> answer_years(const json& answer, const std::string& line) {
  std::map<int, double> out;
  for (const auto& r : answer["forecast_by_year"]["data"])
    if (line_key(r) == line) out[r["year"].get<int>()] += amount_of(r);
  return out;
}

std::string month_day(int year, int month) { return fmt::format("{:04}-{:02}-01", year, month); }

class ForecastHouseholdTest : public ForecastServerSuiteWith<clock_at_noon> {
 protected:
  static Shown read(const std::string& query = "") {
    auto r = server->get("/api/forecast?profile_id=1" + query);
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    return shown_of(r.body["forecast_by_day"]["data"], r.body["forecast_by_day"]["balance_breakdown_by_day"]);
  }
  static json month_edit(const std::string& category, const std::string& child, int year, double value) {
    const std::string month = fmt::format("{:04}-03", year);
    return {{"profile_id", 1},
            {"mode", "absolute_value"},
            {"value", value},
            {"target",
             {{"metric", "Expenses"}, {"category", category}, {"child", child}, {"period_type", "month"},
              {"from", month}, {"to", month}}}};
  }
  static void delete_newest_edit() {
    json live = server->get("/api/forecast/parameters?profile_id=1").body["live_parameters"];
    std::string id;
    for (const auto& r : live)
      if (r["id"].get<std::string>().rfind("param_", 0) == 0 && !r.value("ignore", false)) id = r["id"];
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(server->del("/api/forecast/parameters/" + id, {{"profile_id", 1}}).status, 200);
  }

  const int year = clock::current_year();
  const int next = year + 1;
};

TEST_F(ForecastHouseholdTest, AMonthEditStaysInItsMonth) {
  // A food line of 4,800 a year from next year on: 400 a month.
  const std::string food = "Expenses|Groceries|Food";
  json year_edit = month_edit("Groceries", "Food", next, 4800);
  year_edit["target"]["period_type"] = "year";
  year_edit["target"]["from"] = std::to_string(next);
  year_edit["target"]["to"] = "@end_year";
  ASSERT_EQ(server->post("/api/forecast/override", year_edit).status, 200);
  const Shown before = read();
  ASSERT_NEAR(before.year(food, next), 4800.0, 1e-6);
  ASSERT_NEAR(before.month(food, month_day(next, 3)), 400.0, 1e-6);

  struct Case {
    const char* what;
    json edit;
    std::string line;
    double march;         // the line's March after the edit
    double others;        // each of its other months of that year
    double year_total;    // its year
    double balance_drop;  // the total balance from March to December, below what it was
  } cases[] = {
      // A trip of 500 in March, a line of its own: nothing in its other months.
      {"a trip", month_edit("Travel", "Trip", next, 500), "Expenses|Travel|Trip", 500, 0, 500, 500},
      // March of the food line replaced by 3,000: its other months keep 400
      // and the year holds 4,800 − 400 + 3,000; the balance is 2,600 lower.
      {"one month replaced", month_edit("Groceries", "Food", next, 3000), food, 3000, 400, 7400, 2600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto preview = server->post("/api/forecast/preview", c.edit);
    ASSERT_EQ(preview.status, 200) << preview.text.substr(0, 300);
    auto applied = server->post("/api/forecast/override", c.edit);
    ASSERT_EQ(applied.status, 200) << applied.text.substr(0, 300);
    const Shown after = read();

    for (int m = 1; m <= 12; ++m)
      EXPECT_NEAR(after.month(c.line, month_day(next, m)), m == 3 ? c.march : c.others, 1e-6) << "month " << m;
    EXPECT_NEAR(after.year(c.line, next), c.year_total, 1e-6);
    EXPECT_NEAR(after.metric_year("Expenses", next), before.metric_year("Expenses", next) - before.year(c.line, next) +
                                                         c.year_total,
                1e-6);
    // The year rows of the answer and of the preview say the same.
    EXPECT_NEAR(answer_years(applied.body, c.line)[next], c.year_total, 1e-6);
    EXPECT_NEAR(answer_years(preview.body, c.line)[next], c.year_total, 1e-6);
    // The preview's months are the stored ones.
    const Shown previewed = shown_of(preview.body["forecast_by_day"]["data"]);
    for (int m = 1; m <= 12; ++m)
      EXPECT_NEAR(previewed.month(c.line, month_day(next, m)), after.month(c.line, month_day(next, m)), 1e-6)
          << "preview, month " << m;

    // The balance first moves in March, by the edit alone, until the year's
    // end (next year's returns are earned on the lower balance).
    ASSERT_EQ(after.total_balance.size(), before.total_balance.size());
    for (const auto& [day, balance] : before.total_balance) {
      if (day >= month_day(next + 1, 1)) break;
      const double drop = day >= month_day(next, 3) ? c.balance_drop : 0.0;
      EXPECT_NEAR(after.total_balance.at(day), balance - drop, 1e-6) << day;
    }
    delete_newest_edit();
    const Shown restored = read("&refresh=1");
    EXPECT_NEAR(restored.year(c.line, next), before.year(c.line, next), 1e-6);
    EXPECT_NEAR(restored.total_balance.at(month_day(next, 12)), before.total_balance.at(month_day(next, 12)), 1e-6);
  }
  delete_newest_edit();
}


TEST_F(ForecastHouseholdTest, GrowthFromAFixedAmountIsStoredAndAppliedAsPreviewed) {
  // 5,000 a year from two years ahead, grown by 0 % in future money: by the
  // year's 2 % inflation, 5,000, 5,100 and 5,202.
  const json edit = {{"profile_id", 1},
                     {"mode", "absolute_growth"},
                     {"op_mode", "growth_rate"},
                     {"op_value", 0},
                     {"source", {{"table", "fixed"}, {"amount", 5000}}},
                     {"target",
                      {{"metric", "Income"}, {"category", "Gift"}, {"child", "Aunt"}, {"period_type", "year"},
                       {"from", std::to_string(year + 2)}, {"to", std::to_string(year + 4)}}}};
  const std::string line = "Income|Gift|Aunt";
  const std::map<int, double> want = {{year + 2, 5000.0}, {year + 3, 5100.0}, {year + 4, 5202.0}};
  auto preview = server->post("/api/forecast/preview", edit);
  ASSERT_EQ(preview.status, 200) << preview.text.substr(0, 300);
  auto applied = server->post("/api/forecast/override", edit);
  ASSERT_EQ(applied.status, 200) << applied.text.substr(0, 300);
  const Shown shown = read();
  for (const auto& [y, amount] : want) {
    EXPECT_NEAR(answer_years(preview.body, line)[y], amount, 1e-6) << "preview " << y;
    EXPECT_NEAR(answer_years(applied.body, line)[y], amount, 1e-6) << "answer " << y;
    EXPECT_NEAR(shown.year(line, y), amount, 1e-6) << "read " << y;
    EXPECT_NEAR(shown.month(line, month_day(y, 7)), amount / 12, 1e-6) << "read " << y;
  }
  EXPECT_NEAR(shown.year(line, year + 5), 0.0, 1e-9);
  // The rule keeps its amount: a rebuild from the rule file gives the same.
  EXPECT_NEAR(read("&refresh=1").year(line, year + 4), 5202.0, 1e-6);
  delete_newest_edit();
}


TEST_F(ForecastHouseholdTest, InTodaysMoneyBalancesEarnTheRealRateOnLastYearsNetReadFromItsElevenWholeMonths) {
  // Both views at 3.5 % inflation, read as the page reads them.
  auto view = [&](int adjusted) {
    auto r = server->get(fmt::format("/api/forecast?profile_id=1&inflation_pct=3.5&inflation_adjusted={}", adjusted));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    return r.body["forecast_by_day"];
  };
  const json future_answer = view(0), today_answer = view(1);
  const Shown future = shown_of(future_answer["data"], future_answer["balance_breakdown_by_day"]);
  const Shown today = shown_of(today_answer["data"], today_answer["balance_breakdown_by_day"]);
  const std::string stocks = "Investments Net Income|Stocks|seed_stocks", bonds = "Investments Net Income|Bonds|seed_bonds";

  // This year's net: last year's, on statements from 1 January to 15
  // December, shorter than a year, read from its whole months, January to
  // November: 11 x 2,500 = 27,500, x 12 / 11 = 30,000 (its 349 days scaled
  // to 365 would read 31,375.36). It all lands in investments (checking
  // holds more than its 25 % of income). In today's money it stays level;
  // in future money it grows 3.5 % once.
  const double net = 30000.0;
  EXPECT_NEAR(today.year(stocks, year), 0.0, 1e-9);  // nothing invested at the start
  // Next year earns on it: stocks 60 % at 7 % − 3.5 %, bonds 40 % at 4 % − 3.5 %
  // in today's money, the full rates in future money.
  EXPECT_NEAR(today.year(stocks, next), net * 0.035 * 0.6, 1e-6);
  EXPECT_NEAR(today.year(bonds, next), net * 0.005 * 0.4, 1e-6);
  EXPECT_NEAR(future.year(stocks, next), net * 1.035 * 0.07 * 0.6, 1e-6);
  EXPECT_NEAR(future.year(bonds, next), net * 1.035 * 0.04 * 0.4, 1e-6);
  // The year after earns on two years' net and next year's returns.
  EXPECT_NEAR(today.year(stocks, year + 2), (2 * net + net * (0.021 + 0.002)) * 0.021, 1e-6);

  // Twenty years on, the invested balance of today's money is that of future
  // money deflated as income is, to within the difference between
  // subtracting inflation from a rate and dividing by it (3.5 % against
  // 1.07 / 1.035 − 1 = 3.38 % on stocks). The 40,000 in checking earns
  // nothing in either view.
  auto december_investment = [&](const json& answer, int y) {
    for (const auto& b : answer["balance_breakdown_by_day"])
      if (b["day"] == month_day(y, 12)) return b["investment_balance"].get<double>();
    ADD_FAILURE() << "no balance in December " << y;
    return 0.0;
  };
  const int at = year + 20;
  const double income_ratio = future.metric_year("Income", at) / today.metric_year("Income", at);
  EXPECT_NEAR(income_ratio, std::pow(1.035, 21), 1e-9);
  const double balance_ratio = december_investment(future_answer, at) / december_investment(today_answer, at);
  EXPECT_NEAR(balance_ratio / income_ratio, 1.0, 0.03) << balance_ratio << " against " << income_ratio;
  EXPECT_NEAR(today.total_balance.at(month_day(at, 12)) - 40000.0, december_investment(today_answer, at), 1e-6);
}


TEST_F(ForecastHouseholdTest, ValuesNoHouseholdHasAreRefusedAndThousandsAreRead) {
  const std::string line = "Expenses|Travel|Bounds";
  auto edit = [&](const json& value) {
    json e = month_edit("Travel", "Bounds", year + 3, 0);
    e["target"]["period_type"] = "year";
    e["target"]["from"] = e["target"]["to"] = std::to_string(year + 3);
    e["value"] = value;
    return e;
  };
  auto growth = [&](const char* key, const json& value) {
    json e = edit(0);
    e.erase("value");
    e["mode"] = "absolute_growth";
    e["op_mode"] = "growth_rate";
    e["op_value"] = 2;
    e["source"] = {{"table", "fixed"}, {"amount", 1000}};
    if (std::string(key) == "op_value") e["op_value"] = value;
    else e["source"]["amount"] = value;
    return e;
  };
  const std::string beyond = " is beyond what a household's forecast can hold: enter a number between "
                             "\u22121,000,000,000,000 and 1,000,000,000,000.";
  const std::string comma = " has a comma that is not a thousands separator: write a decimal point (12.5), or "
                            "commas only between groups of three digits (12,500).";
  struct Refused {
    json payload;
    const char* field;
    std::string error;
  } refused[] = {
      {edit(1e308), "value", "The value 1e+308" + beyond},
      {edit(-2e12), "value", "The value -2000000000000.0" + beyond},
      {edit("1e13"), "value", "The value 1e13" + beyond},
      {edit("12,5"), "value", "The value \u201c12,5\u201d" + comma},
      {edit("1,2345"), "value", "The value \u201c1,2345\u201d" + comma},
      {edit("12,50.5"), "value", "The value \u201c12,50.5\u201d" + comma},
      {growth("op_value", 1e13), "op_value", "The rate 10000000000000.0" + beyond},
      {growth("amount", "3,5"), "source.amount", "The base amount \u201c3,5\u201d" + comma},
      {growth("amount", 5e12), "source.amount", "The base amount 5000000000000.0" + beyond},
  };
  // Only this profile's partition: the Sample's rules may be written beside
  // it meanwhile by the server's own background work.
  const auto personal_rules = [&] {
    return yaml_plain::load_file(server->live_rules())["profiles"]["Personal"].dump();
  };
  const std::string rules_before = personal_rules();
  for (const auto& c : refused) {
    for (const char* route : {"/api/forecast/override", "/api/forecast/preview"}) {
      SCOPED_TRACE(c.payload.dump() + " " + route);
      auto r = server->post(route, c.payload);
      EXPECT_EQ(r.status, 400) << r.text.substr(0, 300);
      EXPECT_EQ(r.body, json({{"success", false}, {"field", c.field}, {"error", c.error}}));
    }
  }
  EXPECT_EQ(personal_rules(), rules_before);

  // Commas between groups of three are thousands separators; the bound
  // itself is a value a forecast holds.
  struct Taken {
    json value;
    double amount;
  } taken[] = {{"1,250", 1250.0}, {"12,500.50", 12500.5}, {1e12, 1e12}};
  for (const auto& c : taken) {
    SCOPED_TRACE(c.value.dump());
    auto preview = server->post("/api/forecast/preview", edit(c.value));
    ASSERT_EQ(preview.status, 200) << preview.text.substr(0, 300);
    EXPECT_NEAR(answer_years(preview.body, line)[year + 3], c.amount, 1e-6);
    ASSERT_EQ(server->post("/api/forecast/override", edit(c.value)).status, 200);
    EXPECT_NEAR(read("&refresh=1").year(line, year + 3), c.amount, 1e-3);
    delete_newest_edit();
  }
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// Households whose statements run from 1 January last year to 15 November
// this year, on a server whose clock stands at noon on 30 November of the
// test's year: last year is whole in the statements, and this year's
// forecast starts from the balances of 31 December last year.
//
// Each month: salary 5,000 on the 1st, rent 2,000 on the 3rd, groceries 500
// on the 15th, so 2,500 a month, 30,000 over last year. With inflation at 0
// the forecast's lines are last year's income (60,000) and expenses
// (30,000) in every year; checking holds more than its 25 % of income
// (15,000), so the 30,000 a year goes to investments, which earn the seed
// returns next year: 60 % at 7 % and 40 % at 4 %, 5.8 % in all.
std::map<std::string, std::string> clock_at_30_november() {
  return at_time_environment(fmt::format("{}-11-30 12:00:00", clock::current_year()));
}

class HouseholdBalancesTest : public ForecastServerSuiteWith<clock_at_30_november> {
 protected:
  // The household's checking statement: in the Chase layout, balances from
  // 10,000, or as many exports come, Date,Description,Amount without one.
  static std::string checking_file(bool with_balances) {
    std::string out = with_balances ? "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
                                    : "Date,Description,Amount\n";
    double balance = 10000.0;
    const int year = clock::current_year();
    for (int y = year - 1; y <= year; ++y)
      for (int m = 1; m <= (y == year ? 11 : 12); ++m)
        for (auto [day, what, amount] : {std::tuple{1, "ACME PAYROLL", 5000.0}, std::tuple{3, "LANDLORD RENT", -2000.0},
                                         std::tuple{15, "CORNER GROCER", -500.0}}) {
          balance += amount;
          if (with_balances)
            out += fmt::format("{},{:02}/{:02}/{},{},{:.2f},ACH,{:.2f},\n", amount > 0 ? "CREDIT" : "DEBIT", m, day, y,
                               what, amount, balance);
          else
            out += fmt::format("{:04}-{:02}-{:02},{},{:.2f}\n", y, m, day, what, amount);
        }
    return out;
  }
  static void save_settings(std::int64_t profile, const json& settings) {
    json body = settings;
    body["profile_id"] = profile;
    auto r = server->post("/api/forecast/ui-parameters", body);
    ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
  }
  static json forecast(std::int64_t profile) {
    auto r = server->get(fmt::format("/api/forecast?profile_id={}", profile));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    return r.body["forecast_by_day"];
  }
  // The breakdown's December row of a year, as the year table shows it.
  static json december(const json& answer, int year) {
    for (const auto& b : answer["balance_breakdown_by_day"])
      if (b["day"] == fmt::format("{:04}-12-01", year)) return b;
    ADD_FAILURE() << "no balance in December " << year;
    return json{{"checking_balance", 0}, {"investment_balance", 0}, {"total_balance", 0}};
  }
  static double investment_income(const json& answer, int year) {
    double sum = 0.0;
    for (const auto& r : answer["data"])
      if (r.value("type", "") == "Investments Net Income" && r["day"].get<std::string>().compare(0, 4, std::to_string(year)) == 0)
        sum += r["amount"].is_number() ? r["amount"].get<double>() : 0.0;
    return sum;
  }

  const int year = clock::current_year();
};

TEST_F(HouseholdBalancesTest, StatementsWithoutABalanceColumnGiveBalancesFromTheirRowsInBothBases) {
  const std::int64_t p = server->create_profile("Without a balance column");
  server->upload(p, checking_file(false), "Credit Union", "checking_account",
                 {{"date_field", "Date"}, {"description_field", "Description"}, {"amount_field", "Amount"}});
  save_settings(p, {{"inflation_pct", 0}});

  // The Ledger page: the running total of the rows from 0 before 1 January
  // last year: 30,000 at the end of last year, 57,500 after this year's
  // eleven months; the answer names the account whose balance starts so.
  auto data = server->get(fmt::format("/api/data?profile_id={}", p));
  ASSERT_EQ(data.status, 200) << data.text.substr(0, 300);
  const json& days = data.body["checking_balance_by_day"]["data"];
  ASSERT_FALSE(days.empty());
  EXPECT_EQ(days.back()["day"], fmt::format("{}-11-15", year));
  EXPECT_NEAR(days.back()["balance"].get<double>(), 57500.0, 1e-6);
  for (const auto& d : days) {
    if (d["day"] == fmt::format("{}-12-31", year - 1)) {
      EXPECT_NEAR(d["balance"].get<double>(), 30000.0, 1e-6);
    }
  }
  EXPECT_NEAR(data.body["total_balance_by_day"]["latest_total_balance"].get<double>(), 57500.0, 1e-6);
  const json named = json::array({{{"first_day", fmt::format("{}-01-01", year - 1)}, {"institution", "Credit Union"}}});
  EXPECT_EQ(data.body["checking_balance_from_rows"]["data"], named);

  for (const char* basis : {"actuals", "implied"}) {
    SCOPED_TRACE(basis);
    save_settings(p, {{"balance_basis", basis}});
    const json answer = forecast(p);
    EXPECT_EQ(answer["checking_balance_from_rows"], named);
    // This December: checking keeps last year's 30,000, the year's 30,000
    // is invested.
    const json now = december(answer, year);
    EXPECT_NEAR(now["checking_balance"].get<double>(), 30000.0, 1e-6);
    EXPECT_NEAR(now["investment_balance"].get<double>(), 30000.0, 1e-6);
    EXPECT_NEAR(now["total_balance"].get<double>(), 60000.0, 1e-6);
    // Next year the 30,000 earns 5.8 %: 1,740, invested with next year's 30,000.
    EXPECT_NEAR(investment_income(answer, year + 1), 1740.0, 1e-6);
    EXPECT_NEAR(december(answer, year + 1)["total_balance"].get<double>(), 60000.0 + 30000.0 + 1740.0, 1e-6);
  }

  // The Sample's checking statement reports its balances (newest first):
  // uploaded as it is, its balance is the one its latest row reports, and
  // no account starts from 0.
  std::ifstream file(app_paths::resource_root() / "sample_data" / "checking_account.csv");
  const std::string sample_file((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream lines(sample_file);
  std::string first;
  std::getline(lines, first);  // the header
  std::getline(lines, first);  // the latest row: Details, Posting Date (MM/DD/YYYY), ..., Balance
  std::vector<std::string> cells;
  std::istringstream row(first);
  for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
  ASSERT_GE(cells.size(), 6u) << first;
  const std::string latest_day = cells[1].substr(6, 4) + "-" + cells[1].substr(0, 2) + "-" + cells[1].substr(3, 2);
  const std::int64_t sample = server->create_profile("The Sample's checking");
  server->upload(sample, sample_file, "Chase");
  auto sample_data = server->get(fmt::format("/api/data?profile_id={}", sample));
  ASSERT_EQ(sample_data.status, 200);
  EXPECT_EQ(sample_data.body["checking_balance_from_rows"]["data"], json::array());
  const json& sample_days = sample_data.body["checking_balance_by_day"]["data"];
  ASSERT_FALSE(sample_days.empty());
  EXPECT_EQ(sample_days.back()["day"], latest_day);
  EXPECT_NEAR(sample_days.back()["balance"].get<double>(), std::stod(cells[5]), 1e-6);
}

// A month's row is its end-of-month balance: a brokerage first reported on
// 15 or on 31 March joins the March row, as the Ledger shows it on 31 March
// (it used to join from April).
TEST_F(HouseholdBalancesTest, ABrokerageFirstReportedThisYearJoinsTheRowOfItsFirstMonthAndGrowsAfter) {
  const std::int64_t without = server->create_profile("Checking alone");
  const std::int64_t on_15 = server->create_profile("Checking and a brokerage from 15 March");
  const std::int64_t on_31 = server->create_profile("Checking and a brokerage from 31 March");
  for (std::int64_t p : {without, on_15, on_31}) {
    server->upload(p, checking_file(true), "Chase");
    save_settings(p, {{"inflation_pct", 0}});
  }
  // The brokerage's first statement: 10,000 on 15 or 31 March this year,
  // then a balance at each month's end.
  for (const int first : {15, 31}) {
    std::string statements = "Date,Amount\n";
    const int month_ends[] = {first, 30, 31, 30, 31, 31, 30, 31};
    for (int m = 3; m <= 10; ++m)
      statements += fmt::format("{:02}/{:02}/{},{:.2f}\n", m, month_ends[m - 3], year, 10000.0 + 100.0 * (m - 3));
    server->upload(first == 15 ? on_15 : on_31, statements, "Charles_Schwab", "investment_account_balance_statement");
  }

  for (const char* basis : {"actuals", "implied"})
  for (const std::int64_t with : {on_15, on_31}) {
    SCOPED_TRACE(std::string(basis) + (with == on_15 ? " from 15 March" : " from 31 March"));
    for (std::int64_t p : {without, on_15, on_31}) save_settings(p, {{"balance_basis", basis}});
    const json a = forecast(without), b = forecast(with);
    // Without the brokerage: 40,000 in checking at the end of last year,
    // this year's 30,000 invested; next year 30,000 more and 1,740 earned.
    EXPECT_NEAR(december(a, year)["total_balance"].get<double>(), 70000.0, 1e-6);
    EXPECT_NEAR(december(a, year)["investment_balance"].get<double>(), 30000.0, 1e-6);
    EXPECT_NEAR(december(a, year + 1)["investment_balance"].get<double>(), 61740.0, 1e-6);
    // With it: its 10,000 from April on, earning 5.8 % from next year.
    struct Step {
      int year;
      double more;
    } steps[] = {{year, 10000.0}, {year + 1, 10580.0}, {year + 2, 10000.0 * 1.058 * 1.058}};
    for (const auto& s : steps) {
      const json x = december(a, s.year), y = december(b, s.year);
      EXPECT_NEAR(y["investment_balance"].get<double>() - x["investment_balance"].get<double>(), s.more, 1e-6) << s.year;
      EXPECT_NEAR(y["total_balance"].get<double>() - x["total_balance"].get<double>(), s.more, 1e-6) << s.year;
      EXPECT_NEAR(y["checking_balance"].get<double>(), x["checking_balance"].get<double>(), 1e-6) << s.year;
    }
    // Its month's row holds it (this year's 2,500 a month invested by the
    // end of March, 7,500, and the 10,000); February's none of it.
    std::map<std::string, double> investment;
    for (const auto& row : b["balance_breakdown_by_day"]) investment[row["day"]] = row["investment_balance"];
    EXPECT_NEAR(investment.at(fmt::format("{}-03-01", year)), 17500.0, 1e-6);
    EXPECT_NEAR(investment.at(fmt::format("{}-02-01", year)), 5000.0, 1e-6);
  }
}

}  // namespace
}  // namespace corvane::testing
