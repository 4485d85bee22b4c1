// Forecast reads of two contexts of one profile beside overrides, previews
// and saves of the same profile, each handler called on a thread of its own
// (the HTTP layer is left out: it is not built for the thread checker):
// every answer holds one whole table of the profile's forecast service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "ledger/ledger_schema.h"
#include "live_app.h"
#include "server/db_pool.h"
#include "server/forecast_routes.h"
#include "server/http.h"
#include "server/state.h"

namespace corvane::server {
namespace {

using testing::HooksGuard;
using testing::TempDatabase;

class RuleFilesGuard {
 public:
  explicit RuleFilesGuard(const std::filesystem::path& live) : saved_(rule_file_paths()) {
    set_rule_file_paths({forecast::seed_forecast_parameters_path(), live});
  }
  ~RuleFilesGuard() { set_rule_file_paths(saved_); }

 private:
  RuleFilePaths saved_;
};

// Calls the bound handler as the HTTP layer does; the answer's status and body.
std::pair<int, std::string> call(const std::string& handler, const std::string& method, const std::string& path,
                                 const std::map<std::string, std::string>& query, const json& body = nullptr) {
  httplib::Request raw;
  raw.method = method;
  raw.path = path;
  for (const auto& [k, v] : query) raw.params.emplace(k, v);
  if (!body.is_null()) {
    raw.body = body.dump();
    raw.headers.emplace("Content-Type", "application/json");
  }
  httplib::Response res;
  const Handler* bound = bound_handler(handler);
  if (!bound) return {0, "not bound"};
  Handler h = *bound;
  {
    Request req(raw);
    h(req, res);
  }
  close_idle_connections();
  return {res.status, res.body};
}

TEST(ForecastRoutesConcurrencyTest, EachReadAnswersOneWholeContextWhileTheProfileIsEdited) {
  HooksGuard hooks_guard;
  register_forecast_routes();
  TempDatabase db;
  db::Connection(db.path()).exec(std::string(ledger::schema::PROFILES_DDL) +
                                 "; INSERT INTO profiles (id, name) VALUES (1, 'Personal')");
  RuleFilesGuard rules(db.dir() / "budget.forecast-rules.yaml");
  const int year = clock::current_year();

  std::atomic<int> failures{0};
  auto fail = [&](const std::string& what) {
    ++failures;
    ADD_FAILURE() << what;
  };
  auto reader = [&](const std::string& version) {
    for (int i = 0; i < 4; ++i) {
      auto [status, text] = call("get_forecast", "GET", "/api/forecast",
                                 {{"profile_id", "1"}, {"end_year", std::to_string(year + 10)},
                                  {"forecast_version", version}});
      if (status != 200) return fail("read " + version + ": " + text.substr(0, 300));
      auto rows = json::parse(text)["forecast_by_day"]["data"];
      if (rows.empty()) return fail("read " + version + ": no rows");
      // One table of one state of the service: a stored forecast keeps the tags
      // it was saved with, a rebuilt one carries the requested context's.
      const json tag = rows.front()["forecast_version"];
      for (const auto& row : rows)
        if (row["forecast_version"] != tag) return fail("read " + version + ": rows of two contexts");
    }
  };
  auto editor = [&](int n) {
    for (int i = 0; i < 3; ++i) {
      json body = {{"profile_id", 1},
                   {"forecast_version", "a"},
                   {"mode", "absolute_value"},
                   {"value", 100 * (i + 1)},
                   {"target",
                    {{"metric", "Expenses"}, {"category", "Edit"}, {"child", "Line " + std::to_string(n)},
                     {"period_type", "year"}, {"from", std::to_string(year + 1)}}}};
      for (const auto& [handler, path] : std::vector<std::pair<std::string, std::string>>{
               {"apply_forecast_override", "/api/forecast/override"},
               {"preview_forecast_override", "/api/forecast/preview"},
               {"save_forecast", "/api/forecast/save"}}) {
        auto [status, text] = call(handler, "POST", path, {}, body);
        if (status != 200) return fail(path + ": " + text.substr(0, 300));
      }
    }
  };
  // What the badge asks (whether Save has something to write) is read
  // without the service's lock while the others rebuild and save.
  std::atomic<int> running{4};
  std::atomic<int> status_reads{0};
  auto badge = [&] {
    do {
      (void)forecast::ForecastService::unsaved_forecast(1, request_db_path());
      ++status_reads;
    } while (running.load() > 0);
  };
  auto counted = [&](auto fn) {
    return [&running, fn] {
      fn();
      --running;
    };
  };
  std::vector<std::thread> threads;
  threads.emplace_back(counted([&] { reader("a"); }));
  threads.emplace_back(counted([&] { reader("b"); }));
  threads.emplace_back(counted([&] { editor(1); }));
  threads.emplace_back(counted([&] { editor(2); }));
  threads.emplace_back(badge);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(status_reads.load(), 0);
  // The last save wrote what the service holds.
  EXPECT_FALSE(forecast::ForecastService::unsaved_forecast(1, request_db_path()));

  // Both editors' rules are in the live file.
  const std::string live = testing::read_text(rule_file_paths().live);
  EXPECT_NE(live.find("Line 1"), std::string::npos);
  EXPECT_NE(live.find("Line 2"), std::string::npos);
}

}  // namespace
}  // namespace corvane::server
