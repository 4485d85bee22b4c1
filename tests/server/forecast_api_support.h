// The real program serving the forecast routes over a temporary database
// whose profiles 1 and 40 hold a small checking ledger of last year (salary,
// rent, groceries) with its rollups, with HTTP helpers for the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/clock.h"
#include "common/sqlite.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "dimension_fixture.h"
#include "served_program.h"
#include "support/test_support.h"

namespace corvane::testing {

using json = nlohmann::json;

class ForecastServer {
 public:
  // `env` is added to the server's environment (a pinned clock, say).
  explicit ForecastServer(std::map<std::string, std::string> env = {}) : env_(std::move(env)) {
    const int last_year = clock::current_year() - 1;
    const auto csv = dir_ / "checking.csv";
    {
      std::ofstream out(csv);
      out << "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
      double balance = 10000.0;
      for (int m = 1; m <= 12; ++m) {
        auto line = [&](int day, const char* what, double amount) {
          balance += amount;
          out << (amount > 0 ? "CREDIT" : "DEBIT") << ',' << (m < 10 ? "0" : "") << m << '/' << (day < 10 ? "0" : "")
              << day << '/' << last_year << ',' << what << ',' << amount << ",ACH," << balance << ",\n";
        };
        line(1, "ACME PAYROLL", 5000.0);
        line(3, "LANDLORD RENT", -2000.0);
        line(15, "CORNER GROCER", -500.0);
      }
    }
    for (std::int64_t profile : {1, 40}) {
      ledger::DatabaseInsertManager manager(db(), {}, Value(profile));
      manager.insert_checking_account_data("Chase", csv);
    }
    {
      // Profile 1's rollups come from the server's warm-up; profile 40's from here.
      ledger::DatabaseManager manager(db(), {}, Value(1));
      manager.conn().execute("INSERT OR IGNORE INTO profiles (id, name) VALUES (40, 'Ledger two')");
    }
    ledger::DataCache::get(40, db().string())->_ensure_rollups();
    start();
  }

  // Stops the server and starts another on the same files.
  void restart() {
    served_.reset();
    start();
  }

  bool ok() const { return served_ != nullptr; }
  std::filesystem::path db() const { return dir_ / "budget.db"; }
  std::filesystem::path live_rules() const { return dir_ / "budget.forecast-rules.yaml"; }
  // The live rule file's text once the Sample's background seeding, which
  // writes the Sample's demo rules into it a moment after the start, is over:
  // what a test that compares the whole file before and after a request
  // reads first.
  std::string settled_live_rules() {
    EXPECT_TRUE(process().wait_for_stdout("[scenario-background] Sample scenario")) << process().out();
    return read_text(live_rules());
  }
  ServerProcess& process() { return served_->process(); }

  Reply get(const std::string& path) { return served_->client().get(path); }
  Reply post(const std::string& path, const json& body) { return served_->client().post(path, body); }
  Reply post_raw(const std::string& path, const std::string& raw, const std::string& content_type) {
    return served_->client().post_raw(path, raw, content_type);
  }
  Reply patch(const std::string& path, const json& body) { return served_->client().patch(path, body); }
  Reply del(const std::string& path, const json& body = json::object()) { return served_->client().del(path, body); }
  Reply post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return served_->client().post_form(path, items);
  }

  // A new profile made as the page makes one; its id.
  std::int64_t create_profile(const std::string& name) {
    auto made = post("/api/profiles", {{"name", name}});
    EXPECT_EQ(made.status, 200) << made.text;
    return made.body["profile"]["id"].get<std::int64_t>();
  }
  // A statement file uploaded into the profile as the Upload page sends it,
  // with the file's own columns when `mapping` names them.
  Reply upload(std::int64_t profile, const std::string& csv, const std::string& institution,
               const std::string& account_type = "checking_account", const json& mapping = nullptr) {
    httplib::MultipartFormDataItems items{{"file", csv, "statement.csv", "text/csv"},
                                          {"institution_name", institution, "", ""},
                                          {"account_type", account_type, "", ""}};
    if (!mapping.is_null()) items.push_back({"field_mapping", mapping.dump(), "", ""});
    auto up = post_form("/api/upload-transactions?profile_id=" + std::to_string(profile), items);
    EXPECT_EQ(up.status, 200) << up.text.substr(0, 500);
    return up;
  }

  // A profile of the database (the server reads it as it is).
  void add_profile(std::int64_t id, const std::string& name) {
    db::Connection c(db());
    c.execute("INSERT OR IGNORE INTO profiles (id, name) VALUES (?, ?)", id, name);
  }
  // Two dimensions (housing: Rent, Own; kids: 0, 2) and a saved selection of
  // their second options.
  void add_dimensions(std::int64_t profile) {
    add_housing_and_kids(db(), profile);
    json saved = {{"profile_id", profile}, {"scenario_selection", {{"housing", "Own"}, {"kids", "2"}}}};
    EXPECT_EQ(post("/api/forecast/ui-parameters", saved).status, 200);
  }
  std::int64_t count(const std::string& sql) {
    db::Connection c(db());
    return c.scalar(sql)->as_int();
  }
  Table query(const std::string& sql) {
    db::Connection c(db());
    return c.query(sql);
  }
  void exec(const std::string& sql) {
    db::Connection c(db());
    c.exec(sql);
  }

 private:
  void start() {
    try {
      served_ = std::make_unique<ServedProgram>(db(), dir_.path(), env_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

  std::map<std::string, std::string> env_;
  TempDir dir_;
  std::unique_ptr<ServedProgram> served_;
};

inline std::map<std::string, std::string> no_environment() { return {}; }

// The base of a suite whose tests share one ForecastServer (a start costs
// about a second), started with the environment `Env` gives. Suites run one
// after another, each on a server of its own.
template <std::map<std::string, std::string> (*Env)() = no_environment>
class ForecastServerSuiteWith : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ForecastServer(Env()); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->ok()); }

  static inline ForecastServer* server = nullptr;
};
using ForecastServerSuite = ForecastServerSuiteWith<>;

// The query text of a value.
inline std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace corvane::testing
