#include "common/csv.h"

#include <algorithm>
#include <unordered_map>

#include "common/text.h"

namespace corvane::csv {

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

}  // namespace

ParseResult parse(std::string_view text, char delimiter) {
  ReadOptions o;
  o.delimiter = delimiter;
  return parse(text, o);
}

namespace {

// Splits the text into records, handing each to `on_record` as soon as it is
// complete (the record's storage is reused for the next one), and each
// unterminated quoted field to `on_error`.
template <class OnRecord, class OnError>
void for_each_record(std::string_view text, const ReadOptions& options, OnRecord&& on_record, OnError&& on_error) {
  const char delimiter = options.delimiter;
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);

  const std::size_t n = text.size();
  std::size_t i = 0, line = 1;
  // Index of the first delimiter, CR or LF at or after `from`.
  auto plain_end = [&](std::size_t from) {
    while (from < n) {
      char c = text[from];
      if (c == delimiter || c == '\n' || c == '\r') break;
      ++from;
    }
    return from;
  };
  Record rec;
  while (i < n) {
    rec.fields.clear();
    rec.line = line;
    bool at_line_end = false;
    // Empty line.
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++i;
      ++line;
      on_record(rec);
      continue;
    }
    bool after_delimiter = false;
    while (!at_line_end) {
      if (after_delimiter && options.skip_initial_space)
        while (i < n && is_blank_char(text[i])) ++i;
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        bool closed = false;
        std::size_t start_line = line;
        while (i < n) {
          // Copy the run up to the next quote or line end in one piece.
          std::size_t j = i;
          while (j < n && text[j] != '"' && text[j] != '\n' && text[j] != '\r') ++j;
          field.append(text.substr(i, j - i));
          i = j;
          if (i >= n) break;
          char c = text[i];
          if (c == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          if (c == '\n' || (c == '\r' && !(i + 1 < n && text[i + 1] == '\n'))) ++line;
          field += c;
          ++i;
        }
        if (!closed) on_error(ParseError{start_line, "unterminated quoted field"});
        // Anything after the closing quote up to the next separator is kept.
        std::size_t e = plain_end(i);
        field.append(text.substr(i, e - i));
        i = e;
      } else {
        std::size_t e = plain_end(i);
        field.assign(text.substr(i, e - i));
        i = e;
      }
      rec.fields.push_back(std::move(field));
      if (i >= n) {
        at_line_end = true;
      } else if (text[i] == delimiter) {
        ++i;
        after_delimiter = true;
        if (i >= n) {
          rec.fields.emplace_back();
          at_line_end = true;
        }
      } else {
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        ++i;
        ++line;
        at_line_end = true;
      }
    }
    on_record(rec);
  }
}

}  // namespace

ParseResult parse(std::string_view text, const ReadOptions& options) {
  ParseResult out;
  for_each_record(
      text, options, [&](Record& rec) { out.records.push_back(std::move(rec)); },
      [&](ParseError e) { out.errors.push_back(std::move(e)); });
  return out;
}

std::optional<std::size_t> HeaderTable::find(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

namespace {

// 1-based line of the first invalid UTF-8 sequence, or 0 when the text is valid.
std::size_t first_invalid_utf8_line(std::string_view text) {
  std::size_t line = 1, i = 0, n = text.size();
  while (i < n) {
    // ASCII runs are the common case; check the rest in small pieces.
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(text[j]) < 0x80) {
      if (text[j] == '\n') ++line;
      ++j;
    }
    if (j >= n) break;
    std::size_t k = j;
    while (k < n && static_cast<unsigned char>(text[k]) >= 0x80) ++k;
    if (!text::is_valid_utf8(text.substr(j, k - j))) return line;
    i = k;
  }
  return 0;
}

bool all_empty(const std::vector<std::string>& fields) {
  for (const auto& f : fields)
    if (!f.empty()) return false;
  return true;
}

}  // namespace

HeaderTable read_header_table(std::string_view text, const ReadOptions& options) {
  if (std::size_t bad = first_invalid_utf8_line(text)) throw TableError(bad, "the text is not valid UTF-8");

  // One pass: the header, then each row as it is read. The first failure in
  // the order a reader expects wins: an unterminated quote, then a missing
  // header, then the first line with surplus fields.
  HeaderTable table;
  bool have_header = false;
  std::size_t width = 0;
  std::optional<ParseError> parse_error;
  std::optional<TableError> row_error;
  for_each_record(
      text, options,
      [&](Record& rec) {
        if (all_empty(rec.fields)) return;
        if (!have_header) {
          have_header = true;
          std::unordered_map<std::string, int> seen;
          for (const auto& name : rec.fields) {
            std::string col = name;
            auto [it, fresh] = seen.emplace(col, 0);
            if (!fresh) {
              // A repeated name becomes "name.1", "name.2", ... skipping names in use.
              do {
                col = name + "." + std::to_string(++it->second);
              } while (seen.count(col));
              seen.emplace(col, 0);
            }
            table.columns.push_back(std::move(col));
          }
          width = table.columns.size();
          // A guess from the header line's length; the vectors grow as needed.
          std::size_t guess = text.size() / std::max<std::size_t>(1, rec.fields.size() * 8);
          table.rows.reserve(guess);
          table.lines.reserve(guess);
          return;
        }
        if (row_error || parse_error) return;
        if (rec.fields.size() == width + 1 && rec.fields.back().empty()) rec.fields.pop_back();
        if (rec.fields.size() > width) {
          row_error.emplace(rec.line, "expected " + std::to_string(width) + " fields, saw " +
                                          std::to_string(rec.fields.size()));
          return;
        }
        std::vector<std::optional<std::string>> row(width);
        for (std::size_t c = 0; c < rec.fields.size(); ++c)
          if (!rec.fields[c].empty()) row[c] = std::move(rec.fields[c]);
        table.rows.push_back(std::move(row));
        table.lines.push_back(rec.line);
      },
      [&](ParseError e) {
        if (!parse_error) parse_error = std::move(e);
      });
  if (parse_error) throw TableError(parse_error->line, parse_error->message);
  if (!have_header) throw TableError(0, "no header line: the file holds no columns");
  if (row_error) throw *row_error;
  return table;
}

std::string quote_field(std::string_view field, char delimiter, bool lone) {
  bool needs = field.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string_view::npos ||
               (lone && field.empty());
  if (!needs) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string format_row(const std::vector<std::string>& fields, std::string_view line_end, char delimiter) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += delimiter;
    out += quote_field(fields[i], delimiter, fields.size() == 1);
  }
  out += line_end;
  return out;
}

}  // namespace corvane::csv
