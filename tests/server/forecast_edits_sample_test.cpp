// Forecast edits on the Sample profile of a new database, read as the yearly
// amounts a person sees: an edit of one year of the salary, two edits of the
// same line and a delete, refused edits, and the forecast following a
// transfer mark before and after a save.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/clock.h"
#include "ledger/app_paths.h"
#include "forecast_scratch.h"
#include "served_database.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

// Both tests share one server and database, started once for the suite, so what a test stores
// stays for the next. GoogleTest builds a fresh fixture object for each test, so sample is looked
// up again and scenario_key starts empty.
class SampleForecastEdits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { served = new ServedDatabase(clock_at_noon_today()); }
  static void TearDownTestSuite() {
    delete served;
    served = nullptr;
  }
  void SetUp() override {
    sample = query_int(served->db(), "SELECT id FROM profiles WHERE name = 'Sample' COLLATE NOCASE");
    ASSERT_GT(sample, 0);
  }

  std::string forecast_path(const std::string& extra) {
    return fmt::format("/api/forecast?profile_id={}{}", sample, extra);
  }
  // Sums the month rows of a type into years by the first four characters of day; a null child
  // takes in the type's every line. A row whose amount is not a number adds 0 but still creates
  // its year, which matters because expect_years compares sizes.
  Years yearly(const std::string& extra, const std::string& type, const char* child = nullptr) {
    Reply r = served->get(forecast_path(extra));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    Years out;
    for (const auto& row : r.body["forecast_by_day"]["data"]) {
      if (row.value("type", "") != type || (child && row.value("child", "") != child)) continue;
      // A side effect the transfer test relies on: the scenario of the last matching row is kept
      // for its rebuild from scratch.
      scenario_key = row.value("forecast_scenario", "");
      out[std::stoi(row["day"].get<std::string>().substr(0, 4))] += row["amount"].is_number() ? row["amount"].get<double>() : 0;
    }
    return out;
  }
  // The default asks for a rebuild; passing "" sends no refresh, so the read shows what the server
  // gives after an edit by itself.
  Years salary(const std::string& extra = "&refresh=1") { return yearly(extra, "Income", "seed_income"); }
  // The end year is text and the value is JSON so that tokens such as "@end_year" and unusable
  // input such as "abc" can be sent too.
  json edit(int from, const std::string& to, const json& value) {
    return {{"profile_id", sample},
            {"mode", "absolute_value"},
            {"value", value},
            {"target",
             {{"metric", "Income"}, {"category", "Salary"}, {"child", "seed_income"}, {"period_type", "year"},
              {"from", std::to_string(from)}, {"to", to}}}};
  }
  // Takes the last listed id that starts with "param_", so it depends on a new rule being listed
  // after the older ones. With no such rule it returns an empty string.
  std::string newest_rule_id() {
    Reply r = served->get(fmt::format("/api/forecast/parameters?profile_id={}", sample));
    std::string id;
    for (const auto& rule : r.body["live_parameters"])
      if (rule["id"].get<std::string>().rfind("param_", 0) == 0) id = rule["id"];
    return id;
  }
  void remove(const std::string& id) {
    ASSERT_EQ(served->del(fmt::format("/api/forecast/parameters/{}?profile_id={}", id, sample)).status, 200);
  }
  // The sizes are compared first, since the loop walks only the wanted years and would miss an
  // extra one. A failed ASSERT leaves this helper, not the test that called it.
  static void expect_years(const Years& got, const Years& want, const std::string& step) {
    ASSERT_EQ(got.size(), want.size()) << step;
    for (const auto& [y, v] : want) EXPECT_NEAR(got.at(y), v, 1e-6) << step << ", year " << y;
  }
  std::string live_rules_text() { return read_text(app_paths::live_forecast_path(served->db())); }

  static inline ServedDatabase* served = nullptr;
  std::int64_t sample = 0;
  std::string scenario_key;
  const int year = clock::current_year();
};

TEST_F(SampleForecastEdits, EditsOfTheSalaryKeepTheOtherYearsComposeAndAreRefusedWhenUnusable) {
  const Years seed = salary();
  ASSERT_GT(seed.at(year + 5), 0.0);
  // The forecast's own last year, against which edits that run to "@end_year" are checked.
  const int last = seed.rbegin()->first;
  // Lays spans over the seed in the order given, both ends included, so a later span wins where
  // two overlap.
  auto with = [&](std::initializer_list<std::tuple<int, int, double>> spans) {
    Years want = seed;
    for (auto [a, b, v] : spans)
      for (int y = a; y <= b; ++y) want[y] = v;
    return want;
  };

  // One year in the middle: every other year keeps its amount.
  ASSERT_EQ(served->post("/api/forecast/override", edit(year + 4, std::to_string(year + 4), 100000)).status, 200);
  expect_years(salary(""), with({{year + 4, year + 4, 100000}}), "one year");
  remove(newest_rule_id());
  expect_years(salary(), seed, "one year deleted");

  // From a later year to the end, then a later start laid over it.
  ASSERT_EQ(served->post("/api/forecast/override", edit(year + 2, "@end_year", 90000)).status, 200);
  // Read before the second edit is posted, as afterwards the newest id would be that edit's.
  const std::string first = newest_rule_id();
  expect_years(salary(""), with({{year + 2, last, 90000}}), "first edit");
  ASSERT_EQ(served->post("/api/forecast/override", edit(year + 9, "@end_year", 120000)).status, 200);
  const std::string second = newest_rule_id();
  expect_years(salary(""), with({{year + 2, year + 8, 90000}, {year + 9, last, 120000}}), "second edit");

  // Refused edits change neither the rules nor the amounts.
  const std::string rules = live_rules_text();
  // In turn: an empty end with a value that is not a number, an end that is no year, and a span
  // that lies wholly before this year.
  for (json bad : {edit(year + 4, "", "abc"), edit(year + 4, "nope", 1), edit(year - 3, std::to_string(year - 2), 1)}) {
    Reply r = served->post("/api/forecast/override", bad);
    EXPECT_EQ(r.status, 400) << bad.dump() << r.text;
    EXPECT_TRUE(r.body["field"].is_string());
  }
  EXPECT_EQ(live_rules_text(), rules);
  expect_years(salary(), with({{year + 2, year + 8, 90000}, {year + 9, last, 120000}}), "after refusals");

  // With the later edit gone, the first must reach the last year again, so year + 9 goes from
  // 120,000 back to 90,000.
  remove(second);
  expect_years(salary(), with({{year + 2, last, 90000}}), "second deleted");
  remove(first);
  expect_years(salary(), seed, "both deleted");
}

TEST_F(SampleForecastEdits, ATransferMarkMovesTheNextReadBeforeAndAfterASave) {
  // Fifteen of last year's expenses, marked as transfers.
  auto mark_next = [&](int count) {
    // The inner lambda closes the database connection before the server is asked to write. Rows
    // already marked are left out, so a second call picks different expenses.
    const Table t = [&] {
      db::Connection c(served->db());
      return c.query(fmt::format("SELECT hash_id FROM all_actual_transactions WHERE profile_id = ? AND "
                                 "income_or_expense = 'expense' AND COALESCE(is_transfer, 0) = 0 AND substr(date, 1, 4) = '{}' "
                                 "ORDER BY amount LIMIT {}",
                                 year - 1, count),
                     sample);
    }();
    json ids = json::array();
    for (const auto& row : t.rows()) ids.push_back(*row[0].text());
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(served->post("/api/mark-transfer", {{"profile_id", sample}, {"hash_ids", ids}}).status, 200);
  };
  // The starting amounts, read before any mark; this read also fills scenario_key.
  Years shown = yearly("", "Expenses");
  auto expect_followed = [&](const std::string& step) {
    // The plain read comes before the one with refresh=1, so the server has to notice the mark
    // without being told to rebuild.
    const Years next = yearly("", "Expenses");
    const Years scratch = rebuilt_from_scratch(served->db(), app_paths::live_forecast_path(served->db()), sample,
                                               selection_of_key(scenario_key), "Expenses");
    // Without this drop of more than 1.0, marks that moved nothing would still pass the comparison
    // with the rebuild.
    EXPECT_LT(next.at(year), shown.at(year) - 1.0) << step;
    expect_years(next, scratch, step);
    expect_years(yearly("&refresh=1", "Expenses"), scratch, step + " (refresh)");
    // The next step is measured from here, so the five later marks must lower the year further by
    // themselves.
    shown = next;
  };

  mark_next(15);
  expect_followed("fifteen marks");
  ASSERT_EQ(served->post("/api/forecast/save", {{"profile_id", sample}}).status, 200);
  mark_next(5);
  expect_followed("five more after a save");
}

}  // namespace
}  // namespace corvane::testing
