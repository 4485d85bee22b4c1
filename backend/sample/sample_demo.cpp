/*
 * Builds the demo rules from fixed constants and stores them, with the matching scenario
 * dimensions, for one profile. Each line of income or cost goes through small builders that start
 * from rule_head, so each rule carries the same origin tag and is scoped to one option.
 * _write_sample_demo_rules swaps the finished list into the live rules while holding the lock, and
 * _seed_scenario_dimensions writes the option table to the database. Rules and dimensions take
 * their option texts from the same header arrays, which is what lets a rule match a stored option.
 */
#include "sample/sample_demo.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "appstate/setup_tables.h"
#include "common/sqlite.h"
#include "common/text.h"

namespace corvane::sample {

namespace {

using forecast::Json;

std::string year_text(int year) { return std::to_string(year); }

// A forecast source names its metric in lower case with "_" for blanks.
std::string source_metric(std::string_view metric) {
  std::string out = text::lower(metric);
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

// What a rule applies to and which line it fills: dim_key and option give the scope, the other
// three the target. Callers fill it by position with five strings, so reordering the fields would
// mix them up without a compile error.
struct Line {
  std::string dim_key;
  std::string option;
  std::string metric;
  std::string category;
  std::string child;
};

// The part shared by fixed and growth rules. The source_origin set here is what
// _write_sample_demo_rules later searches for to drop the previous demo rules.
Json rule_head(const std::string& id, const Line& line) {
  Json rule = Json::object();
  rule["id"] = id;
  rule["source_origin"] = SAMPLE_DEMO_ORIGIN;
  rule["ignore"] = false;
  rule["dimensions"] = Json::object({{line.dim_key, line.option}});
  rule["mode"] = "absolute_growth";
  return rule;
}

// The bounds are text because "to" can hold a marker such as "@end_year" as well as a year.
Json target(const Line& line, const std::string& from, const std::string& to) {
  Json t = Json::object();
  t["metric"] = line.metric;
  t["category"] = line.category;
  t["child"] = line.child;
  t["period_type"] = "year";
  t["from"] = from;
  t["to"] = to;
  t["ignore"] = false;
  return t;
}

// The amount into that one year.
Json fixed_rule(const std::string& id, const Line& line, int year, double amount) {
  Json rule = rule_head(id, line);
  // Equal bounds keep the amount to a single year.
  rule["target"] = target(line, year_text(year), year_text(year));
  rule["source"] = Json::object({{"table", "fixed"}, {"amount", amount}});
  rule["op_mode"] = "growth_rate";
  rule["op_value"] = 0;
  return rule;
}

// The line of the year before, grown by `rate` percent, from `from` to `to`.
Json growth_rule(const std::string& id, const Line& line, int from, const std::string& to, double rate) {
  Json rule = rule_head(id, line);
  rule["target"] = target(line, year_text(from), to);
  Json source = Json::object();
  source["table"] = "forecast";
  // The source spells the metric differently from the target: "Expenses" there is "expenses" here.
  source["metric"] = source_metric(line.metric);
  source["category"] = line.category;
  source["child"] = line.child;
  source["agg"] = "sum";
  source["period_type"] = "year";
  // Both bounds are the offset -1, so each year reads the one before it. A 30000 seed at 2 percent
  // gives 30600, then 31212.
  source["from"] = "-1";
  source["to"] = "-1";
  rule["source"] = std::move(source);
  rule["op_mode"] = "growth_rate";
  rule["op_value"] = rate;
  return rule;
}

// A fixed first year followed by growth from the next year to `to`.
void line_item(Json& out, const std::string& prefix, const Line& line, int start, double amount,
               const std::string& to, double rate) {
  // The growth rule needs a year to read from, so the seed fills `start` and growth begins at
  // start + 1; overlapping them would target the first year twice.
  out.push_back(fixed_rule(prefix + "_seed", line, start, amount));
  out.push_back(growth_rule(prefix + "_growth", line, start + 1, to, rate));
}

// Markers written into a rule's "to" unchanged, in place of a fixed year.
const std::string END_YEAR = "@end_year";
const std::string RETIREMENT = "@retirement";

}  // namespace

// Works on code points rather than bytes, so a letter outside ASCII is tested and kept whole.
std::string _slug(std::string_view input) {
  std::u32string out;
  for (char32_t c : text::to_u32(text::lower(input))) {
    if (text::is_letter_or_digit(c)) {
      out.push_back(c);
    } else if (c == U'-' || c == U'+' || text::is_space(c)) {
      if (out.empty() || out.back() != U'_') out.push_back(U'_');
    }
  }
  // Input without a letter or digit ends here as an empty string. Otherwise " Buy a Home " has
  // become "_buy_a_home_", and b = 1, e = 10 cut out the 10 characters of "buy_a_home".
  std::size_t b = out.find_first_not_of(U'_');
  if (b == std::u32string::npos) return std::string();
  std::size_t e = out.find_last_not_of(U'_');
  return text::from_u32(std::u32string_view(out).substr(b, e - b + 1));
}

forecast::ScenarioSelection _default_sample_selection() {
  forecast::ScenarioSelection sel;
  // front() needs a non-empty option list, which both demo dimensions have.
  for (const auto& d : SAMPLE_DIMENSIONS) sel[std::string(d.dim_key)] = std::string(d.options.front());
  return sel;
}

std::vector<forecast::ScenarioDimension> _dimension_definitions() {
  std::vector<forecast::ScenarioDimension> out;
  for (std::size_t i = 0; i < SAMPLE_DIMENSIONS.size(); ++i) {
    const auto& d = SAMPLE_DIMENSIONS[i];
    forecast::ScenarioDimension dim;
    dim.dim_key = d.dim_key;
    dim.label = d.label;
    dim.position = static_cast<std::int64_t>(i);
    for (std::size_t j = 0; j < d.options.size(); ++j) {
      forecast::ScenarioOption opt;
      opt.value = d.options[j];
      opt.label = d.options[j];
      opt.position = static_cast<std::int64_t>(j);
      dim.options.push_back(std::move(opt));
    }
    out.push_back(std::move(dim));
  }
  return out;
}

Json build_sample_demo_rules(int y) {
  // Dimensions and options are picked by index, so reordering the header arrays would attach rules
  // to the wrong option. Index 0 of each option list is left out because it has no rules.
  const std::string plan(SAMPLE_DIMENSIONS[0].dim_key);
  const std::string outlook(SAMPLE_DIMENSIONS[1].dim_key);
  // Rule ids grow from these prefixes, for example "sample_plan_buy_a_home_mortgage_seed";
  // renaming an option therefore changes its ids.
  auto plan_prefix = [](std::string_view option) { return "sample_plan_" + _slug(option); };
  auto outlook_prefix = [](std::string_view option) { return "sample_outlook_" + _slug(option); };
  const std::string home(LIFE_PLAN_OPTIONS[1]), family(LIFE_PLAN_OPTIONS[2]), business(LIFE_PLAN_OPTIONS[3]),
      rental(LIFE_PLAN_OPTIONS[4]), worst(OUTLOOK_OPTIONS[1]), best(OUTLOOK_OPTIONS[2]);

  Json out = Json::array();

  // Buy a Home: the mortgage from the purchase year on.
  line_item(out, plan_prefix(home) + "_mortgage", {plan, home, "Expenses", "Housing", "Mortgage"},
            y + HOME_PURCHASE_OFFSET_YEARS, HOME_MORTGAGE_MONTHLY * 12.0, END_YEAR, HOME_MORTGAGE_GROWTH_RATE);

  // Start a Family: two children, each costing from its birth year through
  // the year it turns 18.
  const int births[] = {y + CHILD_1_OFFSET_YEARS, y + CHILD_2_OFFSET_YEARS};
  // With y = 2025 the births are 2027 and 2029; the first child is seeded in 2027 and grows from
  // 2028 through 2045. The number in the child name keeps the two lines apart, so each growth rule
  // reads its own child.
  for (int i = 0; i < 2; ++i) {
    std::string n = std::to_string(i + 1);
    line_item(out, plan_prefix(family) + "_child" + n, {plan, family, "Expenses", "Childcare", "Child " + n},
              births[i], CHILD_ANNUAL_COST, year_text(births[i] + CHILD_AGE_OUT), CHILD_COST_GROWTH_RATE);
  }

  // Start a Business: a start-up cost, then income from the next year until retirement.
  out.push_back(fixed_rule(plan_prefix(business) + "_biz_startup", {plan, business, "Expenses", "Business", "Startup Costs"},
                           y + BUSINESS_OFFSET_YEARS, BUSINESS_STARTUP_COST));
  // With y = 2025 the start-up cost falls in 2026, the income seed in 2027 and its growth starts
  // in 2028.
  line_item(out, plan_prefix(business) + "_biz_income", {plan, business, "Income", "Other", "Business Income"},
            y + BUSINESS_OFFSET_YEARS + 1, BUSINESS_INCOME_ANNUAL, RETIREMENT, BUSINESS_INCOME_RATE);

  // Buy a Rental Property: a down payment, then rent income from the next year.
  out.push_back(fixed_rule(plan_prefix(rental) + "_rental_down",
                           {plan, rental, "Expenses", "Housing", "Rental Down Payment"}, y + RENTAL_OFFSET_YEARS,
                           RENTAL_DOWN_PAYMENT));
  line_item(out, plan_prefix(rental) + "_rental_income", {plan, rental, "Income", "Other", "Rental Income"},
            y + RENTAL_OFFSET_YEARS + 1, RENTAL_INCOME_ANNUAL, END_YEAR, RENTAL_INCOME_RATE);

  // Outlooks, in display order: Worst before Best.
  line_item(out, outlook_prefix(worst) + "_higher_costs", {outlook, worst, "Expenses", "Other", "Higher Living Costs"},
            y + 1, WORST_HIGHER_COSTS_ANNUAL, END_YEAR, WORST_HIGHER_COSTS_RATE);
  line_item(out, outlook_prefix(best) + "_career_growth", {outlook, best, "Income", "Other", "Career Growth"}, y + 1,
            BEST_CAREER_GROWTH_ANNUAL, RETIREMENT, BEST_CAREER_GROWTH_RATE);
  // 2 mortgage, 4 child, 3 business, 3 rental and 2 + 2 outlook rules make 16.
  return out;
}

int _write_sample_demo_rules(const forecast::ProfileRef& profile, int current_year,
                             const forecast::OptionalPath& seed_path, const forecast::OptionalPath& live_path) {
  // Held from before the load until after the save, so another holder of this lock cannot change
  // the rules in between.
  forecast::LiveRulesLock lock(live_path);
  forecast::ensure_base_seed_rules_in_live(profile, seed_path, live_path);
  Json data = forecast::load_parameters(profile, seed_path, live_path);
  if (!data["live_parameters"].is_array()) data["live_parameters"] = Json::array();
  // Removing before appending makes a repeated call replace the demo rules instead of doubling
  // them.
  forecast::remove_rules_by_source_origin(data, SAMPLE_DEMO_ORIGIN);
  Json rules = build_sample_demo_rules(current_year);
  const int count = static_cast<int>(rules.size());
  for (Json& r : rules) data["live_parameters"].push_back(std::move(r));
  if (!forecast::save_live_parameters(data, profile, live_path))
    throw forecast::RuleFileError("could not write the Sample demo rules for profile " + profile.id_text() +
                                  " to the live rule file");
  return count;
}

void _seed_scenario_dimensions(db::Connection& conn, std::int64_t profile_id) {
  appstate::ensure_setup_tables(conn);

  // Inside the caller's transaction a savepoint keeps a failure of this call
  // from leaving half of it behind; otherwise a transaction of its own.
  const bool outer = conn.in_transaction();
  // Stays empty when the caller already has a transaction open, since SQLite does not nest BEGIN.
  std::optional<db::Transaction> tx;
  if (outer)
    conn.exec("SAVEPOINT seed_scenario_dimensions");
  else
    tx.emplace(conn);
  try {
    std::vector<appstate::ScenarioDimension> dims;
    for (const auto& d : SAMPLE_DIMENSIONS) {
      appstate::ScenarioDimension& dim = dims.emplace_back();
      dim.dim_key = d.dim_key;
      dim.label = d.label;
      for (std::string_view o : d.options) dim.options.push_back({.value = std::string(o), .label = std::string(o)});
    }
    appstate::replace_scenario_dimensions(conn, profile_id, dims);
  } catch (...) {
    // ROLLBACK TO undoes the work but leaves the savepoint open, hence the RELEASE after it. A
    // failure of this clean-up is swallowed so that the original exception reaches the caller.
    if (outer) {
      try {
        conn.exec("ROLLBACK TO seed_scenario_dimensions; RELEASE seed_scenario_dimensions");
      } catch (...) {
      }
    }
    throw;
  }
  if (outer) {
    conn.exec("RELEASE seed_scenario_dimensions");
    // Releasing the savepoint does not end the outer transaction; this does, so the caller has no
    // transaction left to commit afterwards.
    conn.exec("COMMIT");
  } else {
    tx->commit();
  }
}

}  // namespace corvane::sample
