// The steps that derive a profile's data from its statement rows, declared
// once in the order they run with every word that says them, and the one
// runner that every caller uses: the start-up and switch warm-ups, the
// statement upload and its finalize, the refresh routes, the actuals import
// and the Sample's preparation and reset.
//
// Each step reads what the steps before it wrote:
//
//   combined      statement tables              -> combined tables, consolidated rows
//   transfers     consolidated rows, marks      -> transfer tables and flags
//   gains         investment balances and rows  -> unrealized_gains
//   shadow        split/amortise marks, gains   -> shadow_transactions
//   rollups       consolidated and shadow rows  -> balance and cash-flow tables
//   transactions  consolidated and shadow rows  -> the ledger answer's rows
//   forecast      rollups, rules, settings      -> the profile's forecast
//
// The forecast lives above the ledger: its step is run through a function
// the caller gives, never by the ledger itself. Every step's outcome is
// returned as a StepResult. A step whose input a failed step of the same
// run should have written is not run and says so; a step that reads only
// what is stored runs after a failure all the same.
//
// The runner keeps the profile's out-of-date mark (see below): set before a
// run after changed rows writes anything (and by whoever changes the rows,
// in their own transaction where they can), set when a step fails, and
// cleared only by a run in which every step succeeded. A run of a profile
// left out of date runs every step a change of rows calls for, whatever it
// was asked for, so that its success brings the profile up to date.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::db {
class Connection;
}

namespace corvane::ledger::pipeline {

enum class Step { Combined, Transfers, Gains, Shadow, Rollups, Transactions, Forecast };

constexpr unsigned bit(Step step) { return 1u << static_cast<unsigned>(step); }

// How a step is said. `{count}` in a done text is the step's count.
struct StepWords {
  // The answers' `details`, after an upload (and its finalize) and after a
  // refresh of what is stored (POST /api/refresh, the bank refreshes): the
  // text of a step that worked, and the words a failed step's text begins
  // with ("<failed>: <cause>").
  std::string_view upload_done, upload_failed;
  std::string_view refresh_done, refresh_failed;
  // What a message says the step was doing when it failed.
  std::string_view doing;
  // The start-up warm-up: the numbered line the step runs under, the label
  // that line shows, the words of its failure line ("<failed> failed (will
  // retry on first request): <cause>"), and whether the line's "done"
  // follows the step.
  int startup_number;
  std::string_view startup_label, startup_failed;
  bool startup_ends_line;
  // The switch warm-up's lines ("{}" the profile id in the first).
  std::string_view switch_begin, switch_done, switch_failed;
};

struct StepSpec {
  Step step;
  std::string_view name;   // as answers name it: "transfers"
  std::string_view label;  // as progress shows it: "Detecting transfers"
  std::string_view reads;
  std::string_view writes;
  unsigned reads_steps;  // the steps whose output it reads (bits)
  bool after_new_rows;   // a change of the profile's rows calls for it
  StepWords words;
};

inline constexpr std::array<StepSpec, 7> STEPS{{
    {.step = Step::Combined,
     .name = "combined",
     .label = "Rebuilding the combined tables",
     .reads = "statement rows",
     .writes = "combined tables, consolidated rows",
     .reads_steps = 0,
     .after_new_rows = true,
     .words = {.upload_done = "Post-upload combined transactions refresh completed",
               .upload_failed = "Post-upload combined transactions refresh failed",
               .refresh_done = "Combined transactions refreshed",
               .refresh_failed = "Combined transactions refresh failed",
               .doing = "combining the statement rows",
               .startup_number = 1,
               .startup_label = "Detecting transfers & unrealized gains",
               .startup_failed = "Combined tables",
               .startup_ends_line = false,
               .switch_begin = "Rebuilding the combined tables for profile {}",
               .switch_done = "Combined tables refreshed.",
               .switch_failed = "Combined tables refresh failed"}},
    {.step = Step::Transfers,
     .name = "transfers",
     .label = "Detecting transfers",
     .reads = "consolidated rows, transfer marks",
     .writes = "transfer pairs and flags",
     .reads_steps = bit(Step::Combined),
     .after_new_rows = true,
     .words = {.upload_done = "Post-upload refresh completed (transfers)",
               .upload_failed = "Post-upload transfer detection failed",
               .refresh_done = "Transfers refreshed",
               .refresh_failed = "Transfer refresh failed",
               .doing = "detecting transfers",
               .startup_number = 1,
               .startup_label = "Detecting transfers & unrealized gains",
               .startup_failed = "Transfer refresh",
               .startup_ends_line = false,
               .switch_begin = "Refreshing transfer detection for profile {}",
               .switch_done = "Transfers refreshed.",
               .switch_failed = "Transfer refresh failed"}},
    {.step = Step::Gains,
     .name = "gains",
     .label = "Refreshing unrealized gains",
     .reads = "investment rows and balances",
     .writes = "unrealized gains",
     .reads_steps = bit(Step::Combined),
     .after_new_rows = true,
     .words = {.upload_done = "Unrealized gains refreshed ({count} day(s))",
               .upload_failed = "Unrealized gains refresh failed",
               .refresh_done = "Unrealized gains refreshed ({count} day(s))",
               .refresh_failed = "Unrealized gains refresh failed",
               .doing = "computing unrealized gains",
               .startup_number = 1,
               .startup_label = "Detecting transfers & unrealized gains",
               .startup_failed = "Unrealized gains",
               .startup_ends_line = true,
               .switch_begin = "Refreshing unrealized gains for profile {}",
               .switch_done = "Unrealized gains refreshed.",
               .switch_failed = "Unrealized gains refresh failed"}},
    {.step = Step::Shadow,
     .name = "shadow",
     .label = "Rebuilding split/amortized transactions",
     .reads = "split and amortise marks, consolidated rows, unrealized gains",
     .writes = "split and amortised rows",
     .reads_steps = bit(Step::Combined) | bit(Step::Transfers) | bit(Step::Gains),
     .after_new_rows = true,
     .words = {.upload_done = "Shadow transactions refreshed ({count} shadow row(s))",
               .upload_failed = "Shadow transactions refresh failed",
               .refresh_done = "Shadow transactions refreshed ({count} shadow row(s))",
               .refresh_failed = "Shadow transactions refresh failed",
               .doing = "rebuilding the split and amortized rows",
               .startup_number = 2,
               .startup_label = "Rebuilding split/amortized transactions",
               .startup_failed = "Shadow transactions",
               .startup_ends_line = true,
               .switch_begin = "Refreshing shadow transactions for profile {}",
               .switch_done = "Shadow transactions refreshed.",
               .switch_failed = "Shadow transactions refresh failed"}},
    {.step = Step::Rollups,
     .name = "rollups",
     .label = "Building balance & cashflow rollups",
     .reads = "consolidated, split and amortised rows",
     .writes = "balance and cash-flow rollups",
     .reads_steps = bit(Step::Combined) | bit(Step::Transfers) | bit(Step::Shadow),
     .after_new_rows = true,
     .words = {.upload_done = "Post-upload refresh completed (rollups)",
               .upload_failed = "Post-upload refresh failed (transfers/rollups)",
               .refresh_done = "Derived rollups refreshed (balances + income)",
               .refresh_failed = "Derived rollups refresh failed",
               .doing = "building the balances and cash-flow rollups",
               .startup_number = 3,
               .startup_label = "Building balance & cashflow rollups",
               .startup_failed = "Rollups",
               .startup_ends_line = true,
               .switch_begin = "Building balance & cashflow rollups for profile {}",
               .switch_done = "Rollups ready.",
               .switch_failed = "Rollups refresh failed"}},
    {.step = Step::Transactions,
     .name = "transactions",
     .label = "Loading transactions",
     .reads = "consolidated, split and amortised rows",
     .writes = "the ledger's rows in memory",
     .reads_steps = bit(Step::Combined) | bit(Step::Transfers) | bit(Step::Shadow),
     .after_new_rows = false,
     .words = {.upload_done = "Transactions loaded",
               .upload_failed = "Transactions load failed",
               .refresh_done = "Transactions loaded",
               .refresh_failed = "Transactions load failed",
               .doing = "loading the transactions",
               .startup_number = 4,
               .startup_label = "Loading transactions",
               .startup_failed = "Transactions load",
               .startup_ends_line = true,
               .switch_begin = "Warming DataCache for profile {}",
               .switch_done = "DataCache ready.",
               .switch_failed = "DataCache warm-up failed"}},
    {.step = Step::Forecast,
     .name = "forecast",
     .label = "Rebuilding the forecast",
     .reads = "rollups, forecast rules and settings",
     .writes = "the profile's forecast",
     .reads_steps = bit(Step::Rollups),
     .after_new_rows = true,
     .words = {.upload_done = "Post-upload forecast refresh completed",
               .upload_failed = "Post-upload forecast refresh failed",
               .refresh_done = "Forecast refreshed",
               .refresh_failed = "Forecast refresh failed",
               .doing = "rebuilding the forecast",
               .startup_number = 5,
               .startup_label = "Loading forecast",
               .startup_failed = "Forecast load",
               .startup_ends_line = true,
               .switch_begin = "Warming ForecastService for profile {}",
               .switch_done = "ForecastService ready.",
               .switch_failed = "ForecastService warm-up failed"}},
}};

const StepSpec& spec(Step step);

// What a step reports when it ends without failing.
struct StepDone {
  std::optional<std::int64_t> count;  // rows or days written, where the step counts them
  bool current = false;               // its stored result was current: nothing was done
};

using StepFn = std::function<StepDone(std::int64_t profile_id, const std::filesystem::path& db_path)>;

struct StepResult {
  Step step = Step::Combined;
  std::string_view name;
  bool ok = true;
  bool ran = true;  // false: not run, because a step whose output it reads failed (ok is false)
  bool current = false;
  std::optional<std::int64_t> count;
  std::string error;             // the failure's own text, or why it was not run (empty when ok)
  std::exception_ptr failure;    // the failure itself, for the caller to classify (none when not run)
  double seconds = 0;
};

struct RunResult {
  std::vector<StepResult> steps;  // the steps of the run, in declared order
  bool stopped = false;           // ended early at a step boundary (RunOptions::stop)

  bool ok() const;
  const StepResult* first_failure() const;
  const StepResult* find(Step step) const;
};

struct RunOptions {
  // The steps to run; they run in declared order whatever the order here
  // (with every step a change of rows calls for added while the profile is
  // out of date).
  std::vector<Step> steps;
  // The caller has just changed the profile's rows: the profile is marked
  // out of date before the first step, and the rollups are computed anew
  // instead of read back from what was stored.
  bool rows_changed = false;
  // Transfers and gains run side by side (neither reads what the other writes).
  bool transfers_beside_gains = false;
  // The forecast runs on a worker while the transactions load (the forecast
  // reads what the rollups stored, not the loaded rows).
  bool forecast_beside_transactions = false;
  // A step's own work in place of the ledger's (the forecast, the switch's
  // ledger answer); the forecast step has no ledger default and is skipped
  // without one.
  std::function<std::optional<StepFn>(Step)> work;
  // Called before a step begins and after it ends, in declared order, on
  // the caller's thread; `index` counts from 1 among `total` steps.
  std::function<void(const StepSpec&, int index, int total)> on_begin;
  std::function<void(const StepResult&)> on_end;
  // Asked before each step (not before the second of two side by side):
  // true ends the run there.
  std::function<bool()> stop;
};

// The ledger's own work of a step (none for the forecast). `fresh`: the
// rows have changed since the rollups were last computed, which are then
// computed anew (else read back while what they read is unchanged).
std::optional<StepFn> ledger_step(Step step, bool fresh = true);

// Runs the chosen steps for the profile, keeping its out-of-date mark (see
// above). Never throws for a step's failure.
RunResult run(std::int64_t profile_id, const std::filesystem::path& db_path, const RunOptions& options);

// ---- the profile's derived data out of date ----
//
// Kept in the database (so that it survives a restart) and in memory (for
// a disk too full to take the mark). It says why: rows were stored whose
// own refresh is still to come (their importer's, a batch's finalize), or
// steps did not finish (a failed step, a run stopped for good). A run after
// changed rows runs the steps its caller asks for in the first case and
// every step a change of rows calls for in the second; any other run runs
// every such step in both. A mark that cannot be read counts as steps that
// did not finish.
enum class Staleness { None, RowsStored, StepsFailed };
Staleness staleness(const std::filesystem::path& db_path, std::int64_t profile_id) noexcept;
bool out_of_date(const std::filesystem::path& db_path, std::int64_t profile_id) noexcept;
// Rows stored whose refresh is still to come (kept when it says more).
void mark_out_of_date(const std::filesystem::path& db_path, std::int64_t profile_id) noexcept;
void mark_steps_failed(const std::filesystem::path& db_path, std::int64_t profile_id) noexcept;
void mark_up_to_date(const std::filesystem::path& db_path, std::int64_t profile_id) noexcept;
// The mark of rows stored, set inside the caller's write transaction that
// stores them (a statement import), so that the rows are never stored
// without it; throws what the write throws. The caller says it to this
// process too once the transaction committed (mark_out_of_date).
void mark_out_of_date_in(db::Connection& conn, std::int64_t profile_id);
// Out of date, and left so by an earlier process (a kill between the rows'
// commit and their derived data): no run, mark or clearing of this process
// has said otherwise since. A reader then brings the profile up to date.
bool left_out_of_date(const std::filesystem::path& db_path, std::int64_t profile_id) noexcept;

}  // namespace corvane::ledger::pipeline
