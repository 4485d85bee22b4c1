/*
 * Reads bank statement CSV either into one table held in memory or as a stream of rows, and turns
 * single cells into dates, amounts and debit or credit marks. The streaming readers first test the
 * start of the text for UTF-16, semicolon columns and decimal commas, then feed a csv reader that
 * passes the header to a callback before the rows. The cell rules share small scanners that move
 * an index over the text and give nothing when a cell does not fit. The parser classes keep their
 * last table in `table_`; the investment ones parse first and then shorten that table's date
 * column in place.
 */
#include "ledger/statement_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/clock.h"
#include "common/floattext.h"
#include "common/text.h"
#include "ledger/database_manager.h"
#include "ledger/app_paths.h"

namespace corvane::ledger {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Loads the whole file before parsing, unlike read_statement_file, and does not run the
// text_not_comma_separated check itself.
csv::HeaderTable read_statement_csv(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StatementFileError("Could not open statement file " + path.string());
  // The whole file in one buffer, sized up front.
  std::string text;
  in.seekg(0, std::ios::end);
  // tellg gives -1 on a stream that cannot seek, so the size is only a hint for reserve and the
  // loop below works without it.
  if (const auto size = in.tellg(); size > 0) text.reserve(static_cast<std::size_t>(size));
  in.clear();  // a stream that cannot seek is read from where it stands
  in.seekg(0, std::ios::beg);
  // A failed seek sets the fail bit again; left set, it would make the first read return nothing
  // and the file look empty.
  in.clear();
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
  // Reaching the end of the file sets the eof and fail bits as well, so only the bad bit tells a
  // real read error from a normal finish.
  if (in.bad()) throw StatementFileError("Could not read statement file " + path.string());
  csv::ReadOptions options;
  options.skip_initial_space = true;
  try {
    return csv::read_header_table(text, options);
  } catch (const csv::TableError& e) {
    // The flag is inverted: an error about the text itself gives about_layout() false, any other
    // table error gives true.
    throw StatementFileError("Could not read statement file " + path.string() + ": " + e.what(), !e.about_text());
  }
}

namespace {

// The first cell of a file's first lines written as money with a decimal
// comma, and its amount with a decimal point, when a column holds such
// cells and no cell of money with a decimal point. The first 16 KiB are
// looked at (whole lines only, when more follows), whatever the caller read.
std::optional<std::pair<std::string, std::string>> first_decimal_comma(std::string_view start) {
  constexpr std::size_t kLooked = 16 * 1024, kLines = 60;
  if (start.size() > kLooked) {
    start = start.substr(0, kLooked);
    // Cutting at the last line break keeps a half-read cell out of the count, as "1,234" cut after
    // "1,23" would pass for a decimal comma. With no line break in the looked-at part, nothing is
    // judged.
    const std::size_t end = start.find_last_of('\n');
    start = end == std::string_view::npos ? std::string_view() : start.substr(0, end + 1);
  }
  csv::ReadOptions options;
  options.skip_initial_space = true;
  const csv::ParseResult parsed = csv::parse(start, options);
  // Tallies for one column: cells with a decimal comma, cells with a decimal point, and the first
  // comma cell as a pair of its trimmed text and its rewritten form.
  struct Column {
    std::size_t comma = 0, point = 0;
    std::pair<std::string, std::string> first;
  };
  std::vector<Column> columns;
  for (std::size_t r = 0; r < parsed.records.size() && r < kLines; ++r) {
    const auto& fields = parsed.records[r].fields;
    // Rows may differ in length, so the tallies grow to the widest row seen. This comes before the
    // reference `c` is taken, since a resize would leave it dangling.
    if (columns.size() < fields.size()) columns.resize(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Column& c = columns[i];
      // "84,23" counts as comma and "1,234.56" as point, while "100" and "1,234" count as neither
      // because they fit both styles.
      if (auto point = decimal_comma_amount(fields[i])) {
        if (c.comma++ == 0) c.first = {std::string(text::trim_ascii(fields[i])), std::move(*point)};
      } else if (fields[i].find('.') != std::string::npos && parse_statement_amount(fields[i], true)) {
        ++c.point;
      }
    }
  }
  // The leftmost column with comma cells only decides. One point cell clears its own column but
  // not the others.
  for (auto& c : columns)
    if (c.comma > 0 && c.point == 0) return std::move(c.first);
  return std::nullopt;
}

}  // namespace

// The tests run from encoding to columns to amounts, since each later one needs text that the
// earlier ones have let through. Works only on a prefix of the text, so a caller may pass the
// first block of a large file.
std::optional<std::string> text_not_comma_separated(std::string_view start) {
  // UTF-16: its byte-order mark, or (without one) a NUL byte in every other
  // place, as its Latin letters, digits and punctuation are written.
  if (start.size() >= 2 && ((start[0] == '\xFF' && start[1] == '\xFE') || (start[0] == '\xFE' && start[1] == '\xFF')))
    return "This file is UTF-16 text: save it as UTF-8";
  // Rounded down to an even count, so that even and odd places are sampled equally often.
  const std::size_t looked = std::min<std::size_t>(start.size(), 4096) & ~std::size_t(1);
  std::size_t nul_even = 0, nul_odd = 0;
  for (std::size_t i = 0; i < looked; ++i)
    if (start[i] == '\0') ++(i % 2 ? nul_odd : nul_even);
  const std::size_t nuls = nul_even + nul_odd;
  // Asks for NULs in at least an eighth of the bytes, nine tenths of them on one side. "Date" as
  // UTF-16 is 8 bytes with 4 NULs, all on one side: 4*8 >= 8 and 4*10 >= 4*9, so it is recognised.
  if (looked >= 4 && nuls * 8 >= looked && std::max(nul_even, nul_odd) * 10 >= nuls * 9)
    return "This file is UTF-16 text: save it as UTF-8";
  // Semicolons between the columns: the first line that is not blank holds
  // more of them than commas, and so does the line after it (a title line
  // with a semicolon above a comma-separated header does not).
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  // Holds at most the first two lines with content, as views into `start`.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < start.size() && lines.size() < 2;) {
    std::size_t end = start.find('\n', at);
    const bool cut = end == std::string_view::npos;
    if (cut) end = start.size();
    std::string_view line = start.substr(at, end - at);
    // A line made only of blanks and separators, such as ";;;", counts as blank and takes neither
    // of the two places.
    if (line.find_first_not_of(" \t\r;,") != std::string_view::npos) lines.push_back(line);
    // For a last line without a line break this lands one past the end, which stops the loop.
    at = end + 1;
  }
  auto count = [](std::string_view line, char c) { return std::count(line.begin(), line.end(), c); };
  // With only one line to go by, that line decides alone.
  if (!lines.empty() && count(lines[0], ';') > count(lines[0], ',') &&
      (lines.size() < 2 || count(lines[1], ';') > 0))
    return "This file separates its columns with semicolons; export it with commas, or save it as CSV (comma "
           "delimited)";
  if (auto comma = first_decimal_comma(start))
    return fmt::format("This file writes amounts with a decimal comma ({}); export it with a decimal point ({}), or "
                       "save it as CSV with a point as its decimal separator",
                       comma->first, comma->second);
  return std::nullopt;
}

namespace {

// Refuses a file whose start is no comma-separated text, naming it.
void refuse_unless_comma_separated(std::string_view start, std::string_view name) {
  // An empty name leaves the bare reason, which is how read_statement_text reports it.
  if (auto why = text_not_comma_separated(start))
    throw StatementFileError(name.empty() ? *why : std::string(name) + ": " + *why);
}

// Builds the callback that turns the caller's verdict on the header into a call on the reader. The
// reader needs the callback at construction and the callback needs the reader, so `self` is a
// reference to a pointer the caller fills in after constructing the reader and before feeding it.
csv::HeaderTableReader::OnHeader header_handler(const std::function<HeaderUse(const std::vector<std::string>&)>& on_header,
                                                csv::HeaderTableReader*& self) {
  // Both captures are references: `on_header` and the caller's pointer must outlive the reader
  // that holds this callback.
  return [&on_header, &self](const std::vector<std::string>& columns) {
    switch (on_header(columns)) {
      case HeaderUse::Names: break;
      case HeaderUse::Data: self->header_is_row(); break;
      case HeaderUse::Refused: self->stop_rows(); break;
    }
  };
}

}  // namespace

// Feeds the whole text as a single final block, with the same options and header handling as the
// file reader.
void read_statement_text(std::string_view text,
                         const std::function<HeaderUse(const std::vector<std::string>&)>& on_header,
                         const csv::HeaderTableReader::OnRow& on_row, bool complete) {
  // The cut happens before the comma check too, so both judge the same lines. A partial text
  // without a line break becomes empty.
  if (!complete) {
    const std::size_t end = text.find_last_of('\n');
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  }
  refuse_unless_comma_separated(text, {});
  csv::ReadOptions options;
  options.skip_initial_space = true;
  csv::HeaderTableReader* self = nullptr;
  csv::HeaderTableReader reader(options, header_handler(on_header, self), on_row);
  self = &reader;
  reader.feed(text, true);
}

// The first block is checked before it is fed, so a refused file triggers neither `on_header` nor
// `on_row`. Later errors can surface after rows have gone out, so a caller that stores rows must
// be ready to undo them.
void read_statement_file(const fs::path& path, const std::function<HeaderUse(const std::vector<std::string>&)>& on_header,
                         const csv::HeaderTableReader::OnRow& on_row, std::string_view shown_name,
                         const std::function<void(std::uint64_t)>& on_bytes) {
  const std::string name = shown_name.empty() ? path.string() : std::string(shown_name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StatementFileError("Could not open statement file " + name);
  csv::ReadOptions options;
  options.skip_initial_space = true;
  csv::HeaderTableReader* self = nullptr;
  csv::HeaderTableReader reader(options, header_handler(on_header, self), on_row);
  self = &reader;
  // 256 KiB, more than the 16 KiB the start check looks at, so a block shorter than that is
  // already the whole file.
  std::string block(std::size_t(1) << 18, '\0');
  std::uint64_t bytes = 0;
  try {
    for (;;) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (in.bad()) throw StatementFileError("Could not read statement file " + name);
      // A short read marks the end. When the file size is an exact multiple of the block, the last
      // full read still looks good and one more round feeds an empty final block.
      const bool last = !in;
      // `bytes` is still zero only in the first round, so the check runs once, even for an empty
      // file.
      if (bytes == 0) refuse_unless_comma_separated(std::string_view(block.data(), got), name);
      reader.feed(std::string_view(block.data(), got), last);
      bytes += got;
      // Reported after the feed, so the count covers bytes the reader has already been given.
      if (on_bytes) on_bytes(bytes);
      if (last) break;
    }
  } catch (const csv::TableError& e) {
    throw StatementFileError("Could not read statement file " + name + ": " + e.what(), !e.about_text());
  }
}

// ---------------------------------------------------------------------------
// Cell rules

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads up to `max` digits starting at i; nullopt when there is none.
std::optional<int> read_number(std::string_view s, std::size_t& i, std::size_t max) {
  // `i` moves past the digits taken and the limit keeps the value small. Longer runs are not
  // refused here: "12345/1/2024" stops after "1234", and the caller then finds "5" where it wants
  // a separator.
  std::size_t start = i;
  int v = 0;
  while (i < s.size() && is_digit(s[i]) && i - start < max) v = v * 10 + (s[i++] - '0');
  if (i == start) return std::nullopt;
  return v;
}

// Turns numbers into "YYYY-MM-DD", or nothing when the calendar has no such day; this is where
// callers get their check on months, month lengths and leap years.
std::optional<std::string> make_date(int y, int m, int d) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (m < 1 || m > 12 || d < 1 || !ymd.ok()) return std::nullopt;
  // The direct writer below has room for exactly four year digits.
  if (y < 0 || y > 9999) return clock::format_date(ymd);
  // YYYY-MM-DD written directly: this runs for every row of a statement.
  std::string out(10, '-');
  auto put = [&](std::size_t at, int value, int width) {
    // Fills from the right and pads with zeros: value 3 at place 5 with width 2 writes '3' at 6
    // and '0' at 5.
    for (int k = width - 1; k >= 0; --k, value /= 10) out[at + static_cast<std::size_t>(k)] = static_cast<char>('0' + value % 10);
  };
  put(0, y, 4);
  put(5, m, 2);
  put(8, d, 2);
  return out;
}

// A two-digit year is the latest year ending in those digits that is not
// later than next year: in 2026 "27" is 2027, "28" is 1928 and "69" 1969
// (a statement holds no dates beyond next year).
int expand_two_digit_year(int yy) {
  // The century comes from next year, not this one: in 2099 `latest` is 2100, "00" gives 2100, and
  // "99" gives 2199, which is brought back to 2099.
  const int latest = clock::current_year() + 1;
  int y = latest / 100 * 100 + yy;
  if (y > latest) y -= 100;
  return y;
}

// After a date: nothing, or a time of day (and zone) after "T" or a blank.
bool is_time_tail(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return false;
  std::size_t i = 1;
  while (i < rest.size() && rest[i] == ' ') ++i;
  // Only the first character of the time is checked; "T10:30:00Z" passes on its "1" and the rest
  // is never read.
  return i < rest.size() && is_digit(rest[i]);
}

std::optional<int> month_from_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                                "july",    "august",   "september", "october", "november", "december"};
  std::string low = text::ascii_lower(name);
  if (!low.empty() && low.back() == '.') low.pop_back();
  if (low.size() < 3) return std::nullopt;
  for (int i = 0; i < 12; ++i) {
    std::string_view full = kNames[i];
    // Takes the full name or exactly its first three letters, plus "sept". Something between, such
    // as "janu", is no month.
    if (low == full || low == full.substr(0, 3) || (low == "sept" && i == 8)) return i + 1;
  }
  return std::nullopt;
}

// A numeric date: YYYYMMDD, or three numbers separated by one kind of
// separator ("/" or "-"), year first (ISO order) or last.
struct NumericDate {
  // With the year first, these are month and day. With the year last, they are the numbers as
  // written, and the caller's order decides which is the month.
  int first = 0, second = 0, year = 0;
  bool year_first = false;
};

// Splits the text without asking whether the date exists; that is left to make_date, so callers
// can try both orders on the same parts.
std::optional<NumericDate> numeric_parts(std::string_view s) {
  // YYYYMMDD
  if (s.size() >= 8 && (s.size() == 8 || !is_digit(s[8]))) {
    // Eight characters need not be eight digits: "1/5/2024" fails this test and goes on to the
    // separator form.
    bool digits = true;
    for (std::size_t k = 0; k < 8; ++k) digits = digits && is_digit(s[k]);
    if (digits) {
      if (!is_time_tail(s.substr(8))) return std::nullopt;
      auto num = [&](std::size_t at, std::size_t len) { return std::stoi(std::string(s.substr(at, len))); };
      return NumericDate{num(4, 2), num(6, 2), num(0, 4), true};
    }
  }
  std::size_t i = 0;
  auto first = read_number(s, i, 4);
  if (!first || i >= s.size()) return std::nullopt;
  // The length of the first number, not its value, tells a leading year from a day or month.
  std::size_t first_len = i;
  char sep = s[i];
  if (sep != '-' && sep != '/') return std::nullopt;
  ++i;
  auto second = read_number(s, i, 2);
  // Both separators must be the same, so "1/2-2024" is refused.
  if (!second || i >= s.size() || s[i] != sep) return std::nullopt;
  ++i;
  std::size_t third_start = i;
  auto third = read_number(s, i, 4);
  if (!third) return std::nullopt;
  std::size_t third_len = i - third_start;
  // Also catches a year with a fifth digit, because read_number stopped at four and a digit is no
  // time tail.
  if (!is_time_tail(s.substr(i))) return std::nullopt;
  if (first_len == 4) return NumericDate{*second, *third, *first, true};
  if (first_len > 2) return std::nullopt;
  // Years of one or three digits become -1 and are refused rather than guessed.
  int year = third_len == 4 ? *third : third_len == 2 ? expand_two_digit_year(*third) : -1;
  if (year < 0) return std::nullopt;
  return NumericDate{*first, *second, year, false};
}

std::optional<std::string> numeric_date(std::string_view s, DateOrder order) {
  auto d = numeric_parts(s);
  if (!d) return std::nullopt;
  // A leading year fixes month before day whatever `order` says. Otherwise "05/04/2026" is May 4
  // month first and April 5 day first.
  if (d->year_first || order == DateOrder::MonthFirst) return make_date(d->year, d->first, d->second);
  return make_date(d->year, d->second, d->first);
}

// Splits the text into tokens and wants exactly three, with the month name first or second and the
// year last. Any other character, such as the colon of a time, refuses the cell.
std::optional<std::string> named_month_date(std::string_view s) {
  // Tokens of letters and digits; commas, dots, hyphens and blanks separate them.
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += c;
    } else if (c == ' ' || c == ',' || c == '-' || c == '.' || c == '/') {
      if (!cur.empty()) tokens.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is cleared before the next token is
      // built.
      cur.clear();
    } else {
      return std::nullopt;
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  if (tokens.size() != 3) return std::nullopt;
  auto number = [](const std::string& t) -> std::optional<int> {
    // Four digits at most keeps stoi from overflowing on long digit runs.
    if (t.empty() || t.size() > 4) return std::nullopt;
    for (char c : t)
      if (!is_digit(c)) return std::nullopt;
    return std::stoi(t);
  };
  auto year_of = [&](const std::string& t) -> std::optional<int> {
    auto n = number(t);
    if (!n) return std::nullopt;
    // The token's length decides, not its value: "0069" is year 69, while "69" goes through the
    // two-digit rule.
    if (t.size() == 4) return n;
    if (t.size() == 2) return expand_two_digit_year(*n);
    return std::nullopt;
  };
  if (auto m = month_from_name(tokens[0])) {  // Jan 5, 2024
    auto d = number(tokens[1]);
    auto y = year_of(tokens[2]);
    if (d && y && tokens[1].size() <= 2) return make_date(*y, *m, *d);
  }
  if (auto m = month_from_name(tokens[1])) {  // 5 Jan 2024
    auto d = number(tokens[0]);
    auto y = year_of(tokens[2]);
    if (d && y && tokens[0].size() <= 2) return make_date(*y, *m, *d);
  }
  return std::nullopt;
}

}  // namespace

// Tries the numeric forms first, then falls back to month names, since "5 Jan 2024" also starts
// with a digit. A numeric date that does not exist finds no month name there and gives nothing.
std::optional<std::string> parse_statement_date(std::string_view cell, DateOrder order) {
  std::string_view s = text::trim_ascii(cell);
  if (s.empty()) return std::nullopt;
  if (is_digit(s[0])) {
    if (auto d = numeric_date(s, order)) return d;
  }
  return named_month_date(s);
}

DateOrderHint date_order_hint(std::string_view cell) {
  std::string_view s = text::trim_ascii(cell);
  if (s.empty() || !is_digit(s[0])) return DateOrderHint::None;
  auto d = numeric_parts(s);
  if (!d || d->year_first) return DateOrderHint::None;
  const bool month_first = make_date(d->year, d->first, d->second).has_value();
  const bool day_first = make_date(d->year, d->second, d->first).has_value();
  // Equal means both orders work ("05/04/2026") or neither does ("16/17/2026"), and neither case
  // says anything about the file. "16/01/2026" fails month first and so counts as day first.
  if (month_first == day_first) return DateOrderHint::None;
  return day_first ? DateOrderHint::DayFirstOnly : DateOrderHint::MonthFirstOnly;
}

// Complements date_order_hint: it answers for cells that fit both orders, where the hint is None.
std::optional<TwoWayDate> two_way_date(std::string_view cell) {
  std::string_view s = text::trim_ascii(cell);
  if (s.empty() || !is_digit(s[0])) return std::nullopt;
  auto d = numeric_parts(s);
  if (!d || d->year_first) return std::nullopt;
  auto month_first = make_date(d->year, d->first, d->second);
  auto day_first = make_date(d->year, d->second, d->first);
  if (!month_first || !day_first) return std::nullopt;
  return TwoWayDate{std::move(*month_first), std::move(*day_first)};
}

// Checks the whole spelling by hand before converting, so words, hexadecimal and trailing text are
// turned away without relying on the converter.
std::optional<double> parse_plain_number(std::string_view cell) {
  std::string_view s = text::trim_ascii(cell);
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, a lone "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars does not take "5." or a lone "+"-signed form in every spelling; normalise.
  std::string t(s);
  if (!t.empty() && t.back() == '.') t.pop_back();
  // "5.e3" becomes "5e3"; the point is dropped only when the exponent follows it directly.
  auto dot_e = t.find(".e");
  if (dot_e == std::string::npos) dot_e = t.find(".E");
  if (dot_e != std::string::npos) t.erase(dot_e, 1);
  auto v = parse_double(t);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// `last_year` is the same limit expand_two_digit_year uses, so a two-digit year never lands beyond
// the window. The fixed-width form lets `holds` compare dates as plain strings.
StatementDateWindow statement_date_window() {
  StatementDateWindow w;
  w.first_year = 1900;
  w.last_year = clock::current_year() + 1;
  w.first = fmt::format("{:04d}-01-01", w.first_year);
  w.last = fmt::format("{:04d}-12-31", w.last_year);
  return w;
}

namespace {

// The length of what stands at s[i] when it is one of these, else 0.

// A blank between the parts of an amount: ASCII blank or tab, a no-break
// space (U+00A0) or a narrow no-break space (U+202F).
std::size_t blank_at(std::string_view s, std::size_t i) {
  // Also protects the compare calls below, which throw when the position is past the end. Fewer
  // bytes than the pattern simply compare unequal.
  if (i >= s.size()) return 0;
  if (s[i] == ' ' || s[i] == '\t') return 1;
  if (s.compare(i, 2, "\xC2\xA0") == 0) return 2;
  if (s.compare(i, 3, "\xE2\x80\xAF") == 0) return 3;
  return 0;
}

// A minus: the ASCII hyphen-minus or the minus sign U+2212.
std::size_t minus_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  if (s[i] == '-') return 1;
  if (s.compare(i, 3, "\xE2\x88\x92") == 0) return 3;
  return 0;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// `n` letters at i and no letter after them.
bool letters_at(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (!ascii_letter(s[i + k])) return false;
  // The check on the next character stops a longer word from matching by its start: "USDX" is no
  // three-letter code.
  return i + n == s.size() || !ascii_letter(s[i + n]);
}

// A currency: a sign ($, €, £, ¥, ₹; "$" also after one to three capitals,
// as in US$ or C$) or a three-letter code (USD, CAD, EUR).
std::size_t currency_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  for (std::string_view sign : {"$", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5", "\xE2\x82\xB9"})
    if (s.compare(i, sign.size(), sign) == 0) return sign.size();
  // Counts up to three capitals before a "$": "US$" gives 2 and a length of 3. Without the "$",
  // exactly three letters of either case are taken as a code, with no list to check them against.
  std::size_t k = 0;
  while (k < 3 && i + k < s.size() && s[i + k] >= 'A' && s[i + k] <= 'Z') ++k;
  if (k > 0 && i + k < s.size() && s[i + k] == '$') return k + 1;
  return letters_at(s, i, 3) ? 3 : 0;
}

// "DR" (money out) or "CR" (money in), in any letter case: -1, +1, or 0.
int debit_credit_at(std::string_view s, std::size_t i) {
  if (!letters_at(s, i, 2)) return 0;
  // Setting bit 0x20 lowers an ASCII letter ('D' becomes 'd'); it holds only because letters_at
  // has confirmed both are letters.
  const char a = static_cast<char>(s[i] | 0x20), b = static_cast<char>(s[i + 1] | 0x20);
  if (b != 'r') return 0;
  return a == 'd' ? -1 : a == 'c' ? 1 : 0;
}

// The unsigned number of an amount: digits with an optional decimal point
// and exponent, the digits before the point optionally in groups of three
// separated by commas (a first group of one to three digits).
std::optional<double> unsigned_number(std::string_view core) {
  // Signs are refused here because the caller has already taken them, while parse_plain_number
  // would accept one more.
  if (core.empty() || !(is_digit(core[0]) || core[0] == '.')) return std::nullopt;
  if (core.find(',') == std::string_view::npos) return parse_plain_number(core);
  std::string plain;
  std::size_t i = 0, group = 0;
  bool first_group = true;
  for (; i < core.size() && (is_digit(core[i]) || core[i] == ','); ++i) {
    if (core[i] == ',') {
      // In "1,234" the first group has 1 digit and the loop ends with a group of 3, leaving
      // "1234". "1234,567" fails on its first group of 4, and "1,23,456" on its middle group of 2.
      if (group == 0 || (first_group ? group > 3 : group != 3)) return std::nullopt;
      first_group = false;
      group = 0;
      continue;
    }
    plain += core[i];
    ++group;
  }
  if (group != 3) return std::nullopt;  // "1,23", "1," or "12,3456"
  const std::string_view rest = core.substr(i);
  // After grouped digits only a plain fraction may follow, so "1,234e5" is refused although
  // "1234e5" is a number.
  if (rest.find_first_of(",eE") != std::string_view::npos) return std::nullopt;
  plain.append(rest);
  return parse_plain_number(plain);
}

}  // namespace

// Works from left to right: marks before the number, the number, marks after it, then a check that
// the marks agree. The flags carry over from the first loop to the second, so a sign or currency
// used in front cannot appear again behind.
std::optional<double> parse_statement_amount(std::string_view cell, bool debit_credit_suffix) {
  const std::string_view s = cell;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (std::size_t k = blank_at(s, i)) i += k;
  };
  // Before the number: a parenthesis, a sign and a currency, each at most
  // once, in any order.
  bool open = false, close = false, currency = false;
  int sign = 0;  // -1 for a minus, +1 for a plus
  // A repeated mark matches no branch and ends the loop. For "--5" the number would then start at
  // the second minus, so it comes out empty and the cell is refused.
  for (;;) {
    skip_blanks();
    if (i >= n) return std::nullopt;
    if (s[i] == '(' && !open) {
      open = true;
      ++i;
    } else if (std::size_t k = minus_at(s, i); k && !sign) {
      sign = -1;
      i += k;
    } else if (s[i] == '+' && !sign) {
      sign = 1;
      ++i;
    } else if (std::size_t c = currency_at(s, i); c && !currency) {
      currency = true;
      i += c;
    } else {
      break;
    }
  }
  // The number itself.
  const std::size_t begin = i;
  while (i < n && (is_digit(s[i]) || s[i] == ',' || s[i] == '.')) ++i;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
    // The "E" belongs to the number only when a digit follows, after an optional sign. In "5EUR"
    // it is left in place for the currency check.
    if (k < n && is_digit(s[k])) {
      i = k;
      while (i < n && is_digit(s[i])) ++i;
    }
  }
  const std::string_view core = s.substr(begin, i - begin);
  // After it: a currency, a trailing minus, the closing parenthesis and (in
  // checking files) DR or CR.
  int debit_credit = 0;
  for (;;) {
    skip_blanks();
    if (i >= n) break;
    // Once closed, only DR or CR may follow: "(5.00 USD)" is read, "(5.00) USD" is not.
    if (s[i] == ')' && open && !close) {
      close = true;
      ++i;
    } else if (std::size_t k = minus_at(s, i); k && !sign && !close) {
      sign = -1;
      i += k;
    } else if (std::size_t c = currency_at(s, i); c && !currency && !close) {
      currency = true;
      i += c;
    } else if (int dc = debit_credit_suffix && !debit_credit ? debit_credit_at(s, i) : 0; dc) {
      debit_credit = dc;
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  // A parenthesised amount holds an unsigned number; DR or CR may repeat the
  // sign but never contradict it.
  if (open != close || (open && sign != 0)) return std::nullopt;
  // The marks are combined with "or", so "-50.00 DR" is -50 and is not turned positive by a second
  // minus.
  const bool negative = open || sign < 0 || debit_credit < 0;
  // Refuses "(5.00) CR", "-5.00 CR" and "+5.00 DR".
  if (debit_credit != 0 && ((debit_credit > 0 && (open || sign < 0)) || (debit_credit < 0 && sign > 0)))
    return std::nullopt;
  std::optional<double> v = unsigned_number(core);
  // Zero is left alone so that "(0.00)" gives 0 and not a negative zero.
  if (v && negative && *v != 0) *v = -*v;
  return v;
}

// Finds the single comma, checks the digits around it, rewrites the amount with a point and lets
// parse_statement_amount judge the signs and currency around it.
std::optional<std::string> decimal_comma_amount(std::string_view cell) {
  const std::string_view s = text::trim_ascii(cell);
  const std::size_t comma = s.find(',');
  if (comma == std::string_view::npos || comma == 0 || s.find(',', comma + 1) != std::string_view::npos) return {};
  // One or two digits after the comma, a digit before it.
  std::size_t after = comma + 1;
  while (after < s.size() && is_digit(s[after])) ++after;
  // Three digits after the comma would be a thousands group, so only one or two count as decimals.
  if (after - comma - 1 < 1 || after - comma - 1 > 2 || !is_digit(s[comma - 1])) return {};
  // Before it, the digits back to the first that is none, points between
  // groups of three.
  std::size_t begin = comma, group = 0;
  std::string digits;
  // Walks left from the comma. For "1.234,56" it collects 4, 3, 2, meets the point with a group of
  // 3, starts a new group, and ends with "1234".
  while (begin > 0 && (is_digit(s[begin - 1]) || s[begin - 1] == '.')) {
    const char c = s[--begin];
    if (c == '.') {
      if (group != 3) return {};
      group = 0;
      continue;
    }
    ++group;
    digits.insert(digits.begin(), c);
  }
  // Refuses a leading point (".123,45") and a first group of more than three digits when points
  // are used ("1234.567,89"). "1234,56" passes, as it has no points and `digits` is as long as the
  // group.
  if (s[begin] == '.' || (group > 3 && digits.size() > group)) return {};
  const std::string point = std::string(s.substr(0, begin)) + digits + "." +
                            std::string(s.substr(comma + 1, after - comma - 1)) + std::string(s.substr(after));
  // The original must fail as an amount and the rewritten text must pass, so no cell can be read
  // both ways.
  if (parse_statement_amount(s, true) || !parse_statement_amount(point, true)) return {};
  return point;
}

std::optional<MoneyWay> credit_debit_marker(std::string_view cell) {
  const std::string marker = text::ascii_lower(text::trim_ascii(cell));
  if (marker == "dr" || marker == "d" || marker == "debit" || marker == "withdrawal") return MoneyWay::Out;
  if (marker == "cr" || marker == "c" || marker == "credit" || marker == "deposit") return MoneyWay::In;
  return std::nullopt;
}

// Needs two different cells, so a lone date or a lone amount does not make a data row.
bool reads_as_data(const std::vector<std::string>& cells) {
  std::optional<std::size_t> date_at;
  for (std::size_t i = 0; i < cells.size() && !date_at; ++i)
    if (parse_statement_date(cells[i], DateOrder::MonthFirst) || parse_statement_date(cells[i], DateOrder::DayFirst))
      date_at = i;
  if (!date_at) return false;
  // The date's own cell is skipped because "20240105" also reads as an amount and would satisfy
  // both conditions.
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (i != *date_at && parse_statement_amount(cells[i], true)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Parsers

BaseStatementParser::BaseStatementParser() : config_(load_statement_config(app_paths::statement_parser_config_path())) {}

// A null pointer is replaced by an empty json value, so config() can dereference it and
// configured_date_field finds no object and gives nothing.
BaseStatementParser::BaseStatementParser(std::shared_ptr<const json> config) : config_(std::move(config)) {
  if (!config_) config_ = std::make_shared<const json>();
}

BaseStatementParser::~BaseStatementParser() = default;

// Returns a reference to the member, so the next parse on the same parser replaces what the caller
// sees. If reading throws, the earlier table stays.
const csv::HeaderTable& BaseStatementParser::parse_file(const fs::path& path) {
  table_ = read_statement_csv(path);
  return table_;
}

namespace {

std::optional<std::string> configured_date_field(const json& config, std::string_view institution,
                                                 std::string_view account_type) {
  const json* node = &config;
  // Goes down one level per key: institution, account type, "fields", "date_field". A missing key
  // or a level that is no object gives nothing instead of throwing.
  for (std::string_view key : {institution, account_type, std::string_view("fields"), std::string_view("date_field")}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(std::string(key));
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character: 0xC3 shifted right by 5 is 6, so two bytes.
    // Counting this way keeps the cut from splitting a character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    i += len;
    ++count;
  }
  // A character cut off at the end of the text can push `i` past it, hence the limit.
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

// Turns "2024-01-05T10:30:00" into "2024-01-05" by length alone, without checking that the cell is
// a date. It changes `table_`, so parse_file must run first.
void BaseStatementParser::cut_date_column(std::string_view institution_name, std::string_view account_type,
                                          const std::optional<FieldMapping>& mapping) {
  std::optional<std::string> column;
  if (mapping && mapping->get(FieldKey::Date)) column = std::string(*mapping->get(FieldKey::Date));
  if (!column) column = configured_date_field(*config_, institution_name, account_type);
  if (!column)
    throw std::runtime_error("Missing field key 'date_field' in the column mapping for " +
                             std::string(institution_name) + " " + std::string(account_type));
  auto idx = table_.find(*column);
  if (!idx) return;
  // Missing cells stay missing and do not become empty strings.
  for (auto& row : table_.rows)
    if (row[*idx]) row[*idx] = first_characters(*row[*idx], 10);
}

// The institution name is not used; the table is returned with its dates as the file has them.
const csv::HeaderTable& CheckingAccountStatementParser::parse_checking_account_statement(std::string_view,
                                                                                         const fs::path& path) {
  return parse_file(path);
}

const csv::HeaderTable& CreditCardStatementParser::parse_credit_card_statement(std::string_view,
                                                                               const fs::path& path) {
  return parse_file(path);
}

// If cut_date_column throws for want of a date field, `table_` already holds the new file, uncut.
const csv::HeaderTable& InvestmentAccountStatementParser::parse_investment_account_statement(
    std::string_view institution_name, const fs::path& path, const std::optional<FieldMapping>& mapping) {
  parse_file(path);
  cut_date_column(institution_name, "investment_account", mapping);
  return table_;
}

// Differs from the investment account parser only in the account type under which the
// configuration is searched.
const csv::HeaderTable& InvestmentAccountBalanceStatementParser::parse_investment_account_balance_statement(
    std::string_view institution_name, const fs::path& path, const std::optional<FieldMapping>& mapping) {
  parse_file(path);
  cut_date_column(institution_name, "investment_account_balance_statement", mapping);
  return table_;
}

}  // namespace corvane::ledger
