#include "common/csv.h"

namespace corvane::csv {

ParseResult parse(std::string_view text, char delimiter) {
  ParseResult out;
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);

  std::size_t i = 0, n = text.size(), line = 1;
  while (i < n) {
    Record rec;
    rec.line = line;
    bool at_line_end = false;
    // Empty line.
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++i;
      ++line;
      out.records.push_back(std::move(rec));
      continue;
    }
    while (!at_line_end) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        bool closed = false;
        std::size_t start_line = line;
        while (i < n) {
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
        if (!closed) out.errors.push_back({start_line, "unterminated quoted field"});
        // Anything after the closing quote up to the next separator is kept.
        while (i < n && text[i] != delimiter && text[i] != '\n' && text[i] != '\r') field += text[i++];
      } else {
        while (i < n && text[i] != delimiter && text[i] != '\n' && text[i] != '\r') field += text[i++];
      }
      rec.fields.push_back(std::move(field));
      if (i >= n) {
        at_line_end = true;
      } else if (text[i] == delimiter) {
        ++i;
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
    out.records.push_back(std::move(rec));
  }
  return out;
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
