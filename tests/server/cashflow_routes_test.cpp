// The cash-flow category and reassignment routes of the real program.
#include <gtest/gtest.h>

#include <optional>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <vector>

#include "ledger_edit_server.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

// Adds direct reads of the server's database to the base class, so a test can check what a route
// stored as well as what it answered. The three helpers look at profile 1 unless told otherwise.
class CashflowRoutes : public LedgerEditServer {
 protected:
  // name -> sort_order of the profile's categories of a metric.
  std::map<std::string, std::int64_t> categories(const std::string& metric, std::int64_t profile = 1) {
    // Opened anew for each call and read-only: the map shows what the server has stored by then,
    // and the check itself cannot change it.
    db::Connection c(db(), db::OpenMode::ReadOnly);
    // Keyed by the exact name, so names that differ only in letter case stay separate entries.
    // Comparing two maps ignores row order, which lets a test expect two names with the same
    // sort_order.
    std::map<std::string, std::int64_t> out;
    auto st = c.prepare("SELECT name, sort_order FROM user_cashflow_categories WHERE profile_id = ? AND metric = ?");
    st.bind_all(profile, metric);
    while (st.step()) out[st.col_text(0)] = st.col_int(1);
    return out;
  }
  // Reads the category as the transaction view shows it. override_of below reads the stored
  // override itself, so a test that uses both sees whether the two agree.
  Value row_category(const std::string& description, std::int64_t profile = 1) {
    return cell("SELECT cashflow_category FROM all_actual_transactions WHERE profile_id = ? AND description = ?",
                profile, description);
  }
  // An override belongs to a profile, a transaction id and a metric together, so all three are
  // needed to find it. The tests take a null Value to mean that none is stored.
  Value override_of(const std::string& hash_id, const std::string& metric, std::int64_t profile = 1) {
    return cell("SELECT category_name FROM transaction_category_overrides WHERE profile_id = ? AND hash_id = ? AND "
                "metric = ?",
                profile, hash_id, metric);
  }
};

// One row of a table of requests that must fail: what is sent, and the status and error text that
// must come back. One test leaves route empty because its loop posts to a single fixed path.
struct Refusal {
  std::string route;
  json body;
  int status;
  std::string error;
  std::optional<std::string> field = std::nullopt;  // of a body the route cannot read
};

// The steps build on each other in one database: Bonus, added first, is still in the list when
// Income is reordered, and the names created by the Expenses reorder are there for the renames.
// Moving a step changes the numbers expected after it.
TEST_F(CashflowRoutes, CategoryListEditsAndTheirRefusals) {
  // Adding: after the defaults Salary (0) and Other (1) comes 2.
  json added = ok("/api/cashflow/categories", {{"metric", "Income"}, {"name", " Bonus "}});
  // The name is stored and answered trimmed, and the new sort_order is one past the highest in
  // use: 1 + 1 = 2.
  EXPECT_EQ(added, (json{{"success", true}, {"metric", "Income"}, {"name", "Bonus"}, {"sort_order", 2}}));

  // Category names are compared without letter case and after trimming, so "salary" meets Salary
  // and " OTHER" meets Other. The metric must match exactly, so "income" is refused. The rename of
  // Misc to " OTHER" is refused for its new name although Expenses has no Misc.
  const std::vector<Refusal> refusals = {
      {"/api/cashflow/categories", {{"metric", "Income"}, {"name", "salary"}}, 409, "Category already exists"},
      {"/api/cashflow/categories", {{"metric", "income"}, {"name", "Gifts"}}, 400, "Invalid metric"},
      {"/api/cashflow/categories", {{"name", "Gifts"}}, 400, "Invalid metric"},
      {"/api/cashflow/categories", {{"metric", "Income"}, {"name", "  "}}, 400, "Category name is required"},
      {"/api/cashflow/categories/reorder", {{"metric", "Income"}, {"ordered_names", "Salary"}}, 400,
       "ordered_names must be a list, not text", "ordered_names"},
      {"/api/cashflow/categories/reorder", {{"metric", "Income"}, {"ordered_names", json::array()}}, 400,
       "ordered_names must be a non-empty list", "ordered_names"},
      {"/api/cashflow/categories/reorder", {{"metric", "Income"}, {"ordered_names", {" ", nullptr}}}, 400,
       "ordered_names must contain valid category names"},
      {"/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "Rent/Mortgage"}}, 400,
       "old_name and new_name are required"},
      {"/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "other"}, {"new_name", "Misc"}}, 400,
       "Other cannot be renamed"},
      {"/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "Misc"}, {"new_name", " OTHER"}}, 400,
       "Category name cannot be Other"},
      {"/api/cashflow/categories/delete", {{"metric", "Expenses"}, {"name", "other"}}, 400, "Other cannot be deleted"},
      {"/api/cashflow/categories/delete", {{"metric", "Expenses"}, {"name", ""}}, 400, "Category name is required"},
      {"/api/cashflow/categories/delete", {{"metric", "Savings"}, {"name", "Rent/Mortgage"}}, 400, "Invalid metric"},
      // A field that is not text is the client's fault, named.
      {"/api/cashflow/categories", {{"metric", 5}, {"name", "Gifts"}}, 400, "metric must be text, not a number",
       "metric"},
      {"/api/cashflow/categories/reorder", {{"metric", "Income"}, {"ordered_names", {"Salary", 7}}}, 400,
       "ordered_names[1] must be text, not a number", "ordered_names[1]"},
  };
  // The answer is compared as a whole, so an unexpected extra member fails too. "field" is
  // expected just where the table names one: a list of blanks and nulls is refused without it, an
  // empty list with it.
  for (const auto& r : refusals) {
    Reply a = post(r.route, r.body);
    EXPECT_EQ(a.status, r.status) << r.route << " " << r.body.dump();
    json expected = {{"success", false}, {"error", r.error}};
    if (r.field) expected["field"] = *r.field;
    EXPECT_EQ(a.body, expected) << r.route << " " << r.body.dump();
  }
  // The refused requests must leave no trace: the list still holds the two defaults and the Bonus
  // added above.
  EXPECT_EQ(categories("Income"), (std::map<std::string, std::int64_t>{{"Salary", 0}, {"Other", 1}, {"Bonus", 2}}));

  // Reordering: exact names; one that matches only without letter case is a
  // new category; the ones left out keep their places.
  ok("/api/cashflow/categories/reorder", {{"metric", "Income"}, {"ordered_names", {"Other", " Salary", "other", "Other"}}});
  // The four names sent are trimmed and an exact repeat is dropped, which leaves Other, Salary,
  // other at 0, 1, 2. Bonus was not sent and keeps its 2, so it now shares that place with
  // "other".
  EXPECT_EQ(categories("Income"),
            (std::map<std::string, std::int64_t>{{"Other", 0}, {"Salary", 1}, {"other", 2}, {"Bonus", 2}}));
  ok("/api/cashflow/categories/reorder", {{"metric", "Expenses"}, {"ordered_names", {"Travel", "Rent/Mortgage"}}});
  // Travel was not in the list and is created at 0, which pushes Rent/Mortgage to 1. Other was
  // left out and keeps the 1 it had, so the two tie.
  EXPECT_EQ(categories("Expenses"),
            (std::map<std::string, std::int64_t>{{"Travel", 0}, {"Rent/Mortgage", 1}, {"Other", 1}}));

  // Renaming: a change of letter case alone clashes with itself; a name the
  // metric lacks becomes the new category; nothing of a refused rename stays.
  ok("/api/cashflow/categories", {{"metric", "Expenses"}, {"name", "Food"}});
  Reply a = post("/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "Food"}, {"new_name", "food"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "Category already exists");
  // Two conditions meet here: Ghost is not in the list, and "travel" clashes with Travel. The
  // clash decides the answer, and Ghost must not have been added on the way to it.
  a = post("/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "Ghost"}, {"new_name", "travel"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(categories("Expenses").count("Ghost"), 0u);
  ok("/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "Ghost"}, {"new_name", "Spirit"}});
  ok("/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "FOOD"}, {"new_name", "Groceries"}});
  // Food was added one past the highest place, 1 + 1 = 2, and Groceries inherits that 2, since
  // "FOOD" finds Food without regard to case. Spirit came from a name that was not listed and gets
  // 0, not a place at the end.
  EXPECT_EQ(categories("Expenses"), (std::map<std::string, std::int64_t>{
                                        {"Travel", 0}, {"Rent/Mortgage", 1}, {"Other", 1}, {"Groceries", 2}, {"Spirit", 0}}));

  // Deleting a name the metric lacks succeeds and changes nothing.
  ok("/api/cashflow/categories/delete", {{"metric", "Expenses"}, {"name", "Nope"}});
  // Deletion also finds its name without regard to letter case. Income must still hold Other,
  // Salary, other and Bonus, since a deletion works on one metric's list alone.
  ok("/api/cashflow/categories/delete", {{"metric", "Expenses"}, {"name", "spirit"}});
  EXPECT_EQ(categories("Expenses").count("Spirit"), 0u);
  EXPECT_EQ(categories("Income").size(), 4u);
}

// A category name of more than 200 characters is refused by every route
// that would store it, quoting its first 100; nothing is stored. 200
// characters (counted as characters, not bytes) are taken.
TEST_F(CashflowRoutes, CategoryNamesPastTheLengthBoundAreRefused) {
  // The letter takes two bytes in UTF-8, so this name is 10000 characters but 20000 bytes. A check
  // that counted bytes would report the wrong length in the message below.
  std::string long_name;
  for (int i = 0; i < 10000; ++i) long_name += "\u00e9";
  std::string first_hundred;
  for (int i = 0; i < 100; ++i) first_hundred += "\u00e9";
  // The quoted part must end after 100 whole characters, which is 200 bytes; a cut by bytes would
  // quote only half as many.
  const std::string why =
      "The category \u201c" + first_hundred + "\u2026\u201d is 10000 characters long; it can hold at most 200.";
  const std::string coffee = hash("COFFEE CART");
  // Taken before the refused requests, so the checks after the loop do not depend on which
  // categories the fixture starts with.
  const auto income_before = categories("Income"), expenses_before = categories("Expenses");
  // Each request is valid but for its long name: Salary is listed, COFF matches transactions and
  // the coffee id exists. The length is therefore the one reason left for the 400.
  const std::vector<Refusal> refusals = {
      {"/api/cashflow/categories", {{"metric", "Income"}, {"name", long_name}}, 400, why},
      {"/api/cashflow/categories/reorder", {{"metric", "Income"}, {"ordered_names", {"Salary", long_name}}}, 400, why},
      {"/api/cashflow/categories/rename", {{"metric", "Income"}, {"old_name", "Salary"}, {"new_name", long_name}}, 400,
       why},
      {"/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", "COFF"}, {"category", long_name}}, 400, why},
      {"/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"hash_ids", {coffee}}, {"category", long_name}},
       400, why},
  };
  for (const auto& r : refusals) {
    Reply a = post(r.route, r.body);
    EXPECT_EQ(a.status, r.status) << r.route;
    EXPECT_EQ(a.body, (json{{"success", false}, {"error", r.error}})) << r.route;
  }
  EXPECT_EQ(categories("Income"), income_before);
  EXPECT_EQ(categories("Expenses"), expenses_before);
  // The category is checked before any override is written, so the transaction named in the last
  // request must still have none.
  EXPECT_TRUE(override_of(coffee, "Expenses").is_null());

  const std::string longest = long_name.substr(0, 400);  // 200 characters of two bytes
  ok("/api/cashflow/categories", {{"metric", "Income"}, {"name", longest}});
  EXPECT_EQ(categories("Income").count(longest), 1u);
  // One more ASCII letter makes 201 characters in 401 bytes, the smallest length past the bound.
  // The message must give 201, which shows again that characters are counted.
  Reply a = post("/api/cashflow/categories", {{"metric", "Income"}, {"name", longest + "x"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "The category \u201c" + first_hundred +
                                 "\u2026\u201d is 201 characters long; it can hold at most 200.");
}

// Both metrics get a category called Fun, each holding one transaction of its own direction. A
// rename or deletion that looked at the name alone would change both rows; with the metric taken
// into account it changes the expense alone.
TEST_F(CashflowRoutes, RenameAndDeleteChangeOnlyRowsOfTheMetricsOwnDirection) {
  const std::string payroll = hash("PAYROLL NORTHWIND"), rent = hash("RENT APARTMENTS");
  // Fun is in neither list yet. Reassigning to an unknown category adds it to the list of the
  // metric given, which the count of Fun in Income further down relies on.
  ok("/api/cashflow/transaction/reassign", {{"metric", "Income"}, {"category", "Fun"}, {"hash_ids", {payroll}}});
  ok("/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"category", "Fun"}, {"hash_ids", {rent}}});
  // Asserted, not just expected: unless both rows start out as Fun, the checks that one changes
  // and the other stays would prove nothing.
  ASSERT_EQ(row_category("PAYROLL NORTHWIND"), Value("Fun"));
  ASSERT_EQ(row_category("RENT APARTMENTS"), Value("Fun"));

  // The old name is found without letter case. The rename has to reach both the row's category and
  // the stored override, or the two would disagree.
  ok("/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "fun"}, {"new_name", "Leisure"}});
  EXPECT_EQ(row_category("RENT APARTMENTS"), Value("Leisure"));
  EXPECT_EQ(override_of(rent, "Expenses"), Value("Leisure"));
  // The Income transaction keeps the name its own metric's list and override hold.
  EXPECT_EQ(row_category("PAYROLL NORTHWIND"), Value("Fun"));
  EXPECT_EQ(override_of(payroll, "Income"), Value("Fun"));
  EXPECT_EQ(categories("Income").count("Fun"), 1u);

  // Deleting a category moves its rows to Other and rewrites their overrides to Other as well; the
  // override is kept, not removed.
  ok("/api/cashflow/categories/delete", {{"metric", "Expenses"}, {"name", "LEISURE"}});
  EXPECT_EQ(row_category("RENT APARTMENTS"), Value("Other"));
  EXPECT_EQ(override_of(rent, "Expenses"), Value("Other"));
  EXPECT_EQ(row_category("PAYROLL NORTHWIND"), Value("Fun"));
  EXPECT_EQ(categories("Expenses").count("Leisure"), 0u);
}

TEST_F(CashflowRoutes, VendorReassignmentSkipsTransfersStockSalesAndMarkedParents) {
  // SHOP ONE a transfer, SHOP TWO amortised, "Shop three" split: only SHOP FOUR moves.
  ok("/api/mark-transfer", {{"hash_id", hash("SHOP ONE")}, {"defer_refresh", true}});
  ok("/api/mark-amortize", {{"hash_id", hash("SHOP TWO")}, {"amortize_flag", 3}, {"defer_refresh", true}});
  ok("/api/mark-split", {{"hash_id", hash("Shop three")}, {"split_transaction", "-5"}, {"defer_refresh", true}});

  // updated is the count the route must answer, and moved names rows to look at afterwards. The
  // two need not have the same length: the "vang" request changes one row but lists none, because
  // the investment rows are checked by their action after the loop.
  struct Case {
    json body;
    int updated;
    std::vector<std::string> moved;  // descriptions whose rows take the category
  } cases[] = {
      {{{"metric", "Expenses"}, {"vendor", " shop "}, {"category", "Retail"}}, 1, {"SHOP FOUR"}},
      // The Sell row is a stock sale; the Buy row is an expense.
      {{{"metric", "Income"}, {"vendor", "vang"}, {"category", "Dividends"}}, 1, {}},
      // Two checking debits and a card charge; the refund is income.
      {{{"metric", "Expenses"}, {"vendor", "COFF"}, {"category", "Coffee"}}, 3, {"coffee corner", "COFFEE CART"}},
      {{{"metric", "Expenses"}, {"vendor", "coff"}, {"category", "Cafe"}, {"source_category", "coffee"}},
       3,
       {"COFFEE CORNER", "COFFEE CART"}},
      {{{"metric", "Expenses"}, {"vendor", "COFF"}, {"category", "Cafe2"}, {"source_category", "Other"}}, 0, {}},
      {{{"metric", "Income"}, {"vendor", "COFF"}, {"category", "Refunds"}, {"source_category", " "}},
       1,
       {"COFFEE CORNER REFUND"}},
      // The key is upper-cased with full Unicode case mapping on both sides.
      {{{"metric", "Expenses"}, {"vendor", "Épic"}, {"category", "Deli"}}, 1, {"épicerie du coin"}},
      {{{"metric", "Expenses"}, {"vendor", "ZZZZ"}, {"category", "Brand New"}}, 0, {}},
  };
  // The order of the cases matters. The Cafe request finds its three rows through the source
  // "coffee" because the case before it set them to Coffee, and the next one finds none under
  // Other because they are all Cafe by then. A blank source_category does not filter at all.
  for (const auto& c : cases) {
    const std::string metric = c.body["metric"], category = c.body["category"];
    json answer = ok("/api/cashflow/vendor/reassign", c.body);
    EXPECT_EQ(answer, (json{{"success", true}, {"updated", c.updated}})) << c.body.dump();
    for (const auto& d : c.moved) EXPECT_EQ(row_category(d), Value(category)) << c.body.dump() << " " << d;
    // Each changed transaction must have exactly one override with the new name, so this count
    // equals the answer's. The Cafe request yields 3 because its overrides replace the ones that
    // said Coffee.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_category_overrides WHERE profile_id = 1 AND metric = ? AND "
                    "category_name = ?",
                    metric, category),
              c.updated)
        << c.body.dump();
    // No match stores nothing, the new category included.
    EXPECT_EQ(categories(metric).count(category), c.updated > 0 ? 1u : 0u) << c.body.dump();
  }
  // Each of these matched the "shop" key but was marked beforehand, so the reassignment to Retail
  // must have passed it by.
  for (const auto* skipped : {"SHOP ONE", "SHOP TWO", "Shop three"})
    EXPECT_EQ(row_category(skipped), Value("Other")) << skipped;
  // Finds an investment row by its action, because the "vang" key alone does not tell the
  // dividend, the sale and the purchase apart. The blank in "Sell " is part of the text compared.
  auto investment_category = [&](const std::string& action) {
    return cell("SELECT cashflow_category FROM all_actual_transactions WHERE profile_id = 1 AND action = ?", action);
  };
  EXPECT_EQ(investment_category("Cash Dividend"), Value("Dividends"));
  EXPECT_EQ(investment_category("Sell "), Value("Other"));
  EXPECT_EQ(investment_category("Buy"), Value("Other"));
  // A new target goes to the end of its metric's list.
  EXPECT_EQ(categories("Expenses")["Retail"], 2);
  // Coffee keeps place 3 although its rows have all moved on to Cafe: emptying a category does not
  // take it off the list. Were the name missing, the map's operator[] would give 0 and the check
  // would fail.
  EXPECT_EQ(categories("Expenses")["Coffee"], 3);

  // A vendor of blanks is trimmed to nothing and counts as missing. These requests use the exact
  // answer with no "field" member, unlike those whose values have the wrong type.
  const std::vector<Refusal> refusals = {
      {"/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", " "}, {"category", "X"}}, 400,
       "Vendor is required"},
      {"/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", "SHOP"}}, 400, "Category is required"},
      {"/api/cashflow/vendor/reassign", {{"metric", "expenses"}, {"vendor", "SHOP"}, {"category", "X"}}, 400,
       "Invalid metric"},
  };
  for (const auto& r : refusals) {
    Reply a = post(r.route, r.body);
    EXPECT_EQ(a.status, r.status) << r.body.dump();
    EXPECT_EQ(a.body, (json{{"success", false}, {"error", r.error}})) << r.body.dump();
  }
}

// "CVS PHARMACY" has the vendor key "CVS " (its first four characters), as
// the ledger shows it; the vendor sent back, or typed without the blank,
// finds its rows.
TEST_F(CashflowRoutes, VendorKeysAreComparedTrimmed) {
  // The two charges share a description but differ in date and amount, so they are two
  // transactions of one vendor, and a reassignment by vendor has to find both.
  httplib::MultipartFormDataItems items{
      {"file", "Date,Description,Amount\n03/20/2024,CVS PHARMACY,-8.99\n03/21/2024,CVS PHARMACY,-4.25\n", "cvs.csv",
       "text/csv"},
      {"institution_name", "Chase", "", ""},
      {"account_type", "credit_card", "", ""},
      {"field_mapping", R"({"date_field":"Date","amount_field":"Amount","description_field":"Description"})", "", ""}};
  Reply up = served_->client().post_form("/api/upload-transactions?profile_id=1", items);
  ASSERT_EQ(up.status, 200) << up.text;
  Reply d = served_->client().get("/api/data?profile_id=1&transactions_limit=0");
  std::vector<std::string> vendors;
  for (const auto& r : d.body["transactions"]["data"])
    if (r["description"] == "CVS PHARMACY") vendors.push_back(r["vendor"]);
  // The answer keeps the trailing blank, so a client that sends the vendor back as it received it
  // sends "CVS " and not "CVS".
  EXPECT_EQ(vendors, (std::vector<std::string>{"CVS ", "CVS "}));

  // Trimming applies to the key sent and to the key of each row. If just one side were trimmed,
  // "CVS " would be compared with "CVS" and no row would be found.
  EXPECT_EQ(ok("/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", "CVS "}, {"category", "Pharmacy"}}),
            (json{{"success", true}, {"updated", 2}}));
  // "cvs" is upper-cased to "CVS" and meets the row key "CVS " once that is trimmed. The count is
  // 2 again because, without a source_category, rows already moved to Pharmacy are taken as well.
  EXPECT_EQ(ok("/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", "cvs"}, {"category", "Health"}}),
            (json{{"success", true}, {"updated", 2}}));
  EXPECT_EQ(row_category("CVS PHARMACY"), Value("Health"));
}

TEST_F(CashflowRoutes, TransactionReassignmentStoresAnOverrideForEveryIdGiven) {
  const std::string rent = hash("RENT APARTMENTS"), coffee = hash("COFFEE CART");
  // Of the five entries the empty text and the null are dropped, and " " + rent is trimmed to the
  // same id as the first. That leaves rent, rent and coffee, hence 3 updates for two transactions.
  json answer = ok("/api/cashflow/transaction/reassign",
                   {{"metric", "Expenses"}, {"category", "Housing"}, {"hash_ids", {rent, " " + rent, "", nullptr, coffee}}});
  EXPECT_EQ(answer, (json{{"success", true}, {"updated", 3}}));
  // Repeats count, but an id keeps one override per metric.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_category_overrides WHERE profile_id = 1 AND hash_id = '" + rent +
                  "'"),
            1);
  EXPECT_EQ(override_of(rent, "Expenses"), Value("Housing"));
  EXPECT_EQ(row_category("RENT APARTMENTS"), Value("Housing"));
  // A second reassignment replaces the override instead of adding another, so Housing gives way to
  // Home.
  answer = ok("/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"category", "Home"}, {"hash_ids", {rent}}});
  EXPECT_EQ(answer["updated"], 1);
  EXPECT_EQ(override_of(rent, "Expenses"), Value("Home"));

  // An id that names no transaction of the profile is refused with the ids
  // it lacks, and nothing is stored for the ids beside it either.
  const std::pair<json, json> unknown[] = {
      {{"a"}, {"a"}}, {{987654}, {"987654"}}, {{rent, "a"}, {"a"}}};
  // A number in the list is read as text, so 987654 is reported back as "987654". In the third
  // pair the valid id stands beside an unknown one, and only the unknown one is reported.
  for (const auto& [ids, lacking] : unknown) {
    Reply a = post("/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"category", "Nowhere"}, {"hash_ids", ids}});
    EXPECT_EQ(a.status, 404) << ids.dump();
    EXPECT_EQ(a.body["success"], false) << a.text;
    EXPECT_EQ(a.body["unknown_ids"], lacking) << a.text;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_category_overrides WHERE profile_id = 1 AND hash_id IN ('a', '987654')"),
            0);
  // rent was sent together with an unknown id, so it must still say Home: the request is refused
  // as a whole and not carried out for the ids that do exist.
  EXPECT_EQ(override_of(rent, "Expenses"), Value("Home"));
  EXPECT_EQ(categories("Expenses").count("Nowhere"), 0u);

  // A list of blanks and nulls has nothing left once those entries are dropped, so it gets the
  // same answer as an empty list or none at all.
  const std::vector<Refusal> refusals = {
      {"", {{"metric", "Expenses"}, {"hash_ids", {rent}}}, 400, "Category is required"},
      {"", {{"metric", "Expenses"}, {"category", "X"}}, 400, "hash_ids must be a non-empty list", "hash_ids"},
      {"", {{"metric", "Expenses"}, {"category", "X"}, {"hash_ids", json::array()}}, 400,
       "hash_ids must be a non-empty list", "hash_ids"},
      {"", {{"metric", "Expenses"}, {"category", "X"}, {"hash_ids", {" ", nullptr}}}, 400,
       "hash_ids must be a non-empty list", "hash_ids"},
  };
  for (const auto& r : refusals) {
    Reply a = post("/api/cashflow/transaction/reassign", r.body);
    EXPECT_EQ(a.status, r.status) << r.body.dump();
    json expected = {{"success", false}, {"error", r.error}};
    if (r.field) expected["field"] = *r.field;
    EXPECT_EQ(a.body, expected) << r.body.dump();
  }
  // Ids that are no list of texts are refused naming the member.
  for (const json& ids : {json(rent), json(5), json::object(), json(true), json{json::array({rent})}}) {
    Reply a = post("/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"category", "X"}, {"hash_ids", ids}});
    EXPECT_EQ(a.status, 400) << ids.dump();
    // Just the last value is a list, and its one member is itself a list, so the fault lies in
    // hash_ids[0]. For the others the whole field has the wrong type, and the plain name is
    // expected.
    EXPECT_EQ(a.body["field"], ids.is_array() ? "hash_ids[0]" : "hash_ids") << a.text;
  }
  EXPECT_EQ(categories("Expenses").count("X"), 0u);
}

TEST_F(CashflowRoutes, TwoProfilesNeverSeeEachOthersChanges) {
  const std::string rent = hash("RENT APARTMENTS");
  // Since the id follows from the content, both profiles hold a transaction with this id. A write
  // that looked for the id without the profile would touch both, and that is what the checks below
  // would show.
  ASSERT_EQ(hash("RENT APARTMENTS", 2), rent);  // same content, same id

  ok("/api/cashflow/categories", {{"metric", "Income"}, {"name", "Household Only"}}, 2);
  ok("/api/cashflow/categories", {{"metric", "Income"}, {"name", "Personal Only"}, {"profile_id", 1}});
  // Here the body names profile 2, while the calls around it pass the profile as the helper's last
  // argument. Both ways must reach the right profile.
  ok("/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", "RENT"}, {"category", "Lodging"}, {"profile_id", 2}});
  ok("/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "Rent/Mortgage"}, {"new_name", "Housing"}},
     2);
  ok("/api/mark-transfer", {{"hash_id", rent}, {"defer_refresh", true}}, 2);

  EXPECT_EQ(categories("Income", 2).count("Household Only"), 1u);
  EXPECT_EQ(categories("Income", 1).count("Household Only"), 0u);
  EXPECT_EQ(categories("Income", 2).count("Personal Only"), 0u);
  // The rename was made for profile 2, so profile 1 must still list the old name. Lodging, created
  // by the vendor reassignment, must not appear here either.
  EXPECT_EQ(categories("Expenses", 1).count("Rent/Mortgage"), 1u);
  EXPECT_EQ(categories("Expenses", 1).count("Lodging"), 0u);
  EXPECT_EQ(row_category("RENT APARTMENTS", 2), Value("Lodging"));
  EXPECT_EQ(row_category("RENT APARTMENTS", 1), Value("Other"));
  EXPECT_TRUE(override_of(rent, "Expenses", 1).is_null());
  // The same id is looked up in both profiles: the transfer mark must be set in profile 2 and
  // unset in profile 1.
  EXPECT_EQ(cell("SELECT is_transfer FROM all_actual_transactions WHERE profile_id = 2 AND hash_id = ?", rent), Value(1));
  EXPECT_EQ(cell("SELECT is_transfer FROM all_actual_transactions WHERE profile_id = 1 AND hash_id = ?", rent), Value(0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_transactions WHERE profile_id = 1 AND hash_id = ?", rent), 0);
}

// The grid of /api/data follows every category write without a recompute:
// after each one its rows and category list equal what the database holds.
TEST_F(CashflowRoutes, TheNextLedgerAnswerShowsEveryCategoryWrite) {
  // The status is checked with EXPECT because ASSERT returns without a value, which a lambda that
  // returns the body does not allow.
  auto data = [&] {
    Reply a = served_->client().get("/api/data?profile_id=1");
    EXPECT_EQ(a.status, 200);
    return a.body;
  };
  // row_id -> cashflow_category of the grid, and of the transaction view.
  auto grid = [](const json& answer) {
    std::map<std::string, std::string> out;
    for (const auto& r : answer["transactions"]["data"]) out[r["row_id"]] = r["cashflow_category"];
    return out;
  };
  auto stored = [&] {
    db::Connection c(db(), db::OpenMode::ReadOnly);
    std::map<std::string, std::string> out;
    auto st = c.prepare("SELECT is_shadow, account_type, hash_id, child_hash_id, cashflow_category FROM "
                        "all_transactions WHERE profile_id = 1");
    // Rebuilds the grid's row_id from the columns: a derived row with child id c becomes
    // "shadow:c", any other row with account type t and hash h becomes "t:h". Both maps need the
    // same keys to be comparable.
    while (st.step())
      out[st.col_int(0) ? "shadow:" + st.col_text(3) : st.col_text(1) + ":" + st.col_text(2)] = st.col_text(4);
    return out;
  };
  // Each category becomes one "metric/name/sort_order" text, and the vector keeps the order of the
  // answer, so a list with the right entries in the wrong order fails as well.
  auto listed = [](const json& answer) {
    std::vector<std::string> out;
    for (const auto& c : answer["cashflow_categories"]["data"])
      out.push_back(c["metric"].get<std::string>() + "/" + c["name"].get<std::string>() + "/" +
                    std::to_string(c["sort_order"].get<std::int64_t>()));
    return out;
  };
  auto stored_list = [&] {
    db::Connection c(db(), db::OpenMode::ReadOnly);
    std::vector<std::string> out;
    // This is the order the answer has to follow. The name comes last so that categories sharing a
    // sort_order still have one fixed sequence.
    auto st = c.prepare("SELECT metric, name, sort_order FROM user_cashflow_categories WHERE profile_id = 1 "
                        "ORDER BY metric, sort_order, name");
    while (st.step()) out.push_back(st.col_text(0) + "/" + st.col_text(1) + "/" + std::to_string(st.col_int(2)));
    return out;
  };

  // A split parent: its two derived rows take the parent's category.
  ok("/api/mark-split", {{"hash_id", hash("Shop three")}, {"split_transaction", "-5"}});
  const json warm = data();
  // The two must agree before any write; otherwise a mismatch in the loop could not be blamed on
  // the write just made.
  ASSERT_EQ(grid(warm), stored());
  const std::string coffee = hash("COFFEE CART"), split = hash("Shop three");

  // Later entries need earlier ones: the rename finds Coffee and the deletion finds Errands
  // because the first two requests created them. The last two touch only the category list, so for
  // them the grid must stay equal while the list changes.
  const std::vector<std::pair<std::string, json>> writes = {
      {"/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"category", "Coffee"}, {"hash_ids", {coffee}}}},
      {"/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"category", "Errands"}, {"hash_ids", {split}}}},
      {"/api/cashflow/vendor/reassign", {{"metric", "Expenses"}, {"vendor", "shop"}, {"category", "Retail"}}},
      {"/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "coffee"}, {"new_name", "Cafe"}}},
      {"/api/cashflow/categories/delete", {{"metric", "Expenses"}, {"name", "ERRANDS"}}},
      {"/api/cashflow/categories", {{"metric", "Income"}, {"name", "Bonus"}}},
      {"/api/cashflow/categories/reorder", {{"metric", "Income"}, {"ordered_names", {"Bonus", "Salary"}}}},
  };
  // Rows and list are compared after each write, not once at the end, so a failure names the
  // request whose change did not show up.
  for (const auto& [route, body] : writes) {
    ok(route, body);
    const json answer = data();
    EXPECT_EQ(grid(answer), stored()) << route << " " << body.dump();
    EXPECT_EQ(listed(answer), stored_list()) << route << " " << body.dump();
  }
  const auto rows = grid(data());
  // COFFEE CART is the one row that was set to Coffee, and the rename carried it to Cafe.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.second == "Cafe"; }), 1);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.second == "Errands"; }), 0);
  EXPECT_GE(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.second == "Retail"; }), 1);
  // Equal maps alone would also result if no write had changed anything, so the final rows must
  // differ from those read at the start.
  EXPECT_NE(grid(warm), rows);
}

}  // namespace
}  // namespace corvane::testing
