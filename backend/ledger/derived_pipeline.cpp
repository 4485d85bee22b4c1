#include "ledger/derived_pipeline.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/sqlite.h"
#include "common/value.h"
#include "ledger/accounting_engine.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "ledger/derived_stamp.h"

namespace corvane::ledger::pipeline {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string text_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

StepResult run_one(const StepSpec& s, const StepFn& work, std::int64_t profile_id, const fs::path& db) {
  StepResult r;
  r.step = s.step;
  r.name = s.name;
  const auto t = Clock::now();
  try {
    const StepDone done = work(profile_id, db);
    r.count = done.count;
    r.current = done.current;
  } catch (...) {
    r.ok = false;
    r.failure = std::current_exception();
    r.error = text_of(r.failure);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t).count();
  return r;
}

}  // namespace

const StepSpec& spec(Step step) {
  for (const auto& s : STEPS)
    if (s.step == step) return s;
  return STEPS.front();
}

bool RunResult::ok() const { return first_failure() == nullptr; }

const StepResult* RunResult::first_failure() const {
  for (const auto& s : steps)
    if (!s.ok) return &s;
  return nullptr;
}

const StepResult* RunResult::find(Step step) const {
  for (const auto& s : steps)
    if (s.step == step) return &s;
  return nullptr;
}

std::optional<StepFn> ledger_step(Step step) {
  switch (step) {
    case Step::Combined:
      return [](std::int64_t pid, const fs::path& db) {
        DatabaseManager manager(db, {}, Value(pid));
        manager.refresh_all_combined_transactions();
        manager.close();
        return StepDone{};
      };
    case Step::Transfers:
      return [](std::int64_t pid, const fs::path& db) {
        return StepDone{std::nullopt, !derived_stamp::refresh_transfers_unless_current(db, pid)};
      };
    case Step::Gains:
      return [](std::int64_t pid, const fs::path& db) {
        return StepDone{UnrealizedGainsDetector(db, Value(pid)).refresh_unrealized_gains(), false};
      };
    case Step::Shadow:
      return [](std::int64_t pid, const fs::path& db) {
        const std::optional<std::int64_t> rows = derived_stamp::refresh_shadow_unless_current(db, pid);
        return StepDone{rows, !rows.has_value()};
      };
    case Step::Rollups:
      return [](std::int64_t pid, const fs::path& db) {
        DataCache::get(pid, db.string())->refresh_rollups();
        return StepDone{};
      };
    case Step::Transactions:
      return [](std::int64_t pid, const fs::path& db) {
        DataCache::get(pid, db.string())->_ensure_transactions();
        return StepDone{};
      };
    case Step::Forecast:
      return std::nullopt;
  }
  return std::nullopt;
}

RunResult run(std::int64_t profile_id, const fs::path& db_path, const RunOptions& options) {
  std::vector<const StepSpec*> chosen;
  for (const auto& s : STEPS)
    if (std::find(options.steps.begin(), options.steps.end(), s.step) != options.steps.end()) chosen.push_back(&s);
  const int total = static_cast<int>(chosen.size());
  auto work_of = [&](Step step) -> std::optional<StepFn> {
    if (options.work)
      if (auto w = options.work(step)) return w;
    return ledger_step(step);
  };
  auto begin = [&](std::size_t i) {
    if (options.on_begin) options.on_begin(*chosen[i], static_cast<int>(i) + 1, total);
  };
  RunResult out;
  auto end = [&](StepResult r) {
    if (options.on_end) options.on_end(r);
    out.steps.push_back(std::move(r));
  };
  auto skipped = [](const StepSpec& s) {
    StepResult r;
    r.step = s.step;
    r.name = s.name;
    r.current = true;
    return r;
  };
  auto run_at = [&](std::size_t i) {
    const std::optional<StepFn> w = work_of(chosen[i]->step);
    return w ? run_one(*chosen[i], *w, profile_id, db_path) : skipped(*chosen[i]);
  };
  // Starts a step on a worker; without a worker to be had it runs when awaited.
  auto start_beside = [&](std::size_t i) {
    std::future<StepResult> f;
    try {
      f = std::async(std::launch::async, [&run_at, i] { return run_at(i); });
    } catch (const std::system_error&) {
    }
    return f;
  };
  auto index_of = [&](Step step, std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t j = from; j < chosen.size(); ++j)
      if (chosen[j]->step == step) return j;
    return std::nullopt;
  };

  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (options.stop && options.stop()) {
      out.stopped = true;
      break;
    }
    const Step step = chosen[i]->step;
    if (step == Step::Transfers && options.transfers_beside_gains) {
      if (auto g = index_of(Step::Gains, i + 1); g && *g == i + 1) {
        begin(i);
        begin(i + 1);
        std::future<StepResult> gains = start_beside(i + 1);
        StepResult transfers = run_at(i);
        StepResult gained = gains.valid() ? gains.get() : run_at(i + 1);
        end(std::move(transfers));
        end(std::move(gained));
        ++i;
        continue;
      }
    }
    if (step == Step::Transactions && options.forecast_beside_transactions) {
      if (auto f = index_of(Step::Forecast, i + 1); f && *f == i + 1) {
        begin(i);
        std::future<StepResult> forecast = start_beside(i + 1);
        end(run_at(i));
        begin(i + 1);
        end(forecast.valid() ? forecast.get() : run_at(i + 1));
        ++i;
        continue;
      }
    }
    begin(i);
    end(run_at(i));
  }
  return out;
}

// ---- out of date ----

namespace {

constexpr std::string_view kOutOfDate = "derived_data_out_of_date";

std::mutex marks_mu;
std::map<std::pair<std::string, std::int64_t>, bool>& marks() {
  static std::map<std::pair<std::string, std::int64_t>, bool> m;
  return m;
}

void remember(const fs::path& db, std::int64_t pid, bool stale) {
  std::lock_guard lk(marks_mu);
  marks()[{db.string(), pid}] = stale;
}

}  // namespace

void mark_out_of_date(const fs::path& db_path, std::int64_t profile_id) noexcept {
  try {
    remember(db_path, profile_id, true);
    db::Connection conn(db_path);
    derived_stamp::write(conn, profile_id, kOutOfDate, "1");
  } catch (...) {
    // The disk may be full: the mark in memory says it until the next start.
  }
}

void mark_up_to_date(const fs::path& db_path, std::int64_t profile_id) noexcept {
  try {
    remember(db_path, profile_id, false);
    db::Connection conn(db_path);
    derived_stamp::forget(conn, profile_id, kOutOfDate);
  } catch (...) {
  }
}

bool out_of_date(const fs::path& db_path, std::int64_t profile_id) noexcept {
  try {
    {
      std::lock_guard lk(marks_mu);
      auto it = marks().find({db_path.string(), profile_id});
      if (it != marks().end()) return it->second;
    }
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return false;
    db::Connection conn(db_path, db::OpenMode::ReadOnly);
    const bool stale = derived_stamp::read(conn, profile_id, kOutOfDate).has_value();
    remember(db_path, profile_id, stale);
    return stale;
  } catch (...) {
    return false;
  }
}

}  // namespace corvane::ledger::pipeline
