#include "ledger/transfer_matching.h"

#include "derived_fixture.h"
#include "ledger_test_support.h"

namespace corvane::ledger {
namespace {

using testing::columns_of;
using testing::shipped_config;
using testing::V;

TEST(TransferAmountKey, RoundsTheScaledAmountHalfToEven) {
  struct Case {
    double amount;
    int decimals;
    std::int64_t key;
  };
  const Case cases[] = {
      {250.00, 1, 2500},  {-250.04, 1, 2500}, {250.06, 1, 2501}, {0.25, 1, 2},   {0.75, 1, 8},
      {2.25, 1, 22},      {-2.35, 1, 24},     {1.05, 1, 10},     {4.50, 1, 45},  {12.5, 0, 12},
      {13.5, 0, 14},      {-0.05, 1, 0},      {0.15, 1, 2},      {99.995, 2, 10000}, {1234.0, -2, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    ASSERT_EQ(transfer_amount_key(c.amount, c.decimals), c.key);
  }
  EXPECT_DOUBLE_EQ(transfer_amount_from_key(2500, 1), 250.0);
  EXPECT_EQ(transfer_amount_key(std::numeric_limits<double>::infinity(), 1), std::nullopt);
  EXPECT_EQ(transfer_amount_key(1e300, 1), std::nullopt);
  EXPECT_THROW(transfer_amount_key(1.0, 12), std::invalid_argument);
}

class TransferMatching : public testing::DerivedFixture {
 protected:
  TransferRefreshResult refresh(int profile = 1) { return summarizer(profile)->refresh_transfer_transactions(); }
  V flags(int profile = 1) {
    return rows("SELECT hash_id, transfer_flag, auto_transfer_flag, manual_transfer, manual_transfer_removal "
                "FROM transfer_transactions WHERE profile_id = " + std::to_string(profile) + " ORDER BY hash_id");
  }
  V pairs(int profile = 1) {
    return rows("SELECT left_hash_id, left_account_type, right_hash_id, right_account_type, amount_abs_round, "
                "left_date, right_date, days_diff FROM transfer_transaction_matches WHERE profile_id = " +
                std::to_string(profile) + " ORDER BY left_hash_id, right_hash_id");
  }
  V detailed(int profile = 1) {
    return rows("SELECT hash_id, account_type, institution_name, date, amount FROM transfer_transactions_detailed "
                "WHERE profile_id = " + std::to_string(profile) + " ORDER BY hash_id");
  }
  // The person's own mark, as the mark request writes it.
  void mark(const std::string& hash, bool is_transfer, int profile = 1) {
    c().execute(
        "INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag, manual_transfer, auto_transfer_flag, "
        "manual_transfer_removal) VALUES (?, ?, ?, ?, 0, ?) ON CONFLICT (profile_id, hash_id) DO UPDATE SET "
        "transfer_flag = excluded.transfer_flag, manual_transfer = excluded.manual_transfer, "
        "manual_transfer_removal = excluded.manual_transfer_removal",
        profile, hash, is_transfer ? 1 : 0, is_transfer ? 1 : 0, is_transfer ? 0 : 1);
  }
};

TEST_F(TransferMatching, PairsEqualRoundedAmountsWithinTheDayWindow) {
  checking("a_chk", Value("2024-03-01"), Value(-250.04));
  card("b_card", Value("2024-03-04"), Value(250.00));  // 3 days later
  checking("c_chk", Value("2024-04-01"), Value(-80.0));
  card("d_card", Value("2024-04-06"), Value(80.0));  // 5 days: inside the window
  checking("e_chk", Value("2024-05-01"), Value(-90.0));
  card("f_card", Value("2024-05-07"), Value(90.0));  // 6 days: outside
  checking("g_chk", Value("2024-06-01"), Value(-250.06));
  card("h_card", Value("2024-06-01"), Value(250.00));  // 250.1 against 250.0
  // Two purchases of about the same size, one from each account, and a
  // refund: money that did not move between the two accounts.
  checking("i_chk", Value("2024-07-01"), Value(-4.50));
  card("j_card", Value("2024-07-01"), Value(-4.50));
  checking("k_chk", Value("2024-08-01"), Value(-91.65), Value(), 1, "KROGER");
  card("l_card", Value("2024-08-05"), Value(-91.57), 1, "WALGREENS");
  checking("m_chk", Value("2024-09-01"), Value(12.0));
  card("n_card", Value("2024-09-01"), Value(12.0));
  checking("o_chk", Value("2024-10-01"), Value(0.0));
  card("p_card", Value("2024-10-01"), Value(0.0));
  // Money into the card from checking pairs whichever side is which.
  checking("q_chk", Value("2024-11-01"), Value(30.0));
  card("r_card", Value("2024-11-02"), Value(-30.0));
  auto r = refresh();
  EXPECT_EQ(r.match_pairs, 3);
  EXPECT_EQ(r.flagged_transactions, 6);
  EXPECT_EQ(pairs(), (V{"a_chk|checking_account|b_card|credit_card|250.0|2024-03-01|2024-03-04|3",
                        "c_chk|checking_account|d_card|credit_card|80.0|2024-04-01|2024-04-06|5",
                        "q_chk|checking_account|r_card|credit_card|30.0|2024-11-01|2024-11-02|1"}));
  EXPECT_EQ(detailed(), (V{"a_chk|checking_account|Bank|2024-03-01|-250.04", "b_card|credit_card|Card|2024-03-04|250.0",
                           "c_chk|checking_account|Bank|2024-04-01|-80.0", "d_card|credit_card|Card|2024-04-06|80.0",
                           "q_chk|checking_account|Bank|2024-11-01|30.0", "r_card|credit_card|Card|2024-11-02|-30.0"}));
  // Both rows of a pair are flagged, and the consolidated rows follow.
  EXPECT_EQ(flags(), (V{"a_chk|1|1|0|0", "b_card|1|1|0|0", "c_chk|1|1|0|0", "d_card|1|1|0|0", "q_chk|1|1|0|0",
                        "r_card|1|1|0|0"}));
  EXPECT_EQ(rows("SELECT hash_id FROM all_actual_transactions WHERE is_transfer = 1 ORDER BY hash_id"),
            (V{"a_chk", "b_card", "c_chk", "d_card", "q_chk", "r_card"}));
  EXPECT_EQ(columns_of(c(), "transfer_transaction_matches"),
            (V{"profile_id INTEGER PK1", "left_hash_id TEXT PK2", "left_account_type TEXT", "right_hash_id TEXT PK3",
               "right_account_type TEXT", "amount_abs_round REAL", "left_date TEXT", "right_date TEXT",
               "days_diff INTEGER", "refreshed_at TEXT"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM transfer_transaction_matches WHERE refreshed_at GLOB "
                 "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            V{"3"});
}

TEST_F(TransferMatching, ManyToManyAcrossAccountTypesButNeverWithinOne) {
  checking("m_chk", Value("2024-01-10"), Value(-100.0));
  checking("n_chk", Value("2024-01-10"), Value(-100.0), Value(), 1, "second");
  card("p_card", Value("2024-01-08"), Value(100.0));
  investment("q_inv", Value("2024-01-12"), Value(100.0));
  // A purchase in the brokerage of the size the checking rows sent out: both
  // are money leaving, never a pair.
  investment("s_inv", Value("2024-01-14"), Value(-100.0), Value("Buy"));
  card("t_card", Value("2024-01-14"), Value(-100.0));
  card("z_card", Value("2024-01-11"), Value(55.0));
  card("y_card", Value("2024-01-11"), Value(-55.0), 1, "same size, same type");
  auto r = refresh();
  // card-checking: p-m, p-n; investment-checking: q-m, q-n; investment-card: q-t.
  EXPECT_EQ(r.match_pairs, 5);
  EXPECT_EQ(r.flagged_transactions, 5);
  EXPECT_EQ(pairs(), (V{"m_chk|checking_account|p_card|credit_card|100.0|2024-01-10|2024-01-08|2",
                        "m_chk|checking_account|q_inv|investment_account|100.0|2024-01-10|2024-01-12|2",
                        "n_chk|checking_account|p_card|credit_card|100.0|2024-01-10|2024-01-08|2",
                        "n_chk|checking_account|q_inv|investment_account|100.0|2024-01-10|2024-01-12|2",
                        "q_inv|investment_account|t_card|credit_card|100.0|2024-01-12|2024-01-14|2"}));
}

// Checking accounts at two institutions: money out of one and into the
// other pairs, each row once, the closest days first; rows of one
// institution never pair, whatever their signs.
TEST_F(TransferMatching, CheckingPairsAcrossInstitutionsEachRowOnce) {
  checking("a_out", Value("2024-02-01"), Value(-500.0), Value(), 1, "TRANSFER TO SAVINGS", "First Bank");
  checking("b_in", Value("2024-02-03"), Value(500.0), Value(), 1, "TRANSFER FROM CHECKING", "Credit Union");
  // A second 500 into the credit union, one day after the first: it is the
  // closer one, so it takes a_out, and b_in is left without a partner.
  checking("c_in", Value("2024-02-02"), Value(500.0), Value(), 1, "DEPOSIT", "Credit Union");
  // One institution: a purchase and its refund of the same size.
  checking("d_buy", Value("2024-03-10"), Value(-45.0), Value(), 1, "GYM MEMBERSHIP", "First Bank");
  checking("e_refund", Value("2024-03-11"), Value(45.0), Value(), 1, "GYM REFUND", "First Bank");
  // Two rows out of one bank and two into the other: two pairs.
  checking("f_out", Value("2024-04-01"), Value(-75.0), Value(), 1, "TO CU 1", "First Bank");
  checking("g_out", Value("2024-04-01"), Value(-75.0), Value(), 1, "TO CU 2", "First Bank");
  checking("h_in", Value("2024-04-02"), Value(75.0), Value(), 1, "FROM BANK 1", "Credit Union");
  checking("i_in", Value("2024-04-03"), Value(75.0), Value(), 1, "FROM BANK 2", "Credit Union");
  auto r = refresh();
  EXPECT_EQ(r.match_pairs, 3);
  EXPECT_EQ(r.flagged_transactions, 6);
  // f_out and g_out tie with h_in (1 day): the first stored, f_out, takes it.
  EXPECT_EQ(pairs(), (V{"a_out|checking_account|c_in|checking_account|500.0|2024-02-01|2024-02-02|1",
                        "f_out|checking_account|h_in|checking_account|75.0|2024-04-01|2024-04-02|1",
                        "g_out|checking_account|i_in|checking_account|75.0|2024-04-01|2024-04-03|2"}));
  EXPECT_EQ(rows("SELECT hash_id FROM all_actual_transactions WHERE is_transfer = 1 ORDER BY hash_id"),
            (V{"a_out", "c_in", "f_out", "g_out", "h_in", "i_in"}));
}

// Checking rows alone: a row without an institution counts as one of its
// own, so it pairs with a named one (stored first or second); rows of one
// institution never pair.
TEST_F(TransferMatching, CheckingRowsAloneWithoutAnInstitutionPairWithANamedOne) {
  // Profile 1 stores the unnamed row first, profile 2 second.
  for (int profile : {1, 2}) {
    SCOPED_TRACE(profile);
    checking("a_out", Value("2024-02-01"), Value(-500.0), Value(), profile, "TRANSFER OUT", "First Bank");
    checking("b_in", Value("2024-02-02"), Value(500.0), Value(), profile, "TRANSFER IN", "Credit Union");
    checking("c_buy", Value("2024-03-10"), Value(-45.0), Value(), profile, "GYM", "First Bank");
    checking("d_refund", Value("2024-03-11"), Value(45.0), Value(), profile, "GYM REFUND", "First Bank");
    c().execute("UPDATE statement_checking_account_transactions SET institution_name = NULL WHERE profile_id = ? "
                "AND hash_id = ?",
                profile, profile == 1 ? "a_out" : "b_in");
    EXPECT_EQ(refresh(profile).match_pairs, 1);
    EXPECT_EQ(rows("SELECT hash_id FROM all_actual_transactions WHERE is_transfer = 1 AND profile_id = " +
                   std::to_string(profile) + " ORDER BY hash_id"),
              (V{"a_out", "b_in"}));
  }
}

TEST_F(TransferMatching, MergeKeepsManualMarksAndUnmarks) {
  checking("a", Value("2024-03-01"), Value(-50.0));
  card("b", Value("2024-03-02"), Value(50.0));
  checking("c", Value("2024-03-01"), Value(-70.0));
  card("d", Value("2024-03-02"), Value(70.0));
  checking("e", Value("2024-03-10"), Value(-5.0));
  checking("x", Value("2024-03-01"), Value(-50.0), Value(), 2);
  card("y", Value("2024-03-01"), Value(50.0), 2);
  refresh(2);
  refresh();
  mark("a", false);  // the person says: not a transfer
  mark("e", true);   // and this one is
  refresh();
  EXPECT_EQ(flags(), (V{"a|0|1|0|1", "b|1|1|0|0", "c|1|1|0|0", "d|1|1|0|0", "e|1|0|1|0"}));
  EXPECT_EQ(rows("SELECT hash_id, is_transfer FROM all_actual_transactions WHERE profile_id = 1 ORDER BY hash_id"),
            (V{"a|0", "b|1", "c|1", "d|1", "e|1"}));

  // d goes away: c no longer matches; a, e keep the person's choice.
  c().exec("DELETE FROM statement_credit_card_transactions WHERE hash_id = 'd'");
  auto r = refresh();
  EXPECT_EQ(r.match_pairs, 1);
  EXPECT_EQ(flags(), (V{"a|0|1|0|1", "b|1|1|0|0", "c|0|0|0|0", "d|0|0|0|0", "e|1|0|1|0"}));
  EXPECT_EQ(rows("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND is_transfer = 1 "
                 "ORDER BY hash_id"),
            (V{"b", "e"}));
  // Profile 2 was never touched.
  EXPECT_EQ(flags(2), (V{"x|1|1|0|0", "y|1|1|0|0"}));
  EXPECT_EQ(pairs(2).size(), 1u);
}

TEST_F(TransferMatching, AProfileWithoutTransactionsClearsItsMatches) {
  checking("a", Value("2024-03-01"), Value(-50.0));
  card("b", Value("2024-03-02"), Value(50.0));
  refresh();
  mark("b", true);
  c().exec("DELETE FROM statement_checking_account_transactions; DELETE FROM statement_credit_card_transactions;");
  auto r = refresh();
  EXPECT_EQ(r.match_pairs, 0);
  EXPECT_EQ(r.flagged_transactions, 0);
  EXPECT_EQ(pairs(), V{});
  EXPECT_EQ(detailed(), V{});
  EXPECT_EQ(flags(), (V{"a|0|0|0|0", "b|1|0|1|0"}));
}

TEST(TransferMatchingLegacy, AnOlderFlagTableGetsTheFlagAlone) {
  corvane::testing::TempDir dir;
  auto path = dir / "old.db";
  {
    db::Connection c(path);
    c.exec("CREATE TABLE transfer_transactions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
           "profile_id INTEGER NOT NULL DEFAULT 1, hash_id TEXT, transfer_flag BOOLEAN)");
    c.exec("INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag) VALUES (1, 'b', 0), (1, 'old', 1)");
  }
  {
    DatabaseManager(path, shipped_config(), 1).close();
    db::Connection c(path);
    c.exec("INSERT INTO statement_checking_account_transactions (profile_id, date, amount, description, hash_id) "
           "VALUES (1, '2024-01-01', -20.0, 'x', 'a');"
           "INSERT INTO statement_credit_card_transactions (profile_id, date, amount, description, hash_id) "
           "VALUES (1, '2024-01-01', 20.0, 'y', 'b')");
  }
  DataSummarizer s(path, shipped_config(), 1);
  EXPECT_EQ(s.refresh_transfer_transactions().match_pairs, 1);
  db::Connection c(path);
  EXPECT_EQ(testing::rows_of(c, "SELECT hash_id, transfer_flag FROM transfer_transactions ORDER BY hash_id"),
            (V{"a|1", "b|1", "old|1"}));
}

}  // namespace
}  // namespace corvane::ledger
