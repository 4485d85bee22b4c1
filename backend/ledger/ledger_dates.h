// Reading the dates and numbers stored in the ledger tables.
//
// Stored dates are normally "YYYY-MM-DD", but older rows and other writers
// may carry a time part or the month/day/year form of the statements.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace corvane::ledger {

using Day = std::chrono::sys_days;

// A stored date as a calendar day: "YYYY-MM-DD" or "YYYY/MM/DD", or
// "MM/DD/YYYY" with one- or two-digit month and day, each optionally
// followed by a blank or "T" and a time of day, which is dropped. Blanks
// around the text are ignored. Anything else, and dates that do not exist
// (02/30/2024), give nullopt.
std::optional<Day> read_day(std::string_view text);
// Text cells only; null and numbers give nullopt.
std::optional<Day> read_day_value(const Value& v);

// A text that is a day's "YYYY-MM-DD" as it stands (no time, no other form).
bool is_day_text(std::string_view text);

// "YYYY-MM-DD" and "YYYY-MM" of a day.
std::string day_text(Day d);
std::string month_text(Day d);

// A stored value as a number: integers and reals as they are (a NaN counts
// as unreadable), text when it is a decimal number (blanks around it
// ignored), nullopt otherwise.
std::optional<double> read_number(const Value& v);

// The day normalisation of stored dates wherever rows are grouped by day:
// a YYYY-MM-DD prefix keeps those ten characters, MM/DD/YYYY is rearranged
// to YYYY-MM-DD, any other text keeps its first ten characters (code points).
std::string normalize_day_text(std::string_view date);

// The same normalisation as an SQL expression: a YYYY-MM-DD prefix keeps those ten characters, MM/DD/YYYY is
// rearranged to YYYY-MM-DD, any other text keeps its first ten characters.
// `column` is an SQL expression of our own code (a column reference).
std::string sql_day_expression(std::string_view column);

}  // namespace corvane::ledger
