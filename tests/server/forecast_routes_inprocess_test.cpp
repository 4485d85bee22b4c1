// In process: the override's fallback when the service step fails, the
// custom-row tables of an earlier layout, and the JSON text the forecast
// routes write for long tables.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "common/clock.h"
#include "common/sqlite.h"
#include "server/hooks.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "ledger/ledger_schema.h"
#include "live_app.h"
#include "server/forecast_custom_rows.h"
#include "server/forecast_request.h"
#include "server/forecast_routes.h"
#include "server/http.h"
#include "server/setup_seed_routes.h"
#include "server/state.h"

namespace corvane::server {
namespace {

using testing::HooksGuard;
using testing::LiveApp;
using testing::TempDatabase;

// The rule files of the test: the shipped seed file and a live file of its
// own, for the routes and the engines alike (as the server sets them), so
// that a rebuild reads the rules the routes stored.
class RuleFilesGuard {
 public:
  // Members are set in declaration order, so both copies of the old paths are taken before the
  // body replaces them. The seed handed to the routes is the engine's own, which makes the two
  // sides agree even if their seeds differed before.
  explicit RuleFilesGuard(const std::filesystem::path& live)
      : saved_(rule_file_paths()),
        saved_engine_{forecast::seed_forecast_parameters_path(), forecast::live_forecast_parameters_path()} {
    set_rule_file_paths({saved_engine_.seed, live});
    forecast::set_forecast_parameter_paths(saved_engine_.seed, live);
  }
  // Runs on an early return from a fatal assertion as well, so neither the temporary live path nor
  // an override step set by the test body reaches the next test in the process.
  ~RuleFilesGuard() {
    set_rule_file_paths(saved_);
    forecast::set_forecast_parameter_paths(saved_engine_.seed, saved_engine_.live);
    set_override_service_step({});
  }

 private:
  RuleFilePaths saved_;
  RuleFilePaths saved_engine_;
};

// The members do the set-up, so their order matters: the routes are registered and profile 1 is in
// the database before the app is constructed. Destruction runs the other way, so the client and
// app go before the rule paths are put back and before the database object ends.
class ForecastOverrideFallbackTest : public ::testing::Test {
 protected:
  // A wrong status is only recorded and the body is still parsed, so a test can go on to show
  // which fields were wrong. Without any response it gives a null value instead of dereferencing
  // an empty result.
  json post(const std::string& path, const json& body, int status = 200) {
    auto r = http.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, status) << r->body.substr(0, 1000);
    return json::parse(r->body);
  }
  // Reads the year table over a connection of its own, so it sees what is stored and not what the
  // service holds. SUM over no rows is NULL in SQLite, which ends here as 0.0: a child with no
  // rows and one that sums to zero look the same.
  double stored(const std::string& child) {
    db::Connection c(db.path());
    auto v = c.scalar("SELECT SUM(amount) FROM forecast_by_year_user WHERE profile_id = 1 AND child = ?", child);
    return v && v->number() ? *v->number() : 0.0;
  }
  // A forecast read, saved: the stored tables the fallback applies to.
  void read_and_save() {
    // A fatal assertion leaves only this helper; the calling test goes on with its next line.
    auto read = http.Get("/api/forecast?profile_id=1");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->status, 200) << read->body;
    post("/api/forecast/save", {{"profile_id", 1}});
  }
  json body(const std::string& metric, const std::string& child, double value) {
    return {{"profile_id", 1},
            {"mode", "absolute_value"},
            {"value", value},
            {"target",
             {{"metric", metric}, {"category", "Test"}, {"child", child}, {"period_type", "year"},
              {"from", std::to_string(year + 1)}}}};
  }

  HooksGuard hooks_guard;
  // The comma expression turns a void call into a member initializer, which fixes its place: after
  // the hooks guard exists and before the app does.
  bool routes_bound = (register_forecast_routes(), true);
  TempDatabase db;
  // The connection is a temporary that ends with this expression, so it is closed before the later
  // members are constructed.
  bool profile_made = (db::Connection(db.path()).exec(std::string(ledger::schema::PROFILES_DDL) +
                                                      "; INSERT INTO profiles (id, name) VALUES (1, 'Personal')"),
                       true);
  // The live file sits in the temporary database's directory, so rules written by one test are not
  // read by another.
  RuleFilesGuard rules{db.dir() / "budget.forecast-rules.yaml"};
  LiveApp app;
  httplib::Client http = app.client();
  // Read once per test, so each request body of a test aims at the same target year.
  const int year = clock::current_year();
};

TEST_F(ForecastOverrideFallbackTest, AFailedRebuildAnswersTheStoredTablesAndALaterSaveKeepsThem) {
  read_and_save();
  // Kept for the second check further down: the service has to be loaded here, or finding it not
  // loaded after the override would prove nothing.
  auto service = forecast::ForecastService::get(1, db.path());
  ASSERT_TRUE(service->is_loaded());

  // The rule is stored, then the rebuild fails.
  set_override_service_step([](forecast::ForecastService& s, const forecast::Json& payload,
                               const forecast::ForecastEngineSettings&) -> forecast::ForecastServiceTables {
    forecast::upsert_live_parameter_from_payload(payload, forecast::ProfileRef(s.profile_id()), rule_file_paths().seed,
                                                 rule_file_paths().live);
    throw std::runtime_error("rebuild failed");
  });
  // The default status of 200 is part of the check: the exception thrown by the step must not
  // become an error answer.
  auto answer = post("/api/forecast/override", body("Expenses", "Fallback", 1200.0));
  EXPECT_EQ(answer["success"], true);
  double answered = 0;
  // Adds up the matching rows instead of looking for one, so the check does not depend on how many
  // rows carry the child.
  for (const auto& r : answer["forecast_by_year"]["data"])
    if (r["child"] == "Fallback") answered += r["amount"].get<double>();
  EXPECT_DOUBLE_EQ(answered, 1200.0);
  EXPECT_DOUBLE_EQ(stored("Fallback"), 1200.0);
  // The 1200 has now been found in the answer and in the stored year table; this looks for the
  // child in the live rule file, the third place that has to agree.
  EXPECT_NE(testing::read_text(rule_file_paths().live).find("Fallback"), std::string::npos);

  // The service no longer holds its older tables, so a save cannot write them
  // over the fallback's.
  EXPECT_FALSE(service->is_loaded());
  // With the service not loaded, this save still has to answer 200 and leave the stored 1200 as it
  // is.
  post("/api/forecast/save", {{"profile_id", 1}});
  EXPECT_DOUBLE_EQ(stored("Fallback"), 1200.0);
  // The next read loads what is stored.
  auto read = http.Get("/api/forecast?profile_id=1");
  ASSERT_TRUE(read);
  auto rows = json::parse(read->body)["forecast_by_day"]["data"];
  // The read returns the forecast by day, so the year's 1200 may be spread over several rows.
  // Their sum must come back to it, with a small tolerance for rounding in the parts.
  double months = 0;
  for (const auto& r : rows)
    if (r["child"] == "Fallback") months += r["amount"].get<double>();
  EXPECT_NEAR(months, 1200.0, 1e-6);
}

// The step throws "x" for every request, so the message expected here has to come from outside the
// step: Savings is not among the metrics it lists. The answer is a 500 with that message and
// without a traceback field, and no amount is stored for the child.
TEST_F(ForecastOverrideFallbackTest, WhenTheFallbackFailsTooTheEngineMessageIsTheAnswer) {
  read_and_save();
  set_override_service_step(
      [](forecast::ForecastService&, const forecast::Json&,
         const forecast::ForecastEngineSettings&) -> forecast::ForecastServiceTables { throw std::runtime_error("x"); });
  auto answer = post("/api/forecast/override", body("Savings", "Nowhere", 5.0), 500);
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error"], "target.metric must be Income, Expenses, or Investments Net Income for the new forecast schema");
  EXPECT_FALSE(answer.contains("traceback"));
  EXPECT_EQ(stored("Nowhere"), 0.0);
}

TEST(ForecastCustomRowsSchemaTest, AnEarlierLayoutIsRebuiltWithProfileOneAndACurrentOneLeftAlone) {
  testing::TempDir dir;
  const auto path = dir / "old.db";
  {
    // The inner block closes this connection before the path is opened again, so the schema step
    // meets the old table as a finished file.
    db::Connection c(path);
    // Here id alone is the primary key and there is no profile_id column. The insert leaves
    // version, scenario and preset to their defaults ('', '' and 'Custom'), which are the values
    // the read below has to ask for to find the row.
    c.exec("CREATE TABLE forecast_custom_rows (id TEXT PRIMARY KEY, metric TEXT NOT NULL, vendor TEXT NOT NULL, "
           "category TEXT, forecast_version TEXT NOT NULL DEFAULT '', scenario_key TEXT NOT NULL DEFAULT '', "
           "preset_scenario TEXT NOT NULL DEFAULT 'Custom', created_at TIMESTAMP, updated_at TIMESTAMP);"
           "INSERT INTO forecast_custom_rows (id, metric, vendor) VALUES ('old', 'Income', 'Side job');");
  }
  db::Connection c(path);
  ensure_forecast_custom_rows_schema(c);
  // In SQLite's table info, pk is the 1-based place of a column in the primary key and 0 for a
  // column outside it. Starting from 0 makes a missing profile_id fail too; 1 means it leads the
  // key.
  int pk = 0;
  for (const auto& col : c.table_info("forecast_custom_rows"))
    if (col.name == "profile_id") pk = col.pk;
  EXPECT_EQ(pk, 1);
  // The old row named no profile, so finding it under profile 1 shows that the rebuild assigned it
  // there and kept its id and vendor.
  auto rows = read_custom_rows(c, 1, "", "", "Custom");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "old");
  EXPECT_EQ(rows[0].vendor, "Side job");
  // The old database had only the rows table, so the values table must have been created by the
  // same call.
  EXPECT_TRUE(c.table_exists("forecast_custom_row_values_by_day"));
  for (const char* index : {"idx_forecast_custom_rows_profile_ctx", "idx_forecast_custom_row_values_profile_ctx",
                            "idx_forecast_custom_row_values_profile_day"})
    EXPECT_TRUE(c.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", index)) << index;

  // A table that goes missing comes back at the next ensure.
  c.exec("DROP TABLE forecast_custom_row_values_by_day");
  ensure_forecast_custom_rows_schema(c);
  EXPECT_TRUE(c.table_exists("forecast_custom_row_values_by_day"));
  // The second call met a rows table already in the current layout; the row that is still there
  // shows it was not emptied while the missing table was made.
  EXPECT_EQ(read_custom_rows(c, 1, "", "", "Custom").size(), 1u);
}

TEST(ForecastRowsTextTest, WritesWhatDumpJsonWritesForTheSameRows) {
  // The columns are not in key order, so a writer that simply followed them would fail the order
  // checks below. The last name holds quotes, which have to be escaped in a key as well as in a
  // value.
  Table t({{"day", ColumnType::Text},
           {"amount", ColumnType::Real},
           {"type", ColumnType::Text},
           {"expenses_forecast", ColumnType::Real},
           {"profile_id", ColumnType::Integer},
           {"Zeta \"quoted\"", ColumnType::Any}});
  const double inf = std::numeric_limits<double>::infinity();
  t.add_row({Value("2030-01-01"), Value(2500.0), Value("Expenses"), Value(40.0), Value(1), Value("tab\there")});
  // This row and the next carry the awkward values: NaN and infinity, which JSON cannot express,
  // multi-byte UTF-8 and a byte that is not valid UTF-8, nulls, and a very large number.
  t.add_row({Value("2030-02-01"), Value(std::nan("")), Value("Caf\xC3\xA9 \xE2\x82\xAC"), Value(), Value(-7),
             Value(1e21)});
  t.add_row({Value("2030-03-01"), Value(-inf), Value("bad \xFF byte"), Value(0.0), Value(), Value(0.1)});

  // The two modes differ only where expenses_forecast holds no number, as in the second row:
  // NegateNumbers leaves null there, NegateAll writes 0.0.
  for (auto mode : {LegacyExpenses::NegateNumbers, LegacyExpenses::NegateAll}) {
    json expected = json::array();
    for (const auto& row : t.rows()) {
      json obj = json::object();
      for (std::size_t i = 0; i < t.column_count(); ++i) {
        const auto& name = t.columns()[i].name;
        if (name == "expenses_forecast") {
          auto n = row[i].number();
          // 40.0 becomes -40.0, but zero is handled apart, because negating a floating-point zero
          // gives -0.0 and that would show in the text.
          obj[name] = n ? json(*n == 0.0 ? 0.0 : -*n)
                        : (mode == LegacyExpenses::NegateAll ? json(0.0) : json(nullptr));
        } else {
          obj[name] = value_json(row[i]);
        }
      }
      expected.push_back(obj);
    }
    const std::string text = table_rows_json_text(t, mode);
    // Both sides are compared after parsing, so the spelling of a number does not matter. Parsed
    // objects also compare equal whatever their key order in the text, which is why the order is
    // checked separately.
    EXPECT_EQ(json::parse(text), json::parse(dump_json(expected)));
    // Keys in ascending order, as dump_json writes them.
    EXPECT_LT(text.find("\"Zeta"), text.find("\"amount\""));
    EXPECT_LT(text.find("\"amount\""), text.find("\"day\""));
  }
  EXPECT_EQ(table_rows_json_text(Table({{"day", ColumnType::Text}}), LegacyExpenses::NegateAll), "[]");
  // The comparison above treats 2500 and 2500.0 as equal. Dumping the parsed value tells them
  // apart: it shows the decimal point only if the text had the amount as a real number.
  EXPECT_EQ(json::parse(table_rows_json_text(t, LegacyExpenses::NegateAll))[0]["amount"].dump(), "2500.0");
}

// A setup whose rules the rule file could not hold (here a file a little
// under the 16 MiB its reader takes) is refused before its answers, name or
// dimensions are stored.
TEST(SetupSeedRulesTest, RulesTheFileCouldNotHoldAreRefusedBeforeAnythingIsStored) {
  HooksGuard hooks_guard;
  register_setup_seed_routes();
  TempDatabase db;
  const auto live = db.dir() / "budget.forecast-rules.yaml";
  RuleFilesGuard rules{live};
  // The YAML around the filler takes 72 bytes, so the file has 16,777,216 - 200 + 72 = 16,777,088
  // bytes. That is 128 under 16 MiB: the file can still be read, but has almost no room for
  // another rule.
  const std::string full = "profiles:\n  Archive:\n    live_parameters:\n    - id: kept\n      note: '" +
                           std::string((16u << 20) - 200, 'k') + "'\n";
  testing::write_text(live, full);
  LiveApp app;
  auto http = app.client();
  http.set_read_timeout(std::chrono::seconds(120));  // the 16 MiB file is read first
  const json seed = {{"profile_id", 1},
                     {"answers", {{"display_name", "Riley"}, {"override_inflation_pct", 3.0}, {"future_dependents_max", 2}}},
                     {"dimensions", {"future_children"}}};
  auto r = http.Post("/api/setup/seed", seed.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body.substr(0, 300);
  const json answer = json::parse(r->body);
  EXPECT_EQ(answer["success"], false);
  EXPECT_NE(answer["message"].get<std::string>().find("larger than 16 MiB"), std::string::npos) << answer;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 16 MiB.
  EXPECT_TRUE(testing::read_text(live) == full) << "the rule file changed";
  db::Connection c(db.path());
  for (const char* table : {"user_preferences", "scenario_dimensions"}) {
    // A table that was not created holds nothing either, so its absence passes; the count is asked
    // only where the query can run.
    if (c.table_exists(table)) {
      EXPECT_EQ(c.scalar(std::string("SELECT COUNT(*) FROM ") + table)->as_int(), 0) << table;
    }
  }
}

// A seed whose forecast could not be rebuilt (the disk full as it was
// saved) is no success: 507, naming what was not stored; its rules are.
TEST(SetupSeedRulesTest, AForecastThatCouldNotBeRebuiltIsSaidAndAFullDiskIs507) {
  HooksGuard hooks_guard;
  register_setup_seed_routes();
  TempDatabase db;
  RuleFilesGuard rules{db.dir() / "budget.forecast-rules.yaml"};
  // With this hook empty, the rule text looked for at the end cannot have been put there through
  // it.
  hooks().ensure_base_seed_rules_in_live = {};
  // The exception carries SQLite's disk-full code. The test expects 507 for it, where the plain
  // failure in the next test gives 500.
  hooks().rebuild_forecast_service = [](std::int64_t, const std::filesystem::path&, const ForecastEngineSettings&) {
    throw db::DbError(SQLITE_FULL, "database or disk is full");
  };
  LiveApp app;
  auto http = app.client();
  // The empty list is spelled out because bare braces would make a JSON null.
  const json seed = {{"profile_id", 1}, {"answers", {{"override_inflation_pct", 3.0}}}, {"dimensions", json::array()}};
  auto r = http.Post("/api/setup/seed", seed.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 507) << r->body;
  const json answer = json::parse(r->body);
  EXPECT_EQ(answer["success"], false);
  // The message has to keep the two halves apart: answers and dimensions are stored, the forecast
  // is not. The live file checked next shows that the rule write is not undone by the failed
  // rebuild.
  EXPECT_EQ(answer["message"],
            "The setup answers and scenario dimensions were saved. The forecast was not rebuilt and saved: the disk "
            "that holds the database is full, so nothing more can be saved. Free some space on it and try again.");
  EXPECT_NE(testing::read_text(db.dir() / "budget.forecast-rules.yaml").find("setup_override_inflation"),
            std::string::npos);
}

// Rules the answers cannot be made into (here the generator failing) end
// the seed before anything is stored: no success with no rules written,
// and the answers, name and dimensions stay as they were.
TEST(SetupSeedRulesTest, RulesThatCannotBeMadeStoreNothingAndAreSaid) {
  HooksGuard hooks_guard;
  register_setup_seed_routes();
  TempDatabase db;
  const auto live = db.dir() / "budget.forecast-rules.yaml";
  RuleFilesGuard rules{live};
  // The text thrown here must reach the client unchanged, as the end of the message checked below.
  hooks().generate_guided_setup_rules = [](const forecast::Json&, const forecast::Json&) -> forecast::Json {
    throw std::runtime_error("the dependents' ages could not be read");
  };
  // Set only by the rebuild hook, which holds it by reference. It is declared before the app, so
  // it outlives the app that may run the hook.
  bool rebuilt = false;
  hooks().rebuild_forecast_service = [&](std::int64_t, const std::filesystem::path&, const ForecastEngineSettings&) {
    rebuilt = true;
  };
  LiveApp app;
  auto http = app.client();
  const json seed = {{"profile_id", 1},
                     {"answers", {{"display_name", "Riley"}, {"current_dependents_count", 1}, {"birthday", {{"year", 1990}}}}},
                     {"dimensions", {"current_children"}}};
  auto r = http.Post("/api/setup/seed", seed.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  const json answer = json::parse(r->body);
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["message"],
            "The setup was not saved, and nothing of it was stored. The forecast rules could not be made from the "
            "answers: the dependents' ages could not be read.");
  EXPECT_FALSE(answer.contains("rules_written")) << answer;
  EXPECT_FALSE(rebuilt);
  // The directory is new and the test writes no live file, so one existing here could only come
  // from the request.
  EXPECT_FALSE(std::filesystem::exists(live));
  db::Connection c(db.path());
  for (const char* table : {"user_preferences", "scenario_dimensions", "forecast_ui_parameters"}) {
    if (c.table_exists(table)) {
      EXPECT_EQ(c.scalar(std::string("SELECT COUNT(*) FROM ") + table)->as_int(), 0) << table;
    }
  }
}

}  // namespace
}  // namespace corvane::server
