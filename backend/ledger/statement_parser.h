// Reading bank statement CSV files into tables of cells, and the cell rules
// shared by the statement importers.
//
// A statement file is UTF-8 CSV (a byte-order mark is skipped) whose first
// line names the columns; blanks after a comma are skipped, quoted fields may
// hold commas, doubled quotes and line breaks, a trailing comma on every data
// line is dropped, short lines leave their last cells missing, blank lines
// are skipped and empty cells are missing.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/csv.h"
#include "ledger/field_mapping.h"

namespace corvane::ledger {

// A statement file that cannot be read as a table: which file, which line, why.
class StatementFileError : public std::runtime_error {
 public:
  // `layout`: the text was read, but its lines do not make a table (a line
  // with more fields than the header, no header); false for a file that
  // cannot be opened or is not UTF-8 text.
  explicit StatementFileError(const std::string& what, bool layout = false)
      : std::runtime_error(what), layout_(layout) {}
  bool about_layout() const { return layout_; }

 private:
  bool layout_;
};

// What the start of a file shows it is when it is text this program does
// not read as comma-separated values: "This file is UTF-16 text: save it as
// UTF-8" (a UTF-16 byte-order mark, or a NUL byte beside nearly every other
// character); "This file separates its columns with semicolons; export it
// with commas, or save it as CSV (comma delimited)" (its first line holds
// more semicolons than commas, and the line after it semicolons too); "This
// file writes amounts with a decimal comma (84,23); export it with a decimal
// point (84.23), or save it as CSV with a point as its decimal separator"
// (a column of its first lines holds money written with a decimal comma,
// and none of its cells money written with a decimal point; the cell named
// is the first such one). Nothing for any other start. The same start gives
// the same answer however much of the file follows it.
std::optional<std::string> text_not_comma_separated(std::string_view start);

// Reads a statement file; throws StatementFileError.
csv::HeaderTable read_statement_csv(const std::filesystem::path& path);

// What a reader of a statement makes of its first line: the column names;
// the first row of a file without a header line (handed on as a row too);
// or a header it cannot read the file by (no row is handed on).
enum class HeaderUse { Names, Data, Refused };

// Reads a statement file block by block with the rules of
// read_statement_csv (refusing a file text_not_comma_separated names first), handing on its column names and then each data row as
// soon as it is read, so that memory does not grow with the file. When
// `on_header` refuses the header no row is handed on. The failures are those of
// read_statement_csv; a failure found late in the file is thrown once the
// file is read, after rows before it were handed on. Messages name the file
// as `shown_name` (its path when empty): an uploaded file is known to the
// person by its own name, never by the server's temporary copy.
// `on_bytes`, when given, is told the bytes read so far after each block.
void read_statement_file(const std::filesystem::path& path,
                         const std::function<HeaderUse(const std::vector<std::string>& columns)>& on_header,
                         const csv::HeaderTableReader::OnRow& on_row, std::string_view shown_name = {},
                         const std::function<void(std::uint64_t bytes_read)>& on_bytes = {});
// The same for the text of a file (the start of one, `complete` false: its
// last line, which may be cut, is left out).
void read_statement_text(std::string_view text,
                         const std::function<HeaderUse(const std::vector<std::string>& columns)>& on_header,
                         const csv::HeaderTableReader::OnRow& on_row, bool complete = true);

// ---- cell rules ----

// The order in which the numbers of a date written day, month and year
// with slashes or hyphens are read.
enum class DateOrder { MonthFirst, DayFirst };

// A calendar date as "YYYY-MM-DD": numeric dates with the year last, read
// in `order` (MM/DD/YYYY, M/D/YYYY, MM-DD-YYYY month first; DD/MM/YYYY day
// first; a two-digit year is the latest year with those digits up to next
// year, so "12/31/69" is 1969), ISO 8601 dates and date-times (YYYY-MM-DD,
// YYYY/MM/DD, YYYYMMDD, with any time of day and zone dropped), and dates
// with an English month name ("Jan 5, 2024", "5 January 2024",
// "05-Jan-2024"). Anything else, and dates that do not exist (02/30/2024),
// give nothing.
std::optional<std::string> parse_statement_date(std::string_view cell, DateOrder order = DateOrder::MonthFirst);

// What a cell says of the order of its file's dates: a numeric date with
// the year last that is a date in one order only ("16/01/2026" day first,
// "01/16/2026" month first); None for every other cell.
enum class DateOrderHint { None, DayFirstOnly, MonthFirstOnly };
DateOrderHint date_order_hint(std::string_view cell);

// A numeric date with the year last that is a date in both orders
// ("05/04/2026"): its reading month first and day first, as "YYYY-MM-DD"
// (the same for "05/05/2026"); nothing for every other cell.
struct TwoWayDate {
  std::string month_first, day_first;
};
std::optional<TwoWayDate> two_way_date(std::string_view cell);

// The statement dates an import stores: 1900-01-01 up to the last day of
// next year. A row dated outside them is a typing error in the file (year 1
// or 9999), and storing it would make every daily series span the centuries
// in between.
struct StatementDateWindow {
  std::string first, last;  // "YYYY-MM-DD"
  int first_year = 0, last_year = 0;
  bool holds(std::string_view date) const { return date >= first && date <= last; }
};
StatementDateWindow statement_date_window();

// A plain decimal number: optional sign, digits with an optional decimal
// point, optional exponent, blanks around it allowed. Currency signs,
// thousands separators and parentheses give nothing, and so does a number
// too large for a double ("1e400"), which no amount can be.
std::optional<double> parse_plain_number(std::string_view cell);

// An amount or balance of a statement, as people write money: a plain
// decimal number, also with thousands separators between groups of three
// digits ("1,234.56", "-12,000"), a currency sign or code before or after
// it ("-$1,666.36", "$-7", "USD -166.59", "12.50 EUR", "US$5"), a leading
// or trailing minus (ASCII or U+2212: "−147.14", "154.27-"), or in
// parentheses as an accounting negative ("(12.00)", "($5.00)"). With
// `debit_credit_suffix` (checking statements) a DR or CR after the number
// gives its sign, money out and in ("50.00 DR" is -50, "1,200.00CR" is
// 1200); a sign that contradicts it gives nothing. Anything else gives
// nothing: a decimal comma ("12,50", "1.234,56"), commas out of groups of
// three ("1,23"), text, two signs, a number too large for a double.
std::optional<double> parse_statement_amount(std::string_view cell, bool debit_credit_suffix = false);

// Money written with a decimal comma, as a cell of its own: digits (in
// groups of three between points before the comma), a comma and one or two
// digits, with a sign, currency or parentheses around them as
// parse_statement_amount takes them ("84,23", "-1.234,56", "€ 12,5"): the
// amount written with a decimal point ("84.23", "-1234.56"); nothing for
// any other cell ("1,234" is a thousands separator's).
std::optional<std::string> decimal_comma_amount(std::string_view cell);

// Which way a checking statement's credit/debit cell says its row's money
// went: "DR", "D", "Debit" or "Withdrawal" out, "CR", "C", "Credit" or
// "Deposit" in, in any letter case, as the whole cell (blanks around it
// allowed). Nothing for any other text ("CHECK", "ACH_DEBIT").
enum class MoneyWay { Out, In };
std::optional<MoneyWay> credit_debit_marker(std::string_view cell);

// Whether a line's cells are a transaction rather than column names: one
// cell is a date (in either order) and another an amount. A header never
// reads so ("Date,Amount" names no date), a headerless file's first line does
// ("11/02/2025,-48.12,*,,SAFEWAY STORE 1234").
bool reads_as_data(const std::vector<std::string>& cells);

// ---- parsers ----

// Holds the statement-parser configuration and the last table parsed.
class BaseStatementParser {
 public:
  // Loads the shipped statement-parser configuration.
  BaseStatementParser();
  explicit BaseStatementParser(std::shared_ptr<const nlohmann::ordered_json> config);
  virtual ~BaseStatementParser();

  const nlohmann::ordered_json& config() const { return *config_; }
  const csv::HeaderTable& table() const { return table_; }

 protected:
  const csv::HeaderTable& parse_file(const std::filesystem::path& path);
  // Cuts the date column to its first 10 characters: the mapping's
  // date_field, else the configuration's for the institution and account
  // type. Nothing is cut when the file lacks that column; a mapping and
  // configuration without any date_field is an error.
  void cut_date_column(std::string_view institution_name, std::string_view account_type,
                       const std::optional<FieldMapping>& mapping);

  std::shared_ptr<const nlohmann::ordered_json> config_;
  csv::HeaderTable table_;
};

class CheckingAccountStatementParser : public BaseStatementParser {
 public:
  using BaseStatementParser::BaseStatementParser;
  const csv::HeaderTable& parse_checking_account_statement(std::string_view institution_name,
                                                           const std::filesystem::path& path);
};

class CreditCardStatementParser : public BaseStatementParser {
 public:
  using BaseStatementParser::BaseStatementParser;
  const csv::HeaderTable& parse_credit_card_statement(std::string_view institution_name,
                                                      const std::filesystem::path& path);
};

class InvestmentAccountStatementParser : public BaseStatementParser {
 public:
  using BaseStatementParser::BaseStatementParser;
  const csv::HeaderTable& parse_investment_account_statement(std::string_view institution_name,
                                                             const std::filesystem::path& path,
                                                             const std::optional<FieldMapping>& mapping = {});
};

class InvestmentAccountBalanceStatementParser : public BaseStatementParser {
 public:
  using BaseStatementParser::BaseStatementParser;
  const csv::HeaderTable& parse_investment_account_balance_statement(std::string_view institution_name,
                                                                     const std::filesystem::path& path,
                                                                     const std::optional<FieldMapping>& mapping = {});
};

}  // namespace corvane::ledger
