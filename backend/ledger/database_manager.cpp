/*
 * Opens a ledger kept in a SQLite file and, while the manager is being constructed, brings its
 * schema up to date and refreshes one profile's derived rows. The constructor loads the statement
 * configuration, opens the connection, registers two SQL functions, settles tables left by
 * interrupted rebuilds, then creates, migrates and refreshes the tables. That order matters, since
 * a leftover may have to become a real table again before set-up creates and seeds a new one.
 * Steps wrapped in quietly or silently may fail without stopping construction; a failure elsewhere
 * reaches the caller. Configuration lookups work on the JSON tree loaded at the start.
 */
#include "ledger/database_manager.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/floattext.h"
#include "common/text.h"
#include "common/yaml_plain.h"
#include "ledger/app_paths.h"
#include "ledger/ledger_schema.h"
#include "ledger/refresh_state.h"
#include "ledger/schema_compatibility.h"
#include "ledger/schema_internal.h"

namespace corvane::ledger {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Turns a loosely typed id into a usable one, with 1 as the fallback. 7 stays 7, 2.9 truncates to
// 2 and the text " 42 " gives 42, while 0, -3, "abc" and null give 1.
std::int64_t coerce_profile_id(const Value& v) {
  std::optional<std::int64_t> id;
  if (v.is_int()) {
    id = v.as_int();
  } else if (v.is_double()) {
    double d = v.as_double();
    // The bound sits below 2^63 (about 9.22e18), because casting a double outside the int64 range
    // is undefined; NaN and infinities are turned away for the same reason.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) id = static_cast<std::int64_t>(std::trunc(d));
  } else if (v.is_text()) {
    auto t = parse_int64(text::trim_ascii(v.as_text()));
    if (t) id = *t;
  }
  if (!id || *id <= 0) return 1;
  return *id;
}

namespace detail {

void warn(std::string_view what, const std::exception& e) {
  std::cerr << "[ledger] " << what << ": " << e.what() << std::endl;
}

// Turns SQLite's legacy rename behaviour on for the life of this object. With it on, renaming a
// table leaves references in views and triggers alone, so a view on a table does not end up
// pointing at its temporary "__old__" name.
LegacyAlterTable::LegacyAlterTable(db::Connection& conn) : conn_(conn) {
  auto v = conn_.scalar("PRAGMA legacy_alter_table");
  previous_ = v && v->is_int() && v->as_int() != 0;
  conn_.exec("PRAGMA legacy_alter_table = ON");
}

// Switches the setting off only if it was off before, so nested guards leave the outer one in
// force. Exceptions are swallowed because one leaving a destructor during unwinding would end the
// process.
LegacyAlterTable::~LegacyAlterTable() {
  try {
    if (!previous_) conn_.exec("PRAGMA legacy_alter_table = OFF");
  } catch (...) {
  }
}

// Rewrites only the table name in a definition and copies the text on both sides of it unchanged.
// For "CREATE TABLE IF NOT EXISTS t (x)" the result keeps the IF NOT EXISTS and the column list
// and names the new table instead of t. Throws std::invalid_argument when the text is no CREATE
// TABLE or creates a different table.
std::string replace_create_table_name(std::string_view ddl, std::string_view table, std::string_view new_name) {
  // CREATE TABLE [IF NOT EXISTS] <table>, the name bare or double-quoted.
  std::string upper;
  upper.reserve(ddl.size());
  // Only ASCII letters are changed, one char for one char, so an index into upper is also valid in
  // ddl.
  for (char c : ddl) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < ddl.size() && (ddl[i] == ' ' || ddl[i] == '\t' || ddl[i] == '\n' || ddl[i] == '\r')) ++i;
  };
  // Consumes one keyword in any letter case and moves i past it; on a mismatch i has moved past
  // white space only.
  auto keyword = [&](std::string_view kw) {
    skip_space();
    if (upper.compare(i, kw.size(), kw) != 0) return false;
    std::size_t end = i + kw.size();
    // The keyword must end at a word boundary, so "TABLES" is not read as TABLE, nor a table
    // called "IFS" as IF.
    if (end < ddl.size() && (std::isalnum(static_cast<unsigned char>(ddl[end])) || ddl[end] == '_')) return false;
    i = end;
    return true;
  };
  if (!keyword("CREATE") || !keyword("TABLE"))
    throw std::invalid_argument("table definition does not start with CREATE TABLE");
  // A partial match of IF NOT EXISTS has already moved i, so the position is put back unless all
  // three words are there.
  std::size_t save = i;
  if (!(keyword("IF") && keyword("NOT") && keyword("EXISTS"))) i = save;
  skip_space();
  std::size_t name_start = i;
  std::string name;
  if (i < ddl.size() && ddl[i] == '"') {
    ++i;
    while (i < ddl.size()) {
      if (ddl[i] == '"') {
        // Inside a quoted name two double quotes stand for one, so "a""b" reads as a"b; a single
        // one ends the name.
        if (i + 1 < ddl.size() && ddl[i + 1] == '"') {
          name += '"';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      name += ddl[i++];
    }
  } else {
    while (i < ddl.size() && (std::isalnum(static_cast<unsigned char>(ddl[i])) || ddl[i] == '_')) name += ddl[i++];
  }
  // The comparison is exact, letter case included. It stops a caller from pairing a table with
  // another table's definition.
  if (name != table)
    throw std::invalid_argument("table definition creates '" + name + "', not '" + std::string(table) + "'");
  std::string out(ddl.substr(0, name_start));
  out += db::quote_ident(new_name);
  out += ddl.substr(i);
  return out;
}

}  // namespace detail

using detail::warn;

namespace {

// Runs fn, reporting and swallowing its failure; true when it succeeded.
template <class F>
bool quietly(std::string_view what, F&& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    warn(what, e);
    return false;
  }
}

// The same guard without the report. It does not undo what fn did before throwing, and exceptions
// not derived from std::exception still pass through.
template <class F>
bool silently(F&& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Both candidates are relative to the working directory. The error_code overload makes a failed
// probe count as "not there" instead of throwing.
fs::path default_database_file() {
  fs::path candidate = fs::path("backend") / "test_database.db";
  std::error_code ec;
  if (fs::exists(candidate, ec)) return candidate;
  return "test_database.db";
}

}  // namespace

void create_setup_tables(db::Connection& conn) { appstate::ensure_setup_tables(conn); }

// ---------------------------------------------------------------------------
// Construction and lifetime

namespace {

// ledger_row_written(x): x, unchanged; the manager that registered it counts
// one row written. Evaluated once for each row an INSERT ... SELECT writes
// when it stands in the SELECT's list.
void row_written_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The user data is the raw this pointer given at registration, so the manager must stay at its
  // address for as long as the connection can run statements.
  static_cast<DatabaseManager*>(sqlite3_user_data(ctx))->note_row_written();
  sqlite3_result_value(ctx, argv[0]);
}

// ledger_is_trade(action): 1 when the action is a trade (is_trade_action),
// else 0; 0 for a null action.
void is_trade_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The text must be fetched before the byte count: the first call may convert the value, and the
  // second then gives the length of the converted text. SQL NULL yields a null pointer, which is
  // tested below.
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const int bytes = sqlite3_value_bytes(argv[0]);
  sqlite3_result_int(ctx, text && is_trade_action(std::string_view(reinterpret_cast<const char*>(text),
                                                                   static_cast<std::size_t>(bytes)))
                              ? 1
                              : 0);
}

}  // namespace

DatabaseManager::DatabaseManager(const fs::path& db_path, const fs::path& config_path, const Value& profile_id)
    : db_path_(db_path.empty() ? default_database_file() : db_path),
      config_path_(config_path.empty() ? app_paths::statement_parser_config_path() : config_path) {
  // Loaded before the database is opened, so a missing or malformed configuration throws without a
  // database file being touched or created.
  config_ = _load_config();
  profile_id_ = coerce_profile_id(profile_id);
  conn_ = db::Connection(db_path_);
  // Not deterministic: called for its count, never folded or moved.
  if (int rc = sqlite3_create_function_v2(conn_.handle(), "ledger_row_written", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                          this, row_written_sql, nullptr, nullptr, nullptr);
      rc != SQLITE_OK)
    throw db::DbError(rc, sqlite3_errmsg(conn_.handle()));
  // Unlike the row counter, this depends on its argument alone, so SQLite may reuse a result.
  // SQLITE_DIRECTONLY on both functions means views and triggers cannot call them; they belong in
  // statements run directly on this connection.
  if (int rc = sqlite3_create_function_v2(conn_.handle(), "ledger_is_trade", 1,
                                          SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                          is_trade_sql, nullptr, nullptr, nullptr);
      rc != SQLITE_OK)
    throw db::DbError(rc, sqlite3_errmsg(conn_.handle()));
  // A rebuild touches every page of a profile's derived tables in one
  // transaction: a page cache that holds them (64 MiB at most, used only as
  // needed) keeps it from spilling to the log and reading pages again.
  conn_.exec("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -65536");
  // Has to come before _create_tables. A leftover is put back only when its table is gone or
  // empty, and set-up would create that table anew and, for some tables, seed rows that block the
  // restore.
  _drop_orphan_migration_tables();
  _create_tables();
}

DatabaseManager::~DatabaseManager() = default;

// A negative cache_size counts KiB, so this lowers the limit from the constructor's 64 MiB to 8
// MiB for a connection that will not rebuild much.
void DatabaseManager::read_mostly() { conn_.exec("PRAGMA cache_size = -8192"); }

// Does nothing without a progress object or for a count of zero or less. Relaxed ordering is
// enough for a running total, but a reader must not infer from it that other data is visible.
void DatabaseManager::count_rows_written(std::int64_t rows) {
  if (progress_ && rows > 0) progress_->rows_written.fetch_add(rows, std::memory_order_relaxed);
}


// Wraps a SELECT item so that each row it yields is counted: "id" becomes
// "ledger_row_written(id)", with the value unchanged. The argument is pasted in as SQL, and the
// result works only on a connection where the constructor registered the function. Wrap one item
// per row, or the row is counted twice.
std::string DatabaseManager::counted(std::string_view expression) {
  return "ledger_row_written(" + std::string(expression) + ")";
}

void DatabaseManager::close() { conn_.close(); }

// True only when the path is known not to exist. A file that cannot be examined, for instance for
// lack of permission, does not count as missing, so the later read reports the real cause.
bool statement_config_missing(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return st.type() == fs::file_type::not_found;
}

// Keeps two kinds of failure apart: ConfigNotFoundError for an absent file, and ResourceFileError
// for one that is there but is not UTF-8 or not valid YAML.
std::shared_ptr<const json> load_statement_config(const fs::path& path) {
  if (statement_config_missing(path)) throw ConfigNotFoundError(path);
  std::string text = resources::read_resource_file(path, kStatementConfigDescribed);
  // A leading byte order mark is itself valid UTF-8 and would pass the check below, so it is
  // removed before the parser sees it.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (!text::is_valid_utf8(text))
    throw resources::ResourceFileError(kStatementConfigDescribed, path, "it is not UTF-8 text");
  try {
    return std::make_shared<const json>(yaml_plain::parse(text));
  } catch (const yaml_plain::Error& e) {
    throw resources::ResourceFileError(kStatementConfigDescribed, path,
                                       std::string("it is not valid YAML (") + e.what() + ")");
  }
}

// When the configured path is missing, tries it again with each "backend/" taken out, so
// "backend/config/a.yaml" is also looked for as "config/a.yaml" when the process was started
// inside backend.
std::shared_ptr<const json> DatabaseManager::_load_config() {
  if (statement_config_missing(config_path_)) {
    std::string text = config_path_.string();
    std::string stripped;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 8, "backend/") == 0) {
        i += 8;
      } else {
        stripped += text[i++];
      }
    }
    // config_path_ changes only if the shortened path differs and is not missing; otherwise the
    // error raised below names the path originally asked for.
    if (stripped != text && !statement_config_missing(stripped)) config_path_ = stripped;
  }
  return load_statement_config(config_path_);
}

// ---------------------------------------------------------------------------
// Schema probes

bool DatabaseManager::_table_exists(std::string_view table) { return conn_.table_exists(table); }

// A failed query reads as "no such view", whereas _table_exists lets its error through.
bool DatabaseManager::_view_exists(std::string_view view) {
  try {
    return conn_.view_exists(view);
  } catch (const std::exception&) {
    return false;
  }
}

// Gives the type as SQLite's catalogue stores it, such as table or view. An unknown name and a
// failed query both give nullopt.
std::optional<std::string> DatabaseManager::_get_object_type(std::string_view name) {
  try {
    auto v = conn_.scalar("SELECT type FROM sqlite_master WHERE name = ?", name);
    if (!v || !v->is_text()) return std::nullopt;
    return v->as_text();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool DatabaseManager::_column_exists(std::string_view table, std::string_view column) {
  try {
    return conn_.column_exists(table, column);
  } catch (const std::exception&) {
    return false;
  }
}

// An empty result can mean an unknown table or a failed query; callers cannot tell which.
std::vector<std::string> DatabaseManager::_table_columns(std::string_view table) {
  try {
    return conn_.column_names(table);
  } catch (const std::exception&) {
    return {};
  }
}

// Adds a column if the table exists without it, and otherwise changes nothing. Failures are
// dropped, so a caller that depends on the column has to check for it.
void DatabaseManager::_ensure_column(std::string_view table, std::string_view column, std::string_view declared_type) {
  silently([&] {
    if (!conn_.table_exists(table) || conn_.column_exists(table, column)) return;
    // A type cannot be bound as a parameter and goes into the SQL as text, so only letters,
    // digits, spaces and underscores are let in. "TEXT" passes; "DECIMAL(10,2)" is refused and the
    // table stays as it was.
    for (char c : declared_type)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '_'))
        throw std::invalid_argument("invalid column type");
    conn_.exec("ALTER TABLE " + db::quote_ident(table) + " ADD COLUMN " + db::quote_ident(column) + " " +
               std::string(declared_type));
  });
}

// ---------------------------------------------------------------------------
// Configuration

namespace {

// Accepts null and non-objects and answers null, so lookups can be chained and tested once at the
// end.
const json* member(const json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(std::string(key));
  if (it == obj->end()) return nullptr;
  return &*it;
}

// Whether a configuration value counts as set: true, a non-zero number, or
// a non-empty text, list or mapping.
bool is_set(const json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<long long>() != 0;
  if (v->is_number_unsigned()) return v->get<unsigned long long>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  // Text is judged by its length alone, so a quoted "no" counts as set.
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return !v->empty();
}

// A column given as the number 3 or as true becomes the text "3" or "true". Null, a list or a
// mapping throws, with the key and entry in the message.
std::string column_text(const json& v, std::string_view key, std::string_view where) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  throw ConfigEntryError("Field key '" + std::string(key) + "' of " + std::string(where) + " names no column");
}

}  // namespace

// Walks institution, account type and "fields", throwing ConfigEntryError at the first level that
// is absent so the message says which one. The pairs keep the order of the file, because the tree
// is an ordered_json.
FieldMapping DatabaseManager::_get_field_mapping(std::string_view institution_name,
                                                 std::string_view account_type) const {
  const json* inst = member(config_.get(), institution_name);
  if (!inst) throw ConfigEntryError("Institution '" + std::string(institution_name) + "' not found in config");
  const json* entry = member(inst, account_type);
  if (!entry)
    throw ConfigEntryError("Account type '" + std::string(account_type) + "' not found for " +
                           std::string(institution_name));
  std::string where = std::string(institution_name) + " " + std::string(account_type);
  const json* fields = member(entry, "fields");
  if (!fields) throw ConfigEntryError("Configuration entry " + where + " has no 'fields'");
  if (!fields->is_object()) throw ConfigEntryError("'fields' of configuration entry " + where + " is not a mapping");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto it = fields->begin(); it != fields->end(); ++it)
    pairs.emplace_back(it.key(), column_text(it.value(), it.key(), "configuration entry " + where));
  return FieldMapping::from_pairs(pairs);
}

bool DatabaseManager::_should_invert_amount(std::string_view institution_name, std::string_view account_type) const {
  return configured_to_invert(*config_, institution_name, account_type);
}

// Either place is enough: a false under "transforms" does not cancel a true directly on the entry.
// Unlike _get_field_mapping, an unknown institution or account type does not throw; it means no
// inversion.
bool configured_to_invert(const nlohmann::ordered_json& config, std::string_view institution_name,
                          std::string_view account_type) {
  const json* inst = member(&config, institution_name);
  const json* entry = member(inst, account_type);
  if (!entry || !entry->is_object()) return false;
  const json* transforms = member(entry, "transforms");
  if (transforms && transforms->is_object() && is_set(member(transforms, "invert_amount"))) return true;
  return is_set(member(entry, "invert_amount"));
}

// ---------------------------------------------------------------------------
// Profiles and setup tables

void DatabaseManager::_ensure_profiles_table() {
  conn_.exec(schema::PROFILES_DDL);
  // Either match blocks the insert: a profile 1 that was renamed keeps its name, and a "Personal"
  // under another id is not duplicated. Reading first also spares an up-to-date file a write.
  auto taken = conn_.scalar("SELECT 1 FROM profiles WHERE id = 1 OR name = 'Personal' LIMIT 1");
  if (!taken) conn_.execute("INSERT OR IGNORE INTO profiles (id, name, created_at) VALUES (1, 'Personal', ?)",
                            clock::utc_sql_timestamp());
}

void DatabaseManager::_ensure_setup_tables() {
  create_setup_tables(conn_);
  // The read comes first so that a file already holding the row is not written to.
  if (!conn_.scalar("SELECT 1 FROM user_preferences WHERE profile_id = 1"))
    conn_.exec("INSERT OR IGNORE INTO user_preferences (profile_id, setup_complete) VALUES (1, 0)");
}

// ---------------------------------------------------------------------------
// Leftovers of interrupted table rebuilds

void DatabaseManager::_drop_orphan_migration_tables() {
  // Names are gathered in full and the statement is finished before any table is dropped or
  // renamed, since SQLite refuses to drop a table while a read is still open. If the listing
  // fails, everything is left for the next start.
  std::vector<std::string> names;
  if (!silently([&] {
        auto st = conn_.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND "
            "(instr(name, '__new__') > 0 OR instr(name, '__old__') > 0) ORDER BY name");
        while (st.step()) names.push_back(st.col_text(0));
      }))
    return;
  if (names.empty()) return;

  struct Leftover {
    std::string name;
    bool old_copy;  // "__old__": the complete original; "__new__": a copy
    std::string suffix;
  };
  std::map<std::string, std::vector<Leftover>> by_base;
  for (const auto& n : names) {
    // The earliest marker splits the name; both are 7 characters long, hence the 7 below.
    // "loans__old__170" gives base "loans", old_copy true and suffix "170". A marker that is
    // absent gives npos, which never wins the min.
    std::size_t o = n.find("__old__"), w = n.find("__new__");
    std::size_t at = std::min(o, w);
    bool old_copy = at == o;
    by_base[n.substr(0, at)].push_back({n, old_copy, n.substr(at + 7)});
  }

  auto has_rows = [&](const std::string& table) {
    return conn_.scalar("SELECT 1 FROM " + db::quote_ident(table) + " LIMIT 1").has_value();
  };

  for (auto& [base, leftovers] : by_base) {
    // Originals first, newest first within each kind.
    std::sort(leftovers.begin(), leftovers.end(), [](const Leftover& a, const Leftover& b) {
      if (a.old_copy != b.old_copy) return a.old_copy;
      // Suffixes are clock ticks written by recreate_table. Comparing length before text orders
      // them as numbers without converting them: "1000" counts as newer than "999", which plain
      // text order would reverse.
      if (a.suffix.size() != b.suffix.size()) return a.suffix.size() > b.suffix.size();
      return a.suffix > b.suffix;
    });
    // The order decides which copy survives. With loans gone and loans__old__20 and loans__new__20
    // left, the original is renamed to loans; if it holds rows, the new copy is then dropped. Each
    // leftover has its own transaction, so a failure with one does not stop the next.
    for (const auto& left : leftovers) {
      quietly("leftover table " + left.name, [&] {
        // Declared before the transaction and therefore destroyed after it, so the setting is put
        // back only once the transaction has ended.
        detail::LegacyAlterTable legacy(conn_);
        db::Transaction tx(conn_);
        bool base_exists = !base.empty() && db::is_plain_identifier(base) && conn_.table_exists(base);
        bool restore = false;
        // Only plain identifiers on both sides qualify for a restore; a leftover with any other
        // name goes to the drop branch.
        if (!base.empty() && db::is_plain_identifier(base) && db::is_plain_identifier(left.name)) {
          // A leftover is the only copy of the rows when its table is gone,
          // or when the table came back empty while the leftover holds rows.
          restore = !base_exists || (!has_rows(base) && has_rows(left.name));
        }
        if (restore) {
          // Reached only when the table was found empty while the leftover has rows. It must go
          // first to free the name for the rename.
          if (base_exists) conn_.exec("DROP TABLE " + db::quote_ident(base));
          conn_.exec("ALTER TABLE " + db::quote_ident(left.name) + " RENAME TO " + db::quote_ident(base));
          std::cerr << "[ledger] restored table " << base << " from leftover " << left.name << std::endl;
        } else {
          // The name here need not be a plain identifier, so it is quoted by hand with inner
          // double quotes doubled: a"b becomes "a""b".
          std::string quoted = "\"";
          for (char c : left.name) {
            if (c == '"') quoted += '"';
            quoted += c;
          }
          quoted += '"';
          conn_.exec("DROP TABLE IF EXISTS " + quoted);
        }
        tx.commit();
      });
    }
  }
  // Reached only if leftovers were found, but then even when handling one of them failed, as those
  // failures are caught inside the loop.
  refresh_state::forget_all(conn_);
}

// ---------------------------------------------------------------------------
// Table rebuild to a definition with profile_id

bool DatabaseManager::needs_profile_rebuild(std::string_view table, bool force) {
  // Without force, only a missing profile_id column calls for a rebuild. With force the column
  // must also take part in the primary key or a unique index: a table that has profile_id but is
  // unique on name alone is rebuilt, because two profiles could not hold the same name. A table
  // that does not exist reports no columns and so gives true; callers check for existence first.
  auto info = conn_.table_info(table);
  bool has_profile = std::any_of(info.begin(), info.end(), [](const db::ColumnInfo& c) { return c.name == "profile_id"; });
  if (!has_profile) return true;
  if (!force) return false;
  // pk is the column's position within the primary key, counted from 1, and 0 for a column outside
  // it.
  for (const auto& c : info)
    if (c.name == "profile_id" && c.pk > 0) return false;
  // This list includes the indexes SQLite makes for UNIQUE constraints, so both ways of declaring
  // uniqueness are covered.
  auto lists = conn_.query("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1", table);
  for (const auto& row : lists.rows()) {
    if (!row[0].is_text()) continue;
    auto cols = conn_.query("SELECT name FROM pragma_index_info(?)", row[0].as_text());
    // An index column built on an expression has a null name, hence the text test.
    for (const auto& c : cols.rows())
      if (c[0].is_text() && c[0].as_text() == "profile_id") return false;
  }
  return true;
}

// Returns true only when an existing table was rebuilt; creating a missing table, finding a
// current one or failing the probe gives false. Errors during the rebuild itself are thrown, so
// callers wrap the call in quietly.
bool DatabaseManager::recreate_table(std::string_view table, std::string_view ddl, bool force) {
  if (!conn_.table_exists(table)) {
    conn_.exec(ddl);
    return false;
  }
  bool rebuild = false;
  try {
    rebuild = needs_profile_rebuild(table, force);
  } catch (const std::exception&) {
    return false;  // a failing probe leaves the table alone
  }
  if (!rebuild) return false;

  // The same tick count marks both temporary names, which lets _drop_orphan_migration_tables pair
  // and order them if a rebuild is cut short.
  std::string suffix = std::to_string(clock::now_utc().time_since_epoch().count());
  std::string old_name = std::string(table) + "__old__" + suffix;
  std::string new_name = std::string(table) + "__new__" + suffix;
  // Done before the transaction starts, so a definition that does not match the table throws while
  // nothing has been changed.
  std::string new_ddl = detail::replace_create_table_name(ddl, table, new_name);

  // Read before the rename, after which the old name no longer finds these columns.
  auto old_info = conn_.table_info(table);
  detail::LegacyAlterTable legacy(conn_);
  db::Transaction tx(conn_);
  conn_.exec("ALTER TABLE " + db::quote_ident(table) + " RENAME TO " + db::quote_ident(old_name));
  conn_.exec(new_ddl);
  bool old_has_profile = false;
  for (const auto& c : old_info)
    if (c.name == "profile_id") old_has_profile = true;
  std::string insert_cols, select_cols;
  // Columns are matched by name, not position. From (id, amount) to (id, profile_id, amount, note)
  // this copies id, 1, amount into id, profile_id, amount, and note takes its default. A column
  // found only in the old table is not carried over.
  for (const auto& c : conn_.table_info(new_name)) {
    bool in_old = std::any_of(old_info.begin(), old_info.end(), [&](const db::ColumnInfo& o) { return o.name == c.name; });
    std::string expr;
    if (in_old) {
      expr = db::quote_ident(c.name);
    } else if (c.name == "profile_id" && !old_has_profile) {
      // Rows from before profiles existed are given to profile 1, the same id coerce_profile_id
      // falls back to.
      expr = "1";
    } else {
      continue;  // takes its default
    }
    if (!insert_cols.empty()) {
      insert_cols += ", ";
      select_cols += ", ";
    }
    insert_cols += db::quote_ident(c.name);
    select_cols += expr;
  }
  if (!insert_cols.empty())
    conn_.exec("INSERT INTO " + db::quote_ident(new_name) + " (" + insert_cols + ") SELECT " + select_cols +
               " FROM " + db::quote_ident(old_name));
  // Dropping the old copy also removes its indexes and triggers. That is why _create_tables runs
  // create_table_set and ensure_tracking again after a rebuild.
  conn_.exec("DROP TABLE " + db::quote_ident(old_name));
  conn_.exec("ALTER TABLE " + db::quote_ident(new_name) + " RENAME TO " + db::quote_ident(table));
  tx.commit();
  return true;
}

void DatabaseManager::_recreate_table_with_ddl_and_profile_id(std::string_view table, std::string_view ddl,
                                                              bool force) {
  quietly("rebuilding table " + std::string(table), [&] { recreate_table(table, ddl, force); });
}

// ---------------------------------------------------------------------------
// Table creation

void DatabaseManager::create_table(std::string_view ddl) { conn_.exec(ddl); }

namespace {

// Creates each index in turn; the first failure skips the rest (on a table
// that still lacks profile_id an index naming it fails until migration).
template <std::size_t N>
void create_indexes(db::Connection& conn, const std::array<std::string_view, N>& indexes) {
  silently([&] {
    for (std::string_view sql : indexes) conn.exec(sql);
  });
}

}  // namespace

// This and the plain creators below let a failure through, which ends create_table_set at that
// point; only indexes and seeds are allowed to fail unnoticed.
void DatabaseManager::create_statement_checking_account_table() {
  create_table(schema::STATEMENT_CHECKING_ACCOUNT_TRANSACTIONS_DDL);
}
void DatabaseManager::create_checking_account_table() { create_table(schema::CHECKING_ACCOUNT_TRANSACTIONS_DDL); }
void DatabaseManager::create_statement_credit_card_table() {
  create_table(schema::STATEMENT_CREDIT_CARD_TRANSACTIONS_DDL);
}
void DatabaseManager::create_credit_card_table() { create_table(schema::CREDIT_CARD_TRANSACTIONS_DDL); }
void DatabaseManager::create_statement_investment_account_table() {
  create_table(schema::STATEMENT_INVESTMENT_ACCOUNT_TRANSACTIONS_DDL);
}
void DatabaseManager::create_investment_account_table() {
  create_table(schema::INVESTMENT_ACCOUNT_TRANSACTIONS_DDL);
}
void DatabaseManager::create_investment_account_balance_statement_table() {
  create_table(schema::INVESTMENT_ACCOUNT_BALANCE_STATEMENT_DDL);
}
void DatabaseManager::create_plaid_checking_account_table() {
  create_table(schema::PLAID_CHECKING_ACCOUNT_TRANSACTIONS_DDL);
}
void DatabaseManager::create_plaid_credit_card_table() { create_table(schema::PLAID_CREDIT_CARD_TRANSACTIONS_DDL); }
void DatabaseManager::create_plaid_investment_account_table() {
  create_table(schema::PLAID_INVESTMENT_ACCOUNT_TRANSACTIONS_DDL);
}
void DatabaseManager::create_plaid_connections_table() { create_table(schema::PLAID_CONNECTIONS_DDL); }
void DatabaseManager::create_transfer_table() { create_table(schema::TRANSFER_TRANSACTIONS_DDL); }

// The table itself must be created, but its index and default rows may fail without stopping
// set-up. Since missing defaults are looked up on each run, one that was deleted is added again.
void DatabaseManager::create_cashflow_category_table() {
  create_table(schema::USER_CASHFLOW_CATEGORIES_DDL);
  create_indexes(conn_, std::array<std::string_view, 1>{schema::USER_CASHFLOW_CATEGORIES_INDEX});
  silently([&] {
    // Seed only what is missing; an up-to-date profile costs one read.
    auto st = conn_.prepare("SELECT metric, name FROM user_cashflow_categories WHERE profile_id = ?");
    st.bind_all(profile_id_);
    std::vector<std::pair<std::string, std::string>> present;
    while (st.step()) present.emplace_back(st.col_text(0), st.col_text(1));
    std::vector<const schema::DefaultCategory*> missing;
    for (const auto& d : schema::DEFAULT_CASHFLOW_CATEGORIES) {
      // A default counts as present by metric and name only, so a changed sort_order is left
      // alone.
      bool found = std::any_of(present.begin(), present.end(), [&](const auto& p) {
        return p.first == d.metric && p.second == d.name;
      });
      if (!found) missing.push_back(&d);
    }
    if (missing.empty()) return;
    in_write_transaction([&] {
      auto ins = conn_.prepare(
          "INSERT OR IGNORE INTO user_cashflow_categories (profile_id, metric, name, sort_order) VALUES (?, ?, ?, ?)");
      for (const auto* d : missing) {
        // SQLite rejects new bindings on a statement that has been stepped, so it is reset before
        // each row.
        ins.reset();
        ins.bind_all(profile_id_, d->metric, d->name, d->sort_order);
        ins.run();
      }
    });
  });
}

// The count only saves a write when the profile already has a row. If it fails, has_row stays
// false and the insert is tried, whose own NOT EXISTS test still prevents a second row.
void DatabaseManager::create_forecast_balance_rules_engine_table() {
  create_table(schema::FORECAST_BALANCE_RULES_ENGINE_DDL);
  bool has_row = false;
  silently([&] {
    auto n = conn_.scalar("SELECT COUNT(*) FROM forecast_balance_rules_engine WHERE profile_id = ?", profile_id_);
    has_row = n && n->is_int() && n->as_int() > 0;
  });
  if (has_row) return;
  silently([&] {
    conn_.execute(
        "INSERT INTO forecast_balance_rules_engine (profile_id, payload_json, updated_at) SELECT ?, ?, ? "
        "WHERE NOT EXISTS (SELECT 1 FROM forecast_balance_rules_engine WHERE profile_id = ?)",
        profile_id_, schema::DEFAULT_BALANCE_RULES_PAYLOAD, clock::utc_sql_timestamp(), profile_id_);
  });
}

void DatabaseManager::create_forecast_balance_breakdown_by_day_table() {
  create_table(schema::FORECAST_BALANCE_BREAKDOWN_BY_DAY_USER_DDL);
  create_indexes(conn_, schema::FORECAST_BALANCE_BREAKDOWN_BY_DAY_USER_INDEXES);
}

void DatabaseManager::create_transaction_category_override_table() {
  create_table(schema::TRANSACTION_CATEGORY_OVERRIDES_DDL);
  create_indexes(conn_, schema::TRANSACTION_CATEGORY_OVERRIDES_INDEXES);
}

void DatabaseManager::create_stock_sale_table() { create_table(schema::STOCK_SALE_TRANSACTIONS_DDL); }
void DatabaseManager::create_amortize_table() { create_table(schema::AMORTIZE_TRANSACTIONS_DDL); }
void DatabaseManager::create_split_table() { create_table(schema::SPLIT_TRANSACTIONS_DDL); }

// ---------------------------------------------------------------------------
// The set-up

void DatabaseManager::create_table_set() {
  // Runs up to three times in one construction, so anything added to this list must be harmless to
  // repeat. Indexes come after the tables they name, and the consolidated objects come last
  // because they read from the tables above.
  create_statement_checking_account_table();
  create_statement_credit_card_table();
  create_statement_investment_account_table();
  create_checking_account_table();
  create_credit_card_table();
  create_investment_account_table();
  create_investment_account_balance_statement_table();
  create_plaid_checking_account_table();
  create_plaid_credit_card_table();
  create_plaid_investment_account_table();
  create_plaid_connections_table();
  create_transfer_table();
  create_cashflow_category_table();
  create_forecast_balance_rules_engine_table();
  create_forecast_balance_breakdown_by_day_table();
  create_transaction_category_override_table();
  create_stock_sale_table();
  create_amortize_table();
  create_split_table();
  // Each index on its own: one whose table still lacks profile_id fails
  // alone, until the migration has rebuilt that table.
  for (std::string_view sql : schema::STATEMENT_INSTITUTION_INDEXES)
    create_indexes(conn_, std::array<std::string_view, 1>{sql});
  create_indexes(conn_, std::array<std::string_view, 1>{schema::CHECKING_INSTITUTION_INDEX});
  create_table(schema::STATEMENT_UPLOAD_MAPPINGS_DDL);
  // A table that already exists is not altered by its definition, so these columns are added
  // separately for files whose table lacks them.
  _ensure_column("statement_upload_mappings", "date_order", "TEXT");
  _ensure_column("statement_upload_mappings", "sign_convention", "TEXT");
  create_all_transactions_table();
}

// Runs the numbered steps in order. Failures in create_table_set during the first steps and in the
// final refresh make construction fail, while migration failures are reported and the remaining
// steps still run.
void DatabaseManager::_create_tables() {
  // 1-3. Profiles, setup tables, every ledger table, index, seed and the
  // consolidated objects. On a file that lacks tables this is one
  // transaction (one commit instead of dozens); on a current file nothing
  // here writes, and no write lock is taken.
  auto first_steps = [&] {
    quietly("profiles table", [&] { _ensure_profiles_table(); });
    quietly("setup tables", [&] { _ensure_setup_tables(); });
    create_table_set();
  };
  bool tables_missing = false;
  // One missing table is enough to put the whole first pass into a single write transaction.
  for (const auto& t : schema::PER_PROFILE_MIGRATION_TABLES)
    if (!conn_.table_exists(t.name)) tables_missing = true;
  if (tables_missing) {
    in_write_transaction([&] {
      // A file without any table of its own gets the whole schema, the
      // forecast tables included, and the schema version in this one
      // transaction: a process ended part-way leaves a fresh file or a
      // complete, versioned one, never a file the compatibility check
      // refuses.
      const bool fresh = !conn_.scalar(
          "SELECT 1 FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 7) <> 'sqlite_' LIMIT 1");
      // fresh has to be read before this call, which creates tables and would make any file look
      // used.
      first_steps();
      if (fresh) {
        // An older file does not get these here; step 6 creates them, since recreate_table makes a
        // table that is missing.
        for (const auto& t : schema::FORECAST_MIGRATION_TABLES) conn_.exec(t.ddl);
        conn_.exec("PRAGMA user_version = " + std::to_string(schema_compatibility::SCHEMA_VERSION));
      }
    });
  } else {
    first_steps();
  }

  // 4-6. Older tables rebuilt to carry profile_id. The transaction view is
  // dropped first so that no rename trips over it; step 5 creates it again.
  bool any_pending = false;
  // If a probe throws, any_pending keeps what was found up to then and the remaining tables are
  // not examined.
  silently([&] {
    for (const auto& t : schema::PER_PROFILE_MIGRATION_TABLES)
      if (conn_.table_exists(t.name) && needs_profile_rebuild(t.name, false)) any_pending = true;
    // Forecast tables are probed with force, so having the column is not enough: profile_id must
    // be part of a unique key. The flag must match the one passed to recreate_table in step 6.
    for (const auto& t : schema::FORECAST_MIGRATION_TABLES)
      if (!conn_.table_exists(t.name) || needs_profile_rebuild(t.name, true)) any_pending = true;
  });
  bool rebuilt = false;
  if (any_pending) {
    silently([&] { conn_.exec("DROP VIEW IF EXISTS all_transactions"); });
    quietly("per-profile migration", [&] {
      // The compound assignment calls recreate_table for each table even after one returned true,
      // which a short-circuiting || would not. If one throws, the tables after it wait for the
      // next start, but rebuilt still remembers those already done.
      for (const auto& t : schema::PER_PROFILE_MIGRATION_TABLES) rebuilt |= recreate_table(t.name, t.ddl, false);
    });
  }
  // 5. The consolidated objects again, now over the migrated tables (with
  // nothing to migrate, step 3 has just made them).
  if (any_pending) quietly("consolidated tables", [&] { create_all_transactions_table(); });
  if (any_pending) {
    quietly("forecast table migration", [&] {
      for (const auto& t : schema::FORECAST_MIGRATION_TABLES) rebuilt |= recreate_table(t.name, t.ddl, true);
    });
  }
  if (rebuilt) {
    // A rebuilt table has only its automatic indexes and may lack this
    // profile's defaults: complete them now rather than at the next
    // construction.
    quietly("completing migrated tables", [&] { create_table_set(); });
  }

  // Change tracking for the derived tables (after any rebuild, which drops
  // a table's triggers with its old copy).
  quietly("change tracking", [&] { refresh_state::ensure_tracking(conn_); });

  // 7. Bank-link checking signs, every profile.
  _normalize_existing_plaid_amounts();

  // 8. The profile's combined tables and consolidated rows. With nothing
  // migrated, nothing since step 3 has touched the tables the consolidated
  // rows are read from, so their set-up is not run a third time.
  consolidated_sources_made_ = !any_pending;
  // consolidated_sources_made_ may be true only during this call. It is cleared on both ways out,
  // so that a later refresh, when the tables may have changed, does not skip the set-up.
  try {
    refresh_all_combined_transactions();
  } catch (...) {
    consolidated_sources_made_ = false;
    throw;
  }
  consolidated_sources_made_ = false;
}

}  // namespace corvane::ledger
