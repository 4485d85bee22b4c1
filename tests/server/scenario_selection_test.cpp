/*
 * Checks how a scenario selection, a map from dimension key to chosen value, is read from text or
 * a request and fitted to a profile's dimensions. The first tests run the helpers over tables of
 * input and expected output. The last fills a temporary database and sends whole requests through:
 * a non-empty selection in the request is answered as sent, otherwise the profile's saved one is
 * loaded and snapped to the stored dimensions. It also changes the active profile and the database
 * path between requests, so its steps depend on their order.
 */
#include "server/scenario_selection.h"

#include <gtest/gtest.h>

#include "appstate/forecast_ui_parameters.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "live_app.h"

namespace corvane::server {
namespace {

using testing::TempDatabase;

// The numeric fields stay 0, so the order of `values` alone decides which option is the default.
ScenarioDimension dim(std::string key, std::vector<std::string> values) {
  ScenarioDimension d;
  d.dim_key = std::move(key);
  for (auto& v : values) d.options.push_back({0, v, v, 0});
  return d;
}

TEST(ScenarioSelection, DefaultAndSnappedSelections) {
  // Keys are normalised (`Future Housing` gives `future_housing`) while values keep their case. A
  // dimension without options gets no entry.
  std::vector<ScenarioDimension> dims = {dim("Future Housing", {"Rent", "Own"}), dim("kids", {"0", "2"}),
                                         dim("empty", {})};
  EXPECT_EQ(default_selection(dims), (Selection{{"future_housing", "Rent"}, {"kids", "0"}}));
  EXPECT_EQ(default_selection({}), Selection{});

  struct Case {
    Selection in;
    Selection out;
  } cases[] = {
      {{}, {{"future_housing", "Rent"}, {"kids", "0"}}},
      {{{"future_housing", "Own"}, {"kids", "2"}}, {{"future_housing", "Own"}, {"kids", "2"}}},
      {{{"Future-Housing", "Own"}}, {{"future_housing", "Own"}, {"kids", "0"}}},
      {{{"future_housing", "own"}}, {{"future_housing", "Rent"}, {"kids", "0"}}},  // values compare exactly
      {{{"pets", "cat"}, {"kids", "2"}}, {{"future_housing", "Rent"}, {"kids", "2"}}},
  };
  // The result is built from the dimensions, not from the input: `pets` matches none and is
  // dropped, a missing `kids` is filled with its first option `0`.
  for (const auto& c : cases) EXPECT_EQ(coerce_selection(c.in, dims), c.out);
  EXPECT_EQ(coerce_selection({{"kids", "2"}}, {}), Selection{});
}

TEST(ScenarioSelection, StoredTextDecodesToANormalisedSelectionOrNothing) {
  struct Case {
    std::optional<std::string> text;
    Selection expected;
  } cases[] = {
      {std::nullopt, {}},
      {"   ", {}},
      {"not json", {}},
      {"[1, 2]", {}},
      {"\"text\"", {}},
      {R"({" Housing ": " Buy ", "kids": "", "": "x", "retire": null, "n": 2})",
       {{"housing", "Buy"}, {"n", "2"}}},
  };
  // Unreadable text gives an empty selection instead of throwing. In the object row, keys and
  // values are trimmed, the number 2 becomes text, and entries with an empty key, an empty value
  // or null are dropped.
  for (const auto& c : cases) EXPECT_EQ(parse_selection_json(c.text), c.expected) << c.text.value_or("(none)");
}

TEST(ScenarioSelection, GridRouteInputs) {
  // Trimming comes before the duplicate check, so ` a ` and `a` merge at the first one's place.
  EXPECT_EQ(clean_str_list(json::parse(R"([" a ", "b", "a", "", null, 3, "b "])")),
            (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_TRUE(clean_str_list(json()).empty());
  // Anything but a list of texts and numbers is refused, naming the entry.
  EXPECT_THROW(clean_str_list(json("Base"), "preset_scenarios"), BodyShapeError);
  EXPECT_THROW(clean_str_list(json::parse(R"(["Base", true])"), "preset_scenarios"), BodyShapeError);

  // In 2025, for example, this is 2075. Empty, null and overflowing years take it quietly; the
  // malformed ones further down throw.
  const int fallback = clock::current_year() + 50;
  struct Case {
    json raw;
    int year;
  } cases[] = {{"2040", 2040},   {" 2041 ", 2041}, {2042, 2042}, {"", fallback},
               {json(), fallback}, {"99999999999", fallback}};
  for (const auto& c : cases) EXPECT_EQ(scenario_analysis_end_year(c.raw), c.year) << c.raw.dump();
  for (const json& refused : {json("abc"), json("2040.5"), json(true), json::array({2040})})
    EXPECT_THROW(scenario_analysis_end_year(refused), BodyShapeError) << refused.dump();
}

TEST(ScenarioSelection, RequestsWithoutASelectionGetTheSavedOneSnapped) {
  TempDatabase db;
  {
    db::Connection c(db.path());
    appstate::ensure_setup_tables(c);
    // `Own` is the second option, so getting it back proves that the saved choice was read and not
    // the default.
    c.exec("INSERT INTO scenario_dimensions (id, profile_id, dim_key, label) VALUES (1, 4, 'housing', 'Housing');"
           "INSERT INTO scenario_dimension_options (dimension_id, value, label, position) VALUES "
           "(1, 'Rent', '', 0), (1, 'Own', '', 1);");
    appstate::ensure_forecast_ui_parameters_schema(c);
    c.exec("INSERT INTO forecast_ui_parameters (profile_id, scenario_selection_json) VALUES "
           "(4, '{\"housing\": \"Own\", \"gone\": \"x\"}'), (1, '{\"housing\": \"Own\"}')");
  }
  auto request = [](std::string query, std::string body) {
    httplib::Request r;
    r.method = "POST";
    for (auto& [k, v] : std::map<std::string, std::string>{{"profile_id", query}})
      if (!v.empty()) r.params.emplace(k, v);
    r.body = std::move(body);
    r.headers.emplace("Content-Type", "application/json");
    return r;
  };

  // POST bodies.
  auto raw = request("4", R"({"scenario_selection": {}})");
  Request req(raw);
  // An empty object counts as no selection. Snapping the saved one drops `gone`, which has no
  // dimension.
  EXPECT_EQ(selection_from_payload(req, &req.json_object()), (Selection{{"housing", "Own"}}));
  raw = request("4", R"({"scenario_selection": {"kids": "3"}})");
  Request explicit_req(raw);
  // `kids` isn't a stored dimension, yet it stays: an explicit selection isn't snapped.
  EXPECT_EQ(selection_from_payload(explicit_req, &explicit_req.json_object()), (Selection{{"kids", "3"}}));
  raw = request("9", R"({"profile_id": 4})");  // the query's profile wins
  Request other(raw);
  EXPECT_EQ(selection_from_payload(other, &other.json_object()), Selection{});  // no dimensions: baseline

  // Profile 0 falls back to the active profile.
  set_active_profile_id(4);
  raw = request("0", "");
  Request zero(raw);
  EXPECT_EQ(selection_from_payload(zero, nullptr), (Selection{{"housing", "Own"}}));
  set_active_profile_id(1);

  // GET query: an explicit selection is answered unchanged, even for unknown dimensions.
  httplib::Request get;
  get.method = "GET";
  get.params.emplace("profile_id", "4");
  get.params.emplace("scenario_selection", R"({"Pets": "cat"})");
  EXPECT_EQ(selection_from_request_args(Request(get)), (Selection{{"pets", "cat"}}));
  // `params` is a multimap, so a second emplace would add a value beside the old one.
  get.params.erase("scenario_selection");
  get.params.emplace("scenario_selection", "{}");
  EXPECT_EQ(selection_from_request_args(Request(get)), (Selection{{"housing", "Own"}}));

  // A missing database answers the baseline.
  set_db_path(db.dir() / "missing.db");
  EXPECT_EQ(selection_from_request_args(Request(get)), Selection{});
  EXPECT_FALSE(std::filesystem::exists(db.dir() / "missing.db"));
}

}  // namespace
}  // namespace corvane::server
