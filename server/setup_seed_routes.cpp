#include "server/setup_seed_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "appstate/forecast_ui_parameters.h"
#include "appstate/setup_tables.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "common/name_limit.h"
#include "common/text.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "forecast/guided_setup_rules.h"
#include "forecast/scenario_dimensions.h"
#include "sample/initialize_db.h"
#include "server/db_pool.h"
#include "server/failure_cause.h"
#include "server/forecast_settings.h"
#include "server/hooks.h"
#include "server/profile_rows.h"
#include "server/scenario_dimension_routes.h"
#include "server/scenario_selection.h"
#include "server/setup_values.h"
#include "server/state.h"

namespace corvane::server {

namespace {

using forecast::Json;

// What each answer the setup reads is (SetupAnswers).
enum class AnswerKind { Text, YesNo, Whole, Number, TextList, WholeList, NumberList, Object };

struct AnswerKey {
  const char* key;
  AnswerKind kind;
};

constexpr AnswerKey kAnswerKinds[] = {
    {"country", AnswerKind::Text},
    {"currency", AnswerKind::Text},
    {"display_name", AnswerKind::Text},
    {"birthday", AnswerKind::Object},
    {"primary_income_source", AnswerKind::Text},
    {"secondary_income_sources", AnswerKind::TextList},
    {"income_variability", AnswerKind::Text},
    {"currently_owns_home", AnswerKind::YesNo},
    {"current_dependents_count", AnswerKind::Whole},
    {"current_dependent_ages", AnswerKind::WholeList},
    {"current_dependent_annual_costs", AnswerKind::NumberList},
    {"current_dependent_annual_cost", AnswerKind::Number},
    {"currently_contributing_retirement", AnswerKind::YesNo},
    {"future_housing_plan", AnswerKind::Text},
    {"future_housing_purchase_offset_years", AnswerKind::Whole},
    {"future_mortgage_monthly", AnswerKind::Number},
    {"future_rent_monthly", AnswerKind::Number},
    {"future_dependents_min", AnswerKind::Whole},
    {"future_dependents_max", AnswerKind::Whole},
    {"future_child_annual_cost", AnswerKind::Number},
    {"future_first_child_offset_years", AnswerKind::Whole},
    {"future_child_spacing_years", AnswerKind::Whole},
    {"future_child_start_offsets", AnswerKind::WholeList},
    {"future_retirement_changes", AnswerKind::TextList},
    {"primary_goal", AnswerKind::Text},
    {"goal_target_age", AnswerKind::Whole},
    {"goal_target_year", AnswerKind::Whole},
    {"trajectory_assignments", AnswerKind::Object},
    {"risk_tolerance", AnswerKind::Text},
    {"override_inflation_pct", AnswerKind::Number},
    {"override_stocks_pct", AnswerKind::Number},
    {"override_bonds_pct", AnswerKind::Number},
    {"actuals_method", AnswerKind::Text},
    {"plaid_days_back", AnswerKind::Whole},
    {"extras", AnswerKind::Object},
};

// Every answer the setup reads is read by its kind (named "answers.<key>"),
// so that one of the wrong kind is refused before anything is read or
// stored. The two lists of texts also take one text of items between
// commas.
void check_answer_kinds(const json& a) {
  for (const auto& [key, kind] : kAnswerKinds) {
    const json& v = member_of(a, key);
    const std::string field = std::string("answers.") + key;
    switch (kind) {
      case AnswerKind::Text: (void)opt_text(a, key); break;
      case AnswerKind::YesNo: (void)opt_bool(a, key); break;
      case AnswerKind::Whole: (void)opt_int(a, key); break;
      case AnswerKind::Number: (void)opt_float(a, key); break;
      case AnswerKind::TextList: (void)text_items(v, field); break;
      case AnswerKind::WholeList:
      case AnswerKind::NumberList:
        if (const json* list = read_inside("answers", [&] { return list_member(a, key); }))
          for (std::size_t i = 0; i < list->size(); ++i) {
            const std::string entry = fmt::format("{}[{}]", field, i);
            if (kind == AnswerKind::WholeList)
              (void)whole_number_value((*list)[i], entry);
            else
              (void)number_value((*list)[i], entry);
          }
        break;
      case AnswerKind::Object: (void)read_inside("answers", [&] { return object_member(a, key); }); break;
    }
  }
  if (const json* birthday = object_member(a, "birthday"))
    read_inside("answers.birthday", [&] {
      for (const char* part : {"year", "month", "day"}) (void)whole_number_member(*birthday, part);
    });
}

// The answers of a body: the empty object when absent or null; refused when
// they are no object or one of them is of the wrong kind.
const json& answers_of(const json& body) {
  static const json kEmpty = json::object();
  const json* a = object_member(body, "answers");
  if (!a) return kEmpty;
  check_answer_kinds(*a);
  return *a;
}

// ---- the axis table ----

struct Axis {
  std::string_view key;
  std::string_view label;
};

constexpr Axis kAxes[] = {
    {"current_children", "Current Dependents"},
    {"future_children", "Number of Children"},
    {"current_housing", "Current Housing"},
    {"future_housing", "Future Housing"},
    {"retirement_change", "Retirement Contribution Change"},
    {"income_variability", "Income Variability"},
    {"primary_income_source", "Primary Income Source"},
    {"risk_tolerance", "Risk Tolerance"},
};

const Axis* find_axis(std::string_view key) {
  for (const auto& a : kAxes)
    if (a.key == key) return &a;
  return nullptr;
}

bool is_children_axis(std::string_view key) { return key == "current_children" || key == "future_children"; }

std::string kids_label(std::int64_t n) {
  if (n == 0) return "No Kids";
  if (n == 1) return "1 Kid";
  return fmt::format("{} Kids", n);
}

// A count answer: absent or blank gives 0.
std::int64_t count_answer(const json& answers, const char* key) { return opt_int(answers, key).value_or(0); }

std::string folded(const json& v) { return text::lower(trimmed_text(v)); }

// A list answer (its kind checked by check_answer_kinds): a list as it was
// sent, a text split at commas (text_items); none when absent.
json list_answer(const json& answers, const char* key) {
  const json& v = member_of(answers, key);
  if (v.is_array()) return v;
  return text_items(v, std::string("answers.") + key).value_or(std::vector<std::string>{});
}

// The option values of one axis (children axes: counts in decimal digits).
std::vector<std::string> axis_values(std::string_view key, const json& answers) {
  std::vector<std::string> out;
  if (key == "current_children") {
    std::int64_t n = count_answer(answers, "current_dependents_count");
    if (n >= 0) out.push_back(std::to_string(std::min(n, MAX_SETUP_DEPENDENTS)));
  } else if (key == "future_children") {
    const std::int64_t lo = count_answer(answers, "future_dependents_min");
    const std::int64_t hi = count_answer(answers, "future_dependents_max");
    std::int64_t a = std::min(lo, hi), b = std::max(lo, hi);
    // No fewer than none, no more than the cap, both ends included.
    a = std::clamp<std::int64_t>(a, 0, MAX_SETUP_DEPENDENTS);
    b = std::clamp<std::int64_t>(b, 0, MAX_SETUP_DEPENDENTS);
    for (std::int64_t n = a; n <= b; ++n) out.push_back(std::to_string(n));
  } else if (key == "current_housing") {
    out.push_back(opt_bool(answers, "currently_owns_home").value_or(0) ? "Own" : "Rent");
  } else if (key == "future_housing") {
    std::string plan = folded(member_of(answers, "future_housing_plan"));
    if (plan == "rent" || plan == "either") out.push_back("Rent");
    if (plan == "own" || plan == "either") out.push_back("Own");
  } else if (key == "retirement_change") {
    for (const json& item : list_answer(answers, "future_retirement_changes")) {
      std::string c = folded(item);
      if (c == "more") out.push_back("Contribute More");
      else if (c == "same") out.push_back("Contribute Same");
      else if (c == "less") out.push_back("Contribute Less");
    }
  } else if (key == "income_variability") {
    std::string v = folded(member_of(answers, "income_variability"));
    if (v == "stable") out.push_back("Stable Income");
    else if (v == "varies") out.push_back("Variable Income");
  } else if (key == "primary_income_source") {
    if (auto t = opt_text(answers, "primary_income_source")) out.push_back(*t);
  } else if (key == "risk_tolerance") {
    if (auto t = opt_text(answers, "risk_tolerance")) out.push_back(title_case(*t));
  }
  return out;
}

std::string axis_value_label(std::string_view key, const std::string& value) {
  if (!is_children_axis(key)) return value;
  return kids_label(integer_text(value).value_or(0));
}

// The picked axis keys of a body, normalised, in order of first appearance.
std::vector<std::string> picked_axes(const json& body) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const char* list_key : {"scenario_axes", "sub_scenario_axes", "dimensions"}) {
    // Axis keys are texts, a number read as its digits.
    for (const auto& raw : cleaned_text_list(member_of(body, list_key), list_key, NumberText::Read)
                               .value_or(std::vector<std::string>{})) {
      std::string key = normalize_dim_key(raw);
      if (!key.empty() && seen.insert(key).second) keys.push_back(std::move(key));
    }
  }
  return keys;
}

// The answers the rules are generated from: the current dependents capped
// like the projection.
Json rule_answers(const json& answers) {
  json capped = answers;
  if (auto n = opt_int(answers, "current_dependents_count"); n && *n > MAX_SETUP_DEPENDENTS)
    capped["current_dependents_count"] = MAX_SETUP_DEPENDENTS;
  return forecast_json(capped);
}

// The rules the answers and the projected dimensions generate, for the rule
// preview and the seed alike. Throws when they cannot be made.
Json generated_rules(const Json& dims, const json& answers) {
  const auto& generate = hooks().generate_guided_setup_rules;
  return generate ? generate(rule_answers(answers), dims)
                  : forecast::generate_all_guided_setup_rules(rule_answers(answers), dims);
}

Selection first_options(const std::vector<forecast::ScenarioDimension>& dims) {
  Selection s;
  for (const auto& d : dims)
    if (!d.options.empty()) s[d.dim_key] = d.options.front().value;
  return forecast::normalize_selection(s);
}

// The market-rate overrides of the answers, in the order they are stored.
struct GrowthOverride {
  const char* answer;
  std::string_view metric, category, base_id;
  forecast::MarketRate rate;
};
constexpr GrowthOverride kGrowthOverrides[] = {
    {"override_inflation_pct", "Expenses", "Other", "inflation", forecast::MarketRate::Inflation},
    {"override_stocks_pct", "Investments Net Income", "Stocks", "stocks", forecast::MarketRate::Stocks},
    {"override_bonds_pct", "Investments Net Income", "Bonds", "bonds", forecast::MarketRate::Bonds},
};

// One market-rate override rule.
Json growth_override_rule(std::string_view metric, std::string_view category, double growth_pct,
                          std::string_view base_id) {
  std::string source_metric = text::lower(metric);
  std::replace(source_metric.begin(), source_metric.end(), ' ', '_');
  return {
      {"id", fmt::format("setup_override_{}", base_id)},
      {"mode", "absolute_growth"},
      {"target",
       {{"metric", metric},
        {"category", category},
        {"child", ""},
        {"period_type", "year"},
        {"from", std::to_string(clock::current_year())},
        {"to", "@end_year"},
        {"ignore", false}}},
      {"source",
       {{"table", "forecast"},
        {"metric", source_metric},
        {"category", category},
        {"child", ""},
        {"agg", "sum"},
        {"period_type", "year"},
        {"from", "-1"},
        {"to", "-1"}}},
      {"op_mode", "growth_rate"},
      {"op_value", growth_pct},
      {"ignore", false},
  };
}

// The market-rate rules a seed of these answers leaves in force: one for
// each override answer that reads as a number (a seed removes the earlier
// setup's rule of every other), in the order they are stored.
Json override_rules(const json& answers) {
  Json out = Json::array();
  for (const auto& o : kGrowthOverrides)
    if (auto growth = opt_float(answers, o.answer))
      out.push_back(growth_override_rule(o.metric, o.category, *growth, o.base_id));
  return out;
}

// ---- previews ----

void setup_preview(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const Json dims = wizard_dimensions_from_payload(body);
  const auto fdims = forecast::dimensions_from_json(dims);
  json combos = json::array();
  for (const auto& sel : forecast::cartesian_selections(fdims, forecast::MAX_TOTAL_COMBINATIONS)) {
    combos.push_back({{"scenario_key", forecast::scenario_key(sel)},
                      {"label", forecast::selection_label(sel, fdims)},
                      {"selection", selection_json(sel)}});
  }
  send_json(res, {{"success", true},
                  {"dimensions", server_json(dims)},
                  {"combinations", std::move(combos)},
                  {"dimension_count", dims.size()},
                  {"total_combinations", forecast::combination_count(fdims)}});
}

void setup_preview_rules(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const json& answers = answers_of(body);
  const Json dims = wizard_dimensions_from_payload(body);
  const Json rules = generated_rules(dims, answers);
  send_json(res, {{"success", true},
                  {"rule_count", rules.size()},
                  {"rules", server_json(forecast::summarize_generated_rules(rules))},
                  {"override_rules", server_json(forecast::summarize_generated_rules(override_rules(answers)))}});
}

// ---- seed ----

// The seed's profile: the body's `profile_id` when present and not 0, else
// the active profile when not 0, else 1. Throws when it does not convert.
std::int64_t seed_profile_id(const json& body) {
  if (auto pid = whole_number_member(body, "profile_id"); pid && *pid != 0) return *pid;
  const std::int64_t active = active_profile_id();
  return active != 0 ? active : 1;
}

// Renames the profile after the display name (a suffix _2, _3 ... when
// another profile has that name in any letter case); the Sample profile
// keeps its name. Returns the new name when one was set. Failures reach the
// caller, whose transaction they end.
std::optional<std::string> rename_profile(db::Connection& conn, std::int64_t pid, const std::string& display) {
  if (display.empty()) return std::nullopt;
  auto sample = sample_profile_id(conn);
  if (sample && *sample == pid) return std::nullopt;
  const std::set<std::string> names = folded_profile_names(conn);
  const std::string own = folded_profile_name(sample::profile_name(conn, pid));
  std::string target = display;
  if (names.count(folded_profile_name(target)) && folded_profile_name(target) != own)
    target = first_free_suffixed_name(display, names);
  conn.execute("UPDATE profiles SET name = ? WHERE id = ?", target, pid);
  return target;
}

std::string json_list_text(const json& answers, const char* key) { return dump_json(list_answer(answers, key)); }

std::string json_object_text(const json& v) { return v.is_object() ? dump_json(v) : "{}"; }

void store_answers(db::Connection& conn, std::int64_t pid, const json& a) {
  conn.execute("INSERT OR IGNORE INTO user_preferences (profile_id, setup_complete) VALUES (?, 0)", pid);
  auto text = [&](const char* k) { return Value(opt_text(a, k)); };
  auto boolean = [&](const char* k) { return Value(opt_bool(a, k)); };
  auto whole = [&](const char* k) { return Value(opt_int(a, k)); };
  auto real = [&](const char* k) { return Value(opt_float(a, k)); };
  conn.execute_values(
      "UPDATE user_preferences SET country = ?, currency = ?, display_name = ?, primary_income_source = ?, "
      "secondary_income_sources_json = ?, income_variability = ?, currently_owns_home = ?, "
      "current_dependents_count = ?, currently_contributing_retirement = ?, future_housing_plan = ?, "
      "future_dependents_min = ?, future_dependents_max = ?, future_retirement_changes_json = ?, primary_goal = ?, "
      "goal_target_year = ?, risk_tolerance = ?, trajectory_assignments_json = ?, override_inflation_pct = ?, "
      "override_stocks_pct = ?, override_bonds_pct = ?, plaid_days_back = ?, actuals_method = ?, "
      "setup_complete = 1, setup_completed_at = CURRENT_TIMESTAMP, extras_json = ?, "
      "updated_at = CURRENT_TIMESTAMP WHERE profile_id = ?",
      {text("country"), text("currency"), text("display_name"), text("primary_income_source"),
       Value(json_list_text(a, "secondary_income_sources")), text("income_variability"),
       boolean("currently_owns_home"), whole("current_dependents_count"),
       boolean("currently_contributing_retirement"), text("future_housing_plan"), whole("future_dependents_min"),
       whole("future_dependents_max"), Value(json_list_text(a, "future_retirement_changes")),
       text("primary_goal"), whole("goal_target_year"), text("risk_tolerance"),
       Value(json_object_text(member_of(a, "trajectory_assignments"))), real("override_inflation_pct"),
       real("override_stocks_pct"), real("override_bonds_pct"), whole("plaid_days_back"), text("actuals_method"),
       Value(json_object_text(member_of(a, "extras"))), Value(pid)});
}

// "YYYY-MM-DD" of the birthday answer (its members checked whole numbers),
// month and day clamped into the calendar (missing: 1); none when it has no
// year or one beyond four digits.
std::optional<std::string> birth_date(const json& birthday) {
  if (!birthday.is_object()) return std::nullopt;
  const auto year = whole_number_member(birthday, "year");
  const auto month = whole_number_member(birthday, "month").value_or(1);
  const auto day = whole_number_member(birthday, "day").value_or(1);
  if (!year || *year < 1 || *year > 9999) return std::nullopt;
  const unsigned m = static_cast<unsigned>(std::clamp<std::int64_t>(month, 1, 12));
  const auto last = std::chrono::year_month_day_last(std::chrono::year(static_cast<int>(*year)) /
                                                     std::chrono::month(m) / std::chrono::last);
  const unsigned d = static_cast<unsigned>(std::clamp<std::int64_t>(day, 1, static_cast<unsigned>(last.day())));
  return fmt::format("{:04d}-{:02d}-{:02d}", *year, m, d);
}

// Sets one column (a name of this file, never of the request) of the
// profile's forecast settings row; a new row holds only it.
void store_forecast_setting(db::Connection& conn, std::int64_t pid, std::string_view column, const Value& value) {
  conn.execute_values(fmt::format("INSERT INTO forecast_ui_parameters (profile_id, {0}, updated_at) "
                                  "VALUES (?, ?, CURRENT_TIMESTAMP) ON CONFLICT(profile_id) DO UPDATE SET "
                                  "{0} = excluded.{0}, updated_at = CURRENT_TIMESTAMP",
                                  column),
                      {Value(pid), value});
}

// The birthday answer as the profile's birth date; a birthday without a
// year leaves the stored one as it is. Failures reach the caller.
void store_birth_date(db::Connection& conn, std::int64_t pid, const json& answers) {
  if (auto ymd = birth_date(member_of(answers, "birthday")))
    store_forecast_setting(conn, pid, "birthdate_ymd", Value(*ymd));
}

// The inflation answer becomes the forecast's inflation setting (the one the
// Forecast page shows and changes), clamped as the forecast reads it; an
// answer that does not read leaves the setting as it was.
//
// Without that answer, an inflation setting that is still the one an earlier
// setup's answer made (its answer, or its inflation rule, which this seed
// removes) is cleared, so that the forecast runs at the default rate again; a
// setting the person chose since stays. Call it before the answers are
// overwritten.
void store_inflation(db::Connection& conn, std::int64_t pid, const json& answers) {
  auto as_setting = [](double pct) { return std::clamp(pct, 0.0, 100.0); };
  if (auto pct = opt_float(answers, "override_inflation_pct")) {
    store_forecast_setting(conn, pid, "inflation_pct", Value(as_setting(*pct)));
    return;
  }
  const auto saved = conn.scalar("SELECT inflation_pct FROM forecast_ui_parameters WHERE profile_id = ?", pid);
  if (!saved || !(saved->is_double() || saved->is_int())) return;
  const double setting = saved->is_int() ? static_cast<double>(saved->as_int()) : saved->as_double();
  std::vector<double> earlier;
  if (auto answer = conn.scalar("SELECT override_inflation_pct FROM user_preferences WHERE profile_id = ?", pid);
      answer && (answer->is_double() || answer->is_int()))
    earlier.push_back(answer->is_int() ? static_cast<double>(answer->as_int()) : answer->as_double());
  if (auto rule = forecast::setup_inflation_pct(forecast::ProfileRef(pid), live_rules_path())) earlier.push_back(*rule);
  for (double pct : earlier)
    if (std::fabs(as_setting(pct) - setting) <= 1e-9 * std::max(1.0, std::fabs(setting))) {
      conn.execute("UPDATE forecast_ui_parameters SET inflation_pct = NULL, updated_at = CURRENT_TIMESTAMP "
                   "WHERE profile_id = ?",
                   pid);
      return;
    }
}


// The profile's rule document as the seed leaves it: each override rule of
// the answers upserted, then the rules of origin "guided_setup" replaced by
// the generated ones. Hold the live file's lock.
Json seeded_rules(const forecast::ProfileRef& profile, const json& answers, const Json& generated) {
  Json data = forecast::load_parameters(profile, seed_rules_path(), live_rules_path());
  // An override left out goes: the earlier setup's rule of it no longer holds.
  for (const auto& o : kGrowthOverrides)
    if (!opt_float(answers, o.answer)) forecast::remove_market_rate_rules(data, o.rate);
  for (const Json& rule : override_rules(answers)) data = forecast::upsert_live_parameter(std::move(data), rule);
  if (!data["live_parameters"].is_array()) data["live_parameters"] = Json::array();
  forecast::remove_rules_by_source_origin(data, forecast::GUIDED_SETUP_ORIGIN);
  for (const Json& r : generated) data["live_parameters"].push_back(r);
  return data;
}

// 400 for a seed whose body cannot be read as JSON: read as empty, it would
// clear the profile's answers and dimensions and mark the setup complete.
bool refused_unreadable_seed(const Request& req, httplib::Response& res) {
  if (auto bad = unreadable_json_body(req)) {
    send_json(res, {{"success", false}, {"message", bad->message}, {"field", bad->field}}, 400);
    return true;
  }
  if (!req.declares_json() && !text::trim_ascii(req.raw().body).empty()) {
    send_failure(res, FailureKey::Message, 400,
                 "The setup answers must be sent as JSON (Content-Type: application/json); nothing was stored.");
    return true;
  }
  return false;
}

// A cause as the seed's answer words it: after a colon, ending in a full stop.
std::string seed_cause(const ClassifiedFailure& cause) {
  std::string why = cause_after_colon(cause);
  if (!why.empty() && why.back() != '.') why += '.';
  return why;
}

// The answer of a seed of which nothing was stored: its rules could not be
// made, or its transaction failed and was rolled back. `part` names what it
// was storing when the transaction failed (empty: the commit, or before the
// transaction). 507 for a full disk, else 500 with the log line's id.
void send_nothing_stored(httplib::Response& res, std::string_view part, std::exception_ptr failure) {
  const ClassifiedFailure cause = classify_failure(failure);
  std::string message = "The setup was not saved, and nothing of it was stored";
  message += part.empty() ? ": " + seed_cause(cause) : fmt::format(". {}: {}", part, seed_cause(cause));
  json answer = {{"success", false}, {"message", std::move(message)}};
  if (!cause.disk_full) answer["failure_id"] = log_server_fault("POST /api/setup/seed", failure);
  send_json(res, answer, cause.disk_full ? 507 : 500);
}

// The seed stores what it can in three writes, each whole or not at all:
//  1. one database transaction: the profile's new name, the answers, the
//     inflation setting, the birth date, the scenario dimensions and the
//     saved selection;
//  2. one replacement of the live rule file: the profile's partition under
//     its new name, with the market-rate rules and the generated rules;
//  3. the forecast rebuilt from those rules and saved in one transaction.
// The rules are made before anything is stored, so rules that cannot be
// made leave everything as it was. A failure of 1 stores nothing; a failure
// of 2 or 3 leaves what the writes before it stored, and the answer says
// which parts were not stored (a repeat of the seed stores them all again).
void setup_seed(const Request& req, httplib::Response& res) {
  if (refused_unreadable_seed(req, res)) return;
  const json& body = object_body(req);
  const std::int64_t pid = seed_profile_id(body);
  // A body the seed cannot read is refused before anything is stored.
  const json& answers = answers_of(body);
  const Json dims = wizard_dimensions_from_payload(body);
  const std::vector<forecast::ScenarioDimension> fdims = forecast::dimensions_from_json(dims);
  const std::filesystem::path db = request_db_path();
  // The display name becomes the profile's name, bounded as every name is.
  const std::string display = scalar_text(member_of(answers, "display_name"), "answers.display_name");
  if (auto why = text::refused_profile_name(display)) throw HttpFailure(400, *why);

  Json generated;
  try {
    generated = generated_rules(dims, answers);
  } catch (...) {
    send_nothing_stored(res, "The forecast rules could not be made from the answers", std::current_exception());
    return;
  }
  // Rules the rule file could not hold are refused before anything is stored.
  try {
    forecast::LiveRulesLock lock(live_rules_path());
    const forecast::ProfileRef profile(pid);
    forecast::check_live_parameters(seeded_rules(profile, answers, generated), profile, live_rules_path());
  } catch (const forecast::RuleFileLimitError& refused) {
    send_failure(res, FailureKey::Message, 400, refused.what());
    return;
  } catch (const std::exception&) {
    // What fails here fails again below, where it is answered.
  }

  std::optional<std::string> new_name;
  std::string profile_name;
  bool renamed = false;  // the profile's name changed
  {
    auto lease = lease_connection();
    db::Connection& conn = *lease;
    // What the transaction is storing, for the answer when it fails.
    std::string_view storing;
    try {
      appstate::ensure_setup_tables(conn);
      appstate::ensure_forecast_ui_parameters_schema(conn);
      db::Transaction tx(conn);
      storing = "The profile's new name could not be stored";
      const std::string old_name = sample::profile_name(conn, pid);
      new_name = rename_profile(conn, pid, display);
      profile_name = new_name ? *new_name : old_name;
      renamed = new_name && *new_name != old_name;
      storing = "The answers could not be stored";
      store_inflation(conn, pid, answers);  // reads the earlier answers
      store_answers(conn, pid, answers);
      storing = "The birth date could not be stored";
      store_birth_date(conn, pid, answers);
      storing = "The scenario dimensions could not be stored";
      replace_scenario_dimensions(conn, pid, fdims);
      store_scenario_selection(conn, pid, first_options(fdims));
      storing = {};
      tx.commit();
    } catch (const BodyShapeError&) {
      throw;
    } catch (...) {
      send_nothing_stored(res, storing, std::current_exception());
      return;
    }
  }

  // The override and generated rules, stored in one write that also labels
  // the profile's partition with its new name; then the profile's forecast
  // rebuilt from them and saved. Either failing, the answer says what was
  // not stored and why (507 for a full disk).
  const forecast::ProfileRef profile(pid, profile_name);
  std::size_t rules_written = 0;
  std::exception_ptr rules_failed, forecast_failed;
  try {
    forecast::LiveRulesLock lock(live_rules_path());
    forecast::store_live_parameters(seeded_rules(profile, answers, generated), profile, live_rules_path());
    rules_written = generated.size();
  } catch (...) {
    rules_failed = std::current_exception();
  }
  try {
    refresh_forecast_for_profile(pid, db);
    forecast::ForecastService::get(pid, db)->save();
  } catch (...) {
    forecast_failed = std::current_exception();
  }

  json answer = {{"profile_id", pid},
                 {"dimensions_seeded", fdims.size()},
                 {"scenarios_seeded", forecast::combination_count(fdims)},
                 {"rules_written", rules_written}};
  if (!rules_failed && !forecast_failed) {
    answer["success"] = true;
    send_json(res, answer);
    return;
  }
  std::string message = "The setup answers and scenario dimensions were saved.";
  bool disk_full = false;
  auto say = [&](std::string_view what, std::exception_ptr failure) {
    if (!failure) return;
    const ClassifiedFailure cause = classify_failure(failure);
    disk_full = disk_full || cause.disk_full;
    std::string why = seed_cause(cause);
    // A rule-file failure's own text begins with what it did not do.
    constexpr std::string_view kRulesNotSaved = "The forecast rules were not saved: ";
    if (why.starts_with(kRulesNotSaved)) why.erase(0, kRulesNotSaved.size());
    message += fmt::format(" {}: {}", what, why);
    const std::string id = log_server_fault("POST /api/setup/seed", failure);
    if (!answer.contains("failure_id") && !cause.disk_full) answer["failure_id"] = id;
  };
  say(renamed ? "The forecast rules, and the profile's new name in the rule file, were not stored"
               : "The forecast rules were not stored",
      rules_failed);
  say("The forecast was not rebuilt and saved", forecast_failed);
  answer["success"] = false;
  answer["message"] = message;
  send_json(res, answer, disk_full ? 507 : 500);
}

}  // namespace

forecast::Json wizard_dimensions_from_payload(const json& body) {
  const json& answers = answers_of(body);
  Json out = Json::array();
  for (const std::string& key : picked_axes(body)) {
    const Axis* axis = find_axis(key);
    if (!axis) continue;
    const auto values = axis_values(key, answers);
    if (values.empty()) continue;
    // An answer given twice ("more", "More") is one option, as a dimension
    // holds each value once.
    Json options = Json::array();
    std::set<std::string> listed;
    for (const auto& v : values)
      if (listed.insert(v).second) options.push_back({{"value", v}, {"label", axis_value_label(key, v)}});
    out.push_back({{"dim_key", key}, {"label", axis->label}, {"options", std::move(options)}});
    if (out.size() >= static_cast<std::size_t>(forecast::MAX_DIMENSIONS)) break;
  }
  return out;
}

void register_setup_seed_routes() {
  bind_handler("setup_preview", setup_preview);
  bind_handler("setup_preview_rules", setup_preview_rules);
  bind_handler("setup_seed", setup_seed);
}

}  // namespace corvane::server
