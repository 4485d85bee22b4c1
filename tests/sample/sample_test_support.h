// Helpers shared by the Sample bootstrap suites: running a tool as a child
// process, the day the committed sample files end on, and small reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::sample::test {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs args[0] from PATH (or as a path) in `cwd`, collecting both streams.
ToolRun run_tool(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The newest posting date of the shipped checking file: pinning the clock to
// it keeps the shipped files fresh, so no test ever regenerates them.
std::chrono::year_month_day shipped_sample_day();
// "YYYY-MM-DD 12:00:00" of that day, for faketime.
std::string shipped_sample_noon();

// COUNT(*) of a query's rows.
std::int64_t count(const std::filesystem::path& db, const std::string& sql);

}  // namespace corvane::sample::test
