/*
 * Copies one profile's stored rows into another profile of the same database and then brings the
 * target's derived data up to date. A request is checked first, waits for its import turn and then
 * runs the whole import in one call. The tables are copied inside a single transaction, by three
 * policies: add with a new hash on a clash, add unless the target has the row, or overwrite the
 * target's row. Forecast custom rows have their own merge, by name, with their day values
 * following any changed id. The copy is committed before rules, derived rows and caches are
 * touched, so trouble in those later steps leaves the copied rows in place.
 */
#include "server/profile_import.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "appstate/forecast_ui_parameters.h"
#include "appstate/scenario_analysis.h"
#include "common/text.h"
#include "forecast/forecast_parameters.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "ledger/ledger_schema.h"
#include "ledger/transaction_identity.h"
#include "sample/initialize_db.h"
#include "server/db_pool.h"
#include "server/derived_refresh.h"
#include "server/forecast_custom_rows.h"
#include "server/forecast_settings.h"
#include "server/http.h"
#include "server/import_turn.h"
#include "server/request_values.h"
#include "server/state.h"

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kImportBusyTimeout{30};
// Page cache of the copy, in KiB (allocated only as pages are used).
constexpr int kImportCacheKiB = 128 * 1024;
// Shortens the warning sentence alone: with 31 dropped rows it lists 30 and ends in " ...", while
// dropped_forecast_items in the answer still carries all 31.
constexpr std::size_t kWarningNames = 30;

// Measured on the steady clock, so a change of the system time during an import cannot distort the
// durations.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Keeps the order of `names`. The copies use the same list for the INSERT columns and for the
// SELECT, so values and columns line up by position. An empty list would give invalid SQL, which
// is why callers return early when no columns are left.
std::string joined_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += db::quote_ident(n);
  }
  return out;
}

// Steps an insert once; the SQLite result code (SQLITE_DONE on success) and,
// for a constraint failure, whether it was a uniqueness clash.
struct StepResult {
  int rc = SQLITE_OK;
  // Covers a primary key as well as a unique index, since either way another row already holds the
  // key. A NOT NULL or CHECK failure leaves it false, and a new hash would not help there.
  bool unique_clash = false;
};

// Reports a failure through the result instead of throwing, so one bad row can be counted and the
// copy can go on. The extended code describes the connection's latest failure, so it is read
// straight after the step. The reset makes the statement ready for the next row's values.
StepResult step_insert(db::Connection& conn, db::Statement& st) {
  StepResult r;
  r.rc = sqlite3_step(st.handle());
  if (r.rc != SQLITE_DONE && r.rc != SQLITE_ROW) {
    int ext = sqlite3_extended_errcode(conn.handle());
    r.unique_clash = ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY;
  }
  sqlite3_reset(st.handle());
  return r;
}

// Says that the statement ran, not that a row was written: an INSERT OR IGNORE that drops its row
// also ends in SQLITE_DONE. Callers using OR IGNORE therefore also ask whether conn.changes() is
// above 0.
bool stored(const StepResult& r) { return r.rc == SQLITE_DONE || r.rc == SQLITE_ROW; }

// The source's rows of the copied columns. Their rowids are read first, in
// the order of the profile's index (so the copies enter that index in order,
// not at random places), then the rows one by one, so no read is open while a
// row is written back into the same table. A table without rowids is read
// whole instead.
class SourceRows {
 public:
  SourceRows(db::Connection& conn, const std::string& table, const std::vector<std::string>& columns,
             std::int64_t source)
      : width_(static_cast<int>(columns.size())) {
    const std::string cols = joined_quoted(columns);
    const std::string qtable = db::quote_ident(table);
    const Value pid(static_cast<long long>(source));
    try {
      db::Statement ids = conn.prepare(fmt::format("SELECT rowid FROM {} WHERE profile_id = ?", qtable));
      ids.bind(1, pid);
      while (ids.step()) rowids_.push_back(ids.col_int(0));
      by_rowid_ = conn.prepare(fmt::format("SELECT {} FROM {} WHERE rowid = ?", cols, qtable));
      // Set last, so a failure in either statement above leaves it false and next() serves
      // `whole_`, even if some rowids had already been gathered.
      keyed_ = true;
    } catch (const db::DbError&) {
      db::Statement all = conn.prepare(fmt::format("SELECT {} FROM {} WHERE profile_id = ?", cols, qtable));
      all.bind(1, pid);
      while (all.step()) whole_.push_back(read(all));
    }
  }

  // The next row into `row`; false at the end.
  bool next(std::vector<Value>& row) {
    if (!keyed_) {
      if (pos_ >= whole_.size()) return false;
      // Each kept row is handed out once, so it can be moved from. The keyed branch overwrites
      // `row` completely too, which lets the caller change it freely between calls.
      row = std::move(whole_[pos_++]);
      return true;
    }
    // A rowid whose row is no longer there is passed over, so false means that the list is used up
    // and not that one row was missing.
    while (pos_ < rowids_.size()) {
      by_rowid_.bind_int(1, rowids_[pos_++]);
      const bool found = by_rowid_.step();
      if (found) row = read(by_rowid_);
      // Ends the read before the caller writes to the same table; the values have to be taken out
      // of the statement first.
      by_rowid_.reset();
      if (found) return true;
    }
    return false;
  }

 private:
  // Cells come back in the order of the constructor's `columns`, so positions the caller worked
  // out in that list, such as the hash column's, are valid in the row.
  std::vector<Value> read(db::Statement& st) const {
    std::vector<Value> out;
    out.reserve(static_cast<std::size_t>(width_));
    for (int i = 0; i < width_; ++i) out.push_back(st.col_value(i));
    return out;
  }

  int width_;
  // Chooses the list that next() walks: `rowids_` when true, `whole_` when false. `pos_` is the
  // position in whichever one is in use.
  bool keyed_ = false;
  std::vector<std::int64_t> rowids_;
  db::Statement by_rowid_;
  std::vector<std::vector<Value>> whole_;
  std::size_t pos_ = 0;
};

// Whether the table has a unique index on exactly (profile_id, hash_id).
bool has_profile_hash_key(db::Connection& conn, const std::string& table) {
  try {
    db::Statement indexes = conn.prepare("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1");
    indexes.bind(1, Value(table));
    std::vector<std::string> names;
    while (indexes.step()) names.push_back(indexes.col_text(0));
    for (const auto& name : names) {
      db::Statement cols = conn.prepare("SELECT name FROM pragma_index_info(?)");
      cols.bind(1, Value(name));
      // A set, so an index declared as (hash_id, profile_id) matches too. The separate count keeps
      // an index that lists a column twice from passing as a two-column one.
      std::set<std::string> key;
      std::size_t n = 0;
      while (cols.step()) {
        // An indexed expression has no column name; it is entered as empty text and so cannot
        // match either required name.
        key.insert(cols.col_opt_text(0).value_or(""));
        ++n;
      }
      if (n == 2 && key == std::set<std::string>{"profile_id", "hash_id"}) return true;
    }
  } catch (const db::DbError&) {
  }
  // Also the answer when the indexes could not be read. The copy then does without the look-up and
  // learns of a clash from the failed insert, which ends in the same re-minting.
  return false;
}

std::string text_or_empty(const std::optional<std::string>& s) { return s.value_or(std::string()); }

// Builds the text from two 64-bit random numbers, with version and variant bits forced in. If the
// low 16 bits of `hi` are abcd, they become 4bcd, so the third group begins with 4; the fourth
// begins with 8, 9, a or b. The generator is seeded once per thread, so threads share no state.
std::string random_uuid() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t hi = gen(), lo = gen();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 10
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFull);
}

// The name a custom row is merged by: (metric, vendor), trimmed, without case.
std::pair<std::string, std::string> custom_row_name(const std::optional<std::string>& metric,
                                                    const std::optional<std::string>& vendor) {
  // Null and blank count as the same: metric " Rent " with a null vendor and metric "rent" with a
  // blank vendor both give ("rent", ""), so the second of them is dropped as a name conflict.
  return {text::lower(text::strip(text_or_empty(metric))), text::lower(text::strip(text_or_empty(vendor)))};
}

json counts_json(const CopyCounts& c) {
  return {{"attempted", c.attempted}, {"inserted", c.inserted}, {"skipped", c.skipped}, {"duplicated", c.duplicated}};
}

// ---- handlers ----

// `source_profile_id`, or `source_id` when the former is absent, null,
// blank or 0 (whole numbers both); 0 when neither names one.
std::int64_t source_profile_of(const json& body) {
  const auto source = whole_number_member(body, "source_profile_id");
  const auto alias = whole_number_member(body, "source_id");
  // A negative source_profile_id is not 0 and therefore wins over the alias: -5 together with
  // source_id 7 gives -5, which the handler refuses with 400.
  return source.value_or(0) != 0 ? *source : alias.value_or(0);
}

// The cheap checks on the ids come before the profile look-ups, and all of them before the turn is
// taken, so a refused request does not wait behind a running import. They also establish what the
// import itself takes for granted: two different, existing profiles.
void import_profile_actuals(const Request& req, httplib::Response& res) {
  const std::int64_t target = profile_id_from_request(req);
  const std::int64_t source = source_profile_of(object_body(req));
  if (source <= 0) throw HttpFailure(400, "source_profile_id is required");
  if (source == target) throw HttpFailure(400, "source_profile_id must be different from the active profile");
  if (!profile_exists(source)) throw HttpFailure(404, "source profile not found");
  if (!profile_exists(target)) throw HttpFailure(404, "target profile not found");

  // One import of the server at a time (server/import_turn.h).
  ImportTurn turn;
  ActualsImportResult r = import_profile_actuals_between(source, target, request_db_path());
  settle_large_log();
  // A failed refresh does not undo the copy. The answer then has success false, an error and the
  // failure's status, but still carries the imported counts, so a caller should not read the error
  // as "nothing was copied".
  const auto failure = refresh_failure(r.refreshed, "The copied rows are stored");
  json answer = {{"success", !failure},
                 {"imported", imported_json(r)},
                 {"warnings", r.warnings},
                 {"dropped_forecast_items", r.custom_rows.dropped_by_name},
                 {"refresh", refresh_json(r.refreshed)}};
  if (failure) answer["error"] = failure->message;
  send_json(res, answer, failure ? failure->status : 200);
}

// Answers 410 whatever the request holds and changes nothing. The forecast tables and custom rows
// are copied by import_profile_actuals_between together with the rest.
void import_profile_forecast(const Request&, httplib::Response& res) {
  send_failure(res, FailureKey::Error, 410,
               "Forecast import is now included in Actuals import. Use /api/profiles/import-actuals.");
}

}  // namespace

bool _table_exists(db::Connection& conn, std::string_view table_name) {
  if (table_name.empty()) return false;
  return conn.table_exists(table_name);
}

// Finds the columns and whether SQLite can number new rows itself. `integer_id_key` needs a sole
// key column called "id" with an integer type; the copies then leave "id" out, so a source id
// cannot collide with an existing one. With a key of (profile_id, id) two columns count, the flag
// is false and "id" is copied like any other column.
TableColumns _get_table_columns(db::Connection& conn, std::string_view table_name) {
  TableColumns out;
  out.columns = conn.table_info(table_name);
  int key_columns = 0;
  const db::ColumnInfo* key = nullptr;
  for (const auto& c : out.columns) {
    if (c.pk > 0) {
      ++key_columns;
      key = &c;
    }
  }
  // `key` is set whenever the count is 1, so testing the count first is what makes the dereference
  // valid.
  out.integer_id_key = key_columns == 1 && key->name == "id" &&
                       text::ascii_lower(key->type).find("int") != std::string::npos;
  return out;
}

// Depends on its arguments alone: hash "abc" from profile 3 to 7 with k 1 is the SHA-256 of
// "abc|dup|src=3|dst=7|k=1". Importing the same row again therefore meets the hashes of earlier
// imports and moves on to the next k. Changing the text format would break that link with rows
// already stored.
std::string reminted_hash_id(std::string_view hash_id, std::int64_t source_profile_id, std::int64_t target_profile_id,
                             int k) {
  return ledger::sha256_hex(fmt::format("{}|dup|src={}|dst={}|k={}", hash_id, source_profile_id, target_profile_id, k));
}

// Adds the source's rows to the target, first as one bulk statement and, if that fails, row by
// row. Each row handled lands in exactly one of inserted, skipped or duplicated, where duplicated
// means stored under a new hash. All counts stay 0 when an id is not positive, the table is
// missing, it has no profile_id column or the source has no rows.
CopyCounts _insert_rows_additive(db::Connection& conn, std::string_view table_name, std::int64_t source_profile_id,
                                 std::int64_t target_profile_id, std::string_view on_conflict,
                                 bool duplicate_hash_id_on_conflict) {
  CopyCounts c;
  if (source_profile_id <= 0 || target_profile_id <= 0 || !_table_exists(conn, table_name)) return c;
  const std::string table(table_name);
  const TableColumns info = _get_table_columns(conn, table);
  std::vector<std::string> columns;
  // Positions in `columns`, not in the table, with -1 for absent. For a table (id, profile_id,
  // hash_id) whose id is left out they are 0 and 1.
  int profile_col = -1, hash_col = -1;
  for (const auto& col : info.columns) {
    if (info.integer_id_key && col.name == "id") continue;
    if (col.name == "profile_id") profile_col = static_cast<int>(columns.size());
    if (col.name == "hash_id") hash_col = static_cast<int>(columns.size());
    columns.push_back(col.name);
  }
  if (profile_col < 0 || columns.empty()) return c;
  const std::string qtable = db::quote_ident(table);

  // A table whose rows cannot be counted is treated as one without source rows, and the copy ends
  // just below.
  try {
    auto n = conn.scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE profile_id = ?", qtable), source_profile_id);
    c.attempted = n && n->is_int() ? n->as_int() : 0;
  } catch (const db::DbError&) {
    c.attempted = 0;
  }
  if (c.attempted == 0) return c;

  const bool remint = duplicate_hash_id_on_conflict;
  // Re-minting needs the plain INSERT: OR IGNORE would swallow the clash that tells the code to
  // make a new hash. `on_conflict` is not consulted in that case; otherwise, anything but
  // "replace" means ignore.
  const char* verb = remint ? "INSERT" : on_conflict == "replace" ? "INSERT OR REPLACE" : "INSERT OR IGNORE";

  // First all rows in one statement. When it succeeds, its count is what the
  // row-by-row copy would count: with re-minting a plain insert stored every
  // row, otherwise the rows it did not store are those the target kept. When
  // any row fails (with re-minting: any clash), the statement is undone and
  // the rows go one by one.
  {
    // The source's own columns with the target's id put in place of profile_id: (profile_id,
    // hash_id, amount) becomes ?1, hash_id, amount. ?1 is the target and ?2 the source, matching
    // the argument order of the execute call.
    std::string select_list;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) select_list += ", ";
      select_list += static_cast<int>(i) == profile_col ? std::string("?1") : db::quote_ident(columns[i]);
    }
    // Has to be asked before the SAVEPOINT, which opens a transaction by itself when none is
    // active and would make the answer true in any case.
    const bool in_caller_transaction = conn.in_transaction();
    conn.exec("SAVEPOINT import_bulk");
    try {
      conn.execute(fmt::format("{} INTO {} ({}) SELECT {} FROM {} WHERE profile_id = ?2", verb, qtable,
                               joined_quoted(columns), select_list, qtable),
                   target_profile_id, source_profile_id);
      const std::int64_t stored_rows = conn.changes();
      conn.exec("RELEASE import_bulk");
      c.inserted = stored_rows;
      // With 10 source rows of which 7 were stored, 3 are skipped. With re-minting this is 0,
      // because a single clash fails the whole statement.
      c.skipped = c.attempted - stored_rows;
      return c;
    } catch (const db::DbError&) {
      try {
        // ROLLBACK TO undoes the rows but leaves the savepoint open, so the RELEASE is needed as
        // well. Both fail if SQLite has already rolled back the whole transaction; that is
        // swallowed here and recognised by the check that follows.
        conn.exec("ROLLBACK TO import_bulk");
        conn.exec("RELEASE import_bulk");
      } catch (const db::DbError&) {
      }
      // A failure that ended the caller's whole transaction ends the copy.
      if (in_caller_transaction && !conn.in_transaction()) throw;
    }
  }

  db::Statement insert = conn.prepare(fmt::format("{} INTO {} ({}) VALUES ({})", verb, qtable,
                                                  joined_quoted(columns), db::placeholders(columns.size())));
  const Value target(static_cast<long long>(target_profile_id));

  // With a unique key on (profile_id, hash_id), a hash the target holds is
  // found by a look-up instead of a failed insert.
  std::optional<db::Statement> held;
  if (remint && hash_col >= 0 && has_profile_hash_key(conn, table))
    held = conn.prepare(fmt::format("SELECT 1 FROM {} WHERE profile_id = ? AND hash_id = ?", qtable));
  auto target_holds = [&](const Value& hash) {
    // A null hash is not a clash: a unique index admits many nulls, and "hash_id = NULL" matches
    // no row.
    if (!held || hash.is_null()) return false;
    held->bind(1, target);
    held->bind(2, hash);
    const bool found = held->step();
    held->reset();
    return found;
  };

  SourceRows rows(conn, table, columns, source_profile_id);
  std::vector<Value> row;
  while (rows.next(row)) {
    row[static_cast<std::size_t>(profile_col)] = target;
    if (!remint) {
      insert.bind_values(row);
      StepResult r = step_insert(conn, insert);
      if (stored(r) && conn.changes() > 0)
        ++c.inserted;
      else
        ++c.skipped;
      continue;
    }
    // Without a hash column a null is passed, so the insert is tried directly. Beyond this block
    // `hash_col` is a valid index: either the look-up found a real hash, or a clash without a hash
    // column was already counted as skipped.
    if (!target_holds(hash_col >= 0 ? row[static_cast<std::size_t>(hash_col)] : Value())) {
      insert.bind_values(row);
      StepResult r = step_insert(conn, insert);
      if (stored(r)) {
        ++c.inserted;
        continue;
      }
      // Only a uniqueness clash can be cured by a new hash; a row breaking another constraint
      // would fail again with each k.
      if (!r.unique_clash || hash_col < 0) {
        ++c.skipped;
        continue;
      }
    }
    // Taken before the loop overwrites the cell, so each attempt derives from the source's hash
    // and not from the previous attempt.
    const std::string base = text::strip(row[static_cast<std::size_t>(hash_col)].text().value_or(std::string()));
    bool placed = false;
    // Takes the first free k: if the hashes for 1 and 2 are held, the row is stored with k 3 and
    // counted as duplicated. A row still clashing after MAX_HASH_REMINTS attempts, for instance on
    // a different unique key, is skipped.
    for (int k = 1; k <= MAX_HASH_REMINTS && !placed; ++k) {
      Value hash(reminted_hash_id(base, source_profile_id, target_profile_id, k));
      if (target_holds(hash)) continue;
      row[static_cast<std::size_t>(hash_col)] = std::move(hash);
      insert.bind_values(row);
      StepResult again = step_insert(conn, insert);
      if (stored(again)) placed = true;
      else if (!again.unique_clash) break;
    }
    if (placed)
      ++c.duplicated;
    else
      ++c.skipped;
  }
  return c;
}

// Makes the target's settings row equal to the source's, apart from profile_id and a self-numbered
// id. Takes a single source row, so it suits tables with one row per profile. False means that
// there was nothing to copy, and the target's row is then left as it was.
bool _override_profile_row_from_source(db::Connection& conn, std::string_view table_name,
                                       std::int64_t source_profile_id, std::int64_t target_profile_id) {
  if (source_profile_id <= 0 || target_profile_id <= 0 || !_table_exists(conn, table_name)) return false;
  const TableColumns info = _get_table_columns(conn, table_name);
  bool has_profile = false;
  std::vector<std::string> others;
  for (const auto& col : info.columns) {
    if (col.name == "profile_id") {
      has_profile = true;
      continue;
    }
    if (info.integer_id_key && col.name == "id") continue;
    others.push_back(col.name);
  }
  if (!has_profile || others.empty()) return false;
  const std::string qtable = db::quote_ident(table_name);
  const std::string cols = joined_quoted(others);

  db::Statement read = conn.prepare(fmt::format("SELECT {} FROM {} WHERE profile_id = ? LIMIT 1", cols, qtable));
  read.bind(1, Value(static_cast<long long>(source_profile_id)));
  if (!read.step()) return false;
  std::vector<Value> values;
  for (int i = 0; i < static_cast<int>(others.size()); ++i) values.push_back(read.col_value(i));
  // Closes the read before the same table is written; the values were taken out just above.
  read.reset();

  std::string sets;
  for (const auto& n : others) {
    if (!sets.empty()) sets += ", ";
    sets += db::quote_ident(n) + " = ?";
  }
  std::vector<Value> update_args = values;
  // The target's id goes last because its placeholder, in the WHERE clause, follows those of the
  // SET list. In the insert below profile_id is the first column, so there it leads.
  update_args.emplace_back(static_cast<long long>(target_profile_id));
  conn.execute_values(fmt::format("UPDATE {} SET {} WHERE profile_id = ?", qtable, sets), update_args);
  // SQLite counts matched rows even when the new values equal the old ones, so 0 means that the
  // target has no row yet and one must be inserted.
  if (conn.changes() == 0) {
    std::vector<Value> insert_args{Value(static_cast<long long>(target_profile_id))};
    insert_args.insert(insert_args.end(), values.begin(), values.end());
    conn.execute_values(fmt::format("INSERT INTO {} (profile_id, {}) VALUES ({})", qtable, cols,
                                    db::placeholders(others.size() + 1)),
                        insert_args);
  }
  return true;
}

// Merges the rows by name, then the day values by row id. The order matters: inserting the rows
// fills `remaps` and `present`, and the values need both to find the row they belong to. A source
// row whose name the target already has is dropped, not merged into it.
CustomRowCounts _import_forecast_custom_rows_additive(db::Connection& conn, std::int64_t source_profile_id,
                                                      std::int64_t target_profile_id) {
  CustomRowCounts c;
  if (source_profile_id <= 0 || target_profile_id <= 0 || !_table_exists(conn, "forecast_custom_rows") ||
      !_table_exists(conn, "forecast_custom_row_values_by_day"))
    return c;

  // Begins with the target's names and grows with each source row taken, so of two source rows
  // with the same name the second is dropped as well.
  std::set<std::pair<std::string, std::string>> names;
  std::set<std::string> ids;  // taken in the target
  try {
    db::Statement st = conn.prepare("SELECT id, metric, vendor FROM forecast_custom_rows WHERE profile_id = ?");
    st.bind(1, Value(static_cast<long long>(target_profile_id)));
    while (st.step()) {
      ids.insert(text_or_empty(st.col_opt_text(0)));
      names.insert(custom_row_name(st.col_opt_text(1), st.col_opt_text(2)));
    }
  } catch (const std::exception&) {
    names.clear();
    ids.clear();
  }
  std::set<std::string> present = ids;  // rows the target really holds

  struct SourceRow {
    std::optional<std::string> id, metric, vendor, category, version, scenario_key, preset;
    // Written back as they were read, whereas a null in the text members above is stored as empty
    // text.
    Value created_at, updated_at;
  };
  std::vector<SourceRow> source_rows;
  {
    // Read completely before the first insert, as the inserts go into the same table. Rowid order
    // settles which of two equally named source rows is kept: the earlier one.
    db::Statement st = conn.prepare(
        "SELECT id, metric, vendor, category, forecast_version, scenario_key, preset_scenario, created_at, updated_at "
        "FROM forecast_custom_rows WHERE profile_id = ? ORDER BY rowid");
    st.bind(1, Value(static_cast<long long>(source_profile_id)));
    while (st.step())
      source_rows.push_back({st.col_opt_text(0), st.col_opt_text(1), st.col_opt_text(2), st.col_opt_text(3),
                             st.col_opt_text(4), st.col_opt_text(5), st.col_opt_text(6), st.col_value(7),
                             st.col_value(8)});
  }
  if (source_rows.empty()) return c;

  // Source id to the id used in the target, for rows whose id had to change.
  std::map<std::string, std::string> remaps;
  db::Statement insert = conn.prepare(
      "INSERT INTO forecast_custom_rows (profile_id, id, metric, vendor, category, forecast_version, scenario_key, "
      "preset_scenario, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& row : source_rows) {
    auto name = custom_row_name(row.metric, row.vendor);
    if (names.count(name)) {
      // The name shown to the user for a dropped row: the vendor, else the row's id, else
      // "(unnamed)".
      std::string label = text::strip(text_or_empty(row.vendor));
      if (label.empty()) label = text_or_empty(row.id);
      if (label.empty()) label = "(unnamed)";
      c.dropped_by_name.push_back(label);
      ++c.skipped;
      continue;
    }
    const std::string old_id = text_or_empty(row.id);
    std::string id = old_id.empty() ? random_uuid() : old_id;
    // The id can be taken although the name is free. If the target has "a" under another name, the
    // source's "a" gets a fresh UUID and remaps["a"] leads its day values there. Should all 50
    // candidates be taken, the old id stays and the insert decides.
    if (ids.count(id)) {
      for (int i = 0; i < 50; ++i) {
        std::string candidate = random_uuid();
        if (!ids.count(candidate)) {
          id = candidate;
          break;
        }
      }
    }
    if (!old_id.empty() && id != old_id) remaps[old_id] = id;
    // Id and name are claimed even if the insert below fails; `present` gets the id after success
    // alone, so values are not attached to a row that was not stored.
    ids.insert(id);
    names.insert(name);

    insert.bind_all(target_profile_id, id, text_or_empty(row.metric), text_or_empty(row.vendor),
                    text_or_empty(row.category), text_or_empty(row.version), text_or_empty(row.scenario_key),
                    text_or_empty(row.preset));
    insert.bind(9, row.created_at);
    insert.bind(10, row.updated_at);
    if (stored(step_insert(conn, insert))) {
      ++c.inserted;
      present.insert(id);
    } else {
      ++c.skipped;
    }
  }

  try {
    db::Statement values = conn.prepare(
        "SELECT forecast_version, scenario_key, preset_scenario, row_id, day, amount, updated_at "
        "FROM forecast_custom_row_values_by_day WHERE profile_id = ? ORDER BY rowid");
    values.bind(1, Value(static_cast<long long>(source_profile_id)));
    struct ValueRow {
      std::vector<Value> cells;
      std::string row_id;
    };
    // Held in memory so that no read of the table is open while the copies are written into it.
    std::vector<ValueRow> value_rows;
    while (values.step()) {
      ValueRow v;
      for (int i = 0; i < 7; ++i) v.cells.push_back(values.col_value(i));
      v.row_id = text_or_empty(values.col_opt_text(3));
      value_rows.push_back(std::move(v));
    }
    values.reset();
    db::Statement put = conn.prepare(
        "INSERT OR IGNORE INTO forecast_custom_row_values_by_day (profile_id, forecast_version, scenario_key, "
        "preset_scenario, row_id, day, amount, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (auto& v : value_rows) {
      if (v.row_id.empty()) {
        ++c.values_skipped;
        continue;
      }
      std::string row_id = v.row_id;
      if (auto it = remaps.find(row_id); it != remaps.end()) row_id = it->second;
      // Drops values whose row did not reach the target. `present` also holds the target's own
      // ids, so a source row "a" dropped by name still passes on its values if the target has a
      // row "a".
      if (!present.count(row_id)) {
        ++c.values_skipped;
        continue;
      }
      // Cell 3 is row_id, the fourth column of the SELECT above; reordering that list means
      // changing this index too.
      v.cells[3] = Value(row_id);
      put.bind(1, Value(static_cast<long long>(target_profile_id)));
      // Parameter 1 is the target profile, so cells 0 to 6 go to parameters 2 to 8.
      for (int i = 0; i < 7; ++i) put.bind(i + 2, v.cells[static_cast<std::size_t>(i)]);
      StepResult r = step_insert(conn, put);
      if (stored(r) && conn.changes() > 0)
        ++c.values_inserted;
      else
        ++c.values_skipped;
    }
  } catch (const std::exception&) {
    // The counts reached so far stand.
  }
  c.id_remaps = static_cast<std::int64_t>(remaps.size());
  return c;
}

// Table names and the two fixed names at the end share one object, so a table listed under two
// policies would show just the result assigned last.
json imported_json(const ActualsImportResult& r) {
  json out = json::object();
  for (const auto& [table, counts] : r.additive) out[table] = counts_json(counts);
  for (const auto& [table, written] : r.overridden) out[table] = {{"overridden", written}};
  const auto& cr = r.custom_rows;
  out["forecast_custom_rows"] = {{"inserted", cr.inserted},
                                 {"skipped", cr.skipped},
                                 {"dropped_by_name", cr.dropped_by_name},
                                 {"id_remaps", cr.id_remaps},
                                 {"values_inserted", cr.values_inserted},
                                 {"values_skipped", cr.values_skipped}};
  out["live_forecast_parameters"] = {{"inserted", r.live_rules}};
  return out;
}

// Relies on the caller for the checks on both ids and for holding the import turn. Preparing the
// schemas, copying, and rebuilding run in that order, and the commit separates what can still be
// undone from what follows it.
ActualsImportResult import_profile_actuals_between(std::int64_t source, std::int64_t target, const fs::path& db) {
  ActualsImportResult r;

  // Both profiles get the full schema and their default rows.
  for (std::int64_t pid : {target, source}) {
    // Constructed for its effect on the schema and closed at once, before the copy's connection is
    // leased. A failure is passed over, since the copy functions return empty results for tables
    // that do not exist.
    try {
      ledger::DatabaseInsertManager(db, {}, Value(static_cast<long long>(pid))).close();
    } catch (...) {
    }
  }

  auto lease = lease_connection(db, kImportBusyTimeout);
  db::Connection& conn = *lease;
  try {
    appstate::ensure_forecast_ui_parameters_schema(conn);
  } catch (...) {
  }
  try {
    conn.exec(ledger::schema::FORECAST_BALANCE_RULES_ENGINE_DDL);
  } catch (...) {
  }
  // Unlike the preparations above, a failure here is not caught: it ends the import before any row
  // is copied.
  ensure_forecast_custom_rows_schema(conn);
  appstate::ensure_scenario_analysis_schema(conn);

  // The copy touches every index of the copied tables in hash order: a page
  // cache that holds them keeps SQLite from spilling and re-reading pages.
  std::optional<Value> cache_size;
  try {
    // The old size is read first so that it can be put back. A negative cache_size means KiB and a
    // positive one pages, so -131072 asks for 128 MiB.
    cache_size = conn.scalar("PRAGMA cache_size");
    conn.exec(fmt::format("PRAGMA cache_size = -{}", kImportCacheKiB));
  } catch (...) {
  }
  // Restores the setting on every way out of the function, exceptions included. Declared after the
  // lease, it is destroyed first, so the connection goes back with its old cache size. If the old
  // size could not be read, nothing is restored.
  struct RestoreCache {
    db::Connection& conn;
    const std::optional<Value>& size;
    ~RestoreCache() {
      try {
        if (size && size->is_int()) conn.exec(fmt::format("PRAGMA cache_size = {}", size->as_int()));
      } catch (...) {
      }
    }
  } restore_cache{conn, cache_size};

  const auto copy_start = Clock::now();
  {
    // One transaction for all tables, so other connections see either none of the copied rows or
    // all of them.
    db::Transaction tx(conn);
    for (std::string_view table : IMPORT_REMINTED_TABLES)
      r.additive.emplace_back(table, _copy_table_in_savepoint(conn, CopyCounts{}, [&] {
                                // On a clash both rows are kept, the source's one under a
                                // re-minted hash.
                                return _insert_rows_additive(conn, table, source, target, "ignore", true);
                              }));
    for (std::string_view table : IMPORT_IGNORE_TABLES)
      r.additive.emplace_back(table, _copy_table_in_savepoint(conn, CopyCounts{}, [&] {
                                // On a clash the target's row stays and the source's row is
                                // counted as skipped.
                                return _insert_rows_additive(conn, table, source, target, "ignore", false);
                              }));
    for (std::string_view table : IMPORT_OVERRIDE_TABLES)
      r.overridden.emplace_back(table, _copy_table_in_savepoint(conn, false, [&] {
                                  // Here the source wins: its values replace those the target had.
                                  return _override_profile_row_from_source(conn, table, source, target);
                                }));
    r.custom_rows = _copy_table_in_savepoint(conn, CustomRowCounts{},
                                       [&] { return _import_forecast_custom_rows_additive(conn, source, target); });
    // Must come before the rebuild: refresh_derived_data is given the database path and not this
    // connection, and another connection could not see uncommitted rows.
    tx.commit();
  }
  r.copy_seconds = since(copy_start);

  const auto rebuild_start = Clock::now();
  try {
    const std::string source_name = sample::profile_name(conn, source);
    const std::string target_name = sample::profile_name(conn, target);
    const fs::path& live = rule_file_paths().live;
    r.live_rules = forecast::copy_live_parameters(forecast::ProfileRef(source, source_name),
                                                  forecast::ProfileRef(target, target_name),
                                                  live.empty() ? forecast::OptionalPath() : forecast::OptionalPath(live));
  } catch (...) {
    // Reported as no rules copied; the rows are already committed and the refresh still runs.
    r.live_rules = 0;
  }

  // Combined and consolidated rows, transfers, gains, shadow rows, rollups
  // and the forecast: the copy is stored whatever becomes of them, and the
  // answer says each step's outcome.
  r.refreshed = refresh_derived_data(target, db);
  if (!r.custom_rows.dropped_by_name.empty()) {
    const auto& dropped = r.custom_rows.dropped_by_name;
    std::string list;
    for (std::size_t i = 0; i < dropped.size() && i < kWarningNames; ++i) {
      if (i) list += ", ";
      list += dropped[i];
    }
    if (dropped.size() > kWarningNames) list += " ...";
    r.warnings.push_back("Some imported forecast custom rows were dropped due to name conflicts: " + list);
  }

  // Comes after the refresh, so that anything cached for the target while its data was being
  // rebuilt is discarded too.
  try {
    ledger::DataCache::get(target, db.string())->invalidate();
  } catch (...) {
  }
  // Spans the rule copy, the refresh and the cache step; copy_seconds covers the transaction
  // alone, and preparing the schemas is in neither.
  r.rebuild_seconds = since(rebuild_start);
  return r;
}

void register_profile_import_routes() {
  bind_handler("import_profile_actuals", import_profile_actuals);
  bind_handler("import_profile_forecast", import_profile_forecast);
}

}  // namespace corvane::server
