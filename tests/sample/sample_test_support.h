// Helpers shared by the Sample bootstrap suites: the day the committed
// sample files end on, and small reads (tools run through run_tool).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace corvane::sample::test {

using corvane::testing::at_time;
using corvane::testing::run_tool;
using corvane::testing::ToolRun;

// The newest posting date of the shipped checking file: pinning the clock to
// it keeps the shipped files fresh, so no test ever regenerates them.
std::chrono::year_month_day shipped_sample_day();
// "YYYY-MM-DD 12:00:00" of that day, for faketime.
std::string shipped_sample_noon();

// Puts the rule-file paths back, on destruction, as they were when it was
// made (tests point them at their own files).
class ForecastPathsGuard {
 public:
  ForecastPathsGuard();
  ~ForecastPathsGuard();
  ForecastPathsGuard(const ForecastPathsGuard&) = delete;
  ForecastPathsGuard& operator=(const ForecastPathsGuard&) = delete;

 private:
  std::filesystem::path seed_, live_;
};

// COUNT(*) of a query's rows.
std::int64_t count(const std::filesystem::path& db, const std::string& sql);

}  // namespace corvane::sample::test
