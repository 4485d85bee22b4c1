/*
 * Supplies the current time in several resolutions and text forms, with one optional pinned
 * instant that overrides the system clock. The date and text functions go through now_utc, whereas
 * the millisecond and microsecond readers check the pin themselves. The pin is guarded by a mutex,
 * and an atomic flag beside it spares ordinary reads the lock. Dates are taken in local time,
 * stamps in UTC, so near midnight the two can name different days.
 */
#include "common/clock.h"
#include "common/clock_precise.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace corvane::clock {

namespace {
std::mutex g_mu;
std::optional<sys_seconds> g_fixed;
// Mirrors whether g_fixed holds a value; it is only a hint, and g_fixed itself is read under g_mu.
std::atomic<bool> g_has_fixed{false};

// Uses the re-entrant localtime_r, which fills the caller's struct, because plain localtime shares
// one static buffer between threads.
std::tm local_tm(sys_seconds t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::tm utc_tm(sys_seconds t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}
}  // namespace

sys_seconds now_utc() {
  if (g_has_fixed.load(std::memory_order_acquire)) {
    std::lock_guard lk(g_mu);
    // Tested again under the lock, since the pin may have been lifted after the flag was read; the
    // system clock then answers.
    if (g_fixed) return *g_fixed;
  }
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

sys_microseconds now_utc_us() {
  if (g_has_fixed.load(std::memory_order_acquire)) {
    std::lock_guard lk(g_mu);
    // Whole seconds convert to microseconds without loss, so a pinned clock has a zero fraction.
    if (g_fixed) return *g_fixed;
  }
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::int64_t now_unix_ms() {
  if (g_has_fixed.load(std::memory_order_acquire)) {
    std::lock_guard lk(g_mu);
    if (g_fixed) return std::chrono::duration_cast<std::chrono::milliseconds>(g_fixed->time_since_epoch()).count();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::year_month_day today() {
  // tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2, hence the
  // additions.
  std::tm tm = local_tm(now_utc());
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

int current_year() { return static_cast<int>(today().year()); }

std::string today_text() { return format_date(today()); }

std::string utc_timestamp() {
  std::tm tm = utc_tm(now_utc());
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_sql_timestamp() {
  std::tm tm = utc_tm(now_utc());
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_file_stamp() {
  std::tm tm = utc_tm(now_utc());
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void set_fixed_time(std::optional<sys_seconds> t) {
  std::lock_guard lk(g_mu);
  g_fixed = t;
  // Stored while the lock is still held, so concurrent setters cannot leave the flag disagreeing
  // with the value.
  g_has_fixed.store(t.has_value(), std::memory_order_release);
}

void set_fixed_date(std::chrono::year_month_day d) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(d.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(d.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(d.day()));
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies on that day; a fixed 0
  // would shift the instant by an hour in summer where it does.
  tm.tm_isdst = -1;
  std::time_t tt = mktime(&tm);
  set_fixed_time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::from_time_t(tt)));
}

std::string format_date(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view s) {
  // The fixed length and dash positions make the indexing below safe and rule out short forms such
  // as "2024-3-1".
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                  std::chrono::day{static_cast<unsigned>(*d)}};
  // Digits alone do not make a date: "2023-02-29" gets this far and is refused here, while
  // "2024-02-29" passes.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace corvane::clock
