// The scenario priority gate: interactive requests go before background
// scenario work.
//
// One mutex with one condition variable guards a count of open foreground
// sections, a single slot for the one background cell allowed to run in the
// process, the scenario-analysis worker's queue and its progress record:
//  - while any foreground section is open, no background cell starts;
//  - at most one background cell (a worker cell or a block of the Sample
//    precompute) runs at a time;
//  - a foreground section entered with `wait_for_idle` also waits until the
//    cell in flight, if any, has ended (the rebuilding requests drain the
//    queue first, so they wait for one cell at most).
// The mutex is held only for bookkeeping, never across a forecast run, a
// database statement or a sleep.
//
// Guards:
//   appstate::ForegroundSection fg(gate);             // interactive work
//   appstate::ForegroundSection fg(gate, true);       // ... after the cell in flight
//   appstate::BackgroundSlot slot(&gate);             // one background block
// A thread that holds the slot must not enter a waiting foreground section
// (it would wait for itself) nor take the slot again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::appstate {

// One queued cell of the scenario grid.
struct ScenarioCellTask {
  std::int64_t profile_id = 1;
  std::filesystem::path db_path;
  std::string forecast_version;                   // trimmed; may be empty
  std::string scenario_key;                       // canonical key of `selection` ("" = baseline)
  std::map<std::string, std::string> selection;   // dimension key -> option value
  std::string preset_scenario;
  int end_year = 0;                               // year whose year-end balance is wanted
  std::optional<int> plan_end_year;               // the profile's saved horizon, if any
  std::optional<int> retirement_year;             // the profile's saved retirement year, if any
  // What the value is computed from (see set_cell_inputs), read by the
  // worker just before it computes the cell; empty when not known.
  std::string computed_from;
};

// The worker's progress since the last drain.
struct ScenarioComputeStatus {
  std::int64_t total = 0;    // cells enqueued since the last drain
  std::int64_t done = 0;     // cells finished since the last drain, failed ones included
  bool running = false;      // from an enqueue until the worker finds the queue empty, or a drain
  bool paused = false;       // the worker waits at the gate before its next cell
  std::string current;       // "{scenario key or Base} / {preset}" of the cell in flight
  std::string error;         // message of the last failed cell since the last enqueue or drain
  std::int64_t pending = 0;  // total - done, never below 0 (reported copies only)
};

// "{scenario key, or Base for the baseline} / {preset}".
std::string scenario_cell_label(const ScenarioCellTask& task);

class ScenarioGate {
 public:
  // Computes one cell's value (none when the run produced no value); throws
  // when the forecast run fails.
  using CellComputer = std::function<std::optional<double>(const ScenarioCellTask&)>;
  // Stores one computed value; throws when the store fails.
  using CellStorer = std::function<void(const ScenarioCellTask&, std::optional<double>)>;

  // Without a storer, values go to `scenario_analysis` of the task's
  // database on a short connection of their own.
  explicit ScenarioGate(CellComputer compute = {}, CellStorer store = {});
  // Drops the queue and waits for the worker to finish its cell in flight.
  ~ScenarioGate();
  ScenarioGate(const ScenarioGate&) = delete;
  ScenarioGate& operator=(const ScenarioGate&) = delete;

  void set_cell_computer(CellComputer compute);
  // What a cell's value is computed from, as a text its storer keeps with
  // it: read for each cell right before its computation, so that a change
  // made while it runs leaves the value out of date. A failure leaves it
  // empty (not known).
  using CellInputs = std::function<std::string(const ScenarioCellTask&)>;
  void set_cell_inputs(CellInputs inputs);

  // Foreground sections by hand; prefer ForegroundSection. A release never
  // takes the count below 0.
  void enter_foreground(bool wait_for_idle = false);
  void leave_foreground() noexcept;
  // The background slot by hand; prefer BackgroundSlot.
  void acquire_background_slot();
  void release_background_slot() noexcept;

  // Queues the tasks in order and makes sure a worker runs; returns how many
  // were queued (0 for an empty list, with no other effect).
  std::size_t enqueue(std::vector<ScenarioCellTask> tasks);
  // Drops every queued cell and resets the progress record; the cell in
  // flight still runs to its end and stores its value, but no longer counts
  // in the progress (which it was taken before). Returns the number of cells
  // dropped.
  std::size_t drain();
  // Drops the queued cells of one profile (a deleted profile); they leave
  // the progress total too. The cell in flight still runs to its end.
  // Returns the number of cells dropped.
  std::size_t drop_profile(std::int64_t profile_id);
  ScenarioComputeStatus status() const;
  // The progress as one profile's page shows it: `total`, `done`, `pending`
  // and `error` count that profile's last run only (the cells queued for it
  // from an enqueue that found none of its cells waiting, until they are
  // all done); `running` and `paused` hold while cells of that run wait,
  // and `current` names the cell in flight when it is one of them.
  ScenarioComputeStatus status_of(std::int64_t profile_id) const;

  // Joins a worker thread that has ended, which the next enqueue would
  // otherwise do; a live worker is left alone (tests, before the process ends).
  void join_finished_worker();

  // Diagnostics (tests).
  int pause_requests() const;
  bool cell_active() const;
  bool worker_live() const;

 private:
  void worker_loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int pause_requests_ = 0;
  bool cell_active_ = false;
  std::deque<ScenarioCellTask> queue_;
  bool worker_live_ = false;
  bool stopping_ = false;
  std::thread worker_;
  ScenarioComputeStatus state_;
  // Each profile's last run: its cells queued and finished, and the message
  // of its last failed cell.
  struct ProfileRun {
    std::int64_t total = 0, done = 0;
    std::string error;
  };
  std::map<std::int64_t, ProfileRun> runs_;
  std::optional<std::int64_t> current_profile_;  // of the cell in flight
  // Counts drains: a cell taken before the latest drain ends outside the
  // progress record, so `done` never exceeds `total`.
  std::uint64_t drains_ = 0;
  CellComputer compute_;
  CellStorer store_;
  CellInputs inputs_;
};

// The process-wide gate of the server. Never destroyed, so a background
// thread still running at exit never meets a destroyed gate.
ScenarioGate& scenario_gate();

// Scoped foreground section: raises the pause count for its lifetime (with
// `wait_for_idle`, also waits until no background cell runs). Released on
// every way out of the scope, exceptions included.
class ForegroundSection {
 public:
  explicit ForegroundSection(ScenarioGate& gate, bool wait_for_idle = false);
  ~ForegroundSection();
  ForegroundSection(const ForegroundSection&) = delete;
  ForegroundSection& operator=(const ForegroundSection&) = delete;

 private:
  ScenarioGate& gate_;
};

// Scoped background slot: waits until no foreground section is open and the
// slot is free, then holds the slot for its lifetime. A null gate makes it a
// no-op (the Sample precompute run outside the server takes no slot).
class BackgroundSlot {
 public:
  explicit BackgroundSlot(ScenarioGate* gate);
  ~BackgroundSlot();
  BackgroundSlot(const BackgroundSlot&) = delete;
  BackgroundSlot& operator=(const BackgroundSlot&) = delete;

 private:
  ScenarioGate* gate_;
};

}  // namespace corvane::appstate
