/*
 * Gathers a request's version, scenario selection and preset into one context, which then becomes
 * engine settings, and writes forecast tables straight to JSON text. A context's scenario key is
 * derived from its selection at construction, so code that changes the selection later must renew
 * the key too. The table writer prepares the key texts once, then appends cell after cell to one
 * string, with strings and numbers going through small append helpers.
 */
#include "server/forecast_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "forecast/scenario_dimensions.h"

namespace corvane::server {

std::string preset_or_custom(std::string preset) {
  if (preset.empty()) return std::string(forecast::DEFAULT_PRESET_SCENARIO);
  return preset;
}

std::string selection_scenario_key(const Selection& selection) {
  if (selection.empty()) return std::string(forecast::BASELINE_SCENARIO_KEY);
  return forecast::scenario_key(selection);
}

RequestContext make_context(std::string forecast_version, Selection selection, std::string preset) {
  RequestContext ctx;
  ctx.forecast_version = std::move(forecast_version);
  // The key is taken before the next line moves the selection away; swapped, it would be computed
  // from a moved-from object.
  ctx.scenario_key = selection_scenario_key(selection);
  ctx.selection = std::move(selection);
  ctx.preset_scenario = preset_or_custom(std::move(preset));
  return ctx;
}

RequestContext body_context(const Request& req, const json& body) {
  return make_context(strict_text(body, "forecast_version"), selection_from_payload(req, &body),
                      strict_text(body, "preset_scenario"));
}

forecast::ForecastEngineSettings context_settings(const RequestContext& ctx) {
  forecast::ForecastEngineSettings s;
  s.forecast_version = ctx.forecast_version;
  s.scenario_selection = forecast::ScenarioSelection(ctx.selection.begin(), ctx.selection.end());
  s.preset_scenario = ctx.preset_scenario;
  return s;
}

void append_json_string(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    // Control characters, quotes, backslashes and every byte from 0x7f up leave the fast path, so
    // text copied verbatim is printable ASCII that needs no escaping.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Non-ASCII text stays as UTF-8 here, and the replace handler keeps invalid bytes from throwing.
  out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Shortest round-trip text of a finite real, always recognisably real
// ("2500.0"); null for the others.
void append_real(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out += t;
  // 2500.0 comes out of to_chars as "2500" and gets ".0"; 0.5 and 1e+20 already hold a point or an
  // exponent and stay as they are.
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const Value& v) {
  if (v.is_int()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  } else if (v.is_double()) {
    append_real(out, v.as_double());
  } else if (v.is_text()) {
    append_json_string(out, v.as_text());
  } else {
    out += "null";
  }
}

}  // namespace

std::string table_rows_json_text(const Table& table, LegacyExpenses expenses) {
  const auto& columns = table.columns();
  // Keys ascending, each written once with its separator.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < columns.size(); ++i) keys.emplace_back(columns[i].name, i);
  // Sorting moves the column index along with its name, so cells are still found in the unsorted
  // rows.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> prefixes;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::string p = k == 0 ? "{" : ",";
    append_json_string(p, keys[k].first);
    p += ':';
    prefixes.push_back(std::move(p));
  }
  const auto legacy = table.find_column("expenses_forecast");

  std::string out;
  out.reserve(2 + table.row_count() * (16 + keys.size() * 24));
  out += '[';
  bool first = true;
  for (const auto& row : table.rows()) {
    if (!first) out += ',';
    first = false;
    // The opening brace is normally part of the first key's prefix; a table without columns has no
    // prefix, so its rows get theirs here and become {}.
    if (keys.empty()) out += '{';
    for (std::size_t k = 0; k < keys.size(); ++k) {
      out += prefixes[k];
      const std::size_t i = keys[k].second;
      if (legacy && i == *legacy) {
        auto n = row[i].number();
        // Negating 0.0 would give -0.0 and print "-0.0", so zero is written unsigned, while 12.5
        // becomes -12.5.
        if (n)
          append_real(out, *n == 0.0 ? 0.0 : -*n);
        else
          out += expenses == LegacyExpenses::NegateAll ? "0.0" : "null";
        continue;
      }
      append_value(out, row[i]);
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace corvane::server
