/*
 * Checks CSV at two levels. The lower one splits text into records, notes the line each began on,
 * collects errors beside them and writes rows back with quotes. The upper one takes the first
 * record with text as column names and throws TableError for text it refuses. HeaderTableReader
 * hands columns and rows to callbacks as text is fed in, and must give the same outcome however
 * the text is cut.
 */
#include "common/csv.h"

#include <gtest/gtest.h>

namespace corvane::csv {
namespace {

std::vector<std::vector<std::string>> fields(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  for (auto& r : parse(text).records) out.push_back(r.fields);
  return out;
}

TEST(CsvParse, QuotesLineEndsAndBom) {
  using V = std::vector<std::vector<std::string>>;
  // The literal is split after the BOM because a and b are hex digits and would otherwise join the
  // last escape.
  EXPECT_EQ(fields("\xEF\xBB\xBF" "a,b\r\n1,2\r\n"), (V{{"a", "b"}, {"1", "2"}}));
  EXPECT_EQ(fields("a,b\n\"x, y\",\"say \"\"hi\"\"\"\n"), (V{{"a", "b"}, {"x, y", "say \"hi\""}}));
  EXPECT_EQ(fields("a\r\"two\nlines\",z"), (V{{"a"}, {"two\nlines", "z"}}));
  EXPECT_EQ(fields("a,,\n"), (V{{"a", "", ""}}));
  // The empty line yields a record with no fields, and the last record counts without a line end.
  EXPECT_EQ(fields("a\n\nb"), (V{{"a"}, {}, {"b"}}));
  EXPECT_EQ(fields("\"q\"tail,x"), (V{{"qtail", "x"}}));
}

TEST(CsvParse, LineNumbersAndErrors) {
  auto r = parse("h1,h2\n\"multi\nline\",2\nlast,3\n\"open");
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_EQ(r.records[1].line, 2u);
  EXPECT_EQ(r.records[2].line, 4u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].line, 5u);
}

TEST(CsvFormat, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(format_row({"Date", "Amount"}), "Date,Amount\r\n");
  EXPECT_EQ(format_row({"a,b", "say \"x\"", "line\nend", "plain"}, "\n"),
            "\"a,b\",\"say \"\"x\"\"\",\"line\nend\",plain\n");
  // A lone empty field is quoted, since a bare line end would read back as a record without
  // fields.
  EXPECT_EQ(format_row({""}), "\"\"\r\n");
  auto back = parse(format_row({"a,b", "q\"", "", "z"}));
  EXPECT_EQ(back.records[0].fields, (std::vector<std::string>{"a,b", "q\"", "", "z"}));
}

}  // namespace
}  // namespace corvane::csv

namespace corvane::csv {
namespace {

using Cells = std::vector<std::vector<std::optional<std::string>>>;
using std::nullopt;

TEST(CsvHeaderTable, BlanksAfterDelimitersShortRowsAndTrailingDelimiters) {
  ReadOptions o;
  o.skip_initial_space = true;
  auto t = read_header_table("\xEF\xBB\xBF" "Date, Amount, Note\r\n"
                             "01/02/2024, \"1,5\",x\r\n"
                             "\r\n"
                             ",,\r\n"
                             "01/03/2024,2,\r\n"
                             "01/04/2024,3\r\n"
                             "01/05/2024,4,y,\r\n"
                             "\"two\nlines\", 5 ,\"say \"\"hi\"\"\"\r\n",
                             o);
  EXPECT_EQ(t.columns, (std::vector<std::string>{"Date", "Amount", "Note"}));
  // Empty and missing fields both become nullopt, and one empty surplus field is dropped. The
  // blank after 5 stays because only blanks following a delimiter are skipped.
  EXPECT_EQ(t.rows, (Cells{{"01/02/2024", "1,5", "x"},
                           {"01/03/2024", "2", nullopt},
                           {"01/04/2024", "3", nullopt},
                           {"01/05/2024", "4", "y"},
                           {"two\nlines", "5 ", "say \"hi\""}}));
  EXPECT_EQ(t.lines, (std::vector<std::size_t>{2, 5, 6, 7, 8}));
  EXPECT_EQ(t.find("Amount"), 1u);
  EXPECT_EQ(t.find(" Amount"), std::nullopt);
}

TEST(CsvHeaderTable, RefusesWhatCannotBeReadAsATable) {
  using namespace std::string_view_literals;
  // 999 stands for no exception; no sample has that many lines, so it cannot pass for a reported
  // one.
  auto line_of = [](std::string_view text) {
    try {
      read_header_table(text);
    } catch (const TableError& e) {
      return e.line();
    }
    return std::size_t(999);
  };
  EXPECT_EQ(line_of("a,b\n1,2\n1,2,3\n"), 3u);    // a surplus field with text
  EXPECT_EQ(line_of("a,b\n1,2,,\n"), 2u);         // two surplus fields
  EXPECT_EQ(line_of("a,b\n\"open,2\n"), 2u);       // unterminated quote
  EXPECT_EQ(line_of("a,b\n1,\xC3\x28\n"), 2u);     // not UTF-8
  EXPECT_EQ(line_of("\n\n"), 0u);                  // no header
  // The sv suffix keeps the length past the NUL; a plain literal would end there.
  EXPECT_EQ(line_of("a,b\n1,2\n3,x\0y\n"sv), 3u);  // a NUL byte
  auto dup = read_header_table("A,A,A.1,A\n");
  // The second A becomes A.1, so the column really named A.1 has to move to A.1.1, and the last A
  // takes A.2.
  EXPECT_EQ(dup.columns, (std::vector<std::string>{"A", "A.1", "A.1.1", "A.2"}));
}

// Text read in pieces of every size gives the rows, lines and failures of
// the whole text read at once.
TEST(CsvHeaderTable, PiecesReadLikeTheWholeText) {
  using namespace std::string_view_literals;
  struct Read {
    std::vector<std::string> columns;
    Cells rows;
    std::vector<std::size_t> lines;
    std::string failure;
    bool operator==(const Read&) const = default;
  };
  auto read = [](std::string_view text, std::size_t piece) {
    ReadOptions o;
    o.skip_initial_space = true;
    Read r;
    HeaderTableReader reader(
        o, [&](const std::vector<std::string>& c) { r.columns = c; },
        [&](std::vector<std::string>& fields, std::size_t line) {
          // The row is as wide as the header, so the column callback must have run first; fields
          // not filled stay nullopt.
          std::vector<std::optional<std::string>> row(r.columns.size());
          for (std::size_t c = 0; c < fields.size(); ++c)
            if (!fields[c].empty()) row[c] = fields[c];
          r.rows.push_back(row);
          r.lines.push_back(line);
        });
    try {
      if (piece == 0) {
        reader.feed(text, true);
      } else {
        // The flag is true for the final piece only: 10 bytes in pieces of 4 start at 0, 4 and 8,
        // and 8 + 4 reaches the end.
        for (std::size_t at = 0; at < text.size(); at += piece)
          reader.feed(text.substr(at, piece), at + piece >= text.size());
        if (text.empty()) reader.feed({}, true);
      }
    } catch (const TableError& e) {
      r.failure = e.what();
      r.columns.clear();  // what was read before a failure is of no use
      r.rows.clear();
      r.lines.clear();
    }
    return r;
  };
  const std::vector<std::string_view> texts = {
      "\xEF\xBB\xBF" "Date, Amount, Note\r\n01/02/2024, \"1,5\",x\r\n\r\n,,\r\n01/03/2024,2,\r\n"
      "\"two\r\nlines\", 5 ,\"say \"\"hi\"\"\"\r01/05/2024,\"\xC3\xA9t\xC3\xA9\",\xE2\x82\xAC\n\"q\"\"\",x,y",
      "a,b\n1,2\n1,2,3\n4,5\n\"open,2\n",      // an unterminated quote goes before surplus fields
      "a,b\n1,2,3\n4,\xC3\x28\n",               // not UTF-8 goes before them too
      "a,b\n1,2\n3,x\0y\n"sv,                   // a NUL byte
      "\xEF\xBB",                                 // no header
      "a,b\r\n1,2\r\n3,\xE2\x82",            // a sequence cut short at the end
  };
  for (std::string_view text : texts) {
    const Read whole = read(text, 0);
    // Pieces of one byte cut through the BOM, CRLF pairs, doubled quotes and multi-byte
    // characters; the largest size exceeds the text.
    for (std::size_t piece = 1; piece <= text.size() + 1; ++piece)
      ASSERT_EQ(read(text, piece), whole) << "pieces of " << piece << " of " << text;
  }
  EXPECT_EQ(read(texts[1], 0).failure, "line 5: unterminated quoted field");
  EXPECT_EQ(read(texts[2], 0).failure, "line 3: the text is not valid UTF-8");
  EXPECT_EQ(read(texts[3], 0).failure, "line 3: the text holds a NUL byte");
  EXPECT_EQ(read(texts[0], 0).rows.size(), 5u);
}

}  // namespace
}  // namespace corvane::csv
