// Every member of every JSON route given a value of each wrong kind, through
// the real program: the route refuses it with 400 naming the member under
// `field`, and nothing of the profiles' rows, settings or rules is stored or
// deleted. The kinds and what each takes are the README's ("Every route
// reads its JSON body the same way"); the table lists each route's members
// with their kinds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger_edit_server.h"
#include "server/routes.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;

// What a member takes (the README's words in brackets).
enum class Kind {
  Text,              // text
  NumberText,        // text, or a number read as its digits (the members the README lists)
  Whole,             // a whole number, or text holding one
  Number,            // a number, or text holding one
  YesNo,             // true or false (a number: 0 is no; the texts yes/no, true/false, on/off, 1/0)
  Words,             // a number or a text of the route's own words ("No", a split amount)
  Object,            // an object
  Selection,         // a scenario selection: an object, or the JSON text of one
  TextList,          // a list of texts
  NumberTextList,    // a list of texts or numbers read as their digits
  CommaList,         // a list of texts, or one text of items between commas
  WholeList,         // a list of whole numbers
  NumberList,        // a list of numbers
  ObjectList,        // a list of objects
  OptionList,        // a list of options: objects, texts or numbers
};

bool is_list(Kind k) {
  return k == Kind::TextList || k == Kind::NumberTextList || k == Kind::CommaList || k == Kind::WholeList ||
         k == Kind::NumberList || k == Kind::ObjectList || k == Kind::OptionList;
}

// The wrong kinds each member is given. Null is the member left out: it is
// sent only to the members a route cannot do without (Member::required),
// which refuse it naming the member.
struct Probe {
  const char* name;
  json value;
};

const std::vector<Probe>& probes() {
  static const std::vector<Probe> p = {
      {"a list of texts", json::array({"x"})},
      {"an empty list", json::array()},
      {"a list of numbers", json::array({987654})},
      {"a list of lists", json::array({json::array({"x"})})},
      {"a list of booleans", json::array({true})},
      {"an object", json{{"x", 1}}},
      {"a number", 987654},
      {"a boolean", true},
      {"a text", "x"},
      {"null", nullptr},
  };
  return p;
}

// The field a refusal names, or nullopt when the member takes the value.
std::optional<std::string> refused_field(Kind kind, const Probe& probe, const std::string& member) {
  const json& v = probe.value;
  if (v.is_null()) return member;
  const std::string entry = member + "[0]";
  if (v.is_array()) {
    if (!is_list(kind)) return member;
    if (v.empty()) return std::nullopt;  // a list (a route may still want entries: its own refusal)
    const json& first = v[0];
    if (first.is_array() || first.is_boolean()) return entry;  // no list holds lists or yes/no values
    if (kind == Kind::ObjectList) return entry;
    if (first.is_number())
      return kind == Kind::TextList || kind == Kind::CommaList ? std::optional<std::string>(entry) : std::nullopt;
    // A list of texts.
    return kind == Kind::WholeList || kind == Kind::NumberList ? std::optional<std::string>(entry) : std::nullopt;
  }
  if (v.is_object()) return kind == Kind::Object || kind == Kind::Selection ? std::nullopt : std::optional(member);
  if (v.is_number()) {
    switch (kind) {
      case Kind::NumberText:
      case Kind::Whole:
      case Kind::Number:
      case Kind::YesNo:
      case Kind::Words: return std::nullopt;
      default: return member;
    }
  }
  if (v.is_boolean()) return kind == Kind::YesNo ? std::nullopt : std::optional(member);
  // The text "x".
  switch (kind) {
    case Kind::Text:
    case Kind::NumberText:
    case Kind::CommaList: return std::nullopt;
    default: return member;
  }
}

// "items[0].account" -> the JSON pointer "/items/0/account".
json::json_pointer pointer_of(const std::string& field) {
  std::string p;
  std::string part;
  auto flush = [&] {
    if (!part.empty()) p += "/" + part;
    part.clear();
  };
  for (char c : field) {
    if (c == '.' || c == '[' || c == ']') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return json::json_pointer(p);
}

struct Member {
  std::string field;
  Kind kind;
  std::vector<std::string> drop = {};  // members of the body left out for this one (an alias read only without them)
  bool required = false;               // refused when left out (or null), naming the member
};

struct Route {
  std::string method, path;
  json body;  // a body the route takes as it stands
  std::vector<Member> members;
  bool profile_in_body = true;  // whether the route reads the request profile (from the body without a query)
};

class RequestBodyKinds : public LedgerEditServer {
 protected:
  Reply send(const std::string& method, const std::string& path, const json& body) {
    auto& http = served_->client().http();
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body.dump();
    req.set_header("Content-Type", "application/json");
    auto r = http.send(req);
    Reply out;
    if (!r) {
      ADD_FAILURE() << "no answer to " << method << " " << path << ": " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.text = r->body;
    out.body = json::parse(r->body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
  }

  // Every row of profiles 1 and 2 in every table that holds profile rows,
  // the profiles themselves, the active profile and the rule file: what a
  // refused request must leave as it was.
  std::string stored_state() {
    db::Connection c(db(), db::OpenMode::ReadOnly);
    std::string out;
    Table tables = c.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    for (const auto& row : tables.rows()) {
      const std::string table = row[0].as_text();
      auto columns = c.column_names(table);
      const bool per_profile = std::find(columns.begin(), columns.end(), "profile_id") != columns.end();
      if (!per_profile && table != "profiles") continue;
      Table rows = c.query(
          fmt::format("SELECT * FROM \"{}\"{}", table, per_profile ? " WHERE profile_id IN (1, 2)" : ""));
      std::vector<std::string> lines;
      for (const auto& r : rows.rows()) {
        std::string line;
        for (const auto& v : r) line += v.text().value_or("NULL") + "|";
        lines.push_back(std::move(line));
      }
      std::sort(lines.begin(), lines.end());
      out += "== " + table + "\n";
      for (const auto& l : lines) out += l + "\n";
    }
    const auto rules = dir / "budget.forecast-rules.yaml";
    if (std::filesystem::exists(rules)) out += "== rules\n" + read_text(rules);
    out += "== active " + served_->client().get("/api/active-profile").body.value("profile_id", json()).dump();
    return out;
  }
};

// The lines that only one of the two states holds.
void expect_same_lines(const std::string& before, const std::string& after) {
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.insert(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  const auto a = lines(before), b = lines(after);
  std::vector<std::string> gone, added;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
  for (const auto& l : gone) ADD_FAILURE() << "deleted or changed: " << l.substr(0, 300);
  for (const auto& l : added) ADD_FAILURE() << "stored: " << l.substr(0, 300);
}

TEST_F(RequestBodyKinds, AMemberOfTheWrongKindIsRefusedNamingItAndNothingIsStored) {
  wait_for_the_samples_seeding();
  const std::string rent = hash("RENT APARTMENTS"), grocer = hash("GROCER ON MAIN"), coffee = hash("COFFEE CART");
  const std::string buy =
      cell("SELECT hash_id FROM all_actual_transactions WHERE profile_id = 1 AND action = 'Buy'").as_text();
  // What the refusals must leave: a saved dimension, a custom row with its
  // values, balance rules, saved settings, the parts of a split.
  ok("/api/scenario-dimensions", {{"dimensions", {{{"label", "Move"}, {"options", {"Stay", "Go"}}}}}}, 1);
  ok("/api/forecast/custom-rows", {{"metric", "Expenses"}, {"vendor", "Gym"}, {"id", "cr1"}}, 1);
  ok("/api/forecast/balance-rules",
     {{"items", {{{"id", "r1"}, {"account", "checking"}, {"mode", "value"}, {"value", 500}}}}}, 1);
  ok("/api/forecast/ui-parameters", {{"plan_end_year", 2070}, {"preset_scenario", "Base - Stable"}}, 1);
  json split = ok("/api/mark-split", {{"hash_id", hash("LAPTOP STORE")}, {"split_transaction", -200}}, 1);
  std::string child;
  for (const auto& r : split["derived_rows"])
    if (r["is_shadow"] == 1) child = r["child_hash_id"];
  ASSERT_FALSE(child.empty()) << split.dump();

  const json edit = {{"target",
                      {{"metric", "Expenses"}, {"category", "Groceries"}, {"child", ""}, {"period_type", "year"},
                       {"from", "2030"}, {"to", "2030"}}},
                     {"mode", "absolute_value"},
                     {"value", 100}};
  const std::vector<Member> context = {
      {"forecast_version", Kind::Text}, {"preset_scenario", Kind::Text}, {"scenario_selection", Kind::Selection}};
  auto with = [](std::vector<Member> a, const std::vector<Member>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Member> edit_members =
      with(context, {{"inflation_pct", Kind::Number},
                     {"inflation_adjusted", Kind::YesNo},
                     {"end_year", Kind::Whole},
                     {"horizon_end_year", Kind::Whole},
                     {"target", Kind::Object},
                     {"target.metric", Kind::Text},
                     {"target.category", Kind::Text},
                     {"target.child", Kind::Text},
                     {"target.period_type", Kind::Text},
                     {"target.from", Kind::NumberText},
                     {"target.to", Kind::NumberText},
                     {"target.ignore", Kind::YesNo},
                     {"mode", Kind::Text},
                     {"value", Kind::Number},
                     {"source", Kind::Object},
                     {"source.table", Kind::Text},
                     {"source.metric", Kind::Text},
                     {"source.agg", Kind::Text},
                     {"source.period_type", Kind::Text},
                     {"source.from", Kind::NumberText},
                     {"source.to", Kind::NumberText},
                     {"source.amount", Kind::Number},
                     {"source.allocation_percent", Kind::Number},
                     {"op_value", Kind::Number},
                     {"percentage_mode", Kind::Text},
                     {"exclusive", Kind::YesNo},
                     {"negative", Kind::YesNo},
                     {"ignore", Kind::YesNo}});
  const json answers = {{"country", "Canada"},
                        {"currency", "CAD"},
                        {"display_name", "Kinds"},
                        {"birthday", {{"month", 2}, {"day", 3}, {"year", 1980}}},
                        {"primary_income_source", "W2 Salary"},
                        {"secondary_income_sources", {"Freelance / Contract"}},
                        {"income_variability", "stable"},
                        {"currently_owns_home", true},
                        {"current_dependents_count", 1},
                        {"current_dependent_ages", {5}},
                        {"current_dependent_annual_costs", {1000}},
                        {"current_dependent_annual_cost", 1000},
                        {"currently_contributing_retirement", true},
                        {"future_housing_plan", "own"},
                        {"future_housing_purchase_offset_years", 3},
                        {"future_mortgage_monthly", 2000},
                        {"future_rent_monthly", 1500},
                        {"future_dependents_min", 0},
                        {"future_dependents_max", 1},
                        {"future_child_annual_cost", 12000},
                        {"future_first_child_offset_years", 2},
                        {"future_child_spacing_years", 2},
                        {"future_child_start_offsets", {2}},
                        {"future_retirement_changes", {"more"}},
                        {"primary_goal", "Invest"},
                        {"goal_target_age", 60},
                        {"goal_target_year", 2040},
                        {"trajectory_assignments", {{"short", {{"Most likely", "Uncertain"}}}}},
                        {"risk_tolerance", "Moderate"},
                        {"override_inflation_pct", 3},
                        {"override_stocks_pct", 6},
                        {"override_bonds_pct", 3},
                        {"actuals_method", "skip"},
                        {"plaid_days_back", 90},
                        {"extras", {{"note", "x"}}}};
  std::vector<Member> setup = {{"answers", Kind::Object},
                               {"dimensions", Kind::NumberTextList},
                               {"scenario_axes", Kind::NumberTextList},
                               {"sub_scenario_axes", Kind::NumberTextList},
                               {"answers.birthday.month", Kind::Whole},
                               {"answers.birthday.day", Kind::Whole},
                               {"answers.birthday.year", Kind::Whole}};
  for (auto it = answers.begin(); it != answers.end(); ++it) {
    const json& v = it.value();
    Kind k = v.is_string()    ? Kind::Text
             : v.is_boolean() ? Kind::YesNo
             : v.is_object()  ? Kind::Object
             : v.is_array()   ? (v[0].is_string() ? Kind::CommaList : Kind::WholeList)
                              : Kind::Whole;
    if (it.key().find("cost") != std::string::npos || it.key().find("monthly") != std::string::npos ||
        it.key().find("_pct") != std::string::npos)
      k = k == Kind::WholeList ? Kind::NumberList : Kind::Number;
    setup.push_back({"answers." + it.key(), k});
  }
  const json setup_body = {{"answers", answers}, {"dimensions", {"current_housing"}}};
  json seed_body = setup_body;
  seed_body["profile_id"] = 1;
  std::vector<Member> seed_members = setup;
  seed_members.push_back({"profile_id", Kind::Whole});

  // The scenario grid and its computing read the same members.
  const json analysis_body = {{"preset_scenarios", {"Base - Stable"}}, {"end_year", 2030}};
  const std::vector<Member> analysis = {{"forecast_version", Kind::Text},
                                        {"preset_scenarios", Kind::NumberTextList},
                                        {"end_year", Kind::Whole},
                                        {"recompute_since", Kind::Text},
                                        {"recompute", Kind::YesNo}};
  const std::string upload_head = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
                                  "DEBIT,03/10/2024,RENT APARTMENTS,-900.00,ACH_DEBIT,850.00,\n";
  const std::vector<Route> routes = {
      {"POST", "/api/active-profile", {{"profile_id", 2}}, {{"profile_id", Kind::Whole}}, false},
      {"POST", "/api/profiles", {{"name", "Kinds"}}, {{"name", Kind::Text}}, false},
      {"POST", "/api/profiles/delete", {{"id", 2}}, {{"id", Kind::Whole}}, false},
      {"POST", "/api/profiles/rename", {{"id", 2}, {"name", "Renamed"}}, {{"id", Kind::Whole}, {"name", Kind::Text}},
       false},
      {"POST", "/api/setup/reset", json::object(), {}},
      {"POST", "/api/profiles/import-forecast", json::object(), {}, false},
      {"POST", "/api/sample-profile/reset", json::object(), {}, false},
      {"POST", "/api/scenario-dimensions",
       {{"dimensions",
         {{{"label", "Work"}, {"dim_key", "work"}, {"options", {{{"value", "Keep"}, {"label", "Keep"}}, "Change"}}}}}},
       {{"dimensions", Kind::ObjectList, {}, true},
        {"dimensions[0].label", Kind::NumberText},
        {"dimensions[0].dim_key", Kind::NumberText},
        {"dimensions[0].options", Kind::OptionList},
        {"dimensions[0].options[0].value", Kind::NumberText},
        {"dimensions[0].options[0].label", Kind::NumberText}}},
      {"POST", "/api/setup/preview", setup_body, setup, false},
      {"POST", "/api/setup/preview-rules", setup_body, setup, false},
      {"POST", "/api/setup/seed", seed_body, seed_members, false},
      {"POST", "/api/profiles/import-actuals", {{"source_profile_id", 2}},
       {{"source_profile_id", Kind::Whole}, {"source_id", Kind::Whole, {"source_profile_id"}}}},
      {"POST", "/api/refresh", json::object(), {}},
      {"POST", "/api/refresh/plaid", {{"days_back", 30}}, {{"days_back", Kind::Whole}}},
      {"POST", "/api/data/save", json::object(), {}},
      {"DELETE", "/api/forecast/parameters/nosuchrule", json::object(), {}},
      {"POST", "/api/forecast/ui-parameters", json::object(),
       {{"birthdate_ymd", Kind::Text},
        {"birthdate", Kind::Text},
        {"plan_end_year", Kind::Whole},
        {"retirement_year", Kind::Whole},
        {"inflation_pct", Kind::Number},
        {"inflation", Kind::Number},
        {"inflation_percent", Kind::Number},
        {"inflation_adjusted", Kind::YesNo},
        {"show_inflation", Kind::YesNo},
        {"preset_scenario", Kind::NumberText},
        {"presetScenario", Kind::NumberText},
        {"preset", Kind::NumberText},
        {"forecast_version", Kind::NumberText},
        {"forecastVersion", Kind::NumberText},
        {"scenario_selection", Kind::Selection},
        {"scenarioSelection", Kind::Selection},
        {"balance_basis", Kind::Text},
        {"balanceBasis", Kind::Text}}},
      {"POST", "/api/forecast/override", edit, with(edit_members, {{"retirement_year", Kind::Whole}})},
      {"POST", "/api/forecast/save", json::object(), {}},
      {"POST", "/api/forecast/preview", [&] {
         json b = edit;
         b["custom_row_id"] = "cr1";
         b["target"]["child"] = "cr1";
         return b;
       }(),
       with(edit_members, {{"custom_row_id", Kind::Text}, {"customRowId", Kind::Text, {"custom_row_id"}}})},
      {"POST", "/api/forecast/reset", json::object(), with(context, {{"scenario_selection.move", Kind::NumberText}})},
      {"POST", "/api/forecast/custom-rows", {{"metric", "Expenses"}, {"vendor", "V"}, {"category", "C"}, {"id", "k1"}},
       with(context, {{"metric", Kind::Text}, {"vendor", Kind::Text}, {"category", Kind::NumberText}, {"id", Kind::Text}})},
      {"PATCH", "/api/forecast/custom-rows/cr1", {{"vendor", "V2"}, {"category", "C2"}},
       with(context, {{"vendor", Kind::NumberText}, {"category", Kind::NumberText}})},
      {"POST", "/api/forecast/custom-rows/cr1", {{"vendor", "V3"}}, {{"vendor", Kind::NumberText}}},
      {"DELETE", "/api/forecast/custom-rows/cr1", json::object(), context},
      {"POST", "/api/forecast/scenario-analysis", analysis_body, analysis},
      {"POST", "/api/forecast/scenario-analysis/compute", analysis_body, analysis},
      {"POST", "/api/forecast/balance-rules",
       {{"items",
         {{{"id", "r2"}, {"account", "investment"}, {"minmax", "max"}, {"mode", "percent_of"}, {"basis", "income"},
           {"value", 5}, {"percent", 10}}}}},
       {{"forecast_version", Kind::Text},
        {"scenario_selection", Kind::Selection},
        {"items", Kind::ObjectList, {}, true},
        {"items[0].id", Kind::Text},
        {"items[0].rule_id", Kind::Text, {"items[0].id"}},
        {"items[0].account", Kind::Text},
        {"items[0].minmax", Kind::Text},
        {"items[0].mode", Kind::Text},
        {"items[0].basis", Kind::Text},
        {"items[0].value", Kind::Number},
        {"items[0].percent", Kind::Number}}},
      {"POST", "/api/cashflow/categories", {{"metric", "Expenses"}, {"name", "Kinds"}},
       {{"metric", Kind::Text}, {"name", Kind::Text}}},
      {"POST", "/api/cashflow/categories/reorder", {{"metric", "Expenses"}, {"ordered_names", {"Other", "Rent/Mortgage"}}},
       {{"metric", Kind::Text}, {"ordered_names", Kind::TextList}}},
      {"POST", "/api/cashflow/categories/rename", {{"metric", "Expenses"}, {"old_name", "Rent/Mortgage"}, {"new_name", "Home"}},
       {{"metric", Kind::Text}, {"old_name", Kind::Text}, {"new_name", Kind::Text}}},
      {"POST", "/api/cashflow/categories/delete", {{"metric", "Expenses"}, {"name", "Rent/Mortgage"}},
       {{"metric", Kind::Text}, {"name", Kind::Text}}},
      {"POST", "/api/cashflow/vendor/reassign",
       {{"metric", "Expenses"}, {"vendor", "RENT"}, {"category", "Home"}, {"source_category", "Other"}},
       {{"metric", Kind::Text}, {"vendor", Kind::Text}, {"category", Kind::Text}, {"source_category", Kind::Text}}},
      {"POST", "/api/cashflow/transaction/reassign", {{"metric", "Expenses"}, {"category", "Home"}, {"hash_ids", {rent}}},
       {{"metric", Kind::Text}, {"category", Kind::Text}, {"hash_ids", Kind::NumberTextList}}},
      {"POST", "/api/shadow-transactions", {{"hash_ids", {rent}}}, {{"hash_ids", Kind::NumberTextList}}},
      {"POST", "/api/mark-transfer", {{"hash_id", grocer}, {"child_hash_id", child}},
       {{"hash_id", Kind::Text},
        {"hash_ids", Kind::NumberTextList},
        {"child_hash_id", Kind::Text},
        {"shadow_child_hash_id", Kind::Text, {"child_hash_id"}},
        {"child_hash_ids", Kind::NumberTextList},
        {"shadow_child_hash_ids", Kind::NumberTextList},
        {"defer_refresh", Kind::YesNo},
        {"is_transfer", Kind::YesNo}}},
      {"POST", "/api/mark-stock-sale", {{"hash_id", buy}, {"is_stock_sale", false}},
       {{"hash_id", Kind::Text},
        {"hash_ids", Kind::NumberTextList},
        {"child_hash_id", Kind::Text},
        {"shadow_child_hash_id", Kind::Text},
        {"child_hash_ids", Kind::NumberTextList},
        {"shadow_child_hash_ids", Kind::NumberTextList},
        {"defer_refresh", Kind::YesNo},
        {"is_stock_sale", Kind::YesNo}}},
      {"POST", "/api/mark-amortize", {{"hash_id", coffee}, {"amortize_flag", 12}},
       {{"hash_id", Kind::Text},
        {"hash_ids", Kind::NumberTextList},
        {"defer_refresh", Kind::YesNo},
        {"amortize_flag", Kind::Words}}},
      {"POST", "/api/mark-split", {{"hash_id", rent}, {"split_transaction", -100}},
       {{"hash_id", Kind::Text},
        {"hash_ids", Kind::NumberTextList},
        {"defer_refresh", Kind::YesNo},
        {"split_transaction", Kind::Words}}},
      {"POST", "/api/plaid/create-link-token", {{"environment", "sandbox"}}, {{"environment", Kind::Text}}, false},
      {"POST", "/api/plaid/exchange-public-token",
       {{"public_token", "p"}, {"environment", "sandbox"}, {"institution_id", "i"}, {"institution_name", "Bank"}},
       {{"public_token", Kind::Text},
        {"environment", Kind::Text},
        {"institution_id", Kind::Text},
        {"institution_name", Kind::Text}}},
      {"POST", "/api/plaid/connections/1/refresh", {{"days_back", 30}}, {{"days_back", Kind::Whole}}},
      {"DELETE", "/api/plaid/connections/1", json::object(), {}},
      {"POST", "/api/upload-transactions/finalize", {{"include_balance_steps", true}},
       {{"include_balance_steps", Kind::YesNo}}},
      {"POST", "/api/upload-transactions/preview",
       {{"head", upload_head},
        {"complete", true},
        {"file_name", "statement.csv"},
        {"account_type", "checking_account"},
        {"institution_name", "Chase"},
        {"field_mapping",
         {{"date_field", "Posting Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}}},
        {"date_order", "month_first"},
        {"sign_convention", ""}},
       {{"head", Kind::Text},
        {"complete", Kind::YesNo},
        {"file_name", Kind::Text},
        {"account_type", Kind::Text},
        {"institution_name", Kind::Text},
        {"field_mapping", Kind::Object},
        {"field_mapping.date_field", Kind::Text},
        // Read whether or not the rows are read by it.
        {"field_mapping.description_field", Kind::Text, {"account_type"}},
        {"date_order", Kind::Text},
        {"sign_convention", Kind::Text}}},
  };

  // Reads bring the derived tables up to date after the split, so that only
  // a request of the table could change them.
  ASSERT_EQ(served_->client().get("/api/data?profile_id=1").status, 200);
  ASSERT_EQ(served_->client().get("/api/forecast?profile_id=1").status, 200);
  const std::string before = stored_state();
  std::set<std::string> covered;
  int cells = 0, refusals = 0;
  for (const auto& route : routes) {
    const server::RouteSpec* spec = server::find_route(route.method, route.path);
    ASSERT_NE(spec, nullptr) << route.method << " " << route.path;
    covered.insert(std::string(spec->handler));
    const std::string key(spec->failure_key == server::FailureKey::None ? "message"
                                                                         : server::failure_key_name(spec->failure_key));
    std::vector<Member> members = route.members;
    // The request profile, read from the body when the query names none.
    const bool profile_member = route.profile_in_body &&
                                std::none_of(members.begin(), members.end(), [](const Member& m) {
                                  return m.field == "profile_id";
                                });
    if (profile_member) members.push_back({"profile_id", Kind::Whole});
    for (const auto& m : members) {
      for (const auto& probe : probes()) {
        // One list is enough for a member that takes no list, and the empty
        // one (no blank text, never the member left out).
        if (probe.value.is_array() && !is_list(m.kind) && &probe != &probes().front() && !probe.value.empty())
          continue;
        if (probe.value.is_null() && !m.required) continue;
        ++cells;
        auto field = refused_field(m.kind, probe, m.field);
        if (!field) continue;
        ++refusals;
        json body = route.body;
        for (const auto& d : m.drop) {
          auto ptr = pointer_of(d);
          if (body.contains(ptr)) body[ptr.parent_pointer()].erase(ptr.back());
        }
        body[pointer_of(m.field)] = probe.value;
        const bool in_query = m.field != "profile_id" && route.profile_in_body;
        Reply r = send(route.method, in_query ? route.path + "?profile_id=1" : route.path, body);
        const std::string what = fmt::format("{} {} {} as {}: {} {}", route.method, route.path, m.field, probe.name,
                                             r.status, r.text.substr(0, 300));
        EXPECT_EQ(r.status, 400) << what;
        ASSERT_TRUE(r.body.is_object()) << what;
        EXPECT_EQ(r.body.value("success", true), false) << what;
        EXPECT_TRUE(r.body.contains(key) && r.body[key].is_string()) << what;
        EXPECT_EQ(r.body.value("field", json()), json(*field)) << what;
      }
    }
  }
  // The query's JSON values: a value that is not what it must be is
  // refused naming it, where it was once dropped.
  auto query_refused = [&](const std::string& path, const std::string& field) {
    Reply r = served_->client().get(path);
    EXPECT_EQ(r.status, 400) << path << ": " << r.text.substr(0, 300);
    EXPECT_EQ(r.body.value("field", json()), json(field)) << path << ": " << r.text.substr(0, 300);
    ++cells;
    ++refusals;
  };
  for (const std::string route : {"/api/forecast?profile_id=1", "/api/forecast/custom-rows?profile_id=1",
                                  "/api/forecast/preset-growth-rates-series?profile_id=1&preset_scenario=Custom"}) {
    for (const char* v : {"abc", "%5B%22x%22%5D", "5", "true", "%22%7B%7D%22"})
      query_refused(route + "&scenario_selection=" + v, "scenario_selection");
    query_refused(route + "&scenario_selection=%7B%22move%22%3A%5B1%5D%7D", "scenario_selection.move");
  }
  for (const char* v : {"abc", "%7B%22x%22%3A1%7D", "5", "%22Rent%22"})
    query_refused(std::string("/api/forecast?profile_id=1&excluded_categories=") + v, "excluded_categories");
  for (const char* v : {"%5B%5B%22x%22%5D%5D", "%5Btrue%5D", "%5B%7B%7D%5D"})
    query_refused(std::string("/api/forecast?profile_id=1&excluded_categories=") + v, "excluded_categories[0]");

  // A profile id given that reads as none (a client's "undefined", an empty
  // field, "1.5"), on every route that acts on a profile, with nothing
  // beside it in the body: refused naming it before anything is stored,
  // where it once acted on profile 1.
  for (const auto& spec : server::route_index()) {
    if (spec.profile_rows == server::ProfileRows::None) continue;
    std::string path(spec.path);
    for (auto at = path.find('<'); at != std::string::npos; at = path.find('<'))
      path.replace(at, path.find('>', at) - at + 1, "1");
    for (const auto& method : spec.methods) {
      for (const char* id : {"abc", "", "1.5"}) {
        const std::string target = path + "?profile_id=" + id;
        Reply r = method == "GET" ? served_->client().get(target) : send(std::string(method), target, json::object());
        const std::string what = fmt::format("{} {}: {} {}", method, target, r.status, r.text.substr(0, 300));
        EXPECT_EQ(r.status, 400) << what;
        EXPECT_EQ(r.body.value("field", json()), json("profile_id")) << what;
        ++cells;
        ++refusals;
      }
    }
  }
  // The statement upload reads a form, whose profile is the query's alone.
  const std::string statement = "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
                                "DEBIT,04/02/2024,NEW BAKERY,-12.00,DEBIT_CARD,828.00,\n";
  for (const char* id : {"abc", "", "1.5"}) {
    Reply r = served_->client().post_form(std::string("/api/upload-transactions?profile_id=") + id,
                                          {{"institution_name", "Chase", "", ""},
                                           {"account_type", "checking_account", "", ""},
                                           {"file", statement, "statement.csv", "text/csv"}});
    EXPECT_EQ(r.status, 400) << id << ": " << r.text.substr(0, 300);
    EXPECT_EQ(r.body.value("field", json()), json("profile_id")) << id << ": " << r.text.substr(0, 300);
  }

  // Every route that reads a JSON body is in the table (the statement upload
  // reads a form).
  for (const auto& spec : server::route_index()) {
    const bool takes_body = std::any_of(spec.methods.begin(), spec.methods.end(),
                                        [](std::string_view m) { return m != "GET"; });
    const std::string handler(spec.handler);
    if (takes_body && handler != "upload_transactions") {
      EXPECT_TRUE(covered.count(handler)) << handler << " is not in the table";
    }
  }
  RecordProperty("cells", cells);
  RecordProperty("refusals", refusals);
  std::cout << "[kinds] " << routes.size() << " routes, " << cells << " cells, " << refusals << " refusals\n";

  // Nothing stored or deleted: the dimension, the custom row, the balance
  // rules, the settings, the marks and the categories are as they were.
  expect_same_lines(before, stored_state());
}

// A number where text belongs is read as its digits only by the members
// the README lists; null is the member left out.
TEST_F(RequestBodyKinds, NumbersAreReadAsTextOnlyWhereListedAndNullIsAMemberLeftOut) {
  // Custom rows: a category may be a number, a new row's vendor may not.
  ok("/api/forecast/custom-rows", {{"metric", "Expenses"}, {"vendor", "Gym"}, {"category", 987654}, {"id", "n1"}}, 1);
  EXPECT_EQ(cell("SELECT category FROM forecast_custom_rows WHERE profile_id = 1 AND id = 'n1'"), Value("987654"));
  Reply r = post("/api/forecast/custom-rows", {{"metric", "Expenses"}, {"vendor", 987654}, {"id", "n2"}}, 1);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, (json{{"success", false}, {"error", "vendor must be text, not a number"}, {"field", "vendor"}}));
  // An edit reads both as their digits.
  r = send("PATCH", "/api/forecast/custom-rows/n1?profile_id=1", {{"vendor", 42}, {"category", 7.5}});
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(cell("SELECT vendor || '|' || category FROM forecast_custom_rows WHERE profile_id = 1 AND id = 'n1'"),
            Value("42|7.5"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM forecast_custom_rows WHERE profile_id = 1 AND id = 'n2'"), 0);

  // Settings: the scenario's name may be a number, the birth date may not.
  ok("/api/forecast/ui-parameters", {{"preset_scenario", 987654}}, 1);
  EXPECT_EQ(served_->client().get("/api/forecast/ui-parameters?profile_id=1").body["parameters"]["preset_scenario"],
            "987654");
  r = post("/api/forecast/ui-parameters", {{"birthdate_ymd", 987654}}, 1);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["field"], "birthdate_ymd") << r.text;

  // Null is the member left out: the single id serves when the list is
  // null, and a transfer mark's null is no.
  const std::string grocer = hash("GROCER ON MAIN");
  json a = ok("/api/mark-transfer", {{"hash_ids", nullptr}, {"hash_id", grocer}, {"defer_refresh", true}});
  EXPECT_EQ(a["hash_id"], grocer);
  EXPECT_EQ(a["transfer_flag"], true);
  a = ok("/api/mark-transfer", {{"hash_id", grocer}, {"is_transfer", nullptr}, {"defer_refresh", true}});
  EXPECT_EQ(a["transfer_flag"], false);
  EXPECT_EQ(cell("SELECT is_transfer FROM all_actual_transactions WHERE profile_id = 1 AND hash_id = ?", grocer),
            Value(0));
}

}  // namespace
}  // namespace corvane::testing
