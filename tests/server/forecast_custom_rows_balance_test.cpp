// Custom rows and balance rules of the real program, with the stored rows and
// documents checked in the database.
#include <gtest/gtest.h>

#include <regex>

#include "forecast_api_support.h"
#include "support/json_support.h"

namespace corvane::testing {
namespace {


// Posts, patches and deletes custom forecast rows and balance rules over HTTP, then looks in the
// database for what was really written. The helpers here either go through the routes or open
// their own connection to the server's database, so an answer and the stored state are checked
// apart from each other. Each test adds a profile of its own, since the server is shared and
// leftover rows would upset the counts; the last one also changes the rules of profile 1. A row or
// value belongs to a context of forecast version, scenario key and preset, and many checks turn on
// which context a request falls into.
class ForecastCustomRowsBalanceTest : public ForecastServerSuite {
 protected:
  // The stored row as {metric, vendor, category, forecast_version, scenario_key, preset_scenario}, or null.
  static json stored_row(std::int64_t profile, const std::string& id) {
    db::Connection c(server->db());
    auto t = c.query("SELECT metric, vendor, category, forecast_version, scenario_key, preset_scenario "
                     "FROM forecast_custom_rows WHERE profile_id = ? AND id = ?",
                     profile, id);
    // The lookup is by profile and id without the context, so a row that moved to another context
    // is still found. Null here means that no such row is left.
    if (t.empty()) return nullptr;
    json out = json::array();
    // SQL NULL stays a JSON null and is kept apart from empty text, because the tests expect a
    // category of null and one of "" to be stored differently. Callers index the result by column:
    // 1 is the vendor, 4 the scenario key.
    for (const auto& v : t.row(0)) out.push_back(v.is_null() ? json(nullptr) : json(*v.text()));
    return out;
  }
  // Gives the ids in the order of the answer. The query must already be URL-encoded, as it is
  // appended as it stands.
  static json list(const std::string& query) {
    auto r = server->get("/api/forecast/custom-rows?" + query);
    EXPECT_EQ(r.status, 200) << r.text;
    json ids = json::array();
    for (const auto& row : r.body["data"]) ids.push_back(row["id"]);
    return ids;
  }
  // Writes the value straight into the table, under an empty scenario key and the preset Custom.
  // It therefore belongs to a row only where that row has the same context, as the rows of a
  // profile without a saved selection do.
  static void add_value(std::int64_t profile, const std::string& version, const std::string& row, double amount) {
    db::Connection c(server->db());
    c.execute("INSERT INTO forecast_custom_row_values_by_day (profile_id, forecast_version, scenario_key, "
              "preset_scenario, row_id, day, amount) VALUES (?, ?, '', 'Custom', ?, '2030-01-01', ?)",
              profile, version, row, amount);
  }
  // Counts over every scenario key and preset of the version. COUNT gives one row even when
  // nothing matches, so the result can be dereferenced without a check.
  static std::int64_t values_of(std::int64_t profile, const std::string& version, const std::string& row) {
    db::Connection c(server->db());
    return c.scalar("SELECT COUNT(*) FROM forecast_custom_row_values_by_day WHERE profile_id = ? AND "
                    "forecast_version = ? AND row_id = ?",
                    profile, version, row)
        ->as_int();
  }
  // Null means that the profile has no document. The lookup names the profile only; the version
  // and scenario key are read from inside the payload.
  static OrderedJson stored_rules(std::int64_t profile) {
    db::Connection c(server->db());
    auto v = c.scalar("SELECT payload_json FROM forecast_balance_rules_engine WHERE profile_id = ?", profile);
    if (!v) return nullptr;
    return OrderedJson::parse(*v->text());
  }
};

// ---- custom rows ----

TEST_F(ForecastCustomRowsBalanceTest, ACreatedRowTakesDefaultsAndAMintedId) {
  server->add_profile(30, "Rows");
  struct Case {
    json body;
    // The values expected back. A vendor that is missing, null or blank becomes the placeholder,
    // while a category keeps null and "" apart and turns the number 5 into the text "5".
    json vendor, category;
  } cases[] = {
      {{{"metric", " Income "}}, "<double click to rename>", nullptr},
      {{{"metric", "Income"}, {"vendor", "   "}, {"category", nullptr}}, "<double click to rename>", nullptr},
      {{{"metric", "Income"}, {"vendor", nullptr}, {"category", ""}}, "<double click to rename>", ""},
      {{{"metric", "Expenses"}, {"vendor", " Gym "}, {"category", 5}}, "Gym", "5"},
  };
  // An id the server makes when none is posted: c_, thirteen digits, an underscore and ten
  // lowercase hex digits.
  const std::regex minted("c_\\d{13}_[0-9a-f]{10}");
  // Taken by copy, so that adding the profile leaves the table of cases alone.
  for (auto c : cases) {
    c.body["profile_id"] = 30;
    auto r = server->post("/api/forecast/custom-rows", c.body);
    ASSERT_EQ(r.status, 200) << r.text;
    const auto& row = r.body["row"];
    const std::string id = row["id"];
    EXPECT_TRUE(std::regex_match(id, minted)) << id;
    EXPECT_EQ(row["vendor"], c.vendor);
    EXPECT_EQ(row["category"], c.category);
    EXPECT_EQ(row["forecast_version"], "");
    EXPECT_EQ(row["scenario_key"], "");
    EXPECT_EQ(row["preset_scenario"], "Custom");
    std::string metric = c.body["metric"];
    // Trims the posted metric to what should be stored: in " Income " the first letter is at 1 and
    // the last at 6, so 6 - 1 + 1 = 6 characters from 1 on give "Income".
    metric = metric.substr(metric.find_first_not_of(' '), metric.find_last_not_of(' ') - metric.find_first_not_of(' ') + 1);
    EXPECT_EQ(stored_row(30, id), json({metric, c.vendor, c.category, "", "", "Custom"}));
  }
  // The list: by metric, then creation, then id; the times come along.
  auto r = server->get("/api/forecast/custom-rows?profile_id=30");
  ASSERT_EQ(r.body["data"].size(), 4u);
  // The Expenses row was created last, so its place at the head shows that the metric outranks the
  // time of creation.
  EXPECT_EQ(r.body["data"][0]["metric"], "Expenses");
  EXPECT_TRUE(r.body["data"][0]["created_at"].is_string());
  EXPECT_TRUE(r.body["data"][0]["updated_at"].is_string());
}

// Three kinds of refusal are told apart: a value of the wrong type gives 400 and names its field,
// a missing or blank metric or id gives 400 without a field, and an unknown id gives 404. An id of
// %20 decodes to a space and counts as blank.
TEST_F(ForecastCustomRowsBalanceTest, BadInputIsRefusedAndWritesNothing) {
  server->add_profile(31, "Bad rows");
  // The row that the PATCH and DELETE cases aim at. It must come through unchanged, and it is the
  // one row left at the end.
  ASSERT_EQ(server->post("/api/forecast/custom-rows", {{"profile_id", 31}, {"id", "keep"}, {"metric", "Income"}}).status,
            200);
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string error;
    std::string field = "";  // of a body the route cannot read
  } cases[] = {
      {"POST", "/api/forecast/custom-rows", {{"vendor", "x"}}, 400, "metric is required"},
      {"POST", "/api/forecast/custom-rows", {{"metric", "  "}}, 400, "metric is required"},
      {"POST", "/api/forecast/custom-rows", {{"metric", nullptr}}, 400, "metric is required"},
      {"POST", "/api/forecast/custom-rows", {{"metric", 5}}, 400, "metric must be text, not a number", "metric"},
      {"POST", "/api/forecast/custom-rows", {{"metric", "Income"}, {"vendor", {{"a", 1}}}}, 400,
       "vendor must be text, not an object", "vendor"},
      {"POST", "/api/forecast/custom-rows", {{"metric", "Income"}, {"id", 3}}, 400, "id must be text, not a number",
       "id"},
      {"POST", "/api/forecast/custom-rows", {{"metric", "Income"}, {"forecast_version", 7}}, 400,
       "forecast_version must be text, not a number", "forecast_version"},
      {"PATCH", "/api/forecast/custom-rows/keep", {{"vendor", "x"}, {"preset_scenario", true}}, 400,
       "preset_scenario must be text, not true", "preset_scenario"},
      {"DELETE", "/api/forecast/custom-rows/keep", {{"forecast_version", json::array()}}, 400,
       "forecast_version must be text, not an empty list", "forecast_version"},
      {"PATCH", "/api/forecast/custom-rows/%20", {{"vendor", "x"}}, 400, "row_id is required"},
      {"DELETE", "/api/forecast/custom-rows/%20%20", json::object(), 400, "row_id is required"},
      {"PATCH", "/api/forecast/custom-rows/missing", {{"vendor", "x"}}, 404, "custom row not found"},
  };
  for (auto c : cases) {
    c.body["profile_id"] = 31;
    Reply r = c.method == "POST"    ? server->post(c.path, c.body)
              : c.method == "PATCH" ? server->patch(c.path, c.body)
                                    : server->del(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.dump() << " " << r.text;
    json expected = {{"success", false}, {"error", c.error}};
    // The body is compared whole, so a case without a field also proves that the answer carries
    // none.
    if (!c.field.empty()) expected["field"] = c.field;
    EXPECT_EQ(r.body, expected) << c.method << " " << c.body.dump();
  }
  EXPECT_EQ(server->count("SELECT COUNT(*) FROM forecast_custom_rows WHERE profile_id = 31"), 1);
  EXPECT_EQ(stored_row(31, "keep"), json({"Income", "<double click to rename>", nullptr, "", "", "Custom"}));
}

// Posting an id that exists under another version moves the one row instead of adding a second.
// Its values by day are not carried along.
TEST_F(ForecastCustomRowsBalanceTest, ARowCreatedAgainInAnotherContextMovesWithoutItsValues) {
  server->add_profile(32, "Moves");
  auto create = [&](const std::string& version) {
    return server->post("/api/forecast/custom-rows",
                        {{"profile_id", 32}, {"id", "move"}, {"metric", "Income"}, {"vendor", "Side"},
                         {"forecast_version", version}});
  };
  ASSERT_EQ(create("v1").status, 200);
  add_value(32, "v1", "move", 10.0);
  // The spaces are trimmed before the version is stored, and the list below trims the one in its
  // query too; otherwise v2 and " v2 " would be two contexts.
  ASSERT_EQ(create(" v2 ").status, 200);
  EXPECT_EQ(list("profile_id=32&forecast_version=v1"), json::array());
  EXPECT_EQ(list("profile_id=32&forecast_version=%20v2"), json({"move"}));
  EXPECT_EQ(server->count("SELECT COUNT(*) FROM forecast_custom_rows WHERE profile_id = 32"), 1);
  // The value is still stored under v1. The read of v2 further down shows the row without it,
  // since values are looked up by their own context.
  EXPECT_EQ(values_of(32, "v1", "move"), 1);
  auto read = server->get("/api/forecast?profile_id=32&forecast_version=v2");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["forecast_custom_rows"]["data"].size(), 1u);
  EXPECT_TRUE(read.body["forecast_custom_row_values_by_day"]["data"].empty());
}

TEST_F(ForecastCustomRowsBalanceTest, AnUpdateChangesOnlyWhatItIsGivenInItsContext) {
  server->add_profile(33, "Updates");
  ASSERT_EQ(server->post("/api/forecast/custom-rows",
                         {{"profile_id", 33}, {"id", "u"}, {"metric", "Expenses"}, {"vendor", "Old"}, {"category", "Home"}})
                .status,
            200);
  auto patch = [&](const json& body) {
    json b = body;
    b["profile_id"] = 33;
    return server->patch("/api/forecast/custom-rows/u", b);
  };
  // A patch without any field succeeds and changes nothing.
  EXPECT_EQ(patch(json::object()).body, json::parse(R"({"success": true})"));
  EXPECT_EQ(stored_row(33, "u"), json({"Expenses", "Old", "Home", "", "", "Custom"}));
  // Empty text is a value and is written, while null means leave as it is, so the category stays
  // Home. The placeholder that a blank vendor gets on creation is not applied here.
  EXPECT_EQ(patch({{"vendor", ""}, {"category", nullptr}}).status, 200);
  EXPECT_EQ(stored_row(33, "u"), json({"Expenses", "", "Home", "", "", "Custom"}));
  // POST to the row's path updates as PATCH does.
  EXPECT_EQ(server->post("/api/forecast/custom-rows/u", {{"profile_id", 33}, {"category", " Car "}}).status, 200);
  EXPECT_EQ(stored_row(33, "u"), json({"Expenses", "", "Car", "", "", "Custom"}));
  // The same id in another context is not this row.
  auto other = patch({{"vendor", "X"}, {"preset_scenario", "Base - Stable"}});
  // The preset is part of what identifies the row, not a field to change: the patch looks for u
  // under the other preset, finds none and writes nothing.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, json::parse(R"({"success": false, "error": "custom row not found"})"));
  EXPECT_EQ(stored_row(33, "u")[1], "");
}

TEST_F(ForecastCustomRowsBalanceTest, ADeleteTakesTheRowAndItsValuesOfTheContextOnly) {
  server->add_profile(34, "Deletes");
  ASSERT_EQ(server->post("/api/forecast/custom-rows", {{"profile_id", 34}, {"id", "d"}, {"metric", "Income"}}).status,
            200);
  add_value(34, "", "d", 1.0);
  // A value with the same row id in another version, which the delete must leave alone.
  add_value(34, "other", "d", 2.0);
  // Deleting an id that does not exist still succeeds, unlike patching one, which gives 404.
  EXPECT_EQ(server->del("/api/forecast/custom-rows/nothing", {{"profile_id", 34}}).body,
            json::parse(R"({"success": true})"));
  // Here the profile comes in the query and there is no body; the call above sends it in the body.
  // Both ways work.
  EXPECT_EQ(server->del("/api/forecast/custom-rows/d?profile_id=34").body, json::parse(R"({"success": true})"));
  EXPECT_TRUE(stored_row(34, "d").is_null());
  EXPECT_EQ(values_of(34, "", "d"), 0);
  EXPECT_EQ(values_of(34, "other", "d"), 1);
}

TEST_F(ForecastCustomRowsBalanceTest, RequestsWithoutASelectionWorkInTheSavedOne) {
  server->add_profile(35, "Selected");
  server->add_dimensions(35);
  ASSERT_EQ(server->post("/api/forecast/custom-rows", {{"profile_id", 35}, {"id", "s"}, {"metric", "Income"}}).status,
            200);
  // No selection was posted, so the saved one is stored as the key, its dimensions joined by a
  // bar.
  EXPECT_EQ(stored_row(35, "s")[4], "housing=Own|kids=2");
  EXPECT_EQ(list("profile_id=35"), json({"s"}));
  // An empty selection falls back to the saved one, so the row is still found. A selection that
  // names another housing is a context of its own and lists nothing.
  EXPECT_EQ(list("profile_id=35&scenario_selection=" + url_encode("{}")), json({"s"}));
  EXPECT_EQ(list("profile_id=35&scenario_selection=" + url_encode(R"({"housing": "Rent"})")), json::array());
  EXPECT_EQ(server->patch("/api/forecast/custom-rows/s", {{"profile_id", 35}, {"vendor", "Mine"}, {"scenario_selection", "{}"}})
                .status,
            200);
  EXPECT_EQ(stored_row(35, "s")[1], "Mine");
  // The selection may be a JSON object, as here, or text holding one, as in the patch above.
  EXPECT_EQ(server->del("/api/forecast/custom-rows/s", {{"profile_id", 35}, {"scenario_selection", json::object()}}).status,
            200);
  EXPECT_TRUE(stored_row(35, "s").is_null());
}

// ---- balance rules ----

TEST_F(ForecastCustomRowsBalanceTest, BalanceRuleItemsAreCleanedAndStoredInPostedOrder) {
  server->add_profile(36, "Balances");
  // Items with an unusable id are dropped, a blank id gives way to rule_id, and the rest are
  // normalised. The mode decides which figure survives: r1 is a value, so its percent of 10
  // becomes null, and r2 is a percent_of, so its value of 5 does. An unknown account, as savings,
  // becomes checking, and an unknown basis of a percent_of becomes income.
  json items = json::parse(R"([
    {"id": " r1 ", "account": "Checking", "minmax": "MIN", "mode": "value", "value": "1500", "percent": "10"},
    {"rule_id": "r2", "account": "savings", "minmax": " min ", "mode": "percent_of", "basis": "expenses",
     "value": 5, "percent": "12.5"},
    {"id": "", "rule_id": "r3", "account": "investment", "mode": "percent_of", "basis": "other"},
    {"account": "credit_card"},
    {"id": "  ", "account": "credit_card"},
    {"id": "r4", "account": " credit_card ", "value": ""},
    {"id": "r5", "value": "12,500.5", "basis": "income"}
  ])");
  auto r = server->post("/api/forecast/balance-rules", {{"profile_id", 36}, {"forecast_version", " v "}, {"items", items}});
  ASSERT_EQ(r.status, 200) << r.text;
  // Seven items were posted; the two credit_card ones with no id or a blank one are not counted.
  EXPECT_EQ(r.body, json::parse(R"({"success": true, "saved": 5})"));
  const OrderedJson expected = OrderedJson::parse(R"({"forecast_version": "v", "scenario_key": "", "items": [
    {"id": "r1", "account": "checking", "minmax": "max", "mode": "value", "basis": null, "value": 1500.0, "percent": null},
    {"id": "r2", "account": "checking", "minmax": "min", "mode": "percent_of", "basis": "expenses", "value": null, "percent": 12.5},
    {"id": "r3", "account": "investment", "minmax": "max", "mode": "percent_of", "basis": "income", "value": null, "percent": null},
    {"id": "r4", "account": "credit_card", "minmax": "max", "mode": "value", "basis": null, "value": null, "percent": null},
    {"id": "r5", "account": "checking", "minmax": "max", "mode": "value", "basis": null, "value": 12500.5, "percent": null}
  ]})");
  EXPECT_TRUE(same_typed(stored_rules(36), expected)) << stored_rules(36).dump();

  // An empty list stores a document without items.
  r = server->post("/api/forecast/balance-rules", {{"profile_id", 36}, {"items", json::array()}});
  EXPECT_EQ(r.body, json::parse(R"({"success": true, "saved": 0})"));
  // The lookup by profile now gives the document with the empty version, where before it gave that
  // of v.
  EXPECT_EQ(stored_rules(36), OrderedJson::parse(R"({"forecast_version": "", "scenario_key": "", "items": []})"));
}

// Reading the list is all or nothing: one item that cannot be read refuses the whole post, even
// when the items before it are good.
TEST_F(ForecastCustomRowsBalanceTest, BalanceRulesRefusedLeaveTheStoredDocumentAsItWas) {
  server->add_profile(37, "Refused balances");
  json good = json::parse(R"([{"id": "keep", "account": "investment"}])");
  ASSERT_EQ(server->post("/api/forecast/balance-rules", {{"profile_id", 37}, {"items", good}}).status, 200);
  const OrderedJson before = stored_rules(37);
  // Each a body the route cannot read: 400 naming the field.
  struct Case {
    json body;
    // The path counts items from 0 and the message counts rules from 1, so items[0].value goes
    // with "Balance rule 1".
    std::string field, error;
  } cases[] = {
      {json::object(), "items", "items must be a list, not null"},
      {{{"items", "r1"}}, "items", "items must be a list, not text"},
      {{{"items", {{"id", "x"}}}}, "items", "items must be a list, not an object"},
      {{{"items", json::array()}, {"forecast_version", 5}}, "forecast_version",
       "forecast_version must be text, not a number"},
      {{{"items", json::parse(R"([{"id": "x"}, {"id": "y", "account": 3}])")}}, "items[1].account",
       "items[1].account must be text, not a number"},
      {{{"items", json::parse(R"([{"id": 9}])")}}, "items[0].id", "items[0].id must be text, not a number"},
      // A list of ids is no list of rules: it replaced the stored ones with none.
      {{{"items", {"r1"}}}, "items[0]", "items[0] must be an object, not text"},
      {{{"items", json::parse(R"([{"id": "x"}, null])")}}, "items[1]", "items[1] must be an object, not null"},
      {{{"items", json::parse(R"([{"id": "x", "value": true}])")}}, "items[0].value",
       "Balance rule 1: The amount must be a number, not \u201ctrue\u201d."},
  };
  for (auto c : cases) {
    c.body["profile_id"] = 37;
    auto r = server->post("/api/forecast/balance-rules", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    // The parentheses around the object keep the preprocessor from taking its commas as separators
    // of macro arguments.
    EXPECT_EQ(r.body, (json{{"success", false}, {"error", c.error}, {"field", c.field}})) << c.body.dump();
  }
  EXPECT_EQ(stored_rules(37), before);
}

TEST_F(ForecastCustomRowsBalanceTest, CapsNoHouseholdHasAreRefusedNamingTheRule) {
  server->add_profile(39, "Bounded balances");
  json good = json::parse(R"([{"id": "keep", "account": "investment", "value": 1000}])");
  ASSERT_EQ(server->post("/api/forecast/balance-rules", {{"profile_id", 39}, {"items", good}}).status, 200);
  const OrderedJson before = stored_rules(39);
  // Each bad item is posted second, behind a good one, so that the error must find the right rule:
  // items[1] in the path, rule 2 in the text. 1e308 fits a double and fails on the bound, while
  // 1e400 is past what a double can hold and is refused as no number at all.
  struct Case {
    json item;
    const char* error;
    const char* field = "items[1].value";
  } cases[] = {
      {{{"id", "a"}, {"value", "12,5"}},
       "Balance rule 2: The amount \u201c12,5\u201d has a comma that is not a thousands separator: write a decimal "
       "point (12.5), or commas only between groups of three digits (12,500)."},
      {{{"id", "a"}, {"value", 1e308}},
       "Balance rule 2: The amount 1e+308 is beyond what a household's forecast can hold: enter a number between "
       "\u22121,000,000,000,000 and 1,000,000,000,000."},
      {{{"id", "a"}, {"mode", "percent_of"}, {"percent", "1e13"}},
       "Balance rule 2: The percentage 1e13 is beyond what a household's forecast can hold: enter a number between "
       "\u22121,000,000,000,000 and 1,000,000,000,000.",
       "items[1].percent"},
      {{{"id", "a"}, {"value", "1e400"}}, "Balance rule 2: The amount must be a number, not \u201c1e400\u201d."},
      {{{"id", "a"}, {"value", "lots"}}, "Balance rule 2: The amount must be a number, not \u201clots\u201d."},
  };
  for (const auto& c : cases) {
    json items = json::array({{{"id", "first"}, {"value", 5}}, c.item});
    auto r = server->post("/api/forecast/balance-rules", {{"profile_id", 39}, {"items", items}});
    EXPECT_EQ(r.status, 400) << c.item.dump();
    EXPECT_EQ(r.body, json({{"success", false}, {"error", c.error}, {"field", c.field}})) << c.item.dump();
  }
  EXPECT_EQ(stored_rules(39), before);
}

TEST_F(ForecastCustomRowsBalanceTest, SavedBalanceRulesRecordTheSelectionAndTheNextReadFollowsThem) {
  server->add_profile(38, "Recorded");
  server->add_dimensions(38);
  ASSERT_EQ(server->post("/api/forecast/balance-rules", {{"profile_id", 38}, {"items", json::array()}}).status, 200);
  // The post named no selection, so the document records the saved one.
  EXPECT_EQ(stored_rules(38)["scenario_key"], "housing=Own|kids=2");

  // Profile 1 has balances: nothing into checking moves its money elsewhere,
  // where the yields earn on it, so the forecast grows beside the new split.
  auto before = server->get("/api/forecast?profile_id=1");
  ASSERT_EQ(before.status, 200);
  // A reference into the first answer, which has to stay alive until the comparisons below.
  const auto& b0 = before.body["forecast_by_day"]["balance_breakdown_by_day"];
  ASSERT_FALSE(b0.empty());
  // The first rule has no minmax and so is a maximum: a cap of 0 on checking, with the rest going
  // to investment.
  json items = json::parse(R"([{"id": "c", "account": "checking", "mode": "value", "value": 0},
                               {"id": "i", "account": "investment"}])");
  ASSERT_EQ(server->post("/api/forecast/balance-rules", {{"profile_id", 1}, {"items", items}}).status, 200);
  auto after = server->get("/api/forecast?profile_id=1");
  const auto& b1 = after.body["forecast_by_day"]["balance_breakdown_by_day"];
  ASSERT_EQ(b1.size(), b0.size());
  EXPECT_NE(b1.back()["checking_balance"], b0.back()["checking_balance"]);
  // The margin of 1.0 keeps a mere rounding difference from passing as growth.
  EXPECT_GT(b1.back()["total_balance"].get<double>(), b0.back()["total_balance"].get<double>() + 1.0);
  // The plain read is the forecast the new rules give.
  auto rebuilt = server->get("/api/forecast?profile_id=1&refresh=1");
  EXPECT_EQ(after.body["forecast_by_day"], rebuilt.body["forecast_by_day"]);
}

}  // namespace
}  // namespace corvane::testing
