/*
 * Keeps the server's shared settings in file-local variables behind getters and setters. The
 * active profile and the timing flag are atomic, so threads may change them while others read; the
 * paths are plain objects and must be set before other threads read them.
 */
#include "server/state.h"

#include <atomic>

namespace corvane::server {

namespace {
std::filesystem::path g_db_path;
std::atomic<std::int64_t> g_active_profile{1};
std::atomic<bool> g_timings{false};
RuleFilePaths g_rule_paths;
}  // namespace

// Hands out the variable itself, so a reference kept by a caller shows a later set_db_path.
const std::filesystem::path& db_path() { return g_db_path; }
void set_db_path(std::filesystem::path p) { g_db_path = std::move(p); }

std::int64_t active_profile_id() { return g_active_profile.load(); }
void set_active_profile_id(std::int64_t id) { g_active_profile.store(id); }

bool instrument_timings() { return g_timings.load(); }
void set_instrument_timings(bool on) { g_timings.store(on); }

const RuleFilePaths& rule_file_paths() { return g_rule_paths; }
void set_rule_file_paths(RuleFilePaths paths) { g_rule_paths = std::move(paths); }

namespace {
std::optional<std::filesystem::path> set_or_none(const std::filesystem::path& p) {
  if (p.empty()) return std::nullopt;
  return p;
}
}  // namespace

// Each path is judged alone and copied: with only the live file set, this gives none and
// live_rules_path still gives its path.
std::optional<std::filesystem::path> seed_rules_path() { return set_or_none(g_rule_paths.seed); }
std::optional<std::filesystem::path> live_rules_path() { return set_or_none(g_rule_paths.live); }

}  // namespace corvane::server
