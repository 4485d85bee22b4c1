/*
 * Serves a profile's scenario dimensions and replaces them as a whole. A save checks the entire
 * list before it leases a connection, stores the new dimensions in one transaction, and only after
 * that commit prunes grid cells, snaps the saved selection onto the new list and invalidates the
 * forecast service, since those steps work from what was just stored. Both routes end in
 * scenario_dimensions_response, which reads the rows back, so a save answers with the ids and
 * positions the database holds and not with what was sent.
 */
#include "server/scenario_dimension_routes.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "appstate/forecast_ui_parameters.h"
#include "appstate/scenario_analysis.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "forecast/forecast_service.h"
#include "server/db_pool.h"
#include "server/setup_values.h"

namespace corvane::server {

using forecast::MAX_DIMENSIONS;
using forecast::MAX_OPTIONS_PER_DIMENSION;
using forecast::MAX_TOTAL_COMBINATIONS;

// The stored and the forecast dimension are separate types, so the copy goes member by member. A
// member added to both has to be added here too, or the key and combination routines will not see
// it.
std::vector<forecast::ScenarioDimension> to_forecast_dimensions(const std::vector<ScenarioDimension>& dims) {
  std::vector<forecast::ScenarioDimension> out;
  out.reserve(dims.size());
  for (const auto& d : dims) {
    forecast::ScenarioDimension f;
    f.id = d.id;
    f.dim_key = d.dim_key;
    f.label = d.label;
    f.position = d.position;
    // The braces fill the option in the order its members are declared. Value and label are both
    // texts, so swapping those two in the struct would still compile and exchange them here.
    for (const auto& o : d.options) f.options.push_back({o.id, o.value, o.label, o.position});
    out.push_back(std::move(f));
  }
  return out;
}

json dimension_json(const ScenarioDimension& d) {
  json options = json::array();
  for (const auto& o : d.options)
    options.push_back({{"id", o.id}, {"value", o.value}, {"label", o.label}, {"position", o.position}});
  return {{"id", d.id}, {"dim_key", d.dim_key}, {"label", d.label}, {"position", d.position}, {"options", options}};
}

json dimensions_json(const std::vector<ScenarioDimension>& dims) {
  json out = json::array();
  for (const auto& d : dims) out.push_back(dimension_json(d));
  return out;
}

// Only keys, labels and option values cross over. The ids and positions in `dims` are left behind,
// so the order of the list alone decides the stored order.
void replace_scenario_dimensions(db::Connection& conn, std::int64_t profile_id,
                                 const std::vector<forecast::ScenarioDimension>& dims) {
  std::vector<appstate::ScenarioDimension> rows;
  rows.reserve(dims.size());
  for (const auto& d : dims) {
    appstate::ScenarioDimension& row = rows.emplace_back();
    row.dim_key = d.dim_key;
    row.label = d.label;
    for (const auto& o : d.options) row.options.push_back({.value = o.value, .label = o.label});
  }
  appstate::replace_scenario_dimensions(conn, profile_id, rows);
}

void store_scenario_selection(db::Connection& conn, std::int64_t profile_id, const Selection& selection) {
  // normalize_selection takes JSON, hence the way there and back before the text is written.
  const std::string text = dump_json(selection_json(normalize_selection(selection_json(selection))));
  // An UPDATE alone would change nothing for a profile without a settings row. For a profile that
  // has one the insert is ignored, and its other settings stay as they are.
  conn.execute("INSERT OR IGNORE INTO forecast_ui_parameters (profile_id) VALUES (?)", profile_id);
  conn.execute(
      "UPDATE forecast_ui_parameters SET scenario_selection_json = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE profile_id = ?",
      text, profile_id);
}

void persist_scenario_selection(db::Connection& conn, std::int64_t profile_id, const Selection& selection) noexcept {
  try {
    appstate::ensure_forecast_ui_parameters_schema(conn);
    db::Transaction tx(conn);
    store_scenario_selection(conn, profile_id, selection);
    tx.commit();
  } catch (const std::exception&) {
  }
}

std::pair<std::optional<int>, std::optional<int>> forecast_horizon_for_profile(db::Connection& conn,
                                                                              std::int64_t profile_id) noexcept {
  // The range is tested before the cast, so a stored 3000000000 gives no year instead of a wrapped
  // one. Each year is judged by itself: a bad one does not cost the other.
  auto as_year = [](const std::optional<std::int64_t>& v) -> std::optional<int> {
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int>(*v);
  };
  try {
    appstate::ensure_forecast_ui_parameters_schema(conn);
    auto row = appstate::read_forecast_ui_parameters(conn, profile_id);
    if (!row) return {};
    return {as_year(row->plan_end_year), as_year(row->retirement_year)};
  } catch (const std::exception&) {
    return {};
  }
}

// Works by difference: it builds the key of every combination of `dims`, reads the distinct keys
// the profile has stored, and deletes those not in the first set. `dims` therefore has to be the
// complete new list, as a partial one would delete cells that are still wanted.
void prune_orphan_scenario_analysis(db::Connection& conn, std::int64_t profile_id,
                                    const std::vector<forecast::ScenarioDimension>& dims) noexcept {
  try {
    appstate::ensure_scenario_analysis_schema(conn);
    std::set<std::string> valid;
    for (const auto& s : forecast::cartesian_selections(dims)) valid.insert(forecast::scenario_key(s));
    std::vector<std::string> stale;
    {
      // A NULL key is read as the empty text, and the DELETE below uses the same COALESCE. A plain
      // `scenario_key = ?` never matches NULL, so such rows would be found here but not removed.
      // The enclosing block ends this read before the deletes start.
      auto st = conn.prepare("SELECT DISTINCT COALESCE(scenario_key, '') FROM scenario_analysis WHERE profile_id = ?");
      st.bind_all(profile_id);
      while (st.step()) {
        std::string key = st.col_opt_text(0).value_or("");
        if (!valid.count(key)) stale.push_back(std::move(key));
      }
    }
    // With nothing to delete, no write transaction is opened.
    if (stale.empty()) return;
    db::Transaction tx(conn);
    auto del = conn.prepare("DELETE FROM scenario_analysis WHERE profile_id = ? AND COALESCE(scenario_key, '') = ?");
    for (const auto& key : stale) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes first in each round.
      del.reset();
      del.bind_all(profile_id, key);
      del.run();
    }
    tx.commit();
  } catch (const std::exception&) {
  }
}

// The saved selection is snapped onto the dimensions for the answer only; nothing is written back
// here. The limits go along with it and are the same constants that the save route checks against.
json scenario_dimensions_response(db::Connection& conn, std::int64_t profile_id) {
  const auto dims = appstate::read_scenario_dimensions(conn, profile_id);
  const Selection saved = load_scenario_selection(conn, profile_id);
  return {{"success", true},
          {"profile_id", profile_id},
          {"dimensions", dimensions_json(dims)},
          {"selection", selection_json(coerce_selection(saved, dims))},
          {"default_selection", selection_json(default_selection(dims))},
          {"combination_count", forecast::combination_count(to_forecast_dimensions(dims))},
          {"max_dimensions", MAX_DIMENSIONS},
          {"max_options_per_dimension", MAX_OPTIONS_PER_DIMENSION},
          {"max_total_combinations", MAX_TOTAL_COMBINATIONS}};
}

namespace {

// One entry of a save request, checked and cleaned; throws the 400 answer.
forecast::ScenarioDimension clean_dimension(const json& entry, std::set<std::string>& keys_seen) {
  forecast::ScenarioDimension d;
  // Names and option values are texts, a number read as its digits.
  const std::string label = strict_text(entry, "label", NumberText::Read);
  const std::string raw_key = strict_text(entry, "dim_key", NumberText::Read);
  // Without a `dim_key` the label supplies the key, so an entry that sends only a name is enough.
  d.dim_key = normalize_dim_key(raw_key.empty() ? label : raw_key);
  if (d.dim_key.empty()) throw HttpFailure(400, "Every scenario needs a name.");
  const std::string shown = label.empty() ? d.dim_key : label;
  // Duplicates are judged on the normalised key, so two names spelled differently clash when they
  // normalise alike. `keys_seen` is shared by all entries of one request.
  if (!keys_seen.insert(d.dim_key).second) throw HttpFailure(400, "Duplicate scenario name: " + shown);

  std::set<std::string> values_seen;
  if (const json* options = list_member(entry, "options")) {
    for (std::size_t i = 0; i < options->size(); ++i) {
      const json& o = (*options)[i];
      const std::string at = fmt::format("options[{}]", i);
      std::string value, opt_label;
      if (o.is_object()) {
        read_inside(at, [&] {
          value = strict_text(o, "value", NumberText::Read);
          opt_label = strict_text(o, "label", NumberText::Read);
        });
        // Value and label stand in for each other: {"label": "High"} becomes value "High" with
        // label "High". An entry that is no object serves as both.
        if (value.empty()) value = opt_label;
        if (opt_label.empty()) opt_label = value;
      } else {
        value = opt_label = scalar_text(o, at, NumberText::Read);
      }
      // Blank and repeated values are skipped, not refused, and the first of a repeat wins: "low",
      // "", "low", "high" leaves low and high. The two checks after the loop count what is left,
      // so skipped entries do not use up the limit.
      if (value.empty() || !values_seen.insert(value).second) continue;
      if (opt_label.empty()) opt_label = value;
      // The missing id and the position 0 are never stored; replace_scenario_dimensions drops
      // both.
      d.options.push_back({std::nullopt, value, opt_label, 0});
    }
  }
  if (d.options.empty()) throw HttpFailure(400, fmt::format("'{}' needs at least one option.", shown));
  if (d.options.size() > static_cast<std::size_t>(MAX_OPTIONS_PER_DIMENSION))
    throw HttpFailure(400, fmt::format("'{}' has {} options; the limit is {}.", shown, d.options.size(),
                                       MAX_OPTIONS_PER_DIMENSION));
  // A missing label is made from the key, so "market_growth" turns into "market growth" before
  // title casing.
  if (label.empty()) {
    std::string spaced = d.dim_key;
    for (char& c : spaced)
      if (c == '_') c = ' ';
    d.label = title_case(spaced);
  } else {
    d.label = label;
  }
  return d;
}

void get_scenario_dimensions(const Request& req, httplib::Response& res) {
  try {
    const std::int64_t pid = fallback_profile_id(req);
    auto lease = lease_connection();
    send_json(res, scenario_dimensions_response(*lease, pid));
  } catch (...) {
    send_caught_failure(req, res, FailureKey::Message, std::current_exception(), {{"dimensions", json::array()}});
  }
}

void save_scenario_dimensions(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = fallback_profile_id(req);
  const json* listed = list_member(body, "dimensions");
  // The list replaces everything stored, so a missing one must not pass for an empty one: that
  // would delete all the profile's dimensions. An empty list that is really sent does clear them.
  if (!listed) throw BodyShapeError("dimensions", "a list", nullptr);
  const json& list = *listed;
  if (list.size() > static_cast<std::size_t>(MAX_DIMENSIONS))
    throw HttpFailure(400, fmt::format("At most {} scenarios can be shown at the top of the page.", MAX_DIMENSIONS));

  std::vector<forecast::ScenarioDimension> kept;
  std::set<std::string> keys_seen;
  // An entry that is no object is refused (read as none, it would delete
  // the dimension it stood for).
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& entry = object_entry(list, i, "dimensions");
    kept.push_back(read_inside(fmt::format("dimensions[{}]", i), [&] { return clean_dimension(entry, keys_seen); }));
  }
  // Every dimension multiplies the count, so three dimensions of four options make 64. The limit
  // also bounds the work of prune_orphan_scenario_analysis, which builds one key for each
  // combination.
  const std::int64_t total = forecast::combination_count(kept);
  if (total > MAX_TOTAL_COMBINATIONS)
    throw HttpFailure(400, fmt::format("That would create {} combinations; the limit is {}. Remove an option or a "
                                       "scenario.",
                                       total, MAX_TOTAL_COMBINATIONS));

  auto lease = lease_connection();
  db::Connection& conn = *lease;
  appstate::ensure_setup_tables(conn);
  {
    // The block closes this transaction before the pruning and the selection store open their own
    // on the same connection; SQLite accepts no BEGIN inside an open transaction.
    db::Transaction tx(conn);
    replace_scenario_dimensions(conn, pid, kept);
    tx.commit();
  }
  prune_orphan_scenario_analysis(conn, pid, kept);
  const auto dims = appstate::read_scenario_dimensions(conn, pid);
  // The old selection is loaded and fitted to the dimensions just read back. If it chose "high"
  // and that option is gone, the dimension's first option is saved in its place.
  persist_scenario_selection(conn, pid, coerce_selection(load_scenario_selection(conn, pid), dims));
  try {
    // The new dimensions are already committed, so a failure here does not turn the save into an
    // error.
    forecast::ForecastService::invalidate_all();
  } catch (const std::exception&) {
  }
  send_json(res, scenario_dimensions_response(conn, pid));
}

}  // namespace

void register_scenario_dimension_routes() {
  bind_handler("get_scenario_dimensions", get_scenario_dimensions);
  bind_handler("save_scenario_dimensions", save_scenario_dimensions);
}

}  // namespace corvane::server
