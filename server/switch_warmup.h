// The warm-ups that profile switches start. At most one runs at a time; a
// switch made while one runs is taken up when it ends, and it ends early, at
// the next step boundary, when the switch it serves is no longer the latest
// (the latest switch wins). Rapid switching therefore never piles up warm-up
// threads, their database writes or their memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace corvane::server {

// The profile a later switch chose while the given warm-up ran, or nullopt
// while its own switch is still the latest.
using SupersededBy = std::function<std::optional<std::int64_t>()>;

// Records the switch to `profile_id` and starts the warm-up thread when none
// runs. `warm` defaults to _warm_caches_for_profile (tests give their own);
// it returns false when it ended early.
void start_switch_warmup(std::int64_t profile_id, const std::filesystem::path& db_path);
void start_switch_warmup(
    std::int64_t profile_id, const std::filesystem::path& db_path,
    const std::function<bool(std::int64_t, const std::filesystem::path&, const SupersededBy&)>& warm);

// Waits until no warm-up runs and every switch so far has been warmed or
// superseded; false when `limit` passed first.
bool wait_for_switch_warmups(std::chrono::milliseconds limit);

}  // namespace corvane::server
