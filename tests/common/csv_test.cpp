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
  EXPECT_EQ(fields("\xEF\xBB\xBF" "a,b\r\n1,2\r\n"), (V{{"a", "b"}, {"1", "2"}}));
  EXPECT_EQ(fields("a,b\n\"x, y\",\"say \"\"hi\"\"\"\n"), (V{{"a", "b"}, {"x, y", "say \"hi\""}}));
  EXPECT_EQ(fields("a\r\"two\nlines\",z"), (V{{"a"}, {"two\nlines", "z"}}));
  EXPECT_EQ(fields("a,,\n"), (V{{"a", "", ""}}));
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
  auto dup = read_header_table("A,A,A.1,A\n");
  EXPECT_EQ(dup.columns, (std::vector<std::string>{"A", "A.1", "A.1.1", "A.2"}));
}

}  // namespace
}  // namespace corvane::csv
