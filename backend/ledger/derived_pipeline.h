// The steps that derive a profile's data from its statement rows, declared
// once in the order they run, and the one runner that every caller uses:
// the start-up and switch warm-ups, the statement upload and its finalize,
// the refresh routes, the actuals import and the Sample's preparation and
// reset.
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
// returned as a StepResult; a failed step never stops the steps after it
// (each reads what is stored), and the caller says the failures.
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

namespace corvane::ledger::pipeline {

enum class Step { Combined, Transfers, Gains, Shadow, Rollups, Transactions, Forecast };

struct StepSpec {
  Step step;
  std::string_view name;   // as answers name it: "transfers"
  std::string_view label;  // as progress shows it: "Detecting transfers"
  std::string_view reads;
  std::string_view writes;
};

inline constexpr std::array<StepSpec, 7> STEPS{{
    {Step::Combined, "combined", "Rebuilding the combined tables", "statement rows",
     "combined tables, consolidated rows"},
    {Step::Transfers, "transfers", "Detecting transfers", "consolidated rows, transfer marks",
     "transfer pairs and flags"},
    {Step::Gains, "gains", "Refreshing unrealized gains", "investment rows and balances", "unrealized gains"},
    {Step::Shadow, "shadow", "Rebuilding split/amortized transactions",
     "split and amortise marks, consolidated rows, unrealized gains", "split and amortised rows"},
    {Step::Rollups, "rollups", "Building balance & cashflow rollups", "consolidated, split and amortised rows",
     "balance and cash-flow rollups"},
    {Step::Transactions, "transactions", "Loading transactions", "consolidated, split and amortised rows",
     "the ledger's rows in memory"},
    {Step::Forecast, "forecast", "Rebuilding the forecast", "rollups, forecast rules and settings",
     "the profile's forecast"},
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
  bool current = false;
  std::optional<std::int64_t> count;
  std::string error;             // the failure's own text (empty when ok)
  std::exception_ptr failure;    // the failure itself, for the caller to classify
  double seconds = 0;
};

struct RunResult {
  std::vector<StepResult> steps;  // the steps run, in declared order
  bool stopped = false;           // ended early at a step boundary (RunOptions::stop)

  bool ok() const;
  const StepResult* first_failure() const;
  const StepResult* find(Step step) const;
};

struct RunOptions {
  // The steps to run; they run in declared order whatever the order here.
  std::vector<Step> steps;
  // Transfers and gains run side by side (neither reads what the other writes).
  bool transfers_beside_gains = false;
  // The forecast runs on a worker while the transactions load (the forecast
  // reads what the rollups stored, not the loaded rows).
  bool forecast_beside_transactions = false;
  // A step's own work in place of the ledger's (a warm-up's hooks, the
  // switch's ledger answer); the forecast step has no ledger default and is
  // skipped without one.
  std::function<std::optional<StepFn>(Step)> work;
  // Called before a step begins and after it ends, in declared order, on
  // the caller's thread; `index` counts from 1 among `total` steps.
  std::function<void(const StepSpec&, int index, int total)> on_begin;
  std::function<void(const StepResult&)> on_end;
  // Asked before each step (not before the second of two side by side):
  // true ends the run there.
  std::function<bool()> stop;
};

// The ledger's own work of a step (none for the forecast).
std::optional<StepFn> ledger_step(Step step);

// Runs the chosen steps for the profile. Never throws for a step's failure.
RunResult run(std::int64_t profile_id, const std::filesystem::path& db_path, const RunOptions& options);

// ---- the profile's derived data out of date ----
//
// Set before a run writes anything and cleared when a run of every step
// succeeds, in the database (so that it survives a restart) and in memory
// (for a disk too full to take the mark).
void mark_out_of_date(const std::filesystem::path& db_path, std::int64_t profile_id) noexcept;
void mark_up_to_date(const std::filesystem::path& db_path, std::int64_t profile_id) noexcept;
bool out_of_date(const std::filesystem::path& db_path, std::int64_t profile_id) noexcept;

}  // namespace corvane::ledger::pipeline
