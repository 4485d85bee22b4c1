// The category and mark routes in process: how they keep the ledger cache
// in step, and that a failing request leaves the scenario gate as it found
// it. Request threads and the test thread share the cache and the gate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "appstate/scenario_gate.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "ledger/data_cache.h"
#include "ledger_edit_fixture.h"
#include "live_app.h"
#include "server/http.h"
#include "server/ledger_edits.h"

namespace corvane::server {
namespace {

using testing::HooksGuard;
using testing::LiveApp;
using testing::TempDatabase;

struct MarkRecorder final : StepTimer {
  std::vector<std::string> marks;
  void mark(std::string_view l) override { marks.emplace_back(l); }
  void done(std::string_view) override {}
};

const std::string kRollupsMiss = "rollups cache MISS \xE2\x80\x94 recomputing";
const std::string kTransactionsMiss = "transactions cache MISS \xE2\x80\x94 recomputing";

// The clock fixed for a test's length.
struct PinnedClock {
  PinnedClock() { clock::set_fixed_time(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + std::chrono::hours{8}); }
  ~PinnedClock() { clock::set_fixed_time(std::nullopt); }
};

class LedgerEditsLive : public ::testing::Test {
 protected:
  httplib::Result post(const std::string& path, const json& body) {
    return http.Post(path, body.dump(), "application/json");
  }
  json ok(const std::string& path, const json& body) {
    auto r = post(path, body);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << path << " " << body.dump() << " -> " << r->body;
    return json::parse(r->body);
  }
  // The cache's recompute marks of one full read.
  std::vector<std::string> read_marks(ledger::LedgerDataResponse* out = nullptr) {
    MarkRecorder rec;
    auto answer = cache()->get_data(ledger::DEFAULT_TRANSACTIONS_LIMIT, &rec);
    if (out) *out = answer;
    std::vector<std::string> layers;
    for (const auto& m : rec.marks)
      if (m.find("cache") != std::string::npos) layers.push_back(m);
    return layers;
  }
  std::shared_ptr<ledger::DataCache> cache() { return ledger::DataCache::get(1, db.path().string()); }
  // After an edit: the next read is answered from memory (no layer
  // recomputed) and is, byte for byte, what a fresh load gives; returns it.
  // Pin the clock first (PinnedClock): the series carry the time of their
  // computation.
  // A row whose transfer flag was patched carries `transfer_flag` as a
  // boolean where a fresh load carries the number: with
  // `transfer_flags_as_numbers` the two are compared as the same flag.
  ledger::LedgerDataResponse expect_kept_as_a_fresh_load(bool transfer_flags_as_numbers = false) {
    ledger::LedgerDataResponse patched;
    EXPECT_EQ(read_marks(&patched), (std::vector<std::string>{"rollups cache HIT", "transactions cache HIT"}));
    ledger::DataCache::remove(1, db.path().string());
    ledger::LedgerDataResponse fresh;
    EXPECT_EQ(read_marks(&fresh), (std::vector<std::string>{kRollupsMiss, kTransactionsMiss}));
    if (!transfer_flags_as_numbers) {
      EXPECT_EQ(patched.dump(), fresh.dump());
      return patched;
    }
    json kept = json::parse(patched.dump());
    for (auto& row : kept["transactions"]["data"])
      if (row["transfer_flag"].is_boolean()) row["transfer_flag"] = row["transfer_flag"].get<bool>() ? 1 : 0;
    EXPECT_EQ(kept.dump(), json::parse(fresh.dump()).dump());
    return patched;
  }

  HooksGuard hooks_guard;
  bool routes_bound = (register_cashflow_routes(), register_mark_routes(), true);  // before the app is built
  TempDatabase db;
  LiveApp app;
  httplib::Client http = app.client();
};


TEST_F(LedgerEditsLive, ADatabaseThatCannotBeOpenedAnswers500AndLeavesThePauseCount) {
  set_db_path(db.dir() / "missing" / "budget.db");
  const int paused = appstate::scenario_gate().pause_requests();
  const std::pair<std::string, json> requests[] = {
      {"/api/mark-transfer", {{"hash_id", "a"}}},
      {"/api/mark-stock-sale", {{"hash_ids", {"a"}}}},
      {"/api/mark-amortize", {{"hash_id", "a"}, {"amortize_flag", 3}}},
      {"/api/mark-split", {{"hash_ids", {"a"}}, {"split_transaction", "-5"}}},
      {"/api/shadow-transactions", {{"hash_ids", {"a"}}}},
      {"/api/cashflow/categories", {{"metric", "Income"}, {"name", "Gifts"}}},
      {"/api/cashflow/transaction/reassign", {{"metric", "Income"}, {"category", "Gifts"}, {"hash_ids", {"a"}}}},
  };
  for (const auto& [path, body] : requests) {
    auto r = post(path, body);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 500) << path << " " << r->body;
    json answer = json::parse(r->body);
    EXPECT_EQ(answer["success"], false);
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
    EXPECT_TRUE(answer["failure_id"].is_string()) << path;
    EXPECT_EQ(appstate::scenario_gate().pause_requests(), paused) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(db.dir() / "missing"));
}

TEST_F(LedgerEditsLive, MarksOnAFileWithoutTablesSetTheLedgerUpFirst) {
  ASSERT_FALSE(std::filesystem::exists(db.path()));
  // The file then holds no transaction for the marks to name.
  for (const auto& [path, body] : {std::pair<std::string, json>{"/api/mark-transfer", {{"hash_id", "a"}}},
                                   {"/api/mark-stock-sale", {{"child_hash_id", "c"}}}}) {
    auto r = post(path, body);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path << " " << r->body;
  }
  db::Connection c(db.path(), db::OpenMode::ReadOnly);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM transfer_transactions")->as_int(), 0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM shadow_stock_sale_transactions")->as_int(), 0);
  // The set-up seeded the profile's categories with the tables.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM user_cashflow_categories WHERE profile_id = 1")->as_int(), 7);
}

TEST_F(LedgerEditsLive, MarksKeepTheCachedLedgerInStep) {
  testing::prepare_ledger_edit_database(db.path());
  const std::string rent = testing::hash_of(db.path(), "RENT APARTMENTS");
  const std::string laptop = testing::hash_of(db.path(), "LAPTOP STORE");
  read_marks();  // both layers loaded

  // A deferred transfer mark: no rollups in the answer; the cached rows are
  // patched, so the next read loads no transactions.
  json a = ok("/api/mark-transfer", {{"hash_id", rent}, {"defer_refresh", true}});
  EXPECT_FALSE(a.contains("rollups"));
  ledger::LedgerDataResponse answer;
  EXPECT_EQ(read_marks(&answer), (std::vector<std::string>{kRollupsMiss, "transactions cache HIT"}));
  int seen = 0;
  const auto full = answer.to_json();
  for (const auto& row : full["transactions"]["data"]) {
    if (row["hash_id"] != rent) continue;
    ++seen;
    EXPECT_EQ(row["transfer_flag"], true);
    EXPECT_EQ(row["is_transfer"], 1);
  }
  EXPECT_EQ(seen, 1);

  // Not deferred: the request recomputes the rollups itself.
  a = ok("/api/mark-transfer", {{"hash_id", rent}, {"is_transfer", false}});
  EXPECT_EQ(a["rollups"]["success"], true);
  EXPECT_EQ(read_marks(), (std::vector<std::string>{"rollups cache HIT", "transactions cache HIT"}));

  // Amortisation and split: deferred only counts the change; otherwise both
  // layers are recomputed at the next read.
  ok("/api/mark-amortize", {{"hash_id", laptop}, {"amortize_flag", 2}, {"defer_refresh", true}});
  EXPECT_EQ(read_marks(), (std::vector<std::string>{kRollupsMiss, "transactions cache HIT"}));
  ok("/api/mark-split", {{"hash_id", laptop}, {"split_transaction", "-100"}});
  EXPECT_EQ(read_marks(), (std::vector<std::string>{kRollupsMiss, kTransactionsMiss}));
  // A category edit counts the change and patches the cached rows; no
  // rollup reads a category, so the rollups stay.
  ok("/api/cashflow/categories", {{"metric", "Income"}, {"name", "Gifts"}});
  EXPECT_EQ(read_marks(), (std::vector<std::string>{"rollups cache HIT", "transactions cache HIT"}));
}

TEST_F(LedgerEditsLive, ACategoryEditIsAnsweredFromMemoryAsAFreshLoadAnswers) {
  PinnedClock pinned;
  testing::prepare_ledger_edit_database(db.path());
  const std::string rent = testing::hash_of(db.path(), "RENT APARTMENTS");
  read_marks();
  struct Edit {
    std::string path;
    json body;
    std::string rent_category;  // the rent row's category afterwards
  } edits[] = {
      {"/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", "RENT"}, {"category", "Housing"}}, "Housing"},
      {"/api/cashflow/transaction/reassign",
       {{"metric", "Expenses"}, {"category", "Home \"sweet\""}, {"hash_ids", {rent}}},
       "Home \"sweet\""},
      {"/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "Home \"sweet\""}, {"new_name", "Flat"}},
       "Flat"},
      {"/api/cashflow/categories/reorder", {{"metric", "Expenses"}, {"ordered_names", {"Flat", "Housing"}}}, "Flat"},
      {"/api/cashflow/categories/delete", {{"metric", "Expenses"}, {"name", "Flat"}}, "Other"},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.path);
    ok(e.path, e.body);
    const json rows = expect_kept_as_a_fresh_load().to_json()["transactions"]["data"];
    for (const auto& row : rows) {
      if (row["hash_id"] != rent) continue;
      EXPECT_EQ(row["cashflow_category"], e.rent_category);
    }
  }
}

// A stock-sale or transfer mark or unmark, of a transaction or of a derived
// row, patches the cached rows and recomputes the series: the answer then is
// what a fresh load gives, byte for byte. A derived row keeps its own marks
// when its parent is marked.
TEST_F(LedgerEditsLive, AStockSaleOrTransferMarkIsAnsweredFromMemoryAsAFreshLoadAnswers) {
  PinnedClock pinned;
  testing::prepare_ledger_edit_database(db.path());
  auto action_hash = [&](const char* action) {
    db::Connection c(db.path(), db::OpenMode::ReadOnly);
    return c.scalar("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND action = ?", action)
        ->as_text();
  };
  const std::string sell = action_hash("Sell "), buy = action_hash("Buy");
  // The buy split in two: derived rows of an investment transaction.
  json split = ok("/api/mark-split", {{"hash_id", buy}, {"split_transaction", -100}});
  std::vector<std::string> parts;
  for (const auto& r : split["derived_rows"])
    if (r["is_shadow"] == 1) parts.push_back(r["child_hash_id"]);
  ASSERT_EQ(parts.size(), 2u) << split.dump();
  read_marks();
  for (const auto& [route, flag] : {std::pair{"/api/mark-stock-sale", "is_stock_sale"},
                                    std::pair{"/api/mark-transfer", "is_transfer"}}) {
    const json edits[] = {
        {{"hash_id", sell}, {flag, false}},
        {{"hash_id", sell}},
        {{"hash_ids", {sell, buy}}, {flag, false}},
        {{"hash_ids", {buy}}},  // the parent only: its parts keep theirs
        {{"child_hash_ids", {parts[0]}}},
        {{"child_hash_id", parts[0]}, {flag, false}, {"hash_id", buy}},
    };
    for (const auto& e : edits) {
      SCOPED_TRACE(route + e.dump());
      ok(route, e);
      expect_kept_as_a_fresh_load(flag == std::string("is_transfer"));
    }
  }
}

TEST_F(LedgerEditsLive, EveryWritingRequestCountsOneUnsavedChange) {
  testing::prepare_ledger_edit_database(db.path());
  const std::string rent = testing::hash_of(db.path(), "RENT APARTMENTS");
  const std::string buy = [&] {
    db::Connection c(db.path(), db::OpenMode::ReadOnly);
    return c.scalar("SELECT hash_id FROM all_actual_transactions WHERE action = 'Buy'")->as_text();
  }();
  struct Step {
    std::string path;
    json body;
    int status;
    int counted;
  } steps[] = {
      {"/api/cashflow/categories", {{"metric", "Income"}, {"name", "Gifts"}}, 200, 1},
      {"/api/cashflow/categories", {{"metric", "Income"}, {"name", "gifts"}}, 409, 0},
      {"/api/cashflow/categories/reorder", {{"metric", "Income"}, {"ordered_names", {"Gifts", "Salary"}}}, 200, 1},
      {"/api/cashflow/categories/rename", {{"metric", "Income"}, {"old_name", "Gifts"}, {"new_name", "Presents"}}, 200, 1},
      {"/api/cashflow/categories/delete", {{"metric", "Income"}, {"name", "Presents"}}, 200, 1},
      {"/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", "RENT"}, {"category", "Housing"}}, 200, 1},
      {"/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", "ZZZZ"}, {"category", "Housing"}}, 200, 0},
      {"/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"category", "Home"}, {"hash_ids", {rent, rent}}},
       200, 1},
      {"/api/mark-transfer", {{"hash_ids", {rent, buy}}, {"defer_refresh", true}}, 200, 1},
      {"/api/mark-transfer", {{"hash_ids", {rent, "x"}}, {"child_hash_ids", {"c"}}, {"defer_refresh", true}}, 404, 0},
      {"/api/mark-transfer", json::object(), 400, 0},
      {"/api/mark-stock-sale", {{"hash_ids", {buy, rent}}, {"defer_refresh", true}}, 200, 1},
      {"/api/mark-stock-sale", {{"hash_ids", {rent}}, {"defer_refresh", true}}, 200, 0},  // all skipped
      {"/api/mark-stock-sale", {{"hash_id", rent}, {"defer_refresh", true}}, 400, 0},
      {"/api/mark-amortize", {{"hash_ids", {rent, buy}}, {"amortize_flag", 4}, {"defer_refresh", true}}, 200, 1},
      {"/api/mark-amortize", {{"hash_ids", {rent, "x"}}, {"amortize_flag", 4}, {"defer_refresh", true}}, 404, 0},
      {"/api/mark-split", {{"hash_id", rent}, {"split_transaction", "-1"}, {"defer_refresh", true}}, 200, 1},
      {"/api/mark-split", {{"hash_id", rent}, {"split_transaction", "x"}}, 400, 0},
      {"/api/shadow-transactions", {{"hash_ids", {rent}}}, 200, 0},
  };
  for (const auto& s : steps) {
    const std::int64_t before = cache()->unsaved_count();
    auto r = post(s.path, s.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, s.status) << s.path << " " << s.body.dump() << " -> " << r->body;
    EXPECT_EQ(cache()->unsaved_count(), before + s.counted) << s.path << " " << s.body.dump();
  }
}

}  // namespace
}  // namespace corvane::server
