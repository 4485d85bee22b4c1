// The forecast service: context keys, the blank test and the horizon of a
// month table, the registry, and what an unloaded service must not do.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "engine_fixture.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "ledger/app_paths.h"
#include "ledger/database_manager.h"

namespace corvane::forecast::testing {
namespace {

using V = std::vector<std::string>;
using Excluded = std::vector<std::optional<std::string>>;

// The list may hold std::nullopt entries. The other settings keep their defaults, so two keys
// built from such settings can differ only through the exclusions.
ForecastEngineSettings excluding(Excluded items) {
  ForecastEngineSettings s;
  s.excluded_categories = std::move(items);
  return s;
}

// ---- context key ---------------------------------------------------------------------

TEST(ForecastContextKeyTest, DefaultsAndTrimming) {
  ForecastContextKey base = ForecastService::_context_key({});
  EXPECT_EQ(base, (ForecastContextKey{"", "", "Custom", false, std::nullopt, {}}));

  ForecastEngineSettings s;
  s.forecast_version = "  v2 ";
  // Both names and options arrive padded. The key trims them, lowercases the name but not the
  // option, then orders the pairs by name and joins them with "|", so " Kids " / " 2 " ends up
  // after housing as "kids=2".
  s.scenario_selection = ScenarioSelection{{" Kids ", " 2 "}, {"housing", "Own"}};
  s.preset_scenario = " Base - Stable ";
  s.inflation_adjusted = true;
  s.inflation_pct = 3.5;
  EXPECT_EQ(ForecastService::_context_key(s),
            (ForecastContextKey{"v2", "housing=Own|kids=2", "Base - Stable", true, 3.5, {}}));

  // Blank preset, empty selection, NaN inflation and an empty exclusion list
  // are the defaults.
  ForecastEngineSettings blank;
  blank.preset_scenario = "   ";
  blank.scenario_selection = ScenarioSelection{};
  // NaN is unequal even to itself, so a key that kept it could never match an equal context. It
  // has to become std::nullopt before keys are compared.
  blank.inflation_pct = std::numeric_limits<double>::quiet_NaN();
  blank.excluded_categories = Excluded{};
  EXPECT_EQ(ForecastService::_context_key(blank), base);
}

TEST(ForecastContextKeyTest, HorizonAndRetirementAreNotPartOfTheKey) {
  ForecastEngineSettings a, b;
  // Two different end years and a retirement year on one side still give equal keys, so a key
  // match says nothing about how far a forecast reaches.
  a.end_year = 2030;
  b.end_year = 2090;
  b.retirement_year = 2050;
  EXPECT_EQ(ForecastService::_context_key(a), ForecastService::_context_key(b));
  b.inflation_pct = 2.0;  // the saved default, but given: another key
  EXPECT_NE(ForecastService::_context_key(a), ForecastService::_context_key(b));
}

TEST(ForecastContextKeyTest, ExcludedCategoriesAreTrimmedDistinctAndSortedWithANullMarker) {
  const std::string marker(EXCLUDED_CATEGORY_NULL_MARKER);
  // The size is asserted before the bytes are read: the marker begins with a zero byte, so a
  // conversion through a C string would give an empty string, and substr(1, 4) on that would
  // throw.
  ASSERT_EQ(marker.size(), 6u);
  EXPECT_EQ(marker[0], '\0');
  EXPECT_EQ(marker.substr(1, 4), "NONE");

  // Five entries shrink to three: " Food" and "Food" become one after trimming, and so do the two
  // nulls. The order of the input has no effect.
  auto messy = ForecastService::_context_key(excluding({" Food", "Rent ", std::nullopt, "Food", std::nullopt}));
  auto clean = ForecastService::_context_key(excluding({std::nullopt, "Food", "Rent"}));
  EXPECT_EQ(messy, clean);
  // The marker sorts ahead of the names because its first byte is zero.
  EXPECT_EQ(clean.excluded_categories, (V{marker, "Food", "Rent"}));

  // A null entry and an empty one name the same exclusion for the engine but
  // give different keys.
  EXPECT_EQ(ForecastService::_context_key(excluding({" "})).excluded_categories, V{""});
  EXPECT_NE(ForecastService::_context_key(excluding({""})), ForecastService::_context_key(excluding({std::nullopt})));
}

// ---- blank test and horizon ----------------------------------------------------------

Table one_column(const std::string& name, std::vector<Value> values) {
  // ColumnType::Any lets one column mix numbers, text and nulls. With no values the table still
  // has its column but no rows, which is a different case from having no table.
  Table t({{name, ColumnType::Any}});
  for (auto& v : values) t.add_row({v});
  return t;
}

TEST(ForecastServiceTablesTest, BlankTest) {
  // The amount is 0 while the legacy total is 7. The table counts as blank, because the legacy
  // columns are consulted only when there is no amount column.
  Table amounts_and_legacy({{"amount", ColumnType::Real}, {"income_forecast", ColumnType::Real}});
  amounts_and_legacy.add_row({Value(0.0), Value(7.0)});
  // Without an amount column, one non-zero legacy total is enough: the income is 0, but the
  // balance of 3 makes the table not blank.
  Table two_legacy({{"income_forecast", ColumnType::Real}, {"balance_forecast", ColumnType::Real}});
  two_legacy.add_row({Value(0.0), Value(3.0)});

  struct Case {
    const char* what;
    // An empty optional stands for the missing table and is passed to the function as a null
    // pointer.
    std::optional<Table> table;
    bool blank;
  };
  const std::vector<Case> cases = {
      {"no table", std::nullopt, true},
      {"no rows", one_column("amount", {}), true},
      {"zeros, nulls, NaN and words", one_column("amount", {Value(0.0), Value(), Value(std::nan("")), Value("n/a")}),
       true},
      {"a number as text", one_column("amount", {Value(0.0), Value("5")}), false},
      {"a negative amount", one_column("amount", {Value(-0.01)}), false},
      {"amount decides, legacy totals ignored", amounts_and_legacy, true},
      {"a legacy balance", two_legacy, false},
      {"only the year-end balance column", one_column("eoy_balance_forecast", {Value(5.0)}), true},
      {"no known column", one_column("day", {Value("2026-01-01")}), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ForecastService::_df_is_blank(c.table ? &*c.table : nullptr), c.blank) << c.what;
}

TEST(ForecastServiceTablesTest, HorizonIsTheYearOfTheLastRow) {
  struct Case {
    const char* what;
    std::optional<Table> table;
    std::optional<std::int64_t> year;
  };
  // The year comes from the first four characters of the last row's day, so "2040-01-01" followed
  // by "2031-12-01" gives 2031. Rows must therefore be in day order if the result is to be the
  // real horizon. Text that does not begin with four digits gives no year, not an error.
  const std::vector<Case> cases = {
      {"no table", std::nullopt, std::nullopt},
      {"no rows", one_column("day", {}), std::nullopt},
      {"no day column", one_column("year", {Value(2030)}), std::nullopt},
      {"the last row, not the largest year", one_column("day", {Value("2040-01-01"), Value("2031-12-01")}), 2031},
      {"a year alone", one_column("day", {Value("2035")}), 2035},
      {"not a year", one_column("day", {Value("2030-01-01"), Value("20x1-01-01")}), std::nullopt},
      {"too short", one_column("day", {Value("203")}), std::nullopt},
      {"a null day", one_column("day", {Value()}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ForecastService::_max_year_from_df(c.table ? &*c.table : nullptr), c.year) << c.what;
}

// ---- registry and unloaded services -------------------------------------------------

class ForecastServiceTest : public EngineFixture {
 protected:
  // The registry is static and outlives a single test. Clearing it here makes exact counts such as
  // the three services below reliable, and clearing it again in the destructor drops the services
  // before the base fixture is torn down.
  ForecastServiceTest() { ForecastService::invalidate_all(); }
  ~ForecastServiceTest() override { ForecastService::invalidate_all(); }

  // Compares the pointers, not profile and path, so a newer service for the same pair does not
  // count as the old one.
  static bool is_registered(const std::shared_ptr<ForecastService>& s) {
    for (const auto& r : ForecastService::registered())
      if (r == s) return true;
    return false;
  }
};

TEST_F(ForecastServiceTest, OneServicePerProfileAndPath) {
  auto a = ForecastService::get(1, db());
  EXPECT_EQ(ForecastService::get(1, db()), a);
  EXPECT_NE(ForecastService::get(2, db()), a);
  EXPECT_NE(ForecastService::get(1, dir_ / "other.db"), a);
  // Four calls to get made three services, since the repeated pair was reused. The test holds just
  // one of them, yet the other two are still registered.
  EXPECT_EQ(ForecastService::registered().size(), 3u);
  EXPECT_EQ(a->profile_id(), 1);
  EXPECT_EQ(a->db_path(), db());
}

TEST_F(ForecastServiceTest, InvalidateAllEmptiesTheRegistryButAnOldHolderKeepsItsService) {
  auto old = ForecastService::get(1, db());
  ForecastService::invalidate_all();
  EXPECT_TRUE(ForecastService::registered().empty());
  auto fresh = ForecastService::get(1, db());
  // The old pointer is still held here, so its address cannot be reused and the inequality really
  // proves a new object.
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(is_registered(old));
  // The old object is whole and usable.
  EXPECT_EQ(old->profile_id(), 1);
  EXPECT_FALSE(old->is_loaded());
  // On an unloaded service this getter returns null and does not start a load, unlike
  // get_forecast_by_day, which tries to load.
  EXPECT_EQ(old->get_balance_breakdown(), nullptr);
  old->invalidate();
  old->save();
}

TEST_F(ForecastServiceTest, AnUnloadedServiceDoesNoDatabaseWork) {
  // The database file does not exist: any database work would create it.
  const auto missing = dir_ / "never.db";
  auto s = ForecastService::get(1, missing);
  s->save();
  EXPECT_EQ(s->recompute_balance_breakdown(), nullptr);
  EXPECT_EQ(ForecastService::save_all(), V{});
  EXPECT_FALSE(std::filesystem::exists(missing));
  // The missing file alone would not reveal an engine that was built but never opened the
  // database, so the counter is checked as well.
  EXPECT_EQ(s->engines_made(), 0);
}

TEST_F(ForecastServiceTest, ARefusedRuleOrAFailingRuleStoreEndsTheOverrideBeforeAnyRebuild) {
  auto s = ForecastService::get(1, db());
  // Stays null until the store is called, which is how the test tells a refusal before the store
  // from a failure inside it.
  Json seen;
  auto store = [&](const Json& payload) {
    seen = payload;
    // Throws after recording the payload, so the test can check both that the rule arrived
    // unchanged and that the store's error reaches the caller.
    throw RuleFileError("live rule file not writable");
  };
  // A rule the rebuild could not apply never reaches the store.
  try {
    // The payload has a mode but no target, so the check stops at target.metric.
    s->apply_override_and_rebuild(Json{{"mode", "absolute_value"}}, store);
    ADD_FAILURE() << "not refused";
  } catch (const RuleRefused& refused) {
    EXPECT_EQ(refused.problem().field, "target.metric");
  }
  EXPECT_TRUE(seen.is_null());
  const Json payload = {{"mode", "absolute_value"},
                        {"value", 1},
                        {"target", {{"metric", "Income"}, {"category", "Gift"}, {"from", "@current_year"}}}};
  EXPECT_THROW(s->apply_override_and_rebuild(payload, store), RuleFileError);
  EXPECT_EQ(seen, payload);
  // The store's error ended the call before a rebuild could load anything.
  EXPECT_FALSE(s->is_loaded());
}

TEST_F(ForecastServiceTest, ALoadThatCannotOpenTheDatabaseLeavesTheServiceUnloaded) {
  // SQLite can create a missing database file but not a missing folder, so the open fails.
  auto s = ForecastService::get(1, dir_ / "no-such-folder" / "budget.db");
  EXPECT_ANY_THROW(s->get_forecast_by_day());
  EXPECT_FALSE(s->is_loaded());
  // A failed load must not leave a context behind, or the service would seem to hold a forecast
  // for it.
  EXPECT_EQ(s->loaded_context(), std::nullopt);
}

// ---- breakdown write -----------------------------------------------------------------

class BreakdownWriteTest : public ForecastServiceTest {
 protected:
  // Writes a row directly, with updated_at NULL and the whole total as investment. The NULL marks
  // it as seeded, so later output shows whether a row is an old one or was written by the service.
  void stored_row(int profile, const std::string& version, const std::string& scenario, const std::string& day,
                  double total) {
    conn_.execute(
        "INSERT INTO forecast_balance_breakdown_by_day_user (profile_id, forecast_version, forecast_scenario, day, "
        "checking_balance, credit_card_balance, investment_balance, total_balance, updated_at) "
        "VALUES (?, ?, ?, ?, 0, 0, ?, ?, NULL)",
        profile, version, scenario, day, total, total);
  }
  // The timestamp is reduced to 0 or 1 because its value changes from run to run, and the fixed
  // order lets the result be compared as a plain list.
  V stored() {
    return rows(
        "SELECT profile_id, forecast_version, forecast_scenario, day, checking_balance, credit_card_balance, "
        "investment_balance, total_balance, updated_at IS NOT NULL FROM forecast_balance_breakdown_by_day_user "
        "ORDER BY profile_id, forecast_version, day");
  }
  // Each row must list its values in this column order. The key columns are of type Any, so tests
  // can put nulls in them.
  static Table breakdown(std::vector<std::vector<Value>> rows) {
    Table t({{"profile_id", ColumnType::Any},
             {"forecast_version", ColumnType::Any},
             {"forecast_scenario", ColumnType::Any},
             {"day", ColumnType::Any},
             {"checking_balance", ColumnType::Real},
             {"credit_card_balance", ColumnType::Real},
             {"investment_balance", ColumnType::Real},
             {"total_balance", ColumnType::Real}});
    for (auto& r : rows) t.add_row(std::move(r));
    return t;
  }
};

TEST_F(BreakdownWriteTest, ReplacesEveryContextOfTheProfileOnly) {
  stored_row(1, "", "", "2026-01-01", 1.0);
  stored_row(1, "v1", "kids=1", "2026-01-01", 2.0);
  stored_row(2, "", "", "2026-01-01", 3.0);

  ledger::DatabaseInsertManager manager(db(), app_paths::statement_parser_config_path(), Value(1));
  auto s = ForecastService::get(1, db());
  // The new rows belong to contexts other than "v1", yet the "v1" row must go too: the delete
  // covers the profile, not just the contexts being written.
  s->_persist_balance_breakdown(
      manager, breakdown({{Value(), Value("v2"), Value("kids=2"), Value("2026-04-01"), Value(10.0), Value(-1.0),
                           Value(std::nan("")), Value(9.0)},
                          {Value(1), Value(), Value(), Value("2026-05-01"), Value(11.0), Value(0.0), Value(5.0),
                           Value(16.0)}}));
  // The null profile became 1, the null version and scenario became empty strings, and the NaN
  // investment became NULL. Profile 2 keeps its seeded row, as its final 0 shows.
  EXPECT_EQ(stored(), (V{"1|||2026-05-01|11.0|0.0|5.0|16.0|1", "1|v2|kids=2|2026-04-01|10.0|-1.0|NULL|9.0|1",
                         "2|||2026-01-01|0.0|0.0|3.0|3.0|0"}));
}

TEST_F(BreakdownWriteTest, AFailedWriteKeepsTheStoredRowsAndIsNotReported) {
  stored_row(1, "", "", "2026-01-01", 1.0);
  const V before = stored();
  ledger::DatabaseInsertManager manager(db(), app_paths::statement_parser_config_path(), Value(1));
  auto s = ForecastService::get(1, db());
  // The second row has no day (a NOT NULL column): the insert fails after
  // the delete and the first insert.
  EXPECT_NO_THROW(s->_persist_balance_breakdown(
      manager, breakdown({{Value(1), Value(""), Value(""), Value("2026-02-01"), Value(1.0), Value(0.0), Value(0.0),
                           Value(1.0)},
                          {Value(1), Value(""), Value(""), Value(), Value(1.0), Value(0.0), Value(0.0), Value(1.0)}})));
  EXPECT_EQ(stored(), before);
  // stored() reads through the fixture's connection, which cannot see uncommitted changes, so
  // matching rows alone do not prove a rollback. An open transaction on the manager's connection
  // would also hold up or swallow later writes.
  EXPECT_FALSE(manager.conn().in_transaction());
}

}  // namespace
}  // namespace corvane::forecast::testing
