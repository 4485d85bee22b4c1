#include "ledger/accounting_engine.h"

#include <map>

#include "common/floattext.h"
#include "derived_fixture.h"
#include "ledger/database_manager.h"
#include "ledger/transaction_identity.h"
#include "ledger_test_support.h"

namespace corvane::ledger {
namespace {

using testing::shipped_config;
using testing::V;

class Splitter : public testing::DerivedFixture {
 protected:
  // A card purchase with its marks; the consolidated rows are rebuilt so
  // that the parent carries them, as the mark requests leave it.
  void parent(const std::string& hash, const std::string& date, double amount, const Value& split,
              const Value& months, int profile = 1) {
    card(hash, Value(date), Value(amount), profile);
    if (!split.is_null())
      c().execute("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (?, ?, ?)", profile,
                  hash, split);
    if (!months.is_null())
      c().execute("INSERT INTO amortize_transactions (profile_id, hash_id, amortize_flag) VALUES (?, ?, ?)", profile,
                  hash, months);
  }
  void rebuild_consolidated(int profile = 1) { DatabaseManager(db(), shipped_config(), profile).close(); }
  TransactionSplitter splitter(int profile = 1) { return TransactionSplitter(db(), profile); }
  V shadow(const std::string& hash, int profile = 1) {
    return rows("SELECT date, amortize_value, amortize_flag, split_value, shadow_value FROM shadow_transactions "
                "WHERE profile_id = " + std::to_string(profile) + " AND hash_id = '" + hash +
                "' ORDER BY date, split_value DESC");
  }
  V ids(int profile = 1) {
    return rows("SELECT child_hash_id, shadow_value FROM shadow_transactions WHERE profile_id = " +
                std::to_string(profile) + " ORDER BY child_hash_id");
  }
};

TEST_F(Splitter, SplitPartsCarryTheParentsSign) {
  struct Case {
    std::string hash;
    double amount;
    long long split;
    V expected;
  };
  const std::vector<Case> cases = {
      {"s1", -100.50, 30, {"2024-02-10|NULL|NULL|-30.0|-30.0", "2024-02-10|NULL|NULL|-70.5|-70.5"}},
      {"s2", -100.50, -30, {"2024-02-10|NULL|NULL|-30.0|-30.0", "2024-02-10|NULL|NULL|-70.5|-70.5"}},
      {"s3", 20.0, -30, {"2024-02-10|NULL|NULL|30.0|30.0", "2024-02-10|NULL|NULL|-10.0|-10.0"}},
      {"s4", 0.0, 5, {"2024-02-10|NULL|NULL|5.0|5.0", "2024-02-10|NULL|NULL|-5.0|-5.0"}},
  };
  for (const auto& k : cases) parent(k.hash, "2024-02-10", k.amount, Value(k.split), Value());
  rebuild_consolidated();
  EXPECT_EQ(splitter().refresh_shadow_transactions(), 8);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.hash);
    EXPECT_EQ(shadow(k.hash), k.expected);
  }
  // The split amount is part of the id: 30 and -30 give different rows.
  Day day = std::chrono::sys_days{std::chrono::year{2024} / 2 / 10};
  EXPECT_EQ(TransactionSplitter::_child_hash_id("split", "s1", 1, day, "30"), sha256_hex("split|s1|1|2024-02-10|30"));
  EXPECT_EQ(rows("SELECT child_hash_id FROM shadow_transactions WHERE hash_id = 's2' AND split_value = -30"),
            V{sha256_hex("split|s2|1|2024-02-10|-30")});
  EXPECT_EQ(rows("SELECT child_hash_id FROM shadow_transactions WHERE hash_id = 's2' AND split_value = -70.5"),
            V{sha256_hex("split|s2|2|2024-02-10|-30")});
}

TEST_F(Splitter, InstalmentsStepByMonthFromTheParentsDay) {
  parent("a6", "2024-03-15", -600.0, Value(), Value(6));
  parent("j31", "2024-01-31", -90.0, Value(), Value(3));
  parent("zero", "2024-01-01", -10.0, Value(), Value(0));
  parent("many", "2024-01-01", -10.0, Value(), Value(361));
  parent("both", "2024-01-01", -10.0, Value(4), Value(2));
  rebuild_consolidated();
  splitter().refresh_shadow_transactions();
  EXPECT_EQ(shadow("a6"), (V{"2024-03-15|-100.0|6|NULL|-100.0", "2024-04-15|-100.0|6|NULL|-100.0",
                             "2024-05-15|-100.0|6|NULL|-100.0", "2024-06-15|-100.0|6|NULL|-100.0",
                             "2024-07-15|-100.0|6|NULL|-100.0", "2024-08-15|-100.0|6|NULL|-100.0"}));
  EXPECT_EQ(shadow("j31"), (V{"2024-01-31|-30.0|3|NULL|-30.0", "2024-02-29|-30.0|3|NULL|-30.0",
                              "2024-03-31|-30.0|3|NULL|-30.0"}));
  EXPECT_EQ(shadow("zero"), V{});
  EXPECT_EQ(shadow("many"), V{});
  EXPECT_EQ(shadow("both"), (V{"2024-01-01|NULL|NULL|-4.0|-4.0", "2024-01-01|NULL|NULL|-6.0|-6.0"}));
  // The instalment id has an empty last field.
  EXPECT_EQ(rows("SELECT child_hash_id FROM shadow_transactions WHERE hash_id = 'j31' AND date = '2024-02-29'"),
            V{sha256_hex("amortize|j31|2|2024-02-29|")});
}

TEST(SplitterRoutines, MonthSteppingAndDates) {
  using std::chrono::sys_days;
  using std::chrono::year;
  auto d = [](int y, unsigned m, unsigned dd) { return sys_days{year{y} / m / dd}; };
  EXPECT_EQ(TransactionSplitter::_add_months(d(2024, 1, 31), 1), d(2024, 2, 29));
  EXPECT_EQ(TransactionSplitter::_add_months(d(2023, 1, 31), 1), d(2023, 2, 28));
  EXPECT_EQ(TransactionSplitter::_add_months(d(2024, 11, 30), 3), d(2025, 2, 28));
  EXPECT_EQ(TransactionSplitter::_add_months(d(2024, 12, 31), 12), d(2025, 12, 31));
  EXPECT_EQ(TransactionSplitter::_add_months(d(2024, 3, 31), -1), d(2024, 2, 29));
  EXPECT_EQ(TransactionSplitter::_parse_date(Value(" 2024-02-29 10:00")), d(2024, 2, 29));
  EXPECT_EQ(TransactionSplitter::_parse_date(Value("3/5/2024")), d(2024, 3, 5));
  EXPECT_EQ(TransactionSplitter::_parse_date(Value("20240305")), d(2024, 3, 5));
  EXPECT_EQ(TransactionSplitter::_parse_date(Value("2023-02-29")), std::nullopt);
  EXPECT_EQ(TransactionSplitter::_parse_date(Value("  ")), std::nullopt);
  EXPECT_EQ(TransactionSplitter::_parse_date(Value()), std::nullopt);
}

TEST_F(Splitter, RebuildsAreRepeatableAndKeepToTheProfile) {
  parent("p", "2024-05-31", -300.0, Value(), Value(3));
  parent("q", "2024-05-01", -50.0, Value(20), Value());
  parent("p", "2024-05-31", -300.0, Value(), Value(2), 2);
  rebuild_consolidated(1);
  rebuild_consolidated(2);
  c().exec("CREATE TABLE IF NOT EXISTS unrealized_gains (profile_id INTEGER NOT NULL DEFAULT 1, hash_id TEXT NOT NULL, "
           "date TEXT, value REAL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (profile_id, hash_id));"
           "INSERT INTO unrealized_gains (profile_id, hash_id, date, value) VALUES (1, 'g1', ' 2024-05-02 ', 12.5),"
           "(1, '  ', '2024-05-03', 1.0)");
  EXPECT_EQ(splitter(2).refresh_shadow_transactions(), 2);
  EXPECT_EQ(splitter().refresh_shadow_transactions(), 6);
  auto first = ids();
  EXPECT_EQ(splitter().refresh_shadow_transactions(), 6);
  EXPECT_EQ(ids(), first);
  EXPECT_EQ(splitter().refresh_shadow_transactions_for_hashes({"p", " p ", "q", ""}), 5);
  EXPECT_EQ(ids(), first);
  EXPECT_EQ(rows("SELECT hash_id, date, unrealized_income, shadow_value FROM shadow_transactions WHERE child_hash_id = 'g1'"),
            (V{"g1|2024-05-02|12.5|12.5"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM shadow_transactions WHERE profile_id = 2"), V{"2"});
  // Profile 2 again leaves profile 1 as it was.
  splitter(2).refresh_shadow_transactions();
  EXPECT_EQ(ids(), first);
}

TEST_F(Splitter, AFailedFullRebuildKeepsTheOldRows) {
  parent("p", "2024-05-31", -300.0, Value(), Value(3));
  rebuild_consolidated();
  splitter().refresh_shadow_transactions();
  auto before = ids();
  parent("boom", "2024-06-01", -10.0, Value(5), Value());
  rebuild_consolidated();
  c().exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON shadow_transactions WHEN NEW.hash_id = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(splitter().refresh_shadow_transactions(), db::DbError);
  EXPECT_EQ(ids(), before);
}

TEST_F(Splitter, RebuildForParentsTouchesOnlyThem) {
  parent("p", "2024-05-31", -300.0, Value(), Value(3));
  parent("q", "2024-05-01", -50.0, Value(20), Value());
  rebuild_consolidated();
  splitter().refresh_shadow_transactions();
  // The person changes p to 2 months and clears q's split.
  c().exec("UPDATE amortize_transactions SET amortize_flag = 2 WHERE hash_id = 'p';"
           "DELETE FROM split_transactions WHERE hash_id = 'q';"
           "UPDATE all_actual_transactions SET amortize_flag = 2 WHERE hash_id = 'p';"
           "UPDATE all_actual_transactions SET split_transaction = NULL WHERE hash_id = 'q';");
  auto s = splitter();
  EXPECT_EQ(s.refresh_shadow_transactions_for_hashes({"p"}), 2);
  EXPECT_EQ(shadow("p"), (V{"2024-05-31|-150.0|2|NULL|-150.0", "2024-06-30|-150.0|2|NULL|-150.0"}));
  EXPECT_EQ(shadow("q").size(), 2u);  // not listed: untouched
  EXPECT_EQ(s.refresh_shadow_transactions_for_hashes({"q", "unknown"}), 0);
  EXPECT_EQ(shadow("q"), V{});
  // An empty list never opens the database.
  TransactionSplitter nowhere(dir_ / "missing" / "folder.db", 1);
  EXPECT_EQ(nowhere.refresh_shadow_transactions_for_hashes({}), 0);
  EXPECT_EQ(nowhere.refresh_shadow_transactions_for_hashes({" ", ""}), 0);
  EXPECT_TRUE(nowhere.get_derived_transactions_for_hashes({"  "}).empty());
}

TEST_F(Splitter, DerivedRowsOfParents) {
  parent("p", "2024-05-31", -300.0, Value(), Value(2));
  parent("q", "2024-05-01", -50.0, Value(20), Value());
  rebuild_consolidated();
  auto s = splitter();
  s.refresh_shadow_transactions();
  std::string child = TransactionSplitter::_child_hash_id("amortize", "p", 2, std::chrono::sys_days{std::chrono::year{2024} / 6 / 30});
  c().execute("INSERT INTO shadow_transfer_transactions (profile_id, child_hash_id, transfer_flag) VALUES (1, ?, 1)", child);
  auto got = s.get_derived_transactions_for_hashes({"q", "p", "p"});
  V lines;
  for (const auto& r : got)
    lines.push_back(r.row_id.substr(0, 7) + " " + r.account_type.value_or("-") + " " + r.date.value_or("-") + " " +
                    format_float(r.amount.value_or(0)) + " " + r.description.value_or("-") + " " +
                    r.income_or_expense.value_or("-") + " " + r.is_transfer.text().value_or("-") + " " +
                    std::to_string(r.is_shadow));
  // The two parts of one day follow their row ids.
  EXPECT_LT(got[2].row_id, got[3].row_id);
  std::sort(lines.begin() + 2, lines.begin() + 4);
  EXPECT_EQ(lines, (V{"parent: credit_card 2024-05-01 -50.0 tx q expense 0 0",
                      "parent: credit_card 2024-05-31 -300.0 tx p expense 0 0",
                      "shadow: shadow 2024-05-01 -20.0 Split Transaction expense 0 1",
                      "shadow: shadow 2024-05-01 -30.0 Split Transaction expense 0 1",
                      "shadow: shadow 2024-05-31 -150.0 Amortized Transaction expense 0 1",
                      "shadow: shadow 2024-06-30 -150.0 Amortized Transaction expense 1 1"}));
  EXPECT_EQ(got[5].row_id, "shadow:" + child);
  EXPECT_EQ(got[0].split_transaction, Value(20));
  // Marks cleared: nothing for that parent.
  c().exec("UPDATE all_actual_transactions SET split_transaction = NULL WHERE hash_id = 'q';"
           "DELETE FROM split_transactions WHERE hash_id = 'q'");
  s.refresh_shadow_transactions_for_hashes({"q"});
  EXPECT_TRUE(s.get_derived_transactions_for_hashes({"q"}).empty());
}

std::string flow_key(int profile, int n) {
  std::string k = "f";
  k += std::to_string(profile);
  k += '_';
  k += std::to_string(n);
  return k;
}

class Gains : public testing::DerivedFixture {
 protected:
  std::int64_t refresh(int profile = 1) {
    return UnrealizedGainsDetector(db(), profile, shipped_config()).refresh_unrealized_gains();
  }
  V gains(int profile = 1) {
    return rows("SELECT date, value FROM unrealized_gains WHERE profile_id = " + std::to_string(profile) +
                " ORDER BY date");
  }
};

// A balance day's gain is its change since the previous balance day less the
// flows since that day (the day itself included): a deposit between two
// statements is no gain, and nothing before or on the first balance day is.
TEST_F(Gains, BalanceChangesNetOfTheFlowsSinceThePreviousBalanceDay) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, double>> balances;
    std::vector<std::tuple<std::string, double, Value>> flows;
    V expected;
  };
  const std::vector<Case> cases = {
      {"a deposit", {{"2024-05-02", 500}, {"2024-05-03", 800}}, {{"2024-05-03", 200, Value()}},
       {"2024-05-02|0.0", "2024-05-03|100.0"}},
      {"a purchase is a trade", {{"2024-05-02", 500}, {"2024-05-03", 800}}, {{"2024-05-03", 200, Value("Buy ")}},
       {"2024-05-02|0.0", "2024-05-03|300.0"}},
      {"a dividend is a flow", {{"2024-05-02", 500}, {"2024-05-03", 800}}, {{"2024-05-03", 12, Value("dividend")}},
       {"2024-05-02|0.0", "2024-05-03|288.0"}},
      {"a flow without a balance that day", {{"2024-05-02", 500}, {"2024-05-03", 800}},
       {{"2024-05-04", 50, Value()}}, {"2024-05-02|0.0", "2024-05-03|300.0"}},
      {"a deposit between two balance days", {{"2024-05-02", 500}, {"2024-05-05", 800}},
       {{"2024-05-03", 200, Value("Deposit")}}, {"2024-05-02|0.0", "2024-05-05|100.0"}},
      {"flows before and on the first balance day enter no gain", {{"2024-05-02", 500}, {"2024-05-03", 800}},
       {{"2024-05-01", 50, Value("Deposit")}, {"2024-05-02", 40, Value("Deposit")}}, {"2024-05-02|0.0", "2024-05-03|300.0"}},
      {"a change spanning days", {{"2024-05-01", 100}, {"2024-05-05", 130}}, {}, {"2024-05-01|0.0", "2024-05-05|30.0"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    int profile = static_cast<int>(i) + 1;
    for (const auto& [day, value] : cases[i].balances) balance_statement(Value(day), Value(value), profile);
    int n = 0;
    for (const auto& [day, amount, action] : cases[i].flows)
      investment(flow_key(profile, n++), Value(day), Value(amount), action, profile);
    EXPECT_EQ(refresh(profile), static_cast<std::int64_t>(cases[i].balances.size()));
    EXPECT_EQ(gains(profile), cases[i].expected);
  }
}

// Two brokerages: Alpha's quarter-end statements (10,000 / 11,200 / 11,500 /
// 23,800, deposits of 1,000 on 30 June and 12,000 on 31 December) and Beta's
// of 15 April and 15 October (5,000 / 5,250). Each gains on its own days:
// Alpha 0, 11,200 - 10,000 - 1,000 = 200, 300, 23,800 - 11,500 - 12,000 =
// 300; Beta 0, 250. A year of 1,050, one row per day; going from one
// account's balance to the other's is no gain.
TEST_F(Gains, EachInstitutionGainsOnItsOwnBalanceDays) {
  for (const auto& [day, value] : std::vector<std::pair<std::string, double>>{
           {"2025-03-31", 10000}, {"2025-06-30", 11200}, {"2025-09-30", 11500}, {"2025-12-31", 23800}})
    balance_statement(Value(day), Value(value), 1, "Alpha Broker");
  balance_statement(Value("2025-04-15"), Value(5000.0), 1, "Beta Broker");
  balance_statement(Value("2025-10-15"), Value(5250.0), 1, " beta broker ");  // the same institution
  investment("d1", Value("2025-06-30"), Value(1000.0), Value("Deposit"), 1, "Alpha Broker");
  investment("d2", Value("2025-12-31"), Value(12000.0), Value("Deposit"), 1, "ALPHA BROKER");
  EXPECT_EQ(refresh(), 6);
  EXPECT_EQ(gains(), (V{"2025-03-31|0.0", "2025-04-15|0.0", "2025-06-30|200.0", "2025-09-30|300.0",
                        "2025-10-15|250.0", "2025-12-31|300.0"}));
  EXPECT_EQ(rows("SELECT SUM(value) FROM unrealized_gains WHERE profile_id = 1"), V{"1050.0"});
  EXPECT_EQ(rows("SELECT hash_id FROM unrealized_gains WHERE date = '2025-10-15'"),
            V{UnrealizedGainsDetector::_hash_for_day("2025-10-15")});

  // The net cash flow by month: the gains and the two deposits (the single
  // account series gave -5,000 in April, 6,200 in June, -6,250 in October
  // and 18,550 in December).
  TransactionSplitter(db(), 1).refresh_shadow_transactions();
  std::map<std::string, double> by_month;
  for (const auto& d : summarizer()->get_total_income_by_day()) by_month[d.day.substr(0, 7)] += d.value;
  V months;
  for (const auto& [month, value] : by_month) months.push_back(month + "=" + format_float(value));
  EXPECT_EQ(months, (V{"2025-03=0.0", "2025-04=0.0", "2025-06=1200.0", "2025-09=300.0", "2025-10=250.0",
                       "2025-12=12300.0"}));
}

// Flows of an institution that has no balance statements: beside one
// institution with balances they are its flows (as the bank link names its
// rows otherwise than a statement upload); beside two, no balance shows what
// they moved and they enter no gain.
TEST_F(Gains, FlowsOfAnInstitutionWithoutBalances) {
  // Profile 1: Alpha alone, 500 then 800; Gamma's deposit of 200 on the
  // second day: 800 - 500 - 200 = 100.
  balance_statement(Value("2024-05-02"), Value(500.0), 1, "Alpha");
  balance_statement(Value("2024-05-03"), Value(800.0), 1, "Alpha");
  investment("g1", Value("2024-05-03"), Value(200.0), Value(), 1, "Gamma");
  EXPECT_EQ(refresh(1), 2);
  EXPECT_EQ(gains(1), (V{"2024-05-02|0.0", "2024-05-03|100.0"}));
  // Profile 2: Alpha and Beta; Gamma's 200 is nobody's: 300 + (60 - 40) = 320.
  balance_statement(Value("2024-05-02"), Value(500.0), 2, "Alpha");
  balance_statement(Value("2024-05-03"), Value(800.0), 2, "Alpha");
  balance_statement(Value("2024-05-02"), Value(40.0), 2, "Beta");
  balance_statement(Value("2024-05-03"), Value(60.0), 2, "Beta");
  investment("g2", Value("2024-05-03"), Value(200.0), Value(), 2, "Gamma");
  EXPECT_EQ(refresh(2), 2);
  EXPECT_EQ(gains(2), (V{"2024-05-02|0.0", "2024-05-03|320.0"}));
}

// The Sample's brokerage is one institution: its gains are exactly the
// figures of one balance series (every balance day's change since the day
// before less the day's flows other than trades). By hand from the files:
// 18 November 2026, 43,306.30 - 42,318.19 - the deposit of 1,414.16 =
// -426.05; 19 November, 42,916.88 - 43,306.30 = -389.42 (the day's Buy is a
// trade). The count, total and digest of every row ("day|gain" lines, six
// decimals) are those of the one balance series worked out in decimal from
// the two files outside the program: gains are kept to the cent, so no row
// carries the binary residue of its subtractions (a "-0.000000" day).
TEST_F(Gains, TheSamplesOneBrokerageGivesTheSameFiguresToTheCent) {
  const std::filesystem::path files = std::filesystem::path(CORVANE_TEST_DATA).parent_path().parent_path().parent_path() /
                                      "sample_data";
  {
    DatabaseInsertManager m(db(), shipped_config(), 1);
    m.import_statement(AccountType::InvestmentAccount, "Charles_Schwab", files / "investment_transactions.csv");
    m.import_statement(AccountType::InvestmentAccountBalanceStatement, "Charles_Schwab",
                       files / "investment_balances.csv");
    m.close();
  }
  const std::int64_t days = refresh();
  EXPECT_EQ(rows("SELECT value FROM unrealized_gains WHERE date IN ('2026-11-18', '2026-11-19') ORDER BY date"),
            (V{"-426.05", "-389.42"}));
  std::string all;
  for (const auto& r : rows("SELECT date || '|' || printf('%.6f', value) FROM unrealized_gains ORDER BY date"))
    all += r + "\n";
  EXPECT_EQ(std::to_string(days) + " " + rows("SELECT printf('%.2f', SUM(value)) FROM unrealized_gains")[0] + " " +
                sha256_hex(all),
            "745 -6155.11 b6d7f6e493e59bae9f19e45335e9cf42e43e42c706f137149ca0dcc889213396");
}

TEST_F(Gains, IdsAreRepeatableAndProfilesStayApart) {
  balance_statement(Value("2024-05-02"), Value(500.0), 1);
  balance_statement(Value("2024-05-03"), Value(510.0), 1);
  balance_statement(Value("2024-05-03"), Value(70.0), 2);
  refresh(1);
  refresh(2);
  auto first = rows("SELECT profile_id, hash_id, date, value FROM unrealized_gains ORDER BY profile_id, date");
  refresh(1);
  EXPECT_EQ(rows("SELECT profile_id, hash_id, date, value FROM unrealized_gains ORDER BY profile_id, date"), first);
  const std::string id = UnrealizedGainsDetector::_hash_for_day("2024-05-03");
  EXPECT_EQ(id, sha256_hex("unrealized|2024-05-03"));
  EXPECT_EQ(rows("SELECT profile_id FROM unrealized_gains WHERE hash_id = '" + id + "' ORDER BY profile_id"),
            (V{"1", "2"}));
  // No balance statements any more: the profile's rows go, the other's stay.
  c().exec("DELETE FROM investment_account_balance_statement WHERE profile_id = 1");
  EXPECT_EQ(refresh(1), 0);
  EXPECT_EQ(gains(1), V{});
  EXPECT_EQ(gains(2), (V{"2024-05-03|0.0"}));
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE name = 'idx_unrealized_gains_profile_date'"),
            V{"idx_unrealized_gains_profile_date"});
}

TEST_F(Gains, GainCopiesReachTheViewThroughTheShadowRebuild) {
  balance_statement(Value("2024-05-02"), Value(500.0));
  balance_statement(Value("2024-05-03"), Value(800.0));
  refresh();
  TransactionSplitter(db(), 1).refresh_shadow_transactions();
  const std::string id = UnrealizedGainsDetector::_hash_for_day("2024-05-03");
  EXPECT_EQ(rows("SELECT account_type, description, income_or_expense, amount, hash_id = child_hash_id FROM "
                 "all_transactions WHERE child_hash_id = '" + id + "'"),
            (V{"shadow|Unrealized Gains|investments net income|300.0|1"}));
}

}  // namespace
}  // namespace corvane::ledger
