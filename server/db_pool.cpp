#include "server/db_pool.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <vector>

#include "common/sqlite.h"
#include "server/state.h"

namespace corvane::server {

namespace {

// Idle connections a thread keeps per database file; more than two leases at
// once on one thread are rare (a route calling a helper that leases too).
constexpr std::size_t kIdlePerPath = 2;

struct Idle {
  std::unique_ptr<db::Connection> conn;
  std::uint64_t dev = 0, ino = 0;
  std::uint64_t serial = 0;
};

std::atomic<std::uint64_t> g_serials{0};

std::vector<Idle>& idle() {
  thread_local std::vector<Idle> pool;
  return pool;
}

// Whether the connection can serve the next request as it stands.
bool is_clean(db::Connection& c) {
  sqlite3* h = c.handle();
  if (!h) return false;
  if (sqlite3_next_stmt(h, nullptr) != nullptr) return false;
  return sqlite3_get_autocommit(h) != 0;
}

// The identity of the file at `path`; false when there is none.
bool file_identity(const std::filesystem::path& path, std::uint64_t& dev, std::uint64_t& ino) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  dev = static_cast<std::uint64_t>(st.st_dev);
  ino = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace

ConnectionLease::ConnectionLease(std::unique_ptr<db::Connection> conn, std::uint64_t dev, std::uint64_t ino,
                                 std::uint64_t serial)
    : conn_(std::move(conn)), dev_(dev), ino_(ino), serial_(serial), unwinding_(std::uncaught_exceptions()) {}

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : conn_(std::move(other.conn_)),
      dev_(other.dev_),
      ino_(other.ino_),
      serial_(other.serial_),
      unwinding_(other.unwinding_) {}

void ConnectionLease::discard() {
  if (!conn_) return;
  try {
    if (conn_->is_open() && conn_->in_transaction()) conn_->exec("ROLLBACK");
  } catch (...) {
  }
  conn_.reset();
}

ConnectionLease::~ConnectionLease() {
  if (!conn_) return;
  if (std::uncaught_exceptions() > unwinding_ || !is_clean(*conn_)) {
    discard();
    return;
  }
  auto& pool = idle();
  std::size_t same = 0;
  for (const auto& c : pool)
    if (c.conn->path() == conn_->path()) ++same;
  if (same < kIdlePerPath) pool.push_back({std::move(conn_), dev_, ino_, serial_});
  conn_.reset();
}

ConnectionLease lease_connection(const std::filesystem::path& db_path, std::chrono::milliseconds busy_timeout) {
  auto& pool = idle();
  std::uint64_t dev = 0, ino = 0;
  const bool exists = file_identity(db_path, dev, ino);
  for (auto it = pool.end(); it != pool.begin();) {
    --it;
    // Connections to another file, or to a file since deleted or replaced,
    // are closed.
    if (it->conn->path() != db_path || !exists || it->dev != dev || it->ino != ino) {
      it = pool.erase(it);
      continue;
    }
    std::unique_ptr<db::Connection> c = std::move(it->conn);
    const std::uint64_t serial = it->serial;
    pool.erase(it);
    c->set_busy_timeout(busy_timeout);
    return ConnectionLease(std::move(c), dev, ino, serial);
  }
  auto c = std::make_unique<db::Connection>(db_path, db::OpenMode::ReadWriteCreate, busy_timeout);
  file_identity(db_path, dev, ino);
  return ConnectionLease(std::move(c), dev, ino, ++g_serials);
}

ConnectionLease lease_connection(std::chrono::milliseconds busy_timeout) {
  return lease_connection(db_path(), busy_timeout);
}

void close_idle_connections() { idle().clear(); }

std::size_t idle_connection_count() { return idle().size(); }

}  // namespace corvane::server
