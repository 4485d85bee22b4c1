/*
 * Keeps the bank links of one profile as table rows and hands them out as records or JSON. The
 * constructor brings the table up to date, and the other methods rely on that without checking
 * again. The store holds no open handle between calls; its methods share just the path and the
 * normalised profile id. Reads use one select list with one positional row reader. A connection
 * has to be created by upsert before mark_refreshing and mark_result can affect it, because those
 * two only update.
 */
#include "banklink/plaid_connections.h"

#include <nlohmann/json.hpp>

#include "banklink/banklink_common.h"
#include "common/sqlite.h"
#include "ledger/ledger_schema.h"

namespace corvane::banklink {

namespace fs = std::filesystem;

namespace {


// The column order is a contract with read_record, which reads by position from 0 to 13, so both
// must change together. The trailing space lets callers append their WHERE clause.
constexpr std::string_view kSelect =
    "SELECT id, profile_id, token_label, item_id, institution_id, institution_name, status, "
    "last_refresh_started_at, last_refresh_at, last_success_at, last_error, last_transactions_saved, created_at, "
    "last_refresh_note FROM plaid_connections ";

// The statement must stand on a row. Nullable texts stay optional, so a NULL remains distinct from
// an empty text.
PlaidConnectionRecord read_record(const db::Statement& st) {
  PlaidConnectionRecord r;
  r.id = st.col_int(0);
  r.profile_id = normalize_profile_id(st.col_value(1));
  r.token_label = st.col_opt_text(2).value_or("");
  r.item_id = st.col_value(3).text();
  r.institution_id = st.col_value(4).text();
  r.institution_name = st.col_value(5).text();
  r.status = st.col_value(6).text().value_or(std::string(CONNECTION_STATUS_IDLE));
  r.last_refresh_started_at = st.col_value(7).text();
  r.last_refresh_at = st.col_value(8).text();
  r.last_success_at = st.col_value(9).text();
  r.last_error = st.col_value(10).text();
  // A stored count that is not a whole number reads as 0 instead of failing the whole row.
  r.last_transactions_saved = to_whole_number(st.col_value(11)).value_or(0);
  r.created_at = st.col_value(12).text();
  r.last_refresh_note = st.col_value(13).text();
  return r;
}

// Parameters must be bound before the call; no matching row gives an empty list.
std::vector<PlaidConnectionRecord> read_all(db::Statement& st) {
  std::vector<PlaidConnectionRecord> out;
  while (st.step()) out.push_back(read_record(st));
  return out;
}

// A default-constructed json is null, so an absent text keeps its key in the answer.
nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

nlohmann::json to_json(const PlaidConnectionRecord& r) {
  return nlohmann::json{{"id", r.id},
                        {"profile_id", r.profile_id},
                        {"token_label", r.token_label},
                        {"item_id", opt_json(r.item_id)},
                        {"institution_id", opt_json(r.institution_id)},
                        {"institution_name", opt_json(r.institution_name)},
                        {"status", r.status},
                        {"last_refresh_started_at", opt_json(r.last_refresh_started_at)},
                        {"last_refresh_at", opt_json(r.last_refresh_at)},
                        {"last_success_at", opt_json(r.last_success_at)},
                        {"last_error", opt_json(r.last_error)},
                        {"last_transactions_saved", r.last_transactions_saved},
                        {"created_at", opt_json(r.created_at)},
                        {"last_refresh_note", opt_json(r.last_refresh_note)}};
}

PlaidConnectionStore::PlaidConnectionStore(fs::path path, const Value& id)
    : db_path(std::move(path)), profile_id(normalize_profile_id(id)) {
  db::Connection conn(db_path);
  conn.exec(ledger::schema::PLAID_CONNECTIONS_DDL);
  // SQLite's ADD COLUMN has no "if not exists" form, so the column is looked up first. Two stores
  // can both find it missing; the later ALTER then fails, and the second lookup tells that
  // harmless case from a real error.
  if (!conn.column_exists("plaid_connections", "last_refresh_note")) {
    try {
      conn.exec("ALTER TABLE plaid_connections ADD COLUMN last_refresh_note TEXT");
    } catch (const std::exception&) {
      // Another store added it meanwhile.
      if (!conn.column_exists("plaid_connections", "last_refresh_note")) throw;
    }
  }
}

std::vector<PlaidConnectionRecord> PlaidConnectionStore::list_connections() const {
  db::Connection conn(db_path);
  auto st = conn.prepare(std::string(kSelect) +
                         "WHERE profile_id = ? ORDER BY COALESCE(institution_name, token_label) COLLATE NOCASE, id");
  st.bind_all(profile_id);
  return read_all(st);
}

// The profile id in the condition makes another profile's connection look the same as a missing
// one.
std::optional<PlaidConnectionRecord> PlaidConnectionStore::get(std::int64_t connection_id) const {
  db::Connection conn(db_path);
  auto st = conn.prepare(std::string(kSelect) + "WHERE id = ? AND profile_id = ?");
  st.bind_all(connection_id, profile_id);
  if (!st.step()) return std::nullopt;
  return read_record(st);
}

std::optional<PlaidConnectionRecord> PlaidConnectionStore::get_by_label(std::string_view token_label) const {
  db::Connection conn(db_path);
  auto st = conn.prepare(std::string(kSelect) + "WHERE profile_id = ? AND token_label = ?");
  st.bind_all(profile_id, token_label);
  if (!st.step()) return std::nullopt;
  return read_record(st);
}

std::int64_t PlaidConnectionStore::count() const {
  db::Connection conn(db_path);
  // COUNT(*) yields a row even when nothing matches, so there is a value to dereference.
  return conn.scalar("SELECT COUNT(*) FROM plaid_connections WHERE profile_id = ?", profile_id)->as_int();
}

// Lookup and write share one transaction, so the choice between update and insert rests on the
// state that the write changes.
std::int64_t PlaidConnectionStore::upsert(std::string_view token_label, const std::optional<std::string>& item_id,
                                          const std::optional<std::string>& institution_id,
                                          const std::optional<std::string>& institution_name) {
  db::Connection conn(db_path);
  db::Transaction tx(conn);
  auto existing = conn.scalar("SELECT id FROM plaid_connections WHERE profile_id = ? AND token_label = ?", profile_id,
                              token_label);
  std::int64_t id = 0;
  if (existing) {
    id = existing->as_int();
    // COALESCE falls back to the stored column only for NULL. An empty text is not NULL and
    // overwrites what was there.
    conn.execute(
        "UPDATE plaid_connections SET item_id = COALESCE(?, item_id), institution_id = COALESCE(?, institution_id), "
        "institution_name = COALESCE(?, institution_name) WHERE id = ?",
        item_id, institution_id, institution_name, id);
  } else {
    conn.execute(
        "INSERT INTO plaid_connections (profile_id, token_label, item_id, institution_id, institution_name, status, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        profile_id, token_label, item_id, institution_id, institution_name, CONNECTION_STATUS_IDLE, utc_iso_now());
    // The last rowid belongs to this connection, so inserts made through other connections cannot
    // alter it.
    id = conn.last_insert_rowid();
  }
  tx.commit();
  return id;
}

// The previous error, note and count stay in place until mark_result replaces them. An id outside
// this profile matches no row.
void PlaidConnectionStore::mark_refreshing(std::int64_t connection_id) {
  db::Connection conn(db_path);
  conn.execute(
      "UPDATE plaid_connections SET status = ?, last_refresh_started_at = ? WHERE id = ? AND profile_id = ?",
      CONNECTION_STATUS_REFRESHING, utc_iso_now(), connection_id, profile_id);
}

void PlaidConnectionStore::mark_result(std::int64_t connection_id, bool success,
                                       const std::optional<std::string>& error, const Value& saved_count,
                                       const std::optional<std::string>& note) {
  std::int64_t saved = to_whole_number(saved_count).value_or(0);
  // Taken once, so that a success stores the same time in both of its columns.
  std::string now = utc_iso_now();
  db::Connection conn(db_path);
  if (success) {
    conn.execute(
        "UPDATE plaid_connections SET status = ?, last_refresh_at = ?, last_success_at = ?, last_error = NULL, "
        "last_transactions_saved = ?, last_refresh_note = ? WHERE id = ? AND profile_id = ?",
        CONNECTION_STATUS_OK, now, now, saved, note, connection_id, profile_id);
  } else {
    // The error may carry the bank service's own text: no token is stored.
    std::string message = error && !error->empty() ? redact_secrets(*error) : std::string("Unknown error");
    // last_success_at is not touched, so after a failure it still tells when the last good refresh
    // ended. The count is overwritten, with 0 by default.
    conn.execute(
        "UPDATE plaid_connections SET status = ?, last_refresh_at = ?, last_error = ?, last_transactions_saved = ?, "
        "last_refresh_note = ? WHERE id = ? AND profile_id = ?",
        CONNECTION_STATUS_ERROR, now, message, saved, note, connection_id, profile_id);
  }
}

// The label is read before the row goes, because the caller can find the matching token only by
// it.
std::optional<std::string> PlaidConnectionStore::delete_connection(std::int64_t connection_id) {
  db::Connection conn(db_path);
  db::Transaction tx(conn);
  auto label = conn.scalar("SELECT token_label FROM plaid_connections WHERE id = ? AND profile_id = ?",
                           connection_id, profile_id);
  if (!label) return std::nullopt;
  conn.execute("DELETE FROM plaid_connections WHERE id = ? AND profile_id = ?", connection_id, profile_id);
  tx.commit();
  // A NULL label becomes an empty text, which leaves nullopt to mean that no row was found.
  return label->text().value_or("");
}

}  // namespace corvane::banklink
