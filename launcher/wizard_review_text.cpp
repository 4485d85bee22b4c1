// The texts of the review step: the answers as a person gave them (the
// labels the steps showed, money as the pages show it) and the forecast line
// items of the rule preview, each said as a sentence.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>

#include "common/text.h"
#include "launcher/wizard_logic.h"
#include "launcher/wizard_values.h"

namespace corvane::wizard {

namespace {

constexpr const char* MINUS = "\u2212";

std::string text_of(const json& answers, const char* key) {
  const json* v = lookup(answers, key);
  return v ? plain_text(*v) : "";
}

// The answer when stored and not 0 (nor empty).
const json* stored_nonzero(const json& answers, const char* key) {
  const json* v = lookup(answers, key);
  if (!v) return nullptr;
  if (v->is_number() && v->get<double>() == 0) return nullptr;
  if (v->is_string() && v->get_ref<const std::string&>().empty()) return nullptr;
  return v;
}

std::string joined_list(const json* v, const std::vector<KeyLabel>& labels = {}) {
  std::string out;
  if (v && v->is_array()) {
    for (const auto& item : *v) {
      if (!out.empty()) out += ", ";
      out += label_of(labels, item);
    }
  } else if (v && v->is_string()) {
    out = v->get<std::string>();
  }
  return out.empty() ? "(none)" : out;
}

// Money as the pages show it: "$2,500", "−$30,000" (an amount that rounds
// to nothing has no sign).
std::string money_text(double amount) {
  const std::string whole = dollars(std::fabs(amount));
  return (amount < 0 && whole != "0" ? MINUS : "") + ("$" + whole);
}

// A stored amount as money; a value that is no number as it was stored.
std::string money_of(const json& v) {
  if (auto n = json_number(v)) return money_text(*n);
  return plain_text(v);
}
std::string money_of(const json* v, double fallback) { return v ? money_of(*v) : money_text(fallback); }

// "1 year", "3 years"; a value that is no whole number as it was stored.
std::string years_of(const json* v, long long fallback) {
  const std::optional<long long> n = v ? json_whole(*v) : std::optional<long long>(fallback);
  if (!n) return plain_text(*v) + " years";
  return *n == 1 ? "1 year" : fmt::format("{} years", *n);
}

// A rate in percent, every number with at least one decimal (0.0, 2.5, 3.25),
// whether it was stored as a whole number or not.
std::string rate_text(const json& v) {
  if (v.is_number()) return plain_text(json(v.get<double>()));
  return plain_text(v);
}

// A rule's year: the plan's last year is named, not shown as its token.
std::string year_text(const std::string& year) { return year == "@end_year" ? "the plan's end" : year; }

// The default rules' market rates, which the setup's answers replace: the
// flat inflation of a forecast and the seed rules' stock and bond returns.
constexpr int DEFAULT_INFLATION_PCT = 2;
constexpr int DEFAULT_STOCKS_PCT = 7;
constexpr int DEFAULT_BONDS_PCT = 4;

std::string counted(long long n, const char* one, const char* many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

}  // namespace

std::vector<std::string> review_summary(const json& answers, const std::vector<std::string>& dimension_keys) {
  std::vector<std::string> l;
  l.emplace_back("Setup Basics");
  l.push_back("  \u2022 Country: " + text_of(answers, "country"));
  l.push_back("  \u2022 Currency: " + text_of(answers, "currency"));
  l.push_back("  \u2022 Name (profile label): " + text_of(answers, "display_name"));
  if (const json* b = lookup(answers, "birthday"); b && b->is_object()) {
    if (const json* year = stored_nonzero(*b, "year")) {
      // As much of the date as was given: 3/14/1990, 3/1990 or 1990.
      const json* month = stored_nonzero(*b, "month");
      const json* day = stored_nonzero(*b, "day");
      std::string date = plain_text(*year);
      if (month && day) date = fmt::format("{}/{}/{}", plain_text(*month), plain_text(*day), date);
      else if (month) date = fmt::format("{}/{}", plain_text(*month), date);
      l.push_back("  \u2022 Birthday: " + date);
    }
  }

  l.emplace_back("");
  l.emplace_back("Income");
  l.push_back("  \u2022 Primary source: " + text_of(answers, "primary_income_source"));
  l.push_back("  \u2022 Other sources: " + joined_list(lookup(answers, "secondary_income_sources")));
  l.push_back("  \u2022 Variability: " + label_of(INCOME_VARIABILITIES(), json(text_of(answers, "income_variability"))));

  l.emplace_back("");
  l.emplace_back("Life stage");
  const json* owns = lookup(answers, "currently_owns_home");
  const bool own = owns && owns->is_boolean() && owns->get<bool>();
  const json* count = lookup(answers, "current_dependents_count");
  const std::optional<long long> dependents = count ? json_whole(*count) : std::optional<long long>(0);
  l.push_back(fmt::format("  \u2022 Currently: {}, {}", own ? "you own your home" : "you rent",
                          dependents ? (*dependents == 0 ? std::string("no dependents")
                                                         : counted(*dependents, "dependent", "dependents"))
                                     : plain_text(*count) + " dependents"));
  if (const json* ages = lookup(answers, "current_dependent_ages"); ages && ages->is_array()) {
    const json* costs = lookup(answers, "current_dependent_annual_costs");
    const json* fallback = lookup(answers, "current_dependent_annual_cost");
    for (std::size_t i = 0; i < ages->size(); ++i) {
      json cost = fallback ? *fallback : json(30000.0);
      if (costs && costs->is_array() && i < costs->size() && !(*costs)[i].is_null()) cost = (*costs)[i];
      l.push_back(fmt::format("    - Dependent {}: age {}, {} a year until age 18", i + 1, plain_text((*ages)[i]),
                              money_of(cost)));
    }
  }
  const json* contributing = lookup(answers, "currently_contributing_retirement");
  l.push_back(std::string("  \u2022 Currently contributing to retirement: ") +
              (contributing && contributing->is_boolean() && contributing->get<bool>() ? "Yes" : "No"));

  l.emplace_back("");
  l.emplace_back("Future life stage");
  l.push_back("  \u2022 Future housing: " + label_of(FUTURE_HOUSING_PLANS(), json(text_of(answers, "future_housing_plan"))));
  if (const json* m = lookup(answers, "future_mortgage_monthly"))
    l.push_back(fmt::format("  \u2022 Mortgage estimate: {}/mo, buying in {}", money_of(*m),
                            years_of(lookup(answers, "future_housing_purchase_offset_years"), 3)));
  if (const json* r = lookup(answers, "future_rent_monthly"))
    l.push_back(fmt::format("  \u2022 Rent estimate: {}/mo", money_of(*r)));
  const json* lo = lookup(answers, "future_dependents_min");
  const json* hi = lookup(answers, "future_dependents_max");
  l.push_back(fmt::format("  \u2022 Future dependents: {}\u2013{}", lo ? plain_text(*lo) : std::string("0"),
                          hi ? plain_text(*hi) : std::string("0")));
  if (hi && json_number(*hi).value_or(0) > 0)
    l.push_back(fmt::format("  \u2022 Future child cost: {} a year each, the first in {}",
                            money_of(lookup(answers, "future_child_annual_cost"), 17000),
                            years_of(lookup(answers, "future_first_child_offset_years"), 2)));
  l.push_back("  \u2022 Retirement-contribution changes considered: " +
              joined_list(lookup(answers, "future_retirement_changes"), RETIREMENT_CHANGES()));

  l.emplace_back("");
  l.emplace_back("Goals & risk");
  l.push_back("  \u2022 Primary goal: " + text_of(answers, "primary_goal"));
  const json* age = stored_nonzero(answers, "goal_target_age");
  const json* year = stored_nonzero(answers, "goal_target_year");
  std::string target = "(none)";
  if (age && year) target = fmt::format("age {} (year {})", plain_text(*age), plain_text(*year));
  else if (age) target = "age " + plain_text(*age);
  else if (year) target = "year " + plain_text(*year);
  l.push_back("  \u2022 Goal target: " + target);
  l.push_back("  \u2022 Risk tolerance: " + text_of(answers, "risk_tolerance"));
  l.emplace_back("");

  const json* inflation = lookup(answers, "override_inflation_pct");
  const json* stocks = lookup(answers, "override_stocks_pct");
  const json* bonds = lookup(answers, "override_bonds_pct");
  if (inflation || stocks || bonds) {
    // Each rate as it then acts: what it changes, and the default rate it
    // replaces; one left blank keeps that default.
    auto line = [](const char* name, const json* given, const std::string& acts, const std::string& kept) {
      return given ? fmt::format("  \u2022 {}: {}% a year, {}", name, rate_text(*given), acts)
                   : fmt::format("  \u2022 {}: not given, so {}", name, kept);
    };
    const std::string inflation_rate = inflation ? rate_text(*inflation) : std::string();
    l.emplace_back("Market overrides (Custom preset only)");
    l.push_back(line("Inflation", inflation,
                     fmt::format("so what grows with inflation (the Other expenses line, for one) grows {}% a year "
                                 "instead of {}%",
                                 inflation_rate, DEFAULT_INFLATION_PCT),
                     fmt::format("what grows with inflation keeps growing {}% a year", DEFAULT_INFLATION_PCT)));
    l.push_back(line("Stock returns", stocks,
                     fmt::format("earned by the Stocks investment income instead of {}%", DEFAULT_STOCKS_PCT),
                     fmt::format("the Stocks investment income keeps earning {}% a year", DEFAULT_STOCKS_PCT)));
    l.push_back(line("Bond returns", bonds,
                     fmt::format("earned by the Bonds investment income instead of {}%", DEFAULT_BONDS_PCT),
                     fmt::format("the Bonds investment income keeps earning {}% a year", DEFAULT_BONDS_PCT)));
    l.emplace_back("");
  }

  l.emplace_back("Actuals pairing");
  l.push_back("  \u2022 Method: " + label_of(ACTUALS_METHODS(), json(text_of(answers, "actuals_method"))));
  const json* days = lookup(answers, "plaid_days_back");
  const std::optional<long long> day_count = days ? json_whole(*days) : std::optional<long long>(730);
  l.push_back("  \u2022 Days back: " +
              (day_count ? days_label(static_cast<int>(*day_count)) : plain_text(*days)));

  l.emplace_back("");
  l.emplace_back("Scenario dimensions");
  std::string names;
  for (const auto& k : dimension_keys) {
    std::string name = k;
    for (const auto& axis : AXIS_CATALOG())
      if (axis.key == k) name = axis.label;
    names += (names.empty() ? "" : ", ") + name;
  }
  l.push_back("  \u2022 " + (names.empty() ? std::string("(none)") : names));

  l.emplace_back("");
  l.emplace_back(RULES_HEADING);
  l.emplace_back("  Loading preview\u2026");
  return l;
}

namespace {

std::string field(const json& rule, const char* key) {
  const json* v = lookup(rule, key);
  return v ? plain_text(*v) : std::string();
}

// What one scenario option means for the person ("you rent"); an option of
// a dimension the review does not know by name is said with the axis label.
std::string condition(const std::string& key, const json& option) {
  const std::string value = plain_text(option);
  const std::string v = text::lower(text::strip(value));
  if (key == "future_housing") {
    if (v == "rent") return "you rent";
    if (v == "own") return "you buy a home";
  } else if (key == "current_housing") {
    if (v == "rent") return "you rent now";
    if (v == "own") return "you own your home now";
  } else if (key == "future_children") {
    if (auto n = json_whole(option.is_string() ? json(text::strip(value)) : option)) {
      if (*n == 0) return "you have no more children";
      return "you have " + counted(*n, "more child", "more children");
    }
  } else if (key == "current_children") {
    if (auto n = json_whole(option.is_string() ? json(text::strip(value)) : option))
      return "you have " + counted(*n, "dependent", "dependents") + " now";
  } else if (key == "retirement_change") {
    if (v == "contribute more") return "you contribute more to retirement";
    if (v == "contribute less") return "you contribute less to retirement";
    if (v == "contribute same") return "you keep your retirement contributions the same";
  } else if (key == "income_variability") {
    if (v == "stable income") return "your income is stable";
    if (v == "variable income") return "your income varies";
  } else if (key == "primary_income_source") {
    return "your main income is " + value;
  } else if (key == "risk_tolerance") {
    return "your risk tolerance is " + value;
  }
  std::string name = key;
  for (const auto& axis : AXIS_CATALOG())
    if (axis.key == key) name = axis.label;
  for (char& c : name)
    if (c == '_') c = ' ';
  return fmt::format("{} is {}", name, value);
}

// The scenarios a rule applies in: "in every scenario", or "when you rent
// and you have 2 more children".
std::string scope_of(const json& rule) {
  std::string when;
  if (const json* dims = lookup(rule, "dimensions"); dims && dims->is_object()) {
    // json objects iterate in ascending key order.
    for (auto it = dims->begin(); it != dims->end(); ++it)
      when += (when.empty() ? "" : " and ") + condition(it.key(), *it);
  }
  return when.empty() ? "in every scenario" : "when " + when;
}

// "Rent (Housing)"; the category alone when the line has no name of its own.
std::string item_name(const json& rule) {
  const std::string category = field(rule, "category");
  const std::string child = field(rule, "child");
  if (child.empty()) return category.empty() ? std::string("A line item") : category;
  return category.empty() ? child : fmt::format("{} ({})", child, category);
}

std::optional<double> amount_of(const json& rule) {
  const json* amount = lookup(rule, "amount");
  if (!amount || !amount->is_number()) return std::nullopt;
  return amount->get<double>();
}

// How a line moves from one year to the next: the year before's amount and
// the growth rate on top of inflation, as the forecast reads it.
std::string growth_of(const json& rule) {
  const json* g = lookup(rule, "growth_rate");
  const double rate = g ? json_number(*g).value_or(0) : 0;
  if (rate == 0) return "growing with inflation";
  return fmt::format("growing {}% a year {} inflation", rate_text(json(std::fabs(rate))),
                     rate > 0 ? "above" : "below");
}

// "in 2026" or "from 2028 to the plan's end".
std::string years_of_rule(const json& rule) {
  const std::string from = field(rule, "from"), to = field(rule, "to");
  if (from == to || to.empty()) return "in " + year_text(from);
  return fmt::format("from {} to {}", year_text(from), year_text(to));
}

// A line's first-year rule followed by the rule that carries it on: the
// same line in the same scenarios, from the year after.
bool carries_on(const json& first, const json& next) {
  if (!amount_of(first) || amount_of(next)) return false;
  for (const char* k : {"category", "child"})
    if (field(first, k) != field(next, k)) return false;
  const json* a = lookup(first, "dimensions");
  const json* b = lookup(next, "dimensions");
  const json none = json::object();
  if ((a ? *a : none) != (b ? *b : none)) return false;
  const auto to = json_whole(json(field(first, "to")));
  const auto from = json_whole(json(field(next, "from")));
  return to && from && *from == *to + 1;
}

std::string edit_line(const json& rule) {
  std::string path = field(rule, "parameter_path");
  // A line without a name of its own ends its path with an empty step.
  const std::string empty_step = " \u2192 ";
  while (path.size() >= empty_step.size() && path.compare(path.size() - empty_step.size(), empty_step.size(), empty_step) == 0)
    path.erase(path.size() - empty_step.size());
  return "      Edit in: " + path;
}

// The line items of a rule preview: each line as one sentence (its first
// year and the rule that carries it on together) with where to edit it,
// for the first 40 lines.
void line_item_lines(const json& rules, std::vector<std::string>& l) {
  if (rules.empty()) {
    l.emplace_back("  (No additional line items for these answers.)");
    return;
  }
  std::vector<std::pair<const json*, const json*>> items;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i + 1 < rules.size() && carries_on(rules[i], rules[i + 1])) {
      items.emplace_back(&rules[i], &rules[i + 1]);
      ++i;
    } else {
      items.emplace_back(&rules[i], nullptr);
    }
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(items.size(), 40); ++i) {
    const json& rule = *items[i].first;
    const json* then = items[i].second;
    std::string what;
    if (auto amount = amount_of(rule)) {
      what = fmt::format("{} a year {}", money_text(*amount), years_of_rule(rule));
      if (then)
        what += fmt::format(", then {} to {}", growth_of(*then), year_text(field(*then, "to")));
      else if (field(rule, "from") != field(rule, "to") && !field(rule, "to").empty())
        what += ", " + growth_of(rule);
    } else {
      what = fmt::format("{}, the year before's amount {}", years_of_rule(rule), growth_of(rule));
    }
    l.push_back(fmt::format("  \u2022 {}: {}, {}", item_name(rule), what, scope_of(rule)));
    l.push_back(edit_line(rule));
  }
  if (items.size() > 40) l.push_back(fmt::format("  \u2026 and {} more line items", items.size() - 40));
}

// The market-rate rules the seed leaves in force, each with the rate it
// sets; the seed removes those of an earlier setup that these answers leave
// out, so none listed means none stays.
void market_rate_lines(const json& rules, std::vector<std::string>& l) {
  l.emplace_back("");
  l.emplace_back(MARKET_RATE_RULES_HEADING);
  if (rules.empty()) {
    l.emplace_back("  (None: the seed removes the market-rate rules an earlier setup stored.)");
    return;
  }
  for (const json& rule : rules) {
    const std::string id = field(rule, "id");
    std::string name = field(rule, "category");
    if (id == "setup_override_inflation") name = "Inflation";
    else if (id == "setup_override_stocks") name = "Stock returns";
    else if (id == "setup_override_bonds") name = "Bond returns";
    if (name.empty()) name = "A market rate";
    const json* growth = lookup(rule, "growth_rate");
    l.push_back(fmt::format("  \u2022 {}: {}% a year {}", name, growth ? rate_text(*growth) : std::string("0.0"),
                            years_of_rule(rule)));
    l.push_back(edit_line(rule));
  }
}

}  // namespace

std::vector<std::string> rule_lines(const std::optional<json>& answer) {
  std::vector<std::string> l;
  if (!json_success(answer)) {
    l.emplace_back("  (Could not load rule preview.)");
    return l;
  }
  auto list_of = [&](const char* key) {
    const json* v = lookup(*answer, key);
    return v && v->is_array() ? *v : json::array();
  };
  line_item_lines(list_of("rules"), l);
  // A server that lists no market-rate rules says nothing of them.
  if (const json* rates = lookup(*answer, "override_rules"); rates && rates->is_array())
    market_rate_lines(*rates, l);
  return l;
}

}  // namespace corvane::wizard
