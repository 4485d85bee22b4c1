// The engine's baseline figures and forecast context: fallbacks of the
// constructor, context tags, inflation and growth rates, year tokens and the
// rules in use.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "forecast/forecast_parameters.h"
#include "support/json_support.h"

namespace corvane::forecast::testing {
namespace {

using corvane::testing::ordered_json;

// Checks what an engine settles on when it is built, and the answers it then gives from that
// state. Settings given by the caller are tried first, then the saved parameter row, then a fixed
// default, with unusable values passed over on the way. Balances and transactions are read from
// the database or taken from a preload, so rows have to be in place before the engine is made, and
// a changed row needs a new engine. The later tests ask a built engine for yearly rates, resolved
// year tokens and the rules that apply to its scenario.
ForecastEngineSettings ending(std::int64_t end_year) {
  ForecastEngineSettings s;
  s.end_year = end_year;
  return s;
}

// Keeps the order of the rules, so tests can compare order as well as content. A rule without an
// id gives an empty string, but an id that is not text makes the JSON library throw.
std::vector<std::string> ids(const Json& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.value("id", std::string()));
  return out;
}

// ---- baseline figures ------------------------------------------------------------

using BaselineTest = EngineFixture;

// With no transactions the table still has its basic columns, so code that looks them up by name
// works on an empty profile.
TEST_F(BaselineTest, ProfileWithoutTransactionsGetsTheFourColumnTable) {
  auto e = engine();
  EXPECT_TRUE(e->all_transactions().empty());
  std::vector<std::string> names;
  for (const auto& c : e->all_transactions().columns()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"date", "amount", "income_or_expense", "is_transfer"}));
  EXPECT_EQ(e->current_date(), year{2026} / March / 15);
  EXPECT_EQ(e->current_year(), 2026);
}

// Covers each reason to pass over a row: a day after today, a day that is not a date, a balance
// that is not a number, and another profile. What remains is the 13th and the 14th, and the later
// one gives 200.
TEST_F(BaselineTest, CurrentBalanceIsTheLatestUsableDayUpToToday) {
  daily_total("2026-03-13", 0.0, 0.0, 0.0, 100.0);
  daily_total("2026-03-14", 0.0, 0.0, 0.0, 200.0);  // yesterday
  daily_total("2026-03-16", 0.0, 0.0, 0.0, 900.0);  // tomorrow
  // As plain text this would sort after every real date, so picking the last row unchecked would
  // give 500.
  daily_total("not a day", 0.0, 0.0, 0.0, 500.0);
  daily_total("2026-03-10", 0.0, 0.0, 0.0, "n/a");
  daily_total("2026-03-14", 0.0, 0.0, 0.0, 7777.0, 2);  // another profile
  auto e = engine();
  EXPECT_EQ(e->current_balance(), 200.0);
  // Unusable rows are left out of the choice of balance but stay in the table, so profile 1 has
  // all five of its rows.
  EXPECT_EQ(e->total_balance_by_day().row_count(), 5u);
  // This row was inserted fifth, so the table is sorted by day.
  EXPECT_EQ(e->total_balance_by_day().at(0, "day"), Value("2026-03-10"));
}

// With no day up to today, the latest future row is used and not the nearest: May's 20 and not
// April's 10.
TEST_F(BaselineTest, RollupEntirelyInTheFutureGivesItsLatestRow) {
  daily_total("2026-04-01", 0.0, 0.0, 0.0, 10.0);
  daily_total("2026-05-01", 0.0, 0.0, 0.0, 20.0);
  EXPECT_EQ(engine()->current_balance(), 20.0);
}

TEST_F(BaselineTest, MissingRollupGivesNoBalanceAndTheOlderTableIsRead) {
  auto e = engine();
  EXPECT_EQ(e->current_balance(), std::nullopt);
  EXPECT_TRUE(e->total_balance_by_day().has_column("total_balance"));

  // The older table is read when the rollup offers nothing, and by profile: 42 belongs to profile
  // 1, and the 1.0 to another.
  c().exec("CREATE TABLE total_balance_by_day (profile_id INTEGER, day TEXT, total_balance REAL)");
  c().exec("INSERT INTO total_balance_by_day VALUES (1, '2026-01-01', 42.0), (2, '2026-01-01', 1.0)");
  EXPECT_EQ(engine()->current_balance(), 42.0);
}

TEST_F(BaselineTest, SnapshotIsTakenOverWithoutReading) {
  daily_total("2026-03-01", 0.0, 0.0, 0.0, 100.0);
  auto first = engine_with({{"2026-03-02", -5.0}});
  // The snapshot and the transactions are taken before the engine is closed and must stay usable
  // afterwards.
  BaselineSnapshot snap = first->baseline_snapshot();
  auto txs = first->shared_transactions();
  first->close();

  // Changes the stored figure behind the snapshot, so a second engine that read the database would
  // show 555 instead of 100.
  c().exec("UPDATE daily_total_balances SET total_balance = 555.0");
  auto second = engine({}, EnginePreload{txs, snap});
  EXPECT_EQ(second->current_balance(), 100.0);
  EXPECT_EQ(second->shared_transactions(), txs);
  // An engine without a preload does see 555, which proves that the update took effect.
  EXPECT_EQ(engine()->current_balance(), 555.0);
}

TEST_F(BaselineTest, TransactionsComeFromTheView) {
  c().exec(
      "INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, "
      "description, balance, hash_id) VALUES (1, 'Bank', '2026-01-05', -12.5, 'coffee', 100.0, 'h1')");
  // The row was inserted without a cashflow category, yet the engine's table has that column, so
  // the engine does not read the account table as it stands.
  auto e = engine();
  ASSERT_EQ(e->all_transactions().row_count(), 1u);
  EXPECT_EQ(e->all_transactions().at(0, "amount"), Value(-12.5));
  EXPECT_TRUE(e->all_transactions().has_column("cashflow_category"));
}

// ---- construction fallbacks --------------------------------------------------------

using EngineSetupTest = EngineFixture;

// A given number is used and held within 0 to 100, and a numeric text counts as a number. Zero is
// a real choice and must not fall back to the saved 4.0. Blank text, other text and null count as
// not given and move on to the saved row, then to 2.0.
TEST_F(EngineSetupTest, InflationFallsBackAndIsClamped) {
  struct Case {
    const char* settings;  // JSON named settings
    bool saved_row;        // a saved row with inflation 4.0
    double expected;
  } cases[] = {
      {R"({"inflation_pct": 0})", true, 0.0},
      {R"({"inflation_pct": -3})", true, 0.0},
      {R"({"inflation_pct": 250})", true, 100.0},
      {R"({"inflation_pct": 3.5})", true, 3.5},
      {R"({"inflation_pct": "3.5"})", true, 3.5},
      {R"({"inflation_pct": "  "})", true, 4.0},
      {R"({"inflation_pct": "abc"})", true, 4.0},
      {R"({"inflation_pct": null})", true, 4.0},
      {R"({})", true, 4.0},
      {R"({})", false, 2.0},
      {R"({"inflation_pct": "  "})", false, 2.0},
  };
  for (const auto& c : cases) {
    // Removes the row of the round before, so that a case without a saved row really has none. The
    // loop variable c hides the fixture's c() here, hence conn_.
    conn_.exec("DROP TABLE IF EXISTS forecast_ui_parameters");
    if (c.saved_row) saved_parameters(Value(), 4.0, Value());
    auto e = engine(engine_settings_from_json(ordered_json(c.settings)));
    EXPECT_DOUBLE_EQ(e->inflation_pct(), c.expected) << c.settings << (c.saved_row ? " with" : " without");
  }
  // The limits hold for the saved figure as well as for one given by the caller.
  saved_parameters(Value(), 250.0, Value());
  EXPECT_DOUBLE_EQ(engine()->inflation_pct(), 100.0);
  ForecastEngineSettings nan_given;
  // A NaN has to end up as a number within the limits, since it would spread through every sum it
  // entered.
  nan_given.inflation_pct = std::nan("");
  EXPECT_DOUBLE_EQ(engine(nan_given)->inflation_pct(), 100.0);
}

// The caller's year wins when it can be read as a number, so "2060" beats the saved 2055 and
// "soon" does not. With neither there is no year at all, and no default is made up.
TEST_F(EngineSetupTest, RetirementYearFromCallerElseSavedRow) {
  auto e = engine();
  EXPECT_EQ(e->retirement_year(), std::nullopt);
  saved_parameters(2055, Value(), Value());
  EXPECT_EQ(engine()->retirement_year(), 2055);
  EXPECT_EQ(engine(engine_settings_from_json(ordered_json(R"({"retirement_year": "2060"})")))->retirement_year(),
            2060);
  EXPECT_EQ(engine(engine_settings_from_json(ordered_json(R"({"retirement_year": "soon"})")))->retirement_year(),
            2055);
  // A year stored as a real number has to be read as the whole year 2050.
  saved_parameters(2050.0, Value(), Value());
  EXPECT_EQ(engine()->retirement_year(), 2050);
}

// The saved text is trimmed and compared without regard to case. Anything but the two known words
// ends as "actuals", as do a null, a missing table and a missing column.
TEST_F(EngineSetupTest, BalanceBasisComesFromTheSavedRowOnly) {
  struct Case {
    Value saved;
    const char* expected;
  } cases[] = {
      {Value(" IMPLIED "), "implied"}, {Value("implied"), "implied"}, {Value("Actuals"), "actuals"},
      {Value("projected"), "actuals"}, {Value(), "actuals"},
  };
  for (const auto& c : cases) {
    saved_parameters(Value(), Value(), c.saved);
    EXPECT_EQ(engine()->balance_basis(), c.expected) << (c.saved.is_null() ? "null" : c.saved.as_text());
  }
  conn_.exec("DROP TABLE forecast_ui_parameters");
  EXPECT_EQ(engine()->balance_basis(), "actuals");
  // An older table without the column.
  conn_.exec("CREATE TABLE forecast_ui_parameters (profile_id INTEGER PRIMARY KEY, inflation_pct REAL)");
  conn_.exec("INSERT INTO forecast_ui_parameters VALUES (1, 3.0)");
  auto e = engine();
  EXPECT_EQ(e->balance_basis(), "actuals");
  // The missing column must cost only its own value; the inflation in the same row is still read.
  EXPECT_DOUBLE_EQ(e->inflation_pct(), 3.0);
}

TEST_F(EngineSetupTest, ContextTextsAndExcludedCategories) {
  auto base = engine();
  EXPECT_EQ(base->forecast_version(), "");
  EXPECT_EQ(base->scenario_key(), "");
  EXPECT_EQ(base->preset_scenario(), "Custom");
  EXPECT_FALSE(base->inflation_adjusted());
  EXPECT_FALSE(base->exclude_uncategorized());

  auto e = engine(engine_settings_from_json(ordered_json(R"({
      "forecast_version": " v2 ", "preset_scenario": "   ", "inflation_adjusted": "yes",
      "scenario_selection": {"Kids": 2, "Housing ": " Own "},
      "excluded_categories": [null, "", " Food ", "Food"]})")));
  EXPECT_EQ(e->forecast_version(), "v2");
  EXPECT_EQ(e->preset_scenario(), "Custom");
  EXPECT_TRUE(e->inflation_adjusted());
  // Keys are trimmed, lower-cased and sorted, and values are trimmed but keep their case. The same
  // choices therefore give the same key in whatever order they were made, and stored rows tagged
  // with it can be found again.
  EXPECT_EQ(e->scenario_key(), "housing=Own|kids=2");
  // " Food " and "Food" become one entry. The null and empty entries name no category; they show
  // up as the uncategorized flag below.
  EXPECT_EQ(e->excluded_categories(), std::set<std::string>{"Food"});
  EXPECT_TRUE(e->exclude_uncategorized());

  auto lower = engine(engine_settings_from_json(ordered_json(R"({"preset_scenario": " custom "})")));
  // The preset keeps the case it was given, so code that asks whether it is the custom one needs
  // is_custom_preset() and not a comparison of text.
  EXPECT_EQ(lower->preset_scenario(), "custom");
  EXPECT_TRUE(lower->is_custom_preset());
}

TEST_F(EngineSetupTest, TagsSetTheContextOnEveryRow) {
  auto e = engine(engine_settings_from_json(
      ordered_json(R"({"forecast_version": "v1", "scenario_selection": {"kids": "2"}, "preset_scenario": "Base - Stable"})")),
      {}, 3);
  Table t({{"year", ColumnType::Integer}, {"preset_scenario", ColumnType::Text}});
  t.add_row({Value(2026), Value("old")});
  t.add_row({Value(2027), Value()});
  // Missing context columns are added, and an existing preset is overwritten whether it was filled
  // or null. Rows taken over from another context thus cannot keep an old tag.
  Table tagged = e->_tag_user_forecast_df_with_context(t);
  EXPECT_EQ(rows_of(tagged, {"year", "forecast_version", "forecast_scenario", "preset_scenario", "profile_id"}),
            (std::vector<std::string>{"2026|v1|kids=2|Base - Stable|3", "2027|v1|kids=2|Base - Stable|3"}));
  // The table passed in is unchanged, so only the returned one carries the tags.
  EXPECT_EQ(rows_of(t, {"preset_scenario"}), (std::vector<std::string>{"old", "NULL"}));
  EXPECT_EQ(e->_tag_user_forecast_df_with_context(std::optional<Table>()), std::nullopt);
}

// ---- inflation and growth ------------------------------------------------------------

TEST_F(EngineSetupTest, InflationPerYearFromPresetRowsAtAnOffset) {
  ForecastEngineSettings s;
  s.inflation_pct = 2.5;
  s.preset_scenario = "Best - Economic Boom";
  auto boom = engine(s);
  // Offsets 0 and 2 from the current year (2026).
  EXPECT_DOUBLE_EQ(boom->_inflation_pct_for_year(2026), 2.80);
  EXPECT_DOUBLE_EQ(boom->_inflation_pct_for_year(2028), 2.74);
  // Without a year there is no preset row to pick, so the entered 2.5 is used.
  EXPECT_DOUBLE_EQ(boom->_inflation_pct_for_year(std::nullopt), 2.5);
  // Growth is entered before inflation, and the preset's figure for that year is added: 6.0 + 2.8
  // = 8.8.
  EXPECT_DOUBLE_EQ(boom->_effective_growth_rate_pct(6.0, 2026), 8.8);

  // An unknown preset falls back to the entered inflation and does not fail.
  s.preset_scenario = "No Such Preset";
  EXPECT_DOUBLE_EQ(engine(s)->_inflation_pct_for_year(2026), 2.5);
  s.preset_scenario = "CUSTOM";
  auto custom = engine(s);
  EXPECT_DOUBLE_EQ(custom->_inflation_pct_for_year(2026), 2.5);
  // A missing growth rate counts as 0, which leaves inflation alone.
  EXPECT_DOUBLE_EQ(custom->_effective_growth_rate_pct(std::nullopt, 2026), 2.5);
  // In today's money nothing is added, so 6.0 stays 6.0.
  s.inflation_adjusted = true;
  EXPECT_DOUBLE_EQ(engine(s)->_effective_growth_rate_pct(6.0, 2026), 6.0);
}

// A printf pattern whose single %s takes the op_mode. A percent sign meant literally would have to
// be doubled.
constexpr const char* kStocksRule = R"(  - id: stocks
    mode: absolute_growth
    op_mode: %s
    op_value: 6.0
    target: {metric: Investments Net Income, category: Stocks, from: "@current_year", to: "@end_year"}
    source: {metric: balance}
)";

std::string stocks_rule(const char* op_mode) {
  char buf[512];
  // The size passed keeps the text within the buffer, but a longer rule would be cut off without
  // an error, so the buffer has to grow with the pattern.
  std::snprintf(buf, sizeof buf, kStocksRule, op_mode);
  return buf;
}

TEST_F(EngineSetupTest, CustomGrowthSeriesFromTheYearlyGrowthRules) {
  seed_rules(stocks_rule("growth_rate"));
  ForecastEngineSettings s;
  s.inflation_pct = 2.5;
  s.end_year = 2028;
  auto e = engine(s);
  auto series = e->resolve_growth_rates_series(2026, 2028);
  // Each entry holds the year, its offset from 2026, two growth rates and the inflation. The 6.0
  // is the rate as entered, not 8.5 with inflation added.
  EXPECT_EQ(series, (std::vector<GrowthRateYear>{{2026, 0, 6.0, 0.0, 2.5}, {2027, 1, 6.0, 0.0, 2.5},
                                                 {2028, 2, 6.0, 0.0, 2.5}}));
  // The bounds may come in either order and the years still run upwards.
  EXPECT_EQ(e->resolve_growth_rates_series(2028, 2026), series);

  // With an op_mode that is not a growth rate, the same op_value of 6.0 must not be taken for one,
  // so the growth is 0.0.
  seed_rules(stocks_rule("plus"));
  EXPECT_EQ(engine(s)->resolve_growth_rates_series(2026, 2026),
            (std::vector<GrowthRateYear>{{2026, 0, 0.0, 0.0, 2.5}}));
}

TEST_F(EngineSetupTest, PresetGrowthSeriesLeavesOutYearsWithoutARow) {
  ForecastEngineSettings s;
  s.preset_scenario = "Base - Stable";
  auto series = engine(s)->resolve_growth_rates_series(2026, 2027);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[1].year_from_present, 1);
  EXPECT_DOUBLE_EQ(series[0].inflation_pct, engine(s)->_inflation_pct_for_year(2026));
  s.preset_scenario = "Unknown";
  // An unknown preset gives no entries here, although the inflation for a single year falls back
  // to the entered figure. Callers have to expect an empty series.
  EXPECT_TRUE(engine(s)->resolve_growth_rates_series(2026, 2027).empty());
}

// ---- year tokens ---------------------------------------------------------------------

TEST_F(EngineSetupTest, YearTokens) {
  ForecastEngineSettings s;
  s.end_year = 2070;
  s.retirement_year = 2055;
  auto e = engine(s);
  auto no_retirement = engine(ending(2070));
  // Each case gives a key, a period type and the expected text. Tokens are read without regard to
  // case or outer spaces, with at most one signed offset: "${end_year} + 2" gives 2072. Whatever
  // cannot be read as a token is returned as it stands. A token is also left alone when the period
  // type is a month, while an empty type counts as a year.
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> period_type;
    std::string expected;
    // False picks the engine without a retirement year, where "@retirement" falls back to the end
    // year 2070.
    bool retirement = true;
  } cases[] = {
      {"@end_year", std::nullopt, "2070"},
      {"@END_YEAR-1", "year", "2069"},
      {"${end_year} + 2", std::nullopt, "2072"},
      {"@max_horizon_year", std::nullopt, "2070"},
      {"@forecast_end_year", " Year ", "2070"},
      {"@current_year+0", std::nullopt, "2026"},
      {"${current_year}", std::nullopt, "2026"},
      {"@retirement+2", std::nullopt, "2057"},
      {"${retirement_year}", std::nullopt, "2055"},
      {"@retirement", std::nullopt, "2070", false},
      {"  @end_year  ", std::nullopt, "2070"},
      {"2030", std::nullopt, "2030"},
      {"2030-01", std::nullopt, "2030-01"},
      {"@foo+2", std::nullopt, "@foo+2"},
      {"@End_Year+", std::nullopt, "@End_Year+"},
      {"@end_year-1-2", std::nullopt, "@end_year-1-2"},
      {"@end_year", "month", "@end_year"},
      {" @end_year ", "", "2070"},
      {std::nullopt, std::nullopt, ""},
      {"   ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto& eng = c.retirement ? *e : *no_retirement;
    // The views point into the strings of the case, which outlive the call.
    std::optional<std::string_view> key, pt;
    if (c.key) key = *c.key;
    if (c.period_type) pt = *c.period_type;
    EXPECT_EQ(eng._resolve_period_key_tokens(key, pt), c.expected) << (c.key ? *c.key : "<none>");
  }
}

TEST_F(EngineSetupTest, YearTokensOutsideThePlanYearsFail) {
  auto e = engine(ending(2070));
  // The window ends 100 years after the end year, here 2070 + 100, and both limits belong to it.
  EXPECT_EQ(e->_plan_year_window(), (std::pair<std::int64_t, std::int64_t>{1900, 2170}));
  EXPECT_EQ(e->_resolve_period_key_tokens("@end_year+100"), "2170");
  // The first two miss by one year, at 2171 and 1899. The others test offsets far too large, one
  // of them beyond 64 bits, which must raise the same error and not wrap round to a plausible
  // year.
  for (const char* key : {"@end_year+101", "@current_year-127", "@end_year+99999999999999999999999",
                          "@end_year-9223372036854775807"}) {
    EXPECT_THROW(e->_resolve_period_key_tokens(key), PeriodTokenError) << key;
  }
  // Unknown tokens are not resolved, so their offset is never read.
  EXPECT_EQ(e->_resolve_period_key_tokens("@foo+99999999999999999999999"), "@foo+99999999999999999999999");
}

// ---- rules in use ----------------------------------------------------------------------

TEST_F(EngineSetupTest, FullyIgnoredSeedIsRepairedIntoTheLivePartition) {
  // Every seed rule is ignored, which would leave the profile with no rules in use. Loading then
  // switches them back on and saves them as live rules.
  seed_rules(R"(  - {id: s1, ignore: true, target: {metric: Income, ignore: true}}
  - {id: s2, ignore: true}
)");
  auto e = engine();
  Json rules = e->_load_parameter_rules();
  EXPECT_EQ(ids(rules), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(rules[0]["ignore"], false);
  // The flag can also sit in the target, and both have to be cleared for the rule to count.
  EXPECT_EQ(rules[0]["target"]["ignore"], false);
  // Read back from storage, to show that the repair was saved and not just made in the returned
  // list.
  Json live = load_live_parameters(ProfileRef(1));
  EXPECT_EQ(ids(live["live_parameters"]), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(live["live_parameters"][1]["ignore"], false);
  // The seed itself is read unchanged.
  EXPECT_EQ(e->_load_parameter_rules(true)[0]["ignore"], true);
}

// The only live rule belongs to kids "3", so a selection of kids "2" finds no live rule that
// applies.
TEST_F(EngineSetupTest, ScopedLiveRulesElsewhereFallBackToUniversalRules) {
  seed_rules(R"(  - {id: seed_universal}
  - {id: seed_ignored, ignore: true}
  - {id: seed_scoped, dimensions: {kids: "2"}}
)");
  Json doc = Json::object();
  doc["live_parameters"] = ordered_json(R"([{"id": "live_kids3", "dimensions": {"kids": "3"}}])");
  ASSERT_TRUE(save_live_parameters(doc, ProfileRef(1)));

  ForecastEngineSettings kids2;
  kids2.scenario_selection = ScenarioSelection{{"kids", "2"}};
  // The fallback takes only seed rules that are neither ignored nor tied to a dimension. The seed
  // rule for kids "2" stays out although it matches the selection.
  EXPECT_EQ(ids(engine(kids2)->_load_parameter_rules()), std::vector<std::string>{"seed_universal"});
  ForecastEngineSettings kids3;
  kids3.scenario_selection = ScenarioSelection{{"kids", "3"}};
  // A live rule that matches is enough, and no seed rules are mixed in.
  EXPECT_EQ(ids(engine(kids3)->_load_parameter_rules()), std::vector<std::string>{"live_kids3"});
  // Asking for the seed gives it whole, without the filters for ignored rules or scenario.
  EXPECT_EQ(ids(engine(kids2)->_load_parameter_rules(true)),
            (std::vector<std::string>{"seed_universal", "seed_ignored", "seed_scoped"}));
}

// Parts are trimmed and blank ones dropped, but order and repeats are kept. A caller that needs
// each category once has to remove the repeats itself.
TEST(ParseMultiCategory, SplitsAtCommas) {
  EXPECT_EQ(_parse_multi_category("Food, ,Rent,Food"), (std::vector<std::string>{"Food", "Rent", "Food"}));
  EXPECT_TRUE(_parse_multi_category("").empty());
  EXPECT_TRUE(_parse_multi_category(" , ").empty());
}

}  // namespace
}  // namespace corvane::forecast::testing
