// Forecast edits of the real program, read as the yearly amounts a person
// sees: edits of some years of a line, edits laid over each other and
// deleted, edits refused before anything is stored, and the forecast
// following the ledger (marks, categories, uploads) before and after a save.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "common/clock.h"
#include "forecast_api_support.h"
#include "forecast_scratch.h"

namespace corvane::testing {
namespace {


class ForecastEditsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ForecastServer(clock_at_noon_today()); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->ok()); }

  // One line's yearly amounts (or a whole metric's when `child` is null) in
  // the month rows of a forecast read.
  static Years yearly(const json& answer, const std::string& type, const char* child = nullptr) {
    Years out;
    for (const auto& r : answer["forecast_by_day"]["data"]) {
      if (r.value("type", "") != type) continue;
      if (child && r.value("child", "") != child) continue;
      out[std::stoi(r["day"].get<std::string>().substr(0, 4))] += r["amount"].is_number() ? r["amount"].get<double>() : 0;
    }
    return out;
  }
  static Years salary(const std::string& query = "refresh=1") {
    auto r = server->get("/api/forecast?profile_id=1&" + query);
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 500);
    return yearly(r.body, "Income", "seed_income");
  }
  static json edit(const std::string& from, const std::string& to, const json& value) {
    return {{"profile_id", 1},
            {"mode", "absolute_value"},
            {"value", value},
            {"target",
             {{"metric", "Income"}, {"category", "Salary"}, {"child", "seed_income"}, {"period_type", "year"},
              {"from", from}, {"to", to}}}};
  }
  static std::string newest_rule_id() {
    json live = server->get("/api/forecast/parameters?profile_id=1").body["live_parameters"];
    std::string id;
    for (const auto& r : live)
      if (r["id"].get<std::string>().rfind("param_", 0) == 0) id = r["id"];
    return id;
  }
  static void expect_years(const Years& got, const Years& want, const std::string& step) {
    ASSERT_EQ(got.size(), want.size()) << step;
    for (const auto& [y, v] : want) EXPECT_NEAR(got.at(y), v, 1e-6) << step << ", year " << y;
  }

  static inline ForecastServer* server = nullptr;
  const int year = clock::current_year();
  const int last = year + 50;
};

TEST_F(ForecastEditsTest, AnEditOfSomeYearsKeepsEveryOtherYearAndDeletingItBringsThemBack) {
  const Years seed = salary();
  ASSERT_EQ(seed.size(), 51u);
  ASSERT_GT(seed.at(year + 5), 60000.0);  // last year's salary, grown with inflation

  struct Case {
    std::string from, to;
    double value;
  } cases[] = {
      {std::to_string(year + 4), std::to_string(year + 4), 100000},  // one year in the middle
      {std::to_string(year + 2), "@end_year", 90000},                // from a later year to the end
      {"@current_year", std::to_string(year + 1), 70000},            // the first years
  };
  for (const auto& c : cases) {
    const std::string step = c.from + " to " + c.to;
    auto r = server->post("/api/forecast/override", edit(c.from, c.to, c.value));
    ASSERT_EQ(r.status, 200) << r.text.substr(0, 500);
    Years want = seed;
    const int a = c.from == "@current_year" ? year : std::stoi(c.from);
    const int b = c.to == "@end_year" ? last : std::stoi(c.to);
    for (int y = a; y <= b; ++y) want[y] = c.value;
    // The answer of the override and the next read agree.
    Years answered;
    for (const auto& row : r.body["forecast_by_year"]["data"])
      if (row["type"] == "Income" && row["child"] == "seed_income") answered[row["year"].get<int>()] += row["amount"].get<double>();
    expect_years(answered, want, step + " (answer)");
    expect_years(salary(""), want, step);

    const std::string id = newest_rule_id();
    ASSERT_EQ(server->del("/api/forecast/parameters/" + id, {{"profile_id", 1}}).status, 200);
    expect_years(salary(), seed, step + " deleted");
  }
}

TEST_F(ForecastEditsTest, EditsOfOneLineComposeAndADeleteShowsWhatLayBeneath) {
  const Years seed = salary();
  const int y2 = year + 2, y5 = year + 5, y9 = year + 9;
  auto years = [&](std::initializer_list<std::tuple<int, int, double>> spans) {
    Years want = seed;
    for (auto [a, b, v] : spans)
      for (int y = a; y <= b; ++y) want[y] = v;
    return want;
  };
  std::vector<std::string> ids;
  auto step = [&](const std::string& from, const std::string& to, double value) {
    ASSERT_EQ(server->post("/api/forecast/override", edit(from, to, value)).status, 200);
    ids.push_back(newest_rule_id());
  };

  step(std::to_string(y2), "@end_year", 90000);
  expect_years(salary(""), years({{y2, last, 90000}}), "first edit");
  step(std::to_string(y9), "@end_year", 120000);
  expect_years(salary(""), years({{y2, y9 - 1, 90000}, {y9, last, 120000}}), "second edit");
  step(std::to_string(y5), std::to_string(y5), 50000);
  expect_years(salary(""), years({{y2, y9 - 1, 90000}, {y5, y5, 50000}, {y9, last, 120000}}), "third edit");
  // Deleting the second edit shows the first beneath it; the third stays.
  ASSERT_EQ(server->del("/api/forecast/parameters/" + ids[1], {{"profile_id", 1}}).status, 200);
  expect_years(salary(), years({{y2, last, 90000}, {y5, y5, 50000}}), "second deleted");

  for (const std::string& id : {ids[0], ids[2]})
    ASSERT_EQ(server->del("/api/forecast/parameters/" + id, {{"profile_id", 1}}).status, 200);
  expect_years(salary(), seed, "all deleted");
}

TEST_F(ForecastEditsTest, AnEditOfAnInvestmentReturnLineOutlastsTheReturnPass) {
  // The seed's stock returns are computed after every other rule, on the
  // simulated balance; an edit listed after them keeps its years.
  auto stocks = [&](const std::string& query) {
    auto r = server->get("/api/forecast?profile_id=1&" + query);
    EXPECT_EQ(r.status, 200);
    return yearly(r.body, "Investments Net Income", "seed_stocks");
  };
  const Years before = stocks("refresh=1");
  json body = edit(std::to_string(year + 3), std::to_string(year + 3), 5000);
  body["target"]["metric"] = "Investments Net Income";
  body["target"]["category"] = "Stocks";
  body["target"]["child"] = "seed_stocks";
  ASSERT_EQ(server->post("/api/forecast/override", body).status, 200);
  const Years after = stocks("");
  EXPECT_NEAR(after.at(year + 3), 5000.0, 1e-6);
  for (int y = year; y < year + 3; ++y) EXPECT_NEAR(after.at(y), before.at(y), 1e-6) << y;
  ASSERT_EQ(server->del("/api/forecast/parameters/" + newest_rule_id(), {{"profile_id", 1}}).status, 200);
  expect_years(stocks("refresh=1"), before, "deleted");
}

TEST_F(ForecastEditsTest, PayloadsTheEngineCannotApplyAreRefusedBeforeAnythingIsStored) {
  // The rule file is compared whole, so the Sample's background seeding (its
  // demo rules share the file) must have written it first.
  ASSERT_TRUE(server->process().wait_for_stdout("[scenario-background]", std::chrono::seconds(300)))
      << server->process().out();
  const Years before = salary();
  const std::string rules_before = server->settled_live_rules();
  const std::string y = std::to_string(year + 4);
  auto with = [&](std::function<void(json&)> change) {
    json p = edit(y, y, 1000);
    change(p);
    return p;
  };
  struct Case {
    const char* what;
    json payload;
    const char* field;
  } cases[] = {
      {"metric Savings", with([](json& p) { p["target"]["metric"] = "Savings"; }), "target.metric"},
      {"metric 5", with([](json& p) { p["target"]["metric"] = 5; }), "target.metric"},
      {"mode bogus", with([](json& p) { p["mode"] = "bogus"; }), "mode"},
      {"op_mode bogus", with([](json& p) {
         p["mode"] = "absolute_growth";
         p["op_mode"] = "bogus";
         p["op_value"] = 3;
       }), "op_mode"},
      {"from empty", with([](json& p) { p["target"]["from"] = ""; }), "target.from"},
      {"from not a year", with([](json& p) { p["target"]["from"] = "soon"; }), "target.from"},
      {"to not a year", with([](json& p) { p["target"]["to"] = "later"; }), "target.to"},
      {"to a bad token", with([](json& p) { p["target"]["to"] = "@end_year+99999999999999999999"; }), "target.to"},
      {"value not a number", with([](json& p) { p["value"] = "abc"; }), "value"},
      {"value missing", with([](json& p) { p.erase("value"); }), "value"},
      {"growth without a rate", with([](json& p) { p["mode"] = "absolute_growth"; }), "op_value"},
      {"years before this one", with([&](json& p) {
         p["target"]["from"] = std::to_string(year - 3);
         p["target"]["to"] = std::to_string(year - 1);
       }), "target.from"},
      // Names past 200 characters would be kept in the rule file and echoed
      // at every read.
      {"a category of 10,000 characters",
       with([](json& p) { p["target"]["category"] = std::string(10000, 'c'); }), "target.category"},
      {"a line of 201 characters", with([](json& p) { p["target"]["child"] = std::string(201, 'l'); }),
       "target.child"},
      {"a source category of 201 characters", with([](json& p) {
         p["mode"] = "percentage_of";
         p["source"] = {{"table", "forecast"}, {"metric", "Income"}, {"category", std::string(201, 's')}};
       }), "source.category"},
  };
  for (const auto& c : cases) {
    for (const char* route : {"/api/forecast/override", "/api/forecast/preview"}) {
      SCOPED_TRACE(std::string(c.what) + " " + route);
      auto r = server->post(route, c.payload);
      EXPECT_EQ(r.status, 400) << r.text.substr(0, 300);
      EXPECT_EQ(r.body["success"], false);
      EXPECT_EQ(r.body["field"], c.field);
      const std::string why = r.body.value("error", "");
      // Plain words: a sentence, not an engine's message or a traceback.
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(why.find("Traceback"), std::string::npos) << why;
      EXPECT_EQ(why.find("is required"), std::string::npos) << why;
      EXPECT_FALSE(r.body.contains("traceback"));
    }
  }
  auto r = server->post("/api/forecast/override", cases[12].payload);
  EXPECT_EQ(r.body["error"], "The category \u201c" + std::string(100, 'c') +
                                 "\u2026\u201d is 10000 characters long; it can hold at most 200.");
  EXPECT_EQ(read_text(server->live_rules()), rules_before);
  expect_years(salary(), before, "after the refusals");
}

TEST_F(ForecastEditsTest, TheNextReadFollowsEachLedgerChangeBeforeAndAfterASave) {
  // A line that reads the rent's category from last year's actuals, so that
  // a category change moves the expenses.
  const auto categories = server->query(
      "SELECT DISTINCT cashflow_category FROM all_actual_transactions WHERE profile_id = 1 AND description LIKE "
      "'LANDLORD%'");
  ASSERT_EQ(categories.row_count(), 1u);
  const std::string rent_category = categories.row(0)[0].text().value_or("");
  ASSERT_EQ(server->post("/api/forecast/override",
                         {{"profile_id", 1},
                          {"mode", "absolute_growth"},
                          {"op_mode", "growth_rate"},
                          {"op_value", 0},
                          {"target",
                           {{"metric", "Expenses"}, {"category", "Housing"}, {"child", "Rent"}, {"period_type", "year"},
                            {"from", "@current_year"}, {"to", "@end_year"}}},
                          {"source",
                           {{"table", "actuals"}, {"metric", "expenses"}, {"category", rent_category},
                            {"from", "-1"}, {"to", "-1"}}}})
                .status,
            200);
  auto expenses = [&](const std::string& query) {
    auto r = server->get("/api/forecast?profile_id=1" + query);
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    return yearly(r.body, "Expenses");
  };
  auto hashes = [&](const char* like) {
    json ids = json::array();
    const Table t = server->query(fmt::format(
        "SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND description LIKE '{}'", like));
    for (const auto& row : t.rows()) ids.push_back(*row[0].text());
    return ids;
  };
  Years shown = expenses("");
  auto expect_followed = [&](const std::string& step, bool with_refresh = false) {
    const Years scratch = rebuilt_from_scratch(server->db(), server->live_rules(), 1, {}, "Expenses");
    const Years next = expenses("");
    EXPECT_GT(std::abs(next.at(year) - shown.at(year)), 1.0) << step << ": the change moved nothing";
    expect_years(next, scratch, step);
    if (with_refresh) expect_years(expenses("&refresh=1"), scratch, step + " (refresh)");
    shown = next;
  };

  ASSERT_EQ(server->post("/api/mark-transfer", {{"profile_id", 1}, {"hash_ids", hashes("CORNER GROCER%")}}).status, 200);
  expect_followed("transfer mark");
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 1}}).status, 200);

  ASSERT_EQ(server->post("/api/cashflow/transaction/reassign",
                         {{"profile_id", 1}, {"metric", "Expenses"}, {"category", "Elsewhere"},
                          {"hash_ids", hashes("LANDLORD%")}})
                .status,
            200);
  expect_followed("category change after a save", true);
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 1}}).status, 200);

  std::string csv = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  for (int m = 1; m <= 12; ++m)
    csv += fmt::format("DEBIT,{:02}/20/{},TOWN GYM,-300,ACH,{},\n", m, year - 1, 5000 - 300 * m);
  httplib::MultipartFormDataItems items{{"file", csv, "gym.csv", "text/csv"},
                                        {"institution_name", "Chase", "", ""},
                                        {"account_type", "checking_account", "", ""}};
  auto up = server->post_form("/api/upload-transactions?profile_id=1", items);
  ASSERT_EQ(up.status, 200) << up.text;
  expect_followed("upload after a save");

  // A change that no read followed before the server stopped is followed by
  // the next server's first read, though a saved forecast is stored.
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 1}}).status, 200);
  ASSERT_EQ(server->post("/api/mark-transfer", {{"profile_id", 1}, {"hash_ids", hashes("TOWN GYM%")}}).status, 200);
  server->restart();
  ASSERT_TRUE(server->ok());
  expect_followed("transfer mark before a restart");
}

TEST_F(ForecastEditsTest, WhatSaveHasToWriteFollowsTheServerAndAPreviewStoresNothingOnASalaryReadFromWholeMonths) {
  auto unsaved = [&] {
    auto r = server->get("/api/data/status?profile_id=1");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.value("forecast_unsaved", true);
  };
  // The stored forecast as a person would read it back: rows and sums.
  auto stored = [&] {
    return server
        ->query(
            "SELECT (SELECT COUNT(*) || ':' || TOTAL(amount) FROM forecast_by_day_user WHERE profile_id = 1) "
            "|| '/' || (SELECT COUNT(*) || ':' || TOTAL(amount) FROM forecast_by_year_user WHERE profile_id = 1)")
        .row(0)[0]
        .text()
        .value_or("");
  };
  auto stored_salary = [&](int y) {
    return server
        ->query(fmt::format("SELECT TOTAL(amount) FROM forecast_by_year_user WHERE profile_id = 1 AND year = {} "
                            "AND type = 'Income' AND child = 'seed_income'",
                            y))
        .row(0)[0]
        .number()
        .value_or(-1);
  };
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 1}}).status, 200);
  EXPECT_FALSE(unsaved()) << "just saved";
  // Last year's salary: the suite's statements, shorter than a year, end in
  // December (on a day that depends on what earlier cases uploaded), so the
  // months they cover whole, January to November, stand in for it: 11 x
  // 5,000 x 12 / 11 = 60,000; later years grow 2 % a year.
  const double seed_y2 = salary("").at(year + 2);
  ASSERT_NEAR(seed_y2, 60000 * 1.02 * 1.02 * 1.02, 0.005);  // 63,672.48

  // An edit: held, not stored; reads (as a reload's) say so until a save.
  ASSERT_EQ(server->post("/api/forecast/override", edit(std::to_string(year + 2), "@end_year", 90000)).status, 200);
  const std::string rule = newest_rule_id();
  EXPECT_TRUE(unsaved()) << "after an edit";
  EXPECT_NEAR(salary("").at(year + 2), 90000, 1e-6);
  EXPECT_TRUE(unsaved()) << "a read saves nothing";
  EXPECT_NEAR(stored_salary(year + 2), seed_y2, 1e-6);

  // A preview of year+3 growing 10 % from the year before is laid over the
  // forecast shown (year+2 at 90,000 by the unsaved edit, not the stored
  // seed figure): 90,000 x (1 + 10 % + 2 % inflation) = 100,800. It stores nothing.
  const std::string before = stored();
  json grow = edit(std::to_string(year + 3), std::to_string(year + 3), 0);
  grow["mode"] = "absolute_growth";
  grow["source"] = {{"table", "forecast"}, {"metric", "income"}, {"category", "Salary"}, {"child", "seed_income"},
                    {"agg", "sum"}, {"period_type", "year"}, {"from", "-1"}, {"to", "-1"}};
  grow["op_mode"] = "growth_rate";
  grow["op_value"] = 10;
  auto preview = server->post("/api/forecast/preview", grow);
  ASSERT_EQ(preview.status, 200) << preview.text.substr(0, 300);
  Years previewed;
  for (const auto& row : preview.body["forecast_by_year"]["data"])
    if (row["type"] == "Income" && row["child"] == "seed_income")
      previewed[row["year"].get<int>()] += row["amount"].get<double>();
  EXPECT_NEAR(previewed.at(year + 3), 100800, 1e-6);
  EXPECT_EQ(stored(), before) << "a preview stores nothing";
  EXPECT_TRUE(unsaved()) << "the edit is still the one to save";
  EXPECT_NEAR(salary("").at(year + 3), 90000, 1e-6) << "the preview is not kept";

  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 1}}).status, 200);
  EXPECT_FALSE(unsaved());
  EXPECT_NEAR(stored_salary(year + 2), 90000, 1e-6);
  // A rebuild that gives what is stored leaves nothing to save.
  EXPECT_NEAR(salary("refresh=1").at(year + 2), 90000, 1e-6);
  EXPECT_FALSE(unsaved()) << "rebuilt as stored";

  // A ledger change drops the held forecast; the next read rebuilds it from
  // the ledger as it is, which Save then has to write.
  // (The groceries' mark is turned over, whatever an earlier case left.)
  const Table grocer = server->query(
      "SELECT hash_id, COALESCE(is_transfer, 0) FROM all_actual_transactions WHERE profile_id = 1 AND description "
      "LIKE 'CORNER GROCER%'");
  ASSERT_EQ(grocer.row_count(), 12u);
  json ids = json::array();
  for (const auto& row : grocer.rows()) ids.push_back(*row[0].text());
  const bool was_transfer = grocer.row(0)[1].number().value_or(0) != 0;
  ASSERT_EQ(
      server->post("/api/mark-transfer", {{"profile_id", 1}, {"hash_ids", ids}, {"is_transfer", !was_transfer}}).status,
      200);
  // Right after the change, before any read, the state says so: every tab
  // and a reload agree that the forecast shown is no longer the stored one.
  EXPECT_TRUE(unsaved()) << "the ledger changed under a saved forecast";
  (void)salary("");
  EXPECT_TRUE(unsaved()) << "rebuilt after the ledger changed";
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 1}}).status, 200);
  EXPECT_FALSE(unsaved());

  ASSERT_EQ(server->del("/api/forecast/parameters/" + rule, {{"profile_id", 1}}).status, 200);
  ASSERT_EQ(
      server->post("/api/mark-transfer", {{"profile_id", 1}, {"hash_ids", ids}, {"is_transfer", was_transfer}}).status,
      200);
  (void)salary("");
  ASSERT_EQ(server->post("/api/forecast/save", {{"profile_id", 1}}).status, 200);
}

TEST_F(ForecastEditsTest, CustomRowIdsTravelInAPathSegmentOrAreRefused) {
  // An id with "/" could never be named in the path of a change.
  auto r = server->post("/api/forecast/custom-rows", {{"profile_id", 1}, {"id", "a/b"}, {"metric", "Income"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.value("error", "").find("/"), std::string::npos);
  EXPECT_EQ(server->count("SELECT COUNT(*) FROM forecast_custom_rows WHERE id = 'a/b'"), 0);

  // Other characters travel percent-encoded, both ways.
  const std::string id = "gym & pool? 50% #1";
  ASSERT_EQ(server->post("/api/forecast/custom-rows", {{"profile_id", 1}, {"id", id}, {"metric", "Expenses"}}).status, 200);
  EXPECT_EQ(server->patch("/api/forecast/custom-rows/" + url_encode(id), {{"profile_id", 1}, {"vendor", "Gym"}}).status, 200);
  EXPECT_EQ(server->count("SELECT COUNT(*) FROM forecast_custom_rows WHERE vendor = 'Gym'"), 1);
  EXPECT_EQ(server->del("/api/forecast/custom-rows/" + url_encode(id), {{"profile_id", 1}}).status, 200);
  EXPECT_EQ(server->count("SELECT COUNT(*) FROM forecast_custom_rows WHERE profile_id = 1"), 0);
}

}  // namespace
}  // namespace corvane::testing
