#include "server/derived_refresh.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/allocator.h"
#include "common/sqlite.h"
#include "common/step_timer.h"
#include "forecast/forecast_service.h"
#include "ledger/data_cache.h"
#include "server/failure_cause.h"
#include "server/hooks.h"
#include "server/http.h"
#include "server/log.h"
#include "server/switch_warmup.h"
#include "server/upload_progress.h"

namespace corvane::server {

namespace fs = std::filesystem;
namespace pipeline = ledger::pipeline;
using pipeline::Step;

void forecast_follows_ledger(std::int64_t profile_id) { forecast_follows_ledger(profile_id, request_db_path()); }

void forecast_follows_ledger(std::int64_t profile_id, const fs::path& db_path) {
  try {
    forecast::ForecastService::get(profile_id, db_path)->history_changed();
  } catch (...) {
    print_line(fmt::format("Forecast of profile {} not marked out of date after a ledger change: {}", profile_id,
                           failure_text(std::current_exception())));
  }
}

pipeline::StepFn forecast_step(bool may_keep) {
  return [may_keep](std::int64_t profile_id, const fs::path& db) {
    warm_forecast(profile_id, db, may_keep);
    return pipeline::StepDone{};
  };
}

std::vector<Step> steps_after_new_rows() {
  std::vector<Step> out;
  for (const auto& s : pipeline::STEPS)
    if (s.after_new_rows) out.push_back(s.step);
  return out;
}

namespace {

// A passive checkpoint: the committed pages of the log copied into the file
// as far as no reader still needs them; never waits, never fails.
void copy_log_into_file(const fs::path& db) noexcept {
  try {
    db::Connection conn(db);
    sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } catch (...) {
  }
}

}  // namespace

pipeline::RunResult run_pipeline(std::int64_t profile_id, const fs::path& db, pipeline::RunOptions options,
                                 bool keep_forecast) {
  options.work = [own = std::move(options.work), keep_forecast](Step step) -> std::optional<pipeline::StepFn> {
    if (const auto& replaced = hooks().derived_step)
      if (auto w = replaced(step)) return w;
    if (own)
      if (auto w = own(step)) return w;
    if (step == Step::Forecast) return forecast_step(keep_forecast);
    return std::nullopt;
  };
  options.on_begin = [own = std::move(options.on_begin), profile_id, &db](const pipeline::StepSpec& s, int index,
                                                                         int total) {
    // Every ledger row is written by now: what the cache and the forecast
    // read from here on is watched, so that a switch back keeps what they
    // hold while it is current.
    if (s.step == Step::Rollups) note_ledger_read(profile_id, db);
    if (own) own(s, index, total);
  };
  return pipeline::run(profile_id, db, options);
}

pipeline::RunResult refresh_derived_data(std::int64_t profile_id, const fs::path& db, const DerivedRun& run) {
  pipeline::RunOptions options;
  options.steps = run.steps;
  options.rows_changed = true;
  options.on_begin = [&run, &db](const pipeline::StepSpec& s, int index, int total) {
    // Each step begins with the memory the steps before it freed given
    // back, so that the largest step, not their sum, decides what the run holds.
    release_freed_memory();
    // And with what the import and the steps before it committed copied
    // from the write-ahead log into the file while the disk has room for
    // it: a step that then finds the disk full leaves nothing but its own
    // unfinished pages in the log, which give_back_log_space drops.
    copy_log_into_file(db);
    if (run.progress) run.progress->begin(std::string(s.label), index, total);
    mark_quietly(run.timer, fmt::format("{}: start", s.name));
  };
  options.on_end = [&run, profile_id](const pipeline::StepResult& r) {
    if (r.ok) {
      mark_quietly(run.timer, r.count ? fmt::format("{}: done ({})", r.name, *r.count) : fmt::format("{}: done", r.name));
      return;
    }
    mark_quietly(run.timer, fmt::format("{}: {}", r.name, r.ran ? "failed" : "not run"));
    print_line(fmt::format("[refresh] Profile {}: step '{}' {}", profile_id, r.name,
                           r.ran ? "failed: " + r.error : r.error));
  };
  pipeline::RunResult result = run_pipeline(profile_id, db, std::move(options));
  // A forecast read while the rows were rewritten was built from the rows
  // before them: a forecast that did not rebuild is left behind.
  if (const auto* f = result.find(Step::Forecast); !f || !f->ok) forecast_follows_ledger(profile_id, db);
  // What a step that found the disk full wrote to the log goes back to the
  // disk now, so that the next request finds the space.
  if (!result.ok()) give_back_log_space();
  return result;
}

void catch_up_derived_data(std::int64_t profile_id, const fs::path& db) noexcept {
  static std::mutex one_at_a_time;
  try {
    if (!pipeline::left_out_of_date(db, profile_id)) return;
    std::lock_guard lk(one_at_a_time);
    if (!pipeline::left_out_of_date(db, profile_id)) return;  // another read brought it up to date
    print_line(fmt::format("[refresh] Profile {}: its balances and forecast were left out of date by an earlier run; "
                           "bringing them up to date",
                           profile_id));
    (void)refresh_derived_data(profile_id, db);
  } catch (...) {
  }
}

namespace {

// A failed step's cause in the person's words; for a step not run, why.
std::string cause_of(const pipeline::StepResult& r) {
  return r.ran ? classify_failure(r.failure).message : r.error;
}

}  // namespace

nlohmann::json refresh_json(const pipeline::RunResult& result) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : result.steps)
    out.push_back({{"step", r.name}, {"ok", r.ok}, {"error", r.ok ? nlohmann::json(nullptr) : nlohmann::json(cause_of(r))}});
  return out;
}

std::vector<std::string> details_of(const pipeline::RunResult& result, DetailWords words) {
  std::vector<std::string> out;
  for (const auto& r : result.steps) {
    const pipeline::StepWords& w = pipeline::spec(r.step).words;
    const bool upload = words == DetailWords::AfterUpload;
    if (!r.ok) {
      out.push_back(fmt::format("{}: {}", upload ? w.upload_failed : w.refresh_failed, cause_of(r)));
      continue;
    }
    std::string done(upload ? w.upload_done : w.refresh_done);
    if (auto at = done.find("{count}"); at != std::string::npos)
      done.replace(at, 7, std::to_string(r.count.value_or(0)));
    out.push_back(std::move(done));
  }
  return out;
}

std::optional<RefreshFailure> refresh_failure(const pipeline::RunResult& result, std::string_view kept) {
  const pipeline::StepResult* failed = result.first_failure();
  if (!failed) return std::nullopt;
  const ClassifiedFailure cause = classify_failure(failed->failure);
  std::string what(pipeline::spec(failed->step).words.doing);
  what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
  std::string message = fmt::format("{}, but the balances and forecast could not be brought up to date. {} failed: {}",
                                    kept, what, cause_after_colon(cause));
  if (!message.empty() && message.back() != '.') message += '.';
  return RefreshFailure{cause.disk_full ? 507 : 500, std::move(message)};
}

}  // namespace corvane::server
