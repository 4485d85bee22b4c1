#include "server/db_pool.h"

#include <sqlite3.h>

#include <vector>

#include "common/sqlite.h"
#include "server/state.h"

namespace corvane::server {

namespace {

// Idle connections a thread keeps per database file; more than two leases at
// once on one thread are rare (a route calling a helper that leases too).
constexpr std::size_t kIdlePerPath = 2;

struct IdleConnections {
  std::vector<std::unique_ptr<db::Connection>> conns;
};

IdleConnections& idle() {
  thread_local IdleConnections pool;
  return pool;
}

// Whether the connection can serve the next request as it stands.
bool is_clean(db::Connection& c) {
  sqlite3* h = c.handle();
  if (!h) return false;
  if (sqlite3_next_stmt(h, nullptr) != nullptr) return false;
  return sqlite3_get_autocommit(h) != 0;
}

}  // namespace

ConnectionLease::ConnectionLease(std::unique_ptr<db::Connection> conn) : conn_(std::move(conn)) {}

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept : conn_(std::move(other.conn_)) {}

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
  if (!is_clean(*conn_)) {
    discard();
    return;
  }
  auto& pool = idle().conns;
  std::size_t same = 0;
  for (const auto& c : pool)
    if (c->path() == conn_->path()) ++same;
  if (same < kIdlePerPath) pool.push_back(std::move(conn_));
  conn_.reset();
}

ConnectionLease lease_connection(const std::filesystem::path& db_path, std::chrono::milliseconds busy_timeout) {
  auto& pool = idle().conns;
  for (auto it = pool.rbegin(); it != pool.rend(); ++it) {
    if ((*it)->path() != db_path) continue;
    std::unique_ptr<db::Connection> c = std::move(*it);
    pool.erase(std::next(it).base());
    sqlite3_busy_timeout(c->handle(), static_cast<int>(busy_timeout.count()));
    return ConnectionLease(std::move(c));
  }
  return ConnectionLease(std::make_unique<db::Connection>(db_path, db::OpenMode::ReadWriteCreate, busy_timeout));
}

ConnectionLease lease_connection(std::chrono::milliseconds busy_timeout) {
  return lease_connection(db_path(), busy_timeout);
}

void close_idle_connections() { idle().conns.clear(); }

}  // namespace corvane::server
