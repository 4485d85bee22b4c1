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

// Reads a statement file; throws StatementFileError.
csv::HeaderTable read_statement_csv(const std::filesystem::path& path);

// Reads a statement file block by block with the rules of
// read_statement_csv, handing on its column names and then each data row as
// soon as it is read, so that memory does not grow with the file. When
// `on_header` returns false no row is handed on. The failures are those of
// read_statement_csv; a failure found late in the file is thrown once the
// file is read, after rows before it were handed on. Messages name the file
// as `shown_name` (its path when empty): an uploaded file is known to the
// person by its own name, never by the server's temporary copy.
// `on_bytes`, when given, is told the bytes read so far after each block.
void read_statement_file(const std::filesystem::path& path,
                         const std::function<bool(const std::vector<std::string>& columns)>& on_header,
                         const csv::HeaderTableReader::OnRow& on_row, std::string_view shown_name = {},
                         const std::function<void(std::uint64_t bytes_read)>& on_bytes = {});

// ---- cell rules ----

// A calendar date as "YYYY-MM-DD": month-first numeric dates (MM/DD/YYYY,
// M/D/YYYY, MM-DD-YYYY; a two-digit year is the latest year with those
// digits up to next year, so "12/31/69" is 1969), ISO 8601
// dates and date-times (YYYY-MM-DD, YYYY/MM/DD, YYYYMMDD, with any time of
// day and zone dropped), and dates with an English month name ("Jan 5, 2024",
// "5 January 2024", "05-Jan-2024"). Anything else, and dates that do not
// exist (02/30/2024), give nothing.
std::optional<std::string> parse_statement_date(std::string_view cell);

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

// An amount or balance of a checking or credit-card statement: a plain
// decimal number, also written with thousands separators ("1,234.56",
// "-12,000") and as an accounting negative in parentheses ("(12.00)" is
// -12). Commas elsewhere ("1,23", "12,34.5"), currency signs and text
// give nothing.
std::optional<double> parse_statement_amount(std::string_view cell);

// An investment or balance amount: every "$" removed, blanks trimmed, then
// a statement amount ("-$1,234.50" is -1234.5, "($5.00)" is -5). A comma is
// read only as a thousands separator, so "12,50", "1.234,56" and "-4,5" give
// nothing (their cells are reported as unreadable).
std::optional<double> parse_investment_amount(std::string_view cell);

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
