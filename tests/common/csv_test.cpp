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
