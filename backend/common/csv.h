// CSV text: one quote-aware reader and writer shared by the whole program.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::csv {

struct Record {
  std::vector<std::string> fields;
  std::size_t line = 0;  // 1-based line on which the record starts
};

struct ParseError {
  std::size_t line = 0;
  std::string message;
};

struct ParseResult {
  std::vector<Record> records;
  std::vector<ParseError> errors;  // e.g. an unterminated quoted field
};

struct ReadOptions {
  char delimiter = ',';
  // Blanks (space, tab) directly after a delimiter are skipped, so
  // `a, "b, c"` holds the fields `a` and `b, c`.
  bool skip_initial_space = false;
};

// Splits CSV text into records: a leading UTF-8 byte-order mark is dropped;
// records end at LF, CRLF or CR outside quotes; a field that starts with a
// double quote runs to the closing quote, with "" standing for one quote and
// commas and line ends kept inside; text after a closing quote is appended as
// it is. Empty lines give records with no fields.
ParseResult parse(std::string_view text, char delimiter = ',');
ParseResult parse(std::string_view text, const ReadOptions& options);

// A failure to read CSV text as a table: the 1-based line and what is wrong.
class TableError : public std::runtime_error {
 public:
  TableError(std::size_t line, const std::string& message)
      : std::runtime_error(line ? "line " + std::to_string(line) + ": " + message : message), line_(line) {}
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// CSV text read as a table with a header line.
struct HeaderTable {
  // Column names in file order; a repeated name gets ".1", ".2", ... appended.
  std::vector<std::string> columns;
  // One row per data line, one cell per column; an empty or absent cell is nullopt.
  std::vector<std::vector<std::optional<std::string>>> rows;
  // The 1-based line on which each row starts.
  std::vector<std::size_t> lines;

  std::optional<std::size_t> find(std::string_view name) const;
};

// Reads UTF-8 CSV text whose first non-blank line names the columns:
//  - text that is not valid UTF-8 is refused (TableError with the line);
//  - blank lines, and lines whose fields are all empty, are skipped;
//  - a line with fewer fields than the header leaves the rest missing;
//  - a line with exactly one more field, that field empty (a trailing
//    delimiter), has it dropped; any other surplus is refused;
//  - an unterminated quoted field is refused;
//  - text without a header line is refused.
HeaderTable read_header_table(std::string_view text, const ReadOptions& options = {});

// One field, quoted when it holds the delimiter, a quote, CR or LF (or is a
// lone empty field, so the row is not read back as a blank line).
std::string quote_field(std::string_view field, char delimiter = ',', bool lone = false);
// Fields joined by the delimiter and ended by `line_end`.
std::string format_row(const std::vector<std::string>& fields, std::string_view line_end = "\r\n",
                       char delimiter = ',');

}  // namespace corvane::csv
