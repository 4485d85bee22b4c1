// Process-wide state of the server. Everything but the active profile is set
// on the main thread before the server listens and only read afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::server {

inline constexpr int PLAID_DAYS_BACK = 730;
inline constexpr std::string_view LEGACY_CONNECTION_LABEL = "legacy";

// The one database file of every request, task and warm-up.
const std::filesystem::path& db_path();
void set_db_path(std::filesystem::path p);

// The process-wide active profile; the last writer wins.
std::int64_t active_profile_id();
void set_active_profile_id(std::int64_t id);

// Request timers print "[timing …]" lines (--debug).
bool instrument_timings();
void set_instrument_timings(bool on);

// The seed and live rule files every rule operation of the server uses.
struct RuleFilePaths {
  std::filesystem::path seed;
  std::filesystem::path live;
};
const RuleFilePaths& rule_file_paths();
void set_rule_file_paths(RuleFilePaths paths);
// Each as the forecasting modules take it: none when no file is set, which
// means their own setting.
std::optional<std::filesystem::path> seed_rules_path();
std::optional<std::filesystem::path> live_rules_path();

}  // namespace corvane::server
