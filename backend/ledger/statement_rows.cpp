/*
 * Turns the lines of a bank or card CSV into dated, signed rows, and settles three things a file
 * may leave open: the order of day and month, the sign of card amounts, and whether several
 * accounts are mixed. StatementRowReader takes the header first, then each line, and afterwards
 * throw_refusal and finish report what only the whole text can show. A date that contradicts the
 * assumed order throws ReadDatesAgain, and the caller starts over with a fresh reader. The helpers
 * at the top word the messages that explain each refusal or decision.
 */
#include "ledger/statement_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/text.h"
#include "ledger/statement_layouts.h"
#include "ledger/transaction_identity.h"
#include "ledger/transaction_identity_internal.h"

namespace corvane::ledger {

// The base class is built before the members, so its message copies both lists while they are
// still full; only then are they moved into missing_ and found_.
MissingColumns::MissingColumns(std::vector<std::string> missing, std::vector<std::string> found)
    : StatementImportError("Missing required columns in CSV: " + bracketed(missing) +
                           ". Found columns: " + bracketed(found)),
      missing_(std::move(missing)),
      found_(std::move(found)) {}

// Single quotes are the default. Double quotes are used when the text holds a single quote and no
// double one, so it's becomes "it's" without escapes. With both kinds present, single quotes are
// used and the inner ones escaped. Bytes from 0x80 up pass through unchanged, which keeps UTF-8
// text readable.
std::string quoted_text(std::string_view s) {
  char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == q) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Other control bytes are written as two hex digits, high half first: 0x1B becomes \x1b.
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += q;
  return out;
}

// Cuts in place after n UTF-8 characters, not bytes, so that no multi-byte character is split. The
// lead byte tells how far to step.
void keep_first_characters(std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++count;
  }
  // If the text stops inside a multi-byte character, i lands past the end. The comparison then
  // skips the resize, which would otherwise lengthen the string with zero bytes.
  if (i < s.size()) s.resize(i);
}

std::string quoted_cell(const std::string& s) {
  constexpr std::size_t kShown = 40;
  std::string t = s;
  keep_first_characters(t, kShown);
  // Sizes are compared in bytes: the copy is shorter only when something was cut. The ellipsis
  // goes inside the quotes, so a cell of 41 characters shows its first 40 and the mark.
  return quoted_text(t.size() < s.size() ? t + "\u2026" : t);
}

// Two names give ['Date', 'Amount']; an empty list gives [].
std::string bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted_text(names[i]);
  }
  return out + "]";
}

// Lists the mapped columns a file must hold to be accepted. Checking and investment files need
// every mapped column, while card and balance files need just those picked here, so their other
// mapped columns may be absent.
std::vector<std::string> required_columns(AccountType type, const FieldMapping& mapping) {
  std::vector<std::string> out;
  auto add = [&](FieldKey k) {
    // A key the mapping lacks is skipped here, not reported. A mapping without a date or amount is
    // caught later, in StatementRowReader::take_header.
    if (auto col = mapping.get(k)) out.emplace_back(*col);
  };
  switch (type) {
    case AccountType::CheckingAccount:
    case AccountType::InvestmentAccount:
      for (const auto& [key, column] : mapping.entries()) out.push_back(column);
      break;
    case AccountType::CreditCard:
      for (FieldKey k : {FieldKey::Date, FieldKey::Amount, FieldKey::Debit, FieldKey::Credit, FieldKey::Description,
                         FieldKey::Status})
        add(k);
      break;
    case AccountType::InvestmentAccountBalanceStatement:
      add(FieldKey::Date);
      add(FieldKey::Amount);
      break;
  }
  return out;
}

// Places count from 1 for people and from 0 in code: index 0 is "Column 1". place_of reverses
// this, so the two must keep the same wording.
std::string column_by_place(std::size_t index) { return fmt::format("Column {}", index + 1); }

std::string_view date_order_from_name(DateOrderFrom from) {
  switch (from) {
    case DateOrderFrom::None: return "";
    case DateOrderFrom::Cells: return "cells";
    case DateOrderFrom::File: return "file";
    case DateOrderFrom::Chosen: return "chosen";
    case DateOrderFrom::Remembered: return "remembered";
    case DateOrderFrom::Unknown: return "unknown";
  }
  return "";
}

// ---------------------------------------------------------------------------
// The order of a file's dates

std::string date_order_reason(const DateReading& dates) {
  auto days = [](std::int64_t n) { return fmt::format("{} {}", n, n == 1 ? "day" : "days"); };
  // Each reason is a clause meant to follow a statement of the order. The line and cell are used
  // just for Cells, the one source that rests on a single cell.
  switch (dates.from) {
    case DateOrderFrom::None: return {};
    case DateOrderFrom::Cells: return fmt::format("as line {} ({}) can only be read so", dates.line, quoted_cell(dates.cell));
    case DateOrderFrom::File:
      // When one order runs by date and the other does not, that decided the matter; otherwise the
      // shorter span did. This mirrors the two tests in DateOrderEvidence::decide.
      if (dates.in_order != dates.other_in_order) return "as the file's rows then run by date";
      return fmt::format("as the file's rows then span {}, not {}", days(dates.span_days), days(dates.other_span_days));
    case DateOrderFrom::Chosen: return "as chosen";
    case DateOrderFrom::Remembered: return "as the last file of this institution was";
    case DateOrderFrom::Unknown: return "as the file does not tell which order it uses";
  }
  return {};
}

// Words a notice for the user, or returns an empty string when there is nothing to tell. Month
// first is passed over in silence unless the order is Unknown, where it was a fallback and not a
// finding.
std::string describe_date_order(std::string_view file, std::string_view column, const DateReading& dates) {
  auto days = [](std::int64_t n) { return fmt::format("{} {}", n, n == 1 ? "day" : "days"); };
  const bool day_first = dates.order == DateOrder::DayFirst;
  const std::string both_ways =
      fmt::format("{}: every date of column '{}' reads both ways (day or month first)", file, column);
  const std::string read_day_first =
      fmt::format("{}: the dates of column '{}' were read day first (DD/MM/YYYY)", file, column);
  switch (dates.from) {
    case DateOrderFrom::None: return {};
    case DateOrderFrom::Cells:
      if (!day_first) return {};
      return fmt::format("{}, as line {} ({}) can only be read", read_day_first, dates.line, quoted_cell(dates.cell));
    case DateOrderFrom::File:
      if (!day_first) return {};
      if (dates.in_order != dates.other_in_order)
        return both_ways + "; they were read day first (DD/MM/YYYY), the order in which the file's rows run by date";
      return fmt::format("{}; they were read day first (DD/MM/YYYY), under which the file's rows span {}, not {}",
                         both_ways, days(dates.span_days), days(dates.other_span_days));
    case DateOrderFrom::Chosen: return day_first ? read_day_first + ", as chosen" : std::string();
    case DateOrderFrom::Remembered:
      return day_first ? read_day_first + ", as the last file of this institution was" : std::string();
    case DateOrderFrom::Unknown:
      return both_ways + " and the file does not tell which: they were read month first (MM/DD/YYYY)";
  }
  return {};
}

namespace {

// Expects YYYY-MM-DD, taking the parts at offsets 0, 5 and 8, and returns days since 1970-01-01.
// The difference of two results is a true day count: 2024-02-28 to 2024-03-01 gives 2.
std::int64_t day_number(const std::string& date) {
  using namespace std::chrono;
  const int y = std::stoi(date.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(date.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(date.substr(8, 2)));
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

}  // namespace

void DateOrderEvidence::Run::add(const std::string& date) {
  if (first.empty()) {
    first = min = max = date;
  } else {
    // Dates written as YYYY-MM-DD sort as text in calendar order, so plain string comparison is
    // enough. Equal neighbours clear neither flag; one step back clears up and one step forward
    // clears down, and neither is set again.
    if (date < last) up = false;
    if (date > last) down = false;
    if (date < min) min = date;
    if (date > max) max = date;
  }
  last = date;
}

std::int64_t DateOrderEvidence::Run::span_days() const {
  // The check for an empty run is needed: day_number would throw on the empty min and max.
  return first.empty() ? 0 : day_number(max) - day_number(min);
}

// Both readings of the same cell go in together, so the two runs cover the same rows and can be
// compared fairly.
void DateOrderEvidence::add(const TwoWayDate& date) {
  month_first_.add(date.month_first);
  day_first_.add(date.day_first);
  ++count_;
}

DateReading DateOrderEvidence::decide() const {
  // The two candidates mirror each other: each holds its own order and span first and those of its
  // rival after, so the messages can quote both whichever wins.
  DateReading month{DateOrder::MonthFirst, DateOrderFrom::File, 0, {}, month_first_.in_order(), day_first_.in_order(),
                    month_first_.span_days(), day_first_.span_days()};
  DateReading day{DateOrder::DayFirst,      DateOrderFrom::File,      0, {}, day_first_.in_order(),
                  month_first_.in_order(), day_first_.span_days(), month_first_.span_days()};
  // A reading that runs by date beats one that does not. If both do, the shorter span wins: in
  // 2024, 01/02, 02/02 and 03/02 span 60 days month first but 2 days day first, so day first is
  // taken.
  if (month.in_order != day.in_order) return month.in_order ? month : day;
  if (month.in_order && month.span_days != day.span_days) return month.span_days < day.span_days ? month : day;
  // Reached when neither reading runs by date, even if their spans differ, or when both do with
  // equal spans. Month first is then the fallback, marked Unknown.
  month.from = DateOrderFrom::Unknown;
  return month;
}

// ---------------------------------------------------------------------------
// One account a file

void AccountsInFile::take_header(const std::vector<std::string>& columns) {
  // Starts afresh, so columns of an earlier header do not linger.
  columns_.clear();
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (names_row_account(columns[i])) {
      Column c;
      c.at = i;
      c.name = columns[i];
      columns_.push_back(std::move(c));
    }
}

void AccountsInFile::add(const std::vector<std::string>& fields) {
  for (auto& c : columns_) {
    // One blank cell rules a column out for good, as its rows cannot then be told apart by
    // account. Later rows skip it.
    if (c.blank) continue;
    // A row too short to reach the column counts as having a blank cell there.
    const std::string_view cell = c.at < fields.size() ? text::trim_ascii(fields[c.at]) : std::string_view();
    if (cell.empty()) {
      c.blank = true;
      continue;
    }
    // Most rows name the account of the row before.
    if (!c.first.empty() && c.first.back() == cell) continue;
    // The list of distinct values is kept sorted, so a binary search both finds a repeat and gives
    // the place to insert a new value.
    const auto at = std::lower_bound(c.seen.begin(), c.seen.end(), cell);
    if (at != c.seen.end() && *at == cell) continue;
    // At the limit, a further distinct value is only flagged, not stored. This bounds the memory
    // and the cost of insertion for a column that differs on nearly every row.
    if (c.seen.size() == kCounted) {
      c.more = true;
      continue;
    }
    c.seen.insert(at, std::string(cell));
    // Keeps the first four values in file order, since seen is sorted. Four is the largest number
    // refusal prints.
    if (c.first.size() < 4) c.first.emplace_back(cell);
  }
}

// Returns the message for the first column with two or more accounts and no blank cell, or an
// empty string if there is none.
std::string AccountsInFile::refusal(std::string_view subject) const {
  constexpr std::size_t kNamed = 3;
  for (const auto& c : columns_) {
    if (c.blank || c.seen.size() < 2) continue;
    const std::size_t count = c.seen.size();
    // Never ends in "and 1 more": four accounts are all named, while five show three "and 2 more".
    const std::size_t named = count > kNamed + 1 ? kNamed : count;
    std::string names;
    // The last name is joined by "and" just when the list is complete; a shortened list keeps its
    // commas and leaves the "and" to the next step.
    for (std::size_t i = 0; i < named; ++i)
      names += (i == 0 ? "" : i + 1 == named && named == count ? " and " : ", ") + quoted_cell(c.first[i]);
    if (named < count) names += c.more ? " and more" : fmt::format(" and {} more", count - named);
    return fmt::format(
        "{} holds the rows of {} accounts in its column {} ({}): upload each account's rows as a file of its own",
        subject, c.more ? fmt::format("more than {}", kCounted) : std::to_string(count), quoted_text(c.name), names);
  }
  return {};
}

// Checks a text for mixed accounts without needing a column mapping. An empty result means no mix
// was found, which includes texts that have no header or no account column.
std::string several_accounts(std::string_view text, bool complete, std::string_view subject) {
  AccountsInFile accounts;
  try {
    read_statement_text(
        text,
        [&](const std::vector<std::string>& columns) {
          // A first line of data gives no column names, so there is nothing by which to recognise
          // an account column.
          if (reads_as_data(columns)) return HeaderUse::Refused;
          accounts.take_header(columns);
          return accounts.any() ? HeaderUse::Names : HeaderUse::Refused;
        },
        [&](std::vector<std::string>& fields, std::size_t) {
          // Lines that do not look like transactions, such as totals or notes, are passed over;
          // their blank cells would otherwise rule the account column out.
          if (reads_as_data(fields)) accounts.add(fields);
        },
        complete);
  } catch (const std::exception&) {
    // A text the importer refuses for what it is says so itself; the rows
    // read before its fault still tell their accounts.
  }
  return accounts.refusal(subject);
}

// ---------------------------------------------------------------------------
// Lines into rows

namespace {

// A status saying that a row moved no money, in any letter case (cancelled
// and denied as either side of the Atlantic writes them).
bool moved_no_money(const std::string& status) {
  static constexpr std::string_view kNoMoney[] = {"declined", "denied", "reverted", "failed",  "cancelled",
                                                  "canceled", "void",   "rejected"};
  // The whole trimmed cell must match, so "Void" counts but a longer phrase that contains the word
  // does not.
  const std::string s = text::ascii_lower(text::trim_ascii(status));
  return std::find(std::begin(kNoMoney), std::end(kNoMoney), s) != std::end(kNoMoney);
}

// Reads a name such as "Column 3" back as index 2, if the file is that wide. Anything else gives
// no index.
std::optional<std::size_t> place_of(std::string_view name, std::size_t width) {
  constexpr std::string_view kPrefix = "Column ";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::size_t n = 0;
  const std::string_view digits = name.substr(kPrefix.size());
  // Six digits at most keep the sum below from overflowing. Refusing a leading zero rules out
  // "Column 0" and leaves each place one spelling.
  if (digits.empty() || digits.size() > 6 || digits[0] == '0') return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n < 1 || n > width) return std::nullopt;
  return n - 1;
}

}  // namespace

StatementRowReader::StatementRowReader(AccountType type, const FieldMapping& mapping, DateReading dates,
                                       std::string file_name, std::optional<std::string> cut_column,
                                       std::string cut_error)
    : type_(type),
      mapping_(mapping),
      dates_(std::move(dates)),
      tracking_(dates_.from == DateOrderFrom::Unknown),
      file_name_(std::move(file_name)),
      cut_column_(std::move(cut_column)),
      cut_error_(std::move(cut_error)),
      window_(statement_date_window()),
      pair_(mapping.two_money_columns()) {
  // Unmapped keys become empty names. These strings serve the messages and the test for a repeated
  // header line in read.
  date_column_ = std::string(mapping.get(FieldKey::Date).value_or(""));
  amount_column_ = std::string(mapping.get(FieldKey::Amount).value_or(""));
  debit_column_ = std::string(mapping.get(FieldKey::Debit).value_or(""));
  credit_column_ = std::string(mapping.get(FieldKey::Credit).value_or(""));
  status_column_ = std::string(mapping.get(FieldKey::Status).value_or(""));
}

// Real names come first, and of two equal names the leftmost wins. Names by place count just for a
// file without a header, so a real header never matches "Column 2" by position.
std::optional<std::size_t> StatementRowReader::find(const std::string& name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == name) return i;
  if (headerless_) return place_of(name, columns_.size());
  return std::nullopt;
}

HeaderUse StatementRowReader::take_header(const std::vector<std::string>& columns) {
  // An error handed in at construction refuses the file before any column is looked at;
  // throw_refusal raises it.
  if (!cut_error_.empty()) return HeaderUse::Refused;
  columns_ = columns;
  const std::vector<std::string> required = required_columns(type_, mapping_);
  // A first line that reads as a transaction names no columns: the file has
  // none, and the mapping names its columns by place ("Column 1") or by the
  // first line's cells.
  if (reads_as_data(columns)) {
    // The flag has to be set before the check, because find accepts names by place only when it is
    // set. If a required column still cannot be found, it is cleared and the line is treated as a
    // header, so the missing columns are reported.
    headerless_ = true;
    if (!std::all_of(required.begin(), required.end(), [&](const std::string& c) { return find(c).has_value(); }))
      headerless_ = false;
  }
  std::vector<std::string> missing;
  for (const auto& column : required)
    if (!find(column)) missing.push_back(column);
  if (!missing.empty()) {
    // Problems are stored, not thrown, while the header is being read. The caller gets them as an
    // exception from throw_refusal.
    missing_.emplace(std::move(missing), columns);
    return HeaderUse::Refused;
  }
  // These checks test the mapping itself, and the first that fails gives the message. Past them,
  // read can rely on a date column and on either both money columns (pair_) or one amount column.
  const bool debit = mapping_.has(FieldKey::Debit), credit = mapping_.has(FieldKey::Credit);
  if (!mapping_.has(FieldKey::Date)) {
    refusal_ = "The column mapping names no date column (date_field): map the column of the file's dates";
  } else if (pair_ && type_ == AccountType::InvestmentAccountBalanceStatement) {
    refusal_ = "A balance statement holds one balance a day: map its column as amount_field, not as debit_field "
               "and credit_field";
  } else if (pair_ && mapping_.has(FieldKey::Amount)) {
    refusal_ = "The column mapping names both one amount column (amount_field) and money in two columns "
               "(debit_field, credit_field): map the one or the other";
  } else if (pair_ && !(debit && credit)) {
    refusal_ = fmt::format("The column mapping names the money {} but not the money {}: map both columns of a file "
                           "that writes money out and money in apart, or its one amount column as amount_field",
                           debit ? "out (debit_field)" : "in (credit_field)",
                           debit ? "in (credit_field)" : "out (debit_field)");
  } else if (!pair_ && !mapping_.has(FieldKey::Amount)) {
    refusal_ = "The column mapping names no amount column (amount_field): map the column of the file's amounts";
  }
  if (!refusal_.empty()) return HeaderUse::Refused;
  // An optional column that is unmapped or absent from the file gets no index, which cell later
  // turns into a null pointer.
  auto column = [&](FieldKey k) -> std::optional<std::size_t> {
    auto name = mapping_.get(k);
    if (!name) return std::nullopt;
    return find(std::string(*name));
  };
  c_date_ = column(FieldKey::Date);
  c_amount_ = column(FieldKey::Amount);
  c_debit_ = column(FieldKey::Debit);
  c_credit_ = column(FieldKey::Credit);
  c_description_ = column(FieldKey::Description);
  c_balance_ = column(FieldKey::Balance);
  c_credit_debit_ = column(FieldKey::CreditDebit);
  c_category_ = column(FieldKey::Category);
  c_action_ = column(FieldKey::Action);
  c_status_ = type_ == AccountType::InvestmentAccountBalanceStatement ? std::nullopt : column(FieldKey::Status);
  // A card file's Type column ("Sale", "Payment", "Return") tells its
  // payments, whether or not it is mapped.
  c_type_.reset();
  // Without a header, columns_ holds the cells of the first transaction, and a cell reading "type"
  // would be no column name. With several matches, the first is taken.
  if (type_ == AccountType::CreditCard && !headerless_)
    for (std::size_t i = 0; i < columns_.size() && !c_type_; ++i) {
      const std::string name = text::ascii_lower(text::trim_ascii(columns_[i]));
      if (name == "type" || name == "transaction type") c_type_ = i;
    }
  if (cut_column_) c_cut_ = find(*cut_column_);
  if (!headerless_) accounts_.take_header(columns_);
  // Data tells the reading code that the first line is itself a row and must not be lost as a
  // header.
  return headerless_ ? HeaderUse::Data : HeaderUse::Names;
}

// Call this once the text has been read: the account check needs the rows, while the others are
// settled by the header. It returns quietly when nothing stands against the file.
void StatementRowReader::throw_refusal() const {
  if (!cut_error_.empty()) throw std::runtime_error(cut_error_);
  if (missing_) throw *missing_;
  if (!refusal_.empty()) throw StatementImportError(refusal_);
  if (std::string several = accounts_.refusal(file_name_); !several.empty())
    throw StatementImportError(several + ". Nothing of it was stored");
}

// A file without a header may have been mapped by the cells of its first line, which the next file
// will not repeat. Such names are turned into places: a date column named "01/05/2024" in the
// first cell becomes "Column 1".
FieldMapping StatementRowReader::stored_mapping() const {
  if (!headerless_) return mapping_;
  FieldMapping out;
  for (const auto& [key, column] : mapping_.entries()) {
    auto at = find(column);
    // A mapped column that this file lacks keeps its name as it was.
    out.set(key, at ? column_by_place(*at) : column);
  }
  return out;
}

const std::string* StatementRowReader::cell(const std::vector<std::string>& fields,
                                            std::optional<std::size_t> c) const {
  // Unmapped, beyond the end of a short row, and empty all come back as null, so callers need a
  // single test. The pointer leads into fields and holds only as long as that row is left alone.
  if (!c || *c >= fields.size() || fields[*c].empty()) return nullptr;
  return &fields[*c];
}

void StatementRowReader::both_orders(std::size_t line_a, const std::string& cell_a, std::size_t line_b,
                                     const std::string& cell_b) const {
  // Puts the earlier line first in the message, whichever of the two was passed first.
  const bool a_first = line_a <= line_b;
  const std::size_t first_line = a_first ? line_a : line_b, second_line = a_first ? line_b : line_a;
  const std::string& first_cell = a_first ? cell_a : cell_b;
  const std::string& second_cell = a_first ? cell_b : cell_a;
  auto order_of = [](const std::string& c) {
    return date_order_hint(c) == DateOrderHint::DayFirstOnly ? "day" : "month";
  };
  throw StatementImportError(fmt::format(
      "{}: column '{}' holds dates written in both orders: line {} ({}) can only be read {} first and line {} ({}) "
      "only {} first. Write every date of the file in one order and upload it again",
      file_name_, date_column_, first_line, quoted_cell(first_cell), order_of(first_cell), second_line,
      quoted_cell(second_cell), order_of(second_cell)));
}

bool StatementRowReader::read(std::vector<std::string>& fields, std::size_t line, StatementRow& row,
                              std::string& why) {
  // Shortens the cell in the row itself, before any cell is taken, so every later step sees the
  // cut value: "2024-01-31 10:15" becomes "2024-01-31".
  if (c_cut_ && *c_cut_ < fields.size()) keep_first_characters(fields[*c_cut_], 10);
  // No bank writes a description this long: the line is left out whole
  // rather than weigh on every page that shows it.
  constexpr std::size_t kMaxDescriptionChars = 2000;
  // The byte size is a cheap first test, since a text has no more characters than bytes. The
  // slower count runs just for the few cells that pass it.
  if (const std::string* d = cell(fields, c_description_); d && d->size() > kMaxDescriptionChars)
    if (const std::size_t n = text::length(*d); n > kMaxDescriptionChars) {
      why = fmt::format("{} is {} characters long; a description can hold at most {}",
                        mapping_.get(FieldKey::Description).value_or("the description"), n, kMaxDescriptionChars);
      return false;
    }
  // A payment declined, reverted or cancelled moved no money.
  if (const std::string* status = cell(fields, c_status_); status && moved_no_money(*status)) {
    why = fmt::format("{} {}: no money moved", status_column_, quoted_cell(*status));
    // Such a row still says which account it belongs to, so it counts towards the check for mixed
    // accounts.
    if (accounts_.any()) accounts_.add(fields);
    return false;
  }

  // The date, in the file's one order: a cell that reads only in the other
  // order has every line read again so, unless a cell already read only in
  // this one.
  const std::string* date_cell = cell(fields, c_date_);
  std::optional<std::string> date;
  DateOrderHint hint = DateOrderHint::None;
  if (date_cell) {
    // A cell like 25/12/2024 can only be day first, so it is proof of the order; 03/04/2024 gives
    // no hint.
    hint = date_order_hint(*date_cell);
    if (hint != DateOrderHint::None) {
      const DateOrder only = hint == DateOrderHint::DayFirstOnly ? DateOrder::DayFirst : DateOrder::MonthFirst;
      if (only != dates_.order) {
        // If an earlier cell already proved the opposite order, no reading fits the file and
        // both_orders throws. Otherwise the exception carries this cell as proof for a new
        // reading, since rows already returned may have day and month swapped. Even a chosen order
        // gives way to such a cell.
        if (dates_.from == DateOrderFrom::Cells) both_orders(dates_.line, dates_.cell, line, *date_cell);
        throw ReadDatesAgain{DateReading{only, DateOrderFrom::Cells, line, *date_cell}};
      }
      if (dates_.from != DateOrderFrom::Cells) {
        // The first cell that proves the assumed order settles it. Collecting evidence from
        // two-way dates stops here, and a later contradiction now ends in both_orders.
        dates_ = DateReading{only, DateOrderFrom::Cells, line, *date_cell};
        tracking_ = false;
      }
    }
    date = parse_statement_date(*date_cell, dates_.order);
  }

  // The amount: one signed column, or the credit less the debit. The
  // column says which way the money went; a sign written inside it is the
  // issuer's habit ("-500.00" in a Credit column is a payment, money in).
  const bool checking = type_ == AccountType::CheckingAccount;
  auto number = [&](const std::string& c) { return parse_statement_amount(c, checking); };
  std::optional<double> amount;
  const std::string* amount_cell = nullptr;
  const std::string* debit_cell = nullptr;
  const std::string* credit_cell = nullptr;
  std::optional<double> debit, credit;
  if (!pair_) {
    amount_cell = cell(fields, c_amount_);
    if (amount_cell) amount = number(*amount_cell);
  } else {
    debit_cell = cell(fields, c_debit_);
    credit_cell = cell(fields, c_credit_);
    if (debit_cell) debit = number(*debit_cell);
    if (credit_cell) credit = number(*credit_cell);
    // One empty cell of the pair counts as zero, but a filled one that cannot be read leaves the
    // amount unset. A debit of 20.00 with no credit gives 0 - 20 = -20.
    if ((debit_cell || credit_cell) && (!debit_cell || debit) && (!credit_cell || credit))
      amount = std::abs(credit.value_or(0.0)) - std::abs(debit.value_or(0.0));
  }

  // A line whose date or amount cannot be read is no transaction.
  if (!date || !window_.holds(*date) || !amount) {
    // Some files repeat their header further down. A line whose date and money cells equal their
    // own column names is skipped without being counted as unreadable.
    const bool names_money = pair_ ? (debit_cell && *debit_cell == debit_column_) ||
                                         (credit_cell && *credit_cell == credit_column_)
                                   : amount_cell && *amount_cell == amount_column_;
    if (date_cell && *date_cell == date_column_ && names_money) {
      why = "the header line again";
      return false;
    }
    ++unreadable_;
    why.clear();
    // Collects every fault of the line into one reason, such as "Date 'abc' is not a date, Amount
    // is empty".
    auto cell_is = [&](const std::string& column, const std::string* c, std::string_view what) {
      if (!why.empty()) why += ", ";
      why += c ? fmt::format("{} {} {}", column, quoted_cell(*c), what) : column + " is empty";
    };
    if (!date)
      cell_is(date_column_, date_cell, "is not a date");
    else if (!window_.holds(*date))
      cell_is(date_column_, date_cell,
              fmt::format("lies outside the years {} to {}", window_.first_year, window_.last_year));
    if (!pair_) {
      if (!amount) cell_is(amount_column_, amount_cell, "is not an amount");
    } else if (!debit_cell && !credit_cell) {
      if (!why.empty()) why += ", ";
      why += fmt::format("{} and {} are empty", debit_column_, credit_column_);
    } else {
      if (debit_cell && !debit) cell_is(debit_column_, debit_cell, "is not an amount");
      if (credit_cell && !credit) cell_is(credit_column_, credit_cell, "is not an amount");
    }
    return false;
  }

  row.date = std::move(*date);
  // Keeps the amount as read, before the sign rules below change it. CardSignEvidence judges the
  // file's habit from this value, so its verdict does not depend on invert_.
  row.written = *amount;
  // The text fields of the row point into fields and are not copies, so they must be used before
  // that line's cells change.
  row.description = type_ == AccountType::InvestmentAccountBalanceStatement ? nullptr : cell(fields, c_description_);
  // The caller reuses one row for many lines, so the optional fields are reset or set anew; a
  // value of the line before would otherwise show through.
  row.balance_cell = nullptr;
  row.balance.reset();
  row.credit_debit = row.category = row.action = nullptr;
  row.credit_debit_unread = false;
  if (checking) {
    row.balance_cell = cell(fields, c_balance_);
    // An unreadable balance does not cost the row: balance stays empty while balance_cell still
    // points at the text.
    if (row.balance_cell) row.balance = parse_statement_amount(*row.balance_cell, true);
    row.credit_debit = cell(fields, c_credit_debit_);
    // The checking sign rule: a "debit" row is money out, a "credit" row
    // money in; a signed amount that agrees stays as it is.
    if (row.credit_debit) {
      const std::optional<MoneyWay> way = credit_debit_marker(*row.credit_debit);
      // Flips the sign only where marker and amount disagree: 50 marked as money out becomes -50,
      // and -50 marked as money in becomes 50. Zero is left alone, as it has no direction.
      if (way && (*way == MoneyWay::Out) != (*amount < 0) && *amount != 0) *amount = -*amount;
      // An unknown marker leaves the amount as written and is flagged for the caller.
      row.credit_debit_unread = !way;
    }
  }
  if (checking || type_ == AccountType::CreditCard) row.category = cell(fields, c_category_);
  row.type = cell(fields, c_type_);
  if (type_ == AccountType::InvestmentAccount) row.action = cell(fields, c_action_);
  // A card file's single amount column is signed by the layout and by the
  // payment and refund words of the row; two money columns already say which
  // way the money went (a "LATE PAYMENT FEE" in the money-out column is a
  // charge).
  if (type_ == AccountType::CreditCard && !pair_) {
    // The file-wide flip comes first, so that the payment and refund words are applied to an
    // amount already in the common sign.
    if (invert_) *amount = -*amount;
    *amount = detail::credit_card_statement_amount(*amount, row.description, row.category);
  }
  row.amount = *amount;
  if (accounts_.any()) accounts_.add(fields);
  // Two-way dates matter while the order is open, and otherwise just until the first is seen,
  // which is what finish needs to know. date_cell cannot be null here, as the date was parsed from
  // it.
  if (hint == DateOrderHint::None && (tracking_ || !saw_two_way_))
    if (auto both = two_way_date(*date_cell)) {
      saw_two_way_ = true;
      if (tracking_) evidence_.add(*both);
    }
  return true;
}

// ---------------------------------------------------------------------------
// The sign of a card file's amounts

std::string_view sign_convention_name(SignConvention convention) {
  return convention == SignConvention::ChargesPositive ? "charges_positive" : "charges_negative";
}

// Accepts exactly the names that sign_convention_name writes; any other text, including other
// letter case, gives no value.
std::optional<SignConvention> parse_sign_convention(std::string_view name) {
  if (name == "charges_negative") return SignConvention::ChargesNegative;
  if (name == "charges_positive") return SignConvention::ChargesPositive;
  return std::nullopt;
}

namespace {

bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes of non-ASCII characters count as letters, so an accented letter next to a word prevents
  // a match.
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

// Whether `word` (upper-case ASCII) stands in the text as a whole word, any
// letter case: "ACH" in "ACH DEPOSIT", not in "EACH" or "MACHINE".
bool holds_word(std::string_view text, std::string_view word) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  // Adding on the left avoids the unsigned wrap that text.size() - word.size() would cause for a
  // text shorter than the word.
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < word.size() && upper(text[at + k]) == word[k]) ++k;
    if (k < word.size()) continue;
    // Both neighbours must be a text edge or a non-word byte. A failed test moves on, as the word
    // may stand alone later in the text.
    if ((at == 0 || !is_word_byte(text[at - 1])) &&
        (at + word.size() == text.size() || !is_word_byte(text[at + word.size()])))
      return true;
  }
  return false;
}

std::string shown_institution(std::string_view institution) {
  std::string shown(institution);
  std::replace(shown.begin(), shown.end(), '_', ' ');
  return shown;
}

std::string_view written_word(SignConvention c) {
  return c == SignConvention::ChargesPositive ? "positive" : "negative";
}

}  // namespace

bool names_card_payment(std::string_view text) {
  static constexpr std::string_view kWords[] = {"PAYMENT", "THANK YOU", "AUTOPAY", "AUTO-PMT", "AUTO PMT", "ACH"};
  // A fee is a charge even when it mentions a payment, so "ACH RETURN FEE" is none. The match is
  // by whole word, so "COFFEE" does not block one.
  if (holds_word(text, "FEE")) return false;
  return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return holds_word(text, w); });
}

bool card_row_is_payment(const StatementRow& row) {
  if (row.type) {
    const std::string type = text::ascii_lower(text::trim_ascii(*row.type));
    // The type can only confirm a payment. Any other type falls through to the words of the
    // description and category.
    if (type == "payment" || type == "credit") return true;
  }
  return (row.description && names_card_payment(*row.description)) || (row.category && names_card_payment(*row.category));
}

void CardSignEvidence::add(const StatementRow& row) {
  if (row.written > 0) ++positive_;
  if (row.written < 0) ++negative_;
  // A zero amount shows no sign, so it counts neither as an amount nor as a payment.
  if (row.written == 0 || !card_row_is_payment(row)) return;
  const bool in = row.written > 0;
  ++(in ? payments_in_ : payments_out_);
  auto& named = in ? in_named_ : out_named_;
  // The first descriptions, each once (one more than a reason shows, to
  // know that there are more).
  if (row.description && named.size() < 3 &&
      std::find(named.begin(), named.end(), *row.description) == named.end())
    named.push_back(*row.description);
}

SignReading CardSignEvidence::decide(const SignStart& start) const {
  using C = SignConvention;
  // Sources are tried from strongest to weakest: the user's choice, the choice remembered for the
  // institution, the payment rows, then the share of positive amounts together with the configured
  // habit.
  if (start.chosen)
    return {*start.chosen, SignFrom::Chosen,
            fmt::format("as chosen: this file writes charges {}", written_word(*start.chosen))};
  if (start.remembered)
    return {*start.remembered, SignFrom::Remembered,
            fmt::format("as chosen for the last file of {}: charges are written {}",
                        shown_institution(start.institution), written_word(*start.remembered))};
  // A payment runs against the charges, so payments written negative mean charges written
  // positive. The majority decides; a tie, or no payment rows at all, moves on to the next test.
  if (payments_in_ != payments_out_) {
    const bool out = payments_out_ > payments_in_;
    // With three payments negative and one positive, agree is 3 and all is 4, worded as "3 of the
    // 4 payment rows".
    const std::size_t agree = out ? payments_out_ : payments_in_, all = payments_in_ + payments_out_;
    const auto& named = out ? out_named_ : in_named_;
    std::string names;
    for (std::size_t i = 0; i < named.size() && i < 2; ++i) {
      std::string d(text::trim_ascii(named[i]));
      const std::size_t size = d.size();
      keep_first_characters(d, 40);
      names += (i ? "; " : "") + d + (d.size() < size ? "\u2026" : "");
    }
    if (named.size() > 2) names += "; \u2026";
    if (!names.empty()) names = " (" + names + ")";
    const std::string rows = all == 1      ? fmt::format("the payment row{} is", names)
                             : agree == all ? fmt::format("the payment rows{} are", names)
                                            : fmt::format("{} of the {} payment rows{} are", agree, all, names);
    return {out ? C::ChargesPositive : C::ChargesNegative, SignFrom::PaymentRows,
            fmt::format("{} {}, so this file writes charges {}", rows, out ? "negative" : "positive",
                        out ? "positive" : "negative")};
  }
  const std::size_t total = positive_ + negative_;
  // The limit is inclusive: 3 positive of 4 amounts is 0.75 and counts as mostly positive. Testing
  // total first avoids dividing by zero.
  const bool mostly_positive = total > 0 && static_cast<double>(positive_) / static_cast<double>(total) >= 0.75;
  // The configured habit is used only where the share does not already say positive, and it also
  // covers a file without amounts.
  if (!mostly_positive && start.configured_positive)
    return {C::ChargesPositive, SignFrom::Configured,
            fmt::format("no payment row tells the sign, and {} card files write charges positive",
                        shown_institution(start.institution))};
  if (total == 0) return {C::ChargesNegative, SignFrom::Share, "the file holds no amounts: charges are taken as negative"};
  return {mostly_positive ? C::ChargesPositive : C::ChargesNegative, SignFrom::Share,
          fmt::format("no payment row tells the sign, and {} of the {} amounts are positive ({}), so this file "
                      "writes charges {}",
                      positive_, total, mostly_positive ? "75 % or more" : "fewer than 75 %",
                      mostly_positive ? "positive" : "negative")};
}

// Reads the whole text once just to learn the sign of its charges. It gives no value for other
// account types or for two money columns, where the column already tells the direction.
std::optional<SignReading> read_card_signs(std::string_view text, bool complete, AccountType type,
                                           const FieldMapping& mapping, DateReading dates, const SignStart& start,
                                           const std::string& file_name) {
  if (type != AccountType::CreditCard || mapping.two_money_columns()) return std::nullopt;
  for (int reading = 0;; ++reading) {
    try {
      // Each attempt gets a new reader and new evidence, so rows counted before a restart are not
      // counted twice.
      StatementRowReader reader(type, mapping, dates, file_name);
      CardSignEvidence evidence;
      StatementRow row;
      std::string why;
      read_statement_text(
          text, [&](const std::vector<std::string>& columns) { return reader.take_header(columns); },
          [&](std::vector<std::string>& fields, std::size_t line) {
            if (reader.read(fields, line, row, why)) evidence.add(row);
          },
          complete);
      // Refusals come before the verdict: a refused header yields no rows, and decide would
      // otherwise report on an empty file.
      reader.throw_refusal();
      return evidence.decide(start);
    } catch (const ReadDatesAgain& again) {
      // Readings 0, 1 and 2 may each ask for another order; the third request ends the loop with
      // an error instead of running on.
      if (reading == 2) throw StatementImportError(file_name + ": the order of its dates cannot be decided");
      dates = again.reading;
    }
  }
}

// Call after the last row. It settles the date order and either returns the final reading or
// throws ReadDatesAgain.
const DateReading& StatementRowReader::finish() {
  if (!tracking_) {
    // An order chosen or remembered for a file none of whose dates it decides.
    if (!saw_two_way_ && (dates_.from == DateOrderFrom::Chosen || dates_.from == DateOrderFrom::Remembered))
      dates_.from = DateOrderFrom::None;
    return dates_;
  }
  tracking_ = false;
  // No cell proved an order and none read both ways, so the order made no difference to this file.
  if (evidence_.empty()) {
    dates_.from = DateOrderFrom::None;
    return dates_;
  }
  DateReading decided = evidence_.decide();
  // Rows already returned were parsed in the provisional order, so a different verdict means
  // reading the file again. An order found from the file's rows is marked File, which leaves
  // tracking_ off in the next reader and keeps this from repeating.
  if (decided.order != dates_.order) throw ReadDatesAgain{std::move(decided)};
  dates_ = std::move(decided);
  return dates_;
}

}  // namespace corvane::ledger
