// The Sample bootstrap: ensure_sample_profile on a new file (import of the
// shipped statement files) and on an initialised one (what every server
// start pays), and the whole scenario precompute (seeding, warm-up and the
// 15 x 6 grid of forecasts) on the imported sample data.
//
// Runs on one thread; prints medians of several runs, never pass/fail. The
// clock is pinned to the last day of the shipped files, so they count as
// fresh and are never regenerated.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/clock.h"
#include "forecast/forecast_parameters.h"
#include "sample/initialize_db.h"
#include "sample/sample_scenarios.h"
#include "bench_timing.h"

namespace fs = std::filesystem;
using namespace corvane;

using corvane::bench::median_ms;

namespace {

void remove_database(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  fs::remove(db.parent_path() / (db.stem().string() + ".forecast-rules.yaml"));
}

}  // namespace

int main() {
  auto shipped = sample::_newest_sample_date(sample::sample_data_dir() / "checking_account.csv");
  if (!shipped) {
    fmt::print("no shipped sample files under {}\n", sample::sample_data_dir().string());
    return 1;
  }
  clock::set_fixed_date(*shipped);

  char tmpl[] = "/tmp/corvane-sample-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path db = dir / "bench.db";
  forecast::configure_forecast_paths(db);

  const double fresh = median_ms(5, [&] { remove_database(db); }, [&] { sample::ensure_sample_profile(db, false); });
  const double again = median_ms(9, [&] { sample::ensure_sample_profile(db, false); });
  fmt::print("ensure_sample_profile, new file (import of the five files): {:9.1f} ms\n", fresh);
  fmt::print("ensure_sample_profile, initialised file (server start-up):  {:9.1f} ms\n", again);

  sample::SampleScenarioSummary summary;
  const double grid = median_ms(3, [&] { summary = sample::ensure_sample_scenarios(db, 2, true); });
  const double check = median_ms(9, [&] { sample::ensure_sample_scenarios(db, 2, false); });
  fmt::print("ensure_sample_scenarios, whole precompute (forced):         {:9.1f} ms  ({} values, {})\n", grid,
             summary.analysis_rows, summary.error ? *summary.error : std::string("no error"));
  fmt::print("  per forecast run (90 runs):                              {:9.1f} ms\n", grid / 90.0);
  fmt::print("ensure_sample_scenarios, complete grid found:               {:9.1f} ms\n", check);

  fs::remove_all(dir);
  return 0;
}
