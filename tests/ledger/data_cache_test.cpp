#include "ledger/data_cache.h"

#include "ledger/accounting_engine.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "common/clock.h"
#include "derived_fixture.h"
#include "ledger/refresh_state.h"
#include "ledger_test_support.h"

namespace corvane::ledger {
namespace {

using json = nlohmann::ordered_json;
using testing::V;

struct Recorder : StepTimer {
  V marks;
  void mark(std::string_view label) override { marks.emplace_back(label); }
  void done(std::string_view) override {}
};

const std::string kRollupsMiss = "rollups cache MISS \xE2\x80\x94 recomputing";
const std::string kTransactionsMiss = "transactions cache MISS \xE2\x80\x94 recomputing";

class Cache : public testing::DerivedFixture {
 protected:
  std::shared_ptr<DataCache> cache(int profile = 1) { return DataCache::get(profile, db().string()); }
  // Three checking rows, the newest first in the grid.
  void three_rows() {
    checking("a", Value("2024-01-01"), Value(-10.0), Value(90.0));
    checking("b", Value("2024-01-02"), Value(-20.0), Value(70.0));
    checking("c", Value("2024-01-03"), Value(100.0), Value(170.0));
  }
  static V row_ids(const json& answer) {
    V out;
    for (const auto& r : answer["transactions"]["data"]) out.push_back(r["row_id"].get<std::string>());
    return out;
  }
};

TEST_F(Cache, MissThenHit) {
  three_rows();
  auto dc = cache();
  Recorder first, second;
  auto a = dc->get_data(20000, &first);
  EXPECT_EQ(first.marks, (V{kRollupsMiss, "DataSummarizer initialized (rollups)", "rollups computed",
                            "rollup totals computed", kTransactionsMiss, "DataSummarizer initialized (transactions)",
                            "transactions loaded (3 rows)"}));
  // A second call reads nothing from the database: it answers even after
  // the file is gone.
  std::filesystem::rename(db(), dir_ / "moved.db");
  auto b = dc->get_data(20000, &second);
  EXPECT_EQ(second.marks, (V{"rollups cache HIT", "transactions cache HIT"}));
  EXPECT_EQ(a.dump(), b.dump());
  EXPECT_EQ(DataCache::get(1, db().string()), dc);
  EXPECT_NE(DataCache::get(1, (dir_ / "." / "ledger.db").string()), dc);  // another text, another pair
  EXPECT_NE(DataCache::get(2, db().string()), dc);
}

TEST_F(Cache, AnswerCarriesEveryKeyWithTotals) {
  three_rows();
  card("k1", Value("2024-01-02"), Value(-5.0));
  card("k2", Value("2024-02-02"), Value(-7.0));
  balance_statement(Value("2024-01-02"), Value(1000.0));
  json a = cache()->get_data().to_json();
  V keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // Keys ascend at every level, as in every JSON answer of the server.
  EXPECT_EQ(keys, (V{"cashflow_categories", "checking_balance_by_day", "checking_balance_by_month",
                     "checking_balance_from_rows", "credit_card_balance_by_day", "credit_card_by_day", "credit_card_by_month", "credit_card_opening_debt", "expenses_by_day",
                     "income_by_day", "investment", "investment_balance_from_rows", "success", "total_balance_by_day", "total_income_by_day",
                     "transactions"}));
  std::function<void(const json&)> ascending = [&](const json& j) {
    if (j.is_array())
      for (const auto& v : j) ascending(v);
    if (!j.is_object()) return;
    std::string last;
    for (auto it = j.begin(); it != j.end(); ++it) {
      EXPECT_LT(last, it.key()) << j.dump().substr(0, 200);
      last = it.key();
      ascending(it.value());
    }
  };
  ascending(a);
  EXPECT_EQ(a["credit_card_by_month"]["total"], -12.0);
  EXPECT_EQ(a["credit_card_by_day"]["total"], -12.0);
  EXPECT_EQ(a["credit_card_by_month"]["data"][1], (json{{"amount", -7.0}, {"month", "2024-02"}}));
  EXPECT_EQ(a["checking_balance_by_month"]["total"], 170.0);
  EXPECT_EQ(a["checking_balance_by_day"]["total"], 170.0);
  EXPECT_EQ(a["checking_balance_from_rows"], (json{{"data", json::array()}}));  // its rows report balances
  EXPECT_EQ(a["credit_card_balance_by_day"]["latest_balance"], -12.0);
  EXPECT_EQ(a["credit_card_opening_debt"], (json{{"data", json::array()}}));  // its rows never rise above 0
  EXPECT_EQ(a["investment_balance_from_rows"], (json{{"data", json::array()}}));  // no brokerage transactions
  EXPECT_EQ(a["total_balance_by_day"]["latest_total_balance"], 170.0 + 1000.0 - 12.0);
  EXPECT_EQ(a["income_by_day"]["total"], 100.0);
  // Expenses are handed out negated.
  EXPECT_EQ(a["expenses_by_day"]["data"][0], (json{{"day", "2024-01-01"}, {"expenses", -10.0}}));
  EXPECT_EQ(a["expenses_by_day"]["total"], -42.0);
  EXPECT_EQ(a["total_income_by_day"]["total"], 58.0);
  EXPECT_EQ(a["cashflow_categories"]["data"][0], (json{{"metric", "Expenses"}, {"name", "Rent/Mortgage"}, {"sort_order", 0}}));
  const json& row = a["transactions"]["data"][0];
  V fields;
  for (auto it = row.begin(); it != row.end(); ++it) fields.push_back(it.key());
  V sorted_fields(std::begin(TRANSACTION_ROW_FIELDS), std::end(TRANSACTION_ROW_FIELDS));
  std::sort(sorted_fields.begin(), sorted_fields.end());
  EXPECT_EQ(fields, sorted_fields);
  EXPECT_EQ(row["child_hash_id"], nullptr);
  EXPECT_EQ(a["success"], true);
  EXPECT_EQ(json::parse(cache()->get_data().dump()), a);
}

TEST_F(Cache, TheSerialisedAnswerCarriesTextAndNumbersUnchanged) {
  // Text and numbers that the serialised answer must carry unchanged.
  c().exec("INSERT INTO statement_credit_card_transactions (profile_id, institution_name, date, amount, description, "
           "hash_id) VALUES (1, 'Caf\xC3\xA9 \"Q\"', '2023-12-31', 0.00001, 'say \"hi\" \\ tab\t"
           "line' || char(10) || char(1) || ' \xE2\x82\xAC', 'odd'), (1, 'Big', '2023-12-30', -1e16, 'big one', 'big')");
  auto answer = cache()->get_data();
  json a = answer.to_json();
  EXPECT_EQ(json::parse(answer.dump()), a);
  EXPECT_EQ(answer.text_size(), answer.dump().size());
  EXPECT_EQ(a["transactions"]["data"][0]["description"], "say \"hi\" \\ tab\tline\n\x01 \xE2\x82\xAC");
  EXPECT_EQ(a["transactions"]["data"][0]["amount"], 0.00001);
  EXPECT_EQ(a["transactions"]["data"][1]["amount"], -1e16);
}

TEST_F(Cache, TextThatIsNotUtf8IsRepairedInTheAnswer) {
  c().exec("INSERT INTO statement_checking_account_transactions (profile_id, institution_name, date, amount, "
           "description, hash_id) VALUES (1, 'Bank', '2024-01-01', -1.0, CAST(X'41FF42' AS TEXT), 'bad')");
  json a = json::parse(cache()->get_data().dump());
  EXPECT_EQ(a["transactions"]["data"][0]["description"], "A\xEF\xBF\xBD" "B");
}

TEST_F(Cache, AnEmptyLedgerAnswersEmptyListsAndZeroTotals) {
  json a = cache()->get_data().to_json();
  for (const char* key : {"credit_card_by_month", "investment", "checking_balance_by_month", "credit_card_by_day",
                          "checking_balance_by_day", "total_income_by_day", "income_by_day", "expenses_by_day"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(a[key]["data"], json::array());
    EXPECT_TRUE(a[key]["total"].is_number_float());
    EXPECT_EQ(a[key]["total"], 0.0);
  }
  EXPECT_EQ(a["credit_card_balance_by_day"]["latest_balance"], 0.0);
  EXPECT_EQ(a["total_balance_by_day"]["latest_total_balance"], 0.0);
  EXPECT_EQ(a["transactions"]["data"], json::array());
  EXPECT_EQ(a["cashflow_categories"]["data"].size(), 7u);
  EXPECT_EQ(a["success"], true);
}

TEST_F(Cache, TransactionLimits) {
  three_rows();
  auto dc = cache();
  struct Case {
    std::int64_t limit;
    V ids;
  };
  const Case cases[] = {{0, {"checking_account:c", "checking_account:b", "checking_account:a"}},
                        {-5, {"checking_account:c", "checking_account:b", "checking_account:a"}},
                        {3, {"checking_account:c", "checking_account:b", "checking_account:a"}},
                        {60000, {"checking_account:c", "checking_account:b", "checking_account:a"}},
                        {2, {"checking_account:c", "checking_account:b"}},
                        {1, {"checking_account:c"}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.limit);
    auto answer = dc->get_data(k.limit);
    EXPECT_EQ(row_ids(answer.to_json()), k.ids);
    EXPECT_EQ(row_ids(json::parse(answer.dump())), k.ids);
    EXPECT_EQ(answer.transaction_count(), k.ids.size());
  }
}

TEST_F(Cache, MutationsInvalidationAndTheUnsavedCounter) {
  three_rows();
  auto dc = cache();
  dc->get_data();
  dc->mark_mutation();
  EXPECT_EQ(dc->unsaved_count(), 1);
  EXPECT_TRUE(dc->has_unsaved_changes());
  Recorder after_edit;
  dc->get_data(20000, &after_edit);
  EXPECT_EQ(after_edit.marks.front(), kRollupsMiss);
  EXPECT_EQ(after_edit.marks.back(), "transactions cache HIT");
  dc->invalidate();
  EXPECT_EQ(dc->unsaved_count(), 1);
  Recorder after_invalidate;
  dc->get_data(20000, &after_invalidate);
  EXPECT_EQ(after_invalidate.marks.front(), kRollupsMiss);
  EXPECT_EQ(after_invalidate.marks[4], kTransactionsMiss);
  dc->acknowledge_save();
  EXPECT_EQ(dc->unsaved_count(), 0);
  EXPECT_FALSE(dc->has_unsaved_changes());
}

TEST_F(Cache, RollupsAloneLeaveTheTransactionLayerAlone) {
  three_rows();
  auto dc = cache();
  dc->get_data();
  dc->invalidate();
  Recorder first, second;
  auto r = dc->get_rollups(&first);
  EXPECT_EQ(first.marks.size(), 4u);
  EXPECT_FALSE(r.has_transactions());
  json j = r.to_json();
  EXPECT_FALSE(j.contains("transactions"));
  EXPECT_EQ(j["success"], true);
  dc->get_rollups(&second);
  EXPECT_EQ(second.marks, V{"rollups cache HIT"});
  Recorder third;
  dc->get_data(20000, &third);
  EXPECT_EQ(third.marks, (V{"rollups cache HIT", kTransactionsMiss, "DataSummarizer initialized (transactions)",
                            "transactions loaded (3 rows)"}));
}

TEST_F(Cache, PatchTransferFlags) {
  checking("a", Value("2024-01-01"), Value(-10.0));
  checking(" padded ", Value("2024-01-02"), Value(-20.0));
  card("p", Value("2024-01-03"), Value(-90.0));
  c().exec("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'p', 30)");
  DatabaseManager(db(), testing::shipped_config(), 1).close();
  TransactionSplitter(db(), 1).refresh_shadow_transactions();
  auto dc = cache();
  dc->patch_transfer_flags({"a"}, {}, true);  // nothing cached yet: nothing happens
  auto before = dc->get_data();
  json rows = before.to_json()["transactions"]["data"];
  std::string child;
  for (const auto& r : rows)
    if (r["is_shadow"] == 1) child = r["child_hash_id"].get<std::string>();
  ASSERT_FALSE(child.empty());
  dc->patch_transfer_flags({"padded", " a", "p"}, {child, "p"}, true);
  json after = dc->get_data().to_json()["transactions"]["data"];
  // The derived row matched by its child id alone (its parent "p", also
  // marked, is no derived row's own id); an id passed with blanks matches
  // nothing; a stored id with blanks matches its trimmed form.
  int patched = 0;
  for (const auto& r : after) {
    bool is_child = r["child_hash_id"] == child;
    bool is_padded = r["hash_id"] == " padded ";
    bool is_parent = r["is_shadow"] == 0 && r["hash_id"] == "p";
    if (is_child || is_padded || is_parent) {
      EXPECT_EQ(r["transfer_flag"], true);
      EXPECT_EQ(r["is_transfer"], 1);
      ++patched;
    } else {
      EXPECT_EQ(r["transfer_flag"], 0) << r.dump();
      EXPECT_EQ(r["is_transfer"], 0);
    }
  }
  EXPECT_EQ(patched, 3);
  // An answer handed out earlier does not change.
  // (Each answer is held in a local: a range over a member of a temporary
  // would read freed memory.)
  const json earlier = json::parse(before.dump());
  for (const auto& r : earlier["transactions"]["data"]) EXPECT_EQ(r["transfer_flag"], 0);
  dc->patch_transfer_flags({}, {child}, false);
  const json unpatched = dc->get_data().to_json();
  for (const auto& r : unpatched["transactions"]["data"]) {
    if (r["child_hash_id"] == child) {
      EXPECT_EQ(r["transfer_flag"], false);
    }
  }
}


TEST_F(Cache, PatchesReachRowsAnywhereInALargeLayer) {
  // More rows than the cached layer keeps in one block.
  const int n = 700;
  {
    db::Connection conn(db());
    db::Transaction tx(conn);
    for (int i = 0; i < n; ++i) {
      char hash[8];
      std::snprintf(hash, sizeof hash, "h%03d", i);
      conn.execute("INSERT INTO checking_account_transactions (profile_id, institution_name, date, amount, "
                   "description, hash_id) VALUES (1, 'Bank', '2024-01-01', ?, 'ROW', ?)",
                   -1.0 - i, std::string(hash));
    }
    tx.commit();
  }
  DatabaseManager(db(), testing::shipped_config(), 1).close();
  auto dc = cache();
  auto before = dc->get_data(0);
  const json old_rows = before.to_json()["transactions"]["data"];
  ASSERT_EQ(old_rows.size(), static_cast<std::size_t>(n));
  const std::string first = old_rows[3]["hash_id"], last = old_rows[n - 2]["hash_id"];
  dc->patch_transfer_flags({first, last}, {}, true);

  Recorder rec;
  const json rows = dc->get_data(0, &rec).to_json()["transactions"]["data"];
  EXPECT_EQ(rec.marks, (V{"rollups cache HIT", "transactions cache HIT"}));
  ASSERT_EQ(rows.size(), old_rows.size());
  for (int i = 0; i < n; ++i) {
    const bool hit = rows[i]["hash_id"] == first || rows[i]["hash_id"] == last;
    EXPECT_EQ(rows[i]["row_id"], old_rows[i]["row_id"]);
    EXPECT_EQ(rows[i]["is_transfer"], hit ? 1 : 0) << i;
  }
  // The text form carries the same rows, and the cut keeps the newest.
  EXPECT_EQ(json::parse(dc->get_data(0).dump())["transactions"]["data"], rows);
  EXPECT_EQ(json::parse(dc->get_data(300).dump())["transactions"]["data"].size(), 300u);
  // The answer handed out before the patch is unchanged.
  EXPECT_EQ(json::parse(before.dump())["transactions"]["data"], old_rows);
}
TEST_F(Cache, OlderRowsAreReadInTheGridsOrderWithTheProfilesRowCount) {
  // Rows sharing a day, a row without a day, and derived rows of a split,
  // so that every kind of the order's ties falls on a page's edge somewhere.
  checking("a", Value("2024-01-01"), Value(-10.0));
  checking("b", Value("2024-01-02"), Value(-20.0));
  checking("c", Value("2024-01-02"), Value(-30.0));
  checking("u", Value(), Value(-1.0));
  card("p", Value("2024-01-02"), Value(-90.0));
  card("q", Value("2023-12-30"), Value(-60.0));
  c().exec("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'p', 30)");
  DatabaseManager(db(), testing::shipped_config(), 1).close();
  TransactionSplitter(db(), 1).refresh_shadow_transactions();
  const auto answer = cache()->get_data(0);
  const json all = json::parse(answer.dump())["transactions"];
  const std::size_t n = all["data"].size();
  ASSERT_GT(n, 6u);  // the split's derived rows among them
  EXPECT_EQ(all["total_rows"], n);
  EXPECT_EQ(answer.transaction_total(), n);
  EXPECT_EQ(cache()->get_data(2).to_json()["transactions"]["total_rows"], n);  // the cut keeps the count
  for (std::size_t offset = 0; offset <= n + 1; ++offset)
    for (std::size_t limit : {std::size_t{1}, std::size_t{2}, n}) {
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(limit));
      const TransactionPage page = read_transaction_page(db().string(), 1, offset, limit);
      const json rows = json::parse("[" + page.rows_text() + "]");
      json want = json::array();
      for (std::size_t i = offset; i < std::min(n, offset + limit); ++i) want.push_back(all["data"][i]);
      EXPECT_EQ(rows, want);
      EXPECT_EQ(page.rows, want.size());
      EXPECT_EQ(page.total_rows, n);
    }
}

TEST_F(Cache, PagesAfterARowNeitherLoseNorRepeatRowsWhenRowsAreAddedBetweenReads) {
  // Two checking rows and a card row on each of ten days, a split with its
  // derived rows, and a row without a day (the grid's last).
  for (int d = 1; d <= 10; ++d) {
    const Value day(fmt::format("2024-01-{:02}", d));
    checking(fmt::format("k{}a", d), day, Value(-1.0 * d));
    checking(fmt::format("k{}b", d), day, Value(-2.0 * d));
    card(fmt::format("c{}", d), day, Value(-3.0 * d));
  }
  checking("u", Value(), Value(-1.0));
  c().exec("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'c4', 4)");
  auto rebuild = [&] {
    DatabaseManager(db(), testing::shipped_config(), 1).close();
    TransactionSplitter(db(), 1).refresh_shadow_transactions();
  };
  rebuild();
  auto whole = [&] {
    cache()->invalidate();
    return json::parse(cache()->get_data(0).dump())["transactions"]["data"];
  };
  const json before = whole();
  ASSERT_EQ(before.size(), 33u);  // 30 dated rows, the undated one and the split's two derived rows

  // A page holds the newest 12 rows (the cache's answer); its last row is
  // the place the next page follows.
  const std::size_t held = 12;
  auto place_of = [](const json& r) {
    return GridPlace{r["date"].is_null() ? std::nullopt : std::optional<std::string>(r["date"].get<std::string>()),
                     r["row_id"].get<std::string>()};
  };
  const GridPlace place = place_of(before[held - 1]);
  ASSERT_EQ(*place.day, "2024-01-07");
  // A first page read now: what it counted must not stand for the rows
  // after the changes below.
  const TransactionPage early = read_transaction_page(db().string(), 1, place, 3);
  EXPECT_EQ(early.offset, held);
  EXPECT_EQ(early.total_rows, before.size());

  // Meanwhile another client adds rows: newer than every held one, among the
  // held ones, on the place's own day, and older than it; a checking upload
  // writes the card rows after it again (new ids).
  checking("new-newest", Value("2024-02-01"), Value(-5.0));
  checking("new-held", Value("2024-01-09"), Value(-6.0));
  checking("new-same-day", Value("2024-01-07"), Value(-7.0));
  checking("new-older", Value("2024-01-02"), Value(-8.0));
  rebuild();
  const json after = whole();
  ASSERT_EQ(after.size(), before.size() + 4);
  auto at = [&](const std::string& id) {
    for (std::size_t i = 0; i < after.size(); ++i)
      if (after[i]["row_id"] == id) return i;
    ADD_FAILURE() << id;
    return after.size();
  };

  // Page by page, three rows at a time, each page after the last row read:
  // exactly the rows after the place in the grid's order now.
  json read = json::array();
  GridPlace next = place;
  for (int pages = 0; pages < 20; ++pages) {
    const TransactionPage page = read_transaction_page(db().string(), 1, next, 3);
    EXPECT_EQ(page.total_rows, after.size());
    if (pages == 0) {
      // Three rows came before the place (the newest, one among the held
      // rows, one on its day): the page says so, as its offset is no
      // longer the 12 rows held.
      EXPECT_EQ(page.offset, at(before[held - 1]["row_id"]) + 1);
      EXPECT_EQ(page.offset, held + 3);
    }
    const json rows = json::parse("[" + page.rows_text() + "]");
    for (const auto& r : rows) read.push_back(r);
    if (rows.empty()) break;
    next = place_of(rows.back());
  }
  json want = json::array();
  for (std::size_t i = at(before[held - 1]["row_id"]) + 1; i < after.size(); ++i) want.push_back(after[i]);
  EXPECT_EQ(read, want);
  // Every row not held before is read once, and the one added older than
  // the place with them.
  std::set<std::string> ids;
  for (const auto& r : read) EXPECT_TRUE(ids.insert(r["row_id"].get<std::string>()).second) << r["row_id"];
  for (std::size_t i = held; i < before.size(); ++i) EXPECT_TRUE(ids.count(before[i]["row_id"])) << before[i]["row_id"];
  EXPECT_TRUE(ids.count("checking_account:new-older"));
  for (std::size_t i = 0; i < held; ++i) EXPECT_FALSE(ids.count(before[i]["row_id"])) << before[i]["row_id"];

  // The row without a day comes last: after it nothing; after the last
  // dated row, only it.
  const TransactionPage last = read_transaction_page(db().string(), 1, place_of(after.back()), 5);
  EXPECT_EQ(last.rows, 0u);
  EXPECT_EQ(last.offset, after.size());
  const TransactionPage undated = read_transaction_page(db().string(), 1, place_of(after[after.size() - 2]), 5);
  EXPECT_EQ(json::parse("[" + undated.rows_text() + "]"), json::array({after.back()}));

  // A place whose row is gone: the page starts at the first row of its day,
  // which the caller may hold already, and misses nothing after it.
  const TransactionPage gone =
      read_transaction_page(db().string(), 1, GridPlace{std::string("2024-01-07"), "checking_account:nowhere"}, 50);
  std::size_t day_start = 0;
  while (after[day_start]["date"] != "2024-01-07") ++day_start;
  EXPECT_EQ(gone.offset, day_start);
  json from_day = json::array();
  for (std::size_t i = day_start; i < after.size(); ++i) from_day.push_back(after[i]);
  EXPECT_EQ(json::parse("[" + gone.rows_text() + "]"), from_day);
}

TEST_F(Cache, NonFiniteNumbersAreNull) {
  card("k1", Value("2024-01-02"), Value(-1.0e308));
  card("k2", Value("2024-01-02"), Value(-1.5e308), 1, "another");
  json a = json::parse(cache()->get_data().dump());
  EXPECT_EQ(a["credit_card_by_day"]["data"][0]["amount"], nullptr);
  EXPECT_EQ(a["credit_card_by_day"]["total"], nullptr);
  EXPECT_EQ(a["credit_card_by_month"]["total"], nullptr);
  EXPECT_TRUE(a["transactions"]["data"][0]["amount"].is_number());
}

TEST_F(Cache, AFailedRecomputeStaysDirtyAndReports) {
  auto dc = DataCache::get(1, (dir_ / "no" / "such" / "folder.db").string());
  Recorder first, second;
  EXPECT_ANY_THROW(dc->get_data(20000, &first));
  EXPECT_EQ(first.marks, V{kRollupsMiss});  // the transaction layer is not tried
  EXPECT_ANY_THROW(dc->get_rollups(&second));
  EXPECT_EQ(second.marks, V{kRollupsMiss});
}


// A read while another connection holds the database for writing (another
// profile's import) answers without waiting for it: it writes nothing and
// hands its rollup tables to the later writer, whose refresh writes them.
TEST_F(Cache, AReadBesideAnotherWriterAnswersAndLeavesItsTablesToTheLaterWriter) {
  three_rows();
  summarizer().reset();  // the combined and consolidated rows made current first
  std::vector<std::pair<std::int64_t, std::string>> handed;
  DataCache::set_later_rollup_writer(
      [&](std::int64_t profile, const std::string& path) { handed.emplace_back(profile, path); });
  struct Unset {
    ~Unset() { DataCache::set_later_rollup_writer(nullptr); }
  } unset;
  auto balances = [&] {
    return rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'checking_account_balance_by_day'") == V{"0"}
               ? V{}
               : rows("SELECT day, balance FROM checking_account_balance_by_day WHERE profile_id = 1 ORDER BY day");
  };
  {
    db::Connection other(db());
    other.exec("BEGIN IMMEDIATE");  // held for the whole read
    Recorder r;
    const json answer = cache()->get_data(20000, &r).to_json();
    // The balances as the rows end each day: 90, 70, then 170.
    EXPECT_EQ(answer["checking_balance_by_day"]["data"],
              json::parse(R"([{"balance":90.0,"day":"2024-01-01"},{"balance":70.0,"day":"2024-01-02"},)"
                          R"({"balance":170.0,"day":"2024-01-03"}])"));
    EXPECT_EQ(answer["transactions"]["data"].size(), 3u);
    EXPECT_NE(std::find(r.marks.begin(), r.marks.end(),
                        "rollup tables left to the later writer (another write holds the database)"),
              r.marks.end());
    EXPECT_EQ(handed, (std::vector<std::pair<std::int64_t, std::string>>{{1, db().string()}}));
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(balances(), V{});
  cache()->refresh_rollups();  // the later writer's work, once the database is free
  EXPECT_EQ(balances(), (V{"2024-01-01|90.0", "2024-01-02|70.0", "2024-01-03|170.0"}));
  EXPECT_EQ(handed.size(), 1u);  // a refresh waits for the database instead
}

TEST_F(Cache, PatchedRowsReadAsAFreshLoadReadsThem) {
  // Plain ids, an id whose text is escaped, and a description that is.
  checking("a", Value("2024-01-01"), Value(-10.0), Value(), 1, "caf\xC3\xA9 \"quoted\" \\ tab\there");
  checking("q\"uote", Value("2024-01-02"), Value(-20.0));
  checking("c", Value("2024-01-03"), Value(5.5));
  auto dc = cache();
  dc->get_data();
  auto other = [&](const std::string& hash, const std::string& name) {
    c().execute("INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) "
                "VALUES (1, ?, 'Expenses', ?) ON CONFLICT (profile_id, hash_id, metric) DO UPDATE SET "
                "category_name = excluded.category_name",
                hash, name);
  };
  const auto all = [](const TransactionRow&) { return true; };
  const struct {
    std::string hash, name;
  } changes[] = {{"a", "Dining \"out\" \\ \xC3\xA9"}, {"q\"uote", "Rent"}, {"a", "Short"}, {"q\"uote", "Longer \"name\""}};
  for (const auto& k : changes) {
    SCOPED_TRACE(k.name);
    other(k.hash, k.name);
    dc->patch_cashflow_categories(c(), all);
    const std::string patched = dc->get_data().dump();
    DataCache::remove(1, db().string());
    const std::string fresh = cache()->get_data().dump();
    EXPECT_EQ(patched, fresh);
    dc = cache();
    dc->get_data();
  }
  // Patched in place while no answer holds the rows, else beside an answer
  // handed out before, which stays as it was: the same rows either way.
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    const std::string name = hold ? "Held" : "Free";
    std::optional<LedgerDataResponse> held;
    if (hold) held = dc->get_data();
    const std::string before_text = dc->get_data().dump();
    other("c", name);
    dc->patch_cashflow_categories(c(), all);
    if (hold) {
      EXPECT_EQ(held->dump(), before_text);
    }
    const std::string patched = dc->get_data().dump();
    EXPECT_NE(patched.find(name), std::string::npos);
    DataCache::remove(1, db().string());
    EXPECT_EQ(patched, cache()->get_data().dump());
    dc = cache();
    dc->get_data();
  }
  // Transfer fields written into the texts read as a patched row's do.
  dc->patch_transfer_flags({"q\"uote", "c"}, {}, true);
  auto answer = dc->get_data();
  const json rows = answer.to_json()["transactions"]["data"];
  EXPECT_EQ(json::parse(answer.dump())["transactions"]["data"], rows);
  for (const auto& r : rows) {
    const bool marked = r["hash_id"] != "a";
    EXPECT_EQ(r["transfer_flag"], marked ? json(true) : json(0)) << r.dump();
    EXPECT_EQ(r["is_transfer"], marked ? 1 : 0);
  }
  dc->patch_transfer_flags({"c"}, {}, false);
  const json unmarked = dc->get_data().to_json();
  for (const auto& r : unmarked["transactions"]["data"])
    if (r["hash_id"] == "c") {
      EXPECT_EQ(r["transfer_flag"], false);
    }
}

// ---- rollups kept in the database between starts ----------------------------------

class StoredRollups : public Cache {
 protected:
  const std::string kStored = "rollups current, read from the database";
  // A start: a new cache instance whose rollups the warm-up fills. Returns
  // the answer's text and the marks.
  std::pair<std::string, V> start() {
    DataCache::remove(1, db().string());
    Recorder r;
    auto dc = cache();
    dc->_ensure_rollups(&r);
    const auto answer = dc->get_rollups();
    EXPECT_EQ(answer.to_json(), json::parse(answer.dump()));  // a layer read back parses its own text
    return {answer.dump(), r.marks};
  }
  // What a computation in full gives, with the series tables it writes.
  std::pair<std::string, V> full() {
    DataCache::remove(1, db().string());
    auto dc = cache();
    dc->invalidate();
    return {dc->get_rollups().dump(), tables()};
  }
  V tables() {
    V out;
    for (const char* t : {"credit_card_summary_by_day", "credit_card_balance_by_day", "checking_account_balance_by_day",
                          "checking_account_balance_by_month", "investment_account_balance_by_day",
                          "daily_total_balances", "total_income_by_day", "income_by_day", "expenses_by_day"})
      for (auto& r : rows(std::string("SELECT * FROM ") + t + " ORDER BY 1, 2")) out.push_back(t + (" " + r));
    return out;
  }
  void SetUp() override {
    clock::set_fixed_time(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{9});
    three_rows();
    card("k1", Value("2024-01-02"), Value(-5.0));
    investment("i1", Value("2024-01-02"), Value(12.5), Value("Buy"));
    balance_statement(Value("2024-01-02"), Value(1000.0));
  }
  void TearDown() override {
    clock::set_fixed_time(std::nullopt);
    DataCache::remove(1, db().string());
  }
};

TEST_F(StoredRollups, AnUnchangedStartReadsWhatTheLastComputationStored) {
  const auto first = start();
  EXPECT_EQ(first.second[1], "DataSummarizer initialized (rollups)");  // nothing stored yet
  const V written = tables();
  clock::set_fixed_time(std::chrono::sys_days{std::chrono::year{2024} / 3 / 2});  // a later day changes nothing
  const auto second = start();
  EXPECT_EQ(second.second, (V{kRollupsMiss, kStored}));
  EXPECT_EQ(second.first, first.first);
  EXPECT_EQ(tables(), written);
  // The same as a computation in full at the time of the stored one.
  clock::set_fixed_time(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{9});
  const auto computed = full();
  EXPECT_EQ(computed.first, second.first);
  EXPECT_EQ(computed.second, written);
  // A request that finds the layer dirty computes it whatever is stored.
  Recorder r;
  auto dc = cache();
  dc->invalidate();
  dc->get_rollups(&r);
  EXPECT_EQ(r.marks[1], "DataSummarizer initialized (rollups)");
}

TEST_F(StoredRollups, AnyChangeToWhatTheRollupsReadOrWriteComputesThemAgain) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool recomputed = true;  // false: the rollups do not read what changed
  } cases[] = {
      {"new row", [&] { checking("d", Value("2024-01-04"), Value(5.0), Value(175.0)); }},
      {"edit", [&] { c().exec("UPDATE statement_checking_account_transactions SET amount = -11 WHERE hash_id = 'a'"); }},
      {"deleted row", [&] { c().exec("DELETE FROM statement_checking_account_transactions WHERE hash_id = 'b'"); }},
      {"card row", [&] { card("k2", Value("2024-02-02"), Value(-7.0)); }},
      {"balance statement", [&] { balance_statement(Value("2024-01-05"), Value(900.0)); }},
      {"transfer mark",
       [&] {
         c().exec("INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag, manual_transfer) "
                  "VALUES (1, 'c', 1, 1)");
       }},
      // Rebuilt from their sources before anything is read: the stored layer
      // may serve when they come out as they were.
      {"consolidated row written directly", [&] { c().exec("UPDATE all_actual_transactions SET amount = 999"); },
       false},
      {"series table written", [&] { c().exec("UPDATE daily_total_balances SET total_balance = 0"); }},
      {"stored layer written",
       [&] {
         c().exec("UPDATE derived_input_stamps SET stamp = replace(stamp, '170', '171') "
                  "WHERE name = 'balance_cashflow_rollups_layer'");
       }},
      {"category change",
       [&] {
         c().exec("INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) "
                  "VALUES (1, 'c', 'Income', 'Bonus')");
       },
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    start();
    ASSERT_EQ(start().second, (V{kRollupsMiss, kStored}));
    k.change();
    const auto after = start();
    if (k.recomputed) {
      EXPECT_EQ(after.second[1], "DataSummarizer initialized (rollups)");
    }
    const V written = tables();
    // Never stale: what the start gives is what a computation in full gives.
    const auto computed = full();
    EXPECT_EQ(after.first, computed.first);
    EXPECT_EQ(written, computed.second);
  }
}

// Rows added to the checking rows after the cache computed its rollups (an
// import's append): a refresh computes the days from the first of the month
// of the earliest added row on and gives, row for row, what a computation
// in full gives, with a stamp that a start accepts. Anything else computes
// them in full.
class AppendedRollups : public StoredRollups {
 protected:
  void SetUp() override {
    clock::set_fixed_time(std::chrono::sys_days{std::chrono::year{2024} / 4 / 1} + std::chrono::hours{9});
    checking("a", Value("2024-01-05"), Value(100.0), Value(100.0));
    checking("b", Value("2024-02-10"), Value(50.0), Value(150.0));
    checking("c", Value("2024-03-03"), Value(-30.0), Value(120.0));
    checking("d", Value("2024-03-03"), Value(-20.0), Value(100.0));
    checking("o", Value("2024-02-15"), Value(500.0), Value(500.0), 1, {}, "Other");
    checking("p", Value("2024-01-06"), Value(0.1), Value(100.1));
    checking("q", Value("2024-01-07"), Value(0.2), Value(100.30000000000001));
    checking("r", Value("2024-01-08"), Value(1e-05), Value(1e16));
    // An account whose statements carry no balance: a running total.
    checking("u", Value("2024-02-20"), Value(25.0), Value(), 1, {}, "Cash");
    checking("w", Value("2024-03-02"), Value(-5.0), Value(), 1, {}, "Cash");
  }
  const std::string kFull = "DataSummarizer initialized (rollups)";
  // A refresh of `dc`: with `extended`, its mark and no computation in full;
  // without, a computation in full. Returns the answer's text.
  std::string refreshed(DataCache& dc, const std::string& extended) {
    Recorder r;
    dc.refresh_rollups(&r);
    auto marked = [&](const std::string& m) { return std::find(r.marks.begin(), r.marks.end(), m) != r.marks.end(); };
    if (extended.empty()) {
      EXPECT_TRUE(marked(kFull)) << ::testing::PrintToString(r.marks);
    } else {
      EXPECT_TRUE(marked(extended)) << ::testing::PrintToString(r.marks);
      EXPECT_FALSE(marked(kFull)) << ::testing::PrintToString(r.marks);
    }
    return dc.get_rollups().dump();
  }
  // A checking row as an import's append stores it.
  void append(const std::string& hash, const std::string& date, double amount, const Value& balance,
              const std::string& institution = "Bank") {
    c().execute(
        "INSERT INTO checking_account_transactions (profile_id, institution_name, date, amount, description, "
        "balance, hash_id) VALUES (1, ?, ?, ?, ?, ?, ?)",
        institution, date, amount, "tx " + hash, balance, hash);
  }
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string extended;  // the mark of a refresh that added the rows, empty for one in full
  };
  // Each case on a cache that has just computed the rollups in full: the
  // refresh after the change adds the rows or computes in full as the case
  // says, writes what a start reads back, and gives, row for row, what a
  // computation in full gives.
  void check(const Case& k) {
    SCOPED_TRACE(k.name);
    auto dc = cache();
    dc->refresh_rollups();  // in full when this cache holds no computation of its own
    k.change();
    const std::string answer = refreshed(*dc, k.extended);
    // Written as the JSON serialiser writes it: keys ascending, numbers in
    // its forms.
    EXPECT_EQ(json::parse(answer).dump(), answer);
    const V written = tables();
    // What it stored is what a start reads back.
    const auto started = start();
    EXPECT_EQ(started.second, (V{kRollupsMiss, kStored}));
    EXPECT_EQ(started.first, answer);
    const auto computed = full();
    EXPECT_EQ(answer, computed.first);
    EXPECT_EQ(written, computed.second);
    DataCache::remove(1, db().string());
  }
  // A bulk write of profile 2's consolidated rows as this program makes one:
  // the table's change triggers dropped and restored around it (the file's
  // schema changes twice).
  void bulk_write_of_another_profile() {
    db::Transaction tx(c());
    refresh_state::SuspendedTracking suspended(c(), "all_actual_transactions", refresh_state::BULK_ROWS, 2);
    c().exec("INSERT INTO all_actual_transactions (profile_id, account_type, date, amount, hash_id) VALUES (2, "
             "'checking_account', '2024-03-01', 1.0, 'p2')");
    suspended.resume();
    tx.commit();
  }
};

TEST_F(AppendedRollups, AddedRowsAreComputedFromTheirMonthAndAnythingElseInFull) {
  const Case cases[] = {
      {"after the last day", [&] { append("e", "2024-03-20", -10.0, Value(90.0)); }, "rollups extended from 2024-03-01"},
      {"on the last day held", [&] { append("f", "2024-03-03", 5.0, Value(105.0)); },
       "rollups extended from 2024-03-01"},
      {"inside the days held, in the month before",
       [&] {
         append("g", "2024-02-10", -7.0, Value(143.0));
         append("h", "2024-03-03", 1.0, Value(101.0), "Other");
       },
       "rollups extended from 2024-02-01"},
      {"a new account read first, and a row without a balance",
       [&] {
         append("i", "2024-03-25", 40.0, Value(40.0), "Third");
         append("j", "2024-03-24", 3.0, Value());
       },
       "rollups extended from 2024-03-01"},
      {"to an account without balances, and a new one",
       [&] {
         append("v", "2024-03-21", -2.5, Value(), "Cash");
         append("x", "2024-03-22", 7.0, Value(), "Pocket");
       },
       "rollups extended from 2024-03-01"},
      {"a balance reported by an account that had none",
       [&] { append("y2", "2024-03-23", 1.0, Value(21.0), "Cash"); }, ""},
      {"nothing added", [] {}, "rollups extended (no rows added)"},
      // The rows held move on with the latest month: from the month before it.
      {"a later month, then a row of the month before it",
       [&] {
         append("m", "2024-04-02", -1.0, Value(104.0));
         cache()->refresh_rollups();
         append("n", "2024-03-15", 2.0, Value(106.0));
       },
       "rollups extended from 2024-03-01"},
      {"a later month, then a row two months before it",
       [&] {
         append("s", "2024-04-03", -1.0, Value(105.0));
         cache()->refresh_rollups();
         append("t", "2024-02-20", 2.0, Value(107.0));
       },
       ""},
      {"before the rows held", [&] { append("k", "2024-01-20", 2.0, Value(102.0)); }, ""},
      {"edit", [&] { c().exec("UPDATE checking_account_transactions SET amount = -11 WHERE hash_id = 'b'"); }, ""},
      {"deleted row", [&] { c().exec("DELETE FROM checking_account_transactions WHERE hash_id = 'a'"); }, ""},
      {"a row replaced",
       [&] {
         c().exec("INSERT OR REPLACE INTO checking_account_transactions (id, profile_id, institution_name, date, "
                  "amount, balance, hash_id) SELECT id, 1, 'Bank', '2024-03-27', 1.0, 1.0, 'z' FROM "
                  "checking_account_transactions WHERE hash_id = 'c'");
       },
       ""},
      {"a row inserted among the older ids",
       [&] {
         c().exec("INSERT INTO checking_account_transactions (id, profile_id, institution_name, date, amount, "
                  "balance, hash_id) VALUES (-5, 1, 'Bank', '2024-03-28', 1.0, 1.0, 'y')");
       },
       ""},
      {"card row", [&] { card("k1", Value("2024-03-02"), Value(-5.0)); }, ""},
      {"series table written",
       [&] {
         c().exec("UPDATE checking_account_balance_by_day SET balance = balance + 1");
       },
       ""},
      {"a date that is not a day", [&] { append("l", "03/26/2024", 2.0, Value(92.0)); }, ""},
  };
  // The answer names the account whose balance starts from 0.
  EXPECT_EQ(json::parse(cache()->get_rollups().dump())["checking_balance_from_rows"]["data"],
            (json{{{"first_day", "2024-02-20"}, {"institution", "Cash"}}}));
  DataCache::remove(1, db().string());
  for (const auto& k : cases) check(k);
}

// The rollups read the profile's own rows and tables: another profile's
// rows, written in bulk (their tables' triggers dropped and restored) or
// under larger ids, and a table made for something else leave the rows held
// as they were, and the profile's appended rows are added to them. A column
// added to the rows they read computes them in full.
TEST_F(AppendedRollups, OtherProfilesRowsAndOtherTablesLeaveTheRowsHeld) {
  const Case cases[] = {
      {"after another profile's bulk write",
       [&] {
         bulk_write_of_another_profile();
         append("e2", "2024-03-21", -1.0, Value(99.0));
       },
       "rollups extended from 2024-03-01"},
      {"below another profile's later ids",
       [&] {
         c().exec("INSERT INTO checking_account_transactions (id, profile_id, institution_name, date, amount, "
                  "balance, hash_id) VALUES (1000000, 2, 'Bank', '2024-03-01', 1.0, 1.0, 'p3')");
         c().exec("INSERT INTO checking_account_transactions (id, profile_id, institution_name, date, amount, "
                  "balance, hash_id) VALUES (500000, 1, 'Bank', '2024-03-22', -1.0, 98.0, 'e3')");
       },
       "rollups extended from 2024-03-01"},
      {"a table made for something else",
       [&] {
         c().exec("CREATE TABLE grid_cells (x INTEGER)");
         append("e4", "2024-03-23", -1.0, Value(97.0));
       },
       "rollups extended from 2024-03-01"},
      // Last: the rows read differently from here on.
      {"a column added to the checking rows",
       [&] {
         c().exec("ALTER TABLE checking_account_transactions ADD COLUMN memo TEXT");
         append("e5", "2024-03-24", -1.0, Value(96.0));
       },
       ""},
  };
  DataCache::remove(1, db().string());
  for (const auto& k : cases) check(k);
}

// A start reads back, with the layer, what it was computed from: rows
// appended after the start are added to it as they would be in the process
// that computed it, and give, row for row, what a computation in full gives.
// A history that no longer belongs to the stored layer, or rows changed in
// another way, compute in full.
TEST_F(AppendedRollups, RowsAddedAfterAStartAreAddedToWhatTheStartReadBack) {
  struct Case {
    std::string name;
    std::function<void()> before_start;  // a change between the computation and the start
    std::function<void()> change;        // after the start
    std::string extended;                // empty: computed in full
  } cases[] = {
      {"after the last day", [] {}, [&] { append("e", "2024-03-20", -10.0, Value(90.0)); },
       "rollups extended from 2024-03-01"},
      {"in the month before, a new account and a row without a balance", [] {},
       [&] {
         append("g", "2024-02-10", -7.0, Value(143.0));
         append("h", "2024-03-03", 1.0, Value(101.0), "Other");
         append("i", "2024-03-25", 40.0, Value(40.0), "Third");
         append("j", "2024-03-24", 3.0, Value());
       },
       "rollups extended from 2024-02-01"},
      {"nothing added", [] {}, [] {}, "rollups extended (no rows added)"},
      {"another profile's bulk write before the start", [&] { bulk_write_of_another_profile(); },
       [&] { append("e2", "2024-03-21", -1.0, Value(99.0)); }, "rollups extended from 2024-03-01"},
      // The profile's last row has no institution: the start still finds it
      // the last one read.
      {"a row without an institution last",
       [&] {
         c().exec("INSERT INTO checking_account_transactions (profile_id, institution_name, date, amount, "
                  "balance, hash_id) VALUES (1, NULL, '2024-03-19', 4.0, NULL, 'n0')");
         cache()->refresh_rollups();
       },
       [&] { append("e3", "2024-03-21", -1.0, Value(99.0)); }, "rollups extended from 2024-03-01"},
      // Its balance is read back as the running total of its rows.
      {"to an account without balances", [] {}, [&] { append("v", "2024-03-22", -2.5, Value(), "Cash"); },
       "rollups extended from 2024-03-01"},
      {"edit", [] {}, [&] { c().exec("UPDATE checking_account_transactions SET amount = -11 WHERE hash_id = 'b'"); },
       ""},
      {"a history of another layer",
       [&] {
         c().exec("UPDATE derived_input_stamps SET stamp = replace(stamp, '\"stamp\":\"', '\"stamp\":\"0') "
                  "WHERE name = 'balance_cashflow_rollups_history'");
       },
       [&] { append("k", "2024-03-21", -1.0, Value(89.0)); }, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cache()->refresh_rollups();
    k.before_start();
    ASSERT_EQ(start().second, (V{kRollupsMiss, kStored}));
    auto dc = cache();  // the started one
    k.change();
    const std::string answer = refreshed(*dc, k.extended);
    const V written = tables();
    const auto computed = full();
    EXPECT_EQ(answer, computed.first);
    EXPECT_EQ(written, computed.second);
    DataCache::remove(1, db().string());
  }
}

// A missing trigger of the rows the rollups were computed from clears that
// mark alone when the set-up puts it back: a write it missed is never added
// to the layer held, and the other marks stand.
TEST_F(AppendedRollups, AMissingTriggerClearsTheMarkOfItsScopeAlone) {
  auto dc = cache();
  dc->refresh_rollups();
  const std::string marks = "SELECT scope, is_current FROM ledger_refresh_state WHERE profile_id = 1 ORDER BY scope";
  const V before = rows(marks);
  ASSERT_NE(std::find(before.begin(), before.end(), "rollup_rows|1"), before.end());
  c().exec("DROP TRIGGER ledger_refresh_checking_account_transactions_rollup_rows_upd");
  DatabaseManager(db(), {}, Value(1)).close();  // the set-up makes it again
  V expected = before;
  std::replace(expected.begin(), expected.end(), std::string("rollup_rows|1"), std::string("rollup_rows|0"));
  EXPECT_EQ(rows(marks), expected);
  Recorder r;
  dc->refresh_rollups(&r);
  EXPECT_NE(std::find(r.marks.begin(), r.marks.end(), "rollups not extended (rows changed)"), r.marks.end());
}

}  // namespace
}  // namespace corvane::ledger
