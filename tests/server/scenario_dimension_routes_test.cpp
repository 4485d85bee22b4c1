// What the real program cannot show of the dimension routes: the emptied
// forecast registry and the read's failure answer.
#include "server/scenario_dimension_routes.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "ledger/app_paths.h"
#include "ledger/database_manager.h"
#include "live_app.h"

namespace corvane::server {
namespace {

using testing::HooksGuard;
using testing::LiveApp;
using testing::TempDatabase;

// Drives the dimension routes inside the test process over a temporary database. The default
// initialisers run in declaration order before the constructor body, so the old parameter paths
// are read before the body replaces them. The destructor puts them back, since they are shared by
// the whole process.
class DimensionRoutes : public ::testing::Test {
 protected:
  DimensionRoutes() {
    testing::write_text(db.dir() / "seed.yaml", "version: 1\nseed_parameters: []\n");
    forecast::set_forecast_parameter_paths(db.dir() / "seed.yaml", db.dir() / "live.yaml");
  }
  ~DimensionRoutes() override { forecast::set_forecast_parameter_paths(old_seed_, old_live_); }

  std::filesystem::path old_seed_ = forecast::seed_forecast_parameters_path();
  std::filesystem::path old_live_ = forecast::live_forecast_parameters_path();
  HooksGuard hooks_guard;
  // Registers the routes as a side effect of initialising this member, which happens before app is
  // constructed.
  bool routes_bound = (register_scenario_dimension_routes(), true);
  TempDatabase db;
  LiveApp app;
  httplib::Client http = app.client();
};

TEST_F(DimensionRoutes, SaveDropsEveryProfilesUnsavedForecast) {
  ledger::DatabaseManager(db.path(), app_paths::statement_parser_config_path(), 1).close();
  auto mine = forecast::ForecastService::get(1, db.path());
  auto other = forecast::ForecastService::get(2, db.path());
  mine->refresh();
  other->refresh();
  ASSERT_TRUE(mine->is_loaded());

  auto r = http.Post("/api/scenario-dimensions?profile_id=1",
                     R"({"dimensions": [{"label": "Housing", "options": ["Rent", "Own"]}]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The save names profile 1 only, yet profile 2's loaded forecast is dropped as well.
  EXPECT_FALSE(mine->is_loaded());
  EXPECT_FALSE(other->is_loaded());
  EXPECT_TRUE(forecast::ForecastService::registered().empty());

  // A refused save leaves the registry alone.
  auto fresh = forecast::ForecastService::get(1, db.path());
  fresh->refresh();
  // An object where a list belongs is refused with 400, so the forecast refreshed just before
  // stays loaded.
  r = http.Post("/api/scenario-dimensions?profile_id=1", R"({"dimensions": {}})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(fresh->is_loaded());
  // The registry outlives the fixture, so it is emptied for the tests that follow.
  forecast::ForecastService::invalidate_all();
}

TEST_F(DimensionRoutes, ReadFailureAnswersAnEmptyDimensionList) {
  // A table of the right name without the expected columns makes the read fail.
  db::Connection(db.path()).exec("CREATE TABLE scenario_dimensions (nothing_useful TEXT)");
  auto r = http.Get("/api/scenario-dimensions?profile_id=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  json body = json::parse(r->body);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["dimensions"], json::array());
  EXPECT_FALSE(body["message"].get<std::string>().empty());
}

}  // namespace
}  // namespace corvane::server
