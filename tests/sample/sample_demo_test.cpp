// The Sample demo: its dimensions, its sixteen rules and writing both into a profile.
#include "sample/sample_demo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "appstate/setup_tables.h"
#include "common/sqlite.h"
#include "support/json_support.h"
#include "support/test_support.h"

namespace corvane::sample {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ordered_json;
using corvane::testing::same_typed;
using corvane::testing::TempDir;
using corvane::testing::write_text;
using forecast::Json;

// Checks the demo from plain values up to stored data. The first three tests compare the results
// of functions that need no file or database: slugs, the option combinations and the rule list for
// a given start year. The rule-file tests then write those rules into a YAML file in a temporary
// directory and load the profile's partition back. The dimension tests seed a small database in
// which profile 2 is to be replaced and profile 3 must stay as it is, and they also look at who
// owns the transaction on success and on failure.
TEST(SampleDemo, Slug) {
  const std::pair<const char*, const char*> cases[] = {
      {"Buy a Rental Property", "buy_a_rental_property"},
      {"Continues as-is", "continues_as_is"},
      {"Base + Worst", "base_worst"},  // the plus collapses with the blanks around it
      {"  --Start a Business!-- ", "start_a_business"},
      {"R&D (2)", "rd_2"},
      {"\xC3\x9C" "ber Gr\xC3\xB6\xC3\x9F" "e", "\xC3\xBC" "ber_gr\xC3\xB6\xC3\x9F" "e"},  // Über Größe
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_slug(in), want) << in;
}

// The order of the options is part of the contract, since the first combination has to be the
// default selection. Five life plans times three outlooks give the 15 combinations.
TEST(SampleDemo, DimensionsGiveFifteenCombinationsStartingAtTheDefault) {
  auto dims = _dimension_definitions();
  ASSERT_EQ(dims.size(), 2u);
  EXPECT_EQ(dims[0].dim_key, "life_plan");
  EXPECT_EQ(dims[0].label, "Life Plan");
  EXPECT_EQ(dims[1].dim_key, "outlook");
  EXPECT_EQ(dims[1].options[2].label, "Best");

  auto combos = forecast::cartesian_selections(dims);
  ASSERT_EQ(combos.size(), 15u);
  EXPECT_EQ(combos.front(), _default_sample_selection());
  EXPECT_EQ(forecast::scenario_key(combos.front()), "life_plan=Continues as-is|outlook=Base");
  // The last dimension varies fastest: index 7 is 2 * 3 + 1, so life plan number 2 (Start a
  // Family) with outlook number 1 (Worst), both counted from 0.
  EXPECT_EQ(forecast::scenario_key(combos[7]), "life_plan=Start a Family|outlook=Worst");
  EXPECT_EQ(forecast::selection_label(combos[7], dims), "Start a Family + Worst");
  // Six presets times 15 combinations make 90 cells, the number the grid test expects to find
  // computed.
  EXPECT_EQ(PRESET_SCENARIOS.size() * combos.size(), 90u);
}

// The start year is passed in as 2030, so the expected years can be written out. Most lines come
// as a pair, a fixed seed for one year and a growth rule from the year after: the mortgage is
// seeded in 2033 and grows from 2034. A child's cost is seeded in 2032 and grows from 2033 to
// 2050, 18 further years. Ends such as @retirement stay symbolic in the rule.
TEST(SampleDemo, RulesForAFixedYear) {
  struct Row {
    const char* id;
    const char* dim;
    const char* option;
    const char* metric;
    const char* category;
    const char* child;
    const char* from;
    const char* to;
    // Each row fills just one of amount and growth, and the loop below tells the two kinds of rule
    // apart by whether amount is set.
    std::optional<double> amount;  // fixed rules
    std::optional<double> growth;  // growth rules
  };
  const Row want[] = {
      {"sample_plan_buy_a_home_mortgage_seed", "life_plan", "Buy a Home", "Expenses", "Housing", "Mortgage", "2033", "2033", 30000.0, {}},
      {"sample_plan_buy_a_home_mortgage_growth", "life_plan", "Buy a Home", "Expenses", "Housing", "Mortgage", "2034", "@end_year", {}, 2.0},
      {"sample_plan_start_a_family_child1_seed", "life_plan", "Start a Family", "Expenses", "Childcare", "Child 1", "2032", "2032", 17000.0, {}},
      {"sample_plan_start_a_family_child1_growth", "life_plan", "Start a Family", "Expenses", "Childcare", "Child 1", "2033", "2050", {}, 3.0},
      {"sample_plan_start_a_family_child2_seed", "life_plan", "Start a Family", "Expenses", "Childcare", "Child 2", "2034", "2034", 17000.0, {}},
      {"sample_plan_start_a_family_child2_growth", "life_plan", "Start a Family", "Expenses", "Childcare", "Child 2", "2035", "2052", {}, 3.0},
      {"sample_plan_start_a_business_biz_startup", "life_plan", "Start a Business", "Expenses", "Business", "Startup Costs", "2031", "2031", 20000.0, {}},
      {"sample_plan_start_a_business_biz_income_seed", "life_plan", "Start a Business", "Income", "Other", "Business Income", "2032", "2032", 30000.0, {}},
      {"sample_plan_start_a_business_biz_income_growth", "life_plan", "Start a Business", "Income", "Other", "Business Income", "2033", "@retirement", {}, 6.0},
      {"sample_plan_buy_a_rental_property_rental_down", "life_plan", "Buy a Rental Property", "Expenses", "Housing", "Rental Down Payment", "2031", "2031", 40000.0, {}},
      {"sample_plan_buy_a_rental_property_rental_income_seed", "life_plan", "Buy a Rental Property", "Income", "Other", "Rental Income", "2032", "2032", 18000.0, {}},
      {"sample_plan_buy_a_rental_property_rental_income_growth", "life_plan", "Buy a Rental Property", "Income", "Other", "Rental Income", "2033", "@end_year", {}, 3.0},
      {"sample_outlook_worst_higher_costs_seed", "outlook", "Worst", "Expenses", "Other", "Higher Living Costs", "2031", "2031", 9000.0, {}},
      {"sample_outlook_worst_higher_costs_growth", "outlook", "Worst", "Expenses", "Other", "Higher Living Costs", "2032", "@end_year", {}, 3.0},
      {"sample_outlook_best_career_growth_seed", "outlook", "Best", "Income", "Other", "Career Growth", "2031", "2031", 12000.0, {}},
      {"sample_outlook_best_career_growth_growth", "outlook", "Best", "Income", "Other", "Career Growth", "2032", "@retirement", {}, 5.0},
  };
  Json rules = build_sample_demo_rules(2030);
  ASSERT_EQ(rules.size(), std::size(want));
  // Rules are matched by position, so a change of order fails here even if the same sixteen rules
  // are present.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Row& w = want[i];
    const Json& r = rules[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(r["id"], w.id);
    EXPECT_EQ(r["source_origin"], "sample_demo");
    EXPECT_EQ(r["ignore"], false);
    EXPECT_EQ(r["mode"], "absolute_growth");
    EXPECT_EQ(r["op_mode"], "growth_rate");
    // Plain == of nlohmann::json takes 0 and 0.0 as equal, so objects and numbers go through
    // same_typed instead.
    EXPECT_TRUE(same_typed(r["dimensions"], Json::object({{w.dim, w.option}})));
    Json target = Json::object({{"metric", w.metric}, {"category", w.category}, {"child", w.child},
                                {"period_type", "year"}, {"from", w.from}, {"to", w.to}, {"ignore", false}});
    EXPECT_TRUE(same_typed(r["target"], target));
    // A fixed rule carries its money in source.amount and leaves op_value at 0. A growth rule has
    // its rate in op_value and takes as its source the forecast line with the same category and
    // child as its target, which is the line its seed rule fills.
    if (w.amount) {
      EXPECT_TRUE(same_typed(r["source"], Json::object({{"table", "fixed"}, {"amount", *w.amount}})));
      EXPECT_TRUE(same_typed(r["op_value"], Json(0)));
    } else {
      // The source spells the metric in lower case while the target keeps the capitalised form, so
      // Income in the table is expected as income here.
      std::string metric = std::string(w.metric) == "Income" ? "income" : "expenses";
      Json source = Json::object({{"table", "forecast"}, {"metric", metric}, {"category", w.category},
                                  {"child", w.child}, {"agg", "sum"}, {"period_type", "year"}, {"from", "-1"},
                                  {"to", "-1"}});
      EXPECT_TRUE(same_typed(r["source"], source));
      EXPECT_TRUE(same_typed(r["op_value"], Json(*w.growth)));
    }
  }
}

// Gives every test its own seed file and a path for the live rule file. The live file itself is
// not created here, so a test that doesn't write it starts without one.
class DemoRuleFiles : public ::testing::Test {
 protected:
  // seed_income is switched off twice, on the rule and inside its target, so that a test can tell
  // whether activation reaches both places. seed_expenses has no ignore key at all.
  void SetUp() override {
    write_text(seed,
               "version: 1\n"
               "seed_parameters:\n"
               "- id: seed_income\n"
               "  ignore: true\n"
               "  target: {metric: Income, ignore: true}\n"
               "- id: seed_expenses\n"
               "  target: {metric: Expenses}\n");
  }

  // Only the id is passed, so the partition has to be found by its profile_id and not by the name
  // it is filed under.
  Json partition(std::int64_t profile) {
    return forecast::load_live_parameters(profile, live)["live_parameters"];
  }

  // A rule without an id gives an empty string instead of being skipped, so it still shows up as a
  // difference in the compared lists.
  static std::vector<std::string> ids(const Json& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.value("id", std::string()));
    return out;
  }

  // Must be declared before seed and live, whose initialisers build on it.
  TempDir dir;
  fs::path seed = dir / "seed.yaml";
  fs::path live = dir / "budget.forecast-rules.yaml";
};

// The origin is matched without regard to case or surrounding blanks, so ' Sample_Demo ' and
// SAMPLE_DEMO both count as earlier demo rules and go, while origin user stays.
TEST_F(DemoRuleFiles, ReplacesEarlierDemoRulesAndKeepsTheUsersOwn) {
  write_text(live,
             "version: 1\n"
             "profiles:\n"
             "  Personal:\n"
             "    profile_id: 1\n"
             "    live_parameters:\n"
             "    - id: personal_rule\n"
             "  Sample:\n"
             "    profile_id: 2\n"
             "    live_parameters:\n"
             "    - id: hand_written\n"
             "      source_origin: user\n"
             "    - id: stale_demo\n"
             "      source_origin: ' Sample_Demo '\n"
             "    - id: another_stale\n"
             "      source_origin: SAMPLE_DEMO\n");

  // The result counts the demo rules only; the two seed rules added in the same write are not in
  // the 16.
  EXPECT_EQ(_write_sample_demo_rules(forecast::ProfileRef(2, "Sample"), 2030, seed, live), 16);
  EXPECT_EQ(_write_sample_demo_rules(forecast::ProfileRef(2, "Sample"), 2031, seed, live), 16);

  Json rules = partition(2);
  // The expected order is the user's own rules, then the seed rules that were missing, then the
  // demo rules.
  std::vector<std::string> want = {"hand_written", "seed_income", "seed_expenses"};
  for (const auto& r : build_sample_demo_rules(2031)) want.push_back(r["id"]);
  EXPECT_EQ(ids(rules), want);
  // The missing seed rules came in activated; the demo rules moved to the new year.
  EXPECT_EQ(rules[1]["ignore"], false);
  EXPECT_EQ(rules[1]["target"]["ignore"], false);
  // Index 3 is the first demo rule, after one user rule and two seed rules. It is the mortgage
  // seed, three years after the start year: 2031 + 3 = 2034.
  EXPECT_EQ(rules[3]["target"]["from"], "2034");
  // Two writes must leave 16 demo rules, not 32.
  int demo = 0;
  for (const auto& r : rules) demo += r.value("source_origin", std::string()) == "sample_demo";
  EXPECT_EQ(demo, 16);
  // Another profile's partition is left as it was.
  EXPECT_EQ(ids(partition(1)), std::vector<std::string>{"personal_rule"});
}

// The live file doesn't exist yet, so the write has to create both file and partition: 2 seed
// rules plus 16 demo rules make 18, with the first demo rule at index 2.
TEST_F(DemoRuleFiles, AProfileWithoutPartitionGetsSeedAndDemoRules) {
  EXPECT_EQ(_write_sample_demo_rules(5, 2030, seed, live), 16);
  Json rules = partition(5);
  ASSERT_EQ(rules.size(), 18u);
  EXPECT_EQ(rules[0]["id"], "seed_income");
  EXPECT_EQ(rules[2]["id"], "sample_plan_buy_a_home_mortgage_seed");
}

// A regular file stands where the parent directory would be, so the write fails whatever the
// permissions of the user running the test.
TEST_F(DemoRuleFiles, AFailedWriteIsReported) {
  write_text(dir / "blocked", "a file where the rule folder should be\n");
  fs::path unwritable = dir / "blocked" / "budget.forecast-rules.yaml";
  EXPECT_THROW(_write_sample_demo_rules(2, 2030, seed, unwritable), forecast::RuleFileError);
}

// Starts with three dimensions and four options for profile 2, and one of each for profile 3,
// which serves as the control.
class DemoDimensions : public ::testing::Test {
 protected:
  // The ids are fixed so that options can name their dimension and tests can address profile 3's
  // row as id 4.
  void SetUp() override {
    appstate::ensure_setup_tables(conn);
    conn.exec(
        "INSERT INTO scenario_dimensions (id, profile_id, dim_key, label, position) VALUES "
        "(1, 2, 'housing', 'Housing', 0), (2, 2, 'kids', 'Kids', 1), (3, 2, 'risk', 'Risk', 2),"
        "(4, 3, 'housing', 'Housing', 0);"
        "INSERT INTO scenario_dimension_options (dimension_id, value, label, position) VALUES "
        "(1, 'Rent', 'Rent', 0), (1, 'Own', 'Own', 1), (2, '0', 'No Kids', 0), (3, 'Low', 'Low', 0),"
        "(4, 'Rent', 'Rent', 0);");
  }

  // Expects positions to be the indexes from 0 and each option's label to equal its value. A
  // failing ASSERT leaves only this helper, not the test that called it.
  void expect_demo_pair(std::int64_t profile) {
    auto dims = appstate::read_scenario_dimensions(conn, profile);
    ASSERT_EQ(dims.size(), 2u);
    for (std::size_t i = 0; i < dims.size(); ++i) {
      EXPECT_EQ(dims[i].dim_key, SAMPLE_DIMENSIONS[i].dim_key);
      EXPECT_EQ(dims[i].label, SAMPLE_DIMENSIONS[i].label);
      EXPECT_EQ(dims[i].position, static_cast<std::int64_t>(i));
      ASSERT_EQ(dims[i].options.size(), SAMPLE_DIMENSIONS[i].options.size());
      for (std::size_t j = 0; j < dims[i].options.size(); ++j) {
        EXPECT_EQ(dims[i].options[j].value, SAMPLE_DIMENSIONS[i].options[j]);
        EXPECT_EQ(dims[i].options[j].label, SAMPLE_DIMENSIONS[i].options[j]);
        EXPECT_EQ(dims[i].options[j].position, static_cast<std::int64_t>(j));
      }
    }
  }

  // The result is dereferenced unchecked, so the statement must return a row, as COUNT(*) does.
  std::int64_t count(const char* sql) { return conn.scalar(sql)->as_int(); }

  TempDir dir;
  // Declared after dir because it opens a file in it; it is also destroyed first, which closes the
  // database before the directory object goes.
  db::Connection conn{dir / "t.db"};
};

TEST_F(DemoDimensions, ReplaceTheProfilesDimensionsOnce) {
  _seed_scenario_dimensions(conn, 2);
  _seed_scenario_dimensions(conn, 2);
  expect_demo_pair(2);
  EXPECT_FALSE(conn.in_transaction());
  // The old options went with their dimensions; the other profile kept its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scenario_dimension_options WHERE dimension_id NOT IN "
                  "(SELECT id FROM scenario_dimensions)"),
            0);
  // Five life plans, three outlooks and profile 3's single option. A second call that added
  // instead of replacing would give 17.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scenario_dimension_options"), 5 + 3 + 1);
  auto other = appstate::read_scenario_dimensions(conn, 3);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].options.at(0).value, "Rent");

  // A fresh file: the tables are created first.
  db::Connection fresh(dir / "fresh.db");
  _seed_scenario_dimensions(fresh, 2);
  EXPECT_EQ(appstate::read_scenario_dimensions(fresh, 2).size(), 2u);
}

// The caller's open change to profile 3 is committed along with the new dimensions, so a caller
// can't roll it back after a successful call.
TEST_F(DemoDimensions, InsideTheCallersTransactionItCommitsThatTransaction) {
  conn.exec("BEGIN; UPDATE scenario_dimensions SET label = 'Home' WHERE id = 4;");
  _seed_scenario_dimensions(conn, 2);
  EXPECT_FALSE(conn.in_transaction());
  // A second connection sees only committed data, so finding both changes here proves the commit.
  db::Connection reader(dir / "t.db");
  EXPECT_EQ(reader.scalar("SELECT label FROM scenario_dimensions WHERE id = 4")->as_text(), "Home");
  EXPECT_EQ(appstate::read_scenario_dimensions(reader, 2).size(), 2u);
}

// RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the rows
// deleted and inserted before it come back only if the function rolls them back itself.
TEST_F(DemoDimensions, AFailureLeavesTheOldDimensions) {
  conn.exec(
      "CREATE TRIGGER refuse_best BEFORE INSERT ON scenario_dimension_options WHEN NEW.value = 'Best' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // With no transaction open, everything is undone and none is left open. Inside the caller's,
  // only the function's own work may be undone.
  for (bool outer : {false, true}) {
    SCOPED_TRACE(outer ? "inside the caller's transaction" : "own transaction");
    if (outer) conn.exec("BEGIN; UPDATE scenario_dimensions SET label = 'Home' WHERE id = 4;");
    EXPECT_THROW(_seed_scenario_dimensions(conn, 2), db::DbError);
    if (outer) {
      // The caller's own change is still there for it to commit or roll back.
      ASSERT_TRUE(conn.in_transaction());
      EXPECT_EQ(conn.scalar("SELECT label FROM scenario_dimensions WHERE id = 4")->as_text(), "Home");
      // Ends the caller's transaction, so the checks below see the same state in both rounds.
      conn.exec("ROLLBACK");
    }
    EXPECT_FALSE(conn.in_transaction());
    auto dims = appstate::read_scenario_dimensions(conn, 2);
    ASSERT_EQ(dims.size(), 3u);
    EXPECT_EQ(dims[0].dim_key, "housing");
    EXPECT_EQ(dims[0].options.size(), 2u);
  }
}

}  // namespace
}  // namespace corvane::sample
