// CSV text: one quote-aware reader and writer shared by the whole program.
#pragma once

#include <cstddef>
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

// Splits CSV text into records: a leading UTF-8 byte-order mark is dropped;
// records end at LF, CRLF or CR outside quotes; a field that starts with a
// double quote runs to the closing quote, with "" standing for one quote and
// commas and line ends kept inside; text after a closing quote is appended as
// it is. Empty lines give records with no fields.
ParseResult parse(std::string_view text, char delimiter = ',');

// One field, quoted when it holds the delimiter, a quote, CR or LF (or is a
// lone empty field, so the row is not read back as a blank line).
std::string quote_field(std::string_view field, char delimiter = ',', bool lone = false);
// Fields joined by the delimiter and ended by `line_end`.
std::string format_row(const std::vector<std::string>& fields, std::string_view line_end = "\r\n",
                       char delimiter = ',');

}  // namespace corvane::csv
