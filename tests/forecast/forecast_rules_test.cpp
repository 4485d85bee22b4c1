// Rule scoping, order and the edits made to a profile's live rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "forecast/forecast_parameters.h"
#include "support/json_support.h"
#include "support/test_support.h"

namespace corvane::forecast {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ClockGuard;
using corvane::testing::ordered_json;
using corvane::testing::same_typed;
using corvane::testing::TempDir;
using corvane::testing::write_text;

const std::chrono::sys_seconds kNow{std::chrono::seconds{1767225600}};  // 2026-01-01T00:00:00Z

std::vector<std::string> ids(const Json& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.is_object() ? r.value("id", std::string("<none>")) : "<not a rule>");
  return out;
}

// A null dims leaves the "dimensions" key out altogether, which makes the rule universal. Any
// other text is parsed as JSON and stored unnormalised, so the code under test has to do the
// cleaning.
Json scoped(const std::string& id, const char* dims) {
  Json r = Json::object({{"id", id}});
  if (dims) r["dimensions"] = ordered_json(dims);
  return r;
}

// The stored pair "Future Housing": " Own " has to match the selection key future_housing with the
// value Own: the key is normalised and the value trimmed, but the letter case of the value counts,
// so "own" fails. Further pairs in the selection do no harm, while a missing one rules the rule
// out.
TEST(RuleScoping, RulesApplyOnlyWhereEveryPairMatches) {
  Json r = scoped("own", R"({"Future Housing": " Own "})");
  struct Case {
    const char* selection;
    bool applies;
  } cases[] = {
      {R"({"future_housing": "Own"})", true},
      {R"({"future_housing": "Own", "kids": "2"})", true},
      {"{}", false},
      {R"({"future_housing": "Rent"})", false},
      {R"({"future_housing": "own"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rule_applies_to_context(r, normalize_selection(ordered_json(c.selection))), c.applies) << c.selection;
  EXPECT_TRUE(rule_applies_to_context(scoped("u", nullptr)));
  // A pair with a blank value sets no condition, so this rule applies even without a selection,
  // just like one with no dimensions.
  EXPECT_TRUE(rule_applies_to_context(scoped("blank", R"({"kids": " "})")));
  EXPECT_FALSE(rule_applies_to_context(Json("not a rule")));
}

// Rules without dimensions keep their stored order at the front. R3 with one pair then comes
// before R1 with two, although R1 is stored first, and the text entry is dropped.
TEST(RuleScoping, UniversalRulesComeFirstInStoredOrder) {
  Json rules = Json::array({scoped("R1", R"({"a": "1", "b": "2"})"), scoped("R2", nullptr), "junk",
                            scoped("R3", R"({"a": "1"})"), scoped("R4", nullptr)});
  EXPECT_EQ(ids(sort_rules_universal_first(rules)), (std::vector<std::string>{"R2", "R4", "R3", "R1"}));
  // With only a=1 selected, R1 still lacks its b=2 and falls out. The rest keep the sorted order.
  EXPECT_EQ(ids(filter_parameters_by_context(rules, {{"a", "1"}})), (std::vector<std::string>{"R2", "R4", "R3"}));
}

// An empty live list, or one that is no list, falls back to the seed rules. Ignored rules are
// returned too, so a caller has to look at the ignore mark itself.
TEST(RuleScoping, ActiveRulesComeFromLiveElseSeed) {
  Json ignored = scoped("ignored", nullptr);
  ignored["ignore"] = true;
  Json doc = Json::object();
  doc["seed_parameters"] = Json::array({scoped("s1", nullptr), scoped("s2", R"({"kids": "2"})"), ignored});
  doc["live_parameters"] = Json::array();
  EXPECT_EQ(ids(get_active_parameters(doc)), (std::vector<std::string>{"s1", "s2", "ignored"}));
  // No selection at all means no filtering and stored order. An empty selection does filter: s2
  // needs kids=2 and drops out. With kids=2 given, s2 is back, but behind the universal rules.
  EXPECT_EQ(ids(get_active_parameters(doc, ScenarioSelection{})), (std::vector<std::string>{"s1", "ignored"}));
  EXPECT_EQ(ids(get_seed_parameters(doc, ScenarioSelection{{"kids", "2"}})),
            (std::vector<std::string>{"s1", "ignored", "s2"}));

  // A single live rule replaces the whole seed list; the two are not merged.
  doc["live_parameters"] = Json::array({scoped("l1", nullptr)});
  EXPECT_EQ(ids(get_active_parameters(doc)), std::vector<std::string>{"l1"});
  doc["live_parameters"] = "not a list";
  EXPECT_EQ(ids(get_active_parameters(doc)).size(), 3u);
}

TEST(RuleKeys, IdentityKeyCoversTheLineAndItsSource) {
  Json a = ordered_json(R"({"id": "x", "mode": " Absolute_Growth ", "value": 1, "op_mode": "growth_rate",
      "target": {"metric": "Income", "category": "Salary", "child": "", "period_type": "year", "from": "2030", "to": "2040"},
      "source": {"table": "forecast", "metric": "income", "allocation": 50, "from": "-1", "to": "-1"}})");
  // The copy changes what must not count: id, value, op_value, dimensions, the letter case of the
  // metric, and whether the share is called allocation or allocation_percent. Both keys therefore
  // have to stay equal.
  Json b = a;
  b["id"] = "y";
  b["value"] = 999;
  b["op_value"] = 3.0;
  b["dimensions"] = ordered_json(R"({"kids": "2"})");
  b["target"]["metric"] = "INCOME";
  b["source"].erase("allocation");
  b["source"]["allocation_percent"] = 50;
  EXPECT_EQ(_rule_key(a), _rule_key(b));
  // The key has sixteen slots joined by "||", trimmed and in lower case. A missing field leaves
  // its slot empty instead of closing the gap, so "salary||||year" is an empty child between
  // category and period type.
  EXPECT_EQ(_rule_key(a), "absolute_growth||income||salary||||year||2030||2040||forecast||income||||||50||||-1||-1||growth_rate");
  b["target"]["child"] = "Bonus";
  EXPECT_NE(_rule_key(a), _rule_key(b));
  // A target or source that is not an object gives an empty key, which names no line.
  EXPECT_EQ(_rule_key(ordered_json(R"({"target": "Income"})")), "");
  EXPECT_EQ(_rule_key(ordered_json(R"({"source": [1]})")), "");
}

// Both the stored origin and the argument are compared trimmed and without regard to case. Rules
// with no origin or another one stay, and the bare number 5 is dropped along the way.
TEST(RuleEditing, RemoveBySourceOrigin) {
  Json doc = ordered_json(R"({"live_parameters": [
      {"id": "a", "source_origin": "guided_setup"}, {"id": "b", "source_origin": " GUIDED_SETUP "},
      {"id": "c"}, {"id": "d", "source_origin": "sample_demo"}, 5]})");
  // The document is edited in place, so the result can be left unused. A live_parameters that is
  // not a list comes back untouched, as the next check shows.
  remove_rules_by_source_origin(doc, "Guided_Setup");
  EXPECT_EQ(ids(doc["live_parameters"]), (std::vector<std::string>{"c", "d"}));
  Json odd = ordered_json(R"({"live_parameters": "text"})");
  EXPECT_EQ(remove_rules_by_source_origin(odd, "x")["live_parameters"], "text");
}

// Rules made here differ in identity only by their child, since mode, metric, category and years
// are fixed. An empty id leaves the key out, so that the upsert has to make one.
Json line(const std::string& id, const std::string& child, double value) {
  Json r = Json::object();
  if (!id.empty()) r["id"] = id;
  r["mode"] = "absolute_value";
  r["value"] = value;
  r["target"] = Json::object({{"metric", "Expenses"}, {"category", "Housing"}, {"child", child},
                              {"period_type", "year"}, {"from", "2030"}, {"to", "2040"}});
  return r;
}

TEST(RuleEditing, UpsertReplacesBySameIdOrIdentityKeyInPlace) {
  // Generated ids are built from the current second, so the clock is held to make them
  // predictable.
  ClockGuard clock(kNow);
  Json doc = Json::object();
  doc["live_parameters"] = Json::array({line("a", "Rent", 1), line("b", "Food", 2), line("c", "Mortgage", 3)});

  // Same line, other amount, an id no live rule has: the third rule is replaced.
  doc = upsert_live_parameter(doc, line("new", "Mortgage", 99));
  // The new rule takes the position of "c" and brings its own id along; the old id is gone.
  EXPECT_EQ(ids(doc["live_parameters"]), (std::vector<std::string>{"a", "b", "new"}));
  EXPECT_EQ(doc["live_parameters"][2]["value"], 99.0);

  // The same id replaces even a rule of another line.
  doc = upsert_live_parameter(doc, line("b", "Water", 5));
  EXPECT_EQ(ids(doc["live_parameters"]), (std::vector<std::string>{"a", "b", "new"}));
  EXPECT_EQ(doc["live_parameters"][1]["target"]["child"], "Water");

  // A rule whose child names another rule's line retires that rule.
  doc = upsert_live_parameter(doc, line("f", " A ", 7));
  EXPECT_EQ(ids(doc["live_parameters"]), (std::vector<std::string>{"a", "b", "new", "f"}));
  EXPECT_EQ(doc["live_parameters"][0]["ignore"], true);
  EXPECT_EQ(doc["live_parameters"][0]["target"]["ignore"], true);

  // Rules without id get "param_<seconds>", first among their keys, and a
  // second one in the same second a distinct id.
  doc = upsert_live_parameter(doc, line("", "Gas", 8));
  doc = upsert_live_parameter(doc, line("", "Power", 9));
  const Json& live = doc["live_parameters"];
  // The checks below index a const Json, where reading past the end is undefined, so a short list
  // has to stop the test here.
  ASSERT_EQ(live.size(), 6u);
  EXPECT_EQ(live[4]["id"], "param_1767225600");
  EXPECT_EQ(live[4].begin().key(), "id");
  EXPECT_EQ(live[5]["id"], "param_1767225600_2");
  EXPECT_EQ(live[5]["target"]["child"], "Power");
}

// The first upsert copies the seed rules into the empty live list before adding the new one.
// Otherwise the one live rule would hide the whole seed, as live rules replace seed rules when
// read.
TEST(RuleEditing, UpsertIntoAnEmptyLiveListStartsFromTheSeed) {
  ClockGuard clock(kNow);
  Json seed_rule = line("seed_rent", "", 1);
  seed_rule["ignore"] = true;
  Json doc = Json::object();
  doc["seed_parameters"] = Json::array({seed_rule});
  doc["live_parameters"] = Json::array();
  doc = upsert_live_parameter(doc, line("x", "Gas", 2));
  EXPECT_EQ(ids(doc["live_parameters"]), (std::vector<std::string>{"seed_rent", "x"}));
  EXPECT_EQ(doc["live_parameters"][0]["ignore"], true);  // copied exactly as stored

  // A null document becomes a new one with version 1. It has no seed to copy, so the new rule
  // stands alone.
  Json fresh = upsert_live_parameter(Json(nullptr), line("", "Gas", 2));
  EXPECT_EQ(fresh["version"], 1);
  EXPECT_EQ(ids(fresh["live_parameters"]), std::vector<std::string>{"param_1767225600"});
  EXPECT_THROW(upsert_live_parameter(fresh, Json("not a rule")), std::invalid_argument);
}

TEST(RuleEditing, PayloadBecomesAStoredRule) {
  ClockGuard clock(kNow);
  // The expected rule shows what is cleaned, filled in and left out. The given id gives way to a
  // generated one, the text "false" becomes a boolean, and a missing "to" takes the value of
  // "from". The dimensions, scenario fields, flags and the ignore inside the target are dropped,
  // while an extra source field such as amount is kept.
  Json payload = ordered_json(R"({
    "id": "ignored", "mode": " percentage_of ", "value": 50, "percentageMode": " aggregate ",
    "ignore": "false", "dimensions": {"kids": "2"}, "negative": true, "exclusive": true,
    "scenario_selection": {"kids": "2"}, "preset_scenario": "Base - Stable",
    "target": {"metric": " Expenses ", "category": "Housing", "from": " 2030 ", "ignore": true},
    "source": {"metric": "income", "allocation": null, "from": "-1", "amount": 5}})");
  EXPECT_TRUE(same_typed(payload_to_rule(payload), ordered_json(R"({
    "id": "param_1767225600", "mode": "percentage_of",
    "target": {"metric": "Expenses", "category": "Housing", "child": "", "period_type": "year",
               "from": "2030", "to": "2030"},
    "source": {"table": "forecast", "metric": "income", "category": "", "child": "", "agg": "sum",
               "allocation_percent": null, "period_type": "year", "from": "-1", "to": "-1", "amount": 5},
    "value": 50, "percentage_mode": "aggregate", "ignore": false})")));

  // Year percentages default to per-year; month ones get no mode.
  Json pct = ordered_json(R"({"mode": "percentage_of", "value": 10, "target": {"metric": "Income", "from": "2030"}})");
  // The target names no period type here; it counts as year and so gets the per-year mode.
  EXPECT_EQ(payload_to_rule(pct)["percentage_mode"], "per_year");
  pct["target"]["period_type"] = "month";
  EXPECT_FALSE(payload_to_rule(pct).contains("percentage_mode"));

  // Growth fields are copied; an empty source is left out.
  Json growth = ordered_json(R"({"mode": "absolute_growth", "op_mode": " plus ", "op_value": 100,
                                 "source": {}, "target": {"metric": "Income", "from": "2030", "to": "2031"}})");
  Json g = payload_to_rule(growth);
  EXPECT_EQ(g["op_mode"], "plus");
  // Json's own == takes 100 and 100.0 as equal, so the check that the integer stays an integer
  // needs same_typed.
  EXPECT_TRUE(same_typed(g["op_value"], Json(100)));
  EXPECT_FALSE(g.contains("source"));
  EXPECT_FALSE(g.contains("value"));

  // Each of these has a payload, target or source of the wrong kind. An empty text as target or a
  // null source counts as absent instead and is accepted, as the line after the loop shows.
  for (const char* bad : {R"("text")", R"([1])", R"({"target": "Income"})", R"({"target": {}, "source": [1]})"})
    EXPECT_THROW(payload_to_rule(ordered_json(bad)), std::invalid_argument) << bad;
  EXPECT_NO_THROW(payload_to_rule(ordered_json(R"({"target": "", "source": null})")));
}

class Overrides : public ::testing::Test {
 protected:
  // Only the seed file is written, so a test starts without a live file unless it makes one.
  // seed_income is ignored on the rule but not in its target, which lets the tests tell a promoted
  // rule from one copied as stored.
  void SetUp() override {
    write_text(seed,
               "version: 1\n"
               "seed_parameters:\n"
               "- id: seed_income\n"
               "  mode: absolute_growth\n"
               "  ignore: true\n"
               "  target: {metric: Income, category: Salary, child: '', period_type: year,\n"
               "           from: '@current_year', to: '@end_year', ignore: false}\n"
               "  source: {table: actuals, metric: income, category: '', child: '', agg: sum,\n"
               "           period_type: year, from: '-1', to: '-1'}\n"
               "  op_mode: growth_rate\n"
               "  op_value: 0.0\n"
               "- id: seed_rent\n"
               "  mode: absolute_value\n"
               "  value: 24000.0\n"
               "  target: {metric: Expenses, category: Housing, child: '', period_type: year,\n"
               "           from: '2026', to: '2030'}\n");
  }
  // Reads the rules back from the live file, so the tests check what was saved and not a returned
  // value.
  Json live_rules(const ProfileRef& p) { return load_live_parameters(p, live)["live_parameters"]; }

  ClockGuard clock{kNow};
  // Must be declared before seed and live: members are initialised in order of declaration, and
  // both paths are built from it.
  TempDir dir;
  fs::path seed = dir / "seed.yaml";
  fs::path live = dir / "live.yaml";
};

TEST_F(Overrides, AnEditOfALineIsLaidOverTheRulesThatWriteIt) {
  // An edit names the rule it is laid over by putting that rule's id into the child, with the
  // metric and category of the same line. The result is the profile's live list after the save.
  auto edit = [&](const char* child, const char* from, const char* to, double value) {
    const bool rent = std::string(child) == "seed_rent" || std::string(child) == "Seed_Rent";
    Json payload = Json::object({{"mode", "absolute_value"}});
    payload["target"] = Json::object({{"metric", rent ? "Expenses" : "Income"}, {"category", rent ? "Housing" : "Salary"}});
    payload["target"]["child"] = child;
    payload["target"]["from"] = from;
    payload["target"]["to"] = to;
    payload["value"] = value;
    upsert_live_parameter_from_payload(payload, 1, seed, live);
    return live_rules(1);
  };
  // An empty child leaves a blank at the end of the text, which the expected strings below
  // include.
  auto line = [](const Json& r) {
    return r["id"].get<std::string>() + " " + r["target"]["from"].get<std::string>() + "-" +
           r["target"]["to"].get<std::string>() + " " + r["target"]["child"].get<std::string>();
  };
  auto lines = [&](const Json& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(line(r));
    return out;
  };

  // The seed rules come in whole and stay whole; each edit goes just after
  // the last rule of its line, under an id of its own.
  Json rules = edit("seed_income", "2028", "@end_year", 90000);
  EXPECT_EQ(lines(rules), (std::vector<std::string>{"seed_income @current_year-@end_year ",
                                                    "param_1767225600 2028-@end_year seed_income",
                                                    "seed_rent 2026-2030 "}));
  EXPECT_EQ(rules[0]["ignore"], false);  // promoted
  rules = edit("seed_income", "2035", "@end_year", 120000);
  // The second edit of the line lands behind the first one, still ahead of seed_rent, and gets the
  // suffix _2 because the held clock gives the same second.
  EXPECT_EQ(line(rules[2]), "param_1767225600_2 2035-@end_year seed_income");
  // A child in other letter case names the line of that rule id.
  rules = edit("Seed_Rent", "2028", "2028", 30000);
  // The stored child is seed_rent, the spelling of the rule's own id, not the one typed.
  EXPECT_EQ(line(rules[4]), "param_1767225600_3 2028-2028 seed_rent");
  // The same years of the line's topmost edit again: that edit changes.
  rules = edit("seed_rent", "2028", "2028", 31000);
  ASSERT_EQ(rules.size(), 5u) << rules.dump();
  EXPECT_EQ(rules[4]["id"], "param_1767225600_3");
  EXPECT_EQ(rules[4]["value"], 31000);
  // An edit under a later one is not the topmost: a new edit goes on top.
  rules = edit("seed_income", "2028", "@end_year", 95000);
  // The line now holds edits from 2028 and then 2035. Changing the lower one would leave 2035 on
  // top, so a third edit is added at index 3 and the first keeps its 90000.
  EXPECT_EQ(line(rules[3]), "param_1767225600_4 2028-@end_year seed_income");
  EXPECT_EQ(rules[1]["value"], 90000);

  // A line the person removed stays removed: the edit is laid over it.
  ASSERT_TRUE(ignore_live_rule_by_id("seed_income", 1, live));
  rules = edit("seed_income", "2030", "2030", 5);
  EXPECT_EQ(rules[0]["ignore"], true);
  EXPECT_EQ(line(rules[4]), "param_1767225600_5 2030-2030 seed_income");
}

// The other source table gives the payload another identity key, yet metric, category and years
// agree apart from case and blanks. The seed rule is then changed in place: it keeps its id, takes
// the new source and rate, and loses its ignore mark.
TEST_F(Overrides, ARelaxedMatchPromotesTheSeedIntoAnEmptyPartition) {
  // Same line and years as seed_income, another source and rate.
  Json payload = ordered_json(R"({"mode": "absolute_growth", "op_mode": "growth_rate", "op_value": 3.0,
      "target": {"metric": "income", "category": " SALARY ", "from": "@current_year", "to": "@end_year"},
      "source": {"table": "forecast", "metric": "income", "from": "-1"}})");
  upsert_live_parameter_from_payload(payload, 1, seed, live);
  Json rules = live_rules(1);
  EXPECT_EQ(ids(rules), (std::vector<std::string>{"seed_income", "seed_rent"}));
  EXPECT_EQ(rules[0]["op_value"], 3.0);
  EXPECT_EQ(rules[0]["source"]["table"], "forecast");
  EXPECT_EQ(rules[0]["ignore"], false);
}

// No rule has this line, so nothing is promoted and seed_income stays ignored. The payload's
// dimensions are not stored. The second payload differs only in its child, which is enough to make
// it a rule of its own.
TEST_F(Overrides, AnOverrideOfANewLineIsAppendedUnderItsOwnId) {
  Json payload = ordered_json(R"({"mode": "absolute_value", "value": 500, "dimensions": {"kids": "2"},
      "target": {"metric": "Income", "category": "Other", "child": "Gift", "from": "2031"}})");
  upsert_live_parameter_from_payload(payload, ProfileRef(2, "Second"), seed, live);
  payload["target"]["child"] = "Bonus";
  upsert_live_parameter_from_payload(payload, ProfileRef(2, "Second"), seed, live);

  Json rules = live_rules(2);
  // The empty partition started as the seed rules, exactly as stored.
  EXPECT_EQ(ids(rules), (std::vector<std::string>{"seed_income", "seed_rent", "param_1767225600", "param_1767225600_2"}));
  EXPECT_EQ(rules[0]["ignore"], true);
  EXPECT_FALSE(rules[2].contains("dimensions"));
  EXPECT_EQ(rules[2]["target"]["period_type"], "year");
  EXPECT_EQ(rules[2]["target"]["child"], "Gift");
  EXPECT_EQ(rules[3]["target"]["child"], "Bonus");

  // A bad payload saves nothing.
  std::string before = corvane::testing::read_text(live);
  EXPECT_THROW(upsert_live_parameter_from_payload(ordered_json(R"({"target": [1]})"), 2, seed, live),
               std::invalid_argument);
  EXPECT_EQ(corvane::testing::read_text(live), before);
}

// Ids are matched trimmed and without regard to case, while the stored spelling stays. A rule
// without a target is given one that holds just the ignore mark.
TEST_F(Overrides, IgnoreByIdMarksTheLiveRule) {
  write_text(live,
             "profiles:\n  One:\n    profile_id: 1\n    live_parameters:\n"
             "    - id: Seed_Income\n      target: {metric: Income}\n"
             "    - id: bare\n");
  EXPECT_TRUE(ignore_live_rule_by_id(" seed_income ", 1, live));
  EXPECT_TRUE(ignore_live_rule_by_id("BARE", 1, live));
  Json rules = live_rules(1);
  EXPECT_TRUE(same_typed(rules, ordered_json(R"([
      {"id": "Seed_Income", "target": {"metric": "Income", "ignore": true}, "ignore": true},
      {"id": "bare", "ignore": true, "target": {"ignore": true}}])")));
  EXPECT_FALSE(ignore_live_rule_by_id("missing", 1, live));
  EXPECT_FALSE(ignore_live_rule_by_id("", 1, live));
  // An empty partition has nothing to ignore, and seed rules are not reached.
  ASSERT_TRUE(save_live_parameters(Json::object({{"live_parameters", Json::array()}}), 2, live));
  std::string before = corvane::testing::read_text(live);
  EXPECT_FALSE(ignore_live_rule_by_id("seed_income", 2, live));
  EXPECT_EQ(corvane::testing::read_text(live), before);
}

}  // namespace
}  // namespace corvane::forecast
