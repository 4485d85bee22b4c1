// The Forecast page's own forecast routes: GET /api/forecast (month rows,
// balance breakdown and custom rows of one forecast context) and POST
// /api/forecast/override, /preview, /save and /reset, which change the
// profile's forecast through its forecast service and the forecast engine.
#include "server/forecast_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include "appstate/scenario_gate.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/forecast_engine.h"
#include "forecast/forecast_parameters.h"
#include "ledger/data_summarizer.h"
#include "server/change_marks.h"
#include "server/db_pool.h"
#include "server/forecast_custom_rows.h"
#include "server/forecast_request.h"
#include "server/forecast_settings.h"
#include "server/http.h"
#include "server/state.h"

namespace corvane::server {

namespace {

using forecast::ForecastService;

std::mutex g_step_mu;
OverrideServiceStep g_step;

OverrideServiceStep override_step() {
  std::lock_guard lk(g_step_mu);
  return g_step;
}

// The last day of a year as the month rows and values compare it.
std::string last_day_of(std::int64_t year) { return fmt::format("{}-12-31", year); }

// ---- GET /api/forecast ----------------------------------------------------------

// excluded_categories: JSON text of a list of category names; null and
// blank entries stand for rows without a category. A value that is not
// such a list is refused (dropped, it would show the forecast with every
// category in, as if it had been read).
std::optional<std::vector<std::optional<std::string>>> excluded_categories_of(const Request& req) {
  auto q = req.query("excluded_categories");
  if (!q || text::strip(*q).empty()) return std::nullopt;
  std::optional<json> parsed = parse_request_json(*q);
  if (!parsed || !parsed->is_array())
    throw BodyShapeError::refused_value(
        "excluded_categories",
        fmt::format("excluded_categories must be the JSON text of a list of category names, not \u201c{}\u201d",
                    text::shortened(text::strip(*q))));
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const json& v = (*parsed)[i];
    if (v.is_null())
      out.emplace_back(std::nullopt);
    else if (v.is_string())
      out.emplace_back(v.get<std::string>());
    else
      out.emplace_back(scalar_text(v, fmt::format("excluded_categories[{}]", i), NumberText::Read));
  }
  return out;
}

// The rows whose day, compared as text, is not after `last_day`.
Table rows_through(const Table& table, const std::string& last_day) {
  auto day = table.find_column("day");
  if (!day || table.empty()) return table;
  Table out(table.columns());
  out.reserve(table.row_count());
  for (const auto& row : table.rows()) {
    auto t = row[*day].text();
    if (t && *t <= last_day) out.add_row(row);
  }
  return out;
}

// The breakdown rows of the context: `day` and the four balances, by day.
Table breakdown_rows(const Table* breakdown, const RequestContext& ctx) {
  static constexpr std::string_view kColumns[] = {"day", "checking_balance", "credit_card_balance",
                                                  "investment_balance", "total_balance"};
  std::vector<Column> columns;
  for (auto c : kColumns) columns.push_back({std::string(c), ColumnType::Any});
  Table out(columns);
  if (!breakdown || breakdown->empty()) return out;
  std::size_t cols[5];
  for (std::size_t i = 0; i < 5; ++i) cols[i] = breakdown->column_index(kColumns[i]);
  const auto version = breakdown->find_column("forecast_version");
  const auto scenario = breakdown->find_column("forecast_scenario");
  auto equals = [](const Value& v, const std::string& wanted) {
    auto t = v.text();
    return t && *t == wanted;
  };
  std::vector<std::pair<std::string, const std::vector<Value>*>> kept;
  for (const auto& row : breakdown->rows()) {
    if (version && !equals(row[*version], ctx.forecast_version)) continue;
    if (scenario && !equals(row[*scenario], ctx.scenario_key)) continue;
    kept.emplace_back(row[cols[0]].text().value_or(""), &row);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.reserve(kept.size());
  for (const auto& [day, row] : kept) {
    std::vector<Value> cells;
    cells.reserve(5);
    for (std::size_t i = 0; i < 5; ++i) cells.push_back((*row)[cols[i]]);
    out.add_row(std::move(cells));
  }
  return out;
}

// The `day` of a table row as JSON text ("null" when it has none).
std::string day_json(const Table& table, std::size_t row) {
  auto column = table.find_column("day");
  if (!column) return "null";
  const Value& v = table.row(row)[*column];
  if (v.is_null()) return "null";
  return dump_json(value_json(v));
}

// The years whose actual totals the forecast's rules scaled to a whole year:
// [{"year", "covered_days", "days_in_year", "lines": [{"type", "category",
// "child"}]}], by year; a year read from days of the history that stand in
// for it also has "stand_in_from" (their first day, "YYYY-MM-DD"): the whole
// of a shorter history for a year the statements do not reach or end in (a
// "stand_in_from" of a later year than "year" for the first), or, with
// "stand_in_to" (their last day), the latest 365 days for a year the
// statements cover in part and run past; "covered_days" counts those days.
// A shorter history stands in by the calendar months it covers whole:
// "covered_months" counts them, from the month of "stand_in_from" on.
json scaled_years_json(const forecast::ScaledYears& scaled) {
  json out = json::array();
  for (const auto& [year, s] : scaled) {
    json lines = json::array();
    for (const auto& line : s.lines)
      lines.push_back({{"type", line.type}, {"category", line.category}, {"child", line.child}});
    json entry = {{"year", year}, {"covered_days", s.covered_days}, {"days_in_year", s.days_in_year},
                  {"lines", std::move(lines)}};
    if (s.stand_in_from) entry["stand_in_from"] = *s.stand_in_from;
    if (s.stand_in_to) entry["stand_in_to"] = *s.stand_in_to;
    if (s.covered_months > 0) entry["covered_months"] = s.covered_months;
    out.push_back(std::move(entry));
  }
  return out;
}

void get_forecast(const Request& req, httplib::Response& res) {
  auto timer = make_timer("api.forecast.get", &req);
  try {
    timer->mark("request received");
    const std::int64_t pid = profile_id_from_request(req);
    appstate::ForegroundSection foreground(appstate::scenario_gate());
    // The mark before the figures (see server/change_marks.h).
    const ChangeMarks marks = change_marks(pid);

    const bool refresh = query_integer(req, "refresh").value_or(0) != 0;
    std::optional<std::int64_t> end_year = query_integer(req, "end_year");
    if (end_year) end_year = clamp_request_year(*end_year);
    const RequestContext ctx = make_context(query_label(req, "forecast_version"), selection_from_request_args(req),
                                            query_label(req, "preset_scenario"));
    forecast::ForecastEngineSettings settings = context_settings(ctx);
    settings.inflation_pct = query_number(req, "inflation_pct");
    settings.inflation_adjusted = query_integer(req, "inflation_adjusted").value_or(0) != 0;
    settings.excluded_categories = excluded_categories_of(req);

    auto service = ForecastService::get(pid, request_db_path());
    std::shared_ptr<const Table> month;
    Table breakdown;
    forecast::ScaledYears scaled;
    std::optional<forecast::BalancesFrom> balances_from;
    std::vector<ledger::AccountOpening> from_rows;
    {
      // One whole context: no other caller changes the service between the
      // month table and the breakdown.
      auto held = service->hold();
      std::shared_ptr<const Table> by_day;
      if (refresh) {
        timer->mark("service.refresh start");
        forecast::ForecastEngineSettings longer = settings;
        longer.end_year = end_year;
        // A refresh reads the ledger as it is now, whatever the service preloaded.
        service->refresh_from_history(longer);
        timer->mark("service.refresh done");
        by_day = service->get_forecast_by_day(settings);
      } else if (end_year) {
        timer->mark("service.ensure_horizon start");
        service->ensure_horizon(*end_year, settings);
        by_day = service->get_forecast_by_day(settings);
        timer->mark("service.ensure_horizon done");
      } else {
        timer->mark("service.get_forecast_by_day start");
        by_day = service->get_forecast_by_day(settings);
        if (!by_day || by_day->empty()) {
          timer->mark("service.auto-refresh (empty cache)");
          service->refresh(settings);
          by_day = service->get_forecast_by_day(settings);
        }
        timer->mark("service.get_forecast_by_day done");
      }
      if (!by_day) by_day = std::make_shared<const Table>();
      month = end_year ? std::make_shared<const Table>(rows_through(*by_day, last_day_of(*end_year))) : by_day;
      timer->mark(fmt::format("forecast rows prepared (rows={})", month->row_count()));

      try {
        auto cached = service->get_balance_breakdown();
        breakdown = breakdown_rows(cached.get(), ctx);
      } catch (const std::exception&) {
        breakdown = breakdown_rows(nullptr, ctx);
      }
      if (breakdown.empty() && !month->empty()) {
        try {
          auto recomputed = service->recompute_balance_breakdown(settings);
          breakdown = breakdown_rows(recomputed.get(), ctx);
        } catch (const std::exception&) {
          breakdown = breakdown_rows(nullptr, ctx);
        }
      }
      scaled = service->scaled_years();
      balances_from = service->balances_from();
      from_rows = service->checking_from_rows();
    }
    json custom_rows = json::array(), custom_values = json::array();
    try {
      auto lease = lease_connection();
      ensure_forecast_custom_rows_schema(*lease);
      auto found = read_custom_rows(*lease, pid, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario);
      if (!found.empty()) {
        std::vector<std::string> ids;
        for (const auto& r : found) ids.push_back(r.id);
        std::optional<std::string> last_day;
        if (end_year) last_day = last_day_of(*end_year);
        auto values = read_custom_row_values(*lease, pid, ctx.forecast_version, ctx.scenario_key,
                                             ctx.preset_scenario, &ids, last_day);
        for (const auto& r : found)
          custom_rows.push_back({{"id", r.id},
                                 {"metric", r.metric},
                                 {"vendor", r.vendor},
                                 {"category", r.category ? json(*r.category) : json(nullptr)}});
        for (const auto& v : values)
          custom_values.push_back({{"row_id", v.row_id}, {"day", v.day}, {"amount", v.amount}});
      }
    } catch (const std::exception&) {
      custom_rows = json::array();
      custom_values = json::array();
    }

    // The answer as text: the month rows are its bulk, written straight from
    // the table (keys ascending at every level, as dump_json writes them).
    const bool any = !month->empty();
    std::string body;
    body.reserve(64 + month->row_count() * 260);
    body += "{\"forecast_by_day\":{\"balance_breakdown_by_day\":";
    body += table_rows_json_text(breakdown, LegacyExpenses::NegateAll);
    // The day the balances start from when none is known at the end of last
    // year (statements that begin this year): the rows begin in its month.
    body += ",\"balances_from\":";
    body += balances_from ? dump_json(json{{"day", balances_from->day},
                                           {"last_statement_day", balances_from->last_statement_day}})
                          : std::string("null");
    // The checking accounts whose balances start from 0 on their first
    // days: their statements carry no balance.
    json accounts = json::array();
    for (const auto& a : from_rows)
      accounts.push_back({{"first_day", a.day}, {"institution", a.institution_name ? json(*a.institution_name) : json()}});
    body += ",\"checking_balance_from_rows\":";
    body += dump_json(accounts);
    body += ",\"data\":";
    body += table_rows_json_text(*month, LegacyExpenses::NegateAll);
    body += ",\"end_day\":";
    body += any ? day_json(*month, month->row_count() - 1) : "null";
    body += ",\"end_year\":";
    body += end_year ? std::to_string(*end_year) : "null";
    body += ",\"scaled_years\":";
    body += dump_json(scaled_years_json(scaled));
    body += ",\"start_day\":";
    body += any ? day_json(*month, 0) : "null";
    body += ",\"use_baseline\":false},\"forecast_custom_row_values_by_day\":{\"data\":";
    body += dump_json(custom_values);
    body += "},\"forecast_custom_rows\":{\"data\":";
    body += dump_json(custom_rows);
    body += "},\"forecast_mark\":";
    body += dump_json(json(marks.forecast));
    body += ",\"success\":true}";
    timer->done("response jsonify");
    send_json_text(res, std::move(body));
  } catch (...) {
    timer->done("ERROR (exception raised)");
    throw;
  }
}

// ---- override and preview ----------------------------------------------------------

// What the override and the preview read from their body besides the rule.
struct EditRequest {
  std::int64_t profile_id = 1;
  RequestContext ctx;
  forecast::ForecastEngineSettings settings;  // context, inflation and end year (and the override's retirement year)
};

EditRequest read_edit_request(const Request& req, const json& body, bool with_retirement) {
  EditRequest e;
  e.profile_id = profile_id_from_request(req);
  e.ctx = body_context(req, body);
  e.settings = context_settings(e.ctx);
  e.settings.inflation_pct = number_member(body, "inflation_pct");
  e.settings.inflation_adjusted = yes_no_member(body, "inflation_adjusted", false);
  // `end_year`, else `horizon_end_year` when the first is absent, null or blank.
  auto end = whole_number_member(body, "end_year", OutOfRange::Clamped);
  const auto horizon = whole_number_member(body, "horizon_end_year", OutOfRange::Clamped);
  if (!end) end = horizon;
  if (end) e.settings.end_year = clamp_request_year(*end);
  if (with_retirement) e.settings.retirement_year = whole_number_member(body, "retirement_year", OutOfRange::Clamped);
  return e;
}

// The edit as the rule store and the engine take it. Its yes/no members
// (`exclusive`, `negative`, `ignore`, `target.ignore`) are read here as
// every body's are and handed on as true or false (the engine would take a
// list or any word as yes), and `percentage_mode` (`percentageMode`) is
// text; the other members are the rule check's (check_rule_payload).
forecast::Json edit_payload(const json& body) {
  json edit = body;
  auto flag = [](json& object, const char* key, const std::string& field) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_null()) *it = yes_no_value(*it, field);
  };
  for (const char* key : {"exclusive", "negative", "ignore"}) flag(edit, key, key);
  if (auto target = edit.find("target"); target != edit.end() && target->is_object())
    flag(*target, "ignore", "target.ignore");
  for (const char* key : {"percentage_mode", "percentageMode"}) (void)strict_text(edit, key);
  return forecast_json(edit);
}

// 400 {"success": false, "error": why, "field": the payload field}: an edit
// the rule application would refuse, answered before anything is stored.
void send_refused_rule(httplib::Response& res, const forecast::RuleProblem& problem) {
  send_json(res, {{"success", false}, {"error", problem.message}, {"field", problem.field}}, 400);
}

// {"custom_row_saved"?, "forecast_by_day": {"data"}, "forecast_by_year": {"data"}, "success"} as text.
std::string edit_answer(const Table& by_year, const Table& by_day, std::optional<bool> custom_row_saved) {
  std::string body = "{";
  if (custom_row_saved) body += *custom_row_saved ? "\"custom_row_saved\":true," : "\"custom_row_saved\":false,";
  body += "\"forecast_by_day\":{\"data\":";
  body += table_rows_json_text(by_day, LegacyExpenses::NegateNumbers);
  body += "},\"forecast_by_year\":{\"data\":";
  body += table_rows_json_text(by_year, LegacyExpenses::NegateNumbers);
  body += "},\"success\":true}";
  return body;
}

// 400 for an edit whose body could not be read, naming the field where
// reading stopped (a body read as empty would be answered "Choose a metric").
bool refused_unreadable_body(const Request& req, httplib::Response& res) {
  auto bad = unreadable_json_body(req);
  if (!bad) return false;
  send_json(res, {{"success", false}, {"error", bad->message}, {"field", bad->field}}, 400);
  return true;
}

void apply_forecast_override(const Request& req, httplib::Response& res) {
  auto timer = make_timer("api.forecast.override", &req);
  try {
    timer->mark("request received");
    if (refused_unreadable_body(req, res)) return timer->done("refused");
    const json& body = object_body(req);
    timer->mark("payload parsed");
    const EditRequest e = read_edit_request(req, body, true);
    const forecast::Json payload = edit_payload(body);

    auto service = ForecastService::get(e.profile_id, request_db_path());
    auto held = service->hold();
    timer->mark("service.apply_override_and_rebuild start");
    Table by_year, by_day;
    try {
      OverrideServiceStep step = override_step();
      auto tables = step ? step(*service, payload, e.settings) : store_rule_and_rebuild(*service, payload, e.settings);
      if (tables.by_year) by_year = *tables.by_year;
      if (tables.by_day) by_day = *tables.by_day;
    } catch (const forecast::RuleRefused& refused) {
      timer->done("refused");
      return send_refused_rule(res, refused.problem());
    } catch (const forecast::RuleFileLimitError& refused) {
      throw HttpFailure(400, refused.what());
    } catch (const forecast::RuleFileError&) {
      // The edit is not in the rule file: the fallback would show it as if
      // it were kept, and a restart would lose it.
      throw;
    } catch (const std::exception&) {
      timer->mark("fallback: direct apply_override start");
      forecast::ForecastEngine engine(request_db_path(), Value(e.profile_id), e.settings);
      forecast::ForecastTables applied = engine.apply_override(payload, /*persist=*/true);
      engine.close();
      // The stored tables are now ahead of the service: a service still
      // holding its tables would write them back over these at the next save.
      service->invalidate();
      by_year = std::move(applied.by_year);
      by_day = std::move(applied.by_day);
    }
    timer->mark("forecast compute done");
    std::string answer = edit_answer(by_year, by_day, std::nullopt);
    timer->done("response jsonify");
    send_json_text(res, std::move(answer));
  } catch (...) {
    timer->done("ERROR (exception raised)");
    throw;
  }
}

// "Income", "Expenses" or "Investments Net Income" for a custom row's metric;
// empty for any other.
std::string type_of_metric(const std::string& metric) {
  const std::string m = text::lower(text::strip(metric));
  if (m == "income") return "Income";
  if (m == "expense" || m == "expenses") return "Expenses";
  if (m == "investments net income" || m == "investments_net_income" || m == "investments")
    return "Investments Net Income";
  return {};
}

std::string key_text(const Value& v) { return v.text().value_or(""); }
double amount_of(const Value& v) {
  auto n = v.number();
  return n && std::isfinite(*n) ? *n : 0.0;
}

using LineKey = std::tuple<std::string, std::string, std::string, std::string>;  // day or year, type, category, child

Table sums_table(const std::map<LineKey, double>& sums, bool by_year) {
  Table out({{by_year ? "year" : "day", by_year ? ColumnType::Integer : ColumnType::Text},
             {"type", ColumnType::Text},
             {"category", ColumnType::Text},
             {"child", ColumnType::Text},
             {"amount", ColumnType::Real}});
  out.reserve(sums.size());
  for (const auto& [key, amount] : sums) {
    Value period(std::get<0>(key));
    if (by_year) {
      if (auto y = integer_text(std::get<0>(key))) period = Value(*y);
    }
    out.add_row({period, Value(std::get<1>(key)), Value(std::get<2>(key)), Value(std::get<3>(key)), Value(amount)});
  }
  return out;
}

// Adds the stored table's rows to the sums by (period, type, category, child).
void add_stored(std::map<LineKey, double>& sums, const Table& stored, bool by_year) {
  const std::size_t period = stored.column_index(by_year ? "year" : "day");
  const auto type = stored.find_column("type"), category = stored.find_column("category"),
             child = stored.find_column("child"), amount = stored.find_column("amount");
  for (const auto& row : stored.rows()) {
    std::string p = key_text(row[period]);
    if (!by_year) p = leading_chars(p, 10);
    LineKey key{p, type ? key_text(row[*type]) : "", category ? key_text(row[*category]) : "",
                child ? key_text(row[*child]) : ""};
    sums[key] += amount ? amount_of(row[*amount]) : 0.0;
  }
}

// The preview base of a custom row: the forecast shown (`shown`) with the
// values of the context's other custom rows added as lines of their own
// (child = row id), summed by period and line. nullopt when it cannot be built.
std::optional<forecast::ForecastTables> custom_row_base(const forecast::ForecastTables& shown, db::Connection& conn,
                                                        std::int64_t pid, const RequestContext& ctx,
                                                        const std::string& previewed) {
  std::map<LineKey, double> day_sums, year_sums;
  const Table& stored_year = shown.by_year;
  const Table& stored_day = shown.by_day;
  try {
    std::map<std::string, std::pair<std::string, std::string>> rows;  // id -> (type, category)
    for (const auto& r : read_custom_rows(conn, pid, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario))
      rows[r.id] = {type_of_metric(r.metric), text::strip(r.category.value_or(""))};
    for (const auto& v : read_custom_row_values(conn, pid, ctx.forecast_version, ctx.scenario_key,
                                                ctx.preset_scenario, nullptr, std::nullopt)) {
      if (v.row_id.empty() || v.row_id == previewed) continue;
      auto row = rows.find(v.row_id);
      if (row == rows.end() || row->second.first.empty()) continue;
      if (text::to_u32(v.day).size() != 10) continue;
      const auto& [type, category] = row->second;
      day_sums[{v.day, type, category, v.row_id}] += v.amount;
      year_sums[{leading_chars(v.day, 4), type, category, v.row_id}] += v.amount;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }

  forecast::ForecastTables base;
  base.by_day = sums_table(day_sums, false);
  base.by_year = sums_table(year_sums, true);
  try {
    if (!stored_day.empty() && stored_day.has_column("day")) {
      auto sums = day_sums;
      add_stored(sums, stored_day, false);
      base.by_day = sums_table(sums, false);
    }
  } catch (const std::exception&) {
  }
  try {
    if (!stored_year.empty() && stored_year.has_column("year")) {
      auto sums = year_sums;
      add_stored(sums, stored_year, true);
      base.by_year = sums_table(sums, true);
    }
  } catch (const std::exception&) {
  }
  return base;
}

// Replaces the custom row's stored values of the context with its amounts in
// the month table, summed by day. True when they were stored.
bool store_custom_row_values(db::Connection& conn, std::int64_t pid, const RequestContext& ctx,
                             const std::string& row_id, const Table& by_day) {
  try {
    if (by_day.empty()) return false;
    const auto day = by_day.find_column("day"), amount = by_day.find_column("amount"),
               child = by_day.find_column("child"), type = by_day.find_column("type");
    if (!day || !amount || !child || !type) return false;
    std::map<std::string, std::optional<double>> sums;
    bool any = false;
    for (const auto& row : by_day.rows()) {
      if (key_text(row[*child]) != row_id) continue;
      any = true;
      auto& sum = sums[leading_chars(key_text(row[*day]), 10)];
      auto n = row[*amount].number();
      if (n && std::isfinite(*n)) sum = sum.value_or(0.0) + *n;
    }
    if (!any) return false;

    ensure_forecast_custom_rows_schema(conn);
    db::Transaction tx(conn);
    conn.execute(
        "DELETE FROM forecast_custom_row_values_by_day WHERE profile_id = ? AND forecast_version = ? "
        "AND scenario_key = ? AND preset_scenario = ? AND row_id = ?",
        pid, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario, row_id);
    auto insert = conn.prepare(
        "INSERT OR REPLACE INTO forecast_custom_row_values_by_day (profile_id, forecast_version, scenario_key, "
        "preset_scenario, row_id, day, amount, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
    for (const auto& [d, a] : sums) {
      if (d.empty() || !a) continue;
      insert.reset();
      insert.bind_all(pid, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario, row_id, d, *a);
      insert.run();
    }
    tx.commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void preview_forecast_override(const Request& req, httplib::Response& res) {
  auto timer = make_timer("api.forecast.preview", &req);
  try {
    timer->mark("request received");
    if (refused_unreadable_body(req, res)) return timer->done("refused");
    const json& body = object_body(req);
    timer->mark("payload parsed");
    const EditRequest e = read_edit_request(req, body, false);
    const forecast::Json payload = edit_payload(body);
    std::string row_id = strict_text(body, "custom_row_id");
    const std::string alias = strict_text(body, "customRowId");
    if (row_id.empty()) row_id = alias;
    // `source.table` (text) decides a custom row's base. A `source` that is
    // no object is the rule check's to refuse.
    std::string source_table =
        text::lower(read_inside("source", [&] { return strict_text(member_of(body, "source"), "table"); }));
    if (source_table.empty()) source_table = "forecast";

    forecast::ForecastEngine engine(request_db_path(), Value(e.profile_id), e.settings);
    if (auto problem = engine.check_rule_payload(payload, false)) {
      timer->done("refused");
      return send_refused_rule(res, *problem);
    }
    // The preview is laid over the forecast a read of the same context shows
    // (the one the service holds, unsaved edits and all), so that nothing
    // needs to be saved first; it stores nothing of the forecast.
    // A service that holds no tables (no forecast at all) leaves the stored
    // ones to the engine.
    std::optional<forecast::ForecastTables> shown;
    {
      auto tables = ForecastService::get(e.profile_id, request_db_path())->tables_for(e.settings);
      if (tables.by_year && tables.by_day && tables.by_year->column_count() && tables.by_day->column_count())
        shown = forecast::ForecastTables{*tables.by_year, *tables.by_day};
    }
    timer->mark("apply_override start (persist=False)");
    auto lease = lease_connection();
    if (!row_id.empty()) {
      // Values are stored only for a custom row of this context.
      ensure_forecast_custom_rows_schema(*lease);
      if (!custom_row_exists(*lease, e.profile_id, e.ctx.forecast_version, e.ctx.scenario_key, e.ctx.preset_scenario,
                             row_id))
        throw HttpFailure(404, "custom row not found");
    }
    std::optional<forecast::ForecastTables> base;
    if (!row_id.empty() && source_table == "forecast") {
      if (!shown)
        shown = forecast::ForecastTables{engine.get_user_forecast_by_year(true), engine.get_user_forecast_by_day(true)};
      base = custom_row_base(*shown, *lease, e.profile_id, e.ctx, row_id);
    }
    if (!base) base = std::move(shown);
    forecast::ForecastTables result =
        base ? engine.apply_override(payload, false, false, &base->by_year, &base->by_day)
             : engine.apply_override(payload, false);
    engine.close();
    timer->mark("forecast compute done");

    bool saved = false;
    if (!row_id.empty()) saved = store_custom_row_values(*lease, e.profile_id, e.ctx, row_id, result.by_day);
    if (saved) {
      try {
        ForecastService::get(e.profile_id, request_db_path())->recompute_balance_breakdown(e.settings);
      } catch (const std::exception&) {
      }
    }
    std::string answer = edit_answer(result.by_year, result.by_day, saved);
    timer->done("response jsonify");
    send_json_text(res, std::move(answer));
  } catch (...) {
    timer->done("ERROR (exception raised)");
    throw;
  }
}

// ---- save and reset ---------------------------------------------------------------

void save_forecast(const Request& req, httplib::Response& res) {
  auto timer = make_timer("api.forecast.save", &req);
  try {
    timer->mark("request received");
    const std::int64_t pid = profile_id_from_request(req);
    auto service = ForecastService::get(pid, request_db_path());
    // Save writes the forecast the pages show. A ledger change may have
    // dropped it from memory before anything read it again: it is then built
    // first, for the profile's saved settings, as the next read builds it.
    if (!service->is_loaded() && service->has_unsaved_forecast()) {
      timer->mark("rebuild for the saved settings start");
      appstate::ForegroundSection foreground(appstate::scenario_gate());
      refresh_forecast_for_profile(pid, request_db_path());
    }
    timer->mark("service.save start");
    service->save();
    timer->mark("service.save done");
    timer->done("success");
    send_json(res, {{"success", true}});
  } catch (...) {
    timer->done("ERROR (exception raised)");
    throw;
  }
}

void reset_forecast_to_baseline(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const RequestContext ctx = body_context(req, body);
  ForecastService::get(pid, request_db_path())->reset_to_seed(context_settings(ctx));
  send_json(res, {{"success", true}});
}

}  // namespace

forecast::ForecastServiceTables store_rule_and_rebuild(ForecastService& service, const forecast::Json& payload,
                                                       const forecast::ForecastEngineSettings& settings) {
  const RuleFilePaths paths = rule_file_paths();
  const std::int64_t pid = service.profile_id();
  return service.apply_override_and_rebuild(
      payload,
      [&](const forecast::Json& p) {
        forecast::LiveRulesLock lock(paths.live);
        forecast::upsert_live_parameter_from_payload(p, forecast::ProfileRef(pid), paths.seed, paths.live);
      },
      settings);
}

void set_override_service_step(OverrideServiceStep step) {
  std::lock_guard lk(g_step_mu);
  g_step = std::move(step);
}

void register_forecast_read_routes() {
  bind_handler("get_forecast", get_forecast);
  bind_handler("apply_forecast_override", apply_forecast_override);
  bind_handler("preview_forecast_override", preview_forecast_override);
  bind_handler("save_forecast", save_forecast);
  bind_handler("reset_forecast_to_baseline", reset_forecast_to_baseline);
}

void register_forecast_routes() {
  register_forecast_read_routes();
  register_forecast_rule_routes();
  register_forecast_custom_rows_routes();
  register_forecast_balance_rules_routes();
  register_preset_rate_routes();
}

}  // namespace corvane::server
