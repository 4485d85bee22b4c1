#include "server/derived_refresh.h"

#include <fmt/format.h>

#include <exception>
#include <functional>

#include "common/step_timer.h"
#include "forecast/forecast_service.h"
#include "ledger/accounting_engine.h"
#include "ledger/data_cache.h"
#include "ledger/data_summarizer.h"
#include "ledger/derived_stamp.h"
#include "server/http.h"
#include "server/log.h"

namespace corvane::server {

void forecast_follows_ledger(std::int64_t profile_id) { forecast_follows_ledger(profile_id, request_db_path()); }

void forecast_follows_ledger(std::int64_t profile_id, const std::filesystem::path& db_path) {
  try {
    forecast::ForecastService::get(profile_id, db_path)->history_changed();
  } catch (...) {
    print_line(fmt::format("Forecast of profile {} not marked out of date after a ledger change: {}", profile_id,
                           failure_text(std::current_exception())));
  }
}

std::vector<std::string> _recompute_derived_after_actuals(std::int64_t profile_id,
                                                          const std::filesystem::path& db_path, StepTimer* timer) {
  std::vector<std::string> out;

  // 1. Rollups, each step after its mark; the first failure skips the rest.
  try {
    ledger::DataSummarizer summarizer(db_path, {}, Value(profile_id));
    const std::pair<const char*, std::function<void()>> steps[] = {
        // Matching stores its stamp, so that the next start does not match again.
        {"rollups: refresh_transfer_transactions start",
         [&] { ledger::derived_stamp::refresh_transfers_unless_current(db_path, profile_id); }},
        {"rollups: get_checking_account_balance_by_month start",
         [&] { summarizer.get_checking_account_balance_by_month(); }},
        {"rollups: get_checking_account_balance_by_day start",
         [&] { summarizer.get_checking_account_balance_by_day(); }},
        {"rollups: get_credit_card_balance_by_day start", [&] { summarizer.get_credit_card_balance_by_day(); }},
        {"rollups: get_total_balance_by_day start", [&] { summarizer.get_total_balance_by_day(); }},
        {"rollups: get_total_income_by_day start", [&] { summarizer.get_total_income_by_day(true); }},
        {"rollups: get_income_by_day start", [&] { summarizer.get_income_by_day(true); }},
        {"rollups: get_expenses_by_day start", [&] { summarizer.get_expenses_by_day(true); }},
    };
    for (const auto& [label, run] : steps) {
      mark_quietly(timer, label);
      run();
    }
    summarizer.close();
    mark_quietly(timer, "rollups: done");
    out.emplace_back("Derived rollups refreshed (balances + income)");
  } catch (...) {
    out.push_back("Derived rollups refresh failed: " + failure_text(std::current_exception()));
  }

  // 2. The forecast is rebuilt by the next request that reads it.
  try {
    forecast::ForecastService::get(profile_id, db_path)->history_changed();
    mark_quietly(timer, "forecast cache: invalidated");
    out.emplace_back("Forecast cache invalidated (will rebuild on next request)");
  } catch (...) {
    out.push_back("Forecast cache invalidation failed: " + failure_text(std::current_exception()));
  }

  // 3. Unrealised gains, then the shadow rows (which copy the gains).
  try {
    mark_quietly(timer, "unrealized gains: refresh start");
    const std::int64_t days = ledger::UnrealizedGainsDetector(db_path, Value(profile_id)).refresh_unrealized_gains();
    mark_quietly(timer, fmt::format("unrealized gains: done (days={})", days));
    out.push_back(fmt::format("Unrealized gains refreshed ({} day(s))", days));
  } catch (...) {
    out.push_back("Unrealized gains refresh failed: " + failure_text(std::current_exception()));
  }
  try {
    mark_quietly(timer, "shadow txns: refresh start");
    const std::int64_t rows = ledger::TransactionSplitter(db_path, Value(profile_id)).refresh_shadow_transactions();
    mark_quietly(timer, fmt::format("shadow txns: done (rows={})", rows));
    out.push_back(fmt::format("Shadow transactions refreshed ({} shadow row(s))", rows));
  } catch (...) {
    out.push_back("Shadow transactions refresh failed: " + failure_text(std::current_exception()));
  }

  // 4. The next ledger read recomputes both layers.
  try {
    ledger::DataCache::get(profile_id, db_path.string())->invalidate();
  } catch (...) {
  }
  // A forecast read while the gains and shadow rows were rewritten was built
  // from the rows before them: leave it behind too.
  try {
    forecast::ForecastService::get(profile_id, db_path)->history_changed();
  } catch (...) {
  }
  return out;
}

}  // namespace corvane::server
