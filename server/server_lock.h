// One server per database file. Each server keeps its own lock of the live
// rule file and its own caches, so two servers on one database lost each
// other's rule edits; a server therefore holds "<database>-server.lock"
// (beside the database) locked while it runs, and a second server on the
// same file refuses to start, naming the first.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane::server {

// Another server holds the database; what() names it.
class DatabaseHeldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServerLock {
 public:
  // Locks `db` for this process: DatabaseHeldError when another server
  // holds it ("... in use by another Corvane server (process N, port P) ...");
  // std::runtime_error when the lock file cannot be made.
  static std::unique_ptr<ServerLock> take(const std::filesystem::path& db);
  ~ServerLock();  // the lock ends with the process too
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;

  // Records the port this server listens on, for a refusal to name.
  void set_port(int port);

  // The lock file of `db`.
  static std::filesystem::path path_for(const std::filesystem::path& db);

 private:
  explicit ServerLock(int fd) : fd_(fd) {}
  void write_holder(const std::string& port);
  int fd_;
};

}  // namespace corvane::server
