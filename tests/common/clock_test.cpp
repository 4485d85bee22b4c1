/*
 * Pins the clock with ClockGuard so that date and time texts can be compared exactly, and checks
 * that ISO dates are strict in both form and calendar.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace corvane::clock {
namespace {

using namespace std::chrono;

TEST(Clock, FixedDateAndTimestamps) {
  {
    corvane::testing::ClockGuard g(sys_days{2024y / February / 29} + 23h + 59min + 58s);
    EXPECT_EQ(utc_timestamp(), "2024-02-29T23:59:58");
    EXPECT_EQ(utc_file_stamp(), "20240229T235958Z");
  }
  {
    corvane::testing::ClockGuard g(2031y / December / 31);
    EXPECT_EQ(today_text(), "2031-12-31");
    EXPECT_EQ(current_year(), 2031);
  }
  EXPECT_GE(current_year(), 2024);
}

TEST(Clock, IsoDates) {
  EXPECT_EQ(format_date(2024y / March / 5), "2024-03-05");
  EXPECT_EQ(parse_iso_date("2024-02-29").value(), 2024y / February / 29);
  // 2023 has no 29 February and no year has a month 13; the others break the ten-character digit
  // form.
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "20240101", "2024-01-0x", ""})
    EXPECT_FALSE(parse_iso_date(bad)) << bad;
}

}  // namespace
}  // namespace corvane::clock
