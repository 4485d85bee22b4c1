// The Sample's forecast on a new database, read again and again while its
// scenario grid is computed in the background.
//
// The cause this closes: the Sample's demo set-up and its derived rows (its
// transfer matching among them) were first made by the background grid a
// few seconds after the server answered. A read before that counted the
// twelve MoneyLink deposits the brokerage received from the checking account
// in 2025 ($21,055.01) as income, and the salary line, which carries last
// year's income forward, read $97,562.01 for this year; the same read after
// it read $76,085.90. The server now makes the set-up before it listens, and
// the grid only reads the ledger.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "sample/sample_test_support.h"
#include "served_database.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
using Years = std::map<int, double>;

json salary_edit(std::int64_t profile, int from, const std::string& to, double value) {
  return {{"profile_id", profile},
          {"mode", "absolute_value"},
          {"value", value},
          {"target",
           {{"metric", "Income"}, {"category", "Salary"}, {"child", "seed_income"}, {"period_type", "year"},
            {"from", std::to_string(from)}, {"to", to}}}};
}

TEST(SampleGridRace, TheSampleForecastReadsTheSameBeforeDuringAndAfterTheBackgroundGrid) {
  TempDir dir;
  const auto day = sample::test::shipped_sample_day();
  const int year = static_cast<int>(day.year());
  ServedProgram served(dir / "budget.db", dir.path(),
                       base_env(dir.path(), at_time_environment(sample::test::shipped_sample_noon())),
                       std::chrono::seconds(300));
  auto& client = served.client();
  auto& process = served.process();
  const std::int64_t sample =
      query_int(dir / "budget.db", "SELECT id FROM profiles WHERE name = 'Sample' COLLATE NOCASE");
  ASSERT_GT(sample, 0);

  // By hand, from the shipped files: 2025's income is the payroll and bonus
  // deposits (73,798.02), the Zelle credits (693.23), the funds' dividends
  // (95.95) and the bank's interest (6.82): 74,594.02. The salary line grows
  // it with inflation (2 %): 76,085.90 this year, 77,607.62 the next.
  const double this_year = 76085.90, next_year = 77607.62;

  auto salary = [&](const std::string& step) {
    Reply r = client.get(fmt::format("/api/forecast?profile_id={}&refresh=1", sample));
    EXPECT_EQ(r.status, 200) << step << ": " << r.text.substr(0, 300);
    Years out;
    for (const auto& row : r.body["forecast_by_day"]["data"])
      if (row.value("type", "") == "Income" && row.value("child", "") == "seed_income")
        out[std::stoi(row["day"].get<std::string>().substr(0, 4))] += row["amount"].get<double>();
    return out;
  };
  auto newest_rule_id = [&] {
    Reply r = client.get(fmt::format("/api/forecast/parameters?profile_id={}", sample));
    std::string id;
    for (const auto& rule : r.body["live_parameters"])
      if (rule["id"].get<std::string>().rfind("param_", 0) == 0) id = rule["id"];
    return id;
  };
  auto remove = [&](const std::string& id) {
    EXPECT_EQ(client.del(fmt::format("/api/forecast/parameters/{}?profile_id={}", id, sample)).status, 200) << id;
  };

  // One round of the sequence, left as it began (its two remaining rules
  // deleted).
  auto round = [&](const std::string& step) {
    const Years before = salary(step);
    ASSERT_TRUE(before.count(year) && before.count(year + 1)) << step;
    EXPECT_NEAR(before.at(year), this_year, 0.005) << step;
    EXPECT_NEAR(before.at(year + 1), next_year, 0.005) << step;

    ASSERT_EQ(client.post("/api/forecast/override", salary_edit(sample, year + 4, std::to_string(year + 4), 100000))
                  .status,
              200)
        << step;
    remove(newest_rule_id());
    ASSERT_EQ(client.post("/api/forecast/override", salary_edit(sample, year + 2, "@end_year", 90000)).status, 200)
        << step;
    const std::string first = newest_rule_id();
    ASSERT_EQ(client.post("/api/forecast/override", salary_edit(sample, year + 9, "@end_year", 120000)).status, 200)
        << step;
    const std::string second = newest_rule_id();

    const Years after = salary(step);
    EXPECT_NEAR(after.at(year), this_year, 0.005) << step;
    EXPECT_NEAR(after.at(year + 1), next_year, 0.005) << step;
    EXPECT_NEAR(after.at(year + 2), 90000, 0.005) << step;
    EXPECT_NEAR(after.at(year + 9), 120000, 0.005) << step;
    remove(second);
    remove(first);
  };

  // Twenty rounds at least, from the first answer on, and on until one ran
  // while the grid was being computed: a round overlaps the grid when the
  // grid had not finished as it began and had begun by its end (on a loaded
  // machine the whole grid may fall inside one round).
  auto grid_began = [&] { return process.out().find("Seeding sample scenarios") != std::string::npos; };
  auto grid_ready = [&] {
    return process.out().find("[scenario-background] Sample scenarios ready") != std::string::npos;
  };
  int rounds = 0, during_grid = 0;
  for (;;) {
    const bool ready_before = grid_ready();
    if (rounds >= 20 && (during_grid > 0 || ready_before)) break;
    ASSERT_LT(rounds, 2000) << process.out();
    ASSERT_EQ(process.out().find("Sample scenario seeding failed"), std::string::npos) << process.out();
    const bool running = grid_began() && !ready_before;
    round(fmt::format("round {}{}", rounds + 1, running ? " (grid running)" : ""));
    if (!ready_before && grid_began()) ++during_grid;
    ++rounds;
    if (::testing::Test::HasFailure()) return;
  }
  // And once the grid is stored.
  ASSERT_TRUE(process.wait_for_stdout("[scenario-background] Sample scenarios ready", std::chrono::seconds(600)))
      << process.out();
  round("after the grid");
  // The race happened: rounds ran while the grid was being computed.
  EXPECT_GT(during_grid, 0) << process.out();
}

}  // namespace
}  // namespace corvane::testing
