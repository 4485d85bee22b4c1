// The one source of "now" for the whole program.
//
// Reads the system clock (so libfaketime moves it for command-line tests);
// unit tests pin it with set_fixed_time().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::clock {

using sys_seconds = std::chrono::sys_seconds;

// Current instant (UTC), whole seconds.
sys_seconds now_utc();
// Current instant as Unix time in whole milliseconds (a pinned clock gives
// its pinned second).
std::int64_t now_unix_ms();
// Today's date in the local time zone.
std::chrono::year_month_day today();
// Current local calendar year.
int current_year();
// "YYYY-MM-DD" of today().
std::string today_text();
// UTC timestamp "YYYY-MM-DDTHH:MM:SS" (no zone), the stored refresh-time form.
std::string utc_timestamp();
// SQLite's CURRENT_TIMESTAMP form "YYYY-MM-DD HH:MM:SS" (UTC), for rows
// stamped from the program clock.
std::string utc_sql_timestamp();
// Compact UTC stamp "YYYYMMDDTHHMMSSZ" for file-name suffixes.
std::string utc_file_stamp();

// Pins the clock (tests); nullopt returns to the system clock.
void set_fixed_time(std::optional<sys_seconds> t);
// Pins the clock to local noon of the given day (tests that only care about the date).
void set_fixed_date(std::chrono::year_month_day d);

// "YYYY-MM-DD" of a calendar date.
std::string format_date(std::chrono::year_month_day d);
// Parses exactly "YYYY-MM-DD" into a valid calendar date.
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view s);

}  // namespace corvane::clock
