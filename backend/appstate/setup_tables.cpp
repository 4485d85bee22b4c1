/*
 * Keeps a profile's scenario dimensions and their options in two SQLite tables and turns them into
 * nested structs and back. Reading first ensures the tables, then runs one query for the
 * dimensions and chunked queries for the options, and joins the two in memory. Replacing clears
 * the profile's rows and inserts the given list anew, so row ids change with each save. It does
 * not ensure the tables itself, so they must exist by then.
 */
#include "appstate/setup_tables.h"

#include <algorithm>
#include <map>

#include "common/sqlite.h"

namespace corvane::appstate {

void ensure_setup_tables(db::Connection& conn) {
  conn.exec(USER_PREFERENCES_DDL);
  conn.exec(SCENARIO_DIMENSIONS_DDL);
  conn.exec(SCENARIO_DIMENSION_OPTIONS_DDL);
  // Each table has its own try block, so a failed drop of the first still lets the second be
  // tried.
  for (auto table : RETIRED_SETUP_TABLES) {
    try {
      // Probe first, so an up-to-date file sees no write at all.
      if (conn.table_exists(table)) conn.exec("DROP TABLE IF EXISTS " + db::quote_ident(table));
    } catch (const std::exception&) {
    }
  }
}

std::vector<ScenarioDimension> read_scenario_dimensions(db::Connection& conn, std::int64_t profile_id) {
  ensure_setup_tables(conn);
  std::vector<ScenarioDimension> dims;
  {
    auto st = conn.prepare(
        "SELECT id, dim_key, label, position FROM scenario_dimensions WHERE profile_id = ? "
        "ORDER BY position, id");
    st.bind(1, Value(profile_id));
    while (st.step()) {
      ScenarioDimension d;
      d.id = st.col_int(0);
      d.dim_key = st.col_opt_text(1).value_or("");
      d.label = st.col_opt_text(2).value_or("");
      d.position = st.col_opt_int(3).value_or(0);
      dims.push_back(std::move(d));
    }
  }
  if (dims.empty()) return dims;

  // Maps a dimension's id to its place in `dims`. The places stay valid because `dims` neither
  // grows nor is reordered from here on.
  std::map<std::int64_t, std::size_t> index;
  std::vector<Value> ids;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    index[dims[i].id] = i;
    ids.emplace_back(dims[i].id);
  }
  // A profile has at most a handful of dimensions; one IN list suffices, but
  // stay within the parameter limit whatever the table holds.
  std::vector<std::pair<std::int64_t, ScenarioOption>> found;
  for (const auto& chunk : db::chunked(ids)) {
    auto st = conn.prepare("SELECT id, dimension_id, value, label, position FROM scenario_dimension_options "
                           "WHERE dimension_id IN (" + db::placeholders(chunk.size()) + ")");
    st.bind_values(chunk);
    while (st.step()) {
      ScenarioOption o;
      o.id = st.col_int(0);
      o.value = st.col_opt_text(2).value_or("");
      o.label = st.col_opt_text(3).value_or("");
      // An empty stored label falls back to the value, so callers have a text to show whenever the
      // value has one.
      if (o.label.empty()) o.label = o.value;
      o.position = st.col_opt_int(4).value_or(0);
      found.emplace_back(st.col_int(1), std::move(o));
    }
  }
  // Sorted here and not in SQL, since an ORDER BY would only order rows within one chunk. Options
  // (position 1, id 7), (0, 9) and (0, 4) come out as ids 4, 9, 7.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second.position != b.second.position) return a.second.position < b.second.position;
    return a.second.id < b.second.id;
  });
  // Handing the sorted list out in order leaves each dimension's own options sorted. The lookup
  // cannot miss, because the query only returned dimension ids taken from `dims`.
  for (auto& [dim_id, opt] : found) dims[index.at(dim_id)].options.push_back(std::move(opt));
  return dims;
}

void replace_scenario_dimensions(db::Connection& conn, std::int64_t profile_id,
                                 const std::vector<ScenarioDimension>& dims) {
  // The subquery finds the options through the dimension rows, so this has to run while those rows
  // still exist.
  conn.execute(
      "DELETE FROM scenario_dimension_options WHERE dimension_id IN "
      "(SELECT id FROM scenario_dimensions WHERE profile_id = ?)",
      profile_id);
  conn.execute("DELETE FROM scenario_dimensions WHERE profile_id = ?", profile_id);
  auto insert_dim = conn.prepare("INSERT INTO scenario_dimensions (profile_id, dim_key, label, position) VALUES (?, ?, ?, ?)");
  auto insert_opt = conn.prepare(
      "INSERT INTO scenario_dimension_options (dimension_id, value, label, position) VALUES (?, ?, ?, ?)");
  std::int64_t position = 0;
  for (const auto& d : dims) {
    insert_dim.reset();
    insert_dim.bind_all(profile_id, d.dim_key, d.label, position++);
    insert_dim.run();
    // Read before any option is inserted, because those inserts move the connection's last row id
    // on.
    const std::int64_t dim_id = conn.last_insert_rowid();
    std::int64_t opt_position = 0;
    for (const auto& o : d.options) {
      insert_opt.reset();
      insert_opt.bind_all(dim_id, o.value, o.label, opt_position++);
      insert_opt.run();
    }
  }
}

}  // namespace corvane::appstate
