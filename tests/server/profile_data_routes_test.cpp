// The profile, setup-status, ledger-data and upload routes in process: value
// reading, the unsaved-changes badge, failure shapes and the failure texts of
// the warm-up and the post-upload refresh.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/sqlite.h"
#include "forecast/forecast_parameters.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "ledger/profile_ids.h"
#include "live_app.h"
#include "server/derived_refresh.h"
#include "server/http.h"
#include "server/ledger_data_routes.h"
#include "server/log.h"
#include "server/profile_routes.h"
#include "server/request_values.h"
#include "server/setup_status_routes.h"
#include "server/state.h"
#include "server/upload_routes.h"
#include "support/test_support.h"

namespace corvane::server {
namespace {

using testing::HooksGuard;
using testing::LiveApp;
using testing::TempDatabase;

// Table of body values and the integers they read as. A number is cut toward zero (2.9 gives 2,
// -2.9 gives -2), while text must be a whole number once its spaces are trimmed, so "4.0" gives
// none although the number 4.0 would not be refused for its form. True is not read as 1, and 1e30
// lies beyond 64 bits and gives none.
TEST(RequestValues, IntegersAndTruthValuesOfBodies) {
  const std::vector<std::pair<json, std::optional<std::int64_t>>> integers = {
      {3, 3}, {-2, -2}, {2.9, 2}, {-2.9, -2}, {" 7 ", 7}, {"+4", 4}, {"4.0", std::nullopt}, {"x", std::nullopt},
      {true, std::nullopt}, {nullptr, std::nullopt}, {json::array({1}), std::nullopt}, {1e30, std::nullopt},
  };
  for (const auto& [v, expected] : integers) EXPECT_EQ(json_integer(v), expected) << v;

  const std::vector<std::pair<json, bool>> truths = {
      {true, true},          {false, false},         {0, false},    {0.0, false}, {2, true},
      {-1.5, true},          {"", false},            {"0", true},   {"no", true}, {json::array(), false},
      {json::array({0}), true}, {json::object(), false}, {{{"a", 0}}, true}, {nullptr, false},
  };
  // Text is true whenever it is not empty, so "0" and "no" are true here; yes_no_value, tested
  // below, reads the word instead and takes "No" as false. Lists and objects count as true once
  // they hold something, even a single 0.
  for (const auto& [v, expected] : truths) EXPECT_EQ(json_truthy(v), expected) << v;

  // End years and plan years: numbers beyond the 64-bit range read as the
  // nearest integer, so that clamping them gives the last year, not none.
  const std::vector<std::pair<json, std::optional<std::int64_t>>> clamped = {
      {1e30, INT64_MAX},  {-1e30, INT64_MIN},        {18446744073709551615u, INT64_MAX},
      {2.9, 2},           {"99999999999999999999", std::nullopt}, {"x", std::nullopt},
  };
  // Clamping applies to numbers only: 18446744073709551615 reads as INT64_MAX, but text with too
  // many digits still gives none.
  for (const auto& [v, expected] : clamped) EXPECT_EQ(json_integer(v, OutOfRange::Clamped), expected) << v;
  // Without OutOfRange::Clamped the same number gives none, so a caller that clamps years has to
  // ask for it.
  EXPECT_EQ(json_integer(json(18446744073709551615u)), std::nullopt);
}

// Covers the readers that turn body members into numbers, texts, lists and flags. The lenient ones
// return an empty value for what they cannot read; the strict ones throw a BodyShapeError that
// names the member.
TEST(RequestValues, NumbersAndTextsOfBodies) {
  const std::vector<std::pair<json, std::optional<double>>> numbers = {
      {2.5, 2.5},           {3, 3.0},   {" 1.5 ", 1.5}, {"+2", 2.0},         {"++2", std::nullopt},
      {"1e999", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt},
  };
  // One leading plus sign is accepted and two are not. "1e999" is well formed but too large for a
  // double, so it gives none rather than infinity.
  for (const auto& [v, expected] : numbers) EXPECT_EQ(json_number(v), expected) << v;

  const json body = {{"name", "  Groceries "}, {"count", 3}, {"none", nullptr}, {"list", {1}}};
  EXPECT_EQ(trimmed_text(member_of(body, "name")), "Groceries");
  // trimmed_text writes the number out as text, while strict_text refuses this same member in the
  // table below.
  EXPECT_EQ(trimmed_text(member_of(body, "count")), "3");
  EXPECT_EQ(trimmed_text(member_of(body, "missing")), "");
  // Looking up a name in something that is not an object gives null instead of throwing, so
  // callers need no check of the body's kind first.
  EXPECT_TRUE(member_of(json::array({1}), "name").is_null());
  EXPECT_EQ(strict_text(body, "name"), "Groceries");
  // Null and a missing key both read as empty text; only a value of another kind is an error.
  EXPECT_EQ(strict_text(body, "none"), "");
  EXPECT_EQ(strict_text(body, "missing"), "");
  // Any other kind is the client's fault, named by its key.
  struct Refused {
    // Each reader is kept as a closure and runs only in the loop below, so that one try block can
    // check them all. The closures refer to body, which has to outlive the table.
    std::function<void()> read;
    // The path of the refused value as the client would write it. List positions count from 0, so
    // the second entry of "ids" is "ids[1]", and read_inside puts its own prefix before the inner
    // key: "items[2]" and "count" give "items[2].count".
    std::string field, text;
  } refused[] = {
      {[&] { strict_text(body, "count"); }, "count", "count must be text, not a number"},
      {[&] { strict_text(body, "list"); }, "list", "list must be text, not a list"},
      {[&] { scalar_text(member_of(body, "list"), "list"); }, "list", "list must be text, not a list"},
      {[&] { cleaned_text_list(json::array({"a", {{"b", 1}}}), "ids"); }, "ids[1]", "ids[1] must be text, not an object"},
      {[&] { list_member(body, "name"); }, "name", "name must be a list, not text"},
      {[&] { whole_number_member(body, "name"); }, "name", "name must be a whole number, not text"},
      {[&] { read_inside("items[2]", [&] { return strict_text(body, "count"); }); }, "items[2].count",
       "items[2].count must be text, not a number"},
      {[&] { cleaned_text_list(json("a"), "ids"); }, "ids", "ids must be a list, not text"},
      {[&] { cleaned_text_list(json::array({"a", 5}), "ids"); }, "ids[1]", "ids[1] must be text, not a number"},
      {[&] { number_member(json{{"n", true}}, "n"); }, "n", "n must be a number, not true"},
      {[&] { yes_no_value(json("maybe"), "flag"); }, "flag", "flag must be true or false, not text"},
      {[&] { yes_no_value(json::array({"no"}), "flag"); }, "flag", "flag must be true or false, not a list"},
      {[&] { object_entry(json::array({json::object(), "r1"}), 1, "items"); }, "items[1]",
       "items[1] must be an object, not text"},
  };
  // Reaching ADD_FAILURE means that the reader accepted the value. Only BodyShapeError is caught,
  // so an exception of another type leaves the loop and fails the whole test.
  for (const auto& r : refused) {
    try {
      r.read();
      ADD_FAILURE() << r.field << " was read";
    } catch (const BodyShapeError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.field(), r.field);
      EXPECT_EQ(std::string(e.what()), r.text);
    }
  }
  // For optional members, null or a missing key means "not given": the number reader returns
  // nullopt and the list reader a null pointer, which callers must check before use.
  EXPECT_EQ(whole_number_member(body, "count"), 3);
  EXPECT_EQ(whole_number_member(body, "none"), std::nullopt);
  EXPECT_EQ(list_member(body, "missing"), nullptr);
  // NumberText::Read lets the 5 through as "5"; without it the same entry is refused as "ids[1]"
  // in the table above. Empty and null entries are dropped, so the result can be shorter than the
  // list and positions in it need not match the body's.
  EXPECT_EQ(cleaned_text_list(json::array({" a ", "", nullptr, 5}), "ids", NumberText::Read),
            (std::vector<std::string>{"a", "5"}));
  // A fraction is cut and not refused: 2.7 becomes 2.
  EXPECT_EQ(whole_number_value(json(2.7), "n"), 2);
  // Blank text counts as no number given, while true in the same place is an error.
  EXPECT_EQ(number_member(json{{"n", " "}}, "n"), std::nullopt);
  for (const auto& [v, yes] : std::vector<std::pair<json, bool>>{
           {true, true}, {0, false}, {"No", false}, {" yes ", true}, {"off", false}, {"1", true}, {"", false}, {nullptr, false}})
    EXPECT_EQ(yes_no_value(v, "flag"), yes) << v;
  // The length counts characters, not bytes. In UTF-8 the accented letter takes two bytes, so the
  // four characters kept here are five bytes long; a cut after four bytes would lose the second
  // "l".
  EXPECT_EQ(leading_chars("h\u00e9llo w\u00f6rld", 4), "h\u00e9ll");
}

// A limit that is missing or is not a whole number falls back to 20000. One that can be read is
// held between 0 and 50000: "60000" gives 50000 and "-5" gives 0. "5.0" is not read as 5 and so
// takes the fallback.
TEST(LedgerData, TheTransactionLimitOfTheQuery) {
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {std::nullopt, 20000}, {"abc", 20000}, {"", 20000},   {"100", 100}, {" 100 ", 100},
      {"60000", 50000},      {"0", 0},       {"-5", 0},     {"5.0", 20000},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(transactions_limit_from_query(q), expected) << q.value_or("-");
}

// The steps build on one another in a single database, so each expected id depends on every row
// inserted before it. Inserting a row earlier changes the numbers that follow.
TEST(ProfileIds, NextIdIsAboveEveryIdTheDatabaseHasKnown) {
  testing::TempDir dir;
  db::Connection c(dir / "p.db");
  EXPECT_EQ(ledger::next_profile_id(c), 2);  // nothing there yet: after the default profile
  c.exec("CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO profiles VALUES (1, 'Personal'), "
         "(3, 'B')");
  // The gap at 2 is not filled: the answer is one above the highest id, 3, so a new profile does
  // not take over an id that may have been used before.
  EXPECT_EQ(ledger::next_profile_id(c), 4);
  c.exec("CREATE TABLE left_behind (profile_id INTEGER, x); INSERT INTO left_behind VALUES (8, 1), (NULL, 2)");
  // Tables other than profiles count too, through their profile_id column. The 8 in left_behind
  // raises the answer to 9, although no profile 8 exists, and the NULL is passed over.
  EXPECT_EQ(ledger::next_profile_id(c), 9);
  // The column has no declared type, so SQLite keeps '99' as text and it is ignored. The fraction
  // 10.5 does count, and the first whole number above it is 11.
  c.exec("CREATE TABLE odd (profile_id, x); INSERT INTO odd VALUES ('99', 1), (10.5, 2)");  // text is no id
  EXPECT_EQ(ledger::next_profile_id(c), 11);
  // Retiring records an id of which no row is left. 40 is now the highest known id, so the next
  // one is 41.
  ledger::retire_profile_id(c, 40);
  EXPECT_EQ(ledger::next_profile_id(c), 41);

  // Rows at the largest id there is (stored for an id that never was a
  // profile) leave no id above them: the lowest one above every profile and
  // retired id that no row uses, never an id in use.
  c.exec("INSERT INTO left_behind VALUES (9223372036854775807, 3), (41, 4), (42, 5), (44, 6)");
  // The search starts above 40, the highest profile or retired id. 41 and 42 are used by rows in
  // left_behind, so 43 is the first free one.
  EXPECT_EQ(ledger::next_profile_id(c), 43);
  c.exec("INSERT INTO profiles VALUES (43, 'C')");
  // With 43 now a profile the search starts at 44, which a row uses, and so ends at 45.
  EXPECT_EQ(ledger::next_profile_id(c), 45);
  // A profile at the largest id: the lowest free id of all.
  c.exec("INSERT INTO profiles VALUES (9223372036854775807, 'Top')");
  // Nothing lies above the largest id, so the search starts from the bottom: 1 is a profile and 2
  // is used by no profile, row or retirement.
  EXPECT_EQ(ledger::next_profile_id(c), 2);
}

// Sends requests through a real HTTP client to an app running in this process, on a temporary
// database for each test. The members are set up in the order they are declared: the routes are
// registered before the app is made, and the client comes last because it is obtained from the
// app. They are torn down in reverse, so the hooks guard outlives the app.
class RoutesInProcess : public ::testing::Test {
 protected:
  // Returns the status with the parsed body. The last argument of parse turns exceptions off, so a
  // body that is not JSON comes back as a discarded value and fails in the caller's comparison.
  std::pair<int, json> get(const std::string& path) {
    auto r = http.Get(path);
    EXPECT_TRUE(r);
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::pair<int, json> post(const std::string& path, const json& body = json::object()) {
    auto r = http.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r);
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  HooksGuard hooks_guard;
  // The comma expression exists for its calls: it registers the four groups of routes while the
  // fixture is being built and then stores true.
  bool routes_bound = (register_profile_routes(), register_setup_status_routes(), register_ledger_data_routes(),
                       register_upload_routes(), true);
  TempDatabase db;
  LiveApp app;
  httplib::Client http = app.client();
};

TEST_F(RoutesInProcess, TwoInlineEditsShowInTheBadgeUntilSaved) {
  // Asked for with the same profile and path, the cache is the one the routes use, so marks made
  // here directly show up in their answers.
  auto cache = ledger::DataCache::get(4, db.path().string());
  cache->mark_mutation();
  cache->mark_mutation();
  // The status without the marks the pages compare (the ledger's is none:
  // no change the forecast follows was made).
  auto status = [&] {
    json s = get("/api/data/status?profile_id=4").second;
    EXPECT_EQ(s["change_mark"], "");
    EXPECT_TRUE(s["forecast_mark"].is_string());
    s.erase("change_mark");
    s.erase("forecast_mark");
    return s;
  };
  // Inline ledger edits are stored as they are made: the forecast has nothing to save.
  EXPECT_EQ(status(), (json{{"success", true}, {"unsaved_count", 2}, {"has_unsaved_changes", true},
                            {"forecast_unsaved", false}, {"derived_out_of_date", false}}));
  EXPECT_EQ(get("/api/data/status?profile_id=5").second["unsaved_count"], 0);  // per profile
  EXPECT_EQ(post("/api/data/save", {{"profile_id", 4}}).second, (json{{"success", true}, {"unsaved_count", 0}}));
  EXPECT_EQ(status(), (json{{"success", true}, {"unsaved_count", 0}, {"has_unsaved_changes", false},
                            {"forecast_unsaved", false}, {"derived_out_of_date", false}}));
  // Saving again with nothing unsaved is no error and still answers 0.
  EXPECT_EQ(post("/api/data/save", {{"profile_id", 4}}).second["unsaved_count"], 0);
}

TEST_F(RoutesInProcess, TheLedgerAnswerIsTheCachesTextAlsoInParts) {
  {
    // The manager lives only in this block, so it is gone before the first request. 40 rows are
    // written, more than the limit of 30 asked for below, so the limit really cuts something off.
    ledger::DatabaseManager m(db.path(), {}, Value(1));
    for (int i = 0; i < 40; ++i)
      m.conn().execute("INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, "
                       "amount, description, hash_id) VALUES (1, 'Bank', ?, ?, ?, ?)",
                       "2024-01-" + std::to_string(10 + i % 20), -1.0 - i, "row " + std::to_string(i),
                       "h" + std::to_string(i));
    // The rows were put straight into a statement table, so the combined tables must be rebuilt
    // before the ledger data can show them.
    m.refresh_all_combined_transactions();
  }
  auto full = http.Get("/api/data?transactions_limit=30");
  ASSERT_TRUE(full);
  // The expected text is the cache's own JSON without its opening brace, put after a new opening
  // that holds the change mark. This pins the exact bytes, including the order of members, and not
  // just the parsed content.
  EXPECT_EQ(full->get_header_value("Content-Type"), "application/json");
  // The cache's text, opened by the ledger's change mark (none yet).
  EXPECT_EQ(full->body, "{\"as_of_change_mark\":\"\"," +
                            ledger::DataCache::get(1, db.path().string())->get_data(30).dump().substr(1));
  EXPECT_EQ(json::parse(full->body)["transactions"]["data"].size(), 30u);
  // Ranges that start and end inside pieces, and one past the end.
  for (auto [from, to] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {1, 70}, {500, 5000}, {full->body.size() - 10, full->body.size() - 1}}) {
    // Both ends of a range are inclusive: {0, 0} asks for one byte and {1, 70} for 70, hence the +
    // 1 in the length compared below.
    auto part = http.Get("/api/data?transactions_limit=30", {httplib::make_range_header({{from, to}})});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, full->body.substr(from, to - from + 1)) << from << "-" << to;
  }
}

TEST_F(RoutesInProcess, AnUnreadableDatabaseGivesEachRouteItsFailureShape) {
  testing::write_text(db.path(), std::string(4096, 'x'));  // not a database
  auto [c1, active] = get("/api/active-profile");
  EXPECT_EQ(c1, 200);
  // The active profile is held by the process, so this route still answers 200 and only its list
  // of profiles is empty. The other routes in this test answer 500.
  EXPECT_EQ(active, (json{{"success", true},
                          {"profile_id", active_profile_id()},
                          {"profiles", json::array()},
                          {"caches_ready", true},
                          {"ledger_ready", true}}));
  auto [c2, list] = get("/api/profiles");
  EXPECT_EQ(c2, 500);
  EXPECT_EQ(list["success"], false);
  EXPECT_EQ(list["profiles"], json::array());
  EXPECT_TRUE(list["message"].is_string());
  auto [c3, status] = get("/api/setup/status?profile_id=6");
  EXPECT_EQ(c3, 500);
  EXPECT_EQ(status["setup_complete"], false);
  // The failure answer still repeats the profile that was asked for.
  EXPECT_EQ(status["profile_id"], 6);
  EXPECT_EQ(status["success"], false);
  EXPECT_TRUE(status["message"].is_string());
  EXPECT_FALSE(status.contains("traceback"));
  auto [c4, data] = get("/api/data?profile_id=6");
  EXPECT_EQ(c4, 500);
  EXPECT_EQ(data["success"], false);
  EXPECT_TRUE(data["message"].is_string());
  EXPECT_FALSE(data.contains("traceback"));
  // The client gets an id for the failure in place of a traceback.
  EXPECT_TRUE(data["failure_id"].is_string());
}

TEST_F(RoutesInProcess, AFlagThatIsNoWholeNumberIsAFailedRead) {
  {
    ledger::DatabaseManager m(db.path(), {}, Value(1));
    // SQLite keeps text that it cannot convert even in an integer column, so the update succeeds
    // and the bad value is only met when the route reads it.
    m.conn().exec("UPDATE user_preferences SET setup_complete = 'abc' WHERE profile_id = 1");
  }
  auto [code, status] = get("/api/setup/status");
  EXPECT_EQ(code, 500);
  EXPECT_EQ(status["setup_complete"], false);
  EXPECT_EQ(status["profile_id"], 1);
  // The country is left out, so a failed read cannot be taken for a partly filled status.
  EXPECT_FALSE(status.contains("country"));
}

// A rule file that reads well but beside which no temporary file can be
// made (its name leaves no room), so that no write of it succeeds: a
// profile is then not created (nor left half-made), not renamed, and its
// delete says that its rules stay; no answer says success.
TEST_F(RoutesInProcess, ProfileWritesWhoseRuleFileWasNotWrittenAnswerAnError) {
  // The name is 245 characters long, which fits the usual limit of 255 for one file name but
  // leaves only 10 for whatever a temporary file's name adds.
  const std::filesystem::path live = db.dir() / (std::string(240, 'r') + ".yaml");
  testing::write_text(live,
                      "profiles:\n  Personal:\n    profile_id: 1\n    live_parameters: []\n"
                      "  Guest:\n    profile_id: 7\n    live_parameters: []\n");
  const std::string before = testing::read_text(live);
  const RuleFilePaths saved = rule_file_paths();
  // The paths are set for the whole process and put back by the last line of the test. The checks
  // in between are EXPECT and not ASSERT, because an ASSERT that failed would return early and
  // leave later tests with this rule file.
  set_rule_file_paths({forecast::seed_forecast_parameters_path(), live});
  {
    ledger::DatabaseManager m(db.path(), {}, Value(1));
    // Guest must exist in the database as well as in the rule file, under the same id 7, for the
    // rename and the delete to have both sides to change.
    m.conn().exec("INSERT INTO profiles (id, name) VALUES (7, 'Guest')");
  }
  auto names = [&] {
    std::vector<std::string> out;
    const json list = get("/api/profiles").second;
    for (const auto& p : list["profiles"]) out.push_back(p["name"]);
    return out;
  };

  auto [created, c] = post("/api/profiles", {{"name", "Half"}});
  EXPECT_EQ(created, 500) << c;
  EXPECT_EQ(c["success"], false);
  EXPECT_NE(c.value("message", "").find("The profile 'Half' was not created: The forecast rules were not saved"),
            std::string::npos)
      << c;
  EXPECT_NE(c.value("message", "").find("File name too long"), std::string::npos) << c;
  // The list is read again after each request, because an error status alone would not show
  // whether the database had been changed.
  EXPECT_EQ(names(), (std::vector<std::string>{"Personal", "Guest"}));

  auto [renamed, r] = post("/api/profiles/rename", {{"id", 7}, {"name", "Visitor"}});
  EXPECT_EQ(renamed, 500) << r;
  EXPECT_NE(r.value("message", "").find("The profile was not renamed: "), std::string::npos) << r;
  EXPECT_EQ(names(), (std::vector<std::string>{"Personal", "Guest"}));

  auto [deleted, d] = post("/api/profiles/delete", {{"id", 7}});
  EXPECT_EQ(deleted, 500) << d;
  EXPECT_NE(d.value("message", "").find("Profile 7 was deleted, but its forecast rules are still in the rule file: "),
            std::string::npos)
      << d;
  // Unlike the create and the rename, the delete is not undone: the profile is gone from the
  // database although the answer is 500.
  EXPECT_EQ(names(), std::vector<std::string>{"Personal"});
  EXPECT_EQ(testing::read_text(live), before);
  set_rule_file_paths(saved);
}

// Each step prints its begin line and its outcome; a failed step's reader
// says it was not run, and a step that does not read it still runs.
TEST(ProfileWarmup, EachFailedStepPrintsItsLineAndItsReadersAreNotRun) {
  HooksGuard guard;
  testing::TempDir dir;
  using ledger::pipeline::Step;
  // Replaces two steps: Transfers throws and Gains succeeds without doing anything. For the rest
  // it returns nullopt, which gives no replacement.
  hooks().derived_step = [](Step step) -> std::optional<ledger::pipeline::StepFn> {
    if (step == Step::Transfers)
      return [](std::int64_t, const std::filesystem::path&) -> ledger::pipeline::StepDone {
        throw std::runtime_error("no transfers");
      };
    if (step == Step::Gains) return [](std::int64_t, const std::filesystem::path&) { return ledger::pipeline::StepDone{}; };
    return std::nullopt;
  };
  hooks().ensure_base_seed_rules_in_live = {};
  hooks().rebuild_forecast_service = [](std::int64_t, const std::filesystem::path&, const ForecastEngineSettings&) {
    throw std::runtime_error("no forecast");
  };
  std::vector<std::string> lines;
  set_line_sink([&](std::string_view l) { lines.emplace_back(l); });  // the warm-up's own thread alone writes
  _warm_caches_for_profile(7, dir / "budget.db");
  // Five steps with a begin line and an outcome line each, plus the closing line, make 11. Begin
  // lines therefore have even indexes and outcomes odd ones.
  ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[profile-switch] Refreshing transfer detection for profile 7 \u2026");
  EXPECT_EQ(lines[1], "[profile-switch] Transfer refresh failed: no transfers");
  EXPECT_EQ(lines[3], "[profile-switch] Unrealized gains refreshed.");
  EXPECT_EQ(lines[5],
            "[profile-switch] Shadow transactions refresh failed: not run, because detecting transfers did not finish");
  EXPECT_EQ(lines[7], "[profile-switch] DataCache warm-up failed: not run, because detecting transfers did not finish");
  // The forecast reports its own error and not "not run": it was started although the DataCache
  // warm-up before it was not.
  EXPECT_EQ(lines[9], "[profile-switch] ForecastService warm-up failed: no forecast");
  // The ready line closes the warm-up even when steps failed, so it says that the run has ended,
  // not that it succeeded.
  EXPECT_EQ(lines[10], "[profile-switch] All caches ready.");
  EXPECT_TRUE(ledger::pipeline::out_of_date(dir / "budget.db", 7));

  // A mark that cannot be read counts as out of date: the warm-up is a
  // whole one, the combined tables first, and what reads them is not run.
  lines.clear();
  testing::write_text(dir / "bad.db", std::string(4096, 'x'));
  _warm_caches_for_profile(7, dir / "bad.db");
  set_line_sink({});
  // The whole run has seven steps, so 7 * 2 + 1 = 15 lines. The rollups are the fifth step and
  // begin at index 8; the forecast is the seventh, with its outcome at 13.
  ASSERT_EQ(lines.size(), 15u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[profile-switch] Rebuilding the combined tables for profile 7 \u2026");
  // rfind with position 0 tests for a prefix; the cause that follows is not pinned.
  EXPECT_EQ(lines[1].rfind("[profile-switch] Combined tables refresh failed: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3],
            "[profile-switch] Transfer refresh failed: not run, because combining the statement rows did not finish");
  EXPECT_EQ(lines[8], "[profile-switch] Building balance & cashflow rollups for profile 7 \u2026");
  EXPECT_EQ(lines[13],
            "[profile-switch] ForecastService warm-up failed: not run, because building the balances and cash-flow "
            "rollups did not finish");
  EXPECT_TRUE(ledger::pipeline::out_of_date(dir / "bad.db", 7));
}

// Each step's outcome is said on its own, a failure never stops the steps
// after it, the answer names the failed step with its cause (no machine
// path), and the profile counts as out of date until a run succeeds.
TEST(PostUploadRefresh, EachStepSaysItsOutcomeAndTheLaterStepsStillRun) {
  HooksGuard guard;
  TempDatabase db;
  // The forecast hook reads this flag by reference at each call, so one hook serves both the
  // failing run and the successful one.
  bool forecast_down = true;
  hooks().ensure_base_seed_rules_in_live = {};
  hooks().rebuild_forecast_service = [&](std::int64_t, const std::filesystem::path&, const ForecastEngineSettings&) {
    if (forecast_down) throw std::runtime_error("Config file not found: /home/someone/resources/forecast.yaml");
  };
  {
    ledger::DatabaseManager m(db.path(), {}, Value(3));
  }
  auto outcomes = [](const ledger::pipeline::RunResult& r) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& s : r.steps) out.emplace_back(s.name, s.ok);
    return out;
  };
  using Outcomes = std::vector<std::pair<std::string, bool>>;
  auto r = refresh_after_upload(3, true);
  // With true as its second argument the run includes gains and shadow; the later run with false
  // goes from transfers straight to the rollups.
  EXPECT_EQ(outcomes(r), (Outcomes{{"combined", true}, {"transfers", true}, {"gains", true}, {"shadow", true},
                                   {"rollups", true}, {"forecast", false}}));
  // The thrown message held a full path, but only the file name may reach the client.
  EXPECT_EQ(refresh_json(r).back(),
            (json{{"step", "forecast"}, {"ok", false}, {"error", "Config file not found: forecast.yaml"}}));
  const auto failure = refresh_failure(r, "The rows are stored");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status, 500);
  EXPECT_EQ(failure->message,
            "The rows are stored, but the balances and forecast could not be brought up to date. Rebuilding the "
            "forecast failed: Config file not found: forecast.yaml.");
  EXPECT_TRUE(ledger::pipeline::out_of_date(db.path(), 3));
  forecast_down = false;
  // refresh_failure returns nothing when every step succeeded, which is how a caller tells the two
  // cases apart.
  EXPECT_FALSE(refresh_failure(refresh_after_upload(3, true), "The rows are stored"));
  EXPECT_FALSE(ledger::pipeline::out_of_date(db.path(), 3));

  // Without a readable database the combined tables fail, and every step
  // that reads them (the forecast through the rollups) says it was not run.
  testing::write_text(db.path(), std::string(4096, 'x'));
  r = refresh_after_upload(3, false);
  EXPECT_EQ(outcomes(r), (Outcomes{{"combined", false}, {"transfers", false}, {"rollups", false}, {"forecast", false}}));
  EXPECT_TRUE(ledger::pipeline::out_of_date(db.path(), 3));
  EXPECT_NE(r.steps.front().error.find("not a database"), std::string::npos) << r.steps.front().error;
  EXPECT_EQ(refresh_json(r).back(),
            (json{{"step", "forecast"},
                  {"ok", false},
                  {"error", "not run, because building the balances and cash-flow rollups did not finish"}}));
}

TEST(PostUploadRefresh, TheNextStartReadsTheRollupsItBuiltAndTheyEqualAFullComputation) {
  // Keeps the labels the cache reports while it works, so the test can tell which way the rollups
  // were obtained.
  struct Recorder final : StepTimer {
    std::vector<std::string> marks;
    void mark(std::string_view l) override { marks.emplace_back(l); }
    void done(std::string_view) override {}
  };
  // The series carry the time of their computation: pinned.
  clock::set_fixed_time(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{7});
  // Releases the clock however the test ends, so a failed check does not leave later tests at the
  // pinned time.
  struct Unpin {
    ~Unpin() { clock::set_fixed_time(std::nullopt); }
  } unpin;
  HooksGuard guard;
  TempDatabase db;
  set_db_path(db.path());
  hooks().ensure_base_seed_rules_in_live = {};
  hooks().rebuild_forecast_service = [](std::int64_t, const std::filesystem::path&, const ForecastEngineSettings&) {};
  {
    ledger::DatabaseInsertManager m(db.path(), {}, Value(1));
    m.insert_checking_account_data("Chase", testing::test_data("cashflow/checking.csv"));
    m.insert_credit_card_account_data("Chase", testing::test_data("cashflow/card.csv"));
  }
  refresh_after_upload(1, false);
  // A start: a new cache whose rollups the warm-up fills.
  ledger::DataCache::remove(1, db.path().string());
  Recorder start;
  auto cache = ledger::DataCache::get(1, db.path().string());
  cache->_ensure_rollups(&start);
  // The second label is the point of the test: the new cache has nothing in memory, yet it finds
  // the rollups stored by the refresh current and reads them.
  EXPECT_EQ(start.marks, (std::vector<std::string>{"rollups cache MISS \xE2\x80\x94 recomputing",
                                                   "rollups current, read from the database"}));
  const std::string started = cache->get_rollups().dump();
  ledger::DataCache::remove(1, db.path().string());
  auto full = ledger::DataCache::get(1, db.path().string());
  // Without this, the new cache would read the stored rollups just as the first one did, and the
  // comparison would set them against themselves.
  full->invalidate();
  EXPECT_EQ(full->get_rollups().dump(), started);
  ledger::DataCache::remove(1, db.path().string());
}

TEST(StatementConfig, InstitutionsKeepTheFileOrderAndAMissingFileIsEmpty) {
  testing::TempDir dir;
  testing::write_text(dir / "c.yaml", "Zeta:\n  credit_card: {fields: {date_field: D}}\nAlpha:\n  checking_account: {}\n");
  EXPECT_EQ(get_available_institutions(dir / "c.yaml"), (std::vector<std::string>{"Zeta", "Alpha"}));
  // The two readers differ in order: the institution list follows the file, with Zeta first, while
  // the JSON object sorts its keys, with Alpha first. Code that needs the file's order must use
  // the list.
  EXPECT_EQ(dump_json(statement_config(dir / "c.yaml")),
            R"({"Alpha":{"checking_account":{}},"Zeta":{"credit_card":{"fields":{"date_field":"D"}}}})");
  testing::write_text(dir / "empty.yaml", "");
  EXPECT_EQ(get_available_institutions(dir / "empty.yaml"), std::vector<std::string>{});
  EXPECT_EQ(statement_config(dir / "empty.yaml"), json::object());
  EXPECT_EQ(get_available_institutions(dir / "none.yaml"), std::vector<std::string>{});
  EXPECT_EQ(statement_config(dir / "none.yaml"), json::object());
  testing::write_text(dir / "bad.yaml", "a: [1, 2\n");
  // The list in this file is never closed. Malformed YAML throws, so a damaged configuration is
  // not mistaken for an empty or missing one.
  EXPECT_THROW(statement_config(dir / "bad.yaml"), std::exception);
  EXPECT_THROW(get_available_institutions(dir / "bad.yaml"), std::exception);
}

}  // namespace
}  // namespace corvane::server
