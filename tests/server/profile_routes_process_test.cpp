// Profiles, setup status, ledger data and refresh, and the statement upload,
// against the real program serving a temporary database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "banklink/token_store.h"
#include "common/sqlite.h"
#include "served_program.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// A Fernet key (base64 of 32 bytes), shared by the server and this test so
// that both read the same bank tokens.
constexpr const char* kTokenKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

// A running server over a database in `dir`, warmed up, with a client.
class Server {
 public:
  Server(const TempDir& dir, const fs::path& db, const fs::path& tmpdir, const fs::path& program = corvane_program())
      : db_(db) {
    fs::create_directories(tmpdir);
    served_ = std::make_unique<ServedProgram>(
        db, dir.path(), std::map<std::string, std::string>{{"FENNICK_TOKEN_KEY", kTokenKey}, {"TMPDIR", tmpdir.string()}},
        std::chrono::seconds(60), program);
    if (!process().wait_for_stdout("[startup] All caches ready."))
      throw std::runtime_error("no warm-up: " + process().out());
  }
  void stop() { served_->stop(); }

  httplib::Client& http() { return served_->client().http(); }
  ServerProcess& process() { return served_->process(); }
  const fs::path& db() const { return db_; }

  // Status and parsed body of a request (null when the body is not JSON).
  std::pair<int, json> get(const std::string& path) { return result(served_->client().get(path)); }
  std::pair<int, json> post(const std::string& path, const json& body) {
    return result(served_->client().post(path, body));
  }
  std::pair<int, json> post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return result(served_->client().post_form(path, items));
  }
  std::int64_t count(const std::string& sql) {
    db::Connection c(db_, db::OpenMode::ReadOnly);
    return c.scalar(sql)->as_int();
  }

 private:
  static std::pair<int, json> result(Reply r) { return {r.status, std::move(r.body)}; }
  fs::path db_;
  std::unique_ptr<ServedProgram> served_;
};

std::vector<std::string> names_of(const json& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p["name"].get<std::string>());
  return out;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

// Fails for the first object whose keys do not ascend.
void expect_keys_ascending(const ordered& j, const std::string& where = "$") {
  if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) expect_keys_ascending(j[i], where + "[" + std::to_string(i) + "]");
    return;
  }
  if (!j.is_object()) return;
  std::string last;
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) {
      EXPECT_LT(last, it.key()) << where;
    }
    first = false;
    last = it.key();
    expect_keys_ascending(it.value(), where + "." + it.key());
  }
}

std::string checking_row(int i, double amount, double balance, int seed) {
  char line[200];
  std::snprintf(line, sizeof line, "%s,03/%02d/2024,SHOP %d-%d,%.2f,ACH,%.2f,\n", amount > 0 ? "CREDIT" : "DEBIT",
                1 + i % 28, i, seed, amount, balance);
  return line;
}

// A small checking statement in the shipped "Chase" layout.
std::string checking_csv(int rows, int seed = 0) {
  std::string out = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  double balance = 1000.0;
  for (int i = 0; i < rows; ++i) {
    const double amount = (i % 3 == 0 ? 250.0 : -40.0) - seed;
    balance += amount;
    out += checking_row(i, amount, balance, seed);
  }
  return out;
}

// A balance statement in the shipped "Charles_Schwab" layout.
std::string balance_csv() { return "Date,Amount\n03/01/2024,1000.00\n03/02/2024,1010.50\n03/05/2024,990.25\n"; }

httplib::MultipartFormDataItems form(const std::string& csv, const std::string& institution,
                                     const std::string& account_type,
                                     std::vector<std::pair<std::string, std::string>> extra = {},
                                     const std::string& filename = "statement.csv") {
  httplib::MultipartFormDataItems items{{"file", csv, filename, "text/csv"},
                                        {"institution_name", institution, "", ""},
                                        {"account_type", account_type, "", ""}};
  for (auto& [k, v] : extra) items.push_back({k, v, "", ""});
  return items;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(e.path().string());
  return out;
}

// ---------------------------------------------------------------------------
// One server for the tests that do not disturb each other.

class SharedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new Server(*dir_, *dir_ / "budget.db", *dir_ / "tmp");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static Server& s() { return *server_; }
  static fs::path tmpdir() { return *dir_ / "tmp"; }
  static TempDir& dir() { return *dir_; }

  static TempDir* dir_;
  static Server* server_;
};

TempDir* SharedServer::dir_ = nullptr;
Server* SharedServer::server_ = nullptr;

TEST_F(SharedServer, ProfilesAreListedSampleFirstAndNamedWithoutClashes) {
  auto [st, created] = s().post("/api/profiles", {{"name", "  Work  "}});
  ASSERT_EQ(st, 200) << created;
  EXPECT_EQ(created["success"], true);
  EXPECT_EQ(created["profile"]["name"], "Work");  // trimmed
  const std::int64_t work = created["profile"]["id"];
  EXPECT_GT(work, 2);

  auto [st1, active] = s().get("/api/active-profile");
  ASSERT_EQ(st1, 200);
  EXPECT_EQ(active["profile_id"], 1);
  EXPECT_EQ(names_of(active["profiles"]), (std::vector<std::string>{"Sample", "Personal", "Work"}));
  EXPECT_EQ(active["profiles"][0].size(), 2u);  // id and name only
  auto [st2, list] = s().get("/api/profiles");
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(names_of(list["profiles"]), (std::vector<std::string>{"Sample", "Personal", "Work"}));
  EXPECT_EQ(list["profiles"][0]["is_sample"], true);
  EXPECT_EQ(list["profiles"][1]["is_sample"], false);
  EXPECT_EQ(list["profiles"][1]["id"], 1);
  EXPECT_FALSE(list["profiles"][2]["created_at"].get<std::string>().empty());

  // Names: the base, then "_2", "_3"; compared trimmed and without case.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "New Profile"}, {json::object(), "New Profile_2"}, {{{"name", ""}}, "New Profile_3"},
      {{{"name", "personal"}}, "personal_2"}, {{{"name", " WORK "}}, "WORK_2"},
  };
  std::int64_t last = work;
  for (const auto& [body, name] : cases) {
    auto [code, answer] = s().post("/api/profiles", body);
    ASSERT_EQ(code, 200) << answer;
    EXPECT_EQ(answer["profile"]["name"], name);
    EXPECT_GT(answer["profile"]["id"].get<std::int64_t>(), last);
    last = answer["profile"]["id"];
  }
  // A create with no JSON body at all is a create with an empty name.
  auto raw = s().http().Post("/api/profiles", "", "text/plain");
  ASSERT_TRUE(raw);
  EXPECT_EQ(json::parse(raw->body)["profile"]["name"], "New Profile_4");
  // Creating changes nothing about the active profile.
  EXPECT_EQ(s().get("/api/active-profile").second["profile_id"], 1);
  // The new profile has its schema rows and its seed rules in a partition
  // labelled with its name.
  auto live = read_text(dir() / "budget.forecast-rules.yaml");
  EXPECT_NE(live.find("Work:"), std::string::npos) << live.substr(0, 400);
}

TEST_F(SharedServer, DeleteAndRenameAnswerEveryCheckInOrder) {
  const std::int64_t sample = s().count("SELECT id FROM profiles WHERE name = 'Sample'");
  const std::int64_t other = s().post("/api/profiles", {{"name", "Renamed Later"}}).second["profile"]["id"];
  struct Case {
    std::string path;
    json body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/profiles/delete", json::object(), 400, "Missing profile id"},
      {"/api/profiles/delete", {{"id", 0}}, 400, "Missing profile id"},
      {"/api/profiles/delete", {{"id", "x"}}, 400, "Missing profile id"},
      {"/api/profiles/delete", {{"id", -3}}, 400, "Missing profile id"},
      {"/api/profiles/delete", {{"id", 1}}, 400, "Cannot delete the default profile"},
      {"/api/profiles/delete", {{"id", "1"}}, 400, "Cannot delete the default profile"},
      {"/api/profiles/delete", {{"id", sample}}, 400, "Cannot delete the Sample profile"},
      {"/api/profiles/delete", {{"id", 9999}}, 404, "Profile not found"},
      {"/api/profiles/rename", {{"name", "X"}}, 400, "Missing profile id"},
      {"/api/profiles/rename", {{"id", other}, {"name", "   "}}, 400, "Name cannot be empty"},
      {"/api/profiles/rename", {{"id", other}}, 400, "Name cannot be empty"},
      {"/api/profiles/rename", {{"id", 9999}, {"name", "X"}}, 404, "Profile not found"},
      {"/api/profiles/rename", {{"id", other}, {"name", "SAMPLE"}}, 409, "A profile named 'SAMPLE' already exists"},
      {"/api/profiles/rename", {{"id", other}, {"name", " personal "}}, 409,
       "A profile named 'personal' already exists"},
  };
  for (const auto& c : cases) {
    auto [code, answer] = s().post(c.path, c.body);
    EXPECT_EQ(code, c.status) << c.path << " " << c.body;
    EXPECT_EQ(answer, (json{{"success", false}, {"message", c.message}})) << c.path << " " << c.body;
  }
  // A rename stores the trimmed name, also one that differs only in case
  // from its own.
  auto [code, renamed] = s().post("/api/profiles/rename", {{"id", other}, {"name", "  renamed later "}});
  EXPECT_EQ(code, 200);
  EXPECT_EQ(renamed, (json{{"success", true}, {"profile", {{"id", other}, {"name", "renamed later"}}}}));
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM profiles WHERE name = 'renamed later'"), 1);
}

TEST_F(SharedServer, AProfileSwitchWarmsFiveStepsAndTheActiveIdPrintsNothing) {
  const std::string done = "[profile-switch] All caches ready.";
  const std::size_t before = count_of(s().process().out(), done);
  auto [code, answer] = s().post("/api/active-profile", {{"profile_id", 99}});
  EXPECT_EQ(code, 200);
  EXPECT_EQ(answer, (json{{"success", true}, {"profile_id", 99}}));
  for (int i = 0; i < 4800 && count_of(s().process().out(), done) < before + 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::vector<std::string> lines;
  for (const auto& l : s().process().out_lines())
    if (l.rfind("[profile-switch]", 0) == 0) lines.push_back(l);
  ASSERT_GE(lines.size(), 11u) << s().process().out();
  lines.erase(lines.begin(), lines.end() - 11);
  const std::vector<std::string> begins = {
      "[profile-switch] Refreshing transfer detection for profile 99 \u2026",
      "[profile-switch] Refreshing unrealized gains for profile 99 \u2026",
      "[profile-switch] Refreshing shadow transactions for profile 99 \u2026",
      "[profile-switch] Warming DataCache for profile 99 \u2026",
      "[profile-switch] Warming ForecastService for profile 99 \u2026",
  };
  const std::vector<std::string> outcomes = {
      "[profile-switch] Transfers refreshed.", "[profile-switch] Unrealized gains refreshed.",
      "[profile-switch] Shadow transactions refreshed.", "[profile-switch] DataCache ready.",
      "[profile-switch] ForecastService ready."};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[2 * i], begins[i]);
    EXPECT_EQ(lines[2 * i + 1], outcomes[i]);
  }
  EXPECT_EQ(lines[10], done);

  // The active id again, and 0, change nothing and start no thread.
  const std::size_t switch_lines = count_of(s().process().out(), "[profile-switch]");
  EXPECT_EQ(s().post("/api/active-profile", {{"profile_id", 99}}).second["profile_id"], 99);
  EXPECT_EQ(s().post("/api/active-profile", {{"profile_id", 0}}).second["profile_id"], 99);
  EXPECT_EQ(s().post("/api/active-profile", json::object()).second["profile_id"], 99);
  EXPECT_EQ(s().get("/api/active-profile").second["profile_id"], 99);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count_of(s().process().out(), "[profile-switch]"), switch_lines);

  // Setup status for profile 0 is that of the active profile.
  EXPECT_EQ(s().get("/api/setup/status?profile_id=0"),
            (std::pair<int, json>{200, {{"success", true}, {"setup_complete", false}, {"profile_id", 99}}}));
  // Back to profile 1; its warm-up ends before the next test.
  s().post("/api/active-profile", {{"profile_id", 1}});
  for (int i = 0; i < 4800 && count_of(s().process().out(), done) < before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(count_of(s().process().out(), done), before + 2);
}

TEST_F(SharedServer, SetupStatusOfMissingFreshAndResetRows) {
  const std::int64_t sample = s().count("SELECT id FROM profiles WHERE name = 'Sample'");
  // A profile never seeded has no row: no text keys.
  EXPECT_EQ(s().get("/api/setup/status?profile_id=77"),
            (std::pair<int, json>{200, {{"success", true}, {"setup_complete", false}, {"profile_id", 77}}}));
  // Profile 1's row from the ledger set-up: flag 0, empty texts.
  EXPECT_EQ(s().get("/api/setup/status"),
            (std::pair<int, json>{200,
                                  {{"success", true},
                                   {"setup_complete", false},
                                   {"profile_id", 1},
                                   {"country", ""},
                                   {"currency", ""},
                                   {"display_name", ""}}}));
  // The Sample is marked complete; a reset clears only the flag.
  {
    db::Connection c(s().db());
    c.execute("UPDATE user_preferences SET country = 'US', currency = 'USD', display_name = 'Demo' WHERE profile_id = ?",
              sample);
  }
  const std::string q = "/api/setup/status?profile_id=" + std::to_string(sample);
  json complete = {{"success", true},   {"setup_complete", true}, {"profile_id", sample},
                   {"country", "US"},   {"currency", "USD"},      {"display_name", "Demo"}};
  EXPECT_EQ(s().get(q).second, complete);
  EXPECT_EQ(s().post("/api/setup/reset?profile_id=" + std::to_string(sample), json::object()),
            (std::pair<int, json>{200, {{"success", true}, {"profile_id", sample}}}));
  complete["setup_complete"] = false;
  EXPECT_EQ(s().get(q).second, complete);
  // A reset of a profile without a row creates the row: then the texts show.
  EXPECT_EQ(s().post("/api/setup/reset", {{"profile_id", 78}}).second["profile_id"], 78);
  EXPECT_EQ(s().get("/api/setup/status?profile_id=78").second,
            (json{{"success", true},
                  {"setup_complete", false},
                  {"profile_id", 78},
                  {"country", ""},
                  {"currency", ""},
                  {"display_name", ""}}));
  EXPECT_EQ(s().count("SELECT setup_complete FROM user_preferences WHERE profile_id = 78"), 0);
}

TEST_F(SharedServer, LedgerDataHonoursTheLimitAndKeepsKeysAscending) {
  const std::int64_t sample = s().count("SELECT id FROM profiles WHERE name = 'Sample'");
  const std::int64_t all = s().count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = " +
                                     std::to_string(sample)) +
                           s().count("SELECT COUNT(*) FROM shadow_transactions WHERE profile_id = " +
                                     std::to_string(sample));
  ASSERT_GT(all, 100);
  ASSERT_LT(all, 20000);
  const std::string base = "/api/data?profile_id=" + std::to_string(sample);
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", all}, {"&transactions_limit=abc", all}, {"&transactions_limit=100", 100},
      {"&transactions_limit=60000", all}, {"&transactions_limit=0", all}, {"&transactions_limit=-5", all},
  };
  std::optional<std::size_t> rows_of_all;
  for (const auto& [query, expected] : cases) {
    auto r = s().http().Get(base + query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << query;
    ordered body = ordered::parse(r->body);
    const std::size_t n = body["transactions"]["data"].size();
    if (expected == 100) {
      EXPECT_EQ(n, 100u);
    } else {
      if (!rows_of_all) rows_of_all = n;
      EXPECT_EQ(n, *rows_of_all) << query;
      EXPECT_GE(n, 100u);
    }
    if (query.empty()) {
      expect_keys_ascending(body);
      EXPECT_EQ(body.begin().key(), "cashflow_categories");
      EXPECT_EQ(body["success"], true);
    }
  }
  auto r = s().http().Get("/api/data/rollups?profile_id=" + std::to_string(sample));
  ASSERT_TRUE(r);
  ordered rollups = ordered::parse(r->body);
  expect_keys_ascending(rollups);
  EXPECT_FALSE(rollups.contains("transactions"));
  EXPECT_FALSE(rollups.contains("cashflow_categories"));
  EXPECT_EQ(rollups.size(), 11u);

  // The badge: nothing unsaved, also for a profile without data.
  EXPECT_EQ(s().get("/api/data/status?profile_id=55").second,
            (json{{"success", true}, {"unsaved_count", 0}, {"has_unsaved_changes", false}}));
  EXPECT_EQ(s().post("/api/data/save?profile_id=55", json::object()).second,
            (json{{"success", true}, {"unsaved_count", 0}}));
}

TEST_F(SharedServer, ARefreshWithoutDataAnswersItsFourTexts) {
  auto [code, answer] = s().post("/api/refresh", {{"profile_id", 56}});
  EXPECT_EQ(code, 200) << answer;
  EXPECT_EQ(answer, (json{{"success", true},
                          {"message", "Data refreshed successfully"},
                          {"details",
                           {"Derived rollups refreshed (balances + income)",
                            "Forecast cache invalidated (will rebuild on next request)",
                            "Unrealized gains refreshed (0 day(s))", "Shadow transactions refreshed (0 shadow row(s))"}}}));
}

// ---- upload --------------------------------------------------------------------

TEST_F(SharedServer, ACheckingUploadStoresItsRowsOnceAndRefreshes) {
  const auto items = form(checking_csv(12), "Chase", "checking_account");
  auto [code, first] = s().post_form("/api/upload-transactions?profile_id=61", items);
  ASSERT_EQ(code, 200) << first;
  EXPECT_EQ(first, (json{{"success", true},
                         {"message", "Successfully uploaded 12 new record(s)"},
                         {"count", 12},
                         {"details",
                          {"Post-upload refresh completed (transfers)", "Post-upload refresh completed (rollups)",
                           "Post-upload forecast refresh completed"}}}));
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM checking_account_transactions WHERE profile_id = 61"), 12);
  EXPECT_GT(s().count("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = 61"), 0);
  auto [code2, again] = s().post_form("/api/upload-transactions?profile_id=61", items);
  EXPECT_EQ(code2, 200);
  EXPECT_EQ(again["message"], "Successfully uploaded 0 new record(s)");
  EXPECT_EQ(again["count"], 0);
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});
  EXPECT_EQ(s().get("/api/data?profile_id=61").second["transactions"]["data"].size(), 12u);

  // The balance steps only with force_balance_refresh "1".
  auto [code3, forced] = s().post_form("/api/upload-transactions?profile_id=61",
                                       form(checking_csv(3, 7), "Chase", "checking_account",
                                            {{"force_balance_refresh", "1"}}));
  EXPECT_EQ(code3, 200);
  ASSERT_EQ(forced["details"].size(), 5u) << forced;
  EXPECT_EQ(forced["details"][3], "Unrealized gains refreshed (0 day(s))");
  EXPECT_EQ(forced["details"][4], "Shadow transactions refreshed (0 shadow row(s))");
}

TEST_F(SharedServer, EveryFormErrorIsA400BeforeAnythingIsStored) {
  const std::string csv = checking_csv(2);
  httplib::MultipartFormDataItems no_file{{"institution_name", "Chase", "", ""},
                                          {"account_type", "checking_account", "", ""}};
  struct Case {
    httplib::MultipartFormDataItems items;
    std::string error;
  };
  const std::vector<Case> cases = {
      {no_file, "No file provided"},
      {form(csv, "Chase", "checking_account", {}, ""), "No file selected"},
      {form(csv, "", "checking_account"), "Institution name is required"},
      {{{"file", csv, "a.csv", "text/csv"}, {"account_type", "checking_account", "", ""}},
       "Institution name is required"},
      {form(csv, "Chase", ""), "Account type is required"},
      {form(csv, "Chase", "savings"),
       "Invalid account type. Must be one of: checking_account, credit_card, investment_account, "
       "investment_account_balance_statement"},
      {form(csv, "Chase", "Checking_Account"),
       "Invalid account type. Must be one of: checking_account, credit_card, investment_account, "
       "investment_account_balance_statement"},
      {form(csv, "Chase", "checking_account", {{"field_mapping", "{not json"}}), "field_mapping must be valid JSON"},
      {form(csv, "Chase", "checking_account", {{"field_mapping", "[\"date_field\"]"}}),
       "field_mapping must be a JSON object of field -> CSV column"},
      {form(csv, "Chase", "checking_account", {{"field_mapping", "\"x\""}}),
       "field_mapping must be a JSON object of field -> CSV column"},
      {form(csv, "Chase", "checking_account", {{"field_mapping", "{\"column_of_money\": \"Amount\"}"}}),
       "Unknown field key in column mapping: 'column_of_money' (known keys: date_field, amount_field, "
       "description_field, balance_field, credit_debit_field, category_field, action_field)"},
  };
  for (const auto& c : cases) {
    auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=62", c.items);
    EXPECT_EQ(code, 400) << c.error;
    EXPECT_EQ(answer, (json{{"success", false}, {"error", c.error}}));
  }
  // Not multipart at all.
  auto [code, answer] = s().post("/api/upload-transactions?profile_id=62", {{"file", "x"}});
  EXPECT_EQ(code, 400);
  EXPECT_EQ(answer["error"], "No file provided");
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE profile_id = 62"), 0);
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});
}

TEST_F(SharedServer, MappingsUnknownInstitutionsAndDeferredRefreshes) {
  // Blank and null values drop out; what is left replaces the configuration.
  std::string csv = "When,What,How much\n03/01/2024,COFFEE,-4.50\n03/02/2024,PAY,100.00\n";
  auto [code, mapped] = s().post_form(
      "/api/upload-transactions?profile_id=63",
      form(csv, "My Credit Union", "checking_account",
           {{"field_mapping",
             R"({"date_field": "When", "description_field": "What", "amount_field": "How much",
                 "balance_field": "  ", "category_field": null})"},
            {"postprocess", "0"}}));
  ASSERT_EQ(code, 200) << mapped;
  EXPECT_EQ(mapped["count"], 2);
  EXPECT_EQ(mapped["details"], json::array());
  // The deferred upload still leaves the cache dirty: the next read shows it.
  EXPECT_EQ(s().get("/api/data?profile_id=63").second["transactions"]["data"].size(), 2u);

  // An all-blank mapping is no mapping: the configuration's lacks the
  // institution.
  for (const std::string& mapping : {std::string(), std::string("{}"), std::string(R"({"date_field": " "})")}) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (!mapping.empty()) extra.emplace_back("field_mapping", mapping);
    auto [c, answer] = s().post_form("/api/upload-transactions?profile_id=63",
                                     form(csv, "My Credit Union", "checking_account", extra));
    EXPECT_EQ(c, 500) << mapping;
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], "Institution 'My Credit Union' not found in config");
    EXPECT_TRUE(answer["traceback"].is_string());
  }
  // Missing columns are the importer's 500 too.
  auto [c2, missing] =
      s().post_form("/api/upload-transactions?profile_id=63", form("A,B\n1,2\n", "Chase", "checking_account"));
  EXPECT_EQ(c2, 500);
  EXPECT_TRUE(missing["traceback"].is_string());
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});

  // A batch: two deferred uploads, one finalize.
  for (int seed : {1, 2}) {
    auto [c, answer] = s().post_form("/api/upload-transactions?profile_id=64",
                                     form(checking_csv(4, seed), "Chase", "checking_account", {{"postprocess", "0"}}));
    EXPECT_EQ(c, 200);
    EXPECT_EQ(answer["details"], json::array());
  }
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = 64"), 0);
  const std::vector<std::string> three = {"Post-upload refresh completed (transfers)",
                                          "Post-upload refresh completed (rollups)",
                                          "Post-upload forecast refresh completed"};
  auto [c3, finalized] = s().post("/api/upload-transactions/finalize?profile_id=64", json::object());
  EXPECT_EQ(c3, 200);
  EXPECT_EQ(finalized, (json{{"success", true}, {"details", three}}));
  EXPECT_GT(s().count("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = 64"), 0);
  // The balance steps when include_balance_steps is true; lenient bodies
  // (the truth values in full: json_truthy's own test).
  const std::vector<std::pair<std::string, std::size_t>> bodies = {
      {R"({"include_balance_steps": true})", 5}, {R"({"include_balance_steps": ""})", 3}, {"[]", 3}, {"not json", 3}};
  for (const auto& [body, n] : bodies) {
    auto r = s().http().Post("/api/upload-transactions/finalize?profile_id=64", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << body;
    EXPECT_EQ(json::parse(r->body)["details"].size(), n) << body;
  }
  auto r = s().http().Post("/api/upload-transactions/finalize?profile_id=64", "[1]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(json::parse(r->body)["traceback"].is_string());
}

TEST_F(SharedServer, ABalanceStatementRunsTheGainsAndShadowSteps) {
  auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=65",
                                      form(balance_csv(), "Charles_Schwab", "investment_account_balance_statement"));
  ASSERT_EQ(code, 200) << answer;
  EXPECT_EQ(answer["count"], 3);
  ASSERT_EQ(answer["details"].size(), 5u) << answer;
  EXPECT_EQ(answer["details"][2], "Post-upload forecast refresh completed");
  EXPECT_TRUE(answer["details"][3].get<std::string>().rfind("Unrealized gains refreshed (", 0) == 0);
  EXPECT_TRUE(answer["details"][4].get<std::string>().rfind("Shadow transactions refreshed (", 0) == 0);
}

TEST_F(SharedServer, TheClientsFileNameNeverBecomesAPath) {
  const fs::path outside = tmpdir().parent_path() / "x.csv";
  for (std::string name : {"../../x.csv", "../x.csv", "/etc/x.csv", "a/../../x.csv"}) {
    auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=66",
                                        form(checking_csv(2), "Chase", "checking_account", {}, name));
    EXPECT_EQ(code, 200) << answer;
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(tmpdir() / "x.csv"));
    EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});
  }
  EXPECT_EQ(s().process().out().find("x.csv"), std::string::npos);
  EXPECT_EQ(s().process().err().find("x.csv"), std::string::npos);
}

TEST_F(SharedServer, TheConfigurationRoutesGiveTheShippedFile) {
  auto r = s().http().Get("/api/institutions");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body),
            (json{{"success", true}, {"institutions", {"Chase", "American_Express", "Charles_Schwab"}}}));
  auto c = s().http().Get("/api/statement-config");
  ASSERT_TRUE(c);
  ordered config = ordered::parse(c->body);
  expect_keys_ascending(config);
  EXPECT_EQ(config["success"], true);
  EXPECT_EQ(config["config"]["Chase"]["checking_account"]["fields"]["date_field"], "Posting Date");
  EXPECT_EQ(config["config"].begin().key(), "American_Express");
}

// ---- a profile's whole life ----------------------------------------------------

TEST(ProfileLifecycle, ADeletedProfileLeavesNothingReachableAndItsIdIsNeverGivenAgain) {
  TempDir dir;
  const fs::path db = dir / "budget.db";
  EnvGuard env;
  env.set("HOME", (dir / "home").string());
  env.set("FENNICK_TOKEN_KEY", kTokenKey);
  fs::create_directories(dir / "home");

  std::int64_t tmp = 0;
  {
    Server s(dir, db, dir / "tmp");
    auto created = s.post("/api/profiles", {{"name", "Tmp"}}).second;
    tmp = created["profile"]["id"];
    ASSERT_GT(tmp, 2);
    const std::string q = "?profile_id=" + std::to_string(tmp);
    ASSERT_EQ(s.post_form("/api/upload-transactions" + q, form(checking_csv(5), "Chase", "checking_account")).first,
              200);
    {
      db::Connection c(db);
      c.execute("INSERT INTO scenario_dimensions (profile_id, dim_key, label, position) VALUES (?, 'home', 'Home', 0)",
                tmp);
      c.execute("INSERT INTO plaid_connections (profile_id, token_label, institution_name, status) "
                "VALUES (?, 'bank-a', 'Bank A', 'ok'), (1, 'bank-p', 'Bank P', 'ok')",
                tmp);
    }
    banklink::SQLiteTokenStore(db, Value(tmp)).save_token("access-tmp", "bank-a");
    banklink::EncryptedFileTokenStore(Value(tmp)).save_token("access-tmp-file", "bank-a");
    banklink::EncryptedFileTokenStore(Value(1)).save_token("access-personal", "bank-p");
    EXPECT_EQ(s.get("/api/data" + q).second["transactions"]["data"].size(), 5u);

    auto [code, deleted] = s.post("/api/profiles/delete", {{"id", tmp}});
    EXPECT_EQ(code, 200);
    EXPECT_EQ(deleted, (json{{"success", true}}));
    EXPECT_EQ(s.get("/api/data" + q).second["transactions"]["data"].size(), 0u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM plaid_connections WHERE profile_id = " + std::to_string(tmp)), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM plaid_connections WHERE profile_id = 1"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM plaid_tokens WHERE profile_id = " + std::to_string(tmp)), 0);
    EXPECT_EQ(banklink::EncryptedFileTokenStore(Value(tmp)).list_labels(), std::vector<std::string>{});
    EXPECT_EQ(banklink::EncryptedFileTokenStore(Value(1)).load_token("bank-p"), "access-personal");
    EXPECT_EQ(read_text(dir / "budget.forecast-rules.yaml").find("Tmp:"), std::string::npos);

    auto again = s.post("/api/profiles", {{"name", "Tmp"}}).second["profile"];
    EXPECT_EQ(again["name"], "Tmp");
    EXPECT_GT(again["id"].get<std::int64_t>(), tmp);
    const std::string q2 = "?profile_id=" + std::to_string(again["id"].get<std::int64_t>());
    EXPECT_EQ(s.get("/api/data" + q2).second["transactions"]["data"].size(), 0u);
    EXPECT_EQ(s.get("/api/setup/status" + q2).second.size(), 3u);  // no row of answers
    s.stop();
    // The shutdown save did not write the deleted profile's forecast back.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM forecast_by_day_user WHERE profile_id = " + std::to_string(tmp)), 0);
  }
  {
    Server s(dir, db, dir / "tmp");
    auto third = s.post("/api/profiles", {{"name", "Tmp"}}).second["profile"];
    EXPECT_EQ(third["name"], "Tmp_2");
    EXPECT_GT(third["id"].get<std::int64_t>(), tmp + 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM retired_profile_ids WHERE id = " + std::to_string(tmp)), 1);
  }
}

TEST(ProfileLifecycle, TheRenamedSampleCanBeDeletedAndTheNextStartBuildsANewOne) {
  TempDir dir;
  const fs::path db = dir / "budget.db";
  std::int64_t old_sample = 0;
  {
    Server s(dir, db, dir / "tmp");
    old_sample = s.count("SELECT id FROM profiles WHERE name = 'Sample'");
    EXPECT_EQ(s.post("/api/profiles/rename", {{"id", old_sample}, {"name", "Old demo"}}).first, 200);
    EXPECT_EQ(names_of(s.get("/api/profiles").second["profiles"]),
              (std::vector<std::string>{"Personal", "Old demo"}));
    EXPECT_EQ(s.post("/api/profiles/delete", {{"id", old_sample}}), (std::pair<int, json>{200, {{"success", true}}}));
  }
  Server s(dir, db, dir / "tmp");
  const std::int64_t sample = s.count("SELECT id FROM profiles WHERE name = 'Sample'");
  EXPECT_GT(sample, old_sample);
  EXPECT_GT(s.count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = " + std::to_string(sample)), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = " + std::to_string(old_sample)),
            0);
}

// ---- the TMPDIR after a failing import ------------------------------------------

TEST_F(SharedServer, TheTemporaryFolderIsEmptyAfterAFailure) {
  auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=67",
                                      form("Posting Date,Amount\nnot a date,abc\n", "Nowhere", "credit_card"));
  EXPECT_EQ(code, 500) << answer;
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});
}

// ---- without a configuration file -------------------------------------------------

TEST(ConfigurationRoutes, WithoutTheFileTheyAnswerEmpty) {
  TempDir dir;
  // A program whose resource root lacks the statement-parser configuration.
  const fs::path root = dir / "install";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "backend" / "reference");
  for (const char* f : {"seed_forecast_parameters.yaml", "preset_scenario_growth_rates.csv"})
    fs::copy_file(fs::path(CORVANE_SOURCE_ROOT) / "backend" / "reference" / f, root / "backend" / "reference" / f);
  fs::copy_file(corvane_program(), root / "bin" / "corvane");
  Server s(dir, dir / "budget.db", dir / "tmp", root / "bin" / "corvane");
  EXPECT_EQ(s.get("/api/institutions"), (std::pair<int, json>{200, {{"success", true}, {"institutions", json::array()}}}));
  EXPECT_EQ(s.get("/api/statement-config"), (std::pair<int, json>{200, {{"success", true}, {"config", json::object()}}}));
}

}  // namespace
}  // namespace corvane::testing
