#include "common/yaml_emit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "common/yaml_plain.h"
#include "support/json_support.h"

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;
using corvane::testing::same_typed;

TEST(YamlEmit, EveryScalarReadsBackWithItsType) {
  // Texts that a careless writer would let turn into numbers, booleans, null,
  // dates or structure, beside values of every other kind.
  const char* texts[] = {"2030",     "17000.0",  "-5",    ".5",         "+1",         "0x1F",     "1e5",
                         "true",     "False",    "yes",   "No",         "on",         "null",     "~",
                         "",         " lead",    "trail ", "a: b",      "a #b",       "#x",       "- x",
                         "@end_year", "${end_year}", "2030-01-01", "12:30",   "1_000",      "it's",     "'q'",
                         "\"dq\"",   "é",        "Ünïcödé 🚀", "tab\tin",  "line\nbreak", "back\\slash", "...",
                         "---",      "=",        "<<",    "[x]",        "{x}",        "*a",       "&a",
                         "!tag",     "%25",      "a=b|c", "Child 1",    "Forecast Parameters → Income"};
  Json doc = Json::object();
  Json list = Json::array();
  for (const char* t : texts) list.push_back(t);
  doc["texts"] = list;
  doc["integer"] = 17000;
  doc["negative"] = -42;
  doc["big"] = std::numeric_limits<std::int64_t>::max();
  doc["real"] = 17000.0;
  doc["fraction"] = 14.4068;
  doc["tiny"] = 1e-5;
  doc["huge"] = 1e16;
  doc["negzero"] = -0.0;
  doc["inf"] = std::numeric_limits<double>::infinity();
  doc["ninf"] = -std::numeric_limits<double>::infinity();
  doc["nan"] = std::numeric_limits<double>::quiet_NaN();
  doc["yes"] = true;
  doc["no"] = false;
  doc["nothing"] = nullptr;
  doc["empty_list"] = Json::array();
  doc["empty_map"] = Json::object();
  doc["2030"] = "key that looks like a number";
  doc["nested"] = Json::array({Json::array({1, 2.0}), Json::object({{"a", Json::array({"x"})}, {"b", Json::object()}})});

  std::string text = yaml_plain::emit(doc);
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << "writer must emit ASCII only:\n" << text;
  EXPECT_TRUE(same_typed(yaml_plain::parse(text), doc)) << text;
}

TEST(YamlEmit, WritesTheBlockLayout) {
  Json doc = Json::parse(R"({
    "version": 1,
    "profiles": {
      "Personal": {
        "profile_id": 1,
        "live_parameters": [
          {"id": "seed_income", "value": 2500.0, "target": {"from": "2030", "to": "@end_year"},
           "dimensions": {}, "tags": ["a", "b"]},
          [1, [2]]
        ]
      },
      "7": {"live_parameters": []},
      "Zoë": {"live_parameters": []}
    }
  })",
                         nullptr, true, false);
  // ordered_json keeps the insertion order of the text above.
  const std::string expected =
      "version: 1\n"
      "profiles:\n"
      "  Personal:\n"
      "    profile_id: 1\n"
      "    live_parameters:\n"
      "    - id: seed_income\n"
      "      value: 2500.0\n"
      "      target:\n"
      "        from: '2030'\n"
      "        to: '@end_year'\n"
      "      dimensions: {}\n"
      "      tags:\n"
      "      - a\n"
      "      - b\n"
      "    - - 1\n"
      "      - - 2\n"
      "  '7':\n"
      "    live_parameters: []\n"
      "  \"Zo\\xEB\":\n"
      "    live_parameters: []\n";
  EXPECT_EQ(yaml_plain::emit(doc), expected);
  EXPECT_TRUE(same_typed(yaml_plain::parse(expected), doc));
}

// A key longer than YAML's 1024 characters for "key:" is written as an
// explicit "? key" entry, whatever value follows and wherever the mapping
// stands; a key of 1024 characters keeps the plain layout.
TEST(YamlEmit, KeysOfAnyLengthReadBack) {
  const std::string at_limit(1024, 'a'), past_limit(1025, 'a');
  std::string emoji;  // 110 characters, each written as a 10-character escape
  for (int i = 0; i < 110; ++i) emoji += "\xF0\x9F\x98\x80";
  const std::string quoted = "a: " + std::string(1100, 'q');  // single-quoted
  Json doc = Json::object();
  doc["profiles"][at_limit] = Json{{"profile_id", 1}};
  doc["profiles"][past_limit] = Json{{"profile_id", 2}, {"live_parameters", Json::array({Json{{"id", "r"}}})}};
  doc["profiles"][emoji] = Json{{"profile_id", 3}, {"live_parameters", Json::array()}};
  doc["profiles"][quoted] = "scalar";
  doc["list"] = Json::array({Json{{past_limit, Json::array({1, 2})}, {"after", true}}});

  const std::string text = yaml_plain::emit(doc);
  EXPECT_TRUE(same_typed(yaml_plain::parse(text), doc)) << text.substr(0, 300);
  EXPECT_NE(text.find("  " + at_limit + ":\n    profile_id: 1\n"), std::string::npos);
  EXPECT_NE(text.find("  ? " + past_limit + "\n  :\n    profile_id: 2\n    live_parameters:\n    - id: r\n"),
            std::string::npos);
  EXPECT_NE(text.find("- ? " + past_limit + "\n  :\n  - 1\n  - 2\n  after: true\n"), std::string::npos);
  EXPECT_NE(text.find("  ? 'a: qqq"), std::string::npos);
  EXPECT_NE(text.find("\n  : scalar\n"), std::string::npos);
}

// The writer's limits refuse exactly what the reader's would: each document
// at a limit is written and read back, one step past it is refused by both.
TEST(YamlEmit, LimitsRefuseExactlyWhatTheReaderRefuses) {
  auto nested = [](int levels) {  // a mapping whose scalar lies `levels` deep
    Json v = "x";
    for (int i = 1; i < levels; ++i) v = (i % 2) ? Json::array({v}) : Json{{"k", v}};
    return Json{{"top", v}};
  };
  auto listed = [](int items) { return Json{{"a", Json(std::vector<int>(static_cast<std::size_t>(items), 7))}}; };
  auto texted = [](std::size_t chars) { return Json{{"t", std::string(chars, 'w')}}; };
  auto limited = [](std::size_t depth, std::size_t nodes, std::size_t bytes) {
    yaml_plain::Limits l;
    l.max_depth = depth;
    l.max_nodes = nodes;
    l.max_bytes = bytes;
    return l;
  };
  const struct {
    Json at_limit, past_limit;
    yaml_plain::Limits limits;
    const char* what;
  } cases[] = {
      {nested(6), nested(7), limited(6, 1000, 1000), "depth"},
      {listed(17), listed(18), limited(10, 20, 1000), "nodes"},  // root, key and list, then one per item
      {texted(60), texted(61), limited(10, 10, 64), "bytes"},    // "t: " and the line feed around the text
  };
  for (const auto& c : cases) {
    const std::string text = yaml_plain::emit(c.at_limit, c.limits);
    EXPECT_TRUE(same_typed(yaml_plain::parse(text, c.limits), c.at_limit)) << c.what;
    EXPECT_THROW(yaml_plain::emit(c.past_limit, c.limits), yaml_plain::LimitError) << c.what;
    EXPECT_THROW(yaml_plain::parse(yaml_plain::emit(c.past_limit), c.limits), yaml_plain::LimitError) << c.what;
  }
}

}  // namespace
}  // namespace corvane
