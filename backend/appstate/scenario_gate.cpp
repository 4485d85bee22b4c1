/*
 * Runs queued scenario cells one at a time on a worker thread and holds them back while
 * interactive work is open. An enqueue starts the worker when none is live, and the worker ends
 * once it finds the queue empty. Before each cell it waits until no foreground section is open and
 * the single slot is free, the same test a BackgroundSlot makes. All shared state is read and
 * changed under one mutex, which the worker gives up while it computes and stores a cell.
 */
#include "appstate/scenario_gate.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "appstate/scenario_analysis.h"
#include "common/allocator.h"

namespace corvane::appstate {

namespace {

// The waits are woken by notify_all; these intervals only bound how long a waiter goes without
// testing its condition again.
constexpr auto kForegroundRecheck = std::chrono::milliseconds(500);
constexpr auto kBackgroundRecheck = std::chrono::milliseconds(1000);

// Passes on just the fields of the table's unique key, with the value and computed_from; the
// selection itself is not stored, only its scenario_key.
void default_store(const ScenarioCellTask& task, std::optional<double> value) {
  ScenarioValueKey key;
  key.profile_id = task.profile_id;
  key.forecast_version = task.forecast_version;
  key.scenario_key = task.scenario_key;
  key.preset_scenario = task.preset_scenario;
  key.end_year = task.end_year;
  store_scenario_value(task.db_path, key, value, task.computed_from);
}

}  // namespace

std::string scenario_cell_label(const ScenarioCellTask& task) {
  return (task.scenario_key.empty() ? std::string("Base") : task.scenario_key) + " / " + task.preset_scenario;
}

ScenarioGate::ScenarioGate(CellComputer compute, CellStorer store)
    : compute_(std::move(compute)), store_(store ? std::move(store) : CellStorer(default_store)) {}

ScenarioGate::~ScenarioGate() {
  std::thread worker;
  {
    std::lock_guard lk(mu_);
    queue_.clear();
    stopping_ = true;
    // Moved out so that the join happens without the mutex. The worker needs the mutex to finish
    // its cell and to end, so joining with it held would deadlock.
    worker = std::move(worker_);
    cv_.notify_all();
  }
  if (worker.joinable()) worker.join();
}

void ScenarioGate::set_cell_computer(CellComputer compute) {
  std::lock_guard lk(mu_);
  compute_ = std::move(compute);
}

void ScenarioGate::set_cell_inputs(CellInputs inputs) {
  std::lock_guard lk(mu_);
  inputs_ = std::move(inputs);
}

void ScenarioGate::enter_foreground(bool wait_for_idle) {
  std::unique_lock lk(mu_);
  // Raised before the wait, so that no further cell can start meanwhile and only the one in flight
  // has to end.
  ++pause_requests_;
  cv_.notify_all();
  if (wait_for_idle) {
    while (cell_active_) cv_.wait_for(lk, kForegroundRecheck);
  }
}

void ScenarioGate::leave_foreground() noexcept {
  std::lock_guard lk(mu_);
  pause_requests_ = std::max(0, pause_requests_ - 1);
  cv_.notify_all();
}

void ScenarioGate::acquire_background_slot() {
  std::unique_lock lk(mu_);
  while (pause_requests_ > 0 || cell_active_) cv_.wait_for(lk, kBackgroundRecheck);
  // Taken under the same lock as the test above, so two waiters cannot both find the slot free.
  cell_active_ = true;
  cv_.notify_all();
}

void ScenarioGate::release_background_slot() noexcept {
  std::lock_guard lk(mu_);
  cell_active_ = false;
  cv_.notify_all();
}

std::size_t ScenarioGate::enqueue(std::vector<ScenarioCellTask> tasks) {
  if (tasks.empty()) return 0;
  const std::size_t n = tasks.size();
  std::thread finished;
  {
    std::lock_guard lk(mu_);
    // A profile none of whose cells wait starts a run of its own.
    for (const auto& t : tasks) {
      ProfileRun& run = runs_[t.profile_id];
      // A run at 5 of 5 starts again from zero, while one at 2 of 5 goes on: three more cells make
      // it 2 of 8.
      if (run.done >= run.total) run = ProfileRun{};
    }
    for (const auto& t : tasks) {
      ProfileRun& run = runs_[t.profile_id];
      ++run.total;
      run.error.clear();
    }
    for (auto& t : tasks) queue_.push_back(std::move(t));
    state_.total += static_cast<std::int64_t>(n);
    state_.running = true;
    state_.paused = false;
    state_.error.clear();
    // A worker that found the queue empty has stopped counting as live, so
    // the decision to start a new one here never leaves a queued cell alone.
    if (!worker_live_ && !stopping_) {
      // Assigning to a std::thread that is still joinable terminates the process, so the ended one
      // is moved out first. It is joined after the lock is released.
      finished = std::move(worker_);
      worker_live_ = true;
      worker_ = std::thread([this] { worker_loop(); });
    }
  }
  // The previous worker has already decided to end; collect it.
  if (finished.joinable()) finished.join();
  return n;
}

std::size_t ScenarioGate::drain() {
  std::lock_guard lk(mu_);
  std::size_t n = queue_.size();
  queue_.clear();
  ++drains_;
  runs_.clear();
  state_.total = 0;
  state_.done = 0;
  // The worker may still be busy with its cell. worker_live_ is left as it is, so an enqueue
  // during that time feeds the same worker instead of starting a second one.
  state_.running = false;
  state_.paused = false;
  state_.error.clear();
  state_.current.clear();
  cv_.notify_all();
  return n;
}

std::size_t ScenarioGate::drop_profile(std::int64_t profile_id) {
  std::lock_guard lk(mu_);
  const std::size_t before = queue_.size();
  std::erase_if(queue_, [&](const ScenarioCellTask& t) { return t.profile_id == profile_id; });
  const std::size_t n = before - queue_.size();
  // With 10 cells in total and 4 done, dropping 3 leaves a total of 7; the maximum keeps the total
  // from falling below what is done.
  state_.total = std::max<std::int64_t>(state_.done, state_.total - static_cast<std::int64_t>(n));
  runs_.erase(profile_id);
  cv_.notify_all();
  return n;
}

ScenarioComputeStatus ScenarioGate::status() const {
  ScenarioComputeStatus s;
  {
    std::lock_guard lk(mu_);
    s = state_;
  }
  s.pending = std::max<std::int64_t>(0, s.total - s.done);
  return s;
}

ScenarioComputeStatus ScenarioGate::status_of(std::int64_t profile_id) const {
  ScenarioComputeStatus s;
  ProfileRun run;
  bool in_flight = false;
  {
    std::lock_guard lk(mu_);
    s = state_;
    if (auto it = runs_.find(profile_id); it != runs_.end()) run = it->second;
    in_flight = current_profile_ == profile_id;
  }
  s.total = run.total;
  s.done = run.done;
  s.error = run.error;
  s.pending = std::max<std::int64_t>(0, run.total - run.done);
  // These three steps build on each other: paused and current rely on the narrowed running. A
  // dropped profile has no run and so nothing pending, which hides its cell even while that is
  // still in flight.
  s.running = s.running && s.pending > 0;
  s.paused = s.paused && s.running;
  if (!in_flight || !s.running) s.current.clear();
  return s;
}

void ScenarioGate::join_finished_worker() {
  std::thread finished;
  {
    std::lock_guard lk(mu_);
    if (!worker_live_) finished = std::move(worker_);
  }
  if (finished.joinable()) finished.join();
}

int ScenarioGate::pause_requests() const {
  std::lock_guard lk(mu_);
  return pause_requests_;
}

bool ScenarioGate::cell_active() const {
  std::lock_guard lk(mu_);
  return cell_active_;
}

bool ScenarioGate::worker_live() const {
  std::lock_guard lk(mu_);
  return worker_live_;
}

void ScenarioGate::worker_loop() {
  // Thread names are limited to 15 characters.
  pthread_setname_np(pthread_self(), std::string("scenario-analysis-worker").substr(0, 15).c_str());
  std::unique_lock lk(mu_);
  for (;;) {
    // The gate is tested before the queue, so a worker with nothing left to do also waits here
    // while a section is open. stopping_ breaks the wait so that the destructor is not held up.
    while ((pause_requests_ > 0 || cell_active_) && !stopping_) {
      state_.paused = true;
      state_.current.clear();
      cv_.notify_all();
      cv_.wait_for(lk, kBackgroundRecheck);
    }
    state_.paused = false;
    if (queue_.empty() || stopping_) {
      state_.running = false;
      state_.current.clear();
      worker_live_ = false;
      cv_.notify_all();
      lk.unlock();
      // The cells' engines are gone: what they freed goes back to the
      // system rather than staying with the heap until the next run.
      release_freed_memory();
      return;
    }
    ScenarioCellTask task = std::move(queue_.front());
    queue_.pop_front();
    cell_active_ = true;
    const std::uint64_t taken_in = drains_;
    state_.current = scenario_cell_label(task);
    current_profile_ = task.profile_id;
    // Copied under the lock, so a setter can replace them while this cell runs; the change takes
    // effect from the next cell.
    CellComputer compute = compute_;
    CellStorer store = store_;
    CellInputs inputs = inputs_;
    lk.unlock();

    // Failures are kept as text, since an exception leaving the thread's function would terminate
    // the process. A failed cell still counts as done, and the worker goes on with the next.
    std::optional<std::string> failure;
    if (inputs) {
      try {
        task.computed_from = inputs(task);
      } catch (...) {
        // Only the note on the inputs is lost; the value is still computed and stored.
        task.computed_from.clear();
      }
    }
    try {
      if (!compute) throw std::runtime_error("no scenario cell computation is configured");
      std::optional<double> value = compute(task);
      try {
        store(task, value);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }

    lk.lock();
    // A drain during the cell has already set the total back to 0, so counting the cell now would
    // report 1 done of 0.
    if (taken_in == drains_) {
      if (failure) state_.error = *failure;
      state_.done += 1;
      // A profile dropped meanwhile has no run left to count in.
      if (auto it = runs_.find(task.profile_id); it != runs_.end()) {
        if (failure) it->second.error = *failure;
        it->second.done = std::min(it->second.total, it->second.done + 1);
      }
    }
    current_profile_.reset();
    // The mutex stays held into the next round, but a waiting foreground section has already
    // raised the pause count, so it still goes before the next cell.
    cell_active_ = false;
    cv_.notify_all();
  }
}

ScenarioGate& scenario_gate() {
  // Built without a cell computer: until set_cell_computer supplies one, a queued cell ends as
  // failed with a message saying so.
  static ScenarioGate* gate = new ScenarioGate();
  return *gate;
}

ForegroundSection::ForegroundSection(ScenarioGate& gate, bool wait_for_idle) : gate_(gate) {
  gate_.enter_foreground(wait_for_idle);
}

ForegroundSection::~ForegroundSection() { gate_.leave_foreground(); }

BackgroundSlot::BackgroundSlot(ScenarioGate* gate) : gate_(gate) {
  if (gate_) gate_->acquire_background_slot();
}

BackgroundSlot::~BackgroundSlot() {
  if (gate_) gate_->release_background_slot();
}

}  // namespace corvane::appstate
