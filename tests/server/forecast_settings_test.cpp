/*
 * Drives the forecast settings route of a live app over HTTP, with a database of its own for each
 * test. Most tests write through post() or post_ok() and read back through get(), so that the
 * answer to a write and the stored row are both checked; others call the engine-side functions
 * directly on the same database file. Where the state cannot be reached by the route, a second
 * SQLite connection makes it: a deleted option, an old table, a write from elsewhere. Routes must
 * be registered before the app is built, and a test uses a profile id of its own so that its rows
 * start out absent.
 */
#include "server/forecast_settings.h"

#include <gtest/gtest.h>

#include "appstate/forecast_ui_parameters.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "dimension_fixture.h"
#include "live_app.h"
#include "server/http.h"

namespace corvane::server {
namespace {

using testing::HooksGuard;
using testing::LiveApp;
using testing::TempDatabase;

// The members are built in the order they are declared and torn down in reverse, so the order is
// part of the setup: the routes before the app, the app before the client made from it. GoogleTest
// builds a new fixture for each test, hence a new database too.
class ForecastSettingsTest : public ::testing::Test {
 protected:
  json get(std::int64_t profile) {
    auto r = http.Get("/api/forecast/ui-parameters?profile_id=" + std::to_string(profile));
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    return json::parse(r->body)["parameters"];
  }
  httplib::Result post(const json& body) {
    return http.Post("/api/forecast/ui-parameters", body.dump(), "application/json");
  }
  // Answers the settings as the write reports them, which is not the same object as get() gives:
  // the write's answer has no updated_at.
  json post_ok(json body) {
    auto r = post(body);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << body.dump() << " -> " << r->body;
    return json::parse(r->body)["parameters"];
  }
  void add_dimensions(std::int64_t profile) { testing::add_housing_and_kids(db.path(), profile); }

  HooksGuard hooks_guard;
  // The comma expression runs the registration for its effect and then yields true; the flag
  // exists only to give that call a place among the member initialisers. Moved below `app`, it
  // would run too late.
  bool routes_bound = (register_forecast_settings_routes(), true);  // before the app is built
  TempDatabase db;
  LiveApp app;
  httplib::Client http = app.client();
  const int year = clock::current_year();
};

// Each case runs on a profile without a saved row, so an expected value can come only from the
// body sent or from a default.
TEST_F(ForecastSettingsTest, EachSettingFallsBackOrClampsAsDocumented) {
  // `field` is the name the setting is answered under, whichever alias the body used. Bounds
  // follow the running year: in 2026 a plan end of 1990 becomes 2026, and 2326 becomes 2226. Blank
  // text counts as no value (inflation 2.0, year null), and a fractional number is cut, year +
  // 10.9 to year + 10.
  struct Case {
    json body;
    std::string field;
    json expected;
  } cases[] = {
      {{{"inflation_pct", 150}}, "inflation_pct", 100.0},
      {{{"inflation_percent", " -5 "}}, "inflation_pct", 0.0},
      {{{"inflation", " "}}, "inflation_pct", 2.0},
      {{{"inflation_pct", nullptr}, {"inflation", 7}}, "inflation_pct", 2.0},  // first present key wins
      {{{"inflation_pct", "3.25"}}, "inflation_pct", 3.25},
      {{{"plan_end_year", 1990}}, "plan_end_year", year},
      {{{"plan_end_year", year + 300}}, "plan_end_year", year + 200},
      {{{"plan_end_year", " 2090 "}}, "plan_end_year", std::min(std::max(2090, year), year + 200)},
      {{{"plan_end_year", year + 10.9}}, "plan_end_year", year + 10},
      {{{"plan_end_year", ""}}, "plan_end_year", nullptr},
      {{{"birthdate", "1980-05-06T10:30:00"}}, "birthdate_ymd", "1980-05-06"},
      {{{"birthdate_ymd", "2023-13-45"}}, "birthdate_ymd", "2023-13-45"},  // only the form is checked
      {{{"birthdate_ymd", "  "}}, "birthdate_ymd", ""},
      {{{"preset_scenario", ""}}, "preset_scenario", "Custom"},
      {{{"presetScenario", "  Base - Stable  "}}, "preset_scenario", "Base - Stable"},
      {{{"preset", std::string(200, 'p')}}, "preset_scenario", std::string(120, 'p')},
      {{{"forecastVersion", std::string(130, 'v')}}, "forecast_version", std::string(120, 'v')},
      {{{"forecast_version", nullptr}}, "forecast_version", ""},
      {{{"forecast_version", 7}}, "forecast_version", "7"},
      {{{"balance_basis", " IMPLIED "}}, "balance_basis", "implied"},
      {{{"balanceBasis", "projected"}}, "balance_basis", "actuals"},
      {{{"balance_basis", nullptr}}, "balance_basis", "actuals"},
      {{{"show_inflation", "adjusted"}}, "inflation_adjusted", 1},
      {{{"show_inflation", " Not_Adjusted "}}, "inflation_adjusted", 0},
      {{{"show_inflation", 0}}, "inflation_adjusted", 0},
      {{{"show_inflation", true}}, "inflation_adjusted", 1},
      {{{"inflation_adjusted", "Off"}, {"show_inflation", "yes"}}, "inflation_adjusted", 0},
      {{{"inflation_adjusted", 1.5}}, "inflation_adjusted", 1},
  };
  // Incremented before use, so the cases take profiles 101 to 128 and stay clear of profile 200
  // below.
  std::int64_t profile = 100;
  for (auto& c : cases) {
    // A copy, so that the failure messages show the case without the added profile id.
    json body = c.body;
    body["profile_id"] = ++profile;
    json written = post_ok(body);
    EXPECT_EQ(written[c.field], c.expected) << c.body.dump();
    json read = get(profile);
    EXPECT_EQ(read[c.field], c.expected) << c.body.dump();
  }
  // A value that is none of its setting's kind is refused, naming the key,
  // and nothing is written: it once fell back (a year to none, clearing the
  // saved one).
  post_ok({{"profile_id", 200}, {"plan_end_year", year + 40}, {"inflation_pct", 3.0}});
  // The saved values differ from the defaults (inflation 3.0, not 2.0; a year, not null), so a
  // refused body that still reset a setting would show in the comparison after the loop.
  const json saved = get(200);
  // `field` is the key as the client sent it, "inflation" or "birthdate", not the name it is
  // stored under. The line to the cases above is fine: a blank inflation falls back but "abc" is
  // refused, and the number year + 10.9 is cut but the text "2090.5" is refused.
  struct Refused {
    json body;
    std::string field;
  } refused[] = {{{{"inflation", "abc"}}, "inflation"},
                 {{{"plan_end_year", "2090.5"}}, "plan_end_year"},
                 {{{"retirement_year", true}}, "retirement_year"},
                 {{{"inflation_adjusted", "maybe"}}, "inflation_adjusted"},
                 {{{"show_inflation", "2"}}, "show_inflation"},
                 {{{"birthdate", 19800506}}, "birthdate"},
                 {{{"preset_scenario", true}}, "preset_scenario"},
                 {{{"scenario_selection", "{broken"}}, "scenario_selection"}};
  for (const auto& r : refused) {
    json body = r.body;
    body["profile_id"] = 200;
    auto answer = post(body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << body.dump();
    // value() gives "" when the answer has no field, so that case fails the comparison instead of
    // throwing.
    EXPECT_EQ(json::parse(answer->body).value("field", ""), r.field) << answer->body;
  }
  EXPECT_EQ(get(200), saved);
}

TEST_F(ForecastSettingsTest, AbsentKeysKeepTheSavedSettings) {
  post_ok({{"profile_id", 2}, {"birthdate_ymd", "1985-03-04"}, {"plan_end_year", year + 40},
           {"inflation_pct", 3.0}, {"show_inflation", "on"}, {"preset", "Bad - Recession"},
           {"forecast_version", "v2"}, {"balance_basis", "implied"}});
  // Only inflation is sent; 150 is clamped to 100 while the rest must come from the row saved just
  // before.
  json p = post_ok({{"profile_id", 2}, {"inflation_pct", 150}});
  // Compared as a whole object, so a key added to or dropped from the write's answer fails here.
  // The selection is empty because profile 2 has no dimensions.
  EXPECT_EQ(p, json::parse(R"({"birthdate_ymd": "1985-03-04", "plan_end_year": )" + std::to_string(year + 40) +
                           R"(, "retirement_year": null, "inflation_pct": 100.0, "inflation_adjusted": 1,
                           "preset_scenario": "Bad - Recession", "forecast_version": "v2",
                           "scenario_selection": {}, "balance_basis": "implied"})"));
  // A present empty birthday clears it; a present year that gives null clears it.
  p = post_ok({{"profile_id", 2}, {"birthdate_ymd", ""}, {"plan_end_year", ""}});
  EXPECT_EQ(p["birthdate_ymd"], "");
  EXPECT_EQ(p["plan_end_year"], nullptr);
  // Still the clamped 100.0: the limit was applied before storing, and clearing other settings
  // leaves it alone.
  EXPECT_EQ(p["inflation_pct"], 100.0);
}

TEST_F(ForecastSettingsTest, BadInputAndNonObjectBodies) {
  // One way each to miss the form: a one-digit month, slashes, no separators, letters for digits.
  for (std::string bad : {"1980-1-01", "1980/05/06", "19800506", "abcd-ef-gh"}) {
    auto r = post({{"profile_id", 5}, {"birthdate_ymd", bad}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    // Text of the wrong form is answered without a "field" key, unlike a value of the wrong type
    // below.
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"success": false, "error": "birthdate_ymd must be YYYY-MM-DD"})"));
  }
  // updated_at tells a profile without a row from one whose row merely holds the defaults.
  EXPECT_EQ(get(5)["updated_at"], nullptr);  // nothing written

  // A birthday that is no text, and a body that is no object, are the
  // client's fault: 400 naming the field, nothing written.
  auto not_text = post({{"profile_id", 5}, {"birthdate_ymd", 19800506}});
  EXPECT_EQ(not_text->status, 400);
  EXPECT_EQ(json::parse(not_text->body),
            (json{{"success", false}, {"error", "birthdate_ymd must be text, not a number"}, {"field", "birthdate_ymd"}}));
  // The profile goes in the query, since a list has no key to carry it.
  auto list = http.Post("/api/forecast/ui-parameters?profile_id=5", "[1, 2]", "application/json");
  EXPECT_EQ(list->status, 400);
  EXPECT_EQ(json::parse(list->body),
            (json{{"success", false}, {"error", "The body must be a JSON object, not a list"}, {"field", ""}}));
  EXPECT_EQ(get(5)["updated_at"], nullptr);

  // A body not declared as JSON is not read: the row is created with the defaults.
  auto text = http.Post("/api/forecast/ui-parameters?profile_id=6", R"({"inflation_pct": 9})", "text/plain");
  ASSERT_EQ(text->status, 200);
  EXPECT_EQ(json::parse(text->body)["parameters"]["inflation_pct"], 2.0);
  // The values alone would look the same without a row; the timestamp shows that one was written.
  EXPECT_TRUE(get(6)["updated_at"].is_string());
}

TEST_F(ForecastSettingsTest, SelectionsAreSnappedOntoTheCurrentDimensions) {
  add_dimensions(3);
  EXPECT_EQ(get(3)["scenario_selection"], json::parse(R"({"housing": "Rent", "kids": "0"})"));
  // Dimensions belong to a profile: those added for 3 do not reach 4.
  EXPECT_EQ(get(4)["scenario_selection"], json::object());

  // " Housing " matches once trimmed and lower-cased, "9" is no option of kids and gives way to
  // the first one, "0", and pets is no dimension and is dropped.
  json p = post_ok({{"profile_id", 3}, {"scenario_selection", {{" Housing ", "Own"}, {"kids", "9"}, {"pets", "cat"}}}});
  EXPECT_EQ(p["scenario_selection"], json::parse(R"({"housing": "Own", "kids": "0"})"));
  // A selection may also come as JSON text. It replaces the saved one rather than merging with it:
  // housing was Own and, not being named, goes back to Rent.
  p = post_ok({{"profile_id", 3}, {"scenarioSelection", R"({"kids": "2"})"}});
  EXPECT_EQ(p["scenario_selection"], json::parse(R"({"housing": "Rent", "kids": "2"})"));
  p = post_ok({{"profile_id", 3}, {"inflation_pct", 1}});
  EXPECT_EQ(p["scenario_selection"], json::parse(R"({"housing": "Rent", "kids": "2"})"));

  // The stored selection names an option that no longer exists.
  {
    db::Connection c(db.path());
    c.exec("DELETE FROM scenario_dimension_options WHERE value = '2'");
  }
  EXPECT_EQ(get(3)["scenario_selection"], json::parse(R"({"housing": "Rent", "kids": "0"})"));
  // The engine takes the stored selection as it is, not snapped.
  auto settings = forecast_engine_settings_for_profile(3, db.path());
  // That kids is still "2" also shows that the read above snapped only its answer and left the row
  // as it was.
  EXPECT_EQ(settings.scenario_selection, (std::map<std::string, std::string>{{"housing", "Rent"}, {"kids", "2"}}));
}

TEST_F(ForecastSettingsTest, EngineSettingsOfAProfileWithoutARowAreTheBaseline) {
  add_dimensions(7);
  auto s = forecast_engine_settings_for_profile(7, db.path());
  EXPECT_EQ(s.forecast_version, "");
  EXPECT_TRUE(s.scenario_selection.empty());
  EXPECT_EQ(s.preset_scenario, "Custom");
  EXPECT_FALSE(s.inflation_adjusted);
  // An unset optional, not the 2.0 that the route answers as its default.
  EXPECT_FALSE(s.inflation_pct);
  EXPECT_FALSE(get(7)["scenario_selection"].empty());  // while GET answers the first options

  post_ok({{"profile_id", 7}, {"preset", "Good - High Growth"}, {"inflation_pct", 4.5}, {"show_inflation", 1},
           {"forecast_version", "draft"}});
  s = forecast_engine_settings_for_profile(7, db.path());
  EXPECT_EQ(s.preset_scenario, "Good - High Growth");
  EXPECT_EQ(s.forecast_version, "draft");
  EXPECT_TRUE(s.inflation_adjusted);
  EXPECT_EQ(s.inflation_pct, 4.5);

  // A missing file never fails: the baseline.
  auto missing = forecast_engine_settings_for_profile(7, db.dir() / "missing.db");
  EXPECT_EQ(missing.preset_scenario, "Custom");
  // SQLite creates a missing file when it opens one in its default mode, so the lookup must not
  // leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(db.dir() / "missing.db"));
}

TEST_F(ForecastSettingsTest, ProfileRebuildUsesTheSavedSettings) {
  post_ok({{"profile_id", 8}, {"preset", "Base - Stable"}});
  std::vector<std::int64_t> seeded;
  std::optional<ForecastEngineSettings> rebuilt;
  // Records the profile before it throws, which proves that the seeding was tried and that its
  // failure did not stop the rebuild.
  hooks().ensure_base_seed_rules_in_live = [&](std::int64_t pid, const RuleFilePaths&) {
    seeded.push_back(pid);
    throw std::runtime_error("rule file unreadable");  // ignored
  };
  hooks().rebuild_forecast_service = [&](std::int64_t, const std::filesystem::path&,
                                         const ForecastEngineSettings& s) { rebuilt = s; };
  refresh_forecast_for_profile(8, db.path());
  EXPECT_EQ(seeded, std::vector<std::int64_t>{8});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->preset_scenario, "Base - Stable");

  hooks().rebuild_forecast_service = [](std::int64_t, const std::filesystem::path&, const ForecastEngineSettings&) {
    throw std::runtime_error("engine failed");
  };
  // Unlike a seeding failure, a failed rebuild reaches the caller.
  EXPECT_THROW(refresh_forecast_for_profile(8, db.path()), std::runtime_error);
}

TEST_F(ForecastSettingsTest, OldSingleRowTableIsReadAsProfileOne) {
  {
    db::Connection c(db.path());
    // This layout has no profile_id, balance_basis or scenario_selection column. It must be made
    // before the first request, as the plain CREATE TABLE fails if the table exists.
    c.exec("CREATE TABLE forecast_ui_parameters (id INTEGER PRIMARY KEY, birthdate_ymd TEXT, plan_end_year INTEGER, "
           "retirement_year INTEGER, inflation_pct REAL, inflation_adjusted INTEGER, preset_scenario TEXT, "
           "forecast_version TEXT, updated_at TIMESTAMP);"
           "INSERT INTO forecast_ui_parameters VALUES (1, '1970-01-02', NULL, NULL, 3.0, 0, 'Custom', '', "
           "'2020-01-01 00:00:00')");
  }
  json p = get(1);
  EXPECT_EQ(p["birthdate_ymd"], "1970-01-02");
  EXPECT_EQ(p["inflation_pct"], 3.0);
  EXPECT_EQ(p["balance_basis"], "actuals");
  EXPECT_EQ(p["scenario_selection"], json::object());
  // The old timestamp survives, so reading the old table does not count as a new save.
  EXPECT_EQ(p["updated_at"], "2020-01-01 00:00:00");
}

// Repeated reads are answered from what the request thread read last (one
// worker here, so that every read is that thread's); a write by any other
// connection (the wizard, a reset, the launcher) or a schema change must show
// at the next read.
TEST(ForecastSettingsReads, SeeWritesOfOtherConnectionsAtOnce) {
  // Set up by hand instead of through the fixture, because the app needs its own config; the order
  // is the same, routes before app.
  HooksGuard hooks_guard;
  register_forecast_settings_routes();
  TempDatabase db;
  AppConfig config;
  config.worker_threads = 1;
  LiveApp app(config);
  httplib::Client http = app.client();
  http.set_keep_alive(true);
  auto get = [&](std::int64_t profile) {
    auto r = http.Get("/api/forecast/ui-parameters?profile_id=" + std::to_string(profile));
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body)["parameters"] : json();
  };
  // No profile id is sent, and the reads of profile 1 below find the value.
  auto r = http.Post("/api/forecast/ui-parameters", json{{"inflation_pct", 3.5}}.dump(), "application/json");
  ASSERT_TRUE(r && r->status == 200);
  // Repeated so that the later rounds can be answered from what the thread kept, not only from a
  // first read.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(1)["inflation_pct"], 3.5);
  db::Connection other(db.path());
  other.exec("UPDATE forecast_ui_parameters SET inflation_pct = 4.25 WHERE profile_id = 1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(1)["inflation_pct"], 4.25);
  EXPECT_EQ(get(2)["inflation_pct"], 2.0);  // another profile is never the kept answer
  EXPECT_EQ(get(1)["inflation_pct"], 4.25);

  EXPECT_EQ(get(1)["scenario_selection"], json::object());
  // Changes the dimensions but not the settings row, so an answer kept on the strength of that row
  // alone would be stale here.
  testing::add_housing_and_kids(db.path(), 1);
  EXPECT_NE(get(1)["scenario_selection"], json::object());
  other.exec("DROP TABLE forecast_ui_parameters");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(1)["inflation_pct"], 2.0);  // the table is made again, empty
}

}  // namespace
}  // namespace corvane::server
