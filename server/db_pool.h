// Database connections reused across requests. Each request thread keeps its
// connections (one per database file) between requests, so the write-ahead
// log is not torn down and rebuilt for every request. A route borrows one
// for the length of its work through a lease; what the lease hands back is
// kept only when it is clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace corvane::db {
class Connection;
}

namespace corvane::server {

// The busy time-out of a route that names none of its own: long enough for
// an edit to wait out a burst of other edits, a large upload's write or the
// background grid's store, rather than fail with "database is locked".
inline constexpr std::chrono::milliseconds kRouteBusyTimeout{60000};

// A connection lent to the calling thread. Do not close it: the lease hands
// it back when destroyed. A connection handed back inside a transaction or
// with a live statement, or while an exception is unwinding the lease (a
// failure that may have left it unusable), is rolled back and closed, never
// reused.
class ConnectionLease {
 public:
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ConnectionLease(const ConnectionLease&) = delete;
  ~ConnectionLease();

  db::Connection& get() const { return *conn_; }
  db::Connection& operator*() const { return *conn_; }
  db::Connection* operator->() const { return conn_.get(); }

  // Closes the connection for good instead of handing it back (after a
  // failure that may have left it unusable).
  void discard();

  // A number no other connection of this process is given: what a route
  // keeps about the connection is its own while the number is the same.
  std::uint64_t serial() const { return serial_; }

 private:
  friend ConnectionLease lease_connection(const std::filesystem::path&, std::chrono::milliseconds);
  ConnectionLease(std::unique_ptr<db::Connection> conn, std::uint64_t dev, std::uint64_t ino, std::uint64_t serial);
  std::unique_ptr<db::Connection> conn_;
  std::uint64_t dev_ = 0, ino_ = 0;  // the file it was opened on
  std::uint64_t serial_ = 0;
  int unwinding_ = 0;                // exceptions in flight when lent
};

// The calling thread's connection to `db_path` (opened, and the file created,
// on first use) with `busy_timeout` set for this lease. A thread that leases
// again while it holds a lease gets a second connection. An idle connection
// is reused only while the file at `db_path` is still the one it opened (not
// deleted or replaced); idle connections to other files are closed, so a
// changed database path leaves none behind.
ConnectionLease lease_connection(const std::filesystem::path& db_path,
                                 std::chrono::milliseconds busy_timeout = kRouteBusyTimeout);
// The same for the request database (server/state.h, db_path()).
ConnectionLease lease_connection(std::chrono::milliseconds busy_timeout = kRouteBusyTimeout);

// Closes the calling thread's idle connections (tests; a thread about to end).
void close_idle_connections();
// The calling thread's idle connections (tests).
std::size_t idle_connection_count();

}  // namespace corvane::server
