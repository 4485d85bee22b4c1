#include "server/warmup.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "appstate/scenario_gate.h"
#include "server/forecast_settings.h"
#include "ledger/derived_pipeline.h"
#include "server/derived_refresh.h"
#include "server/hooks.h"
#include "server/log.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs of the background Sample seeding while the database stays busy, and
// the longest wait between two (about ten minutes in all).
constexpr int kSeedingAttempts = 24;
constexpr double kSeedingRetryCap = 30.0;

// The bootstrap's running state, shared with the shutdown path.
struct BootstrapState {
  std::mutex mu;
  std::condition_variable ended;
  bool running = false;
  bool stopping = false;
};

BootstrapState& bootstrap_state() {
  static BootstrapState s;
  return s;
}

// Marks the bootstrap running for its lifetime; `entered` is false when a
// shutdown has begun, and the bootstrap is then not run.
class RunningBootstrap {
 public:
  RunningBootstrap() {
    std::lock_guard lk(bootstrap_state().mu);
    entered = !bootstrap_state().stopping;
    bootstrap_state().running = entered;
  }
  ~RunningBootstrap() {
    std::lock_guard lk(bootstrap_state().mu);
    bootstrap_state().running = false;
    bootstrap_state().ended.notify_all();
  }
  RunningBootstrap(const RunningBootstrap&) = delete;
  RunningBootstrap& operator=(const RunningBootstrap&) = delete;
  bool entered = false;
};

}  // namespace

void wait_until_sample_bootstrap_ends() {
  BootstrapState& s = bootstrap_state();
  std::unique_lock lk(s.mu);
  s.stopping = true;
  s.ended.wait(lk, [&] { return !s.running; });
}

bool sample_bootstrap_running() {
  std::lock_guard lk(bootstrap_state().mu);
  return bootstrap_state().running;
}

std::optional<std::int64_t> run_sample_bootstrap(const fs::path& db_path, bool was_fresh) {
  RunningBootstrap running;
  if (!running.entered) return std::nullopt;  // the process is ending
  std::optional<std::int64_t> sample_id;
  try {
    if (hooks().ensure_sample_profile) sample_id = hooks().ensure_sample_profile(db_path);
  } catch (const std::exception& e) {
    print_line(std::string("[startup] ensure_sample_profile failed: ") + e.what());
    return std::nullopt;
  }
  try {
    if (hooks().stamp_fresh_database) hooks().stamp_fresh_database(db_path, was_fresh);
  } catch (const std::exception& e) {
    print_line(std::string("[startup] ensure_sample_profile failed: ") + e.what());
  }
  // A Sample reset cut short by the end of an earlier run is finished before
  // anything is built from its half-reset rows.
  try {
    if (sample_id && hooks().finish_sample_reset && hooks().finish_sample_reset(db_path, *sample_id))
      print_line("[startup] Finished the Sample profile reset that an earlier run left unfinished");
  } catch (const std::exception& e) {
    print_line(std::string("[startup] Sample profile reset not finished (the next reset finishes it): ") + e.what());
  }
  return sample_id;
}

void warmup_caches(std::int64_t profile_id, const fs::path& db_path) {
  using ledger::pipeline::Step;
  const auto start = Clock::now();
  ledger::pipeline::RunOptions options;
  options.steps = {Step::Transfers, Step::Gains, Step::Shadow, Step::Rollups, Step::Transactions, Step::Forecast};
  options.transfers_beside_gains = true;
  options.forecast_beside_transactions = true;
  // The lines as the log has always shown them: five numbered steps, the
  // first one transfers and gains side by side (and, for a profile left out
  // of date, the combined tables before them).
  int shown = 0;
  Clock::time_point began = Clock::now();
  options.on_begin = [&](const ledger::pipeline::StepSpec& s, int, int) {
    const auto& w = s.words;
    if (w.startup_number == shown) return;
    shown = w.startup_number;
    print_line(fmt::format("[startup] step {}/5: {}", w.startup_number, w.startup_label));
    began = Clock::now();
  };
  options.on_end = [&](const ledger::pipeline::StepResult& r) {
    const auto& w = ledger::pipeline::spec(r.step).words;
    if (!r.ok)
      print_line(fmt::format("[startup]   {} failed (will retry on first request): {}", w.startup_failed,
                             r.ran ? failure_text(r.failure) : r.error));
    if (!w.startup_ends_line) return;
    // The forecast loads beside the transactions: its own duration.
    const double seconds = r.step == Step::Forecast ? r.seconds : since(began);
    print_line(fmt::format("[startup]   done ({}s)", seconds_text(seconds)));
  };
  run_pipeline(profile_id, db_path, std::move(options));
  print_line(fmt::format("[startup] All caches ready. ({}s)", seconds_text(since(start))));
}

void seed_sample_scenarios_in_background(std::int64_t profile_id, const fs::path& db_path, double delay_seconds) {
  try {
    // Let the server listen before the heavy work begins.
    std::this_thread::sleep_for(std::chrono::duration<double>(delay_seconds));
    const auto& ensure = hooks().ensure_sample_scenarios;
    if (!ensure) return;
    auto progress = [](std::string_view line) { print_line(line); };
    SampleScenarioSummary summary;
    // Another writer holding the database (a long upload) only delays the
    // grid: the seeding tries again, waiting longer each time.
    double wait = delay_seconds > 0 ? delay_seconds : 1.0;
    for (int attempt = 1;; ++attempt) {
      summary = ensure(db_path, profile_id, progress, &appstate::scenario_gate());
      if (!summary.error || !summary.database_busy || attempt == kSeedingAttempts) break;
      print_line(fmt::format("[scenario-background] The database is busy ({}); Sample scenario seeding tries again in {}s",
                             *summary.error, seconds_text(wait)));
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      wait = std::min(wait * 2, kSeedingRetryCap);
    }
    if (summary.error) {
      print_line("[scenario-background] Sample scenario seeding failed: " + *summary.error);
    } else if (summary.seeded) {
      print_line(fmt::format("[scenario-background] Sample scenarios ready: {} values", summary.stored_values));
    }
  } catch (...) {
    print_line("[scenario-background] Sample scenario seeding failed: " + failure_text(std::current_exception()));
  }
}

void start_sample_scenarios_background(std::int64_t profile_id, const fs::path& db_path) {
  std::thread t([profile_id, db_path] {
    pthread_setname_np(pthread_self(), std::string("sample-scenario-background").substr(0, 15).c_str());
    seed_sample_scenarios_in_background(profile_id, db_path);
  });
  t.detach();  // the process does not wait for it when it ends
}

}  // namespace corvane::server
