// The forecast service over a real engine: loading a context from the store
// or from the rules, rebuilding, extending the horizon, overrides, the
// breakdown and saving.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/floattext.h"

#include "engine_fixture.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"

namespace corvane::forecast::testing {
namespace {

using V = std::vector<std::string>;

// One rent line from 2026, carried forward at 0 % growth plus inflation.
std::string rent_rules(double amount) {
  return "  - id: rent_seed\n"
         "    mode: absolute_growth\n"
         "    target: {metric: Expenses, category: Housing, child: Rent, period_type: year, from: '2026', to: '2026'}\n"
         "    source: {table: fixed, amount: " +
         std::to_string(amount) +
         "}\n"
         "    op_mode: growth_rate\n"
         "    op_value: 0\n"
         "  - id: rent_growth\n"
         "    mode: absolute_growth\n"
         "    target: {metric: Expenses, category: Housing, child: Rent, period_type: year, from: '2027', to: "
         "'@end_year'}\n"
         "    source: {table: forecast, metric: expenses, category: Housing, child: Rent, agg: sum, period_type: "
         "year, from: '-1', to: '-1'}\n"
         "    op_mode: growth_rate\n"
         "    op_value: 0.0\n";
}

class ForecastServiceLoadTest : public EngineFixture {
 protected:
  ForecastServiceLoadTest() { ForecastService::invalidate_all(); }
  ~ForecastServiceLoadTest() override { ForecastService::invalidate_all(); }

  static ForecastEngineSettings until(std::int64_t end_year) {
    ForecastEngineSettings s;
    s.end_year = end_year;
    return s;
  }
  std::shared_ptr<ForecastService> service() { return ForecastService::get(1, db()); }

  // Yearly sums of the stored month table: "year|rows|sum".
  V stored_months() {
    return rows(
        "SELECT substr(day, 1, 4), COUNT(DISTINCT day), SUM(amount) FROM forecast_by_day_user WHERE profile_id = 1 "
        "GROUP BY 1 ORDER BY 1");
  }
  V stored_years() {
    return rows(
        "SELECT year, type, child, amount FROM forecast_by_year_user WHERE profile_id = 1 AND type <> '' "
        "ORDER BY year, type");
  }
  // A balance history, so that the breakdown has a starting balance.
  void balances() { daily_total("2025-12-31", Value(1000.0), Value(5000.0), Value(-200.0), Value(5800.0)); }
};

// "year|months|sum" of a month table.
V months_of(const Table& by_day) {
  std::map<std::string, std::pair<std::set<std::string>, double>> years;
  for (std::size_t r = 0; r < by_day.row_count(); ++r) {
    const std::string& day = by_day.at(r, "day").as_text();
    auto& y = years[day.substr(0, 4)];
    y.first.insert(day);
    y.second += by_day.at(r, "amount").number().value_or(0.0);
  }
  V out;
  for (const auto& [year, y] : years)
    out.push_back(year + "|" + std::to_string(y.first.size()) + "|" + format_float(y.second));
  return out;
}

// The line rows of a year table (the blank scaffold rows left out).
V lines_of(const Table& by_year, const std::vector<std::string>& columns) {
  V out;
  for (const auto& line : rows_of(by_year, columns))
    if (line.find("||") == std::string::npos) out.push_back(line);
  return out;
}

TEST_F(ForecastServiceLoadTest, EqualReadsShareOneEngineAndABlankStoreIsRebuiltInMemory) {
  seed_rules(rent_rules(24000.0));
  auto s = service();
  auto first = s->get_forecast_by_day(until(2027));
  // The stored month table is blank, the profile has rules: rebuilt in memory.
  EXPECT_EQ(months_of(*first), (V{"2026|12|24000.0", "2027|12|24480.0"}));
  EXPECT_EQ(stored_months(), V{});

  EXPECT_EQ(s->get_forecast_by_day(until(2027)), first);
  EXPECT_EQ(s->get_forecast_by_day(until(2040)), first);  // the end year is not part of the context
  EXPECT_EQ(s->engines_made(), 1);

  // Save writes the rebuilt context. The stored forecast stands only for the
  // context and the rules it was built from: a read of another context (5 %
  // inflation) after the rules changed (a rent of 30,000) is built from the
  // rules, 30,000 and 30,000 x 1.05 = 31,500; the store stays as saved.
  s->save();
  EXPECT_EQ(stored_months(), (V{"2026|12|24000.0", "2027|12|24480.0"}));
  seed_rules(rent_rules(30000.0));
  ForecastEngineSettings other = until(2027);
  other.inflation_pct = 5.0;
  auto reloaded = s->get_forecast_by_day(other);
  EXPECT_EQ(s->engines_made(), 2);
  EXPECT_EQ(months_of(*reloaded), (V{"2026|12|30000.0", "2027|12|31500.0"}));
  EXPECT_FALSE(reloaded->has_column("updated_at")) << "read from the store";
  EXPECT_EQ(s->loaded_context()->inflation_pct, 5.0);
  EXPECT_EQ(stored_months(), (V{"2026|12|24000.0", "2027|12|24480.0"}));

  // The saved context with the rules it was built from: the store is taken.
  seed_rules(rent_rules(24000.0));
  auto saved = s->get_forecast_by_day(until(2027));
  EXPECT_EQ(months_of(*saved), (V{"2026|12|24000.0", "2027|12|24480.0"}));
  EXPECT_TRUE(saved->has_column("updated_at")) << "rebuilt, though the store is current";
  EXPECT_FALSE(s->has_unsaved_forecast());
}

TEST_F(ForecastServiceLoadTest, AProfileWithoutRulesGetsABlankForecastStored) {
  balances();
  auto s = service();
  auto by_day = s->get_forecast_by_day(until(2027));
  EXPECT_EQ(stored_months(), (V{"2026|12|0.0", "2027|12|0.0"}));
  EXPECT_EQ(rows("SELECT DISTINCT type, category, child FROM forecast_by_day_user"), V{"||"});
  EXPECT_EQ(months_of(*by_day), (V{"2026|12|0.0", "2027|12|0.0"}));
  // The breakdown stored with the blank forecast is what the service holds.
  auto breakdown = s->get_balance_breakdown();
  ASSERT_NE(breakdown, nullptr);
  EXPECT_EQ(breakdown->row_count(), 24u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM forecast_balance_breakdown_by_day_user WHERE profile_id = 1"), V{"24"});

  // Rules arrive: the stored forecast holds only zeros, so the next load
  // serves a rebuild from the rules and leaves the store as it is.
  seed_rules(rent_rules(24000.0));
  s->invalidate();
  EXPECT_EQ(months_of(*s->get_forecast_by_day(until(2027))), (V{"2026|12|24000.0", "2027|12|24480.0"}));
  EXPECT_EQ(stored_months(), (V{"2026|12|0.0", "2027|12|0.0"}));
}

TEST_F(ForecastServiceLoadTest, RefreshRebuildsFromTheRulesWithoutWriting) {
  balances();
  seed_rules(rent_rules(24000.0));
  auto s = service();
  ForecastEngineSettings settings = until(2027);
  settings.forecast_version = " v1 ";
  settings.scenario_selection = ScenarioSelection{{"housing", "Rent"}};
  auto tables = s->refresh(settings);
  EXPECT_EQ(months_of(*tables.by_day), (V{"2026|12|24000.0", "2027|12|24480.0"}));
  EXPECT_EQ(lines_of(*tables.by_year, {"year", "type", "child", "amount", "forecast_version", "forecast_scenario",
                                      "preset_scenario", "profile_id"}),
            (V{"2026|Expenses|Rent|24000.0|v1|housing=Rent|Custom|1", "2027|Expenses|Rent|24480.0|v1|housing=Rent|Custom|1"}));
  // The breakdown of the refreshed context is cached; nothing is stored.
  auto breakdown = s->get_balance_breakdown();
  ASSERT_NE(breakdown, nullptr);
  EXPECT_EQ(breakdown->row_count(), 24u);
  EXPECT_EQ(breakdown->at(0, "forecast_version"), Value("v1"));
  EXPECT_EQ(stored_months(), V{});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM forecast_balance_breakdown_by_day_user"), V{"0"});
  // The refreshed context answers reads of the same settings.
  EXPECT_EQ(s->get_forecast_by_day(settings), tables.by_day);
  EXPECT_EQ(s->engines_made(), 1);
}

TEST_F(ForecastServiceLoadTest, ResetToSeedIgnoresTheLiveRulesAndWritesNothing) {
  seed_rules(rent_rules(24000.0));
  corvane::testing::write_text(live_path(), "version: 1\nprofiles:\n  Personal:\n    profile_id: 1\n    live_parameters:\n" +
                                                [] {
                                                  std::string r = rent_rules(10000.0), out;
                                                  std::istringstream in(r);
                                                  for (std::string line; std::getline(in, line);)
                                                    out += "    " + line + "\n";
                                                  return out;
                                                }());
  const std::string live_before = corvane::testing::read_text(live_path());
  auto s = service();
  EXPECT_EQ(months_of(*s->refresh(until(2027)).by_day), (V{"2026|12|10000.0", "2027|12|10200.0"}));
  EXPECT_EQ(months_of(*s->reset_to_seed(until(2027)).by_day), (V{"2026|12|24000.0", "2027|12|24480.0"}));
  EXPECT_EQ(corvane::testing::read_text(live_path()), live_before);
  EXPECT_EQ(stored_months(), V{});
}

TEST_F(ForecastServiceLoadTest, EnsureHorizonRefreshesOnlyPastTheCachedEnd) {
  seed_rules(rent_rules(24000.0));
  auto s = service();
  s->get_forecast_by_day(until(2027));
  const auto loaded = s->get_forecast_by_day(until(2027));
  for (std::int64_t end : {2026, 2027}) {
    s->ensure_horizon(end, until(2027));
    EXPECT_EQ(s->get_forecast_by_day(until(2027)), loaded) << end;
  }
  EXPECT_EQ(s->engines_made(), 1);

  s->ensure_horizon(2029, until(2027));
  EXPECT_EQ(s->engines_made(), 2);
  auto longer = s->get_forecast_by_day(until(2027));
  EXPECT_EQ(ForecastService::_max_year_from_df(longer.get()), 2029);
  EXPECT_EQ(months_of(*longer).back().substr(0, 8), "2029|12|");
}

// The figures that grid cells start from: read by one engine, then held (and
// shared with the service's own engines) until a change of the ledger is
// reported, which also moves the mark that other holders of figures compare.
TEST_F(ForecastServiceLoadTest, BaseFiguresAreHeldUntilALedgerChangeIsReported) {
  daily_total("2025-12-31", 1000.0, 0.0, 0.0, 1000.0);
  auto s = service();
  const auto mark = s->base_mark();
  const EnginePreload first = s->base_figures();
  ASSERT_TRUE(first.baseline && first.facts);
  EXPECT_EQ(first.baseline->current_balance, 1000.0);
  EXPECT_EQ(s->base_figures().facts, first.facts);
  s->get_forecast_by_day(until(2027));
  EXPECT_EQ(s->engines_made(), 2);  // the figures' own engine, then the read's, which took them over
  EXPECT_EQ(s->base_mark(), mark);

  // Written by hand, unreported: still the held figures.
  daily_total("2026-02-28", 4000.0, 0.0, 0.0, 4000.0);
  EXPECT_EQ(s->base_figures().baseline->current_balance, 1000.0);
  s->history_changed();
  EXPECT_NE(s->base_mark(), mark);
  EXPECT_EQ(s->base_figures().baseline->current_balance, 4000.0);
  EXPECT_EQ(s->engines_made(), 3);
}

// What Save has to write survives the changes that drop the held forecast:
// a ledger change (or a saved setting) after another, with no read between,
// still leaves the forecast shown different from the one never saved.
TEST_F(ForecastServiceLoadTest, AForecastNotSavedStaysNotSavedThroughChangesInARow) {
  seed_rules(rent_rules(24000.0));
  auto s = service();
  // After an upload: rebuilt from the new history, nothing stored yet.
  s->refresh_from_history(until(2027));
  ASSERT_TRUE(s->has_unsaved_forecast());
  s->history_changed();  // a transfer marked
  EXPECT_TRUE(s->has_unsaved_forecast());
  s->history_changed();  // a purchase split, before any read
  EXPECT_TRUE(s->has_unsaved_forecast());
  s->saved_settings_changed();  // and a balance rule
  EXPECT_TRUE(s->has_unsaved_forecast());
  // A read builds it again, and Save writes it.
  (void)s->get_forecast_by_day(until(2027));
  EXPECT_TRUE(s->has_unsaved_forecast());
  s->save();
  EXPECT_FALSE(s->has_unsaved_forecast());
  EXPECT_EQ(stored_months(), (V{"2026|12|24000.0", "2027|12|24480.0"}));
}

TEST_F(ForecastServiceLoadTest, OverrideStoresTheRuleThenRebuildsAndAFailureKeepsTheContext) {
  seed_rules(rent_rules(24000.0));
  auto s = service();
  const auto before = s->get_forecast_by_day(until(2027));
  const auto breakdown_before = s->get_balance_breakdown();
  const auto made = s->engines_made();

  const Json unstored = {{"mode", "absolute_value"},
                         {"value", 1},
                         {"target", {{"metric", "Expenses"}, {"category", "Rent"}, {"from", "@current_year"}}}};
  EXPECT_THROW(s->apply_override_and_rebuild(unstored,
                                             [](const Json&) { throw RuleFileError("cannot write the rules"); },
                                             until(2027)),
               RuleFileError);
  EXPECT_EQ(s->get_forecast_by_day(until(2027)), before);
  EXPECT_EQ(s->get_balance_breakdown(), breakdown_before);
  EXPECT_EQ(s->engines_made(), made + 1);  // the one that checked the rule, reused by no rebuild

  // The real rule store: the payload becomes a live rule, and the rebuild
  // takes it in.
  Json payload = {{"mode", "absolute_value"},
                  {"value", 1500.0},
                  {"target",
                   {{"metric", "Income"}, {"category", "Salary"}, {"child", "Bonus"}, {"period_type", "year"},
                    {"from", "2026"}}}};
  auto tables = s->apply_override_and_rebuild(
      payload, [](const Json& p) { upsert_live_parameter_from_payload(p, ProfileRef(1)); }, until(2027));
  EXPECT_EQ(lines_of(*tables.by_year, {"year", "type", "child", "amount"}),
            (V{"2026|Expenses|Rent|24000.0", "2026|Income|Bonus|1500.0", "2027|Expenses|Rent|24480.0"}));
  EXPECT_EQ(s->get_forecast_by_day(until(2027)), tables.by_day);
  EXPECT_EQ(stored_months(), V{});
}

TEST_F(ForecastServiceLoadTest, AFailedRefreshKeepsThePreviousContext) {
  seed_rules(rent_rules(24000.0));
  auto s = service();
  const auto before = s->get_forecast_by_day(until(2027));
  // The database file is no longer a database: the next engine cannot open it.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db().string() + suffix);
  c().close();
  corvane::testing::write_text(db(), std::string(4096, 'x'));
  ForecastEngineSettings other = until(2027);
  other.forecast_version = "v2";
  EXPECT_ANY_THROW(s->refresh(other));
  EXPECT_EQ(s->loaded_context()->forecast_version, "");
  EXPECT_EQ(s->get_forecast_by_day(until(2027)), before);
}

TEST_F(ForecastServiceLoadTest, RecomputedBreakdownBelongsToTheSettingsGiven) {
  balances();
  seed_rules(rent_rules(24000.0));
  auto s = service();
  s->get_forecast_by_day(until(2027));
  ForecastEngineSettings other = until(2027);
  other.forecast_version = "v9";
  other.scenario_selection = ScenarioSelection{{"kids", "2"}};
  auto breakdown = s->recompute_balance_breakdown(other);
  ASSERT_NE(breakdown, nullptr);
  EXPECT_EQ(s->get_balance_breakdown(), breakdown);
  EXPECT_EQ(rows_of(*breakdown, {"forecast_version", "forecast_scenario"}).front(), "v9|kids=2");
  // The cached tables stay those of the loaded context.
  EXPECT_EQ(s->loaded_context()->forecast_version, "");
}

TEST_F(ForecastServiceLoadTest, SaveReplacesYearAndMonthTablesTogether) {
  balances();
  seed_rules(rent_rules(24000.0));
  auto s = service();
  s->refresh(until(2027));
  s->save();
  EXPECT_EQ(stored_years(), (V{"2026|Expenses|Rent|24000.0", "2027|Expenses|Rent|24480.0"}));
  EXPECT_EQ(stored_months(), (V{"2026|12|24000.0", "2027|12|24480.0"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM forecast_balance_breakdown_by_day_user WHERE profile_id = 1"), V{"24"});

  // A month table that cannot be written leaves the year table as it was too.
  seed_rules(rent_rules(30000.0));
  s->refresh(until(2027));
  c().exec(
      "CREATE TRIGGER refuse_months BEFORE INSERT ON forecast_by_day_user BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(s->save(), db::DbError);
  EXPECT_EQ(stored_years(), (V{"2026|Expenses|Rent|24000.0", "2027|Expenses|Rent|24480.0"}));
  EXPECT_EQ(stored_months(), (V{"2026|12|24000.0", "2027|12|24480.0"}));
  c().exec("DROP TRIGGER refuse_months");
  s->save();
  EXPECT_EQ(stored_years(), (V{"2026|Expenses|Rent|30000.0", "2027|Expenses|Rent|30600.0"}));
  // Saving again rewrites the same rows.
  s->save();
  EXPECT_EQ(stored_months(), (V{"2026|12|30000.0", "2027|12|30600.0"}));
}

// The profile's stored forecast as a restart reads it: year and month rows
// and the breakdown, without their time stamps.
V stored_forecast(const std::filesystem::path& file) {
  db::Connection conn(file, db::OpenMode::ReadWrite);
  V out;
  for (const char* sql :
       {"SELECT 'y', year, type, category, child, amount FROM forecast_by_year_user WHERE profile_id = 1 "
        "ORDER BY year, type, category, child",
        "SELECT 'm', day, type, category, child, amount FROM forecast_by_day_user WHERE profile_id = 1 "
        "ORDER BY day, type, category, child",
        "SELECT 'b', forecast_version, forecast_scenario, day, checking_balance, credit_card_balance, "
        "investment_balance, total_balance FROM forecast_balance_breakdown_by_day_user WHERE profile_id = 1 "
        "ORDER BY forecast_version, forecast_scenario, day"}) {
    auto st = conn.prepare(sql);
    while (st.step()) {
      std::string row;
      for (int i = 0; i < st.column_count(); ++i) row += (st.is_null(i) ? "NULL" : st.col_text(i)) + "|";
      out.push_back(std::move(row));
    }
  }
  return out;
}

// A child process, forked while this one holds no connection to the file,
// that saves the service's context and ends; `saving` is called once the
// child has begun. Returns the child's wait status.
template <class WhileSaving>
int save_in_child(ForecastService& s, WhileSaving&& saving, pid_t* pid = nullptr) {
  int began[2];
  if (::pipe(began) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(began[0]);
    const char b = 'b';
    if (::write(began[1], &b, 1) != 1) ::_exit(2);
    try {
      s.save();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(began[1]);
  char b = 0;
  const bool ok = ::read(began[0], &b, 1) == 1;
  ::close(began[0]);
  if (pid) *pid = child;
  if (ok) saving(child);
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// SIGKILL at spread moments of a save, each into a fresh copy of the stored
// file: the forecast a restart reads is the one stored before the save or
// the one a whole save stores, never a mix. The moments are measured in what
// the save has written to the write-ahead log, which is the same from run to
// run: a save in several transactions would be caught just after the first.
TEST_F(ForecastServiceLoadTest, ASaveCutShortLeavesTheForecastBeforeOrAfterItNeverAMix) {
  balances();
  seed_rules(rent_rules(24000.0));
  service()->refresh(until(2036));
  service()->save();
  seed_rules(rent_rules(30000.0));  // the next rebuild differs in every table
  ForecastService::invalidate_all();
  c().close();  // no connection left: the file is whole without its log
  const auto base = dir_ / "before.db";
  std::filesystem::copy_file(db(), base);
  const V before = stored_forecast(base);

  const auto trial = dir_ / "trial.db";
  const std::filesystem::path log = trial.string() + "-wal";
  auto fresh_trial = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(trial.string() + suffix);
    std::filesystem::copy_file(base, trial);
  };
  auto log_size = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(log, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  auto exited = [](pid_t child) {  // without reaping it
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
  };
  fresh_trial();
  auto s = ForecastService::get(1, trial);
  s->refresh(until(2036));  // the context to save

  // A whole save in a child: the most it writes to the log.
  fresh_trial();
  std::uintmax_t logged = 0;
  ASSERT_EQ(save_in_child(*s,
                          [&](pid_t child) {
                            while (!exited(child)) {
                              logged = std::max(logged, log_size());
                              std::this_thread::sleep_for(std::chrono::microseconds(50));
                            }
                          }),
            0);
  const V after = stored_forecast(trial);
  ASSERT_NE(before, after);
  ASSERT_GT(std::count_if(after.begin(), after.end(), [](const std::string& r) { return r[0] == 'b'; }), 0);
  ASSERT_GT(logged, 0u);

  constexpr int kMoments = 6;
  for (int n = 0; n < 2 * kMoments; ++n) {
    const std::uintmax_t at = logged * (n % kMoments + 1) / kMoments;
    fresh_trial();
    save_in_child(*s, [&](pid_t child) {
      while (log_size() < at && !exited(child)) std::this_thread::sleep_for(std::chrono::microseconds(50));
      ::kill(child, SIGKILL);
    });
    const V state = stored_forecast(trial);
    EXPECT_TRUE(state == before || state == after)
        << "killed once " << at << " of " << logged << " bytes were logged: " << state.size() << " rows, before "
        << before.size() << ", after " << after.size();
  }
}

TEST_F(ForecastServiceLoadTest, SaveWithoutABreakdownLeavesTheStoredBreakdownRows) {
  // No balance history: no breakdown can be computed.
  seed_rules(rent_rules(24000.0));
  c().exec(
      "INSERT INTO forecast_balance_breakdown_by_day_user (profile_id, forecast_version, forecast_scenario, day, "
      "total_balance) VALUES (1, 'old', '', '2025-01-01', 1.0)");
  auto s = service();
  s->refresh(until(2027));
  auto breakdown = s->get_balance_breakdown();
  EXPECT_TRUE(!breakdown || breakdown->empty());
  s->save();
  EXPECT_EQ(rows("SELECT forecast_version, day FROM forecast_balance_breakdown_by_day_user"), V{"old|2025-01-01"});
  EXPECT_EQ(stored_months(), (V{"2026|12|24000.0", "2027|12|24480.0"}));
}

TEST_F(ForecastServiceLoadTest, AServiceDroppedByInvalidateAllWorksForItsHolderButIsNotSavedWithTheRest) {
  seed_rules(rent_rules(24000.0));
  auto old = service();
  old->refresh(until(2027));
  ForecastService::invalidate_all();
  EXPECT_FALSE(old->is_loaded());  // its context went with the registry
  EXPECT_EQ(months_of(*old->refresh(until(2027)).by_day), (V{"2026|12|24000.0", "2027|12|24480.0"}));
  EXPECT_NE(service(), old);
  EXPECT_EQ(ForecastService::save_all(), V{});
  EXPECT_EQ(stored_months(), V{});
  old->save();
  EXPECT_EQ(stored_months(), (V{"2026|12|24000.0", "2027|12|24480.0"}));
}

TEST_F(ForecastServiceLoadTest, SaveAllReportsAFailingServiceAndSavesTheOthers) {
  seed_rules(rent_rules(24000.0));
  auto good = service();
  good->refresh(until(2027));
  // Another file that stops being a database after its context was loaded.
  const auto bad_path = dir_ / "bad.db";
  auto bad = ForecastService::get(1, bad_path);
  bad->refresh(until(2027));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(bad_path.string() + suffix);
  corvane::testing::write_text(bad_path, std::string(4096, 'x'));

  auto failures = ForecastService::save_all();
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(stored_months(), (V{"2026|12|24000.0", "2027|12|24480.0"}));
}

}  // namespace
}  // namespace corvane::forecast::testing
