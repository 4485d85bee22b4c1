// The manual mark routes and the derived-row lookup of the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "ledger_edit_server.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

class MarkRoutes : public LedgerEditServer {
 protected:
  Value row_value(const std::string& column, const std::string& hash_id) {
    return cell("SELECT " + column + " FROM all_actual_transactions WHERE profile_id = 1 AND hash_id = ?", hash_id);
  }
  // The child_hash_ids of the two parts a split of `hash_id` makes.
  std::vector<std::string> split_parts(const std::string& hash_id, int split) {
    json a = ok("/api/mark-split", {{"hash_id", hash_id}, {"split_transaction", split}, {"defer_refresh", true}});
    std::vector<std::string> ids;
    for (const auto& r : a["derived_rows"])
      if (r["is_shadow"] == 1) ids.push_back(r["child_hash_id"]);
    EXPECT_EQ(ids.size(), 2u) << a.dump();
    return ids;
  }
  // The rows of every mark table, so that a refused mark can be seen to
  // store nothing.
  std::vector<std::int64_t> mark_rows() {
    std::vector<std::int64_t> out;
    for (const char* table : {"transfer_transactions", "shadow_transfer_transactions", "stock_sale_transactions",
                              "shadow_stock_sale_transactions", "amortize_transactions", "split_transactions"})
      out.push_back(count(std::string("SELECT COUNT(*) FROM ") + table));
    return out;
  }
  // `field` is the member a refusal of a value names, when it names one.
  void expect_refused(const std::string& route, const json& body, const std::string& error,
                      const std::string& field = "") {
    Reply a = post(route, body);
    EXPECT_EQ(a.status, 400) << route << " " << body.dump();
    json expected{{"success", false}, {"error", error}};
    if (!field.empty()) expected["field"] = field;
    EXPECT_EQ(a.body, expected) << route << " " << body.dump();
  }
};

TEST_F(MarkRoutes, TransferAndStockSaleMarksCheckTheirIdsInOrder) {
  struct Case {
    json body;
    std::string error;
    std::string field = "";  // the list left empty, named
  } cases[] = {
      {json::object(), "hash_id or child_hash_id is required"},
      {{{"hash_id", "  "}, {"child_hash_id", ""}}, "hash_id or child_hash_id is required"},
      {{{"child_hash_ids", json::array()}}, "hash_id or child_hash_id is required"},
      {{{"hash_ids", json::array()}}, "hash_ids must be a non-empty list", "hash_ids"},
      {{{"hash_ids", {" ", nullptr}}, {"child_hash_ids", {"c"}}}, "hash_ids must be a non-empty list", "hash_ids"},
      {{{"child_hash_ids", {" "}}, {"hash_id", "h"}}, "child_hash_ids must be a non-empty list", "child_hash_ids"},
      {{{"shadow_child_hash_ids", {""}}}, "child_hash_ids must be a non-empty list", "shadow_child_hash_ids"},
  };
  for (const auto* route : {"/api/mark-transfer", "/api/mark-stock-sale"}) {
    for (const auto& c : cases) expect_refused(route, c.body, c.error, c.field);
    // Ids that are no list are refused naming the member, not read as
    // absent beside a single id.
    for (const json& ids : {json("abc"), json(5), json::object(), json(true)}) {
      Reply a = post(route, {{"hash_ids", ids}, {"hash_id", hash("RENT APARTMENTS")}});
      EXPECT_EQ(a.status, 400) << route << " " << ids.dump();
      EXPECT_EQ(a.body["field"], "hash_ids") << a.text;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_transactions WHERE manual_transfer = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shadow_transfer_transactions"), 0);
}

TEST_F(MarkRoutes, TransferMarks) {
  const std::string rent = hash("RENT APARTMENTS"), payroll = hash("PAYROLL NORTHWIND"),
                    autopay = hash("CHASE CREDIT CRD AUTOPAY"), grocer = hash("GROCER ON MAIN");
  // Four derived rows: the parts of two splits.
  std::vector<std::string> parts = split_parts(hash("LAPTOP STORE"), -200);
  for (const auto& id : split_parts(hash("SHOP FOUR"), -4)) parts.push_back(id);

  // A list wins over the single ids; a list of one is answered in the single form.
  json a = ok("/api/mark-transfer", {{"hash_ids", {rent}}, {"hash_id", payroll}, {"defer_refresh", true}});
  EXPECT_EQ(a, (json{{"success", true},
                     {"hash_id", rent},
                     {"transfer_flag", true},
                     {"manual_transfer", true},
                     {"auto_transfer_flag", false},
                     {"manual_transfer_removal", false}}));
  EXPECT_EQ(row_value("is_transfer", rent), Value(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_transactions WHERE profile_id = 1 AND hash_id = ?", payroll), 0);

  // Several results go under `updated`, derived rows after actual ones.
  a = ok("/api/mark-transfer",
         {{"hash_ids", {rent, payroll}}, {"shadow_child_hash_ids", {parts[0]}}, {"is_transfer", false}, {"defer_refresh", 1}});
  ASSERT_EQ(a["updated"].size(), 3u) << a.dump();
  EXPECT_EQ(a["updated"][0]["hash_id"], rent);
  EXPECT_EQ(a["updated"][0]["manual_transfer_removal"], true);
  EXPECT_EQ(a["updated"][1]["hash_id"], payroll);
  EXPECT_EQ(a["updated"][2], (json{{"child_hash_id", parts[0]}, {"transfer_flag", false}, {"is_shadow", true}}));
  EXPECT_FALSE(a.contains("rollups"));

  // Unmarking a transfer the matcher found is a manual removal; the
  // matcher's own finding stays.
  ASSERT_EQ(cell("SELECT auto_transfer_flag FROM transfer_transactions WHERE profile_id = 1 AND hash_id = ?", autopay),
            Value(1));
  ASSERT_EQ(row_value("is_transfer", autopay), Value(1));
  a = ok("/api/mark-transfer", {{"hash_id", autopay}, {"is_transfer", false}});
  EXPECT_EQ(a["transfer_flag"], false);
  EXPECT_EQ(a["manual_transfer"], false);
  EXPECT_EQ(a["manual_transfer_removal"], true);
  EXPECT_EQ(a["auto_transfer_flag"], true);
  EXPECT_EQ(row_value("is_transfer", autopay), Value(0));
  // Not deferred: the rollups come along, recomputed.
  ASSERT_TRUE(a.contains("rollups")) << a.dump();
  EXPECT_EQ(a["rollups"]["success"], true);
  EXPECT_TRUE(a["rollups"].contains("total_balance_by_day"));

  // `is_transfer` as a yes or no: true/false, a number, or a word.
  struct Truth {
    json value;
    bool flag;
  } truths[] = {{false, false}, {"yes", true}, {0, false},   {1, true},     {"", false},
                {nullptr, false}, {"false", false}, {"No", false}, {" on ", true}, {0.5, true}};
  for (const auto& t : truths) {
    a = ok("/api/mark-transfer", {{"hash_id", grocer}, {"is_transfer", t.value}, {"defer_refresh", true}});
    EXPECT_EQ(a["transfer_flag"], t.flag) << t.value.dump();
    EXPECT_EQ(row_value("is_transfer", grocer), Value(t.flag ? 1 : 0)) << t.value.dump();
  }
  // Anything else is refused and leaves the mark as it was.
  const auto marks_before = mark_rows();
  for (const json& wrong : {json("x"), json::array(), json::array({"no"}), json::object()}) {
    Reply refused = post("/api/mark-transfer", {{"hash_id", grocer}, {"is_transfer", wrong}, {"defer_refresh", true}});
    EXPECT_EQ(refused.status, 400) << wrong.dump();
    EXPECT_EQ(refused.body["field"], "is_transfer") << refused.text;
  }
  EXPECT_EQ(mark_rows(), marks_before);
  EXPECT_EQ(row_value("is_transfer", grocer), Value(1));
  a = ok("/api/mark-transfer", {{"hash_id", grocer}, {"defer_refresh", true}});
  EXPECT_EQ(a["transfer_flag"], true);  // marking is the default

  // Derived rows: the alias serves when the plain key is absent or empty.
  struct Derived {
    json body;
    std::string id;
    bool flag;
  } derived[] = {
      {{{"child_hash_id", parts[0]}}, parts[0], true},
      {{{"shadow_child_hash_id", parts[1]}, {"is_transfer", false}}, parts[1], false},
      {{{"child_hash_id", " "}, {"shadow_child_hash_id", parts[2]}}, parts[2], true},
      {{{"child_hash_ids", json::array()}, {"shadow_child_hash_ids", {" " + parts[3] + " "}}}, parts[3], true},
  };
  for (auto d : derived) {
    d.body["defer_refresh"] = true;
    a = ok("/api/mark-transfer", d.body);
    EXPECT_EQ(a, (json{{"success", true}, {"child_hash_id", d.id}, {"transfer_flag", d.flag}, {"is_shadow", true}}))
        << d.body.dump();
    EXPECT_EQ(cell("SELECT transfer_flag || '/' || manual_override FROM shadow_transfer_transactions WHERE profile_id = "
                   "1 AND child_hash_id = ?",
                   d.id),
              Value(d.flag ? "1/1" : "0/1"));
  }
}

TEST_F(MarkRoutes, StockSaleMarks) {
  const std::string rent = hash("RENT APARTMENTS");
  auto investment = [&](const std::string& action) {
    return cell("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND action = ?", action).as_text();
  };
  const std::string sell = investment("Sell "), buy = investment("Buy"), dividend = investment("Cash Dividend");
  const std::vector<std::string> parts = split_parts(hash("LAPTOP STORE"), -200);

  // "Sell " with its trailing blank is eligible; unmarking and marking again.
  json a = ok("/api/mark-stock-sale", {{"hash_id", sell}, {"is_stock_sale", false}, {"defer_refresh", true}});
  EXPECT_EQ(a, (json{{"success", true}, {"hash_id", sell}, {"stock_sale_marker", false}}));
  EXPECT_EQ(row_value("stock_sale_marker", sell), Value(0));
  a = ok("/api/mark-stock-sale", {{"hash_id", sell}});
  EXPECT_EQ(a["stock_sale_marker"], true);
  EXPECT_TRUE(a.contains("rollups"));
  EXPECT_EQ(row_value("stock_sale_marker", sell), Value(1));
  EXPECT_EQ(cell("SELECT stock_sale_marker || '/' || manual_override FROM stock_sale_transactions WHERE profile_id = 1 "
                 "AND hash_id = ?",
                 sell),
            Value("1/1"));

  // A single transaction that cannot be a stock sale is refused with its facts.
  struct Refused {
    std::string id;
    json account_type, action;
  } refused[] = {{rent, "checking_account", nullptr}, {dividend, "investment_account", "Cash Dividend"}};
  for (const auto& r : refused) {
    Reply ans = post("/api/mark-stock-sale", {{"hash_id", r.id}, {"child_hash_id", parts[0]}});
    EXPECT_EQ(ans.status, 400);
    EXPECT_EQ(ans.body, (json{{"success", false},
                              {"error", "Only investment transactions with action Buy/Sale/Sell can be marked as Stock Sale."},
                              {"hash_id", r.id},
                              {"account_type", r.account_type},
                              {"action", r.action}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM shadow_stock_sale_transactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_sale_transactions WHERE hash_id = ?", rent), 0);

  // In a list the refused ones are skipped and the rest applied.
  a = ok("/api/mark-stock-sale", {{"hash_ids", {rent, buy}}, {"child_hash_ids", {parts[1]}}, {"defer_refresh", true}});
  EXPECT_EQ(a, (json{{"success", true},
                     {"updated",
                      {{{"hash_id", buy}, {"stock_sale_marker", true}},
                       {{"child_hash_id", parts[1]}, {"stock_sale_marker", true}, {"is_shadow", true}}}},
                     {"skipped", {{{"hash_id", rent}, {"account_type", "checking_account"}, {"action", nullptr}}}}}));
  // One result with something skipped keeps the list form.
  a = ok("/api/mark-stock-sale", {{"hash_ids", {rent, buy}}, {"defer_refresh", true}});
  EXPECT_EQ(a["updated"].size(), 1u);
  EXPECT_EQ(a["skipped"].size(), 1u);
  // Unmarking applies to any transaction.
  a = ok("/api/mark-stock-sale", {{"hash_id", rent}, {"is_stock_sale", false}, {"defer_refresh", true}});
  EXPECT_EQ(a, (json{{"success", true}, {"hash_id", rent}, {"stock_sale_marker", false}}));
  EXPECT_EQ(cell("SELECT stock_sale_marker FROM stock_sale_transactions WHERE profile_id = 1 AND hash_id = ?", rent),
            Value(0));
}

// A mark that names an id which is no transaction (nor derived row) of the
// request profile stores nothing at all, the known ids of the same request
// included, and answers 404 naming every such id.
TEST_F(MarkRoutes, IdsOfNoTransactionOfTheProfileAnswer404AndStoreNothing) {
  const std::string rent = hash("RENT APARTMENTS"), grocer = hash("GROCER ON MAIN"), laptop = hash("LAPTOP STORE");
  const std::string buy =
      cell("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND action = 'Buy'").as_text();
  const std::string part = split_parts(hash("SHOP FOUR"), -4).front();
  wait_for_the_samples_seeding();
  const std::vector<std::int64_t> before = mark_rows();
  const std::string q = "\u201c", e = "\u201d";
  struct Case {
    std::string route;
    json body;
    std::optional<int> profile;
    std::string error;
    json unknown;
  } cases[] = {
      {"/api/mark-transfer", {{"hash_id", "no-such-row"}}, {},
       "No transaction of profile 1 has the id " + q + "no-such-row" + e + "; nothing was stored.", {"no-such-row"}},
      {"/api/mark-transfer", {{"hash_ids", {rent, "x1", "x2", "x1"}}, {"child_hash_ids", {part, "c-x"}}}, {},
       "No transaction or derived row of profile 1 has the ids " + q + "x1" + e + ", " + q + "x2" + e + ", " + q +
           "c-x" + e + "; nothing was stored.",
       {"x1", "x2", "c-x"}},
      {"/api/mark-transfer", {{"child_hash_id", "c-x"}, {"is_transfer", false}}, {},
       "No derived row of profile 1 has the id " + q + "c-x" + e + "; nothing was stored.", {"c-x"}},
      // The card's rows are profile 1's only.
      {"/api/mark-transfer", {{"hash_id", laptop}}, 2,
       "No transaction of profile 2 has the id " + q + laptop + e + "; nothing was stored.", {laptop}},
      // Before the stock-sale test of the transaction's kind.
      {"/api/mark-stock-sale", {{"hash_id", "no-such-row"}}, {},
       "No transaction of profile 1 has the id " + q + "no-such-row" + e + "; nothing was stored.", {"no-such-row"}},
      {"/api/mark-stock-sale", {{"hash_ids", {buy, "x"}}}, {},
       "No transaction of profile 1 has the id " + q + "x" + e + "; nothing was stored.", {"x"}},
      {"/api/mark-stock-sale", {{"hash_id", "x"}, {"is_stock_sale", false}}, {},
       "No transaction of profile 1 has the id " + q + "x" + e + "; nothing was stored.", {"x"}},
      {"/api/mark-amortize", {{"hash_id", "x"}, {"amortize_flag", 3}}, {},
       "No transaction of profile 1 has the id " + q + "x" + e + "; nothing was stored.", {"x"}},
      {"/api/mark-split", {{"hash_ids", {grocer, "a", "b", "c", "d", "e", "f", "g"}}, {"split_transaction", -5}}, {},
       "No transaction of profile 1 has the ids " + q + "a" + e + ", " + q + "b" + e + ", " + q + "c" + e + ", " + q +
           "d" + e + ", " + q + "e" + e + " and 2 more; nothing was stored.",
       {"a", "b", "c", "d", "e", "f", "g"}},
  };
  for (const auto& c : cases) {
    Reply a = post(c.route, c.body, c.profile);
    EXPECT_EQ(a.status, 404) << c.route << " " << c.body.dump();
    EXPECT_EQ(a.body, (json{{"success", false}, {"error", c.error}, {"unknown_ids", c.unknown}}))
        << c.route << " " << c.body.dump();
    EXPECT_EQ(mark_rows(), before) << c.route << " " << c.body.dump();
  }
  EXPECT_EQ(row_value("is_transfer", rent), Value(0));
  EXPECT_TRUE(row_value("split_transaction", grocer).is_null());
}

// A stock sale counts in no cash-flow series; a transaction that is none
// counts. The ledger answer's rows say which, as its series count them:
// after each mark and unmark the row of the sale (+410.00 on 20 March, the
// only transaction of that day) carries the marker the day's net cash flow
// follows: 0.00 while marked, 410.00 while not.
TEST_F(MarkRoutes, AStockSaleMarkAndUnmarkLeaveTheRowsAndTheSeriesInAgreement) {
  const std::string sell =
      cell("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND action = 'Sell '").as_text();
  ASSERT_TRUE(served_->process().wait_for_stdout("All caches ready", std::chrono::seconds(120)))
      << served_->process().out();
  // The day's figure of a series, 0 for a day it does not list.
  auto day_of = [](const json& series, const std::string& day) {
    for (const auto& r : series["data"])
      if (r["day"] == day) return r["amount"].get<double>();
    return 0.0;
  };
  for (const bool marked : {false, true, false}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    ok("/api/mark-stock-sale", {{"hash_id", sell}, {"is_stock_sale", marked}});
    Reply data = served_->client().get("/api/data?profile_id=1");
    ASSERT_EQ(data.status, 200) << data.text.substr(0, 300);
    int rows = 0;
    for (const auto& r : data.body["transactions"]["data"]) {
      if (r["hash_id"] != sell || r["is_shadow"] != 0) continue;
      ++rows;
      EXPECT_EQ(r["stock_sale_marker"], marked ? 1 : 0);
    }
    EXPECT_EQ(rows, 1);
    EXPECT_NEAR(day_of(data.body["total_income_by_day"], "2024-03-20"), marked ? 0.0 : 410.0, 1e-9);
  }
}

// An empty list where a derived row's id belongs is a value of the wrong
// kind, refused naming it, as any other list is: read as no id, it once let
// the mark fall to the parent row beside it. What the ledger shows stays:
// March's expenses (the card's GROCER ON MAIN, 60.00 on 2 March, among
// them), and the "Sell " row of 20 March a stock sale that brings in
// nothing (410.00 once unmarked).
TEST_F(MarkRoutes, AnEmptyListForADerivedRowIdIsRefusedAndMarksNoParentRow) {
  const std::string grocer = hash("GROCER ON MAIN");
  const std::string sell =
      cell("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND action = 'Sell '").as_text();
  ASSERT_TRUE(served_->process().wait_for_stdout("All caches ready", std::chrono::seconds(120)))
      << served_->process().out();
  struct Shown {
    double march_expenses = 0, sale_day_income = 0;
  };
  auto shown = [&] {
    Reply data = served_->client().get("/api/data?profile_id=1");
    EXPECT_EQ(data.status, 200) << data.text.substr(0, 300);
    Shown out;
    for (const auto& r : data.body["expenses_by_day"]["data"])
      if (r["day"].get<std::string>().rfind("2024-03", 0) == 0) out.march_expenses += r["expenses"].get<double>();
    for (const auto& r : data.body["total_income_by_day"]["data"])
      if (r["day"] == "2024-03-20") out.sale_day_income += r["amount"].get<double>();
    return out;
  };
  const Shown before = shown();
  ASSERT_NEAR(before.sale_day_income, 0.0, 1e-9);
  const std::vector<std::int64_t> marks = mark_rows();
  for (const char* key : {"child_hash_id", "shadow_child_hash_id"}) {
    expect_refused("/api/mark-transfer", {{"hash_id", grocer}, {key, json::array()}},
                   std::string(key) + " must be text, not an empty list", key);
    expect_refused("/api/mark-stock-sale", {{"hash_id", sell}, {key, json::array()}, {"is_stock_sale", false}},
                   std::string(key) + " must be text, not an empty list", key);
  }
  EXPECT_EQ(mark_rows(), marks);
  const Shown after = shown();
  EXPECT_NEAR(after.march_expenses, before.march_expenses, 1e-9);
  EXPECT_NEAR(after.sale_day_income, 0.0, 1e-9);

  // The parent row marked on its own is what the refusals kept from
  // happening: March spends 60.00 less.
  ok("/api/mark-transfer", {{"hash_id", grocer}});
  EXPECT_NEAR(shown().march_expenses, before.march_expenses + 60.0, 1e-9);
}

// A query value that reads as no profile id gives way to the body's id;
// without one beside it the request is refused and acts on no profile
// (it once marked profile 1's row).
TEST_F(MarkRoutes, ABodyProfileIdServesWhereTheQueryValueReadsAsNone) {
  const std::string rent = hash("RENT APARTMENTS");
  ASSERT_EQ(rent, hash("RENT APARTMENTS", 2));
  auto shown_flag = [&](int profile) {
    Reply data = served_->client().get("/api/data?profile_id=" + std::to_string(profile));
    EXPECT_EQ(data.status, 200) << data.text.substr(0, 300);
    for (const auto& r : data.body["transactions"]["data"])
      if (r["hash_id"] == rent && r["is_shadow"] == 0) return r["is_transfer"];
    return json();
  };
  json a = ok("/api/mark-transfer?profile_id=undefined", {{"profile_id", 2}, {"hash_id", rent}});
  EXPECT_EQ(a["transfer_flag"], true);
  EXPECT_EQ(shown_flag(2), 1);
  EXPECT_EQ(shown_flag(1), 0);
  for (const char* id : {"abc", "", "1.5"}) {
    Reply r = post(std::string("/api/mark-transfer?profile_id=") + id, {{"hash_id", rent}});
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body["field"], "profile_id") << id << ": " << r.text;
  }
  EXPECT_EQ(shown_flag(1), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_transactions WHERE profile_id = 1 AND hash_id = ?", rent), 0);
}

TEST_F(MarkRoutes, AmortisationSplitAndDerivedRowLookup) {
  const std::string kMonthsRange = "Amortise over 1 to 360 months: a whole number in that range.",
                    kMonthsText = "Enter the months as a whole number from 1 to 360, or No to stop amortising.";
  const std::string laptop = hash("LAPTOP STORE"), grocer = hash("GROCER ON MAIN"), cart = hash("COFFEE CART");

  struct Case {
    json value;
    int status;
    std::string error;
  } values[] = {
      {0, 400, kMonthsRange},
      {361, 400, kMonthsRange},
      {"-3", 400, kMonthsRange},
      {"99999999999999999999", 400, kMonthsRange},
      {12.5, 400, kMonthsText},
      {"abc", 400, kMonthsText},
      {"1 2", 400, kMonthsText},
  };
  for (const auto& v : values)
    expect_refused("/api/mark-amortize", {{"hash_id", laptop}, {"amortize_flag", v.value}}, v.error, "amortize_flag");
  expect_refused("/api/mark-amortize", {{"amortize_flag", 12}}, "hash_id is required");
  expect_refused("/api/mark-amortize", {{"hash_ids", json::array()}, {"hash_id", laptop}, {"amortize_flag", 12}},
                 "hash_ids must be a non-empty list", "hash_ids");
  EXPECT_EQ(count("SELECT COUNT(*) FROM amortize_transactions WHERE profile_id = 1"), 0);

  // Twelve instalments from the 31st of January: each later one on the
  // 31st, or its month's last day when shorter.
  json a = ok("/api/mark-amortize", {{"hash_id", laptop}, {"amortize_flag", " 12 "}});
  EXPECT_EQ(a["hash_id"], laptop);
  EXPECT_EQ(a["amortize_flag"], 12);
  EXPECT_EQ(a["derived_count"], 12);
  ASSERT_EQ(a["derived_rows"].size(), 13u) << a.dump();
  EXPECT_EQ(a["derived_rows"][0]["row_id"], "parent:" + laptop);
  EXPECT_EQ(a["derived_rows"][0]["is_shadow"], 0);
  EXPECT_EQ(a["derived_rows"][0]["amortize_flag"], 12);
  const std::vector<std::string> days = {"2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30",
                                         "2024-05-31", "2024-06-30", "2024-07-31", "2024-08-31",
                                         "2024-09-30", "2024-10-31", "2024-11-30", "2024-12-31"};
  for (std::size_t i = 0; i < days.size(); ++i) {
    const json& r = a["derived_rows"][i + 1];
    EXPECT_EQ(r["date"], days[i]);
    EXPECT_NEAR(r["amount"].get<double>(), -100.0, 1e-9);
    EXPECT_EQ(r["description"], "Amortized Transaction");
    EXPECT_EQ(r["is_shadow"], 1);
    EXPECT_EQ(r["hash_id"], laptop);
    EXPECT_EQ(r["account_type"], "shadow");
  }
  EXPECT_EQ(row_value("amortize_flag", laptop), Value(12));
  EXPECT_EQ(cell("SELECT manual_override FROM amortize_transactions WHERE profile_id = 1 AND hash_id = ?", laptop),
            Value(1));

  // The lookup: parents with a mark and their derived rows; others add nothing.
  a = ok("/api/shadow-transactions", {{"hash_ids", {laptop, " ", grocer}}});
  EXPECT_EQ(a["rows"].size(), 13u);
  for (const auto& bad : {json::object(), json{{"hash_ids", json::array()}}, json{{"hash_ids", {" ", nullptr}}}})
    expect_refused("/api/shadow-transactions", bad, "hash_ids must be a non-empty list", "hash_ids");
  expect_refused("/api/shadow-transactions", {{"hash_ids", laptop}}, "hash_ids must be a list, not text", "hash_ids");

  // Clearing, in each spelling.
  for (const json& clear : {json("No"), json("no"), json(""), json(nullptr)}) {
    ok("/api/mark-amortize", {{"hash_id", laptop}, {"amortize_flag", 3}});
    a = ok("/api/mark-amortize", {{"hash_id", laptop}, {"amortize_flag", clear}});
    EXPECT_EQ(a, (json{{"success", true},
                       {"hash_id", laptop},
                       {"amortize_flag", nullptr},
                       {"derived_count", 0},
                       {"derived_rows", json::array()}}))
        << clear.dump();
    EXPECT_TRUE(row_value("amortize_flag", laptop).is_null());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM amortize_transactions WHERE profile_id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shadow_transactions WHERE profile_id = 1 AND hash_id = ?", laptop), 0);

  // A list: one result per id, under `updated`.
  a = ok("/api/mark-amortize", {{"hash_ids", {laptop, cart}}, {"hash_id", grocer}, {"amortize_flag", 2}});
  EXPECT_EQ(a["updated"], (json{{{"hash_id", laptop}, {"amortize_flag", 2}}, {{"hash_id", cart}, {"amortize_flag", 2}}}));
  EXPECT_EQ(a["derived_count"], 4);
  EXPECT_EQ(a["derived_rows"].size(), 6u);
  EXPECT_TRUE(row_value("amortize_flag", grocer).is_null());

  // Splits: an optional "-" and digits only; an amount that cannot fit
  // says so first.
  for (const json& bad : {json("5.5"), json("+5"), json("abc"), json("-"), json("5."), json(".5"), json(2.0)})
    expect_refused("/api/mark-split", {{"hash_id", grocer}, {"split_transaction", bad}},
                   "Enter the split as a whole amount such as 50, without cents, or leave it blank to clear the "
                   "split.",
                   "split_transaction");
  expect_refused("/api/mark-split", {{"hash_id", grocer}, {"split_transaction", "99999999999999999999"}},
                 "The split (99999999999999999999) is larger than GROCER ON MAIN on 2024-03-02 (-60.00): split off "
                 "at most 59.");
  a = ok("/api/mark-split", {{"hash_id", grocer}, {"split_transaction", " -50 "}});
  EXPECT_EQ(a["split_transaction"], -50);
  EXPECT_FALSE(a.contains("derived_count"));
  ASSERT_EQ(a["derived_rows"].size(), 3u) << a.dump();
  std::vector<double> parts;
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(a["derived_rows"][i]["description"], "Split Transaction");
    EXPECT_EQ(a["derived_rows"][i]["date"], "2024-03-02");
    parts.push_back(a["derived_rows"][i]["amount"].get<double>());
  }
  std::sort(parts.begin(), parts.end());
  EXPECT_NEAR(parts[0], -50.0, 1e-9);
  EXPECT_NEAR(parts[1], -10.0, 1e-9);
  EXPECT_EQ(row_value("split_transaction", grocer), Value(-50));
  EXPECT_EQ(cell("SELECT split_transaction FROM split_transactions WHERE profile_id = 1 AND hash_id = ?", grocer),
            Value(-50));
  // A split wins over an amortisation of the same parent.
  a = ok("/api/mark-amortize", {{"hash_id", grocer}, {"amortize_flag", 6}});
  EXPECT_EQ(a["derived_count"], 2);
  ok("/api/mark-amortize", {{"hash_id", grocer}, {"amortize_flag", "No"}});
  for (const json& clear : {json(nullptr), json("  ")}) {
    ok("/api/mark-split", {{"hash_id", grocer}, {"split_transaction", -5}});
    a = ok("/api/mark-split", {{"hash_id", grocer}, {"split_transaction", clear}});
    EXPECT_EQ(a, (json{{"success", true}, {"hash_id", grocer}, {"split_transaction", nullptr}, {"derived_rows", json::array()}}))
        << clear.dump();
  }
  a = ok("/api/mark-split", {{"hash_id", grocer}});
  EXPECT_TRUE(a["split_transaction"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM split_transactions WHERE profile_id = 1"), 0);
  expect_refused("/api/mark-split", {{"split_transaction", 5}}, "hash_id is required");
}

// Each derived row carries a class: its parent's, or by its sign when the
// parent has none ("income" for 0 or more, else "expense"). The refund and
// the rent stand for rows stored without a class; the card's payment (+250)
// is an "expense" row, as every card row is, whatever its sign.
TEST_F(MarkRoutes, DerivedRowsCarryTheirClass) {
  const std::string laptop = hash("LAPTOP STORE"), refund = hash("COFFEE CORNER REFUND"),
                    rent = hash("RENT APARTMENTS"), payment = hash("AUTOMATIC PAYMENT - THANK");
  // The start's warm-up rebuilds the consolidated rows: the classes are
  // taken away once it is over.
  ASSERT_TRUE(served_->process().wait_for_stdout("All caches ready", std::chrono::seconds(120)))
      << served_->process().out();
  {
    db::Connection c(db());
    c.execute("UPDATE all_actual_transactions SET income_or_expense = NULL WHERE profile_id = 1 AND hash_id IN (?, ?)",
              refund, rent);
  }
  struct Case {
    std::string route;
    json body;
    json parent_class;
    std::size_t derived;
    std::string derived_class;
  } cases[] = {
      {"/api/mark-amortize", {{"hash_id", laptop}, {"amortize_flag", 3}}, "expense", 3, "expense"},
      {"/api/mark-split", {{"hash_id", refund}, {"split_transaction", 1}}, nullptr, 2, "income"},  // 1.00 and 2.10
      {"/api/mark-split", {{"hash_id", rent}, {"split_transaction", 100}}, nullptr, 2, "expense"},
      {"/api/mark-split", {{"hash_id", payment}, {"split_transaction", 50}}, "expense", 2, "expense"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body.dump());
    json body = k.body;
    body["defer_refresh"] = true;  // no cache refresh in between
    for (const json& rows : {ok(k.route, body)["derived_rows"],
                             ok("/api/shadow-transactions", {{"hash_ids", {k.body["hash_id"]}}})["rows"]}) {
      ASSERT_EQ(rows.size(), k.derived + 1) << rows.dump();
      EXPECT_EQ(rows[0]["is_shadow"], 0);
      EXPECT_EQ(rows[0]["income_or_expense"], k.parent_class);
      for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i]["income_or_expense"], k.derived_class) << i;
    }
  }
}

}  // namespace
}  // namespace corvane::testing
