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

bool has_bom(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// Splits the text into records, handing each to `on_record` as soon as it is
// complete (the record's storage is reused for the next one), and each
// unterminated quoted field to `on_error`. `line` is the line the text starts
// on and is advanced. Unless `last`, a record that the end of the text may
// still continue is left unread: the result is the length of the text read.
template <class OnRecord, class OnError>
std::size_t parse_records(std::string_view text, const ReadOptions& options, std::size_t& line, bool last,
                          OnRecord&& on_record, OnError&& on_error) {
  const char delimiter = options.delimiter;
  const std::size_t n = text.size();
  std::size_t i = 0;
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
  std::size_t record_start = 0;
  // The end of the text inside a record: unless it is the last piece, the
  // record is read again from its start with the next piece.
  auto held_back = [&] {
    line = rec.line;
    return record_start;
  };
  while (i < n) {
    record_start = i;
    std::size_t nf = 0;  // fields of this record; the vector's strings are reused
    rec.line = line;
    bool at_line_end = false;
    // Empty line.
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 >= n && !last) return held_back();
      if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++i;
      ++line;
      rec.fields.clear();
      on_record(rec);
      continue;
    }
    bool after_delimiter = false;
    while (!at_line_end) {
      if (after_delimiter && options.skip_initial_space)
        while (i < n && is_blank_char(text[i])) ++i;
      if (nf < rec.fields.size())
        rec.fields[nf].clear();
      else
        rec.fields.emplace_back();
      std::string& field = rec.fields[nf++];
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
            if (i + 1 >= n && !last) return held_back();  // a doubled quote may follow
            if (i + 1 < n && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          if (c == '\r' && i + 1 >= n && !last) return held_back();
          if (c == '\n' || (c == '\r' && !(i + 1 < n && text[i + 1] == '\n'))) ++line;
          field += c;
          ++i;
        }
        if (!closed) {
          if (!last) return held_back();
          on_error(ParseError{start_line, "unterminated quoted field"});
        }
        // Anything after the closing quote up to the next separator is kept.
        std::size_t e = plain_end(i);
        field.append(text.substr(i, e - i));
        i = e;
      } else {
        std::size_t e = plain_end(i);
        field.append(text.substr(i, e - i));
        i = e;
      }
      if (i >= n) {
        if (!last) return held_back();
        at_line_end = true;
      } else if (text[i] == delimiter) {
        ++i;
        after_delimiter = true;
        if (i >= n) {
          if (!last) return held_back();
          if (nf < rec.fields.size())
            rec.fields[nf].clear();
          else
            rec.fields.emplace_back();
          ++nf;
          at_line_end = true;
        }
      } else {
        if (text[i] == '\r' && i + 1 >= n && !last) return held_back();
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        ++i;
        ++line;
        at_line_end = true;
      }
    }
    rec.fields.resize(nf);
    on_record(rec);
  }
  return n;
}

template <class OnRecord, class OnError>
void for_each_record(std::string_view text, const ReadOptions& options, OnRecord&& on_record, OnError&& on_error) {
  if (has_bom(text)) text.remove_prefix(3);
  std::size_t line = 1;
  parse_records(text, options, line, true, on_record, on_error);
}

}  // namespace

ParseResult parse(std::string_view text, const ReadOptions& options) {
  ParseResult out;
  for_each_record(
      text, options, [&](Record& rec) { out.records.push_back(std::move(rec)); },
      [&](ParseError e) { out.errors.push_back(std::move(e)); });
  return out;
}

bool is_blank_line(const std::vector<std::string>& fields) {
  for (const auto& f : fields)
    if (!std::all_of(f.begin(), f.end(), is_blank_char)) return false;
  return true;
}

std::optional<std::size_t> HeaderTable::find(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

namespace {

// The length of `text` less a multi-byte UTF-8 sequence that its end cuts
// short (the rest of which is still to come).
std::size_t complete_utf8_prefix(std::string_view text) {
  std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(text[n - back]);
    if (c < 0x80) return n;           // ASCII: nothing cut short
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

}  // namespace

HeaderTableReader::HeaderTableReader(const ReadOptions& options, OnHeader on_header, OnRow on_row)
    : options_(options), on_header_(std::move(on_header)), on_row_(std::move(on_row)) {}

HeaderTableReader::~HeaderTableReader() = default;

// Checks text for UTF-8 and NUL bytes, in order; the first failure is thrown.
void HeaderTableReader::check_text(std::string_view text) {
  std::size_t i = 0, n = text.size();
  while (i < n) {
    // ASCII runs are the common case; check the rest in small pieces.
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(text[j]) < 0x80) {
      if (text[j] == '\n') {
        ++check_line_;
      } else if (text[j] == '\0') {
        rows_wanted_ = false;
        throw TableError(check_line_, "the text holds a NUL byte", true);
      }
      ++j;
    }
    if (j >= n) break;
    std::size_t k = j;
    while (k < n && static_cast<unsigned char>(text[k]) >= 0x80) ++k;
    if (!text::is_valid_utf8(text.substr(j, k - j))) {
      rows_wanted_ = false;
      throw TableError(check_line_, "the text is not valid UTF-8", true);
    }
    i = k;
  }
}

void HeaderTableReader::consume(std::string_view text, bool last, std::size_t& used) {
  used = parse_records(
      text, options_, line_, last,
      [&](Record& rec) {
        if (is_blank_line(rec.fields)) return;
        if (!have_header_) {
          have_header_ = true;
          std::vector<std::string> columns;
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
            columns.push_back(std::move(col));
          }
          width_ = columns.size();
          if (on_header_) on_header_(columns);
          if (header_is_row_ && rows_wanted_ && on_row_) on_row_(rec.fields, rec.line);
          return;
        }
        if (row_error_ || quote_error_) return;
        if (rec.fields.size() == width_ + 1 && rec.fields.back().empty()) rec.fields.pop_back();
        if (rec.fields.size() > width_) {
          row_error_.emplace(rec.line, "expected " + std::to_string(width_) + " fields, saw " +
                                           std::to_string(rec.fields.size()));
          return;
        }
        if (rows_wanted_ && on_row_) on_row_(rec.fields, rec.line);
      },
      [&](ParseError e) {
        if (!quote_error_) quote_error_.emplace(e.line, e.message);
      });
}

void HeaderTableReader::feed(std::string_view piece, bool last) {
  if (!started_) {
    // The byte-order mark is looked for once three bytes are in.
    if (pending_.size() + piece.size() < 3 && !last) {
      pending_.append(piece);
      return;
    }
    started_ = true;
    if (!pending_.empty()) {
      pending_.append(piece);
      std::string text = std::move(pending_);
      pending_.clear();
      checked_ = 0;
      feed(has_bom(text) ? std::string_view(text).substr(3) : std::string_view(text), last);
      return;
    }
    if (has_bom(piece)) piece.remove_prefix(3);
  }
  std::string_view text = piece;
  if (!pending_.empty()) {
    pending_.append(piece);
    text = pending_;
  }
  // Every byte is checked before a record made of it is handed on.
  const std::size_t check_to = last ? text.size() : complete_utf8_prefix(text);
  if (check_to > checked_) check_text(text.substr(checked_, check_to - checked_));
  checked_ = std::max(checked_, check_to);
  std::size_t used = 0;
  consume(text, last, used);
  if (last) {
    pending_.clear();
    checked_ = 0;
    rows_wanted_ = false;
    if (quote_error_) throw *quote_error_;
    if (!have_header_) throw TableError(0, "no header line: the file holds no columns");
    if (row_error_) throw *row_error_;
    return;
  }
  std::string rest(text.substr(used));
  checked_ = checked_ > used ? checked_ - used : 0;
  pending_ = std::move(rest);
}

HeaderTable read_header_table(std::string_view text, const ReadOptions& options) {
  HeaderTable table;
  HeaderTableReader reader(
      options,
      [&](const std::vector<std::string>& columns) {
        table.columns = columns;
        // A guess from the text's length; the vectors grow as needed.
        std::size_t guess = text.size() / std::max<std::size_t>(1, columns.size() * 8);
        table.rows.reserve(guess);
        table.lines.reserve(guess);
      },
      [&](std::vector<std::string>& fields, std::size_t line) {
        std::vector<std::optional<std::string>> row(table.columns.size());
        for (std::size_t c = 0; c < fields.size(); ++c)
          if (!fields[c].empty()) row[c] = std::move(fields[c]);
        table.rows.push_back(std::move(row));
        table.lines.push_back(line);
      });
  reader.feed(text, true);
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
