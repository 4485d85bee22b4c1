// Profiles, setup status, ledger data and refresh, and the statement upload,
// against the real program serving a temporary database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "banklink/token_store.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "program_install.h"
#include "server/profile_rows.h"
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
  int port() { return process().wait_until_listening().value_or(-1); }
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
  // A new profile's id, as text for a query.
  std::string new_profile(const std::string& name) {
    auto [code, created] = post("/api/profiles", {{"name", name}});
    if (code != 200) throw std::runtime_error("no profile: " + created.dump());
    return std::to_string(created["profile"]["id"].get<std::int64_t>());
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
  // Every name stays within 200 characters: the base gives way to the
  // suffix, counted in characters (here of two bytes each).
  std::string e_acute;
  for (int i = 0; i < 200; ++i) e_acute += "\xC3\xA9";
  std::string shorter;
  for (int i = 0; i < 198; ++i) shorter += "\xC3\xA9";
  for (const std::string& name : {e_acute, shorter + "_2", shorter + "_3"}) {
    auto [code, answer] = s().post("/api/profiles", {{"name", e_acute}});
    ASSERT_EQ(code, 200) << answer;
    EXPECT_EQ(answer["profile"]["name"], name);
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
    std::string field = "";  // the member a refusal of its kind names
  };
  const std::vector<Case> cases = {
      {"/api/profiles/delete", json::object(), 400, "Missing profile id"},
      {"/api/profiles/delete", {{"id", 0}}, 400, "Missing profile id"},
      {"/api/profiles/delete", {{"id", "x"}}, 400, "id must be a whole number, not text", "id"},
      {"/api/profiles/rename", {{"id", json::array({other})}, {"name", "X"}}, 400, "id must be a whole number, not a list",
       "id"},
      {"/api/profiles/delete", {{"id", -3}}, 400, "Missing profile id"},
      {"/api/profiles/delete", {{"id", 1}}, 400, "Cannot delete the default profile"},
      {"/api/profiles/delete", {{"id", "1"}}, 400, "Cannot delete the default profile"},
      {"/api/profiles/delete", {{"id", sample}}, 403, "Cannot delete the Sample profile"},
      {"/api/profiles/delete", {{"id", 9999}}, 404, "Profile not found"},
      {"/api/profiles/rename", {{"name", "X"}}, 400, "Missing profile id"},
      {"/api/profiles/rename", {{"id", sample}, {"name", "Demo"}}, 403, "Cannot rename the Sample profile"},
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
    json expected{{"success", false}, {"message", c.message}};
    if (!c.field.empty()) expected["field"] = c.field;
    EXPECT_EQ(answer, expected) << c.path << " " << c.body;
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
  // The switch answers before the warm-up has run: the profile is still loading.
  EXPECT_EQ(answer,
            (json{{"success", true}, {"profile_id", 99}, {"caches_ready", false}, {"ledger_ready", false}}));
  for (int i = 0; i < 4800 && count_of(s().process().out(), done) < before + 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Ready once the warm-up says so.
  EXPECT_EQ(s().get("/api/active-profile").second["caches_ready"], true);
  EXPECT_EQ(s().get("/api/active-profile").second["ledger_ready"], true);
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
      EXPECT_EQ(body.begin().key(), "as_of_change_mark");
      EXPECT_EQ(body["success"], true);
    }
  }
  auto r = s().http().Get("/api/data/rollups?profile_id=" + std::to_string(sample));
  ASSERT_TRUE(r);
  ordered rollups = ordered::parse(r->body);
  expect_keys_ascending(rollups);
  EXPECT_FALSE(rollups.contains("transactions"));
  EXPECT_FALSE(rollups.contains("cashflow_categories"));
  // With the cards' opening debts, the brokerages without statements and the
  // ledger's change mark.
  EXPECT_EQ(rollups.size(), 15u);

  // The badge: nothing unsaved, also for a profile without data (whose
  // ledger never changed: no change mark yet).
  json status = s().get("/api/data/status?profile_id=55").second;
  EXPECT_TRUE(status["forecast_mark"].is_string() && !status["forecast_mark"].get<std::string>().empty()) << status;
  status.erase("forecast_mark");
  EXPECT_EQ(status, (json{{"success", true}, {"unsaved_count", 0}, {"has_unsaved_changes", false},
                          {"forecast_unsaved", false}, {"change_mark", ""},
                          {"derived_out_of_date", false}}));
  EXPECT_EQ(s().post("/api/data/save?profile_id=55", json::object()).second,
            (json{{"success", true}, {"unsaved_count", 0}}));
}

TEST_F(SharedServer, OlderRowsAreReadInTheGridsOrderWithTheProfilesRowCount) {
  // A profile of its own: the Sample's derived rows may still be written by
  // the start's background work while this runs.
  const std::string pid = s().new_profile("Older rows");
  ASSERT_EQ(s().post_form("/api/upload-transactions?profile_id=" + pid, form(checking_csv(40), "Chase", "checking_account")).first,
            200);
  const std::int64_t all = 40;
  const std::string base = "/api/data?profile_id=" + pid;
  // Every answer counts the profile's rows, also when cut.
  EXPECT_EQ(s().get(base + "&transactions_limit=10").second["transactions"]["total_rows"], all);

  // Rows read from the database, in the grid's order: slices of the whole.
  const json whole = s().get(base + "&transactions_limit=0").second["transactions"]["data"];
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(all));
  auto slice = [&](std::size_t from, std::size_t n) {
    json out = json::array();
    for (std::size_t i = from; i < std::min(whole.size(), from + n); ++i) out.push_back(whole[i]);
    return out;
  };
  const struct {
    std::string query;
    std::size_t offset, limit;
  } pages[] = {
      {"", 0, 50000},
      {"&offset=10&limit=5", 10, 5},
      {"&offset=abc&limit=xyz", 0, 50000},
      {"&offset=-3&limit=0", 0, 1},
      {"&limit=70000&offset=38", 38, 50000},
      {"&offset=40", 40, 50000},
  };
  for (const auto& p : pages) {
    auto [code, page] = s().get("/api/data/transactions?profile_id=" + pid + p.query);
    ASSERT_EQ(code, 200) << p.query << page;
    EXPECT_EQ(page["success"], true);
    EXPECT_EQ(page["transactions"]["data"], slice(p.offset, p.limit)) << p.query;
    EXPECT_EQ(page["transactions"]["offset"], p.offset) << p.query;
    EXPECT_EQ(page["transactions"]["total_rows"], all) << p.query;
  }
}

TEST_F(SharedServer, APageOfOlderRowsLargerThanOneWriteComesWholeAndInByteRanges) {
  // 400 rows of some 450 bytes each: the page's text spans several of the
  // server's writes, and a range starts and ends inside rows.
  const std::string pid = s().new_profile("Long page");
  ASSERT_EQ(s().post_form("/api/upload-transactions?profile_id=" + pid, form(checking_csv(400), "Chase", "checking_account")).first,
            200);
  const json whole = s().get("/api/data?profile_id=" + pid + "&transactions_limit=0").second["transactions"]["data"];
  ASSERT_EQ(whole.size(), 400u);
  const std::string path = "/api/data/transactions?profile_id=" + pid + "&offset=30&limit=350";
  auto full = s().http().Get(path);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->status, 200);
  ASSERT_GT(full->body.size(), 150000u);
  const json page = json::parse(full->body);
  json want = json::array();
  for (std::size_t i = 30; i < 380; ++i) want.push_back(whole[i]);
  EXPECT_EQ(page["transactions"]["data"], want);
  EXPECT_EQ(page["transactions"]["offset"], 30);
  EXPECT_EQ(page["transactions"]["total_rows"], 400);
  // The text's head, a stretch from inside one row to inside another, and
  // its tail.
  const std::size_t n = full->body.size();
  for (const auto& [from, to] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 99}, {1000, 70999}, {65500, 140000}, {n - 50, n - 1}}) {
    auto part = s().http().Get(path, {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206) << from;
    EXPECT_EQ(part->body, full->body.substr(from, to - from + 1)) << from;
  }
}

TEST_F(SharedServer, OlderRowsAfterARowNeitherRepeatNorHideRowsWhenAnUploadCameBetweenReads) {
  const std::string pid = s().new_profile("Older rows after a row");
  ASSERT_EQ(s().post_form("/api/upload-transactions?profile_id=" + pid, form(checking_csv(40), "Chase", "checking_account")).first,
            200);
  // The page holds the newest 10 rows (days 28 down to 19 of March, one row
  // each); the next page follows its last one.
  const json held = s().get("/api/data?profile_id=" + pid + "&transactions_limit=10").second["transactions"]["data"];
  ASSERT_EQ(held.size(), 10u);
  ASSERT_EQ(held.back()["date"], "2024-03-19");
  auto after_query = [&](const json& r, int limit) {
    return "/api/data/transactions?profile_id=" + pid + "&after_row=" + r["row_id"].get<std::string>() +
           "&after_date=" + r["date"].get<std::string>() + "&limit=" + std::to_string(limit);
  };

  // Another client uploads four rows: newer than every held one, among the
  // held ones, on the last held row's day, and older than it.
  const std::string more =
      "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
      "DEBIT,04/01/2024,LATER NEWEST,-1.00,ACH,1.00,\n"
      "DEBIT,03/25/2024,LATER AMONG HELD,-2.00,ACH,2.00,\n"
      "DEBIT,03/19/2024,LATER SAME DAY,-3.00,ACH,3.00,\n"
      "DEBIT,03/05/2024,LATER OLDER,-4.00,ACH,4.00,\n";
  ASSERT_EQ(s().post_form("/api/upload-transactions?profile_id=" + pid, form(more, "Chase", "checking_account")).first, 200);
  const json whole = s().get("/api/data?profile_id=" + pid + "&transactions_limit=0").second["transactions"]["data"];
  ASSERT_EQ(whole.size(), 44u);
  std::size_t place = 0;
  while (place < whole.size() && whole[place]["row_id"] != held.back()["row_id"]) ++place;
  ASSERT_LT(place, whole.size());

  // Seven rows a page, each after the last row read: the rows after the held
  // ones as they stand now, each once; the first page says that three rows
  // came before it, not the ten held.
  json read = json::array();
  json last = held.back();
  for (int n = 0; n < 10; ++n) {
    auto [code, page] = s().get(after_query(last, 7));
    ASSERT_EQ(code, 200) << page;
    EXPECT_EQ(page["transactions"]["total_rows"], 44);
    if (n == 0) {
      EXPECT_EQ(page["transactions"]["offset"], 13);
    }
    const json& rows = page["transactions"]["data"];
    for (const auto& r : rows) read.push_back(r);
    if (rows.empty()) break;
    last = rows.back();
  }
  json want = json::array();
  for (std::size_t i = place + 1; i < whole.size(); ++i) want.push_back(whole[i]);
  EXPECT_EQ(read, want);
  EXPECT_EQ(read.size(), 40u - 10u + 1u);  // the 30 not held and the one added older
  std::set<std::string> descriptions;
  for (const auto& r : read) descriptions.insert(r["description"].get<std::string>());
  EXPECT_TRUE(descriptions.count("LATER OLDER"));
  EXPECT_FALSE(descriptions.count("LATER SAME DAY"));  // stored later, so first of its day: before the held row

  // A date that is no day is refused; without `after_row` the offset pages as before.
  auto [bad, refused] = s().get("/api/data/transactions?profile_id=" + pid + "&after_row=x&after_date=19.03.2024");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(refused["message"], "after_date must be the row's date, written YYYY-MM-DD") << refused;
  EXPECT_EQ(s().get("/api/data/transactions?profile_id=" + pid + "&offset=43").second["transactions"]["data"].size(), 1u);
}

TEST_F(SharedServer, ARefreshWithoutDataAnswersEachStepsOutcome) {
  auto [code, answer] = s().post("/api/refresh", {{"profile_id", 56}});
  EXPECT_EQ(code, 200) << answer;
  json steps = json::array();
  for (const char* step : {"combined", "transfers", "gains", "shadow", "rollups", "forecast"})
    steps.push_back({{"step", step}, {"ok", true}, {"error", nullptr}});
  // One text per step beside the steps, in their order.
  const json details = {"Combined transactions refreshed",
                        "Transfers refreshed",
                        "Unrealized gains refreshed (0 day(s))",
                        "Shadow transactions refreshed (0 shadow row(s))",
                        "Derived rollups refreshed (balances + income)",
                        "Forecast refreshed"};
  EXPECT_EQ(answer, (json{{"success", true},
                          {"message", "Data refreshed successfully"},
                          {"details", details},
                          {"refresh", steps}}));
}

// ---- upload --------------------------------------------------------------------

// The `refresh` member of an answer whose every step succeeded.
json steps_ok(std::initializer_list<const char*> names) {
  json out = json::array();
  for (const char* n : names) out.push_back({{"step", n}, {"ok", true}, {"error", nullptr}});
  return out;
}
const json kUploadSteps = steps_ok({"combined", "transfers", "rollups", "forecast"});
const json kBalanceSteps = steps_ok({"combined", "transfers", "gains", "shadow", "rollups", "forecast"});
// The `details` beside them: the texts of an upload's steps that worked.
const json kUploadDetails = {"Post-upload combined transactions refresh completed",
                             "Post-upload refresh completed (transfers)", "Post-upload refresh completed (rollups)",
                             "Post-upload forecast refresh completed"};

TEST_F(SharedServer, ACheckingUploadStoresItsRowsOnceAndRefreshes) {
  const std::string pid = s().new_profile("Checking");
  const auto items = form(checking_csv(12), "Chase", "checking_account");
  auto [code, first] = s().post_form("/api/upload-transactions?profile_id=" + pid, items);
  ASSERT_EQ(code, 200) << first;
  EXPECT_EQ(first, (json{{"success", true},
                         {"message", "Successfully uploaded 12 new record(s)"},
                         {"count", 12},
                         {"details", kUploadDetails},
                         {"refresh", kUploadSteps},
                         {"rows", 12},
                         {"skipped_rows", 0},
                         {"left_out", json::array()},
                         {"unreadable_cells", 0},
                         {"also_held", json::array()},
                         {"day_first", false},
                         {"date_order", "month_first"},
                         {"date_order_from", "file"},
                         {"warnings", json::array()}}));
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM checking_account_transactions WHERE profile_id = " + pid), 12);
  EXPECT_GT(s().count("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = " + pid), 0);
  auto [code2, again] = s().post_form("/api/upload-transactions?profile_id=" + pid, items);
  EXPECT_EQ(code2, 200);
  EXPECT_EQ(again["message"], "Successfully uploaded 0 new record(s)");
  EXPECT_EQ(again["count"], 0);
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});
  EXPECT_EQ(s().get("/api/data?profile_id=" + pid).second["transactions"]["data"].size(), 12u);

  // The balance steps only with force_balance_refresh "1".
  auto [code3, forced] = s().post_form("/api/upload-transactions?profile_id=" + pid,
                                       form(checking_csv(3, 7), "Chase", "checking_account",
                                            {{"force_balance_refresh", "1"}}));
  EXPECT_EQ(code3, 200);
  EXPECT_EQ(forced["refresh"], kBalanceSteps) << forced;
  // A checking file holds no investment balance: no day of gains, no split row.
  EXPECT_EQ(forced["details"],
            (json{"Post-upload combined transactions refresh completed", "Post-upload refresh completed (transfers)",
                  "Unrealized gains refreshed (0 day(s))", "Shadow transactions refreshed (0 shadow row(s))",
                  "Post-upload refresh completed (rollups)", "Post-upload forecast refresh completed"}))
      << forced;
}

TEST_F(SharedServer, EveryFormErrorIsA400BeforeAnythingIsStored) {
  const std::string pid = s().new_profile("Form errors");
  const std::string csv = checking_csv(2);
  httplib::MultipartFormDataItems no_file{{"institution_name", "Chase", "", ""},
                                          {"account_type", "checking_account", "", ""}};
  struct Case {
    httplib::MultipartFormDataItems items;
    std::string error;
    std::string field = "";  // the form value named, when the refusal names one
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
      {form(csv, "Chase", "checking_account", {{"field_mapping", "{not json"}}), "field_mapping must be valid JSON",
       "field_mapping"},
      {form(csv, "Chase", "checking_account", {{"field_mapping", "[\"date_field\"]"}}),
       "field_mapping must be a JSON object of field -> CSV column", "field_mapping"},
      {form(csv, "Chase", "checking_account", {{"field_mapping", "\"x\""}}),
       "field_mapping must be a JSON object of field -> CSV column", "field_mapping"},
      {form(csv, "Chase", "checking_account", {{"field_mapping", "{\"column_of_money\": \"Amount\"}"}}),
       "Unknown field key in column mapping: 'column_of_money' (known keys: date_field, amount_field, "
       "description_field, balance_field, credit_debit_field, category_field, action_field, debit_field, "
       "credit_field, status_field)",
       "field_mapping.column_of_money"},
      {form(csv, "Chase", "checking_account", {{"field_mapping", "{\"amount_field\": [\"Amount\"]}"}}),
       "field_mapping.amount_field must be text, not a list", "field_mapping.amount_field"},
  };
  for (const auto& c : cases) {
    auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=" + pid, c.items);
    EXPECT_EQ(code, 400) << c.error;
    json expected = {{"success", false}, {"error", c.error}};
    if (!c.field.empty()) expected["field"] = c.field;
    EXPECT_EQ(answer, expected);
  }
  // Not multipart at all.
  auto [code, answer] = s().post("/api/upload-transactions?profile_id=" + pid, {{"file", "x"}});
  EXPECT_EQ(code, 400);
  EXPECT_EQ(answer["error"], "No file provided");
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE profile_id = " + pid), 0);
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});
}

TEST_F(SharedServer, MappingsUnknownInstitutionsAndDeferredRefreshes) {
  const std::string batch = s().new_profile("Batch");
  const std::string pid = s().new_profile("Mappings");
  // Blank and null values drop out; what is left replaces the configuration.
  std::string csv = "When,What,How much\n03/01/2024,COFFEE,-4.50\n03/02/2024,PAY,100.00\n";
  auto [code, mapped] = s().post_form(
      "/api/upload-transactions?profile_id=" + pid,
      form(csv, "My Credit Union", "checking_account",
           {{"field_mapping",
             R"({"date_field": "When", "description_field": "What", "amount_field": "How much",
                 "balance_field": "  ", "category_field": null})"},
            {"postprocess", "0"}}));
  ASSERT_EQ(code, 200) << mapped;
  EXPECT_EQ(mapped["count"], 2);
  EXPECT_EQ(mapped["refresh"], json::array());
  EXPECT_EQ(mapped["details"], json::array());
  // The deferred upload still leaves the cache dirty: the next read shows it.
  EXPECT_EQ(s().get("/api/data?profile_id=" + pid).second["transactions"]["data"].size(), 2u);

  // An all-blank mapping is no mapping: the configuration's lacks the
  // institution.
  for (const std::string& mapping : {std::string(), std::string("{}"), std::string(R"({"date_field": " "})")}) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (!mapping.empty()) extra.emplace_back("field_mapping", mapping);
    auto [c, answer] = s().post_form("/api/upload-transactions?profile_id=" + pid,
                                     form(csv, "My Credit Union", "checking_account", extra));
    EXPECT_EQ(c, 400) << mapping;
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], "Institution 'My Credit Union' not found in config");
  }
  // Missing columns are the file's too.
  auto [c2, missing] =
      s().post_form("/api/upload-transactions?profile_id=" + pid, form("A,B\n1,2\n", "Chase", "checking_account"));
  EXPECT_EQ(c2, 400);
  EXPECT_EQ(missing["success"], false);
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});

  // A batch: two deferred uploads, one finalize.
  for (int seed : {1, 2}) {
    auto [c, answer] = s().post_form("/api/upload-transactions?profile_id=" + batch,
                                     form(checking_csv(4, seed), "Chase", "checking_account", {{"postprocess", "0"}}));
    EXPECT_EQ(c, 200);
    EXPECT_EQ(answer["refresh"], json::array());
  }
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = " + batch), 0);
  auto [c3, finalized] = s().post("/api/upload-transactions/finalize?profile_id=" + batch, json::object());
  EXPECT_EQ(c3, 200);
  EXPECT_EQ(finalized, (json{{"success", true}, {"details", kUploadDetails}, {"refresh", kUploadSteps}}));
  EXPECT_GT(s().count("SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = " + batch), 0);
  // The balance steps when include_balance_steps is true; lenient bodies
  // (the truth values in full: json_truthy's own test).
  const std::vector<std::pair<std::string, std::size_t>> bodies = {
      {R"({"include_balance_steps": true})", 6}, {R"({"include_balance_steps": ""})", 4}, {"[]", 4}, {"not json", 4}};
  for (const auto& [body, n] : bodies) {
    auto r = s().http().Post("/api/upload-transactions/finalize?profile_id=" + batch, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << body;
    EXPECT_EQ(json::parse(r->body)["refresh"].size(), n) << body;
  }
  auto r = s().http().Post("/api/upload-transactions/finalize?profile_id=" + batch, "[1]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body),
            (json{{"success", false}, {"error", "The body must be a JSON object, not a list"}, {"field", ""}}));
}

TEST_F(SharedServer, AnUploadNamedByItsClientReportsEachStage) {
  auto progress = [&](const std::string& id) { return s().get("/api/upload-transactions/progress?upload_id=" + id); };
  auto labels = [](const json& p) {
    std::vector<std::string> out;
    for (const auto& d : p["done"]) out.push_back(d["label"].get<std::string>());
    return out;
  };
  const std::string pid = s().new_profile("Named uploads");
  // Known before the upload begins: not found, which is no failure.
  EXPECT_EQ(progress("up-1"), (std::pair<int, json>{200, {{"success", true}, {"upload_id", "up-1"}, {"found", false}}}));

  // The answer is the one of an upload without an id.
  auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=" + pid + "&upload_id=up-1",
                                      form(checking_csv(9), "Chase", "checking_account"));
  ASSERT_EQ(code, 200) << answer;
  EXPECT_EQ(answer, (json{{"success", true},
                          {"message", "Successfully uploaded 9 new record(s)"},
                          {"count", 9},
                          {"details", kUploadDetails},
                          {"refresh", kUploadSteps},
                          {"rows", 9},
                          {"skipped_rows", 0},
                          {"left_out", json::array()},
                          {"unreadable_cells", 0},
                          {"also_held", json::array()},
                          {"day_first", false},
                          {"date_order", "month_first"},
                          {"date_order_from", "file"},
                          {"warnings", json::array()}}));
  auto [pcode, done] = progress("up-1");
  EXPECT_EQ(pcode, 200);
  EXPECT_EQ(done["found"], true);
  EXPECT_EQ(done["finished"], true);
  EXPECT_EQ(done["ok"], true);
  EXPECT_TRUE(done["stage"].is_null());
  EXPECT_EQ(labels(done), (std::vector<std::string>{"Opening the ledger", "Reading rows", "Rebuilding the combined rows",
                                                    "Rebuilding the combined tables", "Detecting transfers",
                                                    "Building balance & cashflow rollups", "Rebuilding the forecast"}));
  EXPECT_EQ(done["done"][1]["rows"], 9);
  EXPECT_EQ(done["done"][2]["rows_written"], 9);  // each row once, though written to the combined and consolidated rows
  for (const auto& d : done["done"]) EXPECT_GE(d["seconds"].get<double>(), 0.0);

  // A deferred batch's finalize under another id: its refresh steps only,
  // the balance steps among them when asked for.
  auto [fcode, finalized] =
      s().post("/api/upload-transactions/finalize?profile_id=" + pid + "&upload_id=fin_1", {{"include_balance_steps", true}});
  EXPECT_EQ(fcode, 200) << finalized;
  EXPECT_EQ(labels(progress("fin_1").second),
            (std::vector<std::string>{"Rebuilding the combined tables", "Detecting transfers",
                                      "Refreshing unrealized gains", "Rebuilding split/amortized transactions",
                                      "Building balance & cashflow rollups", "Rebuilding the forecast"}));

  // A failed import ends its record as failed.
  auto [c400, failed] = s().post_form("/api/upload-transactions?profile_id=" + pid + "&upload_id=up-2",
                                      form("A,B\n1,2\n", "Chase", "checking_account"));
  EXPECT_EQ(c400, 400) << failed;
  EXPECT_EQ(progress("up-2").second["ok"], false);
  EXPECT_EQ(progress("up-2").second["finished"], true);

  // Ids of another form are refused by the progress route and ignored by the upload.
  for (const std::string& bad : {std::string(), std::string("a%20b"), std::string(65, 'x'), std::string("..%2Fx")}) {
    auto [c, refused] = progress(bad);
    EXPECT_EQ(c, 400) << bad;
    EXPECT_EQ(refused, (json{{"success", false}, {"error", "upload_id must be 1 to 64 letters, digits, '-' or '_'"}}));
  }
  auto [c2, unnamed] = s().post_form("/api/upload-transactions?profile_id=" + pid + "&upload_id=a%20b",
                                     form(checking_csv(2, 3), "Chase", "checking_account", {{"postprocess", "0"}}));
  EXPECT_EQ(c2, 200) << unnamed;
  EXPECT_EQ(progress("a_b").second["found"], false);
}

// While a large statement is imported into one profile (its import holds the
// database for writing until it commits), the profile list and the first
// ledger reads of other profiles answer: the Sample's, and that of a profile
// whose rollup table went missing, whose read computes the rollups and
// leaves the table to be written once the import is done.
TEST_F(SharedServer, OtherProfilesFirstReadsAnswerWhileAnImportRuns) {
  auto [lc, listed] = s().get("/api/profiles");
  ASSERT_EQ(lc, 200);
  std::string sample;
  for (const auto& p : listed["profiles"])
    if (p["is_sample"] == true) sample = std::to_string(p["id"].get<std::int64_t>());
  ASSERT_FALSE(sample.empty());
  const std::string beside = s().new_profile("Beside");
  ASSERT_EQ(s().post_form("/api/upload-transactions?profile_id=" + beside, form(checking_csv(300), "Chase", "checking_account")).first,
            200);
  // The statement's 28 days (03/01 to 03/28) as its balance table holds them.
  const std::string days = "SELECT COUNT(*) FROM checking_account_balance_by_day WHERE profile_id = " + beside;
  ASSERT_EQ(s().count(days), 28);
  // The upload left the rollups it computed in the profile's cache; a refresh
  // leaves the cache to be read again, so that the next read computes them.
  ASSERT_EQ(s().post("/api/refresh?profile_id=" + beside, json::object()).first, 200);
  db::Connection(s().db()).exec("DELETE FROM checking_account_balance_by_day WHERE profile_id = " + beside);

  const std::string large = s().new_profile("Large import");
  const auto items = form(checking_csv(100000, 7), "Chase", "checking_account");
  const int port = s().port();
  Reply uploaded;
  std::thread upload([&] {
    JsonClient c(port, std::chrono::seconds(600));
    uploaded = c.post_form("/api/upload-transactions?profile_id=" + large + "&upload_id=large-import", items);
  });
  JsonClient poll(port), reader(port, std::chrono::seconds(600));
  auto stage = [&] {
    // Until the upload has a record, its progress has no stage.
    const Reply p = poll.get("/api/upload-transactions/progress?upload_id=large-import");
    if (!p.body.is_object() || !p.body.contains("stage") || !p.body.at("stage").is_object()) return std::string();
    return p.body.at("stage").value("label", std::string());
  };
  const std::set<std::string> importing = {"Reading rows", "Rebuilding the combined rows"};
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!importing.count(stage()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The page's profile list too.
  EXPECT_EQ(reader.get("/api/profiles").status, 200);
  EXPECT_TRUE(importing.count(stage())) << "the profile list answered only after the import";
  for (const std::string& pid : {sample, beside}) {
    const Reply r = reader.get("/api/data?profile_id=" + pid);
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    if (pid == beside) {
      ASSERT_TRUE(r.body.contains("checking_balance_by_day")) << r.text.substr(0, 300);
      EXPECT_EQ(r.body.at("checking_balance_by_day").at("data").size(), 28u);
    }
    // The race happened: the answer came while the import was still running.
    EXPECT_TRUE(importing.count(stage())) << "profile " << pid << " answered only after the import";
  }
  upload.join();
  ASSERT_EQ(uploaded.status, 200) << uploaded.text.substr(0, 300);
  EXPECT_EQ(uploaded.body["count"], 100000);
  // Once the import is done, the table the read left is written.
  const auto written_by = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (s().count(days) != 28 && std::chrono::steady_clock::now() < written_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s().count(days), 28);
}

TEST_F(SharedServer, ABalanceStatementRunsTheGainsAndShadowSteps) {
  const std::string pid = s().new_profile("Balances");
  auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=" + pid,
                                      form(balance_csv(), "Charles_Schwab", "investment_account_balance_statement"));
  ASSERT_EQ(code, 200) << answer;
  EXPECT_EQ(answer["count"], 3);
  EXPECT_EQ(answer["refresh"], kBalanceSteps) << answer;
  // The gains of the balance days are stored.
  EXPECT_GT(s().count("SELECT COUNT(*) FROM unrealized_gains WHERE profile_id = " + pid), 0);
}

TEST_F(SharedServer, TheClientsFileNameNeverBecomesAPath) {
  const std::string pid = s().new_profile("File names");
  const fs::path outside = tmpdir().parent_path() / "x.csv";
  for (std::string name : {"../../x.csv", "../x.csv", "/etc/x.csv", "a/../../x.csv"}) {
    auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=" + pid,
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
  // The largest upload it takes (256 MiB), for a form to refuse a larger file before sending it.
  EXPECT_EQ(config["upload_limit_bytes"], 268435456);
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
    EXPECT_EQ(s.get("/api/data" + q).first, 404);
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

// A creation that did not finish (the process ended, or the disk filled,
// between its reservation and its profile row) left rows and rules under
// its id but no listed profile: the next start removes them, retires the
// id and frees the name.
TEST(ProfileLifecycle, WhatAnUnfinishedCreationWroteGoesAtTheNextStart) {
  TempDir dir;
  const fs::path db = dir / "budget.db";
  { Server s(dir, db, dir / "tmp"); }
  const std::int64_t half = 50;
  const auto [seed_path, live_path] = forecast::configure_forecast_paths(db);
  {
    db::Connection c(db);
    c.exec(server::UNFINISHED_PROFILES_DDL);
    c.execute("INSERT INTO unfinished_profiles (profile_id, name) VALUES (?, 'Half')", half);
    c.execute("INSERT INTO user_cashflow_categories (profile_id, metric, name, sort_order) VALUES (?, 'Income', "
              "'Salary', 0)",
              half);
  }
  forecast::store_base_seed_rules_in_live(forecast::ProfileRef(half, "Half"), seed_path, live_path);
  ASSERT_NE(read_text(live_path).find("Half:"), std::string::npos);

  Server s(dir, db, dir / "tmp");
  EXPECT_NE(s.process().out().find("[profiles] Removed what the unfinished creation of profile 'Half' (id 50) wrote."),
            std::string::npos)
      << s.process().out();
  const std::string id = std::to_string(half);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM unfinished_profiles"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM user_cashflow_categories WHERE profile_id = " + id), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM retired_profile_ids WHERE id = " + id), 1);
  EXPECT_EQ(read_text(live_path).find("Half:"), std::string::npos);
  auto created = s.post("/api/profiles", {{"name", "Half"}}).second["profile"];
  EXPECT_EQ(created["name"], "Half");
  EXPECT_GT(created["id"].get<std::int64_t>(), half);
}

// The Sample is the profile the initialiser marked: its rename and delete
// are refused and it serves on; a file of before the mark is marked once,
// and from then on the Sample is known whatever its name.
TEST(ProfileLifecycle, TheSampleIsKnownByItsMarkAndKeepsItsNameAndRows) {
  TempDir dir;
  const fs::path db = dir / "budget.db";
  std::int64_t sample = 0;
  std::int64_t rows = 0;
  {
    Server s(dir, db, dir / "tmp");
    sample = s.count("SELECT profile_id FROM sample_profile_mark");
    EXPECT_EQ(sample, s.count("SELECT id FROM profiles WHERE name = 'Sample'"));
    const std::string sid = std::to_string(sample);
    rows = s.count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = " + sid);
    EXPECT_GT(rows, 0);
    const json shown = s.get("/api/data/transactions?profile_id=" + sid).second["transactions"]["total_rows"];
    EXPECT_GT(shown, 0);
    EXPECT_EQ(s.post("/api/profiles/rename", {{"id", sample}, {"name", "Demo"}}),
              (std::pair<int, json>{403, {{"success", false}, {"message", "Cannot rename the Sample profile"}}}));
    EXPECT_EQ(s.post("/api/profiles/delete", {{"id", sample}}),
              (std::pair<int, json>{403, {{"success", false}, {"message", "Cannot delete the Sample profile"}}}));
    // Its routes still answer, its rows are all there.
    auto [code, status] = s.get("/api/sample-profile/status");
    EXPECT_EQ(code, 200) << status;
    EXPECT_EQ(status["sample_profile_id"], sample);
    auto [dcode, data] = s.get("/api/data/transactions?profile_id=" + sid);
    EXPECT_EQ(dcode, 200);
    EXPECT_EQ(data["transactions"]["total_rows"], shown) << data.dump().substr(0, 300);
    auto list = s.get("/api/profiles").second["profiles"];
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"Sample", "Personal"}));
    EXPECT_EQ(list[0]["is_sample"], true);
  }
  {
    // A file of before the mark, its Sample named so.
    db::Connection c(db);
    c.exec("DROP TABLE sample_profile_mark");
  }
  {
    Server s(dir, db, dir / "tmp");
    EXPECT_EQ(s.count("SELECT profile_id FROM sample_profile_mark"), sample);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM profiles"), 2);
  }
  {
    // Renamed behind the server's back, it is still the Sample: no new one.
    db::Connection c(db);
    c.execute("UPDATE profiles SET name = 'Demo' WHERE id = ?", sample);
  }
  Server s(dir, db, dir / "tmp");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM profiles"), 2);
  EXPECT_EQ(s.post("/api/profiles/delete", {{"id", sample}}).first, 403);
  auto list = s.get("/api/profiles").second["profiles"];
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"Demo", "Personal"}));
  EXPECT_EQ(list[0]["is_sample"], true);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = " + std::to_string(sample)), rows);
}

// ---- failures, typed years, unreadable cells --------------------------------------

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A file the reader refuses is the person's to mend: 400 naming the file as
// it was sent (with the line and what was expected), never the server's
// temporary copy, which is gone afterwards.
TEST_F(SharedServer, FailuresNameTheUploadedFileNeverItsTemporaryCopy) {
  const std::string pid = s().new_profile("Failures");
  const std::string header = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  const std::string row = "DEBIT,03/01/2024,COFFEE,-4.50,DEBIT_CARD,95.50,\n";
  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases = {
      {"summary.csv", "Account Summary\nBalance as of 03/31/2024,1234.00\n\n" + header + row,
       "Could not read statement file summary.csv: line 2: expected 1 fields, saw 2. The header is read from line 1, "
       "the first line that is not blank ('Account Summary'); the expected columns ['Posting Date', 'Amount', "
       "'Description', 'Balance', 'Details'] are on line 4: remove the lines above line 4 (a summary above the "
       "header) and try again."},
      {"binary.csv", header + "DEBIT,03/01/2024,CUT" + std::string(1, '\0') + ",-1.00,X,1.00,\n",
       "Could not read statement file binary.csv: line 2: the text holds a NUL byte"},
      {"latin1.csv", header + "DEBIT,03/01/2024,CAF\xC9,-1.00,X,1.00,\n",
       "Could not read statement file latin1.csv: line 2: the text is not valid UTF-8"},
      {"../../dir/short.csv", header + row + "DEBIT,03/02/2024,A,-1.00,X,1.00,,extra\n",
       "Could not read statement file short.csv: line 3: expected 7 fields, saw 8"},
      {"empty.csv", "", "Could not read statement file empty.csv: no header line: the file holds no columns"},
      {"photo.csv", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       "Could not read statement file photo.csv: line 1: the text is not valid UTF-8"},
      // One line of 10 MB and no line end: its cells run past the header's.
      {"long.csv", header + repeated("x,", 5 << 20),
       "Could not read statement file long.csv: line 2: expected 7 fields, saw 5242881"},
  };
  for (const auto& c : cases) {
    auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=" + pid,
                                        form(c.text, "Chase", "checking_account", {}, c.name));
    EXPECT_EQ(code, 400) << c.name;
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(answer.dump().find(tmpdir().string()), std::string::npos) << answer;
    EXPECT_EQ(answer.dump().find("corvane-upload-"), std::string::npos) << answer;
  }
  auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=" + pid,
                                      form("Posting Date,Amount\nnot a date,abc\n", "Nowhere", "credit_card"));
  EXPECT_EQ(code, 400) << answer;
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE profile_id = " + pid), 0);
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});
}

// Every row of a profile in every table that has a profile_id column.
std::int64_t rows_of_profile(Server& s, const std::string& pid) {
  db::Connection c(s.db(), db::OpenMode::ReadOnly);
  std::vector<std::string> tables;
  {
    auto st = c.prepare("SELECT m.name FROM sqlite_master AS m, pragma_table_info(m.name) AS i "
                        "WHERE m.type = 'table' AND i.name = 'profile_id'");
    while (st.step()) tables.push_back(st.col_text(0));
  }
  std::int64_t n = 0;
  for (const auto& t : tables) n += c.scalar("SELECT COUNT(*) FROM \"" + t + "\" WHERE profile_id = " + pid)->as_int();
  return n;
}

// A mistyped year stores nothing of its row and is named with its line; the
// daily series keep the span of the real rows.
TEST_F(SharedServer, StatementDatesOutside1900ToNextYearAreRefusedPerRow) {
  const int next = static_cast<int>(clock::current_year()) + 1;
  struct Case {
    std::string cell;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"01/01/0001", std::nullopt},
      {"12/31/9999", std::nullopt},
      {"12/31/1899", std::nullopt},
      {"0001-01-01", std::nullopt},
      {"01/01/" + std::to_string(next + 1), std::nullopt},
      {"01/01/1900", "1900-01-01"},
      {"12/31/" + std::to_string(next), std::to_string(next) + "-12-31"},
      {"03/04/2024", "2024-03-04"},
  };
  std::string csv = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  for (std::size_t i = 0; i < cases.size(); ++i)
    csv += "DEBIT," + cases[i].cell + ",ROW " + std::to_string(i) + ",-1.00,ACH," + std::to_string(100 - i) + ".00,\n";
  const std::string pid = s().new_profile("Typed years");
  auto [code, answer] = s().post_form("/api/upload-transactions?profile_id=" + pid,
                                      form(csv, "Chase", "checking_account", {{"postprocess", "0"}}, "typos.csv"));
  ASSERT_EQ(code, 200) << answer;
  EXPECT_EQ(answer["count"], 3);
  EXPECT_EQ(answer["skipped_rows"], 5);
  EXPECT_EQ(answer["unreadable_cells"], 0);
  const std::string outside = " lies outside the years 1900 to " + std::to_string(next);
  EXPECT_EQ(answer["left_out"],
            json::array({"line 2: Posting Date '01/01/0001'" + outside, "line 3: Posting Date '12/31/9999'" + outside,
                         "line 4: Posting Date '12/31/1899'" + outside, "line 5: Posting Date '0001-01-01'" + outside,
                         "line 6: Posting Date '01/01/" + std::to_string(next + 1) + "'" + outside}));
  EXPECT_EQ(answer["warnings"], json::array());
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].stored) stored.push_back("ROW " + std::to_string(i) + "|" + *cases[i].stored);
  db::Connection c(s().db(), db::OpenMode::ReadOnly);
  EXPECT_EQ(rows_of(c, "SELECT description, date FROM statement_checking_account_transactions WHERE profile_id = " +
                           pid + " ORDER BY id"),
            stored);

  // A two-row statement with a year 1 has the rollups of its one real row.
  const std::string header = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  const std::string real_row = "DEBIT,03/05/2024,SHOP,-5.00,ACH,90.00,\n";
  const std::string typo = s().new_profile("One typo"), clean = s().new_profile("No typo");
  auto [code2, typo_answer] = s().post_form(
      "/api/upload-transactions?profile_id=" + typo,
      form(header + "DEBIT,01/01/0001,TYPO,-5.00,ACH,95.00,\n" + real_row, "Chase", "checking_account"));
  ASSERT_EQ(code2, 200) << typo_answer;
  EXPECT_EQ(typo_answer["count"], 1);
  EXPECT_EQ(typo_answer["skipped_rows"], 1);
  ASSERT_EQ(s().post_form("/api/upload-transactions?profile_id=" + clean,
                          form(header + real_row, "Chase", "checking_account")).first,
            200);
  for (const char* table : {"checking_account_balance_by_day", "daily_total_balances", "expenses_by_day"}) {
    const std::string q = std::string("SELECT COUNT(*) || ' ' || MIN(day) FROM ") + table + " WHERE profile_id = ";
    EXPECT_EQ(rows_of(c, q + typo), rows_of(c, q + clean)) << table;
  }
}

// Money as people write it is read; a line whose date or amount cannot be
// read is not stored and is named with its line, column and cell; a balance
// that cannot be read is stored empty and named.
TEST_F(SharedServer, UnreadableCellsAreReadOrReportedWithTheirLines) {
  struct Case {
    std::string date, amount, balance;
    std::optional<std::string> stored;  // date|amount|balance as stored; none: left out
  };
  const std::vector<Case> cases = {
      {"03/01/2024", "\"1,234.56\"", "\"1,300.00\"", "2024-03-01|1234.56|1300.0"},
      {"03/02/2024", "(12.00)", "1288.00", "2024-03-02|-12.0|1288.0"},
      {"03/03/2024", "\"-1,000\"", "288", "2024-03-03|-1000.0|288.0"},
      {"03/04/2024", "1e400", "288", std::nullopt},
      {"03/05/2024", "nan", "288", std::nullopt},
      {"03/06/2024", "-3.00", "\"2,88\"", "2024-03-06|-3.0|NULL"},
      {"03/07/2024", "\"12,34\"", "288", std::nullopt},
      {"02/30/2024", "-1.00", "287", std::nullopt},
  };
  std::string csv = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  for (std::size_t i = 0; i < cases.size(); ++i)
    csv += std::string(i == 0 ? "CREDIT," : "DEBIT,") + cases[i].date + ",ROW " + std::to_string(i) + "," + cases[i].amount + ",ACH," +
           cases[i].balance + ",\n";
  const std::string pid = s().new_profile("Cells");
  auto [code, answer] =
      s().post_form("/api/upload-transactions?profile_id=" + pid, form(csv, "Chase", "checking_account", {}, "cells.csv"));
  ASSERT_EQ(code, 200) << answer;
  EXPECT_EQ(answer["count"], 4);
  EXPECT_EQ(answer["skipped_rows"], 4);
  EXPECT_EQ(answer["unreadable_cells"], 1);
  EXPECT_EQ(answer["left_out"], json::array({"line 5: Amount '1e400' is not an amount",
                                             "line 6: Amount 'nan' is not an amount",
                                             "line 8: Amount '12,34' is not an amount",
                                             "line 9: Posting Date '02/30/2024' is not a date"}));
  EXPECT_EQ(answer["warnings"],
            json::array({"cells.csv: column 'Balance': 1 cell could not be read and was stored empty (line 7: '2,88')"}));
  std::vector<std::string> stored;
  for (const auto& c : cases)
    if (c.stored) stored.push_back(*c.stored);
  db::Connection c(s().db(), db::OpenMode::ReadOnly);
  EXPECT_EQ(rows_of(c, "SELECT COALESCE(date, 'NULL'), COALESCE(amount, 'NULL'), COALESCE(balance, 'NULL') FROM "
                       "statement_checking_account_transactions WHERE profile_id = " + pid + " ORDER BY id"),
            stored);
}

// ---- which profile an upload writes ------------------------------------------------

TEST_F(SharedServer, UploadsAndOtherWritesNeedAProfileThatExists) {
  const std::int64_t personal_before =
      s().count("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE profile_id = 1");
  const auto items = form(checking_csv(3, 31), "Chase", "checking_account");
  auto [missing, answer] = s().post_form("/api/upload-transactions?profile_id=999999", items);
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(answer, (json{{"success", false}, {"error", "Profile not found"}}));
  EXPECT_EQ(s().post("/api/upload-transactions/finalize?profile_id=999999", json::object()),
            (std::pair<int, json>{404, {{"success", false}, {"error", "Profile not found"}}}));
  EXPECT_EQ(rows_of_profile(s(), "999999"), 0);
  // Ids of 0 or less name no profile; they are not read as Personal.
  for (const std::string id : {"-1", "0"}) {
    auto [code, refused] = s().post_form("/api/upload-transactions?profile_id=" + id, items);
    EXPECT_EQ(code, 400) << id;
    EXPECT_EQ(refused["error"], "profile_id must be a whole number above 0, not " + id);
    EXPECT_EQ(s().post("/api/upload-transactions/finalize?profile_id=" + id, json::object()).first, 400);
    EXPECT_EQ(s().post("/api/cashflow/categories?profile_id=" + id, {{"metric", "Expenses"}, {"name", "Pets"}}).first,
              400);
    EXPECT_EQ(s().post("/api/refresh", {{"profile_id", std::stoi(id)}}).second["message"],
              "profile_id must be a whole number above 0, not " + id);
  }
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE profile_id = 1"),
            personal_before);
  EXPECT_EQ(s().count("SELECT COUNT(*) FROM user_cashflow_categories WHERE name = 'Pets'"), 0);
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});
}

// A delete while the profile's upload runs waits for it and removes all of
// it; an upload that comes after the delete finds no profile. Either way no
// row is left under the deleted id. Trials go on past the four delays until
// one delete came while its upload ran (the server says it waited).
TEST_F(SharedServer, ADeleteAndAnUploadOfOneProfileExcludeEachOther) {
  const auto items = form(checking_csv(800, 5), "Chase", "checking_account");
  const int delays_ms[] = {0, 30, 100, 250};
  bool overlapped = false;
  for (int trial = 0; trial < 24 && (trial < 4 || !overlapped); ++trial) {
    const int delay_ms = delays_ms[trial % 4];
    const std::string pid = s().new_profile("Race " + std::to_string(trial));
    int upload_status = 0;
    json upload_answer;
    std::thread upload([&] {
      JsonClient client(s().port());
      Reply r = client.post_form("/api/upload-transactions?profile_id=" + pid, items);
      upload_status = r.status;
      upload_answer = r.body;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    auto [code, deleted] = s().post("/api/profiles/delete", {{"id", std::stoll(pid)}});
    upload.join();
    EXPECT_EQ(code, 200) << deleted;
    EXPECT_TRUE(upload_status == 200 || upload_status == 404) << delay_ms << " ms: " << upload_answer;
    EXPECT_EQ(rows_of_profile(s(), pid), 0) << delay_ms << " ms, upload answered " << upload_status;
    const bool waited =
        s().process().err().find("[profiles] the delete of profile " + pid + " waits for an upload to end") !=
        std::string::npos;
    if (waited) {
      EXPECT_EQ(upload_status, 200) << "the upload the delete waited for";
    }
    overlapped = overlapped || waited;
  }
  EXPECT_TRUE(overlapped) << "no delete came while its upload ran";
  EXPECT_EQ(files_in(tmpdir()), std::vector<std::string>{});
}

// ---- leftovers of a killed run -------------------------------------------------------

// An upload cut off by a kill leaves its temporary copy; the next start
// removes it, and the temporary files of rule-file writes of processes that
// are gone, and nothing else.
TEST(Leftovers, TheNextStartRemovesWhatAKilledRunLeft) {
  TempDir dir;
  const fs::path db = dir / "budget.db";
  const fs::path tmp = dir / "tmp";
  pid_t killed = 0;
  {
    Server s(dir, db, tmp);
    killed = s.process().pid();
    // An upload whose body has begun: its file part is being written.
    const int fd = connect_loopback(s.port());
    ASSERT_GE(fd, 0);
    const std::string part = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.csv\"\r\n"
                             "Content-Type: text/csv\r\n\r\n" + checking_csv(200);
    const std::string head = "POST /api/upload-transactions HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(s.port()) +
                             "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: 10000000\r\n\r\n";
    const std::string sent = head + part;
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(eventually([&] { return files_in(tmp).size() == 1; }, std::chrono::seconds(60)));
    s.process().signal(SIGKILL);
    EXPECT_EQ(s.process().wait_for_exit(std::chrono::seconds(60)), 128 + SIGKILL);
    ::close(fd);
  }
  const std::vector<std::string> left = files_in(tmp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::path(left[0]).filename().string().rfind("corvane-upload-" + std::to_string(killed) + "-", 0), 0u)
      << left[0];

  // Beside them, files of the same naming from processes that are gone or
  // still run, of older releases, and of other names.
  const std::string alive = std::to_string(::getpid()), gone = std::to_string(killed);
  const std::vector<fs::path> removed = {fs::path(left[0]), tmp / "corvane-upload-Qq11Ww.csv",
                                         dir / (".budget.forecast-rules.yaml.tmp-" + gone + "-3")};
  const std::vector<fs::path> kept = {tmp / ("corvane-upload-" + alive + "-Ab12Cd.csv"),
                                      tmp / "corvane-upload-Xy12Zw.csv",
                                      tmp / ("corvane-upload-" + gone + "-Ab12Cd.txt"),
                                      tmp / "notes.csv",
                                      dir / (".budget.forecast-rules.yaml.tmp-" + alive + "-1"),
                                      dir / (".budget.db.tmp-" + gone + "-1"),
                                      dir / ("budget.forecast-rules.yaml.tmp-" + gone + "-1")};
  for (const auto& p : removed) write_text(p, "x");
  for (const auto& p : kept) write_text(p, "x");
  // A file of an older release (no process id) once it is a day old.
  fs::last_write_time(tmp / "corvane-upload-Qq11Ww.csv", fs::file_time_type::clock::now() - std::chrono::hours(25));

  Server s(dir, db, tmp);
  EXPECT_NE(s.process().out().find("[startup] removed 3 temporary file(s) an interrupted run left behind"),
            std::string::npos)
      << s.process().out();
  for (const auto& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// A stop (the window's Stop, Ctrl-C) while an upload is being received cuts
// the upload off, and takes its temporary copy with it: the next start, a
// first one on a new database, has nothing to report.
TEST(Leftovers, AStopDuringAnUploadLeavesNothingForAFirstStartToReport) {
  TempDir dir;
  const fs::path tmp = dir / "tmp";
  {
    Server s(dir, dir / "budget.db", tmp);
    const int fd = connect_loopback(s.port());
    ASSERT_GE(fd, 0);
    const std::string sent = "POST /api/upload-transactions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                             "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: 10000000\r\n\r\n"
                             "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.csv\"\r\n"
                             "Content-Type: text/csv\r\n\r\n" + checking_csv(200);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(eventually([&] { return files_in(tmp).size() == 1; }, std::chrono::seconds(60)));
    s.process().signal(SIGTERM);
    EXPECT_EQ(s.process().wait_for_exit(std::chrono::seconds(120)), 0) << s.process().out();
    ::close(fd);
  }
  EXPECT_EQ(files_in(tmp), std::vector<std::string>{});
  Server fresh(dir, dir / "new.db", tmp);
  EXPECT_EQ(fresh.process().out().find("temporary file(s)"), std::string::npos) << fresh.process().out();
}

// ---- without a configuration file -------------------------------------------------

TEST(ConfigurationRoutes, WithoutTheFileTheyAnswerEmpty) {
  TempDir dir;
  // A program whose resource root lacks the statement-parser configuration.
  Server s(dir, dir / "budget.db", dir / "tmp", install_program(dir / "install", {"statement_parser_config.yaml"}));
  // Empty, and why, by the file's name.
  const std::string why = "Config file not found: statement_parser_config.yaml";
  EXPECT_EQ(s.get("/api/institutions"),
            (std::pair<int, json>{200, {{"success", true}, {"institutions", json::array()}, {"problem", why}}}));
  EXPECT_EQ(s.get("/api/statement-config"),
            (std::pair<int, json>{
                200,
                {{"success", true}, {"config", json::object()}, {"upload_limit_bytes", 268435456}, {"problem", why}}}));
}

}  // namespace
}  // namespace corvane::testing
