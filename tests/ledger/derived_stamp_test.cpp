// Transfer matching skipped when nothing it reads or writes has changed: every
// change to its inputs or outputs, by this program or by another writer, and
// every run cut short makes it run again, and what it then leaves equals what
// a full run leaves. The mark of what a held answer was read from stands
// until one of its rows changes or a later read marks it anew.
#include "ledger/derived_stamp.h"

#include <functional>

#include "ledger/accounting_engine.h"

#include "derived_fixture.h"
#include "ledger/refresh_state.h"
#include "ledger_test_support.h"

namespace corvane::ledger {
namespace {

using testing::V;

class TransferStamp : public testing::DerivedFixture {
 protected:
  // Matching stamps its rows with the time to the second; a pinned clock keeps
  // a full run that crosses a second from reading as another writer's change.
  corvane::testing::ClockGuard clock_{std::chrono::sys_seconds{
      std::chrono::sys_days{std::chrono::year{2024} / std::chrono::June / 1}.time_since_epoch() + std::chrono::hours{12}}};

  TransferStamp() {
    checking("a_chk", Value("2024-03-01"), Value(-250.0));
    card("b_card", Value("2024-03-02"), Value(250.0));
    checking("c_chk", Value("2024-04-01"), Value(-80.0));
    card("d_card", Value("2024-04-03"), Value(80.0));
    checking("e_chk", Value("2024-05-01"), Value(-31.0));
  }
  bool run(int profile = 1) { return derived_stamp::refresh_transfers_unless_current(db(), profile); }
  // Everything matching writes, as rows.
  V derived(int profile = 1) {
    const std::string p = std::to_string(profile);
    V out = rows("SELECT hash_id, transfer_flag, auto_transfer_flag, manual_transfer, manual_transfer_removal FROM "
                 "transfer_transactions WHERE profile_id = " + p + " ORDER BY hash_id");
    for (const auto& r :
         rows("SELECT left_hash_id, right_hash_id, amount_abs_round, days_diff FROM transfer_transaction_matches "
              "WHERE profile_id = " + p + " ORDER BY left_hash_id, right_hash_id"))
      out.push_back("pair " + r);
    for (const auto& r : rows("SELECT hash_id, is_transfer FROM all_actual_transactions WHERE profile_id = " + p +
                              " ORDER BY hash_id"))
      out.push_back("row " + r);
    return out;
  }
  // What a full run leaves, whatever the stamp says.
  V full_run(int profile = 1) {
    summarizer(profile)->refresh_transfer_transactions();
    return derived(profile);
  }
  void mark(const std::string& hash, int manual, int removal) {
    c().execute(
        "INSERT INTO transfer_transactions (profile_id, hash_id, transfer_flag, manual_transfer, auto_transfer_flag, "
        "manual_transfer_removal) VALUES (1, ?, ?, ?, 0, ?) ON CONFLICT (profile_id, hash_id) DO UPDATE SET "
        "transfer_flag = excluded.transfer_flag, manual_transfer = excluded.manual_transfer, "
        "manual_transfer_removal = excluded.manual_transfer_removal",
        hash, manual && !removal ? 1 : 0, manual, removal);
  }
};

TEST_F(TransferStamp, ASecondRunOnUnchangedRowsIsSkippedAndLeavesEveryRowAsItWas) {
  EXPECT_TRUE(run());
  const V first = derived();
  EXPECT_NE(std::find(first.begin(), first.end(), "pair a_chk|b_card|250.0|1"), first.end());
  const V stamps = rows("SELECT profile_id, name FROM derived_input_stamps");
  EXPECT_EQ(stamps, (V{"1|transfer_matching"}));
  EXPECT_FALSE(run());
  EXPECT_FALSE(run());
  EXPECT_EQ(derived(), first);
  EXPECT_EQ(full_run(), first);
}

TEST_F(TransferStamp, EveryChangeOfWhatMatchingReadsOrWritesMakesItRunAgainAndItsRowsEqualAFullRun) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool matches_again = true;  // else only the consolidated rows are rebuilt
  };
  const Case cases[] = {
      {"an import: a new statement row, the combined rows rebuilt by the next manager",
       [this] {
         card("f_card", Value("2024-05-02"), Value(31.0));
         DatabaseManager(db(), {}, Value(1)).close();
       }},
      {"another writer edits a combined amount",
       [this] {
         c().execute("UPDATE checking_account_transactions SET amount = -81.0 WHERE hash_id = 'c_chk'");
       }},
      {"another writer deletes a combined row",
       [this] { c().execute("DELETE FROM credit_card_transactions WHERE hash_id = 'b_card'"); }},
      {"the person unmarks a matched pair", [this] { mark("a_chk", 0, 1); }},
      {"the person marks a row", [this] { mark("e_chk", 1, 0); }},
      {"a match row removed", [this] { c().exec("DELETE FROM transfer_transaction_matches"); }},
      {"an automatic flag cleared",
       [this] { c().exec("UPDATE transfer_transactions SET auto_transfer_flag = 0"); }},
      {"a consolidated transfer flag cleared",
       [this] { c().exec("UPDATE all_actual_transactions SET is_transfer = 0"); }, false},
      {"the marks forgotten", [this] { refresh_state::forget_all(c()); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    run();
    ASSERT_FALSE(run());  // current before the change
    k.change();
    EXPECT_EQ(run(), k.matches_again);
    const V after = derived();
    EXPECT_EQ(full_run(), after);
    EXPECT_FALSE(run());
  }
}

TEST_F(TransferStamp, ABulkRewriteOfTheCombinedRowsWithoutTriggersIsSeen) {
  card("g_card", Value("2023-01-01"), Value(5.0));
  DatabaseManager(db(), {}, Value(1)).close();
  EXPECT_TRUE(run());
  EXPECT_TRUE(run(2));
  // Enough checking rows for their combined rebuild to drop its change
  // triggers; the card rows stay as they are.
  for (std::size_t i = 0; i < refresh_state::BULK_ROWS + 10; ++i)
    checking("bulk" + std::to_string(i), Value("2023-01-01"), Value(-1.0 - static_cast<double>(i)));
  DatabaseManager(db(), {}, Value(1)).close();
  EXPECT_TRUE(run());
  const V after = derived();
  EXPECT_NE(std::find(after.begin(), after.end(), "pair bulk4|g_card|5.0|0"), after.end());
  EXPECT_EQ(full_run(), after);
  // Only profile 1's rows were rewritten: profile 2's result stands.
  EXPECT_FALSE(run(2));
}

TEST_F(TransferStamp, ARunCutShortOrAnotherProfilesChangeNeverVouchesForStaleRows) {
  EXPECT_TRUE(run());
  EXPECT_TRUE(run(2));
  // The process ends between an import's commit and the matching after it.
  card("h_card", Value("2024-05-01"), Value(31.0));
  DatabaseManager(db(), {}, Value(1)).close();
  // A run that began (it sets the mark and drops the stamp in one
  // transaction) and was cut short before it stored its stamp.
  {
    db::Transaction tx(c());
    derived_stamp::forget(c(), 1, derived_stamp::TRANSFER_MATCHING);
    refresh_state::mark_current(c(), 1, refresh_state::Scope::TransferInputs);
    tx.commit();
  }
  EXPECT_FALSE(run(2));  // profile 2 is untouched
  EXPECT_TRUE(run());
  const V after = derived();
  EXPECT_NE(std::find(after.begin(), after.end(), "pair e_chk|h_card|31.0|0"), after.end());
  EXPECT_EQ(full_run(), after);
}

// What a warm-up held in memory stays current under its token while none of
// the rows it was read from changes: a write to any of them, by this program
// or another, or a later warm-up's own mark ends it; another profile's rows
// and a manager that changes nothing do not.
TEST_F(TransferStamp, AHeldReadsTokenStandsUntilItsRowsChangeOrALaterMarkReplacesIt) {
  using refresh_state::Scope;
  DatabaseManager(db(), {}, Value(1)).close();
  auto mark = [&] { return refresh_state::mark_current_with_token(c(), 1, Scope::HeldReads); };
  auto current = [&](const std::string& token) {
    return refresh_state::is_current_with_token(c(), 1, Scope::HeldReads, token);
  };
  EXPECT_FALSE(current(""));

  const std::string first = mark();
  ASSERT_FALSE(first.empty());
  DatabaseManager(db(), {}, Value(1)).close();  // nothing to rebuild
  checking("p2_chk", Value("2024-06-01"), Value(-5.0), Value(), 2);
  DatabaseManager(db(), {}, Value(2)).close();  // profile 2's rows only
  EXPECT_TRUE(current(first));
  const std::string second = mark();
  EXPECT_NE(second, first);
  EXPECT_FALSE(current(first));
  EXPECT_TRUE(current(second));

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"an import: a statement row", [this] { checking("new_chk", Value("2024-06-02"), Value(-9.0)); }},
      {"another program edits a consolidated amount",
       [this] { c().exec("UPDATE all_actual_transactions SET amount = -251.0 WHERE hash_id = 'a_chk'"); }},
      {"a category override",
       [this] {
         c().exec("INSERT INTO transaction_category_overrides (profile_id, hash_id, metric, category_name) "
                  "VALUES (1, 'c_chk', 'Expenses', 'Books')");
       }},
      {"a new cash-flow category",
       [this] {
         c().exec("INSERT INTO user_cashflow_categories (profile_id, metric, name, sort_order) "
                  "VALUES (1, 'Expenses', 'Books', 99)");
       }},
      {"a split mark",
       [this] {
         c().exec("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'e_chk', 10)");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string token = mark();
    ASSERT_TRUE(current(token));
    k.change();
    EXPECT_FALSE(current(token));
  }
}

// The split and amortised rows are rebuilt only when a mark, a marked row's
// date or amount, the gains or the rows themselves changed; a new unmarked
// row (an upload, a switch back after one) leaves them current. After every
// rebuild the rows equal a rebuild in full.
class ShadowStamp : public testing::DerivedFixture {
 protected:
  ShadowStamp() {
    card("laptop", Value("2024-03-08"), Value(-1200.0));
    card("grocer", Value("2024-03-02"), Value(-60.0));
    investment("buy", Value("2024-03-03"), Value(-400.0), Value("Buy"));
    balance_statement(Value("2024-03-01"), Value(1000.0));
    balance_statement(Value("2024-03-05"), Value(1600.0));
    DatabaseManager(db(), {}, Value(1)).close();
    c().execute("INSERT INTO amortize_transactions (profile_id, hash_id, amortize_flag) VALUES (1, 'laptop', 12)");
    gains();
  }
  void gains() { UnrealizedGainsDetector(db(), Value(1)).refresh_unrealized_gains(); }
  std::optional<std::int64_t> run() { return derived_stamp::refresh_shadow_unless_current(db(), 1); }
  V shadow() {
    return rows("SELECT hash_id, child_hash_id, date, shadow_value FROM shadow_transactions WHERE profile_id = 1 "
                "ORDER BY child_hash_id");
  }
};

TEST_F(ShadowStamp, ARebuildRunsOnlyAfterAChangeOfWhatItReadsOrWrites) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool rebuilds;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a new unmarked row",
       [this] {
         card("coffee", Value("2024-03-09"), Value(-4.0));
         DatabaseManager(db(), {}, Value(1)).close();
       },
       false},
      {"the amortisation changed",
       [this] { c().exec("UPDATE amortize_transactions SET amortize_flag = 6 WHERE hash_id = 'laptop'"); }, true},
      {"a row split",
       [this] {
         c().exec("INSERT INTO split_transactions (profile_id, hash_id, split_transaction) VALUES (1, 'grocer', 2)");
       },
       true},
      {"the marked row's amount edited",
       [this] { c().exec("UPDATE all_actual_transactions SET amount = -1100 WHERE hash_id = 'laptop'"); }, true},
      {"new gains",
       [this] {
         balance_statement(Value("2024-03-07"), Value(1700.0));
         DatabaseManager(db(), {}, Value(1)).close();
         gains();
       },
       true},
      {"another writer removed a derived row",
       [this] { c().exec("DELETE FROM shadow_transactions WHERE rowid = (SELECT MIN(rowid) FROM shadow_transactions)"); },
       true},
  };
  ASSERT_TRUE(run());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_FALSE(run());  // current before the change
    k.change();
    EXPECT_EQ(run().has_value(), k.rebuilds);
    const V after = shadow();
    EXPECT_FALSE(after.empty());
    TransactionSplitter(db(), Value(1)).refresh_shadow_transactions();
    EXPECT_EQ(shadow(), after);
  }
}

}  // namespace
}  // namespace corvane::ledger
