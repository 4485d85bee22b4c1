// The warm-up's steps with the real ledger and forecast routines, on a
// database with imported statements. Step 1 runs its two works on two
// threads, so this suite also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/sqlite.h"
#include "appstate/forecast_ui_parameters.h"
#include "common/step_timer.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "ledger/derived_stamp.h"
#include "server/derived_refresh.h"
#include "live_app.h"
#include "server/forecast_settings.h"
#include "server/log.h"
#include "server/state.h"
#include "server/warmup.h"

#include "ledger/derived_pipeline.h"

namespace corvane::server {
namespace {

using testing::HooksGuard;

// A profile whose statements were imported: a card payment from checking (a
// transfer pair), an investment account with daily balances (unrealised
// gains) and a card purchase marked for amortisation over 12 months.
class WarmupOnImportedStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    set_line_sink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    auto csv = [&](const std::string& name, const std::string& text) {
      testing::write_text(dir / name, text);
      return dir / name;
    };
    ledger::DatabaseInsertManager m(db(), {}, Value(1));
    m.insert_checking_account_data(
        "Chase", csv("checking.csv",
                     "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
                     "CREDIT,03/01/2024,PAYROLL NORTHWIND,2000.00,ACH_CREDIT,2000.00,\n"
                     "DEBIT,03/05/2024,CHASE CREDIT CRD AUTOPAY,-250.00,ACH_DEBIT,1750.00,\n"
                     "DEBIT,03/10/2024,RENT APARTMENTS,-900.00,ACH_DEBIT,850.00,\n"));
    m.insert_credit_card_account_data(
        "Chase", csv("card.csv",
                     "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
                     "03/02/2024,03/02/2024,GROCER ON MAIN,Groceries,Sale,-60.00,\n"
                     "03/06/2024,03/06/2024,AUTOMATIC PAYMENT - THANK,,Payment,250.00,\n"
                     "03/08/2024,03/08/2024,LAPTOP STORE,Shopping,Sale,-1200.00,\n"));
    m.insert_investment_account_data(
        "Charles_Schwab", csv("investment.csv",
                              "Date,Action,Symbol,Description,Quantity,Price,Fees & Comm,Amount\n"
                              "03/03/2024,Buy,VOO,VANGUARD S&P 500 ETF,1,$400.00,,-400.00\n"
                              "03/04/2024,Cash Dividend,VOO,VANGUARD S&P 500 ETF,,,,7.00\n"));
    m.insert_investment_account_balance_statement(
        "Charles_Schwab", csv("balances.csv", "Date,Amount\n03/01/2024,1000.00\n03/04/2024,1507.00\n03/05/2024,1600.00\n"));
    m.close();
    db::Connection c(db());
    laptop = c.scalar("SELECT hash_id FROM all_actual_transactions WHERE description = 'LAPTOP STORE'")->as_text();
    c.execute("INSERT INTO amortize_transactions (profile_id, hash_id, amortize_flag) VALUES (1, ?, 12)", laptop);
    // The rule files beside this database, as start-up configures them.
    saved_paths = rule_file_paths();
    set_rule_file_paths(hooks().configure_forecast_paths(db()));
  }
  void TearDown() override {
    set_line_sink({});
    set_rule_file_paths(saved_paths);
    // The services of this test's database go with it.
    forecast::ForecastService::invalidate_all();
  }

  std::filesystem::path db() const { return dir / "budget.db"; }
  template <class... A>
  std::int64_t count(const std::string& sql, A&&... params) {
    db::Connection c(db(), db::OpenMode::ReadOnly);
    return c.scalar(sql, std::forward<A>(params)...)->as_int();
  }
  std::vector<std::string> shown() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(std::regex_replace(l, std::regex(R"(\d+\.\ds)"), "S"));
    return out;
  }

  testing::TempDir dir;
  HooksGuard guard;
  std::mutex mu;
  std::vector<std::string> lines;
  std::string laptop;
  RuleFilePaths saved_paths;
};

// Records the marks of the data cache.
struct MarkRecorder final : StepTimer {
  std::vector<std::string> marks;
  void mark(std::string_view l) override { marks.emplace_back(l); }
  void done(std::string_view) override {}
};

TEST_F(WarmupOnImportedStatements, FillsTransfersDerivedRowsRollupsAndTheDataCache) {
  ASSERT_EQ(count("SELECT COUNT(*) FROM transfer_transactions"), 0);
  warmup_caches(1, db());

  for (const auto& l : shown()) EXPECT_EQ(l.find("failed"), std::string::npos) << l;
  ASSERT_FALSE(shown().empty());
  EXPECT_EQ(shown().back(), "[startup] All caches ready. (S)");

  // Step 1: the card payment and its checking debit are one transfer; the
  // balance days carry their gains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_transactions WHERE profile_id = 1 AND transfer_flag = 1 "
                  "AND auto_transfer_flag = 1"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM all_actual_transactions WHERE is_transfer = 1 AND ABS(amount) = 250"), 2);
  EXPECT_GT(count("SELECT COUNT(*) FROM unrealized_gains WHERE profile_id = 1"), 0);
  // Step 2: twelve instalments of the laptop.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shadow_transactions WHERE profile_id = 1 AND hash_id = ?", laptop), 12);
  // Step 3 stored the rollups; steps 3 and 4 left both cache layers clean.
  EXPECT_GT(count("SELECT COUNT(*) FROM daily_total_balances WHERE profile_id = 1"), 0);
  MarkRecorder timer;
  auto answer = ledger::DataCache::get(1, db().string())->get_data(ledger::DEFAULT_TRANSACTIONS_LIMIT, &timer);
  EXPECT_EQ(timer.marks, (std::vector<std::string>{"rollups cache HIT", "transactions cache HIT"}));
  // The cached grid was loaded after step 2: it lists the instalments.
  const auto grid = answer.to_json()["transactions"]["data"];
  int instalments = 0;
  for (const auto& row : grid)
    if (row["is_shadow"] == 1 && row["hash_id"] == laptop) ++instalments;
  EXPECT_EQ(instalments, 12);
}

// A file that is no database: its mark cannot be read, so the warm-up is a
// whole one; the combined tables fail, every step after them says it was
// not run, each line before its "done", and the warm-up still ends.
TEST_F(WarmupOnImportedStatements, AFileThatIsNoDatabaseFailsEachStepAndTheWarmupStillEnds) {
  auto broken = dir / "broken.db";
  testing::write_text(broken, std::string(4096, 'x'));
  warmup_caches(1, broken);
  auto out = shown();
  const std::vector<std::string> failures = {"Combined tables", "Transfer refresh", "Unrealized gains",
                                             "Shadow transactions", "Rollups", "Transactions load", "Forecast load"};
  std::size_t at = 0;
  for (const auto& step : failures) {
    auto prefix = "[startup]   " + step + " failed (will retry on first request): ";
    auto it = std::find_if(out.begin() + at, out.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(it, out.end()) << step;
    EXPECT_NE(it->find(step == "Combined tables" ? "not a database" : "not run, because "), std::string::npos) << *it;
    // Step 1 reports its three works before its done line.
    if (step != "Combined tables" && step != "Transfer refresh") {
      EXPECT_EQ(*(it + 1), "[startup]   done (S)");
    }
    at = static_cast<std::size_t>(it - out.begin()) + 1;
  }
  EXPECT_EQ(out.back(), "[startup] All caches ready. (S)");
  EXPECT_EQ(testing::read_text(broken), std::string(4096, 'x'));
  EXPECT_TRUE(ledger::pipeline::out_of_date(broken, 1));
}

// A forecast read while a refresh rewrites the gains and shadow rows is
// built from the rows before them; the next read after the refresh is what a
// fresh service builds.
TEST_F(WarmupOnImportedStatements, AForecastReadDuringTheRefreshIsNotServedAfterIt) {
  auto service = forecast::ForecastService::get(1, db());
  struct ReadInTheMiddle final : StepTimer {
    std::function<void()> read;
    void mark(std::string_view label) override {
      if (label == "gains: start") read();
    }
    void done(std::string_view) override {}
  } timer;
  std::vector<std::vector<Value>> during;
  timer.read = [&] { during = service->get_forecast_by_day()->rows(); };
  refresh_derived_data(1, db(), {.timer = &timer});
  ASSERT_FALSE(during.empty());

  const auto after = service->get_forecast_by_day()->rows();
  forecast::ForecastService::invalidate_all();
  const auto fresh = forecast::ForecastService::get(1, db())->get_forecast_by_day()->rows();
  // The read in the middle missed the laptop's instalments and the gains.
  EXPECT_NE(during, fresh);
  EXPECT_EQ(after, fresh);
}

TEST_F(WarmupOnImportedStatements, ForecastRebuildFollowsTheSavedSettingsAndWritesNothing) {
  auto service = forecast::ForecastService::get(1, db());
  auto stored = [&] {
    return count("SELECT COUNT(*) FROM forecast_by_day_user WHERE profile_id = 1") +
           count("SELECT COUNT(*) FROM forecast_by_year_user WHERE profile_id = 1");
  };

  // Without a saved row the forecast is the baseline context.
  warmup_caches(1, db());
  for (const auto& l : shown()) EXPECT_EQ(l.find("failed"), std::string::npos) << l;
  ASSERT_TRUE(service->is_loaded());
  EXPECT_EQ(service->loaded_context(), (forecast::ForecastContextKey{"", "", "Custom", false, std::nullopt, {}}));
  ASSERT_TRUE(service->cached_by_year());
  EXPECT_GT(service->cached_by_year()->row_count(), 0u);
  EXPECT_EQ(stored(), 0);
  // The profile's live partition holds the base seed rules.
  auto live = forecast::load_live_parameters(forecast::ProfileRef(1), rule_file_paths().live);
  EXPECT_FALSE(live["live_parameters"].empty());

  // The saved settings decide the next rebuild; the selection is taken as
  // stored (this profile has no dimensions it could be snapped onto).
  {
    db::Connection c(db());
    appstate::ensure_forecast_ui_parameters_schema(c);
    appstate::ForecastUiParametersRow row;
    row.forecast_version = "v1";
    row.scenario_selection_json = R"({"Housing Choice": " Rent "})";
    row.preset_scenario = " Base - Stable ";
    row.inflation_adjusted = 1;
    row.inflation_pct = 3.5;
    appstate::upsert_forecast_ui_parameters(c, 1, row);
  }
  refresh_forecast_for_profile(1, db());
  EXPECT_EQ(service->loaded_context(),
            (forecast::ForecastContextKey{"v1", "housing_choice=Rent", "Base - Stable", true, 3.5, {}}));
  EXPECT_EQ(stored(), 0);

  // What the shutdown saves is that context.
  EXPECT_EQ(hooks().save_all_forecast_services(), std::vector<std::string>{});
  EXPECT_GT(count("SELECT COUNT(*) FROM forecast_by_day_user WHERE profile_id = 1 AND forecast_version = 'v1' "
                  "AND forecast_scenario = 'housing_choice=Rent'"),
            0);
}

// The next start on unchanged statements does not match transfers again;
// statements imported since (the process ended before their refresh) or
// rows changed by another program are matched at the next start.
TEST_F(WarmupOnImportedStatements, TransfersAreMatchedAgainOnlyAfterAChangeAndNeverLeftStale) {
  auto pairs = [&] {
    return count("SELECT COUNT(*) FROM transfer_transactions WHERE profile_id = 1 AND auto_transfer_flag = 1") +
           100 * count("SELECT COUNT(*) FROM all_actual_transactions WHERE profile_id = 1 AND is_transfer = 1");
  };
  auto stamp = [&] {
    db::Connection c(db(), db::OpenMode::ReadOnly);
    auto v = c.scalar("SELECT stamp FROM derived_input_stamps WHERE profile_id = 1 AND name = 'transfer_matching'");
    return v ? v->as_text() : std::string();
  };
  warmup_caches(1, db());
  EXPECT_EQ(pairs(), 202);
  const std::string first = stamp();
  ASSERT_FALSE(first.empty());
  warmup_caches(1, db());
  EXPECT_EQ(stamp(), first);
  EXPECT_EQ(pairs(), 202);

  {
    ledger::DatabaseInsertManager m(db(), {}, Value(1));
    testing::write_text(dir / "april.csv",
                        "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
                        "DEBIT,04/05/2024,CHASE CREDIT CRD AUTOPAY,-300.00,ACH_DEBIT,550.00,\n");
    testing::write_text(dir / "april-card.csv",
                        "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
                        "04/06/2024,04/06/2024,AUTOMATIC PAYMENT - THANK,,Payment,300.00,\n");
    m.insert_checking_account_data("Chase", dir / "april.csv");
    m.insert_credit_card_account_data("Chase", dir / "april-card.csv");
    m.close();
  }
  warmup_caches(1, db());
  EXPECT_EQ(pairs(), 404);

  db::Connection(db()).exec("UPDATE credit_card_transactions SET amount = 301 WHERE amount = 300");
  warmup_caches(1, db());
  EXPECT_EQ(pairs(), 202);
  for (const auto& l : shown()) EXPECT_EQ(l.find("failed"), std::string::npos) << l;
}

TEST_F(WarmupOnImportedStatements, TheRefreshAfterAnImportLeavesTheNextStartNothingToMatch) {
  warmup_caches(1, db());
  {
    ledger::DatabaseInsertManager m(db(), {}, Value(1));
    testing::write_text(dir / "april.csv",
                        "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
                        "DEBIT,04/05/2024,CHASE CREDIT CRD AUTOPAY,-300.00,ACH_DEBIT,550.00,\n");
    testing::write_text(dir / "april-card.csv",
                        "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\n"
                        "04/06/2024,04/06/2024,AUTOMATIC PAYMENT - THANK,,Payment,300.00,\n");
    m.insert_checking_account_data("Chase", dir / "april.csv");
    m.insert_credit_card_account_data("Chase", dir / "april-card.csv");
    m.close();
  }
  refresh_derived_data(1, db());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_transactions WHERE profile_id = 1 AND auto_transfer_flag = 1"), 4);
  // The refresh matched the new rows and vouched for them: matching at the
  // next start has nothing to do.
  EXPECT_FALSE(ledger::derived_stamp::refresh_transfers_unless_current(db(), 1));
}

}  // namespace
}  // namespace corvane::server
