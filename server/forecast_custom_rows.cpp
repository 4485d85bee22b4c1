/*
 * Serves a profile's custom forecast rows over HTTP and gives other code the same rows and their
 * day values as records. Each handler first reads the profile, context and fields from the
 * request, then leases a connection, makes sure the tables exist and runs its statements. Rows and
 * values are tied together by profile, context (version, scenario key, preset) and row id, and it
 * takes all of these to find a row's values. The set of database files already set up is shared by
 * the whole process behind a mutex. After a row is created or deleted, the forecast service is
 * told to drop what it holds of the breakdown.
 */
#include "server/forecast_custom_rows.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <set>

#include "common/clock.h"
#include "common/sqlite.h"
#include "common/name_limit.h"
#include "common/text.h"
#include "forecast/forecast_service.h"
#include "ledger/database_manager.h"
#include "server/db_pool.h"
#include "server/forecast_request.h"
#include "server/http.h"
#include "server/state.h"

namespace corvane::server {

namespace {

constexpr std::string_view kRowsTable = "forecast_custom_rows";
constexpr std::string_view kValuesTable = "forecast_custom_row_values_by_day";
// The label a new row gets when the request leaves the vendor empty, since the column takes no
// null.
constexpr std::string_view kDefaultVendor = "<double click to rename>";

// The primary key leaves out the context: an id exists once per profile, whatever version,
// scenario or preset its row belongs to. The upsert of the create route relies on exactly this key
// as its conflict target.
constexpr std::string_view kRowsDdl = R"sql(CREATE TABLE IF NOT EXISTS forecast_custom_rows (
    profile_id INTEGER NOT NULL DEFAULT 1,
    id TEXT NOT NULL,
    metric TEXT NOT NULL,
    vendor TEXT NOT NULL,
    category TEXT,
    forecast_version TEXT NOT NULL DEFAULT '',
    scenario_key TEXT NOT NULL DEFAULT '',
    preset_scenario TEXT NOT NULL DEFAULT 'Custom',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (profile_id, id),
    UNIQUE (profile_id, forecast_version, scenario_key, preset_scenario, metric, id)
))sql";

// Here the context is part of the key, so one row id can hold one amount per day in each context.
// No foreign key points at the rows table, so deleting a row does not remove its values by itself.
constexpr std::string_view kValuesDdl = R"sql(CREATE TABLE IF NOT EXISTS forecast_custom_row_values_by_day (
    profile_id INTEGER NOT NULL DEFAULT 1,
    forecast_version TEXT NOT NULL DEFAULT '',
    scenario_key TEXT NOT NULL DEFAULT '',
    preset_scenario TEXT NOT NULL DEFAULT 'Custom',
    row_id TEXT NOT NULL,
    day TEXT NOT NULL,
    amount REAL NOT NULL,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (profile_id, forecast_version, scenario_key, preset_scenario, row_id, day)
))sql";

constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS idx_forecast_custom_rows_profile_ctx ON forecast_custom_rows "
    "(profile_id, forecast_version, scenario_key, preset_scenario, metric);"
    "CREATE INDEX IF NOT EXISTS idx_forecast_custom_row_values_profile_ctx ON forecast_custom_row_values_by_day "
    "(profile_id, forecast_version, scenario_key, preset_scenario, row_id);"
    "CREATE INDEX IF NOT EXISTS idx_forecast_custom_row_values_profile_day ON forecast_custom_row_values_by_day "
    "(profile_id, day);";

// The file of the connection's main database; the server's database when it
// has none (an in-memory or temporary database).
std::filesystem::path main_database_file(db::Connection& conn) {
  try {
    // SQLite reports an empty file name for an in-memory or temporary database, which is why an
    // empty text falls through to the server's path, as does a query that throws.
    Table list = conn.query("SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (!list.empty()) {
      auto file = list.row(0)[0].text();
      if (file && !file->empty()) return *file;
    }
  } catch (const std::exception&) {
  }
  return request_db_path();
}

// "c_{Unix milliseconds}_{10 lower-case hex digits}": the first ten digits of
// a random (version 4) UUID are random bits.
std::string mint_row_id() {
  // One generator per thread, seeded at that thread's first use, so ids can be minted at the same
  // time without a lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The shift drops 24 of the 64 bits; the 40 left fill ten hex digits of 4 bits each, and the
  // format pads small numbers with zeros so the length stays fixed.
  const std::uint64_t bits = gen() >> 24;  // 40 bits
  return fmt::format("c_{}_{:010x}", clock::now_unix_ms(), bits);
}

std::optional<std::string> cell_text(const Value& v) { return v.text(); }

// The longest text a custom row keeps in one field (its id, metric, label,
// category and context), in characters.
constexpr std::size_t kCustomRowFieldLimit = text::kNameLengthLimit;

// 400 for a field past the limit, before anything is stored.
void refuse_long_field(std::string_view field, std::string_view value) {
  const std::size_t n = text::length(value);
  // The limit itself still passes; the first length refused is one character more.
  if (n <= kCustomRowFieldLimit) return;
  throw HttpFailure(400, fmt::format("The {} of a custom row is {} characters long; it can hold at most {}.", field, n,
                                     kCustomRowFieldLimit));
}

// ---- request context ----

RequestContext query_context(const Request& req) {
  return make_context(query_label(req, "forecast_version"), selection_from_request_args(req),
                      query_label(req, "preset_scenario"));
}

// The body's context; a version or preset past the field limit is refused.
RequestContext bounded_body_context(const Request& req, const json& body) {
  RequestContext ctx = body_context(req, body);
  refuse_long_field("forecast_version", ctx.forecast_version);
  refuse_long_field("preset_scenario", ctx.preset_scenario);
  return ctx;
}

json row_json(const CustomRowRecord& r, bool with_times) {
  json out = {{"id", r.id},
              {"metric", r.metric},
              {"vendor", r.vendor},
              {"category", r.category ? json(*r.category) : json(nullptr)}};
  if (with_times) {
    out["created_at"] = r.created_at ? json(*r.created_at) : json(nullptr);
    out["updated_at"] = r.updated_at ? json(*r.updated_at) : json(nullptr);
  }
  return out;
}

// The breakdown the profile's forecast service holds folds in its context's
// custom rows: it follows a row that is made, changes its metric or goes.
void breakdown_follows_custom_rows(std::int64_t profile_id) {
  // The row is already stored when this runs, so a failure here is swallowed rather than reported
  // as if the change had not been made.
  try {
    forecast::ForecastService::get(profile_id, request_db_path())->breakdown_inputs_changed();
  } catch (const std::exception&) {
    // The next read computes it.
  }
}

// ---- routes ----

void get_forecast_custom_rows(const Request& req, httplib::Response& res) {
  const std::int64_t pid = profile_id_from_request(req);
  const RequestContext ctx = query_context(req);
  auto lease = lease_connection();
  // Ensured on the read too, so that a profile's first look at its rows gets an empty list instead
  // of a failure over a table nobody has made yet.
  ensure_forecast_custom_rows_schema(*lease);
  json data = json::array();
  for (const auto& r :
       read_custom_rows(*lease, pid, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario))
    data.push_back(row_json(r, true));
  send_json(res, {{"success", true}, {"data", data}});
}

void create_forecast_custom_row(const Request& req, httplib::Response& res) {
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const std::string metric = strict_text(body, "metric");
  if (metric.empty()) throw HttpFailure(400, "metric is required");
  std::string vendor = strict_text(body, "vendor");
  if (vendor.empty()) vendor = std::string(kDefaultVendor);
  // The category may be a number, read as its digits.
  const std::optional<std::string> category = given_text(body, "category", NumberText::Read);
  std::string id = strict_text(body, "id");
  // All fields are checked before a connection is leased, so a refused request has touched neither
  // the schema nor a row.
  refuse_long_field("metric", metric);
  refuse_long_field("vendor", vendor);
  if (category) refuse_long_field("category", *category);
  refuse_long_field("id", id);
  const RequestContext ctx = bounded_body_context(req, body);
  // Every later change of the row names it in a path segment, which cannot hold "/".
  if (id.find('/') != std::string::npos)
    throw HttpFailure(400, "The id of a custom row cannot contain \"/\": choose another id or leave it out.");
  // Minted after the checks on a given id; its own form, such as "c_1700000000000_00ab12cd34", has
  // no "/" in it.
  if (id.empty()) id = mint_row_id();

  auto lease = lease_connection();
  ensure_forecast_custom_rows_schema(*lease);
  // Posting an id the profile already has overwrites that row, including its context, so the row
  // moves to the context of this request. The creation time is not in the update list and
  // therefore stays that of the first insert.
  lease->execute(
      "INSERT INTO forecast_custom_rows (profile_id, id, metric, vendor, category, forecast_version, scenario_key, "
      "preset_scenario, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) "
      "ON CONFLICT (profile_id, id) DO UPDATE SET metric = excluded.metric, vendor = excluded.vendor, "
      "category = excluded.category, forecast_version = excluded.forecast_version, "
      "scenario_key = excluded.scenario_key, preset_scenario = excluded.preset_scenario, "
      "updated_at = CURRENT_TIMESTAMP",
      pid, id, metric, vendor, Value(category), ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario);
  breakdown_follows_custom_rows(pid);

  // Built from the values just bound, not read back, so it shows the default vendor and the minted
  // id but carries no times.
  json row = {{"id", id},
              {"metric", metric},
              {"vendor", vendor},
              {"category", category ? json(*category) : json(nullptr)},
              {"forecast_version", ctx.forecast_version},
              {"scenario_key", ctx.scenario_key},
              {"preset_scenario", ctx.preset_scenario}};
  send_json(res, {{"success", true}, {"row", row}});
}

void update_forecast_custom_row(const Request& req, httplib::Response& res) {
  const std::string row_id = text::strip(req.path_param(1));
  if (row_id.empty()) throw HttpFailure(400, "row_id is required");
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  // Each left as it is when absent or null; a number is read as its digits.
  const std::optional<std::string> vendor = given_text(body, "vendor", NumberText::Read);
  const std::optional<std::string> category = given_text(body, "category", NumberText::Read);
  if (vendor) refuse_long_field("vendor", *vendor);
  if (category) refuse_long_field("category", *category);
  const RequestContext ctx = bounded_body_context(req, body);

  auto lease = lease_connection();
  db::Connection& conn = *lease;
  ensure_forecast_custom_rows_schema(conn);
  // Shared by both updates below. Its placeholders come after the one in SET, so the new value is
  // bound first, then profile, id, version, scenario key and preset; changing the order here means
  // changing both calls.
  const std::string where =
      " WHERE profile_id = ? AND id = ? AND forecast_version = ? AND scenario_key = ? AND preset_scenario = ?";
  // An UPDATE that matches nothing is no error in SQLite, so the missing row has to be looked for
  // first. The check also comes before the fields are considered: a body that changes nothing
  // still gets 404 for an unknown row.
  if (!custom_row_exists(conn, pid, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario, row_id))
    throw HttpFailure(404, "custom row not found");
  // With neither field given nothing is written, the update time stays as it was, and the answer
  // is still a success.
  if (vendor || category) {
    // One transaction around both statements, so that a new vendor and a new category are
    // committed together.
    db::Transaction tx(conn);
    if (vendor)
      conn.execute("UPDATE forecast_custom_rows SET vendor = ?, updated_at = CURRENT_TIMESTAMP" + where, *vendor, pid,
                   row_id, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario);
    if (category)
      conn.execute("UPDATE forecast_custom_rows SET category = ?, updated_at = CURRENT_TIMESTAMP" + where, *category,
                   pid, row_id, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario);
    tx.commit();
  }
  // The held breakdown is not told: this route changes the label and category, never the metric or
  // context by which a row is folded in.
  send_json(res, {{"success", true}});
}

void delete_forecast_custom_row(const Request& req, httplib::Response& res) {
  const std::string row_id = text::strip(req.path_param(1));
  if (row_id.empty()) throw HttpFailure(400, "row_id is required");
  const json& body = object_body(req);
  const std::int64_t pid = profile_id_from_request(req);
  const RequestContext ctx = bounded_body_context(req, body);

  auto lease = lease_connection();
  db::Connection& conn = *lease;
  ensure_forecast_custom_rows_schema(conn);
  // Values and row go in one transaction, so no commit leaves day values behind whose row is gone.
  db::Transaction tx(conn);
  conn.execute(
      "DELETE FROM forecast_custom_row_values_by_day WHERE profile_id = ? AND forecast_version = ? "
      "AND scenario_key = ? AND preset_scenario = ? AND row_id = ?",
      pid, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario, row_id);
  // A row that is not in this context matches nothing, and the request still succeeds, so a
  // repeated delete gets the same answer as the first.
  conn.execute(
      "DELETE FROM forecast_custom_rows WHERE profile_id = ? AND forecast_version = ? AND scenario_key = ? "
      "AND preset_scenario = ? AND id = ?",
      pid, ctx.forecast_version, ctx.scenario_key, ctx.preset_scenario, row_id);
  tx.commit();
  // Called after the commit, so that a breakdown computed from then on no longer finds the row.
  breakdown_follows_custom_rows(pid);
  send_json(res, {{"success", true}});
}

}  // namespace

void ensure_forecast_custom_rows_schema(db::Connection& conn) {
  try {
    const std::filesystem::path file = main_database_file(conn);
    // The full set-up runs once per database file and process (the forecast
    // read ensures the tables on every call); afterwards only a table that
    // has gone missing brings it back.
    static std::mutex mu;
    static std::set<std::string> ensured;
    {
      // The lock covers the look-up and is released before the set-up, so two first callers may
      // both run it; the set keeps the path once either way.
      std::lock_guard lk(mu);
      if (ensured.count(file.string()) && conn.table_exists(kRowsTable) && conn.table_exists(kValuesTable)) return;
    }
    ledger::DatabaseInsertManager manager(file, {}, Value(1));
    manager._recreate_table_with_ddl_and_profile_id(kRowsTable, kRowsDdl, true);
    manager._recreate_table_with_ddl_and_profile_id(kValuesTable, kValuesDdl, true);
    // The indexes are not unique ones: they speed up the look-ups but change no result, so failing
    // to make them does not fail the set-up.
    try {
      manager.conn().exec(kIndexes);
    } catch (const std::exception&) {
    }
    manager.close();
    // Recorded only once both tables went through, so a set-up that threw is tried again at the
    // next call.
    std::lock_guard lk(mu);
    ensured.insert(file.string());
  } catch (const std::exception&) {
    // Tables made before (the set-up failing now, for instance, for want of
    // a readable statement configuration) still serve; without them the
    // failure that kept them from being made is the answer, not SQLite's
    // "no such table".
    bool there = false;
    try {
      // A check that itself throws leaves the answer at "not there", and the set-up's failure is
      // then passed on.
      there = conn.table_exists(kRowsTable) && conn.table_exists(kValuesTable);
    } catch (const std::exception&) {
    }
    // The inner handler has ended by now, so this rethrows the failure of the set-up, not one from
    // the table check.
    if (!there) throw;
  }
}

std::vector<CustomRowRecord> read_custom_rows(db::Connection& conn, std::int64_t profile_id,
                                              const std::string& forecast_version, const std::string& scenario_key,
                                              const std::string& preset_scenario) {
  Table t = conn.query(
      "SELECT id, metric, vendor, category, created_at, updated_at FROM forecast_custom_rows "
      "WHERE profile_id = ? AND forecast_version = ? AND scenario_key = ? AND preset_scenario = ? "
      "ORDER BY metric, created_at, id",
      profile_id, forecast_version, scenario_key, preset_scenario);
  std::vector<CustomRowRecord> out;
  out.reserve(t.row_count());
  for (const auto& row : t.rows()) {
    auto id = cell_text(row[0]);
    auto metric = cell_text(row[1]);
    auto vendor = cell_text(row[2]);
    // These three are required in the record; a missing category or time is kept as an empty
    // optional instead.
    if (!id || !metric || !vendor) continue;
    out.push_back({*id, *metric, *vendor, cell_text(row[3]), cell_text(row[4]), cell_text(row[5])});
  }
  return out;
}

bool custom_row_exists(db::Connection& conn, std::int64_t profile_id, const std::string& forecast_version,
                       const std::string& scenario_key, const std::string& preset_scenario, const std::string& row_id) {
  // The query selects a constant, so a value comes back exactly when a row matches; its content
  // does not matter.
  return conn
      .scalar("SELECT 1 FROM forecast_custom_rows WHERE profile_id = ? AND id = ? AND forecast_version = ? AND "
              "scenario_key = ? AND preset_scenario = ?",
              profile_id, row_id, forecast_version, scenario_key, preset_scenario)
      .has_value();
}

std::vector<CustomRowValueRecord> read_custom_row_values(db::Connection& conn, std::int64_t profile_id,
                                                         const std::string& forecast_version,
                                                         const std::string& scenario_key,
                                                         const std::string& preset_scenario,
                                                         const std::vector<std::string>* row_ids,
                                                         const std::optional<std::string>& last_day) {
  std::string sql =
      "SELECT row_id, day, amount FROM forecast_custom_row_values_by_day "
      "WHERE profile_id = ? AND forecast_version = ? AND scenario_key = ? AND preset_scenario = ?";
  std::vector<Value> base = {Value(profile_id), Value(forecast_version), Value(scenario_key),
                             Value(preset_scenario)};
  if (last_day) {
    // Text order equals date order for zero-padded days: "2024-09-30" sorts before "2024-10-01"
    // because "0" comes before "1" in the month. The day is bound after the context and before any
    // row ids, matching the order of the placeholders.
    sql += " AND day <= ?";
    base.emplace_back(*last_day);
  }
  std::vector<std::vector<std::string>> chunks;
  if (row_ids) {
    // An empty list asks for no rows and ends here; it must not be taken for a null pointer, which
    // asks for all of the context.
    if (row_ids->empty()) return {};
    // SQLite limits the bound parameters of one statement, so a long id list is spread over
    // several queries.
    chunks = db::chunked(*row_ids);
  } else {
    // One empty chunk makes the loop below run once, without the row filter.
    chunks.emplace_back();
  }

  std::vector<CustomRowValueRecord> out;
  for (const auto& chunk : chunks) {
    // Each chunk starts from fresh copies, since the filter and ids appended for one chunk must
    // not carry over into the next.
    std::string chunk_sql = sql;
    std::vector<Value> params = base;
    if (row_ids) {
      chunk_sql += " AND row_id IN (" + db::placeholders(chunk.size()) + ")";
      for (const auto& id : chunk) params.emplace_back(id);
    }
    Table t = conn.query_values(chunk_sql, params);
    for (const auto& row : t.rows()) {
      auto row_id = cell_text(row[0]);
      auto day = cell_text(row[1]);
      if (!row_id || !day) continue;
      double amount = 0.0;
      if (!row[2].is_null()) {
        auto n = row[2].number();
        if (!n) {
          // Text that holds a number still reads as one.
          auto t2 = row[2].text();
          auto d = t2 ? json_number(json(*t2)) : std::nullopt;
          // Text that is no number drops this value alone; the rest of the result goes on.
          if (!d) continue;
          n = d;
        }
        amount = *n;
      }
      // A stored "2024-05-31 00:00:00" becomes "2024-05-31".
      out.push_back({*row_id, leading_chars(*day, 10), amount});
    }
  }
  // The sort is done here because the queries set no order and each chunk brings its own part of
  // the ids. Being stable, it leaves values whose days are equal after the cut in the order they
  // were read.
  std::stable_sort(out.begin(), out.end(), [](const CustomRowValueRecord& a, const CustomRowValueRecord& b) {
    return a.row_id != b.row_id ? a.row_id < b.row_id : a.day < b.day;
  });
  return out;
}

void register_forecast_custom_rows_routes() {
  // The handlers live in the unnamed namespace, so this function is what makes them reachable from
  // outside.
  bind_handler("get_forecast_custom_rows", get_forecast_custom_rows);
  bind_handler("create_forecast_custom_row", create_forecast_custom_row);
  bind_handler("update_forecast_custom_row", update_forecast_custom_row);
  bind_handler("delete_forecast_custom_row", delete_forecast_custom_row);
}

}  // namespace corvane::server
