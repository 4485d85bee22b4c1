// Statement uploads to an in-process server over a temporary database: the
// upload routes bound, the rule files beside the database, and checking
// statements in the shipped "Chase" layout.
#pragma once

#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/sqlite.h"
#include "failure_answer_check.h"
#include "forecast/forecast_parameters.h"
#include "ledger/database_manager.h"
#include "live_app.h"
#include "server/profile_routes.h"
#include "server/state.h"
#include "server/upload_routes.h"

namespace corvane::testing {

// `rows` checking rows of March 2024 whose descriptions carry `seed`, so
// that statements of different seeds share no row.
inline std::string checking_statement(int rows, int seed) {
  std::string out = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  double balance = 1000.0;
  for (int i = 0; i < rows; ++i) {
    const double amount = i % 3 == 0 ? 250.0 : -40.0;
    balance += amount;
    out += fmt::format("{},03/{:02}/2024,SHOP {}-{},{:.2f},ACH,{:.2f},\n", amount > 0 ? "CREDIT" : "DEBIT",
                       1 + i % 28, i, seed, amount, balance);
  }
  return out;
}

struct UploadAnswer {
  int status = 0;
  nlohmann::json body;
  std::string retry_after;
};

class UploadServer {
 public:
  UploadServer() : saved_paths_(server::rule_file_paths()) {
    server::set_rule_file_paths({forecast::seed_forecast_parameters_path(), db_.dir() / "budget.forecast-rules.yaml"});
    // The schema and profile 1, as the server's start leaves them.
    ledger::DatabaseManager(db_.path(), {}, Value(1)).close();
    // One upload (of no rows) served to its end before any test's: the HTTP
    // library, built without the thread checker, sets up its shared parsing
    // state on first use, and the checker would not see that state handed
    // to the other workers.
    upload(checking_statement(0, 0), "warm-up");
  }
  ~UploadServer() { server::set_rule_file_paths(saved_paths_); }

  // POST /api/upload-transactions of a checking statement into profile 1,
  // its progress named `upload_id`.
  UploadAnswer upload(const std::string& csv, const std::string& upload_id) {
    httplib::Client http = app_.client();
    http.set_read_timeout(std::chrono::minutes(10));
    httplib::MultipartFormDataItems items{{"file", csv, "statement.csv", "text/csv"},
                                          {"institution_name", "Chase", "", ""},
                                          {"account_type", "checking_account", "", ""}};
    auto r = http.Post("/api/upload-transactions?profile_id=1&upload_id=" + upload_id, items);
    if (!r) return {0, nlohmann::json(httplib::to_string(r.error())), ""};
    UploadAnswer answer{r->status, nlohmann::json::parse(r->body, nullptr, false), r->get_header_value("Retry-After")};
    expect_plain_failure_answer(answer.status, answer.body, "upload " + upload_id);
    return answer;
  }

  // GET /api/upload-transactions/progress of `upload_id`.
  nlohmann::json progress(const std::string& upload_id) {
    httplib::Client http = app_.client();
    auto r = http.Get("/api/upload-transactions/progress?upload_id=" + upload_id);
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

  // The label of the upload's current stage ("" before it has one).
  std::string stage(const std::string& upload_id) {
    const nlohmann::json p = progress(upload_id);
    return p.is_object() && p.value("found", false) && p["stage"].is_object() ? p["stage"].value("label", "") : "";
  }

  std::int64_t rows(const std::string& where = "1") {
    db::Connection c(db_.path(), db::OpenMode::ReadOnly);
    return c.scalar("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 1 AND " + where)->as_int();
  }
  std::filesystem::path path() const { return db_.path(); }

 private:
  HooksGuard hooks_guard_;
  bool routes_bound_ = (server::register_upload_routes(), server::register_profile_routes(), true);
  server::RuleFilePaths saved_paths_;
  TempDatabase db_;
  LiveApp app_;
};

// The texts of an answer's `details` that say a step failed.
inline std::vector<std::string> failed_steps(const nlohmann::json& answer) {
  std::vector<std::string> out;
  if (answer.is_object() && answer.contains("details"))
    for (const auto& d : answer["details"])
      if (d.get<std::string>().find("failed") != std::string::npos) out.push_back(d.get<std::string>());
  return out;
}

}  // namespace corvane::testing
