// Through the real program and its restarts: a forecast edit that the rule
// file could not hold, or that could not be written, is answered as not
// saved and leaves no trace; no GET route stores a row for an id that is
// no profile, and profiles can always be created; the start after a
// category edit computes none of the ledger's derived rows again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/sqlite.h"
#include "ledger/app_paths.h"
#include "server/routes.h"
#include "served_database.h"
#include "served_program.h"
#include "support/test_support.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The prepared database under a name of the test's choice, served by the
// real program, which the test stops and starts again.
class Served {
 public:
  explicit Served(const std::string& stem = "budget") {
    fs::create_directories(dir_ / "prepared");
    const fs::path prepared = copy_prepared_database(dir_ / "prepared");
    db_ = dir_ / (stem + ".db");
    for (const char* suffix : {"", "-wal", "-shm"})
      if (fs::exists(prepared.string() + suffix)) fs::rename(prepared.string() + suffix, db_.string() + suffix);
    fs::rename(app_paths::live_forecast_path(prepared), live());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "config");
  }
  // `env` goes over the start's empty bank settings.
  void start(const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> merged{{"PLAID_CLIENT_ID", ""}, {"PLAID_SECRET", ""}, {"PLAID_ACCESS_TOKEN", ""}};
    for (const auto& [k, v] : env) merged[k] = v;
    served_ = std::make_unique<ServedProgram>(db_, dir_.path(), merged, std::chrono::seconds(120));
  }
  void stop() { served_.reset(); }
  JsonClient& client() { return served_->client(); }
  ServedProgram& program() { return *served_; }
  const fs::path& db() const { return db_; }
  fs::path live() const { return app_paths::live_forecast_path(db_); }
  // Files beside the database that hold a rule file kept aside.
  std::size_t kept_aside() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().find(".unreadable-") != std::string::npos) ++n;
    return n;
  }

 private:
  TempDir dir_;
  fs::path db_;
  std::unique_ptr<ServedProgram> served_;
};

const int kYear = clock::current_year() + 2;

// An edit of one year of an Income line of profile 1.
json edit(const std::string& child, double value) {
  return {{"profile_id", 1},
          {"mode", "absolute_value"},
          {"value", value},
          {"target",
           {{"metric", "Income"},
            {"category", "Side work"},
            {"child", child},
            {"period_type", "year"},
            {"from", std::to_string(kYear)},
            {"to", std::to_string(kYear)}}}};
}

// What profile 1's forecast read shows on the line of `child`.
double shown(Served& s, const std::string& child) {
  Reply r = s.client().get("/api/forecast?profile_id=1");
  EXPECT_EQ(r.status, 200) << r.text.substr(0, 500);
  double sum = 0.0;
  for (const auto& row : r.body["forecast_by_day"]["data"])
    if (row["child"] == child && row["amount"].is_number()) sum += row["amount"].get<double>();
  return sum;
}

// Rows of each table with a profile id that names no profile, by table.
std::map<std::string, std::int64_t> rows_of_no_profile_by_table(const fs::path& db) {
  db::Connection c(db, db::OpenMode::ReadOnly);
  std::map<std::string, std::int64_t> n;
  auto tables = c.prepare(
      "SELECT m.name FROM sqlite_master AS m, pragma_table_info(m.name) AS c WHERE m.type = 'table' AND "
      "c.name = 'profile_id'");
  while (tables.step()) {
    const std::string t = tables.col_text(0);
    n[t] = c.scalar("SELECT COUNT(*) FROM \"" + t + "\" WHERE profile_id NOT IN (SELECT id FROM profiles)")->as_int();
  }
  return n;
}

// Rows of the file whose profile id names no profile.
std::int64_t rows_of_no_profile(const fs::path& db) {
  std::int64_t n = 0;
  for (const auto& [table, rows] : rows_of_no_profile_by_table(db)) n += rows;
  return n;
}

// A hand edit that named a partition twice: the first write keeps that file
// aside whole. An edit deeper than the file may hold is refused (its
// nested member is no number, named before any write; the file's own limit
// stands behind it), so the file the next start reads is whole and profile
// 1's own rule is still there.
TEST(StoredRuleEdits, NoEditLeavesARuleFileTheNextStartWouldSetAside) {
  Served s;
  const std::string hand = read_text(s.live()) +
                           "  Notes:\n    live_parameters:\n    - id: first\n"
                           "  Notes:\n    live_parameters:\n    - id: second\n";
  write_text(s.live(), hand);
  s.start();
  Reply mine = s.client().post("/api/forecast/override", edit("Mine", 4321.0));
  ASSERT_EQ(mine.status, 200) << mine.text.substr(0, 500);
  EXPECT_NEAR(shown(s, "Mine"), 4321.0, 1e-6);
  EXPECT_EQ(s.kept_aside(), 1u);
  const std::string kept = read_text(s.live());

  // A structure nested past the 64 levels the file's reader takes.
  json deep = edit("Deep", 1.0);
  json nested = 1.0;
  for (int i = 0; i < 61; ++i) nested = json::array({nested});
  deep["source"] = {{"allocation_percent", nested}};
  Reply refused = s.client().post("/api/forecast/override", deep);
  EXPECT_EQ(refused.status, 400) << refused.text.substr(0, 500);
  EXPECT_EQ(refused.body["success"], false);
  EXPECT_EQ(refused.body["field"], "source.allocation_percent") << refused.text.substr(0, 500);
  EXPECT_TRUE(read_text(s.live()) == kept) << "the refused edit changed the rule file";
  EXPECT_EQ(shown(s, "Deep"), 0.0);

  s.stop();
  s.start();
  EXPECT_NEAR(shown(s, "Mine"), 4321.0, 1e-6);
  EXPECT_EQ(s.kept_aside(), 1u);
  for (const auto& e : fs::directory_iterator(s.live().parent_path())) {
    if (e.path().filename().string().find(".unreadable-") != std::string::npos) {
      EXPECT_TRUE(read_text(e.path()) == hand) << e.path() << " is not the hand-edited file";
    }
  }
}

// A rule file beside which no temporary file can be made (the database's
// name leaves no room for one): the edit is answered as not saved, with the
// reason, and neither the forecast nor the stored tables nor a restart show
// it.
TEST(StoredRuleEdits, AnEditThatCouldNotBeWrittenIsAnsweredAsNotSavedAndNeverShows) {
  Served s(std::string(229, 'n'));
  s.start();
  Reply r = s.client().post("/api/forecast/override", edit("Phantom", 777.0));
  EXPECT_EQ(r.status, 500) << r.text.substr(0, 500);
  EXPECT_EQ(r.body["success"], false);
  const std::string error = r.body["error"].is_string() ? r.body["error"].get<std::string>() : "";
  EXPECT_NE(error.find("not saved"), std::string::npos) << error;
  EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
  EXPECT_EQ(shown(s, "Phantom"), 0.0);
  EXPECT_EQ(s.client().post("/api/forecast/save", {{"profile_id", 1}}).status, 200);
  {
    db::Connection c(s.db(), db::OpenMode::ReadOnly);
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM forecast_by_year_user WHERE child = 'Phantom'")->as_int(), 0);
  }
  s.stop();
  s.start();
  EXPECT_EQ(shown(s, "Phantom"), 0.0);
}

// Every profile's live rules as the rule list answers them, by profile id.
std::map<std::int64_t, std::vector<std::string>> rules_of_every_profile(Served& s) {
  std::map<std::int64_t, std::vector<std::string>> out;
  Reply profiles = s.client().get("/api/profiles");
  EXPECT_EQ(profiles.status, 200) << profiles.text.substr(0, 300);
  for (const auto& p : profiles.body["profiles"]) {
    const std::int64_t id = p["id"];
    Reply r = s.client().get("/api/forecast/parameters?profile_id=" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << r.text.substr(0, 300);
    for (const auto& rule : r.body["live_parameters"]) out[id].push_back(rule.dump());
  }
  return out;
}

// The setup seed names profile 1 after its display name and a rename
// through the API names it again: each time its rules move whole to the new
// label, with nothing left under a blank one. No request and no restart
// sets the rule file aside, and every profile's rules read back as they were.
TEST(StoredRuleEdits, ASeedAndARenameMoveTheRulesWholeAndTheNextStartReadsThemAll) {
  Served s;
  s.start();
  const json seed = json::parse(R"({"answers":{"display_name":"Zed","country":"Canada","future_dependents_min":1,
      "future_dependents_max":2},"dimensions":["future_children"],"profile_id":1})");
  Reply seeded = s.client().post("/api/setup/seed", seed);
  ASSERT_EQ(seeded.status, 200) << seeded.text.substr(0, 500);
  const std::int64_t written = seeded.body["rules_written"];
  EXPECT_GT(written, 0);
  EXPECT_EQ(s.kept_aside(), 0u);
  Reply renamed = s.client().post("/api/profiles/rename", {{"id", 1}, {"name", "Zed Again"}});
  ASSERT_EQ(renamed.status, 200) << renamed.text;
  EXPECT_EQ(s.kept_aside(), 0u);

  const auto rules = rules_of_every_profile(s);
  ASSERT_GE(rules.size(), 2u);  // profile 1 and the Sample
  std::int64_t generated = 0;
  for (const std::string& rule : rules.at(1))
    if (json::parse(rule).value("source_origin", "") == "guided_setup") ++generated;
  EXPECT_EQ(generated, written);
  const std::string text = read_text(s.live());
  EXPECT_NE(text.find("\n  Zed Again:\n    profile_id: 1\n"), std::string::npos) << text.substr(0, 300);
  EXPECT_EQ(text.find("\n  '':"), std::string::npos);  // no blank partition label

  s.stop();
  s.start();
  EXPECT_EQ(rules_of_every_profile(s), rules);
  EXPECT_EQ(s.kept_aside(), 0u);
}

// A profile name of any length that the bound allows is written so that the
// rule file reads back: after a restart another profile's edit is still
// there and nothing is set aside. Names past 200 characters, and names
// holding a control character (a NUL, a tab), are refused (by create,
// rename and the setup seed, which names the profile),
// and a rule file an earlier build wrote with a label past YAML's 1024
// characters for "label:" is read at the next start, not set aside.
TEST(StoredRuleEdits, LongProfileNamesKeepEveryProfilesRulesAcrossARestart) {
  Served s;
  s.start();
  Reply mine = s.client().post("/api/forecast/override", edit("Salary", 7777.0));
  ASSERT_EQ(mine.status, 200) << mine.text.substr(0, 500);
  std::string emoji;  // 110 characters: 1,100 once written as escapes
  for (int i = 0; i < 110; ++i) emoji += "\xF0\x9F\x98\x80";
  Reply smile = s.client().post("/api/profiles", {{"name", emoji}});
  ASSERT_EQ(smile.status, 200) << smile.text;
  EXPECT_EQ(smile.body["profile"]["name"], emoji);
  Reply old = s.client().post("/api/profiles", {{"name", "Old"}});
  ASSERT_EQ(old.status, 200) << old.text;
  const std::int64_t old_id = old.body["profile"]["id"];

  std::string e_acute;
  for (int i = 0; i < 260; ++i) e_acute += "\xC3\xA9";
  const std::string letters(1025, 'x');
  auto overlong = [](const std::string& quoted, int length) {
    return fmt::format("The profile name \u201c{}\u2026\u201d is {} characters long; it can hold at most 200.", quoted,
                       length);
  };
  auto control = [](const char* code, int at) {
    return fmt::format("The profile name holds a control character ({}) at character {}; a name can hold none.", code,
                       at);
  };
  const struct {
    std::string name, expected;
  } refused[] = {
      {letters, overlong(std::string(100, 'x'), 1025)},
      {e_acute, overlong(e_acute.substr(0, 200), 260)},
      {std::string("Wo\0rk", 5), control("U+0000", 3)},
      {"Joint\taccount", control("U+0009", 6)},
      {"\xC3\xA9t\xC3\xA9\x7F", control("U+007F", 4)},
      {"Caf\xC3\xA9\xC2\x85s", control("U+0085", 5)},  // a C1 line end after "Café"
  };
  for (const auto& n : refused) {
    const std::string& expected = n.expected;
    Reply created = s.client().post("/api/profiles", {{"name", n.name}});
    EXPECT_EQ(created.status, 400) << created.text.substr(0, 300);
    EXPECT_EQ(created.body.value("message", ""), expected);
    Reply renamed = s.client().post("/api/profiles/rename", {{"id", 1}, {"name", n.name}});
    EXPECT_EQ(renamed.status, 400) << renamed.text.substr(0, 300);
    EXPECT_EQ(renamed.body.value("message", ""), expected);
    // The setup's display name becomes the profile's name.
    Reply seeded = s.client().post("/api/setup/seed", {{"profile_id", 1}, {"answers", {{"display_name", n.name}}}});
    EXPECT_EQ(seeded.status, 400) << seeded.text.substr(0, 300);
    EXPECT_EQ(seeded.body.value("message", ""), expected);
  }
  const auto rules = rules_of_every_profile(s);
  EXPECT_EQ(rules.count(smile.body["profile"]["id"].get<std::int64_t>()), 1u);

  s.stop();
  s.start();
  EXPECT_EQ(s.kept_aside(), 0u);
  EXPECT_NEAR(shown(s, "Salary"), 7777.0, 1e-6);
  EXPECT_EQ(rules_of_every_profile(s), rules);
  EXPECT_NE(read_text(s.live()).find("\n  ? \"\\U0001F600\\U0001F600"), std::string::npos);

  // As an earlier build wrote a profile renamed to 1,025 letters.
  s.stop();
  std::string text = read_text(s.live());
  const std::string label = "\n  Old:\n";
  const std::size_t at = text.find(label);
  ASSERT_NE(at, std::string::npos) << text.substr(0, 300);
  text.replace(at, label.size(), "\n  " + letters + ":\n");
  write_text(s.live(), text);
  s.start();
  EXPECT_EQ(rules_of_every_profile(s), rules);
  EXPECT_EQ(s.kept_aside(), 0u);
  EXPECT_NEAR(shown(s, "Salary"), 7777.0, 1e-6);
  // The next write keeps every partition (the long label gives way to the
  // profile's name).
  ASSERT_EQ(s.client().post("/api/forecast/override", edit("Bonus", 11.0)).status, 200);
  EXPECT_NE(read_text(s.live()).find(fmt::format("\n  Old:\n    profile_id: {}\n", old_id)), std::string::npos);
  s.stop();
  s.start();
  EXPECT_EQ(s.kept_aside(), 0u);
  EXPECT_NEAR(shown(s, "Salary"), 7777.0, 1e-6);
  EXPECT_NEAR(shown(s, "Bonus"), 11.0, 1e-6);
}

// Every route of the route index that writes (a route added later is
// covered by construction), asked to write for an id below 1: a route whose
// index entry says it writes its profile's rows answers 400 (the setup
// routes take 0 as the active profile), and none stores a row for an id
// that is no profile, in the database or the rule file. The table of
// statuses is printed.
TEST(ProfileIds, NoWriteRouteStoresARowForAnIdBelowOne) {
  Served s;
  s.start();
  const std::int64_t strays = rows_of_no_profile(s.db());
  std::string table = "route | id | status\n";
  for (const auto& route : server::route_index()) {
    std::string path(route.path);
    for (auto at = path.find('<'); at != std::string::npos; at = path.find('<'))
      path.replace(at, path.find('>', at) - at + 1, "1");
    for (const auto& method : route.methods) {
      if (method == "GET") continue;
      for (const std::int64_t id : {std::int64_t{-1}, std::int64_t{0}}) {
        const json body = {{"profile_id", id}, {"dimensions", json::array()}, {"answers", json::object()}};
        const std::string target = path + "?profile_id=" + std::to_string(id);
        Reply r = method == "POST"     ? s.client().post(target, body)
                  : method == "PATCH"  ? s.client().patch(target, body)
                                       : s.client().del(target, body);
        table += fmt::format("{} {} | {} | {}\n", method, path, id, r.status);
        const bool refused = route.profile_rows == server::ProfileRows::AnyId ||
                             (route.profile_rows == server::ProfileRows::ActiveAtZero && id < 0);
        if (refused) {
          EXPECT_EQ(r.status, 400) << method << " " << target << ": " << r.text.substr(0, 300);
          EXPECT_NE(r.text.find("profile_id must be"), std::string::npos) << method << " " << target;
        }
        EXPECT_EQ(rows_of_no_profile(s.db()), strays) << method << " " << target << " stored rows for no profile";
      }
    }
  }
  std::printf("%s", table.c_str());
  EXPECT_EQ(read_text(s.live()).find("profile_id: -1"), std::string::npos);
  EXPECT_EQ(read_text(s.live()).find("profile_id: 0\n"), std::string::npos);
}

// GET reads of ids that are no profile (a cross-site image can send them)
// answer 404 and store nothing; creating profiles goes on, also after a
// restart over a file in which an earlier build left rows at the largest id.
TEST(ProfileIds, ReadsOfAnIdThatIsNoProfileStoreNothingAndCreationNeverRunsOut) {
  Served s;
  s.start();
  const std::int64_t strays = rows_of_no_profile(s.db());
  for (const char* id : {"9223372036854775807", "0", "-3", "4242"}) {
    for (const char* route : {"/api/data", "/api/data/rollups", "/api/forecast", "/api/plaid-data"}) {
      Reply r = s.client().get(std::string(route) + "?profile_id=" + id);
      EXPECT_EQ(r.status, 404) << route << " " << id << ": " << r.text.substr(0, 300);
      EXPECT_EQ(r.body["success"], false) << route << " " << id;
    }
    json preview = edit("Look", 1.0);
    preview["profile_id"] = std::stoll(id);
    EXPECT_EQ(s.client().post("/api/forecast/preview", preview).status, 404) << id;
  }
  EXPECT_EQ(rows_of_no_profile(s.db()), strays);
  EXPECT_EQ(read_text(s.live()).find("9223372036854775807"), std::string::npos);

  Reply first = s.client().post("/api/profiles", {{"name", "First"}});
  ASSERT_EQ(first.status, 200) << first.text;
  const std::int64_t first_id = first.body["profile"]["id"];
  s.stop();

  // Rows an earlier build wrote for the largest id there is.
  {
    db::Connection c(s.db());
    c.exec("INSERT INTO forecast_balance_rules_engine (profile_id, payload_json) VALUES (9223372036854775807, '[]')");
    c.exec("INSERT INTO user_cashflow_categories (profile_id, metric, name) VALUES (9223372036854775807, 'Expenses', "
           "'Other')");
  }
  s.start();
  Reply second = s.client().post("/api/profiles", {{"name", "Second"}});
  ASSERT_EQ(second.status, 200) << second.text;
  const std::int64_t second_id = second.body["profile"]["id"];
  EXPECT_GT(second_id, first_id);
  EXPECT_LT(second_id, INT64_MAX);
  EXPECT_EQ(s.client().get("/api/data?profile_id=" + std::to_string(second_id)).status, 200);
}

// Every GET route of the route index (a route added later is covered by
// construction), asked for ids that are no profile: none stores a row, in
// any table that carries a profile id, also with a legacy bank token
// configured (which a profile that exists takes in as its connection). The
// table of statuses and rows is printed.
TEST(ProfileIds, NoGetRouteStoresARowForAnIdThatIsNoProfile) {
  // What some routes also need before they do their work (every route
  // passes over what it does not read).
  const std::string kOtherValues = fmt::format(
      "&preset_scenario=Custom&year={0}&start_year={0}&end_year={1}&upload_id=probe", kYear, kYear + 1);
  for (const bool legacy_token : {false, true}) {
    SCOPED_TRACE(legacy_token ? "with a legacy bank token" : "without bank settings");
    Served s;
    s.start(legacy_token ? std::map<std::string, std::string>{{"PLAID_ACCESS_TOKEN", "access-legacy-stand-in"}}
                         : std::map<std::string, std::string>{});
    std::string table = "route | id | status | rows of no profile before -> after\n";
    for (const auto& route : server::route_index()) {
      if (std::find(route.methods.begin(), route.methods.end(), "GET") == route.methods.end()) continue;
      std::string path(route.path);
      for (auto at = path.find('<'); at != std::string::npos; at = path.find('<'))
        path.replace(at, path.find('>', at) - at + 1, "1");
      for (const char* id : {"7001", "9223372036854775807", "0", "-3"}) {
        const auto before = rows_of_no_profile_by_table(s.db());
        Reply r = s.client().get(path + "?profile_id=" + id + kOtherValues);
        const auto after = rows_of_no_profile_by_table(s.db());
        EXPECT_LT(r.status, 500) << "GET " << path << "?profile_id=" << id << ": " << r.text.substr(0, 300);
        std::int64_t b = 0, a = 0;
        for (const auto& [t, n] : before) b += n;
        for (const auto& [t, n] : after) {
          a += n;
          const std::int64_t was = before.count(t) ? before.at(t) : 0;
          EXPECT_EQ(n, was) << "GET " << path << "?profile_id=" << id << " stored rows in " << t;
        }
        table += fmt::format("GET {} | {} | {} | {} -> {}\n", path, id, r.status, b, a);
      }
    }
    std::printf("%s", table.c_str());
    if (legacy_token) {
      // The token is in effect: profile 1 takes it in as its one connection.
      Reply r = s.client().get("/api/plaid/connections?profile_id=1");
      ASSERT_EQ(r.status, 200) << r.text;
      ASSERT_EQ(r.body["connections"].size(), 1u) << r.text;
      EXPECT_EQ(r.body["connections"][0]["institution_name"], "Existing bank connection");
    }
  }
}

// A category edit changes nothing that transfer matching, the combined and
// consolidated rows or the rollups read: the start after it reuses each of
// their stored results (their marks are neither cleared nor written again),
// and shows the edited categories. A change to what matching reads is
// matched again at the next start.
TEST(StoredDerivedRows, TheStartAfterACategoryEditReusesEveryStoredResult) {
  Served s;
  s.start();
  auto upload = [&](const std::string& csv, const std::string& type) {
    Reply r = s.client().post_form("/api/upload-transactions?profile_id=1",
                                   {{"file", csv, "statement.csv", "text/csv"},
                                    {"institution_name", "Chase", "", ""},
                                    {"account_type", type, "", ""}});
    ASSERT_EQ(r.status, 200) << r.text;
  };
  // A card payment from checking (-300.00 on 03/05, +300.00 on the card on
  // 03/06): one pair. Two bookshop purchases, one from each account.
  upload("Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
         "DEBIT,03/05/2024,CHASE CREDIT CRD AUTOPAY,-300.00,ACH_DEBIT,700.00,\n"
         "DEBIT,03/03/2024,BOOKSHOP ONE,-25.00,ACH_DEBIT,1000.00,\n"
         "CREDIT,03/01/2024,PAYROLL,1025.00,ACH_CREDIT,1025.00,\n",
         "checking_account");
  upload("Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
         "03/06/2024,03/06/2024,AUTOMATIC PAYMENT - THANK,,Payment,300.00,\n"
         "03/04/2024,03/04/2024,BOOKSHOP TWO,Shopping,Sale,-12.00,\n",
         "credit_card");
  Reply edited = s.client().post("/api/cashflow/vendor/reassign?profile_id=1",
                                 {{"metric", "Expenses"}, {"vendor", "BOOK"}, {"category", "Books"}});
  ASSERT_EQ(edited.status, 200) << edited.text;
  EXPECT_EQ(edited.body["updated"], 2);
  s.stop();

  auto query = [&](const std::string& sql) {
    db::Connection c(s.db(), db::OpenMode::ReadOnly);
    return rows_of(c, sql);
  };
  // The held answers' and forecast facts' marks are left out: every start's
  // warm-up sets them anew before it reads what it then holds. So is the mark
  // of the rows a cache's rollups were computed from, which only the process
  // holding them uses.
  const std::string marks =
      "SELECT scope, is_current, refreshed_at FROM ledger_refresh_state WHERE profile_id = 1 "
      "AND scope NOT IN ('held_reads', 'held_facts', 'rollup_rows') ORDER BY scope";
  const std::string stamp = "SELECT stamp FROM derived_input_stamps WHERE profile_id = 1 AND name = 'transfer_matching'";
  // Every mark of profile 1 is current, and any that a start writes again
  // shows it by its time.
  db::Connection(s.db()).exec("UPDATE ledger_refresh_state SET refreshed_at = 'before the start' WHERE profile_id = 1");
  const std::vector<std::string> before = query(marks), matched = query(stamp);
  EXPECT_EQ(before, (std::vector<std::string>{"checking_account|1|before the start", "consolidated|1|before the start",
                                              "credit_card|1|before the start", "investment_account|1|before the start",
                                              "rollup_inputs|1|before the start",
                                              "transfer_inputs|1|before the start"}));
  ASSERT_EQ(matched.size(), 1u);

  s.start();
  s.stop();
  EXPECT_EQ(query(marks), before);
  EXPECT_EQ(query(stamp), matched);
  EXPECT_EQ(query("SELECT description, cashflow_category, is_transfer FROM all_actual_transactions WHERE profile_id = 1 "
                  "ORDER BY description"),
            (std::vector<std::string>{"AUTOMATIC PAYMENT - THANK|Other|1", "BOOKSHOP ONE|Books|0",
                                      "BOOKSHOP TWO|Books|0", "CHASE CREDIT CRD AUTOPAY|Other|1", "PAYROLL|Other|0"}));

  // The card's payment changes: matching reads it, and runs again.
  db::Connection(s.db()).exec("UPDATE statement_credit_card_transactions SET amount = 301.0 WHERE amount = 300.0");
  s.start();
  s.stop();
  EXPECT_NE(query("SELECT refreshed_at FROM ledger_refresh_state WHERE profile_id = 1 AND scope = 'transfer_inputs'"),
            (std::vector<std::string>{"before the start"}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 1 AND is_transfer = 1"),
            (std::vector<std::string>{"0"}));
}

// What a person reads of a profile: its ledger answer and its forecast, the
// times at which they were stored left out (a fresh warm-up may read the
// rollups back from the database, a switch keeps them in memory).
json without_times(json j) {
  if (j.is_object()) {
    json out = json::object();
    for (auto it = j.begin(); it != j.end(); ++it)
      if (it.key() != "refreshed_at" && it.key() != "updated_at" && it.key() != "as_of_change_mark")
        out[it.key()] = without_times(it.value());
    return out;
  }
  if (j.is_array())
    for (auto& v : j) v = without_times(v);
  return j;
}

struct ProfileView {
  json ledger, forecast;
};

// The forecast the server shows for the profile (`refresh`: rebuilt from
// every row of the ledger as it is now): the yearly and monthly lines and
// the balance breakdown by day.
json forecast_of(Served& s, std::int64_t profile, bool refresh = false) {
  Reply forecast =
      s.client().get("/api/forecast?profile_id=" + std::to_string(profile) + (refresh ? "&refresh=1" : ""));
  EXPECT_EQ(forecast.status, 200) << forecast.text.substr(0, 300);
  json shown = json::object();
  for (const char* key : {"forecast_by_day", "forecast_by_year", "balance_breakdown_by_day"})
    if (forecast.body.contains(key)) shown[key] = forecast.body[key];
  return without_times(shown);
}

ProfileView view_of(Served& s, std::int64_t profile) {
  Reply ledger = s.client().get("/api/data?profile_id=" + std::to_string(profile));
  EXPECT_EQ(ledger.status, 200) << ledger.text.substr(0, 300);
  return {without_times(ledger.body), forecast_of(s, profile)};
}

// Switches the server to the profile and waits for the end of its warm-up.
void switch_to(Served& s, std::int64_t profile) {
  const std::string done = "[profile-switch] All caches ready.";
  auto count = [&] {
    const std::string out = s.program().process().out();
    std::size_t n = 0;
    for (auto at = out.find(done); at != std::string::npos; at = out.find(done, at + 1)) ++n;
    return n;
  };
  const std::size_t before = count();
  ASSERT_EQ(s.client().post("/api/active-profile", {{"profile_id", profile}}).status, 200);
  for (int i = 0; i < 4800 && count() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(count(), before + 1) << s.program().process().out();
}

// A switch back to a profile whose ledger and forecast nothing changed
// since its last warm-up keeps both (the mark its warm-up set before reading
// them stands), and they are what a fresh warm-up in a new process gives.
// An upload into the profile while another one was active rebuilds them
// itself: the switch back keeps what the upload built, and that is what a
// fresh warm-up gives. After a mark, or a change by another program, the
// switch back builds them again, and they show the change as a fresh
// warm-up does.
TEST(StoredDerivedRows, ASwitchBackKeepsWhatIsCurrentAndBuildsAgainWhatAChangeTouched) {
  Served s;
  s.start();
  Reply created = s.client().post("/api/profiles", {{"name", "Work"}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::int64_t work = created.body["profile"]["id"].get<std::int64_t>();
  const std::string year = std::to_string(clock::current_year() - 1);
  auto upload = [&](const std::string& rows) {
    const std::string csv = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n" + rows;
    Reply r = s.client().post_form("/api/upload-transactions?profile_id=" + std::to_string(work),
                                   {{"file", csv, "statement.csv", "text/csv"},
                                    {"institution_name", "Chase", "", ""},
                                    {"account_type", "checking_account", "", ""}});
    ASSERT_EQ(r.status, 200) << r.text;
  };
  // A year of pay and rent: 2,000 in and 1,200 out each quarter.
  std::string rows;
  for (int month : {11, 8, 5, 2}) {
    rows += fmt::format("DEBIT,{:02d}/20/{},SUMMIT RIDGE APTS RENT,-1200.00,ACH_DEBIT,,\n", month, year);
    rows += fmt::format("CREDIT,{:02d}/05/{},NORTHWIND PAYROLL,2000.00,ACH_CREDIT,,\n", month, year);
  }
  upload(rows);
  const std::string mark = "SELECT refreshed_at FROM ledger_refresh_state WHERE profile_id = " +
                           std::to_string(work) + " AND scope = 'held_reads' AND is_current = 1";
  auto held_mark = [&] {
    db::Connection c(s.db(), db::OpenMode::ReadOnly);
    return rows_of(c, mark);
  };

  switch_to(s, work);
  const auto first = held_mark();
  ASSERT_EQ(first.size(), 1u);
  switch_to(s, 1);
  switch_to(s, work);
  EXPECT_EQ(held_mark(), first);  // kept: nothing was read again
  const ProfileView kept = view_of(s, work);
  ASSERT_FALSE(kept.forecast["forecast_by_day"]["data"].empty());
  EXPECT_EQ(kept.ledger["transactions"]["total_rows"], 8);
  s.stop();

  // A new process warms the profile from scratch at its first switch.
  s.start();
  switch_to(s, work);
  EXPECT_NE(held_mark(), first);
  EXPECT_EQ(view_of(s, work).ledger, kept.ledger);
  EXPECT_TRUE(view_of(s, work).forecast == kept.forecast) << "the forecast a fresh warm-up gives differs";

  // One more rent payment arrives while profile 1 is active.
  const auto fresh_mark = held_mark();
  switch_to(s, 1);
  upload(fmt::format("DEBIT,12/20/{},SUMMIT RIDGE APTS RENT,-1200.00,ACH_DEBIT,,\n", year));
  const auto upload_mark = held_mark();
  EXPECT_NE(upload_mark, fresh_mark);  // read again after the change, by the upload
  switch_to(s, work);
  EXPECT_EQ(held_mark(), upload_mark);  // kept: the upload's rebuild is current
  const ProfileView changed = view_of(s, work);
  EXPECT_EQ(changed.ledger["transactions"]["total_rows"], 9);
  // The statements now run to 20 December: November is whole, and the
  // forecast reads March to November (rents of 3,600 in 9 months) instead of
  // March to October (2,400 in 8).
  EXPECT_FALSE(changed.forecast == kept.forecast) << "the forecast did not follow the upload";
  s.stop();
  s.start();
  switch_to(s, work);
  EXPECT_EQ(view_of(s, work).ledger, changed.ledger);
  EXPECT_TRUE(view_of(s, work).forecast == changed.forecast) << "the forecast a fresh warm-up gives differs";

  // The rent of 20 May marked as a transfer while profile 1 is active: it
  // leaves the year's expenses, read from the months the statements of 5
  // February to 20 December cover whole, March to November.
  std::string rent;
  for (const auto& row : changed.ledger["transactions"]["data"])
    if (row["description"].get<std::string>().find("RENT") != std::string::npos &&
        row["date"].get<std::string>().substr(5, 5) == "05-20")
      rent = row["hash_id"];
  ASSERT_FALSE(rent.empty());
  switch_to(s, 1);
  const auto before_mark = held_mark();
  Reply marked = s.client().post("/api/mark-transfer?profile_id=" + std::to_string(work), {{"hash_id", rent}});
  ASSERT_EQ(marked.status, 200) << marked.text;
  switch_to(s, work);
  EXPECT_NE(held_mark(), before_mark);
  const ProfileView transfer = view_of(s, work);
  int transfers = 0;
  for (const auto& row : transfer.ledger["transactions"]["data"]) transfers += row["is_transfer"] == 1;
  EXPECT_EQ(transfers, 1);
  EXPECT_FALSE(transfer.forecast == changed.forecast) << "the forecast did not follow the mark";

  // Another program raises the rent while profile 1 is active: only the
  // database shows it (nothing in this process was told).
  switch_to(s, 1);
  db::Connection(s.db()).execute(
      "UPDATE statement_checking_account_transactions SET amount = -1300.0 WHERE profile_id = ? AND amount = -1200.0",
      work);
  switch_to(s, work);
  const ProfileView edited = view_of(s, work);
  int raised = 0;
  for (const auto& row : edited.ledger["transactions"]["data"]) raised += row["amount"] == -1300.0;
  EXPECT_EQ(raised, 5);
  EXPECT_FALSE(edited.forecast == transfer.forecast) << "the forecast did not follow the other program's change";
  s.stop();

  s.start();
  switch_to(s, work);
  const ProfileView fresh = view_of(s, work);
  EXPECT_EQ(fresh.ledger, edited.ledger);
  EXPECT_TRUE(fresh.forecast == edited.forecast) << "the forecast a fresh warm-up gives differs";
  s.stop();
}

// Every row of the profile's derived tables, as text, the times of their
// computation and the row ids a table hands out left out: the consolidated
// rows, the transfer pairs, flags and flagged rows, and the rollup series.
std::map<std::string, std::vector<std::string>> derived_rows(const fs::path& db, std::int64_t profile) {
  db::Connection c(db, db::OpenMode::ReadOnly);
  std::map<std::string, std::vector<std::string>> out;
  for (const char* table :
       {"all_actual_transactions", "transfer_transactions", "transfer_transaction_matches",
        "transfer_transactions_detailed", "checking_account_balance_by_day", "checking_account_balance_by_month",
        "credit_card_balance_by_day", "credit_card_summary_by_day", "daily_total_balances", "total_income_by_day",
        "income_by_day", "expenses_by_day"}) {
    std::string columns;
    for (const auto& col : c.column_names(table))
      if (col != "refreshed_at" && col != "updated_at" && col != "created_at" && col != "id")
        columns += (columns.empty() ? "" : " || '|' || ") + fmt::format("COALESCE(CAST(\"{}\" AS TEXT), 'null')", col);
    auto& rows = out[table];
    rows = rows_of(c, fmt::format("SELECT {} FROM \"{}\" WHERE profile_id = {}", columns, table, profile));
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// With the server stopped: takes away every mark, stamp and derived row of
// the profile, starts the server again and switches to the profile, then
// expects the answers and the derived rows that rebuild from scratch gives to
// be `after` and `rows`.
void expect_a_rebuild_from_scratch_gives(Served& s, std::int64_t profile, const ProfileView& after,
                                         const std::map<std::string, std::vector<std::string>>& rows) {
  {
    db::Connection c(s.db());
    c.exec("DELETE FROM ledger_refresh_state");
    c.exec("DELETE FROM derived_input_stamps");
    for (const auto& [table, kept] : rows)
      c.execute(fmt::format("DELETE FROM \"{}\" WHERE profile_id = ?", table), profile);
  }
  s.start();
  switch_to(s, profile);
  const ProfileView rebuilt = view_of(s, profile);
  EXPECT_EQ(rebuilt.ledger, after.ledger);
  EXPECT_TRUE(rebuilt.forecast == after.forecast) << "the forecast a rebuild from scratch gives differs";
  s.stop();
  const auto again = derived_rows(s.db(), profile);
  for (const auto& [table, kept] : rows) EXPECT_EQ(again.at(table), kept) << table;
}

// A small upload into a profile with a card and a checking account, made
// while another profile is active: what the server answers after the switch
// back (which keeps the upload's own rebuild) and the derived rows the
// upload leaves are what a rebuild from scratch gives.
TEST(StoredDerivedRows, ASmallUploadGivesWhatARebuildFromScratchGives) {
  Served s;
  s.start();
  Reply created = s.client().post("/api/profiles", {{"name", "Work"}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::int64_t work = created.body["profile"]["id"].get<std::int64_t>();
  const int year = clock::current_year() - 1;
  auto upload = [&](const char* account_type, const std::string& header, const std::string& rows) {
    Reply r = s.client().post_form("/api/upload-transactions?profile_id=" + std::to_string(work),
                                   {{"file", header + rows, "statement.csv", "text/csv"},
                                    {"institution_name", "Chase", "", ""},
                                    {"account_type", account_type, "", ""}});
    ASSERT_EQ(r.status, 200) << r.text;
  };
  const std::string checking = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  const std::string card = "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n";
  upload("checking_account", checking,
         fmt::format("CREDIT,03/01/{0},PAYROLL NORTHWIND,2000.00,ACH_CREDIT,2000.00,\n"
                     "DEBIT,03/05/{0},CHASE CREDIT CRD AUTOPAY,-250.00,ACH_DEBIT,1750.00,\n"
                     "DEBIT,03/10/{0},RENT APARTMENTS,-900.00,ACH_DEBIT,850.00,\n"
                     "CREDIT,04/01/{0},PAYROLL NORTHWIND,2000.00,ACH_CREDIT,2850.00,\n",
                     year));
  // The card's April payment has no checking row to pair with yet.
  upload("credit_card", card,
         fmt::format("01/31/{0},01/31/{0},LAPTOP STORE,Shopping,Sale,-1200.00,\n"
                     "03/02/{0},03/02/{0},GROCER ON MAIN,Groceries,Sale,-60.00,\n"
                     "03/06/{0},03/06/{0},AUTOMATIC PAYMENT - THANK,,Payment,250.00,\n"
                     "04/06/{0},04/06/{0},AUTOMATIC PAYMENT - THANK,,Payment,300.00,\n",
                     year));
  switch_to(s, work);
  switch_to(s, 1);
  // Two new checking rows: the autopay that pairs with the April payment,
  // and the April rent.
  upload("checking_account", checking,
         fmt::format("DEBIT,04/05/{0},CHASE CREDIT CRD AUTOPAY,-300.00,ACH_DEBIT,2550.00,\n"
                     "DEBIT,04/10/{0},RENT APARTMENTS,-900.00,ACH_DEBIT,1650.00,\n",
                     year));
  switch_to(s, work);
  const ProfileView after = view_of(s, work);
  // Both payments and their autopays are transfers; income is the two
  // payrolls (4,000) and expenses the two rents, the laptop and the grocer
  // (900 + 900 + 1,200 + 60 = 3,060).
  int transfers = 0;
  for (const auto& row : after.ledger["transactions"]["data"]) transfers += row["is_transfer"] == 1;
  EXPECT_EQ(transfers, 4);
  EXPECT_EQ(after.ledger["transactions"]["total_rows"], 10);
  EXPECT_TRUE(forecast_of(s, work, true) == after.forecast) << "the forecast a read of every row gives differs";
  EXPECT_DOUBLE_EQ(after.ledger["income_by_day"]["total"].get<double>(), 4000.0);
  EXPECT_DOUBLE_EQ(std::abs(after.ledger["expenses_by_day"]["total"].get<double>()), 3060.0);
  EXPECT_DOUBLE_EQ(after.ledger["checking_balance_by_day"]["data"].back()["balance"].get<double>(), 1650.0);
  ASSERT_FALSE(after.forecast["forecast_by_day"]["data"].empty());
  const auto rows = derived_rows(s.db(), work);
  EXPECT_EQ(rows.at("transfer_transaction_matches").size(), 2u);
  s.stop();

  // From scratch: no mark or stamp vouches for anything, and no derived row
  // is left.
  expect_a_rebuild_from_scratch_gives(s, work, after, rows);
}

// Profile 1's rollups are its own: an upload into the Sample (whose rebuild
// of its many card and investment rows drops and restores the change
// triggers, a change of the file's schema) and a save of the scenario
// dimensions followed by a restart leave its stored rollup rows as they
// are, and its own next rows are added from their month on: the rows of the
// earlier days are the very rows stored before (a computation in full
// writes the profile's rows anew, after the Sample's), and the figures are
// those of every row.
TEST(StoredDerivedRows, AnotherProfilesUploadAndADimensionSaveLeaveAProfilesRollupsAsTheyAre) {
  Served s;
  s.start();
  const int year = clock::current_year() - 1;
  auto upload = [&](std::int64_t profile, const std::string& rows) {
    Reply r = s.client().post_form(
        "/api/upload-transactions?profile_id=" + std::to_string(profile),
        {{"file", "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n" + rows, "statement.csv",
          "text/csv"},
         {"institution_name", "Chase", "", ""},
         {"account_type", "checking_account", "", ""}});
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["refresh"].dump().find("\"ok\":false"), std::string::npos) << r.text;
  };
  auto query = [&](const std::string& sql) {
    db::Connection c(s.db(), db::OpenMode::ReadOnly);
    return rows_of(c, sql);
  };
  // Profile 1's stored rollup rows up to `day` (months up to its month), each
  // with its row id.
  auto stored_through = [&](const std::string& day) {
    std::vector<std::string> out;
    for (const char* table : {"checking_account_balance_by_day", "daily_total_balances", "total_income_by_day",
                              "income_by_day", "expenses_by_day"})
      for (auto& r : query(fmt::format("SELECT '{0}', rowid, day FROM {0} WHERE profile_id = 1 AND day <= '{1}' "
                                       "ORDER BY day",
                                       table, day)))
        out.push_back(std::move(r));
    for (auto& r : query(fmt::format("SELECT 'month', rowid, month FROM checking_account_balance_by_month "
                                     "WHERE profile_id = 1 AND month <= '{}' ORDER BY month",
                                     day.substr(0, 7))))
      out.push_back(std::move(r));
    return out;
  };
  auto schema = [&] { return query("PRAGMA schema_version"); };
  const std::int64_t sample = 2;

  upload(1, fmt::format("CREDIT,02/05/{0},NORTHWIND PAYROLL,2000.00,ACH_CREDIT,2800.00,\n"
                        "DEBIT,01/20/{0},SUMMIT RIDGE APTS RENT,-1200.00,ACH_DEBIT,800.00,\n"
                        "CREDIT,01/05/{0},NORTHWIND PAYROLL,2000.00,ACH_CREDIT,2000.00,\n",
                        year));
  const std::string february = fmt::format("{}-02-05", year);
  const auto first_rows = stored_through(february);
  ASSERT_EQ(first_rows.size(), 32u + 32u + 3u + 2u + 1u + 2u);  // 5 Jan .. 5 Feb, three days of rows, two months

  const auto before_sample = schema();
  upload(sample, fmt::format("DEBIT,03/02/{0},CORNER STORE 1,-11.00,ACH_DEBIT,,\n"
                             "DEBIT,03/01/{0},CORNER STORE 2,-12.00,ACH_DEBIT,,\n",
                             year));
  ASSERT_NE(schema(), before_sample) << "the Sample's upload left the schema as it was: nothing to show here";
  upload(1, fmt::format("CREDIT,03/09/{0},NORTHWIND PAYROLL,2000.00,ACH_CREDIT,4649.75,\n"
                        "DEBIT,03/05/{0},GROCERY MART,-150.25,ACH_DEBIT,2649.75,\n",
                        year));
  EXPECT_EQ(stored_through(february), first_rows);
  {
    Reply r = s.client().get("/api/data?profile_id=1");
    ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
    EXPECT_EQ(r.body["checking_balance_by_day"]["data"].back(),
              (json{{"balance", 4649.75}, {"day", fmt::format("{}-03-09", year)}}));
    EXPECT_DOUBLE_EQ(r.body["income_by_day"]["total"].get<double>(), 6000.0);
    EXPECT_DOUBLE_EQ(std::abs(r.body["expenses_by_day"]["total"].get<double>()), 1350.25);
  }

  const std::string march = fmt::format("{}-03-09", year);
  const auto second_rows = stored_through(march);
  const auto before_save = schema();
  Reply saved = s.client().post("/api/scenario-dimensions?profile_id=1",
                                {{"dimensions", json::array({{{"label", "Housing"}, {"options", {"Rent", "Buy"}}}})}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  ASSERT_NE(schema(), before_save) << "the save left the schema as it was: nothing to show here";
  s.stop();
  s.start();
  EXPECT_EQ(stored_through(march), second_rows);
  upload(1, fmt::format("DEBIT,04/02/{0},CITY POWER BILL,-80.10,ACH_DEBIT,4569.65,\n", year));
  EXPECT_EQ(stored_through(march), second_rows);
  Reply r = s.client().get("/api/data?profile_id=1");
  ASSERT_EQ(r.status, 200) << r.text.substr(0, 300);
  // 2,000 in on 5 January, 5 February and 9 March; 1,200.00 rent, 150.25
  // groceries and 80.10 power out; the checking balance is the bank's.
  EXPECT_EQ(r.body["checking_balance_by_day"]["data"].back(),
            (json{{"balance", 4569.65}, {"day", fmt::format("{}-04-02", year)}}));
  EXPECT_DOUBLE_EQ(r.body["total_balance_by_day"]["latest_total_balance"].get<double>(), 4569.65);
  EXPECT_DOUBLE_EQ(r.body["income_by_day"]["total"].get<double>(), 6000.0);
  EXPECT_DOUBLE_EQ(std::abs(r.body["expenses_by_day"]["total"].get<double>()), 1430.35);
  std::vector<double> month_ends;
  for (const auto& m : r.body["checking_balance_by_month"]["data"]) month_ends.push_back(m["balance"].get<double>());
  EXPECT_EQ(month_ends, (std::vector<double>{800.0, 2800.0, 4649.75, 4569.65}));
}

// Day by day, element by element: the first difference of two forecasts.
std::string first_difference(const json& a, const json& b) {
  for (const char* key : {"forecast_by_day", "forecast_by_year", "balance_breakdown_by_day"}) {
    auto rows_of_key = [&](const json& f) {
      return f.contains(key) && f[key].is_object() ? f[key].value("data", json::array()) : json::array();
    };
    const json x = rows_of_key(a), y = rows_of_key(b);
    if (x.size() != y.size()) return fmt::format("{}: {} rows against {}", key, x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i]) return fmt::format("{} row {}: {} against {}", key, i, x[i].dump(), y[i].dump());
  }
  return a == b ? "" : "beyond the rows";
}

// Small uploads into the active profile that only append rows: the upload's
// forecast adds the new rows' facts to those its service held (the mark they
// were read under stands), and shows, day by day, what a refresh that reads
// every row gives. An upload whose row pairs as a transfer with an earlier
// row changes that row's flag: every row is read again, with the same answer.
TEST(StoredDerivedRows, AForecastAfterAnAppendIsWhatAReadOfEveryRowGives) {
  Served s;
  s.start();
  Reply created = s.client().post("/api/profiles", {{"name", "Work"}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::int64_t work = created.body["profile"]["id"].get<std::int64_t>();
  const int year = clock::current_year() - 1;
  auto upload = [&](const char* account_type, const std::string& csv) {
    Reply r = s.client().post_form("/api/upload-transactions?profile_id=" + std::to_string(work),
                                   {{"file", csv, "statement.csv", "text/csv"},
                                    {"institution_name", "Chase", "", ""},
                                    {"account_type", account_type, "", ""}});
    ASSERT_EQ(r.status, 200) << r.text;
  };
  const std::string checking = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n";
  const std::string card = "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n";
  std::string rows;
  for (int month : {2, 5, 8, 11}) {
    rows += fmt::format("CREDIT,{:02d}/05/{},NORTHWIND PAYROLL,2000.00,ACH_CREDIT,,\n", month, year);
    rows += fmt::format("DEBIT,{:02d}/20/{},SUMMIT RIDGE APTS RENT,-1200.00,ACH_DEBIT,,\n", month, year);
  }
  rows += fmt::format("DEBIT,01/10/{},CHASE CREDIT CRD AUTOPAY,-75.00,ACH_DEBIT,,\n", year + 1);
  upload("checking_account", checking + rows);
  switch_to(s, work);
  auto facts_mark = [&] {
    db::Connection c(s.db(), db::OpenMode::ReadOnly);
    return rows_of(c, "SELECT refreshed_at FROM ledger_refresh_state WHERE profile_id = " + std::to_string(work) +
                          " AND scope = 'held_facts' AND is_current = 1");
  };
  const auto read_mark = facts_mark();
  ASSERT_EQ(read_mark.size(), 1u);
  const json before = forecast_of(s, work);
  ASSERT_FALSE(before["forecast_by_day"]["data"].empty());

  // Inside the year the forecast's actuals are read from, after the rows held.
  upload("checking_account",
         checking + fmt::format("DEBIT,06/12/{0},GROCER ON MAIN,-310.00,ACH_DEBIT,,\n"
                                "DEBIT,09/03/{0},CITY WATER,-95.50,ACH_DEBIT,,\n"
                                "CREDIT,12/05/{0},NORTHWIND BONUS,1500.00,ACH_CREDIT,,\n",
                                year));
  EXPECT_EQ(facts_mark(), read_mark) << "every row was read again";
  const json appended = forecast_of(s, work);
  EXPECT_FALSE(appended == before) << "the forecast did not follow the upload";
  const json refreshed = forecast_of(s, work, true);
  EXPECT_EQ(first_difference(appended, refreshed), "");
  const auto refreshed_mark = facts_mark();
  EXPECT_NE(refreshed_mark, read_mark);  // the refresh read every row under a mark of its own

  // A first card statement: its rows come after the checking rows.
  upload("credit_card", card + fmt::format("03/02/{0},03/02/{0},HARDWARE BARN,Home,Sale,-42.00,\n"
                                           "07/19/{0},07/19/{0},BOOK NOOK,Shopping,Sale,-18.25,\n",
                                           year));
  EXPECT_EQ(facts_mark(), refreshed_mark) << "every row was read again";
  const json with_card = forecast_of(s, work);
  EXPECT_EQ(first_difference(with_card, forecast_of(s, work, true)), "");

  // The card's payment pairs with the autopay held since the first upload:
  // both rows become transfers, and the facts are read again.
  const auto card_mark = facts_mark();
  upload("credit_card", card + fmt::format("01/11/{0},01/11/{0},AUTOMATIC PAYMENT - THANK,,Payment,75.00,\n",
                                           year + 1));
  Reply ledger = s.client().get("/api/data?profile_id=" + std::to_string(work));
  int transfers = 0;
  for (const auto& row : ledger.body["transactions"]["data"]) transfers += row["is_transfer"] == 1;
  EXPECT_EQ(transfers, 2);
  EXPECT_NE(facts_mark(), card_mark);
  const json paired = forecast_of(s, work);
  EXPECT_EQ(first_difference(paired, forecast_of(s, work, true)), "");
  s.stop();
}

// A small upload into a checking ledger whose rows reach the latest days
// held, made while the profile is active: whether its rows fall among the
// days held or start on the last of them, what the server answers and the
// derived rows it leaves are, row for row, what a rebuild from scratch
// gives.
TEST(StoredDerivedRows, ASmallUploadAmongTheDaysHeldGivesWhatARebuildFromScratchGives) {
  const int year = clock::current_year() - 1;
  struct Case {
    const char* name;
    std::string rows;
  } cases[] = {
      {"among the days held",
       fmt::format("DEBIT,03/05/{0},GROCER ON MAIN,-45.10,ACH_DEBIT,1904.90,\n"
                   "CREDIT,03/12/{0},REFUND GROCER,12.35,ACH_CREDIT,1917.25,\n",
                   year)},
      {"from the last day held",
       fmt::format("DEBIT,03/20/{0},COFFEE CORNER,-4.75,ACH_DEBIT,645.25,\n"
                   "DEBIT,03/22/{0},BOOKSHOP,-19.99,ACH_DEBIT,625.26,\n",
                   year)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Served s;
    s.start();
    Reply created = s.client().post("/api/profiles", {{"name", "Work"}});
    ASSERT_EQ(created.status, 200) << created.text;
    const std::int64_t work = created.body["profile"]["id"].get<std::int64_t>();
    auto upload = [&](const std::string& rows) {
      Reply r = s.client().post_form(
          "/api/upload-transactions?profile_id=" + std::to_string(work),
          {{"file", "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n" + rows, "statement.csv",
            "text/csv"},
           {"institution_name", "Chase", "", ""},
           {"account_type", "checking_account", "", ""}});
      ASSERT_EQ(r.status, 200) << r.text;
    };
    upload(fmt::format("CREDIT,01/15/{0},PAYROLL NORTHWIND,2000.00,ACH_CREDIT,2000.00,\n"
                       "DEBIT,02/03/{0},RENT APARTMENTS,-900.00,ACH_DEBIT,1100.00,\n"
                       "CREDIT,02/15/{0},PAYROLL NORTHWIND,850.00,ACH_CREDIT,1950.00,\n"
                       "DEBIT,03/10/{0},RENT APARTMENTS,-900.00,ACH_DEBIT,1050.00,\n"
                       "DEBIT,03/20/{0},UTILITY CO,-400.00,ACH_DEBIT,650.00,\n",
                       year));
    switch_to(s, work);
    upload(k.rows);
    const ProfileView after = view_of(s, work);
    EXPECT_EQ(after.ledger["transactions"]["total_rows"], 7);
    const auto rows = derived_rows(s.db(), work);
    s.stop();

    expect_a_rebuild_from_scratch_gives(s, work, after, rows);
  }
}

}  // namespace
}  // namespace corvane::testing
