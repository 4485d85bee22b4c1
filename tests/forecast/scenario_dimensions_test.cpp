#include "forecast/scenario_dimensions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::forecast {
namespace {

Json J(const char* text) { return Json::parse(text, nullptr, true, false); }

ScenarioDimension dim(std::string key, std::vector<std::pair<std::string, std::string>> options) {
  ScenarioDimension d;
  d.dim_key = std::move(key);
  for (auto& [value, label] : options) d.options.push_back({std::nullopt, value, label, 0});
  return d;
}

TEST(ScenarioDimensions, NormalizesDimensionKeys) {
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      {"  Future Housing  ", "future_housing"},
      {"Kids -- 2!", "kids_2"},
      {"_a__b_", "a_b"},
      {"!!!", ""},
      {"", ""},
      {nullptr, ""},
      {"____", ""},
      {"tab\there", "tabhere"},
      {"ÉTÉ Plans", "été_plans"},    // Unicode letters, Unicode lower-casing
      {"Kinder – Anzahl", "kinder_anzahl"},  // an en dash is punctuation, not a hyphen
      {"年金 変更", "年金_変更"},
      {"٣ أطفال", "٣_أطفال"},  // Arabic-Indic digit and letters
      {42, "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dim_key(c.in), c.out) << c.in.dump();
}

TEST(ScenarioDimensions, NormalizesSelections) {
  EXPECT_EQ(normalize_selection(J(R"({"Housing ": "  Buy ", "kids": "", "": "x", "retire": null})")),
            (ScenarioSelection{{"housing", "Buy"}}));
  EXPECT_TRUE(normalize_selection(J("[1, 2]")).empty());
  EXPECT_TRUE(normalize_selection(J("7")).empty());
  EXPECT_EQ(normalize_selection(J(R"({"kids": 2})")), (ScenarioSelection{{"kids", "2"}}));
  // A later entry wins over an earlier one with the same normalised key.
  EXPECT_EQ(normalize_selection(J(R"({"Kids": "1", "kids ": "2"})")), (ScenarioSelection{{"kids", "2"}}));
}

TEST(ScenarioDimensions, ScenarioKeys) {
  struct Case {
    const char* selection;
    std::string key;
  } cases[] = {
      {R"({"kids": "2", "Housing": "Buy"})", "housing=Buy|kids=2"},
      {R"({"housing": "Buy", "kids": "2"})", "housing=Buy|kids=2"},
      // Case of values is kept; case of keys is folded.
      {R"({"HOUSING": "own"})", "housing=own"},
      {R"({"housing": "Own"})", "housing=Own"},
      // Blanks: trimmed, and a blank value drops the pair.
      {R"({" housing ": " Rent ", "kids": "  "})", "housing=Rent"},
      // Reserved characters, percent first so escapes are not escaped again.
      {R"({"plan": "a=b|50%"})", "plan=a%3Db%7C50%25"},
      {R"({"plan": "%3D"})", "plan=%253D"},
      // Non-ASCII keys sort by code point: "z" (U+007A) < "é" (U+00E9) < "年" (U+5E74).
      {R"({"年": "1", "été": "x", "z": "y"})", "z=y|été=x|年=1"},
      {"{}", ""},
      {"null", ""},
      {R"({"kids": " "})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scenario_key(J(c.selection)), c.key) << c.selection;
  EXPECT_EQ(scenario_key(ScenarioSelection{{"Kids", " 2 "}}), "kids=2");
}

TEST(ScenarioDimensions, SelectionLabels) {
  std::vector<ScenarioDimension> dims = {dim("housing", {{"Buy", "Buy a home"}, {"Rent", ""}}),
                                         dim("Kids", {{"0", "No Kids"}, {"2", "2 Kids"}})};
  EXPECT_EQ(selection_label(ScenarioSelection{}, dims), "Base");
  EXPECT_EQ(selection_label(J(R"({"kids": "2", "housing": "Buy"})"), dims), "Buy a home + 2 Kids");
  EXPECT_EQ(selection_label(J(R"({"housing": "Rent"})"), dims), "Rent");
  // zeta is no listed dimension and 9 no option of kids: raw values, listed
  // dimensions first.
  EXPECT_EQ(selection_label(J(R"({"zeta": "1", "kids": "9"})"), dims), "9 + 1");
  // Without dimensions: values in the code-point order of their keys.
  EXPECT_EQ(selection_label(J(R"({"b": "2", "a": "1", "é": "3"})")), "1 + 2 + 3");
}

TEST(ScenarioDimensions, CartesianProductInOdometerOrder) {
  std::vector<ScenarioDimension> dims = {dim("A", {{"a1", ""}, {"a2", ""}}), dim("B", {{"b1", ""}, {"b2", ""}, {"b3", ""}})};
  std::vector<ScenarioSelection> expected;
  for (const char* a : {"a1", "a2"})
    for (const char* b : {"b1", "b2", "b3"}) expected.push_back({{"a", a}, {"b", b}});
  EXPECT_EQ(cartesian_selections(dims), expected);
  EXPECT_EQ(combination_count(dims), 6);

  // Blank and repeated option values count once; unusable dimensions drop out.
  std::vector<ScenarioDimension> messy = {dim("x", {{"x", ""}, {" x ", ""}, {"", ""}}), dim("", {{"1", ""}, {"2", ""}}),
                                          dim("empty", {})};
  EXPECT_EQ(cartesian_selections(messy), (std::vector<ScenarioSelection>{{{"x", "x"}}}));
  // combination_count looks at options only, so the keyless dimension counts.
  EXPECT_EQ(combination_count(messy), 2);

  for (const auto& none : {std::vector<ScenarioDimension>{}, dimensions_from_json(Json(nullptr)),
                           std::vector<ScenarioDimension>{dim("a", {}), dim("b", {{" ", ""}})}}) {
    EXPECT_EQ(cartesian_selections(none), std::vector<ScenarioSelection>{ScenarioSelection{}});
    EXPECT_EQ(combination_count(none), 1);
  }
}

TEST(ScenarioDimensions, CartesianProductIsCutAtTheLimit) {
  auto numbered = [](const char* key, int n) {
    ScenarioDimension d;
    d.dim_key = key;
    for (int i = 0; i < n; ++i) d.options.push_back({std::nullopt, std::to_string(i), "", i});
    return d;
  };
  std::vector<ScenarioDimension> dims = {numbered("a", 10), numbered("b", 10), numbered("c", 6)};
  auto all = cartesian_selections(dims, 1000);
  ASSERT_EQ(all.size(), 600u);
  auto cut = cartesian_selections(dims);
  ASSERT_EQ(cut.size(), static_cast<std::size_t>(MAX_TOTAL_COMBINATIONS));
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), all.begin()));
  EXPECT_EQ(cut.back(), (ScenarioSelection{{"a", "8"}, {"b", "3"}, {"c", "1"}}));
  EXPECT_EQ(combination_count(dims), 600);
  EXPECT_EQ(cartesian_selections(dims, 0).size(), 1u);
  EXPECT_EQ(cartesian_selections(dims, -5).size(), 1u);

  // Far past any real profile, the count saturates instead of wrapping.
  std::vector<ScenarioDimension> huge(40, numbered("x", 12));
  EXPECT_EQ(combination_count(huge), INT64_MAX);
  EXPECT_EQ(cartesian_selections(huge).size(), static_cast<std::size_t>(MAX_TOTAL_COMBINATIONS));
}

TEST(ScenarioDimensions, DimensionsFromJson) {
  auto dims = dimensions_from_json(J(R"([
    {"id": 3, "dim_key": "kids", "label": "Kids", "position": 1,
     "options": [{"value": 2, "label": "2 Kids"}, {"value": null}, "3"]},
    {"dim_key": "housing"}
  ])"));
  ASSERT_EQ(dims.size(), 2u);
  EXPECT_EQ(dims[0].id, 3);
  ASSERT_EQ(dims[0].options.size(), 3u);
  EXPECT_EQ(dims[0].options[0].value, "2");
  EXPECT_EQ(dims[0].options[1].value, "");
  EXPECT_EQ(dims[0].options[2].value, "3");
  EXPECT_TRUE(dims[1].options.empty());
  EXPECT_EQ(combination_count(dims), 2);
}

}  // namespace
}  // namespace corvane::forecast
