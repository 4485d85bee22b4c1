#include "server/forecast_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/clock.h"
#include "common/floattext.h"
#include "common/text.h"
#include "forecast/scenario_dimensions.h"

namespace corvane::server {

std::int64_t clamp_request_year(std::int64_t year) {
  const std::int64_t now = clock::current_year();
  return std::clamp<std::int64_t>(year, kEarliestRequestYear, now + kRequestYearsAhead);
}

std::string leading_chars(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  bool ascii = true;
  for (std::size_t i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(s[i]) < 0x80;
  if (ascii) return s.substr(0, n);
  std::u32string u = text::to_u32(s);
  if (u.size() <= n) return s;
  return text::from_u32(std::u32string_view(u).substr(0, n));
}

namespace {

std::optional<double> number_of_text(std::string_view s) {
  s = text::trim_ascii(s);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  auto d = parse_double(s);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

}  // namespace

std::optional<std::int64_t> query_integer(const Request& req, const std::string& name) {
  auto q = req.query(name);
  if (!q) return std::nullopt;
  return integer_text(*q);
}

std::optional<double> query_number(const Request& req, const std::string& name) {
  auto q = req.query(name);
  if (!q) return std::nullopt;
  return number_of_text(*q);
}

std::string query_label(const Request& req, const std::string& name) {
  auto q = req.query(name);
  return q ? text::strip(*q) : std::string();
}

const json& body_member(const json& body, const char* key) {
  static const json kNull;
  if (!body.is_object()) return kNull;
  auto it = body.find(key);
  return it == body.end() ? kNull : *it;
}

std::optional<std::int64_t> json_whole(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return integer_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> json_number(const json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (v.is_string()) return number_of_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string json_label(const json& v) { return text::strip(value_text(v)); }

std::optional<std::string> strict_text(const json& body, const char* key) {
  const json& v = body_member(body, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument(std::string(key) + " must be text, not " + v.type_name());
  return text::strip(v.get_ref<const std::string&>());
}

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
  ctx.scenario_key = selection_scenario_key(selection);
  ctx.selection = std::move(selection);
  ctx.preset_scenario = preset_or_custom(std::move(preset));
  return ctx;
}

forecast::ForecastEngineSettings context_settings(const RequestContext& ctx) {
  forecast::ForecastEngineSettings s;
  s.forecast_version = ctx.forecast_version;
  s.scenario_selection = forecast::ScenarioSelection(ctx.selection.begin(), ctx.selection.end());
  s.preset_scenario = ctx.preset_scenario;
  return s;
}

json value_json(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return v.as_double();
  if (v.is_text()) return v.as_text();
  return nullptr;
}

void append_json_string(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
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
    if (keys.empty()) out += '{';
    for (std::size_t k = 0; k < keys.size(); ++k) {
      out += prefixes[k];
      const std::size_t i = keys[k].second;
      if (legacy && i == *legacy) {
        auto n = row[i].number();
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

forecast::Json forecast_json(const json& v) { return forecast::Json::parse(v.dump()); }

}  // namespace corvane::server
