// One server per database file. Each server keeps its own lock of the live
// rule file and its own caches, so two servers on one database lost each
// other's rule edits; a server therefore holds the database file itself
// locked while it runs (a lock of the file, not of its name, so that every
// path to it, a hard link or a symbolic link included, meets the same
// lock), and a second server on the same file refuses to start. It also
// holds "<database>-server.lock" beside the path it serves, as earlier
// builds did (so that such a build and this one never share a file either),
// with its process id and port in it, which a second server on the same
// path names.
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
  // Locks `db` for this process, creating the file (empty) when it does not
  // exist yet: DatabaseHeldError when another server holds it ("... in use
  // by another Corvane server (process N, port P) ..."); std::runtime_error
  // when the file or the lock file cannot be opened or locked.
  static std::unique_ptr<ServerLock> take(const std::filesystem::path& db);
  ~ServerLock();  // the locks end with the process too
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;

  // Records the port this server listens on, for a refusal to name.
  void set_port(int port);

  // The lock file beside `db`.
  static std::filesystem::path path_for(const std::filesystem::path& db);

 private:
  ServerLock(int path_fd, int db_fd) : path_fd_(path_fd), db_fd_(db_fd) {}
  void write_holder(const std::string& port);
  int path_fd_;
  int db_fd_;
};

}  // namespace corvane::server
