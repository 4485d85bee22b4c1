// The scenario-dimension, guided-setup and scenario-grid routes of the real
// program, over a temporary database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "served_program.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts the real program for each test on a database in a fresh temporary directory, sends it
// requests over HTTP and then checks what it stored. The answers come through post, get and ok,
// while rows and exec open connections of their own on the same database file, to read results or
// to plant rows the routes would not create. Rules are not in the database: they are read from the
// rule file beside it. ScenarioGridRoutes builds on this fixture for the grid tests, adding a
// saved dimension, stored cells and a busy worker.
class ScenarioRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<ServedProgram>(db, dir.path(), std::map<std::string, std::string>{}, 20s);
  }

  httplib::Client& http() { return served->client().http(); }
  Reply post(const std::string& path, const json& body) { return served->client().post(path, body); }
  Reply get(const std::string& path) { return served->client().get(path); }
  // A status other than 200 is recorded with its body but does not stop the test, so the checks
  // that follow still run on whatever came back.
  json ok(const Reply& a) {
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }

  // Rows of a query on the test's own connection, "a|b" per row (NULL as NULL).
  std::vector<std::string> rows(const std::string& sql) {
    // A new connection for each query, so it sees what the server has committed by then.
    db::Connection c(db);
    return rows_of(c, sql);
  }
  void exec(const std::string& sql) { db::Connection(db).exec(sql); }

  // Reads the rule file directly instead of asking the server, so the tests see what was really
  // written. The file's name follows from the database's: budget.db has budget.forecast-rules.yaml
  // beside it.
  json live_rules(std::int64_t profile) {
    return forecast::load_live_parameters(forecast::ProfileRef(profile), dir / "budget.forecast-rules.yaml")
        ["live_parameters"];
  }
  // The live rules of the profile whose id begins with `prefix`.
  std::vector<forecast::Json> rules_with_prefix(std::int64_t profile, const std::string& prefix) {
    std::vector<forecast::Json> out;
    // rfind with position 0 can only match at the start, which makes this a "begins with" test. A
    // rule without an id counts as "" and so matches no non-empty prefix. The order of the file is
    // kept, and tests rely on it when they index the result.
    for (const auto& r : live_rules(profile))
      if (r.value("id", "").rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  // The order of these members matters: db is built from dir, and since destruction runs backwards
  // the program goes before the directory it works in.
  TempDir dir;
  std::filesystem::path db = dir / "budget.db";
  std::unique_ptr<ServedProgram> served;
  // Read once for each test, so the expected years of one test all start from the same number.
  const int year = clock::current_year();
};

// The key is sent only when one is given. Without it the route makes the key from the label, as
// "Housing" becomes "housing".
json dim(const std::string& label, json options, const std::string& key = "") {
  json d = {{"label", label}, {"options", std::move(options)}};
  if (!key.empty()) d["dim_key"] = key;
  return d;
}

// Distinct options, as values(3) gives o0, o1 and o2. Repeats would be dropped by the route, and
// the counts meant to pass a limit would not be reached.
json values(int n, const std::string& prefix = "o") {
  json out = json::array();
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// ---- scenario dimensions ---------------------------------------------------------

TEST_F(ScenarioRoutes, DimensionSaveRefusesBadListsWithTheirTextsAndWritesNothing) {
  // A valid list is stored first, so that a refused save has something it could wrongly overwrite.
  // It is read back after all the cases.
  ok(post("/api/scenario-dimensions?profile_id=7", {{"dimensions", {dim("Housing", {"Rent", "Own"})}}}));
  // The sixth entry is no object, yet the answer expected is the one about the limit of 5: the
  // length of the list is checked before the kind of its entries.
  const json six = {dim("A", {"x"}), dim("B", {"x"}), dim("C", {"x"}), dim("D", {"x"}), dim("E", {"x"}), 5};
  // Names are compared by their keys, so "Housing" and "housing" collide, and so do the keys
  // "kids" and "Kids". A label of blanks or of punctuation alone leaves no key and counts as no
  // name. Blank and null options do not count as options. In the last case each dimension keeps to
  // the limit of 12 options, but 12 x 12 x 4 = 576 passes the limit of 500 combinations.
  struct Case {
    json body;
    std::string message;
    std::optional<std::string> field = std::nullopt;  // of a body the route cannot read
  } cases[] = {
      {json::object(), "dimensions must be a list, not null", "dimensions"},
      {{{"dimensions", "Housing"}}, "dimensions must be a list, not text", "dimensions"},
      {{{"dimensions", six}}, "At most 5 scenarios can be shown at the top of the page."},
      {{{"dimensions", {dim(" ", {"x"})}}}, "Every scenario needs a name."},
      {{{"dimensions", {dim("!!", {"x"})}}}, "Every scenario needs a name."},
      {{{"dimensions", {dim("Housing", {"x"}), dim("housing", {"y"})}}}, "Duplicate scenario name: housing"},
      {{{"dimensions", {dim("", {"x"}, "kids"), dim("", {"y"}, "Kids")}}}, "Duplicate scenario name: kids"},
      {{{"dimensions", {dim("Kids", {" ", "", nullptr})}}}, "'Kids' needs at least one option."},
      {{{"dimensions", {dim("Kids", values(13))}}}, "'Kids' has 13 options; the limit is 12."},
      {{{"dimensions", {dim("A", values(12)), dim("B", values(12)), dim("C", values(4))}}},
       "That would create 576 combinations; the limit is 500. Remove an option or a scenario."},
  };
  for (const auto& c : cases) {
    Reply a = post("/api/scenario-dimensions?profile_id=7", c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    json expected = {{"success", false}, {"message", c.message}};
    if (c.field) expected["field"] = *c.field;
    // The whole body is compared, so a case without a field also checks that the answer carries
    // none.
    EXPECT_EQ(a.body, expected) << c.body.dump();
  }
  // After ten refusals the list is still the single dimension saved at the start.
  json state = ok(get("/api/scenario-dimensions?profile_id=7"));
  ASSERT_EQ(state["dimensions"].size(), 1u);
  EXPECT_EQ(state["dimensions"][0]["dim_key"], "housing");
}

TEST_F(ScenarioRoutes, DimensionSaveCleansOptionsAndLabels) {
  // Exactly the allowed five dimensions, with 3 x 3 x 3 x 3 x 3 = 243 combinations, which stays
  // under 500.
  json five = json::array();
  for (const char* l : {"A", "B", "C", "D", "E"}) five.push_back(dim(l, {"x", "y", "z"}));
  json s = ok(post("/api/scenario-dimensions?profile_id=7", {{"dimensions", five}}));
  EXPECT_EQ(s["combination_count"], 243);

  // The same five with one entry that is not an object are six: refused.
  json six = five;
  six.push_back("not an object");
  EXPECT_EQ(post("/api/scenario-dimensions?profile_id=7", {{"dimensions", six}}).status, 400);
  // An entry that is no object is refused (skipped, it deleted the dimension
  // it stood for) and the saved five stay.
  Reply refused = post("/api/scenario-dimensions?profile_id=7", {{"dimensions", {dim("Housing", {"Buy"}), 17}}});
  EXPECT_EQ(refused.status, 400);
  // The field names the entry by its index from zero: 17 is the second one.
  EXPECT_EQ(refused.body["field"], "dimensions[1]") << refused.body.dump();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM scenario_dimensions WHERE profile_id = 7"), std::vector<std::string>{"5"});
  // Housing loses its repeat and its blank and keeps Buy and Rent. The second dimension has no
  // label, so one is made from its key, and its options come in three forms: an object with a
  // label, an object whose empty label gives way to the trimmed value, and a bare number stored as
  // text. Kids lists 13 entries, but a and b are repeated, which leaves 11; the limit of 12
  // applies after the repeats are gone.
  s = ok(post("/api/scenario-dimensions?profile_id=7",
              {{"dimensions", {dim("Housing", {"Buy", "Buy", " ", "Rent"}),
                               dim("", {{{"label", "Own"}}, {{"value", " 3 "}, {"label", ""}}, 4},
                                   "future-housing plan"),
                               dim("Kids", {"a", "b", "c", "a", "d", "e", "f", "g", "h", "b", "i", "j", "k"})}}}));
  const json& d = s["dimensions"];
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]["dim_key"], "housing");
  EXPECT_EQ(d[0]["position"], 0);
  ASSERT_EQ(d[0]["options"].size(), 2u);
  EXPECT_EQ(d[0]["options"][0]["value"], "Buy");
  EXPECT_EQ(d[0]["options"][0]["position"], 0);
  EXPECT_EQ(d[0]["options"][1]["value"], "Rent");
  // Positions are numbered after the cleaning, without gaps: Rent was the fourth entry sent and
  // gets position 1.
  EXPECT_EQ(d[0]["options"][1]["position"], 1);
  EXPECT_EQ(d[1]["dim_key"], "future_housing_plan");
  EXPECT_EQ(d[1]["label"], "Future Housing Plan");
  EXPECT_EQ(d[1]["position"], 1);
  // The ids are the database's choice, so they are copied from the answer itself; the other
  // members are fixed.
  EXPECT_EQ(d[1]["options"], (json{{{"id", d[1]["options"][0]["id"]}, {"value", "Own"}, {"label", "Own"}, {"position", 0}},
                                   {{"id", d[1]["options"][1]["id"]}, {"value", "3"}, {"label", "3"}, {"position", 1}},
                                   {{"id", d[1]["options"][2]["id"]}, {"value", "4"}, {"label", "4"}, {"position", 2}}}));
  EXPECT_EQ(d[2]["options"].size(), 11u);
  EXPECT_EQ(s["combination_count"], 2 * 3 * 11);
  // The default selection takes the first option of each dimension.
  EXPECT_EQ(s["default_selection"], (json{{"future_housing_plan", "Own"}, {"housing", "Buy"}, {"kids", "a"}}));
  EXPECT_EQ(s["max_dimensions"], 5);
  EXPECT_EQ(s["max_options_per_dimension"], 12);
  EXPECT_EQ(s["max_total_combinations"], 500);
  EXPECT_EQ(s["profile_id"], 7);
  // A save replaces the whole list: the five dimensions from before are gone, not added to.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM scenario_dimensions WHERE profile_id = 7"), std::vector<std::string>{"3"});
}

TEST_F(ScenarioRoutes, DimensionSaveSnapsTheSavedSelectionAndPrunesTheGrid) {
  ok(post("/api/scenario-dimensions?profile_id=8",
          {{"dimensions", {dim("Housing", {"Rent", "Own"}), dim("Kids", {"0", "2"})}}}));
  ok(post("/api/forecast/ui-parameters?profile_id=8", {{"scenario_selection", {{"housing", "Own"}, {"kids", "2"}}}}));
  // Two cells name the kids dimension that the next save removes, each under another version, and
  // both must go. The third already has the keys of the coming list, car and housing, and stays.
  // The fourth has the empty key, which is no combination once there are dimensions. The fifth has
  // a key that is pruned for profile 8 but belongs to profile 9, which the save must not touch.
  exec("INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, end_year, value) "
       "VALUES (8, 'v1', 'housing=Own|kids=2', 'Custom', 2040, 1), (8, 'v2', 'housing=Own|kids=2', 'Base - Stable', "
       "2041, 2), (8, '', 'car=Yes|housing=Own', 'Custom', 2040, 3), (8, '', '', 'Custom', 2040, 4), "
       "(9, '', 'housing=Own|kids=2', 'Custom', 2040, 5)");

  // Kids goes, a new dimension comes: the saved Own stays, the new one takes
  // its first option.
  json s = ok(post("/api/scenario-dimensions?profile_id=8",
                   {{"dimensions", {dim("Housing", {"Rent", "Own"}), dim("Car", {"No", "Yes"})}}}));
  EXPECT_EQ(s["selection"], (json{{"car", "No"}, {"housing", "Own"}}));
  // The adjusted selection is also stored, not just answered.
  EXPECT_EQ(rows("SELECT scenario_selection_json FROM forecast_ui_parameters WHERE profile_id = 8"),
            std::vector<std::string>{R"({"car":"No","housing":"Own"})"});
  EXPECT_EQ(rows("SELECT profile_id, scenario_key FROM scenario_analysis ORDER BY profile_id, value"),
            (std::vector<std::string>{"8|car=Yes|housing=Own", "9|housing=Own|kids=2"}));

  // An option that is gone falls back to the first one.
  s = ok(post("/api/scenario-dimensions?profile_id=8",
              {{"dimensions", {dim("Housing", {"Rent", "Lease"}), dim("Car", {"No", "Yes"})}}}));
  EXPECT_EQ(s["selection"], (json{{"car", "No"}, {"housing", "Rent"}}));

  // An empty list: no dimensions, the baseline only, every non-empty key pruned.
  exec("INSERT INTO scenario_analysis (profile_id, scenario_key, preset_scenario, end_year, value) VALUES "
       "(8, '', 'Custom', 2040, 6)");
  s = ok(post("/api/scenario-dimensions?profile_id=8", {{"dimensions", json::array()}}));
  EXPECT_EQ(s["dimensions"], json::array());
  EXPECT_EQ(s["selection"], json::object());
  EXPECT_EQ(s["default_selection"], json::object());
  // The product over no dimensions is 1: the baseline, whose scenario key is empty.
  EXPECT_EQ(s["combination_count"], 1);
  EXPECT_EQ(rows("SELECT scenario_selection_json FROM forecast_ui_parameters WHERE profile_id = 8"),
            std::vector<std::string>{"{}"});
  // The row with the empty key now survives, and the car and housing row kept by the earlier saves
  // is gone. The text is an empty key, the separator and the value 6 read back as a real number.
  EXPECT_EQ(rows("SELECT scenario_key, value FROM scenario_analysis WHERE profile_id = 8"),
            std::vector<std::string>{"|6.0"});
}

// ---- setup previews ----------------------------------------------------------------

const std::vector<std::string> kDefaultAxes = {"future_children", "future_housing", "retirement_change",
                                               "income_variability"};

// Along the four default axes these answers give 3 children options (0, 1, 2), 2 for housing
// (Rent, Own), 2 retirement changes and 1 income option.
json wizard_answers() {
  return {{"future_dependents_min", 0}, {"future_dependents_max", 2},
          {"future_housing_plan", "either"}, {"future_retirement_changes", {"more", "less"}},
          {"income_variability", "stable"}};
}

TEST_F(ScenarioRoutes, PreviewWithoutAxesIsTheBaselineOnly) {
  EXPECT_EQ(ok(post("/api/setup/preview", json::object())),
            json::parse(R"({"combinations":[{"label":"Base","scenario_key":"","selection":{}}],"dimension_count":0,)"
                        R"("dimensions":[],"success":true,"total_combinations":1})"));
  // A body the preview cannot read is the client's fault, answered in JSON.
  Reply list = post("/api/setup/preview", json::array());
  EXPECT_EQ(list.status, 400);
  // The field is empty because the body itself is at fault, not a member of it.
  EXPECT_EQ(list.body, json::parse(R"({"field":"","message":"The body must be a JSON object, not an empty list",)"
                                   R"("success":false})"));
  Reply axes = post("/api/setup/preview", {{"answers", {{"x", 1}}}, {"dimensions", 3}});
  EXPECT_EQ(axes.status, 400);
  EXPECT_EQ(axes.body,
            json::parse(R"({"field":"dimensions","message":"dimensions must be a list, not a number","success":false})"));
}

TEST_F(ScenarioRoutes, PreviewProjectsTheWizardAxes) {
  json p = ok(post("/api/setup/preview", {{"answers", wizard_answers()}, {"dimensions", kDefaultAxes}}));
  EXPECT_EQ(p["dimension_count"], 4);
  // 3 x 2 x 2 x 1 = 12.
  EXPECT_EQ(p["total_combinations"], 12);
  ASSERT_EQ(p["combinations"].size(), 12u);
  EXPECT_EQ(p["dimensions"][0],
            json::parse(R"({"dim_key":"future_children","label":"Number of Children","options":[)"
                        R"({"label":"No Kids","value":"0"},{"label":"1 Kid","value":"1"},{"label":"2 Kids","value":"2"}]})"));
  EXPECT_EQ(p["combinations"][0]["label"], "No Kids + Rent + Contribute More + Stable Income");
  // The label joins the options in the order of the axes, while the key lists them sorted by
  // dimension key. So income_variability comes before retirement_change here, though the label has
  // them the other way round.
  EXPECT_EQ(p["combinations"][0]["scenario_key"],
            "future_children=0|future_housing=Rent|income_variability=Stable Income|retirement_change=Contribute More");
  // The last combination takes the last option of each axis: the list starts from all first
  // options and ends with all last ones.
  EXPECT_EQ(p["combinations"][11]["label"], "2 Kids + Own + Contribute Less + Stable Income");
  EXPECT_EQ(p["combinations"][11]["scenario_key"],
            "future_children=2|future_housing=Own|income_variability=Stable Income|retirement_change=Contribute Less");
  EXPECT_EQ(p["combinations"][11]["selection"],
            (json{{"future_children", "2"}, {"future_housing", "Own"}, {"income_variability", "Stable Income"},
                  {"retirement_change", "Contribute Less"}}));

  auto keys_of = [](const json& preview) {
    std::vector<std::string> k;
    for (const auto& d : preview["dimensions"]) k.push_back(d["dim_key"]);
    return k;
  };
  auto options_of = [](const json& d) {
    std::vector<std::string> v;
    for (const auto& o : d["options"]) v.push_back(o["label"]);
    return v;
  };
  json all = wizard_answers();
  // These replace some of the wizard's answers with awkward forms: blanks around a text, mixed
  // case, a minimum above the maximum, and a comma-separated text in place of a list.
  all.update({{"current_dependents_count", 3}, {"currently_owns_home", true}, {"primary_income_source", " W2 Salary "},
              {"risk_tolerance", "very AGGRESSIVE"}, {"future_dependents_min", 3}, {"future_dependents_max", 1},
              {"future_retirement_changes", "more, bogus ,same"}});
  // Older axis keys first, repeats and unknown keys dropped, five at most.
  p = ok(post("/api/setup/preview",
              {{"answers", all},
               {"scenario_axes", {"Risk Tolerance", "current-children"}},
               {"sub_scenario_axes", {"nonsense", "risk_tolerance"}},
               {"dimensions", {"future_children", "current_housing", "retirement_change", "primary_income_source"}}}));
  // The three lists are read in turn: scenario_axes, sub_scenario_axes, dimensions. "Risk
  // Tolerance" and "current-children" are brought to key form, "nonsense" is unknown and the
  // second risk_tolerance is a repeat. Three axes from dimensions then fill the five places, and
  // primary_income_source, the sixth, is cut.
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"risk_tolerance", "current_children", "future_children",
                                                  "current_housing", "retirement_change"}));
  EXPECT_EQ(options_of(p["dimensions"][0]), std::vector<std::string>{"Very Aggressive"});
  EXPECT_EQ(options_of(p["dimensions"][1]), std::vector<std::string>{"3 Kids"});
  // A minimum of 3 with a maximum of 1 is read as the range 1 to 3.
  EXPECT_EQ(options_of(p["dimensions"][2]), (std::vector<std::string>{"1 Kid", "2 Kids", "3 Kids"}));
  EXPECT_EQ(options_of(p["dimensions"][3]), std::vector<std::string>{"Own"});
  // The text "more, bogus ,same" is split at its commas and trimmed, and the unknown word is left
  // out.
  EXPECT_EQ(options_of(p["dimensions"][4]), (std::vector<std::string>{"Contribute More", "Contribute Same"}));
  EXPECT_EQ(p["dimensions"][2]["label"], "Number of Children");

  // An axis whose answers give nothing is skipped; a negative count too.
  p = ok(post("/api/setup/preview", {{"answers", {{"current_dependents_count", -1}, {"future_housing_plan", "maybe"}}},
                                     {"dimensions", {"current_children", "future_housing", "income_variability"}}}));
  // The count of -1, the unknown plan "maybe" and the income question left unanswered each give no
  // option, so no axis remains.
  EXPECT_EQ(p["dimension_count"], 0);

  // Children ranges: every value, no option limit; both ends held between
  // none and the cap of 100, each kept up to it.
  http().set_read_timeout(4s);  // the wizard's
  // The count includes both ends: 0 to 20 gives 21 options. The range 99 to 250 is cut to 99 and
  // 100, so 2 options; 100 to 0 is turned round; -5 to 2 starts at 0 and gives 3; and with -5 to
  // -2 both ends become 0, which leaves the single "No Kids".
  const struct {
    json min, max;
    std::string first, last;
    std::size_t count;
  } ranges[] = {
      {0, 20, "No Kids", "20 Kids", 21},   {0, 100, "No Kids", "100 Kids", 101}, {100, 0, "No Kids", "100 Kids", 101},
      {0, 1000000000, "No Kids", "100 Kids", 101}, {99, 250, "99 Kids", "100 Kids", 2},
      {-5, 2, "No Kids", "2 Kids", 3},     {-5, -2, "No Kids", "No Kids", 1},
  };
  for (const auto& r : ranges) {
    p = ok(post("/api/setup/preview", {{"answers", {{"future_dependents_min", r.min}, {"future_dependents_max", r.max}}},
                                       {"dimensions", {"future_children"}}}));
    const json& options = p["dimensions"][0]["options"];
    ASSERT_EQ(options.size(), r.count) << r.min << ".." << r.max;
    EXPECT_EQ(options.front()["label"], r.first) << r.min << ".." << r.max;
    EXPECT_EQ(options.back()["label"], r.last) << r.min << ".." << r.max;
    EXPECT_EQ(p["total_combinations"], r.count);
  }
  // p still holds the answer to the last range, -5 to -2. Its only option has the value "0", not a
  // negative number.
  EXPECT_EQ(p["dimensions"][0]["options"][0], (json{{"label", "No Kids"}, {"value", "0"}}));
}

TEST_F(ScenarioRoutes, RulePreviewCountsAndSummarisesTheGeneratedRules) {
  json r = ok(post("/api/setup/preview-rules", {{"answers", {{"current_dependents_count", 1},
                                                             {"current_dependent_ages", {16}}}}}));
  // Without axes only the current dependent's reduction line: a seed and a growth rule.
  ASSERT_EQ(r["rule_count"], 2);
  EXPECT_EQ(r["rules"][0]["category"], "Childcare Reduction");
  // A dependent aged 16 now is 18 two years from now, and the reduction starts in that year.
  EXPECT_EQ(r["rules"][0]["from"], std::to_string(year + 2));
  EXPECT_EQ(r["rules"][0]["dimensions"], json::object());

  // The seven line items counted below make 14 rules, two for each. Having no children and a
  // stable income add none, which is why the first rule belongs to the option "1" of
  // future_children and not to "0".
  r = ok(post("/api/setup/preview-rules", {{"profile_id", 3}, {"answers", wizard_answers()}, {"dimensions", kDefaultAxes}}));
  // Children 1 and 2 (one and two lines), mortgage, rent, more and less: 1+2+1+1+1+1 lines.
  EXPECT_EQ(r["rule_count"], 14);
  EXPECT_EQ(r["rules"].size(), 14u);
  EXPECT_EQ(r["rules"][0]["dimensions"], (json{{"future_children", "1"}}));

  // The market-rate rules the seed would leave in force: one for each
  // override that reads as a number, none otherwise.
  EXPECT_EQ(r["override_rules"], json::array());
  // One override as text, one blank and one as a number: the first and the last are read as rates,
  // and the blank gives no rule.
  r = ok(post("/api/setup/preview-rules",
              {{"answers", {{"override_inflation_pct", "3"}, {"override_stocks_pct", " "}, {"override_bonds_pct", 4.5}}}}));
  ASSERT_EQ(r["override_rules"].size(), 2u) << r.dump();
  // The rule carries a growth rate and no amount, and runs from this year to the forecast's end.
  EXPECT_EQ(r["override_rules"][0], (json{{"amount", nullptr},
                                          {"category", "Other"},
                                          {"child", ""},
                                          {"dimensions", json::object()},
                                          {"from", std::to_string(year)},
                                          {"growth_rate", 3.0},
                                          {"id", "setup_override_inflation"},
                                          {"metric", "Expenses"},
                                          {"negative", false},
                                          {"parameter_path", "Forecast Parameters \u2192 Expenses \u2192 Other \u2192 "},
                                          {"to", "@end_year"}}));
  EXPECT_EQ(r["override_rules"][1]["id"], "setup_override_bonds");
  EXPECT_EQ(r["override_rules"][1]["growth_rate"], 4.5);
  // The override rules are listed apart and are not part of rule_count. There are two of them
  // here, and the count is still 0.
  EXPECT_EQ(r["rule_count"], 0);
  // A text of letters is no rate: refused, naming the answer.
  Reply letters = post("/api/setup/preview-rules", {{"answers", {{"override_stocks_pct", "abc"}}}});
  EXPECT_EQ(letters.status, 400);
  EXPECT_EQ(letters.body["field"], "answers.override_stocks_pct") << letters.body.dump();

  // A billion current dependents stand for at most 100 in the rules.
  http().set_read_timeout(6s);  // the wizard's
  r = ok(post("/api/setup/preview-rules", {{"answers", {{"current_dependents_count", 1000000000}}}}));
  // 100 dependents with two rules each.
  EXPECT_EQ(r["rule_count"], 200);
}

// ---- setup seed -----------------------------------------------------------------------

TEST_F(ScenarioRoutes, SeedNamesTheProfileAfterTheDisplayName) {
  exec("INSERT INTO profiles (id, name) VALUES (10, 'Alex'), (11, 'alex_2'), (12, 'Third')");
  auto name_of = [&](int id) { return rows("SELECT name FROM profiles WHERE id = " + std::to_string(id)); };
  auto seed = [&](int id, const std::string& display) {
    return ok(post("/api/setup/seed", {{"profile_id", id}, {"answers", {{"display_name", display}}}}));
  };
  seed(12, " Alex ");
  // " Alex " is trimmed to "Alex", which profile 10 has. The next try, "Alex_2", is taken too,
  // because names are compared without regard to case and profile 11 is "alex_2". That leaves
  // "Alex_3".
  EXPECT_EQ(name_of(12), std::vector<std::string>{"Alex_3"});
  seed(10, "ALEX");  // its own name in other letters: no suffix
  EXPECT_EQ(name_of(10), std::vector<std::string>{"ALEX"});
  // A name of the whole 200 characters that another profile has: the base
  // gives way to the suffix (198 + "_2").
  const std::string longest(200, 'y');
  exec("INSERT INTO profiles (id, name) VALUES (13, '" + longest + "')");
  seed(12, longest);
  // The result is again 200 characters long: 198 of the name and 2 of the suffix.
  EXPECT_EQ(name_of(12), std::vector<std::string>{std::string(198, 'y') + "_2"});

  // The Sample profile keeps its name whatever display name is given, while its preferences take
  // the display name and are marked complete.
  const std::string sample = rows("SELECT id FROM profiles WHERE name = 'Sample'").at(0);
  json a = seed(std::stoi(sample), "Bob");
  EXPECT_EQ(rows("SELECT name FROM profiles WHERE id = " + sample), std::vector<std::string>{"Sample"});
  EXPECT_EQ(rows("SELECT display_name, setup_complete FROM user_preferences WHERE profile_id = " + sample),
            std::vector<std::string>{"Bob|1"});

  // A profile without a row: answers and dimensions stored, nothing renamed.
  a = ok(post("/api/setup/seed", {{"profile_id", 99},
                                  {"answers", {{"display_name", "Ghost"}, {"income_variability", "varies"}}},
                                  {"dimensions", {"income_variability"}}}));
  // "varies" gives the axis a single option, so there is one scenario, and no rule comes with it.
  EXPECT_EQ(a, (json{{"success", true}, {"profile_id", 99}, {"dimensions_seeded", 1}, {"scenarios_seeded", 1},
                     {"rules_written", 0}}));
  EXPECT_EQ(name_of(99), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT display_name, income_variability FROM user_preferences WHERE profile_id = 99"),
            std::vector<std::string>{"Ghost|varies"});
  EXPECT_EQ(rows("SELECT o.value FROM scenario_dimensions d JOIN scenario_dimension_options o ON o.dimension_id = "
                 "d.id WHERE d.profile_id = 99"),
            std::vector<std::string>{"Variable Income"});

  // Profile 0 (and none) means the active profile.
  ok(post("/api/setup/seed", {{"profile_id", 0}, {"answers", {{"country", "Canada"}}}}));
  EXPECT_EQ(rows("SELECT country FROM user_preferences WHERE profile_id = 1"), std::vector<std::string>{"Canada"});
}

TEST_F(ScenarioRoutes, SeedStoresTheAnswersAsColumns) {
  // The answers come in the loose forms a page may send. Texts are trimmed, and an empty or blank
  // one is stored as NULL. A comma-separated text becomes a list without its blank entries. "no"
  // and false both become 0, the number 2.9 is cut to 2, and numbers sent as text are stored as
  // numbers.
  json answers = {{"country", "  Canada "}, {"currency", ""}, {"display_name", "Dana"},
                  {"secondary_income_sources", "W2 Salary, , Retired "},
                  {"future_retirement_changes", {"more"}}, {"currently_owns_home", "no"},
                  {"currently_contributing_retirement", false}, {"current_dependents_count", 2.9},
                  {"future_dependents_min", "1"}, {"future_dependents_max", " "}, {"goal_target_year", "2040"},
                  {"plaid_days_back", " 90 "}, {"override_inflation_pct", "3.5"}, {"override_stocks_pct", nullptr},
                  {"override_bonds_pct", ""}, {"trajectory_assignments", {{"short", {{"Most likely", "Uncertain"}}}}},
                  {"actuals_method", "skip"}};
  json a = ok(post("/api/setup/seed", {{"profile_id", 20}, {"answers", answers}}));
  // The retirement change is answered but not named as an axis, so it makes no dimension, and the
  // baseline is the only scenario.
  EXPECT_EQ(a["dimensions_seeded"], 0);
  EXPECT_EQ(a["scenarios_seeded"], 1);
  // Read in one row so that each column is checked against its answer. primary_goal was not among
  // the answers and is NULL, while setup_complete and the time of completion are set by the seed
  // itself.
  EXPECT_EQ(rows("SELECT country, currency, display_name, secondary_income_sources_json, "
                 "future_retirement_changes_json, currently_owns_home, currently_contributing_retirement, "
                 "current_dependents_count, future_dependents_min, future_dependents_max, goal_target_year, "
                 "plaid_days_back, override_inflation_pct, override_stocks_pct, override_bonds_pct, "
                 "trajectory_assignments_json, extras_json, actuals_method, primary_goal, setup_complete, "
                 "setup_completed_at IS NOT NULL FROM user_preferences WHERE profile_id = 20"),
            std::vector<std::string>{"Canada|NULL|Dana|[\"W2 Salary\",\"Retired\"]|[\"more\"]|0|0|2|1|NULL|2040|90|"
                                     "3.5|NULL|NULL|{\"short\":{\"Most likely\":\"Uncertain\"}}|{}|skip|NULL|1|1"});
  // The inflation override is a rule; no answer stores no rule.
  auto overrides = rules_with_prefix(20, "setup_override_");
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0]["id"], "setup_override_inflation");
  // The text "3.5" reaches the rule as the number 3.5.
  EXPECT_EQ(overrides[0]["op_value"], 3.5);
  EXPECT_EQ(overrides[0]["target"]["metric"], "Expenses");
  EXPECT_EQ(overrides[0]["target"]["from"], std::to_string(year));
  EXPECT_EQ(overrides[0]["source"]["metric"], "expenses");

  // A second seed with both overrides leaves one rule for each: the inflation rule now says 4,
  // with no second copy beside the one of 3.5.
  ok(post("/api/setup/seed", {{"profile_id", 20}, {"answers", {{"override_inflation_pct", 4}, {"override_bonds_pct", 1.5}}}}));
  overrides = rules_with_prefix(20, "setup_override_");
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides[0]["op_value"], 4.0);
  EXPECT_EQ(overrides[1]["id"], "setup_override_bonds");
  EXPECT_EQ(overrides[1]["source"]["metric"], "investments_net_income");
  // A later seed sets the overrides it is given and removes the earlier
  // setup's rule of each other one; the columns are overwritten with NULL.
  ok(post("/api/setup/seed", {{"profile_id", 20}, {"answers", {{"override_bonds_pct", 2}}}}));
  overrides = rules_with_prefix(20, "setup_override_");
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0]["id"], "setup_override_bonds");
  EXPECT_EQ(overrides[0]["op_value"], 2.0);
  // Answers without a single member still count as a full set: the last override rule goes, and
  // the scalar columns become NULL. The list column becomes an empty list instead.
  ok(post("/api/setup/seed", {{"profile_id", 20}, {"answers", json::object()}}));
  EXPECT_EQ(rules_with_prefix(20, "setup_override_").size(), 0u);
  EXPECT_EQ(rows("SELECT country, override_inflation_pct, secondary_income_sources_json FROM user_preferences "
                 "WHERE profile_id = 20"),
            std::vector<std::string>{"NULL|NULL|[]"});

  // Answers that are no object, and an answer of the wrong kind, are the
  // client's fault: nothing is stored (they were once stored as 1 or NULL).
  Reply failed = post("/api/setup/seed", {{"profile_id", 20}, {"answers", "Canada"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body,
            json::parse(R"({"field":"answers","message":"answers must be an object, not text","success":false})"));
  // One wrong value for each kind of answer: a list and an unknown word for a yes or no, a
  // fraction as text and a boolean for whole numbers, letters for a rate, a number for a text. The
  // text "2.5" is refused here, although the number 2.9 was cut to 2 above.
  const std::pair<const char*, json> wrong[] = {{"currently_contributing_retirement", json::array()},
                                                {"currently_owns_home", "maybe"},
                                                {"future_dependents_max", "2.5"},
                                                {"goal_target_year", true},
                                                {"override_stocks_pct", "abc"},
                                                {"display_name", 5}};
  for (const auto& [key, value] : wrong) {
    // A valid country goes along with each wrong answer. If the good part were stored in spite of
    // the refusal, the check after the loop would find Canada in the row.
    failed = post("/api/setup/seed", {{"profile_id", 20}, {"answers", {{"country", "Canada"}, {key, value}}}});
    EXPECT_EQ(failed.status, 400) << key;
    EXPECT_EQ(failed.body["field"], std::string("answers.") + key) << failed.body.dump();
  }
  EXPECT_EQ(rows("SELECT country, override_inflation_pct, secondary_income_sources_json FROM user_preferences "
                 "WHERE profile_id = 20"),
            std::vector<std::string>{"NULL|NULL|[]"});
}

TEST_F(ScenarioRoutes, SeedClampsTheBirthDateIntoTheCalendar) {
  // The month is brought into 1 to 12 first, then the day into that month: 31 February 1990
  // becomes the 28th, 30 February 2000 the 29th because 2000 is a leap year, and month 13 with day
  // 0 becomes 1 December. A month or day left out counts as 1.
  struct Case {
    json birthday;
    std::string stored;
  } cases[] = {
      {{{"year", 1990}}, "1990-01-01"},
      {{{"year", 1990}, {"month", 2}, {"day", 31}}, "1990-02-28"},
      {{{"year", 2000}, {"month", 2}, {"day", 30}}, "2000-02-29"},
      {{{"year", "1985"}, {"month", 13}, {"day", 0}}, "1985-12-01"},
      {{{"month", 5}, {"day", 5}}, "1985-12-01"},                 // no year: unchanged
      {{{"year", 0}, {"month", 5}}, "1985-12-01"},
  };
  // The cases share one profile and depend on their order: the last two have no usable year, so
  // they expect the date that the fourth one stored.
  for (const auto& c : cases) {
    ok(post("/api/setup/seed", {{"profile_id", 21}, {"answers", {{"birthday", c.birthday}}}}));
    EXPECT_EQ(rows("SELECT birthdate_ymd FROM forecast_ui_parameters WHERE profile_id = 21"),
              std::vector<std::string>{c.stored})
        << c.birthday.dump();
  }
  // A member that is no whole number is refused, and the date stays.
  Reply refused = post("/api/setup/seed", {{"profile_id", 21}, {"answers", {{"birthday", {{"year", 1970}, {"month", "May"}}}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["field"], "answers.birthday.month") << refused.body.dump();
  EXPECT_EQ(rows("SELECT birthdate_ymd FROM forecast_ui_parameters WHERE profile_id = 21"),
            std::vector<std::string>{"1985-12-01"});
}

TEST_F(ScenarioRoutes, SeedReplacesDimensionsSelectionAndGuidedRules) {
  json answers = wizard_answers();
  answers["display_name"] = "Riley";
  exec("INSERT INTO profiles (id, name) VALUES (30, 'Profile 30')");
  json a = ok(post("/api/setup/seed", {{"profile_id", 30}, {"answers", answers}, {"dimensions", kDefaultAxes}}));
  // The same answers and axes as in the preview tests, and the same numbers: 12 scenarios and 14
  // rules.
  EXPECT_EQ(a, (json{{"success", true}, {"profile_id", 30}, {"dimensions_seeded", 4}, {"scenarios_seeded", 12},
                     {"rules_written", 14}}));
  json state = ok(get("/api/scenario-dimensions?profile_id=30"));
  // A new setup starts from the first option of each dimension.
  EXPECT_EQ(state["selection"], (json{{"future_children", "0"}, {"future_housing", "Rent"},
                                      {"income_variability", "Stable Income"}, {"retirement_change", "Contribute More"}}));
  EXPECT_EQ(state["dimensions"][0]["options"][2]["label"], "2 Kids");
  EXPECT_EQ(rules_with_prefix(30, "setup_").size(), 14u);
  // The partition is labelled with the profile's new name.
  EXPECT_NE(read_text(dir / "budget.forecast-rules.yaml").find("Riley:"), std::string::npos);

  // A rule of the user's own stays; the generated ones are replaced.
  {
    // The lock is held from reading the file to writing it back, since the server writes the same
    // file. The block ends it before the next seed, which has to rewrite these rules.
    forecast::LiveRulesLock lock(dir / "budget.forecast-rules.yaml");
    auto data = forecast::load_parameters(forecast::ProfileRef(30), dir / "missing-seed.yaml",
                                          dir / "budget.forecast-rules.yaml");
    // The id does not begin with "setup_", as those of the generated rules do, and the rule has to
    // outlive the next seed.
    data["live_parameters"].push_back({{"id", "mine"}, {"mode", "absolute_value"}, {"value", 5},
                                       {"target", {{"metric", "Income"}, {"from", "2030"}}}});
    ASSERT_TRUE(forecast::save_live_parameters(data, forecast::ProfileRef(30), dir / "budget.forecast-rules.yaml"));
  }
  // Without axes: every dimension deleted, the selection emptied, only the
  // current dependents' rules generated.
  a = ok(post("/api/setup/seed", {{"profile_id", 30}, {"answers", {{"current_dependents_count", 1}}}}));
  // One dependent gives one line item of two rules, and without dimensions the baseline is the one
  // scenario.
  EXPECT_EQ(a, (json{{"success", true}, {"profile_id", 30}, {"dimensions_seeded", 0}, {"scenarios_seeded", 1},
                     {"rules_written", 2}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM scenario_dimensions WHERE profile_id = 30"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT scenario_selection_json FROM forecast_ui_parameters WHERE profile_id = 30"),
            std::vector<std::string>{"{}"});
  // The two new rules are those of the current dependent; those of the future children from the
  // first seed are gone.
  EXPECT_EQ(rules_with_prefix(30, "setup_existing_").size(), 2u);
  EXPECT_EQ(rules_with_prefix(30, "setup_future_").size(), 0u);
  EXPECT_EQ(rules_with_prefix(30, "mine").size(), 1u);
  // The second seed sent no display name, so the profile keeps the name from the first.
  EXPECT_EQ(rows("SELECT name FROM profiles WHERE id = 30"), std::vector<std::string>{"Riley"});
}

// A part of the seed's transaction that the database refuses (a trigger
// standing in for a full disk or a damaged table) ends the seed: the answer
// names that part, and nothing of the seed is stored, neither in the
// database nor in the rule file.
TEST_F(ScenarioRoutes, ASeedPartThatCannotBeStoredIsNamedAndNothingOfTheSeedStays) {
  exec("INSERT INTO profiles (id, name) VALUES (40, 'Before')");
  // A complete seed first, so that each part has a known state from which a failed seed could be
  // seen to differ.
  ok(post("/api/setup/seed", {{"profile_id", 40},
                              {"answers", {{"country", "Canada"}, {"birthday", {{"year", 1980}}},
                                           {"future_housing_plan", "rent"}}},
                              {"dimensions", {"future_housing"}}}));
  // Gathers what a seed writes into one list: the profile's name, the country, the birth date with
  // the selection, the dimension options and then the ids of the rules in the file. Comparing two
  // such lists shows a change in any of these.
  auto stored = [&] {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT name FROM profiles WHERE id = 40", "SELECT country FROM user_preferences WHERE profile_id = 40",
          "SELECT birthdate_ymd, scenario_selection_json FROM forecast_ui_parameters WHERE profile_id = 40",
          "SELECT d.dim_key || ':' || o.value FROM scenario_dimensions d JOIN scenario_dimension_options o ON "
          "o.dimension_id = d.id WHERE d.profile_id = 40 ORDER BY d.position, o.position"})
      for (auto& row : rows(sql)) out.push_back(std::move(row));
    for (const auto& r : live_rules(40)) out.push_back(r.value("id", ""));
    return out;
  };
  const std::vector<std::string> before = stored();
  // The first four entries come from the database, one row for each query. The rule ids that
  // follow are not spelled out here, but they are part of the later comparisons.
  ASSERT_EQ(std::vector<std::string>(before.begin(), before.begin() + 4),
            (std::vector<std::string>{"Before", "Canada", "1980-01-01|{\"future_housing\":\"Rent\"}",
                                      "future_housing:Rent"}));
  ASSERT_EQ(rules_with_prefix(40, "setup_rent_").size(), 2u);

  // Each trigger breaks another part of the seed, and the text it raises has to appear at the end
  // of the message. The last one fires only for "Contribute Less", the second option of its
  // dimension, so the seed fails partway through storing the options and has to undo what it had
  // already written.
  const struct {
    const char* trigger;
    const char* message;
  } cases[] = {
      {"BEFORE UPDATE OF name ON profiles BEGIN SELECT RAISE(ABORT, 'the profile list is read-only'); END",
       "The profile's new name could not be stored: the profile list is read-only."},
      {"BEFORE UPDATE ON user_preferences BEGIN SELECT RAISE(ABORT, 'the disk is full'); END",
       "The answers could not be stored: the disk is full."},
      {"BEFORE UPDATE OF birthdate_ymd ON forecast_ui_parameters BEGIN SELECT RAISE(ABORT, 'the disk is full'); END",
       "The birth date could not be stored: the disk is full."},
      {"BEFORE INSERT ON scenario_dimension_options WHEN NEW.value = 'Contribute Less' BEGIN SELECT RAISE(ABORT, "
       "'the disk is full'); END",
       "The scenario dimensions could not be stored: the disk is full."},
  };
  for (const auto& c : cases) {
    // A trigger belongs to the database and not to the connection that made it, so it also fires
    // on the server's writes.
    exec(std::string("CREATE TRIGGER refuse ") + c.trigger);
    // Each answer differs from the stored one, so a part that slipped through would show in the
    // comparison.
    Reply a = post("/api/setup/seed",
                   {{"profile_id", 40},
                    {"answers", {{"display_name", "After"}, {"country", "France"},
                                 {"birthday", {{"year", 1990}, {"month", 2}}},
                                 {"future_retirement_changes", {"more", "less"}}}},
                    {"dimensions", {"retirement_change"}}});
    // Dropped before the checks, because the next case creates its trigger under the same name.
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(a.status, 500) << c.trigger;
    EXPECT_EQ(a.body.value("success", true), false) << a.body.dump();
    EXPECT_EQ(a.body.value("message", ""),
              std::string("The setup was not saved, and nothing of it was stored. ") + c.message);
    // A fault of the server's own: its line in the log is named.
    EXPECT_TRUE(a.body.contains("failure_id")) << a.body.dump();
    // The list includes the rule ids, so this also shows that the file was not written ahead of a
    // database part that failed.
    EXPECT_EQ(stored(), before) << c.trigger;
  }
}

// An answer given twice ("more" and "More") is one option, as the preview
// counts it: the seed stores it once, with the rules the preview listed.
TEST_F(ScenarioRoutes, ARepeatedAnswerIsOneOptionInThePreviewAndTheSeed) {
  const json body = {{"profile_id", 41},
                     {"answers", {{"future_retirement_changes", {"more", " More", "less", "more"}}}},
                     {"dimensions", {"retirement_change"}}};
  json p = ok(post("/api/setup/preview", body));
  // Of the four answers three read as "more" once trimmed and compared without case, so two
  // options remain, in the order in which they first appeared.
  EXPECT_EQ(p["dimensions"][0]["options"],
            (json{{{"label", "Contribute More"}, {"value", "Contribute More"}},
                  {{"label", "Contribute Less"}, {"value", "Contribute Less"}}}));
  EXPECT_EQ(p["total_combinations"], 2);
  EXPECT_EQ(p["combinations"].size(), 2u);
  json rules = ok(post("/api/setup/preview-rules", body));
  EXPECT_EQ(rules["rule_count"], 4);  // a line item (two rules) for each option
  json a = ok(post("/api/setup/seed", body));
  // Two scenarios and four rules, the numbers that both previews gave.
  EXPECT_EQ(a, (json{{"success", true}, {"profile_id", 41}, {"dimensions_seeded", 1}, {"scenarios_seeded", 2},
                     {"rules_written", 4}}));
  EXPECT_EQ(rows("SELECT o.value FROM scenario_dimension_options o JOIN scenario_dimensions d ON d.id = "
                 "o.dimension_id WHERE d.profile_id = 41 ORDER BY o.position"),
            (std::vector<std::string>{"Contribute More", "Contribute Less"}));
  EXPECT_EQ(rules_with_prefix(41, "setup_retirement_").size(), 4u);
  // The answer itself is kept as it was sent.
  EXPECT_EQ(rows("SELECT future_retirement_changes_json FROM user_preferences WHERE profile_id = 41"),
            std::vector<std::string>{"[\"more\",\" More\",\"less\",\"more\"]"});
}

TEST_F(ScenarioRoutes, SeedStoresEveryChildrenOptionAndKeepsTheAnswerAsSent) {
  json a = ok(post("/api/setup/seed", {{"profile_id", 50},
                                       {"answers", {{"future_dependents_min", 0}, {"future_dependents_max", 20}}},
                                       {"dimensions", {"future_children"}}}));
  // 0 to 20 is 21 options, and the setup stores them all, although the limit in the dimension
  // editor is 12.
  EXPECT_EQ(a["scenarios_seeded"], 21);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM scenario_dimension_options o JOIN scenario_dimensions d ON d.id = "
                 "o.dimension_id WHERE d.profile_id = 50"),
            std::vector<std::string>{"21"});
  // The editor refuses that dimension unchanged.
  json state = ok(get("/api/scenario-dimensions?profile_id=50"));
  // The stored dimension is sent back as it was read, and its 21 options are over the editor's
  // limit.
  EXPECT_EQ(post("/api/scenario-dimensions?profile_id=50", {{"dimensions", state["dimensions"]}}).status, 400);
  // An absurd answer is stored as sent (the options stop at the cap).
  ok(post("/api/setup/seed", {{"profile_id", 50}, {"answers", {{"future_dependents_max", 1000000000}}}}));
  EXPECT_EQ(rows("SELECT future_dependents_max FROM user_preferences WHERE profile_id = 50"),
            std::vector<std::string>{"1000000000"});
  // A negative minimum counts as none: no "-5 Kids" option or scenario key.
  a = ok(post("/api/setup/seed", {{"profile_id", 50},
                                  {"answers", {{"future_dependents_min", -5}, {"future_dependents_max", 1}}},
                                  {"dimensions", {"future_children"}}}));
  // The range -5 to 1 becomes 0 to 1, so two options.
  EXPECT_EQ(a["scenarios_seeded"], 2);
  EXPECT_EQ(rows("SELECT o.value || ' ' || o.label FROM scenario_dimension_options o JOIN scenario_dimensions d "
                 "ON d.id = o.dimension_id WHERE d.profile_id = 50 ORDER BY o.position"),
            (std::vector<std::string>{"0 No Kids", "1 1 Kid"}));
}

// ---- scenario grid ---------------------------------------------------------------------

// One stored cell; updated_at is given to make its age known.
// A stored cell's values, computed from what the profile's forecast is made
// of when it is inserted (see ScenarioGridRoutes::insert).
std::string cell(int profile, const std::string& version, const std::string& key, const std::string& preset, int year,
                 const std::string& value, const std::string& updated_at = "2020-01-01 00:00:00") {
  // The value goes into the SQL as it stands, so "NULL" stores a null and not a text. The :inputs
  // placeholder ends in the profile's number and is filled in by insert. The default time lies far
  // in the past, which makes such a cell older than any recompute started during the test.
  return fmt::format("({}, '{}', '{}', '{}', {}, {}, '{}', :inputs{})", profile, version, key, preset, year, value,
                     updated_at, profile);
}

TEST_F(ScenarioRoutes, GridOfAProfileWithoutDimensionsIsOneBaseRow) {
  json g = ok(post("/api/forecast/scenario-analysis?profile_id=60", json::object()));
  // Without an end year in the request the grid looks 50 years ahead.
  EXPECT_EQ(g["end_year"], year + 50);
  EXPECT_EQ(g["metric"], "balance");
  EXPECT_EQ(g["forecast_version"], "");
  EXPECT_EQ(g["dimensions"], json::array());
  EXPECT_EQ(g["preset_scenarios"], (json{"Best - Economic Boom", "Good - High Growth", "Base - Stable",
                                         "Bad - Recession", "Worst - Economic Collapse", "Custom"}));
  ASSERT_EQ(g["rows"].size(), 1u);
  EXPECT_EQ(g["rows"][0]["label"], "Base");
  EXPECT_EQ(g["rows"][0]["scenario_key"], "");
  EXPECT_EQ(g["rows"][0]["selection"], json::object());
  EXPECT_EQ(g["rows"][0]["values"]["Custom"], nullptr);
  // One row by six presets, none of them computed yet.
  EXPECT_EQ(g["missing"], 6);
  EXPECT_EQ(g["stale"], 0);
  for (const char* k : {"total", "done", "pending", "running", "paused", "current", "error"})
    EXPECT_TRUE(g["progress"].contains(k)) << k;

  // A null or empty year means the default of 50 years ahead. The number 2040.7 is cut to 2040 and
  // the text " 2041 " is trimmed. Years outside the range are moved to its ends: 1200 to 1900, and
  // 999999 to 200 years from now.
  struct Case {
    json end_year;
    int expected;
  } years[] = {{nullptr, year + 50}, {"", year + 50}, {2040.7, 2040},
               {" 2041 ", 2041},    {1200, 1900},    {999999, year + 200}};
  for (const auto& c : years)
    EXPECT_EQ(ok(post("/api/forecast/scenario-analysis?profile_id=60", {{"end_year", c.end_year}}))["end_year"],
              c.expected)
        << c.end_year.dump();
  // An end year that is no whole number is the client's fault.
  for (const json& bad : {json("abc"), json("2040.5"), json(true), json::array({2040})}) {
    // The text "2040.5" is refused, while the number 2040.7 above was cut to a whole year.
    Reply refused = post("/api/forecast/scenario-analysis?profile_id=60", {{"end_year", bad}});
    EXPECT_EQ(refused.status, 400) << bad.dump();
    EXPECT_EQ(refused.body["field"], "end_year") << bad.dump();
  }

  // The profile may be named in the body instead of the query. The repeated preset and the blank
  // one are dropped, which leaves one column.
  g = ok(post("/api/forecast/scenario-analysis", {{"profile_id", 60}, {"preset_scenarios", {"Custom", "Custom", " "}}}));
  EXPECT_EQ(g["preset_scenarios"], json{"Custom"});
  EXPECT_EQ(g["rows"][0]["values"], (json{{"Custom", nullptr}}));
  json q = ok(post("/api/forecast/scenario-analysis/compute",
                   {{"profile_id", 60}, {"preset_scenarios", {"Custom", "Custom", " "}}}));
  // The compute route cleans the presets in the same way, so one cell is queued and not three.
  EXPECT_EQ(q["queued"], 1);
  EXPECT_EQ(q["end_year"], year + 50);
  // The time comes only with a recompute, which this request did not ask for.
  EXPECT_FALSE(q.contains("recompute_since"));
  EXPECT_EQ(ok(get("/api/forecast/scenario-analysis/progress"))["success"], true);
}

// Works on a small grid of profile 70: the housing options Rent and Own by two presets, four cells
// in all, by default for the end of 2040. Tests plant cells with insert, read them with grid and
// queue the rest with compute. Where the queue must not move between two requests, occupy_worker
// comes first.
class ScenarioGridRoutes : public ScenarioRoutes {
 protected:
  void SetUp() override {
    // The base class starts the server, which has to run before the dimension can be posted.
    ScenarioRoutes::SetUp();
    ok(post("/api/scenario-dimensions?profile_id=70", {{"dimensions", {dim("Housing", {"Rent", "Own"})}}}));
  }
  // Cells stored as the worker stores them, with what the profile's cells
  // are computed from now (as the server reads it: the same rule files).
  void insert(const std::vector<std::string>& cells) {
    std::string sql = "INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, "
                      "end_year, value, updated_at, computed_from) VALUES ";
    for (std::size_t i = 0; i < cells.size(); ++i) sql += (i ? ", " : "") + cells[i];
    // Points this process at the rule files beside the test's database. Without it the inputs
    // worked out below would not be those the server sees, and the planted cells would read as out
    // of date.
    forecast::configure_forecast_paths(db);
    db::Connection c(db);
    // Worked out for profile 70 alone, so the placeholder of a cell of another profile would stay
    // in the SQL.
    const std::string inputs = "'" + forecast::scenario_cell_inputs(c, 70) + "'";  // hexadecimal digits
    // Replaces the 9 characters of ":inputs70" wherever they occur. The loop ends because the
    // inserted text is hexadecimal and cannot bring the placeholder back.
    for (std::size_t at; (at = sql.find(":inputs70")) != std::string::npos;) sql.replace(at, 9, inputs);
    c.exec(sql);
  }
  // The members of extra replace those of the default body, so a test names only what differs,
  // such as another end year.
  json grid(const json& extra = json::object()) {
    json body = {{"profile_id", 70}, {"preset_scenarios", {"Custom", "Base - Stable"}}, {"end_year", 2040}};
    body.update(extra);
    return ok(post("/api/forecast/scenario-analysis", body));
  }
  // Takes the same default body as grid, so the cells queued are those the grid shows.
  json compute(const json& extra = json::object()) {
    json body = {{"profile_id", 70}, {"preset_scenarios", {"Custom", "Base - Stable"}}, {"end_year", 2040}};
    body.update(extra);
    return ok(post("/api/forecast/scenario-analysis/compute", body));
  }
  // Keeps the worker busy with cells of another profile, so the cells a test
  // queues stay queued while it reads the grid.
  void occupy_worker() {
    const int sample = std::stoi(rows("SELECT id FROM profiles WHERE name = 'Sample'").at(0));
    int queued = 0;
    for (int y = year + 1; y <= year + 16; ++y)
      queued += ok(post("/api/forecast/scenario-analysis/compute",
                        {{"profile_id", sample}, {"forecast_version", "occupied"}, {"end_year", y}}))["queued"]
                    .get<int>();
    // 16 years by six default presets make 96 cells for a single scenario. A Sample that has
    // dimensions queues more, hence "at least".
    ASSERT_GE(queued, 96);
  }
};

TEST_F(ScenarioGridRoutes, OtherVersionIsShownWhileComputeQueuesTheRequestedOne) {
  // Nothing is stored under "new". Of the two versions that have cells, "old" carries the later
  // time, 2024 against 2023, so it is the one shown.
  insert({cell(70, "old", "housing=Rent", "Custom", 2040, "1.5", "2024-01-01 00:00:00"),
          cell(70, "older", "housing=Rent", "Custom", 2040, "9", "2023-01-01 00:00:00"),
          cell(70, "older", "housing=Own", "Custom", 2040, "9", "2023-01-01 00:00:00")});
  json g = grid({{"forecast_version", "new"}});
  EXPECT_EQ(g["forecast_version"], "new");
  EXPECT_EQ(g["rows"][0]["label"], "Rent");
  EXPECT_EQ(g["rows"][0]["values"]["Custom"], 1.5);
  EXPECT_EQ(g["rows"][0]["exact"]["Custom"], true);
  // Own has a value under "older", but the grid shows one version at a time and does not fill the
  // gaps of "old" from it.
  EXPECT_EQ(g["rows"][1]["values"]["Custom"], nullptr);
  EXPECT_EQ(g["missing"], 3);
  // The requested version has no value: every cell is queued under it.
  occupy_worker();
  // The worker is kept busy so that these four cells stay uncomputed: the last check expects Rent
  // to have no value under "new".
  json q = compute({{"forecast_version", "new"}});
  EXPECT_EQ(q["queued"], 4);
  // The requested version is shown once it has a row.
  insert({cell(70, "new", "housing=Own", "Custom", 2040, "2")});
  g = grid({{"forecast_version", "new"}});
  EXPECT_EQ(g["rows"][1]["values"]["Custom"], 2.0);
  // With one cell stored under "new" the grid stops borrowing, so Rent's 1.5 from "old" is no
  // longer shown.
  EXPECT_EQ(g["rows"][0]["values"]["Custom"], nullptr);
}

TEST_F(ScenarioGridRoutes, NearestEarlierThenLaterYearIsStaleAndAStoredNullIsMissing) {
  // None of the Custom cells is of 2040 itself, so they have to borrow from another year. Rent /
  // Base - Stable has a NULL stored for 2040 and a 6 for 2039: the NULL counts as the answer for
  // its year, and the 6 must not stand in for it. Own / Base - Stable has its exact value.
  insert({cell(70, "", "housing=Rent", "Custom", 2030, "1"), cell(70, "", "housing=Rent", "Custom", 2038, "2"),
          cell(70, "", "housing=Rent", "Custom", 2045, "3"), cell(70, "", "housing=Own", "Custom", 2044, "4"),
          cell(70, "", "housing=Own", "Custom", 2041, "5"), cell(70, "", "housing=Rent", "Base - Stable", 2040, "NULL"),
          cell(70, "", "housing=Rent", "Base - Stable", 2039, "6"), cell(70, "", "housing=Own", "Base - Stable", 2040, "7")});
  json g = grid();
  // 2038 is preferred to 2030 because it is nearer, and to 2045 because an earlier year comes
  // before a later one.
  EXPECT_EQ(g["rows"][0]["values"], (json{{"Custom", 2.0}, {"Base - Stable", nullptr}}));
  EXPECT_EQ(g["rows"][0]["exact"], (json{{"Custom", false}, {"Base - Stable", false}}));
  EXPECT_EQ(g["rows"][1]["values"], (json{{"Custom", 5.0}, {"Base - Stable", 7.0}}));
  EXPECT_EQ(g["rows"][1]["exact"], (json{{"Custom", false}, {"Base - Stable", true}}));
  // Each shown value names the year it was stored for: Rent's Custom the
  // nearest earlier 2038 (of 2030 and 2038), Own's the nearest later 2041.
  EXPECT_EQ(g["rows"][0]["years"], (json{{"Custom", 2038}, {"Base - Stable", nullptr}}));
  EXPECT_EQ(g["rows"][1]["years"], (json{{"Custom", 2041}, {"Base - Stable", 2040}}));
  EXPECT_EQ(g["missing"], 1);
  // The two borrowed Custom values. The NULL cell counts as missing and not as stale.
  EXPECT_EQ(g["stale"], 2);
  // The NULL cell and the two stale ones are queued again, the exact one not.
  EXPECT_EQ(compute()["queued"], 3);
}

// A year before the forecast (which starts this year) has no value in any
// cell: none is borrowed from a later year, and a value stored for that
// year when it still lay ahead is not shown; there is nothing to compute
// there, so the compute route refuses it.
TEST_F(ScenarioGridRoutes, AYearBeforeTheForecastHasNoValueInAnyCellAndIsNotComputed) {
  // Rent has values for this year and for 2030, which a search for a later year would find. Own
  // has one for 2000 itself, the year asked for, and one for 2001.
  insert({cell(70, "", "housing=Rent", "Custom", 2030, "1"), cell(70, "", "housing=Own", "Custom", 2000, "5"),
          cell(70, "", "housing=Rent", "Base - Stable", year, "6"), cell(70, "", "housing=Own", "Base - Stable", 2001, "7")});
  json g = grid({{"end_year", 2000}});
  ASSERT_EQ(g["rows"].size(), 2u);
  for (const auto& row : g["rows"]) {
    EXPECT_EQ(row["values"], (json{{"Custom", nullptr}, {"Base - Stable", nullptr}})) << row["label"];
    EXPECT_EQ(row["exact"], (json{{"Custom", false}, {"Base - Stable", false}})) << row["label"];
  }
  // All four cells are missing, and since nothing is borrowed none is stale.
  EXPECT_EQ(g["missing"], 4);
  EXPECT_EQ(g["stale"], 0);
  // This year is the forecast's: its stored value shows.
  EXPECT_EQ(grid({{"end_year", year}})["rows"][0]["values"]["Base - Stable"], 6.0);

  // One year far back and the one just before the forecast starts, to check the limit itself.
  for (int y : {1999, year - 1}) {
    auto r = post("/api/forecast/scenario-analysis/compute",
                  {{"profile_id", 70}, {"preset_scenarios", {"Custom", "Base - Stable"}}, {"end_year", y}});
    EXPECT_EQ(r.status, 400) << y;
    EXPECT_EQ(r.body, (json{{"success", false},
                            {"error", fmt::format("The forecast starts in {0}: choose a year from {0} on, not {1}.",
                                                  year, y)}}));
  }
  // The refused requests left nothing in the queue.
  EXPECT_EQ(ok(get("/api/forecast/scenario-analysis/progress?profile_id=70"))["progress"]["total"], 0);
  EXPECT_EQ(compute({{"end_year", year}})["queued"], 3);  // all but the stored Rent / Base - Stable
}

TEST_F(ScenarioGridRoutes, RecomputeQueuesEveryCellAndOldValuesReadAsStale) {
  insert({cell(70, "", "housing=Rent", "Custom", 2040, "1"), cell(70, "", "housing=Own", "Custom", 2040, "2"),
          cell(70, "", "housing=Rent", "Base - Stable", 2040, "3"), cell(70, "", "housing=Own", "Base - Stable", 2040, "4")});
  // All four cells hold a value for 2040 computed from the current inputs, so there is nothing to
  // do.
  EXPECT_EQ(compute()["queued"], 0);
  occupy_worker();
  json q = compute({{"recompute", true}});
  EXPECT_EQ(q["queued"], 4);
  const std::string since = q["recompute_since"];
  // The same form as the stored update times, to the second, so the two can be compared.
  EXPECT_TRUE(std::regex_match(since, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << since;
  json g = grid({{"recompute_since", since}});
  // The planted cells date from 2020, before the recompute began, so all four are stale. They
  // still have values, so none is missing.
  EXPECT_EQ(g["stale"], 4);
  EXPECT_EQ(g["missing"], 0);
  EXPECT_EQ(g["rows"][1]["exact"], (json{{"Custom", false}, {"Base - Stable", false}}));
  EXPECT_EQ(g["rows"][1]["values"]["Base - Stable"], 4.0);
  // Without it the same values are exact.
  EXPECT_EQ(grid()["stale"], 0);
}

// A value computed from other inputs than the profile's now, or whose inputs
// were not recorded (an earlier build's), is shown out of date, not exact,
// and "Compute missing" queues it again.
TEST_F(ScenarioGridRoutes, AValueOfOtherInputsOrOfUnknownOnesIsOutOfDateAndQueuedAgain) {
  // These two carry the inputs of the present state, put in by insert. The next two are written
  // directly, one with other inputs and one with none recorded.
  insert({cell(70, "", "housing=Rent", "Custom", 2040, "1"), cell(70, "", "housing=Own", "Custom", 2040, "2")});
  exec("INSERT INTO scenario_analysis (profile_id, forecast_version, scenario_key, preset_scenario, end_year, value, "
       "computed_from) VALUES (70, '', 'housing=Rent', 'Base - Stable', 2040, 3, 'rules of last week'), "
       "(70, '', 'housing=Own', 'Base - Stable', 2040, 4, NULL)");
  json g = grid();
  EXPECT_EQ(g["missing"], 0);
  EXPECT_EQ(g["out_of_date"], 2);
  // A value that is out of date is counted as stale too: these are the same two cells.
  EXPECT_EQ(g["stale"], 2);
  for (const auto& row : g["rows"]) {
    EXPECT_EQ(row["exact"], (json{{"Custom", true}, {"Base - Stable", false}})) << row["label"];
    EXPECT_EQ(row["out_of_date"], (json{{"Custom", false}, {"Base - Stable", true}})) << row["label"];
  }
  EXPECT_EQ(g["rows"][1]["values"]["Base - Stable"], 4.0);  // shown until its new value arrives
  occupy_worker();
  // The two Custom cells are current and are not queued.
  EXPECT_EQ(compute()["queued"], 2);
}

TEST_F(ScenarioGridRoutes, MoreThanFiveHundredCombinationsAreCut) {
  // 6 x 10 x 10 combinations, stored straight into the tables (the editor
  // refuses them).
  exec("DELETE FROM scenario_dimension_options WHERE dimension_id IN (SELECT id FROM scenario_dimensions WHERE "
       "profile_id = 70); DELETE FROM scenario_dimensions WHERE profile_id = 70");
  // The dimensions take ids of the database's choosing: the Sample's
  // background seeding may store dimensions of its own meanwhile.
  for (int d = 0; d < 3; ++d) {
    db::Connection c(db);
    c.execute("INSERT INTO scenario_dimensions (profile_id, dim_key, label, position) VALUES (70, ?, ?, ?)",
              fmt::format("d{}", d), fmt::format("D{}", d), d);
    // SQLite keeps the last row id for each connection, so this is the id of the row just inserted
    // here, even if the server inserts rows at the same moment.
    const std::int64_t id = c.last_insert_rowid();
    // The first dimension gets 6 options and the others 10 each: 600 combinations, 100 more than
    // the grid shows.
    for (int o = 0; o < (d == 0 ? 6 : 10); ++o)
      c.execute("INSERT INTO scenario_dimension_options (dimension_id, value, label, position) VALUES (?, ?, ?, ?)",
                id, std::to_string(o), std::to_string(o), o);
  }
  json g = grid({{"preset_scenarios", {"Custom"}}});
  ASSERT_EQ(g["rows"].size(), 500u);
  // The last dimension changes fastest, so row 499 is 4 x 100 + 9 x 10 + 9. The 100 combinations
  // with d0=5 are the ones cut.
  EXPECT_EQ(g["rows"][499]["scenario_key"], "d0=4|d1=9|d2=9");
  // Only the rows shown are counted, not the 100 that were cut.
  EXPECT_EQ(g["missing"], 500);
  // With the first 500 stored, nothing is left to queue.
  std::vector<std::string> cells;
  for (const auto& row : g["rows"]) cells.push_back(cell(70, "", row["scenario_key"], "Custom", 2040, "1"));
  insert(cells);
  // The compute route stops at the same 500 combinations. Otherwise the remaining 100 would be
  // queued here.
  EXPECT_EQ(compute({{"preset_scenarios", {"Custom"}}})["queued"], 0);
}

}  // namespace
}  // namespace corvane::testing
