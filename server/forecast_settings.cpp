#include "server/forecast_settings.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "appstate/forecast_ui_parameters.h"
#include "common/clock.h"
#include "common/floattext.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/forecast_parameters.h"
#include "forecast/forecast_service.h"
#include "server/db_pool.h"
#include "server/hooks.h"
#include "server/http.h"
#include "server/request_values.h"
#include "server/scenario_selection.h"
#include "server/state.h"

namespace corvane::server {

namespace {

constexpr std::size_t kMaxLabelChars = 120;

using appstate::ForecastUiParametersRow;

// The first of `keys` the body holds, even as null (`found`: its name).
const json* first_present(const json& body, std::initializer_list<const char*> keys, const char** found = nullptr) {
  for (const char* k : keys) {
    auto it = body.find(k);
    if (it != body.end()) {
      if (found) *found = k;
      return &*it;
    }
  }
  return nullptr;
}

// A year of the body (a whole number or its text): clamped to [this year,
// this year + 200]; null for null and blank text; refused for anything else.
std::optional<std::int64_t> year_value(const json& v, const char* field) {
  auto n = whole_number_value(v, field, OutOfRange::Clamped);
  if (!n) return std::nullopt;
  const std::int64_t now = clock::current_year();
  return std::clamp<std::int64_t>(*n, now, now + kRequestYearsAhead);
}

// 2.0 for null and blank text.
double inflation_value(const json& v, const char* field) {
  return std::clamp(number_value(v, field).value_or(2.0), 0.0, 100.0);
}

// A yes/no as every body has it, with two words of its own: "adjusted"
// and "not_adjusted".
std::int64_t inflation_adjusted_value(const json& v, const char* field) {
  return yes_no_value(v, field, YesNoWords{"adjusted", "not_adjusted"}) ? 1 : 0;
}

// Preset and version labels: trimmed, a number read as its digits, cut to
// 120 characters, empty as null.
std::optional<std::string> label_value(const json& v, const char* field) {
  std::string t = leading_chars(scalar_text(v, field, NumberText::Read), kMaxLabelChars);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string basis_of(const std::optional<std::string>& stored) {
  if (!stored) return "actuals";
  std::string t = text::ascii_lower(text::strip(*stored));
  return t == "implied" ? "implied" : "actuals";
}

json nullable(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// What a connection has seen written to its file: commits of every other
// connection (data_version), its own row changes (total_changes) and schema
// changes (schema_version). While they stay, a read gives what it gave.
struct WriteMarks {
  std::int64_t data_version = -1;
  std::int64_t total_changes = -1;
  std::int64_t schema_version = -1;
  bool operator==(const WriteMarks&) const = default;
};

std::optional<WriteMarks> write_marks(db::Connection& c) {
  try {
    auto st = c.prepare(
        "SELECT (SELECT data_version FROM pragma_data_version), total_changes(), "
        "(SELECT schema_version FROM pragma_schema_version)");
    if (!st.step()) return std::nullopt;
    return WriteMarks{st.col_int(0), st.col_int(1), st.col_int(2)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The last answer of the request thread's connection: the settings are read
// by every page load and scenario change and written seldom, and reading
// them (schema checks, three queries) costs far more than these marks.
struct UiParametersMemo {
  std::uint64_t connection = 0;  // the lease's serial
  std::int64_t profile_id = 0;
  WriteMarks marks;
  std::string text;
};
thread_local UiParametersMemo tl_ui_parameters;

std::string ui_parameters_text(std::int64_t pid, const std::optional<ForecastUiParametersRow>& row,
                               const std::vector<appstate::ScenarioDimension>& dims);

// The inflation the settings show: the saved one, else the guided setup's
// answer as its market-rate rule holds it (setups stored before the answer
// was saved as the setting too), else 2.0.
double shown_inflation_pct(std::int64_t pid, const std::optional<ForecastUiParametersRow>& row) {
  if (row && row->inflation_pct) return *row->inflation_pct;
  return std::clamp(forecast::setup_inflation_pct(forecast::ProfileRef(pid), live_rules_path()).value_or(2.0), 0.0,
                    100.0);
}

void get_forecast_ui_parameters(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  auto lease = lease_connection();
  const auto before = write_marks(*lease);
  UiParametersMemo& memo = tl_ui_parameters;
  if (before && memo.connection == lease.serial() && memo.profile_id == pid && memo.marks == *before)
    return send_json_text(res, memo.text);
  appstate::ensure_forecast_ui_parameters_schema(*lease);
  auto row = appstate::read_forecast_ui_parameters(*lease, pid);
  auto dims = appstate::read_scenario_dimensions(*lease, pid);
  std::string text = ui_parameters_text(pid, row, dims);
  // Kept only when nothing was written while it was read (the schema step
  // writes on a file that lacks the table; the next read keeps its answer).
  const auto after = write_marks(*lease);
  if (before && after && *before == *after)
    memo = UiParametersMemo{lease.serial(), pid, *after, text};
  else
    memo = UiParametersMemo{};
  send_json_text(res, std::move(text));
}

std::string ui_parameters_text(std::int64_t pid, const std::optional<ForecastUiParametersRow>& row,
                               const std::vector<appstate::ScenarioDimension>& dims) {

  json p;
  if (!row) {
    p = {{"birthdate_ymd", ""},
         {"plan_end_year", nullptr},
         {"retirement_year", nullptr},
         {"inflation_pct", shown_inflation_pct(pid, row)},
         {"inflation_adjusted", 0},
         {"preset_scenario", "Custom"},
         {"forecast_version", ""},
         {"scenario_selection", selection_json(default_selection(dims))},
         {"balance_basis", "actuals"},
         {"updated_at", nullptr}};
  } else {
    p = {{"birthdate_ymd", row->birthdate_ymd ? leading_chars(*row->birthdate_ymd, 10) : std::string()},
         {"plan_end_year", nullable(row->plan_end_year)},
         {"retirement_year", nullable(row->retirement_year)},
         {"inflation_pct", shown_inflation_pct(pid, row)},
         {"inflation_adjusted", row->inflation_adjusted.value_or(0) != 0 ? 1 : 0},
         {"preset_scenario", row->preset_scenario.value_or("Custom")},
         {"forecast_version", row->forecast_version.value_or("")},
         {"scenario_selection",
          selection_json(coerce_selection(parse_selection_json(row->scenario_selection_json), dims))},
         {"balance_basis", basis_of(row->balance_basis)},
         {"updated_at", row->updated_at ? json(*row->updated_at) : json(nullptr)}};
  }
  return dump_json({{"success", true}, {"parameters", p}});
}

bool valid_date_form(const std::string& s) {
  std::u32string u = text::to_u32(s);
  if (u.size() < 10) return false;
  for (int i = 0; i < 10; ++i) {
    bool hyphen = i == 4 || i == 7;
    if (hyphen ? u[i] != U'-' : !(u[i] >= U'0' && u[i] <= U'9')) return false;
  }
  return true;
}

void save_forecast_ui_parameters(const Request& req, httplib::Response& res) {
  const json& payload = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);

  // Check the birthday before anything is opened or written.
  std::optional<std::optional<std::string>> birthday;  // outer: present
  const char* key = nullptr;
  if (const json* v = first_present(payload, {"birthdate_ymd", "birthdate"}, &key)) {
    const std::string t = scalar_text(*v, key);
    if (t.empty()) {
      birthday.emplace(std::nullopt);
    } else {
      if (!valid_date_form(t)) throw HttpFailure(400, "birthdate_ymd must be YYYY-MM-DD");
      birthday.emplace(leading_chars(t, 10));
    }
  }

  auto lease = lease_connection();
  db::Connection& conn = *lease;
  appstate::ensure_forecast_ui_parameters_schema(conn);
  std::optional<ForecastUiParametersRow> saved;
  try {
    saved = appstate::read_forecast_ui_parameters(conn, pid);
  } catch (const std::exception&) {
  }
  ForecastUiParametersRow row = saved.value_or(ForecastUiParametersRow{});

  if (birthday) row.birthdate_ymd = *birthday;
  if (const json* v = first_present(payload, {"plan_end_year"})) row.plan_end_year = year_value(*v, "plan_end_year");
  if (const json* v = first_present(payload, {"retirement_year"}))
    row.retirement_year = year_value(*v, "retirement_year");
  if (const json* v = first_present(payload, {"inflation_pct", "inflation", "inflation_percent"}, &key))
    row.inflation_pct = inflation_value(*v, key);
  else if (!row.inflation_pct)
    row.inflation_pct = shown_inflation_pct(pid, saved);
  if (const json* v = first_present(payload, {"inflation_adjusted", "show_inflation"}, &key))
    row.inflation_adjusted = inflation_adjusted_value(*v, key);
  else
    row.inflation_adjusted = row.inflation_adjusted.value_or(0) != 0 ? 1 : 0;
  if (const json* v = first_present(payload, {"preset_scenario", "presetScenario", "preset"}, &key))
    row.preset_scenario = label_value(*v, key);
  if (const json* v = first_present(payload, {"forecast_version", "forecastVersion"}, &key))
    row.forecast_version = label_value(*v, key);
  if (!row.preset_scenario || text::strip(*row.preset_scenario).empty()) row.preset_scenario = "Custom";
  if (!row.forecast_version) row.forecast_version = "";

  Selection selection;
  if (const json* v = first_present(payload, {"scenario_selection", "scenarioSelection"}, &key)) {
    // Null or blank text clears it to the first options.
    selection = selection_value(*v, key).value_or(Selection{});
  } else {
    selection = parse_selection_json(row.scenario_selection_json);
  }
  selection = coerce_selection(selection, appstate::read_scenario_dimensions(conn, pid));
  row.scenario_selection_json = dump_json(selection_json(selection));

  if (const json* v = first_present(payload, {"balance_basis", "balanceBasis"}, &key))
    row.balance_basis = text::ascii_lower(scalar_text(*v, key)) == "implied" ? "implied" : "actuals";
  else
    row.balance_basis = basis_of(row.balance_basis);

  appstate::upsert_forecast_ui_parameters(conn, pid, row);
  // The settings the forecast reads from the saved row rather than from a
  // read's context: a change leaves the held forecast behind them.
  if (!saved || saved->plan_end_year != row.plan_end_year || saved->retirement_year != row.retirement_year ||
      saved->inflation_pct != row.inflation_pct || basis_of(saved->balance_basis) != *row.balance_basis)
    forecast::ForecastService::get(pid, request_db_path())->saved_settings_changed();

  json p = {{"birthdate_ymd", row.birthdate_ymd.value_or("")},
            {"plan_end_year", nullable(row.plan_end_year)},
            {"retirement_year", nullable(row.retirement_year)},
            {"inflation_pct", *row.inflation_pct},
            {"inflation_adjusted", *row.inflation_adjusted},
            {"preset_scenario", *row.preset_scenario},
            {"forecast_version", *row.forecast_version},
            {"scenario_selection", selection_json(selection)},
            {"balance_basis", *row.balance_basis}};
  send_json(res, {{"success", true}, {"parameters", p}});
}

}  // namespace

ForecastEngineSettings forecast_engine_settings_for_profile(std::int64_t profile_id,
                                                            const std::filesystem::path& db_path) {
  ForecastEngineSettings s;
  try {
    db::Connection conn(db_path, db::OpenMode::ReadWrite);
    appstate::ensure_forecast_ui_parameters_schema(conn);
    auto row = appstate::read_forecast_ui_parameters(conn, profile_id);
    if (!row) return s;
    if (row->forecast_version) s.forecast_version = *row->forecast_version;
    s.scenario_selection = parse_selection_json(row->scenario_selection_json);
    if (row->preset_scenario && !text::strip(*row->preset_scenario).empty())
      s.preset_scenario = text::strip(*row->preset_scenario);
    if (row->inflation_adjusted) s.inflation_adjusted = *row->inflation_adjusted != 0;
    if (row->inflation_pct) s.inflation_pct = row->inflation_pct;
    // The forecast runs to the plan's year when one is saved, as the page reads it.
    if (row->plan_end_year && *row->plan_end_year > clock::current_year()) s.end_year = *row->plan_end_year;
  } catch (const std::exception&) {
  }
  return s;
}

void refresh_forecast_for_profile(std::int64_t profile_id, const std::filesystem::path& db_path) {
  try {
    if (hooks().ensure_base_seed_rules_in_live) hooks().ensure_base_seed_rules_in_live(profile_id, rule_file_paths());
  } catch (const std::exception&) {
  }
  ForecastEngineSettings settings = forecast_engine_settings_for_profile(profile_id, db_path);
  if (hooks().rebuild_forecast_service) hooks().rebuild_forecast_service(profile_id, db_path, settings);
}

void register_forecast_settings_routes() {
  bind_handler("get_forecast_ui_parameters", get_forecast_ui_parameters);
  bind_handler("save_forecast_ui_parameters", save_forecast_ui_parameters);
}

}  // namespace corvane::server
