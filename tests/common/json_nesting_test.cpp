/*
 * Checks a scan that tells whether JSON text nests arrays and objects deeper than a limit, with
 * brackets inside strings left out of the count.
 */
#include "common/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(JsonNesting, CountsOpenArraysAndObjectsButNotBracketsInStrings) {
  // The first text has four containers open at its deepest point, so limit 4 passes and limit 3 is
  // exceeded.
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {R"({"a": [{"b": []}]})", 4, false},
      {R"({"a": [{"b": []}]})", 3, true},
      {R"([[], [], []])", 2, false},  // siblings do not add up
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[[", "\\", [[]]])", 3, false},
      {R"(["\"[[[[", "\\", [[]]])", 2, true},
      {"\"unterminated [[[", 0, false},
      {std::string(64, '[') + std::string(64, ']'), kMaxJsonNesting, false},
      {std::string(65, '[') + std::string(65, ']'), kMaxJsonNesting, true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nested_deeper_than(c.text, c.limit), c.deeper) << c.text;
}

}  // namespace
}  // namespace corvane
