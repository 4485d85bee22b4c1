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

std::optional<StepFn> ledger_step(Step step, bool fresh) {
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
        if (auto rows = derived_stamp::refresh_shadow_unless_current(db, pid)) return StepDone{rows, false};
        // Current: the rows stored are the ones a rebuild would write.
        db::Connection conn(db, db::OpenMode::ReadOnly);
        const auto rows = conn.table_exists("shadow_transactions")
                              ? conn.scalar("SELECT COUNT(*) FROM shadow_transactions WHERE profile_id = ?", pid)
                              : std::nullopt;
        return StepDone{rows && rows->is_int() ? rows->as_int() : 0, true};
      };
    case Step::Rollups:
      if (fresh)
        return [](std::int64_t pid, const fs::path& db) {
          // Both layers are read again: the rows changed.
          auto cache = DataCache::get(pid, db.string());
          cache->invalidate();
          cache->refresh_rollups();
          return StepDone{};
        };
      return [](std::int64_t pid, const fs::path& db) {
        DataCache::get(pid, db.string())->_ensure_rollups();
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
  // A profile left out of date by steps that did not finish, or by rows
  // whose own refresh is not this run, is brought up to date whole.
  const Staleness was = staleness(db_path, profile_id);
  const bool whole =
      was == Staleness::StepsFailed || (was == Staleness::RowsStored && !options.rows_changed);
  const bool fresh = options.rows_changed || was != Staleness::None;
  if (options.rows_changed) mark_out_of_date(db_path, profile_id);
  std::vector<const StepSpec*> chosen;
  for (const auto& s : STEPS) {
    const bool asked = std::find(options.steps.begin(), options.steps.end(), s.step) != options.steps.end();
    if (asked || (whole && s.after_new_rows && s.step != Step::Forecast)) chosen.push_back(&s);
  }
  const int total = static_cast<int>(chosen.size());
  auto work_of = [&](Step step) -> std::optional<StepFn> {
    if (options.work)
      if (auto w = options.work(step)) return w;
    return ledger_step(step, fresh);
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
  // The first step of this run whose output `s` reads and that did not
  // succeed, looked up among the steps ended before `s` begins.
  auto failed_input = [&](const StepSpec& s) -> const StepSpec* {
    for (const auto& r : out.steps)
      if (!r.ok && (s.reads_steps & bit(r.step))) return &spec(r.step);
    return nullptr;
  };
  auto not_run = [](const StepSpec& s, const StepSpec& input) {
    StepResult r;
    r.step = s.step;
    r.name = s.name;
    r.ok = false;
    r.ran = false;
    r.error = "not run, because " + std::string(input.words.doing) + " did not finish";
    return r;
  };
  auto run_at = [&](std::size_t i, const StepSpec* input) {
    if (input) return not_run(*chosen[i], *input);
    const std::optional<StepFn> w = work_of(chosen[i]->step);
    return w ? run_one(*chosen[i], *w, profile_id, db_path) : skipped(*chosen[i]);
  };
  // Starts a step on a worker; without a worker to be had it runs when awaited.
  auto start_beside = [&](std::size_t i, const StepSpec* input) {
    std::future<StepResult> f;
    try {
      f = std::async(std::launch::async, [&run_at, i, input] { return run_at(i, input); });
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
    // Transfers beside gains (neither reads what the other writes), and the
    // forecast on a worker while the transactions load (it reads what the
    // rollups stored, not the loaded rows): what each of a pair reads was
    // decided by the steps before both.
    const bool transfers = step == Step::Transfers && options.transfers_beside_gains;
    const bool transactions = step == Step::Transactions && options.forecast_beside_transactions;
    if (transfers || transactions)
      if (auto j = index_of(transfers ? Step::Gains : Step::Forecast, i + 1); j && *j == i + 1) {
        const StepSpec* first_input = failed_input(*chosen[i]);
        const StepSpec* second_input = failed_input(*chosen[i + 1]);
        begin(i);
        if (transfers) begin(i + 1);
        std::future<StepResult> beside = start_beside(i + 1, second_input);
        if (transfers) {
          StepResult first = run_at(i, first_input);
          StepResult gained = beside.valid() ? beside.get() : run_at(i + 1, second_input);
          end(std::move(first));
          end(std::move(gained));
        } else {
          end(run_at(i, first_input));  // the ledger answer is ready before the forecast is
          begin(i + 1);
          end(beside.valid() ? beside.get() : run_at(i + 1, second_input));
        }
        ++i;
        continue;
      }
    begin(i);
    end(run_at(i, failed_input(*chosen[i])));
  }
  if (!out.ok())
    mark_steps_failed(db_path, profile_id);
  else if (!out.stopped)
    mark_up_to_date(db_path, profile_id);
  return out;
}

// ---- out of date ----

namespace {

constexpr std::string_view kOutOfDate = "derived_data_out_of_date";
// What the stored mark says: rows stored whose own refresh is still to come,
// or steps that did not finish (any other text, as older builds wrote it,
// reads as the latter).
constexpr std::string_view kRowsStored = "rows";
constexpr std::string_view kStepsFailed = "steps";

struct Mark {
  Staleness state = Staleness::None;
  bool known = false;  // set or cleared by this process, not only read
};

std::mutex marks_mu;
std::map<std::pair<std::string, std::int64_t>, Mark>& marks() {
  static std::map<std::pair<std::string, std::int64_t>, Mark> m;
  return m;
}

void remember(const fs::path& db, std::int64_t pid, Mark mark) {
  std::lock_guard lk(marks_mu);
  marks()[{db.string(), pid}] = mark;
}

std::optional<Mark> remembered(const fs::path& db, std::int64_t pid) {
  std::lock_guard lk(marks_mu);
  auto it = marks().find({db.string(), pid});
  if (it == marks().end()) return std::nullopt;
  return it->second;
}

Staleness stored_state(db::Connection& conn, std::int64_t pid) {
  const std::optional<std::string> v = derived_stamp::read(conn, pid, kOutOfDate);
  if (!v) return Staleness::None;
  return *v == kRowsStored ? Staleness::RowsStored : Staleness::StepsFailed;
}

// The mark as this process holds it, else as the database holds it (then
// remembered); a mark that cannot be read counts as steps that did not
// finish, and is read again next time.
Mark current(const fs::path& db_path, std::int64_t profile_id) noexcept {
  try {
    if (const std::optional<Mark> held = remembered(db_path, profile_id)) return *held;
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return {};  // no file, nothing derived to be out of date
    db::Connection conn(db_path, db::OpenMode::ReadOnly);
    const Mark read{stored_state(conn, profile_id), false};
    remember(db_path, profile_id, read);
    return read;
  } catch (...) {
    return {Staleness::StepsFailed, false};
  }
}

// Sets the mark to `state` unless it says more already (steps that did not
// finish outrank rows stored).
void raise_mark(const fs::path& db_path, std::int64_t profile_id, Staleness state) noexcept {
  try {
    const Mark was = current(db_path, profile_id);
    remember(db_path, profile_id, {std::max(was.state, state), true});
    db::Connection conn(db_path);
    if (stored_state(conn, profile_id) < state)
      derived_stamp::write(conn, profile_id, kOutOfDate, state == Staleness::RowsStored ? kRowsStored : kStepsFailed);
  } catch (...) {
    // The disk may be full: the mark in memory says it until the next start.
  }
}

}  // namespace

Staleness staleness(const fs::path& db_path, std::int64_t profile_id) noexcept {
  return current(db_path, profile_id).state;
}

bool out_of_date(const fs::path& db_path, std::int64_t profile_id) noexcept {
  return staleness(db_path, profile_id) != Staleness::None;
}

void mark_out_of_date(const fs::path& db_path, std::int64_t profile_id) noexcept {
  raise_mark(db_path, profile_id, Staleness::RowsStored);
}

void mark_steps_failed(const fs::path& db_path, std::int64_t profile_id) noexcept {
  raise_mark(db_path, profile_id, Staleness::StepsFailed);
}

void mark_up_to_date(const fs::path& db_path, std::int64_t profile_id) noexcept {
  try {
    const Mark was = current(db_path, profile_id);
    remember(db_path, profile_id, {Staleness::None, true});
    if (was.state == Staleness::None) return;  // nothing to clear in the file
    db::Connection conn(db_path);
    derived_stamp::forget(conn, profile_id, kOutOfDate);
  } catch (...) {
  }
}

void mark_out_of_date_in(db::Connection& conn, std::int64_t profile_id) {
  if (stored_state(conn, profile_id) == Staleness::None) derived_stamp::write(conn, profile_id, kOutOfDate, kRowsStored);
}

bool left_out_of_date(const fs::path& db_path, std::int64_t profile_id) noexcept {
  const Mark m = current(db_path, profile_id);
  return m.state != Staleness::None && !m.known;
}

}  // namespace corvane::ledger::pipeline
