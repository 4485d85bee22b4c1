// The real program whose refresh after an upload cannot run (the
// statement-parser configuration gone from its resource folder): the rows are stored,
// the finalize answers that the derived data is not up to date naming the
// step and the cause without any machine path, the profile reads out of
// date, and the same finalize succeeds once the file is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_client.h"
#include "server_process.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(RefreshOutcome, WithoutTheParserConfigurationTheFinalizeNamesTheStepAndSucceedsOnceTheFileIsBack) {
  TempDir dir;
  const fs::path root = dir / "install";
  const fs::path reference = root / "backend" / "reference";
  fs::create_directories(root / "bin");
  fs::create_directories(reference);
  const fs::path source = fs::path(CORVANE_SOURCE_ROOT) / "backend" / "reference";
  for (const char* f : {"seed_forecast_parameters.yaml", "preset_scenario_growth_rates.csv",
                        "statement_parser_config.yaml"})
    fs::copy_file(source / f, reference / f);
  fs::copy_file(corvane_program(), root / "bin" / "corvane");
  ServerProcess server(root / "bin" / "corvane", serving_args(dir / "budget.db"), private_env(dir.path()));
  auto port = server.wait_until_listening();
  ASSERT_TRUE(port) << server.out() << server.err();
  JsonClient client(*port, std::chrono::seconds(120));
  Reply created = client.post("/api/profiles", {{"name", "Household"}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string pid = std::to_string(created.body["profile"]["id"].get<std::int64_t>());

  Reply upload = client.post_form(
      "/api/upload-transactions?profile_id=" + pid,
      {{"file",
        "Date,Description,Amount\n2024-03-01,PAYROLL,2000.00\n2024-03-05,RENT,-900.00\n", "march.csv", "text/csv"},
       {"institution_name", "Chase", "", ""},
       {"account_type", "checking_account", "", ""},
       {"field_mapping", R"({"date_field":"Date","amount_field":"Amount","description_field":"Description"})", "", ""},
       {"postprocess", "0", "", ""}});
  ASSERT_EQ(upload.status, 200) << upload.text;
  EXPECT_EQ(upload.body["count"], 2);
  // The file goes once the rows are stored (the import reads it too).
  fs::rename(reference / "statement_parser_config.yaml", dir / "away.yaml");
  // Stored, its refresh still to come: the balances do not hold it yet.
  EXPECT_EQ(client.get("/api/data/status?profile_id=" + pid).body.value("derived_out_of_date", false), true);

  Reply finalize = client.post("/api/upload-transactions/finalize?profile_id=" + pid);
  EXPECT_EQ(finalize.status, 500) << finalize.text;
  EXPECT_EQ(finalize.body.value("success", true), false) << finalize.text;
  const std::string message = finalize.body.value("message", "");
  EXPECT_EQ(message.rfind("The rows are stored, but the balances and forecast could not be brought up to date. "
                          "Combining the statement rows failed: ",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("statement_parser_config.yaml"), std::string::npos) << message;
  // No machine path anywhere in the answer.
  EXPECT_EQ(finalize.text.find(dir.path().string()), std::string::npos) << finalize.text;
  EXPECT_EQ(finalize.text.find("/backend/reference"), std::string::npos) << finalize.text;
  ASSERT_TRUE(finalize.body["refresh"].is_array()) << finalize.text;
  const json& first = finalize.body["refresh"][0];
  EXPECT_EQ(first["step"], "combined");
  EXPECT_EQ(first["ok"], false);
  EXPECT_TRUE(first["error"].is_string());
  EXPECT_EQ(client.get("/api/data/status?profile_id=" + pid).body.value("derived_out_of_date", false), true);

  // The file back, the same request succeeds and the profile is up to date.
  fs::rename(dir / "away.yaml", reference / "statement_parser_config.yaml");
  Reply again = client.post("/api/upload-transactions/finalize?profile_id=" + pid);
  EXPECT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(again.body.value("success", false), true) << again.text;
  std::vector<std::string> steps;
  for (const auto& s : again.body["refresh"]) {
    steps.push_back(s["step"]);
    EXPECT_EQ(s["ok"], true) << s;
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"combined", "transfers", "rollups", "forecast"}));
  EXPECT_EQ(client.get("/api/data/status?profile_id=" + pid).body.value("derived_out_of_date", true), false);
  // The balances hold the rows: 2,000.00 - 900.00 at the end of the 5th.
  Reply data = client.get("/api/data?profile_id=" + pid);
  EXPECT_NE(data.text.find("1100"), std::string::npos) << data.text.substr(0, 600);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(), 0) << server.err();
}

}  // namespace
}  // namespace corvane::testing
