// The server's side of the derived-data pipeline (ledger/derived_pipeline.h):
// the forecast step it gives the runner, the one way the server's callers
// run it (the warm-ups, and the run after a change of a profile's rows:
// statement upload and its finalize, POST /api/refresh, the bank refresh,
// the actuals import, the Sample reset), and how an answer says each step's
// outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/derived_pipeline.h"

namespace corvane {
class StepTimer;
}

namespace corvane::server {

class UploadProgress;

// After a write that changes what the profile's forecast reads (its
// transactions, their categories, their transfer, stock-sale, amortise and
// split marks, its balances): the forecast service forgets its context and
// its preloaded ledger, and the stored forecast counts as out of date until
// the next save, so the next read rebuilds from the rules and the ledger as
// it is now. Never fails; a failure is logged.
void forecast_follows_ledger(std::int64_t profile_id);
void forecast_follows_ledger(std::int64_t profile_id, const std::filesystem::path& db_path);

// The forecast step: the profile's forecast rebuilt from its saved settings
// and held as a warm-up holds it (kept instead when `may_keep` and the held
// one is current).
ledger::pipeline::StepFn forecast_step(bool may_keep);

// Every step a change of the profile's rows calls for.
std::vector<ledger::pipeline::Step> steps_after_new_rows();

// Runs the pipeline for the profile as every caller of the server does:
// with the forecast step (see forecast_step; `keep_forecast` its
// `may_keep`), hooks().derived_step's work in place of a step's own where
// it gives one (tests), the options' own work next, and the ledger rows
// marked as read from the rollups step on (server/switch_warmup.h).
ledger::pipeline::RunResult run_pipeline(std::int64_t profile_id, const std::filesystem::path& db_path,
                                         ledger::pipeline::RunOptions options, bool keep_forecast = false);

struct DerivedRun {
  std::vector<ledger::pipeline::Step> steps = steps_after_new_rows();
  UploadProgress* progress = nullptr;  // shown each step's label as it begins
  StepTimer* timer = nullptr;          // marked "<step>: start" and "<step>: done"
};

// Runs the steps after a change of the profile's rows. The profile counts as
// out of date from before the first step until a run of every step has
// succeeded; what a failed step left in the write-ahead log is given back to
// the disk; a failure is logged. The ledger answer's rollups are the run's
// own when it leaves them so (the caller marks only the transaction rows to
// be read again). Never throws for a step's failure.
ledger::pipeline::RunResult refresh_derived_data(std::int64_t profile_id, const std::filesystem::path& db_path,
                                                 const DerivedRun& run = {});

// For a ledger read: when the profile was left out of date by an earlier
// process (ledger::pipeline::left_out_of_date), its steps are run now,
// once. Never throws.
void catch_up_derived_data(std::int64_t profile_id, const std::filesystem::path& db_path) noexcept;

// [{step, ok, error}] for an answer; `error` is the cause in the person's
// words (never a machine path), null for a step that succeeded.
nlohmann::json refresh_json(const ledger::pipeline::RunResult& result);

// The answer's `details`: one text per step, in the steps' order, worded
// as after an upload or after a refresh of what is stored: the step's own
// text when it worked, else its failure with the cause in the person's
// words.
enum class DetailWords { AfterUpload, AfterRefresh };
std::vector<std::string> details_of(const ledger::pipeline::RunResult& result, DetailWords words);

// For a run with a failed step: the answer's status (507 for a full disk,
// else 500) and its message, `kept` saying what stands ("The rows are
// stored"), the failed step and its cause.
struct RefreshFailure {
  int status = 500;
  std::string message;
};
std::optional<RefreshFailure> refresh_failure(const ledger::pipeline::RunResult& result, std::string_view kept);

}  // namespace corvane::server
