/*
 * Wraps SQLite's C API in owning objects that turn failed opens, binds, steps and transactions
 * into DbError. A Connection opens the file, sets its busy time-out and, unless read-only, puts it
 * in WAL mode; it then prepares Statements, which are bound, stepped and read by column, with
 * collect gathering rows into a Table. A Transaction brackets work on a Connection it only refers
 * to, so the Connection must outlive it. Some state lives outside the objects: a per-thread floor
 * under busy time-outs, and a process-wide mark set when a DbError carries a full-disk or I/O
 * code.
 */
#include "common/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/atomic_file.h"

namespace corvane::db {

namespace {

// "file:///abs/path?immutable=1", the path's bytes other than letters,
// digits and "/-._~" written as %XX.
std::string immutable_uri(const std::filesystem::path& path) {
  static const char* const hex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : std::filesystem::absolute(path).string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

// Reads the connection's message, so it must run before another call on db replaces it. Without a
// connection, the general text for rc serves.
[[noreturn]] void fail(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(rc, msg);
}

thread_local std::chrono::milliseconds t_busy_floor{0};

double busy_timeout_scale() {
  // Evaluated once, on first use, so later changes to the environment have no effect. Unset,
  // empty, non-numeric or out-of-range values such as 0 or 2 give 1.0.
  static const double scale = [] {
    const char* v = std::getenv("CORVANE_TEST_BUSY_TIMEOUT_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    const double f = std::strtod(v, &end);
    return end != v && f > 0 && f <= 1 ? f : 1.0;
  }();
  return scale;
}

}  // namespace

std::chrono::milliseconds effective_busy_timeout(std::chrono::milliseconds asked) {
  // The floor comes before the scale, so the result can lie below the floor: asked 1000 ms with a
  // floor of 5000 ms and a scale of 0.5 gives 2500 ms.
  const auto wait = std::max(asked, t_busy_floor);
  const double scale = busy_timeout_scale();
  if (scale == 1.0) return wait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(wait.count()) * scale));
}

// Nested floors can raise the value but not lower it: 1000 ms inside 5000 ms stays 5000 ms. The
// destructor puts the previous value back, so floors must end in reverse order of creation, on the
// thread that made them.
BusyTimeoutFloor::BusyTimeoutFloor(std::chrono::milliseconds floor) : previous_(t_busy_floor) {
  t_busy_floor = std::max(previous_, floor);
}

BusyTimeoutFloor::~BusyTimeoutFloor() { t_busy_floor = previous_; }

bool is_busy_failure(const std::exception& e) {
  const auto* db_error = dynamic_cast<const DbError*>(&e);
  if (!db_error) return false;
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
  // SQLITE_BUSY.
  const int code = db_error->code() & 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

namespace {

bool storage_code(int code) { return (code & 0xFF) == SQLITE_FULL || (code & 0xFF) == SQLITE_IOERR; }

std::atomic<bool> g_storage_failure{false};

}  // namespace

DbError::DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {
  // The mark is set on construction, so it stands even when the exception is caught and dropped.
  // Relaxed order is enough because the flag publishes no other data.
  if (storage_code(code)) g_storage_failure.store(true, std::memory_order_relaxed);
}

bool is_storage_failure(const std::exception& e) {
  const auto* db_error = dynamic_cast<const DbError*>(&e);
  return db_error && storage_code(db_error->code());
}

// Reading and clearing in one atomic step keeps two threads from taking the same mark, and keeps a
// failure raised in between from being lost.
bool take_storage_failure_mark() { return g_storage_failure.exchange(false, std::memory_order_relaxed); }

bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  // Plain ASCII ranges keep the answer independent of the C locale. A digit passes only after the
  // first character: "t1" is accepted, "1t" is not.
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

std::string quote_ident(std::string_view name) {
  if (!is_plain_identifier(name))
    throw std::invalid_argument("invalid SQL identifier: '" + std::string(name) + "'");
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string placeholders(std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this test, a self-move would finalize the statement and leave nothing usable. The
  // connection pointer is only borrowed; ownership of st_ moves, and the null left in o makes its
  // destructor do nothing.
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

// SQLite refuses a bind on a statement that has been stepped and not reset, which surfaces here as
// a DbError.
Statement& Statement::bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          rc = sqlite3_bind_null(st_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          rc = sqlite3_bind_int64(st_, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          rc = sqlite3_bind_double(st_, index, x);
        } else {
          // SQLITE_TRANSIENT makes SQLite copy the text during the call; bind_all depends on this,
          // as its Values are temporaries.
          rc = sqlite3_bind_text(st_, index, x.data(), static_cast<int>(x.size()), SQLITE_TRANSIENT);
        }
      },
      v.storage());
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Statement& Statement::bind_values(const std::vector<Value>& values) {
  // Parameters count from 1, so values[0] goes to parameter 1. Too many values throw on the first
  // index out of range; with too few, the remaining parameters keep what they had, NULL at first.
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (int rc = sqlite3_bind_null(st_, index); rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Statement& Statement::bind_int(int index, std::int64_t v) {
  if (int rc = sqlite3_bind_int64(st_, index, v); rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Statement& Statement::bind_double(int index, double v) {
  if (int rc = sqlite3_bind_double(st_, index, v); rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view text) {
  // An empty view may carry no pointer; SQLite would read that as NULL.
  const char* p = text.data() ? text.data() : "";
  if (int rc = sqlite3_bind_text(st_, index, p, static_cast<int>(text.size()), SQLITE_TRANSIENT);
      rc != SQLITE_OK)
    fail(db_, rc);
  return *this;
}

// Sets the parameters to NULL, which reset() does not do: it keeps the bound values for the next
// run.
void Statement::clear_bindings() { sqlite3_clear_bindings(st_); }

bool Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_step returns the specific code since 3.7.15 (v2 prepare).
  std::string msg = sqlite3_errmsg(db_);
  // The message has been copied by now, since a later call on the connection may replace it. The
  // reset ends the failed run so that the statement can be bound and stepped again.
  sqlite3_reset(st_);
  throw DbError(rc, msg);
}

// Going on past rows matters: a statement left on a row stays active and can hold its read
// transaction open.
void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(st_); }

int Statement::column_count() const { return sqlite3_column_count(st_); }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}

// Ask for the type before col_text or another getter converts the cell; after a conversion SQLite
// leaves the type undefined.
bool Statement::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

std::int64_t Statement::col_int(int i) const { return sqlite3_column_int64(st_, i); }

double Statement::col_double(int i) const { return sqlite3_column_double(st_, i); }

std::string Statement::col_text(int i) const {
  const unsigned char* t = sqlite3_column_text(st_, i);
  // The byte count is asked for after the text, because the text call may convert the cell and so
  // change its size. Using the count also keeps embedded zero bytes.
  int n = sqlite3_column_bytes(st_, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::int64_t> Statement::col_opt_int(int i) const {
  // Without this test a NULL would read as 0.
  if (is_null(i)) return std::nullopt;
  return col_int(i);
}

std::optional<double> Statement::col_opt_double(int i) const {
  if (is_null(i)) return std::nullopt;
  return col_double(i);
}

std::optional<std::string> Statement::col_opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return col_text(i);
}

Value Statement::col_value(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(col_int(i)));
    case SQLITE_FLOAT: return Value(col_double(i));
    case SQLITE_NULL: return Value();
    default: return Value(col_text(i));  // text and blobs
  }
}

// ---- Connection ----

Connection::Connection(const std::filesystem::path& path, OpenMode mode, std::chrono::milliseconds busy_timeout)
    : path_(path) {
  // NOMUTEX leaves out SQLite's per-connection lock, so a connection and its statements must not
  // be used by two threads at once.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadOnlyImmutable: flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI; break;
  }
  // SQLite would create a new file readable by everyone (0644); it is
  // created here first, readable by its owner only. The write-ahead log and
  // the shared-memory index take the file's rights. An existing file keeps
  // the rights it has.
  if (mode == OpenMode::ReadWriteCreate && !path.empty()) {
    // O_EXCL makes this succeed only when the file is missing, so an existing one is left
    // untouched. SQLite takes the resulting empty file as a new database.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, PRIVATE_FILE_MODE);
    if (fd >= 0) ::close(fd);  // any failure is SQLite's to report
  }
  // No SQLITE_OPEN_URI: the path is taken literally, so "?", "#" and "%"
  // in a file name cannot change what is opened. The immutable opening needs
  // a URI: every byte of the path but the plain ones is percent-encoded.
  const std::string name = mode == OpenMode::ReadOnlyImmutable ? immutable_uri(path) : path.string();
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails. It holds the message, so that
    // is copied first, and it must still be closed.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(rc, msg);
  }
  // With extended codes off, calls return primary codes, which lets set_wal_mode compare directly
  // with SQLITE_BUSY and SQLITE_LOCKED.
  sqlite3_extended_result_codes(db_, 0);
  set_busy_timeout(busy_timeout);
  if (mode != OpenMode::ReadOnly && mode != OpenMode::ReadOnlyImmutable) {
    try {
      set_wal_mode(busy_timeout_);
      // Unlike WAL mode, this setting is not stored in the file, so each read-write opening has to
      // make it.
      exec("PRAGMA synchronous=FULL");
    } catch (...) {
      // A constructor that throws gets no destructor call, so the handle is closed here.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw;
    }
  }
}

// Switching a file to WAL needs a moment with no other connection on it;
// SQLite answers "busy" at once instead of waiting, so several connections
// opening one new file together retry here within the busy time-out. A file
// already in WAL needs no switch.
void Connection::set_wal_mode(std::chrono::milliseconds busy_timeout) {
  // The deadline is tested after a failed attempt, so even a zero time-out gets one try.
  auto deadline = std::chrono::steady_clock::now() + busy_timeout;
  for (;;) {
    try {
      // scalar finalizes its statement before returning, so this read no longer stands in the way
      // of the switch below.
      auto mode = scalar("PRAGMA journal_mode");
      if (mode && mode->is_text() && mode->as_text() == "wal") return;
      exec("PRAGMA journal_mode=WAL");
      return;
    } catch (const DbError& e) {
      bool busy = e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED;
      if (!busy || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Connection::set_busy_timeout(std::chrono::milliseconds wait) {
  // The effective value is kept as well as passed on, because truncate_log needs it to restore the
  // time-out.
  busy_timeout_ = effective_busy_timeout(wait);
  if (db_) sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout_.count()));
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    busy_timeout_ = o.busy_timeout_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_) {
    // With statements still unfinalized, close_v2 defers the real close until the last of them is
    // finalized, so a Statement destroyed after its Connection is still released properly.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. If one of several
  // statements fails, the later ones do not run, while the earlier ones keep their effect unless a
  // transaction undoes it.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DbError(rc, msg);
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed, so sql needs no terminating zero. Only the first statement in sql is
  // compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc);
  return Statement(db_, st);
}

void Connection::execute_values(std::string_view sql, const std::vector<Value>& params) {
  Statement st = prepare(sql);
  st.bind_values(params);
  st.run();
}

Table Connection::query_values(std::string_view sql, const std::vector<Value>& params) {
  Statement st = prepare(sql);
  st.bind_values(params);
  return collect(st);
}

Table Connection::collect(Statement& st) {
  std::vector<Column> cols;
  int n = st.column_count();
  cols.reserve(static_cast<std::size_t>(n));
  // Names are read before the first step, so a result without rows still gives a Table with its
  // columns.
  for (int i = 0; i < n; ++i) cols.push_back({st.column_name(i), ColumnType::Any});
  Table t(std::move(cols));
  while (st.step()) {
    std::vector<Value> row;
    row.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(st.col_value(i));
    t.add_row(std::move(row));
  }
  return t;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Asks SQLite instead of keeping a flag, since SQLite can roll a transaction back by itself after
// some errors, such as a full disk.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::truncate_log(std::chrono::milliseconds wait, std::string* why) noexcept {
  if (!db_ || in_transaction()) {
    if (why) *why = "the connection is in a transaction";
    return false;
  }
  // Set directly, not through set_busy_timeout, so neither floor nor scale applies and
  // busy_timeout_ still holds the value restored below.
  sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK && why) {
    // Building the text can throw for lack of memory, which in a noexcept function would end the
    // process; the reason is then given up instead.
    try {
      *why = (rc & 0xFF) == SQLITE_BUSY ? std::string("it is in use") : std::string(sqlite3_errmsg(db_));
    } catch (...) {
    }
  }
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout_.count()));
  return rc == SQLITE_OK;
}

bool Connection::table_exists(std::string_view name) {
  // The comparison is exact, so "Users" does not match a table created as "users".
  Statement st = prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  st.bind_all(name);
  return st.step();
}

bool Connection::view_exists(std::string_view name) {
  Statement st = prepare("SELECT 1 FROM sqlite_master WHERE type='view' AND name=?");
  st.bind_all(name);
  return st.step();
}

// An unknown table gives no rows and no error, so column_names returns an empty list and
// column_exists returns false for it.
std::vector<ColumnInfo> Connection::table_info(std::string_view table) {
  // pragma_table_info takes the name as a bound value.
  Statement st = prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
  st.bind_all(table);
  std::vector<ColumnInfo> out;
  while (st.step()) {
    ColumnInfo c;
    c.cid = static_cast<int>(st.col_int(0));
    c.name = st.col_text(1);
    c.type = st.col_text(2);
    c.not_null = st.col_int(3) != 0;
    // This is the default's SQL text, so a string default keeps its quotes.
    c.default_value = st.col_opt_text(4);
    c.pk = static_cast<int>(st.col_int(5));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> Connection::column_names(std::string_view table) {
  std::vector<std::string> out;
  for (auto& c : table_info(table)) out.push_back(std::move(c.name));
  return out;
}

bool Connection::column_exists(std::string_view table, std::string_view column) {
  for (auto& c : table_info(table))
    if (c.name == column) return true;
  return false;
}

// ---- Transaction ----

namespace {

std::atomic<int> g_writers_waiting{0};

void report_writers_waiting(int n) {
  static const bool on = [] {
    const char* v = std::getenv("CORVANE_TEST_REPORT_WRITE_WAITS");
    return v && *v;
  }();
  if (on) std::fprintf(stderr, "[db] writers waiting for the write lock: %d\n", n);
}

// Counts a writer while it waits for (or takes) the write lock.
struct WaitingWriter {
  WaitingWriter() { report_writers_waiting(++g_writers_waiting); }
  ~WaitingWriter() { report_writers_waiting(--g_writers_waiting); }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;
};

}  // namespace

Transaction::Transaction(Connection& c, Kind kind) : c_(c) {
  if (kind == Kind::Immediate) {
    // Destroyed at the end of this block, whether BEGIN IMMEDIATE returns or throws, so the count
    // covers just the wait. Taking the write lock here also spares later statements a wait for it;
    // a deferred BEGIN leaves that to the first write.
    WaitingWriter waiting;
    c_.exec("BEGIN IMMEDIATE");
  } else {
    c_.exec("BEGIN");
  }
  open_ = true;
}

Transaction::~Transaction() {
  if (open_) {
    // SQLite may already have rolled back after an error, making this ROLLBACK fail; a destructor
    // must not let that escape.
    try {
      c_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

namespace {

// A commit that adds pages to the file needs room twice: in the write-ahead
// log, and in the file when the log is copied into it. A commit the log
// takes but the file then cannot would leave the log full of pages that can
// neither be copied nor dropped, and the disk full for good; such a commit
// fails instead as a full disk, before anything is committed. Pages not yet
// in the log are counted at most once more.
void ensure_room_to_copy_into_file(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return;  // a database in memory
  struct stat file {};
  if (::stat(name, &file) != 0) return;
  // A failed query counts as 0, which leaves growth at zero or below and so skips the check.
  auto scalar = [db](const char* sql) -> std::int64_t {
    sqlite3_stmt* st = nullptr;
    std::int64_t v = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  // page_count includes pages this transaction added. With 1200 pages of 4096 bytes and a file of
  // 4096000 bytes, growth is 4915200 - 4096000 = 819200.
  const std::int64_t growth = scalar("PRAGMA main.page_count") * scalar("PRAGMA main.page_size") -
                              static_cast<std::int64_t>(file.st_size);
  if (growth <= 0) return;
  const std::string dir = std::filesystem::path(name).parent_path().string();
  struct statvfs fsinfo {};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &fsinfo) != 0) return;
  const auto free_bytes = static_cast<std::int64_t>(fsinfo.f_bavail) * static_cast<std::int64_t>(fsinfo.f_frsize);
  int cache = 0, highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &cache, &highest, 0);
  // The page cache stands for what the log may still have to take, capped at growth. With growth
  // 819200, a cache of 100000 asks for 919200 free bytes, and one of 2000000 asks for 1638400.
  if (free_bytes < growth + std::min<std::int64_t>(cache, growth))
    throw DbError(SQLITE_FULL, "database or disk is full");
}

}  // namespace

void Transaction::commit() {
  if (!open_) return;
  // If this or COMMIT throws, open_ stays true and the destructor rolls back.
  ensure_room_to_copy_into_file(c_.handle());
  c_.exec("COMMIT");
  open_ = false;
}

void Transaction::rollback() {
  if (!open_) return;
  // Cleared first, so that a ROLLBACK that throws is not tried again by the destructor.
  open_ = false;
  c_.exec("ROLLBACK");
}

}  // namespace corvane::db
