/*
 * Turns stored date and number cells into values, and days back into text. read_day is the strict
 * path: it checks the shape, then the calendar, and is_day_text builds on it. normalize_day_text
 * and sql_day_expression only rearrange characters, without a calendar check, and must agree with
 * each other so that rows grouped in C++ and in SQL fall under the same day.
 */
#include "ledger/ledger_dates.h"

#include <algorithm>
#include <cmath>

#include "common/floattext.h"
#include "common/text.h"

namespace corvane::ledger {

namespace {

bool digits(std::string_view s, std::size_t from, std::size_t n) {
  // The bounds check comes first, so callers may probe any offset; number_at has no checks and
  // relies on a successful test before it.
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int number_at(std::string_view s, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The rest after a date: nothing, or a time part introduced by ' ' or 'T'.
bool acceptable_rest(std::string_view rest) { return rest.empty() || rest[0] == ' ' || rest[0] == 'T'; }

std::optional<Day> make_day(int y, int m, int d) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // ok() rejects month 0, month 13 or February 30; without it the conversion to sys_days could
  // yield a different day.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

}  // namespace

std::optional<Day> read_day(std::string_view s) {
  s = text::trim_ascii(s);
  // YYYY-MM-DD or YYYY/MM/DD
  if (s.size() >= 10 && digits(s, 0, 4) && (s[4] == '-' || s[4] == '/') && digits(s, 5, 2) && s[7] == s[4] &&
      digits(s, 8, 2)) {
    // Once the year-first shape matches, a bad tail is final: "2024-03-05T10:00" passes,
    // "2024-03-051" does not.
    if (!acceptable_rest(s.substr(10))) return std::nullopt;
    return make_day(number_at(s, 0, 4), number_at(s, 5, 2), number_at(s, 8, 2));
  }
  // M/D/YYYY with one- or two-digit month and day
  std::size_t i = 0;
  // Reads digits at the shared cursor `i` and moves it on. For "3/5/2024" it takes 3, then 5; for
  // "123/5/2024" it stops after "12", and the missing slash rejects the text.
  auto part = [&](std::size_t min_len, std::size_t max_len) -> std::optional<int> {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < max_len) ++i;
    if (i - start < min_len) return std::nullopt;
    return number_at(s, start, i - start);
  };
  auto m = part(1, 2);
  if (!m || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  auto d = part(1, 2);
  if (!d || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  if (!digits(s, i, 4)) return std::nullopt;
  int y = number_at(s, i, 4);
  i += 4;
  if (!acceptable_rest(s.substr(i))) return std::nullopt;
  return make_day(y, *m, *d);
}

std::optional<Day> read_day_value(const Value& v) {
  if (!v.is_text()) return std::nullopt;
  return read_day(std::string_view(v.as_text()));
}

bool is_day_text(std::string_view text) {
  if (text.size() != 10) return false;
  const auto d = read_day(text);
  // read_day also accepts slashes and outer blanks, so the round trip is what refuses "2024/03/05"
  // and "03/05/2024", both ten characters long.
  return d && day_text(*d) == text;
}

std::string day_text(Day d) {
  std::chrono::year_month_day ymd{d};
  int y = static_cast<int>(ymd.year());
  unsigned m = static_cast<unsigned>(ymd.month()), dd = static_cast<unsigned>(ymd.day());
  std::string out(10, '0');
  // Other years do not fit the four fixed positions below, so their text differs in length from
  // the usual ten characters.
  if (y < 0 || y > 9999) {
    auto two = [](unsigned v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); };
    return std::to_string(y) + "-" + two(m) + "-" + two(dd);
  }
  out[0] = static_cast<char>('0' + y / 1000);
  out[1] = static_cast<char>('0' + y / 100 % 10);
  out[2] = static_cast<char>('0' + y / 10 % 10);
  out[3] = static_cast<char>('0' + y % 10);
  out[4] = '-';
  out[5] = static_cast<char>('0' + m / 10);
  out[6] = static_cast<char>('0' + m % 10);
  out[7] = '-';
  out[8] = static_cast<char>('0' + dd / 10);
  out[9] = static_cast<char>('0' + dd % 10);
  return out;
}

// Days from read_day have a four-digit year, so the first seven characters are the year and month.
std::string month_text(Day d) { return day_text(d).substr(0, 7); }

std::optional<double> read_number(const Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_double()) {
    if (std::isnan(v.as_double())) return std::nullopt;
    return v.as_double();
  }
  if (v.is_text()) {
    auto d = parse_double(text::trim_ascii(v.as_text()));
    if (d && std::isnan(*d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// Blanks are not trimmed and one-digit parts are not rearranged: "03/05/2024 10:00" becomes
// "2024-03-05", but "3/5/2024" stays as it is.
std::string normalize_day_text(std::string_view s) {
  auto is_digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  auto all_digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (!is_digit(i)) return false;
    return true;
  };
  if (s.size() >= 10 && all_digits(0, 4) && s[4] == '-' && all_digits(5, 2) && s[7] == '-' && all_digits(8, 2))
    return std::string(s.substr(0, 10));
  if (s.size() >= 10 && all_digits(0, 2) && s[2] == '/' && all_digits(3, 2) && s[5] == '/' && all_digits(6, 4)) {
    std::string out(s.substr(6, 4));
    out += '-';
    out += s.substr(0, 2);
    out += '-';
    out += s.substr(3, 2);
    return out;
  }
  // The first ten characters, counted as SQLite's substr counts them.
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < 10) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the UTF-8 length: 0xC3 shifted right by 5 is 6, so two bytes. Stray
    // bytes count as one character, and the min below stops a cut-off sequence at the end.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++chars;
  }
  return std::string(s.substr(0, i));
}

std::string sql_day_expression(std::string_view c) {
  std::string col(c);
  // SQL substr counts from 1, so 7, 1 and 4 here are offsets 6, 0 and 3 in normalize_day_text.
  return "(CASE WHEN " + col + " IS NULL THEN NULL WHEN substr(" + col +
         ", 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' THEN substr(" + col +
         ", 1, 10) WHEN substr(" + col + ", 1, 10) GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9]' THEN substr(" +
         col + ", 7, 4) || '-' || substr(" + col + ", 1, 2) || '-' || substr(" + col + ", 4, 2) ELSE substr(" + col +
         ", 1, 10) END)";
}

}  // namespace corvane::ledger
