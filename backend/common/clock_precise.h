// The program clock to the microsecond, for the stores whose time stamps
// carry a fraction of a second.
#pragma once

#include <chrono>

namespace corvane::clock {

using sys_microseconds = std::chrono::sys_time<std::chrono::microseconds>;

// Current instant (UTC) to the microsecond; a pinned clock (set_fixed_time)
// gives its pinned second.
sys_microseconds now_utc_us();

}  // namespace corvane::clock
