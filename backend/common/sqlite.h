// Thin RAII layer over the SQLite C API.
//
// Every value reaches SQL as a bound parameter. Identifiers that are not
// literals of our own code go through quote_ident().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::db {

class DbError : public std::runtime_error {
 public:
  // A failure of the file itself (is_storage_failure) also sets the mark
  // that take_storage_failure_mark reads.
  DbError(int code, const std::string& message);
  int code() const { return code_; }

 private:
  int code_;
};

// Double-quotes an identifier after checking it is [A-Za-z_][A-Za-z0-9_]*;
// throws std::invalid_argument otherwise.
std::string quote_ident(std::string_view name);
bool is_plain_identifier(std::string_view name);

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // 1-based parameter index.
  Statement& bind(int index, const Value& v);
  template <class... A>
  Statement& bind_all(A&&... args) {
    int i = 0;
    (bind(++i, Value(std::forward<A>(args))), ...);
    return *this;
  }
  Statement& bind_values(const std::vector<Value>& values);
  // Typed binds without building a Value (the text is copied by SQLite).
  Statement& bind_null(int index);
  Statement& bind_int(int index, std::int64_t v);
  Statement& bind_double(int index, double v);
  Statement& bind_text(int index, std::string_view text);
  void clear_bindings();

  // Steps once; true while a row is available. Throws DbError on failure.
  bool step();
  // Steps to completion, ignoring rows.
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  std::int64_t col_int(int i) const;
  double col_double(int i) const;
  std::string col_text(int i) const;
  std::optional<std::int64_t> col_opt_int(int i) const;
  std::optional<double> col_opt_double(int i) const;
  std::optional<std::string> col_opt_text(int i) const;
  // The cell with its stored type.
  Value col_value(int i) const;

  sqlite3_stmt* handle() const { return st_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

enum class OpenMode {
  ReadWriteCreate,  // the normal mode of every manager
  ReadWrite,        // existing file only
  // Never writes the file. On a file in WAL mode SQLite still creates the
  // "-wal" and "-shm" files beside it when they are missing (and leaves them).
  ReadOnly,
  // The file as it stands on disk: no locks, no write-ahead log, nothing
  // created beside it. Only for a file that nobody writes and whose log
  // holds nothing (a log with content would be ignored).
  ReadOnlyImmutable,
};

// The busy time-out a connection is given when `asked` is asked for: at
// least the floor of a BusyTimeoutFloor alive on the calling thread, and
// scaled by the test setting CORVANE_TEST_BUSY_TIMEOUT_SCALE (a factor
// between 0 and 1, default 1), so that a test can hold a lock past a
// time-out in seconds instead of minutes.
std::chrono::milliseconds effective_busy_timeout(std::chrono::milliseconds asked);

// While alive, every connection opened (or given a busy time-out) on this
// thread waits at least `floor` for another connection's lock.
class BusyTimeoutFloor {
 public:
  explicit BusyTimeoutFloor(std::chrono::milliseconds floor);
  ~BusyTimeoutFloor();
  BusyTimeoutFloor(const BusyTimeoutFloor&) = delete;
  BusyTimeoutFloor& operator=(const BusyTimeoutFloor&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// Whether a failure is SQLite's "database is locked" (or "database table is
// locked"): a wait for another connection that outlasted the busy time-out.
bool is_busy_failure(const std::exception& e);

// Whether a failure is the file's: "database or disk is full" or a failed
// read or write of the file (SQLite's I/O errors).
bool is_storage_failure(const std::exception& e);

// Whether a storage failure was raised (by any thread) since the last call;
// the call clears the mark. Work that such a failure stopped may have left
// a large write-ahead log behind (see Connection::truncate_log).
bool take_storage_failure_mark();

struct ColumnInfo {
  int cid = 0;
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_value;
  int pk = 0;  // position in the primary key, 0 when not part of it
};

class Connection {
 public:
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{30000};

  Connection() = default;
  // Opens the file at `path` as a literal path (no URI interpretation).
  // Read-write connections use WAL and synchronous=FULL.
  explicit Connection(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate,
                      std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), path_(std::move(o.path_)), busy_timeout_(o.busy_timeout_) {}
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  void close();
  // How long a statement waits for another connection's lock before it
  // fails with "database is locked" (effective_busy_timeout of `wait`).
  void set_busy_timeout(std::chrono::milliseconds wait);
  // The time-out in force (after the floor and the test scale).
  std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }
  const std::filesystem::path& path() const { return path_; }

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  // One statement with bound parameters, rows ignored.
  template <class... A>
  void execute(std::string_view sql, A&&... params) {
    Statement st = prepare(sql);
    st.bind_all(std::forward<A>(params)...);
    st.run();
  }
  void execute_values(std::string_view sql, const std::vector<Value>& params);

  // Rows as a Table whose columns carry the result's names (types Any).
  template <class... A>
  Table query(std::string_view sql, A&&... params) {
    Statement st = prepare(sql);
    st.bind_all(std::forward<A>(params)...);
    return collect(st);
  }
  Table query_values(std::string_view sql, const std::vector<Value>& params);

  // First column of the first row, or nullopt when there is no row.
  template <class... A>
  std::optional<Value> scalar(std::string_view sql, A&&... params) {
    Statement st = prepare(sql);
    st.bind_all(std::forward<A>(params)...);
    if (!st.step()) return std::nullopt;
    return st.col_value(0);
  }

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;

  // Copies the write-ahead log into the database file and truncates it to
  // nothing, so that the space it took (a large transaction that failed
  // leaves its pages there) goes back to the file system. Waits at most
  // `wait` for other connections' reads and writes; true when the log was
  // truncated, else false with the reason in `why` (when given): the log is
  // in use, or the file cannot take the log's pages. Never throws.
  bool truncate_log(std::chrono::milliseconds wait, std::string* why = nullptr) noexcept;

  bool table_exists(std::string_view name);
  bool view_exists(std::string_view name);
  std::vector<ColumnInfo> table_info(std::string_view table);
  std::vector<std::string> column_names(std::string_view table);
  bool column_exists(std::string_view table, std::string_view column);

  sqlite3* handle() const { return db_; }

  static Table collect(Statement& st);

 private:
  void set_wal_mode(std::chrono::milliseconds busy_timeout);

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::chrono::milliseconds busy_timeout_{0};
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when destroyed without commit().
// While its BEGIN IMMEDIATE runs, a transaction is one of the process's
// writers waiting for the database's write lock (or taking it). Test hook:
// with CORVANE_TEST_REPORT_WRITE_WAITS set, every change of their number is
// printed on the standard error stream as
// "[db] writers waiting for the write lock: N".
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  explicit Transaction(Connection& c, Kind kind = Kind::Immediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();
  void rollback();

 private:
  Connection& c_;
  bool open_ = false;
};

// "?,?,?" with n placeholders.
std::string placeholders(std::size_t n);

// Splits `values` into chunks of at most `chunk` for IN (?,?,...) lists.
template <class T>
std::vector<std::vector<T>> chunked(const std::vector<T>& values, std::size_t chunk = 500) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < values.size(); i += chunk)
    out.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                     values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), i + chunk)));
  return out;
}

}  // namespace corvane::db
