// CSV text: one quote-aware reader and writer shared by the whole program.
#pragma once

#include <cstddef>
#include <functional>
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
  // `about_text`: the bytes are no text (not UTF-8, a NUL byte), rather than
  // text whose lines do not make a table.
  TableError(std::size_t line, const std::string& message, bool about_text = false)
      : std::runtime_error(line ? "line " + std::to_string(line) + ": " + message : message),
        line_(line),
        about_text_(about_text) {}
  std::size_t line() const { return line_; }
  bool about_text() const { return about_text_; }

 private:
  std::size_t line_;
  bool about_text_;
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

// A line that holds no value: no fields, or fields of blanks (space, tab)
// only, such as ",,," or " , ,".
bool is_blank_line(const std::vector<std::string>& fields);

// Reads UTF-8 CSV text whose first non-blank line names the columns:
//  - text that is not valid UTF-8, or that holds a NUL byte, is refused
//    (TableError with the line);
//  - blank lines (is_blank_line) are skipped;
//  - a line with fewer fields than the header leaves the rest missing;
//  - a line with exactly one more field, that field empty (a trailing
//    delimiter), has it dropped; any other surplus is refused;
//  - an unterminated quoted field is refused;
//  - text without a header line is refused.
HeaderTable read_header_table(std::string_view text, const ReadOptions& options = {});

// The reading of read_header_table for text that arrives in pieces (a file
// read block by block), handing on the header and each row as soon as it is
// complete, so that no more than a piece and one record is held at a time.
//
// A failure is thrown as the TableError read_header_table throws for the
// same text: text that is not valid UTF-8 or holds a NUL byte at once (it
// goes first, and is found in text order); the others (an unterminated
// quote, no header, a line with surplus fields) only with the last piece,
// since a failure that goes first may still follow. Once a failure is
// known, no more rows are handed on.
class HeaderTableReader {
 public:
  // The column names, after renaming repeated ones.
  using OnHeader = std::function<void(const std::vector<std::string>& columns)>;
  // One data row: its fields as read (an empty one is a missing value; a
  // short row has fewer fields than the header, a trailing empty field is
  // already dropped) and the 1-based line on which it starts. The fields
  // may be changed; their storage is reused for the next row.
  using OnRow = std::function<void(std::vector<std::string>& fields, std::size_t line)>;

  HeaderTableReader(const ReadOptions& options, OnHeader on_header, OnRow on_row);
  ~HeaderTableReader();
  HeaderTableReader(const HeaderTableReader&) = delete;
  HeaderTableReader& operator=(const HeaderTableReader&) = delete;

  // The next piece of the text; `last` marks the end of the text.
  void feed(std::string_view piece, bool last);
  // No further rows are wanted: the rest of the text is still checked for
  // failures, but no row is handed on.
  void stop_rows() { rows_wanted_ = false; }
  // Called while the header is handed on: the header line holds data (a
  // file without one), and is handed on as the first row too, its fields as
  // read.
  void header_is_row() { header_is_row_ = true; }

 private:
  void consume(std::string_view text, bool last, std::size_t& used);
  void check_text(std::string_view text);

  ReadOptions options_;
  OnHeader on_header_;
  OnRow on_row_;
  std::string pending_;         // text after the last complete record
  std::size_t checked_ = 0;     // bytes of pending_ already checked as UTF-8
  std::size_t check_line_ = 1;  // line reached by the UTF-8 check
  std::size_t line_ = 1;        // line reached by the record reader
  bool started_ = false;        // the byte-order mark has been looked for
  bool have_header_ = false;
  bool rows_wanted_ = true;
  bool header_is_row_ = false;
  std::size_t width_ = 0;
  std::optional<TableError> quote_error_, row_error_;
};

// One field, quoted when it holds the delimiter, a quote, CR or LF (or is a
// lone empty field, so the row is not read back as a blank line).
std::string quote_field(std::string_view field, char delimiter = ',', bool lone = false);
// Fields joined by the delimiter and ended by `line_end`.
std::string format_row(const std::vector<std::string>& fields, std::string_view line_end = "\r\n",
                       char delimiter = ',');

}  // namespace corvane::csv
