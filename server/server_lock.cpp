#include "server/server_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/server_file_lock.h"

#include <cerrno>
#include <cstring>
#include <regex>

namespace corvane::server {

namespace fs = std::filesystem;

namespace {

// "pid 123\nport 5002\n" as the holder wrote it; its process id and port
// for a message ("process 123, port 5002"), or what is known of them.
std::string holder_text(const std::string& text) {
  std::smatch pid, port;
  const bool has_pid = std::regex_search(text, pid, std::regex(R"(pid (\d+))"));
  const bool has_port = std::regex_search(text, port, std::regex(R"(port (\d+))"));
  if (has_pid && has_port) return fmt::format("process {}, port {}", pid[1].str(), port[1].str());
  if (has_pid) return fmt::format("process {}, still starting", pid[1].str());
  return "still starting";
}

std::string read_fd(int fd) {
  std::string text(256, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

DatabaseHeldError held(const fs::path& db, const std::string& holder) {
  return DatabaseHeldError(fmt::format(
      "the database {} is in use by another Corvane server ({}); stop that server before starting another on "
      "this database",
      db.string(), holder));
}

}  // namespace

fs::path ServerLock::path_for(const fs::path& db) { return fs::path(db.string() + "-server.lock"); }

std::unique_ptr<ServerLock> ServerLock::take(const fs::path& db) {
  // The lock beside the path, which earlier builds take.
  const fs::path path = path_for(db);
  const int path_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (path_fd < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  if (::flock(path_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string holder = err == EWOULDBLOCK ? holder_text(read_fd(path_fd)) : std::string();
    ::close(path_fd);
    if (err != EWOULDBLOCK) throw std::runtime_error(fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)));
    throw held(db, holder);
  }

  // The lock of the file itself. Its descriptor is never closed while the
  // process runs: closing any descriptor of the file would drop the locks
  // SQLite holds on it.
  const int db_fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (db_fd < 0) {
    const int err = errno;
    ::close(path_fd);
    throw std::runtime_error(fmt::format("cannot open {}: {}", db.string(), std::strerror(err)));
  }
  if (!server_file_lock::take_serving_lock(db_fd)) {
    const int err = errno;
    ::close(path_fd);
    if (err != EAGAIN && err != EACCES)
      throw std::runtime_error(fmt::format("cannot lock {}: {}", db.string(), std::strerror(err)));
    // Held through another path to the file, whose lock file beside it
    // names the holder.
    throw held(db, "which serves the same file under another path");
  }
  std::unique_ptr<ServerLock> lock(new ServerLock(path_fd, db_fd));
  lock->write_holder("");
  return lock;
}

ServerLock::~ServerLock() {
  server_file_lock::release_serving_lock(db_fd_);  // the descriptor itself stays open (see take)
  ::close(path_fd_);
}

void ServerLock::set_port(int port) { write_holder(std::to_string(port)); }

void ServerLock::write_holder(const std::string& port) {
  std::string text = fmt::format("pid {}\n", ::getpid());
  if (!port.empty()) text += fmt::format("port {}\n", port);
  // What a refusal reads; a failed write only makes it say less.
  if (::ftruncate(path_fd_, 0) == 0) (void)!::pwrite(path_fd_, text.data(), text.size(), 0);
}

}  // namespace corvane::server
