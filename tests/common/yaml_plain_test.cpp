#include "common/yaml_plain.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::yaml_plain {
namespace {

TEST(YamlPlain, ScalarsResolveAsPlainData) {
  auto doc = parse(
      "b1: true\nb2: no\nb3: 'false'\nn1: ~\nn2:\ni: -12\nf: 1.5\ne: 1e5\ns: Posting Date\nq: \"7\"\n"
      "list: [1, two]\nmap: {k: v}\nzero: 0\nlead: 012\n");
  EXPECT_EQ(doc.dump(),
            R"({"b1":true,"b2":false,"b3":"false","n1":null,"n2":null,"i":-12,"f":1.5,"e":"1e5",)"
            R"("s":"Posting Date","q":"7","list":[1,"two"],"map":{"k":"v"},"zero":0,"lead":"012"})");
  EXPECT_TRUE(parse("").is_null());
  // Mapping order is the file's order.
  EXPECT_EQ(parse("z: 1\na: 2\n").begin().key(), "z");
}

TEST(YamlPlain, RefusesTagsAndHostileDocuments) {
  EXPECT_THROW(parse("a: !!python/object:os.system x\n"), Error);
  EXPECT_THROW(parse("a: !custom x\n"), Error);
  EXPECT_EQ(parse("a: !!str 5\n").dump(), R"({"a":"5"})");
  EXPECT_THROW(parse("a: [1, 2\n"), Error);

  // An alias bomb: each level doubles the nodes that a reader would visit.
  std::string bomb = "a0: &a0 [x, x]\n";
  for (int i = 1; i < 40; ++i) {
    std::string n = std::to_string(i), p = std::to_string(i - 1);
    bomb.append("a").append(n).append(": &a").append(n).append(" [*a").append(p).append(", *a").append(p).append("]\n");
  }
  EXPECT_THROW(parse(bomb), Error);
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_THROW(parse(deep), Error);
}

TEST(YamlPlain, AKeyNamedTwiceIsRefusedOnlyWhenKeysMustBeUnique) {
  Limits unique;
  unique.unique_keys = true;
  for (const char* text : {"a: 1\na: 2\n", "m:\n  k: 1\n  k: 2\n", "l:\n- {x: 1, x: 2}\n", "1: a\n'1': b\n"}) {
    EXPECT_NO_THROW(parse(text)) << text;
    EXPECT_THROW(parse(text, unique), Error) << text;
  }
  EXPECT_EQ(parse("a: 1\na: 2\n").dump(), R"({"a":2})");
  EXPECT_EQ(parse("a: 1\nb:\n  a: 2\n", unique).dump(), R"({"a":1,"b":{"a":2}})");
}

// Earlier writers put keys of any length before their ":" on one line,
// which YAML allows only up to 1024 characters: such text is read as the
// keys it names, while text that is wrong in another way stays refused.
TEST(YamlPlain, KeysPastTheLimitOfOneLineAreReadAsWritten) {
  const std::string plain(1025, 'a'), escaped = [] {
    std::string s;  // "\xE9" 260 times: "é" 260 times
    for (int i = 0; i < 260; ++i) s += "\\xE9";
    return s;
  }();
  std::string e_acute;
  for (int i = 0; i < 260; ++i) e_acute += "\xC3\xA9";
  const struct {
    std::string what, text;
    nlohmann::ordered_json expected;
  } cases[] = {
      {"plain key with a block value", "profiles:\n  " + plain + ":\n    profile_id: 2\n  Guest:\n    profile_id: 3\n",
       {{"profiles", {{plain, {{"profile_id", 2}}}, {"Guest", {{"profile_id", 3}}}}}}},
      {"double-quoted key with escapes", "\"" + escaped + "\": 5\nnext: 6\n", {{e_acute, 5}, {"next", 6}}},
      {"single-quoted key", "'" + plain + "''s': [1]\n", {{plain + "'s", {1}}}},
      {"key in a list item", "l:\n- " + plain + ": x\n  y: z\n", {{"l", {{{plain, "x"}, {"y", "z"}}}}}},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json got;
    ASSERT_NO_THROW(got = parse(c.text)) << c.what;
    EXPECT_EQ(got, c.expected) << c.what;
  }
  // A long line that holds no key, and a long key in text broken elsewhere.
  EXPECT_THROW(parse("a: [" + plain + "\n"), Error);
  EXPECT_THROW(parse(plain + ": 1\nb: [1\n"), Error);
}

}  // namespace
}  // namespace corvane::yaml_plain
