/*
 * Gives the engine's sources one shared way to read cells, day texts and keywords, so that two
 * places comparing the same text fold it alike. The text functions look for a byte of 0x80 or
 * above and hand such input to the Unicode routines, while plain ASCII is handled byte by byte.
 * Days and numbers go through the ledger's readers, and what they cannot read comes back as an
 * empty optional. Nothing is kept between calls.
 */
#include "forecast/forecast_engine_internal.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/text.h"

namespace corvane::forecast::engine_detail {

namespace {
// The ASCII characters that count as white space (see text::is_space).
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
}  // namespace

bool is_ymd_form(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (s[i] != '-') return false;
    } else if (!is_digit(s[i])) {
      return false;
    }
  }
  return true;
}

// Checks nothing itself: digits must stand at positions 0-3, 5-6 and 8-9, as is_ymd_form makes
// sure. "2024-03-09" gives 2024 * 10000 + 3 * 100 + 9 = 20240309.
std::int32_t ymd_key(std::string_view d) {
  auto digits = [&](std::size_t from, std::size_t n) {
    std::int32_t v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  return digits(0, 4) * 10000 + digits(5, 2) * 100 + digits(8, 2);
}

bool begins_with_year(std::string_view s) {
  if (s.size() < 4) return false;
  return is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]);
}

std::string fold(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return text::ascii_lower(s);
  }
  return text::lower(text::strip(s));
}

bool folds_to(std::string_view s, std::string_view word) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return fold(s) == word;
  }
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  // `s` is trimmed by now, so differing lengths settle the answer before a letter is compared.
  // `word` is taken as it stands: an upper-case letter in it matches nothing.
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::optional<Day> read_date(const Value& v) {
  if (!v.is_text()) return std::nullopt;
  return ledger::read_day(std::string_view(v.as_text()));
}

std::optional<Day> read_date(std::string_view s) { return ledger::read_day(s); }

std::string ymd_text(std::chrono::year_month_day d) {
  return ledger::day_text(std::chrono::sys_days(d));
}

std::string month_start_text(std::int64_t year, unsigned month) {
  // Padding to four digits keeps text order equal to date order: year 812, month 3 gives
  // "0812-03-01". A year outside 0..9999 is written unpadded, as in "12000-03-01".
  if (year >= 0 && year <= 9999) return fmt::format("{:04d}-{:02d}-01", year, month);
  return fmt::format("{}-{:02d}-01", year, month);
}

std::optional<std::int64_t> cell_year(const Value& v) {
  auto d = cell_number(v);
  // Tested before the cast, because casting NaN or a double too large for the integer type is
  // undefined. The bound also keeps the year within what std::chrono::year holds; 2024.9 gives
  // 2024.
  if (!d || !std::isfinite(*d) || std::fabs(*d) >= 32768.0) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*d));
}

std::string lower(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::lower(s);
  }
  return text::ascii_lower(s);
}

std::string upper(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::upper(s);
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool table_exists_quiet(db::Connection& c, std::string_view table) {
  try {
    return c.table_exists(table);
  } catch (const std::exception&) {
    return false;
  }
}

Table without_columns(const Table& table, std::span<const std::string_view> names) {
  std::vector<std::size_t> keep;
  std::vector<Column> columns;
  for (std::size_t i = 0; i < table.column_count(); ++i) {
    const auto& name = table.columns()[i].name;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    keep.push_back(i);
    columns.push_back(table.columns()[i]);
  }
  // Nothing was dropped, so the table is copied whole and the cell-by-cell rebuild is skipped.
  if (keep.size() == table.column_count()) return table;
  Table out(std::move(columns));
  out.reserve(table.row_count());
  for (const auto& row : table.rows()) {
    std::vector<Value> r;
    r.reserve(keep.size());
    for (auto i : keep) r.push_back(row[i]);
    out.add_row(std::move(r));
  }
  return out;
}

}  // namespace corvane::forecast::engine_detail
