// The real program whose refresh after an upload cannot run (the
// statement-parser configuration gone from its resource folder): the rows are stored,
// the finalize answers that the derived data is not up to date naming the
// step and the cause without any machine path, the profile reads out of
// date, and the same finalize succeeds once the file is back. A server killed
// after an upload's rows were committed restarts out of date, and the
// first read brings the profile up to date.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "json_client.h"
#include "program_install.h"
#include "server_process.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(RefreshOutcome, WithoutTheParserConfigurationTheFinalizeNamesTheStepAndSucceedsOnceTheFileIsBack) {
  TempDir dir;
  const fs::path reference = dir / "install" / "backend" / "reference";
  ServerProcess server(install_program(dir / "install"), serving_args(dir / "budget.db"), private_env(dir.path()));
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
  EXPECT_EQ(first["error"], "Config file not found: statement_parser_config.yaml");
  // Every step after it reads what it writes: none says it worked.
  for (const auto& s : finalize.body["refresh"]) EXPECT_EQ(s["ok"], false) << s;
  // Beside the steps, one text each as an upload's refresh words it.
  EXPECT_EQ(finalize.body["details"],
            (json{"Post-upload combined transactions refresh failed: Config file not found: statement_parser_config.yaml",
                  "Post-upload transfer detection failed: not run, because combining the statement rows did not finish",
                  "Post-upload refresh failed (transfers/rollups): not run, because combining the statement rows did "
                  "not finish",
                  "Post-upload forecast refresh failed: not run, because building the balances and cash-flow rollups "
                  "did not finish"}));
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
  // The steps that did not finish run again with every step a change of
  // rows calls for, the gains and split rows included.
  EXPECT_EQ(steps, (std::vector<std::string>{"combined", "transfers", "gains", "shadow", "rollups", "forecast"}));
  EXPECT_EQ(again.body["details"].size(), 6u) << again.text;
  EXPECT_EQ(client.get("/api/data/status?profile_id=" + pid).body.value("derived_out_of_date", true), false);
  // The balances hold the rows: 2,000.00 - 900.00 at the end of the 5th.
  Reply data = client.get("/api/data?profile_id=" + pid);
  EXPECT_NE(data.text.find("1100"), std::string::npos) << data.text.substr(0, 600);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(), 0) << server.err();
}

TEST(RefreshOutcome, AServerKilledAfterAnUploadsRowsWereStoredRestartsOutOfDateAndAReadBringsItUpToDate) {
  TempDir dir;
  const fs::path db = dir / "budget.db";
  std::string pid;
  {
    auto env = private_env(dir.path());
    env["CORVANE_TEST_KILL_AFTER_UPLOAD_COMMIT"] = "1";
    ServerProcess server(corvane_program(), serving_args(db), env);
    auto port = server.wait_until_listening();
    ASSERT_TRUE(port) << server.out() << server.err();
    JsonClient client(*port, std::chrono::seconds(120));
    Reply created = client.post("/api/profiles", {{"name", "Household"}});
    ASSERT_EQ(created.status, 200) << created.text;
    pid = std::to_string(created.body["profile"]["id"].get<std::int64_t>());
    // The answer never comes: the process ends once the rows are committed.
    auto lost = client.http().Post(
        "/api/upload-transactions?profile_id=" + pid,
        httplib::MultipartFormDataItems{
            {"file", "Date,Description,Amount\n2024-03-01,PAYROLL,2000.00\n2024-03-05,RENT,-900.00\n", "march.csv",
             "text/csv"},
            {"institution_name", "Chase", "", ""},
            {"account_type", "checking_account", "", ""},
            {"field_mapping", R"({"date_field":"Date","amount_field":"Amount","description_field":"Description"})",
             "", ""}});
    EXPECT_FALSE(lost);
    EXPECT_EQ(server.wait_for_exit(), 128 + SIGKILL);
  }
  {
    // The rows are stored, their balances are not, and the mark says so.
    db::Connection conn(db, db::OpenMode::ReadOnly);
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE profile_id = " + pid)
                  ->as_int(),
              2);
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = " + pid)->as_int(),
              0);
  }
  ServerProcess server(corvane_program(), serving_args(db), private_env(dir.path()));
  auto port = server.wait_until_listening();
  ASSERT_TRUE(port) << server.out() << server.err();
  JsonClient client(*port, std::chrono::seconds(120));
  EXPECT_EQ(client.get("/api/data/status?profile_id=" + pid).body.value("derived_out_of_date", false), true);
  // The first read brings it up to date: 2,000.00 in, 900.00 out, 1,100.00
  // on the 5th.
  Reply data = client.get("/api/data?profile_id=" + pid);
  ASSERT_EQ(data.status, 200) << data.text.substr(0, 600);
  const json& days = data.body["checking_balance_by_day"]["data"];
  ASSERT_FALSE(days.empty()) << data.text.substr(0, 600);
  EXPECT_EQ(days.back()["balance"], 1100.0) << days;
  EXPECT_EQ(data.body["income_by_day"]["total"], 2000.0);
  EXPECT_EQ(data.body["expenses_by_day"]["total"], -900.0);
  EXPECT_EQ(data.body["transactions"]["data"].size(), 2u);
  EXPECT_EQ(client.get("/api/data/status?profile_id=" + pid).body.value("derived_out_of_date", true), false);
  EXPECT_NE(server.out().find("left out of date by an earlier run"), std::string::npos) << server.out();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(), 0) << server.err();
}

}  // namespace
}  // namespace corvane::testing
