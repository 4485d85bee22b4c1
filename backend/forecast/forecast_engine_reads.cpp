// Stored-forecast reads in both layouts, month materialisation of year
// tables, the legacy running balance, day counts and the yearly actuals
// totals that rules with an "actuals" source take as their base.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <limits>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/money.h"
#include "common/floattext.h"
#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_engine_rules_internal.h"

namespace corvane::forecast {

using namespace engine_detail;

namespace {

// Also what the year read answers when the stored table is absent or cannot be read, so its
// callers find these columns even without a row.
Table empty_legacy_year_table() {
  return Table({{"year", ColumnType::Integer},
                {"income_forecast", ColumnType::Real},
                {"expenses_forecast", ColumnType::Real},
                {"eoy_balance_forecast", ColumnType::Real}});
}

// The legacy branch of the month materialisation adds its cells by position, so the order day,
// income, expenses, balance has to stay as it is here.
Table empty_legacy_month_table() {
  return Table({{"day", ColumnType::Text},
                {"income_forecast", ColumnType::Real},
                {"expenses_forecast", ColumnType::Real},
                {"balance_forecast", ColumnType::Real}});
}

bool has_any_column(const Table& t, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (t.has_column(n)) return true;
  return false;
}

// The empty month table for the columns of a year table.
Table empty_month_table_for(const Table& by_year) {
  // One legacy column is enough to choose the legacy layout. A year table with neither of the two
  // gets the new layout's month table, even when it has no "amount" column.
  return has_any_column(by_year, {"income_forecast", "expenses_forecast"}) ? empty_legacy_month_table()
                                                                           : ForecastEngine::_empty_day_df();
}

// A numeric column of a row, 0.0 where the value is not a number or the
// column is absent.
double number_or_zero(const std::vector<Value>& row, std::optional<std::size_t> col) {
  if (!col) return 0.0;
  return cell_number(row[*col]).value_or(0.0);
}

// The first day whose flows still move the balance. The current balance is taken to include today,
// so both running balances start adding here.
Day tomorrow_of(std::chrono::year_month_day today) { return std::chrono::sys_days(today) + std::chrono::days(1); }

}  // namespace

// ---- stored-forecast reads ----------------------------------------------------------

Table ForecastEngine::_strip_dead_legacy_columns(const Table& table) {
  // Looks only at tables that mix both layouts. An empty table goes back unchanged, since without
  // rows nothing shows that its legacy columns are unused.
  if (table.empty() || !table.has_column("amount") || !table.has_column("type")) return table;
  std::vector<std::size_t> legacy;
  for (auto name : LEGACY_FORECAST_COLUMNS)
    if (auto i = table.find_column(name)) legacy.push_back(*i);
  if (legacy.empty()) return table;
  // A single number in a legacy column, 0.0 included, keeps the whole table as it is. Nulls and
  // cells that do not read as numbers count as dead.
  for (const auto& row : table.rows())
    for (auto i : legacy)
      if (cell_number(row[i])) return table;

  // _is_new_schema refuses a table that has income_forecast or expenses_forecast, so leaving dead
  // columns of those names in place would send the table down the legacy path.
  return without_columns(table, LEGACY_FORECAST_COLUMNS);
}

namespace {

// Declared column types of a stored table, so that an empty read keeps them.
Table typed_read(db::Connection& conn, std::string_view table, std::string_view order_by, std::int64_t profile_id) {
  // Rows of one year or day keep the order they were written in.
  Table rows = conn.query("SELECT * FROM " + db::quote_ident(table) + " WHERE profile_id = ? ORDER BY " +
                              db::quote_ident(order_by) + ", rowid",
                          profile_id);
  // A copy, because the types are rewritten here while the rows are still to be moved out of
  // `rows`.
  std::vector<Column> columns = rows.columns();
  for (const auto& info : conn.table_info(table)) {
    for (auto& c : columns) {
      if (c.name != info.name) continue;
      std::string type = text::ascii_lower(info.type);
      // The order of the tests decides: a declared type with "int" anywhere in it becomes Integer
      // even if a later test fits too, as "FLOATING POINT" does through "POINT". A type that fits
      // none, such as NUMERIC, keeps what the query gave.
      if (type.find("int") != std::string::npos) {
        c.type = ColumnType::Integer;
      } else if (type.find("real") != std::string::npos || type.find("floa") != std::string::npos ||
                 type.find("doub") != std::string::npos) {
        c.type = ColumnType::Real;
      } else if (type.find("text") != std::string::npos || type.find("char") != std::string::npos) {
        c.type = ColumnType::Text;
      }
    }
  }
  Table out(std::move(columns));
  // Only the column types change. The cells are moved over as they were read, so a text stored in
  // a Real column is still a text and has to go through cell_number.
  out.rows() = std::move(rows.rows());
  return out;
}

}  // namespace

// The refresh stands outside the try block, so its failure reaches the caller. A failure of the
// read itself gives an empty legacy table instead.
Table ForecastEngine::get_user_forecast_by_year(bool refresh_if_missing) {
  if (refresh_if_missing) ensure_user_forecast_tables();
  try {
    if (!_table_exists(USER_FORECAST_BY_YEAR_TABLE)) return empty_legacy_year_table();
    return _strip_dead_legacy_columns(typed_read(conn_, USER_FORECAST_BY_YEAR_TABLE, "year", profile_id()));
  } catch (const std::exception&) {
    // The caller cannot tell a failed read from a missing table: both look like a forecast without
    // rows.
    return empty_legacy_year_table();
  }
}

// Works as the year read does, with rows ordered by the day text. That order follows the calendar
// as long as the days are zero-padded "YYYY-MM-DD" texts.
Table ForecastEngine::get_user_forecast_by_day(bool refresh_if_missing) {
  if (refresh_if_missing) ensure_user_forecast_tables();
  try {
    if (!_table_exists(USER_FORECAST_BY_DAY_TABLE)) return empty_legacy_month_table();
    return _strip_dead_legacy_columns(typed_read(conn_, USER_FORECAST_BY_DAY_TABLE, "day", profile_id()));
  } catch (const std::exception&) {
    return empty_legacy_month_table();
  }
}

// ---- month materialisation ----------------------------------------------------------

Table ForecastEngine::_materialize_day_from_year_table(const Table& by_year) const {
  auto year_col = by_year.find_column("year");
  if (by_year.empty() || !year_col) return empty_month_table_for(by_year);

  // New layout: a year row becomes twelve month rows, each with a twelfth of its amount. An amount
  // of 1200.0 for 2025 gives 100.0 on "2025-01-01" through "2025-12-01".
  if (_is_new_schema(by_year)) {
    auto type_col = by_year.find_column("type");
    auto category_col = by_year.find_column("category");
    auto child_col = by_year.find_column("child");
    auto amount_col = by_year.find_column("amount");
    Table out = ForecastEngine::_empty_day_df();
    out.reserve(by_year.row_count() * 12);
    const Value empty_text{std::string()};
    // Year rows mostly come sorted by year: the month texts of the last
    // year are kept.
    std::optional<std::int64_t> days_year;
    std::array<Value, 12> days;
    for (const auto& row : by_year.rows()) {
      auto year = cell_year(row[*year_col]);
      // A row without a readable year gives no months at all. materialize_keeping_months skips by
      // the same test to find its rows again, so the two have to change together.
      if (!year) continue;
      // Compares two optionals: `days_year` starts empty, so the first row with a year fills the
      // texts. Unsorted rows still come out right, they just rebuild the texts more often.
      if (days_year != year) {
        for (unsigned m = 1; m <= 12; ++m) days[m - 1] = Value(month_start_text(*year, m));
        days_year = year;
      }
      // A missing column gives "" in the month rows, while a null cell in a column that exists
      // stays null.
      const Value& type = type_col ? row[*type_col] : empty_text;
      const Value& category = category_col ? row[*category_col] : empty_text;
      const Value& child = child_col ? row[*child_col] : empty_text;
      // An amount that is absent or not a number becomes 0.0, so its line still shows up in twelve
      // months.
      const Value monthly{number_or_zero(row, amount_col) / 12.0};
      for (unsigned m = 0; m < 12; ++m) {
        // The cells follow the column order day, type, category, child, amount. The amount has to
        // stay at index 4, where materialize_keeping_months overwrites it.
        std::vector<Value> month_row;
        month_row.reserve(5);
        month_row.push_back(days[m]);
        month_row.push_back(type);
        month_row.push_back(category);
        month_row.push_back(child);
        month_row.push_back(monthly);
        out.add_row(std::move(month_row));
      }
    }
    return out;
  }

  // Legacy layout: every month from the first to the last year, years
  // without a row at 0.0.
  auto income_col = by_year.find_column("income_forecast");
  auto expenses_col = by_year.find_column("expenses_forecast");
  std::map<std::int64_t, std::pair<double, double>> years;  // a later row of a year wins
  for (const auto& row : by_year.rows()) {
    auto year = cell_year(row[*year_col]);
    if (!year) continue;
    years[*year] = {number_or_zero(row, income_col), number_or_zero(row, expenses_col)};
  }
  Table out = empty_legacy_month_table();
  if (years.empty()) return out;
  // The map is ordered by year, so its ends are the range. Rows for 2024 and 2026 alone give 36
  // months, those of 2025 at 0.0.
  const std::int64_t first = years.begin()->first, last = years.rbegin()->first;
  const Day tomorrow = tomorrow_of(current_date_);
  double running = current_balance_.value_or(0.0);
  for (std::int64_t y = first; y <= last; ++y) {
    auto it = years.find(y);
    double income = it == years.end() ? 0.0 : it->second.first / 12.0;
    double expenses = it == years.end() ? 0.0 : it->second.second / 12.0;
    for (unsigned m = 1; m <= 12; ++m) {
      Value balance;
      // Without a current balance there is nothing to start from, and the balance cell stays null
      // in every month.
      if (current_balance_) {
        // The cast to int loses nothing, because cell_year lets through only years within
        // -32767..32767.
        Day month_start = std::chrono::sys_days(std::chrono::year{static_cast<int>(y)} / std::chrono::month{m} /
                                                std::chrono::day{1});
        // The current month starts before tomorrow and so adds nothing. With today at 2025-03-15
        // the first balance stands on 2025-04-01; with yearly income 1200 and expenses 600 it is
        // the current balance plus 100 - 50. Earlier months keep a null balance.
        if (month_start >= tomorrow) {
          running += income - expenses;
          balance = Value(running);
        }
      }
      out.add_row({Value(month_start_text(y, m)), Value(income), Value(expenses), balance});
    }
  }
  return out;
}

// Splits the year table into even twelfths, then puts back a line's own months from `months` where
// they still add up to its year amount. A line of 1200 held as 600 in January and 600 in July
// keeps that shape instead of becoming 100 a month. A line that fails one of the tests below keeps
// its twelfths.
Table engine_detail::materialize_keeping_months(const ForecastEngine& engine, const Table& by_year,
                                                const Table& months) {
  Table plain = engine._materialize_day_from_year_table(by_year);
  const auto day = months.find_column("day"), type = months.find_column("type"),
             category = months.find_column("category"), child = months.find_column("child"),
             amount = months.find_column("amount");
  // The months can be matched only between tables of the new layout with all five columns;
  // otherwise the even split is the answer.
  if (plain.empty() || months.empty() || !day || !type || !category || !child || !amount ||
      !ForecastEngine::_is_new_schema(by_year))
    return plain;

  // The months of each line and year: (year, type, category, child) texts.
  struct Shape {
    // A month without a row counts as 0.0, so a line with few months can still match its year.
    std::array<double, 12> months{};
    // One row that is not the first of a month rules out the whole line for that year, since its
    // amount has no month to go to.
    bool usable = true;
  };
  // The separator byte keeps neighbouring texts apart: "ab" + "c" and "a" + "bc" would otherwise
  // give one key. A null cell and an empty text give the same key.
  auto key_of = [](std::string_view year, const Value& t, const Value& c, const Value& ch) {
    std::string k(year);
    for (const Value* v : {&t, &c, &ch}) {
      k.push_back('\x1f');
      k += cell_text(*v);
    }
    return k;
  };
  std::unordered_map<std::string, Shape> shapes;
  for (const auto& row : months.rows()) {
    const std::string d = cell_text(row[*day]);
    const std::string_view first_ten = std::string_view(d).substr(0, std::min<std::size_t>(d.size(), 10));
    // The year is the first four bytes of the day text, while the year rows below use
    // std::to_string. The two agree for years 1000 to 9999; a line of another year finds no shape
    // and keeps its twelfths.
    Shape& shape = shapes[key_of(first_ten.substr(0, std::min<std::size_t>(first_ten.size(), 4)), row[*type],
                                 row[*category], row[*child])];
    // The form test has to come first: substr(8) throws on a text shorter than eight bytes, and
    // the short circuit prevents that call.
    const bool month_start = is_ymd_form(first_ten) && first_ten.substr(8) == "01";
    // "2025-07-01" gives 0 * 10 + 7 = 7. Zero marks a day that is not a month start and fails the
    // range test below, as a month "13" does.
    const unsigned m = month_start ? static_cast<unsigned>((first_ten[5] - '0') * 10 + (first_ten[6] - '0')) : 0;
    if (m < 1 || m > 12) {
      shape.usable = false;
      continue;
    }
    // Several rows of one line in the same month add up.
    shape.months[m - 1] += cell_number(row[*amount]).value_or(0.0);
  }

  // `plain` holds twelve rows per year row, in the year table's order.
  const auto year_col = by_year.find_column("year"), type_col = by_year.find_column("type"),
             category_col = by_year.find_column("category"), child_col = by_year.find_column("child"),
             amount_col = by_year.find_column("amount");
  const Value empty_text{std::string()};
  // One key per year row with a readable year, in table order, so that the second pass can walk
  // them with a plain counter.
  std::vector<std::string> keys;
  std::unordered_map<std::string, int> year_rows;
  for (const auto& row : by_year.rows()) {
    auto y = cell_year(row[*year_col]);
    if (!y) continue;
    keys.push_back(key_of(std::to_string(*y), type_col ? row[*type_col] : empty_text,
                          category_col ? row[*category_col] : empty_text, child_col ? row[*child_col] : empty_text));
    // Counts the year rows that share a key. With two of them there is no telling which one the
    // months belong to, so both keep their twelfths.
    ++year_rows[keys.back()];
  }
  std::size_t k = 0;
  for (const auto& row : by_year.rows()) {
    if (!cell_year(row[*year_col])) continue;
    const std::string& key = keys[k];
    // `k` counts only the rows that gave months. If the second of three year rows has no readable
    // year, the third has k = 1 and its months start at row 12 of `plain`.
    const std::size_t first_month = 12 * k++;
    auto shape = shapes.find(key);
    if (shape == shapes.end() || !shape->second.usable || year_rows[key] != 1) continue;
    // The line's months stand while they add up to its year.
    const double year_amount = number_or_zero(row, amount_col);
    double sum = 0.0;
    for (double v : shape->second.months) sum += v;
    // The tolerance is relative above 1 and absolute below: 0.0012 for a year of 1,200,000 and
    // 1e-9 for a year of 0.5. The negated form matters for NaN, as from infinite amounts: the
    // comparison is then false and the twelfths stay.
    if (!(std::fabs(sum - year_amount) <= 1e-9 * std::max(1.0, std::fabs(year_amount)))) continue;
    // Index 4 is the amount, the last of the five cells each month row was given.
    for (unsigned m = 0; m < 12; ++m) plain.rows()[first_month + m][4] = Value(shape->second.months[m]);
  }
  return plain;
}

// Rebuilds the legacy running balance on a copy: fills in missing columns, turns incomes and
// expenses into numbers, sorts by day and adds up from tomorrow on. An empty table comes back as
// it is, without the added columns.
Table ForecastEngine::_recompute_balance_from_income_expense(const Table& by_day) const {
  if (by_day.empty()) return by_day;
  Table out = by_day;
  auto ensure = [&](std::string_view name, ColumnType type) {
    auto i = out.find_column(name);
    return i ? *i : out.add_column({std::string(name), type});
  };
  const std::size_t income_col = ensure("income_forecast", ColumnType::Real);
  const std::size_t expenses_col = ensure("expenses_forecast", ColumnType::Real);
  const std::size_t balance_col = ensure("balance_forecast", ColumnType::Real);
  auto day_col = out.find_column("day");
  for (auto& row : out.rows()) {
    // Unreadable cells become 0.0 and the rest become reals, which the as_double calls of the
    // running sum further down rely on.
    row[income_col] = Value(cell_number(row[income_col]).value_or(0.0));
    row[expenses_col] = Value(cell_number(row[expenses_col]).value_or(0.0));
    // Old balances are cleared in every row first, so that past days and days that cannot be read
    // do not keep a stale one.
    row[balance_col] = Value();
  }
  if (day_col) {
    // Compares the day texts, which order as dates when zero-padded. The stable sort keeps rows of
    // the same day in their given order, and with it the balances shown between them.
    std::stable_sort(out.rows().begin(), out.rows().end(), [&](const auto& a, const auto& b) {
      return cell_text(a[*day_col]) < cell_text(b[*day_col]);
    });
  }
  // Without a starting balance or a day column the rows still come back with their numbers cleaned
  // and the balances null.
  if (!current_balance_ || !day_col) return out;
  const Day tomorrow = tomorrow_of(current_date_);
  double running = *current_balance_;
  for (auto& row : out.rows()) {
    auto d = read_date(row[*day_col]);
    // Days up to today are already in the current balance, and a row without a readable day has no
    // place in time. Neither adds to the sum or gets a balance.
    if (!d || *d < tomorrow) continue;
    running += row[income_col].as_double() - row[expenses_col].as_double();
    row[balance_col] = Value(running);
  }
  return out;
}

// ---- small helpers ------------------------------------------------------------------

int ForecastEngine::_days_in_year(std::int64_t year) {
  // The Gregorian rule: 2024 and 2000 have 366 days, 1900 and 2025 have 365.
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return leap ? 366 : 365;
}

// A missing, empty or blank category becomes "Other". The letter case is left alone, so
// comparisons have to fold the result first, as for_each_counted does.
std::string ForecastEngine::_normalize_cashflow_category(std::optional<std::string_view> category) {
  if (!category) return "Other";
  std::string out = text::strip(*category);
  return out.empty() ? std::string("Other") : out;
}

double YearSeries::at(std::int64_t year) const {
  // A year outside the series reads as 0.0, the same as a year in it without counted rows, so
  // callers need no range check of their own.
  if (values.empty() || year < first_year || year > last_year()) return 0.0;
  return values[static_cast<std::size_t>(year - first_year)];
}

// ---- transaction facts --------------------------------------------------------------

namespace {

// Cuts by UTF-8 code points rather than bytes, so that a letter of several bytes is not split: the
// first code point of "éa" takes two bytes.
std::string first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte. A byte that is no valid lead counts as one, so the loop
    // moves on even in malformed text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // The limit to the text's size covers a sequence cut off at the end, whose lead byte promises
    // more bytes than there are.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// A null or a cell that is not a number counts as not set, the same as 0.
bool flag_not_zero(const Value& v) {
  auto n = cell_number(v);
  return n && *n != 0.0;
}

}  // namespace

// Parses transaction rows into facts, one row at a time, given the column
// names of the rows.
class TransactionFacts::Builder {
 public:
  explicit Builder(const std::vector<std::string>& names) {
    // Column positions are looked up once per builder, not once per row. If a name occurs twice,
    // the first one counts; an absent column leaves its position empty and `add` uses a default.
    auto col = [&](std::string_view name) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
      return std::nullopt;
    };
    date_c = col("date"), amount_c = col("amount"), cash_c = col("cashflow_amount");
    transfer_c = col("is_transfer"), stock_c = col("stock_sale_marker"), split_c = col("split_transaction");
    amort_c = col("amortize_flag"), shadow_c = col("is_shadow"), category_c = col("cashflow_category");
    vendor_c = col("vendor"), desc_c = col("description"), class_c = col("income_or_expense");
    account_c = col("account_type"), id_c = col("id");
    facts->column_names = names;
    facts->has_transfer = transfer_c.has_value();
    facts->has_stock_sale = stock_c.has_value();
    facts->has_split = split_c.has_value();
    facts->has_amortize = amort_c.has_value();
    facts->has_class = class_c.has_value();
  }

  // Continues `held` (read with the same column names): its actual rows,
  // texts and categories are taken over, and rows added after them.
  Builder(const std::vector<std::string>& names, const TransactionFacts& held) : Builder(names) {
    // Room for the held rows and 64 more, so that a short append needs no second allocation;
    // `finish` gives back what is left over.
    facts->rows.reserve(held.rows.size() + 64);
    // Takes the first `actual_rows` rows, which are the actual ones only when `held` is
    // appendable. Its derived rows are left for `appended` to put at the end.
    facts->rows.assign(held.rows.begin(), held.rows.begin() + static_cast<std::ptrdiff_t>(held.actual_rows));
    facts->categories = held.categories;
    facts->texts = held.texts;
    // The maps are filled again with the held positions, so that the copied rows' indexes stay
    // right and a known text in a new row gets its old index.
    for (std::size_t i = 0; i < held.categories.size(); ++i) {
      const Category& c = held.categories[i];
      // The key each category was made under (see category_index).
      category_ids.emplace(category_c ? c.name : std::string("\0none", 5), static_cast<std::uint32_t>(i));
    }
    for (std::size_t i = 0; i < held.texts.size(); ++i) text_ids.emplace(held.texts[i], static_cast<std::uint32_t>(i));
    facts->history_first_day = held.history_first_day;
    facts->history_last_day = held.history_last_day;
    facts->actual_rows = held.actual_rows;
    facts->last_actual_id = held.last_actual_id;
    // Facts that were out of order stay so: rows added later cannot make them appendable again.
    ordered = held.appendable;
  }

  void reserve(std::size_t n) { facts->rows.reserve(n); }
  TransactionFacts& building() { return *facts; }
  void not_appendable() { ordered = false; }

  // `cell(i)` gives the row's value of column i; `description_text`, when
  // given, the text of a text description cell (which `cell` is then not
  // asked for).
  template <class Cell>
  void add(Cell&& cell, std::optional<std::string_view> description_text = std::nullopt) {
    Row r;
    if (date_c) {
      // A date that cannot be read leaves kNoDay, and such a row is then skipped by the totals and
      // by the history.
      if (auto d = read_date(cell(*date_c))) r.day_number = static_cast<std::int32_t>(d->time_since_epoch().count());
    }
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    std::optional<double> amount = amount_c ? cell_number(cell(*amount_c)) : std::nullopt;
    // The choice is made by column, not by cell: where `cashflow_amount` exists but is null, the
    // cash flow is none and does not fall back to `amount`.
    std::optional<double> cash = cash_c ? cell_number(cell(*cash_c)) : amount;
    r.amount_value = amount.value_or(none);
    r.cash_flow_value = cash.value_or(none);
    if (transfer_c && flag_not_zero(cell(*transfer_c))) r.flags |= Row::kTransfer;
    if (stock_c && flag_not_zero(cell(*stock_c))) r.flags |= Row::kStockSale;
    // Unlike the other flags, this one and the next are set by the mere presence of a value: 0 or
    // an empty text counts as well.
    if (split_c && !cell(*split_c).is_null()) r.flags |= Row::kSplitParent;
    if (amort_c && !cell(*amort_c).is_null()) r.flags |= Row::kAmortizeParent;
    if (shadow_c && flag_not_zero(cell(*shadow_c))) r.flags |= Row::kShadow;
    if (category_c) {
      const Value& c = cell(*category_c);
      if (c.is_text()) {
        // Keyed by the text as stored, so that a repeated spelling skips both the trimming and the
        // lookup among the categories.
        r.category_index = memo(category_by_text, c.as_text(),
                                [&] { return category_index(text::strip(c.as_text())); });
      } else {
        r.category_index = category_index(c.is_null() ? std::string() : text::strip(cell_text(c)));
      }
    } else {
      // Without the column the rows share one category named "Other" that is not marked
      // uncategorized, unlike a null or empty cell.
      r.category_index = category_index(std::nullopt);
    }
    std::string description_copy;
    std::string_view description;
    if (description_text) {
      description = *description_text;
    } else if (desc_c) {
      const Value& d = cell(*desc_c);
      if (d.is_text()) {
        description = d.as_text();
      } else {
        // The view needs text that outlives this branch, hence the copy declared above it.
        description_copy = cell_text(d);
        description = description_copy;
      }
    }
    if (vendor_c) {
      r.vendor_index = text_index(upper(text::strip(cell_text(cell(*vendor_c)))));
    } else {
      // Text with a printable ASCII character at each end strips to itself.
      auto plain_end = [](char c) { return c > 0x20 && c < 0x7F; };
      std::string stripped_copy;
      std::string_view stripped = description;
      if (!description.empty() &&
          !(plain_end(description.front()) && plain_end(description.back()) && text::is_valid_utf8(description))) {
        stripped_copy = text::strip(description);
        stripped = stripped_copy;
      }
      // Without a vendor column the code is made from the first four code points of the
      // description: " Abc Store" strips to "Abc Store", is cut to "Abc " and ends as "ABC". The
      // second strip removes a space the cut leaves at the end.
      r.vendor_index = text_index(upper(text::strip(upper(first_code_points(stripped, 4)))));
    }
    // What the class text gives: its lower-cased index, its exact form and
    // whether it names investment income (few distinct texts: memoised).
    ClassFacts klass;
    if (class_c) {
      const Value& k = cell(*class_c);
      if (k.is_text()) {
        klass = memo(class_by_text, k.as_text(), [&] { return class_facts(k.as_text(), true); });
      } else {
        // A class that is not a text is still indexed by its text form, but its raw class stays
        // Other.
        klass = class_facts(cell_text(k), false);
      }
    } else {
      klass = memo(class_by_text, std::string_view("\0none", 5), [&] { return class_facts(std::string(), false); });
    }
    r.klass_index = klass.index;
    r.raw_class = klass.raw;
    if (account_c) {
      const Value& a = cell(*account_c);
      r.component = a.is_text() ? memo(component_by_text, a.as_text(), [&] { return account_component(a.as_text()); })
                                : account_component(cell_text(a));
    }
    // Has to follow the account type, because it overrides it: investment income and unrealized
    // gains belong to the investment component whatever account they stand on.
    if (klass.investment_income || folds_to(description, "unrealized gains")) r.component = Component::Investment;
    if (r.shadow()) {
      saw_derived = true;
    } else {
      const Value* id = id_c ? &cell(*id_c) : nullptr;
      // Order is lost for good by an id that is missing or no integer, by an actual row after a
      // derived one, or by an id not above the last. The `actual_rows` test lets the first id be
      // anything, since `last_actual_id` starts at 0. Ids 3, 7, 5 end with `ordered` false.
      if (!id || !id->is_int() || saw_derived || (facts->actual_rows > 0 && id->as_int() <= facts->last_actual_id))
        ordered = false;
      else
        facts->last_actual_id = id->as_int();
      ++facts->actual_rows;
    }
    // Only dated actual rows widen the history. A derived row may fall on a day beyond the last
    // statement and would make the history look longer.
    if (r.day_number != kNoDay && !r.shadow()) {
      if (facts->history_first_day == kNoDay || r.day_number < facts->history_first_day)
        facts->history_first_day = r.day_number;
      if (facts->history_last_day == kNoDay || r.day_number > facts->history_last_day)
        facts->history_last_day = r.day_number;
    }
    facts->rows.push_back(r);
  }

  std::shared_ptr<const TransactionFacts> finish() {
    // The id column is asked for again here, since a table without rows leaves `ordered` true
    // whatever its columns are.
    facts->appendable = ordered && id_c.has_value();
    facts->rows.shrink_to_fit();
    facts->categories.shrink_to_fit();
    facts->texts.shrink_to_fit();
    // Hands the facts over as const and leaves the builder without any, so neither `add` nor
    // `building` may be called afterwards.
    return std::move(facts);
  }

 private:
  // The category of a trimmed `cashflow_category` text (none: the column is missing).
  std::uint32_t category_index(std::optional<std::string> name) {
    // The leading zero byte keeps the key of a missing column apart from an empty name and from a
    // category called "none". The length 5 is needed because a plain literal would end at that
    // byte.
    const std::string key_text = name ? *name : std::string("\0none", 5);
    // The new index is the current size, which is right only because an added key is followed by
    // one push_back in the same call.
    auto [it, added] = category_ids.try_emplace(key_text, static_cast<std::uint32_t>(facts->categories.size()));
    if (added) {
      Category c;
      if (name) {
        c.name = std::move(*name);
        c.uncategorized = c.name.empty();
        // Names that differ in case, such as "Food" and "food", are separate categories with the
        // same key, and filters compare the key. An empty name takes the key "other", so a filter
        // on "Other" finds it too.
        c.key = c.uncategorized ? std::string("other") : lower(c.name);
      } else {
        c.name = "Other";
        c.key = "other";
      }
      facts->categories.push_back(std::move(c));
    }
    return it->second;
  }
  struct ClassFacts {
    std::uint32_t index = 0;
    RawClass raw = RawClass::Other;
    bool investment_income = false;
  };
  ClassFacts class_facts(const std::string& klass, bool is_text) {
    ClassFacts out;
    out.index = text_index(lower(klass));
    // Compares the exact text: a stored "Income" gets the raw class Other, although its
    // lower-cased index is that of "income".
    if (is_text) out.raw = klass == "income" ? RawClass::Income : klass == "expense" ? RawClass::Expense : RawClass::Other;
    out.investment_income = folds_to(klass, "investments net income");
    return out;
  }
  static Component account_component(const std::string& text) {
    // An account type that is empty or not one of the two names below counts as Checking.
    const std::string account = lower(text);
    return account == "investment_account" ? Component::Investment
           : account == "credit_card"      ? Component::CreditCard
                                           : Component::Checking;
  }

  // The result of `compute` for a cell text, kept for the first distinct
  // texts seen (columns of a few distinct values); computed anew beyond them.
  template <class T>
  using Memo = std::vector<std::pair<std::string, T>>;
  static constexpr std::size_t kMemoSize = 64;
  template <class T, class F>
  static T memo(Memo<T>& m, std::string_view text, F&& compute) {
    // A linear search, bounded by kMemoSize entries. Texts beyond the first 64 distinct ones give
    // the same result, only computed each time.
    for (const auto& [key, value] : m)
      if (key == text) return value;
    T value = compute();
    if (m.size() < kMemoSize) m.emplace_back(std::string(text), value);
    return value;
  }

  std::uint32_t text_index(std::string text) {
    // try_emplace copies the text for the map's key, so `text` is still whole when it is moved
    // into the dictionary below.
    auto [it, added] = text_ids.try_emplace(text, static_cast<std::uint32_t>(facts->texts.size()));
    if (added) facts->texts.push_back(std::move(text));
    return it->second;
  }

  std::shared_ptr<TransactionFacts> facts = std::make_shared<TransactionFacts>();
  std::unordered_map<std::string, std::uint32_t> category_ids, text_ids;
  Memo<std::uint32_t> category_by_text;
  Memo<ClassFacts> class_by_text;
  Memo<Component> component_by_text;
  std::optional<std::size_t> date_c, amount_c, cash_c, transfer_c, stock_c, split_c, amort_c, shadow_c, category_c,
      vendor_c, desc_c, class_c, account_c, id_c;
  bool ordered = true;       // the actual rows so far come first, in ascending id order
  bool saw_derived = false;  // a derived row was added
};

namespace {

// The names of a statement's columns.
std::vector<std::string> column_names_of(db::Statement& st) {
  std::vector<std::string> names;
  const int n = st.column_count();
  for (int i = 0; i < n; ++i) names.push_back(st.column_name(i));
  return names;
}

// Each row's cells are read once into a reused row; a text description,
// the one long text, is read in place.
void add_rows(TransactionFacts::Builder& b, db::Statement& st, const std::vector<std::string>& names) {
  const int n = static_cast<int>(names.size());
  // Takes the first column of that name, as the builder's own lookup does, so both mean the same
  // column.
  int desc = -1;
  for (int i = 0; i < n && desc < 0; ++i)
    if (names[static_cast<std::size_t>(i)] == "description") desc = i;
  std::vector<Value> row(static_cast<std::size_t>(n));
  while (st.step()) {
    std::optional<std::string_view> description;
    for (int i = 0; i < n; ++i) {
      // A text description skips its slot in `row`, which then still holds an earlier row's value;
      // the builder does not read the slot when it is given the text. A null or numeric
      // description takes the normal way through `row`.
      if (i == desc && sqlite3_column_type(st.handle(), i) == SQLITE_TEXT) {
        // SQLite keeps this memory until the next step or a conversion of the column, so the view
        // serves only for the `add` call of the same row. The byte count is asked for after the
        // text, so that it is the length of the UTF-8 form.
        const unsigned char* t = sqlite3_column_text(st.handle(), i);
        const int bytes = sqlite3_column_bytes(st.handle(), i);
        description = t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(bytes))
                        : std::string_view();
        continue;
      }
      row[static_cast<std::size_t>(i)] = st.col_value(i);
    }
    b.add([&](std::size_t i) -> const Value& { return row[i]; }, description);
  }
}

}  // namespace

std::shared_ptr<const TransactionFacts> TransactionFacts::from_table(const Table& table) {
  std::vector<std::string> names;
  for (const auto& c : table.columns()) names.push_back(c.name);
  Builder b(names);
  b.reserve(table.row_count());
  for (const auto& row : table.rows()) b.add([&](std::size_t i) -> const Value& { return row[i]; });
  return b.finish();
}

std::shared_ptr<const TransactionFacts> TransactionFacts::from_statement(db::Statement& st, std::size_t expected_rows) {
  const std::vector<std::string> names = column_names_of(st);
  Builder b(names);
  // Only a hint: with 0, or with too low a number, the rows grow as they come and `finish` trims
  // the spare room.
  b.reserve(expected_rows);
  add_rows(b, st, names);
  return b.finish();
}

// Builds new facts and leaves `held` untouched, so engines still using it are not disturbed. The
// totals start empty, since they were computed over fewer rows.
std::shared_ptr<const TransactionFacts> TransactionFacts::appended(const TransactionFacts& held, db::Statement& st) {
  const std::vector<std::string> names = column_names_of(st);
  Builder b(names, held);
  add_rows(b, st, names);
  // Only actual rows are appended, read as the held ones were.
  if (b.building().rows.size() != b.building().actual_rows || names != held.column_names) b.not_appendable();
  // The derived rows after every actual one, as the view lists them.
  std::vector<Row>& rows = b.building().rows;
  // Added directly and not through `add`, so the derived rows count neither as actual rows nor
  // towards the history. With 100 actual and 5 derived rows held and 3 new ones, the new rows take
  // positions 100-102 and the derived ones 103-107.
  rows.insert(rows.end(), held.rows.begin() + static_cast<std::ptrdiff_t>(held.actual_rows), held.rows.end());
  return b.finish();
}

// Dereferences the pointer without a test, so the engine's facts have to be set before the first
// total is asked for.
const ForecastEngine::TransactionFacts& ForecastEngine::transaction_facts() { return *transaction_facts_; }

// ---- actuals totals -----------------------------------------------------------------

namespace {

// The transaction rows an actuals total counts among those `in_span` keeps
// (given the row's day), with the year of their date.
template <class Span, class F>
void for_each_counted(const ForecastEngine::TransactionFacts& facts, std::string_view category,
                      std::string_view vendor, Span&& in_span, F&& visit) {
  // An empty list means no filter by category. Names are normalised and folded to match the keys
  // the builder stored, so "" among several names means "other".
  std::vector<std::string> names;
  if (!category.empty()) {
    for (auto& n : _parse_multi_category(category))
      names.push_back(fold(ForecastEngine::_normalize_cashflow_category(n)));
  }
  // Trimmed and upper-cased as the builder does with vendor codes. A vendor of blanks only becomes
  // "" and selects the rows with an empty code, while an empty argument selects every vendor.
  const std::string wanted_vendor = vendor.empty() ? std::string() : upper(text::strip(vendor));
  for (const auto& r : facts.rows) {
    const auto day = r.day();
    // Rows without an amount are dropped here, so `visit` can add `amount_value` without meeting
    // the NaN that stands for none.
    if (!day || !r.amount()) continue;
    std::int64_t year = static_cast<int>(std::chrono::year_month_day(*day).year());
    if (!in_span(r.day_number, year)) continue;
    // Transfers, stock sales and the rows marked as split or amortised parents are left out.
    // Shadow rows are not tested, so derived rows do count in the totals.
    if (r.transfer() || r.stock_sale() || r.split_parent() || r.amortize_parent()) continue;
    if (!names.empty() && std::find(names.begin(), names.end(), facts.category(r).key) == names.end()) continue;
    if (!vendor.empty() && facts.vendor(r) != wanted_vendor) continue;
    visit(r, year);
  }
}

// The counted rows of the years first..last.
template <class F>
void for_each_selected(const ForecastEngine::TransactionFacts& facts, std::int64_t first, std::int64_t last,
                       std::string_view category, std::string_view vendor, F&& visit) {
  for_each_counted(
      facts, category, vendor, [&](std::int32_t, std::int64_t year) { return year >= first && year <= last; },
      std::forward<F>(visit));
}

// The counted rows of the days first_day..last_day (days since 1970-01-01).
template <class F>
void for_each_selected_day(const ForecastEngine::TransactionFacts& facts, std::int64_t first_day,
                           std::int64_t last_day, std::string_view category, std::string_view vendor, F&& visit) {
  for_each_counted(
      facts, category, vendor, [&](std::int32_t day, std::int64_t) { return day >= first_day && day <= last_day; },
      std::forward<F>(visit));
}

// A day counted from 1970-01-01 as "YYYY-MM-DD".
std::string day_number_text(std::int64_t day) { return ledger::day_text(ledger::Day{std::chrono::days{day}}); }

// Needs first <= last, which the callers get by ordering the two with min and max. 2020 to 2022
// gives three values.
YearSeries zeros(std::int64_t first, std::int64_t last) {
  return YearSeries{first, std::vector<double>(static_cast<std::size_t>(last - first + 1), 0.0)};
}

}  // namespace

YearTotalsBySign ForecastEngine::_actuals_yearly_totals_by_sign(std::int64_t start_year, std::int64_t end_year,
                                                                std::string_view category, std::string_view vendor) {
  // The years may come in either order. Sorting them before the key is made lets both orders share
  // one held total.
  const std::int64_t first = std::min(start_year, end_year), last = std::max(start_year, end_year);
  const TransactionFacts& facts = transaction_facts();
  // The key has category and vendor as given, so two spellings of one filter are computed and held
  // separately, with the same result.
  return shared_total(
      facts, &TransactionFacts::Totals::by_sign, {first, last, std::string(category), std::string(vendor)}, [&] {
        YearTotalsBySign out{zeros(first, last), zeros(first, last)};
        if (facts.empty()) return out;
        std::vector<double> income(out.income.values.size(), 0.0), expenses(out.expenses.values.size(), 0.0);
        for_each_selected(facts, first, last, category, vendor, [&](const TransactionFacts::Row& r, std::int64_t year) {
          auto i = static_cast<std::size_t>(year - first);
          // The class is lower-cased, so "Income" and "income" both count; a class other than the
          // two adds to neither sum.
          const std::string& klass = facts.klass(r);
          if (klass == "income") income[i] += r.amount_value;
          if (klass == "expense") expenses[i] += r.amount_value;
        });
        for (std::size_t i = 0; i < income.size(); ++i) {
          // The amounts are summed with their signs, and only the year's sum loses its sign and is
          // rounded. Expenses of -100 and a refund of +30 give 70.00, where absolute values taken
          // row by row would give 130.
          out.income.values[i] = money::to_cent(std::fabs(income[i]));
          out.expenses.values[i] = money::to_cent(std::fabs(expenses[i]));
        }
        return out;
      });
}

// Keeps the sign and does not round, unlike the totals by sign: a year of investment losses stays
// negative.
YearSeries ForecastEngine::_actuals_yearly_totals_investments_net_income(std::int64_t start_year, std::int64_t end_year,
                                                                         std::string_view category,
                                                                         std::string_view vendor) {
  const std::int64_t first = std::min(start_year, end_year), last = std::max(start_year, end_year);
  const TransactionFacts& facts = transaction_facts();
  return shared_total(facts, &TransactionFacts::Totals::investments_net_income,
                      {first, last, std::string(category), std::string(vendor)}, [&] {
                        YearSeries out = zeros(first, last);
                        for_each_selected(facts, first, last, category, vendor,
                                          [&](const TransactionFacts::Row& r, std::int64_t year) {
                                            if (facts.klass(r) == "investments net income")
                                              out.values[static_cast<std::size_t>(year - first)] += r.amount_value;
                                          });
                        return out;
                      });
}

// The yearly totals' rules over a span of day numbers, both ends included. The two days are not
// put in order, so a first day after the last one selects nothing and gives 0.0.
WindowTotalsBySign ForecastEngine::_actuals_window_totals_by_sign(std::int64_t first_day, std::int64_t last_day,
                                                                  std::string_view category, std::string_view vendor) {
  const TransactionFacts& facts = transaction_facts();
  return shared_total(
      facts, &TransactionFacts::Totals::window_by_sign,
      {first_day, last_day, std::string(category), std::string(vendor)}, [&] {
        double income = 0.0, expenses = 0.0;
        for_each_selected_day(facts, first_day, last_day, category, vendor,
                              [&](const TransactionFacts::Row& r, std::int64_t) {
                                const std::string& klass = facts.klass(r);
                                if (klass == "income") income += r.amount_value;
                                if (klass == "expense") expenses += r.amount_value;
                              });
        return WindowTotalsBySign{money::to_cent(std::fabs(income)), money::to_cent(std::fabs(expenses))};
      });
}

// A signed, unrounded sum like its yearly counterpart, so that scaling by the caller starts from
// the full value.
double ForecastEngine::_actuals_window_total_investments_net_income(std::int64_t first_day, std::int64_t last_day,
                                                                    std::string_view category,
                                                                    std::string_view vendor) {
  const TransactionFacts& facts = transaction_facts();
  return shared_total(facts, &TransactionFacts::Totals::window_investments_net_income,
                      {first_day, last_day, std::string(category), std::string(vendor)}, [&] {
                        double total = 0.0;
                        for_each_selected_day(facts, first_day, last_day, category, vendor,
                                              [&](const TransactionFacts::Row& r, std::int64_t) {
                                                if (facts.klass(r) == "investments net income") total += r.amount_value;
                                              });
                        return total;
                      });
}

// Counts the days a year shares with the span from the first to the last history day; days inside
// the span without a transaction count as covered. A history from 2024-03-01 to 2025-02-10 covers
// 306 days of 2024 and 41 of 2025.
int ForecastEngine::_history_days_covered(std::int64_t year) {
  const TransactionFacts& facts = transaction_facts();
  // The limits are those of std::chrono::year, which the conversions below depend on.
  if (facts.history_first_day == TransactionFacts::kNoDay || year < -32767 || year > 32767) return 0;
  using namespace std::chrono;
  const std::chrono::year y{static_cast<int>(year)};
  const std::int64_t first_of_year = sys_days(y / January / 1).time_since_epoch().count();
  const std::int64_t last_of_year = sys_days(y / December / 31).time_since_epoch().count();
  const std::int64_t from = std::max<std::int64_t>(first_of_year, facts.history_first_day);
  const std::int64_t to = std::min<std::int64_t>(last_of_year, facts.history_last_day);
  return to < from ? 0 : static_cast<int>(to - from + 1);
}

std::optional<StandInWindow> ForecastEngine::_stand_in_window(std::int64_t year) {
  const TransactionFacts& facts = transaction_facts();
  if (facts.history_first_day == TransactionFacts::kNoDay || year < -32767 || year > 32767) return std::nullopt;
  using namespace std::chrono;
  const std::int64_t history_days = facts.history_last_day - facts.history_first_day + 1;
  const int covered = _history_days_covered(year);
  const int days_in = _days_in_year(year);
  const std::int64_t year_end = sys_days(std::chrono::year{static_cast<int>(year)} / December / 31).time_since_epoch().count();
  StandInWindow w;
  // Both cases start from the end of the history; the whole-month step further down may move this
  // day back.
  w.last_day = facts.history_last_day;
  if (covered > 0 && covered < days_in && facts.history_last_day > year_end) {
    // A year covered in part, with statements after it: the latest 365 days
    // of the history, or all of it when it is shorter.
    w.first_day = std::max<std::int64_t>(facts.history_first_day, facts.history_last_day - (kStandInDays - 1));
    // Decides below whether the window is measured against kStandInDays or the year's own length,
    // and whether the caller notes an end day.
    w.latest_days = true;
  } else if (history_days < days_in && (covered > 0 || year_end < facts.history_first_day)) {
    // A year wholly before a history shorter than a year, or the year such
    // a history ends in: the whole history.
    w.first_day = facts.history_first_day;
    w.latest_days = false;
  } else {
    // The caller then decides by the days covered: a partly covered year is scaled by days, the
    // others stay as they are.
    return std::nullopt;
  }
  w.days = static_cast<int>(w.last_day - w.first_day + 1);
  // Scaled only when shorter than a year: 365 days stand for a year whole.
  const int whole = w.latest_days ? kStandInDays : days_in;
  // A full window is used as it is, with the factor and month count left at their initial values.
  if (w.days >= whole) return w;
  // Shorter: the whole months in it stand in, a month's pay counted as often
  // as it comes (days would count a window that starts on a payday one pay
  // too many); its days only when it holds no whole month.
  const year_month_day first{sys_days{std::chrono::days{w.first_day}}};
  const year_month_day last{sys_days{std::chrono::days{w.last_day}}};
  year_month from_month = first.year() / first.month();
  // A month that begins before the window is not whole. A history from 2025-01-15 to 2025-04-20
  // therefore starts with February.
  if (first.day() != 1d) from_month += months{1};
  year_month to_month = last.year() / last.month();
  // The same at the other end: April 20 is not the last day of April, so March becomes the last
  // whole month.
  if (last.day() != (to_month / std::chrono::last).day()) to_month -= months{1};
  // Both end months count, hence the 1: February to March gives 2. A window from January 15 to
  // February 20 gives 0, as the end then lies before the start.
  const auto whole_months = static_cast<int>((to_month - from_month).count() + 1);
  if (whole_months > 0) {
    // The window shrinks to the whole months, so that the total read over it belongs to the
    // factor. February to March 2025 is 59 days, 2 months and a factor of 12 / 2 = 6.
    w.first_day = sys_days(from_month / 1).time_since_epoch().count();
    w.last_day = sys_days(to_month / std::chrono::last).time_since_epoch().count();
    w.days = static_cast<int>(w.last_day - w.first_day + 1);
    w.months = whole_months;
    w.factor = 12.0 / whole_months;
  } else {
    // No whole month: January 15 to February 20 has 37 days, so the factor for 2025 is 365 / 37,
    // about 9.86. The cast avoids an integer division.
    w.factor = static_cast<double>(days_in) / w.days;
  }
  return w;
}

void ForecastEngine::_scale_to_whole_years(std::int64_t first_year, std::vector<double>& values,
                                           const ForecastLineKey& reader, const WindowTotalReader& read) {
  std::optional<std::pair<std::int64_t, double>> window_total;  // (first day, total): read once per window
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t year = first_year + static_cast<std::int64_t>(i);
    const int covered = _history_days_covered(year);
    const int days_in = _days_in_year(year);
    const std::optional<StandInWindow> window = _stand_in_window(year);
    // Several years before a short history share one window, so its total is kept and read again
    // only when the first day changes. `read` may be empty, and the value then stays as it came.
    if (window) {
      if (read && (!window_total || window_total->first != window->first_day))
        window_total.emplace(window->first_day, read(window->first_day, window->last_day));
      if (window_total) values[i] = window_total->second * window->factor;
    } else if (covered <= 0 || covered >= days_in) {
      // A year the history does not touch, or covers whole, keeps its value and gets no note.
      continue;
    } else {
      // Plain scaling by days: 1000.0 over 41 covered days of 2025 becomes 1000 * 365 / 41, about
      // 8902.44.
      values[i] = values[i] * days_in / covered;
    }
    // Made on first use and shared by later calls: the figures are written again, while `lines`
    // gathers the readers whose totals were scaled.
    ScaledYear& scaled = scaled_years_[year];
    scaled.year = year;
    scaled.covered_days = window ? window->days : covered;
    scaled.days_in_year = days_in;
    if (window) {
      scaled.stand_in_from = day_number_text(window->first_day);
      // The end day is noted only for a window of the latest days; for a whole short history it
      // stays unset.
      if (window->latest_days) scaled.stand_in_to = day_number_text(window->last_day);
      scaled.covered_months = window->months;
    }
    scaled.lines.insert(reader);
  }
}

// Reads the totals from the per-day tables instead of the transaction facts, with one query per
// series. A failing query, as on a missing table, zeroes its own series and leaves the other two
// alone.
RollupYearTotals ForecastEngine::_actuals_yearly_totals_from_rollups(std::int64_t start_year, std::int64_t end_year) {
  const std::int64_t first = std::min(start_year, end_year), last = std::max(start_year, end_year);
  auto series = [&](std::string_view table, std::string_view column) {
    YearSeries out = zeros(first, last);
    try {
      auto st = conn_.prepare("SELECT substr(day, 1, 4) AS y, COALESCE(SUM(" + db::quote_ident(column) +
                              "), 0) FROM " + db::quote_ident(table) +
                              " WHERE profile_id = ? GROUP BY substr(day, 1, 4) HAVING y BETWEEN ? AND ?");
      // The years are bound as texts because substr gives a text, and SQLite orders numbers before
      // texts: bound as integers they would match no row.
      st.bind_all(profile_id(), fmt::format("{}", first), fmt::format("{}", last));
      while (st.step()) {
        auto year = parse_int64(text::strip(cell_text(st.col_value(0))));
        // BETWEEN compared texts, so what is no number or lies outside the range is dropped here,
        // before it becomes an index.
        if (!year || *year < first || *year > last) continue;
        out.values[static_cast<std::size_t>(*year - first)] = cell_number(st.col_value(1)).value_or(0.0);
      }
    } catch (const std::exception&) {
      // A new row of zeros and not `out`, which may hold part of the years when a step fails
      // midway.
      return zeros(first, last);
    }
    return out;
  };
  return {series("income_by_day", "income"), series("expenses_by_day", "expenses"),
          series("total_income_by_day", "amount")};
}

// The same three totals over a span of days, both ends included. A query that fails gives 0.0 for
// its own total only.
RollupWindowTotals ForecastEngine::_actuals_window_totals_from_rollups(std::int64_t first_day, std::int64_t last_day) {
  const std::string first = day_number_text(first_day), last = day_number_text(last_day);
  auto sum = [&](std::string_view table, std::string_view column) {
    try {
      // The day is cut to ten characters, so that a value with a time after the date still counts
      // on the last day instead of sorting after it.
      auto st = conn_.prepare("SELECT COALESCE(SUM(" + db::quote_ident(column) + "), 0) FROM " +
                              db::quote_ident(table) + " WHERE profile_id = ? AND substr(day, 1, 10) BETWEEN ? AND ?");
      st.bind_all(profile_id(), first, last);
      if (st.step()) return cell_number(st.col_value(0)).value_or(0.0);
    } catch (const std::exception&) {
    }
    return 0.0;
  };
  return {sum("income_by_day", "income"), sum("expenses_by_day", "expenses"), sum("total_income_by_day", "amount")};
}

}  // namespace corvane::forecast

namespace corvane::forecast {

// Tells the layouts apart by columns alone, so it works on tables without rows. A table with
// "amount" and one of the two legacy columns counts as legacy, which is why the reads strip dead
// legacy columns first.
bool ForecastEngine::_is_new_schema(const Table& by_year) {
  return by_year.has_column("amount") && !by_year.has_column("income_forecast") &&
         !by_year.has_column("expenses_forecast");
}

}  // namespace corvane::forecast
