// The rebuild of a profile's user forecast from its rules: the year span of
// the rules, blank tables, each rule applied in turn, the yield-on-balance
// rules applied in a second pass over a simulated investment balance, and
// the table guarantee that every forecast read relies on.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <numeric>
#include <set>
#include <typeinfo>

#include <fmt/format.h>

#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_engine_internal.h"
#include "forecast/forecast_engine_rules_internal.h"
#include "forecast/forecast_parameters.h"
#include "forecast/preset_scenario_rates.h"

namespace corvane::forecast {

using namespace engine_detail;
using namespace std::chrono;

bool engine_detail::rule_is_ignored(const Json& rule) {
  return truth_value(member(rule, "ignore")) || truth_value(member(member(rule, "target"), "ignore"));
}

bool engine_detail::is_yield_on_balance_rule(const Json& rule) {
  const Json& target = member(rule, "target");
  if (fold(value_text(member(rule, "mode"))) != "absolute_growth") return false;
  if (!is_investment_metric(fold(value_text(member(target, "metric"))))) return false;
  std::string period = fold(value_text(member(target, "period_type")));
  if (!period.empty() && period != "year") return false;
  if (fold(value_text(member(member(rule, "source"), "metric"))) != "balance") return false;
  std::string op = fold(value_text(member(rule, "op_mode")));
  return op.empty() || op == "growth_rate" || op == "rate_of_return";
}

namespace {

// A rule's target key as a year: tokens resolved; none when it does not
// begin with four digits, when its token resolves outside the plan years, or
// when the year itself lies outside them.
std::optional<std::int64_t> rule_year(const ForecastEngine& engine, const Json& value) {
  try {
    auto y = leading_year(engine._resolve_period_key_tokens(value_text(value), "year"));
    if (!y) return std::nullopt;
    auto [lo, hi] = engine._plan_year_window();
    if (*y < lo || *y > hi) return std::nullopt;
    return y;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The name of the kind of a rule's failure, for the skip warning.
std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const ForecastRuleError*>(&e)) return "ForecastRuleError";
  if (dynamic_cast<const PeriodTokenError*>(&e)) return "PeriodTokenError";
  if (dynamic_cast<const db::DbError*>(&e)) return "DatabaseError";
  return "Error";
}

std::string rule_id_repr(const Json& rule) {
  const Json& id = member(rule, "id");
  if (id.is_null()) return "(no id)";
  return fmt::format("'{}'", value_text(id));
}

void warn_skipped(const Json& rule, std::int64_t profile_id, const std::exception& e) {
  std::string line = fmt::format("Forecast rule {} skipped during rebuild (profile {}): {}: {}\n", rule_id_repr(rule),
                                 profile_id, error_kind(e), e.what());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The blank year table: one row per year with an empty line item.
Table blank_year_table(std::int64_t start_year, std::int64_t end_year) {
  Table t = ForecastEngine::_empty_year_df();
  if (end_year >= start_year) t.reserve(static_cast<std::size_t>(end_year - start_year + 1));
  for (std::int64_t y = start_year; y <= end_year; ++y)
    t.add_row({Value(y), Value(std::string()), Value(std::string()), Value(std::string()), Value(0.0)});
  return t;
}

}  // namespace

// ---- year span and blank tables -----------------------------------------------------

std::pair<std::int64_t, std::int64_t> ForecastEngine::_extract_rule_year_bounds(const Json& rules) const {
  std::int64_t first = current_year_, last = end_year_;
  if (!rules.is_array()) return {first, last};
  for (const auto& rule : rules) {
    // A deleted (ignored) rule writes nothing: its years do not widen the
    // forecast, so deleting a rule gives back the forecast before it.
    if (rule_is_ignored(rule)) continue;
    // Market-rate rules set rates and write no line: their years (from the
    // year of the setup) widen nothing either.
    if (market_rate_rule(rule)) continue;
    const Json& target = member(rule, "target");
    for (const char* key : {"from", "to"}) {
      if (auto y = rule_year(*this, member(target, key))) {
        first = std::min(first, *y);
        last = std::max(last, *y);
      }
    }
  }
  return {first, last};
}

ForecastTables ForecastEngine::_create_blank_forecast_dfs(std::int64_t start_year, std::int64_t end_year) const {
  ForecastTables out;
  out.by_year = blank_year_table(start_year, end_year);
  out.by_day = _materialize_day_from_year_table(out.by_year);
  sanitize_in_place(out.by_day);
  if (out.by_day.empty()) out.by_day = _empty_day_df();
  return out;
}

void ForecastEngine::_initialize_user_forecast_tables_blank(std::int64_t start_year, std::int64_t end_year) {
  ForecastTables blank = _create_blank_forecast_dfs(start_year, end_year);
  Table year_tagged = _tag_user_forecast_df_with_context(blank.by_year);
  Table day_tagged = _tag_user_forecast_df_with_context(blank.by_day);
  write_forecast_partitions(*this, {{&year_tagged, USER_FORECAST_BY_YEAR_TABLE,
                                     {"profile_id", "year", "type", "category", "child"}},
                                    {&day_tagged, USER_FORECAST_BY_DAY_TABLE,
                                     {"profile_id", "day", "type", "category", "child"}}});
}

// ---- payload of a rule --------------------------------------------------------------

Json ForecastEngine::_rule_to_payload(const Json& rule) {
  Json payload = Json::object();
  if (!rule.is_object()) return payload;
  if (rule.contains("mode")) payload["mode"] = rule["mode"];
  payload["exclusive"] = false;

  const Json& t = member(rule, "target");
  Json target = Json::object();
  target["metric"] = member(t, "metric");
  const Json& period = member(t, "period_type");
  target["period_type"] = trimmed_text(period).empty() ? Json("year") : period;
  target["from"] = member(t, "from");
  const Json& to = member(t, "to");
  target["to"] = trimmed_text(to).empty() ? member(t, "from") : to;
  target["category"] = member(t, "category");
  const Json& child = member(t, "child");
  target["child"] = trimmed_text(child).empty() ? member(rule, "id") : child;
  payload["target"] = std::move(target);

  if (rule.contains("source")) payload["source"] = rule["source"];
  for (const char* key : {"value", "op_mode", "op_value", "percentage_mode"})
    if (rule.contains(key)) payload[key] = rule[key];
  if (rule.contains("negative")) payload["negative"] = truth_value(rule["negative"]);
  return payload;
}

// ---- the rebuild --------------------------------------------------------------------

namespace {

// The working tables of a rebuild: the year table in working form while it
// is in the item layout, as a table otherwise; the month table handed to
// each rule.
struct RebuildTables {
  std::optional<YearWork> work;
  bool sort_pending = false;
  Table by_year;
  Table by_day;
  // `by_day` holds months that month rules set (or the stored months): the
  // month tables are made keeping those that still add up to their year.
  bool months_set = false;

  Table months_of(const ForecastEngine& engine, const Table& year_table) const {
    return months_set ? materialize_keeping_months(engine, year_table, by_day)
                      : engine._materialize_day_from_year_table(year_table);
  }

  Table year_table() {
    if (!work) return by_year;
    if (sort_pending) {
      work->sort();
      sort_pending = false;
    }
    return work->to_table();
  }
  // The working year table in working form, sorted, when it is in the
  // item layout.
  std::optional<YearWork> take_work() {
    if (work && sort_pending) work->sort();
    sort_pending = false;
    std::optional<YearWork> out = std::move(work);
    work.reset();
    return out;
  }
  void set_year_table(Table t) {
    if (ForecastEngine::_is_new_schema(t)) {
      work.emplace(t);
      sort_pending = false;
      by_year = Table();
    } else {
      work.reset();
      by_year = std::move(t);
    }
  }
};

}  // namespace

namespace {

// A regular rule of a rebuild, its payload read once.
struct PreparedRule {
  const Json* rule = nullptr;
  Json payload;
  std::optional<RulePayload> p;  // none: reading the payload failed with `error`
  std::exception_ptr error;
};

// The rules prepared in list order. The vector is never grown past its
// first size, so the payloads the read fields point into stay in place.
std::vector<PreparedRule> prepare_rules(const ForecastEngine& engine, const std::vector<const Json*>& rules) {
  std::vector<PreparedRule> out(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    PreparedRule& r = out[i];
    r.rule = rules[i];
    r.payload = ForecastEngine::_rule_to_payload(*rules[i]);
    try {
      r.p = read_rule_payload(engine, r.payload);
    } catch (...) {
      r.error = std::current_exception();
    }
  }
  return out;
}

// One rule on the working tables; the tables are unchanged when it throws.
// `precedence`: the rule's list position when rules are applied out of
// their list order.
void apply_rule(ForecastEngine& engine, RebuildTables& tables, const PreparedRule& rule, InflationByYear& inflation,
                std::optional<std::int32_t> precedence) {
  if (rule.error) std::rethrow_exception(rule.error);
  const RulePayload& p = *rule.p;
  if (tables.work) {
    if (p.period_type == "year") {
      const std::string type = ForecastEngine::_normalize_type_from_metric(p.metric);
      const auto a = engine._period_to_range(p.period_type, p.from);
      const auto b = engine._period_to_range(p.period_type, p.to);
      if (type.empty())
        throw ForecastRuleError(
            "target.metric must be Income, Expenses, or Investments Net Income for the new forecast schema");
      apply_year_item_rule(engine, *tables.work, p, std::min(sys_days(a.first), sys_days(b.first)),
                           std::max(sys_days(a.second), sys_days(b.second)), type, inflation, precedence);
      tables.sort_pending = true;
      return;
    }
    // A month or day rule works on the month table of the year table built
    // so far, so that it keeps what the earlier rules wrote (the months
    // earlier month rules set included).
    Table by_year = tables.year_table();
    Table by_day = tables.months_of(engine, by_year);
    ForecastTables out =
        apply_rule_to_tables(engine, p, std::move(by_year), std::move(by_day), false, false, inflation);
    // A day that is not the first of a month holds no month row: the rule
    // changes nothing (its empty year table is no forecast to go on with).
    if (out.by_year.empty()) return;
    tables.set_year_table(std::move(out.by_year));
    tables.by_day = std::move(out.by_day);
    tables.months_set = true;
    return;
  }
  // Copies: the working tables stay as they are when the rule throws.
  ForecastTables out = apply_rule_to_tables(engine, p, tables.by_year, tables.by_day, false, false, inflation);
  tables.set_year_table(std::move(out.by_year));
  tables.by_day = std::move(out.by_day);
}

// ---- what year rules read and write -------------------------------------------------

// Years of the working year table that a rule writes (of its one line:
// type, category, child) or reads (of the lines its source selects: metric,
// category filter, child).
struct YearCells {
  std::string type, category, child;  // a write (`child` of a read: empty for every child)
  LineClass line_class = LineClass::Other;  // a write: the class of its type
  std::array<bool, 4> classes{};            // a read: the line classes its metric sums
  CategoryFilter categories;                // a read
  std::int64_t first = 0, last = 0;         // years, both included
};

bool reads_line(const YearCells& r, const YearCells& w) {
  if (!r.classes[static_cast<std::size_t>(w.line_class)] || !r.categories.matches(w.category)) return false;
  return r.child.empty() || r.child == w.child;
}

bool meets(const std::vector<YearCells>& reads, const std::optional<YearCells>& write) {
  if (!write) return false;
  for (const auto& r : reads)
    if (r.first <= write->last && write->first <= r.last && reads_line(r, *write)) return true;
  return false;
}

// The year rows a year rule of the item layout writes; none for a rule the
// application would refuse.
std::optional<YearCells> written_cells(const ForecastEngine& engine, const RulePayload& p) {
  try {
    YearCells w;
    w.type = ForecastEngine::_normalize_type_from_metric(p.metric);
    if (w.type.empty()) return std::nullopt;
    w.line_class = source_line_class(w.type);
    w.category = p.category;
    w.child = p.child;
    const auto a = engine._period_to_range(p.period_type, p.from);
    const auto b = engine._period_to_range(p.period_type, p.to);
    w.first = std::min(year_of(a.first), year_of(b.first));
    w.last = std::max(year_of(a.second), year_of(b.second));
    return w;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The source of a year rule of the item layout as the application reads it:
// its table ("forecast", "actuals", "fixed"), fields and years. None for a
// rule without a source (a fixed amount) or one the application would refuse.
struct YearSource {
  SourceFields fields;
  SourceYears years;
  bool growth = false;
};
std::optional<YearSource> year_source(const ForecastEngine& engine, const RulePayload& p,
                                      const std::optional<YearCells>& written) {
  if (!written || (p.mode != "percentage_of" && p.mode != "absolute_growth")) return std::nullopt;
  try {
    YearSource s;
    s.fields = read_source_fields(p, "year");
    s.growth = p.mode == "absolute_growth";
    if (s.growth) {
      if (s.fields.period_type != "year" || s.fields.table == "fixed") return std::nullopt;
      const auto [from, to] = growth_source_keys(s.fields, written->first);
      std::tie(s.years.first, s.years.last) = source_window(engine, from, to);
    } else {
      if (!p.value) return std::nullopt;
      s.years = share_source_years(engine, p, s.fields, written->first, written->last);
    }
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The forecast years a year rule's source reads from the working table.
std::vector<YearCells> read_cells(const YearSource& s) {
  std::vector<YearCells> out;
  const SourceFields& f = s.fields;
  auto cells = [&](std::int64_t first, std::int64_t last) {
    YearCells c;
    // As YearWork::series sums a metric: income, expenses, investment
    // income, or income and expenses for any other metric.
    const bool investment = is_investment_metric(f.metric);
    c.classes[static_cast<std::size_t>(LineClass::Income)] = f.metric != "expenses" && !investment;
    c.classes[static_cast<std::size_t>(LineClass::Expense)] = f.metric != "income" && !investment;
    c.classes[static_cast<std::size_t>(LineClass::Investment)] = investment;
    c.categories = CategoryFilter{_parse_multi_category(f.category)};
    c.child = f.child;
    c.first = first;
    c.last = last;
    out.push_back(std::move(c));
  };
  // A growth from the forecast's balances reads the stored breakdown, not the table.
  if (f.table == "forecast" && !(s.growth && f.metric == "balance")) cells(s.years.first, s.years.last);
  if (s.years.carry_forward && (f.table == "forecast" || f.table == "actuals"))
    cells(std::numeric_limits<std::int64_t>::min(), s.years.first - 1);
  return out;
}

// The order in which the rebuild applies the regular rules: a rule that
// reads forecast years which a rule listed after it writes is applied after
// that rule, so that it reads those years as they finally stand; otherwise
// the list order. Rules that read each other keep their list order. Only
// year rules of the item layout are ever reordered.
std::vector<std::size_t> application_order(const ForecastEngine& engine, const RebuildTables& tables,
                                           const std::vector<PreparedRule>& rules) {
  const std::size_t n = rules.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!tables.work) return order;
  std::vector<std::optional<YearCells>> writes(n);
  std::vector<std::vector<YearCells>> reads(n);
  bool any_read = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!rules[i].p) continue;
    if (rules[i].p->period_type != "year") return order;
    writes[i] = written_cells(engine, *rules[i].p);
    if (auto source = year_source(engine, *rules[i].p, writes[i])) reads[i] = read_cells(*source);
    any_read = any_read || !reads[i].empty();
  }
  if (!any_read) return order;

  // Whether any rule reads years that a rule listed after it writes.
  bool later = false;
  for (std::size_t j = 0; j < n && !later; ++j)
    for (std::size_t i = j + 1; i < n && !later && !reads[j].empty(); ++i) later = meets(reads[j], writes[i]);
  if (!later) return order;

  // i before j whenever j reads years i writes; the lowest listed rule whose
  // writers are all applied goes next, and in a loop of rules that read each
  // other the lowest listed goes first.
  std::vector<std::vector<std::size_t>> readers(n);
  std::vector<std::size_t> pending(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (reads[j].empty()) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == j || !meets(reads[j], writes[i])) continue;
      readers[i].push_back(j);
      ++pending[j];
    }
  }
  std::vector<char> done(n, 0);
  std::set<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (pending[i] == 0) ready.insert(i);
  order.clear();
  while (order.size() < n) {
    std::size_t next;
    if (!ready.empty()) {
      next = *ready.begin();
      ready.erase(ready.begin());
    } else {
      next = 0;
      while (done[next]) ++next;
    }
    done[next] = 1;
    order.push_back(next);
    for (std::size_t j : readers[next])
      if (!done[j] && pending[j] > 0 && --pending[j] == 0) ready.insert(j);
  }
  return order;
}

}  // namespace

ScaledYears ForecastEngine::_scaled_years_of_rules(const Json& rules) {
  const ScaledYears kept = std::move(scaled_years_);
  scaled_years_.clear();
  if (rules.is_array()) {
    for (const Json& rule : rules) {
      if (!rule.is_object() || rule_is_ignored(rule) || is_yield_on_balance_rule(rule)) continue;
      try {
        const Json payload = _rule_to_payload(rule);
        const RulePayload p = read_rule_payload(*this, payload);
        if (p.period_type != "year") continue;
        const std::optional<YearCells> written = written_cells(*this, p);
        const auto source = year_source(*this, p, written);
        if (!source || source->fields.table != "actuals") continue;
        if (source->growth && source->fields.metric == "balance") continue;
        const SourceYears& y = source->years;
        std::vector<double> years(static_cast<std::size_t>(std::max<std::int64_t>(0, y.last - y.first + 1)), 0.0);
        _scale_to_whole_years(y.first, years, ForecastLineKey{written->type, written->category, written->child});
      } catch (const std::exception&) {
      }
    }
  }
  ScaledYears out = std::move(scaled_years_);
  scaled_years_ = kept;
  return out;
}

// ---- the market-rate rules -----------------------------------------------------------

std::optional<double> engine_detail::MarketReturns::at(std::string_view category, std::int64_t year) const {
  if (category != "stocks" && category != "bonds") return std::nullopt;
  const auto& rates = category == "stocks" ? stocks : bonds;
  auto it = rates.find(year);
  if (it == rates.end()) return std::nullopt;
  return it->second;
}

engine_detail::MarketReturns engine_detail::market_returns(const ForecastEngine& engine, const Json& rules) {
  MarketReturns out;
  if (!rules.is_array()) return out;
  for (const Json& rule : rules) {
    const auto kind = market_rate_rule(rule);
    if (!kind || *kind == MarketRate::Inflation || rule_is_ignored(rule)) continue;
    const auto rate = number_value(member(rule, "op_value"));
    if (!rate || !std::isfinite(*rate)) continue;
    const Json& target = member(rule, "target");
    const Json& from = member(target, "from");
    const Json& to = trimmed_text(member(target, "to")).empty() ? from : member(target, "to");
    auto a = rule_year(engine, from), b = rule_year(engine, to);
    if (!a || !b) continue;
    auto& into = *kind == MarketRate::Stocks ? out.stocks : out.bonds;
    for (std::int64_t y = std::min(*a, *b); y <= std::max(*a, *b); ++y) into[y] = *rate;
  }
  return out;
}

// ---- the yield-on-balance pass ------------------------------------------------------

namespace {

// The yield-on-balance rules: each year's amount is a rate on the simulated
// investment balance at the end of the year before.
// The years and line of a year rule of the regular pass that writes an
// investment line: a yield rule listed before it leaves those years to it.
struct LaterYearRule {
  std::size_t position;  // in the rule list
  std::string category, child;
  std::pair<std::int64_t, std::int64_t> span;
};

// The rule as a LaterYearRule when it is a year rule of an investment line
// with two readable years.
std::optional<LaterYearRule> investment_year_rule(const ForecastEngine& e, const Json& rule, std::size_t position) {
  const Json& target = member(rule, "target");
  const std::string period = fold(value_text(member(target, "period_type")));
  if (!period.empty() && period != "year") return std::nullopt;
  if (!is_investment_metric(fold(value_text(member(target, "metric"))))) return std::nullopt;
  const Json& from = member(target, "from");
  const Json& to = trimmed_text(member(target, "to")).empty() ? from : member(target, "to");
  auto a = rule_year(e, from), b = rule_year(e, to);
  if (!a || !b) return std::nullopt;
  std::string child = trimmed_text(member(target, "child"));
  if (child.empty()) child = trimmed_text(member(rule, "id"));
  return LaterYearRule{position, trimmed_text(member(target, "category")), std::move(child),
                       {std::min(*a, *b), std::max(*a, *b)}};
}

void apply_yield_on_balance_rules(ForecastEngine& e, YearWork& work, const std::vector<const Json*>& rules,
                                  const std::vector<std::size_t>& positions, const std::vector<LaterYearRule>& later,
                                  const MarketReturns& market, InflationByYear& inflation, std::int64_t start,
                                  std::int64_t end) {
  // Each rule's own span; a rule without two readable years has none.
  using Span = std::pair<std::int64_t, std::int64_t>;
  struct YieldRule {
    const Json* rule;
    std::optional<Span> span;
    std::string category, child;
    std::optional<double> op_value;
    double allocation = 1.0;
    std::string preset_column;  // "stocks", "bonds" or ""
    std::vector<Span> left_to_later;  // years a later rule of the same line writes
  };
  std::vector<YieldRule> yr;
  std::optional<std::int64_t> first, last;
  auto widen = [&](std::int64_t y) {
    first = first ? std::min(*first, y) : y;
    last = last ? std::max(*last, y) : y;
  };
  for (std::size_t k = 0; k < rules.size(); ++k) {
    const Json* rule = rules[k];
    const Json& target = member(*rule, "target");
    const Json& from = member(target, "from");
    const Json& to_raw = member(target, "to");
    const Json& to = trimmed_text(to_raw).empty() ? from : to_raw;
    auto a = rule_year(e, from), b = rule_year(e, to);
    YieldRule r{rule, std::nullopt, trimmed_text(member(target, "category")), std::string(), std::nullopt, 1.0, "", {}};
    if (a) widen(*a);
    if (b) widen(*b);
    if (a && b) r.span = std::make_pair(std::min(*a, *b), std::max(*a, *b));
    std::string child = trimmed_text(member(target, "child"));
    r.child = child.empty() ? trimmed_text(member(*rule, "id")) : child;
    r.op_value = number_value(member(*rule, "op_value"));
    const Json& source = member(*rule, "source");
    const Json* allocation = &member(source, "allocation_percent");
    if (allocation->is_null()) allocation = &member(source, "allocation");
    r.allocation = allocation_factor(*allocation);
    std::string category = fold(r.category);
    r.preset_column = category == "stocks" || category == "bonds" ? category : std::string();
    for (const auto& l : later)
      if (l.position > positions[k] && l.category == r.category && l.child == r.child) r.left_to_later.push_back(l.span);
    yr.push_back(std::move(r));
  }
  if (!first) {
    first = start;
    last = end;
  }

  std::vector<BalanceRuleRow> balance_rules = e._load_balance_rules_engine_rows(e._get_default_balance_rules_context());
  if (balance_rules.empty()) balance_rules = default_balance_rules();

  // Starting balances at the end of the year before the first simulated
  // year, or on the later day of the latest ones, as in the breakdown.
  const std::int64_t y0 = std::min(start, *first);
  BalanceStart from;
  try {
    from = e._balance_start(y0);
  } catch (const std::exception&) {
    from = BalanceStart{};
  }
  BalanceSplit& split = from.split;
  if (!split.investment && split.total)
    split.investment = std::max(0.0, *split.total - split.checking.value_or(0.0) - split.credit_card.value_or(0.0));
  if (!split.investment) return;
  AccountBalances balances{split.checking.value_or(0.0), split.credit_card.value_or(0.0), *split.investment};
  double running_total = split.total ? *split.total : balances.sum();

  // The rows of each simulated year, kept as the yield rows are added.
  const std::int64_t y_last = std::max(*last, y0);
  std::vector<std::vector<std::size_t>> rows_of_year(static_cast<std::size_t>(y_last - y0 + 1));
  for (std::size_t i = 0; i < work.size(); ++i) {
    std::int64_t y = work.rows()[i].year;
    if (y >= y0 && y <= y_last) rows_of_year[static_cast<std::size_t>(y - y0)].push_back(i);
  }

  const bool custom = e.is_custom_preset();
  for (std::int64_t year = y0; year <= *last; ++year) {
    auto& year_rows = rows_of_year[static_cast<std::size_t>(year - y0)];
    if (year >= *first && year <= *last) {
      const double prior_investment = balances.investment;
      std::optional<PresetYearRates> preset;
      bool preset_read = false;
      for (const auto& r : yr) {
        if (!r.span || year < r.span->first || year > r.span->second) continue;
        if (r.category.empty() || r.child.empty()) continue;
        if (std::any_of(r.left_to_later.begin(), r.left_to_later.end(),
                        [&](const Span& s) { return year >= s.first && year <= s.second; }))
          continue;
        double rate = r.op_value.value_or(0.0);
        if (custom) {
          if (auto set = market.at(r.preset_column, year)) rate = *set;
        } else if (!r.preset_column.empty()) {
          if (!preset_read) {
            preset_read = true;
            try {
              preset = get_preset_year_rates(e.preset_scenario(), year, e.current_year());
            } catch (const std::exception&) {
              preset.reset();
            }
          }
          if (preset) rate = r.preset_column == "stocks" ? preset->stocks_pct : preset->bonds_pct;
        }
        // In today's money a balance earns the real rate: the rate less the
        // year's inflation, as growth rules on investment income do.
        if (e.inflation_adjusted()) rate -= inflation.inflation(year);
        const double amount = prior_investment * rate / 100.0 * r.allocation;
        auto line = work.find_line(INVESTMENTS_NET_INCOME, r.category, r.child);
        bool stored = false;
        if (line) {
          for (auto i : year_rows) {
            auto& row = work.rows()[i];
            if (row.line != *line) continue;
            row.amount = amount;
            stored = true;
          }
        }
        if (!stored) {
          std::uint32_t id = line ? *line : work.line_id(INVESTMENTS_NET_INCOME, r.category, r.child);
          year_rows.push_back(work.append(year, id, amount));
        }
      }
    }
    YearTotals totals;
    for (auto i : year_rows) {
      const auto& row = work.rows()[i];
      const double amount = finite_or_zero(row.amount);
      switch (work.line(row.line).figures_class) {
        case LineClass::Income: totals.income += amount; break;
        case LineClass::Expense: totals.expenses += amount; break;
        case LineClass::Investment: totals.investments += amount; break;
        case LineClass::Other: break;
      }
    }
    const double monthly_net = (totals.income - totals.expenses + totals.investments) / 12.0;
    for (int m = 0; m < 12; ++m) {
      // Each month's net on its month's row, the first of the month.
      const auto key = static_cast<std::int32_t>(year * 10000 + (m + 1) * 100 + 1);
      const std::optional<double> part = from.part_after(key);
      if (!part) continue;
      from.later.add_through(fmt::format("{:04d}-{:02d}-01", year, m + 1), balances, running_total);
      ForecastEngine::_allocation_step(balance_rules, balances, running_total, monthly_net * *part, &totals);
    }
  }
}

}  // namespace

ForecastTables ForecastEngine::rebuild_user_forecast_from_parameters(const Json& rules, bool reset_user,
                                                                     bool persist) {
  scaled_years_.clear();
  if (!rules.is_array() || rules.empty()) {
    if (persist) _initialize_user_forecast_tables_blank(current_year_, end_year_);
    return _create_blank_forecast_dfs(current_year_, end_year_);
  }
  // A market preset's figures are its table's rates: without the table the
  // forecast would be the rules' own rates under the preset's name.
  if (!is_custom_preset()) require_preset_growth_rates();
  const auto [start, end] = _extract_rule_year_bounds(rules);

  std::vector<const Json*> regular, yield;
  std::vector<std::size_t> yield_positions;
  std::vector<LaterYearRule> investment_year_rules;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Json& rule = rules[i];
    if (!rule.is_object() || rule_is_ignored(rule)) continue;
    if (market_rate_rule(rule)) continue;  // read by the yield pass and the engine's inflation
    if (is_yield_on_balance_rule(rule)) {
      yield.push_back(&rule);
      yield_positions.push_back(i);
      continue;
    }
    regular.push_back(&rule);
    if (auto l = investment_year_rule(*this, rule, i)) investment_year_rules.push_back(std::move(*l));
  }

  // A persisted rebuild that resets the profile starts from blank tables and
  // replaces the stored ones once, at the end.
  RebuildTables tables;
  if (persist && !reset_user) {
    tables.set_year_table(get_user_forecast_by_year(false));
    tables.by_day = get_user_forecast_by_day(false);
    tables.months_set = true;
  } else {
    ForecastTables blank = _create_blank_forecast_dfs(start, end);
    tables.set_year_table(std::move(blank.by_year));
    tables.by_day = std::move(blank.by_day);
  }

  InflationByYear inflation(*this);
  {
    // The read payloads are given back before the tables grow to their size.
    const std::vector<PreparedRule> prepared = prepare_rules(*this, regular);
    const std::vector<std::size_t> order = application_order(*this, tables, prepared);
    const bool in_list_order = std::is_sorted(order.begin(), order.end());
    for (std::size_t k : order) {
      try {
        apply_rule(*this, tables, prepared[k], inflation,
                   in_list_order ? std::nullopt : std::optional<std::int32_t>(static_cast<std::int32_t>(k)));
      } catch (const std::exception& e) {
        warn_skipped(*prepared[k].rule, profile_id(), e);
      }
    }
  }

  Table final_year;
  if (!yield.empty()) {
    std::optional<YearWork> work = tables.take_work();
    if (!work) {
      Table working = tables.year_table();
      work.emplace(working.empty() ? blank_year_table(start, end) : working);
    } else if (work->size() == 0) {
      work.emplace(blank_year_table(start, end));
    }
    apply_yield_on_balance_rules(*this, *work, yield, yield_positions, investment_year_rules,
                                 market_returns(*this, rules), inflation, start, end);
    final_year = work->to_table();
  } else {
    final_year = tables.year_table();
  }

  ForecastTables out;
  out.by_year = std::move(final_year);
  sanitize_in_place(out.by_year);
  // Twelfths of finite amounts (nulls read as 0.0), or the months month
  // rules set: nothing to sanitise.
  out.by_day = tables.months_of(*this, out.by_year);

  if (persist) {
    Table year_tagged = _tag_user_forecast_df_with_context(out.by_year);
    Table day_tagged = _tag_user_forecast_df_with_context(out.by_day);
    write_forecast_partitions(*this, {{&year_tagged, USER_FORECAST_BY_YEAR_TABLE, year_table_key(out.by_year)},
                                      {&day_tagged, USER_FORECAST_BY_DAY_TABLE, day_table_key(out.by_day)}});
    try {
      refresh_user_forecast_balance_breakdown(std::nullopt, &out.by_day, &out.by_year, true);
    } catch (const std::exception&) {
      // The stored tables stand; the breakdown is refreshed again by the next save.
    }
  }
  return out;
}

// ---- the table guarantee and the seed initialisation --------------------------------

void ForecastEngine::ensure_user_forecast_tables() { ensure_user_forecast_tables_and_read_rules(); }

Json ForecastEngine::ensure_user_forecast_tables_and_read_rules() {
  Json rules = _load_parameter_rules();
  if (!rules.is_array() || rules.empty()) {
    _initialize_user_forecast_tables_blank(current_year_, end_year_);
    try {
      refresh_user_forecast_balance_breakdown();
    } catch (const std::exception&) {
    }
    return rules;
  }
  if (_table_exists(USER_FORECAST_BY_YEAR_TABLE) && _table_exists(USER_FORECAST_BY_DAY_TABLE)) return rules;
  rebuild_user_forecast_from_parameters(rules, true, true);
  return rules;
}

void ForecastEngine::initialize_user_forecast_from_seed_parameters() {
  rebuild_user_forecast_from_parameters(_load_parameter_rules(true), true, true);
}

}  // namespace corvane::forecast
